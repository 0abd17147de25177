"""Analyses and compiled artifacts on GPU backends, run by the reference payload: it scores with
the core's CPU kernels, so every GPU report must equal the Core report of the same input."""

import ctypes
import functools
import gc

import numpy as np
import pytest

import korvex_py
from payloads import payload
from runs import NO_SIGNIFICANCE, run_buffers, run_flat, run_rows, same_report
from runs import no_gpu_payloads  # noqa: F401 (autouse fixture)

INVALID = "invalid v1 boundary input: "
GPU = "v1 GPU boundary error: "
ORCHESTRATOR = "v1 orchestrator error: "
VARIABLE = {"cuda": "KORVEX_CUDA_V1_LIB", "rocm": "KORVEX_ROCM_V1_LIB",
            "metal": "KORVEX_METAL_V1_LIB"}
REFERENCE = {"cuda": "reference_cuda", "rocm": "reference_rocm", "metal": "reference_metal"}
# Every backend with every profile it serves (Metal runs fp32 only).
RUNS = [("cuda", p) for p in ("fp32", "mixed", "fp64")] + \
       [("rocm", p) for p in ("fp32", "mixed", "fp64")] + [("metal", "fp32")]
# Nine features drawn six per arity, four screened to the higher orders: the seed, the
# screening and all four metrics show in the rows. Core unless a test names a GPU.
SEARCH = {"backend": "core", "metric_names": ["pearson", "spearman", "mutual_info", "r2"],
          "random_seed": 5,
          "budget": {"max_comb_size": 3, "max_combinations_per_k": 6,
                     "top_features_for_higher_k": 4}}

# Bootstrap stability without permutations. Host rescoring for a GPU run approximates mutual
# information as a device would; a Core run does so when asked.
STABILITY = {"permutation_tests": 0, "num_repeats": 3, "mi_approximate": True}

compile_rows = functools.partial(run_rows, entry=korvex_py.compile_continuous_rows)
compile_buffers = functools.partial(run_buffers, entry=korvex_py.compile_continuous_buffers)


class Counters(ctypes.Structure):
    """The reference payload's test-only record of its matrices and last launch."""
    _fields_ = [("allocated", ctypes.c_uint64), ("freed", ctypes.c_uint64),
                ("last_launch_flags", ctypes.c_uint32),
                ("last_descriptor_generation", ctypes.c_uint64)]


class Device:
    """The reference payload a backend's variable points at, with its test-only exports (the
    same library the module loads: the loader hands out one copy per file)."""

    def __init__(self, monkeypatch, backend, variant=None):
        path = payload(variant or REFERENCE[backend])
        monkeypatch.setenv(VARIABLE[backend], path)
        self.lib = ctypes.CDLL(path)
        self.lib.korvex_reference_fail_once.argtypes = [ctypes.c_char_p, ctypes.c_int32]
        self.lib.korvex_reference_device_counters.argtypes = [ctypes.POINTER(Counters)]

    def counters(self):
        out = Counters()
        self.lib.korvex_reference_device_counters(ctypes.byref(out))
        return out

    def live(self):
        gc.collect()
        c = self.counters()
        return c.allocated - c.freed

    def fail_once(self, entry_point, status):
        self.lib.korvex_reference_fail_once(entry_point.encode(), status)


def dataset(rows=150, cols=9, seed=3):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((rows, cols))
    # The last column overflows float32 products.
    x[:, -1] = np.where(np.arange(rows) % 2 == 0, 3e38, -3e38)
    y = x[:, 0] * x[:, 1] + 0.5 * x[:, 2] + 0.2 * rng.standard_normal(rows)
    return x, y


def value_error(fn, *args, **kwargs):
    with pytest.raises(ValueError) as info:
        fn(*args, **kwargs)
    assert type(info.value) is ValueError
    return info.value.args[0]


# ---- one-off analyses ----------------------------------------------------------------------

@pytest.mark.parametrize(("backend", "precision"), RUNS)
@pytest.mark.parametrize("form", [run_flat, run_rows, run_buffers])
def test_gpu_analyses_equal_core_analyses(monkeypatch, backend, precision, form):
    device = Device(monkeypatch, backend)
    x, y = dataset()
    config = {"precision": precision, **SEARCH, **NO_SIGNIFICANCE}
    before = device.live()
    core = form(config, x, y)
    gpu = form({**config, "backend": backend}, x, y)
    same_report(gpu, core)
    assert (gpu.backend_name, gpu.is_gpu) == (f"v1-{backend}-cabi", True)
    assert (core.backend_name, core.is_gpu) == ("v1-tova-cpu", False)
    assert gpu.interaction_diagnostics_available
    assert not gpu.has_significance()
    assert device.live() == before  # the run freed its matrix


@pytest.mark.parametrize(("backend", "precision"), RUNS)
def test_direct_plans(monkeypatch, backend, precision):
    """Unary-only runs and graph-requested runs execute one complete plan."""
    Device(monkeypatch, backend)
    x, y = dataset(cols=5)
    for arity, extra in ((1, {"budget": {"max_comb_size": 1}}),
                         (1, {"budget": {"top_features_for_higher_k": 1}}),
                         (3, {"budget": {"max_comb_size": 3}, "compile_flags": {"graph": True}})):
        config = {"backend": "core", "precision": precision, **extra, **NO_SIGNIFICANCE}
        gpu = run_rows({**config, "backend": backend}, x, y)
        same_report(gpu, run_rows(config, x, y))
        assert gpu.max_arity == arity
        # Products with the last column overflow float32 arithmetic (fp32 and mixed); single
        # columns never do.
        overflowing = gpu.interaction_overflow_candidate_count > 0
        assert overflowing == (precision != "fp64" and arity > 1)


@pytest.mark.parametrize(("backend", "precision"), RUNS)
def test_bootstrap_stability_comes_from_the_host_copy(monkeypatch, backend, precision):
    Device(monkeypatch, backend)
    x, y = dataset()
    config = {"precision": precision, **SEARCH, **STABILITY, "significance_top_n": 4}
    core = run_rows(config, x, y)
    gpu = run_rows({**config, "backend": backend}, x, y)
    assert gpu.has_significance()
    assert len(gpu.significance_rows()) == 4
    same_report(gpu, core)


def test_a_device_budget_is_checked_before_the_payload_is_loaded(monkeypatch):
    monkeypatch.setenv("KORVEX_CUDA_V1_LIB", "/nonexistent/payload.so")
    rng = np.random.default_rng(1)
    x = rng.standard_normal((2000, 300))
    config = {"backend": "cuda", "budget": {"vram_budget_mb": 1}, **NO_SIGNIFICANCE}
    assert value_error(run_rows, config, x, x[:, 0]) == (
        ORCHESTRATOR + 'Unsupported("continuous plan device footprint exceeds '
        'budget.vram_budget_mb")')
    # Without the budget the payload is looked for, and not found.
    assert value_error(run_rows, {**config, "budget": {"vram_budget_mb": 0}}, x,
                       x[:, 0]).startswith(GPU + "failed to load /nonexistent/payload.so")


def test_a_budget_that_fits_runs_with_the_launch_check(monkeypatch):
    device = Device(monkeypatch, "cuda")
    x, y = dataset()
    config = {**SEARCH, **NO_SIGNIFICANCE, "budget": {**SEARCH["budget"], "vram_budget_mb": 64}}
    # The launch asks the payload for its peak; a failing query fails the run.
    device.fail_once("korvex_gpu_execution_memory_peak_v2", 3)
    assert value_error(run_rows, {**config, "backend": "cuda"}, x, y) == \
        ORCHESTRATOR + "BackendStatus(3)"
    same_report(run_rows({**config, "backend": "cuda"}, x, y), run_rows(config, x, y))


@pytest.mark.parametrize(("entry_point", "status", "message"), [
    ("korvex_gpu_matrix_alloc_v2", -12,
     GPU + "korvex_gpu_matrix_alloc_v2 returned GPU ABI status -12"),
    ("korvex_gpu_matrix_alloc_v2", 0,
     GPU + "invalid GPU adapter input: GPU ABI returned a null matrix handle"),
    ("korvex_gpu_matrix_upload_v2", -5,
     GPU + "korvex_gpu_matrix_upload_v2 returned GPU ABI status -5"),
    ("korvex_gpu_execute_v2", -9, ORCHESTRATOR + "BackendStatus(-9)"),
    ("korvex_gpu_interaction_diagnostics_v2", -4,
     GPU + "korvex_gpu_interaction_diagnostics_v2 returned GPU ABI status -4"),
])
def test_payload_failures_end_the_run_and_free_the_matrix(monkeypatch, entry_point, status,
                                                          message):
    device = Device(monkeypatch, "cuda")
    x, y = dataset()
    before = device.live()
    device.fail_once(entry_point, status)
    assert value_error(run_rows, {**SEARCH, "backend": "cuda", **NO_SIGNIFICANCE}, x, y) == message
    assert device.live() == before


def test_the_device_sees_a_private_launch_copy(monkeypatch):
    """A device without flag 0x400 never sees flags bit 2 or the descriptor generation."""
    x, y = dataset()
    for variant, handed_over in (("reference_cuda", False), ("launch_generation", True)):
        device = Device(monkeypatch, "cuda", variant)
        run_rows({"backend": "cuda", **NO_SIGNIFICANCE}, x, y)
        seen = device.counters()
        assert bool(seen.last_launch_flags & 4) == handed_over
        assert (seen.last_descriptor_generation != 0) == handed_over


# ---- compiled artifacts --------------------------------------------------------------------

@pytest.mark.parametrize(("backend", "precision"), RUNS)
def test_artifacts_follow_targets_and_seeds(monkeypatch, backend, precision):
    device = Device(monkeypatch, backend)
    x, y = dataset()
    config = {"precision": precision, **SEARCH, **STABILITY}
    before = device.live()
    gpu = compile_rows({**config, "backend": backend}, x, y)
    core = compile_rows(config, x, y)
    assert device.live() == before + 1
    assert (gpu.is_gpu, gpu.backend_name) == (True, f"v1-{backend}-cabi")
    same_report(gpu.analyze(), core.analyze())
    same_report(gpu.analyze(), core.analyze())

    rng = np.random.default_rng(9)
    moved = x[:, 3] * x[:, 4] + 0.1 * rng.standard_normal(len(y))
    for artifact in (gpu, core):
        artifact.update_target(moved.tolist())
    same_report(gpu.analyze(), core.analyze())
    same_report(gpu.analyze(), run_rows({**config, "backend": backend}, x, moved))

    for artifact in (gpu, core):
        artifact.reseed(123)
    same_report(gpu.analyze(), core.analyze())
    dtype = "<f8" if precision == "fp64" else "<f4"
    for artifact in (gpu, core):
        artifact.update_target_buffer(np.asarray(y, dtype=dtype).tobytes())
    same_report(gpu.analyze(), core.analyze())
    assert device.live() == before + 1  # targets and seeds never allocate again
    gpu.close()
    assert device.live() == before


def test_refused_target_lengths_keep_a_gpu_artifact(monkeypatch):
    device = Device(monkeypatch, "cuda")
    x, y = dataset()
    artifact = compile_rows({**SEARCH, "backend": "cuda", **NO_SIGNIFICANCE}, x, y)
    assert value_error(artifact.update_target, y[:-1].tolist()) == \
        "target length must match the compiled matrix rows"
    assert not artifact.closed
    before = device.live()
    artifact.analyze()
    assert device.live() == before


@pytest.mark.parametrize(("operation", "entry_point", "status", "message"), [
    ("analyze", "korvex_gpu_execute_v2", -9, ORCHESTRATOR + "BackendStatus(-9)"),
    ("analyze", "korvex_gpu_interaction_diagnostics_v2", -4,
     GPU + "korvex_gpu_interaction_diagnostics_v2 returned GPU ABI status -4"),
    ("update_target", "korvex_gpu_matrix_update_target_v2", -6,
     GPU + "korvex_gpu_matrix_update_target_v2 returned GPU ABI status -6"),
    ("update_target", "korvex_gpu_execute_v2", 8, ORCHESTRATOR + "BackendStatus(8)"),
    ("update_target_buffer", "korvex_gpu_matrix_update_target_v2", -6,
     GPU + "korvex_gpu_matrix_update_target_v2 returned GPU ABI status -6"),
    ("reseed", "korvex_gpu_execute_v2", 2, ORCHESTRATOR + "BackendStatus(2)"),
])
def test_failures_close_gpu_artifacts(monkeypatch, operation, entry_point, status, message):
    device = Device(monkeypatch, "cuda")
    x, y = dataset()
    before = device.live()
    artifact = compile_rows({**SEARCH, "backend": "cuda", **NO_SIGNIFICANCE}, x, y)
    call = {"analyze": artifact.analyze,
            "update_target": functools.partial(artifact.update_target, (y * 2).tolist()),
            "update_target_buffer": functools.partial(artifact.update_target_buffer,
                                                      (y * 2).astype("<f4").tobytes()),
            "reseed": functools.partial(artifact.reseed, 4)}[operation]
    device.fail_once(entry_point, status)
    assert value_error(call) == message
    assert artifact.closed
    assert device.live() == before  # dropped at once, not at collection
    assert value_error(artifact.analyze) == INVALID + "compiled artifact is closed"
    assert value_error(artifact.update_target, y.tolist()) == "compiled artifact is closed"
    assert value_error(artifact.reseed, 1) == "compiled artifact is closed"
    artifact.close()
    assert device.live() == before


def test_a_free_the_payload_complains_about_still_counts(monkeypatch):
    device = Device(monkeypatch, "cuda")
    x, y = dataset()
    before = device.live()
    artifact = compile_rows({"backend": "cuda", **NO_SIGNIFICANCE}, x, y)
    device.fail_once("korvex_gpu_matrix_free_v2", 7)
    assert artifact.close() is None
    assert artifact.closed
    assert device.live() == before
    artifact.close()
    assert device.live() == before
