import itertools
import math
import random

import numpy as np
import pytest

import _korvex_testing as kt
import korvex_py
from legacy_reference import (F32, alignment, cleaned, feature_entropy, full_report, missing,
                              nan_inf_counts, value_key)

NAN, INF = math.nan, math.inf


def mixed_table(seed, n=400):
    """Constant, ID-like, categorical, low-variance, high-cardinality and normal features with
    NaN and infinities sprinkled in."""
    rng = random.Random(seed)
    ids = rng.sample(range(10**6), n)
    table = [
        [2.5] * n,
        [i / 7 for i in ids],
        [float(rng.randrange(6)) for _ in range(n)],
        [0.0 if rng.random() < 0.995 else 1.0 for _ in range(n)],
        [float(ids[i]) if i % 30 else 1.0 for i in range(n)],
        [round(rng.gauss(0, 1), 2) for _ in range(n)],
        [rng.choice([0.1234561, 0.1234564, 7.0]) for _ in range(n)],
    ]
    for feature in table[2:]:  # the ID column stays clean
        for _ in range(rng.randint(0, 6)):
            feature[rng.randrange(n)] = rng.choice([NAN, INF, -INF, NAN])
    return table


def assert_entropy_matches(got, data, **thresholds):
    assert [g[0] for g in got] == list(range(len(data)))
    for g, feature in zip(got, data):
        entropy, u, ratio, kind, text = feature_entropy(feature, **thresholds)
        assert g[1] == pytest.approx(entropy, rel=1e-6, abs=1e-6)
        assert g[2:] == (u, ratio, kind, text)


# 2,500 rows take the wide features past the hash-counted route to the sorted one.
@pytest.mark.parametrize(("seed", "n"), [(0, 400), (1, 400), (2, 400), (3, 2500), (4, 2500)])
def test_every_analysis_matches_the_reference(seed, n):
    data = mixed_table(seed, n)
    d = korvex_py.DataQualityAnalyzer()
    entropy = d.analyze_entropy(data)
    assert_entropy_matches(entropy, data)
    kinds = [e[4] for e in entropy]
    assert {"constant", "unique_id", "categorical", "low_variance", "high_cardinality",
            "normal"} <= set(kinds)
    assert d.analyze_nan_inf(data) == nan_inf_counts(data)
    assert d.analyze_missing(data) == missing(data)
    assert d.check_alignment(data) == alignment(data) == n
    assert d.full_report(data) == full_report(data)
    assert d.get_features_to_drop(data) == [j for j, k in enumerate(kinds)
                                            if k in ("constant", "low_variance")]
    assert d.get_id_features(data) == [j for j, k in enumerate(kinds)
                                       if k in ("high_cardinality", "unique_id")]
    assert d.get_categorical_features(data) == [j for j, k in enumerate(kinds) if k == "categorical"]
    assert d.clean_nan_inf(data, -1.0, 9.5) == cleaned(data, -1.0, 9.5)
    assert d.clean_nan_inf_mean(data) == cleaned(data)


@pytest.mark.parametrize(
    "thresholds",
    [{"low_entropy_threshold": 0.5}, {"high_cardinality_ratio": 0.5},
     {"categorical_max": 3}, {"categorical_max": 10**6, "low_entropy_threshold": 0.0}],
)
def test_thresholds_move_the_classes(thresholds):
    data = mixed_table(9)
    d = korvex_py.DataQualityAnalyzer(**thresholds)
    assert_entropy_matches(d.analyze_entropy(data), data, **thresholds)
    assert d.full_report(data) == full_report(data, **thresholds)


def test_ragged_tables():
    data = [[1.0, NAN, 3.0], [NAN], [1.0, 2.0, 3.0, NAN, NAN], [], [INF, -INF, 2.0, 2.0]]
    d = korvex_py.DataQualityAnalyzer()
    assert d.check_alignment(data) == alignment(data) == [(1, 1), (2, 5), (3, 0), (4, 4)]
    # NaN past the first feature's length counts for its feature but has no row.
    assert d.analyze_missing(data) == missing(data) == (True, 4, 1, 2, [0, 1, 2], [0, 1])
    assert d.analyze_nan_inf(data) == nan_inf_counts(data) == (15, 4, 1, 1)
    assert_entropy_matches(d.analyze_entropy(data), data)
    assert d.analyze_entropy(data)[3] == (3, 0.0, 0, 0.0, "constant", "Empty feature - remove")
    assert d.full_report(data) == full_report(data)
    assert "ALIGNMENT: MISALIGNED!\n" in d.full_report(data)
    assert d.clean_nan_inf_mean(data) == cleaned(data)


def test_documented_edge_cases():
    d = korvex_py.DataQualityAnalyzer()
    assert d.check_alignment([]) == 0
    assert d.analyze_missing([]) == (False, 0, 0, 0, [], [])
    assert d.analyze_nan_inf([]) == (0, 0, 0, 0)
    report = d.full_report([])
    assert "Shape: 0 features \u00d7 0 samples\n\nALIGNMENT: OK\n" in report
    assert report == full_report([])
    kinds = [e[4] for e in d.analyze_entropy([[1, 1, 1], [1, 2, 3], [1, 2, NAN]])]
    assert kinds == ["constant", "unique_id", "categorical"]
    third = d.analyze_entropy([[1, 2, NAN]])[0]
    assert third[1] == pytest.approx(2 / 3 * math.log2(3) / math.log2(3), rel=1e-6)
    assert third[3] == pytest.approx(2 / 3, rel=1e-6)
    assert d.analyze_entropy([[0.1234561, 0.1234564]])[0][2] == 1
    assert d.clean_nan_inf_mean([[NAN, INF, 2, 4], [NAN, NAN]]) == [[3, 3, 2, 4], [0, 0]]
    assert d.analyze_nan_inf([[INF, -INF, NAN, 1]]) == (4, 1, 1, 1)
    hundred = [float(i % 100) for i in range(1000)]
    assert d.analyze_entropy([hundred])[0][4] == "normal"
    assert korvex_py.DataQualityAnalyzer(categorical_max=100).analyze_entropy([hundred])[0][4] == \
        "categorical"


def test_keys_round_half_away_from_zero_and_saturate():
    values = [5e-7, -5e-7, 4.9e-7, -4.9e-7, 1.5e-6, -1.5e-6, 2.5e-6, 1e30, 2e30, -1e30, -3e30,
              9.3e12, 9.3e12 + 2e6, 0.0, -0.0, 1e-45]
    for pair in itertools.combinations(values, 2):
        got = korvex_py.DataQualityAnalyzer().analyze_entropy([list(pair)])[0]
        assert got[2:] == feature_entropy(list(pair))[1:], pair
    assert value_key(1e30) == value_key(2e30) == 2**63 - 1
    assert value_key(-3e30) == -(2**63)


def test_thresholds_are_strict():
    feature = [0.0] * 80 + [1.0, 2.0, 3.0, 4.0] * 5
    _, entropy, _, ratio, kind, _ = korvex_py.DataQualityAnalyzer().analyze_entropy([feature])[0]
    assert kind == "categorical"
    at_entropy = korvex_py.DataQualityAnalyzer(low_entropy_threshold=entropy)
    assert at_entropy.analyze_entropy([feature])[0][4] == "categorical"
    just_above = korvex_py.DataQualityAnalyzer(low_entropy_threshold=float(
        np.nextafter(F32(entropy), F32(1))))
    assert just_above.analyze_entropy([feature])[0][4] == "low_variance"
    high = [float(i) for i in range(19)] + [0.0]
    ratio = korvex_py.DataQualityAnalyzer().analyze_entropy([high])[0][3]
    assert korvex_py.DataQualityAnalyzer(high_cardinality_ratio=ratio).analyze_entropy(
        [high])[0][4] != "high_cardinality"
    assert korvex_py.DataQualityAnalyzer(high_cardinality_ratio=float(
        np.nextafter(F32(ratio), F32(0)))).analyze_entropy([high])[0][4] == "high_cardinality"


def test_arrays_read_like_lists():
    data = mixed_table(3, n=300)
    want = korvex_py.DataQualityAnalyzer().full_report(data)
    d = korvex_py.DataQualityAnalyzer()
    columns = np.array(data, dtype=np.float64)
    assert d.full_report(columns) == want
    assert d.full_report(columns.astype(np.float32)) == want
    assert d.full_report(np.ascontiguousarray(columns.T).T) == want  # strided rows
    assert d.full_report([np.array(f, dtype=np.float32) for f in data]) == want
    assert d.clean_nan_inf_mean(columns) == d.clean_nan_inf_mean(data)


def test_result_does_not_depend_on_the_thread_count():
    data = mixed_table(4, n=3000) * 8
    d = korvex_py.DataQualityAnalyzer()
    runs = [kt.call_with_threads(t, lambda: d.analyze_entropy(data)) for t in (1, 2, 4)]
    assert runs[0] == runs[1] == runs[2]


@pytest.mark.parametrize(
    ("call", "error", "name"),
    [
        (lambda d: d.analyze_entropy(5), TypeError, "data"),
        (lambda d: d.analyze_missing("ab"), TypeError, "data"),
        (lambda d: d.check_alignment([[1.0], "ab"]), TypeError, "data"),
        (lambda d: d.full_report([[1.0, "x"]]), TypeError, "data"),
        (lambda d: d.analyze_nan_inf([[1.0, None]]), TypeError, "data"),
        (lambda d: d.clean_nan_inf([[1.0]], "a", 0.0), TypeError, "nan_replace"),
        (lambda d: d.clean_nan_inf([[1.0]], 0.0, None), TypeError, "inf_replace"),
        (lambda d: d.clean_nan_inf_mean([[10**400]]), OverflowError, "data"),
    ],
)
def test_argument_errors_name_the_argument(call, error, name):
    with pytest.raises(error, match=f"'{name}'"):
        call(korvex_py.DataQualityAnalyzer())


def test_constructor_arguments():
    with pytest.raises(TypeError, match="'low_entropy_threshold'"):
        korvex_py.DataQualityAnalyzer("0.1")
    with pytest.raises(OverflowError, match="'categorical_max'"):
        korvex_py.DataQualityAnalyzer(categorical_max=-1)
    d = korvex_py.DataQualityAnalyzer(0.2, 0.5, 3)
    assert_entropy_matches(d.analyze_entropy(mixed_table(1)), mixed_table(1),
                           low_entropy_threshold=0.2, high_cardinality_ratio=0.5,
                           categorical_max=3)


def test_callbacks_that_mutate_the_table_do_not_break_the_analysis():
    data = [[1.0, 2.0], [3.0, 4.0]]

    class Shrinking:
        def __float__(self):
            data.clear()
            data[:] = [[]]
            return 9.0

    data[0].append(Shrinking())
    d = korvex_py.DataQualityAnalyzer()
    assert d.clean_nan_inf(data, 0.0, 0.0) == [[1.0, 2.0, 9.0], [3.0, 4.0]]


def test_text_signatures_and_docstrings():
    cls = korvex_py.DataQualityAnalyzer
    assert cls.__text_signature__ == (
        "(low_entropy_threshold=0.1, high_cardinality_ratio=0.95, categorical_max=50)")
    assert not cls.__doc__
    docs = {
        "analyze_nan_inf": "Analyze NaN/Inf in data\n"
                           "Returns: (total, nan_count, inf_count, neg_inf_count)",
        "clean_nan_inf": "Clean NaN/Inf by replacing with value",
        "clean_nan_inf_mean": "Clean NaN/Inf by replacing with mean",
        "analyze_entropy": "Analyze feature entropy\nReturns list of (feature_idx, entropy, "
                           "unique_count, unique_ratio, type_str, recommendation)",
        "get_id_features": "Get indices of ID columns",
        "get_features_to_drop": "Get indices of features to drop (constant/low variance)",
        "get_categorical_features": "Get indices of categorical features",
        "analyze_missing": "Analyze missing values\nReturns: (has_missing, total_missing, "
                           "complete_rows, complete_features, features_with_missing, "
                           "rows_with_missing)",
        "check_alignment": "Check data alignment\nReturns: Ok(n_samples) or list of misaligned "
                           "(feature_idx, actual_length)",
        "full_report": "Full data quality report",
    }
    for name, doc in docs.items():
        method = getattr(cls, name)
        signature = ("($self, data, nan_replace, inf_replace)" if name == "clean_nan_inf"
                     else "($self, data)")
        assert (method.__text_signature__, method.__doc__) == (signature, doc), name


def test_arrays_read_in_place_stay_pinned_while_the_table_is_read():
    import array

    first = array.array("f", [1.0, 2.0, 3.0])

    class Growing:
        def __float__(self):
            first.append(4.0)  # refused while the analyzer holds a view of `first`
            return 0.0

    d = korvex_py.DataQualityAnalyzer()
    with pytest.raises(BufferError, match="'data'"):
        d.analyze_entropy([first, [Growing()]])
    first.append(4.0)  # the view was released
    assert d.check_alignment([first, np.zeros(4, dtype=np.float32)]) == 4
    assert d.analyze_nan_inf([np.array([1, np.nan, np.inf], dtype=np.float32)[::-1]]) == (3, 1, 1, 0)
