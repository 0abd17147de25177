#pragma once

#include <cstdint>
#include <expected>
#include <variant>

#include "korvex/cpu/matrix.hpp"
#include "korvex/cpu/result_table.hpp"
#include "korvex/gpu/loader.hpp"
#include "korvex/gpu/matrix.hpp"
#include "korvex/orchestrator/backend.hpp"
#include "korvex/orchestrator/continuous.hpp"
#include "korvex/types/boundary_error.hpp"
#include "korvex/types/numeric_input.hpp"
#include "korvex/types/records.hpp"
#include "korvex/types/vocabulary.hpp"

namespace korvex::driver {

// The data set resident on the host backend.
struct CoreContinuousBackend {
  cpu::CpuPrecisionMatrix matrix;
};

// A loaded payload and the matrix resident in it. Members are declared so that the matrix is
// released before the payload reference goes.
struct GpuContinuousBackend {
  gpu::GpuBackend backend;
  gpu::OwnedGpuMatrix matrix;
};

// The resident backend of a run; the alternative's index is the backend kind minus one
// (Core, CUDA, ROCm, Metal).
using CompiledContinuousBackend = std::variant<CoreContinuousBackend, GpuContinuousBackend,
                                               GpuContinuousBackend, GpuContinuousBackend>;

constexpr bool is_gpu_kind(BackendKind kind) noexcept {
  return kind == BackendKind::Cuda || kind == BackendKind::Rocm || kind == BackendKind::Metal;
}

// The alternative of a GPU kind holding `gpu`.
CompiledContinuousBackend gpu_continuous_backend(BackendKind kind, GpuContinuousBackend gpu);

BackendKind backend_kind(const CompiledContinuousBackend& backend) noexcept;
// The payload and device matrix of a GPU run; null on Core.
GpuContinuousBackend* gpu_resident(CompiledContinuousBackend& backend) noexcept;
const GpuContinuousBackend* gpu_resident(const CompiledContinuousBackend& backend) noexcept;
// The precision profile of the resident matrix.
PrecisionProfile resident_profile(const CompiledContinuousBackend& backend) noexcept;

// A CPU matrix of `precision` from decoded input: f64 input may feed any profile (fp32 and
// mixed round it), f32 input only fp32 and mixed.
std::expected<cpu::CpuPrecisionMatrix, OrchestratorError> cpu_matrix_from_input(
    PrecisionProfile precision, uint64_t rows, uint32_t cols, OwnedNumericInput input);

// Replaces a CPU matrix's target; columns and statistics stay. f64 values round into 32-bit
// storage, f32 values are refused by 64-bit storage.
std::expected<void, OrchestratorError> replace_cpu_matrix_target(
    cpu::CpuPrecisionMatrix& matrix, const cpu::CpuPrecisionValues& target);

// Uploads the features and target of a decoded input into an allocated device matrix.
std::expected<void, GpuSysError> upload_precision_matrix(gpu::OwnedGpuMatrix& matrix,
                                                         const OwnedNumericInput& input);

// Replaces the target of a GPU run's device matrix: 64-bit values for fp64 storage, 32-bit
// values otherwise, one per row. Core runs are refused.
std::expected<void, PyBoundaryError> update_gpu_target(CompiledContinuousBackend& backend,
                                                       const cpu::CpuPrecisionValues& target);

// Replaces the target of the resident matrix in place; the features are not uploaded again.
std::expected<void, PyBoundaryError> replace_resident_target(CompiledContinuousBackend& backend,
                                                             const cpu::CpuPrecisionValues& target);

// Runs one prepared plan into a fresh table sized for its planned rows, in the width of the
// resident matrix's results.
std::expected<cpu::PrecisionOwnedResultTable, PyBoundaryError> execute_prepared_continuous(
    CompiledContinuousBackend& backend, const PreparedContinuousExecution& prepared);

// Run one prepared plan with its own ranking block into a caller's table, which may be a
// window of a larger one. The plan's precision must be the resident matrix's and match the
// table width.
std::expected<LaunchSummary, PyBoundaryError> execute_prepared_fp32_into(
    CompiledContinuousBackend& backend, const PreparedContinuousExecution& prepared,
    KorvexResultTable& table);
std::expected<LaunchSummary, PyBoundaryError> execute_prepared_f64_into(
    CompiledContinuousBackend& backend, const PreparedContinuousExecution& prepared,
    KorvexResultTableF64& table);

// The ranked twins: the rank override and its device budget are validated first.
std::expected<LaunchSummary, PyBoundaryError> execute_ranked_precision_into(
    CompiledContinuousBackend& backend, const PreparedContinuousExecution& prepared,
    const RankingBlock& ranking, KorvexResultTable& table);
std::expected<LaunchSummary, PyBoundaryError> execute_ranked_precision_into(
    CompiledContinuousBackend& backend, const PreparedContinuousExecution& prepared,
    const RankingBlock& ranking, KorvexResultTableF64& table);

}  // namespace korvex::driver
