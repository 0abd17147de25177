#pragma once

#include <string_view>

#include "korvex/types/vocabulary.hpp"

namespace korvex::py {

// The descriptive names that reports and artifacts both show for a backend kind and a
// precision profile.

constexpr std::string_view device_name(BackendKind kind) noexcept {
  return gpu_kind_name(kind).value_or("cpu");
}

constexpr std::string_view selected_backend_name(BackendKind kind) noexcept {
  return gpu_kind_name(kind).value_or("core");
}

constexpr std::string_view execution_placement(BackendKind kind) noexcept {
  return kind == BackendKind::Core ? "korvex_cpu" : selected_backend_name(kind);
}

constexpr std::string_view float_dtype(bool wide) noexcept {
  return wide ? "float64" : "float32";
}

// Storage and interaction arithmetic: 64-bit only for fp64.
constexpr std::string_view storage_dtype(PrecisionProfile profile) noexcept {
  return float_dtype(profile == PrecisionProfile::Fp64);
}

// Scores: 32-bit only for fp32.
constexpr std::string_view result_dtype(PrecisionProfile profile) noexcept {
  return float_dtype(profile_has_f64_results(profile));
}

}  // namespace korvex::py
