import numpy as np
import pytest

import _korvex_testing as kt

DEFAULT = kt.parse_engine_config({})

INVALID = "invalid v1 boundary input: "
UNSUPPORTED = "unsupported v1 feature: "
METAL = (
    UNSUPPORTED + 'Metal supports precision="fp32" only; mixed and fp64 require native double '
    "arithmetic and do not silently fall back to Core"
)
TIME_SERIES = (
    UNSUPPORTED + "time-series families must use v1 Tova family descriptors; device kernels are "
    "not wired to this Python boundary yet"
)
DECISION_PATH = (
    UNSUPPORTED + "decision-path families must use v1 Tova family descriptors; device kernels are "
    "not wired to this Python boundary yet"
)
FEATURE_CAP = "budget.max_feature_candidate must be >= 0 or -1 for power-user mode"


def test_empty_dict_gives_the_documented_defaults():
    assert DEFAULT == {
        "metric_ids": [1, 2, 3, 4],
        "planning_seed_words": [0],
        "max_comb_size": 2,
        "max_combinations_per_k": 5000,
        "top_features_for_higher_k": 50,
        "max_generated_features": 0,
        "max_time_series_candidates": 100000,
        "top_k_features_for_time_series": 50,
        "max_feature_candidate": -2,
        "vram_budget_mb": 6144,
        "seed_value": 0,
        "precision": 2,
        "backend_kind": 1,
        "device_id": 0,
        "num_repeats": 3,
        "permutation_tests": 25,
        "significance_top_n": 50,
        "mi_bins": 96,
        "mi_approximate": False,
        "graph_requested": False,
        "effective_planning_seed_words": [0],
    }


# (configuration, expected field changes against the defaults)
ACCEPTED = [
    ({"precision": "  FP32 "}, {"precision": 1}),
    ({"precision": "\u00a0Fp64\u3000"}, {"precision": 3}),
    ({"precision": None, "num_repeats": None}, {}),
    ({"backend": "cpu"}, {}),
    ({"backend": "tova"}, {}),
    ({"backend": "v1-tova-cpu", "device_id": 3}, {"device_id": 3}),
    ({"backend": "cuda", "device_id": 1}, {"backend_kind": 2, "device_id": 1}),
    ({"backend": "hip"}, {"backend_kind": 3}),
    ({"backend": "rocm"}, {"backend_kind": 3}),
    ({"backend": "metal", "precision": "fp32"}, {"backend_kind": 4, "precision": 1}),
    ({"backend": "auto", "precision": "fp32"}, {"precision": 1}),
    ({"metric_names": ["r2", "pearson"]}, {"metric_ids": [4, 1]}),
    ({"metric_names": ("mutual_info",)}, {"metric_ids": [3]}),
    ({"num_repeats": 0, "permutation_tests": 0}, {"num_repeats": 0, "permutation_tests": 0}),
    ({"significance_top_n": 2**32 - 1}, {"significance_top_n": 2**32 - 1}),
    ({"mi_bins": 2, "mi_approximate": True}, {"mi_bins": 2, "mi_approximate": True}),
    ({"mi_approximate": np.bool_(True)}, {"mi_approximate": True}),
    ({"num_repeats": np.int64(9)}, {"num_repeats": 9}),
    ({"enable_time_series_functions": False, "enable_decision_path_functions": None}, {}),
    ({"compile_flags": {"graph": True}}, {"graph_requested": True}),
    ({"compile_flags": None, "budget": None}, {}),
    ({"unknown_key": object()}, {}),
    (
        {
            "budget": {
                "max_comb_size": 5,
                "max_combinations_per_k": 2**64 - 1,
                "top_features_for_higher_k": 7,
                "max_generated_features": 11,
                "max_time_series_candidates": 13,
                "top_k_features_for_time_series": 17,
                "max_feature_candidate": 2**63 - 1,
                "vram_budget_mb": 0,
            }
        },
        {
            "max_comb_size": 5,
            "max_combinations_per_k": 2**64 - 1,
            "top_features_for_higher_k": 7,
            "max_generated_features": 11,
            "max_time_series_candidates": 13,
            "top_k_features_for_time_series": 17,
            "max_feature_candidate": 2**63 - 1,
            "vram_budget_mb": 0,
        },
    ),
    ({"budget": {"max_feature_candidate": -1}}, {"max_feature_candidate": -1}),
    ({"budget": {"max_feature_candidate": 0}}, {"max_feature_candidate": 0}),
    ({"random_seed": 2**32}, {"planning_seed_words": [0, 1], "seed_value": 2**32,
                              "effective_planning_seed_words": [0, 1]}),
    ({"random_seed": -42}, {"planning_seed_words": [42], "seed_value": 42,
                            "effective_planning_seed_words": [42]}),
]


@pytest.mark.parametrize(("config", "changes"), ACCEPTED)
def test_accepted_configurations(config, changes):
    assert kt.parse_engine_config(config) == {**DEFAULT, **changes}


# (configuration, exception type, exact message or None for the host's own text)
REFUSED = [
    ({"precision": "fp16"}, ValueError, INVALID + "precision must be one of: fp32, mixed, fp64"),
    ({"precision": "f p32"}, ValueError, INVALID + "precision must be one of: fp32, mixed, fp64"),
    ({"precision": 32}, TypeError, None),
    ({"backend": "CUDA"}, ValueError, INVALID + 'unknown backend "CUDA"'),
    ({"backend": " cpu"}, ValueError, INVALID + 'unknown backend " cpu"'),
    ({"backend": "metal"}, ValueError, METAL),
    ({"backend": "metal", "precision": "fp64"}, ValueError, METAL),
    (
        {"backend": "gpu"},
        ValueError,
        UNSUPPORTED + 'backend "gpu" is ambiguous in v1; request backend "cuda", "rocm", or '
        '"metal" explicitly',
    ),
    ({"backend": b"cpu"}, TypeError, None),
    ({"device_id": -1}, OverflowError, None),
    ({"device_id": 2**32}, OverflowError, None),
    ({"device_id": 1.0}, TypeError, None),
    ({"metric_names": "pearson"}, TypeError, None),
    ({"metric_names": ["Pearson"]}, ValueError, INVALID + 'unsupported metric "Pearson"'),
    ({"metric_names": ["pearson", "kendall"]}, ValueError, INVALID + 'unsupported metric "kendall"'),
    ({"metric_names": []}, ValueError, INVALID + "metric_names must contain at least one metric"),
    ({"metric_names": [1]}, TypeError, None),
    ({"metric_names": {"pearson"}}, TypeError, None),
    ({"num_repeats": "3"}, TypeError, None),
    ({"permutation_tests": -1}, OverflowError, None),
    ({"significance_top_n": 0}, ValueError, INVALID + "significance_top_n must be greater than zero"),
    ({"mi_bins": 1}, ValueError, INVALID + "mi_bins must be at least 2"),
    ({"mi_bins": 0, "budget": {"max_comb_size": 0}}, ValueError,
     INVALID + "budget.max_comb_size must be greater than zero"),
    ({"mi_bins": 1, "significance_top_n": 0}, ValueError,
     INVALID + "significance_top_n must be greater than zero"),
    ({"mi_approximate": 1}, TypeError, None),
    ({"mi_approximate": "yes"}, TypeError, None),
    ({"enable_time_series_functions": True}, ValueError, TIME_SERIES),
    ({"enable_decision_path_functions": True}, ValueError, DECISION_PATH),
    ({"enable_time_series_functions": True, "enable_decision_path_functions": True}, ValueError,
     TIME_SERIES),
    # Both flags are read before either is refused.
    ({"enable_time_series_functions": True, "enable_decision_path_functions": 1}, TypeError, None),
    # The family flags come before the precision.
    ({"enable_decision_path_functions": True, "precision": "fp16"}, ValueError, DECISION_PATH),
    # Precision is validated before the backend is resolved.
    ({"precision": "fp16", "backend": "gpu"}, ValueError,
     INVALID + "precision must be one of: fp32, mixed, fp64"),
    ({"backend": "gpu", "metric_names": []}, ValueError,
     UNSUPPORTED + 'backend "gpu" is ambiguous in v1; request backend "cuda", "rocm", or '
     '"metal" explicitly'),
    ({"backend": "nope", "device_id": "0"}, TypeError, None),
    ({"random_seed": "42"}, TypeError, None),
    ({"random_seed": 4.0}, TypeError, None),
    ({"compile_flags": []}, TypeError, None),
    ({"compile_flags": {"graph": 1}}, TypeError, None),
    ({"budget": [("max_comb_size", 3)]}, TypeError, None),
    # Range checks come after every key has been read.
    ({"mi_bins": 1, "budget": 5}, TypeError, None),
    ({"significance_top_n": 0, "compile_flags": "graph"}, TypeError, None),
    ({"budget": {"max_comb_size": 0}}, ValueError,
     INVALID + "budget.max_comb_size must be greater than zero"),
    ({"budget": {"max_combinations_per_k": 0}}, ValueError,
     INVALID + "budget.max_combinations_per_k must be greater than zero"),
    ({"budget": {"max_comb_size": 6}}, ValueError, INVALID + "budget.max_comb_size must be at most 5"),
    ({"budget": {"max_comb_size": 2**32 - 1, "max_combinations_per_k": 0}}, ValueError,
     INVALID + "budget.max_comb_size must be at most 5"),
    ({"budget": {"max_comb_size": 0, "max_combinations_per_k": 0}}, ValueError,
     INVALID + "budget.max_comb_size must be greater than zero"),
    ({"budget": {"max_comb_size": 2**32}}, OverflowError, None),
    ({"budget": {"max_combinations_per_k": 2**64}}, OverflowError, None),
    ({"budget": {"max_generated_features": "0"}}, TypeError, None),
    ({"budget": {"max_feature_candidate": 2**63}}, OverflowError, None),
    ({"budget": {"max_feature_candidate": -2}}, ValueError, FEATURE_CAP),
    # The feature cap is checked as soon as it is read, before later budget keys.
    ({"budget": {"max_feature_candidate": -3, "vram_budget_mb": "x"}}, ValueError, FEATURE_CAP),
    ({"budget": {"max_feature_candidate": -3, "max_comb_size": 0}}, ValueError, FEATURE_CAP),
    ({"budget": {"vram_budget_mb": -1}}, OverflowError, None),
]


@pytest.mark.parametrize(("config", "exc_type", "message"), REFUSED)
def test_refused_configurations(config, exc_type, message):
    with pytest.raises(Exception) as info:
        kt.parse_engine_config(config)
    assert type(info.value) is exc_type
    if message is not None:
        assert info.value.args == (message,)


def test_configuration_must_be_a_dict():
    with pytest.raises(TypeError):
        kt.parse_engine_config([("precision", "fp32")])


@pytest.mark.parametrize(
    ("budget", "available", "expected"),
    [
        ({}, 3000, 3000),
        ({"max_feature_candidate": -1}, 3000, 1024),
        ({"max_feature_candidate": -1}, 500, 500),
        ({"max_feature_candidate": -1, "max_comb_size": 3}, 3000, 3000),
        ({"max_feature_candidate": -1, "max_combinations_per_k": 4999}, 3000, 3000),
        ({"max_feature_candidate": -1, "top_features_for_higher_k": 49}, 3000, 3000),
        ({"max_feature_candidate": -1, "max_time_series_candidates": 1}, 3000, 3000),
        ({"max_feature_candidate": -1, "top_k_features_for_time_series": 1}, 3000, 3000),
        ({"max_feature_candidate": -1, "max_generated_features": 9, "vram_budget_mb": 1}, 3000, 1024),
        ({"max_feature_candidate": 0}, 3000, 0),
        ({"max_feature_candidate": 12}, 3000, 12),
        ({"max_feature_candidate": 12}, 5, 5),
        ({"max_feature_candidate": 2**40}, 2**32 - 1, 2**32 - 1),
    ],
)
def test_effective_feature_candidate_count(budget, available, expected):
    assert kt.effective_feature_candidate_count({"budget": budget}, available) == expected


def test_fixed_cpu_configuration():
    config = kt.continuous_config_for_cpu(3, 10, [2, 4])
    assert config == {
        **DEFAULT,
        "metric_ids": [2, 4],
        "max_comb_size": 3,
        "max_combinations_per_k": 10,
        "num_repeats": 1,
        "permutation_tests": 0,
        "planning_seed_words": [],
        "seed_value": 7,
        "effective_planning_seed_words": [7],
    }


@pytest.mark.parametrize(
    ("args", "message"),
    [
        ((0, 0, []), "max_comb_size must be greater than zero"),
        ((6, 0, []), "max_comb_size must be at most 5"),
        ((1, 0, []), "max_combinations_per_k must be greater than zero"),
        ((1, 1, []), "metric_names must contain at least one metric"),
        ((1, 1, [1, 5]), "unknown metric id 5"),
        ((1, 1, [0]), "unknown metric id 0"),
    ],
)
def test_fixed_cpu_configuration_refusals(args, message):
    with pytest.raises(ValueError) as info:
        kt.continuous_config_for_cpu(*args)
    assert info.value.args == (INVALID + message,)
