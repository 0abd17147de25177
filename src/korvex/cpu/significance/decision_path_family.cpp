/*
 * Tests the significance of candidates from a feature matrix widened with decision-path membership
 * columns. Validation comes first. The observed expanded matrix is built from the base prefix
 * columns plus one membership column per observed path, and the selected candidates' signals are
 * read from it. Each permutation shuffles the target and can rediscover paths on the chosen source
 * columns against it. It then builds a new expanded matrix, replans the unary order, and takes
 * maxima from either a unary-only family or the adaptive screened search. The prefix columns are
 * computed once and shared read-only by every permutation. Each thread keeps a PermutationScratch
 * for the two search kinds.
 */
#include "korvex/cpu/significance/decision_path_family.hpp"

#include <oneapi/tbb/enumerable_thread_specific.h>

#include <algorithm>
#include <limits>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <variant>

#include "korvex/cpu/profile.hpp"
#include "korvex/cpu/significance/adaptive.hpp"
#include "korvex/cpu/significance/parallel.hpp"
#include "korvex/cpu/significance/streams.hpp"
#include "korvex/plan/python_random.hpp"
#include "korvex/types/interrupt.hpp"
#include "korvex/types/result.hpp"

namespace korvex::cpu {

namespace {

using Error = OrchestratorError;

std::unexpected<Error> invalid(std::string_view message) {
  return std::unexpected(Error::invalid_plan(message));
}

template <PrecisionProfile P>
using StorageOf = typename ProfileTraits<P>::Storage;
template <PrecisionProfile P>
using ResultOf = typename ProfileTraits<P>::Result;

template <typename T>
constexpr std::string_view membership_width_text() {
  if constexpr (std::is_same_v<T, float>) {
    return "f32 expanded decision-path membership received f64 storage";
  } else {
    return "fp64 expanded decision-path membership received f32 storage";
  }
}

template <typename T>
constexpr std::string_view null_columns_text() {
  if constexpr (std::is_same_v<T, float>) {
    return "expanded decision-path null has f64 resident columns";
  } else {
    return "fp64 expanded decision-path null has f32 resident columns";
  }
}

// The first `prefix` columns of the row-major features (rows x cols), column-major: what
// membership and discovery read, the same under every permutation.
template <typename T>
std::vector<T> prefix_columns(std::span<const T> features, uint64_t rows, uint32_t cols,
                              uint32_t prefix) {
  std::vector<T> out(rows * prefix);
  for (uint64_t r = 0; r < rows; ++r) {
    const T* row = features.data() + r * cols;
    for (uint32_t c = 0; c < prefix; ++c) out[c * rows + r] = row[c];
  }
  return out;
}

// The prefix columns followed by one membership column per path (node features index the
// prefix), over `target`.
template <typename T>
std::expected<CpuPrecisionMatrix, Error> expanded_matrix(
    PrecisionProfile profile, std::vector<T> target, std::span<const PrecisionDecisionPath> paths,
    std::span<const T> prefix, uint64_t rows, uint32_t prefix_count, bool parallel) {
  // The largest number of T elements whose byte size still fits in size_t.
  constexpr uint64_t kMostCells = std::numeric_limits<size_t>::max() / sizeof(T);
  // The expanded width is the prefix columns plus one column per path; with no paths it is just
  // the prefix.
  const uint64_t width = uint64_t{prefix_count} + paths.size();
  uint64_t cells = 0;
  // The GCC/Clang overflow builtin catches a product that would wrap before the size bound is
  // compared.
  if (__builtin_mul_overflow(rows, width, &cells) || cells > kMostCells) {
    return invalid("expanded decision-path matrix exceeds host address space");
  }
  uint64_t base = 0;
  if (__builtin_mul_overflow(rows, uint64_t{prefix_count}, &base) || base > kMostCells) {
    return invalid("expanded decision-path base matrix exceeds host address space");
  }
  // The matrix constructors take a u32 column count.
  if (width > std::numeric_limits<uint32_t>::max()) {
    return invalid("expanded decision-path column count exceeds u32");
  }
  std::vector<CpuPrecisionValues> memberships(paths.size());
  // Each path fills only its own membership slot, so running the paths in parallel writes to
  // disjoint entries.
  const auto member = [&](uint64_t p) -> std::expected<void, Error> {
    KORVEX_ASSIGN_OR_RETURN(
        memberships[p],
        path_membership_precision(profile, PrecisionValuesView(prefix), rows, paths[p].nodes));
    return {};
  };
  // The observed build runs membership in parallel; builds inside a permutation task pass false
  // and run serially.
  if (parallel) {
    KORVEX_TRY(parallel_indices(paths.size(), member));
  } else {
    for (size_t p = 0; p < paths.size(); ++p) KORVEX_TRY(member(p));
  }
  std::vector<const T*> path_columns;
  path_columns.reserve(paths.size());
  for (const CpuPrecisionValues& values : memberships) {
    const std::vector<T>* typed = nullptr;
    if constexpr (std::is_same_v<T, float>) {
      typed = values.f32();
    } else {
      typed = values.f64();
    }
    // Each membership column must come back in the storage width T with exactly `rows` values
    // before its raw pointer is kept.
    if (typed == nullptr || typed->size() != rows) return invalid(membership_width_text<T>());
    path_columns.push_back(typed->data());
  }
  // Interleaves the data back into row-major order: row r holds the prefix values followed by each
  // path's membership. With prefix 2 and one path, a row reads [x0, x1, m0].
  std::vector<T> features(cells);
  for (uint64_t r = 0; r < rows; ++r) {
    T* row = features.data() + r * width;
    for (uint32_t c = 0; c < prefix_count; ++c) row[c] = prefix[c * rows + r];
    for (size_t p = 0; p < path_columns.size(); ++p) row[prefix_count + p] = path_columns[p][r];
  }
  // The target vector moves into the matrix along with the features.
  if constexpr (std::is_same_v<T, float>) {
    return CpuPrecisionMatrix::from_row_major_f32(profile, rows, static_cast<uint32_t>(width),
                                                  std::move(features), std::move(target));
  } else {
    return CpuPrecisionMatrix::from_row_major_f64(profile, rows, static_cast<uint32_t>(width),
                                                  std::move(features), std::move(target));
  }
}

// Checks the source shape and the prefix before extracting the prefix columns and expanding them.
template <typename T>
std::expected<CpuPrecisionMatrix, Error> build_expanded(
    PrecisionProfile profile, std::span<const T> target,
    std::span<const PrecisionDecisionPath> paths, std::span<const T> features, uint64_t rows,
    uint32_t cols, uint32_t prefix, bool parallel) {
  uint64_t cells = 0;
  // The builtin catches a rows*cols product that would wrap before it is compared with the feature
  // length.
  if (__builtin_mul_overflow(rows, uint64_t{cols}, &cells)) {
    return invalid("expanded decision-path source shape exceeds host address space");
  }
  if (features.size() != cells || target.size() != rows) {
    return invalid("expanded decision-path source input does not match the declared shape");
  }
  if (prefix > cols) {
    return invalid("expanded decision-path base candidate prefix is outside the source matrix");
  }
  // The target is copied because the matrix takes ownership of its own vector.
  const std::vector<T> columns = prefix_columns(features, rows, cols, prefix);
  return expanded_matrix<T>(profile, std::vector<T>(target.begin(), target.end()), paths, columns,
                            rows, prefix, parallel);
}

// Tells whether a scalar holds the f64 alternative, used to match gains and thresholds to the
// profile's widths.
bool holds_f64(const PrecisionScalar& value) {
  return std::holds_alternative<double>(value);
}

// The checks of the CPU evaluation, in order.
std::expected<void, Error> validate_expanded_decision_path_request(
    PrecisionProfile profile, PrecisionValuesView features, PrecisionValuesView target,
    uint64_t rows, uint32_t cols, std::span<const PrecisionDecisionPath> paths,
    std::span<const std::vector<uint32_t>> combos, std::span<const CpuPrecisionValues> observed,
    std::span<const uint64_t> candidate_ids, size_t metric_count,
    const ExpandedDecisionPathRequest& family) {
  // Reads the length of whichever span width the view holds.
  const auto length = [](const PrecisionValuesView& view) {
    return std::visit([](auto values) { return values.size(); }, view);
  };
  if (rows == 0) return invalid("expanded decision-path significance requires at least one row");
  uint64_t cells = 0;
  if (__builtin_mul_overflow(rows, uint64_t{cols}, &cells)) {
    return invalid("expanded decision-path source shape exceeds host address space");
  }
  if (length(features) != cells || length(target) != rows) {
    return invalid("expanded decision-path source input does not match the declared shape");
  }
  const uint32_t prefix = family.candidate_prefix;
  // A zero prefix is rejected, unlike build_expanded, which allows any prefix up to cols.
  if (prefix == 0 || prefix > cols) {
    return invalid("expanded decision-path base candidate prefix is outside the source matrix");
  }
  if (family.arity == 0 || family.limit == 0) {
    return invalid("expanded decision-path continuous planner requires non-zero arity and limit");
  }
  // Marks each source as seen, so a repeat or a source beyond the prefix fails on first sight.
  std::vector<bool> is_source(prefix, false);
  for (const uint32_t source : family.sources) {
    if (source >= prefix || is_source[source]) {
      return invalid("expanded decision-path discovery feature is invalid or duplicated");
    }
    is_source[source] = true;
  }
  // n is the width of the observed expanded matrix, which is also the candidate count the observed
  // run planned over.
  const uint64_t n = uint64_t{prefix} + paths.size();
  if (n > std::numeric_limits<uint32_t>::max()) {
    return invalid("expanded decision-path observed column count exceeds u32");
  }
  // Only fp64 stores f64; mixed and fp64 both score in f64. Path gains must match the result
  // width, node thresholds the storage width, and every node must test a prefix feature.
  const bool wide_storage = profile == PrecisionProfile::Fp64;
  const bool wide_result = profile != PrecisionProfile::Fp32;
  for (const PrecisionDecisionPath& path : paths) {
    const bool fits = !path.nodes.empty() && holds_f64(path.gain) == wide_result &&
                      std::ranges::all_of(path.nodes, [&](const PrecisionPathNode& node) {
                        return node.feature < prefix && holds_f64(node.threshold) == wide_storage;
                      });
    if (!fits) {
      return invalid("expanded decision-path observed path does not match the profile/base prefix");
    }
  }
  if (combos.size() != observed.size() || combos.size() != candidate_ids.size()) {
    return invalid(
        "expanded decision-path selected combos, observed metrics, and candidate ids differ in "
        "length");
  }
  // Selected rows with no metric lanes are rejected, while an empty selection passes.
  if (!combos.empty() && metric_count == 0) {
    return invalid("expanded decision-path selected rows require metrics");
  }
  // A set built from the ids shrinks only when some id repeats.
  if (std::unordered_set<uint64_t>(candidate_ids.begin(), candidate_ids.end()).size() !=
      candidate_ids.size()) {
    return invalid("expanded decision-path selected candidate ids must be unique");
  }
  // The family the observed run planned over its expanded matrix.
  const std::vector<uint32_t> unary =
      legacy_unary_feature_order(static_cast<uint32_t>(n), family.limit, family.seed_words);
  // Higher orders exist only when arity is not 1, the shortlist size exceeds 1 and there are at
  // least two unary features. This mirrors the fallback taken under each permutation.
  const bool higher = family.arity != 1 && family.top > 1 && unary.size() > 1;
  std::vector<bool> in_unary(n, false);
  for (const uint32_t u : unary) in_unary[u] = true;
  const uint64_t widest = std::min<uint64_t>(family.arity, n);
  std::vector<uint32_t> sorted;
  for (size_t i = 0; i < combos.size(); ++i) {
    const std::vector<uint32_t>& combo = combos[i];
    sorted.assign(combo.begin(), combo.end());
    std::ranges::sort(sorted);
    // The sorted copy exposes duplicates and the largest index. Combo {3,3} fails on the adjacent
    // pair, and an index >= n fails on the last element.
    if (combo.empty() || combo.size() > widest || sorted.back() >= n ||
        std::ranges::adjacent_find(sorted) != sorted.end()) {
      return invalid(
          "expanded decision-path selected combo is outside the observed continuous family");
    }
    // A unary must appear in the replanned unary order. A higher combo is only checked to have
    // higher orders planned at all.
    if (combo.size() == 1 && !in_unary[combo[0]]) {
      return invalid("expanded decision-path selected unary is absent from the observed plan");
    }
    if (combo.size() > 1 && !higher) {
      return invalid(
          "expanded decision-path selected higher-order combo is absent from the observed plan");
    }
    // Each observed oracle must be in the result width and hold one value per metric.
    if (observed[i].is_f64() != wide_result || observed[i].size() != metric_count) {
      return invalid(
          "expanded decision-path observed metric oracle does not match the profile result lane");
    }
  }
  const auto is_f64 = [](const PrecisionValuesView& view) {
    return std::holds_alternative<std::span<const double>>(view);
  };
  // Checked last; it also ensures that the later std::get on these views finds the profile's
  // storage width.
  if (is_f64(features) != wide_storage || is_f64(target) != wide_storage) {
    return invalid(
        "expanded decision-path input dtype does not match the requested precision profile");
  }
  return {};
}

// One pool task's buffers, reused for every permutation it runs.
struct PermutationScratch {
  // `adaptive` serves the screened higher-order search and `unary` serves the unary-only family; a
  // permutation uses one or the other.
  explicit PermutationScratch(PrecisionProfile profile) : adaptive(profile), unary(profile) {}
  AdaptiveSearchScratch adaptive;
  PrecisionSignificanceScratch unary;
};

template <PrecisionProfile P>
std::expected<std::vector<PrecisionCandidateSignificance>, Error> evaluate_at(
    std::span<const StorageOf<P>> features, std::span<const StorageOf<P>> target, uint64_t rows,
    uint32_t cols, std::span<const PrecisionDecisionPath> observed_paths,
    std::span<const std::vector<uint32_t>> combos, std::span<const CpuPrecisionValues> observed,
    std::span<const uint64_t> candidate_ids, std::span<const MetricKernel> lanes,
    const SignificanceRequest& request, const ExpandedDecisionPathRequest& family) {
  using T = StorageOf<P>;
  using S = ResultOf<P>;
  constexpr bool kF32 = std::is_same_v<T, float>;
  const uint32_t prefix = family.candidate_prefix;
  // Extracted once and reused both for the observed matrix and for every permutation's rebuild.
  const std::vector<T> columns = prefix_columns(features, rows, cols, prefix);

  // The observed matrix uses the observed paths and the unpermuted target.
  KORVEX_ASSIGN_OR_RETURN(const CpuPrecisionMatrix matrix,
                          expanded_matrix<T>(P, std::vector<T>(target.begin(), target.end()),
                                             observed_paths, columns, rows, prefix, true));
  const ResidentStorage<T>* storage = matrix.storage<T>();
  if (storage == nullptr) {
    return invalid(
        "expanded decision-path significance storage dtype does not match the requested precision "
        "profile");
  }
  std::vector<std::span<const S>> observed_rows;
  std::vector<std::vector<T>> signals;
  if constexpr (std::is_same_v<S, float>) {
    KORVEX_ASSIGN_OR_RETURN(observed_rows, precision_observed_f32(observed));
  } else {
    KORVEX_ASSIGN_OR_RETURN(observed_rows, precision_observed_f64(observed));
  }
  if constexpr (kF32) {
    KORVEX_ASSIGN_OR_RETURN(signals, precision_continuous_signals_f32(matrix, combos));
  } else {
    KORVEX_ASSIGN_OR_RETURN(signals, precision_continuous_signals_f64(matrix, combos));
  }

  // Discovery reads the source columns under every permutation; copied once.
  const std::span<const uint32_t> sources = family.sources;
  // Paths are rediscovered only when there are permutations, sources and a non-zero path limit.
  // Otherwise each permutation's expanded matrix holds only the prefix columns.
  const bool discovers =
      request.permutations != 0 && !sources.empty() && family.settings.max_paths != 0;
  std::vector<T> source_columns;
  if (discovers) {
    uint64_t cells = 0;
    if (__builtin_mul_overflow(rows, uint64_t{sources.size()}, &cells) ||
        cells > std::numeric_limits<size_t>::max() / sizeof(T)) {
      return invalid("expanded decision-path discovery selection exceeds host address space");
    }
    source_columns.reserve(cells);
    for (const uint32_t source : sources) {
      // Source columns are copied into one block in `sources` order, so discovery's feature i is
      // sources[i].
      const auto column = columns.begin() + static_cast<ptrdiff_t>(source * rows);
      source_columns.insert(source_columns.end(), column, column + static_cast<ptrdiff_t>(rows));
    }
  }

  tbb::enumerable_thread_specific<PermutationScratch> scratch([] { return PermutationScratch(P); });
  Interrupt* const interrupt = Interrupt::current();
  const PermutationMaxima<S> per_permutation =
      [&](uint64_t k) -> std::expected<std::vector<S>, Error> {
    std::vector<T> shuffled;
    if constexpr (kF32) {
      // The seed depends on k only, so a permutation's shuffle is the same whichever thread runs
      // it.
      shuffled = shuffle_f32(target, permutation_seed(request.seed, k));
    } else {
      shuffled = shuffle_f64(target, permutation_seed(request.seed, k));
    }
    std::vector<PrecisionDecisionPath> paths;
    if (discovers) {
      KORVEX_ASSIGN_OR_RETURN(
          paths, find_decision_paths_precision(
                     P, PrecisionValuesView(std::span<const T>(source_columns)), rows,
                     static_cast<uint32_t>(sources.size()),
                     PrecisionValuesView(std::span<const T>(shuffled)), family.settings));
      // Discovery numbers features within the source block; this maps them back to prefix indices.
      // With sources {4,7}, node feature 1 becomes 7, and an index past the source count is an
      // error.
      for (PrecisionDecisionPath& path : paths) {
        for (PrecisionPathNode& node : path.nodes) {
          if (node.feature >= sources.size()) {
            return invalid("expanded decision-path discovery returned an out-of-range feature");
          }
          node.feature = sources[node.feature];
        }
      }
    }
    // The shuffled target moves into the new matrix, and membership runs serially inside this
    // task.
    KORVEX_ASSIGN_OR_RETURN(
        const CpuPrecisionMatrix expanded,
        expanded_matrix<T>(P, std::move(shuffled), paths, columns, rows, prefix, false));
    const ResidentStorage<T>* resident = expanded.storage<T>();
    if (resident == nullptr) return invalid(null_columns_text<T>());
    // The permuted target is read back from the matrix because `shuffled` was moved into it.
    const std::span<const T> permuted(resident->target);
    // The family re-planned over this permutation's columns, as the observed run planned its own.
    std::vector<uint32_t> unary =
        legacy_unary_feature_order(expanded.cols(), family.limit, family.seed_words);
    PermutationScratch& local = scratch.local();
    // Without higher orders, each unary feature becomes a one-member combination and the maxima
    // come from that plain family.
    if (family.top < 2 || family.arity < 2 || unary.size() < 2) {
      std::vector<std::vector<uint32_t>> members;
      members.reserve(unary.size());
      for (const uint32_t u : unary) members.push_back({u});
      return family_maxima_against<P>(expanded,
                                      NullFamily(std::span<const std::vector<uint32_t>>(members)),
                                      permuted, lanes, request, local.unary, interrupt);
    }
    // candidate_count is the whole expanded width, so path columns can be shortlisted alongside
    // prefix columns.
    const AdaptiveSearchRequest search{.unary_features = std::move(unary),
                                       .seed_words = family.seed_words,
                                       .limit = family.limit,
                                       .candidate_count = expanded.cols(),
                                       .arity = family.arity,
                                       .top = family.top};
    if constexpr (P == PrecisionProfile::Fp32) {
      return adaptive_precision_maxima_f32(expanded, permuted, lanes, request, search,
                                           local.adaptive, interrupt);
    } else if constexpr (P == PrecisionProfile::Mixed) {
      return adaptive_precision_maxima_mixed(expanded, permuted, lanes, request, search,
                                             local.adaptive, interrupt);
    } else {
      return adaptive_precision_maxima_f64(expanded, permuted, lanes, request, search,
                                           local.adaptive, interrupt);
    }
  };
  const MaximaBatch<S> maxima = parallel_permutations<S>(per_permutation);
  // The finishing step reads the unpermuted target from the observed matrix.
  const std::span<const T> observed_target(storage->target);
  if constexpr (P == PrecisionProfile::Fp32) {
    return finish_precision_f32(observed_rows, candidate_ids, signals, observed_target, lanes,
                                request, maxima);
  } else if constexpr (P == PrecisionProfile::Mixed) {
    return finish_precision_mixed(observed_rows, candidate_ids, signals, observed_target, lanes,
                                  request, maxima);
  } else {
    return finish_precision_f64(observed_rows, candidate_ids, signals, observed_target, lanes,
                                request, maxima);
  }
}

}  // namespace

std::expected<CpuPrecisionMatrix, OrchestratorError>
build_expanded_decision_path_matrix_f32_with_parallelism(
    PrecisionProfile profile, std::span<const float> target,
    std::span<const PrecisionDecisionPath> paths, std::span<const float> features, uint64_t rows,
    uint32_t cols, uint32_t candidate_prefix, bool parallel) {
  // Unlike the f64 builder, the caller chooses the profile here, since both fp32 and mixed use f32
  // storage.
  return build_expanded<float>(profile, target, paths, features, rows, cols, candidate_prefix,
                               parallel);
}

std::expected<CpuPrecisionMatrix, OrchestratorError>
build_expanded_decision_path_matrix_f64_with_parallelism(
    std::span<const double> target, std::span<const PrecisionDecisionPath> paths,
    std::span<const double> features, uint64_t rows, uint32_t cols, uint32_t candidate_prefix,
    bool parallel) {
  // Fixed to Fp64, the only profile with f64 storage.
  return build_expanded<double>(PrecisionProfile::Fp64, target, paths, features, rows, cols,
                                candidate_prefix, parallel);
}

std::expected<std::vector<PrecisionCandidateSignificance>, OrchestratorError>
evaluate_precision_expanded_decision_path_family(
    PrecisionProfile profile, PrecisionValuesView features, PrecisionValuesView target,
    uint64_t rows, uint32_t cols, std::span<const PrecisionDecisionPath> observed_paths,
    std::span<const std::vector<uint32_t>> combos, std::span<const CpuPrecisionValues> observed,
    std::span<const uint64_t> candidate_ids, std::span<const MetricKernel> lanes,
    const SignificanceRequest& request, const ExpandedDecisionPathRequest& family) {
  KORVEX_TRY(validate_expanded_decision_path_request(profile, features, target, rows, cols,
                                                     observed_paths, combos, observed,
                                                     candidate_ids, lanes.size(), family));
  // An empty selection returns an empty result before any matrix is built or any permutation runs.
  if (combos.empty()) return std::vector<PrecisionCandidateSignificance>{};
  // visit_profile supplies the profile's traits at compile time, so evaluate_at is instantiated
  // with that profile's storage and result widths.
  return visit_profile(profile, [&](auto traits) {
    constexpr PrecisionProfile P = decltype(traits)::kProfile;
    using T = StorageOf<P>;
    return evaluate_at<P>(std::get<std::span<const T>>(features),
                          std::get<std::span<const T>>(target), rows, cols, observed_paths, combos,
                          observed, candidate_ids, lanes, request, family);
  });
}

}  // namespace korvex::cpu
