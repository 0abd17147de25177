#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "korvex/cpu/matrix.hpp"
#include "korvex/orchestrator/backend.hpp"
#include "korvex/types/errors.hpp"
#include "korvex/types/records.hpp"

namespace korvex::cpu {

// One combination of a ranked launch.
struct PrecisionCandidateWork {
  uint64_t descriptor_offset;
  uint64_t arity;
  uint64_t candidate_id;
  uint32_t mi_bins;

  friend bool operator==(const PrecisionCandidateWork&, const PrecisionCandidateWork&) = default;
};

// A finite-scoring candidate of a ranked launch, ordered by its primary score.
template <typename Score>
struct PrecisionRankedRow {
  uint64_t candidate_id;
  uint64_t descriptor_offset;
  uint64_t arity;
  uint64_t score_offset;  // first score of the candidate's row in the score buffer
  Score primary;
};
using PrecisionRankedRowF32 = PrecisionRankedRow<float>;
using PrecisionRankedRowF64 = PrecisionRankedRow<double>;

// The chunk's MI bins: its hint's value when the hints exist, the index is in range and the
// value is a supported count; 96 otherwise.
uint32_t mi_bins_for_chunk(const KorvexShapeHint* shape_hints, uint64_t hint_count,
                           uint64_t index) noexcept;

// One work item per combination of every chunk, in chunk order.
std::expected<std::vector<PrecisionCandidateWork>, OrchestratorError> precision_ranked_work(
    const KorvexShapeHint* shape_hints, uint64_t hint_count,
    std::span<const KorvexArityChunk> chunks, uint64_t descriptor_word_count);

// The ABI 1.1 handle of a resident CPU matrix; it borrows the matrix.
PrecisionMatrixHandle cpu_matrix_handle(const CpuPrecisionMatrix& matrix) noexcept;

// Scores launches on the host: candidates in parallel on the process-wide pool, each worker
// range with its own scratch, each candidate writing only its own score row.
class CpuBackend final : public PrecisionComputeBackend {
 public:
  std::expected<LaunchSummary, OrchestratorError> execute_fp32(
      const PrecisionMatrixHandle& handle, const PrecisionLaunchProtocol& protocol,
      KorvexResultTable& table) override;
  std::expected<LaunchSummary, OrchestratorError> execute_f64(
      const PrecisionMatrixHandle& handle, const PrecisionLaunchProtocol& protocol,
      KorvexResultTableF64& table) override;
  // Validates the launch as an execute would, then reports no device memory.
  std::expected<std::optional<uint64_t>, OrchestratorError> execution_device_memory_peak_bytes_v2(
      const PrecisionMatrixHandle& handle, const PrecisionLaunchProtocol& protocol) override;
};

}  // namespace korvex::cpu
