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
#include "korvex/cpu/simd/dispatch.hpp"
#include "korvex/cpu/sort.hpp"

namespace korvex::cpu {
namespace {

// Random values drawn often from a small set, so that ties, -0.0 next to +0.0, the
// infinities, subnormals and the extremes all occur many times.
template <typename T>
std::vector<T> tie_heavy(size_t n, uint32_t seed) {
  using L = std::numeric_limits<T>;
  const T specials[] = {
      T{0},           -T{0},    T{1},        T{-1},           T{2.5},           L::infinity(),
      -L::infinity(), L::max(), L::lowest(), L::denorm_min(), -L::denorm_min(), L::min(),
      T{1e-30},       T{-3}};
  std::mt19937 gen(seed);
  std::uniform_int_distribution<size_t> pick(0, std::size(specials) - 1);
  std::normal_distribution<double> normal(0.0, 100.0);
  std::vector<T> out(n);
  for (auto& v : out) {
    switch (gen() % 3) {
      case 0:
        v = specials[pick(gen)];
        break;
      case 1:
        v = static_cast<T>(std::round(normal(gen)));  // integer ties
        break;
      default:
        v = static_cast<T>(normal(gen));
        break;
    }
  }
  return out;
}

template <typename P>
class SortPositions : public ::testing::Test {};

template <typename T, typename Pos>
struct Widths {
  using Value = T;
  using Position = Pos;
};
using AllWidths = ::testing::Types<Widths<float, uint32_t>, Widths<float, uint64_t>,
                                   Widths<double, uint32_t>, Widths<double, uint64_t>>;
TYPED_TEST_SUITE(SortPositions, AllWidths);

// Both sorts against std::stable_sort: positions, keys and, with 32-bit positions, payloads
// that travel with their values.
template <typename T, typename Pos>
void expect_stable_order(const std::vector<T>& values, SortBuffers<T, Pos>& buffers) {
  const size_t n = values.size();
  const auto want = testing::stable_order(values);
  const auto sorted = sort_positions(std::span<const T>(values), buffers);
  ASSERT_EQ(sorted.size(), n);
  for (size_t i = 0; i < n; ++i) {
    ASSERT_EQ(sorted[i].position, want[i]) << i;
    ASSERT_EQ(sorted[i].key, order_key(values[want[i]])) << i;
  }
  if constexpr (std::is_same_v<Pos, uint32_t>) {
    std::vector<uint32_t> payloads(n);
    for (size_t i = 0; i < n; ++i) payloads[i] = static_cast<uint32_t>(i * 2654435761u);
    const auto carried = sort_with_payloads(std::span<const T>(values),
                                            std::span<const uint32_t>(payloads), buffers);
    ASSERT_EQ(carried.size(), n);
    for (size_t i = 0; i < n; ++i) {
      ASSERT_EQ(carried[i].position, payloads[want[i]]) << "payload " << i;
      ASSERT_EQ(carried[i].key, order_key(values[want[i]])) << "payload " << i;
    }
  }
}

TYPED_TEST(SortPositions, EqualsAStableSortOnTiesAndSignedZeros) {
  using T = typename TypeParam::Value;
  using Pos = typename TypeParam::Position;
  SortBuffers<T, Pos> buffers;  // reused: results must not depend on earlier contents
  // Around the insertion-sort limit, the digit width and beyond.
  for (size_t n : {0, 1, 2, 63, 64, 65, 1000, 2049, 20000, 7}) {
    for (uint32_t seed : {1u, 2u}) {
      SCOPED_TRACE("n=" + std::to_string(n) + " seed=" + std::to_string(seed));
      expect_stable_order(tie_heavy<T>(n, seed + static_cast<uint32_t>(n)), buffers);
    }
  }
}

// Values whose keys share their higher digits in the ways that decide how the sort proceeds.
template <typename T>
std::vector<T> shaped(const std::string& shape, size_t n, uint32_t seed) {
  using Key = OrderKey<T>;
  std::mt19937 gen(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<T> out(n);
  for (size_t i = 0; i < n; ++i) {
    if (shape == "spread") {
      out[i] = static_cast<T>(normal(gen) * normal(gen));
    } else if (shape == "narrow") {  // a large offset and a tiny spread
      out[i] = static_cast<T>(1000 + 0.001 * normal(gen));
    } else if (shape == "shared middles") {
      // Past the bucket-first limit: a few dozen buckets of the highest digit, each below the
      // all-digits size, whose keys share every digit but the lowest ones.
      constexpr unsigned kTopShift = sizeof(T) == 4 ? 22 : 55;
      const Key one = std::bit_cast<Key>(T{1});
      out[i] = std::bit_cast<T>(static_cast<Key>(
          one + (static_cast<Key>(i % (sizeof(T) == 4 ? 64 : 32)) << kTopShift) + gen() % 2048));
    } else {  // low digits vary evenly, but a dozen keys share each higher prefix
      constexpr unsigned kLowBits = sizeof(T) == 4 ? 11 : 33;
      const Key one = std::bit_cast<Key>(T{1});
      out[i] = std::bit_cast<T>(
          static_cast<Key>(one + (static_cast<Key>(i / 12 % 2048) << kLowBits) + gen() % 12));
    }
  }
  if (shape == "shared prefixes") std::shuffle(out.begin(), out.end(), gen);
  return out;
}

TYPED_TEST(SortPositions, SpreadNarrowAndSharedPrefixValues) {
  using T = typename TypeParam::Value;
  using Pos = typename TypeParam::Position;
  SortBuffers<T, Pos> buffers;
  for (const std::string shape : {"spread", "narrow", "shared prefixes"}) {
    for (size_t n : {size_t{300}, size_t{24576}}) {
      SCOPED_TRACE(shape + " n=" + std::to_string(n));
      expect_stable_order(shaped<T>(shape, n, 3), buffers);
    }
  }
}

// Around 2^17 values the highest digit's pass goes first: buckets of every size, buckets
// that fall back to every digit, and a single bucket.
TYPED_TEST(SortPositions, LargeInputsAcrossTheBucketFirstLimit) {
  using T = typename TypeParam::Value;
  using Pos = typename TypeParam::Position;
  SortBuffers<T, Pos> buffers;
  for (size_t n : {size_t{131071}, size_t{131072}, size_t{140001}}) {
    for (const std::string shape : {"spread", "narrow", "shared middles", "ties"}) {
      SCOPED_TRACE(shape + " n=" + std::to_string(n));
      expect_stable_order(shape == "ties" ? tie_heavy<T>(n, 5) : shaped<T>(shape, n, 4), buffers);
    }
  }
}

TYPED_TEST(SortPositions, ConstantAndPresortedInputKeepPositionOrder) {
  using T = typename TypeParam::Value;
  using Pos = typename TypeParam::Position;
  SortBuffers<T, Pos> buffers;
  for (size_t n : {10, 5000, 200000}) {
    // Every digit shared (no pass runs), then descending and ascending runs.
    std::vector<T> constant(n, T{-0.0});
    for (size_t i = 0; i < n; i += 3) constant[i] = T{0};
    std::vector<T> descending(n);
    for (size_t i = 0; i < n; ++i) descending[i] = static_cast<T>(n - i) / 4;
    for (const auto* values : {&constant, &descending}) {
      SCOPED_TRACE("n=" + std::to_string(n));
      expect_stable_order(*values, buffers);
    }
  }
}

// The vector forms behind payload sorts of 32-bit values and behind first_tie, on every level.
TEST(SortItemsVectorForms, EveryLevelSortsAndFindsTiesAsTheScalarCode) {
  SortBuffers<float, uint32_t> buffers;
  for (size_t n : {size_t{5}, size_t{16}, size_t{17}, size_t{1000}, size_t{3001}}) {
    for (const std::string shape : {"ties", "spread"}) {
      const auto values = shape == "ties" ? tie_heavy<float>(n, 9) : shaped<float>("spread", n, 9);
      const auto want = testing::stable_order(values);
      // Every first_tie answer for a spread of ranges, by a plain scan.
      std::vector<float> sorted_values(n);
      for (size_t i = 0; i < n; ++i) sorted_values[i] = values[want[i]];
      for (simd::SimdLevel level : testing::available_levels()) {
        SCOPED_TRACE(shape + " n=" + std::to_string(n) + " " +
                     std::string(simd::simd_level_name(level)));
        simd::ScopedSimdLevelCap cap(level);
        expect_stable_order(values, buffers);
        const auto sorted = sort_positions(std::span<const float>(values), buffers);
        for (size_t first = 0; first + 1 < n; first += 1 + first / 3) {
          for (size_t last : {first, first + 1, (first + n - 1) / 2, n - 1}) {
            if (last < first || last >= n) continue;
            size_t plain = first;
            while (plain < last && sorted_values[plain] != sorted_values[plain + 1]) ++plain;
            ASSERT_EQ(first_tie(sorted, first, last), plain) << first << " " << last;
          }
        }
      }
    }
  }
}

template <typename T>
void expect_keys_order_like_values() {
  using L = std::numeric_limits<T>;
  const T ascending[] = {
      -L::infinity(),  L::lowest(), T{-1e30}, T{-1.5}, -L::min(), -L::denorm_min(), T{0},
      L::denorm_min(), L::min(),    T{1e-30}, T{1},    L::max(),  L::infinity()};
  for (size_t i = 1; i < std::size(ascending); ++i) {
    EXPECT_LT(order_key(ascending[i - 1]), order_key(ascending[i])) << ascending[i];
  }
  EXPECT_EQ(order_key(-T{0}), order_key(T{0}));
}

TEST(OrderKey, OrdersLikeTheValuesAndMergesSignedZeros) {
  expect_keys_order_like_values<float>();
  expect_keys_order_like_values<double>();
}

TEST(ForEachTieRun, VisitsEveryRunOfEqualKeysOnce) {
  const std::vector<float> values = {3, -0.0f, 1, 0.0f, 3, 3, 7};
  SortBuffers<float, uint32_t> buffers;
  const auto sorted = sort_positions(std::span<const float>(values), buffers);
  std::vector<std::pair<size_t, size_t>> runs;
  for_each_tie_run(sorted, [&](size_t first, size_t end) { runs.emplace_back(first, end); });
  EXPECT_EQ(runs, (std::vector<std::pair<size_t, size_t>>{{0, 2}, {2, 3}, {3, 6}, {6, 7}}));
}

}  // namespace
}  // namespace korvex::cpu
