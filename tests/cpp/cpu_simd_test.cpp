/*
 * Checks that every SIMD level the dispatcher can be capped to gives the scalar forms' results for
 * Pearson moments, products of centred columns, the two-pass product moments, exact product sums,
 * and fixed-bin indices and histograms. Each test builds seeded inputs, often salted with NaN,
 * infinities, edges or overflow, and computes a scalar reference once. It then walks
 * available_levels(), forcing each level with a ScopedSimdLevelCap that lives for one iteration,
 * and compares the results. Most comparisons are bit for bit; only the real-valued moments allow a
 * relative tolerance for summation order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <numeric>
#include <random>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "cpu_reference.hpp"
#include "korvex/cpu/simd/dispatch.hpp"
#include "korvex/cpu/simd/histogram.hpp"
#include "korvex/cpu/simd/interaction.hpp"
#include "korvex/cpu/simd/moments.hpp"

namespace korvex::cpu::simd {
namespace {

using testing::available_levels;
using testing::integers_with_integer_mean;
using testing::kInf;
using testing::kNan;

// Draws n values uniformly in [lo, hi) from a fixed seed, so one seed gives the same vector within
// a build. For float T each double draw is rounded to float.
template <typename T>
std::vector<T> uniform(size_t n, uint32_t seed, double lo = -3.0, double hi = 5.0) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> dist(lo, hi);
  std::vector<T> out(n);
  for (auto& v : out) v = static_cast<T>(dist(gen));
  return out;
}

// One moments entry point, its stored and accumulation widths.
template <typename T, typename A,
          PearsonMoments<A> (*Entry)(std::span<const T>, std::span<const T>)>
struct Width {
  using In = T;
  using Acc = A;
  // Calls the entry point under test; the path it takes follows whatever level cap is active at
  // the call.
  static PearsonMoments<A> moments(const std::vector<T>& x, const std::vector<T>& y) {
    return Entry(x, y);
  }
  // Reference that takes only x.size(), so y must be at least as long as x.
  static PearsonMoments<A> scalar(const std::vector<T>& x, const std::vector<T>& y) {
    return moments_scalar<T, A>(x.data(), y.data(), x.size());
  }
  // Used only through expect_close: 2e-4 when accumulating in float, 1e-11 in double.
  static constexpr double kRelTol = std::is_same_v<A, float> ? 2e-4 : 1e-11;
};

using Widths = ::testing::Types<Width<float, float, pearson_moments_f32>,
                                Width<double, double, pearson_moments_f64>,
                                Width<float, double, pearson_sums>>;

// Typed fixture with no state; each TYPED_TEST runs once for each of the three widths.
template <typename W>
class SimdMoments : public ::testing::Test {};
TYPED_TEST_SUITE(SimdMoments, Widths);

// Exact equality on all six fields; +0 and -0 compare equal, and a NaN field never passes.
template <typename A>
void expect_identical(const PearsonMoments<A>& got, const PearsonMoments<A>& want) {
  EXPECT_EQ(got.n, want.n);
  EXPECT_EQ(got.mean_x, want.mean_x);
  EXPECT_EQ(got.mean_y, want.mean_y);
  EXPECT_EQ(got.sxx, want.sxx);
  EXPECT_EQ(got.syy, want.syy);
  EXPECT_EQ(got.sxy, want.sxy);
}

// Absolute below magnitude 1, relative above it: with want 1000 and rel 2e-4 the allowed gap is
// 0.2, with want 0.01 it is 2e-4.
void expect_close(double got, double want, double rel) {
  EXPECT_NEAR(got, want, rel * std::max(1.0, std::abs(want)));
}

// Builds the expected level from the first "flags" line of /proc/cpuinfo.
TEST(SimdDispatch, DetectedLevelMatchesTheProcessorFlags) {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  std::set<std::string> flags;
  // The loop stops as soon as one flags line has filled the set, so later processors' lines are
  // not read.
  while (flags.empty() && std::getline(cpuinfo, line)) {
    // rfind at position 0 tests for the prefix: any line not starting with "flags" is skipped.
    if (line.rfind("flags", 0) != 0) continue;
    // Words after the colon; with no colon, find gives npos and npos + 1 wraps to 0, so the whole
    // line is read.
    std::istringstream words(line.substr(line.find(':') + 1));
    for (std::string word; words >> word;) flags.insert(word);
  }
  // Without the file (or without a flags line) there is nothing to compare against.
  if (flags.empty()) GTEST_SKIP() << "no /proc/cpuinfo flags";
  const auto has = [&](const char* flag) { return flags.contains(flag); };
  // Highest level wins: avx512f, then avx2, then sse4_2, else scalar.
  const SimdLevel expected = has("avx512f")  ? SimdLevel::kAvx512
                             : has("avx2")   ? SimdLevel::kAvx2
                             : has("sse4_2") ? SimdLevel::kSse42
                                             : SimdLevel::kScalar;
  EXPECT_EQ(detected_simd_level(), expected) << simd_level_name(detected_simd_level());
}

TEST(SimdDispatch, CapLowersTheActiveLevelAndIsRestored) {
  const SimdLevel before = active_simd_level();
  for (SimdLevel level : available_levels()) {
    // Each cap is destroyed at the end of its iteration, so each level is set from the uncapped
    // state.
    ScopedSimdLevelCap cap(level);
    EXPECT_EQ(active_simd_level(), level);
  }
  {
    // The innermost cap wins, limited to what the processor has: asking for kAvx512 inside a
    // scalar cap gives back the detected level.
    ScopedSimdLevelCap outer(SimdLevel::kScalar);
    ScopedSimdLevelCap inner(SimdLevel::kAvx512);
    EXPECT_EQ(active_simd_level(), detected_simd_level());
  }
  // With every cap gone, the level from before the test must be back.
  EXPECT_EQ(active_simd_level(), before);
}

// Integers with an integer mean keep every sum exact, so any summation order must give identical
// bits.
TYPED_TEST(SimdMoments, IntegerDataIsExactOnEveryLevel) {
  using T = typename TypeParam::In;
  // Sizes sit on either side of 256 and leave remainders for the lane widths (1003 and 10000 are
  // not multiples of 8 and 16 alike).
  for (size_t n : {size_t{257}, size_t{1000}, size_t{1003}, size_t{10000}}) {
    const auto x = integers_with_integer_mean<T>(n, 1);
    const auto y = integers_with_integer_mean<T>(n, 2);
    const auto want = TypeParam::scalar(x, y);
    // Guards the precondition that exactness rests on: the helper's data really has mean 3.
    ASSERT_EQ(want.mean_x, 3);
    for (SimdLevel level : available_levels()) {
      SCOPED_TRACE(std::string(simd_level_name(level)) + " n=" + std::to_string(n));
      ScopedSimdLevelCap cap(level);
      expect_identical(TypeParam::moments(x, y), want);
    }
  }
}

TYPED_TEST(SimdMoments, RealDataAgreesUpToSummationOrder) {
  using T = typename TypeParam::In;
  for (size_t n : {size_t{300}, size_t{1001}, size_t{10000}, size_t{10007}}) {
    const auto x = uniform<T>(n, 3);
    auto y = uniform<T>(n, 4);
    // Adding half of x makes y correlated with x, so sxy is well away from zero and the relative
    // tolerance is meaningful.
    for (size_t i = 0; i < n; ++i) y[i] = static_cast<T>(y[i] + 0.5 * x[i]);
    const auto want = TypeParam::scalar(x, y);
    for (SimdLevel level : available_levels()) {
      SCOPED_TRACE(std::string(simd_level_name(level)) + " n=" + std::to_string(n));
      ScopedSimdLevelCap cap(level);
      const auto got = TypeParam::moments(x, y);
      // No non-finite values here, so every pair counts and n must be exact.
      EXPECT_EQ(got.n, n);
      expect_close(got.mean_x, want.mean_x, TypeParam::kRelTol);
      expect_close(got.mean_y, want.mean_y, TypeParam::kRelTol);
      expect_close(got.sxx, want.sxx, TypeParam::kRelTol);
      expect_close(got.syy, want.syy, TypeParam::kRelTol);
      expect_close(got.sxy, want.sxy, TypeParam::kRelTol);
    }
  }
}

TYPED_TEST(SimdMoments, NonFinitePairsAreSkippedAsTheScalarFormSkipsThem) {
  using T = typename TypeParam::In;
  struct Case {
    size_t position;
    bool in_x;
    double value;
  };
  // One special value per case, in x or y, at the start, middle, last index (9999) and near the
  // end (9990), so both main blocks and tails drop pairs.
  const Case cases[] = {{1000, true, kNan},
                        {1000, false, kInf},
                        {3, true, -kInf},
                        {9999, false, kNan},
                        {9990, true, kNan}};
  for (const Case& c : cases) {
    auto x = uniform<T>(10000, 5);
    auto y = uniform<T>(10000, 6);
    (c.in_x ? x : y)[c.position] = static_cast<T>(c.value);
    const auto want = TypeParam::scalar(x, y);
    // Exactly one pair is dropped: 10000 becomes 9999.
    ASSERT_EQ(want.n, 9999u);
    for (SimdLevel level : available_levels()) {
      SCOPED_TRACE(std::string(simd_level_name(level)) + " at " + std::to_string(c.position));
      ScopedSimdLevelCap cap(level);
      // Bit-for-bit equality is required here, not the tolerance of the real-data test.
      expect_identical(TypeParam::moments(x, y), want);
    }
  }
}

// Every x is NaN, so no pair is finite and the count must be zero on each level; the other fields
// are not checked.
TYPED_TEST(SimdMoments, NoFinitePairGivesZeroCount) {
  using T = typename TypeParam::In;
  const std::vector<T> x(400, static_cast<T>(kNan));
  const auto y = uniform<T>(400, 7);
  for (SimdLevel level : available_levels()) {
    ScopedSimdLevelCap cap(level);
    EXPECT_EQ(TypeParam::moments(x, y).n, 0u);
  }
}

TEST(SimdMoments, ConstantAxisHasZeroCentredSumsOnThatAxis) {
  // 0.1 repeated: its rounded mean differs from 0.1, yet the axis is constant.
  for (size_t n : {size_t{300}, size_t{5000}}) {
    const std::vector<float> x(n, 0.1f);
    auto y = uniform<float>(n, 8);
    // One NaN in y drops one pair, hence n - 1.
    y[7] = std::numeric_limits<float>::quiet_NaN();
    const auto scalar = moments_scalar<float, float>(x.data(), y.data(), n);
    for (SimdLevel level : available_levels()) {
      ScopedSimdLevelCap cap(level);
      // x constant: its centred sums must come out exactly zero, and syy must equal the scalar
      // form's.
      const auto xc = pearson_moments_f32(x, y);
      EXPECT_EQ(xc.n, n - 1);
      EXPECT_EQ(xc.sxx, 0.0f);
      EXPECT_EQ(xc.sxy, 0.0f);
      EXPECT_EQ(xc.syy, scalar.syy);
      // Swapping the arguments moves the zero sums to the y side.
      const auto yc = pearson_moments_f32(y, x);
      EXPECT_EQ(yc.syy, 0.0f);
      EXPECT_EQ(yc.sxy, 0.0f);
      EXPECT_EQ(yc.sxx, scalar.syy);
    }
    // Both axes constant with no NaN: count n, all three centred sums exactly zero.
    const std::vector<double> a(n, 0.1);
    const std::vector<double> b(n, -2.5);
    const auto both = pearson_moments_f64(a, b);
    EXPECT_EQ(both.n, n);
    EXPECT_EQ(both.sxx, 0.0);
    EXPECT_EQ(both.syy, 0.0);
    EXPECT_EQ(both.sxy, 0.0);
  }
}

TEST(SimdMoments, ConstantAxesScan) {
  const std::vector<double> x = {kNan, 2, 2, 2};
  const std::vector<double> y = {1, 3, 4, kNan};
  // Only indices 1 and 2 have both values finite; there x is 2 and 2, while y is 3 and 4.
  const ConstantAxes axes = constant_axes<double>(x, y);
  EXPECT_TRUE(axes.x);
  EXPECT_FALSE(axes.y);
  // With no finite pair at all, both axes report constant, even though y holds 1 and 2.
  const std::vector<double> none = {kNan, kNan};
  const ConstantAxes vacuous = constant_axes<double>(none, std::vector<double>{1, 2});
  EXPECT_TRUE(vacuous.x && vacuous.y);
}

// n = 200 is below the 256 rows that float-in, float-accumulate slices need before a vector path
// is taken.
TEST(SimdMoments, ShortFloatSlicesStayScalar) {
  // Random floats: the vector forms' summation order would change the low bits.
  const auto x = uniform<float>(200, 9);
  const auto y = uniform<float>(200, 10);
  const auto want = moments_scalar<float, float>(x.data(), y.data(), x.size());
  for (SimdLevel level : available_levels()) {
    ScopedSimdLevelCap cap(level);
    expect_identical(pearson_moments_f32(x, y), want);
  }
  // A scalar-only processor has no vector form to contrast with.
  if (detected_simd_level() == SimdLevel::kScalar) return;
  // The same data through a vector form does differ, so the check above has teeth.
  const auto v = pearson_moments_sse42(x.data(), y.data(), x.size());
  EXPECT_TRUE(v.sxx != want.sxx || v.syy != want.syy || v.sxy != want.sxy ||
              v.mean_x != want.mean_x || v.mean_y != want.mean_y);
}

// Products of centred columns: every level writes the scalar form's values bit for bit and
// reports finiteness alike, for 2 to 5 factors, row counts around the lane widths, and
// columns holding NaN, infinities or values whose products overflow.
template <typename T>
void expect_centred_products_match_scalar() {
  using Bits = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
  // sqrt of the largest finite value: columns scaled by it have pairwise products of order big
  // squared times up to 25, which overflow.
  const T big = std::sqrt(std::numeric_limits<T>::max());
  struct Case {
    std::string name;
    size_t position;  // where the special value goes, in column 1
    T value;
  };
  // Positions go in column 1; with rows 0, 1 or 15 some positions fall outside and the case runs
  // as finite.
  const Case cases[] = {{"finite", 0, T{0}},
                        {"NaN", 37, static_cast<T>(kNan)},
                        {"infinity", 3, static_cast<T>(kInf)},
                        {"overflowing product", 70, 4 * big}};
  // Two to five factors at row counts 0, 1, 15, 64 and 1003, so empty, single-row and partial-lane
  // inputs are all covered.
  for (size_t factors = 2; factors <= 5; ++factors) {
    for (size_t rows : {size_t{0}, size_t{1}, size_t{15}, size_t{64}, size_t{1003}}) {
      for (const Case& c : cases) {
        std::vector<std::vector<T>> columns;
        std::vector<const T*> pointers;
        std::vector<T> means;
        for (size_t f = 0; f < factors; ++f) {
          columns.push_back(uniform<T>(rows, static_cast<uint32_t>(40 + f)));
          // Means 0, 0.25, 0.5, and so on, one per factor, so centring differs per column.
          means.push_back(static_cast<T>(0.25 * static_cast<double>(f)));
        }
        if (c.name == "overflowing product") {
          for (auto& column : columns)
            for (auto& v : column) v = v * big;
        }
        // A special value is placed only if its position exists; e.g. rows 15 and position 37
        // place nothing.
        const bool placed = c.position < rows && c.name != "finite";
        if (placed) columns[1][c.position] = c.value;
        for (const auto& column : columns) pointers.push_back(column.data());
        // One slot past the rows, filled with 7, checks that nothing is written beyond them.
        std::vector<T> want(rows + 1, T{7});
        const bool want_finite =
            centred_product_scalar(pointers.data(), means.data(), factors, 0, rows, want.data());
        // Finiteness is asserted only where it is known from the case: finite data must report
        // true, a placed NaN or infinity false.
        if (c.name == "finite" || (placed && c.name != "overflowing product")) {
          EXPECT_EQ(want_finite, !placed) << c.name;
        }
        for (SimdLevel level : available_levels()) {
          SCOPED_TRACE(std::string(simd_level_name(level)) + " " + c.name +
                       " factors=" + std::to_string(factors) + " rows=" + std::to_string(rows));
          ScopedSimdLevelCap cap(level);
          std::vector<T> got(rows + 1, T{7});
          // Result flag and written values must both match the scalar call.
          EXPECT_EQ(centred_product(std::span<const T* const>(pointers), std::span<const T>(means),
                                    rows, got.data()),
                    want_finite);
          for (size_t r = 0; r <= rows; ++r) {
            // Compares bits, so NaN payloads and signed zeros must match as well; the loop also
            // covers the sentinel slot.
            ASSERT_EQ(std::bit_cast<Bits>(got[r]), std::bit_cast<Bits>(want[r])) << r;
          }
        }
      }
    }
  }
}

// The first pass made while the product is built, then the second pass (forming y's centred
// values or reading them from a target prepared once): on every vector level the moments of
// the entry point over (the written product, y), bit for bit; empty where the entry point would
// not take the vector path.
template <typename W>
void expect_product_passes_match_the_entry_point() {
  using T = typename W::In;
  using Acc = typename W::Acc;
  using Bits = std::conditional_t<sizeof(Acc) == 4, uint32_t, uint64_t>;
  // Two to five factors take the fixed-count forms, six the general one.
  for (size_t factors : {size_t{2}, size_t{3}, size_t{4}, size_t{5}, size_t{6}}) {
    // 200 lies below the 256-row limit for float accumulation, the others above it.
    for (size_t n : {size_t{200}, size_t{257}, size_t{1003}, size_t{10007}}) {
      for (bool with_nan : {false, true}) {
        std::vector<std::vector<T>> columns;
        std::vector<const T*> pointers;
        std::vector<T> means;
        for (size_t f = 0; f < factors; ++f) {
          columns.push_back(uniform<T>(n, static_cast<uint32_t>(60 + f)));
          // Means 0.5, 0.375, 0.25, and so on.
          means.push_back(static_cast<T>(0.5 - 0.125 * static_cast<double>(f)));
        }
        // A NaN in the last factor is expected to turn the vector path off entirely.
        if (with_nan) columns[factors - 1][n / 3] = static_cast<T>(kNan);
        for (const auto& column : columns) pointers.push_back(column.data());
        const auto y = uniform<T>(n, 70);
        std::vector<T> product(n);
        // Scalar product as the reference; its finiteness flag is not needed here.
        centred_product_scalar(pointers.data(), means.data(), factors, 0, n, product.data());
        for (SimdLevel level : available_levels()) {
          SCOPED_TRACE(std::string(simd_level_name(level)) + " factors=" + std::to_string(factors) +
                       " n=" + std::to_string(n) + (with_nan ? " NaN" : ""));
          ScopedSimdLevelCap cap(level);
          std::vector<T> out(n, T{7});
          // Writes the product into out and, when it takes the vector path, returns the partial
          // moments.
          const auto first = product_first_pass<T, Acc>(std::span<const T* const>(pointers),
                                                        std::span<const T>(means), y, out.data());
          // E.g. n = 200 with float data and float accumulation gives no value, while the same n
          // with double accumulation does.
          const bool vector_path =
              level != SimdLevel::kScalar && !with_nan &&
              (std::is_same_v<T, double> || !std::is_same_v<Acc, float> || n > 256);
          ASSERT_EQ(first.has_value(), vector_path);
          if (!first) continue;
          // Compares raw bytes of the written product against the scalar product.
          EXPECT_EQ(std::memcmp(out.data(), product.data(), n * sizeof(T)), 0);
          // With the target's total given, y is not read and the means are the same.
          const auto total = first_pass_total<T, Acc>(std::span<const T>(y), level);
          ASSERT_TRUE(total.has_value());
          std::vector<T> again(n, T{7});
          const auto given = product_first_pass<T, Acc>(
              std::span<const T* const>(pointers), std::span<const T>(means), std::span<const T>(y),
              again.data(), &*total);
          ASSERT_TRUE(given.has_value());
          EXPECT_EQ(again, out);
          EXPECT_EQ(std::bit_cast<Bits>(given->mean_x), std::bit_cast<Bits>(first->mean_x));
          EXPECT_EQ(std::bit_cast<Bits>(given->mean_y), std::bit_cast<Bits>(first->mean_y));
          // Second pass from raw y.
          const auto got = after_first_pass<T, Acc>(out, y, *first);
          // The same second pass against the target prepared once.
          const auto centred = centred_target<T, Acc>(std::span<const T>(y));
          ASSERT_TRUE(centred.has_value());
          const auto prepared = after_first_pass<T, Acc>(out, *centred, *given);
          // Entry point over the scalar product and y: the moments both routes must reproduce bit
          // for bit.
          const auto want = W::moments(product, y);
          EXPECT_EQ(got.n, want.n);
          EXPECT_EQ(prepared.n, want.n);
          for (const auto& moments : {got, prepared}) {
            for (auto [a, b] :
                 {std::pair{moments.mean_x, want.mean_x}, std::pair{moments.mean_y, want.mean_y},
                  std::pair{moments.sxx, want.sxx}, std::pair{moments.syy, want.syy},
                  std::pair{moments.sxy, want.sxy}}) {
              EXPECT_EQ(std::bit_cast<Bits>(a), std::bit_cast<Bits>(b)) << a << " vs " << b;
            }
          }
        }
      }
    }
  }
}

TEST(SimdProductFirstPass, ThenTheSecondPassGiveTheEntryPointsMoments) {
  expect_product_passes_match_the_entry_point<Width<float, float, pearson_moments_f32>>();
  expect_product_passes_match_the_entry_point<Width<float, double, pearson_sums>>();
  expect_product_passes_match_the_entry_point<Width<double, double, pearson_moments_f64>>();
}

// The cross term over sides centred beforehand is the entry point's own sxy, on every level and
// on both sides of the 32-bit scalar slice limit.
TYPED_TEST(SimdMoments, CentredCrossIsTheEntryPointsCrossTerm) {
  using T = typename TypeParam::In;
  using Acc = typename TypeParam::Acc;
  using Bits = std::conditional_t<sizeof(Acc) == 4, uint32_t, uint64_t>;
  // 5 is a lone short slice; 256 and 257 straddle the slice limit.
  for (size_t n : {size_t{5}, size_t{256}, size_t{257}, size_t{1003}}) {
    const auto x = uniform<T>(n, 80);
    // A different range for y gives it a different mean from x.
    const auto y = uniform<T>(n, 81, -1.0, 9.0);
    for (SimdLevel level : available_levels()) {
      SCOPED_TRACE(std::string(simd_level_name(level)) + " n=" + std::to_string(n));
      ScopedSimdLevelCap cap(level);
      const PearsonMoments<Acc> want = TypeParam::moments(x, y);
      // Centres in the accumulation width, using the entry point's own means.
      std::vector<Acc> dx(n), dy(n);
      for (size_t i = 0; i < n; ++i) {
        dx[i] = static_cast<Acc>(x[i]) - want.mean_x;
        dy[i] = static_cast<Acc>(y[i]) - want.mean_y;
      }
      // Whether the entry point would take its vector path, read from whether a first-pass total
      // exists; centred_cross takes this flag to sum in the matching order.
      const bool vector = first_pass_total<T, Acc>(std::span<const T>(x), level).has_value();
      EXPECT_EQ(std::bit_cast<Bits>(
                    centred_cross(std::span<const Acc>(dx), std::span<const Acc>(dy), vector)),
                std::bit_cast<Bits>(want.sxy));
    }
  }
}

TEST(SimdExactProductSum, EveryLevelSumsIntegersExactly) {
  for (size_t n : {size_t{0}, size_t{3}, size_t{1000}, size_t{131072}}) {
    std::vector<float> a(n), b(n);
    double want = 0;
    for (size_t i = 0; i < n; ++i) {
      // Integers of magnitude at most n; e.g. for n = 1000, i = 0 gives 500 and i = 1 gives -499.
      a[i] =
          static_cast<float>(static_cast<int64_t>(i % 2 ? i : n - i) - static_cast<int64_t>(n / 2));
      // Integers in [0, 2n]; 2n + 1 = 262145 at most, well inside float's exact integer range.
      b[i] = static_cast<float>((i * 7919) % (2 * n + 1));
      // Each term is at most 2n squared and the sum at most 2n cubed = 2^52 for n = 131072, below
      // 2^53, so the double reference is exact and EXPECT_EQ is fair.
      want += static_cast<double>(a[i]) * static_cast<double>(b[i]);
    }
    for (SimdLevel level : available_levels()) {
      ScopedSimdLevelCap cap(level);
      EXPECT_EQ(exact_product_sum(a, b), want) << simd_level_name(level) << " n=" << n;
    }
  }
}

TEST(SimdCentredProduct, EveryLevelWritesTheScalarValues) {
  expect_centred_products_match_scalar<float>();
  expect_centred_products_match_scalar<double>();
}

// Marginal and joint counts with slack past the bins, compared whole by the defaulted equality,
// sentinels included.
struct Histogram {
  std::vector<uint64_t> mx, my, joint;
  // Sentinels: entries past the bins must be left alone.
  explicit Histogram(uint32_t bins) : mx(bins + 3, 7), my(bins + 3, 7), joint(bins * bins + 5, 7) {}
  bool operator==(const Histogram&) const = default;
};

template <typename T>
Histogram histogram(const std::vector<T>& x, const std::vector<T>& y, uint32_t bins, T min_x,
                    T scale_x, T min_y, T scale_y) {
  Histogram h(bins);
  // Counts go into the first bins of mx and my and the first bins squared of joint.
  fixed_bin_histogram2d(std::span<const T>(x), std::span<const T>(y), bins, min_x, scale_x, min_y,
                        scale_y, h.mx, h.my, h.joint);
  return h;
}

TEST(SimdHistogram, ScalarRuleOnEdgesMaximumAndNonFinite) {
  // min 0, max 4, B = 4: scale 1, s = v.
  const std::vector<double> v = {0.0, 0.5, 1.0, 2.999, 3.0, 4.0, -1.0, kNan, kInf, -kInf};
  // Bin is floor of (v - min) times scale, clamped into range: -1 goes to 0, the maximum 4 and
  // +infinity to 3, and NaN and -infinity to 0.
  const uint32_t want[] = {0, 0, 1, 2, 3, 3, 0, 0, 3, 0};
  for (size_t i = 0; i < v.size(); ++i) {
    EXPECT_EQ(fixed_bin(v[i], 0.0, 1.0, 4), want[i]) << v[i];
    EXPECT_EQ(fixed_bin(static_cast<float>(v[i]), 0.0f, 1.0f, 4), want[i]) << v[i];
  }
  const std::vector<double> x = {0.0, 3.5, kNan};
  const std::vector<double> y = {4.0, 1.0, 2.0};
  // Bins x are 0, 3, 0 and y are 3, 1, 2; the NaN row is counted in bin 0, not skipped.
  const Histogram h = histogram(x, y, 4, 0.0, 1.0, 0.0, 1.0);
  EXPECT_EQ(std::vector<uint64_t>(h.mx.begin(), h.mx.begin() + 4),
            (std::vector<uint64_t>{2, 0, 0, 1}));
  EXPECT_EQ(std::vector<uint64_t>(h.my.begin(), h.my.begin() + 4),
            (std::vector<uint64_t>{0, 1, 1, 1}));
  // Joint index is the x bin times bins plus the y bin.
  EXPECT_EQ(h.joint[0 * 4 + 3], 1u);
  EXPECT_EQ(h.joint[3 * 4 + 1], 1u);
  EXPECT_EQ(h.joint[0 * 4 + 2], 1u);
  // Each of the three pairs lands in the table once.
  EXPECT_EQ(std::accumulate(h.joint.begin(), h.joint.begin() + 16, uint64_t{0}), 3u);
  EXPECT_EQ(h.mx[4], 7u) << "entries past the bins are left alone";
  EXPECT_EQ(h.joint[16], 7u);
}

// Uniform values over [min, max] mixed with exact bin edges, the maxima, values outside the
// range and non-finite values.
template <typename T>
std::vector<T> binning_values(size_t n, uint32_t bins, T min, T max, uint32_t seed) {
  auto v = uniform<T>(n, seed, static_cast<double>(min), static_cast<double>(max));
  // Bin width; min plus k widths for k from 0 to bins gives every edge including max.
  const T width = (max - min) / static_cast<T>(bins);
  const T nan = std::numeric_limits<T>::quiet_NaN();
  const T inf = std::numeric_limits<T>::infinity();
  // -0.0f is converted to T; nextafter gives the largest value below max.
  const T specials[] = {
      max, min, nan, inf, -inf, min - 1, max + 1, -0.0f, std::nextafter(max, min)};
  for (size_t i = 0; i < n; ++i) {
    // Every third value is an edge, cycling through all bins + 1 edges.
    if (i % 3 == 0) v[i] = min + static_cast<T>(i / 3 % (bins + 1)) * width;
    // Applied second, so a special value wins where both rules hit, e.g. i = 6 takes min; i = 1
    // takes max.
    if (i % 5 == 1) v[i] = specials[i / 5 % std::size(specials)];
  }
  return v;
}

template <typename T>
class SimdBinning : public ::testing::Test {};
using BinningWidths = ::testing::Types<float, double>;
TYPED_TEST_SUITE(SimdBinning, BinningWidths);

TYPED_TEST(SimdBinning, EveryLevelBinsAsTheScalarRule) {
  using T = TypeParam;
  for (uint32_t bins : {2u, 4u, 12u, 16u, 96u}) {
    for (size_t n : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{17}, size_t{1003}}) {
      const T min = -2, max = 6;
      // E.g. bins = 4 over [-2, 6] gives scale 0.5.
      const T scale = static_cast<T>(bins) / (max - min);
      const auto v = binning_values<T>(n, bins, min, max, 11 + bins);
      std::vector<uint32_t> want(n);
      for (size_t i = 0; i < n; ++i) want[i] = fixed_bin(v[i], min, scale, bins);
      for (SimdLevel level : available_levels()) {
        SCOPED_TRACE(std::string(simd_level_name(level)) + " bins=" + std::to_string(bins) +
                     " n=" + std::to_string(n));
        ScopedSimdLevelCap cap(level);
        // One extra slot holding 12345 catches writes past n.
        std::vector<uint32_t> got(n + 1, 12345);
        fixed_bin_indices(std::span<const T>(v), min, scale, bins, got);
        EXPECT_EQ(std::vector<uint32_t>(got.begin(), got.begin() + n), want);
        EXPECT_EQ(got[n], 12345u) << "nothing written past the values";
      }
    }
  }
}

TEST(SimdBinning, Avx2FormBinsAsTheScalarForm) {
  // Relies on the level enum being ordered by capability.
  if (detected_simd_level() < SimdLevel::kAvx2) GTEST_SKIP() << "no AVX2";
  for (uint32_t bins : {2u, 12u, 96u}) {
    // Range of width 1, so the scale equals bins.
    const float min = 10, max = 11;
    const float scale = static_cast<float>(bins) / (max - min);
    const auto v = binning_values<float>(1001, bins, min, max, 5);
    std::vector<uint32_t> scalar(v.size()), avx2(v.size());
    // Scalar and AVX2 forms are called directly, bypassing dispatch.
    fixed_bin_indices_scalar(v.data(), v.size(), min, scale, bins, scalar.data());
    fixed_bin_indices_avx2(v.data(), v.size(), min, scale, bins, avx2.data());
    EXPECT_EQ(avx2, scalar) << bins;
    // Index 1 holds max under the specials' rule in binning_values.
    EXPECT_EQ(scalar[1], bins - 1) << "the maximum lands in the top bin";
  }
}

TYPED_TEST(SimdBinning, EveryLevelCountsAsTheScalarRule) {
  using T = TypeParam;
  for (uint32_t bins : {2u, 4u, 12u, 16u, 96u}) {
    // 1500 crosses the blocks the histogram bins at a time.
    for (size_t n : {size_t{0}, size_t{1}, size_t{17}, size_t{1003}, size_t{1500}}) {
      // Different ranges per axis, so a swapped min or scale would show.
      const T min_x = -2, max_x = 6, min_y = 10, max_y = 11;
      const T scale_x = static_cast<T>(bins) / (max_x - min_x);
      const T scale_y = static_cast<T>(bins) / (max_y - min_y);
      const auto x = binning_values<T>(n, bins, min_x, max_x, 21 + bins);
      auto y = binning_values<T>(n, bins, min_y, max_y, 22 + bins);
      // Rotating y by n/2 keeps specials in x and y from sitting at the same rows, so pairs mix
      // regular and special values.
      std::rotate(y.begin(), y.begin() + static_cast<ptrdiff_t>(n / 2), y.end());
      // Only the bins are zeroed; the sentinels stay 7, as the function must leave them.
      Histogram want(bins);
      std::fill_n(want.mx.begin(), bins, 0);
      std::fill_n(want.my.begin(), bins, 0);
      std::fill_n(want.joint.begin(), bins * bins, 0);
      // Every pair counts, non-finite ones included, in the bins fixed_bin gives them.
      for (size_t i = 0; i < n; ++i) {
        const uint32_t bx = fixed_bin(x[i], min_x, scale_x, bins);
        const uint32_t by = fixed_bin(y[i], min_y, scale_y, bins);
        ++want.mx[bx];
        ++want.my[by];
        ++want.joint[bx * bins + by];
      }
      for (SimdLevel level : available_levels()) {
        SCOPED_TRACE(std::string(simd_level_name(level)) + " bins=" + std::to_string(bins) +
                     " n=" + std::to_string(n));
        ScopedSimdLevelCap cap(level);
        EXPECT_EQ(histogram(x, y, bins, min_x, scale_x, min_y, scale_y), want);
      }
    }
  }
}

TEST(SimdHistogram, LabelPairsAreCountedIntoAKxByKyTable) {
  const std::vector<uint32_t> bx = {0, 1, 1, 0, 1, 1};
  const std::vector<uint32_t> by = {2, 0, 2, 2, 1, 2};
  std::vector<uint64_t> mx(3, 9), my(4, 9), joint(8, 9);
  // Two x labels and three y labels: mx gets 2 counts, my 3, joint 6, row-major by x label.
  bin_histogram2d(bx, by, 2, 3, mx, my, joint);
  // Label 0 appears twice and 1 four times; the trailing 9 shows nothing past two entries was
  // touched.
  EXPECT_EQ(mx, (std::vector<uint64_t>{2, 4, 9}));
  EXPECT_EQ(my, (std::vector<uint64_t>{1, 1, 4, 9}));
  // Pairs (0,2) twice, (1,0), (1,1), and (1,2) twice, at x label times 3 plus y label.
  EXPECT_EQ(joint, (std::vector<uint64_t>{0, 0, 2, 1, 1, 2, 9, 9}));
}

}  // namespace
}  // namespace korvex::cpu::simd
