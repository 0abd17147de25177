/*
 * Tests the CPU significance path: seeded shuffles, the input checks of
 * evaluate_precision_with_null_family, turning permutation maxima into p-values, bootstrap repeat
 * rules, and bit-for-bit agreement between batched reuse and plain rescoring of the null family.
 * make_data builds synthetic tied data, matrix_of loads it into a CpuPrecisionMatrix, family_plan
 * builds a CompiledPlan holding every combination up to an arity, and observed_rows scores the
 * selected combinations. Case bundles one evaluation's inputs, and run() fills in any plan or
 * observed rows that a test has not overridden. fixed_maxima stands in for the permutation
 * producer so finishing can be checked with known numbers.
 */
#include <gtest/gtest.h>
#include <oneapi/tbb/global_control.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <functional>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

#include "cpu_reference.hpp"
#include "korvex/cpu/kernels.hpp"
#include "korvex/cpu/matrix.hpp"
#include "korvex/cpu/significance/bootstrap.hpp"
#include "korvex/cpu/significance/null_family.hpp"
#include "korvex/cpu/significance/streams.hpp"
#include "korvex/plan/combos.hpp"
#include "korvex/plan/compiled_plan.hpp"
#include "korvex/types/interrupt.hpp"
#include "significance_results.hpp"

namespace korvex::cpu {
namespace {

using testing::available_levels;
using testing::kNan;
using Combos = std::vector<std::vector<uint32_t>>;
using Results = std::vector<PrecisionCandidateSignificance>;
using testing::bits;
using testing::expect_identical;

// The four metric lanes in one fixed order; Case copies the whole array as kAllLanes..kAllLanes +
// 4, so observed rows and p-value rows have width 4 unless a test narrows the lanes.
constexpr MetricKernel kAllLanes[] = {MetricKernel::Pearson, MetricKernel::Spearman,
                                      MetricKernel::MutualInfo, MetricKernel::R2};

// Row-major features with a planted pair effect, ties (values on a grid) and, when asked, a NaN
// in the last column.
struct Data {
  // Number of samples; features holds rows * cols values and target holds rows values.
  uint64_t rows;
  uint32_t cols;
  std::vector<double> features;
  std::vector<double> target;
};

// Requires cols >= 2, because the target reads column 1, and rows >= 4 when nan_column is set. The
// same seed always gives the same data, but features and target draws are interleaved per row, so
// changing cols changes every later value.
Data make_data(uint64_t rows, uint32_t cols, uint32_t seed, bool nan_column) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> noise(0.0, 1.0);
  Data d{rows, cols, std::vector<double>(rows * cols), std::vector<double>(rows)};
  for (uint64_t r = 0; r < rows; ++r) {
    // Rounding to the nearest quarter puts values on a grid so ranks tie; for example a draw of
    // 0.37 gives round(1.48) / 4 = 0.25.
    for (uint32_t c = 0; c < cols; ++c) d.features[r * cols + c] = std::round(noise(gen) * 4) / 4;
    // The planted effect is the product of columns 0 and 1, so the pair {0, 1} carries signal that
    // neither single column does.
    d.target[r] = d.features[r * cols] * d.features[r * cols + 1] + noise(gen);
  }
  // Index 3 * cols + cols - 1 is row 3, last column; with cols = 5 that is entry 19.
  if (nan_column) d.features[3 * cols + cols - 1] = kNan;
  return d;
}

// A failed construction is recorded as a test failure through EXPECT_TRUE rather than stopping the
// test.
CpuPrecisionMatrix matrix_of(PrecisionProfile profile, const Data& d) {
  auto m = CpuPrecisionMatrix::from_row_major_f64(profile, d.rows, d.cols, d.features, d.target);
  EXPECT_TRUE(m.has_value());
  return *std::move(m);
}

// Every combination of arity 1..max_arity of all features, as the planner orders them.
CompiledPlan family_plan(uint64_t rows, uint32_t cols, uint32_t max_arity,
                         uint32_t backend_kind = 1) {
  // Identity feature order 0..cols-1 is used for both orders of the source, so combinations are
  // named by raw column indices.
  std::vector<uint32_t> order(cols);
  std::iota(order.begin(), order.end(), 0u);
  const CombinationDescriptorSource source(order, order);
  auto chunks = enumerate_continuous_chunks(source, max_arity, cols, UINT64_MAX, true);
  EXPECT_TRUE(chunks.has_value());
  // One shape hint per chunk, each with 8 MI bins, matching the mi_bins = 8 that Case requests.
  std::vector<KorvexShapeHint> hints(chunks->size(), KorvexShapeHint{});
  for (auto& h : hints) h.mi_bins = 8;
  // The plan's top arity is the arity of the last enumerated chunk.
  const uint32_t top = chunks->back().arity;
  auto descriptors = source.materialize(*chunks).value();
  // backend_kind defaults to 1; the "backend" validation case passes 2 to make the plan's backend
  // differ from the observed one.
  return CompiledPlan::from_descriptor_storage(backend_kind, rows, cols, top, descriptors,
                                               {1, 2, 3, 4}, *chunks, hints, {}, {});
}

// The rows the search reports for the selected combinations (zeros for a combination it could
// not score, which validation refuses).
std::vector<CpuPrecisionValues> observed_rows(const CpuPrecisionMatrix& matrix,
                                              const Combos& combos,
                                              std::span<const MetricKernel> lanes,
                                              const SignificanceRequest& request) {
  // Observed rows are scored with the bins and approximation flag the significance request will
  // use, so they are comparable to the null statistics.
  const SignificanceMiSettings mi = significance_mi_settings(request);
  // One scratch buffer is reused for every combination.
  PrecisionScoreScratch scratch(matrix.profile());
  std::vector<CpuPrecisionValues> rows;
  for (const auto& combo : combos) {
    auto view = score_precision_continuous_combo_into(matrix, combo, lanes, mi.bins, mi.approximate,
                                                      scratch);
    // A combo that cannot be scored gets a zero row in the profile's own width (f32 only for
    // Fp32), so validation reports the bad combo rather than a width mismatch.
    if (!view) {
      rows.push_back(matrix.profile() == PrecisionProfile::Fp32
                         ? CpuPrecisionValues(std::vector<float>(lanes.size()))
                         : CpuPrecisionValues(std::vector<double>(lanes.size())));
      continue;
    }
    // Copies the returned span into an owning vector of the same element type, float or double,
    // since the scratch is overwritten by the next combo.
    rows.push_back(std::visit(
        [](auto s) {
          using V = std::remove_const_t<typename decltype(s)::element_type>;
          return CpuPrecisionValues(std::vector<V>(s.begin(), s.end()));
        },
        *view));
  }
  return rows;
}

// One evaluation's inputs, mutable for the validation cases.
struct Case {
  // Defaults form a valid evaluation: 40 rows and 4 columns from seed 7, the pair {0, 1} and
  // single {2} as candidates 5 and 2, and max_arity 2 so the family holds every single and pair.
  PrecisionProfile profile = PrecisionProfile::Mixed;
  Data data = make_data(40, 4, 7, false);
  uint32_t max_arity = 2;
  Combos combos = {{0, 1}, {2}};
  std::vector<uint64_t> ids = {5, 2};
  std::vector<MetricKernel> lanes = {kAllLanes, kAllLanes + 4};
  // Five permutations and no bootstrap repeats keep each validation run short.
  SignificanceRequest request{.seed = 11, .permutations = 5, .repeats = 0, .mi_bins = 8};
  // When set, these replace the scored observed rows or the data-shaped plan; validation cases use
  // them to inject mismatches.
  std::optional<std::vector<CpuPrecisionValues>> observed;
  std::optional<CompiledPlan> plan;

  // Builds the matrix, takes the override plan or one shaped from data, takes the override rows or
  // scores them, then runs the whole evaluation with the given method.
  std::expected<Results, OrchestratorError> run(
      NullFamilyMethod method = NullFamilyMethod::Reuse) const {
    const CpuPrecisionMatrix matrix = matrix_of(profile, data);
    const CompiledPlan p = plan ? *plan : family_plan(data.rows, data.cols, max_arity);
    const auto rows = observed ? *observed : observed_rows(matrix, combos, lanes, request);
    return evaluate_precision_with_null_family(matrix, combos, rows, ids, p, lanes, request,
                                               method);
  }
};

// The shuffle must be reproducible from its seed, differ between permutation indices, and only
// rearrange values: sorting the output gives back 0..49.
TEST(SignificanceStreams, ShuffleIsASeededPermutation) {
  std::vector<double> values(50);
  std::iota(values.begin(), values.end(), 0.0);
  const auto a = shuffle_f64(values, permutation_seed(3, 0));
  EXPECT_EQ(a, shuffle_f64(values, permutation_seed(3, 0)));
  EXPECT_NE(a, shuffle_f64(values, permutation_seed(3, 1)));
  EXPECT_NE(a, values);
  std::vector<double> sorted = a;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, values);
  // Lengths 0 and 1 have nothing to rearrange and come back equal to the input.
  for (size_t n : {0, 1}) {
    const std::vector<float> short_target(n, 2.5f);
    EXPECT_EQ(shuffle_f32(short_target, 99), short_target);
  }
  // The resample seed differs from the permutation seed by the id term and the constant.
  EXPECT_NE(resample_seed(3, 0, 0), permutation_seed(3, 0));
}

// Each entry changes one thing in a default Case so that one check fails, and asserts that check's
// exact message.
TEST(NullFamilySignificance, ValidationReportsTheFirstFailedCheck) {
  using Mutate = std::function<void(Case&)>;
  const struct {
    const char* name;
    Mutate mutate;
    const char* message;
  } cases[] = {
      {"plan", [](Case& c) { c.plan = family_plan(0, 4, 2); }, "plan has no samples"},
      {"rows", [](Case& c) { c.plan = family_plan(41, 4, 2); },
       "precision significance null family does not match the CPU matrix"},
      {"features", [](Case& c) { c.plan = family_plan(40, 3, 2); },
       "precision significance null family does not match the CPU matrix"},
      {"backend", [](Case& c) { c.plan = family_plan(40, 4, 2, 2); },
       "precision significance null family backend does not match the observed backend"},
      {"lengths", [](Case& c) { c.ids.push_back(9); },
       "precision significance combos, observed rows, and candidate ids differ in length"},
      {"lanes",
       [](Case& c) {
         // Empty f64 rows for both combos, together with no lanes, make the missing-metrics check
         // the one that fails.
         c.observed = std::vector<CpuPrecisionValues>(2, CpuPrecisionValues(std::vector<double>{}));
         c.lanes.clear();
       },
       "precision significance selected rows require metrics"},
      {"empty combo", [](Case& c) { c.combos[1].clear(); },
       "precision significance selected combo is empty"},
      {"feature", [](Case& c) { c.combos[1] = {4}; },
       "precision significance selected combo exceeds matrix features"},
      {"width",
       [](Case& c) {
         // Mixed observed rows must be f64, so f32 rows of the right length fail the width check.
         c.observed = std::vector<CpuPrecisionValues>(2, CpuPrecisionValues(std::vector<float>(4)));
       },
       "precision significance observed oracle does not match the profile metric lane"},
      {"length",
       [](Case& c) {
         // Three values against four lanes fail the same check through length instead of type.
         c.observed =
             std::vector<CpuPrecisionValues>(2, CpuPrecisionValues(std::vector<double>(3)));
       },
       "precision significance observed oracle does not match the profile metric lane"},
      {"order",
       [](Case& c) {
         // The same two features in reverse order are reported absent, so matching against the
         // family depends on order.
         c.combos[0] = {1, 0};
       },
       "precision significance selected combo is absent from the null family"},
      {"arity",
       [](Case& c) {
         // With max_arity 1 the family holds only singles, so the pair {0, 1} cannot be found.
         c.max_arity = 1;
         c.combos[0] = {0, 1};
       },
       "precision significance selected combo is absent from the null family"},
  };
  // A fresh Case per entry keeps one entry's change from leaking into the next.
  for (const auto& tc : cases) {
    Case c;
    tc.mutate(c);
    const auto result = c.run();
    ASSERT_FALSE(result.has_value()) << tc.name;
    EXPECT_EQ(result.error().message(), tc.message) << tc.name;
  }
  // Empty selections pass validation and give an empty list; an invalid plan still fails first.
  Case empty;
  empty.combos.clear();
  empty.ids.clear();
  EXPECT_EQ(empty.run().value().size(), 0u);
  // A 41-row plan against 40 data rows fails even with no combos selected.
  empty.plan = family_plan(41, 4, 2);
  EXPECT_FALSE(empty.run().has_value());
}

// Each width-specific helper rejects a matrix or observed row of the other width with its own
// message, and the interaction builders reject empty or out-of-range combos.
TEST(NullFamilySignificance, HelperMessages) {
  const Data d = make_data(20, 3, 1, false);
  // The same 20 by 3 data loaded under all three profiles; only Mixed accepts both the f32 target
  // helper and, below, fails the f64 one.
  const CpuPrecisionMatrix f32 = matrix_of(PrecisionProfile::Fp32, d);
  const CpuPrecisionMatrix mixed = matrix_of(PrecisionProfile::Mixed, d);
  const CpuPrecisionMatrix f64 = matrix_of(PrecisionProfile::Fp64, d);
  const auto message = [](const auto& result) { return std::string(result.error().message()); };
  const std::vector<CpuPrecisionValues> wide = {CpuPrecisionValues(std::vector<double>{1.0})};
  const std::vector<CpuPrecisionValues> narrow = {CpuPrecisionValues(std::vector<float>{1.0f})};
  EXPECT_EQ(message(precision_observed_f32(wide)),
            "fp32 precision significance observed oracle is not f32");
  EXPECT_EQ(message(precision_observed_f64(narrow)),
            "mixed/fp64 precision significance observed oracle is not f64");
  const Combos pair = {{0, 1}};
  EXPECT_EQ(message(precision_continuous_signals_f32(f64, pair)),
            "f32 precision significance materialized an f64 interaction");
  EXPECT_EQ(message(precision_continuous_signals_f64(f32, pair)),
            "fp64 precision significance materialized an f32 interaction");
  EXPECT_EQ(message(significance_target_f32(f64)), "fp32 significance matrix has non-f32 target");
  EXPECT_EQ(message(significance_target_f64(mixed)), "fp64 significance matrix has non-f64 target");
  EXPECT_TRUE(significance_target_f32(mixed).has_value());

  std::vector<float> fbuf;
  std::vector<double> dbuf;
  // With 3 columns, index 3 is one past the last; the single and the pair take different paths and
  // so report different messages.
  const std::vector<uint32_t> none, outside = {3}, outside_pair = {0, 3};
  EXPECT_EQ(message(build_precision_interaction_f32_into(f32, none, fbuf)),
            "precision significance combo is empty");
  EXPECT_EQ(message(build_precision_interaction_f32_into(f32, outside, fbuf)),
            "fp32 significance combo exceeds resident columns");
  EXPECT_EQ(message(build_precision_interaction_f32_into(mixed, outside, fbuf)),
            "mixed significance combo exceeds resident columns");
  EXPECT_EQ(message(build_precision_interaction_f64_into(f64, outside, dbuf)),
            "fp64 significance combo exceeds resident columns");
  EXPECT_EQ(message(build_precision_interaction_f32_into(f32, outside_pair, fbuf)),
            "f32 precision significance combo exceeds resident columns");
  EXPECT_EQ(message(build_precision_interaction_f64_into(f32, outside_pair, dbuf)),
            "fp64 precision significance combo exceeds resident columns");
  // A pair's column is the product of centred columns, as the search builds it.
  const std::vector<uint32_t> combo = {2, 0};
  // The returned size is the row count, 20; only the first 20 buffer entries are compared with the
  // materialized combo.
  EXPECT_EQ(build_precision_interaction_f64_into(f64, combo, dbuf).value().size(), 20u);
  EXPECT_EQ(std::vector<double>(dbuf.begin(), dbuf.begin() + 20),
            *materialize_precision_combo(f64, combo).value().f64());

  // Two signals with one candidate id must be refused before any resampling.
  const SignificanceRequest request{.repeats = 2, .mi_bins = 8};
  const std::vector<std::vector<float>> signals(2, std::vector<float>(20, 1.0f));
  const std::vector<uint64_t> one_id = {1};
  EXPECT_EQ(message(bootstrap_all_f32(signals, *significance_target_f32(f32), one_id, kAllLanes,
                                      request)),
            "bootstrap candidate ids do not match significance signals");
}

// A producer of given maxima, recording the batches it was asked for.
template <typename S>
MaximaBatch<S> fixed_maxima(std::vector<std::vector<S>> per_permutation,
                            std::vector<std::pair<uint64_t, uint32_t>>& calls) {
  // Answers a request for count permutations starting at first with rows cycled from
  // per_permutation by index modulo its size, for example first 32 and count 1 over three rows
  // gives row 32 % 3 = 2. Each call is appended to calls, which is captured by reference and must
  // outlive the producer.
  return [per_permutation, &calls](
             uint64_t first,
             uint32_t count) -> std::expected<std::vector<std::vector<S>>, OrchestratorError> {
    calls.emplace_back(first, count);
    std::vector<std::vector<S>> out;
    for (uint32_t k = 0; k < count; ++k)
      out.push_back(per_permutation[(first + k) % per_permutation.size()]);
    return out;
  };
}

TEST(NullFamilySignificance, FinishingCountsTiesAbsoluteCorrelationsAndNonFiniteValues) {
  // Pearson is compared by magnitude and MI as is, so the two lanes show both rules.
  const std::vector<MetricKernel> lanes = {MetricKernel::Pearson, MetricKernel::MutualInfo};
  // Observed: Pearson -0.5 (tested as 0.5), MI 0.25; a second candidate with NaN Pearson.
  const std::vector<double> a = {-0.5, 0.25}, b = {kNan, 0.75};
  const std::vector<std::span<const double>> observed = {a, b};
  const std::vector<uint64_t> ids = {7, 3};
  // Permutation maxima cycle through: a tie on both lanes, below both, above both.
  const std::vector<std::vector<double>> maxima = {{0.5, 0.25}, {0.1, 0.1}, {0.9, 0.9}};
  std::vector<std::pair<uint64_t, uint32_t>> calls;
  // A single repeat means the bootstrap never runs, so signals and target can be zero-filled.
  SignificanceRequest request{.permutations = 33, .repeats = 1};
  const std::vector<std::vector<float>> signals(2, std::vector<float>(4));
  const std::vector<float> target(4);
  const auto results = finish_precision_mixed(observed, ids, signals, target, lanes, request,
                                              fixed_maxima(maxima, calls))
                           .value();
  // 33 permutations are requested in a batch of 32 and then a batch of 1.
  EXPECT_EQ(calls, (std::vector<std::pair<uint64_t, uint32_t>>{{0, 32}, {32, 1}}));
  // 33 permutations: 11 ties, 11 below, 11 above.
  EXPECT_EQ(*results[0].pvalues.f64(), (std::vector<double>{23.0 / 34, 23.0 / 34}));
  // A NaN observed value gives p = 1; for MI 0.75 only the 11 rows at 0.9 exceed it, so (11 + 1) /
  // 34.
  EXPECT_EQ(*results[1].pvalues.f64(), (std::vector<double>{1.0, 12.0 / 34}));
  EXPECT_EQ(results[0].candidate_id, 7u);
  EXPECT_EQ(results[1].candidate_id, 3u);
  // Fewer than two repeats: the observed row and zeros.
  EXPECT_EQ(bits(results[1].means), bits(CpuPrecisionValues(b)));
  EXPECT_EQ(*results[1].stds.f64(), (std::vector<double>{0.0, 0.0}));

  // No permutations: NaN p-values; the producer is never asked.
  request.permutations = 0;
  calls.clear();
  const auto none = finish_precision_mixed(observed, ids, signals, target, lanes, request,
                                           fixed_maxima(maxima, calls))
                        .value();
  EXPECT_TRUE(calls.empty());
  for (const auto& r : none) {
    for (double p : *r.pvalues.f64()) EXPECT_TRUE(std::isnan(p));
  }

  // fp32 divides in 32-bit.
  const std::vector<float> fa = {0.3f};
  const std::vector<std::span<const float>> fobserved = {fa};
  const std::vector<uint64_t> one = {0};
  const std::vector<MetricKernel> r2 = {MetricKernel::R2};
  request.permutations = 3;
  const auto f = finish_precision_f32(fobserved, one, signals, target, r2, request,
                                      fixed_maxima<float>({{0.2f}, {0.4f}, {0.3f}}, calls))
                     .value();
  EXPECT_EQ(*f[0].pvalues.f32(), std::vector<float>{3.0f / 4.0f});
}

// Each call breaks one finishing rule and checks that its message comes back unchanged.
TEST(NullFamilySignificance, FinishingMessages) {
  const std::vector<MetricKernel> lanes = {MetricKernel::Pearson};
  const std::vector<double> row = {0.5};
  const std::vector<std::span<const double>> observed = {row};
  const std::vector<uint64_t> ids = {1};
  const std::vector<std::vector<double>> signals(1, std::vector<double>(3));
  const std::vector<double> target(3);
  const SignificanceRequest request{.permutations = 2};
  std::vector<std::pair<uint64_t, uint32_t>> calls;
  const auto message = [](const auto& r) { return std::string(r.error().message()); };
  EXPECT_EQ(message(finish_precision_f64(observed, ids, signals, target, {}, request,
                                         fixed_maxima<double>({{1.0}}, calls))),
            "mixed/fp64 precision significance requires at least one metric");
  // Two metrics against observed rows of width 1.
  const std::vector<MetricKernel> two = {MetricKernel::Pearson, MetricKernel::R2};
  EXPECT_EQ(message(finish_precision_f64(observed, ids, signals, target, two, request,
                                         fixed_maxima<double>({{1.0, 1.0}}, calls))),
            "mixed/fp64 precision significance observed width does not match metrics");
  // The producer's rows have width 2 for one metric.
  EXPECT_EQ(message(finish_precision_f64(observed, ids, signals, target, lanes, request,
                                         fixed_maxima<double>({{1.0, 2.0}}, calls))),
            "fp64 precision significance maxT width does not match metrics");
  // The maxT width check is reached even with empty signals and target.
  EXPECT_EQ(message(finish_precision_mixed(observed, ids, {}, {}, lanes, request,
                                           fixed_maxima<double>({{1.0, 2.0}}, calls))),
            "mixed precision significance maxT width does not match metrics");
  const std::vector<uint64_t> two_ids = {1, 2};
  EXPECT_EQ(message(finish_precision_f64(observed, two_ids, signals, target, lanes, request,
                                         fixed_maxima<double>({{1.0}}, calls))),
            "precision significance combos, observed rows, and candidate ids differ in length");
  // 33 rows returned for a request of 2 permutations exceed the batch the finisher asked for.
  const MaximaBatch<double> too_many =
      [](uint64_t, uint32_t) -> std::expected<std::vector<std::vector<double>>, OrchestratorError> {
    return std::vector<std::vector<double>>(33, std::vector<double>{1.0});
  };
  EXPECT_EQ(message(finish_precision_f64(observed, ids, signals, target, lanes, request, too_many)),
            "precision significance permutation batch exceeded its bounded shape");
  // A producer error is passed through with its own message.
  const MaximaBatch<double> failing =
      [](uint64_t, uint32_t) -> std::expected<std::vector<std::vector<double>>, OrchestratorError> {
    return std::unexpected(OrchestratorError::invalid_plan("producer failed"));
  };
  EXPECT_EQ(message(finish_precision_f64(observed, ids, signals, target, lanes, request, failing)),
            "producer failed");
  const std::vector<float> frow = {0.5f, 0.5f};
  const std::vector<std::span<const float>> fobserved = {frow};
  const std::vector<std::vector<float>> fsignals(1, std::vector<float>(3));
  const std::vector<float> ftarget(3);
  EXPECT_EQ(message(finish_precision_f32(fobserved, ids, fsignals, ftarget, {}, request,
                                         fixed_maxima<float>({{1.0f}}, calls))),
            "fp32 precision significance requires at least one metric");
  EXPECT_EQ(message(finish_precision_f32(fobserved, ids, fsignals, ftarget, lanes, request,
                                         fixed_maxima<float>({{1.0f}}, calls))),
            "fp32 precision significance observed width does not match metrics");
  EXPECT_EQ(message(finish_precision_f32(fobserved, ids, fsignals, ftarget, two, request,
                                         fixed_maxima<float>({{1.0f}}, calls))),
            "fp32 precision significance maxT width does not match metrics");
}

// Bootstrap output depends on the repeat count and on each candidate's id, not on its position in
// the list.
TEST(Bootstrap, RepeatRulesAndCandidateIdentity) {
  const Data d = make_data(30, 2, 3, false);
  const CpuPrecisionMatrix matrix = matrix_of(PrecisionProfile::Fp64, d);
  const Combos combos = {{0, 1}, {1}};
  // Bootstrap signals for the pair {0, 1} and the single {1}, built from the fp64 matrix.
  const auto signals = precision_continuous_signals_f64(matrix, combos).value();
  const auto target = significance_target_f64(matrix).value();
  std::vector<uint64_t> ids = {4, 9};
  SignificanceRequest request{.seed = 5, .repeats = 0, .mi_bins = 8};
  // Zero repeats give NaN for every mean and standard deviation.
  const auto none = bootstrap_all_f64(signals, target, ids, kAllLanes, request).value();
  for (const auto& r : none) {
    for (double v : r.means) EXPECT_TRUE(std::isnan(v));
    for (double v : r.stds) EXPECT_TRUE(std::isnan(v));
  }
  request.repeats = 1;
  // One repeat gives finite means and a standard deviation of exactly 0.
  const auto single = bootstrap_all_f64(signals, target, ids, kAllLanes, request).value();
  for (const auto& r : single) {
    for (size_t l = 0; l < 4; ++l) {
      EXPECT_TRUE(std::isfinite(r.means[l]));
      EXPECT_EQ(r.stds[l], 0.0);
    }
  }
  request.repeats = 4;
  // Four repeats with the same seed and ids give the same means on a second run.
  const auto forward = bootstrap_all_f64(signals, target, ids, kAllLanes, request).value();
  EXPECT_EQ(forward[0].means,
            bootstrap_all_f64(signals, target, ids, kAllLanes, request).value()[0].means);
  // Swapping the candidates together with their ids swaps the results, so each candidate's draws
  // follow its id.
  const std::vector<std::vector<double>> swapped = {signals[1], signals[0]};
  const std::vector<uint64_t> swapped_ids = {9, 4};
  const auto backward = bootstrap_all_f64(swapped, target, swapped_ids, kAllLanes, request).value();
  EXPECT_EQ(forward[0].means, backward[1].means);
  EXPECT_EQ(forward[1].stds, backward[0].stds);
  // Another id draws other rows.
  ids[0] = 5;
  EXPECT_NE(forward[0].means,
            bootstrap_all_f64(signals, target, ids, kAllLanes, request).value()[0].means);
}

// Batched reuse against the plain rescoring, member by member (a family of one, so that each
// member's statistics are the maxima): every profile, every dispatch level, exact and
// approximate MI, short (scalar 32-bit) and long columns, ties, a column with NaN, a constant
// column, a target with NaN (rescored plainly), and rank sums on both sides of their exact limit.
template <typename T, typename S>
void expect_members_match(const Case& c, uint32_t count) {
  const CpuPrecisionMatrix matrix = matrix_of(c.profile, c.data);
  // The target is converted to T, which is float for Fp32 and Mixed and double for Fp64.
  std::vector<T> target(c.data.target.begin(), c.data.target.end());
  for (const auto& member : c.combos) {
    const Combos one = {member};
    // A family of one member, so each permutation's maxima are that member's own statistics.
    const NullFamily family{std::span<const std::vector<uint32_t>>(one)};
    // The producer is asked for count permutations starting at index 5, so the test does not rely
    // on starting at permutation 0.
    const auto maxima = [&](NullFamilyMethod method) {
      return null_family_maxima<T, S>(matrix, family, target, c.lanes, c.request, method)(5, count)
          .value();
    };
    const auto reused = maxima(NullFamilyMethod::Reuse);
    const auto plain = maxima(NullFamilyMethod::Plain);
    ASSERT_EQ(reused.size(), count);
    for (uint32_t k = 0; k < count; ++k) {
      ASSERT_EQ(reused[k].size(), c.lanes.size());
      for (size_t l = 0; l < c.lanes.size(); ++l) {
        using Bits = std::conditional_t<sizeof(S) == 4, uint32_t, uint64_t>;
        EXPECT_EQ(std::bit_cast<Bits>(reused[k][l]), std::bit_cast<Bits>(plain[k][l]))
            << "member " << member[0] << (member.size() > 1 ? "x" : "") << " permutation " << k
            << " lane " << l << ": " << reused[k][l] << " vs " << plain[k][l];
      }
    }
  }
}

// Maps each profile to its target type and statistic type: Fp32 to float and float, Mixed to a
// float target with double statistics, Fp64 to double and double.
void expect_members_match(const Case& c, uint32_t count) {
  switch (c.profile) {
    case PrecisionProfile::Fp32:
      return expect_members_match<float, float>(c, count);
    case PrecisionProfile::Mixed:
      return expect_members_match<float, double>(c, count);
    case PrecisionProfile::Fp64:
      return expect_members_match<double, double>(c, count);
  }
}

// Sweeps short and long columns, every profile, exact and approximate MI, and a NaN in the target,
// at every available SIMD level.
TEST(NullFamilySignificance, BatchedReuseEqualsPlainRescoringBitForBit) {
  for (const uint64_t rows : {uint64_t{120}, uint64_t{700}}) {
    for (const PrecisionProfile profile :
         {PrecisionProfile::Fp32, PrecisionProfile::Mixed, PrecisionProfile::Fp64}) {
      for (const bool approximate : {false, true}) {
        for (const bool nan_target : {false, true}) {
          Case c;
          c.profile = profile;
          // The seed is the row count, and column 4, the last, holds a NaN.
          c.data = make_data(rows, 5, static_cast<uint32_t>(rows), true);
          // Column 2 is overwritten with 1.5 in every row, giving a constant column.
          for (uint64_t r = 0; r < rows; ++r) c.data.features[r * 5 + 2] = 1.5;  // constant
          if (nan_target) c.data.target[7] = kNan;
          // The combos cover the clean pair, the NaN column, the constant column alone and in a
          // pair, a pair with the NaN column, a single and a triple.
          c.combos = {{0, 1}, {4}, {2}, {2, 3}, {1, 4}, {0}, {0, 1, 3}};
          c.request.mi_approximate = approximate;
          for (const auto level : available_levels()) {
            // Dispatch is capped at this level until the end of each iteration.
            simd::ScopedSimdLevelCap cap(level);
            SCOPED_TRACE(::testing::Message()
                         << rows << " rows, profile " << static_cast<int>(profile)
                         << ", approximate " << approximate << ", NaN target " << nan_target
                         << ", level " << static_cast<int>(level));
            expect_members_match(c, 32);
          }
        }
      }
    }
  }
}

TEST(NullFamilySignificance, BatchedReuseEqualsPlainRescoringOnLongColumns) {
  // Centred ranks leave 16 bits past 32,768 rows; exact rank sums end past their limit.
  for (const uint64_t rows : {uint64_t{32769}, kExactRankSumLimit, kExactRankSumLimit + 1}) {
    Case c;
    c.data = make_data(rows, 2, 9, false);
    c.combos = {{0, 1}};
    // Two permutations keep these long columns affordable.
    expect_members_match(c, 2);
  }
}

// The whole evaluation gives the same rows either way, over two batches.
TEST(NullFamilySignificance, BatchedAndPlainEvaluationsAgree) {
  // 33 permutations span two producer batches, and two repeats make the bootstrap compute standard
  // deviations.
  Case c;
  c.data = make_data(300, 5, 3, true);
  c.combos = {{0, 1}, {4}, {2, 3}, {1, 4}};
  c.ids = {0, 1, 2, 3};
  c.request.permutations = 33;
  c.request.repeats = 2;
  expect_identical(c.run(NullFamilyMethod::Reuse).value(), c.run(NullFamilyMethod::Plain).value());
}

TEST(NullFamilySignificance, ThreadCountChangesNothing) {
  Case c;
  c.data = make_data(300, 6, 4, true);
  // Arity 3 is needed so the triple {0, 1, 2} is in the family.
  c.max_arity = 3;
  c.combos = {{0, 1}, {0, 1, 2}, {5}};
  c.ids = {0, 1, 2};
  c.request.permutations = 40;
  c.request.repeats = 3;
  for (const auto method : {NullFamilyMethod::Reuse, NullFamilyMethod::Plain}) {
    const auto all = c.run(method).value();
    // Parallelism is limited to one thread until the end of this iteration, so the second run is
    // single-threaded and must match the first exactly.
    const tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    expect_identical(all, c.run(method).value());
  }
}

TEST(NullFamilySignificance, StopsWhenInterrupted) {
  Case c;
  // 2000 rows, 12 columns and 4000 permutations make the search long enough to reach an interrupt
  // poll.
  c.data = make_data(2000, 12, 4, false);
  c.request.permutations = 4000;
  // Everything before the search is built first: building a matrix stops when asked to, too.
  const CpuPrecisionMatrix matrix = matrix_of(c.profile, c.data);
  const CompiledPlan plan = family_plan(c.data.rows, c.data.cols, c.max_arity);
  const auto rows = observed_rows(matrix, c.combos, c.lanes, c.request);
  // The callback ignores its argument and always asks to stop; it is installed only after the
  // inputs are built.
  const InterruptScope scope([](void*) { return true; }, nullptr);
  // The poll runs once its interval has passed.
  std::this_thread::sleep_for(Interrupt::kPollInterval + std::chrono::milliseconds(20));
  for (const auto method : {NullFamilyMethod::Reuse, NullFamilyMethod::Plain}) {
    // Both methods must return an Interrupted error instead of a result.
    const auto result = evaluate_precision_with_null_family(matrix, c.combos, rows, c.ids, plan,
                                                            c.lanes, c.request, method);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), OrchestratorError::Kind::Interrupted);
  }
}

}  // namespace
}  // namespace korvex::cpu
