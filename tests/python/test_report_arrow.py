import gc

import numpy as np
import polars as pl
import pyarrow as pa
import pytest

import korvex_py
import _korvex_testing as kt
from runs import UNDER_ASAN, arrow_type, resident_bytes

PAD = 4294967295
ROWS = [  # (combo, scores, candidate id, rank)
    ([4], [0.5, -0.25, 0.1, 0.3], 10, 2),
    ([3, 1], [-0.9, 0.4, float("nan"), 1e-8], 11, 0),
    ([0, 2], [float("inf"), -0.0, 0.7, 3e38], 2**64 - 1, 1),
]


def make(profile, rows=ROWS, max_arity=2, metric_ids=(1, 2, 3, 4)):
    return kt.make_report(profile, list(metric_ids), max_arity, [r[0] for r in rows],
                          [r[1] for r in rows], [r[2] for r in rows],
                          ranks=[r[3] for r in rows])


def same_array(a, b):
    """Equal types and values, NaN matching NaN."""
    return a.type == b.type and repr(a.to_pylist()) == repr(b.to_pylist())


def same_floats(a, b):
    return np.array_equal(np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64),
                          equal_nan=True)


@pytest.mark.parametrize(("profile", "item"), [("fp32", pa.float32()), ("mixed", pa.float64()),
                                               ("fp64", pa.float64())])
def test_pyarrow_reads_the_table(profile, item):
    report = make(profile)
    array = pa.array(report)
    assert array.type == arrow_type(2, 4, item)
    assert len(array) == len(report) == 3
    assert array.null_count == 0 and array.buffers()[0] is None
    rows = array.to_pylist()
    for i, row in enumerate(rows):
        assert list(row) == ["candidate_id", "rank", "combo", "metrics"]
        assert row["candidate_id"] == report.candidate_id(i) == ROWS[i][2]
        assert row["rank"] == ROWS[i][3]
        combo = report.combo(i)
        assert row["combo"] == combo + [PAD] * (2 - len(combo))
        assert same_floats(row["metrics"], report.metric_values(i).tolist())


def test_record_batch_columns_in_order():
    batch = pa.record_batch(make("mixed"))
    assert batch.schema.names == ["candidate_id", "rank", "combo", "metrics"]
    assert all(not field.nullable for field in batch.schema)
    assert batch.column("candidate_id").to_pylist() == [10, 11, 2**64 - 1]


@pytest.mark.parametrize(("profile", "dtype"), [("fp32", pl.Float32), ("mixed", pl.Float64),
                                                ("fp64", pl.Float64)])
def test_polars_reads_the_table(profile, dtype):
    report = make(profile)
    frame = pl.DataFrame(report)
    assert frame.columns == ["candidate_id", "rank", "combo", "metrics"]
    assert frame.dtypes == [pl.UInt64, pl.UInt32, pl.Array(pl.UInt32, 2), pl.Array(dtype, 4)]
    assert frame["candidate_id"].to_list() == [r[2] for r in ROWS]
    assert frame["rank"].to_list() == [r[3] for r in ROWS]
    assert frame["combo"].to_list() == [[4, PAD], [3, 1], [0, 2]]
    for i, metrics in enumerate(frame["metrics"].to_list()):
        assert same_floats(metrics, report.metric_values(i).tolist())
    assert pl.from_arrow(pa.array(report)).struct.unnest().equals(frame)


def test_zero_row_report():
    report = kt.make_report("fp64", [1, 3, 4], 5, [], [], [])
    array = pa.array(report)
    assert len(array) == 0
    assert array.type == arrow_type(5, 3, pa.float64())
    assert array.field("combo").type.list_size == 5
    assert array.field("metrics").type.list_size == 3
    frame = pl.DataFrame(report)
    assert frame.shape == (0, 4)
    assert frame.dtypes[2:] == [pl.Array(pl.UInt32, 5), pl.Array(pl.Float64, 3)]


def test_unary_row_keeps_its_padding():
    report = kt.make_report("mixed", [1], 3, [[7]], [[0.5]], [0])
    assert pa.array(report).field("combo").to_pylist() == [[7, PAD, PAD]]
    assert report.combo(0) == [7]


def test_capsule_pair_and_requested_schema_is_ignored():
    report = make("fp32")
    pair = report.__arrow_c_array__()
    assert type(pair) is tuple and len(pair) == 2
    assert "arrow_schema" in repr(pair[0]) and "arrow_array" in repr(pair[1])
    plain = pa.Array._import_from_c_capsule(*pair)
    requests = (pa.float64().__arrow_c_schema__(),
                arrow_type(1, 1, pa.int8()).__arrow_c_schema__(), None)
    for requested in requests:
        schema, array = report.__arrow_c_array__(requested_schema=requested)
        assert same_array(pa.Array._import_from_c_capsule(schema, array), plain)
    schema, array = report.__arrow_c_array__(pa.float64().__arrow_c_schema__())
    assert same_array(pa.Array._import_from_c_capsule(schema, array), plain)


def test_export_outlives_the_report():
    report = make("fp64")
    expected = pa.array(report)
    pair = report.__arrow_c_array__()
    del report
    gc.collect()
    assert same_array(pa.Array._import_from_c_capsule(*pair), expected)


def test_capsule_destructor_releases_only_unconsumed_structures():
    start = kt.arrow_probe_releases()
    for kind in ("schema", "array"):
        capsule = kt.arrow_capsule_probe(kind)
        assert kt.arrow_probe_releases() == start
        del capsule
        start += 1
        assert kt.arrow_probe_releases() == start
    # A consumer that takes the structures over releases them itself, once.
    schema, array = kt.arrow_capsule_probe("schema"), kt.arrow_capsule_probe("array")
    imported = pa.Array._import_from_c_capsule(schema, array)
    assert imported.type == pa.null() and len(imported) == 0
    del schema, array, imported
    gc.collect()
    assert kt.arrow_probe_releases() == start + 2


@pytest.mark.skipif(UNDER_ASAN,
                    reason="the address sanitizer keeps freed memory resident (quarantine)")
def test_unconsumed_capsules_release_their_buffers():
    n = 100_000  # each export holds about 5 MB of buffers
    report = kt.make_report("fp64", [1, 2, 3, 4], 2, [[i % 50, 60] for i in range(n)],
                            [[0.1, 0.2, 0.3, 0.4]] * n, list(range(n)))
    for _ in range(3):
        report.__arrow_c_array__()
    gc.collect()
    before = resident_bytes()
    for _ in range(60):
        schema, array = report.__arrow_c_array__()
        del schema
        del array
    gc.collect()
    assert resident_bytes() - before < 60 * 5_000_000 // 4


def test_signature_and_docstring():
    method = korvex_py.ContinuousReport.__arrow_c_array__
    assert method.__text_signature__ == "($self, requested_schema=None)"
    for phrase in ("Arrow PyCapsule interface", "Polars (1.3 or later)", "pyarrow",
                   "(schema, array)"):
        assert phrase in method.__doc__
    with pytest.raises(TypeError):
        make("fp32").__arrow_c_array__(None, None)
