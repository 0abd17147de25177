// The reference payload's own refusals and its ABI 1.0 launches; its ABI 1.1 launches are
// driven through the GPU backend in gpu_backend_test.

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <random>
#include <vector>

#include "korvex/cpu/backend.hpp"
#include "korvex/cpu/result_table.hpp"
#include "korvex/gpu/loader.hpp"
#include "korvex/orchestrator/continuous.hpp"
#include "payload_fixtures.hpp"
#include "table_rows.hpp"

namespace korvex::gpu {
namespace {

using cpu::CpuPrecisionMatrix;
using cpu::PrecisionOwnedResultTable;

// 120 rows divide evenly by 3, so 40 rows of column 4 get +3e38.
constexpr uint64_t kRows = 120;
constexpr uint32_t kCols = 5;

// Seeded features give both backends identical data on every run. Column 4 is overwritten with
// ±3e38, which stays finite in float32 (its maximum is about 3.4e38), so the narrow upload carries
// huge but finite values.
std::vector<double> features() {
  std::mt19937_64 rng(99);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<double> x(kRows * kCols);
  for (double& v : x) v = normal(rng);
  for (uint64_t r = 0; r < kRows; ++r) x[r * kCols + 4] = r % 3 == 0 ? 3e38 : -3e38;
  return x;
}

// Only columns 0 to 2 enter the target: the product of columns 0 and 1, column 2 scaled by twist,
// and a small cosine of the row index. Columns 3 and 4 never enter it.
std::vector<double> target(const std::vector<double>& x, double twist) {
  std::vector<double> y(kRows);
  for (uint64_t r = 0; r < kRows; ++r) {
    const double* row = x.data() + r * kCols;
    y[r] = row[0] * row[1] + twist * row[2] + 0.1 * std::cos(double(r));
  }
  return y;
}

// Tags 8-byte elements as float64 and any other width as float32.
template <typename T>
KorvexConstBufferView view(const std::vector<T>& values) {
  return const_buffer_view(values.data(), values.size(), sizeof(T) == 8 ? kDtypeF64 : kDtypeF32);
}

// Drives the payload's ABI 1.0 launch: fp32 only, the base protocol and table as they are.
class LegacyPayloadLaunches final : public PrecisionComputeBackend {
 public:
  LegacyPayloadLaunches(const GpuEntryPoints& entry, void* handle)
      : entry_(entry), handle_(handle) {}

  // Ignores the matrix handle it is given and launches on the payload matrix captured at
  // construction, passing only the base protocol. The summary takes the chunk count from the
  // protocol, bit 0 of the table flags, and the row count the payload wrote.
  std::expected<LaunchSummary, OrchestratorError> execute_fp32(
      const PrecisionMatrixHandle&, const PrecisionLaunchProtocol& protocol,
      KorvexResultTable& table) override {
    const int32_t status = entry_.korvex_gpu_execute(handle_, protocol.base, &table);
    if (status != 0) return std::unexpected(OrchestratorError::backend_status(status));
    return LaunchSummary{protocol.base->chunk_count, table.flags & 1u, table.row_count};
  }
  // Refusing every f64 launch limits this adapter to fp32 plans.
  std::expected<LaunchSummary, OrchestratorError> execute_f64(const PrecisionMatrixHandle&,
                                                              const PrecisionLaunchProtocol&,
                                                              KorvexResultTableF64&) override {
    return std::unexpected(OrchestratorError::unsupported("ABI 1.0 has no f64 results"));
  }
  std::expected<std::optional<uint64_t>, OrchestratorError> execution_device_memory_peak_bytes_v2(
      const PrecisionMatrixHandle&, const PrecisionLaunchProtocol& protocol) override {
    // If the payload succeeds without writing the count, the preset 1 is returned; a nonzero
    // status becomes a backend error.
    uint64_t bytes = 1;
    const int32_t status = entry_.korvex_gpu_execution_memory_peak(handle_, protocol.base, &bytes);
    if (status != 0) return std::unexpected(OrchestratorError::backend_status(status));
    return bytes;
  }

 private:
  GpuEntryPoints entry_;
  void* handle_;
};

// Plans a continuous run over all five columns in natural order, with combinations of up to three
// features, at the given precision.
PreparedContinuousExecution prepare(PrecisionProfile profile) {
  EngineConfig config;
  config.precision = profile;
  config.max_comb_size = 3;
  std::vector<uint32_t> order(kCols);
  std::iota(order.begin(), order.end(), 0u);
  auto prepared = prepare_continuous_execution_for_feature_orders(config, kRows, kCols, order,
                                                                  order, true, true);
  EXPECT_TRUE(prepared.has_value()) << prepared.error().debug_string();
  return *std::move(prepared);
}

// Builds a result table for the handle's profile and runs the plan into it. Which alternative the
// variant holds selects the f32 or f64 execution path. The rows are read back from whichever table
// was filled.
cpu::Rows launch(PrecisionComputeBackend& backend, const PrecisionMatrixHandle& handle,
                 const PreparedContinuousExecution& prepared, const RankingBlock& ranking) {
  const CompiledPlan& plan = prepared.plan;
  auto table = cpu::make_precision_result_table(static_cast<PrecisionProfile>(handle.profile),
                                                plan.total_candidates(), plan.protocol().max_arity,
                                                static_cast<uint32_t>(plan.metric_ids().size()));
  std::expected<LaunchSummary, OrchestratorError> summary;
  if (auto* f32 = std::get_if<cpu::OwnedResultTable>(&table)) {
    summary =
        execute_compiled_plan_with_protocol(backend, plan, prepared.descriptor_generation, ranking,
                                            PermutationBlock{}, 1, handle, f32->header());
  } else {
    summary = execute_compiled_plan_f64_with_protocol(
        backend, plan, prepared.descriptor_generation, ranking, PermutationBlock{}, 1, handle,
        std::get<cpu::OwnedResultTableF64>(table).header());
  }
  EXPECT_TRUE(summary.has_value()) << summary.error().debug_string();
  return cpu::rows_of(table);
}

// Loads the reference CUDA payload before each test and keeps only its entry-point table, through
// which the tests call the payload directly.
class ReferencePayload : public ::testing::Test {
 protected:
  void SetUp() override {
    auto backend = load_abi_from_path(test_payload("reference_cuda"), 0, 2);
    ASSERT_TRUE(backend.has_value()) << backend.error().message();
    entry_ = backend->entry_points();
  }

  // Allocates and uploads a payload matrix of the profile's storage width.
  void* upload(PrecisionProfile profile, const std::vector<double>& x,
               const std::vector<double>& y) {
    // Fp64 stores 8-byte features, while fp32 and mixed store 4-byte ones, so a mixed 120 x 5
    // matrix declares 2400 bytes. Narrow storage converts both buffers to float before upload. The
    // same canonical route is given to alloc and upload.
    const bool wide = profile == PrecisionProfile::Fp64;
    KorvexNumericMatrixDesc desc{};
    desc.abi_version = kAbiVersion11;
    desc.struct_size = sizeof desc;
    desc.route = canonical_numeric_route(profile);
    desc.layout = kMatrixLayoutRowMajor;
    desc.rows = kRows;
    desc.cols = desc.cols_copy = kCols;
    desc.feature_bytes = kRows * kCols * (wide ? 8 : 4);
    void* handle = nullptr;
    EXPECT_EQ(entry_.korvex_gpu_matrix_alloc_v2(0, &desc, &handle), 0);
    EXPECT_NE(handle, nullptr);
    const KorvexNumericRoute route = canonical_numeric_route(profile);
    int32_t status = 0;
    if (wide) {
      const KorvexConstBufferView fx = view(x), fy = view(y);
      status = entry_.korvex_gpu_matrix_upload_v2(handle, &route, &fx, &fy, kRows, kCols);
    } else {
      const std::vector<float> x32(x.begin(), x.end()), y32(y.begin(), y.end());
      const KorvexConstBufferView fx = view(x32), fy = view(y32);
      status = entry_.korvex_gpu_matrix_upload_v2(handle, &route, &fx, &fy, kRows, kCols);
    }
    EXPECT_EQ(status, 0);
    return handle;
  }

  GpuEntryPoints entry_;
};

// A mixed matrix must refuse a target sent under the fp64 route or of the wrong length. A
// descriptor whose cols and cols_copy disagree must fail allocation and leave the handle null.
TEST_F(ReferencePayload, RefusesRecordsThatDoNotBelongTogether) {
  const std::vector<double> x = features(), y = target(x, 1.0);
  void* handle = upload(PrecisionProfile::Mixed, x, y);
  const KorvexNumericRoute fp64 = canonical_numeric_route(PrecisionProfile::Fp64);
  const KorvexConstBufferView fy = view(y);
  EXPECT_NE(entry_.korvex_gpu_matrix_update_target_v2(handle, &fp64, &fy, kRows), 0)
      << "a mixed matrix takes float32 targets";
  const KorvexNumericRoute mixed = canonical_numeric_route(PrecisionProfile::Mixed);
  // Only 119 values, while the call claims kRows (120) rows.
  const std::vector<float> short_y(kRows - 1, 1.0f);
  const KorvexConstBufferView short_view = view(short_y);
  EXPECT_NE(entry_.korvex_gpu_matrix_update_target_v2(handle, &mixed, &short_view, kRows), 0);
  KorvexNumericMatrixDesc desc{};
  desc.abi_version = kAbiVersion11;
  desc.struct_size = sizeof desc;
  desc.route = mixed;
  desc.layout = kMatrixLayoutRowMajor;
  // 4 x 2 float32 features take exactly 32 bytes, so the only inconsistency is cols_copy 3 against
  // cols 2.
  desc.rows = 4;
  desc.cols = 2;
  desc.cols_copy = 3;
  desc.feature_bytes = 32;
  void* other = nullptr;
  EXPECT_NE(entry_.korvex_gpu_matrix_alloc_v2(0, &desc, &other), 0);
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(entry_.korvex_gpu_matrix_free_v2(handle), 0);
}

// The ABI 1.0 alloc and upload take float32 arrays directly. Both launches share one CPU handle
// and plan. The device adapter ignores that handle and runs on the payload matrix, so its rows
// must equal the host backend's exactly.
TEST_F(ReferencePayload, LegacyLaunchesAreFp32Launches) {
  const std::vector<double> x = features(), y = target(x, 0.7);
  const std::vector<float> x32(x.begin(), x.end()), y32(y.begin(), y.end());
  void* handle = nullptr;
  ASSERT_EQ(entry_.korvex_gpu_matrix_alloc(0, kRows, kCols, &handle), 0);
  ASSERT_EQ(entry_.korvex_gpu_matrix_upload(handle, x32.data(), y32.data(), kRows, kCols), 0);
  auto matrix = CpuPrecisionMatrix::from_row_major_f64(PrecisionProfile::Fp32, kRows, kCols, x, y);
  ASSERT_TRUE(matrix.has_value());
  const PrecisionMatrixHandle cpu_handle = cpu::cpu_matrix_handle(*matrix);
  const PreparedContinuousExecution prepared = prepare(PrecisionProfile::Fp32);
  LegacyPayloadLaunches device(entry_, handle);
  cpu::CpuBackend host;
  cpu::expect_identical(launch(device, cpu_handle, prepared, RankingBlock{}),
                        launch(host, cpu_handle, prepared, RankingBlock{}));
  entry_.korvex_gpu_matrix_free(handle);
}

}  // namespace
}  // namespace korvex::gpu
