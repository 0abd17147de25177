"""Searches through the dict-taking entry points, everything a report shows, and the process's
resident memory for the checks that nothing is kept."""

import contextlib
import math
import os
import signal

import numpy as np
import pyarrow as pa
import pytest

import korvex_py

NO_SIGNIFICANCE = {"permutation_tests": 0, "num_repeats": 1}
PAYLOAD_VARIABLES = ("KORVEX_CUDA_V1_LIB", "KORVEX_ROCM_V1_LIB", "KORVEX_METAL_V1_LIB")
ARROW_EXPORT = hasattr(korvex_py.ContinuousReport, "__arrow_c_array__")
# The address sanitizer keeps freed memory resident (its quarantine): RSS cannot tell a leak.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")
UNDER_LSAN = UNDER_ASAN and "detect_leaks=1" in os.environ.get("ASAN_OPTIONS", "")


@pytest.fixture(autouse=True)
def no_gpu_payloads(monkeypatch):
    """Import into a test module to keep "auto" from finding a payload in the environment."""
    for name in PAYLOAD_VARIABLES:
        monkeypatch.delenv(name, raising=False)


class ClearsItsList:
    """A number whose conversion (__float__ or __index__) empties the list that holds it."""
    def __init__(self, victim):
        self.victim = victim

    def __float__(self):
        self.victim.clear()
        return 1.0

    def __index__(self):
        self.victim.clear()
        return 1


@contextlib.contextmanager
def ctrl_c_after(seconds):
    """Raises KeyboardInterrupt in the block after `seconds`, as Ctrl-C would."""
    def interrupt(signum, frame):
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, interrupt)
    try:
        signal.setitimer(signal.ITIMER_REAL, seconds)
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


def packed(config, values):
    dtype = "<f8" if config.get("precision") == "fp64" else "<f4"
    with np.errstate(over="ignore"):  # beyond float32: infinite, as the other forms round
        return np.ascontiguousarray(values, dtype=dtype).tobytes()


def run_flat(config, x, y, entry=korvex_py.analyze_continuous):
    """`entry` is the analysis function of the form, or its compile twin."""
    return entry(config, x.ravel().tolist(), y.tolist(), rows=x.shape[0], cols=x.shape[1])


def run_rows(config, x, y, entry=korvex_py.analyze_continuous_rows):
    return entry(config, x.tolist(), y.tolist())


def run_buffers(config, x, y, entry=korvex_py.analyze_continuous_buffers):
    return entry(config, packed(config, x), packed(config, y), rows=x.shape[0], cols=x.shape[1])


def arrow_type(max_arity, metric_count, score_type):
    """The struct type a report exports over Arrow: fixed-size lists of non-null items."""
    def fixed_list(item_type, size):
        return pa.list_(pa.field("item", item_type, nullable=False), size)

    return pa.struct([
        pa.field("candidate_id", pa.uint64(), nullable=False),
        pa.field("rank", pa.uint32(), nullable=False),
        pa.field("combo", fixed_list(pa.uint32(), max_arity), nullable=False),
        pa.field("metrics", fixed_list(score_type, metric_count), nullable=False),
    ])


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def exported(report):
    """The report's Arrow export as pyarrow reads it, and its four columns as Python values
    (the scores as bytes, so that NaN compares equal to itself)."""
    table = pa.array(report)
    candidate_id, rank, combo, metrics = table.flatten()
    return table, (candidate_id.to_pylist(), rank.to_pylist(), combo.to_pylist(),
                   metrics.flatten().to_numpy().tobytes())


def contents(report):
    """Everything a report shows, bit for bit, comparable across reports."""
    arrow = None
    if ARROW_EXPORT:
        table, columns = exported(report)
        arrow = (str(table.type), columns)
    return {
        "shape": (len(report), report.rows, report.cols, report.max_arity),
        "metric_ids": report.metric_ids,
        "dtypes": (report.precision, report.storage_dtype, report.result_dtype,
                   report.mi_accumulation_dtype),
        "rows": [(report.combo(i), report.candidate_id(i), report.metric_values(i).tobytes())
                 for i in range(len(report))],
        "ranked": report.ranked_indices(),
        "diagnostics": report.interaction_diagnostics,
        "significance": report.has_significance(),
        "arrow": arrow,
    }


def significance(report):
    """The significance rows bit for bit (empty until significance runs)."""
    return (report.significance_rows(),
            [a.tobytes() for a in report.significance_pvalues()],
            [a.tobytes() for a in report.significance_means()],
            [a.tobytes() for a in report.significance_stds()])


def same_report(got, expected):
    """Equal rows, scores bit for bit, diagnostics and significance."""
    assert contents(got) == contents(expected)
    assert significance(got) == significance(expected)


# ---- generated families ------------------------------------------------------------

def effective_prefix(config, cols):
    cap = config.get("budget", {}).get("max_feature_candidate")
    return cols if cap is None or cap < 0 else min(cap, cols)


def oracle_sources(config, x, y, k):
    """The unary strengths of a one-feature search, strongest first, ties by feature index."""
    budget = dict(config.get("budget", {}), max_comb_size=1)
    unary = korvex_py.analyze_continuous(dict(config, budget=budget, **NO_SIGNIFICANCE),
                                         x.ravel().tolist(), y.tolist(), rows=x.shape[0],
                                         cols=x.shape[1])
    strengths = {}
    for i in range(len(unary)):
        values = [abs(v) if m in (1, 2) else v
                  for v, m in zip(unary.metric_values(i), unary.metric_ids) if not math.isnan(v)]
        strengths[unary.combo(i)[0]] = max(values) if values else math.nan
    ranked = sorted(sorted(strengths), key=lambda f: -strengths[f])
    return ranked[:k]
