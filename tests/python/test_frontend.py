"""korvex.search against the engine call it stands for: every input form and dtype, the names,
the configuration checks, non-finite columns, coverage and the table's family."""

import itertools
import math
import warnings

import numpy as np
import pandas as pd
import polars as pl
import pyarrow as pa
import pytest

import korvex
import korvex_py
from runs import no_gpu_payloads  # noqa: F401 (autouse fixture)
from runs import UNDER_ASAN

METRICS = ("pearson", "spearman", "mutual_info", "r2")
# Deliberately not in alphabetical order, so that names cannot be matched by sorting.
NAMES = ("zeta", "alpha", "mid", "beta", "omega", "k")
OFF = {"permutations": 0, "repeats": 1}


def dataset(rows=400, seed=11):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((rows, len(NAMES)))
    y = 0.4 * x[:, 4] + x[:, 1] * x[:, 3] + 0.5 * rng.standard_normal(rows)
    return x, y


def oracle(x, y, precision="mixed", max_arity=2, seed=5, **budget):
    """The engine's own answer: nested rows through the dict-taking entry point."""
    config = {"precision": precision, "metric_names": list(METRICS), "permutation_tests": 0,
              "num_repeats": 1, "random_seed": seed,
              "budget": {"max_comb_size": max_arity, **budget}}
    return korvex_py.analyze_continuous_rows(config, np.asarray(x).tolist(),
                                             np.asarray(y).tolist())


def expected_columns(report, names):
    """The table korvex should show for a report: rows in the report's rank order."""
    rows = report.ranked_indices()
    return {
        "features": [tuple(names[c] for c in sorted(report.combo(r))) for r in rows],
        "scores": np.array([list(report.metric_values(r)) for r in rows]),
    }


def assert_same(result, report, names):
    want = expected_columns(report, names)
    columns = result.columns
    assert columns["features"] == want["features"]
    assert columns["interaction"] == [" \u00d7 ".join(f) for f in want["features"]]
    assert columns["arity"] == [len(f) for f in want["features"]]
    assert columns["rank"] == list(range(1, len(want["features"]) + 1))
    got = np.array([columns[m] for m in METRICS]).T
    np.testing.assert_array_equal(got, want["scores"])


def frames(x, y):
    """Every frame form of the same data: the target as a column of the frame."""
    data = {n: x[:, i] for i, n in enumerate(NAMES)} | {"y": y}
    return {"pandas": pd.DataFrame(data), "polars": pl.DataFrame(data),
            "arrow": pa.table(data)}


@pytest.mark.parametrize("precision", ["fp32", "mixed", "fp64"])
@pytest.mark.parametrize("form", ["pandas", "polars", "arrow"])
def test_frames_give_the_engine_numbers_with_names(form, precision):
    x, y = dataset()
    want = oracle(x, y, precision)
    result = korvex.search(frames(x, y)[form], "y", precision=precision, seed=5, top=None,
                           **OFF)
    assert result.names == NAMES
    assert_same(result, want, NAMES)


ARRAYS = {
    "C float64": lambda x: np.ascontiguousarray(x),
    "Fortran float64": lambda x: np.asfortranarray(x),
    "Fortran float32": lambda x: np.asfortranarray(x, dtype=np.float32),
    "big-endian float64": lambda x: x.astype(">f8"),
    "big-endian float32 Fortran": lambda x: np.asfortranarray(x.astype(">f4")),
    "float16": lambda x: x.astype(np.float16),
    "longdouble": lambda x: x.astype(np.longdouble),
    "strided view": lambda x: np.repeat(x, 2, axis=1)[:, ::2],
    "integers": lambda x: np.round(x * 10).astype(np.int32),
}


@pytest.mark.parametrize("precision", ["fp32", "mixed", "fp64"])
@pytest.mark.parametrize("form", ARRAYS)
def test_arrays_in_any_order_and_dtype(form, precision):
    x, y = dataset()
    data = ARRAYS[form](x)
    # The engine sees the values rounded once to its width, whatever the source width.
    want = oracle(np.asarray(data, dtype=np.float64) if data.dtype != np.longdouble
                  else data.astype(np.float64), y, precision)
    result = korvex.search(data, y.astype(">f8"), features=list(NAMES), precision=precision,
                           seed=5, top=None, **OFF)
    assert_same(result, want, NAMES)


def test_array_names_default_and_pandas_target_series():
    x, y = dataset()
    result = korvex.search(x, pd.Series(y, name="sales"), seed=5, top=3, **OFF)
    assert result.names == tuple(f"x{i}" for i in range(len(NAMES)))
    assert result.target_name == "sales"
    assert len(result) == 3
    frame = frames(x, y)["pandas"]
    chosen = korvex.search(frame, frame["y"], features=["k", "alpha", "beta"], seed=5, top=None,
                           **OFF)
    assert chosen.names == ("k", "alpha", "beta")
    assert_same(chosen, oracle(x[:, [5, 1, 3]], y), ("k", "alpha", "beta"))


@pytest.mark.skipif(UNDER_ASAN, reason="the sanitizer's allocator changes the traced peak")
def test_one_copy_straight_into_the_engine_bytes():
    x, y = dataset(rows=50_000)
    data = np.asfortranarray(x)
    import tracemalloc
    tracemalloc.start()
    try:
        from korvex._inputs import pack
        packed = pack(data, y, features=None, precision="mixed", impute=None)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    size = x.shape[0] * x.shape[1] * 4
    assert len(packed.features) == size
    # The packed copy, the target and bounded per-block scratch; never a second full copy.
    assert peak < size * 1.5
    np.testing.assert_array_equal(packed.feature_matrix(), x.astype(np.float32))


@pytest.mark.parametrize(("kwargs", "message"), [
    ({"max_comb_siz": 3}, "unknown configuration key 'max_comb_siz'; did you mean 'max_comb_size'?"),
    ({"mi_bin": 8}, "did you mean 'mi_bins'?"),
    ({"permutaions": 3}, "did you mean 'permutations'?"),
    ({"budget": {"max_combinations_per": 9}}, "'max_combinations_per' in budget; did you mean "
                                              "'max_combinations_per_k'?"),
    ({"compile_flags": {"grpah": True}}, "in compile_flags; did you mean 'graph'?"),
    ({"random_seed": 3}, "'random_seed' is set through the seed= argument"),
    ({"budget": {"max_comb_size": 3}}, "'budget.max_comb_size' is set through the max_arity="),
    ({"xyzzy": 1}, "unknown configuration key 'xyzzy'; known keys: "),
])
def test_configuration_keys_are_checked_before_the_engine(kwargs, message):
    x, y = dataset(rows=50)
    with pytest.raises(ValueError, match=None) as info:
        korvex.search(x, y, **kwargs)
    assert message in str(info.value)


def test_check_config_and_engine_keys_pass_through():
    korvex.check_config({"budget": {"max_comb_size": 2}, "mi_bins": 8, "compile_flags": {}})
    with pytest.raises(ValueError, match="did you mean 'top_features_for_higher_k'"):
        korvex.check_config({"budget": {"top_feature_for_higher_k": 2}})
    x, y = dataset()
    result = korvex.search(x, y, seed=5, top=None, mi_bins=8, max_combinations_per_k=7,
                           **OFF)
    config = {"precision": "mixed", "metric_names": list(METRICS), "permutation_tests": 0,
              "num_repeats": 1, "random_seed": 5, "mi_bins": 8,
              "budget": {"max_comb_size": 2, "max_combinations_per_k": 7}}
    want = korvex_py.analyze_continuous_rows(config, x.tolist(), y.tolist())
    assert_same(result, want, result.names)


def with_gaps(x):
    x = x.copy()
    x[[3, 17], 2] = np.nan
    x[40, 5] = np.inf
    return x


def test_non_finite_columns_warn_by_name():
    x, y = dataset()
    with pytest.warns(UserWarning) as caught:
        result = korvex.search(with_gaps(x), y, features=list(NAMES), seed=5, top=None, **OFF)
    texts = sorted(str(w.message) for w in caught)
    assert len(texts) == 2
    assert texts[0].startswith("feature 'k' holds 1 non-finite value(s)")
    assert texts[1].startswith("feature 'mid' holds 2 non-finite value(s)")
    assert "every interaction that includes it will score 0" in texts[0]
    flagged = [f for f, bad in zip(result.columns["features"], result.columns["non_finite_input"])
               if bad]
    assert flagged and all({"k", "mid"} & set(f) for f in flagged)
    # Beyond float32: infinite once converted, so reported too.
    wide = x.copy()
    wide[0, 0] = 1e300
    with pytest.warns(UserWarning, match="feature 'zeta' holds 1 non-finite"):
        korvex.search(wide, y, features=list(NAMES), **OFF)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        korvex.search(wide, y, features=list(NAMES), precision="fp64", **OFF)


def test_impute_median_and_drop_rows_match_the_repaired_data():
    x, y = dataset()
    gappy = with_gaps(x)
    repaired = gappy.astype(np.float32).astype(np.float64)
    for j in (2, 5):
        column = repaired[:, j]
        column[~np.isfinite(column)] = np.median(column[np.isfinite(column)])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        median = korvex.search(gappy, y, features=list(NAMES), impute="median", seed=5, top=None,
                               **OFF)
        dropped = korvex.search(gappy, y, features=list(NAMES), impute="drop-rows", seed=5,
                                top=None, **OFF)
    assert_same(median, oracle(repaired, y), NAMES)
    assert set(median.imputed) == {"mid", "k"}
    keep = np.isfinite(gappy).all(axis=1)
    assert dropped.dropped_rows == 3 and dropped.report.rows == len(y) - 3
    assert_same(dropped, oracle(gappy[keep], y[keep]), NAMES)
    with pytest.raises(ValueError, match="impute must be one of"):
        korvex.search(x, y, impute="mean")


def test_input_errors_are_clear():
    x, y = dataset(rows=30)
    frame = frames(x, y)["pandas"]
    cases = [
        (lambda: korvex.search(x[:, 0], y), ValueError, "data must be 2-D"),
        (lambda: korvex.search(x, "y"), TypeError, "a column name as target needs a data frame"),
        (lambda: korvex.search(frame, "sales"), KeyError, "target column 'sales'"),
        (lambda: korvex.search(frame, "y", features=["alpha", "nope"]), KeyError, "nope"),
        (lambda: korvex.search(frame.assign(city="x"), "y"), TypeError, "column 'city' is not "
                                                                        "numeric"),
        (lambda: korvex.search(x, y[:-1]), ValueError, "target has 29 values; data has 30 rows"),
        (lambda: korvex.search(frame, "y", features=["y", "k"]), ValueError, "also among"),
        (lambda: korvex.search(x, y, precision="double"), ValueError, "precision must be one of"),
    ]
    for call, kind, text in cases:
        with pytest.raises(kind) as info:
            call()
        assert text in str(info.value)


def test_pandas_labels_that_are_not_text():
    x, y = dataset()
    frame = pd.DataFrame(x)
    frame[len(NAMES)] = y
    result = korvex.search(frame, len(NAMES), seed=5, top=None, **OFF)
    names = tuple(str(i) for i in range(len(NAMES)))
    assert result.names == names and result.target_name == str(len(NAMES))
    assert_same(result, oracle(x, y), names)
    twice = pd.DataFrame(x[:, :2], columns=["a", "a"]).assign(y=y)
    with pytest.raises(ValueError, match="column 'a' appears more than once"):
        korvex.search(twice, "y")


def test_missing_values_of_frames_become_non_finite():
    x, y = dataset(rows=60)
    frame = pd.DataFrame({"a": pd.array([1.5, None] + list(x[2:, 0]), dtype="Float64"),
                          "b": x[:, 1], "y": y})
    with pytest.warns(UserWarning, match="feature 'a' holds 1 non-finite"):
        korvex.search(frame, "y", **OFF)
    with pytest.warns(UserWarning, match="feature 'a' holds 1 non-finite"):
        korvex.search(pl.from_pandas(frame), "y", **OFF)
    with pytest.warns(UserWarning, match="feature 'a' holds 1 non-finite"):
        korvex.search(pa.Table.from_pandas(frame), "y", **OFF)


def test_table_family_follows_the_input(monkeypatch):
    x, y = dataset(rows=80)
    forms = frames(x, y)
    assert isinstance(korvex.search(forms["pandas"], "y", **OFF).table, pd.DataFrame)
    polars_table = korvex.search(forms["polars"], "y", **OFF).table
    assert isinstance(polars_table, pl.DataFrame)
    assert polars_table.schema["features"] == pl.List(pl.String)
    assert isinstance(korvex.search(forms["arrow"], "y", **OFF).table, pd.DataFrame)
    assert isinstance(korvex.search(x, y, **OFF).table, pd.DataFrame)
    from korvex import _result
    monkeypatch.setattr(_result, "_has", lambda module: False)
    result = korvex.search(forms["arrow"], "y", **OFF)
    assert isinstance(result.table, pa.Table)
    assert result.table.column("features").to_pylist()[0] == list(result.features(0))
    assert result.table.column_names[:4] == ["rank", "interaction", "features", "arity"]


def test_coverage_counts_and_explains_the_screen_and_the_cap():
    rng = np.random.default_rng(2)
    x = rng.standard_normal((200, 60))
    y = rng.standard_normal(200)
    default = korvex.search(x, y, top=None, **OFF).coverage
    assert [(c.arity, c.scored, c.total) for c in default] == [(1, 60, 60), (2, 1225, 1770)]
    assert "screen: only the 50 strongest single features" in default[2].reason
    assert not default.complete and "1,225 of 1,770 scored" in str(default)
    widened = korvex.search(x, y, top=None, screen=60, **OFF).coverage
    assert widened.complete and widened[2].scored == math.comb(60, 2)
    capped = korvex.search(x, y, top=None, screen=60, max_combinations_per_k=100,
                           **OFF).coverage
    assert (capped[2].scored, capped[2].total) == (100, 1770)
    assert "cap: max_combinations_per_k=100" in capped[2].reason
    counts = {}
    report = korvex.search(x, y, top=None, max_arity=3, **OFF).report
    for i in range(len(report)):
        counts[len(report.combo(i))] = counts.get(len(report.combo(i)), 0) + 1
    triple = korvex.search(x, y, top=None, max_arity=3, **OFF).coverage[3]
    assert triple.scored == counts[3] == 5000 and triple.total == math.comb(60, 3)


def test_table_text_is_aligned():
    x, y = dataset()
    result = korvex.search(frames(x, y)["pandas"], "y", seed=5, top=5, **OFF)
    lines = result.to_string().splitlines()
    assert len(lines) == 6 and lines[0].split()[:4] == ["rank", "interaction", "arity", "pearson"]
    # Numbers end under the end of their header; the label starts under its header.
    for header in ("rank", "pearson", "r2"):
        end = lines[0].index(header) + len(header)
        assert all(line[end - 1].isdigit() and line[end:end + 1] in ("", " ")
                   for line in lines[1:])
    start = lines[0].index("interaction")
    assert all(line[start - 1] == " " and line[start] != " " for line in lines[1:])
    assert "alpha \u00d7 beta" in lines[1]


def test_text_shows_p_values_and_the_bootstrap_when_asked():
    from korvex._result import format_columns
    columns = {"rank": [1, 2], "interaction": ["a \u00d7 b", "c"], "features": [("a", "b"), ("c",)],
               "arity": [2, 1], "pearson": [0.5, -0.25], "pearson_p": [0.0004567, math.nan],
               "pearson_mean": [0.49, math.nan], "pearson_std": [0.012, math.nan],
               "overflow_rows": [0, 0], "non_finite_input": [False, True]}
    plain = format_columns(columns).splitlines()
    assert plain[0].split() == ["rank", "interaction", "arity", "pearson", "pearson_p",
                                "overflow_rows", "non_finite_input"]
    assert plain[1].split() == ["1", "a", "\u00d7", "b", "2", "0.5000", "0.000457", "0"]
    assert plain[2].split() == ["2", "c", "1", "-0.2500", "0", "yes"]
    full = format_columns(columns, bootstrap=True).splitlines()
    assert full[0].split()[5:7] == ["pearson_mean", "pearson_std"]
    assert full[1].split()[7:9] == ["0.4900", "0.0120"]


def test_significance_columns_follow_the_report():
    x, y = dataset()
    config = {"permutation_tests": 9, "num_repeats": 3, "random_seed": 5,
              "significance_top_n": 4}
    if not korvex_py.analyze_continuous_rows(config, x.tolist(), y.tolist()).has_significance():
        pytest.skip("this engine computes no significance rows yet")
    result = korvex.search(frames(x, y)["pandas"], "y", seed=5, permutations=9, repeats=3,
                           top=4)
    report = result.report
    by_row = dict(zip(report.significance_rows(),
                      zip(report.significance_pvalues(), report.significance_means(),
                          report.significance_stds())))
    columns = result.columns
    for i, row in enumerate(result.rows):
        pvalues, means, stds = by_row[row]
        for j, metric in enumerate(METRICS):
            for name, values in (("p", pvalues), ("mean", means), ("std", stds)):
                got, want = columns[f"{metric}_{name}"][i], values[j]
                assert got == want or (math.isnan(got) and math.isnan(want))


def test_result_rows_are_the_reports_rank_order():
    x, y = dataset()
    result = korvex.search(x, y, seed=5, top=7, **OFF)
    assert result.rows == result.report.ranked_indices(limit=7)
    assert "SearchResult: 7 ranked candidates of 6 features" in repr(result)
    for i, row in enumerate(result.rows):
        assert list(result.features(i)) == [f"x{c}" for c in sorted(result.report.combo(row))]


def test_every_arity_up_to_five_names_each_feature_once():
    x, y = dataset(rows=120)
    result = korvex.search(x, y, max_arity=5, top=None, **OFF)
    for features, arity in zip(result.columns["features"], result.columns["arity"]):
        assert len(set(features)) == arity
    assert sorted(set(result.columns["arity"])) == [1, 2, 3, 4, 5]
    assert set(itertools.chain(*result.columns["features"])) == set(result.names)
