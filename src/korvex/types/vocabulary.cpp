/*
 * Maps numeric codes, enum values and text names for precision profiles, metrics and backends.
 * Precision and backend codes convert by range check and a cast, because the enum values equal the
 * codes. Metric ids are 1-based positions in kMetricNames and MetricKernel values are 0-based, so
 * id 3 is "mutual_info" and MutualInfo (2). Every name lookup is an exact, case-sensitive
 * comparison.
 */
#include "korvex/types/vocabulary.hpp"

#include <array>

namespace korvex {

namespace {
// The order defines the metric ids 1 to 4 and must match the kMetricPearson..kMetricR2 constants
// and MetricKernel; reordering it renames every metric.
constexpr std::array<std::string_view, 4> kMetricNames = {"pearson", "spearman", "mutual_info",
                                                          "r2"};
}  // namespace

std::optional<PrecisionProfile> precision_profile_from_code(uint32_t code) noexcept {
  if (code >= 1 && code <= 3) return static_cast<PrecisionProfile>(code);
  return std::nullopt;
}

std::string_view precision_profile_name(PrecisionProfile profile) noexcept {
  switch (profile) {
    case PrecisionProfile::Fp32:
      return "fp32";
    case PrecisionProfile::Mixed:
      return "mixed";
    case PrecisionProfile::Fp64:
      return "fp64";
  }
  // Reached only for a value cast from outside the enum, which is reported as fp32.
  return "fp32";
}

std::string_view precision_profile_debug_name(PrecisionProfile profile) noexcept {
  switch (profile) {
    case PrecisionProfile::Fp32:
      return "Fp32";
    case PrecisionProfile::Mixed:
      return "Mixed";
    case PrecisionProfile::Fp64:
      return "Fp64";
  }
  return "Fp32";
}

std::optional<PrecisionProfile> precision_profile_from_name(std::string_view name) noexcept {
  // Matching against precision_profile_name keeps the accepted spellings identical to the printed
  // ones.
  for (auto profile : {PrecisionProfile::Fp32, PrecisionProfile::Mixed, PrecisionProfile::Fp64}) {
    if (precision_profile_name(profile) == name) return profile;
  }
  return std::nullopt;
}

std::expected<MetricKernel, OrchestratorError> metric_kernel_from_id(uint32_t id) noexcept {
  if (id < 1 || id > kMetricCount) {
    return std::unexpected(OrchestratorError::unsupported("unknown metric id"));
  }
  // id 1 becomes Pearson (0) and id 4 becomes R2 (3). Id 0 and 5 have already been refused.
  return static_cast<MetricKernel>(id - 1);
}

std::optional<uint32_t> metric_id_from_name(std::string_view name) noexcept {
  for (uint32_t i = 0; i < kMetricNames.size(); ++i) {
    if (kMetricNames[i] == name) return i + 1;
  }
  return std::nullopt;
}

std::string_view metric_name(uint32_t id) noexcept {
  // An out-of-range id yields an empty view rather than an error, so callers cannot tell it apart
  // from an empty name.
  return id >= 1 && id <= kMetricCount ? kMetricNames[id - 1] : std::string_view{};
}

std::string unsupported_metric_message(std::string_view name) {
  std::string out = "unsupported metric \"";
  out.append(name);
  out.push_back('"');
  return out;
}

std::optional<BackendKind> backend_kind_from_code(uint32_t code) noexcept {
  if (code >= 1 && code <= 4) return static_cast<BackendKind>(code);
  return std::nullopt;
}

std::string_view backend_name_from_code(uint32_t code) noexcept {
  auto kind = backend_kind_from_code(code);
  // An unknown code such as 0 or 5 falls back to Core and so reports "v1-tova-cpu".
  return backend_name(kind.value_or(BackendKind::Core));
}

std::optional<BackendKind> backend_kind_from_selection_name(std::string_view name) noexcept {
  // "auto" and "gpu" fall through to nullopt here. The names are case-sensitive, so "CUDA" is also
  // refused.
  if (name == "core" || name == "cpu" || name == "tova" || name == "v1-tova-cpu") {
    return BackendKind::Core;
  }
  if (name == "cuda") return BackendKind::Cuda;
  if (name == "rocm" || name == "hip") return BackendKind::Rocm;
  if (name == "metal") return BackendKind::Metal;
  return std::nullopt;
}

}  // namespace korvex
