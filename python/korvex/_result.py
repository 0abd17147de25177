"""The result of a search: a ranked table with names, the engine's report, and coverage."""

from __future__ import annotations

import math
from collections.abc import Iterator
from dataclasses import dataclass
from typing import Any

import numpy as np

from ._config import METRICS
from ._inputs import Packed

TIMES = " \u00d7 "  # the readable separator of a combination's label


@dataclass(frozen=True)
class ArityCoverage:
    """How many candidates of one arity were scored, out of how many exist, and why."""
    arity: int
    scored: int
    total: int
    reason: str

    @property
    def complete(self) -> bool:
        return self.scored >= self.total

    def __str__(self) -> str:
        share = self.scored / self.total if self.total else 1.0
        text = f"arity {self.arity}: {self.scored:,} of {self.total:,} scored ({share:.1%})"
        return text if self.complete or not self.reason else f"{text}: {self.reason}"


@dataclass(frozen=True)
class Coverage:
    """Per arity, the candidates scored out of those that exist, with the reason for any gap
    (the screen, the per-arity cap, the feature-candidate cap)."""
    arities: tuple[ArityCoverage, ...]

    def __iter__(self) -> Iterator[ArityCoverage]:
        return iter(self.arities)

    def __len__(self) -> int:
        return len(self.arities)

    def __getitem__(self, arity: int) -> ArityCoverage:
        for entry in self.arities:
            if entry.arity == arity:
                return entry
        raise KeyError(arity)

    @property
    def complete(self) -> bool:
        return all(entry.complete for entry in self.arities)

    def __str__(self) -> str:
        return "\n".join(str(entry) for entry in self.arities)


def coverage_of(arities: list[int], expected: dict[int, tuple[int, int, str]]) -> Coverage:
    counts = {k: 0 for k in expected}
    for arity in arities:
        counts[arity] = counts.get(arity, 0) + 1
    return Coverage(tuple(ArityCoverage(k, counts[k], expected[k][1], expected[k][2])
                          for k in sorted(expected)))


def label(names: tuple[str, ...]) -> str:
    return TIMES.join(names)


def result_columns(report: Any, packed: Packed, ranked: list[int]) -> dict[str, list[Any]]:
    """The table's columns, one entry per ranked candidate: names sorted within a combination,
    the scores, significance where the engine computed it, and the diagnostics."""
    metric_names = [METRICS[i - 1] for i in report.metric_ids]
    columns: dict[str, list[Any]] = {"rank": [], "interaction": [], "features": [], "arity": []}
    for name in metric_names:
        columns[name] = []
    significance: dict[int, tuple[Any, Any, Any]] = {}
    if report.has_significance():
        significance = dict(zip(report.significance_rows(),
                                zip(report.significance_pvalues(), report.significance_means(),
                                    report.significance_stds())))
        for name in metric_names:
            columns[f"{name}_p"] = []
        for name in metric_names:
            columns[f"{name}_mean"] = []
            columns[f"{name}_std"] = []
    columns["overflow_rows"] = []
    columns["non_finite_input"] = []
    nan = [math.nan] * len(metric_names)
    for rank, row in enumerate(ranked, start=1):
        features = tuple(packed.names[c] for c in sorted(report.combo(row)))
        columns["rank"].append(rank)
        columns["interaction"].append(label(features))
        columns["features"].append(features)
        columns["arity"].append(len(features))
        for name, value in zip(metric_names, report.metric_values(row)):
            columns[name].append(float(value))
        if significance:
            pvalues, means, stds = significance.get(row, (nan, nan, nan))
            for j, name in enumerate(metric_names):
                columns[f"{name}_p"].append(float(pvalues[j]))
                columns[f"{name}_mean"].append(float(means[j]))
                columns[f"{name}_std"].append(float(stds[j]))
        diagnostic = report.interaction_diagnostic(row) if report.interaction_diagnostics_available \
            else (0, False)
        columns["overflow_rows"].append(int(diagnostic[0]))
        columns["non_finite_input"].append(bool(diagnostic[1]))
    return columns


def _has(module: str) -> bool:
    import importlib.util
    return importlib.util.find_spec(module) is not None


def build_table(columns: dict[str, list[Any]], kind: str) -> Any:
    """The table in the input's own family: pandas for pandas, polars for polars, else pandas
    when it is installed, otherwise a pyarrow Table."""
    if kind == "polars":
        import polars as pl
        schema = {name: (pl.List(pl.String) if name == "features" else None) for name in columns}
        return pl.DataFrame({k: ([list(v) for v in vals] if k == "features" else vals)
                             for k, vals in columns.items()},
                            schema_overrides={k: v for k, v in schema.items() if v is not None})
    if kind == "pandas" or _has("pandas"):
        import pandas as pd
        return pd.DataFrame(columns)
    import pyarrow as pa
    arrays = {k: (pa.array([list(v) for v in vals], type=pa.list_(pa.string()))
                  if k == "features" else vals) for k, vals in columns.items()}
    return pa.table(arrays)


def _cell(name: str, value: Any) -> str:
    if isinstance(value, bool):
        return "yes" if value else ""
    if isinstance(value, float):
        if math.isnan(value):
            return ""
        if name.endswith("_p"):
            return f"{value:.3g}"
        return f"{value:.4f}"
    return str(value)


def format_columns(columns: dict[str, list[Any]], limit: int | None = None,
                   bootstrap: bool = False) -> str:
    """An aligned text table: text left-aligned, numbers right-aligned; the bootstrap means and
    standard deviations only when asked (they double the width)."""
    hidden = ("_mean", "_std") if not bootstrap else ()
    shown = [name for name in columns if name != "features" and not name.endswith(hidden)]
    count = len(columns["rank"]) if limit is None else min(limit, len(columns["rank"]))
    cells = [[_cell(name, columns[name][i]) for name in shown] for i in range(count)]
    widths = [max([len(name)] + [len(row[j]) for row in cells]) for j, name in enumerate(shown)]
    left = {"interaction"}

    def line(values: list[str]) -> str:
        return "  ".join(v.ljust(w) if shown[j] in left else v.rjust(w)
                         for j, (v, w) in enumerate(zip(values, widths))).rstrip()

    return "\n".join([line(shown)] + [line(row) for row in cells])


class SearchResult:
    """A search's outcome: `.table` (one row per ranked candidate), `.report` (the engine's
    ContinuousReport) and `.coverage` (how much of the candidate space was scored)."""

    def __init__(self, report: Any, packed: Packed, rows: list[int],
                 columns: dict[str, list[Any]], coverage: Coverage) -> None:
        self.report = report
        self.rows: list[int] = rows  # the report row of each table row
        self.coverage = coverage
        self.names: tuple[str, ...] = packed.names
        self.target_name: str = packed.target_name
        self.dropped_rows: int = packed.dropped_rows
        self.imputed: dict[str, float] = dict(packed.imputed)
        self._packed = packed
        self._columns = columns
        self.table: Any = build_table(columns, packed.kind)

    @property
    def has_significance(self) -> bool:
        return bool(self.report.has_significance())

    @property
    def columns(self) -> dict[str, list[Any]]:
        """The table's columns as plain Python lists (a copy)."""
        return {name: list(values) for name, values in self._columns.items()}

    def __len__(self) -> int:
        return len(self._columns["rank"])

    def to_string(self, limit: int | None = None, *, bootstrap: bool = False) -> str:
        """The table as aligned text (without the features tuples; the bootstrap columns only
        with bootstrap=True)."""
        return format_columns(self._columns, limit, bootstrap)

    def __repr__(self) -> str:
        head = (f"SearchResult: {len(self)} ranked candidates of {len(self.names)} features, "
                f"target {self.target_name!r}, precision {self.report.precision}")
        return f"{head}\n{self.coverage}\n{self.to_string(limit=10)}"

    def features(self, i: int) -> tuple[str, ...]:
        """The feature names of the table's row i (rank i + 1)."""
        return tuple(self._columns["features"][i])

    def data(self) -> tuple[np.ndarray, np.ndarray]:
        """The features (rows x cols) and target exactly as the engine scored them, as read-only
        views of the packed input."""
        return self._packed.feature_matrix(), self._packed.target_vector()

    def plot(self, top: int = 15, *, ax: Any = None, path: Any = None) -> Any:
        """A horizontal bar chart of the strongest interactions (needs matplotlib)."""
        from ._plot import plot_ranking
        return plot_ranking(self, top=top, ax=ax, path=path)

    def plot_pair(self, i: int, *, bins: int = 8, ax: Any = None, path: Any = None) -> Any:
        """A heat map of the target's mean over a quantile grid of the pair in row i."""
        from ._plot import plot_pair
        return plot_pair(self, i, bins=bins, ax=ax, path=path)
