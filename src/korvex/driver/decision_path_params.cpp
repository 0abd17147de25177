/*
 * Converts one discovered precision decision path into the public parameters of its generated
 * column. It checks every node threshold and the gain against the widths the profile demands, and
 * it fails with invalid input on the first mismatch.
 */
#include "korvex/driver/decision_path_params.hpp"

#include <string>
#include <utility>
#include <variant>

namespace korvex::driver {

std::expected<DecisionPathResultParams, PyBoundaryError>
DecisionPathResultParams::from_precision_path(PrecisionProfile profile, uint32_t feature_index,
                                              const cpu::PrecisionDecisionPath& path) {
  // Only the Fp64 profile takes 64-bit thresholds; every other profile must carry float
  // thresholds.
  const bool wide = profile == PrecisionProfile::Fp64;
  DecisionPathResultParams out;
  out.feature_index = feature_index;
  out.support = path.support;
  out.round = path.round;
  std::vector<float> narrow_thresholds;
  std::vector<double> wide_thresholds;
  for (const cpu::PrecisionPathNode& node : path.nodes) {
    out.features.push_back(node.feature);
    // The sign encodes the node's comparison: +1 means value > threshold and -1 means value <=
    // threshold.
    out.signs.push_back(node.greater ? int8_t{1} : int8_t{-1});
    if (const double* t = std::get_if<double>(&node.threshold)) {
      if (!wide) {
        return std::unexpected(
            PyBoundaryError::invalid_input("fp32/mixed decision-path has an fp64 threshold"));
      }
      wide_thresholds.push_back(*t);
    } else {
      if (wide) {
        return std::unexpected(
            PyBoundaryError::invalid_input("fp64 decision-path has an fp32 threshold"));
      }
      narrow_thresholds.push_back(std::get<float>(node.threshold));
    }
  }
  // Only one of the two vectors was filled, so the stored values have the single width checked
  // above.
  out.thresholds = wide ? cpu::CpuPrecisionValues(std::move(wide_thresholds))
                        : cpu::CpuPrecisionValues(std::move(narrow_thresholds));
  // The gain is checked against the profile's result width, separately from the threshold width
  // checked above.
  if (std::holds_alternative<double>(path.gain) != profile_has_f64_results(profile)) {
    return std::unexpected(
        PyBoundaryError::invalid_input(std::string(precision_profile_debug_name(profile)) +
                                       " decision-path gain has the wrong public result dtype"));
  }
  // A float gain widens to double exactly, so both widths are kept in one field.
  out.gain = std::visit([](auto g) { return static_cast<double>(g); }, path.gain);
  return out;
}

}  // namespace korvex::driver
