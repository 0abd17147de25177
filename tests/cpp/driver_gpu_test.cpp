// The driver's GPU backends on the reference payload: the state a GPU run keeps, its target
// updates, and the refusals only a GPU backend has.

#include <gtest/gtest.h>

#include <numeric>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "driver_fixtures.hpp"
#include "korvex/driver/backend.hpp"
#include "korvex/driver/run_state.hpp"
#include "korvex/gpu/backend.hpp"
#include "payload_fixtures.hpp"
#include "table_rows.hpp"

namespace korvex::driver {
namespace {

// 120 rows by 6 columns, so every planted term, the triple included, is present.
constexpr uint64_t kRows = 120;
constexpr uint32_t kCols = 6;

EngineConfig gpu_config(BackendKind kind, PrecisionProfile precision) {
  EngineConfig config = core_config(precision);
  config.backend_kind = kind;
  // Arity 3 lets plans reach triples; tests that need another arity overwrite it.
  config.max_comb_size = 3;
  return config;
}

TEST(GpuRunState, KeepsAHostMatrixOnlyWhenSignificanceNeedsIt) {
  const ScopedEnv cuda("KORVEX_CUDA_V1_LIB", test_payload("reference_cuda"));
  struct Case {
    uint32_t arity;  // 3 screens higher orders on the host; 1 leaves p-values to the payload
    uint32_t permutations;
    uint32_t repeats;
    bool host_matrix;
  };
  // By these cases, a host matrix is kept whenever there is more than one repeat, and with one
  // repeat only when arity 3 runs permutations.
  for (const Case c :
       {Case{3, 0, 1, false}, Case{3, 0, 2, true}, Case{3, 5, 1, true}, Case{3, 5, 3, true},
        Case{1, 5, 1, false}, Case{1, 5, 2, true}, Case{1, 0, 2, true}}) {
    SCOPED_TRACE("arity " + std::to_string(c.arity) + ", " + std::to_string(c.permutations) +
                 " permutations, " + std::to_string(c.repeats) + " repeats");
    EngineConfig config = gpu_config(BackendKind::Cuda, PrecisionProfile::Mixed);
    config.max_comb_size = c.arity;
    config.permutation_tests = c.permutations;
    config.num_repeats = c.repeats;
    const ContinuousRunState state = build_state(config, kRows, kCols);
    EXPECT_EQ(backend_kind(state.backend), BackendKind::Cuda);
    ASSERT_EQ(state.host_significance_matrix.has_value(), c.host_matrix);
    if (c.host_matrix) {
      // The kept copy has the run's row count and profile.
      EXPECT_EQ(state.host_significance_matrix->rows(), kRows);
      EXPECT_EQ(state.host_significance_matrix->profile(), PrecisionProfile::Mixed);
    }
  }
  // Core runs read their own matrix.
  EngineConfig core = core_config();
  // Even three repeats keep no host copy on Core.
  core.num_repeats = 3;
  EXPECT_FALSE(build_state(core, kRows, kCols).host_significance_matrix.has_value());
}

TEST(GpuRunState, EachKindHoldsItsOwnAlternative) {
  for (const auto& [kind, variable, variant] :
       {std::tuple{BackendKind::Cuda, "KORVEX_CUDA_V1_LIB", "reference_cuda"},
        std::tuple{BackendKind::Rocm, "KORVEX_ROCM_V1_LIB", "reference_rocm"},
        std::tuple{BackendKind::Metal, "KORVEX_METAL_V1_LIB", "reference_metal"}}) {
    const ScopedEnv env(variable, test_payload(variant));
    ContinuousRunState state = build_state(gpu_config(kind, PrecisionProfile::Fp32), kRows, kCols);
    // The check requires the backend variant's index to be the BackendKind value minus one for
    // Cuda, Rocm and Metal.
    EXPECT_EQ(state.backend.index() + 1, static_cast<size_t>(kind));
    EXPECT_EQ(backend_kind(state.backend), kind);
    ASSERT_NE(gpu_resident(state.backend), nullptr);
    // The resident matrix reports its kind as the raw enum value.
    EXPECT_EQ(gpu_resident(state.backend)->matrix.backend_kind(), static_cast<uint32_t>(kind));
  }
}

TEST(GpuRunState, TargetUpdates) {
  const ScopedEnv cuda("KORVEX_CUDA_V1_LIB", test_payload("reference_cuda"));
  ContinuousRunState gpu =
      build_state(gpu_config(BackendKind::Cuda, PrecisionProfile::Mixed), kRows, kCols);
  // A Core backend over the same data, used to check the refusal for a non-GPU matrix.
  CompiledContinuousBackend core = core_backend(PrecisionProfile::Mixed, kRows, kCols);
  // Targets of all ones: only their width and length matter here, and short_f32 is one row short
  // for the length check.
  const cpu::CpuPrecisionValues f32(std::vector<float>(kRows, 1.0f));
  const cpu::CpuPrecisionValues f64(std::vector<double>(kRows, 1.0));
  const cpu::CpuPrecisionValues short_f32(std::vector<float>(kRows - 1, 1.0f));
  struct Case {
    std::string name;
    CompiledContinuousBackend* backend;
    const cpu::CpuPrecisionValues* target;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"f32 into mixed", &gpu.backend, &f32, ""},
      {"Core", &core, &f32, "invalid v1 boundary input: device significance requires a GPU matrix"},
      {"f64 into mixed", &gpu.backend, &f64,
       "v1 GPU boundary error: invalid GPU adapter input: f64 target update requires a resident "
       "fp64 matrix identity"},
      {"rows - 1", &gpu.backend, &short_f32,
       "v1 GPU boundary error: invalid GPU adapter input: target buffer length does not match "
       "matrix rows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A Mixed matrix accepts an f32 target, while an f64 target needs an fp64 resident matrix.
    const auto updated = update_gpu_target(*c.backend, *c.target);
    if (c.error.empty()) {
      EXPECT_TRUE(updated.has_value()) << updated.error().display();
    } else {
      ASSERT_FALSE(updated.has_value());
      EXPECT_EQ(updated.error().display(), c.error);
    }
  }
}

TEST(GpuRunState, MetalRefusesWideResults) {
  const ScopedEnv metal("KORVEX_METAL_V1_LIB", test_payload("reference_metal"));
  // The build refuses Metal beyond fp32, so the backend is put together by hand.
  auto loaded = gpu::load_from_env(4, 0);
  ASSERT_TRUE(loaded.has_value());
  auto matrix = gpu::alloc_matrix_for_profile(*loaded, PrecisionProfile::Mixed, kRows, kCols);
  ASSERT_TRUE(matrix.has_value());
  // The upload uses the Mixed input, so the matrix holds the planted data at Mixed width.
  ASSERT_TRUE(upload_precision_matrix(*matrix, planted_input(PrecisionProfile::Mixed, kRows, kCols))
                  .has_value());
  CompiledContinuousBackend backend = gpu_continuous_backend(
      BackendKind::Metal, GpuContinuousBackend{*std::move(loaded), *std::move(matrix)});
  const EngineConfig config = gpu_config(BackendKind::Metal, PrecisionProfile::Mixed);
  std::vector<uint32_t> order(kCols);
  std::iota(order.begin(), order.end(), 0u);
  // The same order serves as both the unary and the higher chunk: every column.
  const PreparedContinuousExecution prepared = prepare_orders(config, kRows, kCols, order, order);
  // The refusal comes at execution; building the backend by hand above was accepted.
  const auto result = execute_prepared_continuous(backend, prepared);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(),
            "unsupported v1 feature: Metal supports precision=\"fp32\" only");
}

TEST(GpuRunState, PlansOfAnotherPrecisionAreRefused) {
  const ScopedEnv cuda("KORVEX_CUDA_V1_LIB", test_payload("reference_cuda"));
  // The state is built at Fp32, while the plan below is prepared at Mixed.
  ContinuousRunState state =
      build_state(gpu_config(BackendKind::Cuda, PrecisionProfile::Fp32), kRows, kCols);
  const EngineConfig mixed = gpu_config(BackendKind::Cuda, PrecisionProfile::Mixed);
  std::vector<uint32_t> order(kCols);
  std::iota(order.begin(), order.end(), 0u);
  const PreparedContinuousExecution prepared = prepare_orders(mixed, kRows, kCols, order, order);
  // An f64 table sized to the plan's rows serves as the output buffer.
  auto table = cpu::OwnedResultTableF64::create(prepared.planned_rows, 3, 1);
  // The precision mismatch between plan and resident matrix is refused as InvalidPlan.
  const auto result = execute_prepared_f64_into(state.backend, prepared, table.header());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(),
            "v1 orchestrator error: InvalidPlan(\"prepared execution precision does not match "
            "resident matrix identity\")");
}

}  // namespace
}  // namespace korvex::driver
