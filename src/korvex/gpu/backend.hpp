#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "korvex/gpu/abi.hpp"
#include "korvex/gpu/loader.hpp"
#include "korvex/gpu/matrix.hpp"
#include "korvex/orchestrator/backend.hpp"
#include "korvex/types/errors.hpp"
#include "korvex/types/records.hpp"
#include "korvex/types/vocabulary.hpp"

// A loaded payload as a compute backend: resident matrices, launches for the orchestrator and
// interaction diagnostics, every call preceded by the identity checks that keep a matrix, a
// launch and a table that do not belong together away from the payload.

namespace korvex::gpu {

// Allocates a resident matrix of `profile` in the payload; it keeps its own reference to the
// library.
std::expected<OwnedGpuMatrix, GpuSysError> alloc_matrix_for_profile(const GpuBackend& backend,
                                                                    PrecisionProfile profile,
                                                                    uint64_t rows, uint32_t cols);

// The launch checks every payload launch passes, in their order. The orchestrator operations
// fold every failure into one message; the significance operations report each on its own.
enum class LaunchCheckFailure : uint8_t {
  ForeignMatrix,   // the matrix belongs to another backend kind, or has no owner
  WrapperVersion,  // the precision wrapper is not ABI 1.1
  WrapperProfile,  // the wrapper's profile is not the one being run
  MissingBase,     // the wrapper has no base protocol
  BaseVersion,     // the base protocol is not ABI 1.0
  BaseBackend,     // the base protocol names another backend kind
  Dimensions,      // the base protocol's rows or columns are not the matrix's
};

// The base protocol of a launch that passes the checks for `profile` on a backend of
// `backend_kind`.
std::expected<const KorvexLaunchProtocol*, LaunchCheckFailure> check_launch(
    uint32_t backend_kind, const PrecisionMatrixHandle& matrix,
    const PrecisionLaunchProtocol& protocol, PrecisionProfile profile) noexcept;

// The private copy of a base protocol a payload receives: versioned and kinded for the backend,
// and without flags bit 2 and the descriptor generation unless the device accepts them (device
// flag 0x400).
KorvexLaunchProtocol payload_base_protocol(const KorvexLaunchProtocol& base, uint32_t backend_kind,
                                           uint32_t device_flags) noexcept;

// The records of one payload launch: the base copy and the numeric protocol that points at it.
// Pinned in place, since the numeric protocol holds the copy's address.
class PayloadLaunch {
 public:
  PayloadLaunch(const GpuBackend& backend, const KorvexLaunchProtocol& base,
                PrecisionProfile profile) noexcept;
  PayloadLaunch(const PayloadLaunch&) = delete;
  PayloadLaunch& operator=(const PayloadLaunch&) = delete;

  const KorvexNumericLaunchProtocol* numeric() const noexcept { return &numeric_; }

 private:
  KorvexLaunchProtocol base_;
  KorvexNumericLaunchProtocol numeric_;
};

// One diagnosed combination: the payload's 64-bit count and bit 0 of its 32-bit word.
struct GpuInteractionDiagnostic {
  uint64_t value = 0;
  bool flag = false;

  friend bool operator==(const GpuInteractionDiagnostic&,
                         const GpuInteractionDiagnostic&) = default;
};

// Diagnostics of `combos` (max_arity words per combination, padding included), in combination
// order. An ABI 1.1 matrix needs the payload's _v2 entry point; a legacy one without the
// legacy entry point has none to give (nothing, not an error).
std::expected<std::optional<std::vector<GpuInteractionDiagnostic>>, GpuSysError>
interaction_diagnostics(const GpuBackend& backend, const OwnedGpuMatrix& matrix, uint32_t max_arity,
                        std::span<const uint32_t> combos);

// A loaded payload driven by the orchestrator. It borrows the GpuBackend for its lifetime.
class GpuComputeBackend final : public PrecisionComputeBackend {
 public:
  explicit GpuComputeBackend(const GpuBackend& backend) noexcept : backend_(backend) {}

  std::expected<LaunchSummary, OrchestratorError> execute_fp32(
      const PrecisionMatrixHandle& handle, const PrecisionLaunchProtocol& protocol,
      KorvexResultTable& table) override;
  std::expected<LaunchSummary, OrchestratorError> execute_f64(
      const PrecisionMatrixHandle& handle, const PrecisionLaunchProtocol& protocol,
      KorvexResultTableF64& table) override;
  // Always a figure: the payload's own peak for the launch.
  std::expected<std::optional<uint64_t>, OrchestratorError> execution_device_memory_peak_bytes_v2(
      const PrecisionMatrixHandle& handle, const PrecisionLaunchProtocol& protocol) override;

 private:
  template <typename Score>
  std::expected<LaunchSummary, OrchestratorError> execute(const PrecisionMatrixHandle& handle,
                                                          const PrecisionLaunchProtocol& protocol,
                                                          KorvexResultTableT<Score>& table);

  const GpuBackend& backend_;
};

}  // namespace korvex::gpu
