#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "korvex/cpu/matrix.hpp"
#include "korvex/types/errors.hpp"
#include "korvex/types/vocabulary.hpp"

// Decision paths: conjunctions of threshold conditions found by growing small regression trees
// on the target by residual boosting. Every leaf of every tree is a candidate; candidates are
// ranked by gain, de-duplicated and cut to `max_paths`. Runs on the calling thread, over
// column-major feature storage (column j's rows start at j * rows).

namespace korvex::cpu {

// Growth settings. Discovery reads a zero depth, round count, path count or leaf size as 1, a
// zero bin count as "every boundary", and a learning rate that is not above 0 as 1.
struct DecisionPathSettings {
  double learning_rate = 0.1;
  uint32_t max_depth = 0;
  uint32_t rounds = 0;
  uint32_t max_paths = 0;
  uint32_t max_bins = 0;  // 0: every boundary
  uint32_t min_leaf = 0;

  friend bool operator==(const DecisionPathSettings&, const DecisionPathSettings&) = default;
};

// A threshold or a gain at the profile's width: f32 thresholds for fp32 and mixed, f64 for
// fp64; f32 gains for fp32, f64 for mixed and fp64.
using PrecisionScalar = std::variant<float, double>;

struct PrecisionPathNode {
  uint32_t feature = 0;  // column within the storage the path was found on
  PrecisionScalar threshold = 0.0f;
  bool greater = false;  // false: value <= threshold; true: value > threshold

  friend bool operator==(const PrecisionPathNode&, const PrecisionPathNode&) = default;
};

struct PrecisionDecisionPath {
  std::vector<PrecisionPathNode> nodes;  // root first
  PrecisionScalar gain = 0.0f;
  uint32_t support = 0;  // rows in the leaf
  uint32_t round = 0;    // boosting round that produced it

  friend bool operator==(const PrecisionDecisionPath&, const PrecisionDecisionPath&) = default;
};

// Paths found on `columns` (rows x k values, column-major) against `target` (rows values), best
// gain first. Storage widths must fit the profile (f32 for fp32 and mixed, f64 for fp64).
std::expected<std::vector<PrecisionDecisionPath>, OrchestratorError> find_decision_paths_precision(
    PrecisionProfile profile, PrecisionValuesView columns, uint64_t rows, uint32_t k,
    PrecisionValuesView target, const DecisionPathSettings& settings);

// The canonical key of a path: equal exactly when two paths hold the same set of conditions.
std::string precision_path_key(std::span<const PrecisionPathNode> nodes);

// The membership column of a path over `columns`: 1 where every condition holds, 0 where a
// condition on a present value fails, NaN where a value is missing and no condition failed.
// F32 values for fp32 and mixed, F64 for fp64.
std::expected<CpuPrecisionValues, OrchestratorError> path_membership_precision(
    PrecisionProfile profile, PrecisionValuesView columns, uint64_t rows,
    std::span<const PrecisionPathNode> nodes);

}  // namespace korvex::cpu
