"""The significance engines against an independent NumPy re-computation: the permutation and
resample streams from their seed formulas in Python integers, the family maxima from the
reference metric oracles, the exceedance counts and p-values, the bootstrap means and
population deviations. Also: the result does not depend on the thread count, the SIMD level or
on whether members are prepared once per batch."""

import itertools
import math

import numpy as np
import pytest

import _korvex_testing as kt
import reference as ref

LEVELS = kt.simd_levels()
ALL = [ref.PEARSON, ref.SPEARMAN, ref.MUTUAL_INFO, ref.R2]
MASK = (1 << 64) - 1
GAMMA = 0x9E3779B97F4A7C15


def mix(x):
    z = ((x ^ (x >> 30)) * 0xBF58476D1CE4E5B9) & MASK
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
    return z ^ (z >> 31)


def permutation_seed(seed, k):
    x = ((k * 0xD1B54A32D192ED03) & MASK) ^ seed ^ 0xBED010958F848289
    return mix((x + GAMMA) & MASK)


def resample_seed(seed, repeat, candidate_id):
    x = ((repeat * 0xD1B54A32D192ED03) & MASK) ^ seed ^ (((candidate_id ^ 0xB00757A9) * GAMMA) & MASK)
    return mix((x + GAMMA) & MASK)


def stream(seed):
    state = seed
    while True:
        state = (state + GAMMA) & MASK
        yield mix(state)


def shuffled(values, seed):
    out = list(values)
    draws = stream(seed)
    for i in range(len(out) - 1, 0, -1):
        j = next(draws) % (i + 1)
        out[i], out[j] = out[j], out[i]
    return out


def statistic(metric_id, value):
    if not math.isfinite(value):
        return -math.inf
    return abs(value) if metric_id in (ref.PEARSON, ref.SPEARMAN) else value


def family(cols, max_arity):
    return [list(c) for k in range(1, max_arity + 1) for c in itertools.combinations(range(cols), k)]


def mi_settings(mi_bins, approximate, backend_kind=1):
    return min(max(mi_bins, 2), 48 if backend_kind == 4 else 96), approximate or backend_kind != 1


def tolerance(profile, metric_id):
    if metric_id == ref.MUTUAL_INFO:
        rel, abs_ = ref.MI_TOL[profile]
        return rel, abs_
    return 0.0, ref.CORRELATION_TOL[profile]


def count_band(profile, metric_id, observed, maxima, exact):
    """(fewest, most) permutations whose family maximum reaches the observed statistic: ties
    count; within the oracle's tolerance a comparison may go either way unless `exact`."""
    s = statistic(metric_id, observed)
    rel, abs_ = (0.0, 0.0) if exact else tolerance(profile, metric_id)
    fewest = most = 0
    for m in maxima:
        slack = abs_ + rel * abs(m) if math.isfinite(m) else 0.0
        fewest += s <= m - slack
        most += s <= m + slack
    return fewest, most


def oracle_maxima(matrix, combos, metric_ids, seed, permutations, mi_bins, approximate):
    target = matrix.target.tolist()
    out = []
    for k in range(permutations):
        permuted = np.array(shuffled(target, permutation_seed(seed, k)), dtype=matrix.target.dtype)
        maxima = [-math.inf] * len(metric_ids)
        for combo in combos:
            scores = ref.score_signal(matrix.profile, matrix.interaction(combo), permuted,
                                      metric_ids, mi_bins, approximate)
            maxima = [max(m, statistic(i, v)) for m, i, v in zip(maxima, metric_ids, scores)]
        out.append(maxima)
    return out


def oracle_bootstrap(matrix, combo, candidate_id, metric_ids, seed, repeats, mi_bins, approximate):
    signal, target = matrix.interaction(combo), matrix.target
    n = target.size
    samples = []
    for r in range(repeats):
        draws = stream(resample_seed(seed, r, candidate_id))
        idx = np.array([next(draws) % n for _ in range(n)], dtype=np.int64)
        samples.append(ref.score_signal(matrix.profile, signal[idx], target[idx], metric_ids,
                                        mi_bins, approximate))
    samples = np.array(samples, dtype=float)
    return samples.mean(axis=0), samples.std(axis=0)


def dataset(seed, rows, cols, nan_feature=False, nan_target=False):
    rng = np.random.default_rng(seed)
    x = np.round(rng.normal(size=(rows, cols)) * 4) / 4
    y = x[:, 0] * x[:, 1] + rng.normal(size=rows)
    if nan_feature:
        x[5, cols - 1] = math.nan
    if nan_target:
        y[3] = math.nan
    return x, y


def run(profile, x, y, max_arity, combos, metric_ids, seed, permutations, repeats, mi_bins=8,
        approximate=False, observed=None, ids=None, **kwargs):
    ids = list(range(len(combos))) if ids is None else ids
    return kt.null_family(profile, x.shape[0], x.shape[1], x.ravel().tolist(), y.tolist(),
                          max_arity, combos, observed, ids, metric_ids, seed, permutations,
                          repeats, mi_bins, approximate, **kwargs)


def test_streams_follow_their_seed_formulas():
    for seed, k in [(0, 0), (42, 1), (2**64 - 1, 31), (123456789, 2**40)]:
        assert kt.permutation_seed(seed, k) == permutation_seed(seed, k)
        assert kt.resample_seed(seed, k % 7, k) == resample_seed(seed, k % 7, k)
    values = [float(v) for v in range(37)]
    for profile in ref.PROFILE_NAMES:
        seed = permutation_seed(99, 3)
        assert kt.shuffle(profile, values, seed) == shuffled(values, seed)
        assert kt.shuffle(profile, [1.5], seed) == [1.5]
        assert kt.shuffle(profile, [], seed) == []


@pytest.mark.parametrize("profile", ref.PROFILE_NAMES)
@pytest.mark.parametrize("approximate", [False, True])
@pytest.mark.parametrize("case", ["plain", "nan feature", "nan target"])
def test_null_family_matches_numpy(profile, approximate, case):
    x, y = dataset(7, 48, 4, nan_feature=case == "nan feature", nan_target=case == "nan target")
    max_arity, seed, permutations = 2, 1234, 33
    combos = [[0, 1], [2], [1, 3]]
    mi_bins = 8
    results = run(profile, x, y, max_arity, combos, ALL, seed, permutations, 0, mi_bins,
                  approximate, ids=[11, 4, 7])
    matrix = ref.Matrix(profile, x, y)
    maxima = oracle_maxima(matrix, family(4, max_arity), ALL, seed, permutations, mi_bins,
                           approximate)
    for (pvalues, means, stds, candidate_id), combo, expected_id in zip(results, combos,
                                                                         [11, 4, 7]):
        assert candidate_id == expected_id
        observed = matrix.score(combo, ALL, mi_bins, approximate)
        # Fewer than two repeats: the observed row and zeros.
        assert means == pytest.approx(observed, nan_ok=True, rel=1e-5, abs=1e-5)
        assert stds == [0.0] * len(ALL)
        for lane, metric_id in enumerate(ALL):
            count = round(pvalues[lane] * (permutations + 1)) - 1
            assert pvalues[lane] == pytest.approx((count + 1) / (permutations + 1), rel=1e-6)
            fewest, most = count_band(profile, metric_id, means[lane],
                                      [m[lane] for m in maxima], exact=False)
            assert fewest <= count <= most, (combo, metric_id)


@pytest.mark.parametrize("profile", ref.PROFILE_NAMES)
def test_no_permutations_and_non_finite_observations(profile):
    x, y = dataset(3, 40, 3)
    observed = [[math.nan, 0.5, math.inf, 0.25], [-0.75, -math.inf, 0.1, 0.2]]
    combos = [[0, 1], [2]]
    no_permutations = run(profile, x, y, 2, combos, ALL, 5, 0, 0, observed=observed)
    for (pvalues, means, stds, _), row in zip(no_permutations, observed):
        assert all(math.isnan(p) for p in pvalues)
        assert means == pytest.approx(row, nan_ok=True)
        assert stds == [0.0] * 4
    # A non-finite observation is exceeded by every permutation: p = 1.
    results = run(profile, x, y, 2, combos, ALL, 5, 9, 0, observed=observed)
    assert results[0][0][0] == 1.0 and results[0][0][2] == 1.0
    assert results[1][0][1] == 1.0
    # A negative correlation is tested by its absolute value: -0.75 is never below a maximum
    # of absolute values only when it is the largest; 0.1 MI is tested as it is.
    matrix = ref.Matrix(profile, x, y)
    maxima = oracle_maxima(matrix, family(3, 2), ALL, 5, 9, 8, False)
    fewest, most = count_band(profile, ref.PEARSON, -0.75, [m[0] for m in maxima], False)
    assert fewest <= round(results[1][0][0] * 10) - 1 <= most


def test_ties_count_as_exceedances():
    # 0/1 data with balanced halves: every centred value is +-0.5, every sum exact, so the
    # observed Pearson value recurs exactly under many permutations.
    rng = np.random.default_rng(5)
    x = np.array([[1.0] * 8 + [0.0] * 8]).T
    y = np.array([1.0] * 8 + [0.0] * 8)
    rng.shuffle(y)
    for profile in ref.PROFILE_NAMES:
        results = run(profile, x, y, 1, [[0]], [ref.PEARSON], 77, 200, 0)
        observed = results[0][1][0]
        matrix = ref.Matrix(profile, x, y)
        maxima = [m[0] for m in oracle_maxima(matrix, [[0]], [ref.PEARSON], 77, 200, 8, False)]
        ties = sum(m == statistic(ref.PEARSON, observed) for m in maxima)
        assert ties > 0
        fewest, most = count_band(profile, ref.PEARSON, observed, maxima, exact=True)
        assert fewest == most
        assert results[0][0][0] == pytest.approx((fewest + 1) / 201, rel=1e-6)
        # The smallest possible p-value is 1 / (P + 1).
        assert results[0][0][0] >= 1 / 201


@pytest.mark.parametrize("profile", ref.PROFILE_NAMES)
@pytest.mark.parametrize("repeats", [0, 1, 2, 5])
def test_bootstrap_matches_numpy(profile, repeats):
    x, y = dataset(11, 36, 3)
    combos = [[0, 1], [2]]
    ids = [40, 2]
    seed, mi_bins = 99, 8
    matrix = ref.Matrix(profile, x, y)
    signals = [matrix.interaction(c).tolist() for c in combos]
    direct = kt.bootstrap(profile, signals, matrix.target.tolist(), ids, ALL, seed, repeats,
                          mi_bins, False)
    through_family = run(profile, x, y, 2, combos, ALL, seed, 3, repeats, ids=ids)
    for (means, stds), combo, candidate_id, row in zip(direct, combos, ids, through_family):
        if repeats == 0:
            assert all(math.isnan(v) for v in means + stds)
            continue
        want_means, want_stds = oracle_bootstrap(matrix, combo, candidate_id, ALL, seed, repeats,
                                                 mi_bins, False)
        tol = 1e-4 if profile == "fp32" else 1e-9
        assert means == pytest.approx(want_means.tolist(), nan_ok=True, abs=tol)
        assert stds == pytest.approx(want_stds.tolist(), nan_ok=True, abs=tol)
        if repeats == 1:
            assert stds == [0.0] * 4
        if repeats >= 2:
            assert (row[1], row[2]) == (means, stds)


def test_same_rows_on_every_thread_count_and_method_at_each_level():
    x, y = dataset(13, 300, 5, nan_feature=True)
    combos = [[0, 1], [4], [2, 3]]
    for profile in ref.PROFILE_NAMES:
        for level in LEVELS:
            baseline = run(profile, x, y, 2, combos, ALL, 8, 33, 2, simd_level=level, threads=1,
                           method="plain")
            for threads, method in itertools.product((1, 0), ("reuse", "plain")):
                again = run(profile, x, y, 2, combos, ALL, 8, 33, 2, simd_level=level,
                            threads=threads, method=method)
                assert np.array_equal(np.array([r[:3] for r in again], dtype=float),
                                      np.array([r[:3] for r in baseline], dtype=float),
                                      equal_nan=True), (profile, level, threads, method)


def test_failures_reach_python_with_their_messages():
    x, y = dataset(1, 20, 3)
    with pytest.raises(ValueError, match="^v1 orchestrator error: .*precision significance "
                                         "selected combo is absent from the null family"):
        run("mixed", x, y, 2, [[1, 0]], ALL, 1, 3, 0)
    with pytest.raises(ValueError, match="precision significance observed oracle does not match "
                                         "the profile metric lane"):
        run("fp64", x, y, 2, [[0]], ALL, 1, 3, 0, observed=[[0.1, 0.2]])
    with pytest.raises(ValueError, match="bootstrap candidate ids do not match significance "
                                         "signals"):
        kt.bootstrap("fp64", [[1.0] * 20], y.tolist(), [1, 2], ALL, 1, 2, 8, False)
