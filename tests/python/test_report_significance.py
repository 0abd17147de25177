"""Significance rows of whole reports against an independent recomputation
(significance_reference.py): the candidates chosen, the permutation p-values of the run's fixed
family or of its screening repeated under every permutation, and the bootstrap stability."""

import array
import functools
import math
import os
import signal
import subprocess
import time

import numpy as np
import pytest

import reference as ref
import significance_reference as sref
from runs import no_gpu_payloads  # noqa: F401 (autouse fixture)
from runs import run_buffers

NAN = math.nan


# ---- data sets -------------------------------------------------------------------------------

def planted(rows=80, cols=7, seed=21):
    """A marginal in column 0 and a pair 1 x 2 with marginals of its own (screening
    shortlists features by their unary strength); the rest is noise."""
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((rows, cols))
    y = 0.5 * x[:, 0] + 0.5 * (x[:, 1] + x[:, 2]) + 1.5 * x[:, 1] * x[:, 2] \
        + 0.5 * rng.standard_normal(rows)
    return x, y


def tied():
    """Eight rows of small integers and a target with two values: many permutations leave it
    as it was, so family maxima tie with the observed statistics exactly."""
    rng = np.random.default_rng(22)
    x = rng.integers(0, 3, size=(8, 5)).astype(float)
    y = np.array([0, 0, 0, 0, 0, 0, 1, 1], dtype=float)
    return x, y


def holey():
    """A NaN in one column and non-finite targets: scores over the finite pairs."""
    x, y = planted(rows=90, cols=6, seed=23)
    x[5, 3] = NAN
    y[[7, 40, 41]] = [NAN, math.inf, -math.inf]
    return x, y


def noise(rows=60, cols=6, seed=24):
    rng = np.random.default_rng(seed)
    return rng.standard_normal((rows, cols)), rng.standard_normal(rows)


SCREENED = {"budget": {"top_features_for_higher_k": 3}}
CASES = {
    # name: (data, configuration)
    "screened": (planted, {**SCREENED, "permutation_tests": 33, "num_repeats": 2,
                           "random_seed": 5}),
    "screened_triples": (planted, {"budget": {"top_features_for_higher_k": 4, "max_comb_size": 3,
                                              "max_combinations_per_k": 5},
                                   "permutation_tests": 9, "num_repeats": 0, "random_seed": 6,
                                   "metric_names": ["spearman", "mutual_info"]}),
    "direct": (planted, {"budget": {"max_comb_size": 1}, "permutation_tests": 33,
                         "num_repeats": 3, "random_seed": 7}),
    "ties": (tied, {**SCREENED, "permutation_tests": 40, "num_repeats": 1}),
    "non_finite": (holey, {**SCREENED, "permutation_tests": 12, "num_repeats": 2,
                           "mi_approximate": True, "significance_top_n": 4}),
    "stability_only": (planted, {**SCREENED, "permutation_tests": 0, "num_repeats": 3}),
    "every_row": (noise, {"budget": {"top_features_for_higher_k": 2}, "permutation_tests": 5,
                          "num_repeats": 1, "significance_top_n": 1000}),
}


@functools.cache
def analysed(case, profile):
    data, config = CASES[case]
    x, y = data()
    config = {"precision": profile, **config}
    return run_buffers(config, x, y), sref.Run(profile, x, y, config)


@functools.cache
def expected(case, profile):
    report, run = analysed(case, profile)
    return sref.expected_significance(run, report)


def values(arrays):
    return [np.array(a.tolist(), dtype=np.float64) for a in arrays]


# ---- the oracle ------------------------------------------------------------------------------

def check_report(report, run, want):
    typecode = "f" if run.profile == "fp32" else "d"
    assert report.significance_rows() == want.rows
    assert report.has_significance() is bool(want.rows)
    pvalues, means, stds = (report.significance_pvalues(), report.significance_means(),
                            report.significance_stds())
    assert len(pvalues) == len(means) == len(stds) == len(want.rows)
    for got in pvalues + means + stds:
        assert type(got) is array.array and got.typecode == typecode
        assert len(got) == len(run.settings.metric_ids)
    tol = 5 * max(sum(sref.tolerance(run.profile, m)) for m in run.settings.metric_ids)
    for row, p, mean, std, bounds, stability in zip(
            want.rows, values(pvalues), values(means), values(stds), want.pvalue_bounds,
            want.stability):
        for got, (low, high) in zip(p, bounds):
            if run.permutations == 0:
                assert math.isnan(got)
            else:
                assert low <= got <= high
        if stability is None:
            observed = np.array(report.metric_values(row).tolist())
            assert np.array_equal(mean, observed, equal_nan=True)
            assert np.array_equal(std, np.zeros_like(std))
        else:
            np.testing.assert_allclose(mean, stability[0], rtol=0, atol=tol, equal_nan=True)
            np.testing.assert_allclose(std, stability[1], rtol=0, atol=tol, equal_nan=True)


@pytest.mark.parametrize("profile", ref.PROFILE_NAMES)
@pytest.mark.parametrize("case", CASES)
def test_significance_matches_the_oracle(case, profile):
    report, run = analysed(case, profile)
    check_report(report, run, expected(case, profile))


@pytest.mark.parametrize("profile", ref.PROFILE_NAMES)
def test_the_cases_reach_what_they_are_named_for(profile):
    screened = expected("screened", profile)
    _, run = analysed("screened", profile)
    assert run.adaptive and run.permutations == 33  # two batches: 32 and 1
    # Under permutation the screening draws other shortlists, and so other families.
    assert len({tuple(s) for s in screened.shortlists}) > 1
    # The correlation lanes' comparisons are clear of the tolerance, so the bounds pin their
    # p-values.
    pinned = [row[j][0] == row[j][1] for row in screened.pvalue_bounds
              for j, m in enumerate(run.settings.metric_ids) if m != ref.MUTUAL_INFO]
    assert sum(pinned) >= 0.9 * len(pinned)
    # The planted pair is found and not a chance finding.
    report, _ = analysed("screened", profile)
    best = report.significance_rows()[0]
    assert set(report.combo(best)) == {1, 2}
    assert max(report.significance_pvalues()[0]) == pytest.approx(1 / 34, rel=1e-6)

    assert not analysed("direct", profile)[1].adaptive
    triples, _ = analysed("screened_triples", profile)
    assert any(len(triples.combo(i)) == 3 for i in triples.significance_rows())
    ties, run = expected("ties", profile), analysed("ties", profile)[1]
    assert any(np.array_equal(t, run.matrix.target) for t in run.permuted_targets())
    assert any(lo == hi for row in ties.pvalue_bounds for lo, hi in row)
    every, _ = analysed("every_row", profile)
    assert every.significance_rows() == every.ranked_indices()
    stability, _ = analysed("stability_only", profile)
    assert all(math.isnan(p) for row in stability.significance_pvalues() for p in row)


@pytest.mark.parametrize("config", [{"permutation_tests": 0, "num_repeats": 1},
                                    {"permutation_tests": 0, "num_repeats": 0}])
def test_nothing_asked_gives_no_significance(config):
    report = run_buffers(config, *planted())
    assert not report.has_significance()
    assert report.significance_rows() == report.significance_pvalues() == []


def test_default_configuration_gives_every_top_candidate_significance():
    x, y = planted(rows=120, cols=8)
    report = run_buffers({}, x, y)
    assert report.has_significance()
    assert report.significance_rows() == report.ranked_indices(limit=50)
    # Default: 25 permutations, so the smallest p-value is 1/26.
    best = report.significance_pvalues()[0]
    assert min(best) == pytest.approx(1 / 26)


def test_significance_is_repeatable_and_follows_the_seed():
    x, y = planted()
    config = {**SCREENED, "permutation_tests": 20, "num_repeats": 3, "random_seed": 9}
    first, again = run_buffers(config, x, y), run_buffers(config, x, y)
    other = run_buffers({**config, "random_seed": 10}, x, y)

    def rows(r):
        return (r.significance_rows(), [a.tolist() for a in r.significance_pvalues()],
                [a.tolist() for a in r.significance_means()],
                [a.tolist() for a in r.significance_stds()])
    assert rows(first) == rows(again)
    assert rows(first) != rows(other)


def test_no_signal_gives_no_small_pvalues():
    """A target independent of the features: the best candidate's p-values stay large."""
    x, y = noise(rows=200, cols=10, seed=31)
    report = run_buffers({"permutation_tests": 19, "num_repeats": 1, "random_seed": 3}, x, y)
    best = report.significance_pvalues()[0]
    assert min(best) > 0.05


def test_ctrl_c_stops_a_long_significance_run():
    """Uninterrupted the run takes minutes, so the signal, sent after a second, always finds it
    running. SIGINT comes from another process: a Python thread cannot run while the analysis
    holds the interpreter lock."""
    rng = np.random.default_rng(32)
    x, y = rng.standard_normal((4000, 60)), rng.standard_normal(4000)
    config = {"permutation_tests": 2000, "num_repeats": 1}
    # A suite started in the background inherits SIGINT ignored; a user at a terminal has
    # Python's own handler.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    killer = subprocess.Popen(["sh", "-c", f"sleep 1; kill -INT {os.getpid()}"])
    started = time.monotonic()
    try:
        with pytest.raises(KeyboardInterrupt):
            run_buffers(config, x, y)
    finally:
        killer.wait()
        signal.signal(signal.SIGINT, previous)
    assert time.monotonic() - started < 10
