"""Whole search reports against an independent recomputation: which candidates a search scores
and in which order (CPython's own `random` for the seeded feature orders, itertools for the
enumeration), every score against the NumPy/SciPy/scikit-learn reference, the rank order by
Python's sort and the overflow diagnostics in NumPy."""

import functools
import math

import numpy as np
import polars as pl
import pyarrow as pa
import pytest

import korvex_py
import reference as ref
from runs import no_gpu_payloads  # noqa: F401 (autouse fixture)
from runs import (ARROW_EXPORT, NO_SIGNIFICANCE, arrow_type, contents, exported, run_buffers,
                  run_flat, run_rows)

NAN, INF = math.nan, math.inf


# ---- data sets -------------------------------------------------------------------------------

def plain():
    """Normal features; the target carries a marginal, a pair and a triple."""
    rng = np.random.default_rng(11)
    x = rng.standard_normal((200, 10))
    y = 0.6 * x[:, 0] + x[:, 1] * x[:, 2] + 0.5 * x[:, 3] * x[:, 4] * x[:, 5] \
        + 0.5 * rng.standard_normal(200)
    return x, y


def awkward():
    """Ties, an offset and a heavy tail; a NaN in one column and a value beyond float32 in
    another; a hundred non-finite targets, so exact MI sees fewer finite pairs (under 512)
    than the plan's sample count (600) allows bins for."""
    rng = np.random.default_rng(12)
    rows = 600
    x = np.column_stack([
        rng.normal(size=rows), rng.normal(50, 5, size=rows),
        rng.integers(0, 6, size=rows).astype(float), rng.standard_t(3, size=rows),
        rng.normal(size=rows), rng.uniform(-1, 1, size=rows)])
    y = x[:, 0] * x[:, 2] + 0.2 * (x[:, 1] - 50) * x[:, 3] + rng.normal(size=rows)
    x[17, 4] = NAN
    x[250, 5] = 1e39
    y[rng.choice(rows, size=100, replace=False)] = rng.choice([NAN, INF, -INF], size=100)
    return x, y


def twins():
    """Columns 6 and 7 repeat columns 1 and 2: equal unary strengths, so the order in which
    equal strengths reach the screening decides which features feed the higher orders."""
    rng = np.random.default_rng(15)
    x = rng.standard_normal((150, 6))
    x = np.column_stack([x, x[:, 1], x[:, 2]])
    y = 0.8 * x[:, 0] + x[:, 1] + 0.9 * x[:, 2] + x[:, 3] * x[:, 4] + rng.standard_normal(150)
    return x, y


def huge(scale):
    """Three columns that hold +-scale in some rows: their centred products overflow where
    the huge rows meet (32-bit arithmetic for 1e20, 64-bit for 1e160, which 32-bit storage
    already holds as infinite)."""
    rng = np.random.default_rng(13)
    rows = 64
    x = rng.standard_normal((rows, 4))
    sign = np.where(np.arange(rows) % 3 == 0, 1.0, -1.0)
    x[::2, 0] = scale * sign[::2]
    x[::4, 1] = -scale * sign[::4]
    x[1::5, 2] = 0.5 * scale
    y = x[:, 3] + rng.standard_normal(rows)
    return x, y


def wide():
    """More columns than power-user mode lets a default budget use."""
    rng = np.random.default_rng(14)
    x = rng.standard_normal((24, 1030))
    y = x[:, 1000] + x[:, 3] * x[:, 7] + 0.3 * rng.standard_normal(24)
    return x, y


DATA = {"plain": plain, "awkward": awkward, "twins": twins, "huge_1e20": lambda: huge(1e20),
        "huge_1e160": lambda: huge(1e160), "wide": wide}


@functools.cache
def dataset(name):
    return DATA[name]()


@functools.cache
def reference_matrix(name, profile):
    return ref.Matrix(profile, *dataset(name))


@functools.cache
def reference_score(name, profile, combo, metric, mi_bins, approximate):
    return reference_matrix(name, profile).score(combo, [metric], mi_bins, approximate)[0]


# ---- running a search ------------------------------------------------------------------------

def search(name, profile, config):
    """(report, full configuration) of a search without significance over a data set."""
    config = {"precision": profile, **NO_SIGNIFICANCE, **config}
    return run_buffers(config, *dataset(name)), config


# ---- the oracle ------------------------------------------------------------------------------

def expected_combos(report, settings, cols):
    """The combinations the search should have scored, the unary strengths read from the
    report's own unary rows (which are checked against the reference separately)."""
    def strength_at(i):
        if i >= len(report):
            return NAN
        return ref.unary_strength(settings.metric_ids, report.metric_values(i).tolist())

    return ref.search_combos(settings, cols, strength_at)


def check_scores(name, profile, settings, combos, got):
    rows = dataset(name)[0].shape[0]
    bins = ref.plan_mi_bins(rows, settings.mi_bins)
    for j, metric in enumerate(settings.metric_ids):
        mi = metric == ref.MUTUAL_INFO
        key = (bins, settings.approximate) if mi else (0, False)
        want = np.array([reference_score(name, profile, combo, metric, *key) for combo in combos])
        rtol, atol = ref.MI_TOL[profile] if mi else (0.0, ref.CORRELATION_TOL[profile])
        close = np.isclose(got[:, j], want, rtol=rtol, atol=atol, equal_nan=True)
        wrong = [(combos[i], got[i, j], want[i]) for i in np.flatnonzero(~close)[:5]]
        assert not wrong, f"metric {metric}: (combo, engine, reference) {wrong}"


def check_ranking(report, metric_ids, got):
    rows = [(got[i].tolist(), report.candidate_id(i)) for i in range(len(report))]
    everything = range(len(report))
    for metric_index in [None, *range(len(metric_ids))]:
        for descending in (True, False):
            assert report.ranked_indices(metric_index=metric_index, descending=descending) == \
                ref.rank_order(metric_ids, rows, everything, metric_index, descending)
    assert report.ranked_indices(limit=3) == ref.rank_order(metric_ids, rows, everything, limit=3)


def check_report(report, name, config):
    """The whole report against the oracle."""
    x, _ = dataset(name)
    profile = config["precision"]
    settings = ref.SearchSettings.from_config(config)
    metric_ids = list(settings.metric_ids)
    combos = expected_combos(report, settings, x.shape[1])

    assert [tuple(report.combo(i)) for i in range(len(report))] == combos
    n = len(combos)
    assert (len(report), report.rows, report.cols) == (n, *x.shape)
    assert report.max_arity == max(map(len, combos), default=1)
    assert report.metric_ids == metric_ids
    # Screened or not, candidate ids run on across the unary and higher-order rows.
    assert [report.candidate_id(i) for i in range(n)] == list(range(n))
    wide = profile != "fp32"
    storage, result = ("float64" if profile == "fp64" else "float32",
                       "float64" if wide else "float32")
    assert (report.precision, report.storage_dtype, report.interaction_arithmetic,
            report.result_dtype, report.mi_accumulation_dtype) == (
        profile, storage, storage, result, result)
    assert not report.has_significance()
    assert report.significance_rows() == []

    values = [report.metric_values(i) for i in range(n)]
    assert all(v.typecode == ("d" if wide else "f") for v in values)
    got = np.array([v.tolist() for v in values], dtype=float).reshape(n, len(metric_ids))
    records = report.records()
    assert [(r.combo, r.candidate_id, r.metrics.tobytes()) for r in records] == \
        [(list(c), i, v.tobytes()) for i, (c, v) in enumerate(zip(combos, values))]
    check_scores(name, profile, settings, combos, got)

    matrix = reference_matrix(name, profile)
    diagnostics = [matrix.diagnostic(combo) for combo in combos]
    assert report.interaction_diagnostics_available
    assert report.interaction_diagnostics == diagnostics
    assert all(overflow == 0 for (overflow, _), c in zip(diagnostics, combos) if len(c) == 1)
    assert report.interaction_overflow_candidate_count == sum(o > 0 for o, _ in diagnostics)
    assert report.interaction_overflow_max_rows == max((o for o, _ in diagnostics), default=0)

    check_ranking(report, metric_ids, got)
    return combos


# ---- the table of configurations -------------------------------------------------------------

CASES = {
    # id: (data set, configuration)
    "defaults": ("plain", {}),
    "unary_only": ("plain", {"budget": {"max_comb_size": 1}}),
    "top_1_no_screening": ("plain", {"random_seed": 3, "budget": {
        "max_comb_size": 3, "top_features_for_higher_k": 1, "max_combinations_per_k": 40}}),
    "top_0_no_screening_shuffled": ("plain", {"random_seed": 42, "budget": {
        "top_features_for_higher_k": 0, "max_combinations_per_k": 8}}),
    "one_unary_feature": ("plain", {"random_seed": 42, "budget": {
        "max_comb_size": 3, "max_combinations_per_k": 1}}),
    "one_candidate_feature": ("plain", {"budget": {"max_comb_size": 4,
                                                   "max_feature_candidate": 1}}),
    "no_candidate_features": ("plain", {"metric_names": ["spearman", "r2"], "budget": {
        "max_comb_size": 3, "max_feature_candidate": 0}}),
    "screened_triples": ("plain", {"random_seed": 42, "budget": {
        "max_comb_size": 3, "top_features_for_higher_k": 5}}),
    "screened_quads_capped_replayed": ("plain", {"random_seed": -42, "budget": {
        "max_comb_size": 4, "top_features_for_higher_k": 6, "max_combinations_per_k": 7}}),
    "screened_top_2": ("twins", {"random_seed": 2**32, "budget": {
        "max_comb_size": 4, "top_features_for_higher_k": 2}}),
    "screened_top_above_features": ("plain", {"random_seed": 2**32, "budget": {
        "max_comb_size": 3, "max_combinations_per_k": 2**64 - 1}}),
    "screened_arity_above_features": ("huge_1e20", {"random_seed": 2**64 + 5, "budget": {
        "max_comb_size": 5}}),
    "graph": ("plain", {"random_seed": 5, "compile_flags": {"graph": True}, "budget": {
        "max_comb_size": 3, "top_features_for_higher_k": 4}}),
    "feature_cap_shuffled": ("plain", {"random_seed": True, "budget": {
        "max_feature_candidate": 6, "top_features_for_higher_k": 4,
        "max_combinations_per_k": 5}}),
    "feature_cap_above_cols": ("plain", {"budget": {"max_feature_candidate": 100,
                                                    "top_features_for_higher_k": 3}}),
    "power_user_default_budget": ("plain", {"budget": {"max_feature_candidate": -1}}),
    "power_user_other_budget": ("plain", {"random_seed": 9, "budget": {
        "max_feature_candidate": -1, "top_features_for_higher_k": 4, "max_comb_size": 3}}),
    "tied_strengths_shuffled": ("twins", {"random_seed": 42, "budget": {
        "max_comb_size": 3, "top_features_for_higher_k": 5, "max_combinations_per_k": 7}}),
    "tied_strengths_at_the_cut": ("twins", {"random_seed": 2**64 + 5, "budget": {
        "top_features_for_higher_k": 3}}),
    # Float32 sums of squares of 1e20 overflow: the huge columns have no fp32 Pearson, hence no
    # strength, and rank behind the column that has one.
    "no_strengths": ("huge_1e20", {"metric_names": ["pearson", "r2"], "budget": {
        "max_comb_size": 3, "top_features_for_higher_k": 3}}),
    "r2_spearman": ("plain", {"metric_names": ["r2", "spearman"], "budget": {
        "top_features_for_higher_k": 5}}),
    "mi_pearson_approximate": ("plain", {"metric_names": ["mutual_info", "pearson"],
                                         "mi_approximate": True, "budget": {
        "max_comb_size": 3, "top_features_for_higher_k": 4}}),
    "metrics_reversed": ("awkward", {"metric_names": ["r2", "mutual_info", "spearman",
                                                     "pearson"]}),
    "repeated_metric": ("awkward", {"metric_names": ["mutual_info", "r2", "mutual_info"],
                                    "mi_approximate": True, "budget": {
        "top_features_for_higher_k": 3}}),
    "mutual_info_only": ("awkward", {"metric_names": ["mutual_info"], "budget": {
        "max_comb_size": 3, "top_features_for_higher_k": 4}}),
    **{f"mi_bins_{bins}_{'approximate' if approximate else 'exact'}": (
        "awkward", {"mi_bins": bins, "mi_approximate": approximate,
                    "budget": {"top_features_for_higher_k": 4}})
       for bins in (2, 5, 16, 200) for approximate in (False, True)},
    "overflow_32_bit": ("huge_1e20", {"budget": {"max_comb_size": 4}}),
    "overflow_64_bit": ("huge_1e160", {"metric_names": ["spearman", "pearson"],
                                       "budget": {"max_comb_size": 3}}),
}


@pytest.mark.parametrize("profile", ref.PROFILE_NAMES)
@pytest.mark.parametrize("case", CASES)
def test_report_matches_the_oracle(case, profile):
    name, config = CASES[case]
    report, config = search(name, profile, config)
    check_report(report, name, config)


def test_the_table_reaches_what_its_cases_are_named_for():
    def combos(case):
        name, config = CASES[case]
        report, config = search(name, "fp64", config)
        return check_report(report, name, config)

    def arities(combos):
        return [sum(len(c) == k for c in combos) for k in range(1, 5)]

    assert arities(combos("unary_only")) == [10, 0, 0, 0]
    assert combos("no_candidate_features") == []
    assert arities(combos("one_unary_feature")) == [1, 0, 0, 0]
    assert arities(combos("one_candidate_feature")) == [1, 0, 0, 0]
    # Ten features drawn down to seven, the six strongest of them feeding capped arities.
    assert arities(combos("screened_quads_capped_replayed")) == [7, 7, 7, 7]
    # Fewer than two features feed the higher orders: there are none.
    assert arities(combos("top_1_no_screening")) == [10, 0, 0, 0]
    assert arities(combos("top_0_no_screening_shuffled")) == [8, 0, 0, 0]
    unary = [c[0] for c in combos("feature_cap_shuffled") if len(c) == 1]
    assert len(unary) == 5 and set(unary) < set(range(6)) and unary != sorted(unary)
    # On the CPU a requested graph changes nothing: the one complete plan is the screened run.
    name, config = CASES["graph"]
    screened = {**config, "compile_flags": {"graph": False}}
    assert contents(search(name, "mixed", config)[0]) == \
        contents(search(name, "mixed", screened)[0])


# ---- seeds -----------------------------------------------------------------------------------

SEEDS = [0, 42, -42, 2**32, 2**64 + 5, True, 1, None]
SEEDED = {"budget": {"max_comb_size": 3, "top_features_for_higher_k": 4,
                     "max_combinations_per_k": 6}}


@pytest.mark.parametrize("profile", ref.PROFILE_NAMES)
def test_seeds_follow_cpython_random(profile):
    reports = {}
    for seed in SEEDS:
        report, config = search("plain", profile, {**SEEDED, "random_seed": seed})
        check_report(report, "plain", config)
        reports[seed] = contents(report)
    # A magnitude seeds as itself; True as 1; None and an absent seed as 0.
    assert reports[-42] == reports[42]
    assert reports[True] == reports[1]
    assert reports[None] == reports[0]
    assert contents(search("plain", profile, SEEDED)[0]) == reports[0]
    assert len({str(r["rows"]) for r in reports.values()}) == 5


# ---- input forms -----------------------------------------------------------------------------

@pytest.mark.parametrize("profile", ref.PROFILE_NAMES)
def test_every_input_form_gives_the_same_report(profile):
    x, y = dataset("plain")
    metric_ids = [4, 2, 3]
    # The configuration the two convenience entry points fix: seed 7, no significance.
    config = {"precision": profile, "random_seed": 7, "metric_names": ["r2", "spearman",
                                                                       "mutual_info"],
              "budget": {"max_comb_size": 3, "max_combinations_per_k": 9}, **NO_SIGNIFICANCE}
    width = np.float64 if profile == "fp64" else np.float32
    columns = {f"x{c}": x[:, c].astype(width) for c in range(x.shape[1])}
    fixed = {"precision": profile, "max_arity": 3, "max_combinations_per_k": 9,
             "metric_ids": metric_ids}
    reports = {
        "flat": run_flat(config, x, y),
        "rows": run_rows(config, x, y),
        "buffers": run_buffers(config, x, y),
        "cpu": korvex_py.analyze_continuous_cpu(x.tolist(), y.tolist(), 3, 9, metric_ids,
                                                precision=profile),
        "pyarrow": korvex_py.analyze_continuous_arrow(
            pa.table(columns), pa.table({"y": y.astype(width)}), **fixed),
        "polars": korvex_py.analyze_continuous_arrow(
            pl.DataFrame(columns), pl.DataFrame({"y": y.astype(width)}), **fixed),
    }
    check_report(reports["flat"], "plain", config)
    first = contents(reports["flat"])
    for form, report in reports.items():
        assert contents(report) == first, form


# ---- significance settings and the search ----------------------------------------------------

@pytest.mark.parametrize("case", ["defaults", "screened_triples", "top_1_no_screening"])
def test_requested_significance_leaves_the_search_unchanged(case):
    name, config = CASES[case]
    without, _ = search(name, "mixed", config)
    requested = run_buffers({"precision": "mixed", **config}, *dataset(name))
    assert {**contents(requested), "significance": None} == \
        {**contents(without), "significance": None}


# ---- wide data and power-user mode ------------------------------------------------------------

@pytest.mark.parametrize("profile", ref.PROFILE_NAMES)
@pytest.mark.parametrize(("budget", "features"), [
    ({"max_feature_candidate": -1}, 1024),
    ({"max_feature_candidate": -1, "top_features_for_higher_k": 49}, 1030),
])
def test_power_user_mode_caps_a_default_budget_at_1024_features(profile, budget, features):
    report, config = search("wide", profile, {"metric_names": ["pearson"], "budget": budget})
    combos = check_report(report, "wide", config)
    assert sorted(c[0] for c in combos if len(c) == 1) == list(range(features))


# ---- diagnostics -----------------------------------------------------------------------------

@pytest.mark.parametrize(("name", "overflows_in"), [
    ("huge_1e20", {"fp32", "mixed"}), ("huge_1e160", {"fp64"})])
@pytest.mark.parametrize("profile", ref.PROFILE_NAMES)
def test_overflowing_products_are_counted(name, overflows_in, profile):
    """The overflow cases do overflow (so their diagnostics check is not vacuous): 32-bit
    products of 1e20 and 64-bit products of 1e160; 1e160 is infinite in 32-bit storage, which
    flags its columns and counts no overflow."""
    report, config = search(name, profile, {"metric_names": ["pearson"],
                                            "budget": {"max_comb_size": 3}})
    check_report(report, name, config)
    x, _ = dataset(name)
    huge_rows = np.abs(x[:, :3]) > 1e19
    overflowing = {}
    for i in range(len(report)):
        combo = report.combo(i)
        if len(combo) > 1 and 3 not in combo:
            meeting = huge_rows[:, combo].sum(axis=1) >= 2
            overflowing[tuple(combo)] = int(np.count_nonzero(meeting))
    counts = {tuple(report.combo(i)): report.interaction_diagnostic(i)[0]
              for i in range(len(report))}
    flags = {report.interaction_diagnostic(i)[1] for i in range(len(report))
             if 3 not in report.combo(i)}
    if profile in overflows_in:
        assert all(counts[c] >= want > 0 for c, want in overflowing.items())
        assert flags == {False}
    else:
        assert report.interaction_overflow_candidate_count == 0
        assert flags == {name == "huge_1e160"}


# ---- Arrow export ----------------------------------------------------------------------------

@pytest.mark.skipif(not ARROW_EXPORT, reason="reports do not export over Arrow yet")
@pytest.mark.parametrize("profile", ref.PROFILE_NAMES)
@pytest.mark.parametrize("case", ["screened_quads_capped_replayed", "unary_only",
                                  "no_candidate_features", "metrics_reversed", "no_strengths"])
def test_arrow_export_matches_the_oracle(case, profile):
    name, config = CASES[case]
    report, config = search(name, profile, config)
    combos = check_report(report, name, config)
    arity, metrics = report.max_arity, len(report.metric_ids)
    score_type = pa.float32() if profile == "fp32" else pa.float64()
    table, columns = exported(report)
    assert table.type == arrow_type(arity, metrics, score_type)
    # List types compare without their child's name.
    assert [table.type.field(f).type.value_field.name for f in ("combo", "metrics")] == \
        ["item", "item"]
    assert table.null_count == 0
    # The rank column is the row position, as screening appends the higher orders in order.
    assert columns == (
        list(range(len(combos))), list(range(len(combos))),
        [list(c) + [ref.COMBO_PAD] * (arity - len(c)) for c in combos],
        b"".join(report.metric_values(i).tobytes() for i in range(len(report))))


# ---- constant columns ------------------------------------------------------------------------

@pytest.mark.parametrize("precision", ["fp32", "mixed", "fp64"])
@pytest.mark.parametrize("constant", [0.1, -7.3, 1e-30])
def test_a_constant_column_interacts_with_nothing(precision, constant):
    # The column's centred values are exactly zero, so every interaction with it is a zero
    # column, which each metric scores 0; a rounded mean would make [1, 0] a copy of x1 = y.
    rng = np.random.default_rng(23)
    x = rng.standard_normal((400, 4))
    x[:, 0] = constant
    y = x[:, 1].copy()
    config = {"precision": precision, "budget": {"max_comb_size": 3}, **NO_SIGNIFICANCE,
              "metric_names": ["pearson", "spearman", "mutual_info", "r2"]}
    report = run_rows(config, x, y)
    with_constant = [report.combo(i) for i in range(len(report)) if 0 in report.combo(i)]
    assert {len(combo) for combo in with_constant} == {1, 2, 3}
    for i in range(len(report)):
        if 0 in report.combo(i):
            assert report.metric_values(i).tolist() == [0.0] * 4, report.combo(i)
