// Resident device matrices and the payload as a compute backend, against the reference payload
// (which scores with the core's CPU kernels, so a launch must give exactly the CPU's rows).

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "korvex/cpu/backend.hpp"
#include "korvex/cpu/diagnostics.hpp"
#include "korvex/cpu/result_table.hpp"
#include "korvex/gpu/backend.hpp"
#include "korvex/orchestrator/continuous.hpp"
#include "payload_fixtures.hpp"
#include "reference/host_device.hpp"
#include "table_rows.hpp"

namespace korvex::gpu {
namespace {

using reference_payload::DeviceCounters;

// Backend kind the CUDA reference payload is loaded with. The ROCm payload uses kind 3 wherever a
// second backend is needed.
constexpr uint32_t kCuda = 2;
// Shared shape of every matrix and plan built by the helpers. Target buffers of kRows - 1 values
// are used to trip the length checks.
constexpr uint64_t kRows = 90;
constexpr uint32_t kCols = 5;
// Every profile the parameterized launches run over. Mixed shows up as profile 2 in a handle, as
// the handle test checks.
constexpr PrecisionProfile kProfiles[] = {PrecisionProfile::Fp32, PrecisionProfile::Mixed,
                                          PrecisionProfile::Fp64};

// Loads the named test payload for device 0 with the given backend kind. A failed load is reported
// as a test failure carrying the loader's message.
GpuBackend load(const std::string& variant, uint32_t kind = kCuda) {
  auto backend = load_abi_from_path(test_payload(variant), 0, kind);
  EXPECT_TRUE(backend.has_value()) << backend.error().message();
  return *std::move(backend);
}

// The payload's test-only exports, found in the library the backend loaded.
template <typename Fn>
Fn* reference_export(const GpuBackend& backend, const char* name) {
  // The symbol is looked up in the library handle this backend holds, so counters and failure
  // injection address the same loaded payload the backend calls.
  void* address = dlsym(backend.library()->handle(), name);
  EXPECT_NE(address, nullptr) << name;
  return reinterpret_cast<Fn*>(address);
}

DeviceCounters counters(const GpuBackend& backend) {
  DeviceCounters out{};
  // Zero-initialized first, so any field the payload leaves unwritten reads as zero.
  reference_export<void(DeviceCounters*)>(backend, "korvex_reference_device_counters")(&out);
  return out;
}

// Arms the payload so the named entry point returns the given status. Each test calls it just
// before the one operation it expects to fail.
void fail_once(const GpuBackend& backend, const char* entry_point, int32_t status) {
  reference_export<void(const char*, int32_t)>(backend, "korvex_reference_fail_once")(entry_point,
                                                                                      status);
}

uint64_t live(const GpuBackend& backend) {
  const DeviceCounters c = counters(backend);
  // Matrices still resident in the payload, counted as allocations minus frees. Tests compare it
  // before and after a scope to show a matrix was released by its destructor.
  return c.allocated - c.freed;
}

// A matrix of the profile holding the features and target at its storage width.
OwnedGpuMatrix uploaded(const GpuBackend& backend, PrecisionProfile profile,
                        const std::vector<double>& x, const std::vector<double>& y) {
  // Fp64 matrices take double buffers. Fp32 and Mixed take float buffers, so the data is narrowed
  // for them, which is the width the upload methods accept.
  auto matrix = alloc_matrix_for_profile(backend, profile, kRows, kCols);
  EXPECT_TRUE(matrix.has_value()) << matrix.error().message();
  if (profile == PrecisionProfile::Fp64) {
    EXPECT_TRUE(matrix->upload_f64_v2(x, y).has_value());
  } else {
    const std::vector<float> x32(x.begin(), x.end()), y32(y.begin(), y.end());
    EXPECT_TRUE(matrix->upload_f32_v2(x32, y32).has_value());
  }
  return *std::move(matrix);
}

// Plans every column in index order, with combinations up to three features. The same plan is
// built for the Cuda and Core kinds, so GPU and CPU runs can be compared row for row.
PreparedContinuousExecution prepare(PrecisionProfile profile, BackendKind kind) {
  EngineConfig config;
  config.precision = profile;
  config.backend_kind = kind;
  config.max_comb_size = 3;
  std::vector<uint32_t> order(kCols);
  std::iota(order.begin(), order.end(), 0u);
  auto prepared = prepare_continuous_execution_for_feature_orders(config, kRows, kCols, order,
                                                                  order, true, false);
  EXPECT_TRUE(prepared.has_value()) << prepared.error().debug_string();
  return *std::move(prepared);
}

// Builds a result table sized by the plan and typed by the handle's profile. It then dispatches
// through the fp32 or f64 protocol path, according to which table variant the profile produced.
std::expected<cpu::PrecisionOwnedResultTable, OrchestratorError> launch(
    PrecisionComputeBackend& backend, const PrecisionMatrixHandle& handle,
    const PreparedContinuousExecution& prepared, const RankingBlock& ranking,
    std::optional<uint64_t> budget = std::nullopt) {
  const CompiledPlan& plan = prepared.plan;
  // The handle's profile, not the plan's, picks the table variant. A handle and plan of different
  // profiles are therefore left to the backend's own checks.
  auto table = cpu::make_precision_result_table(static_cast<PrecisionProfile>(handle.profile),
                                                plan.total_candidates(), plan.protocol().max_arity,
                                                static_cast<uint32_t>(plan.metric_ids().size()));
  std::expected<LaunchSummary, OrchestratorError> summary;
  if (auto* f32 = std::get_if<cpu::OwnedResultTable>(&table)) {
    summary =
        execute_compiled_plan_with_protocol(backend, plan, prepared.descriptor_generation, ranking,
                                            PermutationBlock{}, budget, handle, f32->header());
  } else {
    summary = execute_compiled_plan_f64_with_protocol(
        backend, plan, prepared.descriptor_generation, ranking, PermutationBlock{}, budget, handle,
        std::get<cpu::OwnedResultTableF64>(table).header());
  }
  // Errors pass through untouched, so cases can compare the backend's own debug string.
  if (!summary) return std::unexpected(summary.error());
  // Every row the summary reports must be in the table, and there must be one launch per plan
  // chunk.
  EXPECT_EQ(summary->rows, cpu::result_table_view(table).row_count);
  EXPECT_EQ(summary->launches, plan.protocol().chunk_count);
  return table;
}

// Reports a failed launch and then yields empty Rows, so the comparison that follows still runs.
cpu::Rows rows(const std::expected<cpu::PrecisionOwnedResultTable, OrchestratorError>& table) {
  EXPECT_TRUE(table.has_value()) << table.error().debug_string();
  return table ? cpu::rows_of(*table) : cpu::Rows{};
}

// Ranks by the Spearman metric in descending order, keeping the top k. A default RankingBlock
// leaves rank_top_k at zero.
RankingBlock top_spearman(uint32_t k) {
  RankingBlock ranking{};
  ranking.rank_top_k = k;
  ranking.rank_metric_id = kMetricSpearman;
  ranking.rank_descending = 1;
  return ranking;
}

// A payload launch that claims one row more than the table holds.
int32_t overfilling_execute(void*, const KorvexNumericLaunchProtocol*,
                            KorvexNumericResultTable* table) {
  // Claims capacity + 1 rows without writing any, to show the backend rejects a row count that
  // cannot fit the table.
  table->row_count = table->capacity + 1;
  return 0;
}

// ---- allocation and release ----------------------------------------------------------------

TEST(GpuMatrix, AllocationRefusals) {
  // When failing_alloc is set, the payload's next allocation returns that status. Status 0 models
  // a payload that reports success but hands back no matrix.
  struct Case {
    std::string name;
    std::string variant;
    PrecisionProfile profile;
    uint64_t rows;
    uint32_t cols;
    std::optional<int32_t> failing_alloc;  // the payload's allocation fails with this status
    std::string message;
  };
  // Zero dimensions, an unsupported profile, a legacy-only payload and an oversized byte count are
  // refused by the adapter, while the last two cases reach the payload. For the overflow case,
  // 2^61 rows by 2 columns of 8-byte values is 2^65 bytes.
  const Case cases[] = {
      {"no rows", "reference_cuda", PrecisionProfile::Mixed, 0, 3, std::nullopt,
       "invalid GPU adapter input: matrix dimensions must be nonzero"},
      {"no columns", "reference_cuda", PrecisionProfile::Mixed, 3, 0, std::nullopt,
       "invalid GPU adapter input: matrix dimensions must be nonzero"},
      {"fp64 on an fp32-only payload", "fp32_only", PrecisionProfile::Fp64, 3, 3, std::nullopt,
       "invalid GPU adapter input: requested precision profile is unsupported by this GPU "
       "payload"},
      {"a legacy payload", "legacy_only", PrecisionProfile::Fp32, 3, 3, std::nullopt,
       "canonical precision profiles require GPU ABI 1.1; the loaded payload exposes only legacy "
       "ABI 1.0"},
      {"bytes beyond 64 bits", "reference_cuda", PrecisionProfile::Fp64, uint64_t{1} << 61, 2,
       std::nullopt, "GPU matrix size overflows u64 byte count"},
      {"a failing allocation", "reference_cuda", PrecisionProfile::Fp32, 3, 3, -12,
       "korvex_gpu_matrix_alloc_v2 returned GPU ABI status -12"},
      {"success without a handle", "reference_cuda", PrecisionProfile::Fp32, 3, 3, 0,
       "invalid GPU adapter input: GPU ABI returned a null matrix handle"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GpuBackend backend = load(c.variant);
    const uint64_t before = counters(backend).allocated;
    // Armed only for the cases that exercise a payload-side failure.
    if (c.failing_alloc) fail_once(backend, "korvex_gpu_matrix_alloc_v2", *c.failing_alloc);
    const auto matrix = alloc_matrix_for_profile(backend, c.profile, c.rows, c.cols);
    ASSERT_FALSE(matrix.has_value());
    EXPECT_EQ(matrix.error().message(), c.message);
    // Whether the adapter or the payload refused, no allocation may remain counted.
    EXPECT_EQ(counters(backend).allocated, before);
  }
}

TEST(GpuMatrix, HandleNamesThePayloadMatrix) {
  // Loaded with kind 3, so the handle must carry that kind rather than the CUDA default.
  const GpuBackend backend = load("reference_rocm", 3);
  const uint64_t before = live(backend);
  {
    const auto matrix = alloc_matrix_for_profile(backend, PrecisionProfile::Mixed, 11, 4);
    ASSERT_TRUE(matrix.has_value());
    const PrecisionMatrixHandle& h = matrix->handle();
    // The handle records the tag, ABI version, the payload's owner pointer, dimensions, profile
    // and backend kind. Later launch and diagnostics checks compare these against their own
    // backend.
    EXPECT_EQ(h.handle_tag, 1u);
    EXPECT_EQ(h.abi_version, kAbiVersion11);
    EXPECT_NE(h.owner, nullptr);
    EXPECT_EQ(h.rows, 11u);
    EXPECT_EQ(h.profile, 2u);
    EXPECT_EQ(h.backend_kind, 3u);
    EXPECT_EQ(h.cols, 4u);
    EXPECT_TRUE(matrix->is_abi11());
    // One more live matrix inside the scope and none after it, so the destructor frees exactly its
    // own matrix.
    EXPECT_EQ(live(backend), before + 1);
  }
  EXPECT_EQ(live(backend), before);
}

TEST(GpuMatrix, ReleasedExactlyOnce) {
  // A second load that outlives the matrices' own backend. The checks below read the allocation
  // and free counts of both loads through it.
  const GpuBackend keeper = load("reference_cuda");
  const DeviceCounters start = counters(keeper);
  {
    std::optional<GpuBackend> backend = load("reference_cuda");
    // Two matrices of different profiles from the backend that is destroyed next.
    auto first = alloc_matrix_for_profile(*backend, PrecisionProfile::Fp32, 5, 2);
    auto second = alloc_matrix_for_profile(*backend, PrecisionProfile::Fp64, 5, 2);
    ASSERT_TRUE(first.has_value() && second.has_value());
    backend.reset();  // the matrices keep their own entry points and library
    OwnedGpuMatrix moved(std::move(*first));
    OwnedGpuMatrix target(std::move(*second));
    // Move construction frees nothing, so a moved-from matrix must not release its handle.
    EXPECT_EQ(counters(keeper).freed, start.freed);
    target = std::move(moved);  // frees what `target` held
    EXPECT_EQ(counters(keeper).freed, start.freed + 1);
    // A payload complaining about a free changes nothing.
    fail_once(keeper, "korvex_gpu_matrix_free_v2", 5);
  }
  const DeviceCounters end = counters(keeper);
  EXPECT_EQ(end.allocated, start.allocated + 2);
  // Two allocations and two frees in all. The moved-from objects released nothing, and the free
  // failure injected at scope end still leaves the last matrix counted as freed.
  EXPECT_EQ(end.freed, start.freed + 2);
}

TEST(GpuMatrix, LegacyHandlesGoThroughTheLegacyEntryPoints) {
  const GpuBackend backend = load("reference_cuda");
  const GpuEntryPoints& entry = backend.entry_points();
  const uint64_t before = live(backend);
  void* owner = nullptr;
  // Allocated through the ABI 1.0 entry point, so the hand-built handle below must declare ABI 1.0
  // and be released through the legacy free.
  ASSERT_EQ(entry.korvex_gpu_matrix_alloc(0, kRows, kCols, &owner), 0);
  const std::vector<double> x = overflowing_features(kRows, kCols), y = pair_target(x, kCols, 0.5);
  const std::vector<float> x32(x.begin(), x.end()), y32(y.begin(), y.end());
  ASSERT_EQ(entry.korvex_gpu_matrix_upload(owner, x32.data(), y32.data(), kRows, kCols), 0);
  {
    // Wraps the legacy owner with this backend's entry points and library, so the object frees the
    // matrix when the scope ends.
    OwnedGpuMatrix legacy(PrecisionMatrixHandle{.handle_tag = kMatrixHandleTag,
                                                .abi_version = kAbiVersion10,
                                                .owner = owner,
                                                .rows = kRows,
                                                .profile = 1,
                                                .backend_kind = kCuda,
                                                .cols = kCols,
                                                .reserved = 0},
                          entry, backend.library());
    EXPECT_FALSE(legacy.is_abi11());
    const std::string refused =
        "invalid GPU adapter input: precision matrix operation requires an ABI 1.1 matrix handle";
    // The v2 upload and target update refuse a 1.0 handle with one shared message.
    EXPECT_EQ(legacy.upload_f32_v2(x32, y32).error().message(), refused);
    EXPECT_EQ(legacy.update_target_f32_v2(y32).error().message(), refused);
    // Diagnostics of a legacy matrix come from the ABI 1.0 entry point.
    const std::vector<uint32_t> combos = {0, 4, 2, kComboPad};
    // For a legacy matrix, diagnostics come back as a present optional holding one entry per
    // combination.
    const auto diagnostics = interaction_diagnostics(backend, legacy, 2, combos);
    ASSERT_TRUE(diagnostics.has_value() && diagnostics->has_value());
    auto host =
        cpu::CpuPrecisionMatrix::from_row_major_f64(PrecisionProfile::Fp32, kRows, kCols, x, y);
    ASSERT_TRUE(host.has_value());
    // The CPU computes the expected overflow counts and non-finite flags from the same doubles at
    // Fp32.
    const auto expected = cpu::interaction_diagnostics_for_matrix(*host, combos, 2);
    ASSERT_TRUE(expected.has_value());
    ASSERT_EQ((*diagnostics)->size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ((**diagnostics)[i].value, (*expected)[i].overflow_rows);
      EXPECT_EQ((**diagnostics)[i].flag, (*expected)[i].non_finite_input);
    }
    // The first combination must really overflow, so the equality above is not just zero equals
    // zero.
    EXPECT_GT((**diagnostics)[0].value, 0u);
    // A backend without the legacy entry point has no diagnostics to give.
    GpuEntryPoints without = entry;
    // With the legacy entry point removed, the call succeeds but returns an empty optional rather
    // than an error.
    without.korvex_gpu_interaction_diagnostics = nullptr;
    // Reuses the library and device flags, so only the missing entry point differs from the loaded
    // backend.
    const GpuBackend bare("bare", without, backend.library(), kCuda, 0, backend.device_flags());
    const auto none = interaction_diagnostics(bare, legacy, 2, combos);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
  }
  EXPECT_EQ(live(backend), before) << "released through korvex_gpu_matrix_free";
}

// ---- upload and target updates -------------------------------------------------------------

TEST(GpuMatrix, UploadAndTargetRefusals) {
  const GpuBackend backend = load("reference_cuda");
  // Buffers of the right length for kRows by kCols, plus features and target one element short to
  // reach the length checks.
  const std::vector<float> f32_x(kRows * kCols, 1.0f), f32_y(kRows, 1.0f);
  const std::vector<double> f64_x(kRows * kCols, 1.0), f64_y(kRows, 1.0);
  const std::vector<float> short_f32_y(kRows - 1, 1.0f);
  const std::vector<float> short_f32_x(kRows * kCols - 1, 1.0f);
  struct Case {
    std::string name;
    PrecisionProfile profile;
    std::function<std::expected<void, GpuSysError>(OwnedGpuMatrix&)> call;
    std::string message;
  };
  // Each case runs against a freshly allocated matrix of its profile. The first eight fail in the
  // adapter on precision mismatches or short buffers, and the last two come back from the payload
  // with the injected status.
  const Case cases[] = {
      {"f64 upload into mixed", PrecisionProfile::Mixed,
       [&](OwnedGpuMatrix& m) { return m.upload_f64_v2(f64_x, f64_y); },
       "invalid GPU adapter input: f64 upload requires a resident fp64 matrix identity"},
      {"f64 upload into fp32", PrecisionProfile::Fp32,
       [&](OwnedGpuMatrix& m) { return m.upload_f64_v2(f64_x, f64_y); },
       "invalid GPU adapter input: f64 upload requires a resident fp64 matrix identity"},
      {"f32 upload into fp64", PrecisionProfile::Fp64,
       [&](OwnedGpuMatrix& m) { return m.upload_f32_v2(f32_x, f32_y); },
       "invalid GPU adapter input: f32 upload does not match resident fp64 matrix identity"},
      {"short features", PrecisionProfile::Fp32,
       [&](OwnedGpuMatrix& m) { return m.upload_f32_v2(short_f32_x, f32_y); },
       "invalid GPU adapter input: feature buffer length does not match matrix dimensions"},
      {"short target on upload", PrecisionProfile::Mixed,
       [&](OwnedGpuMatrix& m) { return m.upload_f32_v2(f32_x, short_f32_y); },
       "invalid GPU adapter input: target buffer length does not match matrix rows"},
      {"f32 target into fp64", PrecisionProfile::Fp64,
       [&](OwnedGpuMatrix& m) { return m.update_target_f32_v2(f32_y); },
       "invalid GPU adapter input: f32 target update does not match resident fp64 matrix "
       "identity"},
      {"f64 target into mixed", PrecisionProfile::Mixed,
       [&](OwnedGpuMatrix& m) { return m.update_target_f64_v2(f64_y); },
       "invalid GPU adapter input: f64 target update requires a resident fp64 matrix identity"},
      {"rows - 1 target values", PrecisionProfile::Fp32,
       [&](OwnedGpuMatrix& m) { return m.update_target_f32_v2(short_f32_y); },
       "invalid GPU adapter input: target buffer length does not match matrix rows"},
      {"a failing upload", PrecisionProfile::Fp32,
       [&](OwnedGpuMatrix& m) {
         // Armed inside the call, so the failure hits this upload and no earlier one.
         fail_once(backend, "korvex_gpu_matrix_upload_v2", -5);
         return m.upload_f32_v2(f32_x, f32_y);
       },
       "korvex_gpu_matrix_upload_v2 returned GPU ABI status -5"},
      {"a failing target update", PrecisionProfile::Fp64,
       [&](OwnedGpuMatrix& m) {
         fail_once(backend, "korvex_gpu_matrix_update_target_v2", -6);
         return m.update_target_f64_v2(f64_y);
       },
       "korvex_gpu_matrix_update_target_v2 returned GPU ABI status -6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto matrix = alloc_matrix_for_profile(backend, c.profile, kRows, kCols);
    ASSERT_TRUE(matrix.has_value());
    const auto result = c.call(*matrix);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.message);
  }
}

TEST(GpuMatrix, RefusalsOfMatricesPutTogetherByHand) {
  const GpuBackend backend = load("reference_cuda");
  int resident = 0;
  // Nothing is released through these entry points: the owner is not the payload's.
  GpuEntryPoints partial = backend.entry_points();
  partial.korvex_gpu_matrix_upload_v2 = nullptr;
  partial.korvex_gpu_matrix_update_target_v2 = nullptr;
  partial.korvex_gpu_matrix_free_v2 = nullptr;
  // Builds an ABI 1.1 profile-1 handle with 4 columns, so only the row count differs between the
  // two matrices below.
  const auto handle = [&](uint64_t rows) {
    return PrecisionMatrixHandle{.handle_tag = kMatrixHandleTag,
                                 .abi_version = kAbiVersion11,
                                 .owner = &resident,
                                 .rows = rows,
                                 .profile = 1,
                                 .backend_kind = kCuda,
                                 .cols = 4,
                                 .reserved = 0};
  };
  const std::vector<float> x(8, 1.0f), y(2, 1.0f);
  OwnedGpuMatrix small(handle(2), partial, backend.library());
  // With the v2 entry points removed, the adapter names the missing function.
  EXPECT_EQ(small.upload_f32_v2(x, y).error().message(),
            "GPU ABI function korvex_gpu_matrix_upload_v2 is missing");
  EXPECT_EQ(small.update_target_f32_v2(y).error().message(),
            "GPU ABI function korvex_gpu_matrix_update_target_v2 is missing");
  // 2^63 rows by 4 columns is 2^65 elements. The size error wins over both the missing upload
  // function and the 8-element features that would fail a length check, so the byte count is
  // checked first.
  OwnedGpuMatrix huge(handle(uint64_t{1} << 63), partial, backend.library());
  EXPECT_EQ(huge.upload_f32_v2(x, y).error().message(), "GPU matrix size overflows u64 byte count");
}

// ---- launches ------------------------------------------------------------------------------

class GpuLaunches : public ::testing::TestWithParam<PrecisionProfile> {};

// For each profile, the same plan runs on the payload and on the CPU backend, both unranked and
// top-6 by Spearman, and the rows must be identical. The test then checks that a refused target
// update keeps the old target, that an accepted one changes results exactly as on the CPU, and
// that diagnostics agree.
TEST_P(GpuLaunches, MatchTheCpuBackendAndFollowTheTarget) {
  const PrecisionProfile profile = GetParam();
  const GpuBackend backend = load("reference_cuda");
  const std::vector<double> x = overflowing_features(kRows, kCols);
  std::vector<double> y = pair_target(x, kCols, 0.4);
  OwnedGpuMatrix matrix = uploaded(backend, profile, x, y);
  auto host = cpu::CpuPrecisionMatrix::from_row_major_f64(profile, kRows, kCols, x, y);
  ASSERT_TRUE(host.has_value());
  // The CPU side uses a host matrix built from the same doubles at the same profile, so both
  // backends score identical inputs.
  GpuComputeBackend device(backend);
  cpu::CpuBackend cpu;
  // The plans differ only in backend kind. The GPU device refuses a Core plan, as a later case
  // shows.
  const PreparedContinuousExecution on_gpu = prepare(profile, BackendKind::Cuda);
  const PreparedContinuousExecution on_cpu = prepare(profile, BackendKind::Core);
  const PrecisionMatrixHandle cpu_handle = cpu::cpu_matrix_handle(*host);
  for (const RankingBlock& ranking : {RankingBlock{}, top_spearman(6)}) {
    // The CPU run must produce rows; otherwise the identical-rows comparison would hold vacuously.
    const cpu::Rows expected = rows(launch(cpu, cpu_handle, on_cpu, ranking));
    ASSERT_GT(expected.count, 0u);
    // The reference payload reports no device memory, so any budget passes.
    cpu::expect_identical(rows(launch(device, matrix.handle(), on_gpu, ranking, 0)), expected);
  }

  // A refused target update leaves the resident target as it was.
  const std::vector<float> short_y(kRows - 1, 0.0f);
  const std::vector<double> short_y64(kRows - 1, 0.0);
  // A target one row short is refused. The next launch must still match the CPU run, whose host
  // target was never changed.
  EXPECT_FALSE((profile == PrecisionProfile::Fp64 ? matrix.update_target_f64_v2(short_y64)
                                                  : matrix.update_target_f32_v2(short_y))
                   .has_value());
  cpu::expect_identical(rows(launch(device, matrix.handle(), on_gpu, top_spearman(6))),
                        rows(launch(cpu, cpu_handle, on_cpu, top_spearman(6))));

  // A new target goes to both sides, so matching rows afterwards show that the update reached the
  // resident matrix.
  y = pair_target(x, kCols, -2.0);
  if (profile == PrecisionProfile::Fp64) {
    ASSERT_TRUE(matrix.update_target_f64_v2(y).has_value());
    ASSERT_TRUE(cpu::replace_target_f64(*host, y).has_value());
  } else {
    const std::vector<float> y32(y.begin(), y.end());
    ASSERT_TRUE(matrix.update_target_f32_v2(y32).has_value());
    ASSERT_TRUE(cpu::replace_target_f32(*host, y32).has_value());
  }
  cpu::expect_identical(rows(launch(device, matrix.handle(), on_gpu, top_spearman(6))),
                        rows(launch(cpu, cpu_handle, on_cpu, top_spearman(6))));

  // With arity 3 these nine entries are {0, 4}, {1, 2, 3} and {4}, so three diagnostics are
  // expected.
  const std::vector<uint32_t> combos = {0, 4, kComboPad, 1, 2, 3, 4, kComboPad, kComboPad};
  const auto diagnostics = interaction_diagnostics(backend, matrix, 3, combos);
  ASSERT_TRUE(diagnostics.has_value() && diagnostics->has_value());
  const auto expected = cpu::interaction_diagnostics_for_matrix(*host, combos, 3);
  ASSERT_TRUE(expected.has_value());
  ASSERT_EQ((*diagnostics)->size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((**diagnostics)[i].value, (*expected)[i].overflow_rows) << i;
    EXPECT_EQ((**diagnostics)[i].flag, (*expected)[i].non_finite_input) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Profiles, GpuLaunches, ::testing::ValuesIn(kProfiles));

TEST(GpuLaunchChecks, EachFailureInOrder) {
  // The Mixed Cuda plan whose base protocol each case copies and spoils.
  const PreparedContinuousExecution prepared = prepare(PrecisionProfile::Mixed, BackendKind::Cuda);
  const KorvexLaunchProtocol base = prepared.try_launch_protocol();
  int resident = 0;
  // A hand-built Mixed handle of the CUDA kind, matching the plan's dimensions. Its owner only
  // needs to be non-null.
  const PrecisionMatrixHandle matrix{.handle_tag = 1,
                                     .abi_version = kAbiVersion11,
                                     .owner = &resident,
                                     .rows = kRows,
                                     .profile = 2,
                                     .backend_kind = kCuda,
                                     .cols = kCols,
                                     .reserved = 0};
  using enum LaunchCheckFailure;
  struct Case {
    std::string name;
    std::function<void(PrecisionMatrixHandle&, PrecisionLaunchProtocol&, KorvexLaunchProtocol&)>
        spoil;
    std::optional<LaunchCheckFailure> failure;
  };
  // The cases follow the check order: matrix kind and owner, then wrapper version, wrapper profile
  // and presence of a base, then base version, base kind and dimensions. A wrong row count and a
  // wrong column count both give Dimensions.
  const Case cases[] = {
      {"valid", [](auto&, auto&, auto&) {}, std::nullopt},
      {"matrix of another kind", [](auto& m, auto&, auto&) { m.backend_kind = 3; }, ForeignMatrix},
      {"matrix without owner", [](auto& m, auto&, auto&) { m.owner = nullptr; }, ForeignMatrix},
      {"wrapper version", [](auto&, auto& w, auto&) { w.abi_version = kAbiVersion10; },
       WrapperVersion},
      {"wrapper profile", [](auto&, auto& w, auto&) { w.profile = 3; }, WrapperProfile},
      {"no base", [](auto&, auto& w, auto&) { w.base = nullptr; }, MissingBase},
      {"base version", [](auto&, auto&, auto& b) { b.abi_version = kAbiVersion11; }, BaseVersion},
      {"base kind", [](auto&, auto&, auto& b) { b.backend_kind = 1; }, BaseBackend},
      {"rows", [](auto&, auto&, auto& b) { b.n_samples = kRows + 1; }, Dimensions},
      {"columns", [](auto&, auto&, auto& b) { b.n_features = kCols - 1; }, Dimensions},
      {"wrapper checked before base",
       [](auto&, auto& w, auto& b) {
         w.profile = 1;
         b.n_features = 0;
       },
       WrapperProfile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrecisionMatrixHandle m = matrix;
    KorvexLaunchProtocol b = base;
    // The wrapper points at b and carries profile 2, which is why success must return the address
    // of b.
    PrecisionLaunchProtocol w = precision_launch_protocol(b, 2);
    c.spoil(m, w, b);
    // Checked against the CUDA kind and the Mixed profile, so wrapper profiles 1 and 3 are both
    // refused.
    const auto checked = check_launch(kCuda, m, w, PrecisionProfile::Mixed);
    if (c.failure) {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error(), *c.failure);
    } else {
      ASSERT_TRUE(checked.has_value());
      EXPECT_EQ(*checked, &b);
    }
  }
}

TEST(GpuLaunchChecks, OrchestratorOperationsRefuseBeforeThePayload) {
  const GpuBackend backend = load("reference_cuda");
  const std::vector<double> x = overflowing_features(kRows, kCols), y = pair_target(x, kCols, 1.0);
  OwnedGpuMatrix fp32 = uploaded(backend, PrecisionProfile::Fp32, x, y);
  OwnedGpuMatrix mixed = uploaded(backend, PrecisionProfile::Mixed, x, y);
  const PreparedContinuousExecution fp32_plan = prepare(PrecisionProfile::Fp32, BackendKind::Cuda);
  const PreparedContinuousExecution mixed_plan =
      prepare(PrecisionProfile::Mixed, BackendKind::Cuda);
  GpuComputeBackend device(backend);
  // Lacks execute_v2 and the memory-peak entry point, so the orchestrator must report the missing
  // capability by name.
  GpuEntryPoints partial = backend.entry_points();
  partial.korvex_gpu_execute_v2 = nullptr;
  partial.korvex_gpu_execution_memory_peak_v2 = nullptr;
  const GpuBackend bare("bare", partial, backend.library(), kCuda, 0, backend.device_flags());
  GpuComputeBackend without_entry_points(bare);
  // Launches through overfilling_execute, so every reported row count exceeds the table's
  // capacity.
  GpuEntryPoints overfilling = backend.entry_points();
  overfilling.korvex_gpu_execute_v2 = overfilling_execute;
  const GpuBackend lying("lying", overfilling, backend.library(), kCuda, 0, backend.device_flags());
  GpuComputeBackend lying_device(lying);
  // The mixed handle relabelled as ABI 1.0. Its owner is still the resident mixed matrix.
  PrecisionMatrixHandle legacy = mixed.handle();
  legacy.abi_version = kAbiVersion10;
  EngineConfig wide;
  wide.precision = PrecisionProfile::Mixed;
  wide.backend_kind = BackendKind::Cuda;
  // Column order 0 through 3, one column fewer than the matrix holds.
  std::vector<uint32_t> four(kCols - 1);
  std::iota(four.begin(), four.end(), 0u);
  // A plan over one column fewer than the matrix holds.
  const auto narrow = prepare_continuous_execution_for_feature_orders(wide, kRows, kCols - 1, four,
                                                                      four, true, false);
  ASSERT_TRUE(narrow.has_value());

  struct Case {
    std::string name;
    std::function<std::expected<cpu::PrecisionOwnedResultTable, OrchestratorError>()> run;
    std::string error;
  };
  // Each case expects one exact OrchestratorError debug string. Passing a budget of 1 routes a
  // case through the memory-peak query, which the peak-specific errors and the failing-peak status
  // confirm.
  const Case cases[] = {
      {"a legacy handle", [&] { return launch(device, legacy, mixed_plan, {}); },
       "InvalidPlan(\"precision GPU operation requires an ABI 1.1 matrix handle\")"},
      {"a legacy handle's peak", [&] { return launch(device, legacy, mixed_plan, {}, 1); },
       "InvalidPlan(\"precision GPU operation requires an ABI 1.1 matrix handle\")"},
      {"f32 results from a mixed matrix",
       [&] {
         // Calls execute_fp32 directly with an f32 table and a profile-1 wrapper against the Mixed
         // matrix, bypassing launch's choice of table by handle profile.
         auto table = cpu::OwnedResultTable::create(mixed_plan.planned_rows, 3, 1);
         const KorvexLaunchProtocol base = mixed_plan.try_launch_protocol();
         const PrecisionLaunchProtocol w = precision_launch_protocol(base, 1);
         const auto s = device.execute_fp32(mixed.handle(), w, table.header());
         return s ? std::expected<cpu::PrecisionOwnedResultTable, OrchestratorError>(
                        std::move(table))
                  : std::unexpected(s.error());
       },
       "InvalidPlan(\"f32 result dispatch requires the fp32 precision profile\")"},
      {"f64 results from an fp32 matrix",
       [&] {
         // The same bypass the other way: an f64 table and wrapper sent to execute_f64 for an Fp32
         // matrix.
         auto table = cpu::OwnedResultTableF64::create(fp32_plan.planned_rows, 3, 1);
         const KorvexLaunchProtocol base = fp32_plan.try_launch_protocol();
         const PrecisionLaunchProtocol w = precision_launch_protocol(base, 1);
         const auto s = device.execute_f64(fp32.handle(), w, table.header());
         return s ? std::expected<cpu::PrecisionOwnedResultTable, OrchestratorError>(
                        std::move(table))
                  : std::unexpected(s.error());
       },
       "InvalidPlan(\"f64 result dispatch requires mixed or fp64 precision\")"},
      {"a payload without execute_v2",
       [&] { return launch(without_entry_points, fp32.handle(), fp32_plan, {}); },
       "Unsupported(\"GPU payload does not implement fp32 precision\")"},
      {"a payload without execute_v2, f64",
       [&] { return launch(without_entry_points, mixed.handle(), mixed_plan, {}); },
       "Unsupported(\"GPU payload does not implement f64 precision results\")"},
      {"a payload without the peak",
       [&] { return launch(without_entry_points, mixed.handle(), mixed_plan, {}, 1); },
       "Unsupported(\"canonical ABI 1.1 payload is missing "
       "korvex_gpu_execution_memory_peak_v2\")"},
      {"a plan of other columns", [&] { return launch(device, mixed.handle(), *narrow, {}); },
       "InvalidPlan(\"invalid precision launch protocol\")"},
      {"a plan of other columns, peak",
       [&] { return launch(device, mixed.handle(), *narrow, {}, 1); },
       "InvalidPlan(\"invalid precision launch protocol\")"},
      {"a Core plan",
       [&] {
         // A Core plan sent to the CUDA device fails the protocol check, just as a plan over a
         // different column count does.
         return launch(device, mixed.handle(), prepare(PrecisionProfile::Mixed, BackendKind::Core),
                       {});
       },
       "InvalidPlan(\"invalid precision launch protocol\")"},
      {"rows beyond the table",
       [&] { return launch(lying_device, mixed.handle(), mixed_plan, {}); },
       "InvalidPlan(\"GPU payload reported more rows than the result table holds\")"},
      {"a failing launch",
       [&] {
         // The payload's status comes back as BackendStatus with its value unchanged.
         fail_once(backend, "korvex_gpu_execute_v2", -9);
         return launch(device, mixed.handle(), mixed_plan, {});
       },
       "BackendStatus(-9)"},
      {"a failing peak",
       [&] {
         fail_once(backend, "korvex_gpu_execution_memory_peak_v2", 4);
         return launch(device, mixed.handle(), mixed_plan, {}, 1);
       },
       "BackendStatus(4)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = c.run();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().debug_string(), c.error);
  }
}

TEST(GpuLaunchChecks, ResultTablesTooLargeForTheirScores) {
  const GpuBackend backend = load("reference_cuda");
  const std::vector<double> x = overflowing_features(kRows, kCols), y = pair_target(x, kCols, 1.0);
  GpuComputeBackend device(backend);
  for (const PrecisionProfile profile : kProfiles) {
    // The profile name labels each pass, so a failure shows which profile it came from.
    SCOPED_TRACE(precision_profile_name(profile));
    OwnedGpuMatrix matrix = uploaded(backend, profile, x, y);
    const PreparedContinuousExecution prepared = prepare(profile, BackendKind::Cuda);
    const KorvexLaunchProtocol base = prepared.try_launch_protocol();
    const PrecisionLaunchProtocol w =
        precision_launch_protocol(base, static_cast<uint32_t>(profile));
    const bool wide = profile != PrecisionProfile::Fp32;
    // capacity x metric_count reaches 2^62 (fp32) or 2^61 (f64): no array is that long, so the
    // header alone is enough.
    KorvexResultTableF64 f64{};
    KorvexResultTable f32{};
    // With 4 metrics, the f64 table holds 2^59 × 4 = 2^61 scores of 8 bytes and the fp32 table
    // holds 2^60 × 4 = 2^62 scores of 4 bytes. Both come to 2^64 bytes, one more than a u64 byte
    // count can hold.
    f64.metric_count = f32.metric_count = 4;
    f64.capacity = uint64_t{1} << 59;
    f32.capacity = uint64_t{1} << 60;
    // Mixed and Fp64 take the f64 table and Fp32 takes the fp32 one, matching launch's choice.
    const auto refused = wide ? device.execute_f64(matrix.handle(), w, f64)
                              : device.execute_fp32(matrix.handle(), w, f32);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().debug_string(), wide ? "InvalidPlan(\"invalid f64 result table\")"
                                                   : "InvalidPlan(\"invalid fp32 result table\")");
  }
}

// ---- the payload's copy of the base protocol ------------------------------------------------

TEST(GpuPayloadLaunch, DeviceFlag0x400DecidesFlagsBit2AndTheGeneration) {
  KorvexLaunchProtocol base{};
  base.abi_version = kAbiVersion10;
  base.backend_kind = kCuda;
  base.flags = 0x7;
  base.descriptor_generation = 41;
  // With device flags 0x14, the payload's copy drops 0x4 from the flags (0x7 becomes 0x3) and
  // zeroes the generation. With 0x414, both pass through as given.
  const KorvexLaunchProtocol hidden = payload_base_protocol(base, kCuda, 0x14);
  EXPECT_EQ(hidden.flags, 0x3u);
  EXPECT_EQ(hidden.descriptor_generation, 0u);
  const KorvexLaunchProtocol shown = payload_base_protocol(base, kCuda, 0x414);
  EXPECT_EQ(shown.flags, 0x7u);
  EXPECT_EQ(shown.descriptor_generation, 41u);
  // Everything else is the base as it was, versioned and kinded for the backend.
  KorvexLaunchProtocol foreign = base;
  // Wrong version and kind, plus nonzero n_samples and rank_top_k, show which fields the copy
  // rewrites and which it keeps.
  foreign.abi_version = 0;
  foreign.backend_kind = 9;
  foreign.n_samples = 12;
  foreign.rank_top_k = 3;
  KorvexLaunchProtocol expected = foreign;
  expected.abi_version = kAbiVersion10;
  // The kind becomes the 4 passed below, not the struct's 9. The version becomes kAbiVersion10
  // whatever the input held.
  expected.backend_kind = 4;
  expected.flags = 0x3;
  expected.descriptor_generation = 0;
  const KorvexLaunchProtocol copy = payload_base_protocol(foreign, 4, 0x14);
  // memcmp requires every other byte of the struct to survive the copy unchanged.
  EXPECT_EQ(std::memcmp(&copy, &expected, sizeof copy), 0);

  // What a payload sees of a real launch.
  for (const auto& [variant, flags_bit2] :
       {std::pair<std::string, bool>{"reference_cuda", false}, {"launch_generation", true}}) {
    SCOPED_TRACE(variant);
    const GpuBackend backend = load(variant);
    const std::vector<double> x = overflowing_features(kRows, kCols),
                              y = pair_target(x, kCols, 1.0);
    OwnedGpuMatrix matrix = uploaded(backend, PrecisionProfile::Fp32, x, y);
    GpuComputeBackend device(backend);
    const PreparedContinuousExecution prepared = prepare(PrecisionProfile::Fp32, BackendKind::Cuda);
    ASSERT_TRUE(launch(device, matrix.handle(), prepared, {}).has_value());
    // The payload's counters record the flags and generation of its last launch.
    const DeviceCounters seen = counters(backend);
    EXPECT_EQ((seen.last_launch_flags & kLaunchFlagHandedToBackend) != 0, flags_bit2);
    EXPECT_EQ(seen.last_descriptor_generation, flags_bit2 ? prepared.descriptor_generation : 0u);
  }
}

// ---- diagnostics ---------------------------------------------------------------------------

TEST(GpuDiagnostics, Refusals) {
  const GpuBackend cuda = load("reference_cuda");
  // A ROCm backend, used to ask for diagnostics of a CUDA matrix.
  const GpuBackend rocm = load("reference_rocm", 3);
  const std::vector<double> x = overflowing_features(kRows, kCols), y = pair_target(x, kCols, 1.0);
  const OwnedGpuMatrix matrix = uploaded(cuda, PrecisionProfile::Fp32, x, y);
  const std::vector<uint32_t> combos = {0, 1};
  GpuEntryPoints partial = cuda.entry_points();
  partial.korvex_gpu_interaction_diagnostics_v2 = nullptr;
  const GpuBackend bare("bare", partial, cuda.library(), kCuda, 0, cuda.device_flags());
  struct Case {
    std::string name;
    const GpuBackend* backend;
    uint32_t max_arity;
    std::optional<int32_t> failing_status;
    std::string message;
  };
  // Each case has one fault: a foreign backend, an arity just outside 1..5 on either side, a
  // missing v2 entry point, or a status injected into the payload.
  const Case cases[] = {
      {"a matrix of another backend", &rocm, 2, std::nullopt,
       "invalid GPU adapter input: matrix does not belong to the GPU diagnostics backend"},
      {"arity 0", &cuda, 0, std::nullopt,
       "invalid GPU adapter input: interaction diagnostic max_arity must be in 1..=5"},
      {"arity 6", &cuda, 6, std::nullopt,
       "invalid GPU adapter input: interaction diagnostic max_arity must be in 1..=5"},
      {"no v2 entry point", &bare, 2, std::nullopt,
       "GPU ABI function korvex_gpu_interaction_diagnostics_v2 is missing"},
      {"a failing payload", &cuda, 2, -4,
       "korvex_gpu_interaction_diagnostics_v2 returned GPU ABI status -4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.failing_status)
      fail_once(cuda, "korvex_gpu_interaction_diagnostics_v2", *c.failing_status);
    // Every case uses the same CUDA Fp32 matrix and combinations, so only the backend, arity or
    // injected status differs.
    const auto result = interaction_diagnostics(*c.backend, matrix, c.max_arity, combos);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.message);
  }
}

// ---- the reference payload's own checks and its ABI 1.0 launches ------------------------------

TEST(ReferencePayload, RefusesRecordsThatDoNotBelongTogether) {
  // Calls the payload's v2 entry points directly, bypassing the adapter, to show the payload
  // itself rejects a target of the wrong route, a target one row short, and a descriptor whose
  // column fields disagree.
  const GpuBackend backend = load("reference_cuda");
  const GpuEntryPoints& entry = backend.entry_points();
  const std::vector<double> x = overflowing_features(kRows, kCols), y = pair_target(x, kCols, 1.0);
  const OwnedGpuMatrix matrix = uploaded(backend, PrecisionProfile::Mixed, x, y);
  void* owner = matrix.handle().owner;
  const KorvexNumericRoute fp64 = canonical_numeric_route(PrecisionProfile::Fp64);
  // An f64 view of the target under the Fp64 route, sent to a Mixed matrix.
  const KorvexConstBufferView wide_y = const_buffer_view(y.data(), y.size(), kDtypeF64);
  EXPECT_NE(entry.korvex_gpu_matrix_update_target_v2(owner, &fp64, &wide_y, kRows), 0)
      << "a mixed matrix takes float32 targets";
  const KorvexNumericRoute mixed = canonical_numeric_route(PrecisionProfile::Mixed);
  const std::vector<float> short_y(kRows - 1, 1.0f);
  const KorvexConstBufferView short_view =
      const_buffer_view(short_y.data(), short_y.size(), kDtypeF32);
  // Mixed route and f32 dtype, but only kRows - 1 values against kRows declared.
  EXPECT_NE(entry.korvex_gpu_matrix_update_target_v2(owner, &mixed, &short_view, kRows), 0);
  KorvexNumericMatrixDesc desc{};
  desc.abi_version = kAbiVersion11;
  desc.struct_size = sizeof desc;
  desc.route = mixed;
  desc.layout = kMatrixLayoutRowMajor;
  desc.rows = 4;
  desc.cols = 2;
  // cols and cols_copy disagree, while feature_bytes 32 matches 4 rows by 2 columns of 4-byte
  // values. The column copy is the only inconsistency.
  desc.cols_copy = 3;
  desc.feature_bytes = 32;
  void* other = nullptr;
  EXPECT_NE(entry.korvex_gpu_matrix_alloc_v2(0, &desc, &other), 0);
  // A refused allocation leaves the out pointer null.
  EXPECT_EQ(other, nullptr);
}

// Drives the payload's ABI 1.0 launch: fp32 only, the base protocol and table as they are.
class LegacyPayloadLaunches final : public PrecisionComputeBackend {
 public:
  // Holds a copy of the entry points and the legacy owner. Each method ignores the handle it is
  // given and calls the payload with this owner.
  LegacyPayloadLaunches(const GpuEntryPoints& entry, void* handle)
      : entry_(entry), handle_(handle) {}

  std::expected<LaunchSummary, OrchestratorError> execute_fp32(
      const PrecisionMatrixHandle&, const PrecisionLaunchProtocol& protocol,
      KorvexResultTable& table) override {
    // The ABI 1.0 launch takes the base protocol and fp32 table header directly, with no precision
    // wrapper.
    const int32_t status = entry_.korvex_gpu_execute(handle_, protocol.base, &table);
    if (status != 0) return std::unexpected(OrchestratorError::backend_status(status));
    // Fills the summary with the plan's chunk count as launches, bit 0 of the table flags, and the
    // payload's row count.
    return LaunchSummary{protocol.base->chunk_count, table.flags & 1u, table.row_count};
  }
  std::expected<LaunchSummary, OrchestratorError> execute_f64(const PrecisionMatrixHandle&,
                                                              const PrecisionLaunchProtocol&,
                                                              KorvexResultTableF64&) override {
    // ABI 1.0 has no f64 path, so the f64 dispatch always reports Unsupported.
    return std::unexpected(OrchestratorError::unsupported("ABI 1.0 has no f64 results"));
  }
  std::expected<std::optional<uint64_t>, OrchestratorError> execution_device_memory_peak_bytes_v2(
      const PrecisionMatrixHandle&, const PrecisionLaunchProtocol& protocol) override {
    uint64_t bytes = 1;
    // The legacy peak entry point, also called with the base protocol only.
    const int32_t status = entry_.korvex_gpu_execution_memory_peak(handle_, protocol.base, &bytes);
    if (status != 0) return std::unexpected(OrchestratorError::backend_status(status));
    return bytes;
  }

 private:
  GpuEntryPoints entry_;
  void* handle_;
};

// Uploads through ABI 1.0 and compares a legacy launch with the CPU backend on the same Core plan.
// The CPU handle serves both sides because LegacyPayloadLaunches ignores it.
TEST(ReferencePayload, LegacyLaunchesAreFp32Launches) {
  const GpuBackend backend = load("reference_cuda");
  const GpuEntryPoints& entry = backend.entry_points();
  const std::vector<double> x = overflowing_features(kRows, kCols), y = pair_target(x, kCols, 0.7);
  const std::vector<float> x32(x.begin(), x.end()), y32(y.begin(), y.end());
  void* handle = nullptr;
  // A raw legacy allocation that no OwnedGpuMatrix owns.
  ASSERT_EQ(entry.korvex_gpu_matrix_alloc(0, kRows, kCols, &handle), 0);
  ASSERT_EQ(entry.korvex_gpu_matrix_upload(handle, x32.data(), y32.data(), kRows, kCols), 0);
  auto matrix =
      cpu::CpuPrecisionMatrix::from_row_major_f64(PrecisionProfile::Fp32, kRows, kCols, x, y);
  ASSERT_TRUE(matrix.has_value());
  const PrecisionMatrixHandle cpu_handle = cpu::cpu_matrix_handle(*matrix);
  const PreparedContinuousExecution prepared = prepare(PrecisionProfile::Fp32, BackendKind::Core);
  LegacyPayloadLaunches device(entry, handle);
  cpu::CpuBackend host;
  // Both runs get the same budget of 1, so the ranked rows must match exactly.
  cpu::expect_identical(rows(launch(device, cpu_handle, prepared, {}, 1)),
                        rows(launch(host, cpu_handle, prepared, {}, 1)));
  // Freed by hand through the legacy entry point, since nothing else releases it.
  entry.korvex_gpu_matrix_free(handle);
}

}  // namespace
}  // namespace korvex::gpu
