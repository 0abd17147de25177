// Scores every feature pair of a 10,000-row x 100-feature matrix on the CPU backend and
// reports candidates per second per thread. bench/numpy_reference.py times the NumPy/SciPy
// formulations of the same work on the same shape for the ratios.
#include <benchmark/benchmark.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>

#include <cstdint>
#include <cstdlib>
#include <numeric>
#include <random>
#include <vector>

#include "korvex/cpu/backend.hpp"
#include "korvex/cpu/result_table.hpp"
#include "korvex/orchestrator/continuous.hpp"

namespace {

using namespace korvex;

// Fixed shape so that runs can be compared with the NumPy reference: 100 columns give 4950
// unordered pairs.
constexpr uint64_t kRows = 10'000;
constexpr uint32_t kCols = 100;

cpu::CpuPrecisionMatrix make_matrix(PrecisionProfile profile) {
  // A fixed seed means every run and every profile scores the same data.
  std::mt19937_64 rng(7);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<double> features(kRows * kCols);
  for (auto& v : features) v = normal(rng);
  std::vector<double> target(kRows);
  for (uint64_t r = 0; r < kRows; ++r) {
    // The target is a product of columns 0 and 1 plus noise, an interaction no single column
    // explains.
    target[r] = features[r * kCols] * features[r * kCols + 1] + 0.5 * normal(rng);
  }
  auto matrix = cpu::CpuPrecisionMatrix::from_row_major_f64(profile, kRows, kCols,
                                                            std::move(features), std::move(target));
  // A failed build aborts the whole benchmark rather than timing an empty run.
  if (!matrix) std::abort();
  return *std::move(matrix);
}

// Metric sets of the second argument.
enum MetricSet : int64_t { kPearsonOnly = 0, kDefaultSet = 1, kDefaultSetApproximateMi = 2 };

// Arguments: profile code, metric set, threads.
void BM_CpuBackendPairs(benchmark::State& state) {
  // Profile codes 1 to 3, as registered by Arguments.
  const auto profile = static_cast<PrecisionProfile>(state.range(0));
  const auto metric_set = static_cast<MetricSet>(state.range(1));
  const auto threads = static_cast<size_t>(state.range(2));
  // The limit holds while `limit` lives, which covers the timed loop, so each case runs with
  // exactly its thread budget at most.
  const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);

  EngineConfig config;
  config.precision = profile;
  // Arity 2 only, so each candidate is one feature pair.
  config.max_comb_size = 2;
  // Other metric sets keep the config's default metric list.
  if (metric_set == kPearsonOnly) config.metric_ids = {kMetricPearson};
  config.mi_approximate = metric_set == kDefaultSetApproximateMi;
  std::vector<uint32_t> order(kCols);
  std::iota(order.begin(), order.end(), 0u);
  // Pairs only: the unary chunk is left out.
  auto prepared = prepare_continuous_execution_for_feature_orders(config, kRows, kCols, order,
                                                                  order, false, false);
  if (!prepared) std::abort();
  const auto matrix = make_matrix(profile);
  const auto handle = cpu::cpu_matrix_handle(matrix);
  // The table holds f32 or f64 results depending on the profile; the loop below picks the execute
  // call to match.
  auto table = cpu::make_precision_result_table(profile, prepared->planned_rows,
                                                prepared->max_arity, prepared->metric_count);
  cpu::CpuBackend backend;
  for (auto _ : state) {
    std::expected<LaunchSummary, OrchestratorError> summary;
    if (auto* f32 = std::get_if<cpu::OwnedResultTable>(&table)) {
      summary = execute_compiled_plan_with_protocol(
          backend, prepared->plan, prepared->descriptor_generation, RankingBlock{},
          PermutationBlock{}, std::nullopt, handle, f32->header());
    } else {
      summary = execute_compiled_plan_f64_with_protocol(
          backend, prepared->plan, prepared->descriptor_generation, RankingBlock{},
          PermutationBlock{}, std::nullopt, handle,
          std::get<cpu::OwnedResultTableF64>(table).header());
    }
    // A failed launch marks the case as an error instead of reporting a misleading rate.
    if (!summary) state.SkipWithError("launch failed");
    benchmark::DoNotOptimize(summary);
  }
  const double candidates = static_cast<double>(prepared->total_candidates);
  // kIsIterationInvariantRate multiplies by iterations and divides by elapsed time, giving
  // candidates per second; dividing by threads makes it per thread.
  state.counters["candidates_per_s_per_thread"] = benchmark::Counter(
      candidates / static_cast<double>(threads), benchmark::Counter::kIsIterationInvariantRate);
  // The same rate, inverted by kInvert, gives seconds per candidate.
  state.counters["s_per_candidate"] = benchmark::Counter(
      candidates, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["threads"] = static_cast<double>(threads);
}

void Arguments(benchmark::internal::Benchmark* b) {
  // Each case runs once single-threaded and once with all default TBB threads.
  const int64_t all = tbb::info::default_concurrency();
  for (int64_t profile : {1, 2, 3}) {
    for (int64_t metrics : {kPearsonOnly, kDefaultSet, kDefaultSetApproximateMi}) {
      for (int64_t threads : {int64_t{1}, all}) {
        b->Args({profile, metrics, threads});
        // On a one-thread machine the second entry would duplicate the first, so it is skipped.
        if (all == 1) break;
      }
    }
  }
  // Wall-clock time, because CPU time would add up across worker threads.
  b->ArgNames({"profile", "metrics", "threads"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_CpuBackendPairs)->Apply(Arguments);

}  // namespace

BENCHMARK_MAIN();
