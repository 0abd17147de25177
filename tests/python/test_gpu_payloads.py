"""runtime_capabilities and analyses on GPU backends, with payload variables pointing at the
reference payload and its misbehaving variants."""

import inspect
import os

import numpy as np
import pytest

import korvex_py
from payloads import payload
from runs import NO_SIGNIFICANCE, PAYLOAD_VARIABLES, run_rows
from runs import no_gpu_payloads  # noqa: F401 (autouse fixture)

INVALID = "invalid v1 boundary input: "
UNSUPPORTED = "unsupported v1 feature: "
GPU = "v1 GPU boundary error: "
LEGACY = ("canonical precision profiles require GPU ABI 1.1; the loaded payload exposes only "
          "legacy ABI 1.0")
VARIABLE = {"cuda": "KORVEX_CUDA_V1_LIB", "rocm": "KORVEX_ROCM_V1_LIB",
            "metal": "KORVEX_METAL_V1_LIB"}
COMMON_KEYS = ["configured_backend", "probe_performed", "native_version", "boundary_name",
               "requested_precision", "candidates", "runtime"]
PROFILES = ("fp32", "mixed", "fp64")


def caps(**kwargs):
    return korvex_py.runtime_capabilities(**kwargs)


def value_error(fn, *args, **kwargs):
    with pytest.raises(ValueError) as info:
        fn(*args, **kwargs)
    assert type(info.value) is ValueError
    return info.value.args[0]


def use(monkeypatch, **variants):
    """Points the variable of each named backend at a payload variant."""
    for backend, variant in variants.items():
        monkeypatch.setenv(VARIABLE[backend], payload(variant))


# The reference payload's device, as its source describes it.
REFERENCE_DEVICE = {"architecture_class": 89, "flags": 0x14, "memory": 24 << 30,
                    "multiprocessors": 128, "major": 8, "minor": 9}


def score(architecture_class, flags, memory, multiprocessors, major, minor):
    """The device score, written from its definition."""
    bases = {0: 1020000, 75: 1052000, 80: 1062000, 89: 1070000, 90: 1075000, 100: 1080000,
             1000: 1058000, 2000: 1068000, 3000: 1054000}
    base = bases.get(architecture_class,
                     1030000 + architecture_class if architecture_class < 20000 else 1050000)
    bonus = sum(points for bit, points in ((2, 12000), (4, 8000), (0, 4000), (1, 2000), (3, 1000))
                if flags >> bit & 1)
    return base + bonus + min(memory >> 29, 256) + multiprocessors * 64 + major * 128 + minor


def expected_runtime(backend, path, profiles=PROFILES, device_id=0):
    d = REFERENCE_DEVICE
    flags = d["flags"]

    def domain(name):
        storage = "float64" if name == "fp64" else "float32"
        wide = "float32" if name == "fp32" else "float64"
        return {"storage_dtype": storage, "interaction_arithmetic": storage,
                "reduction_dtype": wide, "result_dtype": wide,
                "accumulators": {"pearson": wide, "r2": wide, "spearman": wide,
                                 "mutual_info": wide}}

    storage = sorted({"float64" if p == "fp64" else "float32" for p in profiles})
    results = sorted({"float32" if p == "fp32" else "float64" for p in profiles})
    return {
        "backend": backend,
        "device": {
            "name": "Korvex reference host device", "device_id": device_id, "flags": flags,
            "architecture_class": d["architecture_class"], "total_global_mem_bytes": d["memory"],
            "multiprocessor_count": d["multiprocessors"], "warp_size": 32,
            "compute_major": d["major"], "compute_minor": d["minor"], "driver_version": 12040,
            "runtime_version": 12020, "unified_memory": bool(flags & 1),
            "integrated": bool(flags & 2), "discrete": bool(flags & 4),
            "managed_memory": bool(flags & 8), "high_bandwidth": bool(flags & 16)},
        "graph": {"supported": True, "mode": "host_replay", "flags": 0,
                  "supports_memcpy_nodes": False, "supports_kernel_param_update": True,
                  "supports_device_ranking": True, "max_captured_nodes": 4096,
                  "stable_pointer_flags": 0},
        "significance": {"permutation_pvalues_abi": True, "permutation_profiles": list(profiles)},
        "precision": {"profiles": list(profiles), "storage_dtypes": storage,
                      "result_dtypes": results,
                      "profile_domains": {name: domain(name) for name in profiles},
                      "scale_normalization": "adaptive_high_dynamic",
                      "compensated_summation": False, "interaction_overflow_diagnostics": True},
        "library_path": path,
    }


def assert_ordered(result, tail):
    assert list(result) == COMMON_KEYS + tail
    assert result["native_version"] == korvex_py.__version__
    assert result["boundary_name"] == korvex_py.BOUNDARY_NAME


# ---- the function itself -------------------------------------------------------------------

def test_signature_docstring_and_place():
    fn = korvex_py.runtime_capabilities
    assert fn.__text_signature__ == '(backend="auto", device_id=0, probe=False, *, precision="mixed")'
    assert str(inspect.signature(fn)) == \
        "(backend='auto', device_id=0, probe=False, *, precision='mixed')"
    assert fn.__doc__.split("\n") == [
        "Runtime-only facts for public Python capability reporting. The function uses",
        "the same `GpuBackend::*_from_env` loader seam as normal execution; payload",
        "discovery can evolve behind that seam without changing the public shape."]
    functions = [n for n, v in vars(korvex_py).items() if inspect.isbuiltin(v)]
    assert functions[-2:] == ["native_version", "runtime_capabilities"]


@pytest.mark.parametrize(("kwargs", "error"), [
    ({"backend": 5}, TypeError), ({"device_id": -1}, OverflowError),
    ({"device_id": 2 ** 32}, OverflowError), ({"device_id": 1.0}, TypeError),
    ({"probe": 1}, TypeError), ({"probe": None}, TypeError), ({"precision": b"fp32"}, TypeError),
])
def test_argument_conversions(kwargs, error):
    with pytest.raises(error):
        caps(**kwargs)


def test_precision_is_keyword_only():
    with pytest.raises(TypeError):
        korvex_py.runtime_capabilities("auto", 0, False, "fp32")
    assert caps(probe=np.bool_(False))["probe_performed"] is False


@pytest.mark.parametrize(("kwargs", "message"), [
    ({"precision": "fp16"}, INVALID + "precision must be one of: fp32, mixed, fp64"),
    ({"precision": "fp16", "backend": "gpu"}, INVALID + "precision must be one of: fp32, mixed, fp64"),
    ({"backend": "gpu"}, UNSUPPORTED + 'backend "gpu" is ambiguous in v1; request backend '
                                       '"cuda", "rocm", or "metal" explicitly'),
    ({"backend": "metal"}, UNSUPPORTED + 'Metal supports precision="fp32" only; capability '
                                         'probing for mixed/fp64 is rejected before payload '
                                         'discovery'),
    ({"backend": "metal", "precision": "fp64", "probe": True},
     UNSUPPORTED + 'Metal supports precision="fp32" only; capability probing for mixed/fp64 is '
                   'rejected before payload discovery'),
    ({"backend": "CUDA"}, INVALID + 'unknown backend "CUDA"'),
    ({"backend": 'a"b\\c\n\t\x01'}, INVALID + 'unknown backend "a\\"b\\\\c\\n\\t\\u{1}"'),
    ({"backend": ""}, INVALID + 'unknown backend ""'),
])
def test_refusals_come_before_any_payload(monkeypatch, kwargs, message):
    monkeypatch.setenv("KORVEX_METAL_V1_LIB", "/nonexistent/payload.so")
    assert value_error(caps, **kwargs) == message


def test_defaults_without_payloads():
    result = caps()
    assert result == {
        "configured_backend": "auto", "probe_performed": False,
        "native_version": korvex_py.__version__, "boundary_name": "korvex-py",
        "requested_precision": "mixed", "candidates": {}, "runtime": None,
        "status": "not_probed", "selected_backend": None,
        "detail": "automatic selection was not probed; no backend was selected"}
    assert_ordered(result, ["status", "selected_backend", "detail"])


@pytest.mark.parametrize(("precision", "metal"), [("mixed", False), (" FP32 ", True),
                                                  ("fp64", False)])
def test_probing_without_payloads_falls_back_to_core(precision, metal):
    result = caps(probe=True, precision=precision)
    name = precision.strip().lower()
    expected = {name: {"status": "unavailable", "detail": f"{VARIABLE[name]} is not set"}
                for name in ("cuda", "rocm") + (("metal",) if metal else ())}
    assert result["candidates"] == expected
    assert list(result["candidates"]) == list(expected)
    assert result["requested_precision"] == name
    assert (result["status"], result["selected_backend"], result["effective_precision"]) == \
        ("available", "core", name)
    assert result["detail"] == "auto selected core because no GPU payload passed the runtime ABI probe"
    assert result["runtime"] is None
    assert_ordered(result, ["status", "selected_backend", "detail", "effective_precision"])


@pytest.mark.parametrize("name", ["cpu", "core", "tova", "v1-tova-cpu"])
@pytest.mark.parametrize("probe", [False, True])
def test_core_is_always_available(monkeypatch, name, probe):
    use(monkeypatch, cuda="reference_cuda")
    result = caps(backend=name, probe=probe, precision="fp64")
    assert result["configured_backend"] == "core"
    assert (result["status"], result["selected_backend"], result["detail"],
            result["effective_precision"]) == \
        ("available", "core", "Core is built into the native boundary.", "fp64")
    assert result["candidates"] == {} and result["runtime"] is None
    assert_ordered(result, ["status", "selected_backend", "detail", "effective_precision"])


@pytest.mark.parametrize(("name", "configured", "precision"), [
    ("cuda", "cuda", "mixed"), ("rocm", "rocm", "fp64"), ("hip", "rocm", "mixed"),
    ("metal", "metal", "fp32")])
def test_explicit_backends_without_probing(monkeypatch, name, configured, precision):
    use(monkeypatch, cuda="reference_cuda")
    result = caps(backend=name, precision=precision)
    assert result["configured_backend"] == configured
    assert (result["status"], result["selected_backend"], result["detail"]) == \
        ("not_probed", None, f"{configured} was configured but runtime payload probing is disabled")
    assert_ordered(result, ["status", "selected_backend", "detail"])


# ---- probing payloads ----------------------------------------------------------------------

@pytest.mark.parametrize(("name", "configured", "variant"), [
    ("cuda", "cuda", "reference_cuda"), ("hip", "rocm", "reference_rocm"),
    ("metal", "metal", "reference_metal")])
def test_an_explicit_backend_that_passes(monkeypatch, name, configured, variant):
    use(monkeypatch, **{configured: variant})
    result = caps(backend=name, probe=True, device_id=3, precision="fp32")
    runtime = expected_runtime(configured, payload(variant), device_id=3)
    assert result["candidates"] == {configured: {"status": "available", "runtime": runtime}}
    assert result["runtime"] == runtime
    assert result["runtime"] is not result["candidates"][configured]["runtime"]
    assert (result["status"], result["selected_backend"], result["detail"],
            result["effective_precision"]) == \
        ("available", configured, "explicit backend passed the runtime ABI probe", "fp32")
    assert_ordered(result, ["status", "selected_backend", "detail", "effective_precision"])


@pytest.mark.parametrize(("variant", "detail"), [
    (None, "KORVEX_CUDA_V1_LIB is not set"),
    ("legacy_only", LEGACY),
    ("device_echo", "GPU payload device mismatch: expected 0, got 1"),
    ("reference_rocm", "GPU payload backend mismatch: expected 2, got 3"),
    ("route_count_1025",
     "invalid GPU adapter input: GPU payload advertised an invalid numeric-route count"),
])
def test_an_explicit_backend_that_fails(monkeypatch, variant, detail):
    if variant:
        use(monkeypatch, cuda=variant)
    result = caps(backend="cuda", probe=True)
    assert result["candidates"] == {"cuda": {"status": "unavailable", "detail": detail}}
    assert (result["status"], result["selected_backend"], result["detail"], result["runtime"]) == \
        ("unavailable", None, detail, None)
    assert_ordered(result, ["status", "selected_backend", "detail"])


def test_a_missing_library_names_the_path(monkeypatch):
    monkeypatch.setenv("KORVEX_ROCM_V1_LIB", "/nonexistent/libpayload.so")
    detail = caps(backend="rocm", probe=True)["detail"]
    assert detail.startswith("failed to load /nonexistent/libpayload.so: ")
    assert "No such file" in detail


def test_a_library_path_that_is_not_utf8(monkeypatch):
    monkeypatch.setitem(os.environb, b"KORVEX_CUDA_V1_LIB", b"/nonexistent/\xff.so")
    missing = ("failed to load /nonexistent/\ufffd.so: /nonexistent/\ufffd.so: cannot open shared "
               "object file: No such file or directory")
    assert caps(backend="cuda", probe=True)["detail"] == missing
    x = np.arange(40, dtype=float).reshape(10, 4) % 7
    assert value_error(run_rows, {"backend": "cuda"}, x, x[:, 0]) == GPU + missing


def test_a_payload_without_the_precision(monkeypatch):
    use(monkeypatch, cuda="fp32_only")
    explicit = caps(backend="cuda", probe=True)
    assert (explicit["status"], explicit["detail"], explicit["candidates"]) == \
        ("unavailable", "cuda payload does not advertise precision=mixed", {})
    automatic = caps(probe=True)
    assert automatic["candidates"]["cuda"] == \
        {"status": "unavailable", "detail": "payload does not advertise precision=mixed"}
    assert automatic["selected_backend"] == "core"
    narrow = caps(backend="cuda", probe=True, precision="fp32")
    assert narrow["runtime"] == expected_runtime("cuda", payload("fp32_only"), profiles=("fp32",))


@pytest.mark.parametrize(("precision", "variants", "selected"), [
    ("mixed", {"cuda": "reference_cuda", "rocm": "reference_rocm"}, "cuda"),
    ("mixed", {"cuda": "reference_cuda", "rocm": "fast_rocm"}, "rocm"),
    ("mixed", {"cuda": "legacy_only", "rocm": "reference_rocm"}, "rocm"),
    ("fp32", {"cuda": "reference_cuda", "rocm": "reference_rocm", "metal": "reference_metal"},
     "cuda"),
    ("fp32", {"rocm": "reference_rocm", "metal": "reference_metal"}, "rocm"),
    ("fp32", {"metal": "reference_metal"}, "metal"),
    ("mixed", {"metal": "reference_metal"}, "core"),
])
def test_auto_picks_the_best_payload_that_passes(monkeypatch, precision, variants, selected):
    use(monkeypatch, **variants)
    result = caps(probe=True, precision=precision)
    names = ["cuda", "rocm"] + (["metal"] if precision == "fp32" else [])
    assert list(result["candidates"]) == names
    scores = {}
    for name in names:
        entry = result["candidates"][name]
        if entry["status"] == "available":
            device = entry["runtime"]["device"]
            scores[name] = score(device["architecture_class"], device["flags"],
                                 device["total_global_mem_bytes"], device["multiprocessor_count"],
                                 device["compute_major"], device["compute_minor"])
            assert list(entry) == ["status", "runtime"]
        else:
            assert list(entry) == ["status", "detail"]
    preference = {"cuda": 30, "rocm": 20, "metal": 10}
    best = max(scores, key=lambda n: (scores[n], preference[n]), default="core")
    assert result["selected_backend"] == best == selected
    assert result["status"] == "available"
    if best == "core":
        assert result["runtime"] is None
        assert list(result)[-1] == "effective_precision"
    else:
        assert result["detail"] == f"auto selected {best} after runtime ABI probes"
        assert result["runtime"] == result["candidates"][best]["runtime"]
        assert list(result) == COMMON_KEYS + ["status", "selected_backend", "detail",
                                              "effective_precision"]
    # The configuration parser's "auto" agrees with the capability report.
    config = {"precision": precision, **NO_SIGNIFICANCE}
    x = np.arange(24, dtype=float).reshape(8, 3) % 5
    if best == "core":
        assert run_rows(config, x, x[:, 0] * x[:, 1]).backend_name == "v1-tova-cpu"
    else:
        assert run_rows(config, x, x[:, 0] * x[:, 1]).backend_name == f"v1-{best}-cabi"


# ---- analyses on GPU backends --------------------------------------------------------------

@pytest.mark.parametrize(("backend", "precision", "variant", "message"), [
    ("cuda", "mixed", "legacy_only", GPU + LEGACY),
    ("cuda", "mixed", "fp32_only", GPU + "invalid GPU adapter input: requested precision "
                                         "profile is unsupported by this GPU payload"),
    ("cuda", "mixed", "info_version",
     GPU + "GPU payload ABI version mismatch: expected 0x00010000, got 0x00010001"),
    ("cuda", "mixed", "graph_status", GPU + "korvex_gpu_graph_capability returned GPU ABI status 7"),
    ("cuda", "mixed", "no_diagnostics_v2",
     GPU + "GPU ABI function korvex_gpu_interaction_diagnostics_v2 is missing"),
    ("rocm", "mixed", "reference_cuda", GPU + "GPU payload backend mismatch: expected 3, got 2"),
])
def test_gpu_analyses_never_fall_back_to_the_cpu(monkeypatch, backend, precision, variant,
                                                 message):
    use(monkeypatch, **{backend: variant})
    x = np.arange(40, dtype=float).reshape(10, 4) % 7
    config = {"backend": backend, "precision": precision, **NO_SIGNIFICANCE}
    assert value_error(run_rows, config, x, x[:, 0]) == message


def test_the_device_ordinal_reaches_the_payload(monkeypatch):
    use(monkeypatch, cuda="device_echo")
    x = np.arange(40, dtype=float).reshape(10, 4) % 7
    config = {"backend": "cuda", "device_id": 4, **NO_SIGNIFICANCE}
    assert value_error(run_rows, config, x, x[:, 0]) == \
        GPU + "GPU payload device mismatch: expected 4, got 5"


def test_environment_is_restored():
    assert not any(name in os.environ for name in PAYLOAD_VARIABLES)
