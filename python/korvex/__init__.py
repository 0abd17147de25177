"""korvex: find feature interactions that carry signal about a target.

    import korvex
    result = korvex.search(df, "y", max_arity=2)
    result.table          # one row per ranked candidate, feature names and p-values
    result.coverage       # how much of the candidate space was scored, and why

The engine underneath is `korvex_py`; `result.report` is its ContinuousReport.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

from korvex_py import __version__

from ._config import check_config
from ._result import ArityCoverage, Coverage, SearchResult
from ._search import search

if TYPE_CHECKING:
    from ._sklearn import InteractionFeatures

__all__ = ["ArityCoverage", "Coverage", "InteractionFeatures", "SearchResult", "__version__",
           "check_config", "search"]


def __getattr__(name: str) -> Any:
    # scikit-learn is needed only by the transformer.
    if name == "InteractionFeatures":
        from ._sklearn import InteractionFeatures
        return InteractionFeatures
    raise AttributeError(f"module 'korvex' has no attribute {name!r}")
