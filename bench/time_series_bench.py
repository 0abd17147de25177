"""Times the time-series family against a pandas formulation of the same columns, in one run.

  (h) 100,000 rows x 20 series (random walks, mixed precision), lags [1, 2, 5, 10], windows
      [5, 20, 60], velocity on, top_k_features_for_time_series 10: the expansion alone (lags,
      differences, rolling mean / std / sum of the ten sources, interleaved into the widened
      row-major matrix) against pandas (shift, diff, rolling(w).mean/std(ddof=0)/sum, the same
      widened matrix); then the whole analysis (no permutations) with its peak memory.
The expansion alone reaches the engine through the internal test module, built with the tests.

Run with the module built or installed:  python bench/time_series_bench.py [--quick]
"""

import argparse
import subprocess
import sys
import time

import numpy as np
import pandas as pd

import korvex_py
from search_bench import best_of, status_kib

LAGS, WINDOWS, TOP_K = [1, 2, 5, 10], [5, 20, 60], 10
CONFIG = {"permutation_tests": 0, "num_repeats": 1,
          "budget": {"top_k_features_for_time_series": TOP_K}}


def series(rows, cols, seed=8):
    rng = np.random.default_rng(seed)
    x = np.cumsum(rng.standard_normal((rows, cols), dtype=np.float32), axis=0, dtype=np.float32)
    y = 0.4 * np.diff(x[:, 0], prepend=0) + 0.1 * x[:, 3] + rng.standard_normal(rows)
    return x, y.astype(np.float32)


def pandas_widened(x, sources):
    """The same columns, in the same order, by pandas."""
    frame = pd.DataFrame(x)
    columns = [frame]
    for s in sources:
        col = frame[s]
        for e in LAGS:
            lagged = col.shift(e)
            delta = col.diff(e)
            columns += [lagged, delta, delta / e, (col - 2 * lagged + col.shift(2 * e)) / (e * e)]
        for w in WINDOWS:
            rolling = col.rolling(w)
            columns += [rolling.mean(), rolling.std(ddof=0), rolling.sum()]
    return pd.concat(columns, axis=1).to_numpy(dtype=np.float32)


def whole_child(rows, cols):
    """Runs in a fresh interpreter so that the peak resident size belongs to this call."""
    x, y = series(rows, cols)
    features, target = x.ravel().tolist(), y.tolist()
    del x, y
    baseline = status_kib("VmRSS")
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")  # the peak resident size starts again from here
    start = time.perf_counter()
    report, names = korvex_py.analyze_time_series(CONFIG, features, target, rows, cols,
                                                  [f"s{i}" for i in range(cols)], LAGS, WINDOWS)
    seconds = time.perf_counter() - start
    peak = (status_kib("VmHWM") - baseline) * 1024
    print(seconds, peak, rows * cols * 4, rows * len(names) * 4, len(names), len(report))


def bench_expansion(rows, cols, runs):
    import _korvex_testing as kt

    x, y = series(rows, cols)
    sources = list(range(TOP_K))  # which ten does not change the work
    features, target = x.tobytes(), y.tobytes()

    def ours(matrix):
        return kt.time_series_expand("mixed", features, target, rows, cols, cols, sources, LAGS,
                                     WINDOWS, True, 100000, matrix)

    seconds, _ = best_of(runs, lambda: ours(False))
    pandas_seconds, expected = best_of(runs, lambda: pandas_widened(x, sources))
    matrix, records = ours(True)
    got = np.frombuffer(matrix, dtype=np.float32).reshape(rows, cols + len(records))
    gap = np.nanmax(np.abs(got - expected) / np.maximum(1.0, np.abs(expected)))
    print(f"(h) time-series expansion, {rows} x {cols}, lags {LAGS}, windows {WINDOWS}, "
          f"velocity, {TOP_K} sources: {len(records)} generated columns")
    print(f"    korvex_py        {seconds * 1e3:9.1f} ms")
    print(f"    pandas           {pandas_seconds * 1e3:9.1f} ms")
    print(f"    ratio {pandas_seconds / seconds:6.2f}x faster (target >= 3x)   "
          f"max relative diff {gap:.1e}   same NaN cells {np.array_equal(np.isnan(got), np.isnan(expected))}")


def bench_whole(rows, cols):
    out = subprocess.run([sys.executable, __file__, "--whole-child", str(rows), str(cols)],
                         check=True, capture_output=True, text=True).stdout.split()
    seconds, peak, input_bytes, widened_bytes = float(out[0]), *map(int, out[1:4])
    columns, candidates = int(out[4]), int(out[5])
    mib = 1024 * 1024
    print(f"    whole analysis ({columns} columns, {candidates} candidates, no permutations) "
          f"{seconds:.2f} s")
    print(f"    peak memory of the call {peak / mib:.1f} MiB = "
          f"{peak / (input_bytes + widened_bytes):.2f} x (input {input_bytes / mib:.1f} MiB + "
          f"widened matrix {widened_bytes / mib:.1f} MiB)   (target < 2x)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--whole-child", nargs=2, type=int)
    args = parser.parse_args()
    if args.whole_child:
        whole_child(*args.whole_child)
        return
    rows, cols, runs = (20000, 20, 2) if args.quick else (100000, 20, 5)
    bench_expansion(rows, cols, runs)
    bench_whole(rows, cols)


if __name__ == "__main__":
    main()
