"""NumPy/SciPy formulations of the work korvex_py does, as a practitioner would write them; the
benchmarks time korvex_py against these.

  candidate_scores: one candidate at a time, np.corrcoef, scipy.stats.spearmanr and a
      quantile-binned histogram mutual information with the same bias correction;
  all_pairs_pearson: Pearson of every feature and every centred pair product with the target
      from three matrix products, in the input's precision;
  maxt_pearson_pvalues: single-step maxT permutation p-values of Pearson over the family of
      every feature and pair, from one matrix product per block of the family.
"""

import numpy as np
import scipy.stats


def interaction(x, means, combo):
    """The product of the combination's centred columns (a single column as it is)."""
    if len(combo) == 1:
        return x[:, combo[0]]
    out = np.ones(x.shape[0], dtype=x.dtype)
    for f in combo:
        out = out * (x[:, f] - means[f])
    return out


def quantile_mi(z, y, bins):
    """Mutual information (nats) of a 2-D histogram on quantile bin edges, less the bias
    (kz - 1)(ky - 1) / 2n and floored at 0."""
    edges_z = np.unique(np.quantile(z, np.linspace(0.0, 1.0, bins + 1)))
    edges_y = np.unique(np.quantile(y, np.linspace(0.0, 1.0, bins + 1)))
    joint, _, _ = np.histogram2d(z, y, bins=[edges_z, edges_y])
    n = joint.sum()
    p = joint / n
    pz = p.sum(axis=1, keepdims=True)
    py = p.sum(axis=0, keepdims=True)
    nz = p > 0
    mi = float(np.sum(p[nz] * np.log(p[nz] / (pz @ py)[nz])))
    kz = int(np.count_nonzero(pz))
    ky = int(np.count_nonzero(py))
    return max(0.0, mi - (kz - 1) * (ky - 1) / (2.0 * n))


def candidate_scores(z, y, bins):
    """Pearson, Spearman, mutual information and R^2 of one interaction column z against y."""
    z = z.astype(np.float64)
    r = np.corrcoef(z, y)[0, 1]
    rho = scipy.stats.spearmanr(z, y).statistic
    mi = quantile_mi(z, y, bins)
    return r, rho, mi, r * r


def all_pairs_pearson(x, y):
    """Pearson of every feature and of every centred pair product with y, by matrix products:
    (unary coefficients, pair coefficients in upper-triangle order)."""
    n = x.shape[0]
    c = x - x.mean(axis=0)
    yc = y - y.mean()
    syy = float(yc @ yc)
    unary = (c.T @ yc) / np.sqrt((c * c).sum(axis=0) * syy)
    s1 = c.T @ c  # sum of each pair product
    sy = (c * yc[:, None]).T @ c  # sum of pair product times centred y
    c2 = c * c
    s2 = c2.T @ c2  # sum of squared pair products
    var = s2 - s1 * s1 / n
    pairs = sy / np.sqrt(var * syy)
    return unary, pairs[np.triu_indices(x.shape[1], 1)]


def maxt_pearson_pvalues(x, y, permutations, selected, block=1024):
    """p-values (count + 1) / (P + 1) of the selected combinations, where count is the number of
    permutations (rows of index arrays) whose largest |Pearson| over every feature and centred
    pair reaches the combination's own |Pearson|. The centred signals of a block of the family
    form one matrix, the centred permuted targets another, their product every cross term."""
    n, cols = x.shape
    means = x.mean(axis=0, dtype=np.float64).astype(x.dtype)
    targets = y[permutations].T  # n x P
    targets = targets - targets.mean(axis=0)
    target_norms = np.sqrt((targets * targets).sum(axis=0))
    family = [(f,) for f in range(cols)] + [
        (a, b) for a in range(cols) for b in range(a + 1, cols)
    ]
    maxima = np.zeros(permutations.shape[0], dtype=x.dtype)
    for start in range(0, len(family), block):
        members = family[start : start + block]
        z = np.empty((n, len(members)), dtype=x.dtype)
        for j, combo in enumerate(members):
            z[:, j] = interaction(x, means, combo)
        z -= z.mean(axis=0)
        norms = np.sqrt((z * z).sum(axis=0))
        with np.errstate(divide="ignore", invalid="ignore"):
            r = (z.T @ targets) / np.outer(norms, target_norms)
        r[~np.isfinite(r)] = 0
        maxima = np.maximum(maxima, np.abs(r).max(axis=0))
    observed = []
    yc = y - y.mean()
    for combo in selected:
        z = interaction(x, means, combo)
        z = z - z.mean()
        observed.append(abs(float(z @ yc) / float(np.sqrt((z @ z) * (yc @ yc)))))
    total = permutations.shape[0] + 1
    return [(np.count_nonzero(maxima >= o) + 1) / total for o in observed]
