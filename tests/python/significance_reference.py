"""A plain-Python and NumPy re-computation of a run's significance rows.

Written from the rules: target permutations from the SplitMix64 seed formulas in Python
integers, the family maximum of each permutation (the run's fixed family, or the screening
repeated under the permuted target when the run screens its higher orders), exceedance counts,
p-values (count + 1) / (P + 1) and the bootstrap resamples. Scores come from reference.py, so
they agree with the engine only to the profile's tolerance; counts are therefore returned as an
interval: comparisons closer than the tolerance may go either way.
"""

import itertools
import math
from dataclasses import dataclass

import numpy as np

import reference as ref
# The engine tests' oracle pieces: the seed formulas and streams, the statistic, the count band
# of one comparison and the bootstrap of one candidate.
from test_significance import (count_band, oracle_bootstrap, permutation_seed, shuffled,
                               statistic, tolerance)


def seed_value(random_seed):
    """The 64-bit seed of a Python integer seed (one or two 32-bit words)."""
    value = abs(random_seed)
    assert value < 2**64, "seeds of three or more words take the FNV digest"
    return value


@dataclass
class Run:
    """What significance reads from an analysed data set and its configuration."""
    profile: str
    features: np.ndarray  # rows x cols, as given
    target: np.ndarray
    config: dict

    def __post_init__(self):
        self.settings = ref.SearchSettings.from_config(self.config)
        self.matrix = ref.Matrix(self.profile, self.features, self.target)
        self.permutations = self.config.get("permutation_tests", 25)
        self.repeats = self.config.get("num_repeats", 3)
        self.top_n = max(self.config.get("significance_top_n", 50), 1)
        self.seed = seed_value(self.settings.seed)
        self.bins = min(max(self.settings.mi_bins, 2), 96)
        self.n = self.settings.feature_candidates(self.features.shape[1])
        self.unary = ref.unary_order(self.n, self.settings.limit, self.settings.seed)

    @property
    def adaptive(self):
        s = self.settings
        return s.max_comb_size >= 2 and s.top >= 2 and min(s.limit, self.n) >= 2

    def scores(self, combo, target):
        return ref.score_signal(self.profile, self.matrix.interaction(combo), target,
                                self.settings.metric_ids, self.bins, self.settings.approximate)

    def statistics(self, combo, target):
        return [statistic(m, v) for m, v in zip(self.settings.metric_ids, self.scores(combo, target))]

    def screening(self, target):
        """(unary statistics by feature, shortlist, higher-order combinations) of the search
        repeated against `target`."""
        s = self.settings
        unary = {u: self.statistics((u,), target) for u in self.unary}
        pairs = sorted((u, max(stats, default=-math.inf)) for u, stats in unary.items())
        shortlist = ref.higher_order(self.n, s.limit, s.top, s.seed, pairs)
        higher = []
        for arity in range(2, min(s.max_comb_size, self.n) + 1):
            higher += itertools.islice(itertools.combinations(shortlist, arity), s.limit)
        return unary, shortlist, higher

    def family_maxima(self, target, family):
        """Per metric, the largest statistic over the combinations scored against `target`."""
        if self.adaptive:
            unary, _, higher = self.screening(target)
            rows = list(unary.values()) + [self.statistics(c, target) for c in higher]
        else:
            rows = [self.statistics(c, target) for c in family]
        return np.max(np.array(rows, dtype=np.float64), axis=0)

    def permuted_targets(self):
        target = self.matrix.target
        return [np.array(shuffled(target.tolist(), permutation_seed(self.seed, k)),
                         dtype=target.dtype) for k in range(self.permutations)]


def count_bounds(run, observed, maxima, exact):
    """Per metric, the fewest and the most permutations whose maximum reaches the observed
    statistic: comparisons within tolerance may go either way, except that a permutation
    which leaves the target as it was rescores the observed candidate exactly, and that mutual
    information is never below 0, so an observed 0 is always reached. (Mutual information over
    few bins takes few values, so its ties are common.)"""
    low, high = [], []
    for j, metric in enumerate(run.settings.metric_ids):
        floor = metric == ref.MUTUAL_INFO and observed[j] <= 0
        bands = [(1, 1) if same or floor else
                 count_band(run.profile, metric, observed[j], [m_k[j]], False)
                 for m_k, same in zip(maxima, exact)]
        low.append(sum(b[0] for b in bands))
        high.append(sum(b[1] for b in bands))
    return low, high


def pvalue(run, count):
    width = np.float32 if run.profile == "fp32" else np.float64
    if run.permutations == 0:
        return math.nan
    return float(width(count + 1) / width(run.permutations + 1))


def bootstrap(run, combo, candidate_id):
    """(means, stds) over the resamples, or None when repeats < 2 (the observed row stays)."""
    if run.repeats < 2:
        return None
    return oracle_bootstrap(run.matrix, combo, candidate_id, run.settings.metric_ids, run.seed,
                            run.repeats, run.bins, run.settings.approximate)


@dataclass
class Expected:
    rows: list
    pvalue_bounds: list  # per row, per metric: (lowest, highest) p-value
    stability: list  # per row: (means, stds) or None
    maxima: list  # per permutation, the family maxima
    shortlists: list  # per permutation, the shortlist (adaptive runs)


def expected_significance(run, report):
    """The significance rows a report of `run` must carry."""
    rows = report.ranked_indices(limit=run.top_n)
    if run.permutations == 0 and run.repeats < 2:
        return Expected([], [], [], [], [])
    family = [tuple(report.combo(i)) for i in range(len(report))]
    targets = run.permuted_targets()
    maxima = [run.family_maxima(t, family) for t in targets]
    exact = [np.array_equal(t, run.matrix.target) for t in targets]
    shortlists = [run.screening(t)[1] for t in targets] if run.adaptive else []
    bounds, stability = [], []
    for row in rows:
        observed = list(report.metric_values(row))
        low, high = count_bounds(run, observed, maxima, exact)
        bounds.append([(pvalue(run, lo), pvalue(run, hi)) for lo, hi in zip(low, high)])
        stability.append(bootstrap(run, tuple(report.combo(row)), report.candidate_id(row)))
    return Expected(rows, bounds, stability, maxima, shortlists)
