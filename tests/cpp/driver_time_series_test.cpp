/*
 * Tests time-series feature generation: expand_time_series_precision appends lag, delta, velocity,
 * acceleration and rolling mean, deviation and sum columns for chosen source features after the
 * candidate prefix of a row-major input, at the profile's storage width. Values are checked
 * against reference, which recomputes each definition directly in f64, including how NaN and
 * infinity propagate and how windows span the row blocks of a long series. Further tests cover the
 * room left for generated columns, their names, the choice of source features by metric strength,
 * and prepare_time_series_run, which picks sources, expands the input and rewrites the config for
 * the widened run.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "driver_fixtures.hpp"
#include "korvex/driver/families/time_series.hpp"

namespace korvex::driver {
namespace {

using K = TimeSeriesKind;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A one-target input of `cols` columns given column by column, at the profile's width.
OwnedNumericInput columns_input(PrecisionProfile profile,
                                const std::vector<std::vector<double>>& columns) {
  // The row count comes from the first column and every column is read for that many rows. Values
  // go row-major, one row's columns side by side, and the target is the row index so it is finite
  // everywhere. For Mixed and Fp32 everything is narrowed to float.
  const size_t n = columns.front().size();
  NumericValues<double> v;
  for (size_t r = 0; r < n; ++r) {
    for (const auto& c : columns) v.features.push_back(c[r]);
    v.target.push_back(static_cast<double>(r));
  }
  if (profile == PrecisionProfile::Fp64) return OwnedNumericInput{std::move(v)};
  NumericValues<float> f;
  f.features.assign(v.features.begin(), v.features.end());
  f.target.assign(v.target.begin(), v.target.end());
  return OwnedNumericInput{std::move(f)};
}

// Copies the feature matrix out as doubles whatever its storage width, so every profile is
// compared the same way.
std::vector<double> widened_as_f64(const OwnedNumericInput& input) {
  return std::visit(
      [](const auto& v) { return std::vector<double>(v.features.begin(), v.features.end()); },
      input.values);
}

// The definition, re-summing every window in f64: equal to the incremental sums within
// rounding on these small, well-scaled series.
double reference(const TimeSeriesFeature& f, const std::vector<double>& x, size_t r) {
  // param is the lag for the difference kinds and the window length for the rolling kinds.
  const size_t p = f.param;
  switch (f.kind) {
    case K::Lag:
      // Rows before the first full lag are NaN; a non-finite input passes through the arithmetic
      // as IEEE rules give.
      return r >= p ? x[r - p] : kNaN;
    case K::Delta:
      return r >= p ? x[r] - x[r - p] : kNaN;
    case K::Velocity:
      return r >= p ? (x[r] - x[r - p]) / p : kNaN;
    case K::Acceleration:
      // For a = {1, 4, 2, ...} with p = 1 at row 2: (2 − 2·4 + 1) / 1 = −5; it needs 2p earlier
      // rows.
      return r >= 2 * p ? (x[r] - 2 * x[r - p] + x[r - 2 * p]) / (p * p) : kNaN;
    default:
      break;
  }
  // A window of p rows ending at row r needs r + 1 ≥ p.
  if (r + 1 < p) return kNaN;
  double s1 = 0, s2 = 0;
  for (size_t i = r + 1 - p; i <= r; ++i) {
    // Unlike the difference kinds, any NaN or infinity inside the window makes the whole rolling
    // value NaN.
    if (!std::isfinite(x[i])) return kNaN;
    s1 += x[i];
    s2 += x[i] * x[i];
  }
  if (f.kind == K::RollSum) return s1;
  if (f.kind == K::RollMean) return s1 / p;
  // Population deviation from the two sums, clamped at zero against rounding: for the window {1,
  // 4}, s1 = 5, s2 = 17, 17/2 − 2.5² = 2.25, deviation 1.5.
  return std::sqrt(std::max(s2 / p - (s1 / p) * (s1 / p), 0.0));
}

TEST(TimeSeriesExpansion, EveryKindMatchesItsDefinitionInEveryProfile) {
  // a carries a NaN and an infinity, b mixes signs and fractions, and c is constant so its rolling
  // deviation is known exactly.
  const std::vector<double> a = {1, 4, 2, kNaN, 5, 7, 3, 8, 2, 6, kInf, 1, 9, 4};
  const std::vector<double> b = {0.5, -1, 2, 3.5, -2, 0, 1, 1, 2, -3, 4, 0.25, 2, 5};
  const std::vector<double> c = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  const size_t n = a.size();
  for (const PrecisionProfile profile : kProfiles) {
    SCOPED_TRACE(static_cast<int>(profile));
    const std::vector<uint32_t> sources = {2, 0};
    const std::vector<uint32_t> lags = {3, 0, 14, 7, 1};
    const std::vector<uint32_t> windows = {1, 4, 15, 14};
    // Asks for source 2 alone with a prefix of 2, which must be refused.
    auto expanded = expand_time_series_precision(profile, columns_input(profile, {a, b, c}), n, 3,
                                                 2, {sources.begin(), 1}, lags, windows, true, 100);
    ASSERT_FALSE(expanded) << "source 2 lies outside a prefix of 2";
    // The fourth column lies past the prefix of 3 and does not reach the output, whose width is
    // the prefix plus the generated columns.
    expanded = expand_time_series_precision(profile, columns_input(profile, {a, b, c, c}), n, 4, 3,
                                            sources, lags, windows, true, 1000);
    ASSERT_TRUE(expanded) << expanded.error().display();
    // Lags 3, 7 (no Acceleration: 14 >= n) and 1; windows 4 and 14.
    std::vector<TimeSeriesFeature> expected;
    // Generated columns go source by source in the given order; each kept lag gives Lag, Delta,
    // Velocity and, when 2·lag < n, Acceleration, then each kept window gives mean, deviation and
    // sum.
    for (const uint32_t s : sources) {
      for (const uint32_t e : {3u, 7u, 1u}) {
        expected.push_back({K::Lag, e, s});
        expected.push_back({K::Delta, e, s});
        expected.push_back({K::Velocity, e, s});
        if (2 * e < n) expected.push_back({K::Acceleration, e, s});
      }
      for (const uint32_t w : {4u, 14u}) {
        for (const K k : {K::RollMean, K::RollStd, K::RollSum}) expected.push_back({k, w, s});
      }
    }
    ASSERT_EQ(expanded->features, expected);
    const std::vector<double> m = widened_as_f64(expanded->input);
    // Each source yields 11 lag columns and 6 rolling ones, 34 generated columns after the 3
    // prefix columns.
    const size_t width = 3 + expected.size();
    ASSERT_EQ(m.size(), n * width);
    const std::vector<std::vector<double>> columns = {a, b, c};
    const double tolerance = profile == PrecisionProfile::Fp64 ? 1e-12 : 1e-5;
    for (size_t r = 0; r < n; ++r) {
      for (size_t j = 0; j < 3; ++j) {
        // Prefix columns are copied unchanged apart from narrowing to float outside Fp64; NaN is
        // matched through isnan because it never equals itself.
        const double want = profile == PrecisionProfile::Fp64
                                ? columns[j][r]
                                : static_cast<double>(static_cast<float>(columns[j][r]));
        ASSERT_TRUE(m[r * width + j] == want || (std::isnan(want) && std::isnan(m[r * width + j])));
      }
      for (size_t g = 0; g < expected.size(); ++g) {
        // The reference reads the unrounded f64 column, which the float profiles match within 1e-5
        // on these small values.
        const double want = reference(expected[g], columns[expected[g].source], r);
        const double got = m[r * width + 3 + g];
        SCOPED_TRACE(testing::Message() << "row " << r << " column " << g);
        if (std::isnan(want)) {
          EXPECT_TRUE(std::isnan(got));
        } else if (std::isinf(want)) {
          EXPECT_EQ(got, want);
        } else {
          // The bound grows with the magnitude once |want| exceeds 1, so sums and large
          // differences get a relative tolerance.
          EXPECT_NEAR(got, want, tolerance * std::max(1.0, std::fabs(want)));
        }
      }
    }
    // The constant source's rolling deviation is exactly zero wherever the window is full.
    for (size_t r = 3; r < n; ++r) EXPECT_EQ(m[r * width + 3 + 11 + 1], 0.0);
  }
}

TEST(TimeSeriesExpansion, LongSeriesCarryTheirWindowsAcrossRowBlocks) {
  // Rows are widened in blocks of at most 2048; a non-finite value and a lag straddle them.
  std::vector<double> x(4500);
  for (size_t r = 0; r < x.size(); ++r) x[r] = std::sin(0.01 * static_cast<double>(r)) + 0.5;
  // Row 2047 closes the first 2048-row block, so window-9 values up to row 2055 must still see its
  // NaN.
  x[2047] = kNaN;
  x[4100] = kInf;
  // A lag of 2049 reaches back past a whole block; with 4500 rows, 2·2049 = 4098 < 4500, so
  // Acceleration is kept.
  const std::vector<uint32_t> source = {0}, lags = {2049}, windows = {9};
  for (const PrecisionProfile profile : {PrecisionProfile::Mixed, PrecisionProfile::Fp64}) {
    auto expanded = expand_time_series_precision(profile, columns_input(profile, {x}), x.size(), 1,
                                                 1, source, lags, windows, true, 100);
    ASSERT_TRUE(expanded);
    // Four lag columns plus the three rolling ones for window 9.
    ASSERT_EQ(expanded->features.size(), 4u + 3);
    const std::vector<double> m = widened_as_f64(expanded->input);
    const size_t width = 1 + expanded->features.size();
    std::vector<double> stored(x.size());
    // The reference is fed the stored prefix column, so narrowing the input to float is not
    // counted as error.
    for (size_t r = 0; r < x.size(); ++r) stored[r] = m[r * width];
    const double tolerance = profile == PrecisionProfile::Fp64 ? 1e-9 : 1e-5;
    for (size_t g = 0; g < expanded->features.size(); ++g) {
      for (size_t r = 0; r < x.size(); ++r) {
        const double want = reference(expanded->features[g], stored, r);
        const double got = m[r * width + 1 + g];
        // NaN positions must agree exactly before any values are compared.
        ASSERT_EQ(std::isnan(want), std::isnan(got)) << "column " << g << " row " << r;
        if (std::isnan(want)) continue;
        if (std::isinf(want)) {
          ASSERT_EQ(got, want) << "column " << g << " row " << r;
        } else {
          ASSERT_NEAR(got, want, tolerance) << "column " << g << " row " << r;
        }
      }
    }
  }
}

TEST(TimeSeriesExpansion, SkipsEmptyFamiliesAndKeepsTheRoom) {
  const std::vector<double> x = {1, 2, 3, 4, 5};
  const std::vector<uint32_t> source = {0};
  struct Case {
    std::vector<uint32_t> lags, windows;
    bool velocity;
    uint64_t room;
    std::vector<TimeSeriesFeature> expected;
  };
  // The first case drops lag 0, lags not below the 5 rows, and windows 0, 1 and 6. With velocity
  // false only Lag is kept per lag. Lag 3 on 5 rows has no Acceleration since 6 ≥ 5. A room of 5
  // cuts the list after five columns, partway through a window's trio, and a room of 0 generates
  // nothing.
  const std::vector<Case> cases = {
      {{0, 5, 9}, {0, 1, 6}, true, 100, {}},
      {{2},
       {5},
       false,
       100,
       {{K::Lag, 2, 0}, {K::RollMean, 5, 0}, {K::RollStd, 5, 0}, {K::RollSum, 5, 0}}},
      {{3}, {}, true, 100, {{K::Lag, 3, 0}, {K::Delta, 3, 0}, {K::Velocity, 3, 0}}},
      {{1},
       {2},
       true,
       5,
       {{K::Lag, 1, 0},
        {K::Delta, 1, 0},
        {K::Velocity, 1, 0},
        {K::Acceleration, 1, 0},
        {K::RollMean, 2, 0}}},
      {{1}, {2}, true, 0, {}},
  };
  for (const Case& c : cases) {
    auto expanded = expand_time_series_precision(PrecisionProfile::Mixed,
                                                 columns_input(PrecisionProfile::Mixed, {x}), 5, 1,
                                                 1, source, c.lags, c.windows, c.velocity, c.room);
    ASSERT_TRUE(expanded);
    EXPECT_EQ(expanded->features, c.expected);
    // Each of the 5 rows holds its 1 prefix column plus one column per generated feature; the
    // target keeps one value per row.
    EXPECT_EQ(expanded->input.feature_count(), 5 * (1 + c.expected.size()));
    EXPECT_EQ(expanded->input.target_count(), 5u);
  }
}

TEST(TimeSeriesExpansion, RefusesMismatchedWidthsAndOutOfRangeSources) {
  const std::vector<double> x = {1, 2, 3, 4};
  const std::vector<uint32_t> lags = {1};
  const auto display = [](const auto& result) { return result.error().display(); };
  const std::vector<uint32_t> zero = {0};
  // Storage width must match the requested profile in both directions.
  EXPECT_EQ(display(expand_time_series_precision(PrecisionProfile::Fp64,
                                                 columns_input(PrecisionProfile::Fp32, {x}), 4, 1,
                                                 1, zero, lags, {}, true, 10)),
            "v1 orchestrator error: InvalidPlan(\"time-series storage dtype does not match the "
            "requested precision profile\")");
  EXPECT_EQ(display(expand_time_series_precision(PrecisionProfile::Fp32,
                                                 columns_input(PrecisionProfile::Fp64, {x}), 4, 1,
                                                 1, zero, lags, {}, true, 10)),
            "v1 orchestrator error: InvalidPlan(\"time-series storage dtype does not match the "
            "requested precision profile\")");
  const std::vector<uint32_t> one = {1};
  // Source 1 lies outside a prefix of 1 even though the input has two columns.
  EXPECT_EQ(display(expand_time_series_precision(PrecisionProfile::Fp32,
                                                 columns_input(PrecisionProfile::Fp32, {x, x}), 4,
                                                 2, 1, one, lags, {}, true, 10)),
            "invalid v1 boundary input: time-series source feature is outside the candidate "
            "prefix");
  // A prefix of 2 cannot be taken from a single input column.
  EXPECT_EQ(display(expand_time_series_precision(PrecisionProfile::Fp32,
                                                 columns_input(PrecisionProfile::Fp32, {x}), 4, 1,
                                                 2, zero, lags, {}, true, 10)),
            "invalid v1 boundary input: time-series candidate prefix exceeds the input columns");
  EXPECT_FALSE(expand_time_series_precision(PrecisionProfile::Fp32,
                                            columns_input(PrecisionProfile::Fp32, {x}), 5, 1, 1,
                                            zero, lags, {}, true, 10))
      << "the input holds four rows, not five";
  const OwnedNumericInput input = columns_input(PrecisionProfile::Fp32, {x});
  // Sources are checked against the column count, here 1.
  EXPECT_EQ(display(column_major_feature_selection_precision(input, 4, 1, one)),
            "invalid v1 boundary input: generated-family source feature is out of range");
  const std::vector<uint32_t> many(3, 0);
  // max/2 rows times 3 selected sources overflows the element count, which is reported as
  // exceeding the address space rather than wrapping.
  EXPECT_EQ(display(column_major_feature_selection_precision(
                input, std::numeric_limits<uint64_t>::max() / 2, 1, many)),
            "invalid v1 boundary input: generated-family source selection exceeds host address "
            "space");
}

TEST(TimeSeriesExpansion, RoomBoundsAddressSpaceColumnsAndTheCap) {
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  const uint64_t u32 = std::numeric_limits<uint32_t>::max();
  // Room is the smallest of the cap, what keeps the total column count within uint32 and what
  // keeps rows × columns within the address space: with 1 row and 10 columns the uint32 bound
  // gives u32 − 10; with max/100 rows about 100 columns fit, leaving 70 after 30; with 200 already
  // present the room is 0, not a wrapped difference.
  EXPECT_EQ(time_series_generation_room(100, 10, 7), 7u);
  EXPECT_EQ(time_series_generation_room(1, 10, max), u32 - 10);
  EXPECT_EQ(time_series_generation_room(max / 100, 30, max), 100u - 30);
  EXPECT_EQ(time_series_generation_room(max / 100, 200, max), 0u);
}

TEST(TimeSeriesNames, LabelsFallBackAndDeduplicate) {
  const std::vector<std::string> base = {"p", "p", "p_lag1", "q"};
  const std::vector<TimeSeriesFeature> features = {{K::Lag, 1, 0},      {K::Lag, 1, 1},
                                                   {K::RollStd, 20, 1}, {K::Acceleration, 2, 5},
                                                   {K::Lag, 1, 0},      {K::RollSum, 3, 4}};
  // Only the first 3 base names are kept. A generated name joins source name, kind and param; one
  // colliding with an earlier name gets #generatedN, N counting collisions across the list, so the
  // third Lag 1 of p gets 3. Sources 5 and 4 lie past the four base names, so "feature" takes the
  // source name's place.
  EXPECT_EQ(time_series_column_names(base, 3, features),
            (std::vector<std::string>{"p", "p", "p_lag1", "p_lag1#generated1", "p_lag1#generated2",
                                      "p_rollstd20", "feature_acceleration2", "p_lag1#generated3",
                                      "feature_rollsum3"}));
  // A prefix longer than the base keeps the base as it is.
  EXPECT_EQ(time_series_column_names(base, 6, {}), base);
  EXPECT_EQ(time_series_column_names(base, 1, {}), std::vector<std::string>{"p"});
}

TEST(TimeSeriesSelection, StrongestFirstWithTiesByFeatureIndex) {
  // Columns 1 and 3 are equal and carry the target; column 0 a little of it; 2 is noise.
  const NumericValues<double> planted = planted_values(400, 4, 11);
  std::vector<std::vector<double>> columns(4, std::vector<double>(400));
  std::vector<double> target(400);
  for (size_t r = 0; r < 400; ++r) {
    const double* x = planted.features.data() + r * 4;
    columns[0][r] = x[0];
    columns[1][r] = columns[3][r] = x[1];
    columns[2][r] = x[2];
    // The target is x1 plus a smaller share of x0, so column 0 ranks behind both copies of x1 and
    // noise column 2 comes last.
    target[r] = 0.3 * x[0] + x[1];
  }
  for (const PrecisionProfile profile : kProfiles) {
    OwnedNumericInput input = columns_input(profile, columns);
    std::visit([&](auto& v) { v.target.assign(target.begin(), target.end()); }, input.values);
    EngineConfig config = core_config(profile);
    config.metric_ids = {kMetricPearson};
    auto selected = select_generated_source_features_precision(config, 400, 4, input, 3);
    ASSERT_TRUE(selected) << selected.error().display();
    // Columns 1 and 3 tie exactly and the lower index comes first; asking for three leaves out the
    // noise column.
    EXPECT_EQ(*selected, (std::vector<uint32_t>{1, 3, 0}));
    // With a candidate cap of 2 only columns 0 and 1 are ranked, and a request for 9 returns just
    // those two.
    config.max_feature_candidate = 2;
    EXPECT_EQ(*select_generated_source_features_precision(config, 400, 4, input, 9),
              (std::vector<uint32_t>{1, 0}));
    // A request for zero sources gives an empty list rather than an error.
    EXPECT_TRUE(select_generated_source_features_precision(config, 400, 4, input, 0)->empty());
  }
}

TEST(TimeSeriesRun, WidensThePrefixAndUnsetsTheCandidateCap) {
  EngineConfig config = core_config(PrecisionProfile::Fp32);
  config.max_feature_candidate = 2;
  config.top_k_features_for_time_series = 1;
  const std::vector<uint32_t> lags = {1};
  // One source is picked from the capped prefix of 2 and gets a single Lag 1 column (no windows,
  // velocity off), so cols is 2 + 1 = 3 and 50 rows hold 150 values.
  auto run = prepare_time_series_run(config, planted_input(PrecisionProfile::Fp32, 50, 4), 50, 4,
                                     lags, {}, false);
  ASSERT_TRUE(run) << run.error().display();
  EXPECT_EQ(run->prefix, 2u);
  EXPECT_EQ(run->cols, 3u);
  // The returned config's candidate cap is rewritten from 2 to −2.
  EXPECT_EQ(run->config.max_feature_candidate, -2);
  EXPECT_EQ(run->input.feature_count(), 150u);
  ASSERT_EQ(run->features.size(), 1u);
  EXPECT_EQ(run->features[0].source, 0u);  // the planted marginal signal

  // With a cap of 0 all 4 input columns are kept, the cap stays 0 and no feature is generated.
  config.max_feature_candidate = 0;
  run = prepare_time_series_run(config, planted_input(PrecisionProfile::Fp32, 50, 4), 50, 4, lags,
                                {}, false);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->cols, 4u);
  EXPECT_EQ(run->config.max_feature_candidate, 0);
  EXPECT_TRUE(run->features.empty());

  // 49 declared rows against a 50-row input are refused.
  EXPECT_FALSE(prepare_time_series_run(config, planted_input(PrecisionProfile::Fp32, 50, 4), 49, 4,
                                       lags, {}, false));
}

}  // namespace
}  // namespace korvex::driver
