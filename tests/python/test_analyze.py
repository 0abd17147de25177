import gc
import inspect
import itertools
import os
import subprocess
import sys

import numpy as np
import pyarrow as pa
import pytest

import korvex_py
from runs import no_gpu_payloads  # noqa: F401 (autouse fixture)
from runs import (NO_SIGNIFICANCE, UNDER_ASAN, UNDER_LSAN, ClearsItsList, contents,
                  resident_bytes, run_buffers, run_flat, run_rows)

INVALID = "invalid v1 boundary input: "
PRECISION = "precision must be one of: fp32, mixed, fp64"
FOOTPRINT = ('v1 orchestrator error: Unsupported("continuous plan device footprint exceeds '
             'budget.vram_budget_mb")')
FUNCTIONS = ("analyze_continuous", "analyze_continuous_rows", "analyze_continuous_buffers",
             "analyze_continuous_cpu", "analyze_continuous_arrow")


def dataset(rows=300, cols=6, seed=3):
    """Features with signal in column 0 and a pair 1 x 2 (with some marginal signal); the
    rest is noise. float64."""
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((rows, cols))
    y = 0.5 * x[:, 0] + 0.3 * (x[:, 1] + x[:, 2]) + x[:, 1] * x[:, 2] \
        + 0.3 * rng.standard_normal(rows)
    return x, y


def as_f32(values):
    return np.asarray(values, dtype=np.float32)


def value_error(fn, *args, **kwargs):
    with pytest.raises(ValueError) as info:
        fn(*args, **kwargs)
    assert type(info.value) is ValueError
    return info.value.args[0]


def arrow_inputs(x, y, dtype=pa.float32()):
    features = pa.table({f"x{c}": pa.array(x[:, c], type=dtype) for c in range(x.shape[1])})
    return features, pa.table({"y": pa.array(y, type=dtype)})


# ---- signatures and registration -----------------------------------------------------

@pytest.mark.parametrize(("name", "signature"), [
    ("analyze_continuous", "(config, features, target, *, rows, cols)"),
    ("analyze_continuous_rows", "(config, features, target)"),
    ("analyze_continuous_buffers", "(config, features, target, *, rows, cols)"),
    ("analyze_continuous_cpu", '(features, target, max_arity=2, max_combinations_per_k=5000, '
                               'metric_ids=None, *, precision="mixed")'),
    ("analyze_continuous_arrow", '(features, target, *, precision="mixed", max_arity=2, '
                                 'max_combinations_per_k=5000, metric_ids=None)'),
])
def test_text_signatures(name, signature):
    fn = getattr(korvex_py, name)
    assert fn.__text_signature__ == signature
    assert fn.__doc__ and "ContinuousReport" in fn.__doc__
    assert str(inspect.signature(fn)) == signature.replace('"mixed"', "'mixed'")


def test_functions_follow_the_classes_and_precede_native_version():
    names = list(vars(korvex_py))
    order = ["BOUNDARY_NAME", "ContinuousReport", *FUNCTIONS, "native_version"]
    assert [names.index(n) for n in order] == sorted(names.index(n) for n in order)


# ---- argument extraction -----------------------------------------------------------

X, Y = dataset(rows=40, cols=3)
FLAT = (X.ravel().tolist(), Y.tolist())
NESTED = (X.tolist(), Y.tolist())
PACKED = (as_f32(X).tobytes(), as_f32(Y).tobytes())


@pytest.mark.parametrize(("call", "error"), [
    (lambda: korvex_py.analyze_continuous([], *FLAT, rows=40, cols=3), TypeError),
    (lambda: korvex_py.analyze_continuous_rows([("precision", "fp32")], *NESTED), TypeError),
    (lambda: korvex_py.analyze_continuous_buffers([], *PACKED, rows=40, cols=3), TypeError),
    (lambda: korvex_py.analyze_continuous({}, *FLAT, rows=40), TypeError),
    (lambda: korvex_py.analyze_continuous({}, *FLAT, 40, 3), TypeError),
    (lambda: korvex_py.analyze_continuous({}, *FLAT, rows=-1, cols=3), OverflowError),
    (lambda: korvex_py.analyze_continuous({}, *FLAT, rows=2**64, cols=3), OverflowError),
    (lambda: korvex_py.analyze_continuous({}, *FLAT, rows=40, cols=2**32), OverflowError),
    (lambda: korvex_py.analyze_continuous({}, *FLAT, rows=40.0, cols=3), TypeError),
    (lambda: korvex_py.analyze_continuous({}, *FLAT, rows="40", cols=3), TypeError),
    (lambda: korvex_py.analyze_continuous_buffers({}, bytearray(PACKED[0]), PACKED[1], rows=40,
                                                  cols=3), TypeError),
    (lambda: korvex_py.analyze_continuous_buffers({}, PACKED[0], bytearray(PACKED[1]), rows=40,
                                                  cols=3), TypeError),
    (lambda: korvex_py.analyze_continuous_buffers({}, memoryview(PACKED[0]), PACKED[1], rows=40,
                                                  cols=3), TypeError),
    (lambda: korvex_py.analyze_continuous_cpu(*NESTED, max_arity=-1), OverflowError),
    (lambda: korvex_py.analyze_continuous_cpu(*NESTED, max_combinations_per_k=2**64),
     OverflowError),
    (lambda: korvex_py.analyze_continuous_cpu(*NESTED, metric_ids="pearson"), TypeError),
    (lambda: korvex_py.analyze_continuous_cpu(*NESTED, metric_ids=[1, -4]), OverflowError),
    (lambda: korvex_py.analyze_continuous_cpu(*NESTED, metric_ids=[1.0]), TypeError),
    (lambda: korvex_py.analyze_continuous_cpu(*NESTED, precision=64), TypeError),
    (lambda: korvex_py.analyze_continuous_cpu(*NESTED, 2, 5000, None, "fp64"), TypeError),
    (lambda: korvex_py.analyze_continuous_arrow(*NESTED, "fp64"), TypeError),
])
def test_argument_errors_are_host_errors(call, error):
    with pytest.raises(error) as info:
        call()
    assert type(info.value) is error


def test_shape_arguments_are_converted_before_anything_else():
    # A bad configuration, bad features and a bad target all wait for rows and cols.
    for rows, cols, error in [(-1, 3, OverflowError), (40, -3, OverflowError),
                              (40, "3", TypeError)]:
        for fn, features, target in [(korvex_py.analyze_continuous, None, "no target"),
                                     (korvex_py.analyze_continuous_buffers, b"\0", b"")]:
            with pytest.raises(error) as info:
                fn({"precision": "double", "mi_bins": 1}, features, target, rows=rows, cols=cols)
            assert type(info.value) is error
            assert ("'rows'" if rows == -1 else "'cols'") in str(info.value)


def test_convenience_arguments_are_converted_in_their_order():
    # analyze_continuous_cpu reads max_arity before precision; the Arrow twin the reverse.
    with pytest.raises(OverflowError):
        korvex_py.analyze_continuous_cpu(*NESTED, max_arity=-1, precision=64)
    with pytest.raises(TypeError):
        korvex_py.analyze_continuous_arrow(*NESTED, precision=64, max_arity=-1)
    with pytest.raises(OverflowError, match="'max_arity'"):
        korvex_py.analyze_continuous_cpu(*NESTED, max_arity=-1, metric_ids="pearson")


def test_arrow_precision_is_checked_before_either_input_is_touched():
    class Untouchable:
        def __arrow_c_stream__(self, requested_schema=None):
            raise AssertionError("touched")

    assert value_error(korvex_py.analyze_continuous_arrow, Untouchable(), Untouchable(),
                       precision="double") == PRECISION
    with pytest.raises(AssertionError, match="touched"):
        korvex_py.analyze_continuous_arrow(Untouchable(), Untouchable(), precision="fp32")


# ---- configuration and precision -----------------------------------------------------

def test_precision_refusal_is_bare_for_the_convenience_functions_only():
    x, y = dataset(rows=30, cols=3)
    assert value_error(korvex_py.analyze_continuous_cpu, x.tolist(), y.tolist(),
                       precision="double") == PRECISION
    assert value_error(run_rows, {"precision": "double"}, x, y) == INVALID + PRECISION


@pytest.mark.parametrize(("kwargs", "message"), [
    ({"max_arity": 0}, INVALID + "max_comb_size must be greater than zero"),
    ({"max_arity": 6}, INVALID + "max_comb_size must be at most 5"),
    ({"max_arity": 8}, INVALID + "max_comb_size must be at most 5"),
    ({"max_combinations_per_k": 0}, INVALID + "max_combinations_per_k must be greater than zero"),
    ({"metric_ids": [5]}, INVALID + "unknown metric id 5"),
    ({"metric_ids": [1, 0]}, INVALID + "unknown metric id 0"),
    ({"max_arity": 0, "max_combinations_per_k": 0}, INVALID + "max_comb_size must be greater "
                                                              "than zero"),
])
def test_fixed_configuration_refusals(kwargs, message):
    x, y = dataset(rows=30, cols=3)
    assert value_error(korvex_py.analyze_continuous_cpu, x.tolist(), y.tolist(), **kwargs) == message
    features, target = arrow_inputs(x, y)
    assert value_error(korvex_py.analyze_continuous_arrow, features, target, **kwargs) == message


def test_decoding_errors_come_before_the_fixed_configuration():
    assert value_error(korvex_py.analyze_continuous_cpu, [[1.0, 2.0], [3.0]], [1.0, 2.0],
                       max_arity=0) == INVALID + "X row 1 has length 1; expected 2"


def test_precision_names_are_trimmed_and_lower_cased():
    x, y = dataset(rows=60, cols=4)
    report = korvex_py.analyze_continuous_cpu(x.tolist(), y.tolist(), precision=" FP64 ")
    assert report.precision == "fp64"
    assert report.metric_values(0).typecode == "d"
    assert contents(report) == contents(
        korvex_py.analyze_continuous_cpu(x.tolist(), y.tolist(), precision="fp64"))
    assert korvex_py.analyze_continuous_cpu(x.tolist(), y.tolist(),
                                            precision="fp32").metric_values(0).typecode == "f"


def test_empty_metric_ids_score_pearson_and_r2():
    x, y = dataset(rows=60, cols=4)
    default = korvex_py.analyze_continuous_cpu(x.tolist(), y.tolist())
    empty = korvex_py.analyze_continuous_cpu(x.tolist(), y.tolist(), metric_ids=[])
    assert default.metric_ids == [1, 4]
    assert contents(empty) == contents(default)
    features, target = arrow_inputs(x, y)
    assert korvex_py.analyze_continuous_arrow(features, target, metric_ids=[]).metric_ids == [1, 4]


def test_convenience_reports_are_core_without_significance_and_repeatable():
    x, y = dataset(rows=80, cols=5)
    first = korvex_py.analyze_continuous_cpu(x.tolist(), y.tolist(), 3, 7, [2, 3])
    assert not first.has_significance()
    assert first.significance_rows() == []
    assert first.selected_backend == "core"
    assert first.backend_name == "v1-tova-cpu"
    assert first.max_arity == 3
    for _ in range(3):
        assert contents(korvex_py.analyze_continuous_cpu(x.tolist(), y.tolist(), 3, 7,
                                                         [2, 3])) == contents(first)
    features, target = arrow_inputs(x, y)
    arrow = korvex_py.analyze_continuous_arrow(features, target, max_arity=3,
                                               max_combinations_per_k=7, metric_ids=[2, 3])
    assert contents(arrow) == contents(first)
    assert contents(korvex_py.analyze_continuous_arrow(
        features, target, max_arity=3, max_combinations_per_k=7, metric_ids=[2, 3])) \
        == contents(arrow)


# ---- routing into the driver ---------------------------------------------------------

@pytest.mark.parametrize("precision", ["fp32", "mixed", "fp64"])
def test_every_input_form_reaches_the_same_run(precision):
    x, y = dataset(rows=120, cols=5)
    config = {"precision": precision, **NO_SIGNIFICANCE}
    reports = [run(config, x, y) for run in (run_flat, run_rows, run_buffers)]
    assert contents(reports[1]) == contents(reports[0])
    assert contents(reports[2]) == contents(reports[0])
    if precision == "fp64":
        features, target = arrow_inputs(x, y, pa.float64())
    else:
        features, target = arrow_inputs(x, y)
    arrow = korvex_py.analyze_continuous_arrow(features, target, precision=precision,
                                               metric_ids=[1, 2, 3, 4])
    cpu = korvex_py.analyze_continuous_cpu(x.tolist(), y.tolist(), precision=precision,
                                           metric_ids=[1, 2, 3, 4])
    assert contents(arrow) == contents(cpu)


def test_screened_report_structure():
    x, y = dataset(rows=300, cols=6)
    config = {"precision": "fp64", "metric_names": ["pearson", "r2"],
              "budget": {"top_features_for_higher_k": 3}, **NO_SIGNIFICANCE}
    report = run_rows(config, x, y)
    # Six unary rows, then the three pairs of the three strongest features.
    assert len(report) == 9
    assert report.max_arity == 2
    assert [report.candidate_id(i) for i in range(9)] == list(range(9))
    assert sorted(report.combo(i)[0] for i in range(6)) == list(range(6))
    assert all(len(report.combo(i)) == 1 for i in range(6))
    pairs = [tuple(report.combo(i)) for i in range(6, 9)]
    strongest = set()
    for i in sorted(range(6), key=lambda i: -abs(report.metric_values(i)[0]))[:3]:
        strongest.add(report.combo(i)[0])
    assert {frozenset(p) for p in pairs} == {frozenset(p)
                                             for p in itertools.combinations(strongest, 2)}
    # Scores against NumPy: Pearson of the column (unary) or of the centred product.
    for i in range(len(report)):
        combo = report.combo(i)
        signal = np.prod([x[:, c] - x[:, c].mean() for c in combo], axis=0) \
            if len(combo) > 1 else x[:, combo[0]]
        pearson = np.corrcoef(signal, y)[0, 1]
        assert report.metric_values(i)[0] == pytest.approx(pearson, rel=1e-9, abs=1e-12)
        assert report.metric_values(i)[1] == pytest.approx(pearson ** 2, rel=1e-9, abs=1e-12)
    # The planted pair is the strongest candidate.
    assert set(report.combo(report.ranked_indices()[0])) == {1, 2}
    assert report.interaction_diagnostics_available
    assert report.interaction_diagnostics == [(0, False)] * 9


def test_default_configuration_gives_significance():
    x, y = dataset(rows=100, cols=4)
    report = run_rows({"backend": "core"}, x, y)
    assert report.metric_ids == [1, 2, 3, 4]
    assert report.precision == "mixed"
    assert report.mi_accumulation_dtype == "float64"
    assert report.has_significance()
    assert len(report) == 4 + 6


# ---- driver edge cases --------------------------------------------------------------

@pytest.mark.parametrize("run", [run_flat, run_buffers])
def test_zero_rows_are_refused_before_any_backend(run):
    config = {"backend": "cuda", "budget": {"vram_budget_mb": 1}}
    x = np.zeros((0, 3))
    assert value_error(run, config, x, np.zeros(0)) == INVALID + "rows and cols must both be nonzero"


@pytest.mark.parametrize(("backend", "variable"), [
    ("cuda", "KORVEX_CUDA_V1_LIB"), ("rocm", "KORVEX_ROCM_V1_LIB"), ("hip", "KORVEX_ROCM_V1_LIB"),
])
def test_gpu_backends_need_their_payload(monkeypatch, backend, variable):
    x, y = dataset(rows=50, cols=4)
    config = {"backend": backend, **NO_SIGNIFICANCE}
    assert value_error(run_rows, config, x, y) == f"v1 GPU boundary error: {variable} is not set"
    monkeypatch.setenv(variable, "/nonexistent/libpayload.so")
    assert value_error(run_rows, config, x, y) == (
        "v1 GPU boundary error: failed to load /nonexistent/libpayload.so: "
        "/nonexistent/libpayload.so: cannot open shared object file: No such file or directory")
    assert len(run_rows({**config, "backend": "core"}, x, y)) == 4 + 6


def test_metal_payload_variable():
    x, y = dataset(rows=50, cols=4)
    assert value_error(run_rows, {"backend": "metal", "precision": "fp32"}, x, y) == \
        "v1 GPU boundary error: KORVEX_METAL_V1_LIB is not set"


def test_gpu_device_budget_is_checked_before_the_payload(monkeypatch):
    x, y = dataset(rows=2000, cols=300)
    packed = (as_f32(x).tobytes(), as_f32(y).tobytes())
    monkeypatch.setenv("KORVEX_CUDA_V1_LIB", "/nonexistent/libpayload.so")
    for backend in ("cuda", "rocm"):
        config = {"backend": backend, "budget": {"vram_budget_mb": 1}}
        assert value_error(korvex_py.analyze_continuous_buffers, config, *packed, rows=2000,
                           cols=300) == FOOTPRINT
    monkeypatch.delenv("KORVEX_CUDA_V1_LIB")
    assert value_error(korvex_py.analyze_continuous_buffers,
                       {"backend": "cuda", "budget": {"vram_budget_mb": 0}}, *packed, rows=2000,
                       cols=300) == "v1 GPU boundary error: KORVEX_CUDA_V1_LIB is not set"


def test_no_feature_candidates_give_an_empty_report():
    x, y = dataset(rows=50, cols=4)
    config = {"metric_names": ["spearman", "mutual_info"],
              "budget": {"max_feature_candidate": 0, "max_comb_size": 3}}
    report = run_rows(config, x, y)
    assert len(report) == 0
    assert report.max_arity == 1
    assert report.metric_ids == [2, 3]
    assert not report.has_significance()
    assert report.interaction_diagnostics == []
    assert report.interaction_overflow_candidate_count == 0


def test_overflowing_products_show_in_the_diagnostics():
    rows = 64
    big = np.where(np.arange(rows) % 2 == 0, 1e20, -1e20)
    x = np.column_stack([big, -big, np.arange(rows, dtype=float)])
    y = np.arange(rows, dtype=float) % 5
    report = run_rows({"precision": "fp32", **NO_SIGNIFICANCE}, x, y)
    overflowing = {tuple(sorted(report.combo(i))) for i in range(len(report))
                   if report.interaction_diagnostic(i)[0] == rows}
    assert overflowing == {(0, 1)}
    assert report.interaction_overflow_candidate_count == 1
    assert report.interaction_overflow_max_rows == rows


# ---- nothing is kept ------------------------------------------------------------------

def successful_and_failing_calls():
    # A wide input makes every leaked input or report show: 200 KiB of packed features and,
    # for the successful buffer run, 1275 result rows.
    x, y = dataset(rows=1000, cols=50)
    packed = (as_f32(x).tobytes(), as_f32(y).tobytes())
    small_x, small_y = dataset(rows=100, cols=6)
    nested = (small_x.tolist(), small_y.tolist())
    features, target = arrow_inputs(small_x, small_y)
    pearson = {"metric_names": ["pearson"], **NO_SIGNIFICANCE}
    resized = small_x.tolist()
    resized[50].append(ClearsItsList(resized))
    return [
        lambda: korvex_py.analyze_continuous_buffers(pearson, *packed, rows=1000, cols=50),
        lambda: korvex_py.analyze_continuous_buffers(pearson, *packed, rows=1001, cols=50),
        lambda: korvex_py.analyze_continuous_buffers({"backend": "cuda"}, *packed, rows=1000,
                                                     cols=50),
        lambda: korvex_py.analyze_continuous_buffers({"metric_names": ["cov"]}, *packed,
                                                     rows=1000, cols=50),
        lambda: korvex_py.analyze_continuous_rows(pearson, *nested),
        lambda: korvex_py.analyze_continuous_cpu(*nested, max_arity=3),
        lambda: korvex_py.analyze_continuous_cpu(*nested, max_arity=0),
        lambda: korvex_py.analyze_continuous_cpu(*nested, max_arity=6),
        lambda: korvex_py.analyze_continuous_cpu(nested[0], nested[1][:-1]),
        lambda: korvex_py.analyze_continuous_cpu(resized, nested[1]),
        lambda: korvex_py.analyze_continuous_cpu(*nested, precision="\ud800"),
        lambda: korvex_py.analyze_continuous_arrow(features, target, metric_ids=[1, 2, 3]),
        lambda: korvex_py.analyze_continuous_arrow(features, target, precision="fp64"),
        lambda: korvex_py.analyze_continuous({}, *nested, rows=-1, cols=6),
    ]


def call_each(calls):
    for call in calls:
        try:
            call()
        except (ValueError, TypeError, OverflowError, UnicodeEncodeError):
            pass


def test_failed_and_repeated_calls_keep_nothing():
    calls = successful_and_failing_calls()
    for _ in range(20):
        call_each(calls)
    gc.collect()
    before = resident_bytes()
    for _ in range(300):
        call_each(calls)
    gc.collect()
    if UNDER_ASAN:
        pytest.skip("the address sanitizer's quarantine holds freed memory, so RSS cannot tell")
    grown_mib = (resident_bytes() - before) / 2**20
    assert grown_mib < 8, f"resident memory grew by {grown_mib:.1f} MiB"


LEAK_CHECK = """
import ctypes, gc, sys
sys.path.insert(0, sys.argv[1])
from test_analyze import call_each, successful_and_failing_calls
call_each(successful_and_failing_calls())
gc.collect()
sys.exit(ctypes.CDLL(None).__lsan_do_recoverable_leak_check())
"""


@pytest.mark.skipif(not UNDER_LSAN, reason="needs the sanitizer build's LeakSanitizer")
def test_failed_and_repeated_calls_leak_nothing():
    # Memory that nothing references any more after the calls, as LeakSanitizer's scan finds
    # it. In a fresh interpreter whose stack is shallow when it checks (the scan cannot see the
    # interpreter's frame stack, mapped memory, so objects that only the test runner's deep
    # stack refers to would look leaked) and whose objects all live in malloc'd memory.
    child = subprocess.run([sys.executable, "-c", LEAK_CHECK, os.path.dirname(__file__)],
                           capture_output=True, text=True, timeout=600,
                           env={**os.environ, "PYTHONMALLOC": "malloc"})
    assert child.returncode == 0, child.stderr[-4000:]


# ---- argument errors keep their exception ------------------------------------------------

class TwoFieldError(Exception):
    def __init__(self, code, detail):
        super().__init__(code, detail)


class RaisesOnIndex:
    def __init__(self, error):
        self.error = error

    def __index__(self):
        raise self.error


def test_argument_errors_keep_the_exception_object():
    x, y = dataset(rows=30, cols=3)
    for entry, args in [(korvex_py.analyze_continuous_cpu, (x.tolist(), y.tolist())),
                        (korvex_py.analyze_continuous_arrow, arrow_inputs(x, y))]:
        name = entry.__name__
        # Its text comes from five fields, not from one message.
        with pytest.raises(UnicodeEncodeError) as info:
            entry(*args, precision="\ud800")
        error = info.value
        assert (error.encoding, error.object, error.start, error.end, error.reason) == (
            "utf-8", "\ud800", 0, 1, "surrogates not allowed")
        assert error.__notes__ == [f"{name}() argument 'precision'"]

        raised = TwoFieldError(7, "from __index__")
        with pytest.raises(TwoFieldError) as info:
            entry(*args, max_arity=RaisesOnIndex(raised))
        assert info.value is raised and info.value.args == (7, "from __index__")

        # A one-message error keeps its object and gets the argument's name in front.
        raised = OverflowError("too big")
        with pytest.raises(OverflowError) as info:
            entry(*args, max_combinations_per_k=RaisesOnIndex(raised))
        assert info.value is raised
        assert info.value.args == (f"{name}() argument 'max_combinations_per_k': too big",)
