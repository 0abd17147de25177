"""korvex.search: names and frames in, a ranked table out."""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import korvex_py

from ._config import METRICS, PRECISIONS, engine_config, expected_coverage
from ._inputs import pack
from ._result import SearchResult, coverage_of, result_columns

_ARGUMENTS = ("features", "max_arity", "metrics", "precision", "permutations", "repeats", "top",
              "seed", "screen", "impute")


def search(data: Any, target: Any, *, features: Sequence[str] | None = None, max_arity: int = 2,
           metrics: Sequence[str] = METRICS, precision: str = "mixed", permutations: int = 25,
           repeats: int = 3, top: int | None = 50, seed: int | None = None,
           screen: int | None = None, impute: str | None = None,
           **config: Any) -> SearchResult:
    """Search `data` for feature interactions that carry signal about `target`.

    data: a pandas or polars DataFrame, a pyarrow Table, or a 2-D NumPy array (any memory order
        and numeric dtype; converted once, to float32 for "fp32"/"mixed", float64 for "fp64").
    target: a column name of `data`, or the target values (Series, array, sequence).
    features: the columns to search (frames; default every column but the target), or the
        names of the array's columns (default x0, x1, ...).
    max_arity: the largest combination, 1 to 5.
    metrics: any of "pearson", "spearman", "mutual_info", "r2".
    permutations, repeats: permutation p-values and bootstrap repeats for the `top` candidates
        (0 and 1 switch them off).
    top: how many ranked candidates the table holds and significance covers (None: all).
    seed: the planning and permutation seed (None: the engine's default).
    screen: how many of the strongest single features feed arity 2 and above (engine default
        50); pass the number of features to score every combination up to the cap
        `max_combinations_per_k` (default 5,000 per arity), which can be raised too.
    impute: what to do with non-finite feature values: None (warn), "drop-rows" or "median".
    **config: further engine configuration keys (`mi_bins`, `backend`, budget keys such as
        `max_combinations_per_k`); an unknown key raises ValueError naming the closest one.
    """
    if isinstance(metrics, str):
        metrics = (metrics,)
    if top is not None and top < 1:
        raise ValueError(f"top must be at least 1, or None for every candidate, not {top}")
    if precision not in PRECISIONS:
        raise ValueError(f"precision must be one of {', '.join(PRECISIONS)}, not {precision!r}")
    engine = engine_config(max_arity=max_arity, metrics=metrics, precision=precision,
                           permutations=permutations, repeats=repeats, top=top, seed=seed,
                           screen=screen, extra=config, argument_names=_ARGUMENTS)
    packed = pack(data, target, features=features, precision=precision, impute=impute)
    report = korvex_py.analyze_continuous_buffers(engine, packed.features, packed.target,
                                                  rows=packed.rows, cols=len(packed.names))
    ranked = report.ranked_indices(limit=top)
    columns = result_columns(report, packed, ranked)
    arities = [len(report.combo(i)) for i in range(len(report))]
    coverage = coverage_of(arities, expected_coverage(len(packed.names), engine["budget"]))
    return SearchResult(report, packed, ranked, columns, coverage)
