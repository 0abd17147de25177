"""Engine configuration: the keys it reads, checked before it sees them, and what they cover."""

from __future__ import annotations

import difflib
import math
from collections.abc import Iterable, Mapping
from typing import Any

# The keys the engine reads, by where they sit in the configuration dictionary.
TOP_KEYS = (
    "enable_time_series_functions", "enable_decision_path_functions", "precision", "backend",
    "device_id", "metric_names", "num_repeats", "permutation_tests", "significance_top_n",
    "random_seed", "mi_bins", "mi_approximate", "compile_flags", "budget",
)
COMPILE_FLAG_KEYS = ("graph",)
BUDGET_KEYS = (
    "max_comb_size", "max_combinations_per_k", "top_features_for_higher_k",
    "max_generated_features", "max_time_series_candidates", "top_k_features_for_time_series",
    "max_feature_candidate", "vram_budget_mb",
)
NESTED_KEYS = {"compile_flags": COMPILE_FLAG_KEYS, "budget": BUDGET_KEYS}

METRICS = ("pearson", "spearman", "mutual_info", "r2")
PRECISIONS = ("fp32", "mixed", "fp64")
DEFAULT_SCREEN = 50
DEFAULT_CAP = 5000

# Engine keys that korvex.search sets from its own arguments.
ARGUMENT_OF = {
    "precision": "precision", "metric_names": "metrics", "num_repeats": "repeats",
    "permutation_tests": "permutations", "significance_top_n": "top", "random_seed": "seed",
    "max_comb_size": "max_arity", "top_features_for_higher_k": "screen",
}


def unknown_key_error(key: str, where: str, known: Iterable[str]) -> ValueError:
    known = tuple(known)
    close = difflib.get_close_matches(key, known, n=1, cutoff=0.6)
    place = f" in {where}" if where else ""
    if close:
        return ValueError(f"unknown configuration key {key!r}{place}; did you mean {close[0]!r}?")
    return ValueError(f"unknown configuration key {key!r}{place}; known keys: "
                      + ", ".join(sorted(known)))


def check_config(config: Mapping[str, Any]) -> None:
    """Raise ValueError for any key of an engine configuration dictionary that the engine would
    silently ignore, naming the closest known key."""
    for key, value in config.items():
        if key not in TOP_KEYS:
            raise unknown_key_error(str(key), "", TOP_KEYS + BUDGET_KEYS)
        nested = NESTED_KEYS.get(key)
        if nested is not None and isinstance(value, Mapping):
            for inner in value:
                if inner not in nested:
                    raise unknown_key_error(str(inner), key, nested)


def engine_config(*, max_arity: int, metrics: Iterable[str], precision: str,
                  permutations: int, repeats: int, top: int | None, seed: int | None,
                  screen: int | None, extra: Mapping[str, Any],
                  argument_names: Iterable[str]) -> dict[str, Any]:
    """The engine configuration of one korvex.search call. Flat budget keys are accepted beside
    a nested `budget` dict; keys that one of the call's arguments sets are refused."""
    budget: dict[str, Any] = {"max_comb_size": max_arity}
    if screen is not None:
        budget["top_features_for_higher_k"] = screen
    config: dict[str, Any] = {
        "precision": precision,
        "metric_names": list(metrics),
        "permutation_tests": permutations,
        "num_repeats": repeats,
        "budget": budget,
    }
    if top is not None:
        config["significance_top_n"] = top
    if seed is not None:
        config["random_seed"] = seed
    known = tuple(argument_names) + TOP_KEYS + BUDGET_KEYS
    for key, value in extra.items():
        if key in ARGUMENT_OF:
            raise ValueError(f"{key!r} is set through the {ARGUMENT_OF[key]}= argument")
        if key == "budget":
            if not isinstance(value, Mapping):
                raise TypeError("budget must be a dict")
            for inner, inner_value in value.items():
                if inner in ARGUMENT_OF:
                    raise ValueError(f"'budget.{inner}' is set through the "
                                     f"{ARGUMENT_OF[inner]}= argument")
                if inner not in BUDGET_KEYS:
                    raise unknown_key_error(str(inner), "budget", BUDGET_KEYS)
                budget[inner] = inner_value
        elif key in BUDGET_KEYS:
            budget[key] = value
        elif key in TOP_KEYS:
            config[key] = value
        else:
            raise unknown_key_error(key, "", known)
    check_config(config)
    return config


def effective_feature_count(cols: int, budget: Mapping[str, Any]) -> int:
    """How many features the engine considers, as its max_feature_candidate rule says."""
    given = budget.get("max_feature_candidate")
    cap = -2 if given is None else int(given)
    if cap < -1:
        return cols
    if cap >= 0:
        return min(cols, cap)
    defaults = {"max_comb_size": 2, "max_combinations_per_k": DEFAULT_CAP,
                "top_features_for_higher_k": DEFAULT_SCREEN, "max_time_series_candidates": 100000,
                "top_k_features_for_time_series": 50}
    if all(budget.get(key, value) == value for key, value in defaults.items()):
        return min(cols, 1024)
    return cols


def expected_coverage(cols: int, budget: Mapping[str, Any]) -> dict[int, tuple[int, int, str]]:
    """Per arity: (candidates the plan enumerates, candidates that exist, why they differ)."""
    max_arity = int(budget.get("max_comb_size", 2))
    cap = int(budget.get("max_combinations_per_k", DEFAULT_CAP))
    screen = budget.get("top_features_for_higher_k")
    screen = DEFAULT_SCREEN if screen is None else int(screen)
    considered = effective_feature_count(cols, budget)
    unary = min(considered, cap)
    screened = max_arity >= 2 and screen >= 2 and unary >= 2
    pool = min(screen, unary) if screened else unary
    out: dict[int, tuple[int, int, str]] = {}
    for arity in range(1, max_arity + 1):
        exist = math.comb(cols, arity)
        features = unary if arity == 1 else pool
        reasons = []
        if considered < cols:
            reasons.append(f"max_feature_candidate keeps {considered} of {cols} features")
        if arity == 1 and unary < considered:
            reasons.append(f"cap: max_combinations_per_k={cap} draws {unary} features")
        if arity > 1 and screened and pool < unary:
            reasons.append(f"screen: only the {pool} strongest single features feed arity 2 "
                           "and above (top_features_for_higher_k)")
        if arity > 1 and unary < considered:
            reasons.append(f"cap: max_combinations_per_k={cap} drew {unary} features")
        planned = math.comb(features, arity)
        if arity > 1 and planned > cap:
            reasons.append(f"cap: max_combinations_per_k={cap} of the {planned:,} combinations "
                           "of those features")
            planned = cap
        out[arity] = (planned, exist, "; ".join(reasons))
    return out
