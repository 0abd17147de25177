"""Plots of a search result (matplotlib, the optional `plot` extra)."""

from __future__ import annotations

import math
from typing import TYPE_CHECKING, Any

import numpy as np

from ._config import METRICS

if TYPE_CHECKING:
    from ._result import SearchResult


def _pyplot() -> Any:
    try:
        import matplotlib.pyplot as plt
    except ImportError as error:
        raise ImportError("plots need matplotlib: pip install 'korvex_py[plot]'") from error
    return plt


def _finish(ax: Any, path: Any) -> Any:
    if path is not None:
        ax.figure.savefig(path, dpi=120, bbox_inches="tight")
    return ax


def _strength(columns: dict[str, list[Any]], i: int, metrics: list[str]) -> tuple[float, str]:
    """The rank value of a row as the engine ranks by default: the largest finite score,
    correlations by magnitude; with the metric that gave it."""
    best, which = -math.inf, metrics[0]
    for name in metrics:
        value = columns[name][i]
        if not math.isfinite(value):
            continue
        value = abs(value) if name in ("pearson", "spearman") else value
        if value > best:
            best, which = value, name
    return best, which


def _p_text(value: float) -> str:
    if not math.isfinite(value):
        return ""
    return "p < 0.001" if value < 0.001 else f"p = {value:.3f}"


def plot_ranking(result: SearchResult, *, top: int, ax: Any, path: Any) -> Any:
    plt = _pyplot()
    columns = result._columns
    metrics = [m for m in METRICS if m in columns]
    count = min(top, len(result))
    if count == 0:
        raise ValueError("the result holds no ranked candidates to plot")
    strengths = [_strength(columns, i, metrics) for i in range(count)]
    labels = [f"{columns['rank'][i]}. {columns['interaction'][i]}" for i in range(count)]
    if ax is None:
        _, ax = plt.subplots(figsize=(8.5, 0.42 * count + 1.6))
    palette = ["#8C8C8C", "#4C72B0", "#DD8452", "#55A868", "#C44E52"]
    arities = columns["arity"][:count]
    y = np.arange(count)
    values = [s for s, _ in strengths]
    ax.barh(y, values, color=[palette[(a - 1) % len(palette)] for a in arities], height=0.7)
    ax.set_yticks(y, labels)
    ax.invert_yaxis()
    ax.set_xlim(0, max(values) * 1.35 if max(values) > 0 else 1)
    for i, (value, which) in enumerate(strengths):
        note = f"{which} {columns[which][i]:+.3f}"
        p = columns.get(f"{which}_p")
        if p is not None and _p_text(p[i]):
            note += f", {_p_text(p[i])}"
        ax.text(value, i, f"  {note}", va="center", fontsize=8.5)
    from matplotlib.patches import Patch
    ax.legend(handles=[Patch(color=palette[(a - 1) % len(palette)],
                             label="single feature" if a == 1 else f"{a} features")
                       for a in sorted(set(arities))], loc="lower right", frameon=False)
    ax.set_xlabel("strength: largest score (Pearson and Spearman by magnitude)")
    ax.set_title(f"Strongest interactions with {result.target_name!r}", loc="left")
    ax.spines[["top", "right"]].set_visible(False)
    ax.figure.tight_layout()
    return _finish(ax, path)


def plot_pair(result: SearchResult, i: int, *, bins: int, ax: Any, path: Any) -> Any:
    plt = _pyplot()
    names = result.features(i)
    if len(names) != 2:
        raise ValueError(f"row {i} is {' x '.join(names)}: plot_pair needs a pair")
    x, y = result.data()
    a = x[:, result.names.index(names[0])].astype(np.float64)
    b = x[:, result.names.index(names[1])].astype(np.float64)
    t = y.astype(np.float64)
    keep = np.isfinite(a) & np.isfinite(b) & np.isfinite(t)
    a, b, t = a[keep], b[keep], t[keep]
    quantiles = np.linspace(0, 1, bins + 1)
    edges_a = np.unique(np.quantile(a, quantiles))
    edges_b = np.unique(np.quantile(b, quantiles))
    ia = np.clip(np.searchsorted(edges_a, a, side="right") - 1, 0, len(edges_a) - 2)
    ib = np.clip(np.searchsorted(edges_b, b, side="right") - 1, 0, len(edges_b) - 2)
    shape = (len(edges_b) - 1, len(edges_a) - 1)
    sums = np.zeros(shape)
    counts = np.zeros(shape)
    np.add.at(sums, (ib, ia), t)
    np.add.at(counts, (ib, ia), 1)
    with np.errstate(invalid="ignore", divide="ignore"):
        means = sums / counts
    if ax is None:
        _, ax = plt.subplots(figsize=(6.8, 5.6))
    limit = np.nanmax(np.abs(means - np.nanmean(means)))
    centre = float(np.nanmean(means))
    image = ax.imshow(means, origin="lower", cmap="RdBu_r", aspect="auto",
                      vmin=centre - limit, vmax=centre + limit)
    ax.figure.colorbar(image, ax=ax, label=f"mean of {result.target_name}")

    def edges(values: np.ndarray) -> list[str]:
        return [f"{v:.2g}" for v in values]

    ax.set_xticks(np.arange(shape[1] + 1) - 0.5, edges(edges_a), rotation=45, ha="right")
    ax.set_yticks(np.arange(shape[0] + 1) - 0.5, edges(edges_b))
    for (r, c), value in np.ndenumerate(means):
        if np.isfinite(value):
            dark = abs(value - centre) > 0.6 * limit
            ax.text(c, r, f"{value:.2f}", ha="center", va="center", fontsize=7.5,
                    color="white" if dark else "#333333")
    ax.set_xlabel(f"{names[0]} (quantile bin edges)")
    ax.set_ylabel(f"{names[1]} (quantile bin edges)")
    rank = result._columns["rank"][i]
    ax.set_title(f"Mean {result.target_name!r} over {names[0]} \u00d7 {names[1]} (rank {rank})",
                 loc="left")
    ax.figure.tight_layout()
    return _finish(ax, path)
