"""Plants pair and triple interactions in a wide synthetic data set and searches for them: once
with the default configuration, which also tells how likely each top candidate is to be a chance
finding, and once deeper, to triples, without significance."""

import time

import numpy as np

import korvex_py

ROWS = 20_000
FEATURES = 200
SEED = 2024
# Every triple of the 50 screened features: C(50, 3) = 19,600 (the default cap is 5,000 per arity).
PER_ARITY_CAP = 20_000
SHOWN = 12

# Each planted interaction carries some marginal signal in its features too, as real ones
# usually do: the screen only feeds the strongest single features to pairs and triples.
PLANTED = [
    ("pair", (17, 42), 0.25, 0.9),
    ("pair", (88, 131), 0.20, 0.7),
    ("triple", (5, 63, 170), 0.20, 0.8),
]


def make_data():
    rng = np.random.default_rng(SEED)
    x = rng.standard_normal((ROWS, FEATURES)).astype(np.float32)
    wide = x.astype(np.float64)
    y = rng.standard_normal(ROWS)
    for _, features, marginal, interaction in PLANTED:
        y += marginal * wide[:, list(features)].sum(axis=1)
        y += interaction * np.prod(wide[:, list(features)], axis=1)
    return x, y.astype(np.float32)


def features_of(combo):
    return " x ".join(f"f{c}" for c in sorted(combo))


def significance_table(report, shown):
    """Each top candidate with, per metric, its value, the bootstrap mean +- std and the
    family-wise permutation p-value."""
    names = {metric: i for i, metric in enumerate(report.metric_ids)}
    columns = [("pearson", 1), ("spearman", 2), ("mi", 3), ("r2", 4)]
    rows = report.significance_rows()
    pvalues, means, stds = (report.significance_pvalues(), report.significance_means(),
                            report.significance_stds())
    print(f"{'rank':>4}  {'features':<12}" + "".join(f"{name:>27}" for name, _ in columns))
    print(f"{'':>4}  {'':<12}" + f"{'value (mean +- std)  p':>27}" * len(columns))
    for rank, (row, p, mean, std) in enumerate(zip(rows, pvalues, means, stds), start=1):
        if rank > shown:
            break
        values = report.metric_values(row)
        cells = []
        for _, metric in columns:
            j = names[metric]
            cells.append(f"{values[j]:>7.3f} ({mean[j]:.3f} +- {std[j]:.3f}) {p[j]:.3f}")
        print(f"{rank:>4}  {features_of(report.combo(row)):<12}" + "".join(f"{c:>27}" for c in cells))


def main():
    x, y = make_data()
    print(f"korvex_py {korvex_py.__version__}: {ROWS:,} rows x {FEATURES} features, "
          f"{len(PLANTED)} planted interactions, the rest noise")

    default = {"random_seed": SEED}
    start = time.perf_counter()
    report = korvex_py.analyze_continuous_buffers(default, x.tobytes(), y.tobytes(), rows=ROWS,
                                                  cols=FEATURES)
    elapsed = time.perf_counter() - start
    print()
    print(f"default configuration: {len(report):,} candidates (single features and pairs of the "
          f"50 strongest) with significance for the best {len(report.significance_rows())}, "
          f"on {report.selected_backend} in {elapsed:.1f} s, precision {report.precision}")
    significance_table(report, SHOWN)
    print("p: family-wise adjusted p-value (single-step maxT over 25 target permutations that "
          "repeat the screening; the smallest possible is 1/26 = 0.038). mean +- std: the value "
          "over 3 bootstrap resamples of the rows.")

    config = {
        "random_seed": SEED,
        "permutation_tests": 0,
        "num_repeats": 1,
        "budget": {"max_comb_size": 3, "max_combinations_per_k": PER_ARITY_CAP},
    }
    print()
    print(f"deeper search without significance: budget.max_comb_size = 3 and "
          f"budget.max_combinations_per_k = {PER_ARITY_CAP:,} (default 5,000), so that every one "
          "of the 19,600 triples of the 50 screened features is scored, not only the first 5,000")
    start = time.perf_counter()
    report = korvex_py.analyze_continuous_buffers(config, x.tobytes(), y.tobytes(), rows=ROWS,
                                                  cols=FEATURES)
    elapsed = time.perf_counter() - start
    combos = [report.combo(i) for i in range(len(report))]
    arities = [len(combo) for combo in combos]
    print(f"scored {len(report):,} candidates ({arities.count(1)} single features, "
          f"{arities.count(2)} pairs, {arities.count(3)} triples) in {elapsed:.1f} s")

    names = {metric: i for i, metric in enumerate(report.metric_ids)}
    columns = [("pearson", 1), ("spearman", 2), ("mi", 3), ("r2", 4)]
    ranked = report.ranked_indices()
    print()
    print(f"{'rank':>4}  {'features':<22}" + "".join(f"{name:>10}" for name, _ in columns))
    for rank, row in enumerate(ranked[:SHOWN], start=1):
        values = report.metric_values(row)
        print(f"{rank:>4}  {features_of(combos[row]):<22}"
              + "".join(f"{values[names[metric]]:>10.4f}" for _, metric in columns))

    print()
    rank_of = {frozenset(combos[row]): rank for rank, row in enumerate(ranked, start=1)}
    for kind, features, _, _ in PLANTED:
        label = " x ".join(f"f{c}" for c in features)
        rank = rank_of.get(frozenset(features))
        if rank is None:
            verdict = "NOT found: it was not among the scored candidates"
        elif rank <= SHOWN:
            verdict = f"found at rank {rank}"
        else:
            verdict = f"scored, but only at rank {rank} of {len(ranked)}"
        print(f"planted {kind:<6} {label:<18} {verdict}")


if __name__ == "__main__":
    main()
