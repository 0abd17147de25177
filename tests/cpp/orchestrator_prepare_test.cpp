/*
 * Tests the continuous orchestrator's preparation step and its device-memory model. Each test
 * builds a Request, whose defaults give four features, 1,000 samples and identical unary and
 * higher feature orders. It changes a few fields, calls
 * prepare_continuous_execution_for_feature_orders, and checks the prepared plan, its shape hints,
 * its protocol blocks or the error chosen. The DeviceModel tests call the byte-model helpers
 * directly with hand-written LaunchFootprintShape sequences or a hand-built CompiledPlan, and the
 * worked sums in their comments trace each expected byte count. Descriptor generations come from a
 * counter that advances across calls to prepare.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <numeric>
#include <vector>

#include "korvex/orchestrator/continuous.hpp"

namespace korvex {
namespace {

using Words = std::vector<uint32_t>;
constexpr uint64_t kMiB = 1'048'576;
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Returns 0..n-1, a feature order that names every feature exactly once.
Words iota_order(uint32_t n) {
  Words order(n);
  std::iota(order.begin(), order.end(), 0u);
  return order;
}

// Holds every argument of one prepare call, so a test changes only what it needs; the defaults
// alone prepare successfully, as the tests that use Request{} show.
struct Request {
  EngineConfig config;
  uint64_t n_samples = 1000;
  uint32_t n_features = 4;
  Words unary = {0, 1, 2, 3};
  Words higher = {0, 1, 2, 3};
  bool include_unary = true;
  bool device_significance = false;

  std::expected<PreparedContinuousExecution, OrchestratorError> prepare() const {
    return prepare_continuous_execution_for_feature_orders(
        config, n_samples, n_features, unary, higher, include_unary, device_significance);
  }
};

TEST(PrepareContinuous, BuildsAValidatedPlanWithItsIdentity) {
  Request request;
  request.config.precision = PrecisionProfile::Fp64;
  auto prepared = request.prepare();
  ASSERT_TRUE(prepared.has_value()) << prepared.error().debug_string();
  EXPECT_TRUE(prepared->plan.validate().has_value());
  // Four unary candidates plus C(4, 2) = 6 pairs from the four higher-order features; ranking is
  // off (rank_top_k 0), and planned_rows also comes to 10.
  EXPECT_EQ(prepared->total_candidates, 4u + 6u);
  EXPECT_EQ(prepared->planned_rows, 10u);
  EXPECT_EQ(prepared->max_arity, 2u);
  EXPECT_EQ(prepared->metric_count, 4u);
  EXPECT_EQ(prepared->rank_top_k, 0u);
  EXPECT_EQ(prepared->backend_kind, BackendKind::Core);
  EXPECT_EQ(prepared->profile, PrecisionProfile::Fp64);
  EXPECT_EQ(prepared->n_samples, 1000u);
  EXPECT_EQ(prepared->n_features, 4u);
  // The Core backend gets no device budget at all.
  EXPECT_FALSE(prepared->device_budget_bytes.has_value());
  // The prepared execution takes a non-zero generation from the counter, while the plan's own
  // protocol block still holds generation 0 and no flags.
  EXPECT_NE(prepared->descriptor_generation, 0u);
  EXPECT_EQ(prepared->plan.protocol().descriptor_generation, 0u);
  EXPECT_EQ(prepared->plan.protocol().flags, 0u);
}

TEST(PrepareContinuous, ChecksInOrder) {
  using Mutate = std::function<void(Request&)>;
  const auto invalid = OrchestratorError::invalid_plan;
  // Most cases break the check they name and also a later one, so the expected error shows which
  // check runs first.
  const struct {
    const char* name;
    Mutate mutate;
    OrchestratorError error;
  } cases[] = {
      {"backend",
       [](Request& r) {
         // An out-of-range backend value together with zero samples must report the backend, so
         // the backend check precedes the sample check.
         r.config.backend_kind = static_cast<BackendKind>(9);
         r.n_samples = 0;
       },
       OrchestratorError::unsupported(
           "continuous v1 execution currently supports CPU, CUDA, ROCm, and Metal")},
      {"samples",
       [](Request& r) {
         // Zero features as well, yet the sample error wins.
         r.n_samples = 0;
         r.n_features = 0;
       },
       invalid("continuous plan requires samples")},
      {"features", [](Request& r) { r.n_features = 0; },
       invalid("continuous plan requires features")},
      {"arity",
       [](Request& r) {
         // Metrics are emptied too, yet the arity error is reported first.
         r.config.max_comb_size = 0;
         r.config.metric_ids.clear();
       },
       invalid("continuous plan requires non-zero max arity")},
      {"metrics", [](Request& r) { r.config.metric_ids.clear(); },
       invalid("continuous plan requires metrics")},
      {"unary before higher",
       [](Request& r) {
         // The unary order names an unknown feature and the higher order repeats one; the
         // unknown-feature error shows the unary order is validated first.
         r.unary = {0, 7};
         r.higher = {1, 1};
       },
       invalid("continuous feature order references an unknown feature")},
      {"higher",
       [](Request& r) {
         // Only the higher order is bad here, so its duplicate is reported.
         r.higher = {1, 1};
       },
       invalid("continuous feature order contains a duplicate feature")},
      {"no chunks",
       [](Request& r) {
         // With no unary candidates and a single higher-order feature, no pair can form, so
         // enumeration yields no chunk.
         r.include_unary = false;
         r.higher = {2};
       },
       invalid("continuous plan generated no chunks")},
      {"unknown metric",
       [](Request& r) {
         // Id 7 gets through every earlier check and is rejected only as an unknown metric of the
         // plan.
         r.config.metric_ids = {1, 7};
       },
       invalid("plan contains an unknown metric")},
  };
  // Each case starts from a fresh default Request, so mutations never carry over.
  for (const auto& c : cases) {
    Request request;
    c.mutate(request);
    auto prepared = request.prepare();
    ASSERT_FALSE(prepared.has_value()) << c.name;
    EXPECT_EQ(prepared.error(), c.error) << c.name << ": " << prepared.error().debug_string();
  }
}

TEST(PrepareContinuous, ChoosesMiBinsFromTheSampleCount) {
  // The table pins the chosen bin count. Few samples shrink it: 96 requested with 1,000 samples
  // gives 8. The requested value is never exceeded, except that 1 is raised to 2, and Metal stops
  // at 48. The 73,728 and 73,727 rows bracket the smallest sample count that still allows 96.
  const struct {
    BackendKind kind;
    uint32_t requested;
    uint64_t n_samples;
    uint32_t bins;
  } cases[] = {
      {BackendKind::Core, 96, 1000, 8},    {BackendKind::Core, 96, 100, 2},
      {BackendKind::Core, 96, 100000, 96}, {BackendKind::Metal, 96, 100000, 48},
      {BackendKind::Core, 20, 100000, 16}, {BackendKind::Core, 20, 1000, 8},
      {BackendKind::Core, 1, 100000, 2},   {BackendKind::Core, 500, 73728, 96},
      {BackendKind::Core, 500, 73727, 64}, {BackendKind::Core, 12, 1152, 12},
  };
  for (const auto& c : cases) {
    // Checks the helper directly, passing a cap of 48 for Metal and 96 otherwise.
    EXPECT_EQ(
        continuous_plan_mi_bins(c.requested, c.kind == BackendKind::Metal ? 48 : 96, c.n_samples),
        c.bins)
        << c.requested << " " << c.n_samples;
    Request request;
    request.config.backend_kind = c.kind;
    request.config.precision = PrecisionProfile::Fp32;
    // A zero budget turns the device budget check off, as DeviceBudgetIsSkippedForCoreAndZero
    // shows, so only the bin choice is under test.
    request.config.vram_budget_mb = 0;
    request.config.mi_bins = c.requested;
    request.n_samples = c.n_samples;
    auto prepared = request.prepare();
    ASSERT_TRUE(prepared.has_value()) << prepared.error().debug_string();
    // prepare must stamp the same bin count into every shape hint.
    for (const auto& hint : prepared->plan.shape_hints()) EXPECT_EQ(hint.mi_bins, c.bins);
  }
}

TEST(PrepareContinuous, ShapeHintsCarryTheBackendsLaunchValues) {
  const struct {
    BackendKind kind;
    // Hint 0 belongs to the unary chunk and hint 1 to the pair chunk. Group size, variant and
    // target percent come from the backend's row in the table, while the pair arity and hint
    // version are fixed.
    uint32_t size, arity_of_pairs, variant, percent;
  } cases[] = {
      {BackendKind::Core, 1, 1, 1, 0},
      {BackendKind::Cuda, 256, 2, 2, 90},
      {BackendKind::Rocm, 256, 2, 2, 90},
      {BackendKind::Metal, 128, 2, 1, 80},
  };
  for (const auto& c : cases) {
    Request request;
    request.config.backend_kind = c.kind;
    request.config.precision = PrecisionProfile::Fp32;
    auto prepared = request.prepare();
    ASSERT_TRUE(prepared.has_value()) << prepared.error().debug_string();
    const auto hints = prepared->plan.shape_hints();
    // The default orders give one unary chunk and one pair chunk, with one hint each.
    ASSERT_EQ(hints.size(), 2u);
    EXPECT_EQ(hints[1].group_size, c.size);
    EXPECT_EQ(hints[1].group_arity, c.arity_of_pairs);
    EXPECT_EQ(hints[0].group_arity, 1u);
    EXPECT_EQ(hints[1].group_variant, c.variant);
    EXPECT_EQ(hints[1].hint_version, 1u);
    EXPECT_EQ(hints[1].target_percent, c.percent);
  }
}

// 65,536 unary candidates over 2,041 fp32 metrics cost 4 + 4 * 2041 + 4 + 20 = 8,192 bytes
// each: exactly 512 MiB. One candidate more exceeds the host budget.
TEST(PrepareContinuous, HostBudgetIsInclusive) {
  for (uint32_t features : {65536u, 65537u}) {
    Request request;
    request.config.precision = PrecisionProfile::Fp32;
    // max_comb_size 1 and an empty higher order leave only the unary chunk.
    request.config.max_comb_size = 1;
    // The per-arity cap is lifted to 2^20 so all 65,537 candidates are kept and the host budget,
    // not the cap, decides.
    request.config.max_combinations_per_k = 1u << 20;
    // 2,041 copies of one metric id supply the metric count used in the byte sum above.
    request.config.metric_ids.assign(2041, kMetricPearson);
    request.n_features = features;
    request.unary = iota_order(features);
    request.higher = {};
    auto prepared = request.prepare();
    if (features == 65536u) {
      ASSERT_TRUE(prepared.has_value()) << prepared.error().debug_string();
    } else {
      ASSERT_FALSE(prepared.has_value());
      EXPECT_EQ(prepared.error(),
                OrchestratorError::unsupported(
                    "unranked continuous candidate storage exceeds the host-memory budget"));
    }
  }
}

// A permutation block appears only for CUDA with device significance requested and a non-zero
// permutation count; every other case leaves both count and seed at zero.
TEST(PrepareContinuous, PermutationBlockOnlyForCudaDeviceSignificance) {
  const struct {
    BackendKind kind;
    bool requested;
    uint32_t permutations;
    uint32_t expected_count;
  } cases[] = {
      {BackendKind::Cuda, true, 25, 25}, {BackendKind::Cuda, false, 25, 0},
      {BackendKind::Cuda, true, 0, 0},   {BackendKind::Rocm, true, 25, 0},
      {BackendKind::Core, true, 25, 0},
  };
  for (const auto& c : cases) {
    Request request;
    request.config.backend_kind = c.kind;
    request.config.precision = PrecisionProfile::Fp32;
    request.config.permutation_tests = c.permutations;
    request.config.seed_value = 1234;
    request.device_significance = c.requested;
    auto prepared = request.prepare();
    ASSERT_TRUE(prepared.has_value());
    const auto& p = prepared->plan.protocol();
    EXPECT_EQ(p.permutation_count, c.expected_count);
    // The seed is copied only when the block is active.
    EXPECT_EQ(p.permutation_seed, c.expected_count != 0 ? 1234u : 0u);
  }
}

TEST(PrepareContinuous, FlagsFollowTheConfiguration) {
  for (bool graph : {false, true}) {
    for (bool approximate : {false, true}) {
      Request request;
      request.config.graph_requested = graph;
      request.config.mi_approximate = approximate;
      auto prepared = request.prepare();
      ASSERT_TRUE(prepared.has_value());
      // graph_requested sets bit value 1 and mi_approximate sets bit value 2 of the protocol
      // flags, independently of each other.
      EXPECT_EQ(prepared->plan.protocol().flags, (graph ? 1u : 0u) | (approximate ? 2u : 0u));
      EXPECT_EQ(prepared->graph_requested, graph);
    }
  }
}

// CUDA fp32, 131,064 rows, 1 column, one unary candidate and one metric: the resident
// matrix takes 1,048,564 bytes (matrix, target, 4 + 24 bytes per column and 24 more) and the
// launch 4 score bytes, 4 word bytes and 4 metric-id bytes: exactly 1 MiB.
Request one_mib_cuda_request(uint64_t rows) {
  Request request;
  request.config.backend_kind = BackendKind::Cuda;
  request.config.precision = PrecisionProfile::Fp32;
  request.config.metric_ids = {kMetricPearson};
  request.config.max_comb_size = 1;
  // A 1 MiB budget, which the byte sums above reach exactly at 131,064 rows.
  request.config.vram_budget_mb = 1;
  request.n_samples = rows;
  request.n_features = 1;
  request.unary = {0};
  // Both orders hold the single feature; with max_comb_size 1, only its unary candidate is
  // planned.
  request.higher = {0};
  return request;
}

TEST(PrepareContinuous, DeviceBudgetEqualToThePeakPasses) {
  auto exact = one_mib_cuda_request(131064).prepare();
  ASSERT_TRUE(exact.has_value()) << exact.error().debug_string();
  // The stored budget is the MiB value converted to bytes, 1,048,576.
  EXPECT_EQ(exact->device_budget_bytes, kMiB);

  // One more row adds 4 matrix bytes and 4 target bytes, exceeding the budget by 8.
  auto over = one_mib_cuda_request(131065).prepare();
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), OrchestratorError::unsupported(
                              "continuous plan device footprint exceeds budget.vram_budget_mb"));
}

TEST(PrepareContinuous, DeviceBudgetIsSkippedForCoreAndZero) {
  // 2^30 rows would exceed 1 MiB many times over, so success shows that no budget was checked.
  auto core = one_mib_cuda_request(1 << 30);
  core.config.backend_kind = BackendKind::Core;
  auto prepared = core.prepare();
  ASSERT_TRUE(prepared.has_value());
  EXPECT_FALSE(prepared->device_budget_bytes.has_value());

  auto unlimited = one_mib_cuda_request(1 << 30);
  unlimited.config.vram_budget_mb = 0;
  prepared = unlimited.prepare();
  ASSERT_TRUE(prepared.has_value());
  EXPECT_FALSE(prepared->device_budget_bytes.has_value());

  // 2^44 MiB or more cannot be exceeded.
  auto huge = one_mib_cuda_request(uint64_t{1} << 62);
  // 2^44 MiB is 2^64 bytes, which does not fit in 64 bits, so the budget saturates to the maximum;
  // a footprint that itself saturates at 2^62 rows still fits because the comparison is inclusive.
  huge.config.vram_budget_mb = uint64_t{1} << 44;
  prepared = huge.prepare();
  ASSERT_TRUE(prepared.has_value());
  EXPECT_EQ(prepared->device_budget_bytes, kMax);
}

TEST(PrepareContinuous, RankOverrideBudget) {
  auto prepared = one_mib_cuda_request(131064).prepare();
  ASSERT_TRUE(prepared.has_value());
  // A top_k of 0 adds nothing, so the exact-fit plan still passes.
  EXPECT_TRUE(prepared->validate_rank_device_budget(0).has_value());
  // A ranked launch adds 4 bytes each of rank rows, scratch scores, scratch words and
  // ranked scores.
  auto ranked = prepared->validate_rank_device_budget(1);
  // Those 16 extra bytes push the exact 1 MiB footprint over the budget.
  ASSERT_FALSE(ranked.has_value());
  EXPECT_EQ(ranked.error(), OrchestratorError::unsupported(
                                "rank override device footprint exceeds budget.vram_budget_mb"));

  auto core = one_mib_cuda_request(131064);
  core.config.backend_kind = BackendKind::Core;
  auto unbudgeted = core.prepare();
  ASSERT_TRUE(unbudgeted.has_value());
  // Without a device budget, any rank override passes the budget check.
  EXPECT_TRUE(unbudgeted->validate_rank_device_budget(1).has_value());
}

TEST(PrepareContinuous, GenerationsAreConsecutive) {
  auto first = Request{}.prepare();
  auto second = Request{}.prepare();
  ASSERT_TRUE(first && second);
  // Both prepares draw from the same generation counter, so back-to-back calls differ by exactly
  // one.
  EXPECT_EQ(second->descriptor_generation, first->descriptor_generation + 1);
}

TEST(DescriptorGeneration, SkipsZeroAfterWrapping) {
  // The call returns the current value and advances the counter; the maximum is handed out, the
  // wrap to 0 is skipped, and the next call yields 1, so 0 is never returned.
  std::atomic<uint64_t> counter{kMax};
  EXPECT_EQ(take_descriptor_generation(counter), kMax);
  EXPECT_EQ(take_descriptor_generation(counter), 1u);
  EXPECT_EQ(take_descriptor_generation(counter), 2u);
}

TEST(RankOverride, ChecksInOrder) {
  auto prepared = Request{}.prepare();
  ASSERT_TRUE(prepared.has_value());
  // top_k 0 is reported even alongside the unknown metric 9, then metric membership is checked,
  // then include_ties; valid cases return a size_t, pinned here per metric id.
  const struct {
    uint32_t top_k, metric, ties;
    std::expected<size_t, OrchestratorError> expected;
  } cases[] = {
      {0, 9, 1,
       std::unexpected(
           OrchestratorError::invalid_plan("ranked execution requires a non-zero top_k"))},
      {3, 9, 1,
       std::unexpected(
           OrchestratorError::invalid_plan("rank primary metric is not in the plan metric set"))},
      {3, 2, 1,
       std::unexpected(OrchestratorError::unsupported("rank.include_ties is unsupported"))},
      {3, 3, 0, size_t{2}},
      {1, 1, 0, size_t{0}},
  };
  for (const auto& c : cases) {
    RankingBlock ranking{};
    ranking.rank_top_k = c.top_k;
    ranking.rank_metric_id = c.metric;
    ranking.rank_include_ties = c.ties;
    EXPECT_EQ(validate_rank_override(prepared->plan, ranking), c.expected);
  }
}

TEST(DeviceModel, ResidentBytes) {
  // The worked sums show the terms per backend: matrix and target bytes by element size,
  // per-column and fixed overhead, and extra per-row bytes in the CUDA fp32 cases. An overflowing
  // product saturates to the maximum, and Core holds nothing on the device.
  const struct {
    BackendKind kind;
    PrecisionProfile profile;
    uint64_t rows;
    uint32_t cols;
    uint64_t bytes;
  } cases[] = {
      // 100*3*4 + 100*4 + 3*4 = 1612; + 3*24 + 24 + 8*100
      {BackendKind::Cuda, PrecisionProfile::Fp32, 100, 3, 2508},
      // 5000*2*4 + 5000*4 + 2*4 = 60008; + 2*32 + 32, no small-matrix rows
      {BackendKind::Cuda, PrecisionProfile::Mixed, 5000, 2, 60104},
      // 4096 rows still count 8 bytes each: 4096*4 + 4096*4 + 4 + 24 + 24 + 8*4096
      {BackendKind::Cuda, PrecisionProfile::Fp32, 4096, 1, 65588},
      // 80 + 40 + 2*8 = 136; + 2*24 + 24
      {BackendKind::Rocm, PrecisionProfile::Mixed, 10, 2, 208},
      // 160 + 80 + 16 = 256; + 2*24 + 24
      {BackendKind::Rocm, PrecisionProfile::Fp64, 10, 2, 328},
      // 80 + 40 + 8 = 128; + 2*16 + 16
      {BackendKind::Rocm, PrecisionProfile::Fp32, 10, 2, 176},
      // 80 + 40 + 8 = 128; + 4*10
      {BackendKind::Metal, PrecisionProfile::Fp32, 10, 2, 168},
      // 20000 + 20000 + 4; + 4
      {BackendKind::Metal, PrecisionProfile::Fp32, 5000, 1, 40008},
      {BackendKind::Cuda, PrecisionProfile::Fp64, uint64_t{1} << 62, 8, kMax},
      {BackendKind::Core, PrecisionProfile::Fp64, 100, 3, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(continuous_resident_device_bytes(c.kind, c.profile, c.rows, c.cols), c.bytes)
        << static_cast<int>(c.kind) << " " << c.rows;
  }
}

// Builds a plan directly from parts: one unary chunk whose descriptors are candidates 0..n-1, two
// metrics, one shape hint, and empty ranking and permutation blocks, so footprint tests can vary
// only the backend and top_k.
CompiledPlan unary_plan(uint32_t backend_kind, uint32_t candidates) {
  KorvexShapeHint hint{};
  hint.mi_bins = 8;
  return CompiledPlan::from_parts(backend_kind, 10, candidates, 1, iota_order(candidates),
                                  {kMetricPearson, kMetricR2},
                                  {KorvexArityChunk{.arity = 1,
                                                    .kind = 1,
                                                    .reserved0 = 0,
                                                    .shape_hint_index = 0,
                                                    .output_row_start = 0,
                                                    .combination_count = candidates,
                                                    .chunk_id = 0,
                                                    .reserved1 = 0,
                                                    .descriptor_offset = 0,
                                                    .descriptor_count = candidates}},
                                  {hint}, RankingBlock{}, PermutationBlock{});
}

TEST(DeviceModel, FootprintShapes) {
  const struct {
    BackendKind kind;
    uint32_t top_k;
    // Rank rows equal top_k capped at the 1,000 candidates, and are zero when ranking is off;
    // scratch rows per rank row depend on the backend, as the worked sums show.
    uint64_t rank_rows, scratch;
  } cases[] = {
      {BackendKind::Cuda, 0, 0, 0},
      // min(999 / 10, 999 >> 7, 4095) + 1 = 8 per rank row
      {BackendKind::Cuda, 10, 10, 80},
      {BackendKind::Metal, 10, 10, 160},
      {BackendKind::Rocm, 10, 10, 40},
      {BackendKind::Core, 10, 10, 40},
      // min(999 / 500, 3, 4095) + 1 = 2
      {BackendKind::Core, 500, 500, 1000},
      {BackendKind::Core, 5000, 1000, 1000},
  };
  for (const auto& c : cases) {
    const auto plan = unary_plan(static_cast<uint32_t>(c.kind), 1000);
    // The last argument is the generation, which is copied into each shape unchanged.
    const auto shapes = continuous_plan_launch_footprint_shapes(plan, c.top_k, 9);
    ASSERT_EQ(shapes.size(), 1u);
    EXPECT_EQ(shapes[0], (LaunchFootprintShape{.candidates = 1000,
                                               .words = 1000,
                                               .metrics = 2,
                                               .rank_rows = c.rank_rows,
                                               .rank_scratch_rows = c.scratch,
                                               .chunks = 1,
                                               .generation = 9}))
        << static_cast<int>(c.kind) << " " << c.top_k;
  }
}

TEST(DeviceModel, GrowableBuffersAcrossASequence) {
  const LaunchFootprintShape shapes[] = {
      {.candidates = 10,
       .words = 20,
       .metrics = 2,
       .rank_rows = 0,
       .rank_scratch_rows = 0,
       .chunks = 2,
       .generation = 1},
      {.candidates = 30,
       .words = 40,
       .metrics = 1,
       .rank_rows = 5,
       .rank_scratch_rows = 10,
       .chunks = 1,
       .generation = 2},
  };
  // First: scores 80 (1080), then words 80 and ids 8 together (1168). Second: scores grow
  // to 40 (alloc 160 free 80: peak 1328, live 1248), words grow to 40 (alloc 160 free 80:
  // peak 1408, live 1328), then rank rows 20, scratch scores 40, scratch words 40 and
  // ranked scores 20 raise live to 1448.
  for (BackendKind kind : {BackendKind::Cuda, BackendKind::Rocm, BackendKind::Core}) {
    // These three backends share one growth model, so the same sequence reaches the same peak.
    EXPECT_EQ(continuous_launch_sequence_peak_bytes(kind, PrecisionProfile::Fp32, 1000, shapes),
              1448u);
  }
  // The first shape alone never grows a buffer, so its peak is 1,168.
  EXPECT_EQ(continuous_launch_sequence_peak_bytes(BackendKind::Cuda, PrecisionProfile::Fp32, 1000,
                                                  std::span(shapes, 1)),
            1168u);
  // With 8-byte scores: 160 (1160), words and ids (1248); scores to 40: alloc 320 free
  // 160 (peak 1568, live 1408); words: alloc 160 free 80 (peak 1568, live 1488); rank rows
  // 20 (1508), scratch scores 80 (1588), scratch words 40 (1628), ranked scores 40 (1668).
  EXPECT_EQ(continuous_launch_sequence_peak_bytes(BackendKind::Cuda, PrecisionProfile::Mixed, 1000,
                                                  shapes),
            1668u);
  // A candidate count at the maximum makes the score bytes overflow, and the peak saturates
  // instead of wrapping.
  const LaunchFootprintShape saturated[] = {{.candidates = kMax,
                                             .words = 1,
                                             .metrics = 4,
                                             .rank_rows = 0,
                                             .rank_scratch_rows = 0,
                                             .chunks = 1,
                                             .generation = 1}};
  EXPECT_EQ(continuous_launch_sequence_peak_bytes(BackendKind::Cuda, PrecisionProfile::Fp32, 1000,
                                                  saturated),
            kMax);
}

TEST(DeviceModel, MetalReusesStructuralBuffersOfOneGeneration) {
  const LaunchFootprintShape shapes[] = {
      {.candidates = 10,
       .words = 20,
       .metrics = 2,
       .rank_rows = 0,
       .rank_scratch_rows = 0,
       .chunks = 2,
       .generation = 7},
      {.candidates = 10,
       .words = 20,
       .metrics = 2,
       .rank_rows = 3,
       .rank_scratch_rows = 6,
       .chunks = 2,
       .generation = 7},
      {.candidates = 100,
       .words = 4,
       .metrics = 1,
       .rank_rows = 0,
       .rank_scratch_rows = 0,
       .chunks = 1,
       .generation = 0},
  };
  // Structural bytes 80 + 8 + 80 + 24 = 192; first launch 1000 + 192 + 80 = 1272; second
  // reuses them: 1192 + 80 + 24 + 12 + 24 + 24 + 24 = 1380; third (generation 0) stacks
  // its 84 structural bytes on the shared ones: 1000 + 192 + 84 + 400 = 1676.
  EXPECT_EQ(continuous_launch_sequence_peak_bytes(BackendKind::Metal, PrecisionProfile::Fp32, 1000,
                                                  std::span(shapes, 1)),
            1272u);
  EXPECT_EQ(continuous_launch_sequence_peak_bytes(BackendKind::Metal, PrecisionProfile::Fp32, 1000,
                                                  std::span(shapes, 2)),
            1380u);
  EXPECT_EQ(continuous_launch_sequence_peak_bytes(BackendKind::Metal, PrecisionProfile::Fp32, 1000,
                                                  shapes),
            1676u);
  // A new generation allocates its structural bytes while the old ones are still held:
  // 1000 + 192 + 192.
  LaunchFootprintShape fresh[] = {shapes[0], shapes[1]};
  // Changing only the generation is enough to stop the structural buffers from being reused.
  fresh[1].generation = 8;
  EXPECT_EQ(continuous_launch_sequence_peak_bytes(BackendKind::Metal, PrecisionProfile::Fp32, 1000,
                                                  fresh),
            1384u);
}

TEST(DeviceModel, StagedFootprintRunsBothPlans) {
  Request unary;
  unary.config.backend_kind = BackendKind::Cuda;
  unary.config.precision = PrecisionProfile::Fp32;
  // The first stage is unary only; the copy below drops unary and adds pairs, so the two plans
  // differ only in their chunks.
  unary.higher = {};
  Request higher = unary;
  higher.include_unary = false;
  higher.higher = {0, 1, 2, 3};
  auto first = unary.prepare();
  auto second = higher.prepare();
  ASSERT_TRUE(first && second);
  // R0 = 1000*4*4 + 1000*4 + 4*4 + 4*24 + 24 + 8*1000 = 28136. The unary plan needs 4*4
  // scores of 4 bytes, 16 word and 16 id bytes (28232); the pair plan's 24 scores grow the
  // buffer to max(24, 2*16) = 32 (alloc 128 free 64: peak 28360, live 28296), its 12 words
  // to 12 (alloc 48 free 16: 28344, below the peak).
  EXPECT_EQ(continuous_staged_device_footprint_bytes(*first, *second), 28360u);

  // Staging requires both plans to share their row count and precision; either mismatch makes the
  // combined footprint saturate to the maximum.
  Request other_rows = higher;
  other_rows.n_samples = 999;
  auto mismatched = other_rows.prepare();
  ASSERT_TRUE(mismatched.has_value());
  EXPECT_EQ(continuous_staged_device_footprint_bytes(*first, *mismatched), kMax);
  Request other_profile = higher;
  other_profile.config.precision = PrecisionProfile::Mixed;
  auto mixed = other_profile.prepare();
  ASSERT_TRUE(mixed.has_value());
  EXPECT_EQ(continuous_staged_device_footprint_bytes(*first, *mixed), kMax);
}

}  // namespace
}  // namespace korvex
