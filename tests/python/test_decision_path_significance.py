"""Family-wise significance of decision-path reports against a NumPy recomputation: under every
permutation the paths are rediscovered on the shuffled target (test_decision_path's NumPy
discovery), the expanded matrix is rebuilt and its continuous family re-planned and searched
(significance_reference), and the report's p-values must lie within the counts that tolerance
allows; stability comes from the bootstrap of the observed expanded matrix."""

import json
import os
import subprocess
import sys

import numpy as np
import pytest

import _korvex_testing as kt
import korvex_py
import reference as ref
import significance_reference as sref
from runs import no_gpu_payloads  # noqa: F401 (autouse fixture)
from runs import effective_prefix, oracle_sources
from test_decision_path import SETTINGS, discover, expected_family, lanes, membership, run
from test_report_significance import check_report

ANALYZE = korvex_py.analyze_decision_path


def planted(rows=140, cols=5, seed=3, effect=1.5):
    """A rule on x0 > 0.2 and x1 <= 0 (ties in x2), a weak marginal in the last column."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, cols))
    x[:, 2] = rng.integers(0, 5, rows)
    y = effect * ((x[:, 0] > 0.2) & (x[:, 1] <= 0)) + 0.3 * x[:, -1] + 0.5 * rng.normal(size=rows)
    return x, y


def noise(rows=200, cols=6, seed=31):
    rng = np.random.default_rng(seed)
    return rng.normal(size=(rows, cols)), rng.normal(size=rows)


def expanded_config(config):
    """The configuration the observed run planned the expanded matrix with: every column a
    candidate."""
    budget = {k: v for k, v in config.get("budget", {}).items() if k != "max_feature_candidate"}
    return dict(config, budget=budget)


def family_expectation(config, x, y, names, report, **settings):
    """The rows, p-value bounds and stability the report must carry."""
    s = dict(SETTINGS, **settings)
    profile = config.get("precision", "mixed")
    storage, _ = lanes(profile)
    _, expanded, _ = expected_family(config, x, y, names, **settings)
    plain = expanded_config(config)
    observed = sref.Run(profile, expanded, y, plain)
    prefix = effective_prefix(config, x.shape[1])
    k = config.get("decision_path_top_k_features", 50)
    sources = oracle_sources(config, x, y, k) if s["max_paths"] and prefix else []
    maxima, exact = [], []
    for permuted in observed.permuted_targets():
        found = discover(profile, [x[:, f] for f in sources], permuted, s["max_depth"],
                         s["rounds"], s["max_paths"], s["max_bins"], s["min_leaf"],
                         s["learning_rate"]) if sources else []
        columns = [membership(x.T, [(sources[f], t, g) for f, t, g in c], storage)
                   for c, *_ in found]
        matrix = np.column_stack([x[:, :prefix].astype(storage)] + columns)
        replanned = sref.Run(profile, matrix, permuted, plain)
        unary = [(u,) for u in replanned.unary]
        maxima.append(replanned.family_maxima(replanned.matrix.target, unary))
        exact.append(np.array_equal(permuted, observed.matrix.target))
    rows = report.ranked_indices(limit=observed.top_n)
    bounds, stability = [], []
    for row in rows:
        values = list(report.metric_values(row))
        low, high = sref.count_bounds(observed, values, maxima, exact)
        bounds.append([(sref.pvalue(observed, lo), sref.pvalue(observed, hi))
                       for lo, hi in zip(low, high)])
        stability.append(sref.bootstrap(observed, tuple(report.combo(row)),
                                        report.candidate_id(row)))
    return observed, sref.Expected(rows, bounds, stability, maxima, [])


NAMES = ["a", "b", "c", "d", "e"]
CASES = {
    # name: configuration; screened higher orders unless the arity is 1
    "screened": {"permutation_tests": 9, "num_repeats": 2, "random_seed": 4,
                 "significance_top_n": 6},
    "unary": {"budget": {"max_comb_size": 1}, "permutation_tests": 9, "num_repeats": 0,
              "random_seed": 5, "significance_top_n": 5},
    "drawn_order": {"budget": {"max_comb_size": 1, "max_combinations_per_k": 4},
                    "permutation_tests": 6, "num_repeats": 1, "random_seed": 6,
                    "metric_names": ["spearman", "r2"]},
    "no_sources": {"decision_path_top_k_features": 0, "permutation_tests": 6, "num_repeats": 2,
                   "random_seed": 7},
    "stability_only": {"permutation_tests": 0, "num_repeats": 3, "random_seed": 8},
}


@pytest.mark.parametrize("profile", ref.PROFILE_NAMES)
@pytest.mark.parametrize("case", CASES)
def test_family_significance_matches_the_numpy_recomputation(case, profile):
    x, y = planted()
    config = {"precision": profile, **CASES[case]}
    report, _ = run(ANALYZE, config, x, y, NAMES)
    observed, want = family_expectation(config, x, y, NAMES, report)
    assert want.rows
    check_report(report, observed, want)


def test_nothing_asked_gives_no_rows():
    x, y = planted()
    report, _ = run(ANALYZE, {"permutation_tests": 0, "num_repeats": 1}, x, y, NAMES)
    assert not report.has_significance()
    assert report.significance_rows() == []


def test_noise_gives_no_small_pvalues():
    x, y = noise()
    config = {"permutation_tests": 19, "num_repeats": 1, "random_seed": 3}
    report, names = run(ANALYZE, config, x, y, [f"x{i}" for i in range(6)])
    assert len(names) > 6  # paths were found on the noise, and rediscovered on every shuffle
    assert min(report.significance_pvalues()[0]) > 0.05


def test_a_planted_rule_gets_the_smallest_pvalue():
    x, y = planted(rows=400, effect=2.0)
    config = {"permutation_tests": 19, "num_repeats": 1, "random_seed": 2,
              "budget": {"max_comb_size": 1}}
    report, names = run(ANALYZE, config, x, y, NAMES)
    rows = report.significance_rows()
    best = names[report.combo(rows[0])[0]]
    assert best.startswith("path[") and "a>" in best and "b<=" in best
    assert min(report.significance_pvalues()[0]) == pytest.approx(1 / 20)


THREADS = """
import json, os, sys
os.sched_setaffinity(0, {cpus})
sys.path[:0] = {path!r}
import numpy as np
import korvex_py
from test_decision_path_significance import planted, run, ANALYZE, NAMES
x, y = planted()
config = {{"permutation_tests": 40, "num_repeats": 2, "random_seed": 11}}
report, _ = run(ANALYZE, config, x, y, NAMES)
print(json.dumps([report.significance_rows()] + [
    [a.tolist() for a in rows] for rows in (report.significance_pvalues(),
                                            report.significance_means(),
                                            report.significance_stds())]))
"""


def test_same_seed_same_rows_on_any_number_of_threads():
    """The pool is sized from the process's processors, so each count runs in a process of
    its own, its affinity restricted before the module loads."""
    available = sorted(os.sched_getaffinity(0))
    outputs = []
    for cpus in ({available[0]}, set(available)):
        script = THREADS.format(cpus=cpus, path=sys.path)
        done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                              check=True, cwd=os.path.dirname(__file__))
        outputs.append(json.loads(done.stdout))
    assert outputs[0] == outputs[1]
    assert outputs[0][0]


@pytest.mark.parametrize("change, combo, message", [
    ({"limit": 3}, "left_out", "selected unary is absent from the observed plan"),
    ({"top": 1}, (0, 1), "selected higher-order combo is absent from the observed plan"),
])
def test_rows_outside_the_observed_plan_are_refused(change, combo, message):
    """A row the observed plan never held (the per-arity limit changed, say) is refused rather
    than tested against another family."""
    x, y = planted()
    sources, s = [0, 1, 2], SETTINGS
    found = discover("mixed", [x[:, f] for f in sources], y, s["max_depth"], s["rounds"],
                     s["max_paths"], s["max_bins"], s["min_leaf"], s["learning_rate"])
    n = x.shape[1] + len(found)
    plan = {"limit": 5000, "top": 50, **change}
    if combo == "left_out":
        kept = ref.unary_order(n, plan["limit"], 4)
        combo = (next(f for f in range(n) if f not in kept),)
    with pytest.raises(ValueError, match=f"InvalidPlan.*expanded decision-path {message}"):
        kt.decision_path_family(
            "mixed", x.shape[0], x.shape[1], x.ravel().tolist(), y.tolist(), sources,
            tuple(s[k] for k in ("max_depth", "rounds", "max_paths", "max_bins", "min_leaf",
                                 "learning_rate")),
            [4], plan["limit"], x.shape[1], 2, plan["top"], [combo], [[0.0] * 4], [1],
            [1, 2, 3, 4], 9, 5, 0, 8)
