"""NumPy/SciPy formulations of the work bench/cpu_backend_bench.cpp times, on the same shape
(10,000 rows x 100 features, every feature pair), and the ratios against it.

  (a) the per-candidate loop of formulations.candidate_scores for each pair interaction;
  (b) formulations.all_pairs_pearson in float32 (unary and pair coefficients).

Usage: python bench/numpy_reference.py [path/to/cpu_backend_bench]
With the benchmark binary, it also runs the two matching cases on every thread and prints
korvex's time per candidate and the speed-up over each formulation.
"""

import json
import subprocess
import sys
import time

import numpy as np

from formulations import all_pairs_pearson, candidate_scores, interaction

ROWS = 10_000
COLS = 100
MI_BINS = 32  # what exact MI uses at 10,000 rows
SAMPLED_PAIRS = 40
REPEATS = 5


def make_data():
    rng = np.random.default_rng(7)
    features = rng.standard_normal((ROWS, COLS))
    target = features[:, 0] * features[:, 1] + 0.5 * rng.standard_normal(ROWS)
    return features, target


def per_candidate_loop_seconds(features, target):
    means = features.mean(axis=0)
    pairs = [(i, j) for i in range(COLS) for j in range(i + 1, COLS)][:SAMPLED_PAIRS]
    best = float("inf")
    for _ in range(REPEATS):
        start = time.perf_counter()
        for pair in pairs:
            candidate_scores(interaction(features, means, pair), target, MI_BINS)
        best = min(best, (time.perf_counter() - start) / len(pairs))
    return best


def all_pairs_pearson_seconds(features, target):
    x = features.astype(np.float32)
    y = target.astype(np.float32)
    pairs = COLS * (COLS - 1) // 2
    best = float("inf")
    for _ in range(REPEATS):
        start = time.perf_counter()
        all_pairs_pearson(x, y)
        best = min(best, (time.perf_counter() - start) / pairs)
    return best


def korvex_seconds(binary):
    """Seconds per candidate on every thread for (a) and (b), from the C++ benchmark."""
    cases = {
        "a": "BM_CpuBackendPairs/profile:2/metrics:1/threads:[2-9]",
        "b": "BM_CpuBackendPairs/profile:1/metrics:0/threads:[2-9]",
    }
    out = {}
    for key, pattern in cases.items():
        result = subprocess.run(
            [binary, f"--benchmark_filter={pattern}", "--benchmark_format=json",
             "--benchmark_repetitions=3", "--benchmark_report_aggregates_only=true"],
            check=True, capture_output=True, text=True)
        rows = json.loads(result.stdout)["benchmarks"]
        medians = [r for r in rows if r.get("aggregate_name") == "median"]
        out[key] = (medians or rows)[0]["s_per_candidate"]
    return out


def main():
    features, target = make_data()
    loop = per_candidate_loop_seconds(features, target)
    matmul = all_pairs_pearson_seconds(features, target)
    print(f"(a) NumPy/SciPy per-candidate loop:  {loop * 1e3:8.3f} ms per candidate")
    print(f"(b) NumPy all-pairs Pearson (float32 matrix products): {matmul * 1e6:8.3f} us per candidate")
    if len(sys.argv) > 1:
        ours = korvex_seconds(sys.argv[1])
        print(f"(a) korvex mixed, default metrics, exact MI: {ours['a'] * 1e6:8.2f} us per candidate"
              f"  -> {loop / ours['a']:6.1f}x the per-candidate loop")
        print(f"(b) korvex fp32 Pearson only:              {ours['b'] * 1e6:8.2f} us per candidate"
              f"  -> {ours['b'] / matmul:6.2f}x the matrix-product time")


if __name__ == "__main__":
    main()
