"""Time-series families: the widened matrix and its names against a NumPy re-computation of
the definitions, then the whole report against a search of the NumPy-widened matrix."""

import inspect

import numpy as np
import pytest

import korvex_py
from runs import no_gpu_payloads  # noqa: F401 (autouse fixture)
from runs import NO_SIGNIFICANCE, contents, effective_prefix, oracle_sources, packed

kt = pytest.importorskip("_korvex_testing")

SUFFIXES = ["_lag", "_delta", "_velocity", "_acceleration", "_rollmean", "_rollstd", "_rollsum"]
PROFILES = ["fp32", "mixed", "fp64"]
SIGNATURE = "(config, features, target, rows, cols, base_names, lags, windows, velocity=True)"


def storage(profile):
    return np.float64 if profile == "fp64" else np.float32


def oracle_records(n, sources, lags, windows, velocity, room):
    records = []
    for s in sources:
        for e in lags:
            if e == 0 or e >= n:
                continue
            records.append((0, e, s))
            if velocity:
                records += [(1, e, s), (2, e, s)] + ([(3, e, s)] if 2 * e < n else [])
        for w in windows:
            if 2 <= w <= n:
                records += [(4, w, s), (5, w, s), (6, w, s)]
    return records[:room]


def oracle_column(profile, kind, p, x):
    """One generated column by its definition, at the profile's widths; rolling sums are the
    running sums the definition names (entering value added, then leaving value removed), taken
    afresh from the window once they overflow."""
    t = x.dtype.type
    n = len(x)
    out = np.full(n, np.nan, dtype=x.dtype)
    with np.errstate(all="ignore"):
        if kind == 0:
            out[p:] = x[:n - p]
        elif kind == 1:
            out[p:] = x[p:] - x[:n - p]
        elif kind == 2:
            out[p:] = (x[p:] - x[:n - p]) / t(p)
        elif kind == 3:
            out[2 * p:] = (x[2 * p:] - t(2) * x[p:n - p] + x[:n - 2 * p]) / t(p * p)
        else:
            acc = np.float32 if profile == "fp32" else np.float64
            s1, s2, bad = acc(0), acc(0), 0
            for r in range(n):
                for value, sign in [(acc(x[r]), 1)] + ([(acc(x[r - p]), -1)] if r >= p else []):
                    if np.isfinite(value):
                        s1, s2 = (s1 + value, s2 + value * value) if sign > 0 else \
                            (s1 - value, s2 - value * value)
                    else:
                        bad += sign
                if not (np.isfinite(s1) and np.isfinite(s2)):  # overflowed: taken afresh
                    window = [acc(v) for v in x[max(0, r + 1 - p):r + 1] if np.isfinite(v)]
                    s1, s2 = acc(0), acc(0)
                    for v in window:
                        s1, s2 = s1 + v, s2 + v * v
                if r + 1 >= p and bad == 0:
                    mean = s1 / acc(p)
                    var = s2 / acc(p) - mean * mean
                    sd = np.sqrt(max(var, acc(0))) if np.isfinite(var) else np.nan
                    out[r] = [mean, sd, s1][kind - 4]
    return out


def oracle_widened(profile, x, prefix, records):
    x = x.astype(storage(profile))
    return np.column_stack([x[:, :prefix]] + [oracle_column(profile, k, p, x[:, s])
                                             for k, p, s in records])


def oracle_names(base_names, prefix, records):
    names = list(base_names[:prefix])
    for kind, param, source in records:
        base = base_names[source] if source < len(base_names) else "feature"
        label = f"{base}{SUFFIXES[kind]}{param}"
        k = 1
        candidate = label
        while candidate in names:
            candidate = f"{label}#generated{k}"
            k += 1
        names.append(candidate)
    return names


def series(rows=48, cols=5, seed=4):
    rng = np.random.default_rng(seed)
    x = np.cumsum(rng.standard_normal((rows, cols)), axis=0)
    x[:, 1] = 0.1                       # constant: the rolling deviation must be 0, never NaN
    x[7, 0], x[20, 0] = np.nan, np.inf  # non-finite values inside windows
    x[30, 2] = -np.inf
    x[11, 3] = 3e20                     # its square overflows f32 sums: deviation NaN in fp32
    y = 0.5 * x[:, 2] + np.sin(x[:, 4]) + 0.2 * rng.standard_normal(rows)
    y[~np.isfinite(y)] = 0.0
    return x, y


def expand(profile, x, y, prefix, sources, lags, windows, velocity=True, room=10**6):
    rows, cols = x.shape
    matrix, records = kt.time_series_expand(profile, packed({"precision": profile}, x),
                                            packed({"precision": profile}, y), rows, cols, prefix,
                                            sources, lags, windows, velocity, room, True)
    width = prefix + len(records)
    return np.frombuffer(matrix, dtype=storage(profile)).reshape(rows, width), records


# ---- the expansion ---------------------------------------------------------------------

@pytest.mark.parametrize("profile", PROFILES)
@pytest.mark.parametrize(("sources", "lags", "windows", "velocity", "room"), [
    ([2, 0, 3, 1], [0, 1, 3, 48, 30, 24, 23], [1, 2, 5, 49, 48], True, 10**6),
    ([1, 3], [2, 5], [4, 20], False, 10**6),
    ([0, 2], [1, 2], [3, 6], True, 11),   # the room ends inside a rolling family
    ([0], [1], [3], True, 0),
])
def test_widened_matrix_matches_the_definitions(profile, sources, lags, windows, velocity, room):
    x, y = series()
    got, records = expand(profile, x, y, 4, sources, lags, windows, velocity, room)
    want_records = oracle_records(len(x), sources, lags, windows, velocity, room)
    assert [tuple(r) for r in records] == want_records
    np.testing.assert_array_equal(got, oracle_widened(profile, x, 4, want_records))


@pytest.mark.parametrize("profile", PROFILES)
def test_long_series_carry_their_windows_across_row_blocks(profile):
    # Rows are widened in blocks of at most 2048: windows, lags and non-finite values straddle
    # the block boundaries.
    x, y = series(rows=4500, seed=9)
    x[2045:2050, 0] = [np.nan, 1.0, np.inf, 2.0, 3e20]
    x[4097, 2] = 3e20
    sources, lags, windows = [0, 2], [1, 2048, 2300], [7, 300]
    got, records = expand(profile, x, y, 3, sources, lags, windows)
    want_records = oracle_records(len(x), sources, lags, windows, True, 10**6)
    assert [tuple(r) for r in records] == want_records
    np.testing.assert_array_equal(got, oracle_widened(profile, x, 3, want_records))


def test_widening_keeps_the_degenerate_cases_apart():
    x, y = series()
    got, records = expand("fp32", x, y, 4, [1, 3], [], [5], False)
    const = got[:, 4 + 1]  # the constant series' rolling deviation
    assert np.all(const[4:] == 0.0) and np.all(np.isnan(const[:4]))
    spike = got[:, 4 + 4]  # 3e20 inside a window: f32 sums of squares overflow
    assert np.all(np.isnan(spike[11:16])) and np.all(np.isfinite(spike[16:]))
    got, _ = expand("mixed", x, y, 4, [3], [], [5], False)
    assert np.all(np.isfinite(got[11:16, 5]))


def test_expansion_refusals():
    x, y = series()
    with pytest.raises(ValueError, match="^invalid v1 boundary input: time-series source feature "
                                         "is outside the candidate prefix$"):
        expand("mixed", x, y, 2, [0, 2], [1], [])
    with pytest.raises(ValueError, match="^invalid v1 boundary input: generated-family source "
                                         "feature is out of range$"):
        expand("mixed", x, y, 6, [0, 5], [1], [])


# ---- the entry point -----------------------------------------------------------------

def analyze(config, x, y, names, lags, windows, **kwargs):
    return korvex_py.analyze_time_series(config, x.ravel().tolist(), y.tolist(), x.shape[0],
                                         x.shape[1], names, lags, windows, **kwargs)


@pytest.mark.parametrize(("config", "velocity"), [
    ({"precision": "fp32", **NO_SIGNIFICANCE, "budget": {"top_k_features_for_time_series": 2}},
     True),
    ({"precision": "mixed", "permutation_tests": 5, "random_seed": 3,
      "budget": {"top_k_features_for_time_series": 3, "max_feature_candidate": 4}}, False),
    ({"precision": "fp64", **NO_SIGNIFICANCE,
      "budget": {"top_k_features_for_time_series": 2, "max_time_series_candidates": 9,
                 "max_comb_size": 3, "top_features_for_higher_k": 6}}, True),
])
def test_report_equals_a_search_of_the_numpy_widened_matrix(config, velocity):
    x, y = series()
    x[~np.isfinite(x)] = 0.0  # a finite matrix, so that every metric is defined
    lags, windows = [1, 3], [4, 10]
    names = ["a", "b", "c"]
    report, columns = analyze(config, x, y, names, lags, windows, velocity=velocity)

    prefix = effective_prefix(config, x.shape[1])
    budget = config["budget"]
    sources = oracle_sources(config, x, y, budget["top_k_features_for_time_series"])
    room = budget.get("max_time_series_candidates", 100000)
    records = oracle_records(len(x), sources, lags, windows, velocity, room)
    assert columns == oracle_names(names, prefix, records)
    widened = oracle_widened(config["precision"], x, prefix, records)
    plain = dict(config, budget={k: v for k, v in budget.items() if k != "max_feature_candidate"})
    expected = korvex_py.analyze_continuous(plain, widened.ravel().tolist(), y.tolist(),
                                            rows=widened.shape[0], cols=widened.shape[1])
    assert contents(report) == contents(expected)
    assert report.cols == prefix + len(records)


@pytest.mark.parametrize("precision", PROFILES)
def test_a_compiled_family_analyses_as_the_one_off_search(precision):
    x, y = series()
    x[~np.isfinite(x)] = 0.0
    config = {"precision": precision, "permutation_tests": 4, "random_seed": 11,
              "budget": {"top_k_features_for_time_series": 2}}
    args = (x.ravel().tolist(), y.tolist(), 48, 5, ["a", "b"], [2], [6])
    report, names = korvex_py.analyze_time_series(config, *args)
    artifact, compiled_names = korvex_py.compile_time_series(config, *args)
    assert compiled_names == names == artifact.feature_names
    assert contents(artifact.analyze()) == contents(report)
    assert len(names) == 2 + 2 * (4 + 3)  # two base names, then two sources


def test_no_sources_or_no_prefix_search_the_input():
    x, y = series()
    x[~np.isfinite(x)] = 0.0
    base = ["p", "q", "r", "s", "t", "u"]
    config = {**NO_SIGNIFICANCE, "budget": {"top_k_features_for_time_series": 0,
                                            "max_feature_candidate": 3}}
    report, columns = analyze(config, x, y, base, [1], [3])
    assert columns == base[:3]
    plain = {**NO_SIGNIFICANCE}
    expected = korvex_py.analyze_continuous(plain, x[:, :3].ravel().tolist(), y.tolist(),
                                            rows=48, cols=3)
    assert contents(report) == contents(expected)

    config["budget"]["max_feature_candidate"] = 0
    report, columns = analyze(config, x, y, base, [1], [3])
    assert columns == [] and len(report) == 0 and report.cols == 5


def test_equal_base_names_get_generated_suffixes():
    x, y = series()
    x[:, 0] = x[:, 2]  # equally strong: the lower index comes first
    x[~np.isfinite(x)] = 0.0
    config = {**NO_SIGNIFICANCE, "budget": {"top_k_features_for_time_series": 2}}
    _, columns = analyze(config, x, y, ["v", "w", "v", "v_lag1"], [1], [], velocity=False)
    assert columns == ["v", "w", "v", "v_lag1", "v_lag1#generated1", "v_lag1#generated2"]


# ---- the interface -------------------------------------------------------------------

@pytest.mark.parametrize(("name", "returns"), [("compile_time_series", "CompiledContinuousArtifact"),
                                             ("analyze_time_series", "ContinuousReport")])
def test_signatures(name, returns):
    fn = getattr(korvex_py, name)
    assert fn.__text_signature__ == SIGNATURE
    assert str(inspect.signature(fn)) == SIGNATURE
    assert returns in fn.__doc__


def test_module_order():
    names = list(vars(korvex_py))
    order = ["analyze_continuous_arrow", "compile_time_series", "analyze_time_series",
             "native_version"]
    assert [names.index(n) for n in order] == sorted(names.index(n) for n in order)


X, Y = series()
X = np.nan_to_num(X[:12, :2], posinf=0.0, neginf=0.0)
ARGS = (X.ravel().tolist(), Y[:12].tolist(), 12, 2, ["a", "b"])


@pytest.mark.parametrize(("call", "error", "message"), [
    (lambda: korvex_py.analyze_time_series([], *ARGS, [1], [2]), TypeError, None),
    (lambda: korvex_py.analyze_time_series({}, *ARGS, [1], [2], velocity=1), TypeError, None),
    (lambda: korvex_py.analyze_time_series({}, *ARGS, [-1], [2]), OverflowError, None),
    (lambda: korvex_py.analyze_time_series({}, *ARGS, "1", [2]), TypeError, None),
    (lambda: korvex_py.analyze_time_series({}, *ARGS[:4], "ab", [1], [2]), TypeError, None),
    (lambda: korvex_py.analyze_time_series({}, *ARGS[:2], 11, 2, [], [1], []), ValueError,
     "invalid v1 boundary input"),
    (lambda: korvex_py.analyze_time_series({"enable_time_series_functions": True}, *ARGS, [1], []),
     ValueError, "unsupported v1 feature: time-series families must use v1 Tova family "
                 "descriptors; device kernels are not wired to this Python boundary yet"),
])
def test_refusals(call, error, message):
    with pytest.raises(error) as raised:
        call()
    if message:
        assert str(raised.value).startswith(message)


def test_a_mutating_lag_list_is_read_from_a_snapshot():
    lags = [1, 2, 3]

    class Shrinking:
        def __index__(self):
            lags.clear()
            return 1

    lags.insert(0, Shrinking())
    _, columns = korvex_py.analyze_time_series({**NO_SIGNIFICANCE}, *ARGS, lags, [],
                                               velocity=False)
    assert sum("_lag" in c for c in columns) > 0 and lags == []
