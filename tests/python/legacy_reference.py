"""Plain-Python formulations of the utility classes: the batch scheduler, the cache-aware and
smart schedulers, the ordered-target-statistics encoder and the data-quality analyzer.

Written from the rules of each class, not from the module's code. Where the classes compute in
32-bit floats, these do too, with NumPy float32 scalars in the same order, so that results can be
compared bit for bit.
"""

import itertools
import math
from collections import Counter

import numpy as np

F32 = np.float32
U32_MAX = 2**32 - 1
U64_MAX = 2**64 - 1
GOLDEN_GAMMA = 0x9E3779B97F4A7C15


class Index:
    """An integer whose __index__ runs a callback first, as hostile input does."""

    def __init__(self, value, callback):
        self.value, self.callback = value, callback

    def __index__(self):
        self.callback()
        return self.value


def as_i32(value):
    """The signed 32-bit word with the low 32 bits of `value`."""
    value &= U32_MAX
    return value - 2**32 if value >= 2**31 else value


# ---- batch scheduler ---------------------------------------------------------------------


def cache_aware_order(feature_sets, template_ids=None):
    normalized = [sorted(set(s)) for s in feature_sets]
    counts = Counter(f for s in normalized for f in s)
    keys = []
    for i, s in enumerate(normalized):
        anchor = min(s, key=lambda f: (-counts[f], f)) if s else 0
        frequency = counts[anchor] if s else 0
        rest = sorted((f for f in s if f != anchor), key=lambda f: (-counts[f], f))
        template = template_ids[i] if template_ids is not None else 0
        keys.append((-frequency, anchor, len(s), rest, s, template))
    return sorted(range(len(feature_sets)), key=lambda i: keys[i])  # sorted() is stable


def batch_size(max_blocks):
    return min(max_blocks, 1024)


def chunks(items, size):
    return [items[i:i + size] for i in range(0, len(items), size)]


def optimal_batch_sizes(max_blocks):
    return sorted({max_blocks, min(2 * max_blocks, 1024), min(4 * max_blocks, 1024), 1024})


def template_batches(feature_sets, template_ids, size):
    out = []
    for template in sorted(set(template_ids)):
        group = [i for i, t in enumerate(template_ids) if t == template]
        order = [group[i] for i in cache_aware_order([feature_sets[i] for i in group])]
        out.extend((template, chunk) for chunk in chunks(order, size))
    return out


def descriptor_batches(kinds, feature_sets, op_sets, interaction_sets, ts_params, size):
    """The Batch tuples, or the ValueError text of the first refusal."""
    n = len(feature_sets)
    if not len(kinds) == n == len(op_sets) == len(interaction_sets):
        return "All inputs must have same length"
    if ts_params is not None and len(ts_params) != n:
        return "ts_params must have same length as feature_sets"
    for features, ops, links in zip(feature_sets, op_sets, interaction_sets):
        if not 1 <= len(features) <= 5:
            return "feature arity must be in [1, 5]"
        if len(ops) != len(features) or len(links) != max(len(features) - 1, 1):
            return "op/interactions lengths must match arity"
    out = []
    for arity in range(1, 6):
        group = [i for i in range(n) if len(feature_sets[i]) == arity]
        templates = [min(min(kinds[i] * 1000000, U32_MAX) + arity, U32_MAX) for i in group]
        order = [group[i] for i in cache_aware_order([feature_sets[i] for i in group], templates)]
        for chunk in chunks(order, size):
            ts = [((list(ts_params[i]) if ts_params is not None else []) + [0] * 4)[:4]
                  for i in chunk]
            out.append((
                [as_i32(kinds[i]) for i in chunk],
                [as_i32(v) for i in chunk for v in feature_sets[i]],
                [as_i32(v) for i in chunk for v in op_sets[i]],
                [as_i32(v) for i in chunk for v in interaction_sets[i]],
                [v for row in ts for v in row],
                arity,
                len(chunk),
            ))
    return out


# ---- cache-aware and smart schedulers -----------------------------------------------------


def cache_batches(n_features, window_size=4, ops=(0, 1, 2, 3), interaction_types=(0,), arity=2):
    """[(window_features, [(features, ops, interact_types), ...]), ...]"""
    w = min(n_features, window_size)
    k = min(max(arity, 2), 5)
    out = []
    if k == 2:
        chunk = max(w - 1, 1)
        for a in range(n_features - 1):
            partners = list(range(a + 1, n_features))
            for part in chunks(partners, chunk):
                interactions = [([a, p], [oa, ob], [t])
                                for p in part for oa in ops for ob in ops for t in interaction_types]
                out.append(([a] + part, interactions))
        return out
    capacity = min(n_features, max(w, k))
    window, current = set(), []
    for combo in itertools.combinations(range(n_features), k):
        if current and len(window | set(combo)) > capacity:
            out.append((sorted(window), current))
            window, current = set(), []
        window |= set(combo)
        current += [(list(combo), [op] * k, [t] * (k - 1)) for op in ops for t in interaction_types]
    if current:
        out.append((sorted(window), current))
    return out


def total_interactions(n_features, n_ops, n_types):
    return min(n_ops * n_ops * n_types * (n_features * (n_features - 1) // 2), U64_MAX)


def smart_sequence(n_features, n_ops, n_types):
    """Every (feature_a, feature_b, op_a, op_b, interact_type) in hand-out order."""
    for a in range(n_features):
        for b in range(a + 1, n_features):
            for oa in range(max(n_ops, 1)):
                for ob in range(max(n_ops, 1)):
                    for t in range(max(n_types, 1)):
                        yield (a, b, oa, ob, t)


# ---- ordered target statistics encoder ----------------------------------------------------


def _mix(z):
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & U64_MAX
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & U64_MAX
    return z ^ (z >> 31)


def _rotl(x, k):
    return ((x << k) | (x >> (64 - k))) & U64_MAX


class Xoshiro256pp:
    def __init__(self, seed):
        self.s = [_mix((seed + k * GOLDEN_GAMMA) & U64_MAX) for k in (1, 2, 3, 4)]
        if not any(self.s):
            self.s = Xoshiro256pp(0).s

    def next(self):
        s0, s1, s2, s3 = self.s
        result = (_rotl((s0 + s3) & U64_MAX, 23) + s0) & U64_MAX
        t = (s1 << 17) & U64_MAX
        s2 ^= s0
        s3 ^= s1
        s1 ^= s2
        s0 ^= s3
        s2 ^= t
        s3 = _rotl(s3, 45)
        self.s = [s0, s1, s2, s3]
        return result

    def bounded(self, n):
        bits, shift = (32, 32) if n <= U32_MAX else (64, 0)
        mask = (1 << bits) - 1
        zone = ((n << (bits - n.bit_length())) & mask) - 1
        while True:
            product = (self.next() >> shift) * n
            if product & mask <= zone:
                return product >> bits


def shuffled_order(n, seed):
    order = list(range(n))
    rng = Xoshiro256pp(seed)
    for i in range(n - 1, 0, -1):
        j = rng.bounded(i + 1)
        order[i], order[j] = order[j], order[i]
    return order


def ots_permutation(categories, targets, prior, weight, seed):
    prior, weight = F32(prior), F32(weight)
    mass = prior * weight
    sums, counts = {}, {}
    out = [None] * len(categories)
    for r in shuffled_order(len(categories), seed):
        k = categories[r]
        s, c = sums.get(k, F32(0)), counts.get(k, 0)
        out[r] = (s + mass) / (F32(c) + weight)
        sums[k], counts[k] = s + F32(targets[r]), c + 1
    return out


def ots_fit_transform(categories, targets, prior=0.5, weight=1.0, seed=42, n_permutations=4):
    """The encodings as a float32 array."""
    m = max(n_permutations, 1)
    if m == 1:
        return np.array(ots_permutation(categories, targets, prior, weight, seed), dtype=F32)
    total = [F32(0)] * len(categories)
    for k in range(m):
        encoded = ots_permutation(categories, targets, prior, weight,
                                  (seed + k * GOLDEN_GAMMA) & U64_MAX)
        total = [a + b for a, b in zip(total, encoded)]
    scale = F32(1) / F32(m)
    return np.array([v * scale for v in total], dtype=F32)


def ots_transform(fitted_categories, fitted_targets, categories, prior=0.5, weight=1.0):
    prior, weight = F32(prior), F32(weight)
    sums, counts = {}, {}
    for k, t in zip(fitted_categories, fitted_targets):
        sums[k], counts[k] = sums.get(k, F32(0)) + F32(t), counts.get(k, 0) + 1
    return np.array([(prior * weight + sums[k]) / (F32(counts[k]) + weight) if k in sums else prior
                     for k in categories], dtype=F32)


# ---- data quality analyzer ----------------------------------------------------------------


def _round_half_away(x):
    r = np.trunc(x)
    if abs(x - r) >= F32(0.5):
        r += np.copysign(F32(1), x)
    return r


def value_key(v):
    scaled = _round_half_away(F32(v) * F32(1000000))
    if scaled >= 2.0**63:
        return 2**63 - 1
    if scaled < -(2.0**63):
        return -(2**63)
    return int(scaled)


def feature_entropy(values, low_entropy_threshold=0.1, high_cardinality_ratio=0.95,
                    categorical_max=50):
    """(entropy, unique_count, unique_ratio, type, recommendation) of one feature."""
    n = len(values)
    if n == 0:
        return 0.0, 0, 0.0, "constant", "Empty feature - remove"
    counts = Counter(value_key(v) for v in values if math.isfinite(F32(v)))
    total = F32(n)
    h = F32(0)
    for _, c in sorted(counts.items()):  # ascending key order
        p = F32(c) / total
        h += -p * np.log2(p)
    log_n = np.log2(total)
    entropy = h / log_n if log_n > 0 else F32(0)
    u = len(counts)
    ratio = F32(u) / total
    if u <= 1:
        kind, text = "constant", "DROP: Constant feature provides no information"
    elif u == n:
        kind, text = "unique_id", "ID COLUMN: Each value unique - use for indexing, not modeling"
    elif entropy < F32(low_entropy_threshold):
        kind, text = "low_variance", f"CONSIDER DROP: Very low variance (entropy={entropy:.3f})"
    elif ratio > F32(high_cardinality_ratio):
        kind, text = ("high_cardinality",
                      "HIGH CARDINALITY: Possible ID/datetime - investigate before using")
    elif u > categorical_max:
        kind, text = "normal", "KEEP: Good variance for modeling"
    else:
        kind, text = "categorical", f"CATEGORICAL: {u} unique values - consider encoding"
    return float(entropy), u, float(ratio), kind, text


def f32_table(data):
    return [[F32(v) for v in feature] for feature in data]


def nan_inf_counts(data):
    values = [v for feature in f32_table(data) for v in feature]
    n_samples = len(data[0]) if data else 0
    return (len(data) * n_samples, sum(1 for v in values if np.isnan(v)),
            sum(1 for v in values if v == np.inf), sum(1 for v in values if v == -np.inf))


def missing(data):
    table = f32_table(data)
    n_samples = len(table[0]) if table else 0
    per_feature = [sum(1 for v in f if np.isnan(v)) for f in table]
    rows = sorted({i for f in table for i, v in enumerate(f) if np.isnan(v) and i < n_samples})
    features = [j for j, c in enumerate(per_feature) if c]
    total = sum(per_feature)
    return (total > 0, total, n_samples - len(rows), len(table) - len(features), features, rows)


def alignment(data):
    n_samples = len(data[0]) if data else 0
    bad = [(j, len(f)) for j, f in enumerate(data) if len(f) != n_samples]
    return bad if bad else n_samples


def cleaned(data, nan_replace=None, inf_replace=None):
    """NaN and infinities replaced by the given values, or by the feature means when None."""
    out = []
    for feature in f32_table(data):
        if nan_replace is None:
            finite = [v for v in feature if np.isfinite(v)]
            s = F32(0)
            for v in finite:
                s += v
            mean = s / F32(len(finite)) if finite else F32(0)
            nan_value = inf_value = mean
        else:
            nan_value, inf_value = F32(nan_replace), F32(inf_replace)
        out.append([float(nan_value if np.isnan(v) else inf_value if np.isinf(v) else v)
                    for v in feature])
    return out


DROP_TYPES = ("constant", "low_variance")
ID_TYPES = ("high_cardinality", "unique_id")


def full_report(data, **thresholds):
    kinds = [feature_entropy(f, **thresholds)[3] for f in data]
    n_samples = len(data[0]) if data else 0
    _, nan, pos_inf, neg_inf = nan_inf_counts(data)
    _, total, rows, features, _, _ = missing(data)
    aligned = isinstance(alignment(data), int)
    return (
        "=== Data Quality Report ===\n"
        f"Shape: {len(data)} features \u00d7 {n_samples} samples\n\n"
        f"ALIGNMENT: {'OK' if aligned else 'MISALIGNED!'}\n"
        "\nNaN/Inf Analysis:\n"
        f"  NaN count: {nan}\n"
        f"  Inf count: {pos_inf} (+) {neg_inf} (-)\n"
        "\nMissing Values:\n"
        f"  Total missing: {total}\n"
        f"  Complete rows: {rows}/{n_samples}\n"
        f"  Complete features: {features}/{len(data)}\n"
        "\nEntropy Analysis:\n"
        f"  Features to DROP: {[j for j, k in enumerate(kinds) if k in DROP_TYPES]}\n"
        f"  ID columns: {[j for j, k in enumerate(kinds) if k in ID_TYPES]}\n"
        f"  Categorical: {[j for j, k in enumerate(kinds) if k == 'categorical']}\n"
    )


class Interrupt(Exception):
    pass


def interrupted_after(seconds, call):
    """The exception of call() when a SIGALRM handler raises after `seconds`, or None."""
    import signal

    def alarm(signum, frame):
        raise Interrupt()

    previous = signal.signal(signal.SIGALRM, alarm)
    signal.setitimer(signal.ITIMER_REAL, seconds)
    try:
        call()
    except Interrupt as exc:
        return exc
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    return None
