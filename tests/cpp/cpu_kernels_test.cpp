/*
 * Tests the CPU statistic kernels against scalar or counting definitions, mostly from
 * cpu_reference.hpp, on each SIMD level the machine offers. ScopedSimdLevelCap limits dispatch to
 * one level for the length of its scope. The file covers Pearson correlation across value and
 * accumulator widths, finiteness scans, finite-pair filtering, tie-averaged ranks, Spearman from
 * integer rank sums, adaptive binning, mutual-information bin limits, and bias-corrected mutual
 * information with and without a shared term cache.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "cpu_reference.hpp"
#include "korvex/cpu/kernels.hpp"
#include "korvex/cpu/simd/dispatch.hpp"

namespace korvex::cpu {
namespace {

using simd::ScopedSimdLevelCap;
using simd::SimdLevel;
using namespace testing;  // the definitions checked against

// A fixed seed makes each sample reproducible, so tolerances and bitwise checks do not flake.
template <typename T>
std::vector<T> normal(size_t n, uint32_t seed, double scale = 1.0) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> dist(0.0, scale);
  std::vector<T> out(n);
  for (auto& v : out) v = static_cast<T>(dist(gen));
  return out;
}

template <typename T>
std::vector<T> cast(std::initializer_list<double> values) {
  std::vector<T> out;
  for (double v : values) out.push_back(static_cast<T>(v));
  return out;
}

// The Pearson coefficient from the scalar two-pass moments: the definition the dispatched
// kernels must match up to summation order.
template <typename T, typename Acc>
Acc scalar_pearson(const std::vector<T>& x, const std::vector<T>& y) {
  return pearson_from_moments(simd::moments_scalar<T, Acc>(x.data(), y.data(), x.size()));
}

// Pairs the stored value type with the accumulator type: float with float, float with double, and
// double with double.
template <typename T, typename A>
struct Profile {
  using Value = T;
  using Acc = A;
};
using Profiles =
    ::testing::Types<Profile<float, float>, Profile<float, double>, Profile<double, double>>;

template <typename P>
class PearsonKernel : public ::testing::Test {};
TYPED_TEST_SUITE(PearsonKernel, Profiles);

TYPED_TEST(PearsonKernel, DegenerateCasesOnEveryLevel) {
  using T = typename TypeParam::Value;
  using Acc = typename TypeParam::Acc;
  // Close enough to the type's maximum that squared centred terms overflow an accumulator of the
  // same width.
  const T big = static_cast<T>(sizeof(T) == 4 ? 1e37 : 1e300);
  struct Case {
    const char* name;
    std::vector<T> x, y;
    Acc want;  // NaN: any NaN
  };
  std::vector<Case> cases = {
      {"line", cast<T>({1, 2, 3, 4}), cast<T>({2, 4, 6, 8}), 1},
      {"anti", cast<T>({1, 2, 3, 4}), cast<T>({8, 6, 4, 2}), -1},
      {"constant target", cast<T>({1, 2, 3, 4}), cast<T>({5, 5, 5, 5}), 0},
      {"constant signal", cast<T>({0.1, 0.1, 0.1}), cast<T>({1, 2, 4}), 0},
      {"unequal lengths", cast<T>({1, 2, 3}), cast<T>({1, 2}), 0},
      {"empty", {}, {}, 0},
      {"no finite pair", cast<T>({kNan, 1, kInf}), cast<T>({1, kNan, 2}), 0},
      {"one finite pair", cast<T>({kNan, 1, 3}), cast<T>({1, 2, kInf}), 0},
      // The finite pairs (1, 1), (2, 2), (3, 3) are a line.
      {"non-finite skipped", cast<T>({1, kNan, 2, 3, -kInf}), cast<T>({1, 5, 2, 3, 7}), 1},
      // A constant axis scores 0 even when the other axis' centred sums overflow.
      {"constant beside overflow", cast<T>({2, 2, 2, 2}), std::vector<T>{big, -big, big, -big}, 0},
  };
  // Widened 32-bit values cannot overflow 64-bit sums.
  if (sizeof(T) == sizeof(Acc)) {
    cases.push_back({"overflowing sums", std::vector<T>{big, -big, big, -big / 2},
                     cast<T>({1, 2, 3, 4}), std::numeric_limits<Acc>::quiet_NaN()});
  }
  // Long slices take the scanned and vector paths.
  std::vector<T> long_x(1000), long_y(1000, T{3});
  for (size_t i = 0; i < long_x.size(); ++i) long_x[i] = static_cast<T>(i % 17);
  long_y[500] = static_cast<T>(kNan);
  cases.push_back({"long constant target", long_x, long_y, 0});
  std::vector<T> long_line(1000);
  for (size_t i = 0; i < long_line.size(); ++i) long_line[i] = static_cast<T>(2 * long_x[i] + 1);
  // Dropping the infinite pair leaves y = 2x + 1 on every other row, so the coefficient is 1.
  long_line[3] = static_cast<T>(kInf);
  cases.push_back({"long line", long_x, long_line, 1});
  for (SimdLevel level : available_levels()) {
    ScopedSimdLevelCap cap(level);
    for (const Case& c : cases) {
      // Every level must give the same answers, including the exact zeros and the NaN.
      const Acc got = pearson<T, Acc>(c.x, c.y);
      const std::string where =
          std::string(c.name) + " " + std::string(simd::simd_level_name(level));
      if (std::isnan(c.want)) {
        EXPECT_TRUE(std::isnan(got)) << where;
      } else if (c.want == 0) {
        EXPECT_EQ(got, 0) << where;  // degenerate cases are exactly 0
      } else {
        EXPECT_NEAR(got, c.want, 1e-6) << where;
      }
    }
  }
}

TYPED_TEST(PearsonKernel, EveryLevelAgreesWithTheScalarDefinition) {
  using T = typename TypeParam::Value;
  using Acc = typename TypeParam::Acc;
  // A float accumulator only agrees within float rounding; double accumulation agrees almost to
  // the last bits.
  const double tolerance = std::is_same_v<Acc, float> ? 1e-5 : 1e-13;
  for (size_t n : {size_t{257}, size_t{1000}, size_t{10007}}) {
    auto x = normal<T>(n, 1);
    auto y = normal<T>(n, 2);
    // Adding half of x makes y clearly correlated, so the comparison is not made near zero.
    for (size_t i = 0; i < n; ++i) y[i] = static_cast<T>(y[i] + x[i] / 2);
    const Acc want = scalar_pearson<T, Acc>(x, y);
    // Integers with integer means: every centred term and every sum is exact, so every
    // summation order gives the same coefficient.
    const auto xi = integers_with_integer_mean<T>(n, 1);
    const auto yi = integers_with_integer_mean<T>(n, 2);
    for (SimdLevel level : available_levels()) {
      SCOPED_TRACE(std::string(simd::simd_level_name(level)) + " n=" + std::to_string(n));
      ScopedSimdLevelCap cap(level);
      EXPECT_NEAR((pearson<T, Acc>(x, y)), want, tolerance);
      // Exact equality is possible here because the integer inputs make every summation order give
      // the same sum.
      EXPECT_EQ((pearson<T, Acc>(xi, yi)), (scalar_pearson<T, Acc>(xi, yi)));
    }
  }
}

TEST(PearsonDispatch, ShortFloatSlicesUseTheScalarKernel) {
  // Random floats: a vector form's summation order changes the low bits, so bitwise equality
  // with the scalar definition on every level shows the 200 pairs never reach one.
  const auto x = normal<float>(200, 3);
  const auto y = normal<float>(200, 4);
  const float scalar = scalar_pearson<float, float>(x, y);
  for (SimdLevel level : available_levels()) {
    ScopedSimdLevelCap cap(level);
    EXPECT_EQ(std::bit_cast<uint32_t>(pearson_f32(x, y)), std::bit_cast<uint32_t>(scalar))
        << simd::simd_level_name(level);
  }
  // With no vector level there is no second summation order to compare against.
  if (simd::detected_simd_level() == SimdLevel::kScalar) return;
  // The same data through the vector moments gives another result, so the check has teeth.
  const float vector =
      pearson_from_moments(simd::pearson_moments_sse42(x.data(), y.data(), x.size()));
  EXPECT_NE(std::bit_cast<uint32_t>(vector), std::bit_cast<uint32_t>(scalar));
}

TEST(AllFinite, FindsAnyNanOrInfinity) {
  // Sizes of 0, 1 and on both sides of 256 cover empty input and the block edges of the vector
  // scans.
  for (size_t n : {size_t{0}, size_t{1}, size_t{255}, size_t{256}, size_t{1000}}) {
    std::vector<double> values(n, 1e308);
    // Extreme finite values must pass at both widths.
    std::vector<float> narrow(n, -3e38f);
    EXPECT_TRUE(all_finite(std::span<const double>(values)));
    EXPECT_TRUE(all_finite(std::span<const float>(narrow)));
    for (double bad : {kNan, kInf, -kInf}) {
      for (size_t at : {size_t{0}, n / 2, n - 1}) {
        // Skipped when n is 0, since n - 1 would wrap around.
        if (n == 0) continue;
        values[at] = bad;
        narrow[at] = static_cast<float>(bad);
        EXPECT_FALSE(all_finite(std::span<const double>(values))) << n << " " << at;
        EXPECT_FALSE(all_finite(std::span<const float>(narrow))) << n << " " << at;
        // Restoring -0.0 and the smallest denormal keeps only one bad value in place at a time,
        // and checks that these unusual finite values still pass.
        values[at] = -0.0;
        narrow[at] = std::numeric_limits<float>::denorm_min();
      }
    }
  }
}

TEST(FinitePairs, KeepsPairsWithBothValuesFiniteInOrder) {
  const std::vector<double> x = {1, kNan, 3, 4, -kInf, 6};
  const std::vector<double> y = {7, 8, kInf, 10, 11, -0.0};
  std::vector<double> px, py;
  // Rows 0, 3 and 5 are the ones whose x and y are both finite, and they keep their order.
  ASSERT_EQ(finite_pairs_into<double>(x, y, px, py), 3u);
  // Only the first count entries of the outputs are meaningful.
  EXPECT_EQ(std::vector<double>(px.begin(), px.begin() + 3), (std::vector<double>{1, 4, 6}));
  EXPECT_EQ(std::vector<double>(py.begin(), py.begin() + 3), (std::vector<double>{7, 10, -0.0}));
  // Unequal lengths give no pairs at all.
  EXPECT_EQ(finite_pairs_into<double>(x, std::vector<double>{1}, px, py), 0u);
}

// Ranks straight from the definition: twice the average zero-based rank is
// 2 * (values below) + (equal values) - 1.
template <typename T>
std::vector<double> doubled_ranks_by_counting(const std::vector<T>& values) {
  // For {5, 5, 1}, each 5 has 1 value below it and 2 equal, giving 2 + 2 - 1 = 3, and the 1 gets
  // 0; these match the expected {3, 3, 0}.
  std::vector<double> ranks(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    size_t below = 0, equal = 0;
    for (T v : values) {
      below += v < values[i];
      equal += v == values[i];
    }
    ranks[i] = static_cast<double>(2 * below + equal - 1);
  }
  return ranks;
}

TEST(RankPositionsTwice, AverageRanksOfTies) {
  SortBuffers<double, uint32_t> buffers;
  const std::vector<double> values = {5, 5, 1};
  const auto sorted = sort_positions(std::span<const double>(values), buffers);
  std::vector<double> doubled(3), halves(3);
  rank_positions_twice<double>(sorted, std::span(doubled));
  // A scale of 0.5 turns the doubled ranks into plain average ranks, so the tied pair gets 1.5.
  rank_positions_twice<double>(sorted, std::span(halves), 0.5);
  EXPECT_EQ(doubled, (std::vector<double>{3, 3, 0}));
  EXPECT_EQ(halves, (std::vector<double>{1.5, 1.5, 0}));

  std::mt19937 gen(5);
  std::vector<float> random(2000);
  for (auto& v : random) v = static_cast<float>(gen() % 300) - 150.0f;
  // -0.0 and 0.0 compare equal, so the counting definition ties them, and the kernel must too.
  random[7] = -0.0f;
  random[8] = 0.0f;
  // 64-bit positions run the same ranking path with the wider index type.
  SortBuffers<float, uint64_t> wide;
  const auto order = sort_positions(std::span<const float>(random), wide);
  std::vector<float> got(random.size());
  rank_positions_twice<float>(order, std::span(got));
  const auto want = doubled_ranks_by_counting(random);
  for (size_t i = 0; i < random.size(); ++i) ASSERT_EQ(got[i], want[i]) << i;
}

TEST(SpearmanFromRankSums, BitForBitPearsonOverAverageRanksOnEveryLevel) {
  std::mt19937 gen(9);
  const auto ties = [&](size_t n, uint32_t distinct) {
    std::vector<double> v(n);
    for (auto& x : v) x = static_cast<double>(gen() % distinct);
    return v;
  };
  struct Case {
    std::string name;
    std::vector<double> x, y;
  };
  std::vector<Case> cases;
  // Seven distinct values give heavy ties in x; a thousand give few ties in y.
  for (size_t n : {size_t{2}, size_t{3}, size_t{257}, size_t{5000}}) {
    cases.push_back({"ties n=" + std::to_string(n), ties(n, 7), ties(n, 1000)});
  }
  // The largest sums the bound allows: equal and reversed orders of distinct values.
  std::vector<double> ascending(kExactRankSumLimit);
  std::iota(ascending.begin(), ascending.end(), 0.0);
  std::vector<double> shuffled = ascending;
  std::shuffle(shuffled.begin(), shuffled.end(), gen);
  cases.push_back({"equal at the limit", ascending, ascending});
  cases.push_back({"reversed at the limit", ascending,
                   std::vector<double>(ascending.rbegin(), ascending.rend())});
  cases.push_back({"shuffled at the limit", shuffled, ascending});
  // A single distinct value makes one side constant, so the coefficient falls into the degenerate
  // case.
  cases.push_back({"constant side", ties(400, 1), ties(400, 50)});
  for (const Case& c : cases) {
    const size_t n = c.x.size();
    const auto rx = average_ranks<double>(c.x);
    const auto ry = average_ranks<double>(c.y);
    RankProductSums sums{0, 0, 0};
    for (size_t i = 0; i < n; ++i) {
      // Average ranks are multiples of 0.5, so twice a rank minus (n - 1) is an exact centred
      // integer; for n = 3 the ranks 0, 1, 2 become -2, 0, 2.
      const auto cx = static_cast<int64_t>(2 * rx[i]) - static_cast<int64_t>(n - 1);
      const auto cy = static_cast<int64_t>(2 * ry[i]) - static_cast<int64_t>(n - 1);
      sums.xx += cx * cx;
      sums.yy += cy * cy;
      sums.xy += cx * cy;
    }
    const double got = spearman_from_rank_sums(n, sums);
    for (SimdLevel level : available_levels()) {
      ScopedSimdLevelCap cap(level);
      const double want = pearson<double, double>(rx, ry);
      // Bitwise equality: the integer-sum path must round exactly as the floating-point Pearson
      // kernel does at every level.
      EXPECT_EQ(std::bit_cast<uint64_t>(got), std::bit_cast<uint64_t>(want))
          << c.name << " " << simd::simd_level_name(level) << ": " << got << " vs " << want;
    }
  }
}

TEST(AdaptiveBinIndices, FollowTheDefinition) {
  SortBuffers<double, uint32_t> buffers;
  const auto bins_of = [&](const std::vector<double>& values, uint32_t bins) {
    const auto sorted = sort_positions(std::span<const double>(values), buffers);
    // Filled with 99 first, so any entry the kernel failed to write would show.
    std::vector<uint32_t> out(values.size(), 99);
    const uint32_t count = adaptive_bin_indices(sorted, bins, std::span(out));
    return std::pair(out, count);
  };
  // More distinct values than bins: one bin; at most as many: one bin per value.
  EXPECT_EQ(bins_of({1, 1, 1, 2}, 1), (std::pair(std::vector<uint32_t>{0, 0, 0, 0}, 1u)));
  EXPECT_EQ(bins_of({1, 1, 1, 2}, 4), (std::pair(std::vector<uint32_t>{0, 0, 0, 1}, 2u)));
  EXPECT_EQ(bins_of({4, 4, 4}, 8), (std::pair(std::vector<uint32_t>{0, 0, 0}, 1u)));
  // -0.0 and 0.0 share a bin.
  EXPECT_EQ(bins_of({-0.0, 0.0, 3}, 2), (std::pair(std::vector<uint32_t>{0, 0, 1}, 2u)));
  // Even empty input reports one bin.
  EXPECT_EQ(bins_of({}, 8).second, 1u);

  std::mt19937 gen(9);
  for (size_t n : {size_t{2}, size_t{5}, size_t{97}, size_t{1000}, size_t{4099}}) {
    // The level counts give inputs with fewer distinct values than bins, more distinct values than
    // bins, and nearly all values distinct.
    for (uint32_t levels : {3u, 40u, 100000u}) {
      std::vector<double> values(n);
      for (auto& v : values) v = static_cast<double>(gen() % levels);
      for (uint32_t bins : {1u, 2u, 4u, 12u, 32u, 96u}) {
        SCOPED_TRACE("n=" + std::to_string(n) + " levels=" + std::to_string(levels) +
                     " bins=" + std::to_string(bins));
        // Both the bin of each value and the bin count must match the definition.
        EXPECT_EQ(bins_of(values, bins), adaptive_bins_by_definition(values, bins));
      }
    }
  }
}

TEST(MiBins, ExactLimitAndApproximateSnapping) {
  const struct {
    uint64_t n;
    uint32_t requested;
    uint32_t limit;
  } exact[] = {{0, 96, 2},     {127, 96, 2},    {128, 96, 4},    {1000, 96, 8},   {1151, 96, 8},
               {1152, 96, 12}, {10000, 96, 32}, {73728, 96, 96}, {73728, 50, 48}, {1000000, 3, 2}};
  for (const auto& c : exact) {
    EXPECT_EQ(exact_mi_bin_limit(c.n, c.requested), c.limit) << c.n << " " << c.requested;
  }
  // Requests round down to 2, 4, 8, 12, 16, 24, 32, 48, 64 or 96; for example, 31 becomes 24 and
  // 500 is capped at 96.
  const std::pair<uint32_t, uint32_t> snapped[] = {{0, 2},   {3, 2},   {4, 4},   {7, 4},
                                                   {11, 8},  {15, 12}, {23, 16}, {31, 24},
                                                   {47, 32}, {63, 48}, {95, 64}, {500, 96}};
  for (const auto& [requested, bins] : snapped) {
    EXPECT_EQ(approximate_mi_bins(requested), bins) << requested;
  }
}

TEST(CorrectedMi, FormulaBiasTermAndNormalisation) {
  // Two perfectly dependent bins: MI = ln 2, bias (2 - 1)(2 - 1) / (2 * 4).
  const std::vector<uint64_t> joint = {2, 0, 0, 2};
  const std::vector<uint64_t> marginal = {2, 2};
  const double corrected = std::log(2.0) - 1.0 / 8.0;
  EXPECT_NEAR(corrected_mi_f64_with_marginals_and_total(joint, marginal, marginal, 4, false),
              corrected, 1e-15);
  // Normalising divides by ln of the smaller occupied dimension, here ln 2.
  EXPECT_NEAR(corrected_mi_f64_with_marginals_and_total(joint, marginal, marginal, 4, true),
              corrected / std::log(2.0), 1e-15);
  EXPECT_NEAR(corrected_mi_f32_with_marginals_and_total(joint, marginal, marginal, 4, true),
              corrected / std::log(2.0), 1e-6);
  EXPECT_NEAR(corrected_mi_f64(joint, 2, 2), corrected, 1e-15);
  // Independent bins: the bias makes it negative, floored at 0; one occupied row scores 0.
  EXPECT_EQ(corrected_mi_f64(std::vector<uint64_t>{1, 1, 1, 1}, 2, 2), 0.0);
  // Only the first row is occupied, so the marginal of x has one non-empty bin.
  EXPECT_EQ(corrected_mi_f64(std::vector<uint64_t>{3, 5, 0, 0}, 2, 2), 0.0);
  EXPECT_EQ(corrected_mi_f64(std::vector<uint64_t>{0, 0, 0, 0}, 2, 2), 0.0);
}

// The estimate written out cell by cell, one logarithm per non-empty cell.
template <typename Acc>
Acc corrected_mi_by_cells(const std::vector<uint64_t>& joint, const std::vector<uint64_t>& mx,
                          const std::vector<uint64_t>& my, uint64_t total, bool normalise) {
  // kx and ky count only non-empty bins, so empty rows and columns affect neither the bias nor the
  // normalisation.
  const uint64_t kx =
      static_cast<uint64_t>(std::count_if(mx.begin(), mx.end(), [](uint64_t c) { return c != 0; }));
  const uint64_t ky =
      static_cast<uint64_t>(std::count_if(my.begin(), my.end(), [](uint64_t c) { return c != 0; }));
  // At least two occupied bins on each side are needed; otherwise the estimate is 0.
  if (total == 0 || kx <= 1 || ky <= 1) return 0;
  const Acc n = static_cast<Acc>(total);
  Acc mi = 0;
  for (size_t i = 0; i < mx.size(); ++i) {
    for (size_t j = 0; j < my.size(); ++j) {
      const uint64_t c = joint[i * my.size() + j];
      if (c == 0) continue;
      const Acc p = static_cast<Acc>(c) / n;
      mi += p * std::log(p / ((static_cast<Acc>(mx[i]) / n) * (static_cast<Acc>(my[j]) / n)));
    }
  }
  // The bias is (ky - 1)(kx - 1) / (2n): for the 2 x 2 table above, 1 / 8.
  Acc corrected = mi - static_cast<Acc>((ky - 1) * (kx - 1)) / (Acc{2} * n);
  if (corrected < 0) corrected = 0;
  if (!normalise) return corrected;
  const Acc scale = std::log(static_cast<Acc>(std::min(kx, ky)));
  // A scale of ln 1 = 0 cannot arise once the early return has passed, but it is still guarded.
  return scale > 0 ? corrected / scale : Acc{0};
}

TEST(CorrectedMi, EqualsTheCellByCellSum) {
  std::mt19937 gen(11);
  // Kept across rounds, as a worker keeps them across candidates: tables of other totals,
  // colliding entries and the transposed tables' shared cells all pass through them.
  MiTermCache<double> cache_f64;
  // Each cache serves one accumulator width and lives across all rounds.
  MiTermCache<float> cache_f32;
  for (int round = 0; round < 40; ++round) {
    // Balanced tables (the equal-frequency case, many equal cells and marginals) and ragged
    // ones with empty rows and columns.
    const uint32_t kx = 2 + gen() % 40, ky = 2 + gen() % 40;
    const bool balanced = round % 2 == 0;
    std::vector<uint64_t> joint(size_t{kx} * ky), mx(kx, 0), my(ky, 0);
    for (size_t cell = 0; cell < joint.size(); ++cell) {
      joint[cell] = balanced ? 8 + gen() % 5 : (gen() % 4 == 0 ? 0 : gen() % 1000);
      // Ragged tables also empty row 1, so the count of occupied x bins is smaller than kx.
      if (!balanced && cell / ky == 1) joint[cell] = 0;
    }
    uint64_t total = 0;
    for (uint32_t i = 0; i < kx; ++i) {
      for (uint32_t j = 0; j < ky; ++j) {
        mx[i] += joint[i * ky + j];
        my[j] += joint[i * ky + j];
        total += joint[i * ky + j];
      }
    }
    // Swapping axes must give the same value, and the transposed call reaches cached terms stored
    // with the roles reversed.
    std::vector<uint64_t> transposed(joint.size());
    for (uint32_t i = 0; i < kx; ++i) {
      for (uint32_t j = 0; j < ky; ++j) transposed[j * kx + i] = joint[i * ky + j];
    }
    for (bool normalise : {false, true}) {
      const double want = corrected_mi_by_cells<double>(joint, mx, my, total, normalise);
      const float want_f32 = corrected_mi_by_cells<float>(joint, mx, my, total, normalise);
      // Bit-for-bit: the kernel must sum the same terms in the same order as the cell-by-cell
      // definition.
      EXPECT_EQ(std::bit_cast<uint64_t>(
                    corrected_mi_f64_with_marginals_and_total(joint, mx, my, total, normalise)),
                std::bit_cast<uint64_t>(want))
          << round;
      EXPECT_EQ(std::bit_cast<uint32_t>(
                    corrected_mi_f32_with_marginals_and_total(joint, mx, my, total, normalise)),
                std::bit_cast<uint32_t>(want_f32))
          << round;
      // The first pass can fill the cache and the second reads from it, and both must match the
      // uncached value.
      for (int pass = 0; pass < 2; ++pass) {
        EXPECT_EQ(std::bit_cast<uint64_t>(corrected_mi_with_marginals_and_total<double>(
                      joint, mx, my, total, normalise, &cache_f64)),
                  std::bit_cast<uint64_t>(want))
            << round << " cached, pass " << pass;
        EXPECT_EQ(std::bit_cast<uint32_t>(corrected_mi_with_marginals_and_total<float>(
                      joint, mx, my, total, normalise, &cache_f32)),
                  std::bit_cast<uint32_t>(want_f32))
            << round << " cached, pass " << pass;
      }
      // The transposed table is passed with its marginals swapped to match its axes.
      EXPECT_EQ(std::bit_cast<uint64_t>(corrected_mi_with_marginals_and_total<double>(
                    transposed, my, mx, total, normalise, &cache_f64)),
                std::bit_cast<uint64_t>(
                    corrected_mi_by_cells<double>(transposed, my, mx, total, normalise)))
          << round << " transposed";
    }
  }
}

}  // namespace
}  // namespace korvex::cpu
