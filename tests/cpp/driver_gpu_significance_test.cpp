// Significance of GPU runs on the reference payload and its misbehaving variants: which route
// serves a run, what each route gives against the CPU route, and that the observed target is
// back on the device after every failure.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "driver_fixtures.hpp"
#include "korvex/cpu/significance/null_family.hpp"
#include "korvex/cpu/significance/streams.hpp"
#include "korvex/driver/significance.hpp"
#include "payload_fixtures.hpp"
#include "stop_request.hpp"
#include "table_rows.hpp"

namespace korvex::driver {
namespace {

// 90 rows by 5 columns, so the triple term of the planted target is zero here because column 5
// reads as 0.
constexpr uint64_t kRows = 90;
constexpr uint32_t kCols = 5;

// A CUDA run of the planted data with significance on the named payload variant.
EngineConfig gpu_config(PrecisionProfile precision, bool adaptive) {
  EngineConfig config = core_config(precision);
  config.backend_kind = BackendKind::Cuda;
  // Three permutations give three permuted target uploads and then a fourth update that restores
  // the observed target; the failure variants below are keyed to that count.
  config.permutation_tests = 3;
  config.num_repeats = 1;
  // Four rows get p-values; the repeated-run test checks for exactly four entries.
  config.significance_top_n = 4;
  config.top_features_for_higher_k = 3;
  // Arity one gives the fixed-family case, which a payload with device p-values serves itself;
  // with the default arity the run is the adaptive case.
  if (!adaptive) config.max_comb_size = 1;
  return config;
}

// The routes are called directly here, so every run keeps the host copy of its matrix, which a
// run left to the device route would drop (repeats do not change the plans).
ContinuousRunState state_with_host_matrix(EngineConfig config) {
  // Two repeats make the build keep host_significance_matrix, which fixed_family and the
  // host-orchestrated route read.
  config.num_repeats = 2;
  return build_state(config, kRows, kCols);
}

struct GpuRun {
  // env is declared before state, and members are built in declaration order, so the payload
  // variable is already set when the state is built and loads that payload.
  GpuRun(const std::string& variant, const EngineConfig& config)
      : env("KORVEX_CUDA_V1_LIB", korvex::test_payload(variant)),
        state(state_with_host_matrix(config)) {}

  // Uses the run's own accounting, so its counters add up across every call on this GpuRun.
  std::expected<ContinuousReportRecord, PyBoundaryError> execute(const EngineConfig& config) {
    return execute_continuous_state(state, config, kRows, kCols, config.metric_ids,
                                    config.significance_top_n, accounting);
  }
  // The run's table without significance: it depends on the resident target.
  cpu::PrecisionOwnedResultTable table(EngineConfig config) {
    // Significance is off and there is one repeat, so the call only rescores the observed rows;
    // two such tables taken before and after a failure show whether the device target was put
    // back.
    config.permutation_tests = 0;
    config.num_repeats = 1;
    auto report = execute(config);
    EXPECT_TRUE(report.has_value()) << report.error().display();
    return std::move(report->table);
  }
  // The host-orchestrated route over the run's fixed family, which a payload with device
  // p-values never takes by itself.
  std::expected<std::vector<SignificanceEntry>, PyBoundaryError> fixed_family(
      const EngineConfig& config) {
    // The observed table comes from a fresh run first, because the route takes it as input.
    const cpu::PrecisionOwnedResultTable observed = table(config);
    auto entries = compute_host_orchestrated_gpu_permutation_pvalues(
        config, config.metric_ids, config.significance_top_n, accounting, state, observed, false);
    // An error passes straight through; on success the route's optional result must be filled, and
    // this helper unwraps it.
    if (!entries) return std::unexpected(entries.error());
    EXPECT_TRUE(entries->has_value());
    return **std::move(entries);
  }

  ScopedEnv env;
  ContinuousRunState state;
  SignificanceAccounting accounting;
};

template <typename T>
std::string display(const std::expected<T, PyBoundaryError>& result) {
  // Turning a result into its error text, or "no error", lets an unexpected success show up as a
  // readable mismatch in EXPECT_EQ.
  return result ? std::string("no error") : result.error().display();
}

// The rows of a Core run of the same data and configuration.
ContinuousReportRecord core_report(EngineConfig config, SignificanceAccounting& accounting) {
  // Only the backend changes, so Core yields the reference p-values and accounting; the caller's
  // accounting is filled for later comparison.
  config.backend_kind = BackendKind::Core;
  ContinuousRunState state = build_state(config, kRows, kCols);
  auto report = execute_continuous_state(state, config, kRows, kCols, config.metric_ids,
                                         config.significance_top_n, accounting);
  EXPECT_TRUE(report.has_value()) << report.error().display();
  return *std::move(report);
}

void expect_pvalues(const std::vector<SignificanceEntry>& got,
                    const std::vector<SignificanceEntry>& want) {
  // ASSERT ends the check on a size mismatch, so the loop never indexes past got.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].row, want[i].row) << i;
    // P-values are compared with exact equality: the GPU route must reproduce the Core numbers
    // exactly, not within a tolerance.
    EXPECT_EQ(got[i].pvalues, want[i].pvalues) << i;
  }
}

const std::string kTargetUpdateFailed =
    "v1 GPU boundary error: korvex_gpu_matrix_update_target_v2 returned GPU ABI status -71";

TEST(GpuSignificanceRestore, ObservedTargetIsBackAfterEveryFailure) {
  struct Case {
    const char* variant;
    std::string error;
    bool restored;
  };
  // error is the exact display text expected; restored says whether the table after the failure
  // must match the one taken before it.
  const Case cases[] = {
      // The second permutation's upload fails; the restore works.
      {"second_target_update_fails", kTargetUpdateFailed, true},
      // Every upload from the second one fails, the restore too.
      {"target_updates_fail_from_second",
       "invalid v1 boundary input: " + kTargetUpdateFailed +
           "; restoring the observed GPU target also failed: " + kTargetUpdateFailed,
       false},
      // The three permutations pass; only the restore fails.
      {"fourth_target_update_fails", kTargetUpdateFailed, false},
  };
  for (const Case& c : cases) {
    // Each variant goes through both routes: the adaptive one through execute, and the fixed one
    // through fixed_family with arity one.
    for (const bool adaptive : {true, false}) {
      const EngineConfig config = gpu_config(PrecisionProfile::Mixed, adaptive);
      // A fresh GpuRun for every iteration, so each run starts from a newly built state with the
      // observed target uploaded.
      GpuRun run(c.variant, config);
      // The baseline table is taken before the significance call fails.
      const cpu::Rows observed = cpu::rows_of(run.table(config));
      const std::string error =
          adaptive ? display(run.execute(config)) : display(run.fixed_family(config));
      EXPECT_EQ(error, c.error) << c.variant << " adaptive " << adaptive;
      // The rows are compared only when the restore succeeded; after a failed restore they are not
      // checked.
      if (c.restored) cpu::expect_identical(cpu::rows_of(run.table(config)), observed);
    }
  }
}

TEST(GpuSignificanceRestore, AStopRequestEndsTheLoopWithTheTargetRestored) {
  const EngineConfig config = gpu_config(PrecisionProfile::Fp32, true);
  GpuRun run("reference_cuda", config);
  const cpu::Rows observed = cpu::rows_of(run.table(config));
  {
    // The stop request exists only inside this block, so the table call after the block runs
    // without it.
    const StopRequest stop;
    const auto stopped = run.execute(config);
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().display(), "v1 orchestrator error: Interrupted");
  }
  // Matching rows after the interruption show that the observed target was restored on the
  // interrupted path too.
  cpu::expect_identical(cpu::rows_of(run.table(config)), observed);
}

TEST(GpuSignificanceRoutes, HostOrchestratedPValuesAreTheCoreRoutes) {
  for (const PrecisionProfile profile : kProfiles) {
    for (const bool adaptive : {true, false}) {
      EngineConfig config = gpu_config(profile, adaptive);
      // Seven permutations instead of the three set by gpu_config.
      config.permutation_tests = 7;
      GpuRun run("reference_cuda", config);
      // The host route needs the retained host matrix, which the two repeats in
      // state_with_host_matrix provide.
      ASSERT_TRUE(run.state.host_significance_matrix.has_value());
      SignificanceAccounting accounting;
      const ContinuousReportRecord want = core_report(config, accounting);
      if (adaptive) {
        const auto gpu = run.execute(config);
        ASSERT_TRUE(gpu.has_value()) << gpu.error().display();
        expect_pvalues(gpu->significance, want.significance);
      } else {
        const auto gpu = run.fixed_family(config);
        ASSERT_TRUE(gpu.has_value()) << gpu.error().display();
        expect_pvalues(*gpu, want.significance);
      }
      // The whole accounting is compared: the GPU route must count the same work as the Core
      // route.
      EXPECT_EQ(run.accounting, accounting);
    }
  }
}

TEST(GpuSignificanceRoutes, DeviceRouteServesAFixedFamily) {
  EngineConfig config = gpu_config(PrecisionProfile::Fp32, false);
  // The device route needs no device ranking; the host-orchestrated route does.
  GpuRun run("no_device_ranking", config);
  // With arity one, execute takes the device route, which succeeds even though this payload lacks
  // device ranking.
  const auto device = run.execute(config);
  ASSERT_TRUE(device.has_value()) << device.error().display();
  SignificanceAccounting accounting;
  const ContinuousReportRecord want = core_report(config, accounting);
  expect_pvalues(device->significance, want.significance);
  for (size_t i = 0; i < want.significance.size(); ++i) {
    // Means are checked as well, on this route only.
    EXPECT_EQ(device->significance[i].means, want.significance[i].means) << i;
  }
  EXPECT_EQ(run.accounting, accounting);

  EngineConfig adaptive = gpu_config(PrecisionProfile::Fp32, true);
  GpuRun screened("no_device_ranking", adaptive);
  // The adaptive config needs device ranking, so the same payload is refused with this exact text.
  EXPECT_EQ(display(screened.execute(adaptive)),
            "unsupported v1 feature: GPU permutation significance requires device-ranking "
            "capability");
}

TEST(GpuSignificanceRoutes, FailuresOfTheRoutesArriveWithTheirText) {
  // A failed device call fails the run; the next run of the state goes through.
  EngineConfig config = gpu_config(PrecisionProfile::Fp64, false);
  GpuRun once("permutation_fails_once", config);
  // The first device p-value call fails; the second execute on the same GpuRun succeeds, so a
  // failed call leaves the state usable.
  EXPECT_EQ(display(once.execute(config)),
            "v1 GPU boundary error: korvex_gpu_permutation_pvalues_v2 returned GPU ABI status -71");
  const auto again = once.execute(config);
  ASSERT_TRUE(again.has_value()) << again.error().display();
  // Four entries, the significance_top_n set by gpu_config.
  EXPECT_EQ(again->significance.size(), 4u);

  // The host-orchestrated route reads the host copy of the target.
  EngineConfig adaptive = gpu_config(PrecisionProfile::Fp64, true);
  GpuRun bare("reference_cuda", adaptive);
  // Dropping the host copy by hand makes the adaptive route refuse with the text below.
  bare.state.host_significance_matrix.reset();
  EXPECT_EQ(display(bare.execute(adaptive)),
            "invalid v1 boundary input: GPU significance requires the retained host target");
}

TEST(GpuSignificanceRoutes, RankedExtremaAreTheFamilysLargestAndSmallest) {
  EngineConfig config = gpu_config(PrecisionProfile::Mixed, false);
  GpuRun run("reference_cuda", config);
  // complete_plan is the prepared family that the ranked extremum calls score against.
  const PreparedContinuousExecution& family = *run.state.complete_plan;
  const cpu::Rows all = cpu::rows_of(run.table(config));
  for (uint32_t j = 0; j < config.metric_ids.size(); ++j) {
    // Reference extrema of each metric column skip NaN and infinities; the ranked calls must
    // report the same values.
    double largest = -std::numeric_limits<double>::infinity();
    double smallest = std::numeric_limits<double>::infinity();
    for (uint64_t r = 0; r < all.count; ++r) {
      const double v = all.score(r, j);
      if (!std::isfinite(v)) continue;
      largest = std::max(largest, v);
      smallest = std::min(smallest, v);
    }
    const uint32_t id = config.metric_ids[j];
    // true asks for the largest score, false for the smallest.
    const auto high = execute_ranked_metric_extremum(run.state.backend, family, id, true);
    const auto low = execute_ranked_metric_extremum(run.state.backend, family, id, false);
    ASSERT_TRUE(high.has_value() && low.has_value());
    EXPECT_EQ(*high, largest) << id;
    EXPECT_EQ(*low, smallest) << id;
  }
  // Maxima start at minus infinity and are raised in place by update_ranked_plan_maxima.
  std::vector<double> maxima(config.metric_ids.size(), -std::numeric_limits<double>::infinity());
  ASSERT_TRUE(
      update_ranked_plan_maxima(run.state.backend, family, config.metric_ids, maxima).has_value());
  for (size_t j = 0; j < maxima.size(); ++j) {
    double want = -std::numeric_limits<double>::infinity();
    for (uint64_t r = 0; r < all.count; ++r) {
      // The expected maximum is taken over significance_statistic of every score, with the kernel
      // indexed by metric id minus one; unlike the loop above, this one has no isfinite filter.
      want = std::max(want, cpu::significance_statistic(MetricKernel(config.metric_ids[j] - 1),
                                                        all.score(r, j)));
    }
    EXPECT_EQ(maxima[j], want) << j;
  }
  // Id 9 is refused as missing from the prepared plan.
  const auto missing = execute_ranked_metric_extremum(run.state.backend, family, 9, true);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(),
            "invalid v1 boundary input: ranked significance metric is missing from the prepared "
            "plan");
}

TEST(GpuSignificanceRoutes, PermutedTargetsAreTheEnginesShuffles) {
  const std::vector<float> target = {1, 2, 3, 4, 5, 6, 7};
  // k = 0, 1 and 31 cover the first, the second and a later permutation; each must equal the CPU
  // shuffle seeded from (77, k).
  for (const uint32_t k : {0u, 1u, 31u}) {
    const cpu::CpuPrecisionValues permuted =
        permutation_target_precision(cpu::CpuPrecisionValues(target), 77, k);
    EXPECT_EQ(*permuted.f32(), cpu::shuffle_f32(target, cpu::permutation_seed(77, k)));
  }
  // The f64 path is checked once, on a two-element target.
  const std::vector<double> wide = {0.5, -1.0};
  EXPECT_EQ(*permutation_target_precision(cpu::CpuPrecisionValues(wide), 3, 4).f64(),
            cpu::shuffle_f64(wide, cpu::permutation_seed(3, 4)));
}

}  // namespace
}  // namespace korvex::driver
