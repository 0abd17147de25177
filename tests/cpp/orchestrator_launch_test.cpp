/*
 * Tests how a compiled continuous-execution plan is launched on a PrecisionComputeBackend. Each
 * test prepares a 100-row, three-feature Fp32 plan and builds a matching matrix handle. It then
 * calls execute_compiled_plan_with_protocol or its f64 form against a RecordingBackend, which
 * counts calls and keeps copies of both protocol records. The checks pin which backend entry point
 * runs, and that an optional budget is compared with the backend's reported peak before any
 * execute call. They also pin that backend errors come back unchanged, that descriptor generations
 * follow the prepared execution, and that the plan's own protocol is not modified by a launch.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "korvex/orchestrator/backend.hpp"
#include "korvex/orchestrator/continuous.hpp"

namespace korvex {
namespace {

// Records what a launch hands to a backend; the records die when the call returns, so
// they are copied here.
class RecordingBackend final : public PrecisionComputeBackend {
 public:
  // By default this reports success with no known peak, which the launch treats as passing any
  // budget.
  std::expected<std::optional<uint64_t>, OrchestratorError> peak = std::optional<uint64_t>{};
  // Returned as-is by both execute entry points. The fp32 test expects exactly this value back.
  std::expected<LaunchSummary, OrchestratorError> summary = LaunchSummary{1, 0, 3};
  // Counted apart from the execute calls, so a test can tell whether the budget check ran.
  int peak_queries = 0;
  int fp32_calls = 0;
  int f64_calls = 0;
  PrecisionLaunchProtocol wrapper{};
  KorvexLaunchProtocol base{};

  std::expected<LaunchSummary, OrchestratorError> execute_fp32(
      const PrecisionMatrixHandle&, const PrecisionLaunchProtocol& protocol,
      KorvexResultTable&) override {
    ++fp32_calls;
    record(protocol);
    return summary;
  }
  std::expected<LaunchSummary, OrchestratorError> execute_f64(
      const PrecisionMatrixHandle&, const PrecisionLaunchProtocol& protocol,
      KorvexResultTableF64&) override {
    ++f64_calls;
    record(protocol);
    return summary;
  }
  // Records the protocol too, so a rejected launch still shows what the peak query was given.
  std::expected<std::optional<uint64_t>, OrchestratorError> execution_device_memory_peak_bytes_v2(
      const PrecisionMatrixHandle&, const PrecisionLaunchProtocol& protocol) override {
    ++peak_queries;
    record(protocol);
    return peak;
  }

 private:
  // Dereferences base, so each protocol a backend receives must carry a non-null base.
  void record(const PrecisionLaunchProtocol& protocol) {
    wrapper = protocol;
    base = *protocol.base;
  }
};

// Prepares a 100-row, three-column Fp32 plan with features 0, 1 and 2 in both orders. EXPECT_TRUE
// is used because ASSERT_* macros only compile in functions returning void.
PreparedContinuousExecution prepared_plan() {
  EngineConfig config;
  config.precision = PrecisionProfile::Fp32;
  const std::vector<uint32_t> order = {0, 1, 2};
  auto prepared =
      prepare_continuous_execution_for_feature_orders(config, 100, 3, order, order, true, true);
  EXPECT_TRUE(prepared.has_value());
  return *std::move(prepared);
}

// Rows and cols match prepared_plan. Only the profile varies between tests, and tag and backend
// kind are fixed at 1.
PrecisionMatrixHandle handle_with(PrecisionProfile profile) {
  PrecisionMatrixHandle handle{};
  handle.handle_tag = 1;
  handle.abi_version = kAbiVersion11;
  handle.profile = static_cast<uint32_t>(profile);
  handle.backend_kind = 1;
  handle.rows = 100;
  handle.cols = 3;
  return handle;
}

// A default RankingBlock leaves top_k at 0, which the f64 test checks comes through unchanged.
RankingBlock ranking_of(uint32_t top_k) {
  RankingBlock ranking{};
  ranking.rank_top_k = top_k;
  ranking.rank_metric_id = kMetricSpearman;
  ranking.rank_descending = 1;
  return ranking;
}

TEST(LaunchExecution, Fp32PathCopiesAndCompletesTheProtocol) {
  const auto prepared = prepared_plan();
  RecordingBackend backend;
  KorvexResultTable table{};
  PermutationBlock permutation{};
  permutation.permutation_count = 5;
  permutation.permutation_seed = 77;
  // The wrapper carries fp32 whatever the handle says; the backend judges the mismatch.
  auto summary = execute_compiled_plan_with_protocol(
      backend, prepared.plan, prepared.descriptor_generation, ranking_of(4), permutation,
      std::nullopt, handle_with(PrecisionProfile::Mixed), table);
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(*summary, (LaunchSummary{1, 0, 3}));
  EXPECT_EQ(backend.fp32_calls, 1);
  EXPECT_EQ(backend.f64_calls, 0);
  EXPECT_EQ(backend.peak_queries, 0);  // no budget: never asked

  // The wrapper gets ABI version 11 and zeroed reserved bytes. The base gets the handed-to-backend
  // flag and the prepared generation, and the ranking and permutation blocks are copied field by
  // field.
  EXPECT_EQ(backend.wrapper.abi_version, kAbiVersion11);
  EXPECT_EQ(backend.wrapper.profile, static_cast<uint32_t>(PrecisionProfile::Fp32));
  for (uint8_t byte : backend.wrapper.reserved) EXPECT_EQ(byte, 0);
  const KorvexLaunchProtocol& base = backend.base;
  EXPECT_EQ(base.flags & kLaunchFlagHandedToBackend, kLaunchFlagHandedToBackend);
  EXPECT_EQ(base.descriptor_generation, prepared.descriptor_generation);
  // The descriptors are the plan's own buffer, never a copy.
  EXPECT_EQ(base.combo_indices, prepared.plan.descriptors().data());
  EXPECT_EQ(base.combo_index_count, prepared.plan.descriptors().size());
  EXPECT_EQ(base.metric_ids, prepared.plan.metric_ids().data());
  EXPECT_EQ(base.rank_top_k, 4u);
  EXPECT_EQ(base.rank_metric_id, kMetricSpearman);
  EXPECT_EQ(base.rank_descending, 1u);
  EXPECT_EQ(base.permutation_count, 5u);
  EXPECT_EQ(base.permutation_seed, 77u);
  // n_samples comes from the 100 rows the plan was prepared with.
  EXPECT_EQ(base.n_samples, 100u);

  // The plan's own protocol is untouched.
  EXPECT_EQ(prepared.plan.protocol().flags & kLaunchFlagHandedToBackend, 0u);
  // The launch works on a copy, so the plan's generation and top_k stay at 0.
  EXPECT_EQ(prepared.plan.protocol().descriptor_generation, 0u);
  EXPECT_EQ(prepared.plan.protocol().rank_top_k, 0u);
}

TEST(LaunchExecution, F64PathCarriesTheHandleProfile) {
  const auto prepared = prepared_plan();
  // Mixed and Fp64 handles both go through the f64 entry point, and here the wrapper carries the
  // handle's profile. The fp32 path writes Fp32 whatever the handle says.
  for (PrecisionProfile profile : {PrecisionProfile::Mixed, PrecisionProfile::Fp64}) {
    RecordingBackend backend;
    KorvexResultTableF64 table{};
    auto summary = execute_compiled_plan_f64_with_protocol(
        backend, prepared.plan, prepared.descriptor_generation, RankingBlock{}, PermutationBlock{},
        std::nullopt, handle_with(profile), table);
    ASSERT_TRUE(summary.has_value());
    EXPECT_EQ(backend.f64_calls, 1);
    EXPECT_EQ(backend.fp32_calls, 0);
    EXPECT_EQ(backend.wrapper.profile, static_cast<uint32_t>(profile));
    EXPECT_EQ(backend.base.rank_top_k, 0u);
  }
}

TEST(LaunchExecution, BudgetEqualToThePeakIsAccepted) {
  const auto prepared = prepared_plan();
  // A budget passes when it is at least the peak: 1000 against 1000 passes, and against 999 fails.
  // A peak of 0 fits a budget of 0. Each case runs once on each path.
  const struct {
    std::optional<uint64_t> peak;
    uint64_t budget;
    bool accepted;
  } cases[] = {
      {1000, 1000, true},
      {1000, 999, false},
      {std::nullopt, 0, true},  // a backend that cannot tell is not checked
      {0, 0, true},
  };
  for (const auto& c : cases) {
    for (bool fp32 : {true, false}) {
      RecordingBackend backend;
      backend.peak = c.peak;
      KorvexResultTable table{};
      KorvexResultTableF64 table_f64{};
      const auto handle = handle_with(fp32 ? PrecisionProfile::Fp32 : PrecisionProfile::Fp64);
      auto summary =
          fp32 ? execute_compiled_plan_with_protocol(backend, prepared.plan, 5, RankingBlock{},
                                                     PermutationBlock{}, c.budget, handle, table)
               : execute_compiled_plan_f64_with_protocol(backend, prepared.plan, 5, RankingBlock{},
                                                         PermutationBlock{}, c.budget, handle,
                                                         table_f64);
      // With a budget given, the peak is queried exactly once.
      EXPECT_EQ(backend.peak_queries, 1);
      // The wrapper and generation are already filled in when the peak is queried, even on a
      // rejected launch.
      EXPECT_EQ(backend.wrapper.profile, handle.profile);
      EXPECT_EQ(backend.base.descriptor_generation, 5u);
      if (c.accepted) {
        EXPECT_TRUE(summary.has_value());
        EXPECT_EQ(backend.fp32_calls + backend.f64_calls, 1);
      } else {
        ASSERT_FALSE(summary.has_value());
        EXPECT_EQ(summary.error(),
                  OrchestratorError::unsupported(
                      "continuous execution device-memory peak exceeds budget.vram_budget_mb"));
        // A rejected budget stops the launch before either execute entry point is called.
        EXPECT_EQ(backend.fp32_calls + backend.f64_calls, 0);
      }
    }
  }
}

TEST(LaunchExecution, BackendFailuresAreReturnedUnchanged) {
  const auto prepared = prepared_plan();
  KorvexResultTable table{};
  RecordingBackend failing_peak;
  // A failed peak query ends the launch. Its error is returned as given, and no execute call
  // follows.
  failing_peak.peak = std::unexpected(OrchestratorError::invalid_plan("peak refused"));
  auto refused = execute_compiled_plan_with_protocol(failing_peak, prepared.plan, 1, RankingBlock{},
                                                     PermutationBlock{}, 10,
                                                     handle_with(PrecisionProfile::Fp32), table);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), OrchestratorError::invalid_plan("peak refused"));
  EXPECT_EQ(failing_peak.fp32_calls, 0);

  RecordingBackend status;
  // An execute error keeps its kind, its status code and its debug text.
  status.summary = std::unexpected(OrchestratorError::backend_status(7));
  auto failed = execute_compiled_plan_with_protocol(status, prepared.plan, 1, RankingBlock{},
                                                    PermutationBlock{}, std::nullopt,
                                                    handle_with(PrecisionProfile::Fp32), table);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), OrchestratorError::Kind::BackendStatus);
  EXPECT_EQ(failed.error().status(), 7);
  EXPECT_EQ(failed.error().debug_string(), "BackendStatus(7)");
}

TEST(LaunchExecution, GenerationsPerPreparedExecution) {
  const auto first = prepared_plan();
  const auto second = prepared_plan();
  KorvexResultTable table{};
  std::vector<uint64_t> seen;
  // first is launched twice and second once. Repeat launches of one prepared execution share a
  // generation, while a separate prepare gets a different one.
  for (const auto* prepared : {&first, &first, &second}) {
    RecordingBackend backend;
    ASSERT_TRUE(execute_compiled_plan_with_protocol(
        backend, prepared->plan, prepared->descriptor_generation, RankingBlock{},
        PermutationBlock{}, std::nullopt, handle_with(PrecisionProfile::Fp32), table));
    seen.push_back(backend.base.descriptor_generation);
  }
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_NE(seen[0], seen[2]);
}

TEST(LaunchExecution, TryLaunchProtocolUsesThePlansOwnBlocks) {
  EngineConfig config;
  config.backend_kind = BackendKind::Cuda;
  config.precision = PrecisionProfile::Fp32;
  config.seed_value = 99;
  config.mi_approximate = true;
  const std::vector<uint32_t> order = {0, 1, 2};
  auto prepared =
      prepare_continuous_execution_for_feature_orders(config, 100, 3, order, order, true, true);
  ASSERT_TRUE(prepared.has_value());
  // Builds the protocol from the plan's own blocks. mi_approximate sets kLaunchFlagMiApproximate,
  // seed_value becomes permutation_seed, and with no ranking top_k is 0.
  const KorvexLaunchProtocol protocol = prepared->try_launch_protocol();
  EXPECT_EQ(protocol.flags, kLaunchFlagMiApproximate | kLaunchFlagHandedToBackend);
  EXPECT_EQ(protocol.descriptor_generation, prepared->descriptor_generation);
  EXPECT_EQ(protocol.permutation_count, 25u);
  EXPECT_EQ(protocol.permutation_seed, 99u);
  EXPECT_EQ(protocol.rank_top_k, 0u);
  // combo_indices and chunks point into the plan's own buffers.
  EXPECT_EQ(protocol.combo_indices, prepared->plan.descriptors().data());
  EXPECT_EQ(protocol.chunks, prepared->plan.chunks().data());
}

TEST(Fp32Adapter, ForwardsToTheFp32Path) {
  const auto prepared = prepared_plan();
  RecordingBackend backend;
  backend.peak = std::optional<uint64_t>{42};
  PrecisionFp32BackendAdapter adapter(backend);
  const KorvexLaunchProtocol base = prepared.try_launch_protocol();
  // wrap fixes the profile at Fp32 and points base at the given protocol, so that protocol must
  // outlive the wrapper.
  const PrecisionLaunchProtocol wrapper = PrecisionFp32BackendAdapter::wrap(base);
  EXPECT_EQ(wrapper.profile, static_cast<uint32_t>(PrecisionProfile::Fp32));
  EXPECT_EQ(wrapper.base, &base);
  const auto handle = handle_with(PrecisionProfile::Fp32);
  auto peak = adapter.execution_device_memory_peak_bytes_v2(handle, wrapper);
  ASSERT_TRUE(peak.has_value());
  EXPECT_EQ(*peak, std::optional<uint64_t>{42});
  KorvexResultTable table{};
  // execute reaches execute_fp32, and the peak query reaches the backend unchanged, each exactly
  // once.
  EXPECT_TRUE(adapter.execute(handle, wrapper, table).has_value());
  EXPECT_EQ(backend.fp32_calls, 1);
  EXPECT_EQ(backend.peak_queries, 1);
}

}  // namespace
}  // namespace korvex
