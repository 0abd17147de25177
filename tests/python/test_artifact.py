import functools
import gc
import inspect
import threading

import numpy as np
import pytest

import korvex_py
from runs import no_gpu_payloads  # noqa: F401 (autouse fixture)
from runs import (NO_SIGNIFICANCE, UNDER_ASAN, contents, ctrl_c_after, packed, resident_bytes,
                  run_buffers, run_flat, run_rows, same_report)

INVALID = "invalid v1 boundary input: "
CLOSED = "compiled artifact is closed"
ROWS_MISMATCH = "target length must match the compiled matrix rows"
PROFILES = ("fp32", "mixed", "fp64")
# Twelve features, eight drawn per arity and four screened to pairs: the seed picks both the
# unary subset and the higher-order features, so seeds show in every report.
SEEDED = {"random_seed": 11, "budget": {"max_combinations_per_k": 8,
                                        "top_features_for_higher_k": 4}}


def dataset(rows=240, cols=12, pair=(1, 2), seed=5):
    """float64 features, a target with signal in column 0, the columns of `pair` and their
    product."""
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((rows, cols))
    a, b = pair
    y = 0.4 * x[:, 0] + 0.3 * (x[:, a] + x[:, b]) + x[:, a] * x[:, b] \
        + 0.3 * rng.standard_normal(rows)
    return x, y


def pairs(report):
    return {frozenset(report.combo(i)) for i in range(len(report)) if len(report.combo(i)) == 2}


compile_flat = functools.partial(run_flat, entry=korvex_py.compile_continuous)
compile_rows = functools.partial(run_rows, entry=korvex_py.compile_continuous_rows)
compile_buffers = functools.partial(run_buffers, entry=korvex_py.compile_continuous_buffers)
FORMS = [(compile_flat, run_flat), (compile_rows, run_rows), (compile_buffers, run_buffers)]


def counters(artifact):
    return (artifact.continuous_metric_cache_hits, artifact.continuous_metric_cache_builds,
            artifact.candidate_table_cache_hits)


def message(error_type, fn, *args, **kwargs):
    with pytest.raises(error_type) as info:
        fn(*args, **kwargs)
    assert type(info.value) is error_type
    return info.value.args[0]


# ---- registration, signatures, docstrings ---------------------------------------------

@pytest.mark.parametrize(("name", "signature"), [
    ("compile_continuous", "(config, features, target, *, rows, cols)"),
    ("compile_continuous_rows", "(config, features, target)"),
    ("compile_continuous_buffers", "(config, features, target, *, rows, cols)"),
])
def test_compile_signatures(name, signature):
    fn = getattr(korvex_py, name)
    assert fn.__text_signature__ == signature
    assert str(inspect.signature(fn)) == signature
    assert "CompiledContinuousArtifact" in fn.__doc__


@pytest.mark.parametrize(("name", "signature"), [
    ("analyze", "($self)"), ("update_target", "($self, target)"),
    ("update_target_buffer", "($self, target)"), ("reseed", "($self, seed)"),
    ("close", "($self)"),
])
def test_method_signatures(name, signature):
    assert getattr(korvex_py.CompiledContinuousArtifact, name).__text_signature__ == signature


@pytest.mark.parametrize(("name", "phrases"), [
    ("update_target", ["in place", "without re-uploading the features", "on GPU",
                       "resident device matrix keeps its feature buffers", "only the target",
                       "on CPU", "held matrix's target is replaced", "host significance matrix"]),
    ("reseed", ["stochastic planning and significance streams",
                "without uploading the resident feature matrix again", "wrapper",
                "no random seed", "fresh entropy"]),
])
def test_method_docstrings(name, phrases):
    doc = getattr(korvex_py.CompiledContinuousArtifact, name).__doc__
    for phrase in phrases:
        assert phrase.lower() in doc.lower()


def test_module_order():
    names = list(vars(korvex_py))
    order = ["BOUNDARY_NAME", "CompiledContinuousArtifact", "ContinuousRecord",
             "ContinuousReport", "compile_continuous", "compile_continuous_rows",
             "compile_continuous_buffers", "analyze_continuous", "native_version"]
    assert [names.index(n) for n in order] == sorted(names.index(n) for n in order)


def test_class_is_created_only_by_compiling():
    with pytest.raises(TypeError):
        korvex_py.CompiledContinuousArtifact()
    artifact = compile_rows(NO_SIGNIFICANCE, *dataset(rows=40, cols=3))
    for name in ("rows", "closed", "metric_ids", "continuous_metric_cache_hits"):
        with pytest.raises(AttributeError):
            setattr(artifact, name, 1)


# ---- compile arguments mirror the analysis twins ----------------------------------------

X, Y = dataset(rows=40, cols=3)
FLAT = (X.ravel().tolist(), Y.tolist())
NESTED = (X.tolist(), Y.tolist())
PACKED = (X.astype("<f4").tobytes(), Y.astype("<f4").tobytes())


@pytest.mark.parametrize(("call", "error"), [
    (lambda f: f.compile_continuous([], *FLAT, rows=40, cols=3), TypeError),
    (lambda f: f.compile_continuous_rows([("precision", "fp32")], *NESTED), TypeError),
    (lambda f: f.compile_continuous_buffers([], *PACKED, rows=40, cols=3), TypeError),
    (lambda f: f.compile_continuous({}, *FLAT, rows=40), TypeError),
    (lambda f: f.compile_continuous({}, *FLAT, 40, 3), TypeError),
    (lambda f: f.compile_continuous({}, *FLAT, rows=-1, cols=3), OverflowError),
    (lambda f: f.compile_continuous({}, *FLAT, rows=40, cols=2**32), OverflowError),
    (lambda f: f.compile_continuous({"precision": "double"}, None, None, rows=40, cols="3"),
     TypeError),
    (lambda f: f.compile_continuous_buffers({}, bytearray(PACKED[0]), PACKED[1], rows=40,
                                            cols=3), TypeError),
    (lambda f: f.compile_continuous({}, "abc", FLAT[1], rows=40, cols=3), TypeError),
    (lambda f: f.compile_continuous({"mi_approximate": 1}, *FLAT, rows=40, cols=3), TypeError),
])
def test_argument_errors_are_host_errors(call, error):
    with pytest.raises(error) as info:
        call(korvex_py)
    assert type(info.value) is error


@pytest.mark.parametrize(("call", "text"), [
    (lambda: korvex_py.compile_continuous({}, *FLAT, rows=41, cols=3),
     INVALID + "feature buffer length does not match rows*cols"),
    (lambda: korvex_py.compile_continuous_buffers({"precision": "fp64"}, PACKED[0][:12],
                                                  PACKED[1], rows=40, cols=3),
     INVALID + "feature byte length is not divisible by eight"),
    (lambda: korvex_py.compile_continuous_rows({}, [[1.0, 2.0], [3.0]], [1.0, 2.0]),
     INVALID + "X row 1 has length 1; expected 2"),
    (lambda: korvex_py.compile_continuous_rows({"precision": "double"}, *NESTED),
     INVALID + "precision must be one of: fp32, mixed, fp64"),
    (lambda: korvex_py.compile_continuous_rows({"backend": "cuda"}, *NESTED),
     "v1 GPU boundary error: KORVEX_CUDA_V1_LIB is not set"),
])
def test_compile_time_refusals(call, text):
    assert message(ValueError, call) == text


# ---- analyses equal one-off analyses ----------------------------------------------------

@pytest.mark.parametrize("precision", PROFILES)
@pytest.mark.parametrize(("compile_form", "run_form"), FORMS)
def test_fresh_artifact_equals_one_off(precision, compile_form, run_form):
    x, y = dataset()
    config = {"precision": precision, **SEEDED}
    artifact = compile_form(config, x, y)
    expected = run_form(config, x, y)
    first = artifact.analyze()
    assert first.has_significance()
    same_report(first, expected)
    same_report(artifact.analyze(), first)


@pytest.mark.parametrize("precision", PROFILES)
def test_target_updates_equal_one_off_analyses(precision):
    x, y = dataset()
    config = {"precision": precision, "budget": {"top_features_for_higher_k": 5},
              **NO_SIGNIFICANCE}
    artifact = compile_rows(config, x, y)
    assert frozenset({7, 9}) not in pairs(artifact.analyze())

    # The new target's pair is among the screened features only if screening ran again.
    _, moved = dataset(pair=(7, 9))
    assert artifact.update_target(moved.tolist()) is None
    report = artifact.analyze()
    same_report(report, run_rows(config, x, moved))
    assert frozenset({7, 9}) in pairs(report)

    _, other = dataset(pair=(4, 10), seed=8)
    assert artifact.update_target_buffer(packed(config, other)) is None
    same_report(artifact.analyze(), run_rows(config, x, other))
    artifact.update_target(tuple(y))
    same_report(artifact.analyze(), run_rows(config, x, y))


@pytest.mark.parametrize("precision", PROFILES)
def test_reseeding_equals_one_off_analyses(precision):
    x, y = dataset()
    config = {"precision": precision, **SEEDED}
    artifact = compile_buffers(config, x, y)
    compiled = artifact.analyze()
    differs = False
    for seed in (3, -42, 2**32, 2**70, True):
        assert artifact.reseed(seed) is None
        report = artifact.analyze()
        same_report(report, run_buffers({**config, "random_seed": seed}, x, y))
        differs |= contents(report)["rows"] != contents(compiled)["rows"]
    assert differs  # the seeds reach the plans
    artifact.reseed(11)
    same_report(artifact.analyze(), compiled)
    # A reseed keeps the current target; a target update keeps the current seed.
    _, moved = dataset(pair=(3, 5))
    artifact.reseed(-7)
    artifact.update_target(moved.tolist())
    same_report(artifact.analyze(), run_buffers({**config, "random_seed": 7}, x, moved))


def test_seed_conversion_errors_propagate():
    artifact = compile_rows(SEEDED, *dataset(rows=60))
    before = contents(artifact.analyze())
    for seed, error in [(1.5, TypeError), ("7", TypeError), (None, TypeError)]:
        with pytest.raises(error):
            artifact.reseed(seed)
    assert contents(artifact.analyze()) == before


def test_counters_follow_the_most_recent_analysis():
    x, y = dataset(rows=120, cols=6)
    quiet = compile_rows(NO_SIGNIFICANCE, x, y)
    assert counters(quiet) == (0, 0, 0)
    quiet.analyze()
    assert counters(quiet) == (0, 0, 0)

    config = {"permutation_tests": 9, "num_repeats": 1, "significance_top_n": 4}
    artifact = compile_rows(config, x, y)
    assert counters(artifact) == (0, 0, 0)
    report = artifact.analyze()
    if not report.has_significance():
        pytest.skip("this build computes no significance yet")
    family = len(report)
    assert counters(artifact) == (family * 9, family, len(report.significance_rows()))
    artifact.analyze()  # counted again, not added up
    assert counters(artifact) == (family * 9, family, len(report.significance_rows()))


# ---- attributes ---------------------------------------------------------------------

@pytest.mark.parametrize(("precision", "storage", "result"), [
    ("fp32", "float32", "float32"), ("mixed", "float32", "float64"),
    ("fp64", "float64", "float64"),
])
def test_attributes(precision, storage, result):
    x, y = dataset(rows=50, cols=4)
    config = {"precision": precision, "metric_names": ["r2", "pearson"],
              "budget": {"max_comb_size": 3}, **NO_SIGNIFICANCE}
    artifact = compile_flat(config, x, y)
    assert (artifact.rows, artifact.cols, artifact.max_arity) == (50, 4, 3)
    assert artifact.metric_ids == [4, 1]
    assert (artifact.precision, artifact.storage_dtype, artifact.interaction_arithmetic,
            artifact.result_dtype, artifact.mi_accumulation_dtype) == (
        precision, storage, storage, result, result)
    report = artifact.analyze()
    assert (report.storage_dtype, report.result_dtype, report.mi_accumulation_dtype) == (
        storage, result, result)
    for name in ("backend_name", "device", "is_gpu", "selected_backend", "execution_placement"):
        assert getattr(artifact, name) == getattr(report, name)
    assert (artifact.backend_name, artifact.device, artifact.is_gpu, artifact.selected_backend,
            artifact.execution_placement) == ("v1-tova-cpu", "cpu", False, "core", "korvex_cpu")
    assert artifact.feature_names == []
    assert artifact.generated_feature_start is None
    assert artifact.closed is False
    assert artifact.graph_requested is False


def test_max_arity_follows_the_plans():
    x, y = dataset(rows=50, cols=4)
    # No feature candidates: an empty plan of arity 1.
    empty = compile_rows({"budget": {"max_feature_candidate": 0, "max_comb_size": 3}}, x, y)
    assert empty.max_arity == 1
    assert len(empty.analyze()) == 0


def test_graph_request_is_reported_while_the_plan_lives():
    x, y = dataset(rows=60, cols=5)
    graph = compile_rows({"compile_flags": {"graph": True}, **NO_SIGNIFICANCE}, x, y)
    assert graph.graph_requested is True
    same_report(graph.analyze(), run_rows({"compile_flags": {"graph": True}, **NO_SIGNIFICANCE},
                                          x, y))
    graph.close()
    assert graph.graph_requested is False


# ---- failures and the lifecycle --------------------------------------------------------

@pytest.mark.parametrize("precision", PROFILES)
def test_failed_target_updates_leave_the_artifact_usable(precision):
    x, y = dataset(rows=80, cols=6)
    config = {"precision": precision, **NO_SIGNIFICANCE}
    artifact = compile_rows(config, x, y)
    before = contents(artifact.analyze())
    width = 8 if precision == "fp64" else 4
    word = "eight" if precision == "fp64" else "four"
    for call, error, text in [
        (lambda: artifact.update_target(y[:-1].tolist()), ValueError, ROWS_MISMATCH),
        (lambda: artifact.update_target(y.tolist() + [1.0]), ValueError, ROWS_MISMATCH),
        (lambda: artifact.update_target([]), ValueError, ROWS_MISMATCH),
        (lambda: artifact.update_target_buffer(b"\0" * (width * 80 - 1)), ValueError,
         INVALID + f"target byte length is not divisible by {word}"),
        (lambda: artifact.update_target_buffer(b"\0" * (width * 79)), ValueError, ROWS_MISMATCH),
        (lambda: artifact.update_target_buffer(bytearray(width * 80)), TypeError, None),
        (lambda: artifact.update_target("x" * 80), TypeError, None),
        (lambda: artifact.update_target([1.0] * 79 + ["y"]), TypeError, None),
        (lambda: artifact.update_target(None), TypeError, None),
        (lambda: artifact.update_target(), TypeError, None),
    ]:
        got = message(error, call)
        if text is not None:
            assert got == text
        assert contents(artifact.analyze()) == before


def test_seven_bytes_on_fp32():
    artifact = compile_rows({"precision": "fp32", **NO_SIGNIFICANCE}, *dataset(rows=30, cols=3))
    assert message(ValueError, artifact.update_target_buffer, b"1234567") == \
        INVALID + "target byte length is not divisible by four"


def test_closed_artifact_refuses_every_method():
    x, y = dataset(rows=60, cols=4)
    artifact = compile_buffers(NO_SIGNIFICANCE, x, y)
    artifact.analyze()
    assert artifact.close() is None
    assert artifact.close() is None
    assert artifact.closed is True
    assert message(ValueError, artifact.analyze) == INVALID + CLOSED
    assert message(ValueError, artifact.update_target, y.tolist()) == CLOSED
    assert message(ValueError, artifact.update_target_buffer, packed({}, y)) == CLOSED
    assert message(ValueError, artifact.reseed, 3) == CLOSED
    # The closed check of reseed comes before the seed is converted; the buffer is decoded
    # before the target replacement looks at the artifact.
    assert message(ValueError, artifact.reseed, "not a seed") == CLOSED
    assert message(ValueError, artifact.update_target_buffer, b"1234567") == \
        INVALID + "target byte length is not divisible by four"
    assert (artifact.rows, artifact.cols, artifact.metric_ids) == (60, 4, [1, 2, 3, 4])
    assert counters(artifact) == (0, 0, 0)


def test_reports_outlive_their_artifact():
    x, y = dataset(rows=60, cols=4)
    artifact = compile_rows(NO_SIGNIFICANCE, x, y)
    report = artifact.analyze()
    expected = contents(report)
    artifact.close()
    del artifact
    gc.collect()
    assert contents(report) == expected


# ---- threads and re-entrance ------------------------------------------------------------

def test_artifact_is_bound_to_its_thread():
    artifact = compile_rows(NO_SIGNIFICANCE, *dataset(rows=40, cols=3))
    errors = []

    def elsewhere():
        for use in (artifact.analyze, artifact.close, lambda: artifact.reseed(1),
                    lambda: artifact.rows):
            try:
                use()
            except RuntimeError as error:
                errors.append(str(error))

    thread = threading.Thread(target=elsewhere)
    thread.start()
    thread.join()
    assert len(errors) == 4
    assert all("thread" in e for e in errors)
    assert artifact.closed is False
    assert len(artifact.analyze()) == 3 + 3


class Callback:
    """A number whose conversion to float runs `action` first."""

    def __init__(self, value, action):
        self.value = value
        self.action = action

    def __float__(self):
        self.action()
        return self.value


@pytest.mark.parametrize("action", [
    lambda a, y: a.analyze(),
    lambda a, y: a.close(),
    lambda a, y: a.update_target(y),
    lambda a, y: a.update_target_buffer(packed({}, np.array(y))),
    lambda a, y: a.reseed(5),
])
def test_reentrant_calls_are_refused(action):
    x, y = dataset(rows=50, cols=4)
    artifact = compile_rows(NO_SIGNIFICANCE, x, y)
    before = contents(artifact.analyze())
    target = y.tolist()
    target[7] = Callback(target[7], lambda: action(artifact, y.tolist()))
    assert message(RuntimeError, artifact.update_target, target) == "already borrowed"
    assert artifact.closed is False
    assert contents(artifact.analyze()) == before


def test_attributes_are_refused_while_a_method_runs():
    x, y = dataset(rows=50, cols=4)
    artifact = compile_rows(NO_SIGNIFICANCE, x, y)
    target = y.tolist()
    target[0] = Callback(target[0], lambda: artifact.max_arity)
    assert message(RuntimeError, artifact.update_target, target) == "already mutably borrowed"


def test_reseed_seed_callbacks_are_refused():
    artifact = compile_rows(SEEDED, *dataset(rows=50))

    class Seed:
        def __index__(self):
            artifact.close()
            return 4

    assert message(RuntimeError, artifact.reseed, Seed()) == "already borrowed"
    assert artifact.closed is False


@pytest.mark.parametrize("mutation", [
    lambda items: items.clear(),
    lambda items: items.extend([0.0] * 10_000),
    lambda items: items.__setitem__(slice(None), [object()] * len(items)),
])
def test_targets_mutated_while_converted(mutation):
    x, y = dataset(rows=50, cols=4)
    artifact = compile_rows(NO_SIGNIFICANCE, x, y)
    target = y.tolist()
    expected = list(target)

    target[10] = Callback(target[10], lambda: mutation(target))
    # The values the call was given are the ones converted, whatever the list becomes.
    artifact.update_target(target)
    same_report(artifact.analyze(), run_rows(NO_SIGNIFICANCE, x, np.array(expected)))


def test_ctrl_c_stops_an_analysis_and_keeps_the_artifact():
    x, y = dataset(rows=4000, cols=400, seed=9)
    artifact = compile_buffers({"precision": "fp64", "budget": {"top_features_for_higher_k": 400},
                                **NO_SIGNIFICANCE}, x, y)

    with pytest.raises(KeyboardInterrupt), ctrl_c_after(0.05):
        artifact.analyze()
    assert artifact.closed is False
    assert artifact.max_arity == 2


# ---- nothing is kept ------------------------------------------------------------------

def test_compile_update_analyze_close_cycles_keep_nothing():
    # 48 KiB of packed features and 300 result rows per cycle make a leak show.
    x, y = dataset(rows=500, cols=24, seed=2)
    config = {"metric_names": ["pearson", "spearman"], **NO_SIGNIFICANCE}
    features = packed(config, x)
    targets = [packed(config, y), packed(config, np.roll(y, 1))]

    def cycle(i):
        artifact = korvex_py.compile_continuous_buffers(config, features, targets[0], rows=500,
                                                        cols=24)
        artifact.update_target_buffer(targets[1])
        assert len(artifact.analyze()) == 24 + 276
        for bad in (lambda: artifact.update_target_buffer(b"123"),
                    lambda: artifact.update_target(y[:-1].tolist())):
            try:
                bad()
            except ValueError:
                pass
        if i % 2:
            artifact.close()  # else dropping the object releases the state

    for i in range(50):
        cycle(i)
    gc.collect()
    before = resident_bytes()
    for i in range(1000):
        cycle(i)
    gc.collect()
    if UNDER_ASAN:
        pytest.skip("the address sanitizer's quarantine holds freed memory, so RSS cannot tell")
    grown_mib = (resident_bytes() - before) / 2**20
    assert grown_mib < 8, f"resident memory grew by {grown_mib:.1f} MiB"
