"""Decision-path family p-values on a GPU backend, run by the reference payload: every
permutation's rediscovered family is uploaded and ranked on the device, and since the payload
scores with the core's kernels the p-values are the Core route's for the same seed."""

import ctypes
import time

import numpy as np
import pytest

import korvex_py
from payloads import payload
from runs import no_gpu_payloads  # noqa: F401 (autouse fixture)
from runs import ctrl_c_after, significance
from test_decision_path import run
from test_gpu_runs import Counters

PROFILES = ["fp32", "mixed", "fp64"]
NAMES = [f"x{i}" for i in range(5)]
GPU = "v1 GPU boundary error: "
# With arity 1 the Core family is the re-planned unary plan, the one the device route ranks.
UNARY = {"budget": {"max_comb_size": 1}, "permutation_tests": 9, "random_seed": 13,
         "significance_top_n": 6}
CASES = {
    # name: extra configuration
    "all_metrics": {"num_repeats": 1},
    # Host bootstrap approximates mutual information off Core, so stability leaves it out.
    "with_stability": {"num_repeats": 3, "metric_names": ["pearson", "spearman", "r2"]},
    "drawn_order": {"num_repeats": 1, "metric_names": ["spearman", "r2"],
                    "budget": {"max_comb_size": 1, "max_combinations_per_k": 4}},
}


def data(rows=160, seed=21):
    """A weak rule on x0 and x1 under noise, so that p-values spread over several counts."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, len(NAMES)))
    y = 0.35 * ((x[:, 0] > 0) & (x[:, 1] <= 0.3)) + 0.15 * x[:, 4] + rng.normal(size=rows)
    return x, y


class Device:
    """The payload the CUDA variable names, with its test-only exports."""

    def __init__(self, monkeypatch, variant="reference_cuda"):
        path = payload(variant)
        monkeypatch.setenv("KORVEX_CUDA_V1_LIB", path)
        self.lib = ctypes.CDLL(path)
        self.lib.korvex_reference_device_counters.argtypes = [ctypes.POINTER(Counters)]
        self.lib.korvex_reference_fail_after.argtypes = [ctypes.c_char_p, ctypes.c_uint64,
                                                         ctypes.c_int32]

    def counters(self):
        out = Counters()
        self.lib.korvex_reference_device_counters(ctypes.byref(out))
        return out.allocated, out.freed


def analyse(config, backend, entry=korvex_py.analyze_decision_path):
    x, y = data()
    return run(entry, {**config, "backend": backend}, x, y, NAMES)


@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize("profile", PROFILES)
def test_device_pvalues_are_the_core_ones(monkeypatch, profile, case):
    device = Device(monkeypatch)
    config = {"precision": profile, **UNARY, **CASES[case]}
    before = device.counters()
    gpu, gpu_names = analyse(config, "cuda")
    allocated, freed = device.counters()
    core, core_names = analyse(config, "core")
    assert gpu_names == core_names and any(n.startswith("path[") for n in gpu_names)
    assert gpu.significance_rows() and significance(gpu) == significance(core)
    pvalues = {p for row in gpu.significance_pvalues() for p in row}
    assert len(pvalues) > 1 and all(0 < p <= 1 for p in pvalues)
    assert {v.typecode for v in gpu.significance_pvalues()} == {"f" if profile == "fp32" else "d"}
    # The observed side's matrices and one per permutation, each freed.
    assert allocated - before[0] > config["permutation_tests"]
    assert freed - before[1] == allocated - before[0]


@pytest.mark.parametrize("profile", PROFILES)
def test_compiled_artifacts_use_the_device_route(monkeypatch, profile):
    Device(monkeypatch)
    config = {"precision": profile, **UNARY, "metric_names": ["pearson", "r2"]}
    gpu, _ = analyse(config, "cuda", entry=korvex_py.compile_decision_path)
    core, _ = analyse(config, "core", entry=korvex_py.compile_decision_path)
    for _ in range(2):
        report = gpu.analyze()
        assert report.significance_rows() and significance(report) == significance(core.analyze())
    # A new seed reshuffles both the same way.
    for artifact in (gpu, core):
        artifact.reseed(99)
    assert significance(gpu.analyze()) == significance(core.analyze())


def test_a_payload_without_device_ranking_is_refused(monkeypatch):
    Device(monkeypatch, "no_device_ranking")
    with pytest.raises(ValueError) as caught:
        analyse({"precision": "mixed", **UNARY}, "cuda")
    assert str(caught.value) == ("unsupported v1 feature: GPU permutation significance requires "
                                 "device-ranking capability")


@pytest.mark.parametrize("entry_point, skipped, message", [
    # a ranked execution, an upload and an allocation a few permutations into the loop
    ("korvex_gpu_execute_v2", 4, "v1 orchestrator error: BackendStatus(-71)"),
    ("korvex_gpu_matrix_upload_v2", 4, GPU + "korvex_gpu_matrix_upload_v2 returned GPU ABI "
     "status -71"),
    ("korvex_gpu_matrix_alloc_v2", 4, GPU + "korvex_gpu_matrix_alloc_v2 returned GPU ABI "
     "status -71"),
])
def test_a_failing_permutation_frees_every_matrix(monkeypatch, entry_point, skipped, message):
    device = Device(monkeypatch)
    config = {"precision": "fp64", **UNARY, "metric_names": ["r2"], "num_repeats": 1}
    before = device.counters()
    device.lib.korvex_reference_fail_after(entry_point.encode(), skipped, -71)
    try:
        with pytest.raises(ValueError) as caught:
            analyse(config, "cuda")
    finally:
        device.lib.korvex_reference_fail_after(b"", 0, 0)
    assert str(caught.value) == message
    allocated, freed = device.counters()
    assert allocated - before[0] >= 4  # the loop had passed its first permutations
    assert freed - before[1] == allocated - before[0]


def test_ctrl_c_stops_the_permutation_loop(monkeypatch):
    device = Device(monkeypatch)
    # Hours of permutations unless the loop lets the interrupt through.
    config = {"precision": "fp32", **UNARY, "permutation_tests": 4_000_000_000, "num_repeats": 1}
    before = device.counters()
    start = time.monotonic()
    with pytest.raises(KeyboardInterrupt), ctrl_c_after(0.3):
        analyse(config, "cuda")
    assert time.monotonic() - start < 2.0
    allocated, freed = device.counters()
    assert allocated - before[0] > 2 and freed - before[1] == allocated - before[0]
