#pragma once

#include <cmath>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "korvex/cpu/matrix.hpp"
#include "korvex/cpu/profile.hpp"
#include "korvex/cpu/scoring.hpp"
#include "korvex/plan/compiled_plan.hpp"
#include "korvex/types/errors.hpp"
#include "korvex/types/interrupt.hpp"
#include "korvex/types/vocabulary.hpp"

// Permutation significance of a run's best candidates: the target is shuffled P times, the
// family of every combination the run scored is rescored under each shuffle, and each
// candidate's observed statistic is compared with the family's largest statistic per metric
// (single-step maxT, family-wise adjusted p-values). The permutation loop, the exceedance
// counts, the p-values and the stability columns are shared with searches that produce a
// permutation's family maxima another way (an adaptive re-screening): see MaximaBatch.

namespace korvex::cpu {

// What the run asks of significance.
struct SignificanceRequest {
  uint64_t seed = 0;          // the run's seed value
  uint32_t permutations = 0;  // P
  uint32_t repeats = 0;       // bootstrap repeats R
  uint32_t mi_bins = 0;       // configured mutual-information bins
  uint32_t backend_kind = 1;  // of the run that observed the values (Core 1)
  bool mi_approximate = false;
};

// The mutual-information settings every rescoring uses, so that it reproduces the scoring
// conditions of the backend that produced the observed values: bins clamped to [2, 48] on
// Metal and [2, 96] elsewhere (the kernels adapt them to the row count), approximation
// whenever the backend is not Core or it was configured.
struct SignificanceMiSettings {
  uint32_t bins;
  bool approximate;
};
SignificanceMiSettings significance_mi_settings(const SignificanceRequest& request) noexcept;

// One selected candidate's result, in the profile's statistic width (F32 for fp32, F64 else).
struct PrecisionCandidateSignificance {
  CpuPrecisionValues pvalues;  // adjusted permutation p-value per lane
  CpuPrecisionValues means;    // bootstrap mean per lane
  CpuPrecisionValues stds;     // bootstrap population standard deviation per lane
  uint64_t candidate_id = 0;

  friend bool operator==(const PrecisionCandidateSignificance&,
                         const PrecisionCandidateSignificance&) = default;
};

// The combinations a permutation's maxima are taken over: an explicit list, or the
// descriptor batches of a plan.
class NullFamily {
 public:
  explicit NullFamily(std::span<const std::vector<uint32_t>> combos) : members_(combos) {}
  explicit NullFamily(DescriptorBatchSource batches) : members_(std::move(batches)) {}

  // Calls fn(std::span<const uint32_t>) -> std::expected<void, OrchestratorError> for every
  // member in order; the first error ends the walk and is returned.
  template <typename Fn>
  std::expected<void, OrchestratorError> for_each(Fn&& fn) const {
    if (const auto* list = std::get_if<std::span<const std::vector<uint32_t>>>(&members_)) {
      for (const auto& combo : *list) {
        if (auto ok = fn(std::span<const uint32_t>(combo)); !ok) return ok;
      }
      return {};
    }
    DescriptorBatchIter batches = std::get<DescriptorBatchSource>(members_).batches();
    while (auto batch = batches.next()) {
      const size_t arity = batch->chunk.arity;
      for (size_t w = 0; w + arity <= batch->words.size(); w += arity) {
        if (auto ok = fn(std::span<const uint32_t>(batch->words).subspan(w, arity)); !ok) {
          return ok;
        }
      }
    }
    return {};
  }

 private:
  std::variant<std::span<const std::vector<uint32_t>>, DescriptorBatchSource> members_;
};

// The checks of a run's plan as a null family, in order: the plan's own validation, its shape
// against the matrix, its backend against the request, at least one descriptor, continuous
// chunks only; then its descriptor batches (word limit kDescriptorBatchWordLimit).
std::expected<DescriptorBatchSource, OrchestratorError> validate_precision_null_family(
    const CpuPrecisionMatrix& matrix, const CompiledPlan& plan, const SignificanceRequest& request);

// The selected candidates against the matrix's feature count, the profile and the family:
// equal list lengths (empty lists pass here), at least one lane, per candidate a non-empty
// combination inside the matrix and an observed row of the profile's width with `metric_count`
// values, and every selected combination (index order matters) a member of the family.
std::expected<void, OrchestratorError> validate_precision_selected_oracles(
    uint32_t n_features, PrecisionProfile profile, std::span<const std::vector<uint32_t>> combos,
    std::span<const CpuPrecisionValues> observed, std::span<const uint64_t> candidate_ids,
    const NullFamily& family, size_t metric_count);

// Borrowed views of the observed rows at the profile's width.
std::expected<std::vector<std::span<const float>>, OrchestratorError> precision_observed_f32(
    std::span<const CpuPrecisionValues> observed);
std::expected<std::vector<std::span<const double>>, OrchestratorError> precision_observed_f64(
    std::span<const CpuPrecisionValues> observed);

// Every selected combination's interaction column over all rows (the raw column for one
// feature, the product of mean-centred columns for several), computed in parallel: 32-bit
// for fp32 and mixed matrices, 64-bit for fp64.
std::expected<std::vector<std::vector<float>>, OrchestratorError> precision_continuous_signals_f32(
    const CpuPrecisionMatrix& matrix, std::span<const std::vector<uint32_t>> combos);
std::expected<std::vector<std::vector<double>>, OrchestratorError> precision_continuous_signals_f64(
    const CpuPrecisionMatrix& matrix, std::span<const std::vector<uint32_t>> combos);

// The matrix's resident target at the width the profile scores (32-bit for fp32 and mixed).
std::expected<std::span<const float>, OrchestratorError> significance_target_f32(
    const CpuPrecisionMatrix& matrix);
std::expected<std::span<const double>, OrchestratorError> significance_target_f64(
    const CpuPrecisionMatrix& matrix);

// The interaction column of a family member: a single feature's resident column itself, or
// the product of the members' mean-centred resident columns written to `buffer`.
std::expected<std::span<const float>, OrchestratorError> build_precision_interaction_f32_into(
    const CpuPrecisionMatrix& matrix, std::span<const uint32_t> combo, std::vector<float>& buffer);
std::expected<std::span<const double>, OrchestratorError> build_precision_interaction_f64_into(
    const CpuPrecisionMatrix& matrix, std::span<const uint32_t> combo, std::vector<double>& buffer);

// A copy of the target shuffled with the permutation stream of `seed` (see streams.hpp).
std::vector<float> shuffle_f32(std::span<const float> target, uint64_t seed);
std::vector<double> shuffle_f64(std::span<const double> target, uint64_t seed);

// One task's scoring buffers, reused for every column it scores.
struct PrecisionSignificanceScratch {
  explicit PrecisionSignificanceScratch(PrecisionProfile profile) : score(profile) {}
  PrecisionScoreScratch score;
};

// One column against one target on every lane, with the request's MI settings: one value per
// lane written to `out` (which holds lanes.size() values). fp32: f32 results; mixed: f64
// results from f32 columns; fp64: f64 results. A context built from this very target (with the
// request's MI bins) saves preparing the target side again for every column; it changes no
// value.
std::expected<void, OrchestratorError> score_all_f32_into(
    std::span<float> out, std::span<const float> signal, std::span<const float> target,
    std::span<const MetricKernel> lanes, const SignificanceRequest& request,
    PrecisionSignificanceScratch& scratch, const PrecisionTargetContext* context = nullptr);
std::expected<void, OrchestratorError> score_all_f64_from_f32_into(
    std::span<double> out, std::span<const float> signal, std::span<const float> target,
    std::span<const MetricKernel> lanes, const SignificanceRequest& request,
    PrecisionSignificanceScratch& scratch, const PrecisionTargetContext* context = nullptr);
std::expected<void, OrchestratorError> score_all_f64_into(
    std::span<double> out, std::span<const double> signal, std::span<const double> target,
    std::span<const MetricKernel> lanes, const SignificanceRequest& request,
    PrecisionSignificanceScratch& scratch, const PrecisionTargetContext* context = nullptr);

// The three above by profile, for code written once over the profiles.
template <PrecisionProfile P>
std::expected<void, OrchestratorError> score_all_into(
    std::span<typename ProfileTraits<P>::Result> out,
    std::span<const typename ProfileTraits<P>::Storage> signal,
    std::span<const typename ProfileTraits<P>::Storage> target, std::span<const MetricKernel> lanes,
    const SignificanceRequest& request, PrecisionSignificanceScratch& scratch,
    const PrecisionTargetContext* context = nullptr);

// The family's maxima against one target (already permuted): every member's interaction
// column scored on all lanes with the request's MI settings, folded into m statistics. Polls
// `interrupt` (taken on the calling thread) between members.
template <PrecisionProfile P>
std::expected<std::vector<typename ProfileTraits<P>::Result>, OrchestratorError>
family_maxima_against(const CpuPrecisionMatrix& matrix, const NullFamily& family,
                      std::span<const typename ProfileTraits<P>::Storage> target,
                      std::span<const MetricKernel> lanes, const SignificanceRequest& request,
                      PrecisionSignificanceScratch& scratch, Interrupt* interrupt = nullptr);

// The test statistic of a metric value: -inf when it is not finite, |v| on the correlation
// lanes (Pearson, Spearman), v itself on the score lanes (MI, R^2). Never NaN.
template <typename S>
S significance_statistic(MetricKernel lane, S value) noexcept {
  if (!std::isfinite(value)) return -std::numeric_limits<S>::infinity();
  const bool correlation = lane == MetricKernel::Pearson || lane == MetricKernel::Spearman;
  return correlation ? std::abs(value) : value;
}

// Raises each lane's maximum to the statistic of that lane's score.
template <typename S>
void fold_statistics(std::span<const MetricKernel> lanes, std::span<const S> scores,
                     std::span<S> maxima) noexcept {
  for (size_t l = 0; l < lanes.size(); ++l) {
    const S statistic = significance_statistic(lanes[l], scores[l]);
    maxima[l] = statistic > maxima[l] ? statistic : maxima[l];
  }
}

// Permutations are run in batches of this many; at most this many maxima vectors are alive.
inline constexpr uint32_t kPermutationBatch = 32;

// The producer of family maxima for permutations first .. first + count - 1 (count <= 32): one
// vector of m statistics per permutation, in permutation order. The finishing steps call it
// once per batch, in batch order, on the calling thread.
template <typename S>
using MaximaBatch = std::function<std::expected<std::vector<std::vector<S>>, OrchestratorError>(
    uint64_t first, uint32_t count)>;

// The family maxima of one permutation k, the statistics already folded (m values).
template <typename S>
using PermutationMaxima =
    std::function<std::expected<std::vector<S>, OrchestratorError>(uint64_t k)>;

// A batch producer that runs one task per permutation of the batch on the pool (the function is
// called concurrently from several threads), polling for an interrupt between permutations.
// The first error in permutation order is returned.
template <typename S>
MaximaBatch<S> parallel_permutations(PermutationMaxima<S> per_permutation);

// The finishing steps: the permutation loop in batches of 32 with exceedance counting (ties
// count, a non-finite observed value is exceeded by every permutation), the p-values
// (count + 1) / (P + 1) in the statistic width (NaN when P = 0), and the stability columns
// (the observed row and zeros when repeats < 2, else the bootstrap over the signals and the
// unshuffled target). One result per candidate, in input order; one candidate id per observed
// row, else the selection's length message.
std::expected<std::vector<PrecisionCandidateSignificance>, OrchestratorError> finish_precision_f32(
    std::span<const std::span<const float>> observed, std::span<const uint64_t> candidate_ids,
    std::span<const std::vector<float>> signals, std::span<const float> target,
    std::span<const MetricKernel> lanes, const SignificanceRequest& request,
    const MaximaBatch<float>& maxima);
std::expected<std::vector<PrecisionCandidateSignificance>, OrchestratorError>
finish_precision_mixed(std::span<const std::span<const double>> observed,
                       std::span<const uint64_t> candidate_ids,
                       std::span<const std::vector<float>> signals, std::span<const float> target,
                       std::span<const MetricKernel> lanes, const SignificanceRequest& request,
                       const MaximaBatch<double>& maxima);
std::expected<std::vector<PrecisionCandidateSignificance>, OrchestratorError> finish_precision_f64(
    std::span<const std::span<const double>> observed, std::span<const uint64_t> candidate_ids,
    std::span<const std::vector<double>> signals, std::span<const double> target,
    std::span<const MetricKernel> lanes, const SignificanceRequest& request,
    const MaximaBatch<double>& maxima);

// How the direct null family's maxima are produced. Reuse (the default) builds each member's
// interaction column, sort, ranks and bins once per batch and scores it against every
// permuted target of the batch; Plain rescores every member under every permutation, the
// definition itself. Both give bit-identical results.
enum class NullFamilyMethod : uint8_t { Reuse, Plain };

// The producer of the direct null family's maxima under the permutations of `request.seed`,
// for a target of width T scored into statistics of width S (float/float for fp32,
// float/double for mixed, double/double for fp64). A target holding a non-finite value is
// always rescored plainly. The producer borrows the matrix, the family and the target.
template <typename T, typename S>
MaximaBatch<S> null_family_maxima(const CpuPrecisionMatrix& matrix, const NullFamily& family,
                                  std::span<const T> target, std::span<const MetricKernel> lanes,
                                  const SignificanceRequest& request, NullFamilyMethod method);

// Significance of the selected candidates against the run's plan as the null family.
std::expected<std::vector<PrecisionCandidateSignificance>, OrchestratorError>
evaluate_precision_with_null_family(const CpuPrecisionMatrix& matrix,
                                    std::span<const std::vector<uint32_t>> combos,
                                    std::span<const CpuPrecisionValues> observed,
                                    std::span<const uint64_t> candidate_ids,
                                    const CompiledPlan& plan, std::span<const MetricKernel> lanes,
                                    const SignificanceRequest& request,
                                    NullFamilyMethod method = NullFamilyMethod::Reuse);

}  // namespace korvex::cpu
