/*
 * Tests screened preparation, where unary rows are scored first and feature strengths from them
 * pick the features for higher orders. The tests check when preparation keeps the direct complete
 * plan, the screened form, or both, and how many plans each choice prepares. They check that
 * combining the screened results matches a reference built by hand from the same drawn orders.
 * They cover the host-memory estimate that switches back to the direct form, and the strength
 * rules applied to unary rows: NaN handling, absolute correlations, stable ranking and the seeded
 * higher-order draw.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "driver_fixtures.hpp"
#include "korvex/cpu/backend.hpp"
#include "korvex/driver/screened.hpp"
#include "korvex/orchestrator/continuous.hpp"
#include "korvex/plan/python_random.hpp"
#include "table_rows.hpp"

namespace korvex::driver {
namespace {

using cpu::Rows;
using cpu::rows_of;
using cpu::unary_rows_table;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Preparations made by `fn`: every preparation takes one descriptor generation.
template <typename Fn>
uint64_t preparations_during(Fn&& fn) {
  // The first probe takes a generation itself, so the difference between the probes is one more
  // than the preparations made by fn; the -1 removes it.
  const uint64_t before = next_descriptor_generation();
  fn();
  return next_descriptor_generation() - before - 1;
}

// Each call builds its own Core backend from the config's precision, so runs do not share resident
// state.
PreparedContinuousRun prepare_run(const EngineConfig& config, uint64_t rows, uint32_t cols) {
  auto backend = core_backend(config.precision, rows, cols);
  auto run = prepare_screened_continuous_execution(config, rows, cols, backend);
  EXPECT_TRUE(run.has_value()) << run.error().display();
  return *std::move(run);
}

// One preparation scenario: the config inputs, then the expected plan forms, the number of
// preparations and the run's arity and row count.
struct ChoiceCase {
  std::string name;
  uint32_t max_comb_size;
  uint32_t top;
  uint32_t cols;
  bool graph;
  uint32_t permutations;
  uint32_t repeats;
  bool complete;
  bool screened;
  uint64_t preparations;
  uint32_t max_arity;
  uint64_t total_rows;
};

// Arity 1, top 1 and a single column all leave only unary rows, so one direct plan is prepared. A
// graph request keeps the direct form but still prepares twice. Plain screening prepares the unary
// and higher plans only. Permutations or repeats above 1 add the complete plan, making three
// preparations.
TEST(ScreenedPreparation, ChoosesDirectOrScreenedForm) {
  // 8 features, 4 of them feeding the pairs: 8 unary rows and C(4, 2) = 6 pair rows.
  const ChoiceCase cases[] = {
      {"max_comb_size 1", 1, 50, 8, false, 0, 1, true, false, 1, 1, 8},
      {"top_features_for_higher_k 1", 2, 1, 8, false, 0, 1, true, false, 1, 1, 8},
      {"one unary feature", 2, 50, 1, false, 0, 1, true, false, 1, 1, 1},
      {"graph requested", 2, 4, 8, true, 0, 1, true, false, 2, 2, 14},
      {"screened", 2, 4, 8, false, 0, 1, false, true, 2, 2, 14},
      {"permutations keep the complete family", 2, 4, 8, false, 25, 1, true, true, 3, 2, 14},
      {"bootstrap keeps the complete family", 2, 4, 8, false, 0, 2, true, true, 3, 2, 14},
  };
  for (const ChoiceCase& c : cases) {
    SCOPED_TRACE(c.name);
    EngineConfig config = core_config();
    config.max_comb_size = c.max_comb_size;
    config.top_features_for_higher_k = c.top;
    config.graph_requested = c.graph;
    config.permutation_tests = c.permutations;
    config.num_repeats = c.repeats;
    auto backend = core_backend(config.precision, 200, c.cols);
    std::expected<PreparedContinuousRun, PyBoundaryError> run;
    // The lambda stores the run so its shape can be checked after counting the preparations it
    // made.
    EXPECT_EQ(preparations_during([&] {
                run = prepare_screened_continuous_execution(config, 200, c.cols, backend);
              }),
              c.preparations);
    ASSERT_TRUE(run.has_value()) << run.error().display();
    EXPECT_EQ(run->complete_plan.has_value(), c.complete);
    EXPECT_EQ(run->screened.has_value(), c.screened);
    EXPECT_EQ(run->max_arity, c.max_arity);
    EXPECT_EQ(run->total_rows, c.total_rows);
    EXPECT_EQ(run->metric_count, 4u);
    if (run->complete_plan) {
      // A complete plan covers every candidate of the run.
      EXPECT_EQ(run->complete_plan->planned_rows, c.total_rows);
      EXPECT_EQ(run->complete_plan->max_arity, c.max_arity);
    }
  }
}

TEST(ScreenedPreparation, NoFeatureCandidatesGiveAnEmptyRun) {
  EngineConfig config = core_config();
  config.max_feature_candidate = 0;
  config.metric_ids = {kMetricPearson, kMetricMutualInfo};
  // Two metric ids give a metric_count of 2 even though no rows are planned.
  PreparedContinuousRun run = prepare_run(config, 50, 6);
  EXPECT_FALSE(run.complete_plan.has_value());
  EXPECT_FALSE(run.screened.has_value());
  EXPECT_EQ(run.total_rows, 0u);
  EXPECT_EQ(run.max_arity, 1u);
  EXPECT_EQ(run.metric_count, 2u);
}

// The unranked rows of a plan, executed on the CPU backend without the driver.
Rows execute_unranked(const cpu::CpuPrecisionMatrix& matrix,
                      const PreparedContinuousExecution& prepared) {
  cpu::CpuBackend backend;
  // The result table is float for Fp32 and f64 otherwise, sized from the plan's planned rows,
  // arity and metric count.
  auto table = cpu::make_precision_result_table(matrix.profile(), prepared.planned_rows,
                                                prepared.max_arity, prepared.metric_count);
  const auto handle = cpu::cpu_matrix_handle(matrix);
  std::expected<LaunchSummary, OrchestratorError> summary;
  if (auto* f32 = std::get_if<cpu::OwnedResultTable>(&table)) {
    summary = execute_compiled_plan_with_protocol(backend, prepared.plan, 1, RankingBlock{},
                                                  PermutationBlock{}, std::nullopt, handle,
                                                  f32->header());
  } else {
    summary = execute_compiled_plan_f64_with_protocol(
        backend, prepared.plan, 1, RankingBlock{}, PermutationBlock{}, std::nullopt, handle,
        std::get<cpu::OwnedResultTableF64>(table).header());
  }
  EXPECT_TRUE(summary.has_value()) << summary.error().debug_string();
  return rows_of(table);
}

// What a screened run must produce, built without the driver: the unary rows scored
// directly, feature strengths taken from them, the higher order drawn from those strengths
// and one plan over both orders executed in one go.
template <typename T>
Rows reference_rows(const EngineConfig& config, uint64_t rows, uint32_t cols) {
  const auto backend = core_backend(config.precision, rows, cols);
  const cpu::CpuPrecisionMatrix& matrix = std::get<CoreContinuousBackend>(backend).matrix;
  const auto seed = config.effective_planning_seed_words();
  const auto unary = legacy_unary_feature_order(cols, config.max_combinations_per_k, seed);
  const Rows unary_rows = execute_unranked(matrix, prepare_orders(config, rows, cols, unary, {}));
  std::vector<FeatureStrength<T>> strengths;
  // A feature's strength is the largest of its metric scores, with Pearson and Spearman taken as
  // absolute values.
  for (uint64_t r = 0; r < unary_rows.count; ++r) {
    double best = -kInf;
    for (uint32_t m = 0; m < unary_rows.metric_count; ++m) {
      const double v = unary_rows.score(r, m);
      const uint32_t id = config.metric_ids[m];
      best = std::max(best, id == kMetricPearson || id == kMetricSpearman ? std::fabs(v) : v);
    }
    strengths.push_back({unary[r], static_cast<T>(best)});
  }
  // Strengths are sorted by feature id before the legacy higher-order draw.
  std::sort(strengths.begin(), strengths.end(),
            [](const auto& a, const auto& b) { return a.feature < b.feature; });
  const auto higher = legacy_higher_feature_order<T>(
      cols, config.max_combinations_per_k, config.top_features_for_higher_k, seed, strengths);
  // Both orders go into a single plan, so candidate ids and row order come out as one unbroken
  // sequence.
  return execute_unranked(matrix, prepare_orders(config, rows, cols, unary, higher));
}

TEST(ScreenedExecution, EqualsOneDirectPlanOverTheDrawnOrders) {
  constexpr uint64_t kRows = 400;
  constexpr uint32_t kCols = 24;
  for (PrecisionProfile profile : kProfiles) {
    SCOPED_TRACE(std::string(precision_profile_name(profile)));
    EngineConfig config = core_config(profile);
    config.max_comb_size = 3;
    config.top_features_for_higher_k = 6;
    // 18 of the 24 features feed arity 1; the 6 strongest give C(6, 2) = 15 pairs and
    // C(6, 3) = 20 triples, of which 18 are kept.
    config.max_combinations_per_k = 18;
    auto backend = core_backend(profile, kRows, kCols);
    auto run = prepare_screened_continuous_execution(config, kRows, kCols, backend);
    ASSERT_TRUE(run.has_value()) << run.error().display();
    ASSERT_TRUE(run->screened.has_value());
    EXPECT_EQ(run->total_rows, 18u + 15u + 18u);
    EXPECT_EQ(run->max_arity, 3u);
    EXPECT_EQ(run->metric_count, 4u);

    auto combined = combine_screened_results(backend, *run->screened, run->total_rows,
                                             run->max_arity, run->metric_count);
    ASSERT_TRUE(combined.has_value()) << combined.error().display();
    const Rows rows = rows_of(*combined);
    // The first pair carries the candidate id that follows the 18 unary rows.
    EXPECT_EQ(rows.ids[18], 18u);
    EXPECT_EQ(rows.combo(18)[2], -1);
    EXPECT_NE(rows.combo(17)[0], -1);
    EXPECT_EQ(rows.combo(17)[1], -1);
    const Rows expected = profile == PrecisionProfile::Fp32
                              ? reference_rows<float>(config, kRows, kCols)
                              : reference_rows<double>(config, kRows, kCols);
    cpu::expect_identical(rows, expected);
    EXPECT_EQ(rows.kinds, expected.kinds);
    EXPECT_EQ(rows.flags, expected.flags);

    // The stored unary rows are copied, so the run combines the same table again.
    auto again = combine_screened_results(backend, *run->screened, run->total_rows, run->max_arity,
                                          run->metric_count);
    ASSERT_TRUE(again.has_value());
    cpu::expect_identical(rows_of(*again), rows);
  }
}

// Host bytes of the screened form, hand-derived for 1000 features feeding both orders, 200
// metric columns (mixed: 1600 bytes per row) and L pairs: the combined table holds
// (1000 + L) rows of 1600 + 4 * 2 + 20 bytes, the pair descriptors 8 L bytes and the unary
// rows 1000 * (1600 + 24) bytes: 1636 L + 3,252,000 bytes, at most 536,870,912 for
// L <= 326,172. With significance 4 * (1000 + 2 L) more.
TEST(ScreenedPreparation, HostMemoryEstimateSwitchesToTheDirectForm) {
  struct Case {
    uint64_t pairs;
    uint32_t permutations;
    uint64_t estimate;
    bool screened;
  };
  // Adding one pair costs 1636 bytes and crosses 536,870,912, so the screened form is dropped.
  // With 25 permutations, 4 * (1000 + 2 * 326,172) = 2,613,376 bytes is added, which also crosses
  // the limit.
  const Case cases[] = {
      {326'172, 0, 536'869'392, true},
      {326'173, 0, 536'871'028, false},
      {326'172, 25, 536'869'392 + 2'613'376, false},
  };
  constexpr uint64_t kRows = 64;
  constexpr uint32_t kCols = 1000;
  auto backend = core_backend(PrecisionProfile::Mixed, kRows, kCols);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pairs);
    EngineConfig config = core_config();
    config.metric_ids.assign(200, kMetricPearson);
    // All 1000 features feed the pairs, so max_combinations_per_k alone sets the pair count L.
    config.top_features_for_higher_k = kCols;
    config.max_combinations_per_k = c.pairs;
    config.permutation_tests = c.permutations;

    std::vector<uint32_t> all(kCols);
    std::iota(all.begin(), all.end(), 0u);
    // The estimate is given the higher-order-only plan together with the run's total of 1000 + L
    // rows, arity 2 and 200 metrics.
    auto higher = prepare_continuous_execution_for_feature_orders(config, kRows, kCols, {}, all,
                                                                  false, false);
    ASSERT_TRUE(higher.has_value()) << higher.error().debug_string();
    EXPECT_EQ(screened_host_memory_estimate(config, kCols, kCols + c.pairs, 2, 200, *higher),
              c.estimate);

    auto run = prepare_screened_continuous_execution(config, kRows, kCols, backend);
    ASSERT_TRUE(run.has_value()) << run.error().display();
    EXPECT_EQ(run->screened.has_value(), c.screened);
    EXPECT_TRUE(run->complete_plan.has_value() || c.screened);
    // The complete plan is kept whenever the screened form is dropped, and also when permutations
    // are requested.
    EXPECT_EQ(run->complete_plan.has_value(), !c.screened || c.permutations != 0);
    EXPECT_EQ(run->total_rows, kCols + c.pairs);
    EXPECT_EQ(run->max_arity, 2u);
  }
}

template <typename Score>
std::vector<std::pair<uint32_t, double>> pairs_of(const PrecisionUnaryStrengths& strengths) {
  std::vector<std::pair<uint32_t, double>> out;
  // std::get throws if the strengths hold the other precision, so Score must match the table's
  // score type.
  const auto& pairs = std::get<std::vector<FeatureStrength<Score>>>(strengths.pairs());
  for (const auto& p : pairs) out.emplace_back(p.feature, p.strength);
  return out;
}

template <typename Score>
void check_strength_rules() {
  struct Case {
    std::string name;
    std::vector<uint32_t> metric_ids;
    std::vector<double> scores;
    double strength;
  };
  // NaN scores are skipped and an all-NaN row gives NaN. Only Pearson and Spearman are taken as
  // absolute. Infinities are ordinary values, and a row with no metrics has strength 0.
  const Case cases[] = {
      {"NaN is skipped", {kMetricPearson, kMetricR2}, {kNaN, 0.3}, 0.3},
      {"all NaN", {kMetricPearson, kMetricR2}, {kNaN, kNaN}, kNaN},
      {"absolute Pearson", {kMetricPearson}, {-0.8}, 0.8},
      {"absolute Spearman", {kMetricSpearman, kMetricR2}, {-0.5, 0.1}, 0.5},
      {"mutual information keeps its sign", {kMetricMutualInfo}, {-0.2}, -0.2},
      {"signed metrics below a correlation",
       {kMetricMutualInfo, kMetricPearson},
       {-0.2, -0.1},
       0.1},
      {"infinity takes part", {kMetricR2, kMetricPearson}, {0.4, -kInf}, kInf},
      {"negative infinity is a value", {kMetricMutualInfo, kMetricR2}, {-kInf, kNaN}, -kInf},
      {"no metrics", {}, {}, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const cpu::PrecisionOwnedResultTable table =
        unary_rows_table<Score>(static_cast<uint32_t>(c.metric_ids.size()), c.scores, {0});
    const std::vector<uint32_t> order = {9};
    auto strengths = unary_strengths_from_table(table, order, c.metric_ids);
    ASSERT_TRUE(strengths.has_value()) << strengths.error().display();
    const auto pairs = pairs_of<Score>(*strengths);
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs[0].first, 9u);
    if (std::isnan(c.strength)) {
      EXPECT_TRUE(std::isnan(pairs[0].second));
    } else {
      // The expected value is rounded through Score, so the float case compares against float
      // precision.
      EXPECT_EQ(pairs[0].second, static_cast<double>(static_cast<Score>(c.strength)));
    }
  }
}

TEST(UnaryStrengths, FollowTheMetricRules) {
  check_strength_rules<float>();
  check_strength_rules<double>();
}

TEST(UnaryStrengths, KeepTheTableOrderAndItsWidth) {
  const std::vector<uint32_t> ids = {kMetricPearson};
  const std::vector<uint32_t> order = {5, 2, 7};
  const cpu::PrecisionOwnedResultTable table =
      unary_rows_table<float>(1, {0.5, -0.9, 0.1}, {0, 1, 2});
  auto strengths = unary_strengths_from_table(table, order, ids);
  ASSERT_TRUE(strengths.has_value());
  // Strengths come back in table order, with Pearson's -0.9 made positive.
  EXPECT_EQ(pairs_of<float>(*strengths),
            (std::vector<std::pair<uint32_t, double>>{{5, 0.5f}, {2, 0.9f}, {7, 0.1f}}));
  strengths->sort_by_feature();
  EXPECT_EQ(pairs_of<float>(*strengths),
            (std::vector<std::pair<uint32_t, double>>{{2, 0.9f}, {5, 0.5f}, {7, 0.1f}}));
  // Ranking sorts by strength, strongest first; here that matches the feature-id order.
  EXPECT_EQ(std::move(*strengths).into_ranked_features(), (std::vector<uint32_t>{2, 5, 7}));
}

TEST(UnaryStrengths, RefuseATableOfAnotherShape) {
  const std::vector<uint32_t> ids = {kMetricPearson, kMetricR2};
  const std::vector<uint32_t> two = {0, 1};
  const std::vector<uint32_t> three = {0, 1, 2};
  const cpu::PrecisionOwnedResultTable table =
      unary_rows_table<double>(2, {0.1, 0.2, 0.3, 0.4}, {0, 1});
  const std::string message =
      "invalid v1 boundary input: unary screening result shape does not match its plan";
  // The table has 2 rows, so an order of 3 features is refused.
  auto rows = unary_strengths_from_table(table, three, ids);
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error().display(), message);
  const std::vector<uint32_t> one_metric = {kMetricPearson};
  // The table has 2 metric columns, so a single metric id is refused with the same message.
  auto metrics = unary_strengths_from_table(table, two, one_metric);
  ASSERT_FALSE(metrics.has_value());
  EXPECT_EQ(metrics.error().display(), message);
}

TEST(UnaryStrengths, RankedFeaturesAreStableAndTolerateNaN) {
  // Equal strengths keep their input order; a NaN compares equal to every strength.
  PrecisionUnaryStrengths equal(
      PrecisionUnaryStrengths::F64{{4, 0.2}, {1, 0.7}, {3, 0.2}, {0, 0.7}});
  // Strengths 0.7 and 0.2 each appear twice. Ties keep input order, giving 1, 0, then 4, 3.
  EXPECT_EQ(std::move(equal).into_ranked_features(), (std::vector<uint32_t>{1, 0, 4, 3}));
  PrecisionUnaryStrengths with_nan(
      PrecisionUnaryStrengths::F32{{0, 0.1f}, {1, std::nanf("")}, {2, 0.9f}, {3, 0.5f}});
  std::vector<uint32_t> ranked = std::move(with_nan).into_ranked_features();
  // With a NaN in the middle, only the set of features is checked, not their order.
  std::sort(ranked.begin(), ranked.end());
  EXPECT_EQ(ranked, (std::vector<uint32_t>{0, 1, 2, 3}));
  PrecisionUnaryStrengths all_nan(PrecisionUnaryStrengths::F64{{2, kNaN}, {0, kNaN}, {1, kNaN}});
  // All-NaN strengths all compare equal, so input order is kept.
  EXPECT_EQ(std::move(all_nan).into_ranked_features(), (std::vector<uint32_t>{2, 0, 1}));
}

TEST(UnaryStrengths, HigherOrderFollowsTheLegacyDraw) {
  // Three of five features with top 2: the two strongest, shuffled by the generator that
  // drew the unary order, as CPython does it.
  const std::vector<uint32_t> seed = {42};
  PrecisionUnaryStrengths strengths(PrecisionUnaryStrengths::F64{{0, 0.9}, {3, 0.8}, {4, 0.1}});
  // random.seed(42); random.shuffle(list(range(5))); t = [0, 3]; random.shuffle(t) -> [3, 0]
  EXPECT_EQ(strengths.higher_feature_order(5, 3, 2, seed), (std::vector<uint32_t>{3, 0}));
}

}  // namespace
}  // namespace korvex::driver
