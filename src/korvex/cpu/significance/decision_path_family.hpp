#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "korvex/cpu/decision_path.hpp"
#include "korvex/cpu/matrix.hpp"
#include "korvex/cpu/scoring.hpp"
#include "korvex/cpu/significance/null_family.hpp"
#include "korvex/types/errors.hpp"
#include "korvex/types/vocabulary.hpp"

// Significance of a decision-path family: its path columns were chosen by looking at the
// target, so every permutation rediscovers the paths on the shuffled target, rebuilds the
// expanded matrix and re-plans the continuous family over it as the observed run did.

namespace korvex::cpu {

// How the observed run planned its family.
struct ExpandedDecisionPathRequest {
  std::vector<uint32_t> sources;     // discovery sources, strongest first
  std::vector<uint32_t> seed_words;  // the effective planning seed words
  DecisionPathSettings settings;
  uint64_t limit = 0;             // max_combinations_per_k
  uint32_t candidate_prefix = 0;  // E
  uint32_t arity = 0;             // max_comb_size
  uint32_t top = 0;               // top_features_for_higher_k
};

// The prefix columns of the row-major source features (rows x cols) followed by one membership
// column per path, over `target`; with `parallel` the memberships are computed on the pool.
// 32-bit storage serves fp32 and mixed, whose matrices differ in their column means.
std::expected<CpuPrecisionMatrix, OrchestratorError>
build_expanded_decision_path_matrix_f32_with_parallelism(
    PrecisionProfile profile, std::span<const float> target,
    std::span<const PrecisionDecisionPath> paths, std::span<const float> features, uint64_t rows,
    uint32_t cols, uint32_t candidate_prefix, bool parallel);
std::expected<CpuPrecisionMatrix, OrchestratorError>
build_expanded_decision_path_matrix_f64_with_parallelism(
    std::span<const double> target, std::span<const PrecisionDecisionPath> paths,
    std::span<const double> features, uint64_t rows, uint32_t cols, uint32_t candidate_prefix,
    bool parallel);

// One result per selected candidate, in selection order.
std::expected<std::vector<PrecisionCandidateSignificance>, OrchestratorError>
evaluate_precision_expanded_decision_path_family(
    PrecisionProfile profile, PrecisionValuesView features, PrecisionValuesView target,
    uint64_t rows, uint32_t cols, std::span<const PrecisionDecisionPath> observed_paths,
    std::span<const std::vector<uint32_t>> combos, std::span<const CpuPrecisionValues> observed,
    std::span<const uint64_t> candidate_ids, std::span<const MetricKernel> lanes,
    const SignificanceRequest& request, const ExpandedDecisionPathRequest& family);

}  // namespace korvex::cpu
