"""Significance of GPU runs on the reference payload: the route the configuration selects gives
the Core route's rows for the same seed, and each failure of a route arrives with its text."""

import functools

import numpy as np
import pytest

import korvex_py
from payloads import payload
from runs import run_buffers, significance
from runs import no_gpu_payloads  # noqa: F401 (autouse fixture)

PROFILES = ["fp32", "mixed", "fp64"]
METRICS = ["pearson", "spearman", "mutual_info", "r2"]
INVALID = "invalid v1 boundary input: "
UNSUPPORTED = "unsupported v1 feature: "
GPU = "v1 GPU boundary error: "
UPDATE_FAILED = GPU + "korvex_gpu_matrix_update_target_v2 returned GPU ABI status -71"

# The screened search repeats itself under every permutation (host-orchestrated route); a
# unary-only search has a fixed family, whose p-values the payload computes (device route).
ROUTES = {
    "host": {"budget": {"top_features_for_higher_k": 3, "max_comb_size": 3}},
    "device": {"budget": {"max_comb_size": 1}},
}


@functools.cache
def data():
    rng = np.random.default_rng(11)
    x = rng.normal(size=(140, 6))
    y = x[:, 0] * x[:, 1] + 0.4 * x[:, 2] + 0.8 * rng.normal(size=140)
    return x, y


def config(profile, route, **extra):
    return {"precision": profile, "metric_names": METRICS, "permutation_tests": 11,
            "num_repeats": 1, "random_seed": 17, "significance_top_n": 5, **ROUTES[route],
            **extra}


def analyse(monkeypatch, cfg, backend="cuda", variant="reference_cuda"):
    monkeypatch.setenv(f"KORVEX_{'CUDA' if backend == 'core' else backend.upper()}_V1_LIB",
                       payload(variant))
    x, y = data()
    return run_buffers({**cfg, "backend": backend}, x, y)


@pytest.mark.parametrize("route", sorted(ROUTES))
@pytest.mark.parametrize("profile", PROFILES)
def test_pvalues_are_the_core_routes(monkeypatch, profile, route):
    cfg = config(profile, route)
    gpu = analyse(monkeypatch, cfg)
    core = analyse(monkeypatch, cfg, backend="core")
    assert gpu.significance_rows() and gpu.significance_rows() == core.significance_rows()
    assert significance(gpu) == significance(core)
    # Without repeats the stability columns are the observed row and zeros.
    rows = gpu.significance_rows()
    assert [list(m) for m in gpu.significance_means()] == \
        [list(gpu.metric_values(row)) for row in rows]
    assert [list(s) for s in gpu.significance_stds()] == [[0.0] * len(METRICS)] * len(rows)
    typecode = "f" if profile == "fp32" else "d"
    assert {v.typecode for v in gpu.significance_pvalues()} == {typecode}


@pytest.mark.parametrize("route", sorted(ROUTES))
@pytest.mark.parametrize("profile", PROFILES)
def test_stability_comes_from_the_host(monkeypatch, profile, route):
    # Mutual information is approximated when a GPU backend is named, so the bootstrap of a GPU
    # run equals the Core one on the other metrics.
    cfg = config(profile, route, num_repeats=3, metric_names=["pearson", "spearman", "r2"])
    gpu = analyse(monkeypatch, cfg)
    core = analyse(monkeypatch, cfg, backend="core")
    assert significance(gpu) == significance(core)
    assert any(s != 0.0 for stds in gpu.significance_stds() for s in stds)


@pytest.mark.parametrize("backend, profile", [("rocm", "mixed"), ("metal", "fp32")])
def test_device_route_on_every_kind(monkeypatch, backend, profile):
    # Only CUDA plans carry their permutations; the device route hands them to every kind.
    cfg = config(profile, "device")
    gpu = analyse(monkeypatch, cfg, backend=backend, variant=f"reference_{backend}")
    assert significance(gpu) == significance(analyse(monkeypatch, cfg, backend="core"))


def test_routes_by_payload_capability(monkeypatch):
    # Without device ranking only the device route is left: the screened search is refused.
    assert significance(analyse(monkeypatch, config("mixed", "device"),
                                variant="no_device_ranking"))[0]
    with pytest.raises(ValueError) as caught:
        analyse(monkeypatch, config("mixed", "host"), variant="no_device_ranking")
    assert str(caught.value) == (UNSUPPORTED + "GPU permutation significance requires "
                                 "device-ranking capability")
    # A payload whose p-value call fails serves the screened search, which never calls it.
    assert significance(analyse(monkeypatch, config("fp64", "host"),
                                variant="permutation_fails_once"))[0]
    with pytest.raises(ValueError) as caught:
        analyse(monkeypatch, config("fp64", "device"), variant="permutation_fails_once")
    assert str(caught.value) == GPU + "korvex_gpu_permutation_pvalues_v2 returned GPU ABI status -71"
    # Without permutations no GPU route applies: stability alone comes from the host.
    cfg = config("fp32", "host", permutation_tests=0, num_repeats=2, metric_names=["r2"])
    gpu = analyse(monkeypatch, cfg, variant="no_device_ranking")
    assert gpu.significance_rows()
    assert all(np.isnan(p) for ps in gpu.significance_pvalues() for p in ps)
    assert significance(gpu) == significance(analyse(monkeypatch, cfg, backend="core"))


@pytest.mark.parametrize("variant, message", [
    ("second_target_update_fails", UPDATE_FAILED),
    ("fourth_target_update_fails", UPDATE_FAILED),
    ("target_updates_fail_from_second",
     INVALID + UPDATE_FAILED + "; restoring the observed GPU target also failed: " + UPDATE_FAILED),
])
def test_failed_target_uploads(monkeypatch, variant, message):
    cfg = config("mixed", "host", permutation_tests=3)
    with pytest.raises(ValueError) as caught:
        analyse(monkeypatch, cfg, variant=variant)
    assert str(caught.value) == message


@pytest.mark.parametrize("route", sorted(ROUTES))
def test_artifacts_follow_their_target(monkeypatch, route):
    monkeypatch.setenv("KORVEX_CUDA_V1_LIB", payload("reference_cuda"))
    x, y = data()
    cfg = config("mixed", route, metric_names=["pearson", "r2"], num_repeats=2)
    compile_buffers = functools.partial(run_buffers, entry=korvex_py.compile_continuous_buffers)
    gpu = compile_buffers({**cfg, "backend": "cuda"}, x, y)
    core = compile_buffers({**cfg, "backend": "core"}, x, y)
    # The host-orchestrated route leaves the observed target on the device for the next run.
    for _ in range(2):
        assert significance(gpu.analyze()) == significance(core.analyze())
    moved = x[:, 3] * x[:, 4] + 0.2 * x[:, 0]
    for artifact in (gpu, core):
        artifact.update_target(moved.tolist())
    report = gpu.analyze()
    assert report.significance_rows()
    assert significance(report) == significance(core.analyze())
