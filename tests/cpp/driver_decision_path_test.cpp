/*
 * Tests the driver's decision-path family. Paths are discovered from source features, inputs are
 * expanded into candidate-prefix columns plus one 0/1 membership column per path, and paths are
 * turned into result params, labels and unique column names. The compiled decision-path state is
 * then rebuilt for a new target. rows_input builds small row-major inputs at each profile's width,
 * while path_of and stumps give fixed paths and one-round, depth-1 settings. The refusal tables
 * compare error display strings, so the wording of each message is part of what is checked.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "driver_fixtures.hpp"
#include "korvex/driver/families/decision_path.hpp"
#include "korvex/driver/families/generated.hpp"

namespace korvex::driver {
namespace {

using cpu::PrecisionDecisionPath;
using cpu::PrecisionPathNode;

// A missing feature value, used to show that membership columns carry NaN instead of a 0 or a 1.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

PyBoundaryError invalid(const char* message) {
  return PyBoundaryError::invalid_input(message);
}

// Row-major rows of `cols` values given row by row, at the profile's width.
OwnedNumericInput rows_input(PrecisionProfile profile, const std::vector<std::vector<double>>& rows,
                             const std::vector<double>& target) {
  NumericValues<double> v;
  // Rows are appended in order, so the features come out row-major. Every profile except Fp64 gets
  // float copies, including Mixed.
  for (const auto& row : rows) v.features.insert(v.features.end(), row.begin(), row.end());
  v.target = target;
  if (profile == PrecisionProfile::Fp64) return OwnedNumericInput{std::move(v)};
  NumericValues<float> f;
  f.features.assign(v.features.begin(), v.features.end());
  f.target.assign(v.target.begin(), v.target.end());
  return OwnedNumericInput{std::move(f)};
}

cpu::PrecisionScalar at_width(PrecisionProfile profile, double v) {
  // Gives the threshold dtype each profile expects: double only for Fp64, float for Fp32 and
  // Mixed, as the from_precision_path refusals below require.
  if (profile == PrecisionProfile::Fp64) return v;
  return static_cast<float>(v);
}

PrecisionDecisionPath path_of(PrecisionProfile profile, std::vector<PrecisionPathNode> nodes) {
  // The gain is float only for Fp32, while Mixed and Fp64 get double, matching the gain refusals
  // below. support 3 and round 1 are read back in the params test.
  return {.nodes = std::move(nodes),
          .gain = profile == PrecisionProfile::Fp32 ? cpu::PrecisionScalar(1.0f)
                                                    : cpu::PrecisionScalar(1.0),
          .support = 3,
          .round = 1};
}

cpu::DecisionPathSettings stumps() {
  // A single round of depth-1 trees at learning rate 1, keeping up to four paths, with leaves
  // allowed down to one row.
  return {.learning_rate = 1.0,
          .max_depth = 1,
          .rounds = 1,
          .max_paths = 4,
          .max_bins = 0,
          .min_leaf = 1};
}

std::vector<double> as_f64(const OwnedNumericInput& input) {
  // Widens either storage width to double, so one expected vector serves every profile.
  return std::visit(
      [](const auto& v) { return std::vector<double>(v.features.begin(), v.features.end()); },
      input.values);
}

TEST(DecisionPathDiscoveryWrapper, NodesComeBackInBaseNumbering) {
  // Column 2 steps with the target; columns 0, 1 and 3 are constant.
  std::vector<std::vector<double>> rows;
  std::vector<double> y;
  // The target is 0 for rows 0 to 3 and 1 for rows 4 to 7, so only a split on column 2 separates
  // it; column 1, though a source, is constant.
  for (int r = 0; r < 8; ++r) {
    rows.push_back({1, 1, static_cast<double>(r), 1});
    y.push_back(r < 4 ? 0 : 1);
  }
  for (const PrecisionProfile p : kProfiles) {
    const OwnedNumericInput input = rows_input(p, rows, y);
    const std::vector<uint32_t> sources = {1, 2};
    // The arguments are 8 rows, 4 columns and a candidate prefix of 4. Both returned paths split
    // on feature 2, its index in the input.
    const auto paths = discover_decision_paths_precision(p, input, 8, 4, 4, sources, stumps());
    ASSERT_TRUE(paths.has_value());
    ASSERT_EQ(paths->size(), 2u);
    for (const auto& path : *paths) EXPECT_EQ(path.nodes.front().feature, 2u);
    // No sources, or no paths asked for: no discovery at all.
    EXPECT_TRUE(discover_decision_paths_precision(p, input, 8, 4, 4, {}, stumps())->empty());
    cpu::DecisionPathSettings none = stumps();
    none.max_paths = 0;
    EXPECT_TRUE(discover_decision_paths_precision(p, input, 8, 4, 4, sources, none)->empty());
  }
}

TEST(DecisionPathDiscoveryWrapper, Refusals) {
  // A Mixed input holds floats, with 3 rows and 2 columns.
  const OwnedNumericInput input =
      rows_input(PrecisionProfile::Mixed, {{1, 2}, {3, 4}, {5, 6}}, {0, 1, 2});
  const std::vector<uint32_t> outside = {2};
  const std::vector<uint32_t> first = {0};
  struct Case {
    PrecisionProfile profile;
    uint64_t prefix;
    std::span<const uint32_t> sources;
    PyBoundaryError error;
  };
  // The first case is refused because prefix 3 exceeds the 2 columns, even though source 0 lies
  // inside. The second is refused because source 2 is outside a prefix of 2. The third is refused
  // because the float storage does not match the Fp64 profile.
  const Case cases[] = {
      {PrecisionProfile::Mixed, 3, first,
       invalid("decision-path source feature is outside the candidate prefix")},
      {PrecisionProfile::Mixed, 2, outside,
       invalid("decision-path source feature is outside the candidate prefix")},
      {PrecisionProfile::Fp64, 2, first,
       OrchestratorError::invalid_plan(
           "decision-path storage dtype does not match the requested precision profile")},
  };
  for (const Case& c : cases) {
    const auto r =
        discover_decision_paths_precision(c.profile, input, 3, 2, c.prefix, c.sources, stumps());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), c.error.display());
  }
}

TEST(DecisionPathExpansion, PrefixThenMembershipPerRow) {
  // Column x2 is constant and falls outside the prefix of 2. Row 1's x1 is NaN.
  const std::vector<std::vector<double>> rows = {{1, 10, 7}, {2, kNaN, 7}, {3, 30, 7}, {4, 40, 7}};
  for (const PrecisionProfile p : kProfiles) {
    const OwnedNumericInput input = rows_input(p, rows, {0, 1, 2, 3});
    const std::vector<PrecisionDecisionPath> paths = {
        path_of(p, {{.feature = 0, .threshold = at_width(p, 2.5), .greater = true}}),
        path_of(p, {{.feature = 1, .threshold = at_width(p, 35.0)},
                    {.feature = 0, .threshold = at_width(p, 3.5)}})};
    // Arguments are 4 rows, 3 columns and a prefix of 2. Each output row is x0, x1, then one
    // membership value per path. Row 2: 3 > 2.5 gives 1, and 30 <= 35 with 3 <= 3.5 gives 1. Row
    // 3: 40 > 35 gives 0.
    const auto expanded = materialize_decision_path_expansion_precision(p, input, 4, 3, 2, paths);
    ASSERT_TRUE(expanded.has_value());
    EXPECT_EQ(expanded->is_f64(), p == PrecisionProfile::Fp64);
    // Columns: x0, x1 (the prefix; x2 is dropped), [x0 > 2.5], [x1 <= 35 & x0 <= 3.5].
    const std::vector<double> expected = {1, 10, 0, 1, 2, kNaN, 0, kNaN, 3, 30, 1, 1, 4, 40, 1, 0};
    const std::vector<double> got = as_f64(*expanded);
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
      if (std::isnan(expected[i])) {
        EXPECT_TRUE(std::isnan(got[i])) << i;
      } else {
        EXPECT_EQ(got[i], expected[i]) << i;
      }
    }
    // One target value per row, unchanged by the expansion.
    EXPECT_EQ(expanded->target_count(), 4u);
    // No paths: the prefix alone.
    const auto prefix = materialize_decision_path_expansion_precision(p, input, 4, 3, 1, {});
    ASSERT_TRUE(prefix.has_value());
    EXPECT_EQ(as_f64(*prefix), (std::vector<double>{1, 2, 3, 4}));
  }
}

TEST(DecisionPathExpansion, Refusals) {
  const PrecisionProfile p = PrecisionProfile::Fp32;
  // An Fp32 input with 2 rows and 2 columns.
  const OwnedNumericInput input = rows_input(p, {{1, 2}, {3, 4}}, {0, 1});
  const auto on = [&](uint32_t feature, cpu::PrecisionScalar t) {
    return std::vector{path_of(p, {{.feature = feature, .threshold = t}})};
  };
  struct Case {
    PrecisionProfile profile;
    uint64_t prefix;
    std::vector<PrecisionDecisionPath> paths;
    PyBoundaryError error;
  };
  // The refusals are, in order: prefix 3 exceeds the 2 columns even with no paths; a path on
  // feature 1 lies outside a prefix of 1; on(0, 1.0) stores a double threshold against float
  // storage; and an Fp64 profile is given float storage.
  const Case cases[] = {
      {p, 3, {}, invalid("decision-path source feature is outside the candidate prefix")},
      {p, 1, on(1, 1.0f), invalid("decision-path source feature is outside the candidate prefix")},
      {p, 2, on(0, 1.0),
       OrchestratorError::invalid_plan("f32 decision-path membership received an f64 threshold")},
      {PrecisionProfile::Fp64, 2, on(0, 1.0),
       OrchestratorError::invalid_plan(
           "decision-path storage dtype does not match the requested precision profile")},
  };
  for (const Case& c : cases) {
    const auto r =
        materialize_decision_path_expansion_precision(c.profile, input, 2, 2, c.prefix, c.paths);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), c.error.display());
  }
}

TEST(DecisionPathParams, FromPathAtTheProfilesWidths) {
  for (const PrecisionProfile p : kProfiles) {
    const PrecisionDecisionPath path =
        path_of(p, {{.feature = 4, .threshold = at_width(p, 0.5), .greater = true},
                    {.feature = 1, .threshold = at_width(p, -2.0)}});
    // The 7 is the output column index, stored as feature_index. Nodes map to features in order,
    // with greater giving sign 1 and not-greater giving -1. Thresholds keep the profile's width.
    const auto params = DecisionPathResultParams::from_precision_path(p, 7, path);
    ASSERT_TRUE(params.has_value());
    EXPECT_EQ(params->feature_index, 7u);
    EXPECT_EQ(params->features, (std::vector<uint32_t>{4, 1}));
    EXPECT_EQ(params->signs, (std::vector<int8_t>{1, -1}));
    EXPECT_EQ(params->thresholds.is_f64(), p == PrecisionProfile::Fp64);
    EXPECT_EQ(params->thresholds.size(), 2u);
    EXPECT_EQ(params->gain, 1.0);
    EXPECT_EQ(params->support, 3u);
    EXPECT_EQ(params->round, 1u);
  }
  struct Case {
    PrecisionProfile profile;
    cpu::PrecisionScalar threshold;
    cpu::PrecisionScalar gain;
    const char* message;
  };
  // Thresholds must be double for Fp64 and float for Mixed. Gains must be float for Fp32 and
  // double for Mixed and Fp64, as path_of builds them.
  const Case cases[] = {
      {PrecisionProfile::Mixed, 1.0, 1.0, "fp32/mixed decision-path has an fp64 threshold"},
      {PrecisionProfile::Fp64, 1.0f, 1.0, "fp64 decision-path has an fp32 threshold"},
      {PrecisionProfile::Fp32, 1.0f, 1.0,
       "Fp32 decision-path gain has the wrong public result dtype"},
      {PrecisionProfile::Mixed, 1.0f, 1.0f,
       "Mixed decision-path gain has the wrong public result dtype"},
      {PrecisionProfile::Fp64, 1.0, 1.0f,
       "Fp64 decision-path gain has the wrong public result dtype"},
  };
  for (const Case& c : cases) {
    const PrecisionDecisionPath path{.nodes = {{.feature = 0, .threshold = c.threshold}},
                                     .gain = c.gain};
    const auto r = DecisionPathResultParams::from_precision_path(c.profile, 0, path);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), invalid(c.message).display());
  }
}

TEST(DecisionPathNames, LabelsAndUniqueNames) {
  const std::vector<std::string> base = {"x", "y"};
  const PrecisionDecisionPath path{.nodes = {{.feature = 0, .threshold = 2.5f},
                                             {.feature = 1, .threshold = 0.1, .greater = true}}};
  // Each node prints as name, then <= or >, then the threshold to four decimals, with the nodes
  // joined by " & ".
  EXPECT_EQ(precision_path_label(base, path), "path[x<=2.5000 & y>0.1000]");
  const PrecisionDecisionPath beyond{
      .nodes = {{.feature = 2, .threshold = -0.0, .greater = true},
                {.feature = 0, .threshold = 1e20, .greater = false}}};
  // Feature 2 has no base name and prints as "f". Negative zero keeps its sign, and 1e20 is
  // printed in full fixed notation.
  EXPECT_EQ(precision_path_label(base, beyond), "path[f>-0.0000 & x<=100000000000000000000.0000]");
  EXPECT_EQ(precision_path_label(base, PrecisionDecisionPath{}), "path[]");

  std::vector<std::string> names = {"a", "b#generated1", "b"};
  // A name already present gets a #generatedN suffix. For "b", N skips 1, which is already taken,
  // then continues to 2 and 3. "a" gets 1, and "c" is new, so it is kept as is.
  append_unique_generated_names(names, std::vector<std::string>{"b", "c", "b", "a"});
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b#generated1", "b", "b#generated2", "c",
                                             "b#generated3", "a#generated1"}));
  // A prefix of 1 keeps only "x", then adds one label per path, with the duplicate label suffixed.
  EXPECT_EQ(decision_path_column_names(base, 1, std::vector{path, path}),
            (std::vector<std::string>{"x", "path[x<=2.5000 & y>0.1000]",
                                      "path[x<=2.5000 & y>0.1000]#generated1"}));

  // The expanded count is accepted up to the u32 maximum and refused at 2^32.
  EXPECT_EQ(expanded_column_count(std::numeric_limits<uint32_t>::max()).value(),
            std::numeric_limits<uint32_t>::max());
  EXPECT_EQ(expanded_column_count(uint64_t{1} << 32).error().display(),
            invalid("expanded feature count exceeds u32").display());
}

TEST(DecisionPathCompiledState, RebuildFollowsTheNewTarget) {
  for (const PrecisionProfile p : kProfiles) {
    EngineConfig config = core_config(p);
    const uint64_t rows = 200;
    const uint32_t cols = 6;
    const OwnedNumericInput input = planted_input(p, rows, cols);
    const cpu::DecisionPathSettings settings{.learning_rate = 0.5,
                                             .max_depth = 2,
                                             .rounds = 2,
                                             .max_paths = 3,
                                             .max_bins = 8,
                                             .min_leaf = 10};
    // Base names {"a", "b"}, 4 sources, and at most 3 paths. The compiled artifact gains one
    // column per path, so 6 becomes 9, and the generated columns start at index 6.
    auto compiled = compile_decision_path_input(config, input, rows, cols, {"a", "b"}, settings, 4);
    ASSERT_TRUE(compiled.has_value());
    const CompiledContinuousArtifact& artifact = compiled->artifact;
    ASSERT_EQ(artifact.kind, ArtifactKind::DecisionPath);
    ASSERT_NE(artifact.decision_path_state, nullptr);
    const PrecisionDecisionPathCompiledState& state = *artifact.decision_path_state;
    EXPECT_EQ(state.sources.size(), 4u);
    EXPECT_EQ(state.paths.size(), 3u);
    EXPECT_EQ(artifact.cols, cols + 3);
    EXPECT_EQ(artifact.generated_feature_start, cols);
    EXPECT_EQ(artifact.decision_paths.front().feature_index, cols);

    // A target that only column 5 explains: the sources and paths follow it.
    OwnedNumericInput moved = state.input;
    std::visit(
        [&](auto& v) {
          // The target is 1 exactly where column 5 is positive, so column 5 becomes the top source
          // and the root feature of the first path.
          for (uint64_t r = 0; r < rows; ++r) v.target[r] = v.features[r * cols + 5] > 0 ? 1 : 0;
        },
        moved.values);
    // The new seed must reach the rebuilt state's configuration.
    config.seed_value = 99;
    auto rebuilt = state.rebuild(config, std::move(moved));
    ASSERT_TRUE(rebuilt.has_value());
    EXPECT_EQ(rebuilt->state.sources.front(), 5u);
    EXPECT_EQ(rebuilt->paths.front().nodes.front().feature, 5u);
    EXPECT_EQ(rebuilt->state.config.seed_value, 99u);
    EXPECT_EQ(rebuilt->names.size(), 2u + rebuilt->paths.size());
    // The planning configuration keeps its cap; the compiled one has none.
    EXPECT_EQ(rebuilt->artifact.config.max_feature_candidate, EngineConfig{}.max_feature_candidate);

    // A target of the wrong length is refused by the shape check.
    OwnedNumericInput short_target = state.input;
    // Dropping one target value leaves 199 for 200 rows.
    std::visit([](auto& v) { v.target.pop_back(); }, short_target.values);
    EXPECT_FALSE(state.rebuild(config, std::move(short_target)).has_value());
  }
}

}  // namespace
}  // namespace korvex::driver
