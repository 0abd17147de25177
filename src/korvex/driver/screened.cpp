/*
 * Plans a continuous run, screening the higher orders when that applies. The unary features are
 * ordered and executed once during preparation. Each feature's scores are reduced to one strength,
 * and the resulting ranking picks the features that feed a higher-order plan. The unary table is
 * then kept, so execution later runs only the higher plan, into a window behind the unary rows of
 * a combined table. The code falls back to one direct complete plan when there are no higher
 * orders, when a graph is requested, or when the host memory estimate exceeds its budget. The GPU
 * budget check retraces this decision without running any payload.
 */
#include "korvex/driver/screened.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

#include "korvex/types/result.hpp"
#include "korvex/types/saturating.hpp"

namespace korvex::driver {

namespace {

std::unexpected<PyBoundaryError> invalid(std::string message) {
  return std::unexpected(PyBoundaryError::invalid_input(std::move(message)));
}

// Stable for any comparator, NaN-tolerant ones included: an element of the right half moves
// ahead only when it compares strictly before the left one.
template <typename T, typename Before>
void stable_merge_sort(std::vector<T>& values, Before before) {
  // This is a bottom-up merge: runs of `width` elements are merged pairwise into `scratch`, then
  // swapped back, with width doubling each pass. Five elements take passes of width 1, 2 and 4.
  std::vector<T> scratch(values.size());
  for (size_t width = 1; width < values.size(); width *= 2) {
    for (size_t lo = 0; lo < values.size(); lo += 2 * width) {
      const size_t mid = std::min(lo + width, values.size());
      const size_t hi = std::min(lo + 2 * width, values.size());
      size_t left = lo, right = mid, out = lo;
      while (left < mid && right < hi) {
        // The right element wins only when it is strictly before the left one, so equal or
        // incomparable pairs, NaN included, keep their input order.
        scratch[out++] = before(values[right], values[left]) ? values[right++] : values[left++];
      }
      while (left < mid) scratch[out++] = values[left++];
      while (right < hi) scratch[out++] = values[right++];
    }
    values.swap(scratch);
  }
}

template <typename Score>
std::expected<std::vector<FeatureStrength<Score>>, PyBoundaryError> strengths_of(
    const cpu::OwnedResultTableT<Score>& table, std::span<const uint32_t> unary_order,
    std::span<const uint32_t> metric_ids) {
  const auto& header = table.header();
  // The table must hold exactly one row per ordered unary feature and one score column per
  // requested metric.
  if (header.row_count != unary_order.size() || header.metric_count != metric_ids.size()) {
    return invalid("unary screening result shape does not match its plan");
  }
  const size_t m = metric_ids.size();
  const auto scores = table.scores();
  std::vector<FeatureStrength<Score>> out;
  out.reserve(unary_order.size());
  for (size_t i = 0; i < unary_order.size(); ++i) {
    std::optional<Score> strength;
    for (size_t j = 0; j < m; ++j) {
      const Score v = scores[i * m + j];
      // NaN scores are skipped. When every score of a row is NaN and m > 0, the strength stays
      // NaN; with no metrics at all it is 0.
      if (std::isnan(v)) continue;
      // Correlations count by magnitude, so a Pearson of -0.9 outranks a score of 0.5 with
      // strength 0.9.
      const bool correlation = metric_ids[j] == kMetricPearson || metric_ids[j] == kMetricSpearman;
      const Score value = correlation ? std::fabs(v) : v;
      // The strength is the largest remaining value across a row's metrics.
      if (!strength || value > *strength) strength = value;
    }
    const Score none = m == 0 ? Score{0} : std::numeric_limits<Score>::quiet_NaN();
    out.push_back({.feature = unary_order[i], .strength = strength.value_or(none)});
  }
  return out;
}

// Higher orders are screened only when they exist and at least two features feed them.
bool screens_higher_orders(const EngineConfig& config, size_t unary_features) noexcept {
  return config.max_comb_size >= 2 && config.top_features_for_higher_k >= 2 && unary_features >= 2;
}

// `include_unary` adds the unary rows to the plan, and `device_significance` is set only for
// complete plans meant to serve significance.
std::expected<PreparedContinuousExecution, PyBoundaryError> prepare_plan(
    const EngineConfig& config, uint64_t rows, uint32_t cols, std::span<const uint32_t> unary,
    std::span<const uint32_t> higher, bool include_unary, bool device_significance) {
  KORVEX_ASSIGN_OR_RETURN(
      PreparedContinuousExecution prepared,
      prepare_continuous_execution_for_feature_orders(config, rows, cols, unary, higher,
                                                      include_unary, device_significance));
  return prepared;
}

// A single complete plan covers the whole family, so the run's shape is read straight off it.
std::expected<PreparedContinuousRun, PyBoundaryError> direct_run(const EngineConfig& config,
                                                                 uint64_t rows, uint32_t cols,
                                                                 std::span<const uint32_t> unary,
                                                                 std::span<const uint32_t> higher) {
  KORVEX_ASSIGN_OR_RETURN(PreparedContinuousExecution complete,
                          prepare_plan(config, rows, cols, unary, higher, true, true));
  const uint64_t total_rows = complete.planned_rows;
  const uint32_t max_arity = complete.max_arity;
  const uint32_t metric_count = complete.metric_count;
  return PreparedContinuousRun{.complete_plan = std::move(complete),
                               .screened = std::nullopt,
                               .total_rows = total_rows,
                               .max_arity = max_arity,
                               .metric_count = metric_count};
}

// Copies every source row behind the destination's rows, ranked by destination position.
template <typename Score>
std::expected<void, PyBoundaryError> append_rows(KorvexResultTableT<Score>& dest,
                                                 const KorvexResultTableT<Score>& source) {
  // A narrower source is allowed: each of its combos is padded to the destination arity. With
  // destination arity 3, a unary combo [f] becomes [f, pad, pad].
  if (dest.max_arity < source.max_arity) {
    return invalid("source result arity exceeds destination arity");
  }
  if (dest.metric_count != source.metric_count) {
    return invalid("source and destination metric widths differ");
  }
  uint64_t end = 0;
  // The sum is checked in 64-bit before the capacity comparison, so a wrapped value cannot pass
  // that check.
  if (__builtin_add_overflow(dest.row_count, source.row_count, &end)) {
    return invalid("result row count overflows");
  }
  if (end > dest.capacity) return invalid("source rows exceed destination capacity");
  const uint64_t metrics = dest.metric_count;
  for (uint64_t i = 0; i < source.row_count; ++i) {
    const uint64_t r = dest.row_count + i;
    // Ranks are stored as u32, so no destination row position may exceed its maximum.
    if (r > std::numeric_limits<uint32_t>::max()) return invalid("result rank exceeds u32");
    int32_t* combo = dest.combos + r * dest.max_arity;
    std::fill(combo, combo + dest.max_arity, static_cast<int32_t>(kComboPad));
    const int32_t* source_combo = source.combos + i * source.max_arity;
    std::copy(source_combo, source_combo + source.max_arity, combo);
    std::copy(source.scores + i * metrics, source.scores + (i + 1) * metrics,
              dest.scores + r * metrics);
    // Rank is the row's position in the combined table, not its position in the source.
    dest.ranks[r] = static_cast<uint32_t>(r);
    dest.row_kinds[r] = source.row_kinds[i];
    dest.candidate_ids[r] = source.candidate_ids[i];
    dest.row_flags[r] = source.row_flags[i];
  }
  // Source flags are OR-ed in, so a flag raised by either part survives.
  dest.flags |= source.flags;
  // `row_count` is raised only after every row is copied, so an error midway leaves the committed
  // count unchanged.
  dest.row_count = end;
  return {};
}

// A table header over `rows` rows of `dest` starting at row `start`, with no rows yet.
template <typename Score>
std::expected<KorvexResultTableT<Score>, PyBoundaryError> result_window(
    const KorvexResultTableT<Score>& dest, uint64_t start, uint64_t rows) {
  uint64_t end = 0;
  if (__builtin_add_overflow(start, rows, &end)) return invalid("result row window overflows");
  if (end > dest.capacity) return invalid("result row window exceeds destination capacity");
  uint64_t combo_offset = 0;
  uint64_t metric_offset = 0;
  if (__builtin_mul_overflow(start, uint64_t{dest.max_arity}, &combo_offset)) {
    return invalid("result combo row window overflows");
  }
  if (__builtin_mul_overflow(start, uint64_t{dest.metric_count}, &metric_offset)) {
    return invalid("result metric row window overflows");
  }
  // The window starts as a copy of the header and is re-pointed at row `start`. With start 10,
  // arity 3 and 2 metrics, combos shift by 30 and scores by 20, while rank, kind, id and flag
  // arrays shift by 10.
  KorvexResultTableT<Score> window = dest;
  window.flags = 0;
  window.capacity = rows;
  window.row_count = 0;
  window.combos = dest.combos + combo_offset;
  window.scores = dest.scores + metric_offset;
  window.ranks = dest.ranks + start;
  window.row_kinds = dest.row_kinds + start;
  window.candidate_ids = dest.candidate_ids + start;
  window.row_flags = dest.row_flags + start;
  return window;
}

template <typename Score>
std::expected<cpu::PrecisionOwnedResultTable, PyBoundaryError> combine_at_width(
    CompiledContinuousBackend& backend, const cpu::OwnedResultTableT<Score>& unary,
    const PreparedContinuousExecution& higher, uint64_t total_rows, uint32_t max_arity,
    uint32_t metric_count) {
  // Capacity is the full screened total: the unary rows first, then room for every planned higher
  // row.
  auto combined = cpu::OwnedResultTableT<Score>::create(total_rows, max_arity, metric_count);
  KorvexResultTableT<Score>& dest = combined.header();
  // The unary rows occupy positions 0 through unary_rows - 1, so the higher window begins at
  // `start`.
  KORVEX_TRY(append_rows(dest, unary.header()));
  const uint64_t start = dest.row_count;
  KORVEX_ASSIGN_OR_RETURN(KorvexResultTableT<Score> window,
                          result_window(dest, start, higher.planned_rows));
  std::expected<LaunchSummary, PyBoundaryError> executed;
  // The backend entry point is chosen at compile time by score width.
  if constexpr (std::is_same_v<Score, float>) {
    executed = execute_prepared_fp32_into(backend, higher, window);
  } else {
    executed = execute_prepared_f64_into(backend, higher, window);
  }
  KORVEX_ASSIGN_OR_RETURN(const LaunchSummary summary, std::move(executed));
  // The reported count is bounded by the window before it is compared with the window's own row
  // count.
  if (summary.rows > window.capacity) {
    return invalid("backend exceeded result row window capacity");
  }
  dest.flags |= window.flags;
  if (window.row_count != summary.rows) {
    return invalid("backend result count differs from screened higher-order rows");
  }
  // The higher plan numbers its candidates from 0; offsetting them by the unary rows keeps
  // candidate ids unique across the table.
  if (auto committed = cpu::commit_appended_rows(dest, start, summary.rows, start); !committed) {
    return invalid(std::string(committed.error().message()));
  }
  return cpu::PrecisionOwnedResultTable(std::move(combined));
}

// The combined table shape: the row sum, the wider of the two arities, and the higher plan's
// metric width.
struct ScreenedShape {
  uint64_t total_rows;
  uint32_t max_arity;
  uint32_t metric_count;
};

// Total rows are the unary rows plus the higher plan's rows, rejected on overflow rather than
// wrapped.
std::expected<ScreenedShape, PyBoundaryError> screened_shape(
    uint64_t unary_rows, uint32_t unary_arity, const PreparedContinuousExecution& higher) {
  uint64_t total = 0;
  if (__builtin_add_overflow(unary_rows, higher.planned_rows, &total)) {
    return invalid("continuous result capacity overflow");
  }
  return ScreenedShape{.total_rows = total,
                       .max_arity = std::max(unary_arity, higher.max_arity),
                       .metric_count = higher.metric_count};
}

}  // namespace

// Only Core runs sort by feature before the higher order is picked; GPU runs keep their table
// order.
void PrecisionUnaryStrengths::sort_by_feature() {
  std::visit(
      [](auto& pairs) {
        std::stable_sort(pairs.begin(), pairs.end(),
                         [](const auto& a, const auto& b) { return a.feature < b.feature; });
      },
      pairs_);
}

std::vector<uint32_t> PrecisionUnaryStrengths::higher_feature_order(
    uint32_t n_features, uint64_t limit, uint32_t top, std::span<const uint32_t> seed_words) const {
  return std::visit(
      [&]<typename T>(const std::vector<FeatureStrength<T>>& pairs) {
        // The higher-order feature choice is delegated to `legacy_higher_feature_order` at the
        // strengths' score type.
        return legacy_higher_feature_order<T>(n_features, limit, top, seed_words, pairs);
      },
      pairs_);
}

// This consumes the strengths. The stable merge sort puts the strongest first, and equal strengths
// keep their earlier order.
std::vector<uint32_t> PrecisionUnaryStrengths::into_ranked_features() && {
  return std::visit(
      [](auto& pairs) {
        stable_merge_sort(pairs,
                          [](const auto& a, const auto& b) { return a.strength > b.strength; });
        std::vector<uint32_t> features;
        features.reserve(pairs.size());
        for (const auto& pair : pairs) features.push_back(pair.feature);
        return features;
      },
      pairs_);
}

// The table is unwrapped at its score width, and shape mismatches surface as errors from
// `strengths_of`.
std::expected<PrecisionUnaryStrengths, PyBoundaryError> unary_strengths_from_table(
    const cpu::PrecisionOwnedResultTable& table, std::span<const uint32_t> unary_order,
    std::span<const uint32_t> metric_ids) {
  return std::visit(
      [&](const auto& owned) -> std::expected<PrecisionUnaryStrengths, PyBoundaryError> {
        KORVEX_ASSIGN_OR_RETURN(auto pairs, strengths_of(owned, unary_order, metric_ids));
        return PrecisionUnaryStrengths(std::move(pairs));
      },
      table);
}

// Significance is requested by any permutation count, or by at least two repeats.
bool significance_requested(const EngineConfig& config) noexcept {
  return config.permutation_tests != 0 || config.num_repeats >= 2;
}

// All arithmetic saturates, so an oversized plan estimates at the u64 maximum and fails the budget
// instead of wrapping.
uint64_t screened_host_memory_estimate(const EngineConfig& config, uint64_t unary_rows,
                                       uint64_t total_rows, uint32_t max_arity,
                                       uint32_t metric_count,
                                       const PreparedContinuousExecution& higher) {
  const auto add = [](uint64_t a, uint64_t b) { return saturating_add(a, b); };
  const auto mul = [](uint64_t a, uint64_t b) { return saturating_mul(a, b); };
  // For example, 3 metrics with f64 results give 24 score bytes per row, and with fp32 results 12.
  const uint64_t score_bytes = mul(metric_count, profile_has_f64_results(config.precision) ? 8 : 4);
  uint64_t candidate_words = 0;
  // Candidate words are counted only when significance is requested: the unary rows plus arity
  // times combinations for each higher chunk.
  if (significance_requested(config)) {
    candidate_words = unary_rows;
    for (const KorvexArityChunk& chunk : higher.plan.chunks()) {
      candidate_words = add(candidate_words, mul(chunk.arity, chunk.combination_count));
    }
  }
  const uint64_t descriptor_bytes = mul(4, higher.plan.descriptors().size());
  // With 24 score bytes and max_arity 2, each table row estimates 24 + 8 + 20 = 52 bytes.
  const uint64_t table_bytes = mul(total_rows, add(add(score_bytes, mul(4, max_arity)), 20));
  const uint64_t unary_bytes = mul(unary_rows, add(score_bytes, 24));
  return add(add(add(table_bytes, descriptor_bytes), unary_bytes), mul(4, candidate_words));
}

std::expected<PreparedContinuousRun, PyBoundaryError> prepare_screened_continuous_execution(
    const EngineConfig& config, uint64_t rows, uint32_t cols, CompiledContinuousBackend& backend) {
  const std::vector<uint32_t> seed = config.effective_planning_seed_words();
  const uint32_t n = config.effective_feature_candidate_count(cols);
  // Zero candidate features produce a run with neither plan; execution then returns an empty
  // table.
  if (n == 0) {
    return PreparedContinuousRun{.complete_plan = std::nullopt,
                                 .screened = std::nullopt,
                                 .total_rows = 0,
                                 .max_arity = 1,
                                 .metric_count = static_cast<uint32_t>(config.metric_ids.size())};
  }
  const std::vector<uint32_t> unary =
      legacy_unary_feature_order(n, config.max_combinations_per_k, seed);
  // Without higher orders to screen, the unary features alone form the direct plan.
  if (!screens_higher_orders(config, unary.size())) {
    return direct_run(config, rows, cols, unary, {});
  }

  KORVEX_ASSIGN_OR_RETURN(const PreparedContinuousExecution unary_plan,
                          prepare_plan(config, rows, cols, unary, {}, true, false));
  // The unary payload really executes here, during preparation, on the resident backend.
  KORVEX_ASSIGN_OR_RETURN(cpu::PrecisionOwnedResultTable unary_table,
                          execute_prepared_continuous(backend, unary_plan));
  KORVEX_ASSIGN_OR_RETURN(PrecisionUnaryStrengths strengths,
                          unary_strengths_from_table(unary_table, unary, config.metric_ids));
  if (backend_kind(backend) == BackendKind::Core) strengths.sort_by_feature();
  const std::vector<uint32_t> higher = strengths.higher_feature_order(
      n, config.max_combinations_per_k, config.top_features_for_higher_k, seed);
  // A graph request discards the unary table and plans unary and higher together as one complete
  // family.
  if (config.graph_requested) return direct_run(config, rows, cols, unary, higher);

  KORVEX_ASSIGN_OR_RETURN(PreparedContinuousExecution higher_plan,
                          prepare_plan(config, rows, cols, {}, higher, false, false));
  std::optional<ScreenedContinuousExecution> screened(ScreenedContinuousExecution{
      .higher = std::move(higher_plan), .unary_table = std::move(unary_table)});
  const cpu::ResultTableView unary_view = cpu::result_table_view(screened->unary_table);
  const uint64_t unary_rows = unary_view.row_count;
  KORVEX_ASSIGN_OR_RETURN(const ScreenedShape shape,
                          screened_shape(unary_rows, unary_view.max_arity, screened->higher));
  // When the estimate is over budget, the screened state is dropped and a direct plan is built
  // over the same unary and higher features.
  if (screened_host_memory_estimate(config, unary_rows, shape.total_rows, shape.max_arity,
                                    shape.metric_count,
                                    screened->higher) > kContinuousHostBudgetBytes) {
    // Released before the complete plan materialises its descriptors.
    screened.reset();
    return direct_run(config, rows, cols, unary, higher);
  }

  PreparedContinuousRun run{.complete_plan = std::nullopt,
                            .screened = std::nullopt,
                            .total_rows = shape.total_rows,
                            .max_arity = shape.max_arity,
                            .metric_count = shape.metric_count};
  // The complete plan is built only when significance will evaluate it; otherwise the run carries
  // only the screened part.
  if (significance_requested(config)) {
    KORVEX_ASSIGN_OR_RETURN(run.complete_plan,
                            prepare_plan(config, rows, cols, unary, higher, true, true));
  }
  run.screened = std::move(screened);
  return run;
}

std::expected<void, PyBoundaryError> check_gpu_plan_budget(const EngineConfig& config,
                                                           uint64_t rows, uint32_t cols) {
  const std::vector<uint32_t> seed = config.effective_planning_seed_words();
  const uint32_t n = config.effective_feature_candidate_count(cols);
  // With no features, nothing is planned and nothing is checked.
  if (n == 0) return {};
  const std::vector<uint32_t> unary =
      legacy_unary_feature_order(n, config.max_combinations_per_k, seed);
  if (!screens_higher_orders(config, unary.size())) {
    // Without higher orders, the only check is preparing the direct plan that the run itself would
    // build.
    KORVEX_TRY(prepare_plan(config, rows, cols, unary, {}, true, true));
    return {};
  }
  KORVEX_ASSIGN_OR_RETURN(const PreparedContinuousExecution unary_plan,
                          prepare_plan(config, rows, cols, unary, {}, true, false));
  // No strengths exist before the payload runs, so the first unary features stand in for
  // the strongest ones.
  const auto leading =
      std::span(unary).first(std::min<size_t>(config.top_features_for_higher_k, unary.size()));
  if (config.graph_requested) {
    KORVEX_TRY(prepare_plan(config, rows, cols, unary, leading, true, true));
    return {};
  }
  KORVEX_ASSIGN_OR_RETURN(const PreparedContinuousExecution higher_plan,
                          prepare_plan(config, rows, cols, {}, leading, false, false));
  const uint64_t footprint = continuous_staged_device_footprint_bytes(unary_plan, higher_plan);
  // The plans carry the budget in bytes, saturated so that an unlimited one never fails.
  if (unary_plan.device_budget_bytes && *unary_plan.device_budget_bytes < footprint) {
    return std::unexpected(OrchestratorError::unsupported(
        "continuous plan device footprint exceeds budget.vram_budget_mb"));
  }
  KORVEX_ASSIGN_OR_RETURN(
      const ScreenedShape shape,
      screened_shape(unary_plan.planned_rows, unary_plan.max_arity, higher_plan));
  // When significance is requested or the host fallback would trigger, the complete plan is
  // prepared as it would be at build time, so a failure there surfaces before any upload.
  if (significance_requested(config) ||
      screened_host_memory_estimate(config, unary_plan.planned_rows, shape.total_rows,
                                    shape.max_arity, shape.metric_count,
                                    higher_plan) > kContinuousHostBudgetBytes) {
    KORVEX_TRY(prepare_plan(config, rows, cols, unary, leading, true, true));
  }
  return {};
}

std::expected<cpu::PrecisionOwnedResultTable, PyBoundaryError> combine_screened_results(
    CompiledContinuousBackend& backend, const ScreenedContinuousExecution& screened,
    uint64_t total_rows, uint32_t max_arity, uint32_t metric_count) {
  // The unary table's score type fixes the width of the combined table.
  return std::visit(
      [&](const auto& unary) {
        return combine_at_width(backend, unary, screened.higher, total_rows, max_arity,
                                metric_count);
      },
      screened.unary_table);
}

}  // namespace korvex::driver
