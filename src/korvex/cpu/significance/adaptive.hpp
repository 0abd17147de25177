#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "korvex/cpu/matrix.hpp"
#include "korvex/cpu/significance/null_family.hpp"
#include "korvex/plan/compiled_plan.hpp"
#include "korvex/types/errors.hpp"
#include "korvex/types/interrupt.hpp"
#include "korvex/types/vocabulary.hpp"

// Significance of a screened run. Its higher orders combine only a shortlist drawn from the
// unary strengths against the target, and a shuffled target draws another shortlist; so every
// permutation repeats the whole screening (unary pass, strengths, shortlist, combinations of
// the shortlist) and its family maximum is taken over everything that search scored. Counts,
// p-values and stability then follow the null-family engine's finishing steps.

namespace korvex::cpu {

// The screening of the run, as its planner drew it.
struct AdaptiveSearchRequest {
  std::vector<uint32_t> unary_features;  // the run's unary order U
  std::vector<uint32_t> seed_words;      // the effective planning seed words
  uint64_t limit = 0;                    // max_combinations_per_k
  uint32_t candidate_count = 0;          // the effective feature-candidate count n
  uint32_t arity = 0;                    // max_comb_size
  uint32_t top = 0;                      // top_features_for_higher_k
};

// One task's buffers, reused for every column the task scores.
struct AdaptiveSearchScratch {
  explicit AdaptiveSearchScratch(PrecisionProfile profile) : score(profile) {}
  PrecisionScoreScratch score;
  std::vector<uint32_t> positions;  // of the current combination in the shortlist
  std::vector<uint32_t> combo;
};

// The family maxima of one permutation's screening against `permuted_target` (m = lanes.size()
// statistics), with the request's MI settings and backend kind. fp32: f32 strengths and
// maxima; mixed: f64 from f32 columns; fp64: f64. The search polls `interrupt` (taken on the
// calling thread) between columns and stops with OrchestratorError::interrupted().
std::expected<std::vector<float>, OrchestratorError> adaptive_precision_maxima_f32(
    const CpuPrecisionMatrix& matrix, std::span<const float> permuted_target,
    std::span<const MetricKernel> lanes, const SignificanceRequest& request,
    const AdaptiveSearchRequest& search, AdaptiveSearchScratch& scratch,
    Interrupt* interrupt = nullptr);
std::expected<std::vector<double>, OrchestratorError> adaptive_precision_maxima_mixed(
    const CpuPrecisionMatrix& matrix, std::span<const float> permuted_target,
    std::span<const MetricKernel> lanes, const SignificanceRequest& request,
    const AdaptiveSearchRequest& search, AdaptiveSearchScratch& scratch,
    Interrupt* interrupt = nullptr);
std::expected<std::vector<double>, OrchestratorError> adaptive_precision_maxima_f64(
    const CpuPrecisionMatrix& matrix, std::span<const double> permuted_target,
    std::span<const MetricKernel> lanes, const SignificanceRequest& request,
    const AdaptiveSearchRequest& search, AdaptiveSearchScratch& scratch,
    Interrupt* interrupt = nullptr);

// Significance of the selected candidates of a screened run: the plan (the run's complete
// family) is validated and must hold every selected combination; the maxima come from the
// screening repeated under each permutation.
std::expected<std::vector<PrecisionCandidateSignificance>, OrchestratorError>
evaluate_precision_with_adaptive_search(
    const CpuPrecisionMatrix& matrix, std::span<const std::vector<uint32_t>> combos,
    std::span<const CpuPrecisionValues> observed, std::span<const uint64_t> candidate_ids,
    const CompiledPlan& plan, std::span<const MetricKernel> lanes,
    const SignificanceRequest& request, const AdaptiveSearchRequest& search);

}  // namespace korvex::cpu
