/*
 * For each permutation of the target, reruns the whole screened search: every unary feature is
 * scored against the shuffled target, the strengths are turned into a shortlist, and combinations
 * of the shortlist are scored. Each score's statistics are folded into per-lane family maxima.
 * evaluate_precision_with_adaptive_search runs three checks in order (null family, selected
 * oracles, search settings) and then dispatches on the matrix profile to evaluate_at. evaluate_at
 * builds the observed rows and signals and runs the permutations in parallel, with one
 * AdaptiveSearchScratch per thread reused across the permutations that thread runs. It then hands
 * the maxima to the profile's finish_precision step.
 */
#include "korvex/cpu/significance/adaptive.hpp"

#include <oneapi/tbb/enumerable_thread_specific.h>

#include <algorithm>
#include <limits>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include "korvex/cpu/profile.hpp"
#include "korvex/cpu/significance/streams.hpp"
#include "korvex/plan/python_random.hpp"
#include "korvex/types/result.hpp"
#include "korvex/types/saturating.hpp"

namespace korvex::cpu {

namespace {

// Wraps an invalid-plan error so that every check here can return it directly from an
// expected-returning function.
std::unexpected<OrchestratorError> invalid(std::string_view message) {
  return std::unexpected(OrchestratorError::invalid_plan(message));
}

// Resident columns of another width than the profile's.
template <PrecisionProfile P>
constexpr std::string_view columns_text() {
  // The message names the width that arrived. fp32 and mixed read f32 storage, so for them the
  // unexpected width is fp64; for fp64 it is f32.
  if constexpr (P == PrecisionProfile::Fp32) {
    return "fp32 adaptive significance received fp64 resident columns";
  } else if constexpr (P == PrecisionProfile::Mixed) {
    return "mixed adaptive significance received fp64 resident columns";
  } else {
    return "fp64 adaptive significance received f32 resident columns";
  }
}

// The storage width of columns and target, and the width of scores, strengths and maxima.
template <PrecisionProfile P>
using StorageOf = typename ProfileTraits<P>::Storage;
template <PrecisionProfile P>
using ResultOf = typename ProfileTraits<P>::Result;

// The resident storage of the profile's width holding every unary column.
template <PrecisionProfile P>
std::expected<void, OrchestratorError> check_columns(const CpuPrecisionMatrix& matrix,
                                                     std::span<const uint32_t> features) {
  // A null storage pointer or a profile mismatch both mean the columns are not of this profile's
  // width, and both report the same message.
  const auto* storage = matrix.storage<StorageOf<P>>();
  if (matrix.profile() != P || storage == nullptr) return invalid(columns_text<P>());
  for (const uint32_t f : features) {
    // Columns are stored one after another, so feature f needs (f+1)*rows values; for example
    // rows=100 and f=3 need 400. The multiply saturates, so an overflow yields a huge requirement
    // that fails this check instead of wrapping to a small one.
    if (storage->columns.size() < saturating_mul(uint64_t{f} + 1, matrix.rows())) {
      return invalid(columns_text<P>());
    }
  }
  return {};
}

// Advances `positions` (an a-subset of 0..size-1, increasing) to the next subset in
// lexicographic order; false after the last one.
bool next_subset(std::vector<uint32_t>& positions, size_t size) {
  // The last position may hold at most size-1, position i at most size-a+i. The callers keep a <=
  // size, so that bound does not underflow.
  const size_t a = positions.size();
  // Scans from the last position backward to find the rightmost position that can still grow. It
  // bumps that position and resets every later one to consecutive values. With size 4 and a=2, the
  // sequence is {0,1},{0,2},{0,3},{1,2},{1,3},{2,3}. From {0,3}, position 1 is at its bound 3, so
  // position 0 becomes 1 and position 1 becomes 2.
  for (size_t i = a; i-- > 0;) {
    if (positions[i] < size - a + i) {
      ++positions[i];
      for (size_t j = i + 1; j < a; ++j) positions[j] = positions[j - 1] + 1;
      return true;
    }
  }
  return false;
}

template <PrecisionProfile P>
std::expected<std::vector<ResultOf<P>>, OrchestratorError> adaptive_maxima(
    const CpuPrecisionMatrix& matrix, std::span<const StorageOf<P>> target,
    std::span<const MetricKernel> lanes, const SignificanceRequest& request,
    const AdaptiveSearchRequest& search, AdaptiveSearchScratch& scratch, Interrupt* interrupt) {
  using S = ResultOf<P>;
  // Checked before any scoring, so every unary feature's column is known to fit inside the
  // resident storage.
  KORVEX_TRY(check_columns<P>(matrix, search.unary_features));
  const SignificanceMiSettings mi = significance_mi_settings(request);
  // The context is built for one bin count, the request's MI bins.
  const uint32_t bins[] = {mi.bins};
  // The shuffled target's ranks and bins serve every column this search scores.
  const PrecisionTargetContext context = PrecisionTargetContext::build(
      P, PrecisionValuesView(target), lanes, std::span<const uint32_t>(bins), mi.approximate);
  // Every lane's maximum starts at negative infinity, the identity for max, until folded
  // statistics raise it.
  std::vector<S> maxima(lanes.size(), -std::numeric_limits<S>::infinity());
  // Scores one combination, folds its statistics into the maxima and returns its strength.
  const auto score = [&](std::span<const uint32_t> combo) -> std::expected<S, OrchestratorError> {
    // Polled before every combination, unary ones included, so a stop request ends the search
    // within one column's work.
    if (interrupt_requested(interrupt)) return std::unexpected(OrchestratorError::interrupted());
    KORVEX_ASSIGN_OR_RETURN(
        const PrecisionValuesView view,
        score_precision_combo_against_into(matrix, combo, PrecisionValuesView(target), lanes,
                                           mi.bins, mi.approximate, scratch.score, &context));
    // The scored view must hold the result width S with one value per lane; any other shape is
    // reported as a column-width mismatch.
    const auto* values = std::get_if<std::span<const S>>(&view);
    if (values == nullptr || values->size() != lanes.size()) {
      return invalid(columns_text<P>());
    }
    fold_statistics<S>(lanes, *values, maxima);
    // A combination's strength is its largest significance statistic across all lanes; this is the
    // value that ranks unary features for the shortlist.
    S strength = -std::numeric_limits<S>::infinity();
    for (size_t l = 0; l < lanes.size(); ++l) {
      strength = std::max(strength, significance_statistic(lanes[l], (*values)[l]));
    }
    return strength;
  };

  // Strengths are collected in the order of unary_features.
  std::vector<FeatureStrength<S>> strengths;
  strengths.reserve(search.unary_features.size());
  for (const uint32_t u : search.unary_features) {
    KORVEX_ASSIGN_OR_RETURN(const S strength, score(std::span<const uint32_t>(&u, 1)));
    strengths.push_back({.feature = u, .strength = strength});
  }
  // Only for the Core backend are the strengths reordered by ascending feature index before the
  // shortlist is drawn. Other backends keep the unary order, so the shortlist's input order
  // depends on backend_kind.
  if (request.backend_kind == static_cast<uint32_t>(BackendKind::Core)) {
    std::stable_sort(strengths.begin(), strengths.end(),
                     [](const auto& a, const auto& b) { return a.feature < b.feature; });
  }
  // The shortlist holds feature indices, not positions in unary_features. Its length caps the
  // arities enumerated below.
  const std::vector<uint32_t> shortlist = legacy_higher_feature_order<S>(
      search.candidate_count, search.limit, search.top, search.seed_words, strengths);

  // The arity cannot exceed the candidate count. The loop also stops once a exceeds the shortlist
  // length, which keeps next_subset's bound valid.
  const uint32_t highest = std::min(search.arity, search.candidate_count);
  for (uint32_t a = 2; a <= highest && a <= shortlist.size(); ++a) {
    scratch.positions.resize(a);
    scratch.combo.resize(a);
    // Each arity starts from the first subset, positions 0..a-1.
    for (uint32_t i = 0; i < a; ++i) scratch.positions[i] = i;
    uint64_t scored = 0;
    // At most `limit` combinations are scored per arity, in lexicographic order of shortlist
    // positions. With limit 3, a shortlist of 4 and a=2, it scores positions {0,1},{0,2},{0,3};
    // then scored reaches 3 and the loop stops.
    do {
      for (uint32_t i = 0; i < a; ++i) scratch.combo[i] = shortlist[scratch.positions[i]];
      KORVEX_TRY(score(scratch.combo));
    } while (++scored < search.limit && next_subset(scratch.positions, shortlist.size()));
  }
  // The maxima cover the unary pass and every higher combination scored, matching the family the
  // screening itself would see.
  return maxima;
}

// The screening checks that follow the plan and the selected candidates.
std::expected<void, OrchestratorError> validate_search(const CpuPrecisionMatrix& matrix,
                                                       const AdaptiveSearchRequest& search) {
  const auto& unary = search.unary_features;
  // At least two unary features are needed for any pair to be drawn from them.
  if (unary.size() < 2) {
    return invalid("adaptive precision significance requires at least two unary features");
  }
  if (search.arity < 2) {
    return invalid("adaptive precision significance requires higher-order candidates");
  }
  if (search.limit == 0) {
    return invalid("adaptive precision significance requires a non-zero combination limit");
  }
  if (search.top < 2) {
    return invalid("adaptive precision significance requires a shortlist of at least two features");
  }
  // Bounding candidate_count by the matrix width, then each unary by candidate_count, keeps every
  // unary feature a real column.
  if (search.candidate_count > matrix.cols()) {
    return invalid(
        "adaptive precision significance candidate feature count exceeds matrix features");
  }
  for (const uint32_t u : unary) {
    if (u >= search.candidate_count) {
      return invalid("adaptive precision significance unary feature exceeds candidate features");
    }
  }
  // A set built from the unary list shrinks only when some feature repeats.
  if (std::unordered_set<uint32_t>(unary.begin(), unary.end()).size() != unary.size()) {
    return invalid("adaptive precision significance unary features contain a duplicate");
  }
  return {};
}

template <PrecisionProfile P>
std::expected<std::vector<PrecisionCandidateSignificance>, OrchestratorError> evaluate_at(
    const CpuPrecisionMatrix& matrix, std::span<const std::vector<uint32_t>> combos,
    std::span<const CpuPrecisionValues> observed, std::span<const uint64_t> candidate_ids,
    std::span<const MetricKernel> lanes, const SignificanceRequest& request,
    const AdaptiveSearchRequest& search) {
  using T = StorageOf<P>;
  using S = ResultOf<P>;
  // The target is read in the storage width, which is f32 for the fp32 and mixed profiles and f64
  // for fp64.
  std::span<const T> target;
  if constexpr (std::is_same_v<T, float>) {
    KORVEX_ASSIGN_OR_RETURN(target, significance_target_f32(matrix));
  } else {
    KORVEX_ASSIGN_OR_RETURN(target, significance_target_f64(matrix));
  }
  // Observed metric rows are in the result width S, while signals stay in the storage width T.
  std::vector<std::span<const S>> rows;
  std::vector<std::vector<T>> signals;
  if constexpr (std::is_same_v<S, float>) {
    KORVEX_ASSIGN_OR_RETURN(rows, precision_observed_f32(observed));
  } else {
    KORVEX_ASSIGN_OR_RETURN(rows, precision_observed_f64(observed));
  }
  if constexpr (std::is_same_v<T, float>) {
    KORVEX_ASSIGN_OR_RETURN(signals, precision_continuous_signals_f32(matrix, combos));
  } else {
    KORVEX_ASSIGN_OR_RETURN(signals, precision_continuous_signals_f64(matrix, combos));
  }

  // Each pool thread builds its scratch on first use with the matrix profile and reuses it for
  // every permutation it runs.
  tbb::enumerable_thread_specific<AdaptiveSearchScratch> scratch(
      [&matrix] { return AdaptiveSearchScratch(matrix.profile()); });
  // Captured once on the calling thread and passed into every permutation task.
  Interrupt* const interrupt = Interrupt::current();
  const PermutationMaxima<S> per_permutation =
      [&](uint64_t k) -> std::expected<std::vector<S>, OrchestratorError> {
    // Each permutation's seed depends only on the request seed and k, so the shuffle does not
    // depend on which thread runs it.
    const uint64_t seed = permutation_seed(request.seed, k);
    std::vector<T> shuffled;
    if constexpr (std::is_same_v<T, float>) {
      shuffled = shuffle_f32(target, seed);
    } else {
      shuffled = shuffle_f64(target, seed);
    }
    // The shuffled target lives only for this permutation; the screening rescores everything
    // against it using this thread's scratch.
    return adaptive_maxima<P>(matrix, shuffled, lanes, request, search, scratch.local(), interrupt);
  };
  const MaximaBatch<S> maxima = parallel_permutations<S>(per_permutation);
  // The profile picks the finishing step that turns observed rows and permutation maxima into
  // counts, p-values and stability.
  if constexpr (P == PrecisionProfile::Fp32) {
    return finish_precision_f32(rows, candidate_ids, signals, target, lanes, request, maxima);
  } else if constexpr (P == PrecisionProfile::Mixed) {
    return finish_precision_mixed(rows, candidate_ids, signals, target, lanes, request, maxima);
  } else {
    return finish_precision_f64(rows, candidate_ids, signals, target, lanes, request, maxima);
  }
}

}  // namespace

std::expected<std::vector<float>, OrchestratorError> adaptive_precision_maxima_f32(
    const CpuPrecisionMatrix& matrix, std::span<const float> permuted_target,
    std::span<const MetricKernel> lanes, const SignificanceRequest& request,
    const AdaptiveSearchRequest& search, AdaptiveSearchScratch& scratch, Interrupt* interrupt) {
  // Instantiates the search for the fp32 profile: f32 columns with f32 strengths and maxima.
  return adaptive_maxima<PrecisionProfile::Fp32>(matrix, permuted_target, lanes, request, search,
                                                 scratch, interrupt);
}

std::expected<std::vector<double>, OrchestratorError> adaptive_precision_maxima_mixed(
    const CpuPrecisionMatrix& matrix, std::span<const float> permuted_target,
    std::span<const MetricKernel> lanes, const SignificanceRequest& request,
    const AdaptiveSearchRequest& search, AdaptiveSearchScratch& scratch, Interrupt* interrupt) {
  // Mixed profile: f32 columns and target, with f64 strengths and maxima.
  return adaptive_maxima<PrecisionProfile::Mixed>(matrix, permuted_target, lanes, request, search,
                                                  scratch, interrupt);
}

std::expected<std::vector<double>, OrchestratorError> adaptive_precision_maxima_f64(
    const CpuPrecisionMatrix& matrix, std::span<const double> permuted_target,
    std::span<const MetricKernel> lanes, const SignificanceRequest& request,
    const AdaptiveSearchRequest& search, AdaptiveSearchScratch& scratch, Interrupt* interrupt) {
  return adaptive_maxima<PrecisionProfile::Fp64>(matrix, permuted_target, lanes, request, search,
                                                 scratch, interrupt);
}

std::expected<std::vector<PrecisionCandidateSignificance>, OrchestratorError>
evaluate_precision_with_adaptive_search(
    const CpuPrecisionMatrix& matrix, std::span<const std::vector<uint32_t>> combos,
    std::span<const CpuPrecisionValues> observed, std::span<const uint64_t> candidate_ids,
    const CompiledPlan& plan, std::span<const MetricKernel> lanes,
    const SignificanceRequest& request, const AdaptiveSearchRequest& search) {
  // The plan's null family is validated first because the selected-oracle check needs it, and the
  // search settings are checked last.
  KORVEX_ASSIGN_OR_RETURN(DescriptorBatchSource family,
                          validate_precision_null_family(matrix, plan, request));
  KORVEX_TRY(validate_precision_selected_oracles(matrix.cols(), matrix.profile(), combos, observed,
                                                 candidate_ids, NullFamily(std::move(family)),
                                                 lanes.size()));
  KORVEX_TRY(validate_search(matrix, search));
  // Fp64 falls out of the switch to the call below, which also receives any value not listed as a
  // case.
  switch (matrix.profile()) {
    case PrecisionProfile::Fp32:
      return evaluate_at<PrecisionProfile::Fp32>(matrix, combos, observed, candidate_ids, lanes,
                                                 request, search);
    case PrecisionProfile::Mixed:
      return evaluate_at<PrecisionProfile::Mixed>(matrix, combos, observed, candidate_ids, lanes,
                                                  request, search);
    case PrecisionProfile::Fp64:
      break;
  }
  return evaluate_at<PrecisionProfile::Fp64>(matrix, combos, observed, candidate_ids, lanes,
                                             request, search);
}

}  // namespace korvex::cpu
