#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "korvex/cpu/decision_path.hpp"
#include "korvex/cpu/matrix.hpp"
#include "korvex/types/boundary_error.hpp"
#include "korvex/types/vocabulary.hpp"

namespace korvex::driver {

// The parameters of one generated decision-path column, as reports and artifacts keep them.
struct DecisionPathResultParams {
  uint32_t feature_index = 0;      // the path's column in the expanded matrix
  std::vector<uint32_t> features;  // condition features, root first, in base numbering
  std::vector<int8_t> signs;       // -1: value <= threshold, +1: value > threshold
  cpu::CpuPrecisionValues thresholds;
  double gain = 0;  // a 32-bit gain is held widened, which is exact
  uint32_t support = 0;
  uint32_t round = 0;

  // The public parameters of `path` as column `feature_index`; thresholds and gain must have
  // the profile's widths.
  static std::expected<DecisionPathResultParams, PyBoundaryError> from_precision_path(
      PrecisionProfile profile, uint32_t feature_index, const cpu::PrecisionDecisionPath& path);
};

}  // namespace korvex::driver
