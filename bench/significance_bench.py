"""Times what significance adds to a whole analysis, in one run on the same generated data.

  (f) the default configuration (screened to the 50 strongest features, 25 permutations that
      repeat the screening, 3 bootstrap repeats for the 50 best rows) over 20,000 rows x 200
      features: the whole analysis against the same analysis with permutation_tests 0 and
      num_repeats 1, and the significance step against the per-candidate NumPy/SciPy loop doing
      the same rescoring (timed on a sample of candidates, scaled).

Run with the module built or installed:  python bench/significance_bench.py [--quick]
"""

import argparse
import os
import time

import numpy as np

import korvex_py
from formulations import candidate_scores, interaction
from search_bench import SEARCH_ONLY, best_of, dispatch_level, korvex_search, planted_data

PERMUTATIONS, REPEATS, TOP_N = 25, 3, 50


def numpy_rescoring_seconds(x, y, report, sample, rng):
    """(seconds per rescoring, candidates timed): the NumPy/SciPy scores of a sample of the
    report's candidates against a permuted target, at the bins the exact estimator allows at
    this row count (96 requested)."""
    picked = rng.choice(len(report), size=min(sample, len(report)), replace=False)
    means = x.astype(np.float64).mean(axis=0).astype(np.float32)
    permuted = rng.permutation(y.astype(np.float64))
    bins = max(b for b in (2, 4, 8, 12, 16, 24, 32, 48, 64, 96) if x.shape[0] >= 8 * b * b)
    start = time.perf_counter()
    for i in picked:
        candidate_scores(interaction(x, means, report.combo(int(i))), permuted, bins)
    return (time.perf_counter() - start) / len(picked), len(picked)


def bench_default_analysis(rows, cols, runs, sample):
    x, y = planted_data(rows, cols, seed=5)
    base, plain = best_of(runs, lambda: korvex_search(x, y, SEARCH_ONLY))
    whole, report = best_of(runs, lambda: korvex_search(x, y, {}))
    assert report.has_significance() and len(report) == len(plain)
    significance = whole - base

    # The same rescoring as a practitioner would loop it: every candidate of the screening
    # under each permutation, and the bootstrap of the best rows.
    rescorings = PERMUTATIONS * len(report) + REPEATS * len(report.significance_rows())
    numpy_per_rescoring, picked = numpy_rescoring_seconds(x, y, report, sample,
                                                          np.random.default_rng(6))

    print(f"(f) default configuration, {rows} x {cols}: {len(report)} candidates, "
          f"{PERMUTATIONS} permutations, {REPEATS} repeats for {len(report.significance_rows())} rows")
    print(f"    analysis without significance {base:9.2f} s")
    print(f"    analysis with significance    {whole:9.2f} s   ratio {whole / base:6.1f}x")
    print(f"    significance step             {significance:9.2f} s   "
          f"{significance / rescorings * 1e6:9.1f} us per rescoring ({rescorings} rescorings)")
    print(f"    NumPy/SciPy rescoring         {numpy_per_rescoring * rescorings:9.2f} s   "
          f"{numpy_per_rescoring * 1e6:9.1f} us per rescoring (timed on {picked}, scaled)   "
          f"ratio {numpy_per_rescoring * rescorings / significance:6.1f}x faster")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="smaller shapes, one run each")
    args = parser.parse_args()
    rows, cols, runs = (4_000, 60, 1) if args.quick else (20_000, 200, 3)
    print(f"korvex_py {korvex_py.__version__}; {os.cpu_count()} cores; "
          f"processor dispatch level {dispatch_level()}")
    bench_default_analysis(rows, cols, runs, sample=40)


if __name__ == "__main__":
    main()
