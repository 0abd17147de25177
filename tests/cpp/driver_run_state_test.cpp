/*
 * Tests the continuous run driver: building run state, executing it, and running a prepared plan
 * against a resident CPU matrix. The tests cover the order in which GPU builds fail and the shape
 * of a Core report. They also cover per-pair overflow diagnostics, the diagnostics cache kept in
 * ContinuousRunState and dropped by replace_plans, and whether the complete plan family is kept
 * for significance. The prepared-execution tests check that plan precision must match the matrix,
 * that ranked execution keeps the best rows, and how input width maps to CPU matrix storage.
 * build_error and execute wrap the two driver calls so each case reads as one expectation.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "driver_fixtures.hpp"
#include "korvex/driver/run_state.hpp"
#include "payload_fixtures.hpp"
#include "table_rows.hpp"

namespace korvex::driver {
namespace {

using cpu::Rows;
using cpu::rows_of;

// The build is expected to fail. If it succeeds instead, the test is already marked failed and an
// empty string comes back, so the caller's message comparison fails too.
std::string build_error(const EngineConfig& config, uint64_t rows, uint32_t cols) {
  auto state =
      build_continuous_state(config, planted_input(config.precision, rows, cols), rows, cols);
  EXPECT_FALSE(state.has_value());
  return state ? std::string() : state.error().display();
}

// Each call gets a fresh SignificanceAccounting and passes the config's own metric ids and
// significance_top_n, so repeated executions of one state differ only through the state itself.
ContinuousReportRecord execute(ContinuousRunState& state, const EngineConfig& config, uint64_t rows,
                               uint32_t cols) {
  SignificanceAccounting accounting;
  auto report = execute_continuous_state(state, config, rows, cols, config.metric_ids,
                                         config.significance_top_n, accounting);
  EXPECT_TRUE(report.has_value()) << report.error().display();
  return *std::move(report);
}

// A CUDA backend with no payload variable set would fail at payload lookup, so getting shape
// errors here shows the rows/cols checks run before the backend is reached.
TEST(ContinuousAnalysis, RefusesAnEmptyShapeBeforeTheBackend) {
  const ScopedEnv cuda("KORVEX_CUDA_V1_LIB", std::nullopt);
  EngineConfig config = core_config();
  config.backend_kind = BackendKind::Cuda;
  auto report = analyze_continuous_input_once(config, OwnedNumericInput{}, 0, 3);
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(report.error().display(),
            "invalid v1 boundary input: rows and cols must both be nonzero");
  // The buffer holds 10 x 3 values but declares 4 columns, so its length of 30 does not match 40.
  auto lengths =
      analyze_continuous_input_once(config, planted_input(config.precision, 10, 3), 10, 4);
  ASSERT_FALSE(lengths.has_value());
  EXPECT_EQ(lengths.error().display(),
            "invalid v1 boundary input: feature buffer length does not match rows*cols");
}

// The table fixes the order of checks. Metal's precision limit comes first. A nonzero VRAM budget
// is checked before the payload is looked for or loaded. Only after that come payload presence,
// loading, precision support and ABI version. An unknown kind is refused even with a 1 MiB budget,
// so the kind check also comes before the budget.
TEST(ContinuousState, GpuBackendsFailBeforeAnyPayloadIsUsed) {
  struct Case {
    std::string name;
    BackendKind kind;
    PrecisionProfile precision;
    uint64_t vram_budget_mb;
    const char* variable;
    std::optional<std::string> value;
    std::string message;
  };
  const std::string footprint =
      "v1 orchestrator error: Unsupported(\"continuous plan device footprint exceeds "
      "budget.vram_budget_mb\")";
  // 2000 rows of 300 float features do not fit one MiB of device memory.
  const Case cases[] = {
      {"Metal refuses mixed first", BackendKind::Metal, PrecisionProfile::Mixed, 1,
       "KORVEX_METAL_V1_LIB", std::nullopt,
       "unsupported v1 feature: Metal supports precision=\"fp32\" only; use backend=\"auto\" or "
       "backend=\"core\" for mixed/fp64"},
      {"budget before a missing payload", BackendKind::Cuda, PrecisionProfile::Mixed, 1,
       "KORVEX_CUDA_V1_LIB", std::nullopt, footprint},
      {"budget before a located payload", BackendKind::Rocm, PrecisionProfile::Fp64, 1,
       "KORVEX_ROCM_V1_LIB", "/nonexistent/payload.so", footprint},
      {"no budget, no CUDA payload", BackendKind::Cuda, PrecisionProfile::Mixed, 0,
       "KORVEX_CUDA_V1_LIB", std::nullopt, "v1 GPU boundary error: KORVEX_CUDA_V1_LIB is not set"},
      {"no ROCm payload", BackendKind::Rocm, PrecisionProfile::Fp32, 0, "KORVEX_ROCM_V1_LIB",
       std::nullopt, "v1 GPU boundary error: KORVEX_ROCM_V1_LIB is not set"},
      {"no Metal payload", BackendKind::Metal, PrecisionProfile::Fp32, 0, "KORVEX_METAL_V1_LIB",
       std::nullopt, "v1 GPU boundary error: KORVEX_METAL_V1_LIB is not set"},
      {"a missing payload file", BackendKind::Cuda, PrecisionProfile::Fp32, 0, "KORVEX_CUDA_V1_LIB",
       "/nonexistent/payload.so",
       "v1 GPU boundary error: failed to load /nonexistent/payload.so: /nonexistent/payload.so: "
       "cannot open shared object file: No such file or directory"},
      {"a payload without the precision", BackendKind::Cuda, PrecisionProfile::Mixed, 0,
       "KORVEX_CUDA_V1_LIB", test_payload("fp32_only"),
       "v1 GPU boundary error: invalid GPU adapter input: requested precision profile is "
       "unsupported by this GPU payload"},
      {"a legacy payload", BackendKind::Cuda, PrecisionProfile::Fp32, 0, "KORVEX_CUDA_V1_LIB",
       test_payload("legacy_only"),
       "v1 GPU boundary error: canonical precision profiles require GPU ABI 1.1; the loaded "
       "payload exposes only legacy ABI 1.0"},
      {"unknown kind", static_cast<BackendKind>(9), PrecisionProfile::Mixed, 1,
       "KORVEX_CUDA_V1_LIB", std::nullopt,
       "unsupported v1 feature: continuous v1 execution currently supports CPU, explicit CUDA, "
       "ROCm, and Metal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case sets or clears only its own payload variable, for the life of this iteration.
    const ScopedEnv env(c.variable, c.value);
    EngineConfig config = core_config(c.precision);
    config.backend_kind = c.kind;
    config.vram_budget_mb = c.vram_budget_mb;
    // All cases use the same large shape, so a 1 MiB budget always fails the footprint check.
    EXPECT_EQ(build_error(config, 2000, 300), c.message);
  }
}

// With a budget of 1 MiB, the unary-only plan and the higher-order-only plan each prepare on their
// own. The full build is still refused, so the pre-check adds up the footprints of both screened
// plans.
TEST(ContinuousState, GpuPreCheckCountsBothScreenedPlans) {
  // Each of the two plans of this run fits one MiB on its own; the unary buffers still held
  // when the higher-order ones grow do not.
  constexpr uint64_t kRows = 160;
  constexpr uint32_t kCols = 200;
  const ScopedEnv env("KORVEX_CUDA_V1_LIB", std::nullopt);
  EngineConfig config = core_config();
  config.backend_kind = BackendKind::Cuda;
  config.max_comb_size = 3;
  config.max_combinations_per_k = 19583;
  config.vram_budget_mb = 1;
  const auto unary = legacy_unary_feature_order(kCols, config.max_combinations_per_k,
                                                config.effective_planning_seed_words());
  // The first 50 features of the unary order are the ones fed to the higher-order plan here.
  const std::span<const uint32_t> leading = std::span(unary).first(50);
  EXPECT_TRUE(
      prepare_continuous_execution_for_feature_orders(config, kRows, kCols, unary, {}, true, false)
          .has_value());
  EXPECT_TRUE(prepare_continuous_execution_for_feature_orders(config, kRows, kCols, {}, leading,
                                                              false, false)
                  .has_value());
  EXPECT_EQ(build_error(config, kRows, kCols),
            "v1 orchestrator error: Unsupported(\"continuous plan device footprint exceeds "
            "budget.vram_budget_mb\")");
  // At 2 MiB the combined footprint passes, so the first failure moves on to the missing CUDA
  // payload.
  config.vram_budget_mb = 2;
  EXPECT_EQ(build_error(config, kRows, kCols),
            "v1 GPU boundary error: KORVEX_CUDA_V1_LIB is not set");
}

TEST(ContinuousState, CoreReportDescribesTheRun) {
  constexpr uint64_t kRows = 300;
  constexpr uint32_t kCols = 9;
  for (PrecisionProfile profile : kProfiles) {
    SCOPED_TRACE(std::string(precision_profile_name(profile)));
    EngineConfig config = core_config(profile);
    config.metric_ids = {kMetricR2, kMetricPearson};
    // Nine unary rows plus C(4, 2) = 6 pairs from the four strongest features give the 15 rows
    // checked below.
    config.top_features_for_higher_k = 4;
    auto report =
        analyze_continuous_input_once(config, planted_input(profile, kRows, kCols), kRows, kCols);
    ASSERT_TRUE(report.has_value()) << report.error().display();
    EXPECT_EQ(report->metric_ids, config.metric_ids);
    EXPECT_TRUE(report->significance.empty());
    EXPECT_EQ(report->rows, kRows);
    EXPECT_EQ(report->cols, kCols);
    EXPECT_EQ(report->precision, profile);
    EXPECT_EQ(report->max_arity, 2u);
    EXPECT_EQ(report->backend_kind, BackendKind::Core);
    EXPECT_FALSE(report->graph_replayed);
    // Mixed and Fp64 both accumulate mutual information in f64 and return an f64 table; only Fp32
    // keeps a float table.
    EXPECT_EQ(report->mi_accumulates_f64, profile != PrecisionProfile::Fp32);
    EXPECT_EQ(std::holds_alternative<cpu::OwnedResultTableF64>(report->table),
              profile != PrecisionProfile::Fp32);
    // 9 unary rows, then the 6 pairs of the 4 strongest features.
    const Rows rows = rows_of(report->table);
    ASSERT_EQ(rows.count, 15u);
    std::vector<uint64_t> ids(15);
    std::iota(ids.begin(), ids.end(), 0u);
    // Candidate ids run from 0 to 14 in row order, so pair ids follow straight after the unary
    // ids.
    EXPECT_EQ(rows.ids, ids);
    ASSERT_TRUE(report->interaction_diagnostics.has_value());
    ASSERT_EQ(report->interaction_diagnostics->size(), 15u);
    for (const auto& d : *report->interaction_diagnostics) {
      // The planted input never overflows, so every row's diagnostic equals the default value.
      EXPECT_EQ(d, cpu::InteractionDiagnostic{});
    }
  }
}

TEST(ContinuousState, DiagnosticsCountOverflowingPairs) {
  // Two columns of +-1e20: every centred product is 1e40, beyond the 32-bit range.
  constexpr uint64_t kRows = 64;
  // Columns 0 and 1 alternate between +1e20 and -1e20 with opposite signs, and column 2 is the row
  // index. Over 64 rows both huge columns have mean zero.
  NumericValues<float> v;
  for (uint64_t r = 0; r < kRows; ++r) {
    const float sign = r % 2 == 0 ? 1.0f : -1.0f;
    v.features.insert(v.features.end(), {sign * 1e20f, -sign * 1e20f, static_cast<float>(r)});
    v.target.push_back(static_cast<float>(r % 5));
  }
  EngineConfig config = core_config(PrecisionProfile::Fp32);
  // Arity 2 gives 3 unary rows and the pairs {0,1}, {0,2} and {1,2}.
  config.max_comb_size = 2;
  auto report = analyze_continuous_input_once(config, OwnedNumericInput{std::move(v)}, kRows, 3);
  ASSERT_TRUE(report.has_value()) << report.error().display();
  const Rows rows = rows_of(report->table);
  ASSERT_TRUE(report->interaction_diagnostics.has_value());
  ASSERT_EQ(report->interaction_diagnostics->size(), rows.count);
  for (uint64_t r = 0; r < rows.count; ++r) {
    const auto combo = rows.combo(r);
    // Unary rows have -1 in slot 1. Only the pair 0+1 sums to 1, since the pairs with column 2 sum
    // to 2 or 3.
    const bool huge_pair = combo[1] != -1 && combo[0] + combo[1] == 1;
    // Every one of the 64 rows overflows in pair {0,1}. Pairs with column 2 stay small because
    // each product is at most about 1e20 times 32.
    EXPECT_EQ((*report->interaction_diagnostics)[r].overflow_rows, huge_pair ? kRows : 0u)
        << "row " << r;
  }
}

TEST(ContinuousState, NoFeatureCandidatesGiveAnEmptyReport) {
  for (PrecisionProfile profile : kProfiles) {
    EngineConfig config = core_config(profile);
    // With no feature candidates, max_comb_size 3 collapses to arity 1 and zero rows, but the
    // metric width still follows the single metric id.
    config.max_feature_candidate = 0;
    config.max_comb_size = 3;
    config.metric_ids = {kMetricSpearman};
    auto report = analyze_continuous_input_once(config, planted_input(profile, 40, 5), 40, 5);
    ASSERT_TRUE(report.has_value()) << report.error().display();
    EXPECT_EQ(report->max_arity, 1u);
    const Rows rows = rows_of(report->table);
    EXPECT_EQ(rows.count, 0u);
    EXPECT_EQ(rows.max_arity, 1u);
    EXPECT_EQ(rows.metric_count, 1u);
    EXPECT_EQ(std::holds_alternative<cpu::OwnedResultTableF64>(report->table),
              profile != PrecisionProfile::Fp32);
    ASSERT_TRUE(report->interaction_diagnostics.has_value());
    EXPECT_TRUE(report->interaction_diagnostics->empty());
    EXPECT_TRUE(report->significance.empty());
  }
}

TEST(ContinuousState, ReExecutesWithItsCaches) {
  EngineConfig config = core_config();
  config.top_features_for_higher_k = 5;
  ContinuousRunState state = build_state(config, 200, 8);
  ASSERT_TRUE(state.screened.has_value());
  EXPECT_FALSE(state.interaction_diagnostics_cache.has_value());

  // Nonzero start values show that execution overwrites the accounting instead of adding to it.
  // With no significance requested, all three fields end at zero.
  SignificanceAccounting accounting{
      .null_evaluations = 3, .null_family_size = 4, .selected_rows = 5};
  auto first = execute_continuous_state(state, config, 200, 8, config.metric_ids,
                                        config.significance_top_n, accounting);
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_EQ(accounting, SignificanceAccounting{});
  ASSERT_TRUE(state.interaction_diagnostics_cache.has_value());
  // 8 unary rows plus C(5, 2) = 10 pairs from top_features_for_higher_k = 5.
  EXPECT_EQ(state.interaction_diagnostics_cache->rows, 8u + 10u);
  EXPECT_EQ(state.interaction_diagnostics_cache->arity, 2u);

  // A cache hit hands back what the cache holds, so a marked entry shows up.
  state.interaction_diagnostics_cache->diagnostics->front().overflow_rows = 12345;
  const ContinuousReportRecord second = execute(state, config, 200, 8);
  cpu::expect_identical(rows_of(second.table), rows_of(first->table));
  EXPECT_EQ(second.interaction_diagnostics->front().overflow_rows, 12345u);

  // Other combinations miss and are computed afresh.
  state.interaction_diagnostics_cache->combos.front() ^= 1;
  const ContinuousReportRecord third = execute(state, config, 200, 8);
  EXPECT_EQ(third.interaction_diagnostics, first->interaction_diagnostics);

  // New plans drop the cache and take over the run's shape.
  auto backend_run = prepare_screened_continuous_execution(core_config(), 200, 8, state.backend);
  ASSERT_TRUE(backend_run.has_value());
  // The entry is marked just before replace_plans so that a reused cache would show 777 in the
  // fourth run.
  state.interaction_diagnostics_cache->diagnostics->front().overflow_rows = 777;
  state.replace_plans(*std::move(backend_run));
  EXPECT_FALSE(state.interaction_diagnostics_cache.has_value());
  EXPECT_EQ(state.total_rows, 8u + 28u);
  const ContinuousReportRecord fourth = execute(state, core_config(), 200, 8);
  EXPECT_EQ(rows_of(fourth.table).count, 36u);
  EXPECT_EQ(fourth.interaction_diagnostics->front().overflow_rows, 0u);
}

TEST(ContinuousState, KeepsTheCompleteFamilyForSignificance) {
  EngineConfig config = core_config();
  config.top_features_for_higher_k = 4;
  ContinuousRunState plain = build_state(config, 120, 6);
  // Without permutation tests or repeats, the complete family is not kept, and asking for it is an
  // error.
  auto missing = plain.complete_family();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(),
            "invalid v1 boundary input: continuous significance protocol is missing its "
            "complete family");

  config.permutation_tests = 25;
  config.num_repeats = 3;
  ContinuousRunState significant = build_state(config, 120, 6);
  auto family = significant.complete_family();
  ASSERT_TRUE(family.has_value());
  // 6 unary rows plus C(4, 2) = 6 pairs; the same count of significance entries is checked after
  // execution.
  EXPECT_EQ((*family)->planned_rows, 6u + 6u);
  EXPECT_TRUE(significant.screened.has_value());
  // The resident CPU matrix serves significance on Core; no host copy is kept.
  EXPECT_FALSE(significant.host_significance_matrix.has_value());
  const ContinuousReportRecord report = execute(significant, config, 120, 6);
  EXPECT_EQ(report.significance.size(), 6u + 6u);
}

TEST(ContinuousState, ExecutionWithoutPlansIsRefused) {
  EngineConfig config = core_config();
  ContinuousRunState state = build_state(config, 50, 4);
  // Neither a complete nor a screened plan is present; the other fields only need to look
  // plausible.
  state.replace_plans(PreparedContinuousRun{.complete_plan = std::nullopt,
                                            .screened = std::nullopt,
                                            .total_rows = 5,
                                            .max_arity = 1,
                                            .metric_count = 4});
  SignificanceAccounting accounting;
  // The refusal comes from the missing plan even though significance_top_n is 50 here.
  auto report = execute_continuous_state(state, config, 50, 4, config.metric_ids, 50, accounting);
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(report.error().display(),
            "invalid v1 boundary input: direct continuous plan is missing");
}

// Every column goes into both the unary and the higher-order order, in index order. With 4 columns
// the tests below expect 10 planned rows, that is 4 unary rows and 6 pairs.
PreparedContinuousExecution prepare_direct(const EngineConfig& config, uint64_t rows,
                                           uint32_t cols) {
  std::vector<uint32_t> order(cols);
  std::iota(order.begin(), order.end(), 0u);
  return prepare_orders(config, rows, cols, order, order, true);
}

// A Mixed matrix takes only the Mixed plan through the f64 entry. Every other pairing of matrix,
// plan precision and entry point is refused with the same InvalidPlan message.
TEST(PreparedExecution, PrecisionMustMatchTheResidentMatrix) {
  const std::string mismatch =
      "v1 orchestrator error: InvalidPlan(\"prepared execution precision does not match "
      "resident matrix identity\")";
  auto mixed = core_backend(PrecisionProfile::Mixed, 80, 4);
  auto fp32 = core_backend(PrecisionProfile::Fp32, 80, 4);
  const auto fp32_plan = prepare_direct(core_config(PrecisionProfile::Fp32), 80, 4);
  const auto mixed_plan = prepare_direct(core_config(PrecisionProfile::Mixed), 80, 4);
  const auto fp64_plan = prepare_direct(core_config(PrecisionProfile::Fp64), 80, 4);

  auto f32_table = cpu::OwnedResultTable::create(10, 2, 4);
  auto f64_table = cpu::OwnedResultTableF64::create(10, 2, 4);
  EXPECT_EQ(execute_prepared_fp32_into(mixed, fp32_plan, f32_table.header()).error().display(),
            mismatch);
  EXPECT_EQ(execute_prepared_f64_into(mixed, fp64_plan, f64_table.header()).error().display(),
            mismatch);
  EXPECT_EQ(execute_prepared_f64_into(fp32, fp32_plan, f64_table.header()).error().display(),
            mismatch);
  EXPECT_EQ(execute_prepared_fp32_into(mixed, mixed_plan, f32_table.header()).error().display(),
            mismatch);
  auto ok = execute_prepared_f64_into(mixed, mixed_plan, f64_table.header());
  ASSERT_TRUE(ok.has_value()) << ok.error().display();
  EXPECT_EQ(ok->rows, 10u);
  EXPECT_EQ(f64_table.header().row_count, 10u);

  // execute_prepared_continuous chooses the table type itself: a float table for the Fp32 matrix.
  auto whole = execute_prepared_continuous(fp32, fp32_plan);
  ASSERT_TRUE(whole.has_value());
  ASSERT_TRUE(std::holds_alternative<cpu::OwnedResultTable>(*whole));
  EXPECT_EQ(rows_of(*whole).count, 10u);
}

TEST(PreparedExecution, RankedExecutionKeepsTheBestRows) {
  auto backend = core_backend(PrecisionProfile::Fp64, 150, 6);
  const auto plan = prepare_direct(core_config(PrecisionProfile::Fp64), 150, 6);
  // All rows are computed unranked first, so the three best by Spearman can be worked out
  // independently.
  const Rows all = rows_of(*execute_prepared_continuous(backend, plan));
  std::vector<uint64_t> order(all.count);
  std::iota(order.begin(), order.end(), 0u);
  // Metric 1 of the default list is Spearman; ascending order puts the smallest first.
  std::stable_sort(order.begin(), order.end(),
                   [&](uint64_t a, uint64_t b) { return all.score(a, 1) < all.score(b, 1); });

  // Rank on Spearman ascending, keep three; rank_descending 0 asks for the smallest scores first.
  RankingBlock ranking{};
  ranking.rank_top_k = 3;
  ranking.rank_metric_id = kMetricSpearman;
  ranking.rank_descending = 0;
  auto table = cpu::OwnedResultTableF64::create(3, 2, 4);
  auto summary = execute_ranked_precision_into(backend, plan, ranking, table.header());
  ASSERT_TRUE(summary.has_value()) << summary.error().display();
  const Rows best = rows_of(cpu::PrecisionOwnedResultTable(std::move(table)));
  ASSERT_EQ(best.count, 3u);
  // Ranked execution must return the same candidates, in the same order, as the stable ascending
  // sort.
  for (uint64_t r = 0; r < 3; ++r) EXPECT_EQ(best.ids[r], all.ids[order[r]]);

  struct Case {
    uint32_t top_k;
    uint32_t metric;
    uint32_t ties;
    std::string message;
  };
  // Three ranking blocks that must be refused: a zero top_k, a primary metric id outside the
  // plan's metric set, and include_ties set.
  const Case refusals[] = {
      {0, kMetricPearson, 0,
       "v1 orchestrator error: InvalidPlan(\"ranked execution requires a non-zero top_k\")"},
      {2, 7, 0,
       "v1 orchestrator error: InvalidPlan(\"rank primary metric is not in the plan metric "
       "set\")"},
      {2, kMetricPearson, 1,
       "v1 orchestrator error: Unsupported(\"rank.include_ties is unsupported\")"},
  };
  for (const Case& c : refusals) {
    RankingBlock bad{};
    bad.rank_top_k = c.top_k;
    bad.rank_metric_id = c.metric;
    bad.rank_include_ties = c.ties;
    auto out = cpu::OwnedResultTableF64::create(3, 2, 4);
    auto refused = execute_ranked_precision_into(backend, plan, bad, out.header());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), c.message);
  }
}

TEST(PreparedExecution, MatrixFromInputKeepsTheInputWidthRules) {
  // Fp64 storage needs f64 input. Narrower input is refused rather than widened.
  auto refused = cpu_matrix_from_input(PrecisionProfile::Fp64, 10, 3,
                                       planted_input(PrecisionProfile::Fp32, 10, 3));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().debug_string(),
            "InvalidPlan(\"fp64 CPU matrix requires f64 input; f32 input would lose precision\")");
  for (PrecisionProfile profile : kProfiles) {
    auto matrix =
        cpu_matrix_from_input(profile, 10, 3, planted_input(PrecisionProfile::Fp64, 10, 3));
    ASSERT_TRUE(matrix.has_value());
    EXPECT_EQ(matrix->profile(), profile);
    // f64 input is accepted for every profile, but only Fp64 keeps f64 storage; Fp32 and Mixed
    // store it narrower.
    EXPECT_EQ(matrix->has_f64_storage(), profile == PrecisionProfile::Fp64);
  }
}

}  // namespace
}  // namespace korvex::driver
