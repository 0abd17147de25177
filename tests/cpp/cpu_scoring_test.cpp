/*
 * Checks the CPU scoring paths against a reference built from the metric definitions. For every
 * data set, metric set, profile and available SIMD level, the plain path and the path using a
 * prepared PrecisionTargetContext must both match the reference bit for bit. Further tests pin
 * where packed rank sums stop and give worked values for perfect and degenerate inputs. Others
 * cover which requests a target context serves and what it prepares, and combination scoring,
 * where the signal is the product of centred matrix columns, checked both materialised and scored.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "cpu_reference.hpp"
#include "korvex/cpu/profile.hpp"
#include "korvex/cpu/scoring.hpp"
#include "korvex/cpu/simd/dispatch.hpp"
#include "korvex/cpu/simd/histogram.hpp"

namespace korvex::cpu {
namespace {

using simd::ScopedSimdLevelCap;
using simd::SimdLevel;
using namespace testing;  // the definitions checked against

// ---- The reference: every metric written out from its definition, one candidate at a time,
// with the ranks and adaptive bins of cpu_reference.hpp and direct counting. Only the Pearson
// coefficient (whose vector forms are tested on their own) and the final MI formula come from
// the library.

template <typename Acc>
Acc mi_from_labels(const std::vector<uint32_t>& bx, uint32_t kx, const std::vector<uint32_t>& by,
                   uint32_t ky, bool normalise) {
  // Counts the joint table row-major (x label times ky plus y label) along with both marginals. It
  // then passes the counts and the pair total to the library's corrected MI formula.
  std::vector<uint64_t> joint(size_t{kx} * ky, 0), mx(kx, 0), my(ky, 0);
  for (size_t i = 0; i < bx.size(); ++i) {
    ++joint[size_t{bx[i]} * ky + by[i]];
    ++mx[bx[i]];
    ++my[by[i]];
  }
  return corrected_mi_with_marginals_and_total<Acc>(joint, mx, my, bx.size(), normalise);
}

template <typename T, typename Acc>
std::vector<Acc> reference_scores(const std::vector<T>& signal, const std::vector<T>& target,
                                  const std::vector<MetricKernel>& kernels, uint32_t mi_bins,
                                  bool approximate) {
  std::vector<T> x, y;
  // Keeps only pairs in which both values are finite. A signal and target of different lengths
  // keep no pairs, so every metric then sees n = 0.
  if (signal.size() == target.size()) {
    for (size_t i = 0; i < signal.size(); ++i) {
      if (std::isfinite(signal[i]) && std::isfinite(target[i])) {
        x.push_back(signal[i]);
        y.push_back(target[i]);
      }
    }
  }
  const size_t n = x.size();
  // The Pearson coefficient of the kept pairs feeds both the Pearson and the R2 entries.
  const Acc r = pearson<T, Acc>(x, y);
  std::vector<Acc> out;
  for (MetricKernel kernel : kernels) {
    switch (kernel) {
      case MetricKernel::Pearson:
        out.push_back(r);
        break;
      case MetricKernel::R2:
        // R2 is r squared clamped to 1, and NaN when r is not finite.
        out.push_back(std::isfinite(r) ? std::min(r * r, Acc{1})
                                       : std::numeric_limits<Acc>::quiet_NaN());
        break;
      case MetricKernel::Spearman:
        // Spearman is Pearson of the average ranks, and is defined as 0 when there are no pairs.
        out.push_back(n == 0 ? Acc{0}
                             : pearson<Acc, Acc>(average_ranks<Acc>(x), average_ranks<Acc>(y)));
        break;
      case MetricKernel::MutualInfo: {
        if (n < 2) {
          out.push_back(0);
          break;
        }
        if (!approximate) {
          // Exact MI caps the adaptive bins at the library's limit for n pairs; the worked example
          // below expects 1000 pairs to allow 8. Fewer than two bins on either side carries no
          // information, so the score is 0.
          const uint32_t limit = exact_mi_bin_limit(n, mi_bins);
          const auto [bx, kx] = adaptive_bins_by_definition(x, limit);
          const auto [by, ky] = adaptive_bins_by_definition(y, limit);
          out.push_back(kx < 2 || ky < 2 ? Acc{0} : mi_from_labels<Acc>(bx, kx, by, ky, false));
          break;
        }
        const auto [min_x, max_x] = std::minmax_element(x.begin(), x.end());
        const auto [min_y, max_y] = std::minmax_element(y.begin(), y.end());
        // A constant side has no range to divide by. n is at least 2 here, so both extremes exist.
        if (*min_x >= *max_x || *min_y >= *max_y) {
          out.push_back(0);
          break;
        }
        const uint32_t bins = approximate_mi_bins(mi_bins);
        // The scale maps [min, max] onto the bin count in the storage width. Fixed-bin MI is
        // normalised, while exact MI is not.
        const T scale_x = static_cast<T>(bins) / (*max_x - *min_x);
        const T scale_y = static_cast<T>(bins) / (*max_y - *min_y);
        std::vector<uint32_t> bx(n), by(n);
        for (size_t i = 0; i < n; ++i) {
          bx[i] = simd::fixed_bin(x[i], *min_x, scale_x, bins);
          by[i] = simd::fixed_bin(y[i], *min_y, scale_y, bins);
        }
        out.push_back(mi_from_labels<Acc>(bx, bins, by, bins, true));
        break;
      }
    }
  }
  return out;
}

// ---- Data sets: each a signal and a target of one width.

template <typename T>
struct DataSet {
  std::string name;
  std::vector<T> signal;
  std::vector<T> target;
};

template <typename T>
std::vector<DataSet<T>> data_sets() {
  // Seed 17 fixes the data, so a failing case repeats exactly.
  std::mt19937 gen(17);
  std::normal_distribution<double> normal(0.0, 1.0);
  const auto column = [&](size_t n, auto&& value) {
    std::vector<T> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<T>(value(i));
    return v;
  };
  std::vector<DataSet<T>> sets;
  // Each of the three sizes gives six sets, all derived from one correlated pair with y = 0.6 x +
  // noise.
  for (size_t n : {size_t{2100}, size_t{300}, size_t{40}}) {
    const auto x = column(n, [&](size_t) { return normal(gen); });
    const auto y =
        column(n, [&](size_t i) { return 0.6 * static_cast<double>(x[i]) + normal(gen); });
    const std::string size = " n=" + std::to_string(n);
    sets.push_back({"random" + size, x, y});
    // Ties on both sides (a half-unit grid) and many -0.0 beside +0.0.
    const auto grid = [](T v) {
      return static_cast<T>(std::round(2 * static_cast<double>(v)) / 2);
    };
    auto tx = x, ty = y;
    for (size_t i = 0; i < n; ++i) {
      tx[i] = grid(tx[i]);
      ty[i] = grid(ty[i]);
      // Every 7th signal value becomes zero, +0.0 at multiples of 14 and -0.0 otherwise. Every 5th
      // target value becomes zero too, -0.0 at multiples of 10.
      if (i % 7 == 0) tx[i] = (i % 14 == 0) ? T{0} : -T{0};
      if (i % 5 == 0) ty[i] = (i % 10 == 0) ? -T{0} : T{0};
    }
    sets.push_back({"ties and signed zeros" + size, tx, ty});
    auto sx = x;
    // From position 3, every 37th signal value becomes NaN, +inf or -inf by position mod 3, so a
    // scattered few pairs are dropped.
    for (size_t i = 3; i < n; i += 37)
      sx[i] = static_cast<T>(i % 3 == 0 ? kNan : i % 3 == 1 ? kInf : -kInf);
    sets.push_back({"non-finite signal" + size, sx, y});
    auto sy = ty;
    sy[n / 2] = static_cast<T>(kNan);
    // Pairs the tied signal with the tied target, which has one NaN in the middle.
    sets.push_back({"non-finite target" + size, tx, sy});
    sets.push_back({"constant signal" + size, std::vector<T>(n, T{0.1}), y});
    sets.push_back({"constant target" + size, x, std::vector<T>(n, T{-2})});
  }
  // A NaN at position 1,000 of 10,000.
  auto big_x = column(10000, [&](size_t) { return normal(gen); });
  // y is x times independent noise: dependent on x, but uncorrelated with it in expectation.
  const auto big_y =
      column(10000, [&](size_t i) { return static_cast<double>(big_x[i]) * normal(gen); });
  sets.push_back({"random n=10000", big_x, big_y});
  big_x[1000] = static_cast<T>(kNan);
  sets.push_back({"NaN at 1000 of 10000", big_x, big_y});
  sets.push_back({"single pair", {T{1}}, {T{2}}});
  // Each pair holds a non-finite value, so the reference keeps no pair.
  sets.push_back({"no finite pair", {T{1}, static_cast<T>(kNan)}, {static_cast<T>(kInf), T{2}}});
  sets.push_back({"empty", {}, {}});
  return sets;
}

const std::vector<MetricKernel> kAll = {MetricKernel::Pearson, MetricKernel::Spearman,
                                        MetricKernel::MutualInfo, MetricKernel::R2};

struct MetricSet {
  std::vector<MetricKernel> kernels;
  uint32_t mi_bins;
  bool approximate;
};

// The bin counts 96, 8 and 5 cover both exact and approximate MI. The fifth set repeats MutualInfo
// and the last puts R2 before Pearson, so outputs must follow the requested order, repeats
// included.
const MetricSet kMetricSets[] = {
    {kAll, 96, false},
    {kAll, 8, false},
    {kAll, 96, true},
    {kAll, 5, true},
    {{MetricKernel::MutualInfo, MetricKernel::Spearman, MetricKernel::MutualInfo}, 16, false},
    {{MetricKernel::R2, MetricKernel::Pearson}, 96, false},
};

template <typename Acc>
void expect_bitwise(std::span<const Acc> got, const std::vector<Acc>& want,
                    const std::string& where) {
  using Bits = std::conditional_t<sizeof(Acc) == 4, uint32_t, uint64_t>;
  ASSERT_EQ(got.size(), want.size()) << where;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(std::bit_cast<Bits>(got[i]), std::bit_cast<Bits>(want[i]))
        << where << " metric " << i << ": " << got[i] << " vs " << want[i];
  }
}

template <typename Traits>
void expect_paths_equal_the_reference() {
  using T = typename Traits::Storage;
  using Acc = typename Traits::Accum;
  const PrecisionProfile profile = Traits::kProfile;
  PrecisionScoreScratch scratch(profile);
  for (const auto& data : data_sets<T>()) {
    for (const MetricSet& set : kMetricSets) {
      // The context prepares both the requested bin count and 96, so it carries bins that the
      // request does not use.
      const std::vector<uint32_t> prepared_bins = {set.mi_bins, 96};
      const auto context = PrecisionTargetContext::build(
          profile, std::span<const T>(data.target), set.kernels, prepared_bins, set.approximate);
      // A context is built only for an all-finite target. An empty context must still lead to the
      // reference scores.
      EXPECT_EQ(context.empty(), !all_finite(std::span<const T>(data.target))) << data.name;
      for (SimdLevel level : available_levels()) {
        // Caps dispatch at this level for the scope, so each available level is checked against
        // the same reference.
        ScopedSimdLevelCap cap(level);
        const std::string where = data.name + " bins=" + std::to_string(set.mi_bins) +
                                  (set.approximate ? " approximate " : " exact ") +
                                  std::string(simd::simd_level_name(level));
        const auto want = reference_scores<T, Acc>(data.signal, data.target, set.kernels,
                                                   set.mi_bins, set.approximate);
        // Each level is scored once without a context and once with the prepared one, and both
        // must equal the reference.
        for (const PrecisionTargetContext* with :
             {static_cast<const PrecisionTargetContext*>(nullptr), &context}) {
          auto got = score_precision_signal_metrics_into(
              profile, std::span<const T>(data.signal), std::span<const T>(data.target),
              set.kernels, set.mi_bins, set.approximate, scratch, with);
          ASSERT_TRUE(got.has_value()) << where;
          const auto* scores = std::get_if<std::span<const Acc>>(&*got);
          ASSERT_NE(scores, nullptr) << where;
          expect_bitwise<Acc>(*scores, want, where + (with ? " context" : " plain"));
        }
      }
    }
  }
}

TEST(ScoreSignal, PlainAndTargetContextPathsEqualTheDefinitionFp32) {
  expect_paths_equal_the_reference<ProfileTraits<PrecisionProfile::Fp32>>();
}
TEST(ScoreSignal, PlainAndTargetContextPathsEqualTheDefinitionMixed) {
  expect_paths_equal_the_reference<ProfileTraits<PrecisionProfile::Mixed>>();
}
TEST(ScoreSignal, PlainAndTargetContextPathsEqualTheDefinitionFp64) {
  expect_paths_equal_the_reference<ProfileTraits<PrecisionProfile::Fp64>>();
}

// Ranks pack (and Spearman comes from integer sums) up to kExactRankSumLimit pairs with
// 64-bit accumulation; one more takes the walk that writes ranks, its sort carrying the target's
// labels with the positions. Both equal the definition.
template <typename Traits>
void expect_rank_sum_limit_respected() {
  using T = typename Traits::Storage;
  using Acc = typename Traits::Accum;
  std::mt19937 gen(29);
  std::normal_distribution<double> normal(0.0, 1.0);
  PrecisionScoreScratch scratch(Traits::kProfile);
  for (uint64_t n : {kExactRankSumLimit, kExactRankSumLimit + 1}) {
    std::vector<T> signal(n), target(n);
    for (uint64_t i = 0; i < n; ++i) {
      // Quarter-unit steps give the signal many ties.
      signal[i] = static_cast<T>(std::round(50 * normal(gen)) / 4);  // ties
      target[i] = static_cast<T>(static_cast<double>(signal[i]) * normal(gen));
    }
    const std::vector<uint32_t> bins = {96};
    const auto context = PrecisionTargetContext::build(Traits::kProfile, std::span<const T>(target),
                                                       kAll, bins, false);
    const auto* prepared = context.template get<T, Acc>();
    ASSERT_NE(prepared, nullptr);
    const bool packs = std::is_same_v<Acc, double> && n <= kExactRankSumLimit;
    // packed(0) asks for the ranks alone. With the 32-bit accumulation of Fp32 they are never
    // packed.
    ASSERT_EQ(prepared->packed(0).has_value(), packs);
    ASSERT_EQ(prepared->labelled_positions(exact_mi_bin_limit(n, 96)).has_value(),
              n > kExactRankSumLimit);
    const auto want = reference_scores<T, Acc>(signal, target, kAll, 96, false);
    auto got = score_precision_signal_metrics_into(Traits::kProfile, std::span<const T>(signal),
                                                   std::span<const T>(target), kAll, 96, false,
                                                   scratch, &context);
    ASSERT_TRUE(got.has_value());
    expect_bitwise<Acc>(std::get<std::span<const Acc>>(*got), want, "n=" + std::to_string(n));
  }
}

TEST(ScoreSignal, RankSumsPackOnlyUpToTheirLimitFp32) {
  expect_rank_sum_limit_respected<ProfileTraits<PrecisionProfile::Fp32>>();
}
TEST(ScoreSignal, RankSumsPackOnlyUpToTheirLimitMixed) {
  expect_rank_sum_limit_respected<ProfileTraits<PrecisionProfile::Mixed>>();
}
TEST(ScoreSignal, RankSumsPackOnlyUpToTheirLimitFp64) {
  expect_rank_sum_limit_respected<ProfileTraits<PrecisionProfile::Fp64>>();
}

TEST(ScoreSignal, WorkedExamples) {
  PrecisionScoreScratch scratch(PrecisionProfile::Fp64);
  const auto score = [&](std::vector<double> x, std::vector<double> y, uint32_t bins,
                         bool approximate) {
    auto got = score_precision_signal_metrics_into(
        PrecisionProfile::Fp64, std::span<const double>(x), std::span<const double>(y), kAll, bins,
        approximate, scratch);
    const auto s = std::get<std::span<const double>>(*got);
    return std::vector<double>(s.begin(), s.end());
  };
  // y = 2x is a perfect increasing line, so Pearson, Spearman and R2 must all be exactly 1.
  EXPECT_EQ(score({1, 2, 3, 4}, {2, 4, 6, 8}, 96, false)[0], 1.0);
  EXPECT_EQ(score({1, 2, 3, 4}, {2, 4, 6, 8}, 96, false)[1], 1.0);
  EXPECT_EQ(score({1, 2, 3, 4}, {2, 4, 6, 8}, 96, false)[3], 1.0);
  // A constant target gives 0 for every metric, not NaN.
  EXPECT_EQ(score({1, 2, 3, 4}, {5, 5, 5, 5}, 96, false), (std::vector<double>{0, 0, 0, 0}));
  // No pair is finite on both sides, so every metric falls back to 0.
  EXPECT_EQ(score({kNan, kInf}, {1, 2}, 96, false), (std::vector<double>{0, 0, 0, 0}));
  // The target equals the signal over 1000 evenly spread values. Exact MI: 1000 pairs allow 8
  // equal-frequency bins of 125, a diagonal table, so ln 8 less the bias 7 * 7 / 2000.
  std::vector<double> even(1000);
  // i / 999 spreads 1000 distinct values evenly over [0, 1].
  for (size_t i = 0; i < even.size(); ++i) even[i] = static_cast<double>(i) / 999.0;
  EXPECT_NEAR(score(even, even, 96, false)[2], std::log(8.0) - 49.0 / 2000.0, 1e-12);
  // Approximate MI with 16 fixed bins of about 62.5 values: the entropy of the bins less the
  // bias 15 * 15 / 2000, normalised by ln 16; close to 1.
  double entropy = 0;
  for (int b = 0; b < 16; ++b) {
    // The count puts value i / 999 in bin floor(16 i / 999), so bin b runs from i = ceil(999 b /
    // 16) to ceil(999 (b + 1) / 16) - 1. The b == 15 term adds the maximum, i = 999, which is
    // expected in the last bin.
    const double count =
        std::ceil(999.0 * (b + 1) / 16.0) - std::ceil(999.0 * b / 16.0) + (b == 15);
    entropy -= count / 1000.0 * std::log(count / 1000.0);
  }
  EXPECT_NEAR(score(even, even, 16, true)[2], (entropy - 225.0 / 2000.0) / std::log(16.0), 1e-9);
  EXPECT_GT(score(even, even, 16, true)[2], 0.95);
}

TEST(TargetContext, ServesOnlyItsTargetAndWhatItPrepared) {
  const std::vector<double> target = {1, 2, 3, 4, 5, 6};
  const std::vector<double> copy = target;
  const std::vector<uint32_t> bins = {96};
  const auto context = TargetContext<double, double>::build(target, kAll, bins, false);
  ASSERT_TRUE(context.has_value());
  // serves matches the target by identity, not by value. The same span is served, but an equal
  // copy or a shorter view of it is not.
  EXPECT_TRUE(context->serves(target, kAll, 96, false));
  EXPECT_TRUE(context->serves(target, kAll, 50, false)) << "6 pairs: every request bins to 2";
  EXPECT_FALSE(context->serves(copy, kAll, 96, false)) << "another target with equal values";
  EXPECT_FALSE(context->serves(std::span<const double>(target).first(5), kAll, 96, false));
  const auto pearson_only = TargetContext<double, double>::build(
      target, std::vector<MetricKernel>{MetricKernel::Pearson}, bins, false);
  // R2 derives from Pearson, so a Pearson-only context serves it. Spearman needs prepared ranks,
  // and exact MI needs prepared bins.
  EXPECT_TRUE(pearson_only->serves(target, std::vector<MetricKernel>{MetricKernel::R2}, 96, false));
  EXPECT_FALSE(
      pearson_only->serves(target, std::vector<MetricKernel>{MetricKernel::Spearman}, 96, false));
  EXPECT_FALSE(
      pearson_only->serves(target, std::vector<MetricKernel>{MetricKernel::MutualInfo}, 96, false));
  // Approximate MI needs only the range: bins not prepared are computed per candidate.
  EXPECT_TRUE(
      pearson_only->serves(target, std::vector<MetricKernel>{MetricKernel::MutualInfo}, 96, true));
  std::vector<double> non_finite = target;
  non_finite[2] = kInf;
  // A single non-finite target value stops the typed build.
  EXPECT_FALSE((TargetContext<double, double>::build(non_finite, kAll, bins, false).has_value()));
  EXPECT_TRUE(PrecisionTargetContext::build(PrecisionProfile::Fp32, std::span<const double>(target),
                                            kAll, bins, false)
                  .empty())
      << "the wrong width builds nothing";
}

TEST(TargetContext, PreparesRanksAndBinsOfTheTarget) {
  std::mt19937 gen(3);
  std::vector<float> target(3000);
  // Values are multiples of 1/8 from 0 to 62.375, so 3000 draws from 500 levels tie often.
  for (auto& v : target) v = static_cast<float>(gen() % 500) / 8.0f;
  const std::vector<uint32_t> bins = {8, 96, 8};
  // 32-bit accumulation keeps average ranks; 64-bit packs doubled ranks beside the labels.
  const auto single = TargetContext<float, float>::build(target, kAll, bins, false);
  ASSERT_TRUE(single.has_value());
  const auto ranks = single->ranks();
  EXPECT_EQ(std::vector<float>(ranks.begin(), ranks.end()), average_ranks<float>(target));
  EXPECT_FALSE(single->packed(0).has_value());
  EXPECT_FALSE(single->packed(8).has_value());
  const auto exact = TargetContext<float, double>::build(target, kAll, bins, false);
  ASSERT_TRUE(exact.has_value());
  std::vector<uint32_t> doubled;
  int64_t square_sum = 0;
  for (double rank : average_ranks<double>(target)) {
    doubled.push_back(static_cast<uint32_t>(2 * rank));
    // Doubling turns every average rank into an integer from 0 to 5998. The test centres each on n
    // - 1 = 2999 and sums the squares in 64-bit integers.
    const auto c = static_cast<int64_t>(2 * rank) - static_cast<int64_t>(target.size() - 1);
    square_sum += c * c;
  }
  ASSERT_TRUE(exact->packed(0).has_value());
  // For limit 0, each packed word holds only the doubled rank, shifted left by 7.
  for (size_t i = 0; i < target.size(); ++i) ASSERT_EQ((*exact->packed(0))[i], doubled[i] << 7);
  EXPECT_EQ(exact->rank_square_sum(), square_sum);
  for (uint32_t limit : {8u, 16u}) {  // 3000 pairs allow 16 bins at most
    const auto [labels, count] = adaptive_bins_by_definition(target, limit);
    const auto expect_labels = [&](const BinLabels& prepared) {
      EXPECT_EQ(prepared.count, count);
      EXPECT_EQ(std::vector<uint32_t>(prepared.labels.begin(), prepared.labels.end()), labels);
    };
    expect_labels(single->adaptive_bins(limit));
    expect_labels(exact->adaptive_bins(limit));
    const auto packed = exact->packed(limit);
    ASSERT_TRUE(packed.has_value());
    EXPECT_FALSE(exact->labelled_positions(limit).has_value()) << "the ranks are packed";
    EXPECT_FALSE(single->labelled_positions(limit).has_value()) << "a short target";
    for (size_t i = 0; i < target.size(); ++i) {
      // Each word holds the bin label in its low bits and the doubled rank shifted left by 7 above
      // it.
      ASSERT_EQ((*packed)[i], labels[i] | doubled[i] << 7) << limit << " " << i;
    }
  }
  EXPECT_FALSE(exact->packed(32).has_value()) << "a limit never prepared";
  const auto mi_only = TargetContext<float, double>::build(
      target, std::vector<MetricKernel>{MetricKernel::MutualInfo}, bins, false);
  EXPECT_FALSE(mi_only->packed(0).has_value()) << "no ranks without Spearman";
  const auto labels8 = adaptive_bins_by_definition(target, 8).first;
  // Without ranks, the packed form for limit 8 is just the bin labels.
  const auto labels_only = *mi_only->packed(8);
  EXPECT_EQ(std::vector<uint32_t>(labels_only.begin(), labels_only.end()), labels8);
  const auto approximate = TargetContext<float, double>::build(target, kAll, bins, true);
  const auto range = approximate->range();
  EXPECT_EQ(range.min, *std::min_element(target.begin(), target.end()));
  EXPECT_EQ(range.max, *std::max_element(target.begin(), target.end()));
  // The scale is computed in float, as the stored fixed bins are expected to be.
  const float scale = 96.0f / (range.max - range.min);
  const auto fixed = approximate->fixed_bins(96);
  ASSERT_TRUE(fixed.has_value());
  for (size_t i = 0; i < target.size(); ++i) {
    ASSERT_EQ((*fixed)[i], simd::fixed_bin(target[i], range.min, scale, 96)) << i;
  }
  // Requests 8 and 96 were listed when the context was built and 16 was not, so only 16 has no
  // fixed bins.
  EXPECT_TRUE(approximate->fixed_bins(8).has_value());
  EXPECT_FALSE(approximate->fixed_bins(16).has_value());
}

// ---- Combinations scored from the matrix, with and without the launch's context.

TEST(ScoreCombo, InteractionAndContextMatchThePlainDefinition) {
  // 700 rows of quarter-step values. The target depends on the product of columns 0 and 1, so
  // combos of those two carry signal.
  const uint64_t rows = 700;
  const uint32_t cols = 6;
  std::mt19937 gen(23);
  std::normal_distribution<double> normal(0.0, 2.0);
  std::vector<double> features(rows * cols), target(rows);
  for (auto& v : features) v = std::round(4 * normal(gen)) / 4;  // ties
  for (uint64_t r = 0; r < rows; ++r) {
    target[r] = features[r * cols] * features[r * cols + 1] + normal(gen);
  }
  // Row 5 of column 4 becomes NaN, so every combo that uses column 4 loses that row.
  features[5 * cols + 4] = kNan;  // column 4 holds a NaN
  // Column 5 is finite, but in 32-bit its products overflow at a few rows.
  for (uint64_t r = 0; r < rows; ++r)
    features[r * cols + 5] = (r % 50 == 0 ? 3e19 : 1.0) * normal(gen);
  // The combos cover single columns, the NaN column, swapped order, repeated columns ({3, 2, 1, 0,
  // 3} and {5, 5}) and the overflowing column. Each is expected to follow the definition exactly.
  const std::vector<std::vector<uint32_t>> combos = {
      {0}, {4}, {0, 1}, {1, 0}, {2, 4}, {0, 1, 2}, {3, 2, 1, 0, 3}, {5, 5}, {0, 5}};
  for (PrecisionProfile profile :
       {PrecisionProfile::Fp32, PrecisionProfile::Mixed, PrecisionProfile::Fp64}) {
    const auto matrix =
        CpuPrecisionMatrix::from_row_major_f64(profile, rows, cols, features, target);
    ASSERT_TRUE(matrix.has_value());
    // visit_profile supplies the storage and accumulator types for the profile, so one body checks
    // all three profiles.
    visit_profile(profile, [&](auto traits) {
      using T = typename decltype(traits)::Storage;
      using Acc = typename decltype(traits)::Accum;
      const auto* storage = matrix->storage<T>();
      for (const MetricSet& set : kMetricSets) {
        const std::vector<uint32_t> bins = {set.mi_bins};
        // The context is built from the matrix's own target, which is finite here, so it is never
        // empty.
        const auto context =
            PrecisionTargetContext::build(*matrix, set.kernels, bins, set.approximate);
        ASSERT_FALSE(context.empty());
        PrecisionScoreScratch scratch(profile);
        for (const auto& combo : combos) {
          // The interaction by its definition: 1, times each centred column in order.
          std::vector<T> signal(rows, T{1});
          for (uint32_t f : combo) {
            for (uint64_t r = 0; r < rows; ++r)
              signal[r] *= storage->columns[f * rows + r] - storage->means[f];
          }
          // A single column is used raw, not centred.
          if (combo.size() == 1)
            signal.assign(storage->columns.begin() + combo[0] * rows,
                          storage->columns.begin() + (combo[0] + 1) * rows);
          const auto materialised = materialize_precision_combo(*matrix, combo);
          ASSERT_TRUE(materialised.has_value());
          const auto& kept = std::get<std::vector<T>>(materialised->values());
          ASSERT_EQ(kept.size(), signal.size());
          // memcmp compares bytes, so NaN payloads, infinities and signed zeros must match as
          // well.
          EXPECT_EQ(std::memcmp(kept.data(), signal.data(), signal.size() * sizeof(T)), 0);
          for (SimdLevel level : available_levels()) {
            ScopedSimdLevelCap cap(level);
            // The reference scores the definition signal against the stored target, so the
            // narrowing of Fp32 and Mixed is already in both sides.
            const auto want = reference_scores<T, Acc>(signal, storage->target, set.kernels,
                                                       set.mi_bins, set.approximate);
            // A context made at this level also prepares Pearson's second pass for it.
            const auto at_level =
                PrecisionTargetContext::build(*matrix, set.kernels, bins, set.approximate);
            // Scores each combo with no context, with the context made before the level cap, and
            // with one made under the cap.
            for (const PrecisionTargetContext* with :
                 {static_cast<const PrecisionTargetContext*>(nullptr), &context, &at_level}) {
              auto got = score_precision_continuous_combo_into(
                  *matrix, combo, set.kernels, set.mi_bins, set.approximate, scratch, with);
              ASSERT_TRUE(got.has_value());
              expect_bitwise<Acc>(std::get<std::span<const Acc>>(*got), want,
                                  "combo of " + std::to_string(combo.size()) +
                                      (with ? " context " : " plain ") +
                                      std::string(simd::simd_level_name(level)));
            }
          }
        }
      }
    });
  }
}

}  // namespace
}  // namespace korvex::cpu
