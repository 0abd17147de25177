"""Ctrl-C during long calls: a signal handler's KeyboardInterrupt reaches the caller within
about a second, as itself, and the module works normally afterwards."""

import signal
import time

import numpy as np
import pyarrow as pa
import pytest

import korvex_py
from runs import no_gpu_payloads  # noqa: F401 (autouse fixture)
from runs import NO_SIGNIFICANCE

ROWS, COLS = 50_000, 300
# 5,000 pairs and 5,000 triples over 50,000 rows with every metric: many seconds of scoring,
# never finished here, after a preparation short enough for the signal to land in the scoring.
LONG_SEARCH = {"metric_names": ["pearson", "spearman", "mutual_info", "r2"], **NO_SIGNIFICANCE,
               "budget": {"max_comb_size": 3, "top_features_for_higher_k": COLS}}


@pytest.fixture
def alarm():
    """Arms SIGALRM after the given seconds with a handler that raises KeyboardInterrupt, as
    Ctrl-C's default handler does."""
    def interrupt(signum, frame):
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, interrupt)
    yield lambda seconds: signal.setitimer(signal.ITIMER_REAL, seconds)
    signal.setitimer(signal.ITIMER_REAL, 0)
    signal.signal(signal.SIGALRM, previous)


def latency_of_interrupt(alarm, delay, call):
    """Seconds from the signal to the KeyboardInterrupt reaching the caller."""
    alarm(delay)
    start = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        call()
    return time.monotonic() - start - delay


@pytest.fixture(scope="module")
def wide_data():
    rng = np.random.default_rng(17)
    x = rng.standard_normal((ROWS, COLS), dtype=np.float32)
    y = (x[:, 0] * x[:, 1] + rng.standard_normal(ROWS, dtype=np.float32)).astype(np.float32)
    return x, y


def small_search():
    rng = np.random.default_rng(2)
    x = rng.standard_normal((200, 5))
    y = x[:, 0] * x[:, 1]
    return korvex_py.analyze_continuous_cpu(x.tolist(), y.tolist(), max_arity=3)


def test_a_long_search_stops_within_a_second(alarm, wide_data):
    features, target = (values.tobytes() for values in wide_data)
    expected = [small_search().combo(i) for i in range(5)]
    latency = latency_of_interrupt(alarm, 1.0, lambda: korvex_py.analyze_continuous_buffers(
        LONG_SEARCH, features, target, rows=ROWS, cols=COLS))
    assert latency < 1.0, f"KeyboardInterrupt came {latency:.2f} s after the signal"
    assert [small_search().combo(i) for i in range(5)] == expected


def test_a_long_arrow_search_stops_within_a_second(alarm, wide_data):
    x, y = wide_data
    features = pa.table({f"x{c}": x[:, c] for c in range(COLS)})
    target = pa.table({"y": y})
    latency = latency_of_interrupt(alarm, 1.0, lambda: korvex_py.analyze_continuous_arrow(
        features, target, max_arity=3, metric_ids=[1, 2, 3, 4]))
    assert latency < 1.0, f"KeyboardInterrupt came {latency:.2f} s after the signal"


def test_an_interrupted_python_reader_raises_keyboard_interrupt(alarm):
    schema = pa.schema([("a", pa.float32())])

    def batches():
        time.sleep(30)  # the alarm's handler raises inside the reader
        yield pa.record_batch([pa.array([1.0], pa.float32())], schema=schema)

    reader = pa.RecordBatchReader.from_batches(schema, batches())
    latency = latency_of_interrupt(alarm, 0.2, lambda: korvex_py.analyze_continuous_arrow(
        reader, pa.table({"y": pa.array([1.0], pa.float32())})))
    assert latency < 1.0
