"""korvex.InteractionFeatures: the engine's interaction columns as a scikit-learn transformer."""

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.linear_model import LinearRegression
from sklearn.pipeline import Pipeline
from sklearn.utils.estimator_checks import parametrize_with_checks

import _korvex_testing as kt
import korvex
from runs import no_gpu_payloads  # noqa: F401 (autouse fixture)

OFF = {"permutations": 0, "repeats": 1}


def dataset(rows=500, cols=7, seed=4):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((rows, cols)) * 3 + 1.5
    y = x[:, 0] * x[:, 2] - x[:, 1] * x[:, 4] * x[:, 5] + rng.standard_normal(rows)
    return x, y


@pytest.mark.parametrize("precision", ["fp32", "mixed", "fp64"])
def test_columns_are_the_products_the_engine_scored(precision):
    x, y = dataset()
    model = korvex.InteractionFeatures(top_k=6, max_arity=3, precision=precision, seed=3, **OFF)
    out = model.fit_transform(x, y)
    assert out.shape == (len(y), 6)
    dtype = np.float64 if precision == "fp64" else np.float32
    assert out.dtype == dtype
    assert any(len(c) == 3 for c in model.combinations_)
    stored = x.astype(dtype)
    for j, combo in enumerate(model.combinations_):
        want = kt.materialize_combo(precision, len(y), x.shape[1], stored.ravel().tolist(),
                                    y.astype(dtype).tolist(), list(combo))
        np.testing.assert_array_equal(out[:, j], np.asarray(want, dtype=dtype))
    # New rows are centred with the training means.
    fresh = x[:10] + 1.0
    again = model.transform(fresh)
    first = model.combinations_[0]
    means = np.asarray(kt.column_means(precision, len(y), x.shape[1],
                                       stored.ravel().tolist(), y.astype(dtype).tolist()),
                       dtype=dtype)
    expected = np.ones(10, dtype=dtype) if len(first) > 1 else fresh[:, first[0]].astype(dtype)
    if len(first) > 1:
        for f in first:
            expected = expected * (fresh[:, f].astype(dtype) - means[f]) if f != first[0] \
                else fresh[:, f].astype(dtype) - means[f]
    np.testing.assert_array_equal(again[:, 0], expected)


def test_median_imputation_carries_to_new_rows():
    x, y = dataset()
    gappy = x.copy()
    gappy[[5, 9], 0] = np.nan
    model = korvex.InteractionFeatures(top_k=3, impute="median", seed=3, **OFF)
    out = model.fit_transform(gappy, y)
    median = np.median(gappy[np.isfinite(gappy[:, 0]), 0].astype(np.float32))
    assert model.imputed_ == {0: pytest.approx(float(median))}
    repaired = gappy.copy()
    repaired[[5, 9], 0] = model.imputed_[0]
    np.testing.assert_array_equal(out, model.transform(repaired))
    assert np.isfinite(out).all()


def test_ranking_metric_names_and_pipeline():
    x, y = dataset()
    model = korvex.InteractionFeatures(top_k=3, metric="spearman", seed=3, **OFF).fit(x, y)
    table = model.table_
    order = sorted(range(len(table["rank"])), key=lambda i: -abs(table["spearman"][i]))[:3]
    assert model.interactions_ == [table["interaction"][i] for i in order]
    names = model.get_feature_names_out()
    assert list(names) == [n.replace(" \u00d7 ", "*") for n in model.interactions_]
    assert list(model.get_feature_names_out([f"f{i}" for i in range(7)]))[0].startswith("f")

    pipe = Pipeline([("korvex", korvex.InteractionFeatures(top_k=2, seed=3, **OFF)),
                     ("linear", LinearRegression())])
    pipe.fit(x, y)
    assert pipe.score(x, y) > 0.3
    assert pipe.named_steps["korvex"].n_features_in_ == 7

    import pandas as pd
    frame = pd.DataFrame(x, columns=[f"c{i}" for i in range(7)])
    fitted = korvex.InteractionFeatures(top_k=2, seed=3, **OFF).fit(frame, y)
    assert list(fitted.get_feature_names_out()) == [
        n.replace(" \u00d7 ", "*") for n in fitted.interactions_]
    assert all(n.startswith("c") for n in fitted.interactions_)


def test_clone_and_params_carry_the_search_options():
    model = korvex.InteractionFeatures(top_k=4, seed=9, precision="fp64", mi_bins=8)
    copy = clone(model)
    assert copy.get_params() == {"top_k": 4, "max_arity": 2, "metric": "pearson", "alpha": None,
                                 "seed": 9, "precision": "fp64", "mi_bins": 8}
    copy.set_params(seed=1, top_k=2)
    assert copy.get_params()["seed"] == 1 and copy.top_k == 2
    assert model.get_params()["seed"] == 9
    with pytest.raises(ValueError, match="did you mean 'mi_bins'"):
        korvex.InteractionFeatures(mi_bin=8).fit(*dataset(rows=40))
    with pytest.raises(ValueError, match="metric must be one of"):
        korvex.InteractionFeatures(metric="kendall", **OFF).fit(*dataset(rows=40))


def test_alpha_keeps_only_significant_interactions():
    x, y = dataset()
    model = korvex.InteractionFeatures(top_k=5, alpha=0.05, seed=3, permutations=19, repeats=1)
    if not korvex.search(x, y, permutations=19, repeats=1, seed=3, top=2).has_significance:
        with pytest.raises(ValueError, match="alpha needs permutation p-values"):
            model.fit(x, y)
        pytest.skip("this engine computes no significance rows yet")
    model.fit(x, y)
    table = model.table_
    chosen = set(model.interactions_)
    for label, p in zip(table["interaction"], table["pearson_p"]):
        if label in chosen:
            assert p <= 0.05


@parametrize_with_checks([korvex.InteractionFeatures(top_k=2, seed=1, **OFF)])
def test_scikit_learn_estimator_checks(estimator, check):
    check(estimator)
