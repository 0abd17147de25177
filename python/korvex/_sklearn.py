"""A scikit-learn transformer that adds the strongest interactions as columns."""

from __future__ import annotations

import math
from typing import Any

import numpy as np
from sklearn.base import BaseEstimator, TransformerMixin
from sklearn.utils.validation import check_is_fitted, validate_data

from ._config import METRICS
from ._inputs import storage_dtype
from ._search import search

_DTYPES = ("float64", "float32")  # what validation converts other inputs to


def engine_means(x: np.ndarray, precision: str, columns: set[int]) -> np.ndarray:
    """Means of the given columns as the engine forms them: a left-to-right sum (float32 for
    fp32, float64 otherwise), divided by the row count, rounded to the storage width; NaN for
    the other columns."""
    accumulate = np.float32 if precision == "fp32" else np.float64
    means = np.full(x.shape[1], np.nan, dtype=x.dtype)
    with np.errstate(over="ignore", invalid="ignore"):
        for c in columns:
            total = np.add.accumulate(x[:, c], dtype=accumulate)[-1]
            means[c] = total / accumulate(x.shape[0])
    return means


def centred_products(x: np.ndarray, combos: list[tuple[int, ...]], means: np.ndarray
                     ) -> np.ndarray:
    """The engine's interaction columns: a single feature as it is, several as the product of
    their mean-centred columns, left to right, in the storage width."""
    out = np.empty((x.shape[0], len(combos)), dtype=x.dtype)
    with np.errstate(over="ignore", invalid="ignore"):
        for j, combo in enumerate(combos):
            if len(combo) == 1:
                out[:, j] = x[:, combo[0]]
                continue
            column = x[:, combo[0]] - means[combo[0]]
            for f in combo[1:]:
                column *= x[:, f] - means[f]
            out[:, j] = column
    return out


class InteractionFeatures(TransformerMixin, BaseEstimator):  # type: ignore[misc]
    """Adds the `top_k` strongest interactions a korvex search finds as columns: a single
    feature as it is, a combination as the product of its mean-centred features (centred with
    the training means, exactly as the engine formed the columns it scored).

    metric: the score that ranks the candidates ("pearson" and "spearman" by magnitude,
        "mutual_info", "r2"); alpha: keep only candidates whose family-wise permutation
        p-value for that metric is at most alpha. Further keyword arguments go to
        korvex.search (precision, permutations, seed, screen, mi_bins, ...).
    """

    def __init__(self, top_k: int = 10, max_arity: int = 2, metric: str = "pearson",
                 alpha: float | None = None, **search_options: Any) -> None:
        self.top_k = top_k
        self.max_arity = max_arity
        self.metric = metric
        self.alpha = alpha
        self._search_options = dict(search_options)

    def get_params(self, deep: bool = True) -> dict[str, Any]:
        params: dict[str, Any] = super().get_params(deep=deep)
        params.update(self._search_options)
        return params

    def set_params(self, **params: Any) -> InteractionFeatures:
        own = set(self._get_param_names())
        for key in [k for k in params if k not in own]:
            self._search_options[key] = params.pop(key)
        super().set_params(**params)
        return self

    def __sklearn_tags__(self) -> Any:
        tags = super().__sklearn_tags__()
        tags.input_tags.allow_nan = True
        tags.target_tags.required = True
        tags.transformer_tags.preserves_dtype = [storage_dtype(self._precision()).name]
        return tags

    def _precision(self) -> str:
        return str(self._search_options.get("precision", "mixed"))

    def _ranked(self, columns: dict[str, list[Any]]) -> list[int]:
        if self.metric not in METRICS:
            raise ValueError(f"metric must be one of {', '.join(METRICS)}, not {self.metric!r}")
        if self.metric not in columns:
            raise ValueError(f"metric {self.metric!r} is not among the searched metrics")
        magnitude = self.metric in ("pearson", "spearman")

        def key(i: int) -> float:
            value = float(columns[self.metric][i])
            if not math.isfinite(value):
                return math.inf
            return -abs(value) if magnitude else -value

        order = sorted(range(len(columns["rank"])), key=key)
        order = [i for i in order if math.isfinite(columns[self.metric][i])]
        if self.alpha is not None:
            pvalues = columns.get(f"{self.metric}_p")
            if pvalues is None:
                raise ValueError("alpha needs permutation p-values, and this search computed "
                                 "none: set permutations above 0")
            order = [i for i in order if pvalues[i] <= self.alpha]
        return order[:self.top_k]

    def fit(self, X: Any, y: Any) -> InteractionFeatures:
        X, y = validate_data(self, X, y, dtype=_DTYPES, ensure_all_finite="allow-nan",
                             y_numeric=True)
        if int(self.top_k) < 1:
            raise ValueError(f"top_k must be at least 1, not {self.top_k}")
        names = [str(n) for n in getattr(self, "feature_names_in_", [])] or \
            [f"x{i}" for i in range(X.shape[1])]
        options = dict(self._search_options)
        options.setdefault("top", None)
        result = search(X, np.asarray(y), features=names, max_arity=self.max_arity, **options)
        columns = result.columns
        chosen = self._ranked(columns)
        # The engine's own factor order: with three or more factors it decides the rounding.
        self.combinations_ = [tuple(result.report.combo(result.rows[i])) for i in chosen]
        self.interactions_ = [columns["interaction"][i] for i in chosen]
        x_scored, _ = result.data()
        used = {f for combo in self.combinations_ if len(combo) > 1 for f in combo}
        self.means_ = engine_means(x_scored, self._precision(), used)
        self.imputed_ = {result.names.index(n): v for n, v in result.imputed.items()}
        self.table_ = columns  # the search's table as plain lists (a report cannot be pickled)
        return self

    def transform(self, X: Any) -> np.ndarray:
        check_is_fitted(self, "combinations_")
        X = validate_data(self, X, dtype=_DTYPES, ensure_all_finite="allow-nan", reset=False)
        with np.errstate(over="ignore"):
            x = np.asarray(X).astype(self.means_.dtype)
        for j, value in self.imputed_.items():
            column = x[:, j]
            column[~np.isfinite(column)] = value
        return centred_products(x, self.combinations_, self.means_)

    def get_feature_names_out(self, input_features: Any = None) -> np.ndarray:
        check_is_fitted(self, "combinations_")
        from sklearn.utils.validation import _check_feature_names_in
        names = _check_feature_names_in(self, input_features)
        return np.asarray(["*".join(str(names[f]) for f in sorted(combo))
                           for combo in self.combinations_], dtype=object)
