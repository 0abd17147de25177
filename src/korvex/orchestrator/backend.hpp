#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "korvex/types/errors.hpp"
#include "korvex/types/records.hpp"
#include "korvex/types/vocabulary.hpp"

namespace korvex {

// The success value of a backend launch.
struct LaunchSummary {
  uint64_t launches = 0;   // the CPU backend reports the chunks it executed
  uint64_t secondary = 0;  // GPU: bit 0 of the payload's result flags; CPU: 0
  uint64_t rows = 0;       // rows written into the result table

  friend bool operator==(const LaunchSummary&, const LaunchSummary&) = default;
};

// What the orchestrator drives: every backend takes the resident matrix handle and the
// precision launch wrapper, so the orchestrator never knows which backend it talks to.
// A backend keeps no pointer into the records after a call returns.
class PrecisionComputeBackend {
 public:
  virtual ~PrecisionComputeBackend() = default;

  // Profile fp32; on success the table's row_count equals the summary's rows.
  virtual std::expected<LaunchSummary, OrchestratorError> execute_fp32(
      const PrecisionMatrixHandle& handle, const PrecisionLaunchProtocol& protocol,
      KorvexResultTable& table) = 0;
  // Profiles mixed and fp64.
  virtual std::expected<LaunchSummary, OrchestratorError> execute_f64(
      const PrecisionMatrixHandle& handle, const PrecisionLaunchProtocol& protocol,
      KorvexResultTableF64& table) = 0;
  // Peak device bytes of the launch; none when the backend cannot tell.
  virtual std::expected<std::optional<uint64_t>, OrchestratorError>
  execution_device_memory_peak_bytes_v2(const PrecisionMatrixHandle& handle,
                                        const PrecisionLaunchProtocol& protocol) = 0;

 protected:
  PrecisionComputeBackend() = default;
  PrecisionComputeBackend(const PrecisionComputeBackend&) = default;
  PrecisionComputeBackend& operator=(const PrecisionComputeBackend&) = default;
};

// The ABI 1.1 wrapper of a base protocol; it only borrows `base`.
constexpr PrecisionLaunchProtocol precision_launch_protocol(const KorvexLaunchProtocol& base,
                                                            uint32_t profile) noexcept {
  return PrecisionLaunchProtocol{
      .abi_version = kAbiVersion11, .profile = profile, .base = &base, .reserved = {}};
}

// Drives any backend on the 32-bit path: the wrapper it builds always carries fp32.
class PrecisionFp32BackendAdapter {
 public:
  explicit PrecisionFp32BackendAdapter(PrecisionComputeBackend& backend) noexcept
      : backend_(backend) {}

  static PrecisionLaunchProtocol wrap(const KorvexLaunchProtocol& base) noexcept {
    return precision_launch_protocol(base, static_cast<uint32_t>(PrecisionProfile::Fp32));
  }

  std::expected<LaunchSummary, OrchestratorError> execute(const PrecisionMatrixHandle& handle,
                                                          const PrecisionLaunchProtocol& protocol,
                                                          KorvexResultTable& table) {
    return backend_.execute_fp32(handle, protocol, table);
  }
  std::expected<std::optional<uint64_t>, OrchestratorError> execution_device_memory_peak_bytes_v2(
      const PrecisionMatrixHandle& handle, const PrecisionLaunchProtocol& protocol) {
    return backend_.execution_device_memory_peak_bytes_v2(handle, protocol);
  }

 private:
  PrecisionComputeBackend& backend_;
};

}  // namespace korvex
