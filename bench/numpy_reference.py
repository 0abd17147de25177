"""NumPy/SciPy formulations of the work bench/cpu_backend_bench.cpp times, on the same shape
(10,000 rows x 100 features, every feature pair), and the ratios against it.

  (a) a per-candidate loop: np.corrcoef, scipy.stats.spearmanr and a quantile-binned
      histogram mutual information (with the same bias correction) for each pair interaction;
  (b) all-pairs Pearson of the pair interactions from three float32 matrix products.

Usage: python bench/numpy_reference.py [path/to/cpu_backend_bench]
With the benchmark binary, it also runs the two matching cases on every thread and prints
korvex's time per candidate and the speed-up over each formulation.
"""

import json
import subprocess
import sys
import time

import numpy as np
from scipy import stats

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


def quantile_mi(x, y, bins):
    ex = np.unique(np.quantile(x, np.linspace(0.0, 1.0, bins + 1)))
    ey = np.unique(np.quantile(y, np.linspace(0.0, 1.0, bins + 1)))
    joint, _, _ = np.histogram2d(x, y, bins=[ex, ey])
    n = joint.sum()
    p = joint / n
    px = p.sum(axis=1, keepdims=True)
    py = p.sum(axis=0, keepdims=True)
    nz = p > 0
    mi = float(np.sum(p[nz] * np.log(p[nz] / (px @ py)[nz])))
    kx = int(np.count_nonzero(px))
    ky = int(np.count_nonzero(py))
    return max(0.0, mi - (kx - 1) * (ky - 1) / (2.0 * n))


def per_candidate_loop_seconds(features, target):
    centred = features - features.mean(axis=0)
    pairs = [(i, j) for i in range(COLS) for j in range(i + 1, COLS)][:SAMPLED_PAIRS]
    best = float("inf")
    for _ in range(REPEATS):
        start = time.perf_counter()
        for i, j in pairs:
            z = centred[:, i] * centred[:, j]
            r = np.corrcoef(z, target)[0, 1]
            rho = stats.spearmanr(z, target).statistic
            mi = quantile_mi(z, target, MI_BINS)
            _ = (r, rho, mi, r * r)
        best = min(best, (time.perf_counter() - start) / len(pairs))
    return best


def all_pairs_pearson_seconds(features, target):
    x = features.astype(np.float32)
    y = target.astype(np.float32)
    iu = np.triu_indices(COLS, k=1)
    best = float("inf")
    for _ in range(REPEATS):
        start = time.perf_counter()
        z = x - x.mean(axis=0)
        yc = y - y.mean()
        cross = (z * yc[:, None]).T @ z  # sum of w * yc for w = z_i z_j
        sums = z.T @ z  # sum of w
        squares = z * z
        second = squares.T @ squares  # sum of w^2
        sxx = second - sums * sums / ROWS
        r = cross / np.sqrt(sxx * float(yc @ yc))
        _ = r[iu]
        best = min(best, (time.perf_counter() - start) / len(iu[0]))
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
