/*
 * Tests decision-path discovery and path membership at each of the three precision profiles. Data
 * lays the features out column-major at the profile's storage width, with doubles only for Fp64
 * and floats for Fp32 and Mixed; find passes that storage to find_decision_paths_precision. The
 * tests check how found paths are ranked, deduplicated and typed, how rounds fit residuals, how
 * max_bins limits the splits tried, how missing values are routed, how split midpoints are
 * computed, which shape errors are refused and how a stop request ends the search. Then
 * precision_path_key's canonical form and path_membership_precision's 1, 0 or NaN rows are
 * checked.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "korvex/cpu/decision_path.hpp"
#include "stop_request.hpp"

namespace korvex::cpu {
namespace {

// Used as a missing feature value, a missing target, and a learning rate that must be treated as
// 1.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Each discovery test loops over all three profiles, so every expectation holds at every storage
// width.
constexpr PrecisionProfile kProfiles[] = {PrecisionProfile::Fp32, PrecisionProfile::Mixed,
                                          PrecisionProfile::Fp64};

// Column-major features and a target at the profile's storage width.
struct Data {
  // The k feature columns are stored one after another, each rows long.
  CpuPrecisionValues columns;
  CpuPrecisionValues target;
  uint64_t rows = 0;
  uint32_t k = 0;

  // rows comes from the target's length and k from the number of columns; the "no rows" case
  // passes one empty column, giving k = 1 and rows = 0.
  Data(PrecisionProfile profile, const std::vector<std::vector<double>>& cols,
       const std::vector<double>& y)
      : rows(y.size()), k(static_cast<uint32_t>(cols.size())) {
    // Concatenating the columns puts feature j of row r at j * rows + r when every column is rows
    // long.
    std::vector<double> flat;
    for (const auto& c : cols) flat.insert(flat.end(), c.begin(), c.end());
    // Mixed stores floats just as Fp32 does; the dtype cases in RefusesBadShapesInOrder expect
    // exactly this pairing.
    if (profile == PrecisionProfile::Fp64) {
      columns = CpuPrecisionValues(flat);
      target = CpuPrecisionValues(y);
    } else {
      // Narrowing rounds the values, but every threshold the tests expect (4.5, 5.5, 7.5 and so
      // on) is exact in float.
      columns = CpuPrecisionValues(std::vector<float>(flat.begin(), flat.end()));
      target = CpuPrecisionValues(std::vector<float>(y.begin(), y.end()));
    }
  }
};

// Keeps the tests to three arguments while the kernel receives the views, row count and column
// count separately.
std::expected<std::vector<PrecisionDecisionPath>, OrchestratorError> find(
    PrecisionProfile profile, const Data& d, const DecisionPathSettings& s) {
  return find_decision_paths_precision(profile, d.columns.view(), d.rows, d.k, d.target.view(), s);
}

// Widens whichever alternative the variant holds, so one expected number serves every profile; the
// exact comparisons rely on the expected values being representable in float.
double as_double(const PrecisionScalar& v) {
  return std::visit([](auto x) { return static_cast<double>(x); }, v);
}

// On these features the midpoint between rows i and i + 1 is i + 0.5, which is how the expected
// thresholds are read.
std::vector<double> iota(size_t n) {
  std::vector<double> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<double>(i);
  return out;
}

// Arguments run depth, rounds, paths, bins, min_leaf, rate; for example, settings(1, 3, 10, 0, 1,
// 0.1) means stumps, three rounds, up to ten paths, no bin limit, one-row leaves and a rate of
// 0.1.
DecisionPathSettings settings(uint32_t depth, uint32_t rounds, uint32_t paths, uint32_t bins,
                              uint32_t min_leaf, double rate) {
  return {.learning_rate = rate,
          .max_depth = depth,
          .rounds = rounds,
          .max_paths = paths,
          .max_bins = bins,
          .min_leaf = min_leaf};
}

// y = -1 below 4.5 and +1 above on x = 0..9: one stump per round, its two leaves equal in gain.
TEST(DecisionPathDiscovery, StumpLeavesRankedDeduplicatedAndTyped) {
  // Rows 0..4 are -1 and rows 5..9 are +1, so the residuals are already centred and no intercept
  // is needed.
  std::vector<double> y(10);
  for (size_t i = 0; i < 10; ++i) y[i] = i < 5 ? -1 : 1;
  for (const PrecisionProfile p : kProfiles) {
    SCOPED_TRACE(static_cast<int>(p));
    const Data d(p, {iota(10)}, y);
    // Every round grows the same stump on shrinking residuals; repeats collapse onto round 0,
    // and equal gains keep the "<=" leaf first.
    const auto paths = find(p, d, settings(1, 3, 10, 0, 1, 0.1));
    ASSERT_TRUE(paths.has_value());
    // Both leaves have the same gain, 5 rows times a squared leaf value of 1, which gives 5.
    ASSERT_EQ(paths->size(), 2u);
    // Only Fp64 reports double thresholds; Mixed keeps float thresholds because its features are
    // stored as floats.
    const bool wide = p == PrecisionProfile::Fp64;
    for (size_t i = 0; i < 2; ++i) {
      const PrecisionDecisionPath& path = (*paths)[i];
      ASSERT_EQ(path.nodes.size(), 1u);
      EXPECT_EQ(path.nodes[0].feature, 0u);
      // Index 0 is the "<=" leaf and index 1 the ">" leaf, following the tie order described
      // above.
      EXPECT_EQ(path.nodes[0].greater, i == 1);
      EXPECT_EQ(std::holds_alternative<double>(path.nodes[0].threshold), wide);
      EXPECT_EQ(as_double(path.nodes[0].threshold), 4.5);
      // Gains are double for Mixed as well as Fp64, so the scalar type of the gain follows the
      // accumulator rather than the storage.
      EXPECT_EQ(std::holds_alternative<double>(path.gain), p != PrecisionProfile::Fp32);
      EXPECT_EQ(as_double(path.gain), 5.0);
      EXPECT_EQ(path.support, 5u);
      // The duplicates grown in rounds 1 and 2 are folded into the path from round 0, so round 0
      // is the one reported.
      EXPECT_EQ(path.round, 0u);
    }
    // Zero settings read as one path, one round, depth one, leaves of one row.
    const auto one = find(p, d, settings(0, 0, 0, 0, 0, 0.1));
    ASSERT_TRUE(one.has_value());
    ASSERT_EQ(one->size(), 1u);
    // With one path allowed, the tie keeps only the "<=" leaf.
    EXPECT_FALSE((*one)[0].nodes[0].greater);
  }
}

TEST(DecisionPathDiscovery, LearningRateAndRoundsDriveTheResiduals) {
  // Two steps: the first round takes the big one, later rounds the residual small one.
  const std::vector<double> x = iota(12);
  std::vector<double> y(12);
  // Rows 0..5 are 0, rows 6..8 are 10 and rows 9..11 are 11: a large step at 5.5 and a small one
  // at 8.5.
  for (size_t i = 0; i < 12; ++i) y[i] = (i >= 6 ? 10.0 : 0.0) + (i >= 9 ? 1.0 : 0.0);
  for (const PrecisionProfile p : kProfiles) {
    const Data d(p, {x}, y);
    // A rate of 0 (or below, or NaN) is 1: after one full step the residual of each leaf is
    // centred, so round 1 splits at 8.5 inside the upper leaf.
    for (const double rate : {0.0, -1.0, kNaN, 1.0}) {
      // At any smaller positive rate the upper leaf's residuals would not be centred after round
      // 0, so this check tells a rate of 1 apart from other rates.
      const auto paths = find(p, d, settings(1, 2, 10, 0, 1, rate));
      ASSERT_TRUE(paths.has_value());
      // Four paths: the two leaves of round 0 at 5.5 and the two of round 1 at 8.5; none merge
      // because their thresholds differ.
      ASSERT_EQ(paths->size(), 4u);
      uint32_t rounds = 0;
      // Sets bit r for each round seen; 3 means both round 0 and round 1 contributed paths.
      for (const auto& path : *paths) rounds |= 1u << path.round;
      EXPECT_EQ(rounds, 3u);
      // After round 0 the upper leaf's value is 10.5, so its rows keep residuals of -0.5 and +0.5
      // around 8.5.
      EXPECT_EQ(as_double((*paths)[0].nodes[0].threshold), 5.5);
      EXPECT_EQ((*paths)[0].round, 0u);
    }
  }
}

TEST(DecisionPathDiscovery, DepthTwoConjunctionAndDepthFirstOrder) {
  // y = 1 only where x0 > 4.5 and x1 <= 1.5 (x1 cycles 0..3).
  const size_t n = 40;
  std::vector<double> x0(n), x1(n), y(n);
  for (size_t i = 0; i < n; ++i) {
    x0[i] = static_cast<double>(i % 10);
    // Each block of ten consecutive rows shares one x1 value, cycling 0, 1, 2, 3.
    x1[i] = static_cast<double>((i / 10) % 4);
    // Ten rows are 1: x0 in 5..9 within the x1 = 0 and x1 = 1 blocks.
    y[i] = (x0[i] > 4.5 && x1[i] <= 1.5) ? 1 : 0;
  }
  for (const PrecisionProfile p : kProfiles) {
    const Data d(p, {x0, x1}, y);
    // Depth two, one round and rate 1, so the residuals are the raw targets.
    const auto paths = find(p, d, settings(2, 1, 10, 0, 1, 1.0));
    ASSERT_TRUE(paths.has_value());
    ASSERT_FALSE(paths->empty());
    // The root splits x0 (x1 splits as well; the lower feature wins the tie). Its "<=" side is
    // pure and becomes a leaf at depth 1; its ">" side splits x1. Leaves come in depth-first
    // order, then by gain.
    ASSERT_EQ(paths->size(), 3u);
    // Builds thresholds at the profile's width so that comparing node vectors also checks which
    // variant alternative is held.
    const auto t = [&](double v) {
      return p == PrecisionProfile::Fp64 ? PrecisionScalar(v) : PrecisionScalar(float(v));
    };
    const PrecisionPathNode x0_high{.feature = 0, .threshold = t(4.5), .greater = true};
    EXPECT_EQ((*paths)[0].nodes,
              (std::vector{x0_high, {.feature = 1, .threshold = t(1.5), .greater = false}}));
    // The ten target rows all have residual 1, so the gain is 10 times 1 squared.
    EXPECT_EQ((*paths)[0].support, 10u);
    EXPECT_EQ(as_double((*paths)[0].gain), 10.0);
    EXPECT_EQ((*paths)[1].nodes,
              (std::vector<PrecisionPathNode>{{.feature = 0, .threshold = t(4.5)}}));
    // The x0 <= 4.5 side holds 5 x0 values times 4 blocks, which is 20 rows, all zero.
    EXPECT_EQ((*paths)[1].support, 20u);
    // The ten rows with x0 > 4.5 and x1 > 1.5 all have target 0.
    EXPECT_EQ((*paths)[2].nodes,
              (std::vector{x0_high, {.feature = 1, .threshold = t(1.5), .greater = true}}));
    // Both zero-valued leaves have gain 0 and follow the positive leaf in the order.
    for (size_t i = 1; i < 3; ++i) EXPECT_EQ(as_double((*paths)[i].gain), 0.0);
  }
}

TEST(DecisionPathDiscovery, NoPathWhenNothingCanSplit) {
  const std::vector<double> x = iota(10);
  std::vector<double> step(10);
  for (size_t i = 0; i < 10; ++i) step[i] = i < 5 ? 0 : 1;
  struct Case {
    const char* name;
    std::vector<std::vector<double>> cols;
    std::vector<double> y;
    uint32_t min_leaf;
  };
  // In each case no admissible split exists, and the result is an empty list rather than an error;
  // with min_leaf 6 and 10 rows, any split leaves one side with fewer than 6 rows.
  const Case cases[] = {
      {"constant target", {x}, std::vector<double>(10, 3.0), 1},
      {"constant feature", {std::vector<double>(10, 2.0)}, step, 1},
      {"min_leaf above half the rows", {x}, step, 6},
      {"non-finite target", {x}, std::vector<double>(10, kNaN), 1},
      {"no rows", {{}}, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const PrecisionProfile p : kProfiles) {
      // Depth three and five rounds still find nothing, so the emptiness does not depend on small
      // settings.
      const auto paths = find(p, Data(p, c.cols, c.y), settings(3, 5, 10, 0, c.min_leaf, 0.1));
      ASSERT_TRUE(paths.has_value());
      EXPECT_TRUE(paths->empty());
    }
  }
}

TEST(DecisionPathDiscovery, MaxBinsSpreadsEvaluationsOverValidBoundaries) {
  // Ten distinct values, min_leaf 1: nine valid boundaries; the best lies at 7.5.
  std::vector<double> y(10);
  // Only rows 8 and 9 are 1, so among the boundaries the best single split is at 7.5.
  for (size_t i = 0; i < 10; ++i) y[i] = i >= 8 ? 1 : 0;
  struct Case {
    uint32_t bins;
    double threshold;
  };
  // One bin: the median boundary (position 4 of 9). Two: positions 0 and 8. Three: 0, 4 and 8.
  // Eight: every position but 7. Nine or more, or zero: every boundary.
  const Case cases[] = {{1, 4.5}, {2, 8.5}, {3, 8.5}, {8, 6.5}, {9, 7.5}, {0, 7.5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bins);
    for (const PrecisionProfile p : kProfiles) {
      // max_paths is 1, so only the top-ranked leaf is returned and its threshold shows which
      // split won.
      const auto paths = find(p, Data(p, {iota(10)}, y), settings(1, 1, 1, c.bins, 1, 1.0));
      ASSERT_TRUE(paths.has_value());
      ASSERT_EQ(paths->size(), 1u);
      EXPECT_EQ(as_double(paths->front().nodes[0].threshold), c.threshold);
    }
  }
}

TEST(DecisionPathDiscovery, MissingValuesFollowTheGreaterSide) {
  // Rows 10 and 11 have no x: they are left out of the split but follow ">", counting in its
  // support; a NaN target counts in the support but not in the leaf value.
  std::vector<double> x = iota(12);
  // Rows 10 and 11 have a missing feature while their targets stay finite at 5.
  x[10] = kNaN;
  x[11] = kNaN;
  // Row 9's target is missing; rows 5..8 and the two feature-missing rows carry finite targets.
  std::vector<double> y = {0, 0, 0, 0, 0, 2, 2, 2, 2, kNaN, 5, 5};
  for (const PrecisionProfile p : kProfiles) {
    // Two paths are allowed so that both leaves of the split at 4.5 come back.
    const auto paths = find(p, Data(p, {x}, y), settings(1, 1, 2, 0, 1, 1.0));
    ASSERT_TRUE(paths.has_value());
    ASSERT_EQ(paths->size(), 2u);
    // The ">" leaf ranks first; the "<=" leaf holds rows 0..4, all zero, so its value is 0.
    const PrecisionDecisionPath& right = paths->front();
    EXPECT_TRUE(right.nodes[0].greater);
    EXPECT_EQ(as_double(right.nodes[0].threshold), 4.5);
    // Rows 5..9 plus the two missing-feature rows make 7.
    EXPECT_EQ(right.support, 7u);
    // Leaf value (2 * 4 + 5 * 2) / 6 = 3; gain 7 * 9.
    EXPECT_EQ(as_double(right.gain), 63.0);
  }
}

TEST(DecisionPathDiscovery, MidpointOfHugeNeighbours) {
  const std::vector<double> y = {0, 0, 1, 1};
  // f64: the sum of the neighbours overflows, their halves do not.
  {
    const auto paths = find(PrecisionProfile::Fp64,
                            Data(PrecisionProfile::Fp64, {{1e308, 1.2e308, 1.6e308, 1.7e308}}, y),
                            settings(1, 1, 1, 0, 1, 1.0));
    ASSERT_TRUE(paths.has_value());
    // The halves, 6e307 and 8e307, add to 1.4e308 without overflowing, and the test expects that
    // sum exactly.
    EXPECT_EQ(as_double(paths->front().nodes[0].threshold), 1.2e308 / 2 + 1.6e308 / 2);
  }
  // f32 halves the overflowed sum: infinity is not between the neighbours, so the lower one is
  // the threshold.
  for (const PrecisionProfile p : {PrecisionProfile::Fp32, PrecisionProfile::Mixed}) {
    const auto paths =
        find(p, Data(p, {{1e38, 2e38, 3e38, 3.2e38}}, y), settings(1, 1, 1, 0, 1, 1.0));
    ASSERT_TRUE(paths.has_value());
    EXPECT_EQ(std::get<float>(paths->front().nodes[0].threshold), 2e38f);
  }
  // Adjacent floats: the midpoint rounds (to even) onto the upper one, so the lower is used.
  const float lo = std::nextafter(1.0f, 2.0f), hi = std::nextafter(lo, 2.0f);
  const auto paths =
      find(PrecisionProfile::Fp32, Data(PrecisionProfile::Fp32, {{0.0, lo, hi, 3.0}}, y),
           settings(1, 1, 1, 0, 1, 1.0));
  ASSERT_TRUE(paths.has_value());
  EXPECT_EQ(std::get<float>(paths->front().nodes[0].threshold), lo);
}

TEST(DecisionPathDiscovery, RefusesBadShapesInOrder) {
  const std::vector<float> f4(4, 1.0f);
  const std::vector<double> d4(4, 1.0);
  const std::vector<float> f2(2, 1.0f);
  // Wraps a vector as a view of its own element type, so a float or double view can be paired with
  // any profile.
  const auto v = [](const auto& x) { return PrecisionValuesView(std::span(x)); };
  struct Case {
    PrecisionProfile profile;
    PrecisionValuesView columns;
    uint64_t rows;
    uint32_t k;
    PrecisionValuesView target;
    const char* message;
  };
  // Each case passes every check before the one it breaks, so the messages show the order of the
  // checks: 2^62 rows times 8 columns exceeds 64 bits, then 2 x 3 is not 4 values, then a 4-value
  // target for 2 rows, then a storage type that does not match the profile.
  const Case cases[] = {
      {PrecisionProfile::Fp32, v(f4), uint64_t{1} << 62, 8, v(f2),
       "decision-path matrix shape exceeds host address space"},
      {PrecisionProfile::Fp32, v(f4), 2, 3, v(f2),
       "decision-path column storage does not match the declared shape"},
      {PrecisionProfile::Fp32, v(f4), 2, 2, v(f4),
       "decision-path target storage does not match the declared rows"},
      {PrecisionProfile::Fp32, v(d4), 2, 2, v(f2),
       "decision-path storage dtype does not match the requested precision profile"},
      {PrecisionProfile::Mixed, v(f4), 4, 1, v(d4),
       "decision-path storage dtype does not match the requested precision profile"},
      {PrecisionProfile::Fp64, v(f4), 4, 1, v(d4),
       "decision-path storage dtype does not match the requested precision profile"},
  };
  for (const Case& c : cases) {
    const auto r = find_decision_paths_precision(c.profile, c.columns, c.rows, c.k, c.target,
                                                 settings(1, 1, 1, 0, 1, 1.0));
    ASSERT_FALSE(r.has_value()) << c.message;
    // The error must equal invalid_plan with this exact message, not just be some failure.
    EXPECT_EQ(r.error(), OrchestratorError::invalid_plan(c.message));
  }
}

TEST(DecisionPathDiscovery, StopsWhenAsked) {
  std::vector<double> y(10);
  for (size_t i = 0; i < 10; ++i) y[i] = i < 5 ? 0 : 1;
  // With a StopRequest held in scope, the search is expected to return interrupted rather than
  // paths.
  const StopRequest stop;
  const auto r = find(PrecisionProfile::Fp64, Data(PrecisionProfile::Fp64, {iota(10)}, y),
                      settings(1, 1, 1, 0, 1, 1.0));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), OrchestratorError::interrupted());
}

TEST(DecisionPathKey, CanonicalSetOfExactConditions) {
  const PrecisionPathNode a{.feature = 3, .threshold = 1.0f, .greater = false};
  const PrecisionPathNode b{.feature = 12, .threshold = -2.5, .greater = true};
  // Conditions are joined with "&"; each one gives the feature, a direction letter ("G" for
  // greater, "L" otherwise), the threshold's width, and then its encoded threshold.
  EXPECT_EQ(precision_path_key(std::vector{a, b}), "12:G:f64:c004000000000000&3:L:f32:3f800000");
  // The key does not depend on node order, so paths holding the same conditions compare equal.
  EXPECT_EQ(precision_path_key(std::vector{b, a}), precision_path_key(std::vector{a, b}));
  // A path with no conditions gives an empty key.
  EXPECT_EQ(precision_path_key({}), "");
  // Width, sign of zero and direction each tell conditions apart.
  const auto key = [](PrecisionPathNode n) { return precision_path_key(std::vector{n}); };
  // A float and a double threshold of the same value produce different keys, and so do 0.0 and
  // -0.0, because the key records width and sign.
  EXPECT_NE(key({.feature = 0, .threshold = 1.0f}), key({.feature = 0, .threshold = 1.0}));
  EXPECT_NE(key({.feature = 0, .threshold = 0.0}), key({.feature = 0, .threshold = -0.0}));
  EXPECT_NE(key({.feature = 0, .threshold = 1.0, .greater = true}),
            key({.feature = 0, .threshold = 1.0}));
  EXPECT_EQ(key({.feature = 0, .threshold = 0.0}), "0:L:f64:0");
}

TEST(DecisionPathMembership, OneZeroOrMissing) {
  // Column 0: 1, 2, NaN, NaN, 5; column 1: 0, 9, 9, 0, NaN.
  const std::vector<double> expected = {0, 1, kNaN, 0, 0};  // x0 <= 3 and x1 > 4
  for (const PrecisionProfile p : kProfiles) {
    const bool wide = p == PrecisionProfile::Fp64;
    // The target is ignored by membership and is only needed to build Data.
    const Data d(p, {{1, 2, kNaN, kNaN, 5}, {0, 9, 9, 0, kNaN}}, std::vector<double>(5, 0.0));
    const auto t = [&](double v) { return wide ? PrecisionScalar(v) : PrecisionScalar(float(v)); };
    const std::vector<PrecisionPathNode> nodes = {
        {.feature = 0, .threshold = t(3)}, {.feature = 1, .threshold = t(4), .greater = true}};
    const auto m = path_membership_precision(p, d.columns.view(), 5, nodes);
    ASSERT_TRUE(m.has_value());
    // The output width follows the profile: f64 only for Fp64.
    ASSERT_EQ(m->is_f64(), wide);
    for (size_t r = 0; r < 5; ++r) {
      const double got = wide ? (*m->f64())[r] : (*m->f32())[r];
      if (std::isnan(expected[r])) {
        EXPECT_TRUE(std::isnan(got)) << r;
      } else {
        EXPECT_EQ(got, expected[r]) << r;
      }
    }
    // A path with no conditions contains every row, so every entry is 1.
    const auto ones = path_membership_precision(p, d.columns.view(), 5, {});
    ASSERT_TRUE(ones.has_value());
    EXPECT_EQ(ones->size(), 5u);
    for (size_t r = 0; r < 5; ++r) {
      EXPECT_EQ(wide ? (*ones->f64())[r] : (*ones->f32())[r], 1.0);
    }
  }
}

TEST(DecisionPathMembership, RefusesMismatchedWidthsAndFeatures) {
  const std::vector<float> f4(4, 1.0f);
  const std::vector<double> d4(4, 1.0);
  const auto v = [](const auto& x) { return PrecisionValuesView(std::span(x)); };
  struct Case {
    PrecisionProfile profile;
    PrecisionValuesView columns;
    PrecisionPathNode node;
    const char* message;
  };
  // The storage type is checked before the threshold width, Mixed takes float thresholds like
  // Fp32, and feature 2 lies past the two columns that four values make at two rows.
  const Case cases[] = {
      {PrecisionProfile::Fp64,
       v(f4),
       {.threshold = 1.0},
       "decision-path storage dtype does not match the requested precision profile"},
      {PrecisionProfile::Mixed,
       v(d4),
       {.threshold = 1.0f},
       "decision-path storage dtype does not match the requested precision profile"},
      {PrecisionProfile::Fp32,
       v(f4),
       {.threshold = 1.0},
       "f32 decision-path membership received an f64 threshold"},
      {PrecisionProfile::Mixed,
       v(f4),
       {.threshold = 1.0},
       "f32 decision-path membership received an f64 threshold"},
      {PrecisionProfile::Fp64,
       v(d4),
       {.threshold = 1.0f},
       "fp64 decision-path membership received an f32 threshold"},
      {PrecisionProfile::Fp64,
       v(d4),
       {.feature = 2, .threshold = 1.0},
       "decision-path feature index exceeds column storage"},
      {PrecisionProfile::Fp32,
       v(f4),
       {.feature = 2, .threshold = 1.0f},
       "decision-path feature index exceeds column storage"},
  };
  for (const Case& c : cases) {
    // Two rows, so the four stored values form exactly two columns, features 0 and 1.
    const auto r = path_membership_precision(c.profile, c.columns, 2, std::vector{c.node});
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error(), OrchestratorError::invalid_plan(c.message));
  }
}

}  // namespace
}  // namespace korvex::cpu
