// The Python-free side of configuration parsing: names, metric lists, backend resolution,
// seeds, the range checks of a parsed configuration, and the plan an accepted one yields.
#include <cstdlib>
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.hpp"
#include "korvex/orchestrator/continuous.hpp"
#include "korvex/plan/config.hpp"
#include "korvex/plan/python_random.hpp"
#include "korvex/types/records.hpp"

namespace {

using korvex::fuzz::FuzzInput;

// Names separated by 0xFF bytes.
std::vector<std::string> names_of(std::span<const uint8_t> bytes) {
  // For example, bytes "a", 0xFF, "b" give {"a", "b"}; no bytes give one empty name, and a
  // trailing 0xFF adds an empty name.
  std::vector<std::string> out(1);
  for (uint8_t b : bytes) {
    if (b == 0xFF) {
      out.emplace_back();
    } else {
      out.back().push_back(static_cast<char>(b));
    }
  }
  return out;
}

void check_names(std::span<const uint8_t> bytes, uint32_t device_id, uint8_t probe_bits) {
  const std::vector<std::string> names = names_of(bytes);
  for (const std::string& name : names) {
    const auto precision = korvex::validate_precision_request(name);
    if (precision) {
      // Padding with white space and upper case never changes an accepted name.
      std::string padded = "\t " + name + "\xC2\xA0";
      // Uppercases ASCII letters only, leaving the no-break space's bytes as they are.
      for (char& c : padded) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
      if (korvex::validate_precision_request(padded).value_or(korvex::PrecisionProfile{}) !=
          *precision) {
        std::abort();
      }
    }
    const auto probe = [&](korvex::BackendKind kind, uint32_t, korvex::PrecisionProfile) {
      // Bit k of probe_bits says whether a device of backend kind k is present.
      const bool present = (probe_bits >> static_cast<uint32_t>(kind)) & 1;
      return present ? std::optional(korvex::GpuCandidate{probe_bits & 3, kind}) : std::nullopt;
    };
    const auto kind = korvex::backend_kind_from_name(
        name, device_id, precision.value_or(korvex::PrecisionProfile::Mixed), probe);
    // A kind resolved from a name must also be accepted by its numeric code.
    if (kind && !korvex::backend_kind_from_code(static_cast<uint32_t>(*kind))) std::abort();
  }
  const auto ids = korvex::metric_ids_from_names(names);
  // An accepted list yields exactly one id per name.
  if (ids && ids->size() != names.size()) std::abort();
}

void check_config(FuzzInput& in) {
  korvex::EngineConfig c;
  // One time in 4 a full 32-bit value, which can go past any limit; otherwise 0 to 7.
  c.max_comb_size = in.below(4) == 0 ? in.take<uint32_t>() : in.below(8);
  c.max_combinations_per_k = in.below(4) == 0 ? in.take<uint64_t>() : in.below(40);
  c.top_features_for_higher_k = in.below(12);
  c.significance_top_n = in.below(3);
  c.mi_bins = in.take<uint32_t>() % 300;
  // Ranges from -2 to 5, so negative and zero candidate limits are exercised.
  c.max_feature_candidate = static_cast<int64_t>(in.below(8)) - 2;
  c.precision = static_cast<korvex::PrecisionProfile>(1 + in.below(3));
  const uint32_t n_features = 1 + in.below(10);
  const uint64_t n_samples = 1 + in.take<uint16_t>();
  const auto seed = korvex::python_integer_seed_from_le_bytes(in.bytes(in.below(24)));
  c.planning_seed_words = seed.words;
  c.seed_value = seed.value;
  // Whatever seed bytes come in, including none, the planning seed has at least one word.
  if (c.effective_planning_seed_words().empty()) std::abort();
  if (c.effective_feature_candidate_count(n_features) > n_features) std::abort();

  const auto checked = korvex::validate_engine_config(c);
  // Acceptance must match these range rules exactly, in both directions.
  if (checked.has_value() !=
      (c.max_comb_size >= 1 && c.max_comb_size <= korvex::kMaxArity &&
       c.max_combinations_per_k >= 1 && c.significance_top_n >= 1 && c.mi_bins >= 2)) {
    std::abort();
  }
  const auto fixed =
      korvex::continuous_config_for_cpu(c.max_comb_size, c.max_combinations_per_k, {1, 4});
  // A configuration built by the CPU helper must itself pass validation.
  if (fixed.has_value() && !korvex::validate_engine_config(*fixed)) std::abort();

  // Whatever the planner is handed, it refuses or plans within bounds; it never overruns.
  std::vector<uint32_t> unary(n_features);
  std::iota(unary.begin(), unary.end(), 0u);
  // The higher-arity order is a prefix of the unary order, from empty to all features.
  std::vector<uint32_t> higher(unary.begin(), unary.begin() + in.below(n_features + 1));
  const auto plan = korvex::prepare_continuous_execution_for_feature_orders(
      c, n_samples, n_features, unary, higher, in.below(2) == 0, false);
  // An accepted plan's arity lies between 1 and kMaxArity.
  if (plan && (plan->max_arity > korvex::kMaxArity || plan->max_arity == 0)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  const uint32_t device_id = in.take<uint32_t>();
  const uint8_t probe_bits = in.take<uint8_t>();
  check_config(in);
  check_names(in.rest(), device_id, probe_bits);
  return 0;
}
