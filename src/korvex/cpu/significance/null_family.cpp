/*
 * Computes permutation p-values for selected candidate combos against a max-statistic null taken
 * over a whole family of combos. The entry point validates the compiled plan, builds the
 * NullFamily from its descriptors and checks that every selected combo belongs to it, then
 * dispatches on the matrix profile to evaluate. evaluate collects the observed scores,
 * materialised signals and target, and gets a MaximaBatch producer that is either the batched
 * reuse path or a plain per-permutation rescoring. finish pulls permutation maxima one batch at a
 * time, counts for each candidate and lane how often the null maximum reaches the observed
 * statistic, and turns counts into p-values, with optional bootstrap means and stds. Per-thread
 * scratch buffers are shared by the permutations each thread runs.
 */
#include "korvex/cpu/significance/null_family.hpp"

#include <oneapi/tbb/enumerable_thread_specific.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <set>
#include <string_view>
#include <utility>

#include "korvex/cpu/finite.hpp"
#include "korvex/cpu/grow.hpp"
#include "korvex/cpu/profile.hpp"
#include "korvex/cpu/significance/bootstrap.hpp"
#include "korvex/cpu/significance/family_batch.hpp"
#include "korvex/cpu/significance/parallel.hpp"
#include "korvex/cpu/significance/streams.hpp"
#include "korvex/cpu/simd/interaction.hpp"
#include "korvex/types/interrupt.hpp"
#include "korvex/types/saturating.hpp"

namespace korvex::cpu {

namespace {

using Error = OrchestratorError;

// Wraps an invalid-plan error as an unexpected value, so any helper returning std::expected can
// return it directly.
std::unexpected<Error> fail(std::string_view message) {
  return std::unexpected(Error::invalid_plan(message));
}

// The texts and widths of one profile's significance.
template <PrecisionProfile P>
struct SignificanceTraits;

// Each specialisation inherits the storage width, result width and profile from ProfileTraits and
// adds only the profile's error texts.
template <>
struct SignificanceTraits<PrecisionProfile::Fp32> : ProfileTraits<PrecisionProfile::Fp32> {
  static constexpr std::string_view kNoMetric =
      "fp32 precision significance requires at least one metric";
  static constexpr std::string_view kObservedWidth =
      "fp32 precision significance observed width does not match metrics";
  static constexpr std::string_view kMaxTWidth =
      "fp32 precision significance maxT width does not match metrics";
  static constexpr std::string_view kSingleOutside =
      "fp32 significance combo exceeds resident columns";
  static constexpr std::string_view kTarget = "fp32 significance matrix has non-f32 target";
};

// Mixed keeps f32 storage but f64 results, so its target text names f32 while its observed-width
// texts match the Fp64 ones.
template <>
struct SignificanceTraits<PrecisionProfile::Mixed> : ProfileTraits<PrecisionProfile::Mixed> {
  static constexpr std::string_view kNoMetric =
      "mixed/fp64 precision significance requires at least one metric";
  static constexpr std::string_view kObservedWidth =
      "mixed/fp64 precision significance observed width does not match metrics";
  static constexpr std::string_view kMaxTWidth =
      "mixed precision significance maxT width does not match metrics";
  static constexpr std::string_view kSingleOutside =
      "mixed significance combo exceeds resident columns";
  static constexpr std::string_view kTarget = "mixed significance matrix has non-f32 target";
};

template <>
struct SignificanceTraits<PrecisionProfile::Fp64> : ProfileTraits<PrecisionProfile::Fp64> {
  static constexpr std::string_view kNoMetric =
      "mixed/fp64 precision significance requires at least one metric";
  static constexpr std::string_view kObservedWidth =
      "mixed/fp64 precision significance observed width does not match metrics";
  static constexpr std::string_view kMaxTWidth =
      "fp64 precision significance maxT width does not match metrics";
  static constexpr std::string_view kSingleOutside =
      "fp64 significance combo exceeds resident columns";
  static constexpr std::string_view kTarget = "fp64 significance matrix has non-f64 target";
};

// Texts of the multi-feature interaction builder, by value width.
template <typename T>
struct InteractionText;
// Keyed by value width rather than profile, so the Fp32 and Mixed profiles share the float texts
// here.
template <>
struct InteractionText<float> {
  static constexpr std::string_view kOutside =
      "f32 precision significance combo exceeds resident columns";
  static constexpr std::string_view kNoMean =
      "f32 precision significance combo has no resident mean";
};
template <>
struct InteractionText<double> {
  static constexpr std::string_view kOutside =
      "fp64 precision significance combo exceeds resident columns";
  static constexpr std::string_view kNoMean =
      "fp64 precision significance combo has no resident mean";
};

// Views the target stored at the profile's storage width. It fails when the matrix holds no
// storage of that width or the target length differs from the row count.
template <typename Traits>
std::expected<std::span<const typename Traits::Storage>, Error> target_of(
    const CpuPrecisionMatrix& matrix) {
  using T = typename Traits::Storage;
  const auto* storage = matrix.storage<T>();
  if (storage == nullptr || storage->target.size() != matrix.rows()) return fail(Traits::kTarget);
  return std::span<const T>(storage->target);
}

// A single feature returns a view straight into its resident column and leaves buffer untouched.
// Two to five features are each centred by their resident mean and multiplied into buffer by
// simd::centred_product. The returned span aliases either the matrix or buffer, so it is only
// valid until that buffer is rewritten.
template <typename T>
std::expected<std::span<const T>, Error> interaction_into(const CpuPrecisionMatrix& matrix,
                                                          std::span<const uint32_t> combo,
                                                          std::vector<T>& buffer,
                                                          std::string_view single_outside) {
  if (combo.empty()) return fail("precision significance combo is empty");
  const auto* storage = matrix.storage<T>();
  const uint64_t rows = matrix.rows();
  const auto inside = [&](uint32_t f) {
    // Columns are stored back to back, so the resident column count is the column storage length
    // divided by rows.
    return storage != nullptr && storage->columns.size() / rows > f;
  };
  if (combo.size() == 1) {
    if (!inside(combo[0])) return fail(single_outside);
    // Feature f occupies [f*rows, (f+1)*rows): with rows = 100, feature 3 starts at offset 300.
    // The product is taken in 64 bits because rows is uint64_t.
    return std::span<const T>(storage->columns.data() + combo[0] * rows, rows);
  }
  // The fixed arrays cap interactions at five features; a larger combo fails before any column is
  // read.
  std::array<const T*, 5> columns{};
  std::array<T, 5> means{};
  if (combo.size() > columns.size()) return fail(InteractionText<T>::kOutside);
  for (size_t i = 0; i < combo.size(); ++i) {
    if (!inside(combo[i])) return fail(InteractionText<T>::kOutside);
    // Every feature of a multi-feature combo needs a resident mean for centring, not only a
    // resident column.
    if (combo[i] >= storage->means.size()) return fail(InteractionText<T>::kNoMean);
    columns[i] = storage->columns.data() + combo[i] * rows;
    means[i] = storage->means[combo[i]];
  }
  // Makes room for rows values before the kernel writes them through the raw pointer.
  grow(buffer, rows);
  simd::centred_product(std::span<const T* const>(columns.data(), combo.size()),
                        std::span<const T>(means.data(), combo.size()), rows, buffer.data());
  return std::span<const T>(buffer.data(), rows);
}

// Chooses the single-column error text by the matrix profile, so the f32 builder on a Mixed matrix
// reports the mixed text.
std::string_view single_outside_text(PrecisionProfile profile) {
  return visit_profile(profile, [](auto traits) {
    return SignificanceTraits<decltype(traits)::kProfile>::kSingleOutside;
  });
}

// Shuffles a copy, so the caller's target is left in its original order.
template <typename T>
std::vector<T> shuffled(std::span<const T> target, uint64_t seed) {
  std::vector<T> copy(target.begin(), target.end());
  shuffle_in_place(std::span<T>(copy), seed);
  return copy;
}

// The direct null family rescored under one permutation at a time: the definition.
template <typename Traits>
PermutationMaxima<typename Traits::Result> plain_null_family(
    const CpuPrecisionMatrix& matrix, const NullFamily& family,
    std::span<const typename Traits::Storage> target, std::span<const MetricKernel> lanes,
    const SignificanceRequest& request) {
  using T = typename Traits::Storage;
  using S = typename Traits::Result;
  // Held through a shared_ptr so every copy of the returned callable refers to one pool of
  // per-thread scratch. Each thread reuses its local scratch across all the permutations it runs.
  auto scratch = std::make_shared<tbb::enumerable_thread_specific<PrecisionSignificanceScratch>>(
      [] { return PrecisionSignificanceScratch(Traits::kProfile); });
  // matrix and family are captured by reference, so both must outlive the producer. target and
  // lanes are views whose data must also stay alive; request is copied.
  return [&matrix, &family, target, lanes, request,
          scratch](uint64_t k) -> std::expected<std::vector<S>, Error> {
    // The seed comes from the request seed and the permutation index alone. Permutation k
    // therefore gets the same shuffle whichever thread or batch runs it.
    const std::vector<T> permuted = shuffled(target, permutation_seed(request.seed, k));
    return family_maxima_against<Traits::kProfile>(matrix, family, permuted, lanes, request,
                                                   scratch->local());
  };
}

// Checks shapes, then drains the producer in batches of kPermutationBatch and keeps one u32
// exceedance count per candidate and lane. Only one batch of maxima is alive at a time.
template <typename Traits>
std::expected<std::vector<PrecisionCandidateSignificance>, Error> finish(
    std::span<const std::span<const typename Traits::Result>> observed,
    std::span<const uint64_t> candidate_ids,
    std::span<const std::vector<typename Traits::Storage>> signals,
    std::span<const typename Traits::Storage> target, std::span<const MetricKernel> lanes,
    const SignificanceRequest& request, const MaximaBatch<typename Traits::Result>& producer) {
  using S = typename Traits::Result;
  const size_t n = observed.size();
  if (candidate_ids.size() != n) {
    return fail("precision significance combos, observed rows, and candidate ids differ in length");
  }
  // With no candidates the result is empty before lanes are checked, so the producer is never
  // called.
  if (n == 0) return std::vector<PrecisionCandidateSignificance>{};
  const size_t m = lanes.size();
  if (m == 0) return fail(Traits::kNoMetric);
  for (const auto& row : observed) {
    if (row.size() != m) return fail(Traits::kObservedWidth);
  }
  // Saturating multiplication keeps an overflowing n*m from wrapping to a small value that would
  // pass the address-space check.
  const uint64_t cells = saturating_mul(uint64_t{n}, uint64_t{m});
  if (cells > std::numeric_limits<size_t>::max() / sizeof(uint32_t)) {
    return fail("precision significance exceedance table exceeds host address space");
  }
  const uint64_t permutations = request.permutations;
  // Only one batch is held at a time, so the bound is the smaller of permutations and the batch
  // size, times m values of S.
  const uint64_t batch_cells =
      saturating_mul(std::min<uint64_t>(permutations, kPermutationBatch), uint64_t{m});
  if (batch_cells > std::numeric_limits<size_t>::max() / sizeof(S)) {
    return fail("precision significance permutation maxima batch exceeds host address space");
  }
  std::vector<uint32_t> counts(cells, 0);
  Interrupt* const interrupt = Interrupt::current();
  // For a batch size B and 2B+5 permutations, the producer is called three times with first = 0, B
  // and 2B and counts B, B and 5.
  for (uint64_t first = 0; first < permutations; first += kPermutationBatch) {
    const auto count =
        static_cast<uint32_t>(std::min<uint64_t>(kPermutationBatch, permutations - first));
    auto maxima = producer(first, count);
    if (!maxima) return std::unexpected(maxima.error());
    // The producer must return exactly count maxima vectors, each m wide.
    if (maxima->size() > kPermutationBatch || maxima->size() != count) {
      return fail("precision significance permutation batch exceeded its bounded shape");
    }
    for (const auto& vector : *maxima) {
      if (vector.size() != m) return fail(Traits::kMaxTWidth);
    }
    // Candidates are counted in parallel, and each task writes only its own row of counts.
    auto counted = parallel_indices(n, [&](uint64_t i) -> std::expected<void, Error> {
      uint32_t* row = counts.data() + i * m;
      for (const auto& vector : *maxima) {
        for (size_t l = 0; l < m; ++l) {
          // Only a strictly greater observed statistic is skipped, so a tie with the permutation
          // maximum counts as an exceedance.
          if (significance_statistic(lanes[l], observed[i][l]) > vector[l]) continue;
          // Checked before the increment so a count never wraps back to zero.
          if (row[l] == std::numeric_limits<uint32_t>::max()) {
            return fail("precision significance exceedance count overflowed u32");
          }
          ++row[l];
        }
      }
      return {};
    });
    if (!counted) return std::unexpected(counted.error());
    // The interrupt is polled once per batch, after that batch has been counted.
    if (interrupt_requested(interrupt)) return std::unexpected(Error::interrupted());
  }
  std::vector<BootstrapStability<S>> stability;
  // Bootstrap needs at least two repeats. It draws from the materialised signals and the
  // unpermuted target, choosing the f32, f64-from-f32 or f64 variant by profile at compile time.
  if (request.repeats >= 2) {
    auto drawn = [&] {
      if constexpr (Traits::kProfile == PrecisionProfile::Fp32) {
        return bootstrap_all_f32(signals, target, candidate_ids, lanes, request);
      } else if constexpr (Traits::kProfile == PrecisionProfile::Mixed) {
        return bootstrap_all_f64_from_f32(signals, target, candidate_ids, lanes, request);
      } else {
        return bootstrap_all_f64(signals, target, candidate_ids, lanes, request);
      }
    }();
    if (!drawn) return std::unexpected(drawn.error());
    stability = *std::move(drawn);
  }
  std::vector<PrecisionCandidateSignificance> results;
  results.reserve(n);
  // p = (count + 1) / (permutations + 1). For example, 999 permutations with 9 exceedances give 10
  // / 1000 = 0.01. With zero permutations the p-values stay NaN.
  const S denominator = static_cast<S>(permutations + 1);
  for (size_t i = 0; i < n; ++i) {
    std::vector<S> pvalues(m, std::numeric_limits<S>::quiet_NaN());
    if (permutations != 0) {
      for (size_t l = 0; l < m; ++l) {
        pvalues[l] = static_cast<S>(uint64_t{counts[i * m + l]} + 1) / denominator;
      }
    }
    std::vector<S> means, stds;
    // Without bootstrap, the means are the observed scores themselves and every std is zero.
    if (stability.empty()) {
      means.assign(observed[i].begin(), observed[i].end());
      stds.assign(m, S{0});
    } else {
      // stability[i] is taken to belong to candidate i, and its vectors are moved out.
      means = std::move(stability[i].means);
      stds = std::move(stability[i].stds);
    }
    results.push_back({CpuPrecisionValues(std::move(pvalues)), CpuPrecisionValues(std::move(means)),
                       CpuPrecisionValues(std::move(stds)), candidate_ids[i]});
  }
  return results;
}

// Converts the inputs to the profile's widths: observed rows at result width, one materialised
// signal per selected combo and the target at storage width. It then builds the null producer and
// hands everything to finish. The signals are used only by the bootstrap step.
template <typename Traits>
std::expected<std::vector<PrecisionCandidateSignificance>, Error> evaluate(
    const CpuPrecisionMatrix& matrix, std::span<const std::vector<uint32_t>> combos,
    std::span<const CpuPrecisionValues> observed, std::span<const uint64_t> candidate_ids,
    const NullFamily& family, std::span<const MetricKernel> lanes,
    const SignificanceRequest& request, NullFamilyMethod method) {
  using T = typename Traits::Storage;
  using S = typename Traits::Result;
  auto rows = [&] {
    if constexpr (std::is_same_v<S, float>) {
      return precision_observed_f32(observed);
    } else {
      return precision_observed_f64(observed);
    }
  }();
  if (!rows) return std::unexpected(rows.error());
  auto signals = [&] {
    if constexpr (std::is_same_v<T, float>) {
      return precision_continuous_signals_f32(matrix, combos);
    } else {
      return precision_continuous_signals_f64(matrix, combos);
    }
  }();
  if (!signals) return std::unexpected(signals.error());
  auto target = target_of<Traits>(matrix);
  if (!target) return std::unexpected(target.error());
  const MaximaBatch<S> producer =
      null_family_maxima<T, S>(matrix, family, *target, lanes, request, method);
  return finish<Traits>(*rows, candidate_ids, *signals, *target, lanes, request, producer);
}

// The profile whose storage and statistic widths are T and S.
template <typename T, typename S>
using TraitsOf = SignificanceTraits<std::is_same_v<T, double>   ? PrecisionProfile::Fp64
                                    : std::is_same_v<S, double> ? PrecisionProfile::Mixed
                                                                : PrecisionProfile::Fp32>;

// Views each observed row at width S without copying. It fails with text as soon as a row holds
// the other width. The views alias observed.
template <typename T, typename S>
auto observed_views(std::span<const CpuPrecisionValues> observed, std::string_view text)
    -> std::expected<std::vector<std::span<const S>>, Error> {
  std::vector<std::span<const S>> views;
  views.reserve(observed.size());
  for (const CpuPrecisionValues& row : observed) {
    const std::vector<S>* values = nullptr;
    if constexpr (std::is_same_v<S, float>) {
      values = row.f32();
    } else {
      values = row.f64();
    }
    if (values == nullptr) return fail(text);
    views.emplace_back(*values);
  }
  return views;
}

// Materialises each selected combo in parallel into its own slot and copies the values at width T.
// An error from any combo fails the whole call.
template <typename T>
std::expected<std::vector<std::vector<T>>, Error> signals_of(
    const CpuPrecisionMatrix& matrix, std::span<const std::vector<uint32_t>> combos,
    std::string_view wrong_width) {
  std::vector<std::vector<T>> signals(combos.size());
  auto built = parallel_indices(combos.size(), [&](uint64_t i) -> std::expected<void, Error> {
    auto values = materialize_precision_combo(matrix, combos[i]);
    if (!values) return std::unexpected(values.error());
    const std::vector<T>* typed = nullptr;
    if constexpr (std::is_same_v<T, float>) {
      typed = values->f32();
    } else {
      typed = values->f64();
    }
    if (typed == nullptr) return fail(wrong_width);
    signals[i] = *typed;
    return {};
  });
  if (!built) return std::unexpected(built.error());
  return signals;
}

}  // namespace

// MI bins are clamped to [2, 48] on Metal and [2, 96] elsewhere; for example, 200 bins on Metal
// becomes 48 and 0 becomes 2. Approximation is forced on for every backend except Core, where it
// follows the request.
SignificanceMiSettings significance_mi_settings(const SignificanceRequest& request) noexcept {
  const uint32_t most = request.backend_kind == static_cast<uint32_t>(BackendKind::Metal) ? 48 : 96;
  return {
      std::clamp<uint32_t>(request.mi_bins, 2, most),
      request.backend_kind != static_cast<uint32_t>(BackendKind::Core) || request.mi_approximate};
}

// Accepts a plan only if it validates, matches the matrix shape and the observed backend, has at
// least one descriptor, and has every chunk of kind 1. It then returns the plan's descriptor
// source for building the family.
std::expected<DescriptorBatchSource, Error> validate_precision_null_family(
    const CpuPrecisionMatrix& matrix, const CompiledPlan& plan,
    const SignificanceRequest& request) {
  if (auto ok = plan.validate(); !ok) return std::unexpected(ok.error());
  const KorvexLaunchProtocol& protocol = plan.protocol();
  if (protocol.n_samples != matrix.rows() || protocol.n_features != matrix.cols()) {
    return fail("precision significance null family does not match the CPU matrix");
  }
  if (protocol.backend_kind != request.backend_kind) {
    return fail("precision significance null family backend does not match the observed backend");
  }
  uint64_t descriptors = 0;
  for (const KorvexArityChunk& chunk : plan.chunks()) {
    // Saturating addition keeps overflowing descriptor counts from wrapping to zero and looking
    // empty.
    descriptors = saturating_add(descriptors, chunk.descriptor_count);
  }
  if (plan.chunks().empty() || descriptors == 0) {
    return fail("precision significance null family has no candidates");
  }
  for (const KorvexArityChunk& chunk : plan.chunks()) {
    if (chunk.kind != 1) return fail("precision significance null family must be continuous");
  }
  return plan.descriptor_batch_source();
}

// Checks the selected rows against each other, the matrix and the metric lanes. It then walks the
// family to make sure each selected combo is one of its members.
std::expected<void, Error> validate_precision_selected_oracles(
    uint32_t n_features, PrecisionProfile profile, std::span<const std::vector<uint32_t>> combos,
    std::span<const CpuPrecisionValues> observed, std::span<const uint64_t> candidate_ids,
    const NullFamily& family, size_t metric_count) {
  if (combos.size() != observed.size() || combos.size() != candidate_ids.size()) {
    return fail("precision significance combos, observed rows, and candidate ids differ in length");
  }
  if (combos.empty()) return {};
  if (metric_count == 0) return fail("precision significance selected rows require metrics");
  // Every profile except Fp32 must carry f64 observed values.
  const bool wide = profile != PrecisionProfile::Fp32;
  for (size_t i = 0; i < combos.size(); ++i) {
    if (combos[i].empty()) return fail("precision significance selected combo is empty");
    for (uint32_t f : combos[i]) {
      if (f >= n_features)
        return fail("precision significance selected combo exceeds matrix features");
    }
    if (observed[i].is_f64() != wide || observed[i].size() != metric_count) {
      return fail("precision significance observed oracle does not match the profile metric lane");
    }
  }
  // A set folds duplicate selections together. Matching uses the exact feature order, so {1, 2}
  // and {2, 1} are different keys.
  std::set<std::vector<uint32_t>> absent(combos.begin(), combos.end());
  std::vector<uint32_t> key;
  auto walked = family.for_each([&](std::span<const uint32_t> combo) -> std::expected<void, Error> {
    // Once every selection is found, later members are skipped without being copied into key.
    if (absent.empty()) return {};
    key.assign(combo.begin(), combo.end());
    absent.erase(key);
    return {};
  });
  if (!walked) return walked;
  if (!absent.empty()) {
    return fail("precision significance selected combo is absent from the null family");
  }
  return {};
}

// Observed rows for the Fp32 profile, which must all hold f32 values.
std::expected<std::vector<std::span<const float>>, Error> precision_observed_f32(
    std::span<const CpuPrecisionValues> observed) {
  return observed_views<float, float>(observed,
                                      "fp32 precision significance observed oracle is not f32");
}

// Observed rows for the Mixed and Fp64 profiles, which must all hold f64 values.
std::expected<std::vector<std::span<const double>>, Error> precision_observed_f64(
    std::span<const CpuPrecisionValues> observed) {
  return observed_views<double, double>(
      observed, "mixed/fp64 precision significance observed oracle is not f64");
}

// Materialised combo signals at f32 width, for the profiles that store f32.
std::expected<std::vector<std::vector<float>>, Error> precision_continuous_signals_f32(
    const CpuPrecisionMatrix& matrix, std::span<const std::vector<uint32_t>> combos) {
  return signals_of<float>(matrix, combos,
                           "f32 precision significance materialized an f64 interaction");
}

std::expected<std::vector<std::vector<double>>, Error> precision_continuous_signals_f64(
    const CpuPrecisionMatrix& matrix, std::span<const std::vector<uint32_t>> combos) {
  return signals_of<double>(matrix, combos,
                            "fp64 precision significance materialized an f32 interaction");
}

// A Mixed matrix is read with the Mixed texts; any other profile is read with the Fp32 texts.
std::expected<std::span<const float>, Error> significance_target_f32(
    const CpuPrecisionMatrix& matrix) {
  if (matrix.profile() == PrecisionProfile::Mixed) {
    return target_of<SignificanceTraits<PrecisionProfile::Mixed>>(matrix);
  }
  return target_of<SignificanceTraits<PrecisionProfile::Fp32>>(matrix);
}

std::expected<std::span<const double>, Error> significance_target_f64(
    const CpuPrecisionMatrix& matrix) {
  return target_of<SignificanceTraits<PrecisionProfile::Fp64>>(matrix);
}

// The matrix profile chooses the error text used when a single feature lies outside the resident
// columns.
std::expected<std::span<const float>, Error> build_precision_interaction_f32_into(
    const CpuPrecisionMatrix& matrix, std::span<const uint32_t> combo, std::vector<float>& buffer) {
  return interaction_into<float>(matrix, combo, buffer, single_outside_text(matrix.profile()));
}

std::expected<std::span<const double>, Error> build_precision_interaction_f64_into(
    const CpuPrecisionMatrix& matrix, std::span<const uint32_t> combo,
    std::vector<double>& buffer) {
  return interaction_into<double>(matrix, combo, buffer, single_outside_text(matrix.profile()));
}

std::vector<float> shuffle_f32(std::span<const float> target, uint64_t seed) {
  return shuffled(target, seed);
}

std::vector<double> shuffle_f64(std::span<const double> target, uint64_t seed) {
  return shuffled(target, seed);
}

// Scores one signal against the target for every lane, using the request's clamped MI settings and
// an optional prebuilt target context. It copies at most out.size() values, so a shorter result
// leaves the tail of out unchanged. std::get requires the result to hold a span of S.
template <PrecisionProfile P>
std::expected<void, Error> score_all_into(
    std::span<typename ProfileTraits<P>::Result> out,
    std::span<const typename ProfileTraits<P>::Storage> signal,
    std::span<const typename ProfileTraits<P>::Storage> target, std::span<const MetricKernel> lanes,
    const SignificanceRequest& request, PrecisionSignificanceScratch& scratch,
    const PrecisionTargetContext* context) {
  using S = typename ProfileTraits<P>::Result;
  const SignificanceMiSettings mi = significance_mi_settings(request);
  auto scored = score_precision_signal_metrics_into(P, signal, target, lanes, mi.bins,
                                                    mi.approximate, scratch.score, context);
  if (!scored) return std::unexpected(scored.error());
  const auto values = std::get<std::span<const S>>(*scored);
  std::copy_n(values.begin(), std::min(values.size(), out.size()), out.begin());
  return {};
}

// Explicit instantiations for the three profiles, so the wrappers below and other translation
// units can link against them.
#define KORVEX_SCORE_ALL(P)                                                            \
  template std::expected<void, Error> score_all_into<P>(                               \
      std::span<ProfileTraits<P>::Result>, std::span<const ProfileTraits<P>::Storage>, \
      std::span<const ProfileTraits<P>::Storage>, std::span<const MetricKernel>,       \
      const SignificanceRequest&, PrecisionSignificanceScratch&, const PrecisionTargetContext*);
KORVEX_SCORE_ALL(PrecisionProfile::Fp32)
KORVEX_SCORE_ALL(PrecisionProfile::Mixed)
KORVEX_SCORE_ALL(PrecisionProfile::Fp64)
#undef KORVEX_SCORE_ALL

std::expected<void, Error> score_all_f32_into(std::span<float> out, std::span<const float> signal,
                                              std::span<const float> target,
                                              std::span<const MetricKernel> lanes,
                                              const SignificanceRequest& request,
                                              PrecisionSignificanceScratch& scratch,
                                              const PrecisionTargetContext* context) {
  return score_all_into<PrecisionProfile::Fp32>(out, signal, target, lanes, request, scratch,
                                                context);
}

std::expected<void, Error> score_all_f64_from_f32_into(
    std::span<double> out, std::span<const float> signal, std::span<const float> target,
    std::span<const MetricKernel> lanes, const SignificanceRequest& request,
    PrecisionSignificanceScratch& scratch, const PrecisionTargetContext* context) {
  return score_all_into<PrecisionProfile::Mixed>(out, signal, target, lanes, request, scratch,
                                                 context);
}

std::expected<void, Error> score_all_f64_into(std::span<double> out, std::span<const double> signal,
                                              std::span<const double> target,
                                              std::span<const MetricKernel> lanes,
                                              const SignificanceRequest& request,
                                              PrecisionSignificanceScratch& scratch,
                                              const PrecisionTargetContext* context) {
  return score_all_into<PrecisionProfile::Fp64>(out, signal, target, lanes, request, scratch,
                                                context);
}

template <PrecisionProfile P>
std::expected<std::vector<typename ProfileTraits<P>::Result>, Error> family_maxima_against(
    const CpuPrecisionMatrix& matrix, const NullFamily& family,
    std::span<const typename ProfileTraits<P>::Storage> target, std::span<const MetricKernel> lanes,
    const SignificanceRequest& request, PrecisionSignificanceScratch& scratch,
    Interrupt* interrupt) {
  using Traits = SignificanceTraits<P>;
  using T = typename Traits::Storage;
  using S = typename Traits::Result;
  // The target context is built once per target and shared by every family member scored against
  // that target.
  const SignificanceMiSettings mi = significance_mi_settings(request);
  const uint32_t bins[] = {mi.bins};
  const PrecisionTargetContext context =
      PrecisionTargetContext::build(P, target, lanes, bins, mi.approximate);
  // The maxima start at negative infinity, and they stay there if the family yields no members.
  std::vector<S> maxima(lanes.size(), -std::numeric_limits<S>::infinity());
  std::vector<S> scores(lanes.size());
  // The scratch's interaction buffer is reused across members; single-feature combos never touch
  // it.
  std::vector<T>& buffer = scratch.score.width<T>().interaction;
  auto walked = family.for_each([&](std::span<const uint32_t> combo) -> std::expected<void, Error> {
    // The interrupt is polled before each member, so a long family walk can stop part way.
    if (interrupt_requested(interrupt)) return std::unexpected(Error::interrupted());
    auto signal = interaction_into<T>(matrix, combo, buffer, Traits::kSingleOutside);
    if (!signal) return std::unexpected(signal.error());
    if (auto ok = score_all_into<P>(scores, *signal, target, lanes, request, scratch, &context);
        !ok) {
      return ok;
    }
    fold_statistics<S>(lanes, scores, maxima);
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  return maxima;
}

// Instantiations for each profile, used by plain_null_family and any other caller.
#define KORVEX_FAMILY_MAXIMA_AGAINST(P)                                                          \
  template std::expected<std::vector<ProfileTraits<P>::Result>, Error> family_maxima_against<P>( \
      const CpuPrecisionMatrix&, const NullFamily&, std::span<const ProfileTraits<P>::Storage>,  \
      std::span<const MetricKernel>, const SignificanceRequest&, PrecisionSignificanceScratch&,  \
      Interrupt*);
KORVEX_FAMILY_MAXIMA_AGAINST(PrecisionProfile::Fp32)
KORVEX_FAMILY_MAXIMA_AGAINST(PrecisionProfile::Mixed)
KORVEX_FAMILY_MAXIMA_AGAINST(PrecisionProfile::Fp64)
#undef KORVEX_FAMILY_MAXIMA_AGAINST

template <typename T, typename S>
MaximaBatch<S> null_family_maxima(const CpuPrecisionMatrix& matrix, const NullFamily& family,
                                  std::span<const T> target, std::span<const MetricKernel> lanes,
                                  const SignificanceRequest& request, NullFamilyMethod method) {
  // Batches reuse each member's preparation while the target's finite pairs are every row
  // (a non-finite target value moves with each permutation) and positions fit the sort.
  if (method == NullFamilyMethod::Reuse && all_finite(target) &&
      matrix.rows() <= std::numeric_limits<uint32_t>::max()) {
    // The batched path receives only the seed and the resolved MI settings, not the whole request.
    return batched_null_family<T, S>(matrix, family, target, lanes, request.seed,
                                     significance_mi_settings(request));
  }
  // Otherwise each permutation rescores the whole family on its own shuffled target.
  return parallel_permutations<S>(
      plain_null_family<TraitsOf<T, S>>(matrix, family, target, lanes, request));
}

// The three storage and result pairings: (float, float) is Fp32, (float, double) is Mixed and
// (double, double) is Fp64.
#define KORVEX_NULL_FAMILY_MAXIMA(T, S)                                 \
  template MaximaBatch<S> null_family_maxima<T, S>(                     \
      const CpuPrecisionMatrix&, const NullFamily&, std::span<const T>, \
      std::span<const MetricKernel>, const SignificanceRequest&, NullFamilyMethod);
KORVEX_NULL_FAMILY_MAXIMA(float, float)
KORVEX_NULL_FAMILY_MAXIMA(float, double)
KORVEX_NULL_FAMILY_MAXIMA(double, double)
#undef KORVEX_NULL_FAMILY_MAXIMA

template <typename S>
MaximaBatch<S> parallel_permutations(PermutationMaxima<S> per_permutation) {
  // Runs permutations first through first + count - 1 in parallel. Each result is written to its
  // own slot, so the output keeps permutation order regardless of scheduling. Any failing
  // permutation fails the batch.
  return [per_permutation = std::move(per_permutation)](
             uint64_t first, uint32_t count) -> std::expected<std::vector<std::vector<S>>, Error> {
    std::vector<std::vector<S>> maxima(count);
    auto ran = parallel_indices(count, [&](uint64_t i) -> std::expected<void, Error> {
      auto vector = per_permutation(first + i);
      if (!vector) return std::unexpected(vector.error());
      maxima[i] = *std::move(vector);
      return {};
    });
    if (!ran) return std::unexpected(ran.error());
    return maxima;
  };
}

// Instantiations for both result widths.
template MaximaBatch<float> parallel_permutations<float>(PermutationMaxima<float>);
template MaximaBatch<double> parallel_permutations<double>(PermutationMaxima<double>);

// Finishes Fp32 results: f32 observed values, signals and target.
std::expected<std::vector<PrecisionCandidateSignificance>, Error> finish_precision_f32(
    std::span<const std::span<const float>> observed, std::span<const uint64_t> candidate_ids,
    std::span<const std::vector<float>> signals, std::span<const float> target,
    std::span<const MetricKernel> lanes, const SignificanceRequest& request,
    const MaximaBatch<float>& maxima) {
  return finish<SignificanceTraits<PrecisionProfile::Fp32>>(observed, candidate_ids, signals,
                                                            target, lanes, request, maxima);
}

// Finishes Mixed results: f64 observed values and maxima over f32 signals and target.
std::expected<std::vector<PrecisionCandidateSignificance>, Error> finish_precision_mixed(
    std::span<const std::span<const double>> observed, std::span<const uint64_t> candidate_ids,
    std::span<const std::vector<float>> signals, std::span<const float> target,
    std::span<const MetricKernel> lanes, const SignificanceRequest& request,
    const MaximaBatch<double>& maxima) {
  return finish<SignificanceTraits<PrecisionProfile::Mixed>>(observed, candidate_ids, signals,
                                                             target, lanes, request, maxima);
}

// Finishes Fp64 results: f64 observed values, signals, target and maxima.
std::expected<std::vector<PrecisionCandidateSignificance>, Error> finish_precision_f64(
    std::span<const std::span<const double>> observed, std::span<const uint64_t> candidate_ids,
    std::span<const std::vector<double>> signals, std::span<const double> target,
    std::span<const MetricKernel> lanes, const SignificanceRequest& request,
    const MaximaBatch<double>& maxima) {
  return finish<SignificanceTraits<PrecisionProfile::Fp64>>(observed, candidate_ids, signals,
                                                            target, lanes, request, maxima);
}

// The plan is validated first because the family is built from its descriptors. The selected
// oracles are checked next because that check walks the family. Only then is the work dispatched
// to the matrix profile.
std::expected<std::vector<PrecisionCandidateSignificance>, Error>
evaluate_precision_with_null_family(const CpuPrecisionMatrix& matrix,
                                    std::span<const std::vector<uint32_t>> combos,
                                    std::span<const CpuPrecisionValues> observed,
                                    std::span<const uint64_t> candidate_ids,
                                    const CompiledPlan& plan, std::span<const MetricKernel> lanes,
                                    const SignificanceRequest& request, NullFamilyMethod method) {
  auto batches = validate_precision_null_family(matrix, plan, request);
  if (!batches) return std::unexpected(batches.error());
  const NullFamily family(*std::move(batches));
  if (auto ok = validate_precision_selected_oracles(matrix.cols(), matrix.profile(), combos,
                                                    observed, candidate_ids, family, lanes.size());
      !ok) {
    return std::unexpected(ok.error());
  }
  return visit_profile(matrix.profile(), [&](auto traits) {
    return evaluate<SignificanceTraits<decltype(traits)::kProfile>>(
        matrix, combos, observed, candidate_ids, family, lanes, request, method);
  });
}

}  // namespace korvex::cpu
