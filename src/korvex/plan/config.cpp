/*
 * Validates and completes engine configurations at the Python boundary and resolves the compute
 * backend of a run. The EngineConfig helpers derive effective seed words and feature counts
 * without changing the config. The validators turn metric lists and precision or backend names
 * into typed values and return a PyBoundaryError at the first broken rule. Backend resolution
 * receives the runtime probe, so "auto" gathers what the probe offers and lets
 * select_gpu_candidate rank it by score, then by gpu_backend_preference.
 */
#include "korvex/plan/config.hpp"

#include <algorithm>
#include <limits>

#include "korvex/types/records.hpp"
#include "korvex/types/result.hpp"

namespace korvex {

namespace {

constexpr uint32_t kPowerUserFeatureLimit = 1024;

// The budget fields whose untouched defaults enable the power-user limit.
bool budget_at_defaults(const EngineConfig& c) {
  // A default-constructed config supplies the reference values, so the check follows the member
  // initialisers; only these five budget fields matter, not metrics or seed.
  const EngineConfig d;
  return c.max_comb_size == d.max_comb_size &&
         c.max_combinations_per_k == d.max_combinations_per_k &&
         c.top_features_for_higher_k == d.top_features_for_higher_k &&
         c.max_time_series_candidates == d.max_time_series_candidates &&
         c.top_k_features_for_time_series == d.top_k_features_for_time_series;
}

// Unicode White_Space code points, so that a name copied with a no-break space or
// an ideographic space around it still parses.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Length of the UTF-8 sequence that starts with `lead`; 1 for a stray byte.
size_t utf8_length(unsigned char lead) {
  // Only the lead byte decides; continuation bytes 0x80..0xBF count as 1, and callers clip the
  // length to what remains of the string.
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

char32_t decode_utf8(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i])); };
  // Decodes by the view's length, not by the lead byte: C2 A0 gives ((0xC2 & 0x1F) << 6) | (0xA0 &
  // 0x3F) = 0xA0, the no-break space; any other length returns the first byte.
  switch (s.size()) {
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    case 4:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    default:
      return b(0);
  }
}

std::string_view trim_white_space(std::string_view s) {
  while (!s.empty()) {
    // Clipping to s.size() keeps a sequence cut short at the end inside the view; decode_utf8 then
    // decodes only the bytes present.
    const size_t n = std::min(utf8_length(static_cast<unsigned char>(s.front())), s.size());
    if (!is_white_space(decode_utf8(s.substr(0, n)))) break;
    s.remove_prefix(n);
  }
  // From the back, step left over continuation bytes (10xxxxxx) to the last character's lead byte:
  // for "fp32" followed by C2 A0, start stops at C2, the pair decodes to 0xA0 and both bytes are
  // removed.
  while (!s.empty()) {
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    if (!is_white_space(decode_utf8(s.substr(start)))) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

std::string quoted(std::string_view prefix, std::string_view name) {
  std::string out(prefix);
  out.push_back('"');
  out.append(name);
  out.push_back('"');
  return out;
}

}  // namespace

// Configured words win unchanged; otherwise seed_value is split low word first, so the default 7
// gives {7} and 2^32 + 5 gives {5, 1}.
std::vector<uint32_t> EngineConfig::effective_planning_seed_words() const {
  if (!planning_seed_words.empty()) return planning_seed_words;
  if (seed_value > std::numeric_limits<uint32_t>::max()) {
    return {static_cast<uint32_t>(seed_value), static_cast<uint32_t>(seed_value >> 32)};
  }
  return {static_cast<uint32_t>(seed_value)};
}

uint32_t EngineConfig::effective_feature_candidate_count(uint32_t available) const {
  // A non-negative value is a cap, clamped to the uint32 range before the min: cap 10 with 40
  // available gives 10, cap 100 gives 40.
  if (max_feature_candidate >= 0) {
    const uint64_t cap = std::min<uint64_t>(static_cast<uint64_t>(max_feature_candidate),
                                            std::numeric_limits<uint32_t>::max());
    return std::min(available, static_cast<uint32_t>(cap));
  }
  // -1 limits to 1024 only while the budget is untouched; -1 with a changed budget, -2 and any
  // other negative value keep all available features.
  if (max_feature_candidate == -1 && budget_at_defaults(*this)) {
    return std::min(available, kPowerUserFeatureLimit);
  }
  return available;
}

std::expected<void, PyBoundaryError> validate_engine_config(const EngineConfig& c) {
  const auto invalid = [](const char* message) {
    return std::unexpected(PyBoundaryError::invalid_input(message));
  };
  if (c.max_comb_size == 0) return invalid("budget.max_comb_size must be greater than zero");
  if (c.max_comb_size > kMaxArity) return invalid("budget.max_comb_size must be at most 5");
  if (c.max_combinations_per_k == 0) {
    return invalid("budget.max_combinations_per_k must be greater than zero");
  }
  if (c.significance_top_n == 0) return invalid("significance_top_n must be greater than zero");
  if (c.mi_bins < 2) return invalid("mi_bins must be at least 2");
  return {};
}

// Arity and per-k limit are checked before the metric list, so those errors come first; these
// messages omit the budget. prefix that validate_engine_config uses.
std::expected<EngineConfig, PyBoundaryError> continuous_config_for_cpu(
    uint32_t max_arity, uint64_t max_combinations_per_k, std::vector<uint32_t> metric_ids) {
  if (max_arity == 0) {
    return std::unexpected(
        PyBoundaryError::invalid_input("max_comb_size must be greater than zero"));
  }
  if (max_arity > kMaxArity) {
    return std::unexpected(PyBoundaryError::invalid_input("max_comb_size must be at most 5"));
  }
  if (max_combinations_per_k == 0) {
    return std::unexpected(
        PyBoundaryError::invalid_input("max_combinations_per_k must be greater than zero"));
  }
  EngineConfig config;
  KORVEX_ASSIGN_OR_RETURN(config.metric_ids, validate_metric_ids(std::move(metric_ids)));
  config.max_comb_size = max_arity;
  config.max_combinations_per_k = max_combinations_per_k;
  config.num_repeats = 1;
  config.permutation_tests = 0;
  // The defaults already give no seed words, seed value 7, Core and device 0.
  return config;
}

std::expected<std::vector<uint32_t>, PyBoundaryError> validate_metric_ids(
    std::vector<uint32_t> ids) {
  // The empty check comes first; the first id outside 1..kMetricCount is named in the message, and
  // duplicate ids are not refused.
  if (ids.empty()) {
    return std::unexpected(
        PyBoundaryError::invalid_input("metric_names must contain at least one metric"));
  }
  for (uint32_t id : ids) {
    if (id < 1 || id > kMetricCount) {
      return std::unexpected(
          PyBoundaryError::invalid_input("unknown metric id " + std::to_string(id)));
    }
  }
  return ids;
}

std::expected<std::vector<uint32_t>, PyBoundaryError> metric_ids_from_names(
    std::span<const std::string> names) {
  std::vector<uint32_t> ids;
  ids.reserve(names.size());
  // Stops at the first name without an identifier, before any range check; an empty span reaches
  // validate_metric_ids and fails as an empty list.
  for (const std::string& name : names) {
    const auto id = metric_id_from_name(name);
    if (!id)
      return std::unexpected(PyBoundaryError::invalid_input(unsupported_metric_message(name)));
    ids.push_back(*id);
  }
  return validate_metric_ids(std::move(ids));
}

std::expected<PrecisionProfile, PyBoundaryError> validate_precision_request(std::string_view name) {
  // Only ASCII A to Z are lowered after Unicode white space is trimmed, so " FP32 " matches
  // "fp32".
  std::string folded(trim_white_space(name));
  std::ranges::transform(folded, folded.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  const auto profile = precision_profile_from_name(folded);
  if (!profile) {
    return std::unexpected(
        PyBoundaryError::invalid_input("precision must be one of: fp32, mixed, fp64"));
  }
  return *profile;
}

int32_t gpu_backend_preference(BackendKind kind) noexcept {
  switch (kind) {
    case BackendKind::Cuda:
      return 30;
    case BackendKind::Rocm:
      return 20;
    case BackendKind::Metal:
      return 10;
    case BackendKind::Core:
      break;
  }
  return 0;
}

std::optional<GpuCandidate> select_gpu_candidate(std::span<const GpuCandidate> candidates) {
  std::optional<GpuCandidate> best;
  for (const GpuCandidate& c : candidates) {
    // Compared with >=, so on an equal (score, preference) pair the later candidate wins; (5,
    // CUDA) beats (5, ROCm), (6, Metal) beats both, and an empty span gives nothing.
    if (!best || std::pair(c.score, gpu_backend_preference(c.kind)) >=
                     std::pair(best->score, gpu_backend_preference(best->kind))) {
      best = c;
    }
  }
  return best;
}

std::expected<BackendKind, PyBoundaryError> backend_kind_from_name(std::string_view name,
                                                                   uint32_t device_id,
                                                                   PrecisionProfile precision,
                                                                   const GpuCandidateProbe& probe) {
  // Checked before the name lookup, so "metal" with mixed or fp64 is refused as unsupported rather
  // than resolved.
  if (name == "metal" && precision != PrecisionProfile::Fp32) {
    return std::unexpected(PyBoundaryError::unsupported_feature(
        "Metal supports precision=\"fp32\" only; mixed and fp64 require native double arithmetic "
        "and do not silently fall back to Core"));
  }
  if (const auto kind = backend_kind_from_selection_name(name)) return *kind;
  if (name == "gpu") {
    return std::unexpected(PyBoundaryError::unsupported_feature(
        "backend \"gpu\" is ambiguous in v1; request backend \"cuda\", \"rocm\", or \"metal\" "
        "explicitly"));
  }
  if (name != "auto")
    return std::unexpected(PyBoundaryError::invalid_input(quoted("unknown backend ", name)));

  std::vector<GpuCandidate> available;
  const auto consider = [&](BackendKind kind) {
    if (auto candidate = probe(kind, device_id, precision)) available.push_back(*candidate);
  };
  // Whatever the probes return feeds select_gpu_candidate; when every probe returns nothing the
  // list stays empty and the run falls back to Core.
  if (precision == PrecisionProfile::Fp32) consider(BackendKind::Metal);
  consider(BackendKind::Cuda);
  consider(BackendKind::Rocm);
  const auto best = select_gpu_candidate(available);
  return best ? best->kind : BackendKind::Core;
}

}  // namespace korvex
