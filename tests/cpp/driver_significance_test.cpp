/*
 * Tests the driver's permutation-significance layer: the predicates that decide whether the
 * screened higher-order search applies and whether device p-values may be used, the route chosen
 * from a config plus backend facts, the request copied out of a config, and the CPU route through
 * a whole continuous run. Runs go through analyse, which builds a fresh run state, executes it and
 * returns both the report and the SignificanceAccounting the run filled in. The adaptive-search
 * tests share one 120-row, 7-column state and call the CPU screening entry points directly. They
 * check those entry points' maxima against the run's own table and the order in which their
 * preconditions fail.
 */
#include <gtest/gtest.h>
#include <oneapi/tbb/global_control.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "driver_fixtures.hpp"
#include "korvex/cpu/significance/adaptive.hpp"
#include "korvex/cpu/simd/dispatch.hpp"
#include "korvex/driver/ranking.hpp"
#include "korvex/driver/significance.hpp"
#include "korvex/plan/python_random.hpp"

namespace korvex::driver {
namespace {

// Kept small so every run is fast: 9 permutations over 2 repeats, a 4-feature shortlist for higher
// orders and at most 6 reported rows, on top of the core configuration for the given profile.
EngineConfig significance_config(PrecisionProfile precision = PrecisionProfile::Mixed) {
  EngineConfig config = core_config(precision);
  config.permutation_tests = 9;
  config.num_repeats = 2;
  config.top_features_for_higher_k = 4;
  config.significance_top_n = 6;
  return config;
}

// ---- predicates and route selection -------------------------------------------------------

TEST(SignificanceRoute, AdaptiveSearchNeedsHigherOrdersAShortlistAndTwoFeatures) {
  // Each case edits a default config and gives a feature count; adaptive is whether the screened
  // higher-order search is expected to apply.
  struct Case {
    const char* name;
    void (*change)(EngineConfig&);
    uint32_t features;
    bool adaptive;
  };
  const Case cases[] = {
      {"defaults", [](EngineConfig&) {}, 10, true},
      {"unary only", [](EngineConfig& c) { c.max_comb_size = 1; }, 10, false},
      {"shortlist of one", [](EngineConfig& c) { c.top_features_for_higher_k = 1; }, 10, false},
      {"limit of one", [](EngineConfig& c) { c.max_combinations_per_k = 1; }, 10, false},
      {"one feature", [](EngineConfig&) {}, 1, false},
      {"capped to one", [](EngineConfig& c) { c.max_feature_candidate = 1; }, 10, false},
      {"capped to two", [](EngineConfig& c) { c.max_feature_candidate = 2; }, 10, true},
  };
  // Every case starts again from a default EngineConfig, so each edit is judged on its own.
  for (const Case& c : cases) {
    EngineConfig config;
    c.change(config);
    EXPECT_EQ(has_adaptive_higher_order_search(config, c.features), c.adaptive) << c.name;
    // With permutations present and the third argument true, device p-values are valid exactly
    // when the search is not adaptive; a false third argument or a zero permutation count rules
    // them out for every case.
    config.permutation_tests = 5;
    EXPECT_EQ(device_permutation_pvalues_are_valid(config, c.features, true), !c.adaptive)
        << c.name;
    EXPECT_FALSE(device_permutation_pvalues_are_valid(config, c.features, false)) << c.name;
    config.permutation_tests = 0;
    EXPECT_FALSE(device_permutation_pvalues_are_valid(config, c.features, true)) << c.name;
  }
}

TEST(SignificanceRoute, GpuRoutesOnlyForGpuRunsWithPermutations) {
  using enum SignificanceRouteKind;
  EngineConfig adaptive;  // defaults: the screened search applies to 10 features
  // max_comb_size 1 removes higher orders, so this config is never adaptive.
  EngineConfig fixed;
  fixed.max_comb_size = 1;
  struct Case {
    const char* name;
    const EngineConfig* config;
    uint32_t permutations;
    SignificanceRouteFacts facts;
    SignificanceRoute route;
  };
  // Builds CUDA facts for 10 features; the three flags are a complete plan, a screened family and
  // device p-value support.
  const auto gpu = [](bool complete, bool screened, bool supported) {
    return SignificanceRouteFacts{.backend_kind = BackendKind::Cuda,
                                  .feature_count = 10,
                                  .has_complete_plan = complete,
                                  .has_screened = screened,
                                  .device_pvalues_supported = supported};
  };
  // In these rows a non-CUDA backend or zero permutations gives Cpu; on CUDA an adaptive config
  // goes HostOrchestrated with or without a plan or screened family, and a fixed family reaches
  // Device only when it is unscreened and the device supports p-values, even with no complete
  // plan. The boolean in each expected route is true exactly for the adaptive config.
  const Case cases[] = {
      {"core", &adaptive, 25, {.feature_count = 10, .has_complete_plan = true}, {Cpu, false}},
      {"gpu without permutations", &adaptive, 0, gpu(true, true, true), {Cpu, false}},
      {"screened", &adaptive, 25, gpu(true, true, true), {HostOrchestrated, true}},
      {"screened, fixed family", &fixed, 25, gpu(true, true, true), {HostOrchestrated, false}},
      {"adaptive direct", &adaptive, 25, gpu(true, false, true), {HostOrchestrated, true}},
      {"adaptive without plan", &adaptive, 25, gpu(false, true, true), {HostOrchestrated, true}},
      {"fixed family on device", &fixed, 25, gpu(true, false, true), {Device, false}},
      {"fixed family, no device", &fixed, 25, gpu(true, false, false), {HostOrchestrated, false}},
      {"no plan, not adaptive", &fixed, 25, gpu(false, false, true), {Device, false}},
  };
  for (const Case& c : cases) {
    EngineConfig config = *c.config;
    config.permutation_tests = c.permutations;
    EXPECT_EQ(select_significance_route(config, c.facts), c.route) << c.name;
  }
}

TEST(SignificanceRoute, RequestComesFromTheConfiguration) {
  EngineConfig config;
  config.seed_value = 99;
  config.permutation_tests = 17;
  config.num_repeats = 4;
  config.mi_bins = 12;
  config.mi_approximate = true;
  // Each request field is copied from the config field of the same role; backend_kind is expected
  // to be 1u for a default-backend config.
  const cpu::SignificanceRequest request = significance_request(config);
  EXPECT_EQ(request.seed, 99u);
  EXPECT_EQ(request.permutations, 17u);
  EXPECT_EQ(request.repeats, 4u);
  EXPECT_EQ(request.mi_bins, 12u);
  EXPECT_EQ(request.backend_kind, 1u);
  EXPECT_TRUE(request.mi_approximate);
}

// ---- the CPU route through a run ------------------------------------------------------------

struct Analysis {
  // Kept beside the report because execute_continuous_state fills the accounting through an
  // out-parameter.
  SignificanceAccounting accounting;
  ContinuousReportRecord report;
  const std::vector<SignificanceEntry>& entries() const { return report.significance; }
};

// Runs the whole continuous pipeline on a state built for rows × cols, asking for
// config.significance_top_n significance rows; a failed run records a test failure with the
// error's display text.
Analysis analyse(const EngineConfig& config, uint64_t rows = 120, uint32_t cols = 7) {
  ContinuousRunState state = build_state(config, rows, cols);
  SignificanceAccounting accounting;
  auto report = execute_continuous_state(state, config, rows, cols, config.metric_ids,
                                         config.significance_top_n, accounting);
  EXPECT_TRUE(report.has_value()) << report.error().display();
  return Analysis{accounting, *std::move(report)};
}

TEST(CpuSignificance, SelectsTheBestRowsAndAccountsForTheFamily) {
  EngineConfig config = significance_config();
  const Analysis screened = analyse(config);
  // 7 unary rows and the 6 pairs of a 4-feature shortlist; the complete family holds both.
  const std::vector<uint64_t> best =
      bounded_ranked_indices(screened.report.table, config.metric_ids, 6);
  ASSERT_EQ(screened.entries().size(), best.size());
  for (size_t i = 0; i < best.size(); ++i) EXPECT_EQ(screened.entries()[i].row, best[i]);
  // Every family member is evaluated once per permutation: 13 rows × 9 permutations = 117 null
  // evaluations, and all 6 requested rows are selected.
  EXPECT_EQ(screened.accounting,
            (SignificanceAccounting{
                .null_evaluations = 13 * 9, .null_family_size = 13, .selected_rows = 6}));

  config.significance_top_n = 0;  // counts as 1
  EXPECT_EQ(analyse(config).entries().size(), 1u);
  // A request above the family size is clamped to the 13 rows the family holds.
  config.significance_top_n = 1000;
  EXPECT_EQ(analyse(config).entries().size(), 13u);

  // With no permutations nothing is selected and the accounting stays at its default value.
  config.permutation_tests = 0;
  config.num_repeats = 1;
  const Analysis none = analyse(config);
  EXPECT_TRUE(none.entries().empty());
  EXPECT_EQ(none.accounting, SignificanceAccounting{});
}

TEST(CpuSignificance, FailuresArriveWithTheirVariantAndText) {
  const EngineConfig config = significance_config();
  ContinuousRunState state = build_state(config, 120, 7);
  SignificanceAccounting accounting;
  auto executed = execute_continuous_state(state, config, 120, 7, config.metric_ids, 6, accounting);
  ASSERT_TRUE(executed.has_value());
  const cpu::PrecisionOwnedResultTable& table = executed->table;
  // Runs the significance step alone against the executed table and returns the displayed error,
  // or an empty string after recording a failure if it succeeded.
  const auto failure = [&](std::span<const uint32_t> metric_ids) {
    auto rows = compute_cpu_significance(config, metric_ids, 6, accounting, state, table);
    EXPECT_FALSE(rows.has_value());
    return rows ? std::string() : rows.error().display();
  };
  // Metric ids the significance step does not know are refused as boundary input, not as an engine
  // error.
  const std::vector<uint32_t> unknown = {1, 5};
  EXPECT_EQ(failure(unknown), "invalid v1 boundary input: unknown metric id for significance");
  // An engine failure keeps its own error: a family planned for another matrix.
  state.complete_plan = build_state(config, 120, 6).complete_plan;
  EXPECT_EQ(failure(config.metric_ids),
            "v1 orchestrator error: InvalidPlan(\"precision significance null family does not "
            "match the CPU matrix\")");
  // With no complete family the driver refuses on its own, again as boundary input.
  state.complete_plan.reset();
  EXPECT_EQ(failure(config.metric_ids),
            "invalid v1 boundary input: continuous significance protocol is missing its complete "
            "family");
}

TEST(CpuSignificance, EntriesHaveTheTableWidth) {
  for (const PrecisionProfile profile : kProfiles) {
    const Analysis r = analyse(significance_config(profile));
    ASSERT_FALSE(r.entries().empty());
    // Entry values are f64 in every profile except Fp32, matching the table width, and each entry
    // carries four p-values.
    const bool wide = profile != PrecisionProfile::Fp32;
    for (const SignificanceEntry& e : r.entries()) {
      EXPECT_EQ(e.pvalues.is_f64(), wide);
      EXPECT_EQ(e.means.is_f64(), wide);
      EXPECT_EQ(e.stds.is_f64(), wide);
      EXPECT_EQ(e.pvalues.size(), 4u);
    }
  }
}

// Bit patterns, so that NaN compares equal to NaN.
template <typename T>
void append_bits(std::vector<uint64_t>& out, std::span<const T> values) {
  // Zeroing b first means a float fills only four of the eight bytes and the rest stay zero, so
  // equal floats always give equal words.
  for (const T x : values) {
    uint64_t b = 0;
    std::memcpy(&b, &x, sizeof x);
    out.push_back(b);
  }
}

// Flattens each entry to its row and the raw bits of its p-values, followed by its means and stds
// unless stability is false; the SIMD comparison passes false because bootstrap statistics may
// differ in their last bits.
std::vector<uint64_t> bits(const std::vector<SignificanceEntry>& entries, bool stability = true) {
  std::vector<uint64_t> out;
  for (const SignificanceEntry& e : entries) {
    out.push_back(e.row);
    std::visit([&](auto v) { append_bits(out, v); }, e.pvalues.view());
    if (!stability) continue;
    std::visit([&](auto v) { append_bits(out, v); }, e.means.view());
    std::visit([&](auto v) { append_bits(out, v); }, e.stds.view());
  }
  return out;
}

// Collects the means and then the stds of every entry as doubles, widening f32 views, so they can
// be compared within a tolerance.
std::vector<double> stability(const std::vector<SignificanceEntry>& entries) {
  std::vector<double> out;
  for (const SignificanceEntry& e : entries) {
    for (const auto* v : {&e.means, &e.stds}) {
      std::visit([&](auto values) { out.insert(out.end(), values.begin(), values.end()); },
                 v->view());
    }
  }
  return out;
}

TEST(CpuSignificance, RowsDoNotDependOnThreadsOrSimdLevel) {
  for (const PrecisionProfile profile : kProfiles) {
    for (const uint32_t arity : {1u, 3u}) {  // the fixed family and the adaptive search
      EngineConfig config = significance_config(profile);
      config.max_comb_size = arity;
      config.permutation_tests = 33;
      // The default-threaded run at the full detected SIMD level is the reference every other run
      // is held to.
      const std::vector<SignificanceEntry> reference = analyse(config).entries();
      ASSERT_FALSE(reference.empty());
      {
        // Limits TBB to one thread while in scope; rows, p-values and bootstrap values must match
        // bit for bit, so how work is split must not change the output.
        const tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
        EXPECT_EQ(bits(analyse(config).entries()), bits(reference))
            << "one thread, arity " << arity;
      }
      // The vector kernels agree with the scalar ones up to summation order, so the bootstrap
      // values may differ in their last bits between levels; which rows, and their p-values,
      // do not.
      const double tolerance = profile == PrecisionProfile::Fp32 ? 1e-5 : 1e-12;
      // Every level from scalar up to the detected one is tried; the cap holds only until the end
      // of each iteration.
      for (int level = 0; level <= static_cast<int>(cpu::simd::detected_simd_level()); ++level) {
        const cpu::simd::ScopedSimdLevelCap cap(static_cast<cpu::simd::SimdLevel>(level));
        const std::vector<SignificanceEntry> got = analyse(config).entries();
        EXPECT_EQ(bits(got, false), bits(reference, false)) << "level " << level;
        const std::vector<double> a = stability(got);
        const std::vector<double> b = stability(reference);
        ASSERT_EQ(a.size(), b.size());
        for (size_t i = 0; i < a.size(); ++i)
          EXPECT_NEAR(a[i], b[i], tolerance) << "level " << level;
      }
    }
  }
}

// ---- the adaptive search ------------------------------------------------------------------

struct AdaptiveFixture {
  // Members initialise in declaration order: state is built from config and matrix then refers
  // into state's CoreContinuousBackend, so a copied fixture's matrix would still point into the
  // original's state.
  EngineConfig config = significance_config();
  ContinuousRunState state = build_state(config, 120, 7);
  const cpu::CpuPrecisionMatrix& matrix = std::get<CoreContinuousBackend>(state.backend).matrix;
  // The maxima test pairs scores[r * 4 + l] with lanes[l], so this order must match the order of
  // the four scores the run stores per row.
  std::vector<MetricKernel> lanes = {MetricKernel::Pearson, MetricKernel::Spearman,
                                     MetricKernel::MutualInfo, MetricKernel::R2};

  // Builds the request the run itself would: the unary order comes from legacy_unary_feature_order
  // over all 7 candidates with the combination limit and planning seed, while arity, limit and
  // shortlist come from the config.
  cpu::AdaptiveSearchRequest search() const {
    const std::vector<uint32_t> seed = config.effective_planning_seed_words();
    return {.unary_features = legacy_unary_feature_order(7, config.max_combinations_per_k, seed),
            .seed_words = seed,
            .limit = config.max_combinations_per_k,
            .candidate_count = 7,
            .arity = config.max_comb_size,
            .top = config.top_features_for_higher_k};
  }
};

TEST(AdaptiveSearch, ScreeningUnderTheObservedTargetReproducesTheRunsMaxima) {
  AdaptiveFixture f;
  SignificanceAccounting accounting;
  auto report =
      execute_continuous_state(f.state, f.config, 120, 7, f.config.metric_ids, 6, accounting);
  ASSERT_TRUE(report.has_value());
  // The Mixed profile stores results as f64, so the f64 table alternative is read directly.
  const auto& table = std::get<cpu::OwnedResultTableF64>(report->table);
  const auto scores = table.scores();
  // Per lane, the largest significance statistic over every observed row, starting at minus
  // infinity so any finite statistic replaces it.
  std::vector<double> expected(4, -std::numeric_limits<double>::infinity());
  for (uint64_t r = 0; r < table.header().row_count; ++r) {
    for (size_t l = 0; l < 4; ++l) {
      expected[l] =
          std::max(expected[l], cpu::significance_statistic(f.lanes[l], scores[r * 4 + l]));
    }
  }
  // Mixed keeps its resident columns as f32, so the mixed entry point matches it, and screening
  // under the real target must give exactly the run's maxima.
  const auto* storage = f.matrix.storage<float>();
  cpu::AdaptiveSearchScratch scratch(f.matrix.profile());
  auto maxima = cpu::adaptive_precision_maxima_mixed(
      f.matrix, storage->target, f.lanes, significance_request(f.config), f.search(), scratch);
  ASSERT_TRUE(maxima.has_value()) << maxima.error().debug_string();
  EXPECT_EQ(*maxima, expected);

  // The f64 entry point must refuse f32-resident columns, reporting that mismatch in its message.
  auto wrong =
      cpu::adaptive_precision_maxima_f64(f.matrix, std::vector<double>(120, 0.0), f.lanes,
                                         significance_request(f.config), f.search(), scratch);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(), "fp64 adaptive significance received f32 resident columns");
}

TEST(AdaptiveSearch, ScreeningIsValidatedInOrder) {
  AdaptiveFixture f;
  const std::vector<std::vector<uint32_t>> combos = {{0}};
  const std::vector<cpu::CpuPrecisionValues> observed = {
      cpu::CpuPrecisionValues(std::vector<double>{0.1, 0.1, 0.1, 0.1})};
  const std::vector<uint64_t> ids = {0};
  struct Case {
    void (*change)(cpu::AdaptiveSearchRequest&);
    const char* message;
  };
  // Each case breaks one precondition of an otherwise valid search request and expects the
  // matching InvalidPlan message.
  const Case cases[] = {
      {[](auto& s) { s.unary_features.resize(1); },
       "adaptive precision significance requires at least two unary features"},
      {[](auto& s) { s.arity = 1; },
       "adaptive precision significance requires higher-order candidates"},
      {[](auto& s) { s.limit = 0; },
       "adaptive precision significance requires a non-zero combination limit"},
      {[](auto& s) { s.top = 1; },
       "adaptive precision significance requires a shortlist of at least two features"},
      {[](auto& s) { s.candidate_count = 8; },
       "adaptive precision significance candidate feature count exceeds matrix features"},
      {[](auto& s) { s.candidate_count = 6; },
       "adaptive precision significance unary feature exceeds candidate features"},
      {[](auto& s) { s.unary_features[1] = s.unary_features[0]; },
       "adaptive precision significance unary features contain a duplicate"},
      // The first failure wins.
      {[](auto& s) {
         // Arity and shortlist are both broken and the arity message is expected, so arity is
         // checked before the shortlist.
         s.arity = 1;
         s.top = 0;
       },
       "adaptive precision significance requires higher-order candidates"},
  };
  // Dereferencing assumes build_state planned a complete family for this config.
  const PreparedContinuousExecution& family = *f.state.complete_plan;
  for (const Case& c : cases) {
    // Each case starts from a fresh valid request, so only its own edit can cause the failure.
    cpu::AdaptiveSearchRequest search = f.search();
    c.change(search);
    auto result = cpu::evaluate_precision_with_adaptive_search(
        f.matrix, combos, observed, ids, family.plan, f.lanes, significance_request(f.config),
        search);
    ASSERT_FALSE(result.has_value()) << c.message;
    EXPECT_EQ(result.error(), OrchestratorError::invalid_plan(c.message));
  }
  // The selected candidates are checked before the screening.
  cpu::AdaptiveSearchRequest bad = f.search();
  bad.top = 0;
  // The pair {0, 0} is not in the null family; that error is reported even though top 0 would also
  // fail screening.
  const std::vector<std::vector<uint32_t>> absent = {{0, 0}};
  auto result = cpu::evaluate_precision_with_adaptive_search(
      f.matrix, absent, observed, ids, family.plan, f.lanes, significance_request(f.config), bad);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(),
            "precision significance selected combo is absent from the null family");
}

}  // namespace
}  // namespace korvex::driver
