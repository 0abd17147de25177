"""Decision-path families: the paths, their membership columns and the whole report against a
NumPy re-implementation of discovery (node by node, one stable sort per feature), in every
precision profile; names, parameters, artifacts and refusals."""

import inspect

import numpy as np
import pytest

import korvex_py
from runs import no_gpu_payloads  # noqa: F401 (autouse fixture)
from runs import (NO_SIGNIFICANCE, ClearsItsList, contents, ctrl_c_after, effective_prefix,
                  oracle_sources)

PROFILES = ["fp32", "mixed", "fp64"]
SIGNATURE = ("(config, features, target, rows, cols, base_names, max_depth, rounds, max_paths, "
             "max_bins, min_leaf, learning_rate)")
INVALID = "invalid v1 boundary input: "


# ---- the oracle -----------------------------------------------------------------------

def lanes(profile):
    """Storage width (columns, thresholds) and statistic width (target, residuals, gains)."""
    storage = np.float64 if profile == "fp64" else np.float32
    stat = np.float32 if profile == "fp32" else np.float64
    return storage, stat


def threshold_between(lo, hi):
    if lo.dtype == np.float64:
        huge = 2.0 ** 1023
        mid = lo / 2 + hi / 2 if abs(lo) > huge or abs(hi) > huge else (lo + hi) / 2
    else:
        mid = (lo + hi) * np.float32(0.5)
    return mid if lo <= mid < hi else lo


def best_boundary(x, y, stat, min_leaf, max_bins, parent):
    """(gain, threshold) of the best evaluated boundary of pairs sorted by x, or None."""
    n = len(x)
    s, q = np.cumsum(y, dtype=stat), np.cumsum(y * y, dtype=stat)
    valid = [i for i in range(min_leaf - 1, n - min_leaf) if x[i] != x[i + 1]]
    c = len(valid)
    if max_bins == 0 or c <= max_bins:
        chosen = valid
    elif max_bins == 1:
        chosen = [valid[c // 2]]
    else:
        chosen = [valid[j * (c - 1) // (max_bins - 1)] for j in range(max_bins)]
    best = None
    for i in chosen:
        sl, ql = s[i], q[i]
        sr, qr = s[-1] - sl, q[-1] - ql
        if not all(map(np.isfinite, (sl, ql, sr, qr))):
            continue
        nl, nr = stat(i + 1), stat(n - i - 1)
        vl, vr = ql / nl - (sl / nl) * (sl / nl), qr / nr - (sr / nr) * (sr / nr)
        if not (np.isfinite(vl) and np.isfinite(vr)):
            continue
        weighted = (max(vr, stat(0)) * nr + max(vl, stat(0)) * nl) / stat(n)
        gain = parent - weighted
        if np.isfinite(weighted) and np.isfinite(gain) and (best is None or gain > best[0]):
            best = (gain, threshold_between(x[i], x[i + 1]))
    return best


def discover(profile, columns, target, depth, rounds, paths, bins, min_leaf, rate):
    """Paths as (conditions, gain, support, round); conditions (feature, threshold, greater)."""
    storage, stat = lanes(profile)
    columns = [np.asarray(c, dtype=storage) for c in columns]
    residual = np.asarray(target, dtype=storage).astype(stat)
    depth, rounds, paths, min_leaf = max(depth, 1), max(rounds, 1), max(paths, 1), max(min_leaf, 1)
    rate = stat(rate if rate > 0 else 1.0)
    candidates = []

    def grow(rows, level, conditions, leaves):
        split = None
        if len(rows) >= 2 * min_leaf and level < depth:
            for f, column in enumerate(columns):
                x, y = column[rows], residual[rows]
                keep = np.isfinite(x) & np.isfinite(y)
                if keep.sum() < 2 * min_leaf:
                    continue
                order = np.argsort(x[keep], kind="stable")
                x, y = x[keep][order], y[keep][order]
                s, q = np.cumsum(y, dtype=stat)[-1], np.cumsum(y * y, dtype=stat)[-1]
                n = stat(len(x))
                variance = q / n - (s / n) * (s / n)
                if not (np.isfinite(s) and np.isfinite(q) and np.isfinite(variance)
                        and variance > 0):
                    continue
                found = best_boundary(x, y, stat, min_leaf, bins, variance)
                if found and (split is None or found[0] > split[0]):
                    split = (found[0], f, found[1])
        if split is not None and split[0] > 0:
            _, f, t = split
            goes_left = columns[f][rows] <= t
            left, right = rows[goes_left], rows[~goes_left]
            if len(left) >= min_leaf and len(right) >= min_leaf:
                grow(left, level + 1, conditions + [(f, t, False)], leaves)
                grow(right, level + 1, conditions + [(f, t, True)], leaves)
                return
        values = residual[rows]
        values = values[np.isfinite(values)]
        value = np.cumsum(values, dtype=stat)[-1] / stat(len(values)) if len(values) else stat(0)
        leaves.append((conditions, rows, value))

    with np.errstate(all="ignore"):
        for r in range(rounds):
            leaves = []
            grow(np.arange(len(residual)), 0, [], leaves)
            if not leaves[0][0]:
                break
            for conditions, rows, value in leaves:
                candidates.append((conditions, stat(len(rows)) * value * value, len(rows), r))
            for _, rows, value in leaves:
                residual[rows] -= rate * value
    candidates.sort(key=lambda c: -c[1])
    kept, seen = [], set()
    for c in candidates:
        key = frozenset((f, t.dtype.itemsize, t.tobytes(), g) for f, t, g in c[0])
        if key not in seen:
            seen.add(key)
            kept.append(c)
    return kept[:paths]


def membership(columns, conditions, storage):
    n = len(columns[0]) if len(columns) else 0
    failed, missing = np.zeros(n, bool), np.zeros(n, bool)
    for f, t, greater in conditions:
        x = np.asarray(columns[f], dtype=storage)
        holds = x > t if greater else x <= t
        missing |= np.isnan(x)
        failed |= ~np.isnan(x) & ~holds
    return np.where(failed, 0.0, np.where(missing, np.nan, 1.0)).astype(storage)


def label(names, conditions):
    return "path[" + " & ".join(
        (names[f] if f < len(names) else "f") + (">" if g else "<=") + f"{float(t):.4f}"
        for f, t, g in conditions) + "]"


def unique(names, labels):
    out = list(names)
    for name in labels:
        k, candidate = 1, name
        while candidate in out:
            candidate, k = f"{name}#generated{k}", k + 1
        out.append(candidate)
    return out


SETTINGS = dict(max_depth=2, rounds=4, max_paths=6, max_bins=8, min_leaf=6, learning_rate=0.3)


def dataset(rows=160, cols=5, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, cols))
    x[:, 2] = rng.integers(0, 5, rows)  # ties: boundaries only between distinct values
    y = 1.5 * ((x[:, 0] > 0.2) & (x[:, 1] <= 0)) + 0.5 * x[:, -1] + 0.3 * rng.normal(size=rows)
    return x, y


def run(entry, config, x, y, names, **settings):
    s = dict(SETTINGS, **settings)
    return entry(config, x.ravel().tolist(), y.tolist(), x.shape[0], x.shape[1], names,
                 s["max_depth"], s["rounds"], s["max_paths"], s["max_bins"], s["min_leaf"],
                 s["learning_rate"])


def expected_family(config, x, y, names, **settings):
    """The oracle's paths in base numbering, the expanded matrix and the names."""
    s = dict(SETTINGS, **settings)
    storage, _ = lanes(config.get("precision", "mixed"))
    prefix = effective_prefix(config, x.shape[1])
    k = config.get("decision_path_top_k_features", 50)
    sources = oracle_sources(config, x, y, k) if s["max_paths"] and prefix else []
    paths = []
    if sources and s["max_paths"]:
        found = discover(config.get("precision", "mixed"), [x[:, f] for f in sources], y,
                         s["max_depth"], s["rounds"], s["max_paths"], s["max_bins"],
                         s["min_leaf"], s["learning_rate"])
        paths = [([(sources[f], t, g) for f, t, g in c], gain, support, r)
                 for c, gain, support, r in found]
    base = x[:, :prefix].astype(storage)
    columns = [membership(x.T, c, storage) for c, *_ in paths]
    expanded = np.column_stack([base] + columns) if columns else base
    return paths, expanded, unique(names[:prefix], [label(names, c) for c, *_ in paths])


def assert_params(report, prefix, paths, profile):
    storage, _ = lanes(profile)
    for i, (conditions, gain, support, r) in enumerate(paths):
        got = report.decision_path_params(prefix + i)
        assert list(got) == ["kind", "features", "thresholds", "signs", "gain", "support",
                             "round_id"]
        assert got["kind"] == "decision_path"
        assert got["features"] == [f for f, _, _ in conditions]
        assert got["signs"] == [1 if g else -1 for _, _, g in conditions]
        assert got["thresholds"].typecode == ("d" if storage == np.float64 else "f")
        assert np.array(got["thresholds"], dtype=storage).tobytes() == \
            np.array([t for _, t, _ in conditions], dtype=storage).tobytes()
        assert (got["gain"], got["support"], got["round_id"]) == (float(gain), support, r)
    assert report.decision_path_params(prefix + len(paths)) is None


# ---- discovery and the expanded report --------------------------------------------------

@pytest.mark.parametrize("profile", PROFILES)
@pytest.mark.parametrize("settings", [
    {},
    {"max_depth": 3, "rounds": 3, "max_bins": 0, "min_leaf": 3, "learning_rate": 1.0},
    {"max_bins": 1, "max_paths": 20, "learning_rate": 0.0},
    {"max_depth": 0, "rounds": 0, "max_paths": 3, "max_bins": 2, "min_leaf": 0},
])
def test_paths_equal_the_numpy_discovery(profile, settings):
    x, y = dataset()
    x[::7, 0] = np.nan  # missing values follow ">" and make memberships NaN
    y[::11] += 1e-3
    if settings.get("min_leaf") == 3:
        y[[4, 40]] = np.nan  # rows that count in a leaf's support, never in its sums
    config = {"precision": profile, **NO_SIGNIFICANCE, "random_seed": 5}
    names = ["a", "b", "c", "d", "e"]
    report, columns = run(korvex_py.analyze_decision_path, config, x, y, names, **settings)
    paths, expanded, expected_names = expected_family(config, x, y, names, **settings)
    assert paths
    assert columns == expected_names
    assert_params(report, x.shape[1], paths, profile)
    assert report.cols == expanded.shape[1]


@pytest.mark.parametrize("profile", PROFILES)
def test_report_equals_a_search_of_the_numpy_expanded_matrix(profile):
    x, y = dataset(rows=120, cols=10, seed=3)
    config = {"precision": profile, **NO_SIGNIFICANCE, "random_seed": 2,
              "decision_path_top_k_features": 2,
              "budget": {"max_feature_candidate": 3, "top_features_for_higher_k": 8}}
    names = list("abcdefghij")
    report, columns = run(korvex_py.analyze_decision_path, config, x, y, names)
    paths, expanded, expected_names = expected_family(config, x, y, names)
    assert columns == expected_names and len(paths) == SETTINGS["max_paths"]
    plain = dict(config, budget={"top_features_for_higher_k": 8})
    expected = korvex_py.analyze_continuous(plain, expanded.ravel().tolist(), y.tolist(),
                                            rows=expanded.shape[0], cols=expanded.shape[1])
    assert contents(report) == contents(expected)
    # Only the first three input columns survive; the first path is column 3.
    assert report.cols == 3 + len(paths)
    assert_params(report, 3, paths, profile)


def test_constant_target_finds_no_path():
    x, _ = dataset(rows=60)
    y = np.full(60, 2.0)
    report, columns = run(korvex_py.analyze_decision_path, dict(NO_SIGNIFICANCE), x, y,
                          list("abcde"))
    assert columns == list("abcde") and report.cols == 5
    assert report.decision_path_params(5) is None


@pytest.mark.parametrize(("config", "settings"), [
    ({"decision_path_top_k_features": 0}, {}),
    ({"decision_path_top_k_features": None}, {"max_paths": 0}),
    ({}, {"max_paths": 0}),
])
def test_no_sources_or_no_paths_search_the_prefix(config, settings):
    x, y = dataset(rows=80, cols=6)
    config = dict(config, **NO_SIGNIFICANCE, budget={"max_feature_candidate": 4})
    report, columns = run(korvex_py.analyze_decision_path, config, x, y, list("pqrstu"),
                          **settings)
    assert columns == list("pqrs")
    expected = korvex_py.analyze_continuous(dict(NO_SIGNIFICANCE), x[:, :4].ravel().tolist(),
                                            y.tolist(), rows=80, cols=4)
    assert contents(report) == contents(expected)
    assert report.decision_path_params(4) is None


def test_no_candidate_prefix_analyses_the_input_with_its_own_significance():
    x, y = dataset(rows=80, cols=4)
    config = {"permutation_tests": 3, "num_repeats": 2, "random_seed": 4,
              "budget": {"max_feature_candidate": 0}}
    names = ["p", "q", "r", "s", "extra"]
    report, columns = run(korvex_py.analyze_decision_path, config, x, y, names)
    assert columns == names
    expected = korvex_py.analyze_continuous(config, x.ravel().tolist(), y.tolist(), rows=80,
                                            cols=4)
    assert contents(report) == contents(expected)
    assert report.significance_pvalues() == expected.significance_pvalues()
    artifact, compiled_names = run(korvex_py.compile_decision_path, config, x, y, names)
    assert compiled_names == names == artifact.feature_names
    assert artifact.generated_feature_start is None
    assert contents(artifact.analyze()) == contents(expected)


def test_labels_fall_back_to_f_and_collisions_get_suffixes():
    # y steps where the middle column crosses 0.5 (its values are 0.25 and 0.75).
    x = np.column_stack([np.linspace(-1, 1, 40), np.tile([0.25, 0.75], 20), np.zeros(40)])
    y = np.where(x[:, 1] > 0.5, 3.0, 0.0) + 0.01 * np.arange(40) % 0.03
    settings = dict(max_depth=1, rounds=1, max_paths=2, min_leaf=1, learning_rate=1.0)
    config = {**NO_SIGNIFICANCE, "decision_path_top_k_features": 2}
    _, columns = run(korvex_py.analyze_decision_path, config, x, y, ["a"], **settings)
    assert columns == ["a", "path[f>0.5000]", "path[f<=0.5000]"]
    _, columns = run(korvex_py.analyze_decision_path, config, x, y,
                     ["a", "b", "path[b>0.5000]"], **settings)
    assert columns == ["a", "b", "path[b>0.5000]", "path[b>0.5000]#generated1",
                       "path[b<=0.5000]"]


def test_a_planted_rule_is_found_near_the_top():
    rng = np.random.default_rng(11)
    x = rng.normal(size=(400, 10))
    y = 2.0 * ((x[:, 1] > 0) & (x[:, 2] <= 0)) + 0.5 * rng.normal(size=400)
    config = {**NO_SIGNIFICANCE, "random_seed": 1}
    names = [f"x{i}" for i in range(10)]
    report, columns = run(korvex_py.analyze_decision_path, config, x, y, names,
                          max_depth=2, rounds=5, max_paths=8, max_bins=32, min_leaf=20)
    top = report.decision_path_params(10)
    assert sorted(zip(top["features"], top["signs"])) == [(1, 1), (2, -1)]
    assert all(abs(t) < 0.3 for t in top["thresholds"])
    assert "x1>" in columns[10] and "x2<=" in columns[10]
    leading = [report.combo(i) for i in report.ranked_indices()[:3]]
    assert [10] in leading


def test_the_family_significance_replaces_the_plain_one():
    rng = np.random.default_rng(11)
    x = rng.normal(size=(300, 6))
    y = 2.0 * ((x[:, 1] > 0) & (x[:, 2] <= 0)) + 0.5 * rng.normal(size=300)
    config = {"permutation_tests": 9, "num_repeats": 1, "random_seed": 6,
              "significance_top_n": 4, "budget": {"max_comb_size": 1}}
    settings = dict(max_depth=2, rounds=3, max_paths=4, max_bins=16, min_leaf=20)
    names = [f"x{i}" for i in range(6)]
    report, _ = run(korvex_py.analyze_decision_path, config, x, y, names, **settings)
    assert report.has_significance() and len(report.significance_rows()) == 4
    pvalues = [p.tolist() for p in report.significance_pvalues()]
    # The planted path leads and beats the best column of every shuffled target's family.
    first = report.significance_rows()[0]
    assert report.combo(first) == [6] and max(pvalues[0]) == 0.1
    artifact, _ = run(korvex_py.compile_decision_path, config, x, y, names, **settings)
    again = artifact.analyze()
    assert [p.tolist() for p in again.significance_pvalues()] == pvalues
    assert again.significance_rows() == report.significance_rows()


# ---- the compiled family -----------------------------------------------------------------

@pytest.mark.parametrize("profile", PROFILES)
def test_artifacts_follow_new_targets_and_seeds(profile):
    x, y = dataset(rows=100, seed=1)
    rng = np.random.default_rng(8)
    other = 2.0 * (x[:, 3] > 0.5) + 0.2 * rng.normal(size=100)
    config = {"precision": profile, **NO_SIGNIFICANCE, "random_seed": 2,
              "decision_path_top_k_features": 4}
    names = list("abcde")
    artifact, columns = run(korvex_py.compile_decision_path, config, x, y, names)
    report, expected_columns = run(korvex_py.analyze_decision_path, config, x, y, names)
    assert columns == expected_columns == artifact.feature_names
    assert artifact.generated_feature_start == 5 and artifact.cols == len(columns)
    assert contents(artifact.analyze()) == contents(report)

    artifact.update_target(other.tolist())
    report, expected_columns = run(korvex_py.analyze_decision_path, config, x, other, names)
    assert artifact.feature_names == expected_columns != columns
    updated = artifact.analyze()
    assert contents(updated) == contents(report)
    paths, _, _ = expected_family(config, x, other, names)
    assert_params(updated, 5, paths, profile)

    artifact.reseed(9)
    reseeded = dict(config, random_seed=9)
    report, expected_columns = run(korvex_py.analyze_decision_path, reseeded, x, other, names)
    assert artifact.feature_names == expected_columns
    assert contents(artifact.analyze()) == contents(report)

    artifact.close()
    assert artifact.closed and artifact.generated_feature_start == 5
    with pytest.raises(ValueError, match="^compiled artifact is closed$"):
        artifact.update_target(y.tolist())


def test_an_interrupted_rebuild_leaves_the_artifact_as_it_was():
    rng = np.random.default_rng(4)
    x = rng.normal(size=(20000, 12))
    config = {**NO_SIGNIFICANCE, "budget": {"max_comb_size": 1}}
    # A constant target grows no tree; the new one grows deep ones for seconds.
    artifact, columns = run(korvex_py.compile_decision_path, config, x, np.zeros(20000),
                            [f"x{i}" for i in range(12)], max_depth=8, rounds=200,
                            max_bins=0, min_leaf=1)
    before = contents(artifact.analyze())

    with pytest.raises(KeyboardInterrupt), ctrl_c_after(0.05):
        artifact.update_target((x[:, 0] * x[:, 1]).tolist())
    assert artifact.feature_names == columns and not artifact.closed
    assert contents(artifact.analyze()) == before


# ---- the interface -------------------------------------------------------------------------

@pytest.mark.parametrize(("name", "phrase"), [("compile_decision_path", "resident continuous"),
                                              ("analyze_decision_path", "base ++ path labels")])
def test_signatures(name, phrase):
    fn = getattr(korvex_py, name)
    assert fn.__text_signature__ == SIGNATURE
    assert str(inspect.signature(fn)) == SIGNATURE
    assert phrase in fn.__doc__


def test_module_order():
    names = list(vars(korvex_py))
    order = ["analyze_time_series", "compile_decision_path", "analyze_decision_path",
             "native_version"]
    assert [names.index(n) for n in order] == sorted(names.index(n) for n in order)


X, Y = dataset(rows=30, cols=3)
FLAT = X.ravel().tolist()


def call(config=None, features=None, target=None, rows=30, cols=3, names=None,
         depth=2, rounds=2, paths=2, bins=4, min_leaf=2, rate=0.5):
    return korvex_py.analyze_decision_path(
        dict(NO_SIGNIFICANCE) if config is None else config,
        FLAT if features is None else features, Y.tolist() if target is None else target, rows,
        cols, ["a", "b", "c"] if names is None else names, depth, rounds, paths, bins, min_leaf,
        rate)


@pytest.mark.parametrize(("thunk", "error", "message"), [
    (lambda: call(config=[]), TypeError, None),
    (lambda: call(rows=-1), OverflowError, "analyze_decision_path() argument 'rows'"),
    (lambda: call(cols=2 ** 32), OverflowError, "analyze_decision_path() argument 'cols'"),
    (lambda: call(names="abc"), TypeError, None),
    (lambda: call(depth=1.5), TypeError, "analyze_decision_path() argument 'max_depth'"),
    (lambda: call(rounds=-1), OverflowError, "analyze_decision_path() argument 'rounds'"),
    (lambda: call(paths=None), TypeError, "analyze_decision_path() argument 'max_paths'"),
    (lambda: call(bins="4"), TypeError, "analyze_decision_path() argument 'max_bins'"),
    (lambda: call(min_leaf=2 ** 40), OverflowError, "analyze_decision_path() argument 'min_leaf'"),
    (lambda: call(rate="fast"), TypeError, "analyze_decision_path() argument 'learning_rate'"),
    (lambda: call(rows=29), ValueError, INVALID),
    (lambda: call(target=[1.0] * 29), ValueError, INVALID),
    (lambda: call(config={"decision_path_top_k_features": -1}), OverflowError, None),
    (lambda: call(config={"decision_path_top_k_features": "3"}), TypeError, None),
    (lambda: call(config={"enable_decision_path_functions": True}), ValueError,
     "unsupported v1 feature: decision-path families"),
    (lambda: korvex_py.analyze_decision_path({}, FLAT, Y.tolist(), 30, 3, ["a"], 1, 1, 1, 1, 1),
     TypeError, None),
    (lambda: korvex_py.compile_decision_path({}, FLAT, Y.tolist(), 30, 3, ["a"], 1, 1, 1, 1, 1,
                                             0.1, 5), TypeError, None),
])
def test_refusals(thunk, error, message):
    with pytest.raises(error) as raised:
        thunk()
    if message:
        assert str(raised.value).startswith(message)


def test_keywords_and_settings_that_read_as_defaults():
    report, columns = korvex_py.analyze_decision_path(
        config=dict(NO_SIGNIFICANCE), features=FLAT, target=Y.tolist(), rows=30, cols=3,
        base_names=["a", "b", "c"], max_depth=2, rounds=2, max_paths=2, max_bins=4, min_leaf=2,
        learning_rate=float("nan"))
    _, same = call(rate=1)
    assert columns == same and len(columns) == 5


def test_hostile_conversions():
    # learning_rate converts before the data: emptying the features leaves a shape error.
    features = list(FLAT)
    with pytest.raises(ValueError, match="^" + INVALID):
        call(features=features, rate=ClearsItsList(features))
    # A value that empties its own list while the list is read: the snapshot is what counts.
    features = list(FLAT)
    features[4] = ClearsItsList(features)
    _, columns = call(features=features)
    expected = list(FLAT)
    expected[4] = 1.0
    assert columns == call(features=expected)[1]
