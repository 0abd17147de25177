"""NumPy, SciPy and scikit-learn formulations of the interaction column and the metric kernels.

Written from the rules of the metrics, not from the engine's code, so that tests can check
the engine against it. Arithmetic follows each precision profile where the width decides the
result (storage rounding, column means, the float32 interaction product, the moment sums and
fixed-bin arithmetic); mutual information is computed in float64 for every profile.

Entry points: `Matrix` (a resident data set: means, interaction columns, candidate scores,
interaction diagnostics), `score_candidate` and `score_signal`, plus the single metrics and
binning rules; for whole searches, `SearchSettings` and `search_combos` (which candidates a CPU
search scores, in result-row order), `plan_mi_bins`, `unary_strength` and `rank_order`.
"""

import itertools
import math
import random
import sys
from dataclasses import dataclass

import numpy as np
from scipy import stats
from sklearn.metrics import mutual_info_score

SUPPORTED_BINS = (2, 4, 8, 12, 16, 24, 32, 48, 64, 96)
PEARSON, SPEARMAN, MUTUAL_INFO, R2 = 1, 2, 3, 4


@dataclass(frozen=True)
class Profile:
    name: str
    storage: type  # resident values, interaction column and fixed-bin arithmetic
    accum: type  # sums, moments, ranks and the width of Pearson, Spearman and R2


PROFILES = {
    "fp32": Profile("fp32", np.float32, np.float32),
    "mixed": Profile("mixed", np.float32, np.float64),
    "fp64": Profile("fp64", np.float64, np.float64),
}


PROFILE_NAMES = tuple(PROFILES)

# How closely the engine agrees with these formulations: correlations and R2 absolutely, mutual
# information as (relative, absolute). 64-bit sums agree to a few ulps; fp32 sums, ranks and
# logarithms to single precision.
CORRELATION_TOL = {"fp32": 1e-5, "mixed": 1e-12, "fp64": 1e-12}
MI_TOL = {"fp32": (1e-5, 1e-6), "mixed": (1e-12, 1e-14), "fp64": (1e-12, 1e-14)}


def profile_of(profile):
    return profile if isinstance(profile, Profile) else PROFILES[profile]


def stored(profile, values):
    """Values as the engine stores them: float64 rounded to the storage width."""
    with np.errstate(over="ignore"):
        return np.asarray(values, dtype=np.float64).astype(profile_of(profile).storage)


def sequential_sum(values, dtype, axis=0):
    """Left-to-right sum in dtype (np.sum adds pairwise and rounds differently)."""
    values = np.asarray(values).astype(dtype, copy=False)
    if values.shape[axis] == 0:
        return np.zeros(np.delete(values.shape, axis), dtype=dtype)
    with np.errstate(over="ignore", invalid="ignore"):
        return np.add.accumulate(values, axis=axis, dtype=dtype).take(-1, axis=axis)


def column_means(profile, features):
    """Per-column means of a rows x cols array: every value summed in the accumulation
    width, divided by rows there, stored in the storage width."""
    p = profile_of(profile)
    x = stored(p, features)
    with np.errstate(over="ignore", invalid="ignore"):
        means = sequential_sum(x, p.accum, axis=0) / p.accum(x.shape[0])
    return means.astype(p.storage)


def finite_pairs(x, y):
    x, y = np.asarray(x), np.asarray(y)
    if x.shape != y.shape:
        return x[:0], y[:0]
    keep = np.isfinite(x) & np.isfinite(y)
    return x[keep], y[keep]


def is_constant(values):
    return bool(np.all(values == values[0]))


def pearson(profile, x, y):
    """Pearson coefficient over the finite pairs, with the degenerate-case guards."""
    acc = profile_of(profile).accum
    x, y = np.asarray(x), np.asarray(y)
    if x.shape != y.shape or x.size == 0:
        return acc(0)
    x, y = finite_pairs(x, y)
    if x.size == 0 or is_constant(x) or is_constant(y):
        return acc(0)
    x, y = x.astype(acc), y.astype(acc)
    n = acc(x.size)
    with np.errstate(over="ignore", invalid="ignore", under="ignore"):
        dx = x - sequential_sum(x, acc) / n
        dy = y - sequential_sum(y, acc) / n
        sxx = sequential_sum(dx * dx, acc)
        syy = sequential_sum(dy * dy, acc)
        sxy = sequential_sum(dx * dy, acc)
        if not (np.isfinite(sxx) and np.isfinite(syy) and np.isfinite(sxy)):
            return acc(np.nan)
        if sxx == 0 or syy == 0:
            return acc(0)
        if sxx < 0 or syy < 0:
            return acc(np.nan)
        product = sxx * syy
        root = np.sqrt(product)
        if product == 0 or np.isinf(root):
            return acc(np.nan)
        r = sxy / root
    if not np.isfinite(r):
        return acc(np.nan)
    return acc(min(max(r, acc(-1)), acc(1)))


def average_ranks(values):
    """Zero-based average ranks; ties share the mean of their positions."""
    return stats.rankdata(values, method="average") - 1.0


def spearman(profile, x, y):
    p = profile_of(profile)
    x, y = finite_pairs(x, y)
    if x.size == 0:
        return p.accum(0)
    return pearson(p, average_ranks(x).astype(p.accum), average_ranks(y).astype(p.accum))


def r_squared(profile, r):
    acc = profile_of(profile).accum
    if not np.isfinite(r):
        return acc(np.nan)
    return min(acc(r) * acc(r), acc(1))


def exact_mi_bin_limit(n, requested):
    """The largest supported count B <= requested with n >= 8 B^2, never below 2."""
    fits = [b for b in SUPPORTED_BINS if b <= requested and n >= 8 * b * b]
    return max(fits, default=SUPPORTED_BINS[0])


def approximate_mi_bins(requested):
    """The requested count snapped down to the supported set, never below 2."""
    return max((b for b in SUPPORTED_BINS if b <= requested), default=SUPPORTED_BINS[0])


def adaptive_bins(values, limit):
    """(label per value, bin count): one bin per distinct value when there are at most
    `limit` of them, else equal-frequency bins that keep every run of ties together."""
    values = np.asarray(values)
    n = values.size
    distinct, inverse = np.unique(values, return_inverse=True)
    if distinct.size <= 1:
        return np.zeros(n, dtype=np.int64), 1
    if distinct.size <= limit:
        return inverse.astype(np.int64), int(distinct.size)
    target = min(n, limit)
    order = np.argsort(values, kind="stable")
    ordered = values[order]
    firsts = np.flatnonzero(np.r_[True, ordered[1:] != ordered[:-1]])
    lasts = np.r_[firsts[1:], n] - 1
    # Python integers: the midpoint rule is exact integer arithmetic.
    middles = [target * (int(f) + int(l)) // (2 * n) for f, l in zip(firsts, lasts)]
    run_labels = np.cumsum(np.r_[0, np.diff(middles) != 0])
    labels = np.empty(n, dtype=np.int64)
    labels[order] = np.repeat(run_labels, lasts - firsts + 1)
    return labels, int(run_labels[-1]) + 1


def fixed_bin_scale(values, bins):
    """(minimum, scale) of the fixed bins of values, in the values' own width."""
    lo, hi = values.min(), values.max()
    with np.errstate(over="ignore", divide="ignore"):
        return lo, values.dtype.type(bins) / (hi - lo)


def fixed_bins(values, bins, lo, scale):
    """Bin of each value: s = (v - lo) * scale; 0 for s <= 0 or NaN, bins - 1 from
    s >= bins - 1 (including +inf), else floor(s). Arithmetic in the values' width."""
    values = np.asarray(values)
    with np.errstate(over="ignore", invalid="ignore"):
        s = (values - values.dtype.type(lo)) * values.dtype.type(scale)
    labels = np.zeros(values.size, dtype=np.int64)
    inside = (s > 0) & (s < bins - 1)
    labels[inside] = np.floor(s[inside]).astype(np.int64)
    labels[s >= bins - 1] = bins - 1
    return labels


def fixed_histogram(x_labels, y_labels, bins):
    """(x marginal, y marginal, joint table with cell x * bins + y) of two label vectors."""
    return (
        np.bincount(x_labels, minlength=bins),
        np.bincount(y_labels, minlength=bins),
        np.bincount(x_labels * bins + y_labels, minlength=bins * bins),
    )


def mi_bias(kx, ky, n):
    return (kx - 1) * (ky - 1) / (2 * n)


def corrected_mi(x_labels, y_labels, normalise):
    """Plug-in mutual information (nats) less (kx - 1)(ky - 1) / 2N over the non-empty bins,
    floored at 0; divided by ln(min(kx, ky)) when normalised."""
    n = len(x_labels)
    if n == 0:
        return 0.0
    kx, ky = np.unique(x_labels).size, np.unique(y_labels).size
    if kx <= 1 or ky <= 1:
        return 0.0
    corrected = max(0.0, mutual_info_score(x_labels, y_labels) - mi_bias(kx, ky, n))
    if not normalise:
        return corrected
    scale = math.log(min(kx, ky))
    return corrected / scale if scale > 0 else 0.0


def exact_mi_labels(x, y, mi_bins):
    """The adaptive labels of both sides of the finite pairs, or None when the estimate is 0
    before binning (fewer than 2 pairs, a constant side) or after it (a side in one bin)."""
    x, y = finite_pairs(x, y)
    if x.size < 2 or is_constant(x) or is_constant(y):
        return None
    limit = exact_mi_bin_limit(x.size, mi_bins)
    (lx, kx), (ly, ky) = adaptive_bins(x, limit), adaptive_bins(y, limit)
    if kx < 2 or ky < 2:
        return None
    return lx, ly


def exact_mi(x, y, mi_bins):
    labels = exact_mi_labels(x, y, mi_bins)
    return 0.0 if labels is None else corrected_mi(*labels, normalise=False)


def approximate_mi_labels(x, y, mi_bins):
    """The fixed-bin labels of both sides of the finite pairs and the bin count, or None
    when the estimate is 0 (fewer than 2 pairs, or min >= max on a side)."""
    x, y = finite_pairs(x, y)
    if x.size < 2 or x.min() >= x.max() or y.min() >= y.max():
        return None
    bins = approximate_mi_bins(mi_bins)
    return fixed_bins(x, bins, *fixed_bin_scale(x, bins)), fixed_bins(
        y, bins, *fixed_bin_scale(y, bins)), bins


def approximate_mi(x, y, mi_bins):
    labels = approximate_mi_labels(x, y, mi_bins)
    return 0.0 if labels is None else corrected_mi(*labels[:2], normalise=True)


def score_signal(profile, signal, target, metric_ids, mi_bins, approximate):
    """Scores of a signal against a target (both rounded to the storage width first), one
    per metric id in order, as Python floats."""
    p = profile_of(profile)
    x, y = stored(p, signal), stored(p, target)
    r = None
    scores = []
    for metric in metric_ids:
        if metric in (PEARSON, R2) and r is None:
            r = pearson(p, x, y)
        if metric == PEARSON:
            scores.append(r)
        elif metric == SPEARMAN:
            scores.append(spearman(p, x, y))
        elif metric == MUTUAL_INFO:
            scores.append(approximate_mi(x, y, mi_bins) if approximate else exact_mi(x, y, mi_bins))
        elif metric == R2:
            scores.append(r_squared(p, r))
        else:
            raise ValueError(f"unknown metric id {metric}")
    return [float(s) for s in scores]


class Matrix:
    """A data set as one profile holds it: stored columns and target, column means."""

    def __init__(self, profile, features, target):
        self.profile = profile_of(profile)
        self.features = stored(self.profile, features)
        self.target = stored(self.profile, target)
        if self.features.ndim != 2 or self.features.shape[0] != self.target.size:
            raise ValueError("features must be rows x cols with one target value per row")
        self.means = column_means(self.profile, self.features)

    def centred_product(self, combo):
        """The product of the centred columns, starting from 1 and multiplied in combination
        order, in the storage width."""
        out = np.ones(self.target.size, dtype=self.profile.storage)
        with np.errstate(over="ignore", invalid="ignore", under="ignore"):
            for f in combo:
                out = out * (self.features[:, f] - self.means[f])
        return out

    def interaction(self, combo):
        """One feature: its column as stored. Several: their centred product."""
        if len(combo) == 1:
            return self.features[:, combo[0]].copy()
        return self.centred_product(combo)

    def diagnostic(self, combo):
        """(overflow rows, non-finite input flag) of a combination. A combination touching a
        non-finite column counts no overflow; otherwise a row overflows when its centred
        product is not finite. (Counting only when the product of the columns' centred bounds
        overflows changes nothing: |x - mean| never exceeds the bound after rounding either.)"""
        finite = np.isfinite(self.features[:, list(combo)]).all(axis=0)
        flag = not np.isfinite(self.target).all() or not finite.all()
        if not finite.all():
            return 0, flag
        return int(np.count_nonzero(~np.isfinite(self.centred_product(combo)))), flag

    def score(self, combo, metric_ids, mi_bins, approximate):
        return score_signal(self.profile, self.interaction(combo), self.target, metric_ids,
                            mi_bins, approximate)


def score_candidate(profile, features, target, combo, metric_ids, mi_bins, approximate):
    """Scores of one combination of a rows x cols feature array against the target."""
    return Matrix(profile, features, target).score(combo, metric_ids, mi_bins, approximate)


# ---- whole searches ----------------------------------------------------------------------------

METRIC_NAMES = {"pearson": PEARSON, "spearman": SPEARMAN, "mutual_info": MUTUAL_INFO, "r2": R2}
COMBO_PAD = 2**32 - 1
MAX_PLAN_BINS = 96
POWER_USER_FEATURES = 1024
# max_comb_size, max_combinations_per_k, top_features_for_higher_k, max_time_series_candidates,
# top_k_features_for_time_series as a budget dict leaves them.
DEFAULT_BUDGET = (2, 5000, 50, 100000, 50)


@dataclass(frozen=True)
class SearchSettings:
    """What a CPU search reads from a configuration dict (missing or None keys: defaults)."""
    metric_ids: tuple
    seed: int
    max_comb_size: int
    limit: int  # max_combinations_per_k
    top: int  # top_features_for_higher_k
    feature_cap: int  # max_feature_candidate; -2 when not given
    default_budget: bool
    mi_bins: int
    approximate: bool

    @classmethod
    def from_config(cls, config):
        def get(d, key, default):
            value = d.get(key)
            return default if value is None else value

        budget = config.get("budget") or {}
        sizes = tuple(get(budget, key, default) for key, default in zip(
            ("max_comb_size", "max_combinations_per_k", "top_features_for_higher_k",
             "max_time_series_candidates", "top_k_features_for_time_series"), DEFAULT_BUDGET))
        names = get(config, "metric_names", list(METRIC_NAMES))
        return cls(metric_ids=tuple(METRIC_NAMES[n] for n in names),
                   seed=get(config, "random_seed", 0),
                   max_comb_size=sizes[0], limit=sizes[1], top=sizes[2],
                   feature_cap=get(budget, "max_feature_candidate", -2),
                   default_budget=sizes == DEFAULT_BUDGET,
                   mi_bins=get(config, "mi_bins", 96),
                   approximate=get(config, "mi_approximate", False))

    def feature_candidates(self, cols):
        """How many of the leading columns the search may use."""
        if self.feature_cap >= 0:
            return min(cols, self.feature_cap)
        if self.feature_cap == -1 and self.default_budget:
            return min(cols, POWER_USER_FEATURES)
        return cols


def plan_mi_bins(rows, mi_bins):
    """The bins every chunk of a CPU plan asks for: the request clamped to [2, 96], snapped
    down to the supported set, then cut to what the sample count allows."""
    return exact_mi_bin_limit(rows, approximate_mi_bins(min(max(mi_bins, 2), MAX_PLAN_BINS)))


def unary_order(n, limit, seed):
    """range(n), or the first `limit` of it after CPython's shuffle when limit < n."""
    order = list(range(n))
    if limit < n:
        random.Random(seed).shuffle(order)
    return order[:limit]


def higher_order(n, limit, top, seed, strengths):
    """The features of the `top` strongest (feature, strength) pairs (stable, NaN last),
    shuffled by a generator that first replays the unary shuffle when there was one."""
    rng = random.Random(seed)
    if limit < n:
        rng.shuffle(list(range(n)))
    ranked = sorted(strengths, key=lambda p: (math.isnan(p[1]), 0.0 if math.isnan(p[1]) else -p[1]))
    chosen = [feature for feature, _ in ranked[:top]]
    rng.shuffle(chosen)
    return chosen


def unary_strength(metric_ids, scores):
    """Largest score, correlations by magnitude; NaN skipped unless every score is NaN."""
    values = [abs(s) if m in (PEARSON, SPEARMAN) else s
              for m, s in zip(metric_ids, scores) if not math.isnan(s)]
    if values:
        return max(values)
    return math.nan if metric_ids else 0.0


def search_combos(settings, cols, strength_at):
    """The combinations a CPU search scores, in result-row order: every feature of the unary
    order, then for arities 2..min(max_comb_size, cols) the combinations of the higher order
    in lexicographic order of positions, each arity cut at max_combinations_per_k.

    Only a screened search (max_comb_size and top_features_for_higher_k at least 2, at least
    two unary features) has a higher order, drawn from the unary strengths: `strength_at(i)`
    gives that of the i-th feature of the unary order. Otherwise the search is unary only.
    """
    n = settings.feature_candidates(cols)
    unary = unary_order(n, settings.limit, settings.seed)
    higher = []
    if settings.max_comb_size >= 2 and settings.top >= 2 and len(unary) >= 2:
        # The CPU driver hands the pairs over in feature order.
        pairs = sorted((feature, strength_at(i)) for i, feature in enumerate(unary))
        higher = higher_order(n, settings.limit, settings.top, settings.seed, pairs)
    combos = [(feature,) for feature in unary]
    for arity in range(2, min(settings.max_comb_size, cols) + 1):
        cap = min(settings.limit, sys.maxsize)
        combos += itertools.islice(itertools.combinations(higher, arity), cap)
    return combos


def rank_value(metric_ids, scores, metric_index=None):
    """The value a row ranks by (None: the row is not ranked): the chosen metric's finite
    score, or the largest finite score with correlations by magnitude."""
    if metric_index is not None:
        value = scores[metric_index]
        return value if math.isfinite(value) else None
    finite = [abs(s) if m in (PEARSON, SPEARMAN) else s
              for m, s in zip(metric_ids, scores) if math.isfinite(s)]
    return max(finite) if finite else None


def rank_order(metric_ids, rows, indices, metric_index=None, descending=True, limit=None):
    """The ranked rows among `indices`, where rows[i] is (scores, candidate id): by value,
    then candidate id ascending, then row index ascending; unranked rows left out."""
    keyed = []
    for i in indices:
        value = rank_value(metric_ids, rows[i][0], metric_index)
        if value is not None:
            keyed.append((-value if descending else value, rows[i][1], i))
    order = [i for _, _, i in sorted(keyed)]
    return order if limit is None else order[:limit]
