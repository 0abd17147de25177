"""Data frames, tables and arrays into the engine's packed form: one copy, straight into the
bytes the engine reads, at the width the precision stores."""

from __future__ import annotations

import io
import warnings
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np

IMPUTE = ("drop-rows", "median", None)
_BLOCK_CELLS = 1 << 22  # rows are checked for non-finite values this many cells at a time
_FILL_BYTES = 1 << 18  # columns are written into bands of rows of about this size


@dataclass(frozen=True)
class Packed:
    """What the engine is given: row-major features and the target as packed bytes."""
    features: bytes
    target: bytes
    rows: int
    names: tuple[str, ...]
    target_name: str
    dtype: np.dtype
    kind: str  # "pandas", "polars", "arrow" or "numpy": the family of the input
    dropped_rows: int
    imputed: dict[str, float]

    def feature_matrix(self) -> np.ndarray:
        """A read-only rows x cols view of the packed features (no copy)."""
        return np.frombuffer(self.features, dtype=self.dtype).reshape(self.rows, len(self.names))

    def target_vector(self) -> np.ndarray:
        return np.frombuffer(self.target, dtype=self.dtype)


def storage_dtype(precision: str) -> np.dtype:
    """The width the engine stores values in: float64 for fp64, float32 otherwise."""
    return np.dtype("<f8" if precision.strip().lower() == "fp64" else "<f4")


def _kind(data: Any) -> str:
    module = type(data).__module__.split(".")[0]
    if module == "pandas":
        return "pandas"
    if module == "polars":
        return "polars"
    if module == "pyarrow":
        return "arrow"
    return "numpy"


def _numeric(values: Any, name: str) -> np.ndarray:
    array = np.asarray(values)
    if array.dtype.kind not in "fiub":
        raise TypeError(f"column {name!r} is not numeric (dtype {array.dtype}); choose the "
                        "feature columns with features=[...]")
    return array


def _frame_column(data: Any, kind: str, label: Any, name: str) -> np.ndarray:
    """One column as a 1-D NumPy array, a view where the frame allows one; missing values
    become NaN."""
    if kind == "pandas":
        series = data[label]
        if getattr(series, "ndim", 1) != 1:
            raise ValueError(f"column {name!r} appears more than once in the data")
        if isinstance(series.dtype, np.dtype) and series.dtype.kind in "fiub":  # a view
            return _numeric(series.to_numpy(copy=False), name)
        try:
            return _numeric(series.to_numpy(dtype="float64", na_value=np.nan), name)
        except (TypeError, ValueError) as error:
            raise TypeError(f"column {name!r} is not numeric (dtype {series.dtype}); choose the "
                            "feature columns with features=[...]") from error
    if kind == "polars":
        series = data.get_column(label)
        if not series.dtype.is_numeric() and str(series.dtype) != "Boolean":
            raise TypeError(f"column {name!r} is not numeric (dtype {series.dtype}); choose the "
                            "feature columns with features=[...]")
        if series.null_count():
            series = series.cast(float).fill_null(float("nan"))
        return _numeric(series.to_numpy(), name)
    column = data.column(label)
    import pyarrow as pa
    import pyarrow.compute as pc
    if not (pa.types.is_floating(column.type) or pa.types.is_integer(column.type)
            or pa.types.is_boolean(column.type)):
        raise TypeError(f"column {name!r} is not numeric (type {column.type}); choose the "
                        "feature columns with features=[...]")
    if column.null_count:
        column = pc.fill_null(column.cast(pa.float64()), float("nan"))
    return _numeric(column.to_numpy(), name)


def _labels_of(data: Any, kind: str) -> dict[str, Any]:
    """Each column's name as text, with the label that selects it (pandas labels need not be
    strings)."""
    if kind == "pandas":
        return {str(c): c for c in data.columns}
    return {c: c for c in (data.column_names if kind == "arrow" else data.columns)}


def _is_column_reference(target: Any) -> bool:
    return isinstance(target, (str, int)) and not isinstance(target, bool)


def _resolve(data: Any, target: Any, features: Sequence[str] | None) -> tuple[
        str, list[str], Callable[[np.ndarray], None] | None, list[np.ndarray] | None,
        np.ndarray, str, int]:
    kind = _kind(data)
    if kind == "numpy":
        matrix = np.asarray(data)
        if matrix.ndim != 2:
            raise ValueError(f"data must be 2-D (rows x features), got {matrix.ndim}-D")
        _numeric(matrix, "data")
        if _is_column_reference(target):
            raise TypeError("a column name as target needs a data frame or table; with an "
                            "array, pass the target values")
        cols = matrix.shape[1]
        names = [f"x{i}" for i in range(cols)] if features is None else [str(n) for n in features]
        if len(names) != cols:
            raise ValueError(f"features names {len(names)} columns; data has {cols}")

        def fill(out: np.ndarray) -> None:
            np.copyto(out, matrix, casting="unsafe")

        y = _numeric(target, "target").reshape(-1)
        return kind, names, fill, None, y, getattr(target, "name", None) or "target", \
            matrix.shape[0]

    labels = _labels_of(data, kind)
    by_name = _is_column_reference(target)
    if by_name:
        target_name = str(target)
        if target_name not in labels:
            raise KeyError(f"target column {target!r} is not in the data")
        y = _frame_column(data, kind, labels[target_name], target_name)
    else:
        target_name = str(getattr(target, "name", None) or "target")
        y = _numeric(target.to_numpy() if hasattr(target, "to_numpy") else target,
                     "target").reshape(-1)
    if features is None:
        names = [c for c in labels if not (by_name and c == target_name)]
    else:
        names = [str(n) for n in features]
        missing = [n for n in names if n not in labels]
        if missing:
            raise KeyError(f"feature columns not in the data: {missing}")
    if by_name and target_name in names:
        raise ValueError(f"the target column {target!r} is also among the features")
    if len(set(names)) != len(names):
        raise ValueError("feature names must be unique")
    arrays = [_frame_column(data, kind, labels[n], n) for n in names]
    rows = len(y) if not arrays else arrays[0].shape[0]
    return kind, names, None, arrays, y, target_name, rows


def _allocate(nbytes: int) -> tuple[io.BytesIO, memoryview]:
    """A bytes buffer to write into: BytesIO hands its buffer out as the bytes object of
    getvalue() without copying once no view is left."""
    buffer = io.BytesIO()
    if nbytes:
        buffer.seek(nbytes - 1)
        buffer.write(b"\0")
    return buffer, buffer.getbuffer()


def _non_finite_counts(out: np.ndarray) -> np.ndarray:
    rows, cols = out.shape
    counts = np.zeros(cols, dtype=np.int64)
    step = max(1, _BLOCK_CELLS // max(cols, 1))
    for r0 in range(0, rows, step):
        counts += (~np.isfinite(out[r0:r0 + step])).sum(axis=0)
    return counts


def _drop_rows(out: np.ndarray, y: np.ndarray, bad_columns: np.ndarray) -> int:
    """Moves the rows whose features are all finite to the front, in order; returns how many."""
    rows, cols = out.shape
    step = max(1, _BLOCK_CELLS // max(cols, 1))
    kept = 0
    for r0 in range(0, rows, step):
        block = out[r0:r0 + step]
        keep = np.isfinite(block[:, bad_columns]).all(axis=1)
        m = int(keep.sum())
        out[kept:kept + m] = block[keep]
        y[kept:kept + m] = y[r0:r0 + step][keep]
        kept += m
    return kept


def pack(data: Any, target: Any, *, features: Sequence[str] | None, precision: str,
         impute: str | None) -> Packed:
    if impute not in IMPUTE:
        raise ValueError(f"impute must be one of 'drop-rows', 'median' or None, not {impute!r}")
    dtype = storage_dtype(precision)
    kind, names, fill, arrays, y, target_name, rows = _resolve(data, target, features)
    if y.shape[0] != rows:
        raise ValueError(f"target has {y.shape[0]} values; data has {rows} rows")
    cols = len(names)
    width = dtype.itemsize
    feature_buffer, feature_view = _allocate(rows * cols * width)
    target_buffer, target_view = _allocate(rows * width)
    out = np.frombuffer(feature_view, dtype=dtype).reshape(rows, cols)
    out_y = np.frombuffer(target_view, dtype=dtype)
    with np.errstate(over="ignore", invalid="ignore"):  # beyond the width: inf, reported below
        if fill is not None:
            fill(out)
        else:
            assert arrays is not None
            # A band of rows at a time, so that the strided writes stay in cache.
            step = max(64, _FILL_BYTES // max(1, cols * width))
            for r0 in range(0, rows, step):
                band = out[r0:r0 + step]
                for j, column in enumerate(arrays):
                    band[:, j] = column[r0:r0 + step]
        out_y[:] = y

    counts = _non_finite_counts(out)
    bad = np.flatnonzero(counts)
    dropped = 0
    imputed: dict[str, float] = {}
    if bad.size and impute is None:
        for j in bad.tolist():
            warnings.warn(
                f"feature {names[j]!r} holds {counts[j]} non-finite value(s) at {dtype.name} "
                "(NaN, infinity or beyond the range of the width): its mean is not finite, so "
                "every interaction that includes it will score 0; pass impute='drop-rows' or "
                "impute='median' to repair it", UserWarning, stacklevel=3)
    elif bad.size and impute == "median":
        for j in bad.tolist():
            column = out[:, j]
            finite = np.isfinite(column)
            value = float(np.median(column[finite])) if finite.any() else 0.0
            column[~finite] = value
            imputed[names[j]] = value
    elif bad.size:
        kept = _drop_rows(out, out_y, bad)
        dropped = rows - kept
        rows = kept
    del out, out_y
    feature_view.release()
    target_view.release()
    if dropped:
        feature_buffer.truncate(rows * cols * width)
        target_buffer.truncate(rows * width)
    return Packed(feature_buffer.getvalue(), target_buffer.getvalue(), rows, tuple(names),
                  target_name, dtype, kind, dropped, imputed)
