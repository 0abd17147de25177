#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "korvex/gpu/abi.hpp"
#include "korvex/plan/config.hpp"
#include "korvex/types/errors.hpp"
#include "korvex/types/vocabulary.hpp"

namespace korvex::gpu {

// What a payload of one backend kind can run on this machine.
struct GpuRuntimeProbe {
  std::string library_path;  // as configured, invalid UTF-8 replaced
  KorvexDeviceInfo device{};
  KorvexGraphCapability graph{};
  uint32_t profile_mask = 0;  // bit 0 fp32, bit 1 mixed, bit 2 fp64
  uint32_t storage_mask = 0;  // bit 0 float32, bit 1 float64
  uint32_t result_mask = 0;   // bit 0 float32, bit 1 float64
  uint32_t backend_kind = 0;
  uint32_t permutation_profile_mask = 0;
  bool interaction_diagnostics = false;
};

// The mask bit of a profile (1, 2, 4) or of an element type (1, 2).
constexpr uint32_t profile_bit(PrecisionProfile profile) noexcept {
  return 1u << (static_cast<uint32_t>(profile) - 1);
}
constexpr uint32_t dtype_bit(uint32_t dtype_code) noexcept {
  return 1u << (dtype_code - 1);
}

// Loads the payload of the kind from its environment variable and reads its device and graph
// facts and its numeric routes afresh.
std::expected<GpuRuntimeProbe, GpuSysError> probe_gpu_runtime(uint32_t backend_kind,
                                                              uint32_t device_id);

// The profile is advertised with the storage and result types it needs.
bool precision_capabilities_support(const GpuRuntimeProbe& probe,
                                    PrecisionProfile profile) noexcept;

// A figure of merit of a device: architecture, kind of memory, size and compute units.
int64_t gpu_device_score(const KorvexDeviceInfo& info) noexcept;

// Probes the payload of `kind` for `device_id` and `precision`: its device score
// when the payload loads and advertises the precision, nothing otherwise. Probe
// failures are not errors for backend resolution; they only remove the candidate.
std::optional<GpuCandidate> probe_gpu_candidate(BackendKind kind, uint32_t device_id,
                                                PrecisionProfile precision);

// The runtime name of a kind: "cuda", "rocm", "metal", or "core" for any other kind.
std::string_view runtime_backend_name(uint32_t kind) noexcept;
// "cuda", "rocm" and "metal" to their kinds; any other name to Core.
BackendKind backend_kind_for_runtime_name(std::string_view name) noexcept;

}  // namespace korvex::gpu
