"""The metric kernels against independent oracles: SciPy's correlations, scikit-learn's mutual
information, NumPy formulations of the binning rules and interaction (reference.py), and
values worked out by hand from the metric definitions. Every kernel call runs at every SIMD
level the processor has."""

import itertools
import math

import numpy as np
import pytest
from scipy import stats
from sklearn.metrics import mutual_info_score

import _korvex_testing as kt
import reference as ref

LEVELS = kt.simd_levels()
ALL = [ref.PEARSON, ref.SPEARMAN, ref.MUTUAL_INFO, ref.R2]
NAN, INF = math.nan, math.inf


def approx(values, profile, kind="correlation"):
    """At the profile's tolerance against float64 oracles (SciPy and scikit-learn work in
    float64 on the stored values)."""
    rel, abs_ = ref.MI_TOL[profile] if kind == "mi" else (0, ref.CORRELATION_TOL[profile])
    return pytest.approx(values, nan_ok=True, rel=rel, abs=abs_)


def each_level(fn, *args):
    """fn(*args, level) at every SIMD level, so each result is checked on each level."""
    return [fn(*args, level) for level in LEVELS]


def same(a, b):
    """Equal lists of floats, NaN equal to NaN."""
    return np.array_equal(np.asarray(a, dtype=float), np.asarray(b, dtype=float), equal_nan=True)


def finite_stored(profile, x, y):
    return ref.finite_pairs(ref.stored(profile, x).astype(float), ref.stored(profile, y).astype(float))


def sprinkle(rng, values, count):
    """count positions replaced by NaN, +inf or -inf."""
    out = np.array(values, dtype=float)
    where = rng.choice(out.size, size=count, replace=False)
    out[where] = rng.choice([NAN, INF, -INF], size=count)
    return out


def correlated(rng, n, ties=None, offset=0.0, scale=1.0):
    """(x, y) with a linear and a monotone component; `ties` rounds to that many decimals."""
    x = rng.normal(size=n)
    y = 0.4 * x + 0.3 * np.tanh(3 * x) + rng.normal(size=n)
    if ties is not None:
        x, y = np.round(x, ties), np.round(y, ties)
    return offset + scale * x, offset + 0.5 * scale * y


# ---- Pearson, Spearman and R2 against SciPy ---------------------------------------------------

PAIR_CASES = {
    # id: (n, ties, offset, scale, non-finite per side)
    "tiny": (3, None, 0.0, 1.0, 0),
    "small_ties": (40, 0, 0.0, 1.0, 4),
    "scalar_limit": (256, 1, 0.0, 1.0, 0),
    "above_scalar_limit": (257, 1, 0.0, 1.0, 9),
    "offset": (1000, None, 1000.0, 3.0, 0),
    "heavy_ties": (1000, 0, 0.0, 1.0, 50),
    "long": (4099, 2, -5.0, 100.0, 30),
}


@pytest.mark.parametrize("case", PAIR_CASES, ids=str)
@pytest.mark.parametrize("profile", ref.PROFILE_NAMES)
def test_correlations_match_scipy_on_finite_pairs(profile, case):
    n, ties, offset, scale, bad = PAIR_CASES[case]
    rng = np.random.default_rng(n + bad)
    x, y = correlated(rng, n, ties, offset, scale)
    x, y = sprinkle(rng, x, bad), sprinkle(rng, y, bad)
    xs, ys = finite_stored(profile, x, y)
    pearson = stats.pearsonr(xs, ys).statistic
    spearman = stats.spearmanr(xs, ys).statistic
    for got in each_level(kt.score_signal, profile, x.tolist(), y.tolist(), [4, 1, 2], 16, False):
        r2, r, rho = got
        assert [r, rho, r2] == approx([pearson, spearman, pearson**2], profile)
        assert r2 == float(ref.r_squared(profile, r))


# ---- hand-worked degenerate and example cases -------------------------------------------------

LN2, LN4 = math.log(2), math.log(4)
H_THIRDS = math.log(3) - 2 / 3 * LN2  # entropy of a (2/3, 1/3) split
ZEROS = [0.0, 0.0, 0.0, 0.0]
RANDOM_50 = np.random.default_rng(7).normal(size=50).tolist()

# (signal, target, [pearson, spearman, exact MI at mi_bins 16, R2], approximate MI at 16 bins)
HAND_CASES = {
    "constant_target": (RANDOM_50, [3.0] * 50, ZEROS, 0.0),
    "constant_signal": ([2.5] * 50, RANDOM_50, ZEROS, 0.0),
    "constant_after_filtering": ([1, NAN, 1, 1, INF, 1], [1, 2, 3, 4, 5, 6], ZEROS, 0.0),
    "all_pairs_non_finite": ([NAN, 1, INF, -INF], [1, NAN, 2, 3], ZEROS, 0.0),
    "one_finite_pair": ([1, NAN, 5], [2, 3, INF], ZEROS, 0.0),
    "empty": ([], [], ZEROS, 0.0),
    "unequal_lengths": ([1, 2, 3], [1, 2], ZEROS, 0.0),
    # Two pairs: two bins a side, each holding one pair; fixed bins 0 and 15.
    "two_pairs": ([1, 2], [3, 5], [1.0, 1.0, LN2 - 1 / 4, 1.0], (LN2 - 1 / 4) / LN2),
    # n = 4 allows 2 exact bins ([0, 0, 1, 1] a side); 16 fixed bins put the values in bins
    # 0, 5, 10, 15 a side, four non-empty bins each.
    "line": ([1, 2, 3, 4], [2, 4, 6, 8], [1.0, 1.0, LN2 - 1 / 8, 1.0], (LN4 - 9 / 8) / LN4),
    "falling_line": ([1, 2, 3, 4], [8, 6, 4, 2], [-1.0, -1.0, LN2 - 1 / 8, 1.0], (LN4 - 9 / 8) / LN4),
    # Exactly independent 2 x 2 table: the plug-in estimate is 0 and the correction floors it.
    "independent_table": ([0, 1] * 50, [0] * 50 + [1] * 50, [0.0, 0.0, 0.0, 0.0], 0.0),
    # [5, 5, 1] ranks [1.5, 1.5, 0], the target itself; both sides split 2 : 1.
    "tied_ranks": ([5, 5, 1], [1.5, 1.5, 0], [1.0, 1.0, H_THIRDS - 1 / 6, 1.0],
                   (H_THIRDS - 1 / 6) / LN2),
}


@pytest.mark.parametrize("case", HAND_CASES, ids=str)
@pytest.mark.parametrize("profile", ref.PROFILE_NAMES)
def test_hand_worked_scores(profile, case):
    signal, target, exact, approximate_mi = HAND_CASES[case]
    for got in each_level(kt.score_signal, profile, signal, target, ALL, 16, False):
        assert got == approx(exact, profile, "mi")
    for got in each_level(kt.score_signal, profile, signal, target, [3], 16, True):
        assert got == approx([approximate_mi], profile, "mi")


# Pearson guards on the accumulated sums. 32-bit squares overflow from 1e30 (NaN); the mixed
# profile widens, so the same data scores normally. 64-bit squares overflow from 1e200 (NaN),
# round to exactly 0 for differences below 1.5e-162 (Sxx = 0 gives 0), and two subnormal sums
# around 1e-320 have a product that underflows to 0 (NaN).
GUARD_CASES = {
    "f32_overflow": ([-1e30, 0, 5, 1e30], [1, 2, 3, 4], {"fp32": NAN, "mixed": "scipy"}),
    "f64_overflow": ([-1e200, 0, 5, 1e200], [1, 2, 3, 4], {"fp64": NAN}),
    "f64_sxx_underflows": ([1e-170, 2e-170, 3e-170], [1, 2, 3], {"fp64": 0.0}),
    "f64_product_underflows": ([1e-160, 2e-160, 3e-160], [1e-160, 2e-160, 3e-160], {"fp64": NAN}),
}


@pytest.mark.parametrize("case", GUARD_CASES, ids=str)
def test_pearson_guards_and_r2(case):
    signal, target, expected = GUARD_CASES[case]
    for profile, r in expected.items():
        if r == "scipy":
            r = stats.pearsonr(*finite_stored(profile, signal, target)).statistic
            assert math.isfinite(r)
        r2 = r * r if math.isfinite(r) else NAN
        for got in each_level(kt.score_signal, profile, signal, target, [1, 4, 2], 16, False):
            # The ranks are untouched by the magnitudes: Spearman is +-1 on monotone data.
            assert got == approx([r, r2, 1.0], profile)


def test_values_beyond_the_float32_range_become_infinite_and_are_dropped():
    signal, target = [1e40, 1, 2, 3], [-5, 1, 2, 3]
    in_range = [stats.pearsonr(signal, target).statistic, stats.spearmanr(signal, target).statistic]
    for profile, want in {"fp32": [1.0, 1.0], "mixed": [1.0, 1.0], "fp64": in_range}.items():
        for got in each_level(kt.score_signal, profile, signal, target, [1, 2], 16, False):
            assert got == approx(want, profile)


# ---- ranks -----------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "values",
    [[5, 5, 1], [], [7], [0.0, -0.0, 0.0, -1.0], [3, 1, 2, 3, 3, 1],
     np.random.default_rng(3).integers(0, 12, size=500).tolist(),
     np.random.default_rng(4).normal(size=300).tolist()],
    ids=["example", "empty", "single", "signed_zeros", "ties", "many_ties", "distinct"])
def test_doubled_ranks_are_twice_scipy_average_ranks(values):
    assert kt.doubled_ranks(values) == (2 * ref.average_ranks(values)).tolist()


def test_example_ranks_by_hand():
    assert kt.doubled_ranks([5, 5, 1]) == [3.0, 3.0, 0.0]


# ---- exact mutual information: adaptive bins and the bin limit ----------------------------

ADAPTIVE_BY_HAND = [
    # (values, B, labels, count)
    ([1, 1, 1, 2], 1, [0, 0, 0, 0], 1),
    ([1, 1, 1, 2], 4, [0, 0, 0, 1], 2),
    ([], 4, [], 1),
    ([9, 9, 9], 4, [0, 0, 0], 1),
    ([10, -1, 10, 7], 4, [2, 0, 2, 1], 3),
    ([-0.0, 0.0, 1], 2, [0, 0, 1], 2),
    # More distinct values than B: a run at sorted positions first..last goes to
    # m = floor(T (first + last) / 2n) with T = min(n, B); here m = 0, 0, 1, 1 in sorted order.
    ([4, 3, 2, 1], 2, [1, 1, 0, 0], 2),
    # The run of 2s spans sorted positions 1..4 across the middle: m = floor(2 * 5 / 12) = 0,
    # so it stays whole in the first bin with the 1.
    ([3, 1, 2, 2, 2, 2], 2, [1, 0, 0, 0, 0, 0], 2),
    # The run of 2s at 2..5 of 8: m = floor(2 * 7 / 16) = 0; 3s at 6..7: floor(2 * 13 / 16) = 1.
    ([1, 1, 2, 2, 2, 2, 3, 3], 2, [0, 0, 0, 0, 0, 0, 1, 1], 2),
    # Runs 1 (0..0), 2 (1..2), 3 (3..4), 4 (5..5) of n = 6: with T = 2, m = 0, 0, 1, 1;
    # with T = 3, m = 0, 0, 1, 2.
    ([1, 2, 2, 3, 3, 4], 2, [0, 0, 0, 1, 1, 1], 2),
    ([1, 2, 2, 3, 3, 4], 3, [0, 0, 0, 1, 1, 2], 3),
    ([5, 5, 1], 1, [0, 0, 0], 1),
]


@pytest.mark.parametrize(("values", "bins", "labels", "count"), ADAPTIVE_BY_HAND)
def test_adaptive_bins_by_hand(values, bins, labels, count):
    assert kt.adaptive_bins(values, bins) == (labels, count)
    got_labels, got_count = ref.adaptive_bins(np.asarray(values, dtype=float), bins)
    assert (got_labels.tolist(), got_count) == (labels, count)


_rng = np.random.default_rng(11)
ADAPTIVE_INPUTS = {
    "continuous": _rng.normal(size=1000),
    "rounded": np.round(_rng.normal(size=2000), 1),
    "few_values": _rng.integers(0, 10, size=700).astype(float),
    "skewed_ties": np.concatenate([np.zeros(300), _rng.exponential(size=200)]),
    "two_values": _rng.integers(0, 2, size=64).astype(float),
}


@pytest.mark.parametrize("bins", [1, 2, 3, 4, 8, 12, 16, 24, 96, 100])
@pytest.mark.parametrize("name", ADAPTIVE_INPUTS)
def test_adaptive_bins_match_reference_and_keep_ties(name, bins):
    values = ADAPTIVE_INPUTS[name]
    labels, count = kt.adaptive_bins(values.tolist(), bins)
    want_labels, want_count = ref.adaptive_bins(values, bins)
    assert (labels, count) == (want_labels.tolist(), want_count)
    labels = np.asarray(labels)
    order = np.argsort(values, kind="stable")
    # Labels are dense, never split a run of ties and follow the order of the values.
    assert sorted(set(labels.tolist())) == list(range(count))
    assert np.all(np.diff(labels[order]) >= 0)
    assert all(np.unique(labels[values == v]).size == 1 for v in np.unique(values))
    assert count <= max(bins, 1)


# (finite pairs, non-finite pairs, requested bins, bin limit)
BIN_LIMITS = [
    (1000, 0, 96, 8), (100, 0, 96, 2), (127, 0, 96, 2), (128, 0, 96, 4), (128, 0, 3, 2),
    (511, 0, 96, 4), (512, 0, 96, 8), (512, 0, 7, 4), (1151, 0, 96, 8), (1152, 0, 96, 12),
    (2047, 0, 96, 12), (2048, 0, 96, 16), (2048, 0, 20, 16), (4608, 0, 96, 24),
    (4608, 0, 23, 16), (300, 0, 0, 2), (300, 0, 1, 2),
    # Only finite pairs count: 1,250 rows of which 200 are dropped stay below 1,152.
    (1050, 200, 96, 8),
]


@pytest.mark.parametrize(("n", "bad", "requested", "limit"), BIN_LIMITS)
def test_exact_mi_bin_limit_from_the_pair_count(n, bad, requested, limit):
    assert ref.exact_mi_bin_limit(n, requested) == limit
    rng = np.random.default_rng(n)
    x, y = correlated(rng, n + bad)
    x[rng.choice(n + bad, size=bad, replace=False)] = NAN
    xs, ys = ref.finite_pairs(x, y)

    def mi_with(b):
        return ref.corrected_mi(ref.adaptive_bins(xs, b)[0], ref.adaptive_bins(ys, b)[0], False)

    other = 4 if limit == 2 else ref.SUPPORTED_BINS[ref.SUPPORTED_BINS.index(limit) - 1]
    assert mi_with(limit) != pytest.approx(mi_with(other), rel=1e-6)
    for got in each_level(kt.score_signal, "fp64", x.tolist(), y.tolist(), [3], requested, False):
        assert got == approx([mi_with(limit)], "fp64", "mi")


MI_CASES = {
    # id: (n, ties, non-finite per side, requested bins)
    "small": (60, None, 0, 96),
    "ties": (800, 0, 20, 96),
    "eight_bins": (1000, None, 0, 96),
    "twelve_bins": (1500, 1, 10, 96),
    "sixteen_bins": (2100, None, 0, 16),
    "capped_request": (3000, None, 15, 5),
}


@pytest.mark.parametrize("case", MI_CASES, ids=str)
@pytest.mark.parametrize("profile", ref.PROFILE_NAMES)
def test_exact_mi_is_sklearn_on_the_adaptive_labels_less_the_bias(profile, case):
    n, ties, bad, requested = MI_CASES[case]
    rng = np.random.default_rng(n)
    x, y = correlated(rng, n, ties)
    x, y = sprinkle(rng, x, bad), sprinkle(rng, y, bad)
    xs, ys = finite_stored(profile, x, y)
    limit = ref.exact_mi_bin_limit(xs.size, requested)
    (lx, kx), (ly, ky) = kt.adaptive_bins(xs.tolist(), limit), kt.adaptive_bins(ys.tolist(), limit)
    want_x, want_y = ref.exact_mi_labels(xs, ys, requested)
    assert (lx, ly) == (want_x.tolist(), want_y.tolist())
    uncorrected = mutual_info_score(lx, ly)
    bias = (kx - 1) * (ky - 1) / (2 * xs.size)
    assert uncorrected > bias  # dependent data: the floor does not hide the estimate
    for got in each_level(kt.score_signal, profile, x.tolist(), y.tolist(), [3], requested, False):
        assert [got[0] + bias] == approx([uncorrected], profile, "mi")
        assert got == approx([ref.exact_mi(xs, ys, requested)], profile, "mi")


# ---- approximate mutual information: fixed bins ----------------------------------------------

def histogram_inputs(rng, dtype, bins):
    """Random values, every bin edge, the extremes and non-finite values."""
    lo, hi = dtype(-3), dtype(5)
    edges = lo + (hi - lo) * np.arange(bins + 1, dtype=dtype) / dtype(bins)
    x = np.concatenate([rng.uniform(lo, hi, size=700).astype(dtype), edges, [lo, hi]])
    y = rng.permutation(np.concatenate([rng.normal(size=700 + bins + 1).astype(dtype), [0, 1]]))
    x[rng.choice(x.size, 6, replace=False)] = [NAN, INF, -INF, NAN, INF, -INF]
    return x.astype(dtype), y.astype(dtype)


@pytest.mark.parametrize("bins", [2, 4, 12, 16, 96])
@pytest.mark.parametrize("profile", ["fp32", "fp64"])  # mixed bins in 32-bit, as fp32 does
def test_fixed_bin_histogram_counts_match_numpy(profile, bins):
    dtype = ref.PROFILES[profile].storage
    x, y = histogram_inputs(np.random.default_rng(bins), dtype, bins)
    lo_x, scale_x = ref.fixed_bin_scale(x[np.isfinite(x)], bins)
    lo_y, scale_y = ref.fixed_bin_scale(y, bins)
    want = ref.fixed_histogram(ref.fixed_bins(x, bins, lo_x, scale_x),
                               ref.fixed_bins(y, bins, lo_y, scale_y), bins)
    assert want[0][-1] > 2  # the maximum and +inf land in the last bin
    for got in each_level(kt.fixed_histogram, profile, x.tolist(), y.tolist(), bins,
                          float(lo_x), float(scale_x), float(lo_y), float(scale_y)):
        assert got == tuple(w.tolist() for w in want)


@pytest.mark.parametrize(
    ("requested", "bins"),
    [(0, 2), (3, 2), (4, 4), (7, 4), (11, 8), (12, 12), (16, 16), (23, 16), (24, 24), (47, 32),
     (48, 48), (95, 64), (96, 96), (1000, 96)])
def test_approximate_bins_snap_down(requested, bins):
    assert ref.approximate_mi_bins(requested) == bins
    rng = np.random.default_rng(requested)
    x, y = correlated(rng, 5000)
    xs, ys = ref.finite_pairs(x, y)
    lx, ly, used = ref.approximate_mi_labels(xs, ys, requested)
    assert used == bins
    want = ref.corrected_mi(lx, ly, True)
    for got in each_level(kt.score_signal, "fp64", x.tolist(), y.tolist(), [3], requested, True):
        assert got == approx([want], "fp64", "mi")


@pytest.mark.parametrize("requested", [2, 8, 16, 96])
@pytest.mark.parametrize("profile", ref.PROFILE_NAMES)
def test_approximate_mi_matches_reference(profile, requested):
    rng = np.random.default_rng(requested)
    x = 10 + 4 * rng.normal(size=5000)
    y = np.round(x + rng.normal(size=5000), 1)  # dependent enough to beat the bias at 96 bins
    x, y = sprinkle(rng, x, 25), sprinkle(rng, y, 25)
    xs, ys = ref.finite_pairs(ref.stored(profile, x), ref.stored(profile, y))
    lx, ly, bins = ref.approximate_mi_labels(xs, ys, requested)
    uncorrected = mutual_info_score(lx, ly)
    kx, ky = np.unique(lx).size, np.unique(ly).size
    want = (uncorrected - ref.mi_bias(kx, ky, xs.size)) / math.log(min(kx, ky))
    assert want > 0
    for got in each_level(kt.score_signal, profile, x.tolist(), y.tolist(), [3], requested, True):
        assert got == approx([want], profile, "mi")


@pytest.mark.parametrize("profile", ref.PROFILE_NAMES)
def test_identical_evenly_spread_pair(profile):
    values = np.arange(1000, dtype=float).tolist()
    stored = ref.stored(profile, values)
    approximate = each_level(kt.score_signal, profile, values, values, [3], 16, True)
    exact = each_level(kt.score_signal, profile, values, values, [3], 16, False)
    rel, abs_ = ref.MI_TOL[profile]
    for (a,), (e,) in zip(approximate, exact):
        # 16 equally filled fixed bins on the diagonal: (ln 16 - 15^2 / 2000) / ln 16 ~ 0.96.
        assert 0.95 < a <= 1.0
        # 1,000 pairs allow 8 adaptive bins of 125: ln 8 - 7^2 / 2000.
        assert e == pytest.approx(math.log(8) - 49 / 2000, rel=rel, abs=abs_)
        assert [a] == approx([ref.approximate_mi(stored, stored, 16)], profile, "mi")


def test_approximate_mi_bins_in_the_storage_width():
    # A 32-bit range of 6e38 overflows: the scale is 0 and every value falls in bin 0, so the
    # signal carries nothing. 64-bit binning gives the signal bins [0, 15, b, b] (0 and 1 are
    # equal next to 3e38) against four target bins: (1.5 ln 2 - 2 * 3 / 8) / ln 3.
    signal, target = [-3e38, 3e38, 0, 1], [1, 2, 3, 4]
    wide = (1.5 * LN2 - 6 / 8) / math.log(3)
    for profile, want in {"fp32": 0.0, "mixed": 0.0, "fp64": wide}.items():
        for got in each_level(kt.score_signal, profile, signal, target, [3], 16, True):
            assert got == approx([want], profile, "mi")


# ---- the matrix: means and interaction columns ----------------------------------------------

@pytest.mark.parametrize(
    ("column", "means"),
    [
        ([1, 2, 3], {"fp32": 2.0, "mixed": 2.0, "fp64": 2.0}),
        ([1, NAN, 3], {"fp32": NAN, "mixed": NAN, "fp64": NAN}),
        ([1, INF, 3], {"fp32": INF, "mixed": INF, "fp64": INF}),
        # 32-bit running sum drops every +1 after 2^24; the mixed profile sums in 64-bit and
        # rounds 4194304.75 once (to the even neighbour 4194305); fp64 keeps it.
        ([2.0**24, 1, 1, 1], {"fp32": 4194304.0, "mixed": 4194305.0, "fp64": 4194304.75}),
    ])
def test_column_means_by_hand(column, means):
    for profile, mean in means.items():
        got = kt.column_means(profile, len(column), 1, column, [0.0] * len(column))
        assert same(got, [mean])


@pytest.mark.parametrize("profile", ref.PROFILE_NAMES)
def test_column_means_sum_left_to_right(profile):
    rng = np.random.default_rng(5)
    rows, cols = 20000, 4
    features = rng.normal(loc=[0, 1e4, -3, 1e-3], scale=[1, 50, 1e3, 1e-4], size=(rows, cols))
    got = kt.column_means(profile, rows, cols, features.ravel().tolist(), [0.0] * rows)
    assert same(got, ref.column_means(profile, features))


@pytest.mark.parametrize("profile", ref.PROFILE_NAMES)
def test_interaction_examples(profile):
    rows, cols, features = 3, 2, [1, 3, 2, 2, 3, 1]  # columns [1, 2, 3] and [3, 2, 1]
    for combo, want in [([0, 1], [-1, 0, -1]), ([1, 0], [-1, 0, -1]), ([1], [3, 2, 1]),
                        ([0, 1, 0], [1, 0, -1]), ([0, 0], [1, 0, 1])]:
        assert kt.materialize_combo(profile, rows, cols, features, [0, 0, 0], combo) == want
    # A non-finite value makes its column mean non-finite and so every row of its products.
    with_nan = [1, 3, NAN, 2, 3, 1]
    assert same(kt.materialize_combo(profile, rows, cols, with_nan, [0, 0, 0], [0]), [1, NAN, 3])
    assert same(kt.materialize_combo(profile, rows, cols, with_nan, [0, 0, 0], [1, 0]), [NAN] * 3)


@pytest.mark.parametrize(
    ("combo", "message"),
    [([], "continuous combo is empty"), ([0, 3], "continuous combo feature is out of bounds"),
     ([7, 0], "continuous combo feature is out of bounds")])
@pytest.mark.parametrize("profile", ref.PROFILE_NAMES)
def test_combo_refusals(profile, combo, message):
    args = (profile, 2, 3, [1, 2, 3, 4, 5, 6], [1, 2])
    want = f'v1 orchestrator error: InvalidPlan("{message}")'
    with pytest.raises(ValueError) as info:
        kt.score_combo(*args, combo, ALL, 16, False)
    assert info.value.args == (want,)
    with pytest.raises(ValueError) as info:
        kt.materialize_combo(*args, combo)
    assert info.value.args == (want,)


# ---- whole candidates ------------------------------------------------------------------------

def candidate_data(seed, rows):
    """Six features (normal, offset, integer-valued with ties, heavy-tailed, one with a NaN,
    bounded) and a target driven by a pair and a triple, with a non-finite value."""
    rng = np.random.default_rng(seed)
    x = np.column_stack([
        rng.normal(size=rows), rng.normal(loc=50, scale=5, size=rows),
        rng.integers(0, 6, size=rows).astype(float), rng.standard_t(3, size=rows),
        rng.normal(size=rows), rng.uniform(-1, 1, size=rows)])
    y = x[:, 0] * x[:, 2] + 0.5 * x[:, 1] * x[:, 3] * x[:, 5] + rng.normal(size=rows)
    x[rng.integers(rows), 4] = NAN
    y[rng.integers(rows)] = INF
    return x, y


def candidate_combos(cols):
    for arity in range(1, 6):
        yield from itertools.islice(itertools.combinations(range(cols), arity), 0, None, 3)
    yield from [(3, 1), (2, 2), (5, 0, 3, 1)]


@pytest.mark.parametrize(("rows", "mi_bins", "metrics"),
                         [(300, 16, ALL), (1300, 96, [4, 3, 2, 1]), (2100, 24, [3, 1])])
@pytest.mark.parametrize("approximate", [False, True], ids=["exact_mi", "approximate_mi"])
@pytest.mark.parametrize("profile", ref.PROFILE_NAMES)
def test_candidates_match_reference(profile, approximate, rows, mi_bins, metrics):
    x, y = candidate_data(rows, rows)
    matrix = ref.Matrix(profile, x, y)
    args = (profile, rows, x.shape[1], x.ravel().tolist(), y.tolist())
    mi_at = metrics.index(ref.MUTUAL_INFO)
    for combo in candidate_combos(x.shape[1]):
        interaction = kt.materialize_combo(*args, list(combo))
        # Bit for bit, so exact MI sees the same order of values as the reference.
        assert same(interaction, matrix.interaction(combo)), combo
        want = ref.score_candidate(profile, x, y, combo, metrics, mi_bins, approximate)
        for level in LEVELS:
            got = kt.score_combo(*args, list(combo), metrics, mi_bins, approximate, level)
            # Rescoring the kept column (as significance does) gives the very same scores.
            assert same(got, kt.score_signal(profile, interaction, y.tolist(), metrics, mi_bins,
                                             approximate, level)), combo
            others = [v for i, v in enumerate(got) if i != mi_at]
            want_others = [v for i, v in enumerate(want) if i != mi_at]
            assert others == approx(want_others, profile), combo
            assert [got[mi_at]] == approx([want[mi_at]], profile, "mi"), combo
