#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "korvex/types/errors.hpp"

namespace korvex {

// Version words: major in the high 16 bits, minor in the low 16 bits.
inline constexpr uint32_t kAbiVersion10 = 0x00010000u;
inline constexpr uint32_t kAbiVersion11 = 0x00010001u;

// Padding of a combination shorter than its table's maximum arity.
inline constexpr uint32_t kComboPad = 0xFFFFFFFFu;

enum class PrecisionProfile : uint32_t { Fp32 = 1, Mixed = 2, Fp64 = 3 };

std::optional<PrecisionProfile> precision_profile_from_code(uint32_t code) noexcept;
// Canonical text name: "fp32", "mixed", "fp64".
std::string_view precision_profile_name(PrecisionProfile profile) noexcept;
// Diagnostic form: "Fp32", "Mixed", "Fp64".
std::string_view precision_profile_debug_name(PrecisionProfile profile) noexcept;
// Exact canonical name to profile; callers trim and lower-case first where allowed.
std::optional<PrecisionProfile> precision_profile_from_name(std::string_view name) noexcept;
// Only fp32 produces 32-bit scores.
constexpr bool profile_has_f64_results(PrecisionProfile profile) noexcept {
  return profile != PrecisionProfile::Fp32;
}

inline constexpr uint32_t kMetricPearson = 1;
inline constexpr uint32_t kMetricSpearman = 2;
inline constexpr uint32_t kMetricMutualInfo = 3;
inline constexpr uint32_t kMetricR2 = 4;
inline constexpr uint32_t kMetricCount = 4;

enum class MetricKernel : uint32_t { Pearson = 0, Spearman = 1, MutualInfo = 2, R2 = 3 };

// Identifier minus one; identifiers outside 1..=4 are Unsupported("unknown metric id").
std::expected<MetricKernel, OrchestratorError> metric_kernel_from_id(uint32_t id) noexcept;
// Case-sensitive, no aliases.
std::optional<uint32_t> metric_id_from_name(std::string_view name) noexcept;
std::string_view metric_name(uint32_t id) noexcept;
// "unsupported metric \"<name>\"".
std::string unsupported_metric_message(std::string_view name);

enum class BackendKind : uint32_t { Core = 1, Cuda = 2, Rocm = 3, Metal = 4 };

std::optional<BackendKind> backend_kind_from_code(uint32_t code) noexcept;
// Every code other than CUDA, ROCm and Metal reports the CPU backend's name.
std::string_view backend_name_from_code(uint32_t code) noexcept;
// "cuda", "rocm" or "metal" for a GPU kind; nothing for the CPU.
constexpr std::optional<std::string_view> gpu_kind_name(BackendKind kind) noexcept {
  switch (kind) {
    case BackendKind::Cuda:
      return "cuda";
    case BackendKind::Rocm:
      return "rocm";
    case BackendKind::Metal:
      return "metal";
    case BackendKind::Core:
      break;
  }
  return std::nullopt;
}

constexpr std::string_view backend_name(BackendKind kind) noexcept {
  switch (kind) {
    case BackendKind::Cuda:
      return "v1-cuda-cabi";
    case BackendKind::Rocm:
      return "v1-rocm-cabi";
    case BackendKind::Metal:
      return "v1-metal-cabi";
    case BackendKind::Core:
      break;
  }
  return "v1-tova-cpu";
}
// Selection names: "core"/"cpu"/"tova"/"v1-tova-cpu", "cuda", "rocm"/"hip", "metal".
// "auto" and "gpu" are not kinds; the configuration parser handles them.
std::optional<BackendKind> backend_kind_from_selection_name(std::string_view name) noexcept;

}  // namespace korvex
