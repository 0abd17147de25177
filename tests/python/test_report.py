import array
import inspect
import random

import numpy as np
import pytest

import korvex_py
import _korvex_testing as kt
import reference as ref

INDEX = "continuous report index out of range"
BATCH_START = "continuous report batch start is out of range"
DIAG_INDEX = "interaction diagnostic index out of range"
DIAG_BATCH_START = "interaction diagnostic batch start is out of range"
METRIC_INDEX = "metric_index is out of range"
SUBSET = "ranked subset indices must be unique and in range"
NAN = float("nan")
INF = float("inf")


def stored(profile, value):
    """A score as the report's table holds it: rounded to 32 bits for fp32."""
    with np.errstate(over="ignore"):
        return float(np.float32(value)) if profile == "fp32" else float(value)


def make(profile="mixed", metric_ids=(1, 2, 3, 4), max_arity=2, rows=None, **kwargs):
    """A report over `rows`, a list of (combo, scores, candidate id)."""
    rows = rows if rows is not None else [([0], [0.5, -0.25, 0.125, 0.75], 4)]
    return kt.make_report(
        profile, list(metric_ids), max_arity,
        [combo for combo, _, _ in rows], [scores for _, scores, _ in rows],
        [cid for _, _, cid in rows], **kwargs)


def value_error(fn, *args, **kwargs):
    with pytest.raises(ValueError) as info:
        fn(*args, **kwargs)
    assert type(info.value) is ValueError
    return info.value.args


# ---- attributes ----------------------------------------------------------------

GPU = {2: ("v1-cuda-cabi", "cuda"), 3: ("v1-rocm-cabi", "rocm"), 4: ("v1-metal-cabi", "metal")}


@pytest.mark.parametrize("profile", ref.PROFILE_NAMES)
@pytest.mark.parametrize("kind", [1, 2, 3, 4, 0, 9])
def test_attributes_for_every_profile_and_backend_kind(profile, kind):
    report = kt.make_report(profile, [3, 1], 3, [[2, 0]], [[0.1, 0.2]], [1], rows=1000, cols=17,
                            backend_kind=kind, graph_replayed=kind == 2)
    wide = profile != "fp32"
    name, device = GPU.get(kind, ("v1-tova-cpu", None))
    expected = {
        "rows": 1000,
        "cols": 17,
        "max_arity": 3,
        "metric_ids": [3, 1],
        "backend_kind": kind,
        "graph_replayed": kind == 2,
        "backend_name": name,
        "device": device or "cpu",
        "is_gpu": device is not None,
        "selected_backend": device or "core",
        "execution_placement": "korvex_cpu" if kind == 1 else device or "core",
        "precision": profile,
        "storage_dtype": "float64" if profile == "fp64" else "float32",
        "interaction_arithmetic": "float64" if profile == "fp64" else "float32",
        "result_dtype": "float64" if wide else "float32",
        "mi_accumulation_dtype": "float64" if wide else "float32",
        "interaction_diagnostics_available": False,
        "interaction_diagnostics": None,
        "interaction_overflow_candidate_count": 0,
        "interaction_overflow_max_rows": 0,
    }
    actual = {attr: getattr(report, attr) for attr in expected}
    assert actual == expected
    for attr, value in expected.items():
        assert type(actual[attr]) is type(value), attr


def test_core_report_names():
    report = make(backend_kind=1)
    assert (report.device, report.selected_backend, report.execution_placement,
            report.backend_name) == ("cpu", "core", "korvex_cpu", "v1-tova-cpu")


def test_large_shape_attributes_are_exact():
    report = kt.make_report("fp64", [4], 5, [], [], [], rows=2**64 - 1, cols=2**32 - 1)
    assert (report.rows, report.cols, report.max_arity) == (2**64 - 1, 2**32 - 1, 5)


# ---- rows ------------------------------------------------------------------------

ROWS = [
    ([4], [0.5, -0.25, 0.1, 0.3], 10),
    ([3, 1], [-0.9, 0.4, 0.2, 1e-8], 11),
    ([0, 2], [NAN, INF, -INF, 0.7], 2**64 - 1),
]


@pytest.mark.parametrize("profile", ref.PROFILE_NAMES)
def test_row_accessors(profile):
    report = make(profile, max_arity=2, rows=ROWS)
    typecode = "f" if profile == "fp32" else "d"
    assert len(report) == 3
    records = report.records()
    assert [type(r) for r in records] == [kt.ContinuousRecord] * 3
    batch = report.interaction_components_batch(0, 3)
    for i, (combo, scores, cid) in enumerate(ROWS):
        expected = [stored(profile, s) for s in scores]
        values = report.metric_values(i)
        assert type(values) is array.array and values.typecode == typecode
        assert np.array_equal(np.array(values.tolist()), np.array(expected), equal_nan=True)
        assert report.combo(i) == combo  # padding left out, slot order kept
        assert report.candidate_id(i) == cid
        record = report.record(i)
        assert (record.combo, record.candidate_id) == (combo, cid)
        assert record.metrics.typecode == typecode
        assert np.array_equal(np.array(record.metrics.tolist()), np.array(expected),
                              equal_nan=True)
        assert (records[i].combo, records[i].candidate_id) == (combo, cid)
        for components in (report.interaction_components(i), batch[i]):
            assert type(components) is tuple and len(components) == 3
            assert components[0] == combo and components[2] == cid
            assert components[1].typecode == typecode
            assert np.array_equal(np.array(components[1].tolist()), np.array(expected),
                                  equal_nan=True)


def test_results_are_new_objects():
    report = make(rows=ROWS)
    first = report.combo(1)
    first.append(99)
    assert report.combo(1) == [3, 1]
    assert report.metric_values(0) is not report.metric_values(0)
    assert report.record(0) is not report.record(0)


def test_keyword_and_numpy_index_arguments():
    report = make(rows=ROWS)
    assert report.combo(index=1) == [3, 1]
    assert report.candidate_id(np.uint64(2)) == 2**64 - 1
    assert report.interaction_components_batch(start=1, limit=1)[0][0] == [3, 1]


@pytest.mark.parametrize("method", ["record", "combo", "metric_values", "candidate_id",
                                    "interaction_components"])
def test_index_out_of_range(method):
    report = make(rows=ROWS)
    for index in (3, 4, 2**64 - 1):
        assert value_error(getattr(report, method), index) == (INDEX,)
    assert value_error(getattr(make(rows=[]), method), 0) == (INDEX,)


@pytest.mark.parametrize(("start", "limit", "rows"), [
    (0, 0, []), (0, 2, [0, 1]), (1, 5, [1, 2]), (2, 2**64 - 1, [2]), (3, 1, []), (3, 0, []),
])
def test_components_batch_window(start, limit, rows):
    report = make(rows=ROWS)
    batch = report.interaction_components_batch(start, limit)
    assert [(c, cid) for c, _, cid in batch] == [(ROWS[r][0], ROWS[r][2]) for r in rows]


def test_components_batch_start_beyond_length():
    report = make(rows=ROWS)
    assert value_error(report.interaction_components_batch, 4, 0) == (BATCH_START,)
    assert value_error(report.interaction_components_batch, 2**64 - 1, 1) == (BATCH_START,)


def test_empty_report():
    report = make(rows=[], diagnostics=[])
    assert len(report) == 0
    assert report.records() == [] and report.ranked_indices() == []
    assert report.ranked_indices_subset([]) == []
    assert report.interaction_components_batch(0, 10) == []
    assert value_error(report.interaction_components_batch, 1, 10) == (BATCH_START,)
    assert value_error(report.record, 0) == (INDEX,)
    assert report.interaction_diagnostics_available is True
    assert report.interaction_diagnostics == []
    assert (report.interaction_overflow_candidate_count,
            report.interaction_overflow_max_rows) == (0, 0)


@pytest.mark.parametrize(("profile", "typecode"), [("fp32", "f"), ("mixed", "d"), ("fp64", "d")])
def test_metric_value_type_codes(profile, typecode):
    report = make(profile, rows=[([0], [1 / 3, 0.1, 1e-40, 3e38], 0)])
    values = report.metric_values(0)
    assert values.typecode == typecode
    expected = array.array(typecode, [1 / 3, 0.1, 1e-40, 3e38])
    assert values.tolist() == expected.tolist()


# ---- rank order ------------------------------------------------------------------

def test_pearson_magnitude_without_metric_index_sign_with_one():
    report = make(metric_ids=(1,), rows=[([0], [-0.9], 0), ([1], [0.5], 1)])
    assert report.ranked_indices() == [0, 1]
    assert report.ranked_indices(metric_index=0) == [1, 0]
    assert report.ranked_indices(metric_index=0, descending=False) == [0, 1]


def test_equal_values_break_by_candidate_id_in_both_directions():
    report = make(metric_ids=(3,), rows=[([0], [0.7], 12), ([1], [0.7], 5)])
    assert report.ranked_indices() == [1, 0]
    assert report.ranked_indices(descending=False) == [1, 0]
    # A full tie keeps row order.
    twins = make(metric_ids=(3,), rows=[([0], [0.7], 5), ([1], [0.7], 5), ([2], [0.1], 5)])
    assert twins.ranked_indices() == [0, 1, 2]
    assert twins.ranked_indices(descending=False) == [2, 0, 1]


def test_rows_without_value_are_left_out():
    report = make(metric_ids=(1, 2), rows=[([0], [NAN, NAN], 0), ([1], [0.2, INF], 1),
                                           ([2], [-INF, NAN], 2), ([3], [0.1, -0.3], 3)])
    assert report.ranked_indices() == [3, 1]
    assert report.ranked_indices(metric_index=1) == [3]
    assert report.ranked_indices_subset([0, 2]) == []
    assert report.ranked_indices_subset([0, 3, 2]) == [3]


def test_limits():
    report = make(metric_ids=(4,), rows=[([i], [v], i) for i, v in
                                         enumerate([0.1, 0.9, 0.5, 0.7, 0.3])])
    full = report.ranked_indices()
    assert full == [1, 3, 2, 4, 0]
    assert report.ranked_indices(limit=2) == full[:2]
    assert report.ranked_indices(limit=0) == []
    assert report.ranked_indices(limit=2**64 - 1) == full
    assert report.ranked_indices(metric_index=None, descending=True, limit=None) == full
    assert report.ranked_indices_subset((4, 0, 2), limit=2) == [2, 4]
    assert report.ranked_indices_subset(range(5), descending=False, limit=1) == [0]


def test_ranking_refusals():
    report = make(rows=ROWS)
    assert value_error(report.ranked_indices, metric_index=4) == (METRIC_INDEX,)
    assert value_error(report.ranked_indices, metric_index=2**64 - 1, limit=0) == (METRIC_INDEX,)
    assert value_error(report.ranked_indices_subset, [3, 3]) == (SUBSET,)
    assert value_error(report.ranked_indices_subset, [0, 0], limit=0) == (SUBSET,)
    assert value_error(report.ranked_indices_subset, [1, 3]) == (SUBSET,)
    # The metric index is checked first.
    assert value_error(report.ranked_indices_subset, [3, 3], metric_index=4) == (METRIC_INDEX,)
    assert report.ranked_indices_subset([]) == []
    assert report.ranked_indices_subset(np.array([1, 0])) == [1, 0]


def reference_rank(profile, metric_ids, rows, indices, metric_index, descending, limit):
    """sorted() with the rank value, then candidate id, then row index as the key."""
    stored_rows = [([stored(profile, s) for s in scores], cid) for _, scores, cid in rows]
    return ref.rank_order(metric_ids, stored_rows, indices, metric_index, descending, limit)


@pytest.mark.parametrize("profile", ref.PROFILE_NAMES)
def test_ranked_indices_against_python_sort(profile):
    rng = random.Random(20240611 + ref.PROFILE_NAMES.index(profile))
    pool = [0.0, -0.0, 0.25, -0.25, 0.5, -0.5, 1.0, NAN, INF, -INF, 1e-45, 3.4e38, -3.5e38]
    for _ in range(150):
        m = rng.randint(1, 4)
        metric_ids = [rng.randint(1, 4) for _ in range(m)]
        n = rng.randint(0, 30)
        rows = []
        for i in range(n):
            scores = [rng.choice(pool) if rng.random() < 0.4 else rng.uniform(-1, 1)
                      for _ in range(m)]
            rows.append(([i % 7], scores, rng.randint(0, 5)))
        report = make(profile, metric_ids=metric_ids, max_arity=1, rows=rows)
        subset = rng.sample(range(n), rng.randint(0, n))
        for metric_index in [None, *range(m)]:
            for descending in (True, False):
                for limit in (None, 0, 1, 3, n):
                    kwargs = {"metric_index": metric_index, "descending": descending,
                              "limit": limit}
                    assert report.ranked_indices(**kwargs) == reference_rank(
                        profile, metric_ids, rows, range(n), metric_index, descending, limit)
                    assert report.ranked_indices_subset(subset, **kwargs) == reference_rank(
                        profile, metric_ids, rows, subset, metric_index, descending, limit)


# ---- argument conversion ---------------------------------------------------------

@pytest.mark.parametrize(("call", "error"), [
    (lambda r: r.record(-1), OverflowError),
    (lambda r: r.record(2**64), OverflowError),
    (lambda r: r.record(1.0), TypeError),
    (lambda r: r.record("0"), TypeError),
    (lambda r: r.record(None), TypeError),
    (lambda r: r.record(), TypeError),
    (lambda r: r.record(0, 1), TypeError),
    (lambda r: r.combo(idx=0), TypeError),
    (lambda r: r.interaction_components_batch(-1, 1), OverflowError),
    (lambda r: r.interaction_components_batch(0, -1), OverflowError),
    (lambda r: r.interaction_components_batch(0), TypeError),
    (lambda r: r.ranked_indices(0), TypeError),
    (lambda r: r.ranked_indices(metric_index=-1), OverflowError),
    (lambda r: r.ranked_indices(metric_index=0.0), TypeError),
    (lambda r: r.ranked_indices(limit=-1), OverflowError),
    (lambda r: r.ranked_indices(descending=1), TypeError),
    (lambda r: r.ranked_indices(descending=None), TypeError),
    (lambda r: r.ranked_indices_subset("01"), TypeError),
    (lambda r: r.ranked_indices_subset(5), TypeError),
    (lambda r: r.ranked_indices_subset([0, -1]), OverflowError),
    (lambda r: r.ranked_indices_subset([0.5]), TypeError),
    (lambda r: r.ranked_indices_subset([0], 1), TypeError),
    (lambda r: r.decision_path_params(-1), OverflowError),
    (lambda r: r.interaction_diagnostic("x"), TypeError),
    (lambda r: r.interaction_diagnostics_batch(0, -5), OverflowError),
    (lambda r: r.records(1), TypeError),
    (lambda r: r.has_significance(True), TypeError),
])
def test_argument_errors_are_host_errors(call, error):
    with pytest.raises(error):
        call(make(rows=ROWS))


def test_conversion_errors_name_the_argument():
    report = make(rows=ROWS)
    with pytest.raises(OverflowError, match="argument 'index'"):
        report.record(-1)
    with pytest.raises(TypeError, match="argument 'limit'"):
        report.ranked_indices(limit="2")


def test_numpy_bool_is_a_bool():
    report = make(rows=ROWS)
    assert report.ranked_indices(descending=np.bool_(False)) == \
        report.ranked_indices(descending=False)


# ---- diagnostics -----------------------------------------------------------------

def test_diagnostics_available():
    diagnostics = [(0, False), (7, True), (3, False)]
    report = make(rows=ROWS, diagnostics=diagnostics)
    assert report.interaction_diagnostics_available is True
    assert report.interaction_diagnostics == diagnostics
    assert all(type(c) is int and type(f) is bool for c, f in report.interaction_diagnostics)
    assert [report.interaction_diagnostic(i) for i in range(3)] == diagnostics
    assert report.interaction_overflow_candidate_count == 2
    assert report.interaction_overflow_max_rows == 7
    assert report.interaction_diagnostics_batch(1, 5) == diagnostics[1:]
    assert report.interaction_diagnostics_batch(0, 2**64 - 1) == diagnostics
    assert report.interaction_diagnostics_batch(3, 1) == []
    assert value_error(report.interaction_diagnostic, 3) == (DIAG_INDEX,)
    assert value_error(report.interaction_diagnostics_batch, 4, 0) == (DIAG_BATCH_START,)


def test_diagnostics_unavailable():
    report = make(rows=ROWS)
    assert report.interaction_diagnostics_available is False
    assert report.interaction_diagnostics is None
    assert report.interaction_diagnostic(0) is None
    assert report.interaction_diagnostic(2**64 - 1) is None
    assert report.interaction_diagnostics_batch(99, 1) is None
    assert (report.interaction_overflow_candidate_count,
            report.interaction_overflow_max_rows) == (0, 0)


def test_diagnostics_without_overflow():
    report = make(rows=ROWS, diagnostics=[(0, True), (0, False), (0, True)])
    assert (report.interaction_overflow_candidate_count,
            report.interaction_overflow_max_rows) == (0, 0)
    big = make(rows=ROWS[:1], diagnostics=[(2**64 - 1, False)])
    assert big.interaction_overflow_max_rows == 2**64 - 1
    assert big.interaction_overflow_candidate_count == 1


# ---- significance ----------------------------------------------------------------

@pytest.mark.parametrize("profile", ref.PROFILE_NAMES)
def test_significance_accessors(profile):
    entries = [(2, [0.01, 1 / 3, NAN, 1.0], [0.5, -0.2, 0.1, 0.3], [0.0, 0.1, 0.2, 0.3]),
               (0, [0.5, 0.25, 0.125, 1.0], [0.1, 0.2, 0.3, 0.4], [1e-9, 2e-9, 3e-9, 4e-9])]
    report = make(profile, rows=ROWS, significance=entries)
    typecode = "f" if profile == "fp32" else "d"
    assert report.has_significance() is True
    assert report.significance_rows() == [2, 0]
    for method, position in (("significance_pvalues", 1), ("significance_means", 2),
                             ("significance_stds", 3)):
        arrays = getattr(report, method)()
        assert type(arrays) is list and len(arrays) == 2
        for got, entry in zip(arrays, entries):
            assert type(got) is array.array and got.typecode == typecode
            assert np.array_equal(np.array(got.tolist()),
                                  np.array(array.array(typecode, entry[position]).tolist()),
                                  equal_nan=True)


def test_no_significance():
    report = make(rows=ROWS)
    assert report.has_significance() is False
    assert report.significance_rows() == []
    assert report.significance_pvalues() == []
    assert report.significance_means() == []
    assert report.significance_stds() == []


def test_has_significance_docstring():
    doc = korvex_py.ContinuousReport.has_significance.__doc__
    for phrase in ("permutation/stability", "significance_rows()", "metric_ids", "empty",
                   "GPU reports", "convenience entry points", "permutation_tests"):
        assert phrase in doc


# ---- decision paths --------------------------------------------------------------

@pytest.mark.parametrize(("profile", "typecode"), [("fp32", "f"), ("mixed", "f"), ("fp64", "d")])
def test_decision_path_params(profile, typecode):
    paths = [(5, [1, 2], [-1, 1], [2.5, 0.1], 0.75, 12, 3),
             (6, [0], [1], [-1 / 3], -0.5, 4, 0)]
    report = make(profile, rows=ROWS, decision_paths=paths)
    params = report.decision_path_params(6)
    assert list(params) == ["kind", "features", "thresholds", "signs", "gain", "support",
                            "round_id"]
    assert params["kind"] == "decision_path"
    assert params["features"] == [0] and params["signs"] == [1]
    assert params["thresholds"].typecode == typecode
    assert params["thresholds"].tolist() == array.array(typecode, [-1 / 3]).tolist()
    assert (params["gain"], params["support"], params["round_id"]) == (-0.5, 4, 0)
    assert report.decision_path_params(feature_index=5)["signs"] == [-1, 1]
    assert report.decision_path_params(0) is None
    assert report.decision_path_params(2**64 - 1) is None
    assert make(profile, rows=ROWS).decision_path_params(5) is None


# ---- classes -----------------------------------------------------------------------

def test_module_registers_the_classes_in_order():
    names = list(vars(korvex_py))
    assert names.index("BOUNDARY_NAME") < names.index("ContinuousRecord") \
        < names.index("ContinuousReport") < names.index("native_version")
    for module in (korvex_py, kt):
        assert module.ContinuousReport.__module__ == "korvex_py"
        assert module.ContinuousReport.__name__ == "ContinuousReport"
        assert module.ContinuousRecord.__name__ == "ContinuousRecord"
    assert isinstance(make(), kt.ContinuousReport)
    assert isinstance(make().record(0), kt.ContinuousRecord)


@pytest.mark.parametrize("name", ["ContinuousReport", "ContinuousRecord"])
def test_types_cannot_be_instantiated_or_changed(name):
    cls = getattr(korvex_py, name)
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        cls.__new__(cls)
    with pytest.raises(TypeError):
        cls.extra = 1
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    assert cls.__flags__ & (1 << 8)  # Py_TPFLAGS_IMMUTABLETYPE


def test_instances_are_read_only():
    report = make(rows=ROWS)
    for attr in ("rows", "metric_ids", "interaction_diagnostics", "precision"):
        with pytest.raises(AttributeError):
            setattr(report, attr, 1)
    with pytest.raises(AttributeError):
        report.extra = 1
    record = report.record(0)
    for attr in ("combo", "candidate_id", "metrics", "extra"):
        with pytest.raises(AttributeError):
            setattr(record, attr, 1)
    with pytest.raises(AttributeError):
        del report.rows


SIGNATURES = {
    "records": "($self)",
    "record": "($self, index)",
    "combo": "($self, index)",
    "metric_values": "($self, index)",
    "candidate_id": "($self, index)",
    "interaction_components": "($self, index)",
    "interaction_components_batch": "($self, start, limit)",
    "ranked_indices": "($self, *, metric_index=None, descending=True, limit=None)",
    "ranked_indices_subset":
        "($self, indices, *, metric_index=None, descending=True, limit=None)",
    "has_significance": "($self)",
    "significance_rows": "($self)",
    "significance_pvalues": "($self)",
    "significance_means": "($self)",
    "significance_stds": "($self)",
    "decision_path_params": "($self, feature_index)",
    "interaction_diagnostic": "($self, index)",
    "interaction_diagnostics_batch": "($self, start, limit)",
}


@pytest.mark.parametrize(("name", "signature"), sorted(SIGNATURES.items()))
def test_text_signatures(name, signature):
    method = getattr(korvex_py.ContinuousReport, name)
    assert method.__text_signature__ == signature
    bound = inspect.signature(getattr(make(), name))
    assert str(bound) == signature.replace("$self, ", "").replace("$self", "")


def test_keyword_only_parameters():
    params = inspect.signature(make().ranked_indices_subset).parameters
    assert params["indices"].kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
    assert all(params[p].kind is inspect.Parameter.KEYWORD_ONLY
               for p in ("metric_index", "descending", "limit"))
    assert make(rows=ROWS).ranked_indices_subset(indices=[0, 1]) == [1, 0]


@pytest.mark.parametrize("profile", ref.PROFILE_NAMES)
def test_reprs_say_what_the_objects_hold(profile):
    report = kt.make_report(profile, [3, 1], 2, [[2, 0], [5]], [[0.25, -0.5], [0.125, 0.75]],
                            [7, 1], rows=1000, cols=17)
    assert repr(report) == (f"<ContinuousReport: 2 candidates over 1000 x 17, max_arity 2, "
                            f"metrics mutual_info, pearson, {profile}, v1-tova-cpu>")
    assert repr(report.record(0)) == "ContinuousRecord(combo=[2, 0], candidate_id=7, metrics=[0.25, -0.5])"
    assert str(report.record(1)) == "ContinuousRecord(combo=[5], candidate_id=1, metrics=[0.125, 0.75])"
