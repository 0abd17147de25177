#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "korvex/plan/config.hpp"
#include "korvex/types/boundary_error.hpp"
#include "korvex/types/numeric_input.hpp"
#include "korvex/types/vocabulary.hpp"

namespace korvex::driver {

enum class TimeSeriesKind : uint32_t {
  Lag = 0,
  Delta = 1,
  Velocity = 2,
  Acceleration = 3,
  RollMean = 4,
  RollStd = 5,
  RollSum = 6,
};

// One generated column: `param` is the lag (Lag to Acceleration) or the window length.
struct TimeSeriesFeature {
  TimeSeriesKind kind = TimeSeriesKind::Lag;
  uint32_t param = 0;
  uint32_t source = 0;  // feature index in the input matrix
  friend bool operator==(const TimeSeriesFeature&, const TimeSeriesFeature&) = default;
};

// The source columns, column-major (source i's rows at i * rows), at the input's width.
using ColumnSelection = std::variant<std::vector<float>, std::vector<double>>;

// Copies the `sources` columns out of the row-major input.
std::expected<ColumnSelection, PyBoundaryError> column_major_feature_selection_precision(
    const OwnedNumericInput& input, uint64_t rows, uint32_t cols,
    std::span<const uint32_t> sources);

// Up to `k` source features among the first `effective_feature_candidate_count(cols)`,
// strongest first, from a unary-only run of the same configuration on a copy of the input.
std::expected<std::vector<uint32_t>, PyBoundaryError> select_generated_source_features_precision(
    const EngineConfig& config, uint64_t rows, uint32_t cols, const OwnedNumericInput& input,
    uint32_t k);

// How many generated columns fit: rows x columns within the machine word, the column count
// within u32, and `max_time_series_candidates`.
uint64_t time_series_generation_room(uint64_t rows, uint32_t prefix,
                                     uint64_t max_time_series_candidates) noexcept;

struct TimeSeriesExpansion {
  OwnedNumericInput input;  // rows x (prefix + features.size()), row-major; the target moved in
  std::vector<TimeSeriesFeature> features;  // the kept generated columns, in column order
};

// Widens the input: its first `prefix` columns, then the generated columns of every source in
// selection order (its lags, then its windows), the first `room` of them kept.
std::expected<TimeSeriesExpansion, PyBoundaryError> expand_time_series_precision(
    PrecisionProfile profile, OwnedNumericInput input, uint64_t rows, uint32_t cols,
    uint32_t prefix, std::span<const uint32_t> sources, std::span<const uint32_t> lags,
    std::span<const uint32_t> windows, bool velocity, uint64_t room);

// What the continuous path runs on: the widened input, or the unchanged one when the
// configuration leaves no candidate prefix.
struct TimeSeriesRun {
  EngineConfig config;
  OwnedNumericInput input;
  uint64_t cols = 0;  // prefix + generated columns; the caller checks it fits u32
  uint32_t prefix = 0;
  std::vector<TimeSeriesFeature> features;
};

// Shape check, source selection and expansion; the input is consumed.
std::expected<TimeSeriesRun, PyBoundaryError> prepare_time_series_run(
    EngineConfig config, OwnedNumericInput input, uint64_t rows, uint32_t cols,
    std::span<const uint32_t> lags, std::span<const uint32_t> windows, bool velocity);

// The source's base name ("feature" past the given names), the kind's suffix, the parameter.
std::string feature_label(std::span<const std::string> base_names, const TimeSeriesFeature& f);

// The first min(prefix, base names) base names, then one unique label per generated column.
std::vector<std::string> time_series_column_names(std::span<const std::string> base_names,
                                                  uint32_t prefix,
                                                  std::span<const TimeSeriesFeature> features);

}  // namespace korvex::driver
