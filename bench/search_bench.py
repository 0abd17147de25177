"""Times korvex_py searches against NumPy/SciPy formulations of the same work, in one run.

  (a) the default search (pearson, spearman, mutual_info, r2; exact MI; mixed; arity 2) over
      10,000 rows x 100 features against the per-candidate loop a practitioner would write;
  (b) a Pearson-only fp32 search of the same shape against all-pairs Pearson by matrix products;
  (c) a wide screened search (2,000 features, top 50 to arity 3): wall time and peak memory;
  (d) the direct null family of (a) (every feature and pair, four metrics, mixed) under 200
      target permutations: the significance step against 200 searches of the same family;
  (e) the same with Pearson only, fp32, against NumPy computing the same maxT p-values by
      matrix products;
  (g) 20 targets over one 10,000 x 200 matrix (default configuration, no permutations): 20
      one-off analyses against one compiled artifact with 20 target updates and analyses.
(d) and (e) reach the engine through the internal test module, built with the tests.

Run with the module built or installed:  python bench/search_bench.py [--quick] [--only a b ...]
"""

import argparse
import os
import subprocess
import sys
import time

import numpy as np

import korvex_py
from formulations import all_pairs_pearson, candidate_scores, interaction, maxt_pearson_pvalues

SEARCH_ONLY = {"permutation_tests": 0, "num_repeats": 1}


def dispatch_level():
    flags = set()
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith("flags"):
                flags = set(line.split(":", 1)[1].split())
                break
    for flag, name in (("avx512f", "AVX-512"), ("avx2", "AVX2"), ("sse4_2", "SSE4.2")):
        if flag in flags:
            return name
    return "scalar"


def planted_data(rows, cols, seed):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((rows, cols), dtype=np.float32)
    y = 0.3 * x[:, 0] + x[:, 1] * x[:, 2] + 0.5 * rng.standard_normal(rows)
    return x, y.astype(np.float32)


def best_of(runs, fn):
    best, value = float("inf"), None
    for _ in range(runs):
        start = time.perf_counter()
        value = fn()
        best = min(best, time.perf_counter() - start)
    return best, value


def korvex_search(x, y, config):
    rows, cols = x.shape
    return korvex_py.analyze_continuous_buffers(
        config, x.tobytes(), y.tobytes(), rows=rows, cols=cols
    )


def bench_default(rows, cols, sample, runs):
    x, y = planted_data(rows, cols, seed=1)
    config = dict(SEARCH_ONLY, budget={"max_comb_size": 2, "top_features_for_higher_k": cols})
    seconds, report = best_of(runs, lambda: korvex_search(x, y, config))
    candidates = len(report)
    per_candidate = seconds / candidates

    rng = np.random.default_rng(2)
    picked = rng.choice(candidates, size=min(sample, candidates), replace=False)
    combos = [report.combo(int(i)) for i in picked]
    means = x.astype(np.float64).mean(axis=0).astype(np.float32)
    y64 = y.astype(np.float64)
    bins = 32  # what the exact estimator allows at 10,000 rows
    start = time.perf_counter()
    reference = [candidate_scores(interaction(x, means, c), y64, bins) for c in combos]
    numpy_per_candidate = (time.perf_counter() - start) / len(combos)

    pearson_gap = max(
        abs(report.metric_values(int(i))[0] - ref[0]) for i, ref in zip(picked, reference)
    )
    spearman_gap = max(
        abs(report.metric_values(int(i))[1] - ref[1]) for i, ref in zip(picked, reference)
    )
    print(f"(a) default search, {rows} x {cols}, {candidates} candidates")
    print(f"    korvex_py     {seconds * 1e3:9.1f} ms   {per_candidate * 1e6:9.2f} us/candidate")
    print(
        f"    NumPy/SciPy   {numpy_per_candidate * candidates * 1e3:9.1f} ms   "
        f"{numpy_per_candidate * 1e6:9.2f} us/candidate (timed on {len(combos)}, scaled)"
    )
    print(
        f"    ratio {numpy_per_candidate / per_candidate:8.1f}x faster per candidate "
        f"(target >= 100x)   max |pearson diff| {pearson_gap:.1e}, "
        f"max |spearman diff| {spearman_gap:.1e}"
    )


def bench_pearson(rows, cols, runs):
    x, y = planted_data(rows, cols, seed=3)
    config = dict(
        SEARCH_ONLY,
        precision="fp32",
        metric_names=["pearson"],
        budget={"max_comb_size": 2, "top_features_for_higher_k": cols},
    )
    seconds, report = best_of(runs, lambda: korvex_search(x, y, config))
    matrix_seconds, (unary, pairs) = best_of(runs, lambda: all_pairs_pearson(x, y))
    ours = np.array([report.metric_values(i)[0] for i in range(len(report))], dtype=np.float64)
    theirs = np.abs(np.concatenate([unary, pairs]).astype(np.float64))
    gap = abs(np.sort(np.abs(ours))[-10:] - np.sort(theirs)[-10:]).max()
    print(f"(b) Pearson-only fp32 search, {rows} x {cols}, {len(report)} candidates")
    print(f"    korvex_py        {seconds * 1e3:9.1f} ms")
    print(f"    matrix products  {matrix_seconds * 1e3:9.1f} ms")
    print(
        f"    ratio {seconds / matrix_seconds:6.2f}x the matrix-product time (target <= 2x)   "
        f"max |diff| of the ten strongest {gap:.1e}"
    )


def status_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1


def wide_child(rows, cols):
    """Runs in a fresh interpreter so that the peak resident size belongs to this search."""
    x, y = planted_data(rows, cols, seed=4)
    features, target = x.tobytes(), y.tobytes()
    del x, y
    baseline = status_kib("VmRSS")
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")  # the peak resident size starts again from here
    config = dict(SEARCH_ONLY, budget={"max_comb_size": 3})
    start = time.perf_counter()
    report = korvex_py.analyze_continuous_buffers(
        config, features, target, rows=rows, cols=cols
    )
    seconds = time.perf_counter() - start
    peak = (status_kib("VmHWM") - baseline) * 1024
    row_bytes = report.max_arity * 4 + len(report.metric_ids) * 8 + 4 + 4 + 8 + 4
    print(seconds, peak, len(features), len(report) * row_bytes, len(report))


def bench_wide(rows, cols):
    out = subprocess.run(
        [sys.executable, __file__, "--wide-child", str(rows), str(cols)],
        check=True,
        capture_output=True,
        text=True,
    ).stdout.split()
    seconds, peak, input_bytes, table_bytes, candidates = float(out[0]), *map(int, out[1:])
    mib = 1024 * 1024
    print(f"(c) wide screened search, {rows} x {cols}, top 50 to arity 3, {candidates} candidates")
    print(f"    wall time {seconds:.2f} s")
    print(
        f"    peak memory above the caller's data {peak / mib:.1f} MiB = "
        f"{peak / (input_bytes + table_bytes):.2f} x (input matrix {input_bytes / mib:.1f} MiB "
        f"+ result table {table_bytes / mib:.2f} MiB)   (target < 2x)"
    )


def significance_seconds(x, y, profile, metric_ids, permutations, runs):
    """The significance step of the engine on the direct family of every feature and pair:
    a call with the permutations less the same call without them (input conversion, matrix,
    plan and observed rows). Returns (seconds, rows of the run with permutations)."""
    import _korvex_testing as kt

    rows, cols = x.shape
    features, target = x.ravel().tolist(), y.tolist()
    selected = [[1, 2], [0], [3, 4]]

    def call(p):
        return kt.null_family(profile, rows, cols, features, target, 2, selected, None,
                              [0, 1, 2], metric_ids, 7, p, 1, 96, False)

    setup, _ = best_of(runs, lambda: call(0))
    seconds, result = best_of(runs, lambda: call(permutations))
    return seconds - setup, selected, result


def bench_null_family(rows, cols, permutations, runs):
    x, y = planted_data(rows, cols, seed=5)
    config = dict(SEARCH_ONLY, budget={"max_comb_size": 2, "top_features_for_higher_k": cols})
    search, report = best_of(runs, lambda: korvex_search(x, y, config))
    seconds, _, _ = significance_seconds(x, y, "mixed", [1, 2, 3, 4], permutations, runs)
    ratio = seconds / (permutations * search)
    print(f"(d) direct null family, {rows} x {cols}, {len(report)} members, four metrics, mixed, "
          f"P = {permutations}")
    print(f"    one search       {search * 1e3:9.1f} ms")
    print(f"    significance     {seconds * 1e3:9.1f} ms")
    print(f"    ratio {ratio:6.3f} of P searches (target <= 0.15)")


def bench_null_family_pearson(rows, cols, permutations, runs):
    import _korvex_testing as kt

    x, y = planted_data(rows, cols, seed=6)
    seconds, selected, result = significance_seconds(x, y, "fp32", [1], permutations, runs)
    # The same permutations, drawn outside the timing.
    order = np.arange(rows, dtype=np.float64).tolist()
    perms = np.array([kt.shuffle("fp64", order, kt.permutation_seed(7, k))
                      for k in range(permutations)], dtype=np.int64)
    numpy_seconds, pvalues = best_of(runs, lambda: maxt_pearson_pvalues(x, y, perms, selected))
    gap = max(abs(r[0][0] - p) for r, p in zip(result, pvalues))
    print(f"(e) direct null family, Pearson only, fp32, {rows} x {cols}, P = {permutations}")
    print(f"    korvex_py        {seconds * 1e3:9.1f} ms")
    print(f"    matrix products  {numpy_seconds * 1e3:9.1f} ms")
    print(f"    ratio {seconds / numpy_seconds:6.2f}x the matrix-product time (target <= 2x)   "
          f"max |p-value diff| {gap:.1e}")


def artifact_targets(x, count, seed):
    """Packed targets, each with signal in another column and pair of columns."""
    rng = np.random.default_rng(seed)
    cols = x.shape[1]
    targets = []
    for i in range(count):
        a, b, c = (7 * i) % cols, (11 * i + 1) % cols, (13 * i + 2) % cols
        y = 0.3 * x[:, a] + x[:, b] * x[:, c] + 0.5 * rng.standard_normal(x.shape[0])
        targets.append(y.astype(np.float32).tobytes())
    return targets


def bench_artifact(rows, cols, count, runs):
    x, _ = planted_data(rows, cols, seed=5)
    features, targets = x.tobytes(), artifact_targets(x, count, seed=6)
    config = {"permutation_tests": 0}

    def one_off():
        return [korvex_py.analyze_continuous_buffers(config, features, y, rows=rows, cols=cols)
                for y in targets]

    def compiled():
        artifact = korvex_py.compile_continuous_buffers(config, features, targets[0], rows=rows,
                                                        cols=cols)
        reports = []
        for y in targets:
            artifact.update_target_buffer(y)
            reports.append(artifact.analyze())
        artifact.close()
        return reports

    one_off_seconds, expected = best_of(runs, one_off)
    artifact_seconds, reports = best_of(runs, compiled)
    same = all(
        [r.combo(i) for i in range(len(r))] == [e.combo(i) for i in range(len(e))]
        and all(r.metric_values(i) == e.metric_values(i) for i in range(len(r)))
        for r, e in zip(reports, expected)
    )

    # Where an artifact analysis spends its time: the target update (copy and re-plan, which
    # runs the unary pass) against the analysis proper (higher orders, diagnostics, report).
    artifact = korvex_py.compile_continuous_buffers(config, features, targets[0], rows=rows,
                                                    cols=cols)
    update = analyze = 0.0
    for y in targets:
        start = time.perf_counter()
        artifact.update_target_buffer(y)
        middle = time.perf_counter()
        artifact.analyze()
        update += middle - start
        analyze += time.perf_counter() - middle
    artifact.close()
    print(f"(g) {count} targets over {rows} x {cols}, {len(reports[0])} candidates each")
    print(f"    one-off analyses      {one_off_seconds * 1e3:9.1f} ms")
    print(f"    compiled artifact     {artifact_seconds * 1e3:9.1f} ms   (compile included)")
    print(
        f"    ratio {one_off_seconds / artifact_seconds:6.2f}x faster   reports identical: {same}"
        f"   per target: update_target_buffer {update / count * 1e3:.1f} ms + analyze "
        f"{analyze / count * 1e3:.1f} ms"
    )


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--wide-child":
        wide_child(int(sys.argv[2]), int(sys.argv[3]))
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="smaller shapes, one run each")
    parser.add_argument("--only", choices=["a", "b", "c", "d", "e", "g"], nargs="*",
                        help="run only these benchmarks")
    args = parser.parse_args()
    chosen = set(args.only or "abcdeg")
    rows, runs, wide_cols = (2_000, 1, 400) if args.quick else (10_000, 3, 2_000)
    print(
        f"korvex_py {korvex_py.__version__}; {os.cpu_count()} cores; "
        f"processor dispatch level {dispatch_level()}"
    )
    permutations = 40 if args.quick else 200
    if "a" in chosen:
        bench_default(rows, 100, sample=100, runs=runs)
    if "b" in chosen:
        bench_pearson(rows, 100, runs=runs)
    if "c" in chosen:
        bench_wide(rows, wide_cols)
    if "d" in chosen:
        bench_null_family(rows, 100, permutations, runs=min(runs, 2))
    if "e" in chosen:
        bench_null_family_pearson(rows, 100, permutations, runs=min(runs, 2))
    if "g" in chosen:
        bench_artifact(rows, 200, 20, runs=runs)


if __name__ == "__main__":
    main()
