/*
 * Widens a continuous input with lag, difference and rolling-window columns computed from a ranked
 * subset of its candidate features. prepare_time_series_run takes the candidate prefix, limits how
 * many columns may be generated, picks source features from a single-feature analysis, and calls
 * expand_time_series_precision. That function copies the sources column-major, plans the generated
 * features and assembles the widened row-major matrix block by block. The returned config makes
 * every widened column a candidate, and time_series_column_names labels the prefix columns
 * followed by the generated ones.
 */
#include "korvex/driver/families/time_series.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "korvex/driver/families/generated.hpp"
#include "korvex/driver/run_state.hpp"
#include "korvex/driver/screened.hpp"
#include "korvex/plan/python_random.hpp"
#include "korvex/types/huge_pages.hpp"
#include "korvex/types/interrupt.hpp"
#include "korvex/types/result.hpp"

namespace korvex::driver {

namespace {

std::unexpected<PyBoundaryError> invalid(std::string message) {
  return std::unexpected(PyBoundaryError::invalid_input(std::move(message)));
}

bool is_rolling(TimeSeriesKind kind) noexcept {
  // This relies on the kind order Lag, Delta, Velocity, Acceleration, RollMean, RollStd, RollSum,
  // the same order the label suffixes are indexed by.
  return kind >= TimeSeriesKind::RollMean;
}

// Every generated column in generation order, the first `room` kept; `source` holds the
// position in the source list until the caller maps it.
std::vector<TimeSeriesFeature> plan_features(uint64_t rows, size_t source_count,
                                             std::span<const uint32_t> lags,
                                             std::span<const uint32_t> windows, bool velocity,
                                             uint64_t room) {
  std::vector<TimeSeriesFeature> out;
  const auto push = [&](TimeSeriesKind kind, uint32_t param, uint32_t source) {
    if (out.size() < room) out.push_back({.kind = kind, .param = param, .source = source});
  };
  // Generation order is per source, its lags first and then its windows; once `room` columns
  // exist, the later pushes are dropped. Example: rows = 10, lags {0, 3, 12}, windows {1, 5},
  // velocity on gives 7 columns per source: Lag, Delta, Velocity and Acceleration for lag 3 (6 <
  // 10), then the three rolling columns for window 5.
  for (uint32_t s = 0; s < source_count && out.size() < room; ++s) {
    for (const uint32_t e : lags) {
      // A lag of 0 or of at least `rows` would give a column with no value of its own, so it is
      // skipped.
      if (e == 0 || e >= rows) continue;
      push(TimeSeriesKind::Lag, e, s);
      if (!velocity) continue;
      push(TimeSeriesKind::Delta, e, s);
      push(TimeSeriesKind::Velocity, e, s);
      // Acceleration reaches back 2e rows, so it needs more than 2e rows to have any value.
      if (2 * uint64_t{e} < rows) push(TimeSeriesKind::Acceleration, e, s);
    }
    for (const uint32_t w : windows) {
      // A window must hold at least two values and fit inside the rows.
      if (w < 2 || w > rows) continue;
      push(TimeSeriesKind::RollMean, w, s);
      push(TimeSeriesKind::RollStd, w, s);
      push(TimeSeriesKind::RollSum, w, s);
    }
  }
  return out;
}

// Rows [r0, r1) of a lag-family column, written from out[0]; rows before the lag (twice the
// lag for Acceleration) are NaN.
template <typename T>
void emit_lag_rows(TimeSeriesKind kind, uint32_t lag, std::span<const T> x, size_t r0, size_t r1,
                   T* out) {
  const size_t e = lag;
  // First is the first row with enough history, clamped into the block. For lag 3 over block [0,
  // 2048), rows 0 to 2 are NaN; a later block has no NaN rows.
  const size_t first = std::clamp(kind == TimeSeriesKind::Acceleration ? 2 * e : e, r0, r1);
  std::fill(out, out + (first - r0), std::numeric_limits<T>::quiet_NaN());
  out -= r0;
  switch (kind) {
    case TimeSeriesKind::Lag:
      for (size_t r = first; r < r1; ++r) out[r] = x[r - e];
      break;
    case TimeSeriesKind::Delta:
      for (size_t r = first; r < r1; ++r) out[r] = x[r] - x[r - e];
      break;
    case TimeSeriesKind::Velocity: {
      const T divisor = static_cast<T>(lag);
      for (size_t r = first; r < r1; ++r) out[r] = (x[r] - x[r - e]) / divisor;
      break;
    }
    case TimeSeriesKind::Acceleration: {
      const T divisor = static_cast<T>(uint64_t{lag} * lag);
      for (size_t r = first; r < r1; ++r)
        out[r] = (x[r] - T{2} * x[r - e] + x[r - 2 * e]) / divisor;
      break;
    }
    default:
      break;
  }
}

// The running sums of one window, carried from one block of rows to the next.
template <typename Acc>
struct RollingSums {
  // Sum and sum of squares of the finite values in the current window.
  Acc s1 = 0;
  Acc s2 = 0;
  size_t non_finite = 0;  // values of the window that are NaN or infinite
};

// Rows [r0, r1) of the rolling mean, standard deviation and sum of one window, with
// incremental sums in `Acc`. Null outputs are not kept.
template <typename T, typename Acc>
void emit_rolling_rows(uint32_t window, std::span<const T> x, size_t r0, size_t r1,
                       RollingSums<Acc>& sums, std::array<T*, 3> out) {
  constexpr T kNaN = std::numeric_limits<T>::quiet_NaN();
  const size_t w = window;
  const Acc width = static_cast<Acc>(window);
  // Local copies of the running sums, written back at the end so the next block continues the same
  // window.
  auto [s1, s2, non_finite] = sums;
  for (size_t r = r0; r < r1; ++r) {
    const Acc entering = x[r];
    if (std::isfinite(entering)) {
      s1 += entering;
      s2 += entering * entering;
    } else {
      ++non_finite;
    }
    // A value leaves once the window is full: with w = 3, x[0] leaves at r = 3.
    if (r >= w) {
      const Acc leaving = x[r - w];
      if (std::isfinite(leaving)) {
        s1 -= leaving;
        s2 -= leaving * leaving;
      } else {
        --non_finite;
      }
    }
    if (!std::isfinite(s1) || !std::isfinite(s2)) {
      // An overflowed running sum would stay infinite (or NaN) after its value left the
      // window; the window's own sums are taken afresh instead.
      s1 = 0;
      s2 = 0;
      // The window covers rows max(0, r + 1 - w) through r; for w = 5 and r = 2 that is rows 0 to
      // 2.
      for (size_t i = r + 1 - std::min(r + 1, w); i <= r; ++i) {
        const Acc v = x[i];
        if (std::isfinite(v)) {
          s1 += v;
          s2 += v * v;
        }
      }
    }
    T mean = kNaN, sd = kNaN, sum = kNaN;
    // Values appear only once the window is full and all of its values are finite; with w = 3,
    // rows 0 and 1 stay NaN.
    if (r + 1 >= w && non_finite == 0) {
      const Acc m = s1 / width;
      // Population variance, E[x²] minus the squared mean, divided by the window width.
      const Acc variance = s2 / width - m * m;
      mean = static_cast<T>(m);
      // Cancellation can leave a small negative variance: it is zero.
      if (std::isfinite(variance)) sd = static_cast<T>(std::sqrt(std::max(variance, Acc{0})));
      sum = static_cast<T>(s1);
    }
    const size_t i = r - r0;
    // A slot is null when `room` cut that rolling kind out of the plan.
    if (out[0] != nullptr) out[0][i] = mean;
    if (out[1] != nullptr) out[1][i] = sd;
    if (out[2] != nullptr) out[2][i] = sum;
  }
  sums = {s1, s2, non_finite};
}

// Consecutive records of one source and parameter: one lag family or one rolling family.
struct Family {
  // Index of the family's first record, which is also its first scratch column.
  size_t first;
  size_t count;
  uint32_t source;  // position in the source list
  uint32_t param;
  bool rolling;
};

// Groups adjacent records that share source, parameter and lag-or-rolling kind; two different lags
// of the same source become separate families.
std::vector<Family> families_of(std::span<const TimeSeriesFeature> features) {
  std::vector<Family> out;
  for (size_t i = 0; i < features.size(); ++i) {
    const TimeSeriesFeature& f = features[i];
    if (!out.empty()) {
      Family& last = out.back();
      if (last.source == f.source && last.param == f.param && last.rolling == is_rolling(f.kind)) {
        ++last.count;
        continue;
      }
    }
    out.push_back({.first = i,
                   .count = 1,
                   .source = f.source,
                   .param = f.param,
                   .rolling = is_rolling(f.kind)});
  }
  return out;
}

// Generated values are produced for a block of rows at a time, into a scratch that stays in
// cache, and each widened row is then written once, front to back.
constexpr size_t kScratchBytes = size_t{4} << 20;
// Block rows are clamped to [16, 2048] no matter how many columns are generated.
constexpr size_t kMaxBlockRows = 2048;
constexpr size_t kMinBlockRows = 16;
constexpr size_t kTileRows = 16;

template <typename T, typename Acc>
std::expected<std::vector<T>, PyBoundaryError> assemble_widened(
    const std::vector<T>& input, std::span<const T> sources, uint64_t rows, uint32_t cols,
    uint32_t prefix, std::span<const TimeSeriesFeature> features, uint64_t width) {
  const size_t n = rows;
  const size_t kept = features.size();
  // Rows per block let the scratch fit in about 4 MiB: 100 float columns give 10485 rows, clamped
  // to 2048; 100000 double columns give 5 rows, raised to 16.
  const size_t block = std::clamp(kScratchBytes / std::max<size_t>(1, kept * sizeof(T)),
                                  kMinBlockRows, kMaxBlockRows);
  // One cache line more than the block, so that a row's values across the columns do not all
  // fall into the same cache set.
  const size_t stride = block + 64 / sizeof(T);
  const std::vector<Family> families = families_of(features);
  // One set of running sums per family, kept across blocks; lag families leave theirs unused.
  std::vector<RollingSums<Acc>> sums(families.size());
  std::vector<T> scratch(kept * stride);
  std::vector<T> out;
  out.reserve(n * width);
  // The hint comes after reserve and before resize, so it applies to the allocation before resize
  // writes to its pages.
  prefer_huge_pages(out.data(), n * width * sizeof(T));
  out.resize(n * width);
  Interrupt* const interrupt = Interrupt::current();
  // Blocks must run in row order, because the rolling sums carry from each block into the next.
  for (size_t r0 = 0; r0 < n; r0 += block) {
    if (interrupt_requested(interrupt)) return std::unexpected(OrchestratorError::interrupted());
    const size_t r1 = std::min(n, r0 + block);
    for (size_t fi = 0; fi < families.size(); ++fi) {
      const Family& family = families[fi];
      // Family.source is a position in the column-major selection here, not an input column index.
      const std::span<const T> x = sources.subspan(family.source * n, n);
      T* const column = scratch.data() + family.first * stride;
      if (!family.rolling) {
        for (size_t j = 0; j < family.count; ++j) {
          emit_lag_rows(features[family.first + j].kind, family.param, x, r0, r1,
                        column + j * stride);
        }
        continue;
      }
      std::array<T*, 3> slots{};
      for (size_t j = 0; j < family.count; ++j) {
        const auto kind = static_cast<uint32_t>(features[family.first + j].kind);
        // A rolling record's kind picks its output slot: RollMean, RollStd and RollSum fill slots
        // 0, 1 and 2.
        slots[kind - static_cast<uint32_t>(TimeSeriesKind::RollMean)] = column + j * stride;
      }
      emit_rolling_rows<T, Acc>(family.param, x, r0, r1, sums[fi], slots);
    }
    // Tiles of rows small enough that their widened lines stay in the first-level cache.
    for (size_t t0 = r0; t0 < r1; t0 += kTileRows) {
      const size_t tile = std::min(kTileRows, r1 - t0);
      for (size_t i = 0; i < tile; ++i) {
        // Each widened row starts with the input row's first `prefix` columns.
        std::copy_n(input.data() + (t0 + i) * cols, prefix, out.data() + (t0 + i) * width);
      }
      for (size_t c = 0; c < kept; ++c) {
        const T* generated = scratch.data() + c * stride + (t0 - r0);
        T* cell = out.data() + t0 * width + prefix + c;
        // Transposes one scratch column into the tile's rows, at its column past the prefix.
        for (size_t i = 0; i < tile; ++i) cell[i * width] = generated[i];
      }
    }
  }
  return out;
}

}  // namespace

std::expected<ColumnSelection, PyBoundaryError> column_major_feature_selection_precision(
    const OwnedNumericInput& input, uint64_t rows, uint32_t cols,
    std::span<const uint32_t> sources) {
  // Each source must be an input column index.
  for (const uint32_t source : sources) {
    if (source >= cols) return invalid("generated-family source feature is out of range");
  }
  uint64_t total = 0;
  // The total is bounded by the size of double, the widest storage, so the check holds for either
  // element type.
  if (__builtin_mul_overflow(uint64_t{sources.size()}, rows, &total) ||
      total > std::numeric_limits<size_t>::max() / sizeof(double)) {
    return invalid("generated-family source selection exceeds host address space");
  }
  return std::visit(
      [&]<typename T>(
          const NumericValues<T>& values) -> std::expected<ColumnSelection, PyBoundaryError> {
        // The features must hold at least `rows` full rows of `cols` values before any source is
        // read.
        if (!sources.empty() && values.features.size() / cols < rows) {
          return invalid("generated-family source feature is out of range");
        }
        std::vector<T> out;
        out.reserve(total);
        prefer_huge_pages(out.data(), total * sizeof(T));
        out.resize(total);
        // One pass over the input rows, however many sources.
        for (uint64_t r = 0; r < rows; ++r) {
          const T* row = values.features.data() + r * cols;
          // Source i's values take the contiguous range [i * rows, (i + 1) * rows).
          for (size_t i = 0; i < sources.size(); ++i) out[i * rows + r] = row[sources[i]];
        }
        return ColumnSelection(std::move(out));
      },
      input.values);
}

std::expected<std::vector<uint32_t>, PyBoundaryError> select_generated_source_features_precision(
    const EngineConfig& config, uint64_t rows, uint32_t cols, const OwnedNumericInput& input,
    uint32_t k) {
  const uint32_t candidates = config.effective_feature_candidate_count(cols);
  // No sources are chosen when k is zero or there are no candidate columns.
  if (k == 0 || candidates == 0) return std::vector<uint32_t>{};
  const std::vector<uint32_t> unary = legacy_unary_feature_order(
      candidates, config.max_combinations_per_k, config.effective_planning_seed_words());
  if (unary.empty()) return std::vector<uint32_t>{};
  // A single-feature run with no repeats, permutations or graph, used only to rank the candidates
  // by strength.
  EngineConfig unary_config = config;
  unary_config.max_comb_size = 1;
  unary_config.num_repeats = 1;
  unary_config.permutation_tests = 0;
  unary_config.graph_requested = false;
  KORVEX_ASSIGN_OR_RETURN(
      const ContinuousReportRecord record,
      analyze_continuous_input_once(std::move(unary_config), input, rows, cols));
  KORVEX_ASSIGN_OR_RETURN(PrecisionUnaryStrengths strengths,
                          unary_strengths_from_table(record.table, unary, config.metric_ids));
  if (record.backend_kind == BackendKind::Core) strengths.sort_by_feature();
  std::vector<uint32_t> ranked = std::move(strengths).into_ranked_features();
  // Keeps at most the k strongest.
  ranked.resize(std::min<size_t>(k, ranked.size()));
  return ranked;
}

uint64_t time_series_generation_room(uint64_t rows, uint32_t prefix,
                                     uint64_t max_time_series_candidates) noexcept {
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  // Room is the smallest of three limits: the columns that fit the address space per row after the
  // prefix, the configured maximum, and what fits u32 after the prefix. With rows = 0 the address
  // limit is unbounded.
  const uint64_t per_row = rows == 0 ? max : max / rows;
  const uint64_t address = per_row > prefix ? per_row - prefix : 0;
  const uint64_t columns = uint64_t{std::numeric_limits<uint32_t>::max()} - prefix;
  return std::min({address, max_time_series_candidates, columns});
}

std::expected<TimeSeriesExpansion, PyBoundaryError> expand_time_series_precision(
    PrecisionProfile profile, OwnedNumericInput input, uint64_t rows, uint32_t cols,
    uint32_t prefix, std::span<const uint32_t> sources, std::span<const uint32_t> lags,
    std::span<const uint32_t> windows, bool velocity, uint64_t room) {
  // Sources must lie inside the candidate prefix, so each generated column draws on a searched
  // feature.
  for (const uint32_t source : sources) {
    if (source >= prefix) {
      return invalid("time-series source feature is outside the candidate prefix");
    }
  }
  KORVEX_ASSIGN_OR_RETURN(ColumnSelection selection,
                          column_major_feature_selection_precision(input, rows, cols, sources));
  KORVEX_TRY(validate_shape(rows, cols, input.feature_count(), input.target_count()));
  if (prefix > cols) return invalid("time-series candidate prefix exceeds the input columns");
  const bool wants_f64 = profile == PrecisionProfile::Fp64;
  if (std::holds_alternative<std::vector<double>>(selection) != wants_f64 ||
      input.is_f64() != wants_f64) {
    return std::unexpected(OrchestratorError::invalid_plan(
        "time-series storage dtype does not match the requested precision profile"));
  }
  // `local` indexes the column-major selection by position; `features` names the inputs.
  const std::vector<TimeSeriesFeature> local =
      plan_features(rows, sources.size(), lags, windows, velocity, room);
  std::vector<TimeSeriesFeature> features = local;
  // Maps each list position to its input column, for the labels and the returned features.
  for (TimeSeriesFeature& f : features) f.source = sources[f.source];
  uint64_t width = 0;
  uint64_t cells = 0;
  // Width and cell count are checked against the address space before any allocation.
  if (__builtin_add_overflow(uint64_t{prefix}, uint64_t{features.size()}, &width) ||
      __builtin_mul_overflow(rows, width, &cells) ||
      cells > std::numeric_limits<size_t>::max() / sizeof(double)) {
    return invalid("time-series expanded matrix exceeds host address space");
  }
  return std::visit(
      [&]<typename T>(
          NumericValues<T>& values) -> std::expected<TimeSeriesExpansion, PyBoundaryError> {
        const auto& columns = std::get<std::vector<T>>(selection);
        // Mixed keeps f32 columns but accumulates its rolling sums in f64.
        std::expected<std::vector<T>, PyBoundaryError> widened;
        // Fp32 accumulates in float; every other profile accumulates in double, whatever the
        // storage width.
        if (profile == PrecisionProfile::Fp32) {
          widened =
              assemble_widened<T, T>(values.features, columns, rows, cols, prefix, local, width);
        } else {
          widened = assemble_widened<T, double>(values.features, columns, rows, cols, prefix, local,
                                                width);
        }
        if (!widened) return std::unexpected(std::move(widened).error());
        NumericValues<T> out{.features = std::move(*widened), .target = std::move(values.target)};
        // The input's features are released once the widened copy exists; the target moves into
        // the result.
        values.features = {};
        return TimeSeriesExpansion{.input = OwnedNumericInput{std::move(out)},
                                   .features = std::move(features)};
      },
      input.values);
}

std::expected<TimeSeriesRun, PyBoundaryError> prepare_time_series_run(
    EngineConfig config, OwnedNumericInput input, uint64_t rows, uint32_t cols,
    std::span<const uint32_t> lags, std::span<const uint32_t> windows, bool velocity) {
  KORVEX_TRY(validate_shape(rows, cols, input.feature_count(), input.target_count()));
  const uint32_t prefix = config.effective_feature_candidate_count(cols);
  // Without a candidate prefix, the input and config are returned unchanged and nothing is
  // generated.
  if (prefix == 0) {
    return TimeSeriesRun{.config = std::move(config),
                         .input = std::move(input),
                         .cols = cols,
                         .prefix = 0,
                         .features = {}};
  }
  const uint64_t room =
      time_series_generation_room(rows, prefix, config.max_time_series_candidates);
  std::vector<uint32_t> sources;
  // With no room, the source list stays empty and the expansion keeps only the first `prefix`
  // columns.
  if (room != 0) {
    KORVEX_ASSIGN_OR_RETURN(
        sources, select_generated_source_features_precision(config, rows, cols, input,
                                                            config.top_k_features_for_time_series));
  }
  KORVEX_ASSIGN_OR_RETURN(
      TimeSeriesExpansion expansion,
      expand_time_series_precision(config.precision, std::move(input), rows, cols, prefix, sources,
                                   lags, windows, velocity, room));
  // The widened matrix is the candidate set: its generated columns are all searched.
  config.max_feature_candidate = EngineConfig{}.max_feature_candidate;
  const uint64_t widened_cols = prefix + uint64_t{expansion.features.size()};
  return TimeSeriesRun{.config = std::move(config),
                       .input = std::move(expansion.input),
                       .cols = widened_cols,
                       .prefix = prefix,
                       .features = std::move(expansion.features)};
}

std::string feature_label(std::span<const std::string> base_names, const TimeSeriesFeature& f) {
  static constexpr std::array<const char*, 7> kSuffixes = {
      "_lag", "_delta", "_velocity", "_acceleration", "_rollmean", "_rollstd", "_rollsum"};
  // A source beyond the given names is called "feature"; source "price", RollMean, window 5 gives
  // "price_rollmean5".
  std::string label = f.source < base_names.size() ? base_names[f.source] : "feature";
  label += kSuffixes[static_cast<uint32_t>(f.kind)];
  label += std::to_string(f.param);
  return label;
}

std::vector<std::string> time_series_column_names(std::span<const std::string> base_names,
                                                  uint32_t prefix,
                                                  std::span<const TimeSeriesFeature> features) {
  // Only the first min(prefix, names) base names are kept, matching the prefix columns of the
  // widened matrix.
  std::vector<std::string> names(base_names.begin(),
                                 base_names.begin() + std::min<size_t>(prefix, base_names.size()));
  std::vector<std::string> labels;
  labels.reserve(features.size());
  for (const TimeSeriesFeature& f : features) labels.push_back(feature_label(base_names, f));
  append_unique_generated_names(names, labels);
  return names;
}

}  // namespace korvex::driver
