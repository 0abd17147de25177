import gc
import struct

import numpy as np
import polars as pl
import pyarrow as pa
import pytest

import _korvex_testing as kt
import korvex_py
from runs import ClearsItsList, contents

INVALID = "invalid v1 boundary input: "
F32_COLUMNS = "feature columns must be Float32 (cast in the loader)"
F64_COLUMNS = 'feature columns must be Float64 for precision="fp64"'
F32_TARGET = 'target column must be Float32 for precision="fp32" or "mixed"'
F64_TARGET = 'target column must be Float64 for precision="fp64"'
MULTI_CHUNK = "multi-chunk Arrow input; call .rechunk() before ingest"


def raised(fn, *args):
    with pytest.raises(Exception) as info:
        fn(*args)
    return type(info.value), info.value.args[0] if info.value.args else None


def f32(values):
    with np.errstate(over="ignore"):
            return np.asarray(values, dtype=np.float64).astype(np.float32).astype(np.float64).tolist()


# ---- shape check ---------------------------------------------------------------

@pytest.mark.parametrize(
    ("args", "message"),
    [
        ((0, 3, 0, 0), "rows and cols must both be nonzero"),
        ((3, 0, 0, 3), "rows and cols must both be nonzero"),
        ((2**63, 4, 0, 0), "rows*cols exceed host address space"),
        ((2**64 - 1, 2, 7, 7), "rows*cols exceed host address space"),
        ((3, 2, 5, 3), "feature buffer length does not match rows*cols"),
        ((3, 2, 5, 4), "feature buffer length does not match rows*cols"),
        ((3, 2, 6, 2), "target length does not match rows"),
    ],
)
def test_validate_shape_refusals_in_order(args, message):
    assert raised(kt.validate_shape, *args) == (ValueError, INVALID + message)


def test_validate_shape_accepts_matching_lengths():
    assert kt.validate_shape(3, 2, 6, 3) is None
    assert kt.validate_shape(2**32, 2**31, 2**63, 2**32) is None


# ---- flat sequences ------------------------------------------------------------

def test_flat_input_widths():
    values = [0.1, 1e40, -2.5, 3, np.float32(0.3), np.int64(7)]
    assert kt.extract_flat_input("fp64", values, (1, 2)) == (
        "f64", [float(v) for v in values], [1.0, 2.0])
    for precision in ("fp32", "mixed"):
        kind, features, target = kt.extract_flat_input(precision, values, np.array([0.1]))
        assert kind == "f32"
        assert features == f32([float(v) for v in values])
        assert features[1] == float("inf")
        assert target == f32([0.1])


def test_flat_input_lengths_are_not_checked_here():
    assert kt.extract_flat_input("fp64", [], [1.0]) == ("f64", [], [1.0])


@pytest.mark.parametrize(
    ("features", "target"),
    [
        ("1.0", [1.0]),
        ([1.0], "1"),
        ([1.0, "2"], [1.0]),
        ([1.0, None], [1.0]),
        ([[1.0]], [1.0]),
        (1.0, [1.0]),
        ((x for x in [1.0]), [1.0]),
        ({1.0}, [1.0]),
    ],
)
def test_flat_input_conversion_errors_are_type_errors(features, target):
    assert raised(kt.extract_flat_input, "mixed", features, target)[0] is TypeError


# ---- nested rows ---------------------------------------------------------------

def test_nested_rows_flatten_row_major():
    rows = [[1, 2, 3], (4.5, 5, 6)]
    assert kt.extract_nested_input("fp64", rows, [7, 8]) == (
        ("f64", [1, 2, 3, 4.5, 5, 6], [7.0, 8.0]), 2, 3)
    assert kt.extract_nested_input("fp32", np.array([[0.1, 0.2]]), [0.3]) == (
        ("f32", f32([0.1, 0.2]), f32([0.3])), 1, 2)


@pytest.mark.parametrize(
    ("features", "target", "message"),
    [
        ([[1, 2, 3], [1, 2, 3], [1, 2]], [1, 2, 3], "X row 2 has length 2; expected 3"),
        ([[1, 2, 3, 4, 5]] * 3 + [[1, 2, 3, 4]], [1] * 4, "X row 3 has length 4; expected 5"),
        ([[1], [1, 2]], [1, 2], "X row 1 has length 2; expected 1"),
        ([], [], "rows and cols must both be nonzero"),
        ([[], []], [1, 2], "rows and cols must both be nonzero"),
        # The target length is reported before a ragged row.
        ([[1, 2], [1]], [1, 2, 3], "target length does not match rows"),
    ],
)
def test_nested_rows_refusals(features, target, message):
    assert raised(kt.extract_nested_input, "mixed", features, target) == (
        ValueError, INVALID + message)


@pytest.mark.parametrize(
    ("features", "target"),
    [
        ("12", [1.0]),
        (["12"], [1.0]),
        ([[1.0], "2"], [1.0, 2.0]),
        ([[1.0], [2.0, "x"]], [1.0, 2.0]),
        # Every row is converted before any shape check.
        ([[1.0, 2.0], [1.0], [object()]], [1.0]),
        ([[1.0]], "1"),
        ([[1.0], [1.0, 2.0]], [None]),
    ],
)
def test_nested_rows_conversion_errors_come_first(features, target):
    assert raised(kt.extract_nested_input, "fp64", features, target)[0] is TypeError


# ---- packed bytes --------------------------------------------------------------

def test_packed_bytes_decode_host_order():
    values = [1.5, -2.25, 1e300]
    data64 = struct.pack("<3d", *values)
    assert kt.extract_buffer_input("fp64", data64, struct.pack("<d", 4.0)) == (
        "f64", values, [4.0])
    data32 = np.array([0.1, 2, 3], dtype="<f4").tobytes()
    assert len(data32) == 12
    assert kt.extract_buffer_input("fp32", data32, b"") == ("f32", f32([0.1, 2, 3]), [])
    assert kt.extract_buffer_input("mixed", b"", b"") == ("f32", [], [])


@pytest.mark.parametrize(
    ("precision", "features", "target", "message"),
    [
        ("fp64", bytes(12), bytes(8), "feature byte length is not divisible by eight"),
        ("fp64", bytes(16), bytes(12), "target byte length is not divisible by eight"),
        ("fp64", bytes(3), bytes(3), "feature byte length is not divisible by eight"),
        ("mixed", bytes(6), bytes(4), "feature byte length is not divisible by four"),
        ("fp32", bytes(8), bytes(2), "target byte length is not divisible by four"),
    ],
)
def test_packed_bytes_refusals(precision, features, target, message):
    assert raised(kt.extract_buffer_input, precision, features, target) == (
        ValueError, INVALID + message)


@pytest.mark.parametrize(
    ("features", "target"),
    [(bytearray(8), bytes(8)), (bytes(8), bytearray(8)), (memoryview(bytes(8)), bytes(8)),
     ([0.0], bytes(8)), ("\0" * 8, bytes(8))],
)
def test_packed_input_must_be_bytes(features, target):
    assert raised(kt.extract_buffer_input, "fp64", features, target)[0] is TypeError


# ---- Arrow ---------------------------------------------------------------------

def arrow_table(columns, dtype=pa.float32()):
    return pa.table({name: pa.array(values, dtype) for name, values in columns.items()})


def expected_row_major(columns, width):
    matrix = np.column_stack([np.asarray(v, dtype=width) for v in columns.values()])
    return matrix.astype(np.float64).ravel().tolist()


FEATURES = {"a": [0.1, 0.2, 0.3, 0.4], "b": [1.5, -2, 3, 4], "c": [5, 6, 7, 8.25]}
TARGET = {"y": [0.5, 0.25, 0.125, 1]}


@pytest.mark.parametrize(
    ("precision", "dtype", "kind"),
    [("fp32", pa.float32(), "f32"), ("mixed", pa.float32(), "f32"), ("fp64", pa.float64(), "f64")],
)
def test_arrow_tables_readers_and_polars_decode_row_major(precision, dtype, kind):
    width = np.float64 if kind == "f64" else np.float32
    expected = ((kind, expected_row_major(FEATURES, width),
                 np.asarray(TARGET["y"], dtype=width).astype(np.float64).tolist()), 4, 3)
    table, target = arrow_table(FEATURES, dtype), arrow_table(TARGET, dtype)
    producers = [
        (table, target),
        (pa.RecordBatchReader.from_batches(table.schema, table.to_batches()),
         pa.RecordBatchReader.from_batches(target.schema, target.to_batches())),
        (pl.from_arrow(table), pl.from_arrow(target)),
        (table.to_batches()[0], target.to_batches()[0]),
    ]
    for features, y in producers:
        assert kt.extract_arrow_input(precision, features, y) == expected


def test_polars_default_float64_needs_fp64():
    df = pl.DataFrame({"a": [1.0, 2.0], "b": [3.0, 4.0]})
    y = pl.DataFrame({"y": [0.0, 1.0]})
    assert raised(kt.extract_arrow_input, "mixed", df, y) == (ValueError, F32_COLUMNS)
    assert kt.extract_arrow_input("fp64", df, y) == (("f64", [1, 3, 2, 4], [0, 1]), 2, 2)
    assert kt.extract_arrow_input("mixed", df.cast(pl.Float32), y.cast(pl.Float32))[1:] == (2, 2)


def test_polars_frame_of_two_chunks_is_exported_whole():
    part = pl.DataFrame({"a": [1.0, 2.0]}, schema={"a": pl.Float32})
    two = pl.concat([part, part], rechunk=False)
    assert two.n_chunks() == 2
    assert kt.import_arrow_struct(two) == (4, ["f"])


def two_batches(dtype=pa.float32()):
    return pa.Table.from_batches([pa.record_batch({"a": pa.array([1.0], dtype)})] * 2)


def empty_batch_reader():
    schema = pa.schema([("a", pa.float32())])
    return pa.RecordBatchReader.from_batches(schema, [pa.record_batch([pa.array([], pa.float32())], schema=schema)])


def failing_reader():
    schema = pa.schema([("a", pa.float32())])

    def batches():
        yield pa.record_batch([pa.array([1.0], pa.float32())], schema=schema)
        raise RuntimeError("reader broke")

    return pa.RecordBatchReader.from_batches(schema, batches())


def one(values, dtype=pa.float32(), name="y"):
    return pa.table({name: pa.array(values, dtype)})


F64 = pa.float64()

# (features, target, precision, exception type, message; None for the host's text)
ARROW_REFUSALS = [
    (two_batches(), one([1.0, 2.0]), "mixed", ValueError, MULTI_CHUNK),
    (one([1.0]), two_batches(), "mixed", ValueError, MULTI_CHUNK),
    (pa.Table.from_batches([], pa.schema([("a", pa.float32())])), one([1.0]), "mixed", ValueError,
     "empty Arrow stream"),
    (empty_batch_reader(), one([1.0]), "mixed", ValueError, "empty Arrow input"),
    (pa.table({}), one([1.0]), "mixed", ValueError, "empty Arrow stream"),
    (failing_reader(), one([1.0]), "mixed", ValueError, None),
    # The target's column count is checked before the feature columns.
    (arrow_table(FEATURES, F64), arrow_table({"y": [1] * 4, "z": [2] * 4}), "mixed", ValueError,
     "target must contain exactly one column"),
    (arrow_table(FEATURES), pa.table({}), "mixed", ValueError, "empty Arrow stream"),
    (arrow_table(FEATURES, F64), arrow_table(TARGET), "mixed", ValueError, F32_COLUMNS),
    (arrow_table(FEATURES, F64), arrow_table(TARGET), "fp32", ValueError, F32_COLUMNS),
    (arrow_table(FEATURES), arrow_table(TARGET, F64), "fp64", ValueError, F64_COLUMNS),
    (pa.table({"a": pa.array([1, 2], pa.int32())}), one([1.0, 2.0]), "mixed", ValueError,
     F32_COLUMNS),
    # Columns are examined in order: the type of the first beats a null in the second.
    (pa.table({"a": pa.array([1.0, 2.0], F64), "b": pa.array([None, 2.0], pa.float32())}),
     one([1.0, 2.0]), "mixed", ValueError, F32_COLUMNS),
    (pa.table({"a": pa.array([1.0, None], pa.float32()), "b": pa.array([1.0, 2.0], F64)}),
     one([1.0, 2.0]), "mixed", ValueError, "null feature values are not supported"),
    (one([1.0, 2.0], name="a"), one([1.0, 2.0], F64), "mixed", ValueError, F32_TARGET),
    (one([1.0, 2.0], F64, name="a"), one([1.0, 2.0]), "fp64", ValueError, F64_TARGET),
    (one([1.0, 2.0], name="a"), one([1.0, None]), "mixed", ValueError,
     "null target values are not supported"),
    (one([1.0, 2.0], name="a"), one([1.0, 2.0, 3.0]), "mixed", ValueError,
     "target length must match feature rows"),
    (one([1.0, None], F64, name="a"), one([1.0]), "fp64", ValueError,
     "null feature values are not supported"),
    (pl.DataFrame({"a": [1.0, None]}), pl.DataFrame({"y": [1.0, 2.0]}), "fp64", ValueError,
     "null feature values are not supported"),
    (pl.DataFrame({"a": [1.0, 2.0]}), pl.DataFrame({"y": [1.0, 2.0], "z": [1.0, 2.0]}), "fp64",
     ValueError, "target must contain exactly one column"),
    ([1.0, 2.0], one([1.0, 2.0]), "mixed", AttributeError, None),
    (np.zeros((2, 1)), one([1.0, 2.0]), "mixed", AttributeError, None),
]


@pytest.mark.parametrize(("features", "target", "precision", "exc_type", "message"), ARROW_REFUSALS)
def test_arrow_refusals(features, target, precision, exc_type, message):
    got_type, got_message = raised(kt.extract_arrow_input, precision, features, target)
    assert got_type is exc_type
    if message is not None:
        assert got_message == message


def test_arrow_reader_errors_carry_the_reader_text():
    _, message = raised(kt.import_arrow_struct, failing_reader())
    assert message.startswith("arrow batch: ") and "reader broke" in message


class FakeExporter:
    def __init__(self, result):
        self.result = result

    def __arrow_c_stream__(self):
        return self.result


def test_arrow_export_must_be_a_stream_capsule():
    assert raised(kt.import_arrow_struct, FakeExporter(object()))[0] is TypeError
    schema_capsule = pa.schema([("a", pa.float32())]).__arrow_c_schema__()
    assert raised(kt.import_arrow_struct, FakeExporter(schema_capsule))[0] is ValueError


def test_arrow_zero_null_bitmaps_and_slices_are_accepted():
    with_nulls = pa.table({"a": pa.array([None, 1.0, 2.0, None], pa.float32()),
                           "b": pa.array([9.0, 3.0, 4.0, 9.0], pa.float32())})
    target = one([5.0, 6.0])
    assert kt.extract_arrow_input("mixed", with_nulls.slice(1, 2), target) == (
        ("f32", [1, 3, 2, 4], [5, 6]), 2, 2)
    bitmap = pa.Array.from_buffers(pa.float32(), 2, [pa.py_buffer(b"\x03"),
                                                     pa.py_buffer(np.float32([1, 2]).tobytes())],
                                   null_count=-1)
    assert bitmap.buffers()[0] is not None and bitmap.null_count == 0
    assert kt.extract_arrow_input("fp32", pa.table({"a": bitmap}), target) == (
        ("f32", [1, 2], [5, 6]), 2, 1)
    assert raised(kt.extract_arrow_input, "mixed", with_nulls.slice(2, 2), target) == (
        ValueError, "null feature values are not supported")


def test_arrow_two_chunk_target_is_refused_after_features_import():
    features = pa.Table.from_batches([pa.record_batch({"a": pa.array([1.0], F64)})] * 2)
    # Features are imported first, so their chunking is reported before the target's.
    assert raised(kt.extract_arrow_input, "fp64", features, "not arrow") == (ValueError, MULTI_CHUNK)


# ---- release on every path -----------------------------------------------------

class Counting:
    def __init__(self, batches, column_format="f", schema_format="+s", schema_status=0,
                 fail_at=-1):
        self.args = (batches, column_format, schema_format, schema_status, fail_at)

    def __arrow_c_stream__(self):
        return kt.counting_stream(*self.args)


NAN = float("nan")  # marks a null in the counting producer
GOOD = Counting([[[1.0, 2.0], [3.0, 4.0]]])
GOOD_TARGET = Counting([[[5.0, 6.0]]])


@pytest.mark.parametrize(
    ("features", "target", "precision", "message"),
    [
        (GOOD, GOOD_TARGET, "mixed", None),
        (Counting([[[1.0, 2.0]]], "g"), Counting([[[5.0, 6.0]]], "g"), "fp64", None),
        (Counting([[[1.0]]], schema_status=22), GOOD_TARGET, "mixed",
         "arrow stream import failed: schema refused by the test producer"),
        (Counting([[[1.0]]], schema_format="g"), GOOD_TARGET, "mixed",
         'arrow stream import failed: schema is not a struct (format "g")'),
        (Counting([[[1.0]], [[2.0]], [[3.0]]], fail_at=1), GOOD_TARGET, "mixed",
         "arrow batch: batch refused by the test producer"),
        # Refused at the second batch: the failing third is never asked for.
        (Counting([[[1.0]], [[2.0]], [[3.0]]], fail_at=2), GOOD_TARGET, "mixed", MULTI_CHUNK),
        (Counting([]), GOOD_TARGET, "mixed", "empty Arrow stream"),
        (Counting([[[1.0]], [[2.0]]]), GOOD_TARGET, "mixed", MULTI_CHUNK),
        (GOOD, Counting([[[1.0]], [[2.0]]]), "mixed", MULTI_CHUNK),
        (GOOD, Counting([[[1.0, 2.0], [1.0, 2.0]]]), "mixed", "target must contain exactly one column"),
        (Counting([[[], []]]), GOOD_TARGET, "mixed", "empty Arrow input"),
        (Counting([[[1.0, 2.0]]], "g"), GOOD_TARGET, "mixed", F32_COLUMNS),
        (Counting([[[1.0, NAN]]]), GOOD_TARGET, "mixed", "null feature values are not supported"),
        (GOOD, Counting([[[5.0, NAN]]]), "mixed", "null target values are not supported"),
        (GOOD, Counting([[[5.0]]]), "mixed", "target length must match feature rows"),
        (GOOD, Counting([[[5.0, 6.0]]], "g"), "mixed", F32_TARGET),
    ],
)
def test_counting_producer_is_released_on_every_path(features, target, precision, message):
    gc.collect()
    before = kt.live_arrow_structs()
    if message is None:
        kind, _, _ = kt.extract_arrow_input(precision, features, target)[0]
        assert kind == ("f64" if precision == "fp64" else "f32")
    else:
        assert raised(kt.extract_arrow_input, precision, features, target) == (ValueError, message)
    assert kt.live_arrow_structs() == before


def test_counting_producer_values():
    features = Counting([[[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]], "g")
    target = Counting([[[7.0, 8.0, 9.0]]], "g")
    assert kt.extract_arrow_input("fp64", features, target) == (
        ("f64", [1, 4, 2, 5, 3, 6], [7, 8, 9]), 3, 2)


def test_unconsumed_counting_capsule_is_released_by_its_destructor():
    gc.collect()
    before = kt.live_arrow_structs()
    capsule = GOOD.__arrow_c_stream__()
    assert kt.live_arrow_structs() == before + 1
    del capsule
    assert kt.live_arrow_structs() == before


def test_pyarrow_memory_returns_after_failed_imports():
    def run(precision):
        features = pa.table({"a": pa.array(np.arange(50_000, dtype=np.float64))})
        target = pa.table({"y": pa.array(np.arange(50_000, dtype=np.float32))})
        return raised(kt.extract_arrow_input, precision, features, target)

    gc.collect()
    baseline = pa.total_allocated_bytes()
    assert run("mixed") == (ValueError, F32_COLUMNS)
    assert run("fp64") == (ValueError, F64_TARGET)
    gc.collect()
    assert pa.total_allocated_bytes() == baseline


# ---- hostile inputs -----------------------------------------------------------------

def mutated_inputs():
    """(form, features, target) of each form, with a list that a conversion empties."""
    flat = [0.5, 0.25, 0.125]
    flat.insert(1, ClearsItsList(flat))
    row = [1.0, 2.0, 3.0]
    row.insert(0, ClearsItsList(row))
    outer = [[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]]
    outer[0][1] = ClearsItsList(outer)
    target = [1.0, 2.0, 3.0]
    target.insert(2, ClearsItsList(target))
    return [
        ("flat", flat, [1.0]),
        ("flat", [1.0] * 4, target),
        ("rows", [row, [1.0] * 4], [1.0, 2.0]),
        ("rows", outer, [1.0, 2.0, 3.0]),
        ("rows", [[1.0]] * 4, target),
    ]


def as_it_was(values):
    """The input as the caller passed it, each emptying number read as its value, 1.0."""
    if isinstance(values, list):
        return [as_it_was(v) for v in values]
    return 1.0 if isinstance(values, ClearsItsList) else values


@pytest.mark.parametrize("precision", ["fp32", "mixed", "fp64"])
@pytest.mark.parametrize("index", range(5))
def test_a_conversion_that_empties_its_list_reads_the_list_as_it_was(precision, index):
    form, features, target = mutated_inputs()[index]
    expected_features, expected_target = as_it_was(features), as_it_was(target)
    decode = kt.extract_flat_input if form == "flat" else kt.extract_nested_input
    assert decode(precision, features, target) == decode(precision, expected_features,
                                                           expected_target)


def test_public_entry_points_read_lists_as_they_were():
    rows = [[float(r), float(r * r), float(r % 3)] for r in range(8)]
    expected = [row[:] for row in rows]
    rows[3][2] = ClearsItsList(rows)
    expected[3][2] = 1.0
    target = [float(r % 2) for r in range(8)]
    report = korvex_py.analyze_continuous_cpu(rows, target)
    assert contents(report) == contents(korvex_py.analyze_continuous_cpu(expected, target))
    ids = [1, 2]
    ids[0] = ClearsItsList(ids)
    report = korvex_py.analyze_continuous_cpu(expected, target, metric_ids=ids)
    assert report.metric_ids == [1, 2]


def counted_reader(limit, *, fail=None):
    """A Python-backed reader of one-row batches that counts what it hands out; after `limit`
    batches it raises `fail` (or stops)."""
    schema = pa.schema([("a", pa.float32())])
    handed = [0]

    def batches():
        while handed[0] < limit:
            handed[0] += 1
            yield pa.record_batch([pa.array([1.0], pa.float32())], schema=schema)
        if fail is not None:
            raise fail

    return pa.RecordBatchReader.from_batches(schema, batches()), handed


def test_a_second_batch_is_refused_without_draining_the_stream():
    # Reading to the end would take the rest and fail on a later batch.
    reader, handed = counted_reader(10_000, fail=RuntimeError("read too far"))
    before = kt.live_arrow_structs()
    assert raised(kt.import_arrow_struct, reader) == (ValueError, MULTI_CHUNK)
    assert handed[0] == 2
    assert kt.live_arrow_structs() == before


@pytest.mark.parametrize("limit", [0, 1])
def test_keyboard_interrupt_in_a_python_reader_reaches_the_caller(limit):
    reader, _ = counted_reader(limit, fail=KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        kt.import_arrow_struct(reader)
    reader, _ = counted_reader(limit, fail=KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        korvex_py.analyze_continuous_arrow(reader, pa.table({"y": pa.array([1.0], pa.float32())}))
