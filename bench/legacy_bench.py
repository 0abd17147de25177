"""Times the utility classes against the NumPy and pandas calls a user would make instead.

(a) OTSEncoder.fit_transform on 1,000,000 rows of 10,000 categories with 4 permutations, against
    the same ordered statistics in NumPy: per permutation, the shuffle, a stable np.argsort by
    category and grouped cumulative sums of the targets before each row.
(b) DataQualityAnalyzer.full_report on a 200,000 x 200 table (NaN and infinity counts, missing
    values, entropy classes), against pandas: isna().sum(), nunique() and value_counts() per
    column for the entropy.

Each side is timed best of several runs (the machine may be shared); the wall-clock and the
CPU-time ratios are printed (the module runs on every core, NumPy and pandas on one).
Run: PYTHONPATH=build/dev .venv/bin/python bench/legacy_bench.py [--quick] [--repeat N]
"""

import argparse
import time

import numpy as np
import pandas as pd

import korvex_py


def best_of(repeat, fn):
    """(best wall time, best CPU time of this process over all threads)."""
    wall, cpu = [], []
    for _ in range(repeat):
        start, start_cpu = time.perf_counter(), time.process_time()
        fn()
        wall.append(time.perf_counter() - start)
        cpu.append(time.process_time() - start_cpu)
    return min(wall), min(cpu)


def report(label, ours, theirs, peer):
    """Wall-clock ratio, and the CPU-time ratio, which a shared machine disturbs less."""
    print(f"{label}: {ours[0] * 1e3:.1f} ms vs {peer} {theirs[0] * 1e3:.1f} ms -> "
          f"{theirs[0] / ours[0]:.1f}x wall; CPU {ours[1] * 1e3:.1f} ms vs {theirs[1] * 1e3:.1f} ms "
          f"-> {theirs[1] / ours[1]:.1f}x")


def numpy_ots(categories, targets, prior, weight, seed, n_permutations):
    """Ordered target statistics over NumPy permutations (another stream, the same rule)."""
    rng = np.random.default_rng(seed)
    n = len(categories)
    mass = np.float32(prior * weight)
    total = np.zeros(n, dtype=np.float32)
    positions = np.arange(n)
    for _ in range(n_permutations):
        order = rng.permutation(n)
        grouped = order[np.argsort(categories[order], kind="stable")]
        cats, tgts = categories[grouped], targets[grouped]
        starts = np.flatnonzero(np.r_[True, cats[1:] != cats[:-1]])
        group_start = np.repeat(starts, np.diff(np.r_[starts, n]))
        before = np.cumsum(tgts, dtype=np.float32) - tgts
        before -= before[group_start]
        seen = (positions - group_start).astype(np.float32)
        encoded = np.empty(n, dtype=np.float32)
        encoded[grouped] = (before + mass) / (seen + np.float32(weight))
        total += encoded
    return total / np.float32(n_permutations)


def pandas_quality(frame):
    """The facts of the report the way a pandas user gets them."""
    missing = frame.isna().sum()
    values = frame.to_numpy()
    pos_inf, neg_inf = int(np.isposinf(values).sum()), int(np.isneginf(values).sum())
    unique = frame.nunique()
    n = len(frame)
    entropy = {}
    for column in frame.columns:
        p = frame[column].round(6).value_counts(dropna=True).to_numpy() / n
        entropy[column] = float(-(p * np.log2(p)).sum() / np.log2(n))
    return missing, pos_inf, neg_inf, unique, entropy


def quality_table(rows, cols, seed):
    """Feature-major float32 columns: categorical, continuous, ID-like and constant, with NaN."""
    rng = np.random.default_rng(seed)
    table = np.empty((cols, rows), dtype=np.float32)
    for j in range(cols):
        kind = j % 4
        if kind == 0:
            table[j] = rng.integers(0, 20, rows)
        elif kind == 1:
            table[j] = rng.standard_normal(rows)
        elif kind == 2:
            table[j] = rng.permutation(rows)
        else:
            table[j] = 1.5
    holes = rng.random(table.shape) < 0.01
    table[holes] = np.nan
    table[:, 7] = np.inf
    return table


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="small shapes")
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    rows, categories_count = (100_000, 1_000) if args.quick else (1_000_000, 10_000)
    table_rows, table_cols = (20_000, 50) if args.quick else (200_000, 200)

    rng = np.random.default_rng(0)
    categories = rng.integers(0, categories_count, rows).astype(np.uint32)
    targets = (rng.random(rows) < 0.3).astype(np.float32)
    encoder = korvex_py.OTSEncoder(n_permutations=4)
    ours = best_of(args.repeat, lambda: encoder.fit_transform(categories, targets))
    theirs = best_of(args.repeat, lambda: numpy_ots(categories, targets, 0.5, 1.0, 42, 4))
    report(f"(a) OTSEncoder.fit_transform {rows:,} rows, {categories_count:,} categories, "
           "4 permutations", ours, theirs, "NumPy")

    table = quality_table(table_rows, table_cols, 1)
    frame = pd.DataFrame(table.T)
    analyzer = korvex_py.DataQualityAnalyzer()
    ours = best_of(args.repeat, lambda: analyzer.full_report(table))
    theirs = best_of(max(args.repeat // 2, 1), lambda: pandas_quality(frame))
    report(f"(b) DataQualityAnalyzer.full_report {table_rows:,} x {table_cols}", ours, theirs,
           "pandas")


if __name__ == "__main__":
    main()
