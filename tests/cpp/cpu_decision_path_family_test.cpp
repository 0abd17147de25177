/*
 * Checks permutation and bootstrap significance for the expanded decision-path family, where
 * decision paths found on some source columns add membership columns after a prefix of the
 * original columns. The korvex::cpu tests build planted data, discover paths, build the expanded
 * matrix and score selected combinations. They then compare
 * evaluate_precision_expanded_decision_path_family with a plain loop that, for each permutation,
 * shuffles the target, rediscovers paths, rebuilds and re-plans the family, and keeps each lane's
 * maximum statistic. Case holds one evaluation's inputs and derives the observed paths and scores
 * from them unless a test overrides them. The korvex::driver tests assemble a compiled
 * decision-path state and a continuous report without significance, then check what
 * apply_significance and the device route select, compute or refuse.
 */
#include <gtest/gtest.h>
#include <oneapi/tbb/global_control.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string_view>
#include <variant>
#include <vector>

#include "driver_fixtures.hpp"
#include "korvex/cpu/decision_path.hpp"
#include "korvex/cpu/matrix.hpp"
#include "korvex/cpu/scoring.hpp"
#include "korvex/cpu/significance/bootstrap.hpp"
#include "korvex/cpu/significance/decision_path_family.hpp"
#include "korvex/cpu/significance/null_family.hpp"
#include "korvex/cpu/significance/streams.hpp"
#include "korvex/driver/families/decision_path.hpp"
#include "korvex/driver/ranking.hpp"
#include "korvex/driver/run_state.hpp"
#include "korvex/driver/significance.hpp"
#include "korvex/plan/python_random.hpp"
#include "significance_results.hpp"
#include "stop_request.hpp"

namespace korvex::cpu {
namespace {

using Combos = std::vector<std::vector<uint32_t>>;
using Results = std::vector<PrecisionCandidateSignificance>;
using testing::expect_identical;
using Paths = std::vector<PrecisionDecisionPath>;
// Values at one storage width.
using Storage = std::variant<std::vector<float>, std::vector<double>>;

// All four metric lanes; the default Case scores every one, in this order.
constexpr MetricKernel kAllLanes[] = {MetricKernel::Pearson, MetricKernel::Spearman,
                                      MetricKernel::MutualInfo, MetricKernel::R2};
constexpr PrecisionProfile kProfiles[] = {PrecisionProfile::Fp32, PrecisionProfile::Mixed,
                                          PrecisionProfile::Fp64};

// Row-major features on a grid of quarters (ties) and a target that rises where x0 > 0 and
// x1 <= 0, plus noise.
struct Data {
  uint64_t rows;
  uint32_t cols;
  std::vector<double> features;
  std::vector<double> target;
};

// Features are standard normals rounded to the nearest quarter (0.61 becomes 0.5), so columns
// carry many ties. A row with x0 = 0.25 and x1 = -0.5 gets effect plus noise; any other row gets
// noise alone.
Data planted(uint64_t rows, uint32_t cols, uint32_t seed, double effect = 1.5) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> noise(0.0, 1.0);
  Data d{rows, cols, std::vector<double>(rows * cols), std::vector<double>(rows)};
  for (uint64_t r = 0; r < rows; ++r) {
    double* x = d.features.data() + r * cols;
    for (uint32_t c = 0; c < cols; ++c) x[c] = std::round(noise(gen) * 4) / 4;
    d.target[r] = (x[0] > 0 && x[1] <= 0 ? effect : 0.0) + noise(gen);
  }
  return d;
}

// Only Fp64 keeps doubles; Fp32 and Mixed inputs are narrowed to float, so expanded sends Mixed to
// the float builder.
Storage at_width(PrecisionProfile profile, const std::vector<double>& values) {
  if (profile == PrecisionProfile::Fp64) return values;
  return std::vector<float>(values.begin(), values.end());
}

PrecisionValuesView view_of(const Storage& values) {
  return std::visit([](const auto& v) { return PrecisionValuesView(std::span(v)); }, values);
}

// Picks the float or double shuffle from the stored element type, so the permuted target keeps its
// width.
Storage shuffled(const Storage& target, uint64_t seed) {
  return std::visit(
      [&](const auto& v) -> Storage {
        if constexpr (std::is_same_v<typename std::decay_t<decltype(v)>::value_type, float>) {
          return shuffle_f32(v, seed);
        } else {
          return shuffle_f64(v, seed);
        }
      },
      target);
}

// Discovery on the source columns, node features renumbered to the prefix.
Paths discover(PrecisionProfile profile, const Storage& features, const Storage& target,
               uint64_t rows, uint32_t cols, const ExpandedDecisionPathRequest& family) {
  // With no sources or a zero path budget, this yields no paths without calling discovery, which
  // the tests without permutation paths rely on.
  if (family.sources.empty() || family.settings.max_paths == 0) return {};
  return std::visit(
      [&](const auto& x) {
        using T = typename std::decay_t<decltype(x)>::value_type;
        // Gathers the source columns column-major: column s of the row-major input becomes one
        // contiguous block of rows values, in the order of sources.
        std::vector<T> columns;
        for (const uint32_t s : family.sources) {
          for (uint64_t r = 0; r < rows; ++r) columns.push_back(x[r * cols + s]);
        }
        auto found = find_decision_paths_precision(
            profile, PrecisionValuesView(std::span<const T>(columns)), rows,
            static_cast<uint32_t>(family.sources.size()), view_of(target), family.settings);
        EXPECT_TRUE(found.has_value()) << found.error().debug_string();
        for (auto& path : *found) {
          // Discovery numbers features by their position in sources, and this maps them back to
          // input columns; with sources {0, 4}, a node on feature 1 becomes feature 4.
          for (auto& node : path.nodes) node.feature = family.sources[node.feature];
        }
        return *found;
      },
      features);
}

CpuPrecisionMatrix expanded(PrecisionProfile profile, const Storage& target, const Paths& paths,
                            const Storage& features, uint64_t rows, uint32_t cols,
                            uint32_t prefix) {
  // The float builder also takes the profile, since Fp32 and Mixed both store float. std::get
  // requires the target to have the features' width. The final true selects the parallel build,
  // which the layout test compares with false.
  auto matrix = std::visit(
      [&](const auto& x) {
        using T = typename std::decay_t<decltype(x)>::value_type;
        const auto& y = std::get<std::vector<T>>(target);
        if constexpr (std::is_same_v<T, float>) {
          return build_expanded_decision_path_matrix_f32_with_parallelism(profile, y, paths, x,
                                                                          rows, cols, prefix, true);
        } else {
          return build_expanded_decision_path_matrix_f64_with_parallelism(y, paths, x, rows, cols,
                                                                          prefix, true);
        }
      },
      features);
  EXPECT_TRUE(matrix.has_value()) << matrix.error().debug_string();
  return *std::move(matrix);
}

// A combination's scores against the matrix's own target, widened (exactly) to double.
std::vector<double> scores_of(const CpuPrecisionMatrix& matrix, std::span<const uint32_t> combo,
                              std::span<const MetricKernel> lanes,
                              const SignificanceRequest& request) {
  // The MI bin count and approximation flag come from the request, so these scores follow the same
  // MI settings the significance request names.
  const SignificanceMiSettings mi = significance_mi_settings(request);
  PrecisionScoreScratch scratch(matrix.profile());
  auto view =
      score_precision_continuous_combo_into(matrix, combo, lanes, mi.bins, mi.approximate, scratch);
  EXPECT_TRUE(view.has_value());
  // Each score is converted to double; float-to-double conversion is exact, so no value changes.
  return std::visit([](auto s) { return std::vector<double>(s.begin(), s.end()); }, *view);
}

// Unlike at_width, only Fp32 gets float here: Mixed and Fp64 observed metric rows are double,
// which the oracle-lane validation cases depend on.
CpuPrecisionValues row_of(PrecisionProfile profile, const std::vector<double>& values) {
  if (profile == PrecisionProfile::Fp32) {
    return CpuPrecisionValues(std::vector<float>(values.begin(), values.end()));
  }
  return CpuPrecisionValues(values);
}

std::vector<double> widened(const CpuPrecisionValues& values) {
  return std::visit([](const auto& v) { return std::vector<double>(v.begin(), v.end()); },
                    values.values());
}

// One evaluation's inputs, mutable for the cases below.
struct Case {
  // The defaults are a Mixed run on 120×5 planted data, with paths from sources 0..2 appended
  // after a four-column prefix, pairs planned, six permutations and no bootstrap.
  PrecisionProfile profile = PrecisionProfile::Mixed;
  Data data = planted(120, 5, 3);
  ExpandedDecisionPathRequest family{.sources = {0, 1, 2},
                                     .seed_words = {7},
                                     .settings = {.learning_rate = 0.5,
                                                  .max_depth = 2,
                                                  .rounds = 2,
                                                  .max_paths = 3,
                                                  .max_bins = 8,
                                                  .min_leaf = 5},
                                     .limit = 100,
                                     .candidate_prefix = 4,
                                     .arity = 2,
                                     .top = 50};
  SignificanceRequest request{.seed = 11, .permutations = 6, .repeats = 0, .mi_bins = 8};
  std::vector<MetricKernel> lanes = {kAllLanes, kAllLanes + 4};
  // Prefix 4 makes column 4 the first path-membership column.
  Combos combos = {{4}, {0, 1}};  // the first path's column and a pair
  // Candidate ids are opaque labels that the results must carry back in the same order.
  std::vector<uint64_t> ids = {3, 8};
  std::optional<Paths> paths;  // discovered on the observed target when absent
  std::optional<std::vector<CpuPrecisionValues>> observed;
  // Overrides of the declared shape and the input widths, for the validation cases.
  std::optional<uint64_t> rows;
  std::optional<uint32_t> cols;
  // short_target drops the final target value; narrow_input stores the inputs as float whatever
  // the profile.
  bool short_target = false;
  bool narrow_input = false;

  Storage features() const {
    return at_width(narrow_input ? PrecisionProfile::Fp32 : profile, data.features);
  }
  Storage target() const {
    std::vector<double> y = data.target;
    if (short_target) y.pop_back();
    return at_width(narrow_input ? PrecisionProfile::Fp32 : profile, y);
  }
  Paths observed_paths() const {
    return paths ? *paths : discover(profile, features(), target(), data.rows, data.cols, family);
  }
  // The rows the search reports for the selected combinations.
  std::vector<CpuPrecisionValues> observed_rows() const {
    // Scores are taken against the unpermuted target on the observed expanded matrix, each row at
    // the profile's result width.
    if (observed) return *observed;
    const CpuPrecisionMatrix matrix = expanded(profile, target(), observed_paths(), features(),
                                               data.rows, data.cols, family.candidate_prefix);
    std::vector<CpuPrecisionValues> out;
    for (const auto& combo : combos) {
      out.push_back(row_of(profile, scores_of(matrix, combo, lanes, request)));
    }
    return out;
  }
  std::expected<Results, OrchestratorError> run() const {
    const Storage x = features();
    const Storage y = target();
    // Each accessor recomputes its value on every call, so run reflects any field edited
    // beforehand.
    return evaluate_precision_expanded_decision_path_family(
        profile, view_of(x), view_of(y), rows.value_or(data.rows), cols.value_or(data.cols),
        observed_paths(), combos, observed_rows(), ids, lanes, request, family);
  }
};

// The p-values by plainly looping: per permutation, rediscover, rebuild, re-plan U_k and score
// every unary member and, when higher orders are planned, every pair of U_k (the whole
// shortlist when `top` and `limit` cover it, which the callers make sure of).
std::vector<std::vector<double>> reference_pvalues(const Case& c) {
  const Storage x = c.features();
  const Storage y = c.target();
  const auto observed = c.observed_rows();
  const size_t m = c.lanes.size();
  // One row of m lane counters per selected combination; counts[i][l] tallies the permutations
  // whose best statistic reaches the observed one.
  std::vector<std::vector<uint32_t>> counts(c.combos.size(), std::vector<uint32_t>(m, 0));
  for (uint64_t k = 0; k < c.request.permutations; ++k) {
    // Each permutation's target comes from permutation_seed(seed, k), and the exact equality
    // checked later holds only if the evaluator draws the same targets.
    const Storage permuted = shuffled(y, permutation_seed(c.request.seed, k));
    const Paths paths = discover(c.profile, x, permuted, c.data.rows, c.data.cols, c.family);
    const CpuPrecisionMatrix matrix = expanded(c.profile, permuted, paths, x, c.data.rows,
                                               c.data.cols, c.family.candidate_prefix);
    // The re-planned unary list over the permuted matrix's columns, capped at limit and drawn with
    // the family's seed words.
    const std::vector<uint32_t> unary =
        legacy_unary_feature_order(matrix.cols(), c.family.limit, c.family.seed_words);
    Combos members;
    for (const uint32_t u : unary) members.push_back({u});
    // The checks below confirm that top and limit cover every pair of the unary list, so all pairs
    // form the planned higher-order family.
    if (c.family.arity >= 2 && c.family.top >= 2 && unary.size() >= 2) {
      EXPECT_EQ(c.family.arity, 2u);
      EXPECT_GE(c.family.top, unary.size());
      EXPECT_GE(c.family.limit, unary.size() * (unary.size() - 1) / 2);
      for (size_t i = 0; i < unary.size(); ++i) {
        for (size_t j = i + 1; j < unary.size(); ++j) members.push_back({unary[i], unary[j]});
      }
    }
    // Starting at -infinity makes the first member's statistic always become the maximum.
    std::vector<double> maxima(m, -std::numeric_limits<double>::infinity());
    for (const auto& member : members) {
      const std::vector<double> s = scores_of(matrix, member, c.lanes, c.request);
      for (size_t l = 0; l < m; ++l) {
        maxima[l] = std::max(maxima[l], significance_statistic(c.lanes[l], s[l]));
      }
    }
    for (size_t i = 0; i < c.combos.size(); ++i) {
      const std::vector<double> o = widened(observed[i]);
      for (size_t l = 0; l < m; ++l) {
        // Ties count as exceedances: an observed statistic equal to the permutation maximum is
        // counted.
        counts[i][l] += significance_statistic(c.lanes[l], o[l]) <= maxima[l] ? 1 : 0;
      }
    }
  }
  std::vector<std::vector<double>> pvalues;
  for (const auto& row : counts) {
    std::vector<double> p;
    for (const uint32_t count : row) {
      const uint64_t permutations = c.request.permutations;
      // p = (count + 1) / (permutations + 1), computed in float for Fp32; for example, 6
      // permutations with count 2 give 3/7 ≈ 0.4286.
      p.push_back(c.profile == PrecisionProfile::Fp32
                      ? static_cast<double>(static_cast<float>(count + 1) /
                                            static_cast<float>(permutations + 1))
                      : static_cast<double>(count + 1) / static_cast<double>(permutations + 1));
    }
    pvalues.push_back(p);
  }
  return pvalues;
}

void expect_reference_pvalues(const Case& c) {
  const auto results = c.run();
  ASSERT_TRUE(results.has_value()) << results.error().debug_string();
  const auto expected = reference_pvalues(c);
  ASSERT_EQ(results->size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    // Exact equality after widening: the evaluator must reproduce the reference bit for bit.
    EXPECT_EQ(widened((*results)[i].pvalues), expected[i]) << i;
    EXPECT_EQ((*results)[i].candidate_id, c.ids[i]);
  }
}

TEST(DecisionPathFamilySignificance, ValidationReportsTheFirstFailedCheck) {
  const Case base;
  // The untouched base must pass, so every failure below comes from its edit.
  ASSERT_TRUE(base.run().has_value()) << base.run().error().debug_string();
  const Paths found = base.observed_paths();
  // At least two paths are needed because the edits below clear or change paths 0 and 1.
  ASSERT_GE(found.size(), 2u);
  const auto with_paths = [&](auto edit) {
    Paths paths = found;
    edit(paths);
    return paths;
  };
  // The unary order with limit 2 over E + paths columns, and one column it leaves out.
  const auto left_out = [&] {
    const auto n = static_cast<uint32_t>(base.family.candidate_prefix + found.size());
    const auto unary = legacy_unary_feature_order(n, 2, base.family.seed_words);
    for (uint32_t f = 0; f < n; ++f) {
      if (std::ranges::find(unary, f) == unary.end()) return f;
    }
    return n;
  }();
  struct Failure {
    std::string_view message;
    std::function<void(Case&)> edit;
  };
  // Most edits introduce the checked fault plus a second fault that a later check would catch, so
  // each expected message also fixes the order of the checks. Messages repeat where different
  // edits trip the same check.
  const std::vector<Failure> failures = {
      {"expanded decision-path significance requires at least one row",
       [](Case& c) {
         // Zero rows, together with a zero prefix that the prefix check would also refuse.
         c.rows = 0;
         c.family.candidate_prefix = 0;
       }},
      {"expanded decision-path source shape exceeds host address space",
       [](Case& c) {
         // Half of uint64's range times five columns cannot be addressed; arity 0 would only fail
         // later.
         c.rows = std::numeric_limits<uint64_t>::max() / 2;
         c.family.arity = 0;
       }},
      {"expanded decision-path source input does not match the declared shape",
       [](Case& c) {
         // Declaring six columns expects 720 values against the 600 given.
         c.cols = 6;
         c.family.candidate_prefix = 9;
       }},
      {"expanded decision-path source input does not match the declared shape",
       [](Case& c) { c.short_target = true; }},
      {"expanded decision-path base candidate prefix is outside the source matrix",
       [](Case& c) {
         // A prefix of 0 is refused here, ahead of the zero limit; so, in the next case, is a
         // prefix of 6, which exceeds the five source columns.
         c.family.candidate_prefix = 0;
         c.family.limit = 0;
       }},
      {"expanded decision-path base candidate prefix is outside the source matrix",
       [](Case& c) { c.family.candidate_prefix = 6; }},
      {"expanded decision-path continuous planner requires non-zero arity and limit",
       [](Case& c) {
         // Arity 0 is refused before the out-of-range source 9 is examined; the next case refuses
         // a zero limit.
         c.family.arity = 0;
         c.family.sources = {9};
       }},
      {"expanded decision-path continuous planner requires non-zero arity and limit",
       [](Case& c) { c.family.limit = 0; }},
      {"expanded decision-path discovery feature is invalid or duplicated",
       [&](Case& c) {
         // Source 4 is refused by the same check as the repeated source below, before the emptied
         // path 0 is compared.
         c.family.sources = {0, 4};
         c.paths = with_paths([](Paths& p) { p[0].nodes.clear(); });
       }},
      {"expanded decision-path discovery feature is invalid or duplicated",
       [](Case& c) {
         c.family.sources = {1, 2, 1};
       }},
      {"expanded decision-path observed path does not match the profile/base prefix",
       [&](Case& c) {
         // An emptied path 1 no longer matches, and is checked before the single id breaks the
         // length match. The next three edits change a node feature, a threshold and the gain: the
         // observed paths must equal rediscovery exactly.
         c.paths = with_paths([](Paths& p) { p[1].nodes.clear(); });
         c.ids = {1};
       }},
      {"expanded decision-path observed path does not match the profile/base prefix",
       [&](Case& c) { c.paths = with_paths([](Paths& p) { p[0].nodes.back().feature = 4; }); }},
      {"expanded decision-path observed path does not match the profile/base prefix",
       [&](Case& c) { c.paths = with_paths([](Paths& p) { p[1].nodes[0].threshold = 0.5; }); }},
      {"expanded decision-path observed path does not match the profile/base prefix",
       [&](Case& c) { c.paths = with_paths([](Paths& p) { p[0].gain = 1.0f; }); }},
      {"expanded decision-path selected combos, observed metrics, and candidate ids differ in "
       "length",
       [](Case& c) {
         // One id for two combos, plus empty lanes that the metrics check would also refuse.
         c.ids = {3};
         c.lanes.clear();
       }},
      {"expanded decision-path selected rows require metrics",
       [](Case& c) {
         // No lanes with matching lengths, plus duplicate ids that the uniqueness check would
         // refuse.
         c.lanes.clear();
         c.observed = std::vector<CpuPrecisionValues>(2, row_of(c.profile, {}));
         c.ids = {3, 3};
       }},
      {"expanded decision-path selected candidate ids must be unique",
       [](Case& c) {
         // Duplicate ids, checked before the pair (0, 9) that names a column outside the family.
         c.ids = {8, 8};
         c.combos = {{4}, {0, 9}};
       }},
      {"expanded decision-path selected combo is outside the observed continuous family",
       [](Case& c) {
         // Rows of four zeros keep the oracle check from firing first. The out-of-family combos
         // are an empty combo, an arity-3 combo when arity is 2, a column one past the last path
         // column, and a repeated column.
         c.combos = {{4}, {}};
         c.observed = std::vector<CpuPrecisionValues>(2, row_of(c.profile, {0, 0, 0, 0}));
       }},
      {"expanded decision-path selected combo is outside the observed continuous family",
       [](Case& c) {
         c.combos = {{0, 1, 2}, {4}};
         c.observed = std::vector<CpuPrecisionValues>(2, row_of(c.profile, {0, 0, 0, 0}));
       }},
      {"expanded decision-path selected combo is outside the observed continuous family",
       [&](Case& c) {
         c.combos = {{4}, {0, static_cast<uint32_t>(4 + found.size())}};
         c.observed = std::vector<CpuPrecisionValues>(2, row_of(c.profile, {0, 0, 0, 0}));
       }},
      {"expanded decision-path selected combo is outside the observed continuous family",
       [](Case& c) {
         c.combos = {{2, 2}, {4}};
         c.observed = std::vector<CpuPrecisionValues>(2, row_of(c.profile, {0, 0, 0, 0}));
       }},
      {"expanded decision-path selected unary is absent from the observed plan",
       [&](Case& c) {
         // With limit 2 the unary plan holds two columns, and left_out is not one of them.
         c.family.limit = 2;
         c.combos = {{left_out}, {0, 1}};
       }},
      {"expanded decision-path selected higher-order combo is absent from the observed plan",
       [](Case& c) {
         // Top 1 leaves no shortlist pairs. The three-value rows would also fail the oracle check,
         // so the plan check runs first. In the next case, limit 1 likewise leaves the pair
         // unplanned.
         c.family.top = 1;
         c.combos = {{0, 1}, {4}};
         c.observed = std::vector<CpuPrecisionValues>(2, row_of(c.profile, {0, 0, 0}));
       }},
      {"expanded decision-path selected higher-order combo is absent from the observed plan",
       [](Case& c) {
         c.family.limit = 1;
         c.combos = {{0, 1}, {4}};
       }},
      {"expanded decision-path observed metric oracle does not match the profile result lane",
       [](Case& c) {
         // Float rows for the Mixed default, whose result lane is double; the next case gives rows
         // of three values for four lanes.
         c.observed =
             std::vector<CpuPrecisionValues>(2, CpuPrecisionValues(std::vector<float>{0, 0, 0, 0}));
       }},
      {"expanded decision-path observed metric oracle does not match the profile result lane",
       [](Case& c) {
         c.observed = std::vector<CpuPrecisionValues>(2, row_of(c.profile, {0, 0, 0}));
       }},
      {"expanded decision-path input dtype does not match the requested precision profile",
       [&](Case& c) {
         // Fp64 with paths rediscovered at Fp64 so the path checks pass, while narrow_input
         // supplies float data.
         c.profile = PrecisionProfile::Fp64;
         c.paths = discover(
             PrecisionProfile::Fp64, at_width(PrecisionProfile::Fp64, c.data.features),
             at_width(PrecisionProfile::Fp64, c.data.target), c.data.rows, c.data.cols, c.family);
         c.observed = std::vector<CpuPrecisionValues>(2, row_of(c.profile, {0, 0, 0, 0}));
         c.narrow_input = true;
       }},
  };
  const auto base_rows = base.observed_rows();
  // Each case starts from the base with paths and observed rows pinned, so they are not re-derived
  // from the edited inputs.
  for (const Failure& failure : failures) {
    Case c = base;
    c.paths = found;
    c.observed = base_rows;
    failure.edit(c);
    const auto result = c.run();
    ASSERT_FALSE(result.has_value()) << failure.message;
    EXPECT_EQ(result.error(), OrchestratorError::invalid_plan(failure.message));
  }

  // Nothing selected: an empty result, once everything else has passed.
  Case none = base;
  // With nothing selected the result is empty, yet an invalid source still fails: an empty
  // selection does not skip validation.
  none.paths = found;
  none.combos.clear();
  none.ids.clear();
  none.observed = std::vector<CpuPrecisionValues>{};
  EXPECT_EQ(none.run().value(), Results{});
  none.family.sources = {7};
  EXPECT_EQ(none.run().error(),
            OrchestratorError::invalid_plan(
                "expanded decision-path discovery feature is invalid or duplicated"));
}

TEST(DecisionPathFamilySignificance, EqualsAPlainRecomputationInEveryProfile) {
  for (const PrecisionProfile profile : kProfiles) {
    // Pairs over the whole re-planned order (adaptive branch).
    Case pairs;
    pairs.profile = profile;
    expect_reference_pvalues(pairs);
    // Unary families only: every column of the re-planned order, or a seeded draw of 3.
    for (const uint64_t limit : {100u, 3u}) {
      Case unary;
      unary.profile = profile;
      unary.family.arity = 1;
      unary.family.limit = limit;
      unary.lanes = {MetricKernel::Spearman, MetricKernel::R2};
      // Four prefix columns plus one per observed path. The first two planned unaries are
      // selected, so both are in the plan.
      const auto n = static_cast<uint32_t>(4 + unary.observed_paths().size());
      const auto order = legacy_unary_feature_order(n, limit, unary.family.seed_words);
      unary.combos = {{order[0]}, {order[1]}};
      expect_reference_pvalues(unary);
    }
  }
}

TEST(DecisionPathFamilySignificance, PermutationsWithoutPaths) {
  // max_paths 0 or no sources: the permutations score the prefix columns alone, while the
  // observed family keeps its paths.
  for (const auto edit : {+[](Case& c) { c.family.settings.max_paths = 0; },
                          +[](Case& c) { c.family.sources.clear(); }}) {
    Case c;
    // Paths are pinned before the edit, so the observed family keeps them while discover returns
    // none for every permutation.
    c.paths = c.observed_paths();
    ASSERT_FALSE(c.paths->empty());
    edit(c);
    expect_reference_pvalues(c);
  }
  // A constant target: no split, so no path under any permutation.
  Case constant;
  constant.profile = PrecisionProfile::Fp64;
  // A constant target gives no path, so the combos stay within the four prefix columns.
  std::ranges::fill(constant.data.target, 2.5);
  ASSERT_TRUE(constant.observed_paths().empty());
  constant.combos = {{3}, {0, 1}};
  expect_reference_pvalues(constant);
}

TEST(DecisionPathFamilySignificance, StabilityOnlyWithoutPermutations) {
  for (const PrecisionProfile profile : kProfiles) {
    Case c;
    c.profile = profile;
    // Without permutations the p-values are NaN, while three bootstrap repeats still give means
    // and standard deviations.
    c.request.permutations = 0;
    c.request.repeats = 3;
    const Results results = c.run().value();
    // The bootstrap over the observed expanded matrix's signals.
    const CpuPrecisionMatrix matrix =
        expanded(profile, c.target(), c.observed_paths(), c.features(), c.data.rows, c.data.cols,
                 c.family.candidate_prefix);
    std::vector<std::vector<double>> means, stds;
    const auto collect = [&](auto drawn) {
      ASSERT_TRUE(drawn.has_value());
      for (const auto& d : *drawn) {
        means.emplace_back(d.means.begin(), d.means.end());
        stds.emplace_back(d.stds.begin(), d.stds.end());
      }
    };
    // The reference bootstrap depends on the profile: f64 for Fp64, f32 for Fp32, and float
    // signals bootstrapped into doubles for Mixed.
    if (profile == PrecisionProfile::Fp64) {
      collect(bootstrap_all_f64(precision_continuous_signals_f64(matrix, c.combos).value(),
                                significance_target_f64(matrix).value(), c.ids, c.lanes,
                                c.request));
    } else {
      const auto signals = precision_continuous_signals_f32(matrix, c.combos).value();
      const auto target = significance_target_f32(matrix).value();
      if (profile == PrecisionProfile::Fp32) {
        collect(bootstrap_all_f32(signals, target, c.ids, c.lanes, c.request));
      } else {
        collect(bootstrap_all_f64_from_f32(signals, target, c.ids, c.lanes, c.request));
      }
    }
    ASSERT_EQ(results.size(), 2u);
    for (size_t i = 0; i < results.size(); ++i) {
      for (const double p : widened(results[i].pvalues)) EXPECT_TRUE(std::isnan(p));
      EXPECT_EQ(widened(results[i].means), means[i]);
      EXPECT_EQ(widened(results[i].stds), stds[i]);
      // A non-zero spread shows that the repeats resample rather than repeat one draw.
      EXPECT_NE(stds[i], std::vector<double>(4, 0.0));
    }
  }
}

TEST(DecisionPathFamilySignificance, ThreadCountChangesNothing) {
  Case c;
  // A larger case: prefix 5 on six columns, top 4 below the unary count, limit 5 and two bootstrap
  // repeats.
  c.data = planted(200, 6, 5);
  c.family.candidate_prefix = 5;
  c.family.top = 4;  // a drawn shortlist
  c.family.limit = 5;
  c.request.permutations = 40;  // two batches
  c.request.repeats = 2;
  const Results all = c.run().value();
  // The first run used default parallelism; this one runs capped at one worker and must match
  // exactly.
  const tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
  expect_identical(all, c.run().value());
}

TEST(DecisionPathFamilySignificance, StopsWhenInterrupted) {
  Case c;
  c.request.permutations = 5000;
  const Storage x = c.features();
  const Storage y = c.target();
  const Paths paths = c.observed_paths();
  const auto rows = c.observed_rows();
  // With a StopRequest alive during the 5000-permutation evaluation, the result must be an
  // Interrupted error rather than p-values.
  const StopRequest stop;
  const auto result = evaluate_precision_expanded_decision_path_family(
      c.profile, view_of(x), view_of(y), c.data.rows, c.data.cols, paths, c.combos, rows, c.ids,
      c.lanes, c.request, c.family);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), OrchestratorError::Kind::Interrupted);
}

TEST(ExpandedDecisionPathMatrix, PrefixColumnsThenMemberships) {
  const Data d = planted(50, 5, 9);
  const Case c;
  for (const PrecisionProfile profile : kProfiles) {
    const Storage x = at_width(profile, d.features);
    const Storage y = at_width(profile, d.target);
    const Paths paths = discover(profile, x, y, d.rows, d.cols, c.family);
    ASSERT_FALSE(paths.empty());
    // Prefix 3 here, so the matrix has 3 + paths.size() columns.
    const CpuPrecisionMatrix matrix = expanded(profile, y, paths, x, d.rows, d.cols, 3);
    EXPECT_EQ(matrix.profile(), profile);
    ASSERT_EQ(matrix.cols(), 3 + paths.size());
    std::visit(
        [&](const auto& values) {
          using T = typename std::decay_t<decltype(values)>::value_type;
          const ResidentStorage<T>* storage = matrix.storage<T>();
          ASSERT_NE(storage, nullptr);
          EXPECT_EQ(storage->target, std::get<std::vector<T>>(y));
          for (uint64_t r = 0; r < d.rows; ++r) {
            for (uint32_t col = 0; col < 3; ++col) {
              // Storage is column-major: prefix column col occupies rows values starting at
              // col·rows, copied from the row-major input.
              EXPECT_EQ(storage->columns[col * d.rows + r], values[r * d.cols + col]);
            }
          }
          for (size_t p = 0; p < paths.size(); ++p) {
            std::vector<T> prefix;
            for (uint32_t col = 0; col < 3; ++col) {
              for (uint64_t r = 0; r < d.rows; ++r) prefix.push_back(values[r * d.cols + col]);
            }
            // Membership is evaluated on the prefix columns only and must equal column 3 + p
            // exactly.
            const auto member = path_membership_precision(
                profile, PrecisionValuesView(std::span<const T>(prefix)), d.rows, paths[p].nodes);
            const auto* typed = std::get_if<std::vector<T>>(&member.value().values());
            ASSERT_NE(typed, nullptr);
            const auto column = std::span(storage->columns).subspan((3 + p) * d.rows, d.rows);
            EXPECT_TRUE(std::ranges::equal(column, *typed));
          }
          // Sequential memberships build the same matrix.
          const auto sequential = [&] {
            if constexpr (std::is_same_v<T, float>) {
              return build_expanded_decision_path_matrix_f32_with_parallelism(
                  profile, std::get<std::vector<T>>(y), paths, values, d.rows, d.cols, 3, false);
            } else {
              return build_expanded_decision_path_matrix_f64_with_parallelism(
                  std::get<std::vector<T>>(y), paths, values, d.rows, d.cols, 3, false);
            }
          }();
          EXPECT_TRUE(std::ranges::equal(sequential.value().template storage<T>()->columns,
                                         storage->columns));
        },
        x);
  }
}

}  // namespace
}  // namespace korvex::cpu

namespace korvex::driver {
namespace {

constexpr uint64_t kRows = 150;
constexpr uint32_t kCols = 5;
// Four prefix columns out of five; paths are found on sources 0..2 only.
constexpr uint32_t kPrefix = 4;

// A decision-path analysis put together from its pieces: paths discovered on sources 0..2,
// their membership columns after the prefix, a continuous run over that matrix without
// significance, and the state that run's family significance is applied from.
struct DecisionPathRun {
  PrecisionDecisionPathCompiledState state;
  ContinuousReportRecord report;
};

// Builds the state and report by hand. Discovery and membership run on the prefix, then a
// row-major wide input (each row's four prefix values, then one value per path) is analysed
// without significance.
DecisionPathRun decision_path_run(const EngineConfig& config) {
  struct {
    PrecisionDecisionPathCompiledState state;
  } run;
  run.state.input = planted_input(config.precision, kRows, kCols);
  run.state.config = config;
  run.state.sources = {0, 1, 2};
  run.state.candidate_prefix = kPrefix;
  run.state.settings = {.learning_rate = 0.5,
                        .max_depth = 2,
                        .rounds = 2,
                        .max_paths = 3,
                        .max_bins = 8,
                        .min_leaf = 5};
  run.state.cols = kCols;
  run.state.source_count = 3;
  OwnedNumericInput expanded = std::visit(
      [&]<typename T>(const NumericValues<T>& values) {
        std::vector<T> prefix;
        // Column-major copy of the first kPrefix columns; first(3·kRows) below covers sources
        // 0..2.
        for (uint32_t c = 0; c < kPrefix; ++c) {
          for (uint64_t r = 0; r < kRows; ++r) prefix.push_back(values.features[r * kCols + c]);
        }
        // Sources 0..2 are the prefix's first three columns.
        auto paths = cpu::find_decision_paths_precision(
            config.precision, cpu::PrecisionValuesView(std::span<const T>(prefix).first(3 * kRows)),
            kRows, 3, cpu::PrecisionValuesView(std::span<const T>(values.target)),
            run.state.settings);
        EXPECT_TRUE(paths.has_value());
        run.state.paths = *paths;
        NumericValues<T> wide{.features = {}, .target = values.target};
        std::vector<std::vector<T>> members;
        for (const auto& path : run.state.paths) {
          auto member = cpu::path_membership_precision(
              config.precision, cpu::PrecisionValuesView(std::span<const T>(prefix)), kRows,
              path.nodes);
          EXPECT_TRUE(member.has_value());
          members.push_back(std::get<std::vector<T>>(member->values()));
        }
        // Back to row-major order for the analysis input.
        for (uint64_t r = 0; r < kRows; ++r) {
          for (uint32_t c = 0; c < kPrefix; ++c) wide.features.push_back(prefix[c * kRows + r]);
          for (const auto& member : members) wide.features.push_back(member[r]);
        }
        return OwnedNumericInput{std::move(wide)};
      },
      run.state.input.values);
  // Zero permutations and one repeat give a report without significance rows, so the tests can
  // apply family significance to it afterwards.
  EngineConfig plain = config;
  plain.permutation_tests = 0;
  plain.num_repeats = 1;
  const auto cols = static_cast<uint32_t>(kPrefix + run.state.paths.size());
  auto report = analyze_continuous_input_once(plain, std::move(expanded), kRows, cols);
  EXPECT_TRUE(report.has_value()) << report.error().display();
  return DecisionPathRun{std::move(run.state), *std::move(report)};
}

// Seven permutations, two repeats and a top-3 selection keep the family evaluations small.
EngineConfig family_config(PrecisionProfile precision) {
  EngineConfig config = core_config(precision);
  config.permutation_tests = 7;
  config.num_repeats = 2;
  config.significance_top_n = 3;
  config.mi_bins = 8;
  return config;
}

TEST(DecisionPathSignificance, ClearsRowsWithoutPermutationsOrRepeats) {
  EngineConfig config = family_config(PrecisionProfile::Mixed);
  DecisionPathRun run = decision_path_run(config);
  ASSERT_TRUE(run.state.apply_significance(config, run.report).has_value());
  ASSERT_EQ(run.report.significance.size(), 3u);
  // The argument config still asks for seven permutations, so the clearing follows the state's own
  // counts.
  run.state.config.permutation_tests = 0;
  run.state.config.num_repeats = 1;
  ASSERT_TRUE(run.state.apply_significance(config, run.report).has_value());
  EXPECT_TRUE(run.report.significance.empty());
  // An empty table has nothing to select, whatever was asked.
  DecisionPathRun empty = decision_path_run(config);
  ASSERT_TRUE(empty.state.apply_significance(config, empty.report).has_value());
  // A zero-capacity table has no rows to rank.
  empty.report.table = cpu::make_precision_result_table(PrecisionProfile::Mixed, 0, 2, 4);
  ASSERT_TRUE(empty.state.apply_significance(config, empty.report).has_value());
  EXPECT_TRUE(empty.report.significance.empty());
}

TEST(DecisionPathSignificance, CoreRowsAreTheFamilyResultsOfTheTopRows) {
  for (const PrecisionProfile precision : kProfiles) {
    EngineConfig config = family_config(precision);
    DecisionPathRun run = decision_path_run(config);
    // The state's seed gives way to the current run's.
    run.state.config.seed_value = 1;
    config.seed_value = 99;
    ASSERT_TRUE(run.state.apply_significance(config, run.report).has_value());
    const auto& rows = run.report.significance;
    // Significance rows must follow the top-3 ranked table rows, in that order.
    const auto top = bounded_ranked_indices(run.report.table, run.report.metric_ids, 3);
    ASSERT_EQ(rows.size(), top.size());

    const SelectedCandidates selected =
        select_significance_candidates(run.report.table, run.report.metric_ids, 3, "").value();
    const auto lanes = significance_lanes(run.report.metric_ids, "").value();
    cpu::SignificanceRequest request = significance_request(config);
    // The expected results come from calling the family evaluator directly, with the current
    // config's seeds, limit, arity and top and the state's sources, settings and paths.
    const auto expected = std::visit(
        [&](const auto& values) {
          return cpu::evaluate_precision_expanded_decision_path_family(
              precision, cpu::PrecisionValuesView(std::span(values.features)),
              cpu::PrecisionValuesView(std::span(values.target)), kRows, kCols, run.state.paths,
              selected.combos, selected.observed, selected.candidate_ids, lanes, request,
              cpu::ExpandedDecisionPathRequest{.sources = run.state.sources,
                                               .seed_words = config.effective_planning_seed_words(),
                                               .settings = run.state.settings,
                                               .limit = config.max_combinations_per_k,
                                               .candidate_prefix = kPrefix,
                                               .arity = config.max_comb_size,
                                               .top = config.top_features_for_higher_k});
        },
        run.state.input.values);
    ASSERT_TRUE(expected.has_value());
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].row, top[i]);
      EXPECT_EQ(rows[i].pvalues, (*expected)[i].pvalues);
      EXPECT_EQ(rows[i].means, (*expected)[i].means);
      EXPECT_EQ(rows[i].stds, (*expected)[i].stds);
    }
  }
}

TEST(DecisionPathSignificance, BackendsAndMessages) {
  const EngineConfig config = family_config(PrecisionProfile::Fp32);
  DecisionPathRun run = decision_path_run(config);

  // An unknown metric id is refused at the boundary, then restored for the cases below.
  run.report.metric_ids.back() = 9;
  const auto refused = run.state.apply_significance(config, run.report);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            "invalid v1 boundary input: unknown metric id for decision-path significance");
  run.report.metric_ids.back() = kMetricR2;

  // The device route's own refusals, before any payload is loaded.
  EngineConfig gpu = config;
  gpu.backend_kind = BackendKind::Cuda;
  const std::vector<MetricKernel> lanes{MetricKernel::Pearson, MetricKernel::R2};
  // Observed rows for the Fp32 config: two float values are the accepted shape, while double width
  // or a single value is not.
  const std::vector<cpu::CpuPrecisionValues> narrow{cpu::CpuPrecisionValues(std::vector<float>(2))};
  const std::vector<cpu::CpuPrecisionValues> wide{cpu::CpuPrecisionValues(std::vector<double>(2))};
  const std::vector<cpu::CpuPrecisionValues> short_row{
      cpu::CpuPrecisionValues(std::vector<float>(1))};
  const auto with = [&](auto change) {
    EngineConfig changed = gpu;
    change(changed);
    return changed;
  };
  const struct {
    EngineConfig config;
    const std::vector<cpu::CpuPrecisionValues>& observed;
    std::string message;
  } refusals[] = {
      {with([](EngineConfig& c) { c.permutation_tests = 0; }), narrow,
       "decision-path device p-values require at least one permutation"},
      {with([](EngineConfig& c) { c.precision = PrecisionProfile::Mixed; }), narrow,
       "decision-path significance precision differs from the compiled artifact"},
      {with([](EngineConfig& c) { c.backend_kind = BackendKind::Core; }), narrow,
       "decision-path device p-values require an explicit GPU backend"},
      {gpu, wide, "decision-path device significance oracle does not match its precision lane"},
      {gpu, short_row,
       "decision-path device significance oracle does not match its precision lane"},
  };
  for (const auto& refusal : refusals) {
    const auto refused =
        run.state.device_permutation_pvalues(refusal.config, refusal.observed, lanes);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), "invalid v1 boundary input: " + refusal.message);
  }

  // With the state asking for no permutations, the Core pass yields the three rows that the device
  // backends are compared with.
  run.state.config.permutation_tests = 0;
  ASSERT_TRUE(run.state.apply_significance(config, run.report).has_value());
  const auto core_rows = run.report.significance;
  ASSERT_EQ(core_rows.size(), 3u);
  for (const BackendKind kind : {BackendKind::Cuda, BackendKind::Rocm, BackendKind::Metal}) {
    gpu.backend_kind = kind;
    ASSERT_TRUE(run.state.apply_significance(gpu, run.report).has_value());
    const auto& rows = run.report.significance;
    ASSERT_EQ(rows.size(), 3u);
    for (size_t i = 0; i < rows.size(); ++i) {
      // The p-values stay NaN since no permutations are run.
      for (const float p : *rows[i].pvalues.f32()) EXPECT_TRUE(std::isnan(p));
      // Rescoring follows the backend's MI conditions (approximated off Core), so the rows
      // are Core's while the values may differ on the MI lane.
      EXPECT_EQ(rows[i].row, core_rows[i].row);
      // Only the first lane is compared exactly.
      EXPECT_EQ((*rows[i].means.f32())[0], (*core_rows[i].means.f32())[0]);
    }
  }
  // A backend value outside the known kinds is refused as unsupported.
  gpu.backend_kind = static_cast<BackendKind>(9);
  const auto other = run.state.apply_significance(gpu, run.report);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(
      other.error().display(),
      "unsupported v1 feature: decision-path significance requires Core, CUDA, ROCm, or Metal");
}

}  // namespace
}  // namespace korvex::driver
