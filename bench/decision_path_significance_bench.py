"""Times the decision-path family's significance and splits a whole analysis, in one run.

  (i') 20,000 rows x 50 features with a planted rule, 25 permutations, 3 bootstrap repeats for
       the 50 best rows: analyze_decision_path split into discovery (source selection,
       discovery and expansion), the observed search over the expanded matrix and the family
       significance (every permutation rediscovers the paths and repeats the re-planned
       search); the significance against what a practitioner would loop for it: a
       scikit-learn HistGradientBoostingRegressor fit with the same settings on each shuffled
       target, then the NumPy/SciPy rescoring of a family of the same size (timed on a sample
       of candidates, scaled), and the bootstrap rescorings.

Run with the module built or installed:  python bench/decision_path_significance_bench.py [--quick]
(bench/decision_path_bench.py runs it as one of its cases.)
"""

import argparse
import os

import numpy as np

import korvex_py
from search_bench import SEARCH_ONLY, best_of, korvex_search
from significance_bench import numpy_rescoring_seconds

PERMUTATIONS, REPEATS, TOP_N = 25, 3, 50
# Discovery settings: depth, boosting rounds, kept paths, bins, leaf size, learning rate.
DISCOVERY = dict(max_depth=3, rounds=10, max_paths=20, max_bins=32, min_leaf=20,
                 learning_rate=0.1)


def planted_rule(rows, cols, seed):
    """The target rises where x1 > 0 and x2 <= 0."""
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((rows, cols), dtype=np.float32)
    y = 1.0 * ((x[:, 1] > 0) & (x[:, 2] <= 0)) + rng.standard_normal(rows)
    return x, y.astype(np.float32)


def decision_path(x, y, config):
    rows, cols = x.shape
    names = [f"x{i}" for i in range(cols)]
    d = DISCOVERY
    return korvex_py.analyze_decision_path(
        config, x.ravel().tolist(), y.tolist(), rows, cols, names, d["max_depth"], d["rounds"],
        d["max_paths"], d["max_bins"], d["min_leaf"], d["learning_rate"])


def expanded_matrix(x, report, names):
    """The base columns and each reported path's membership column (1, 0, NaN)."""
    cols = x.shape[1]
    columns = [x]
    for i in range(cols, len(names)):
        params = report.decision_path_params(i)
        member = np.ones(x.shape[0], dtype=bool)
        for f, t, sign in zip(params["features"], params["thresholds"], params["signs"]):
            member &= x[:, f] > t if sign > 0 else x[:, f] <= t
        columns.append(member.astype(np.float32)[:, None])
    return np.ascontiguousarray(np.hstack(columns))


def hgbr_fit_seconds(x, y, runs):
    """One thread, as discovery runs on the calling thread."""
    from sklearn.ensemble import HistGradientBoostingRegressor
    from threadpoolctl import threadpool_limits
    d = DISCOVERY
    model = HistGradientBoostingRegressor(
        max_iter=d["rounds"], max_depth=d["max_depth"], max_bins=d["max_bins"],
        min_samples_leaf=d["min_leaf"], learning_rate=d["learning_rate"], early_stopping=False)
    with threadpool_limits(1):
        return best_of(runs, lambda: model.fit(x, y))[0]


def bench_significance_split(rows, cols, runs, sample):
    x, y = planted_rule(rows, cols, seed=12)
    full = {"permutation_tests": PERMUTATIONS, "num_repeats": REPEATS,
            "significance_top_n": TOP_N}
    plain_seconds, (plain, names) = best_of(runs, lambda: decision_path(x, y, SEARCH_ONLY))
    whole_seconds, (report, _) = best_of(runs, lambda: decision_path(x, y, full))
    assert report.has_significance() and len(report) == len(plain)
    expanded = expanded_matrix(x, plain, names)
    search_seconds, searched = best_of(runs, lambda: korvex_search(expanded, y, SEARCH_ONLY))
    assert len(searched) == len(plain)
    discovery_seconds = plain_seconds - search_seconds
    significance = whole_seconds - plain_seconds

    # The practitioner's loop: refit the rule finder on each shuffled target and rescore a
    # family of the same size; then the bootstrap of the best rows.
    rng = np.random.default_rng(13)
    fit = hgbr_fit_seconds(x, rng.permutation(y), 1)
    per_rescoring, picked = numpy_rescoring_seconds(expanded, y, report, sample, rng)
    selected = len(report.significance_rows())
    loop = PERMUTATIONS * (fit + len(report) * per_rescoring) + REPEATS * selected * per_rescoring

    threads = len(os.sched_getaffinity(0))
    print(f"(i') analyze_decision_path, {rows} x {cols}, {len(names) - cols} paths, "
          f"{len(report)} candidates, {PERMUTATIONS} permutations, {REPEATS} repeats for "
          f"{selected} rows, {threads} threads")
    print(f"    whole analysis                {whole_seconds:9.2f} s")
    print(f"    discovery and expansion       {discovery_seconds:9.2f} s")
    print(f"    observed search               {search_seconds:9.2f} s")
    print(f"    family significance           {significance:9.2f} s   "
          f"{significance / PERMUTATIONS:7.2f} s per permutation")
    print(f"    HGBR refit + NumPy rescoring  {loop:9.2f} s   "
          f"({fit:.2f} s per fit, {per_rescoring * 1e6:.0f} us per rescoring timed on "
          f"{picked}, scaled)   ratio {loop / significance:6.1f}x")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="smaller shape, one run")
    parser.add_argument("--shape", nargs=2, type=int, metavar=("ROWS", "COLS"))
    parser.add_argument("--runs", type=int, default=2)
    parser.add_argument("--cpus", help="the CPUs to run on, before the pool sizes itself")
    args = parser.parse_args()
    if args.cpus:
        os.sched_setaffinity(0, {int(c) for c in args.cpus.split(",")})
    if args.quick:
        bench_significance_split(4_000, 20, 1, 20)
    else:
        rows, cols = args.shape or (20_000, 50)
        bench_significance_split(rows, cols, args.runs, 40)


if __name__ == "__main__":
    main()
