/*
 * Tests PythonRandom and the helpers built on it. The generator is MT19937 seeded from a word
 * array, and its first outputs must match the published reference stream. The tests also cover
 * bounded draws with randbelow, in-place shuffles, and turning little-endian seed bytes into words
 * plus a numeric value. Two legacy feature orders draw from a single generator in sequence: the
 * unary order takes a shuffled prefix when the limit is below the feature count, and the higher
 * order keeps the strongest features and shuffles them.
 */
#include "korvex/plan/python_random.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

namespace korvex {
namespace {

TEST(PythonRandom, MatchesTheReferenceInitByArrayOutput) {
  // The first outputs published with the reference MT19937 code for this key.
  const uint32_t key[] = {0x123, 0x234, 0x345, 0x456};
  PythonRandom rng = PythonRandom::from_seed_words(key);
  const uint32_t expected[] = {1067595299u, 955945823u,  477289528u, 4107218783u, 4228976476u,
                               3344332714u, 3355579695u, 227628506u, 810200273u,  2591290167u};
  // Draws are compared in order, so the first divergence reports the exact output index.
  for (uint32_t value : expected) EXPECT_EQ(rng.next_u32(), value);
}

TEST(PythonRandom, EmptyKeySeedsLikeZero) {
  PythonRandom empty = PythonRandom::from_seed_words({});
  const uint32_t zero[] = {0};
  PythonRandom from_zero = PythonRandom::from_seed_words(zero);
  // 700 draws go past MT19937's 624-word state, so the comparison also covers one state
  // regeneration.
  for (int i = 0; i < 700; ++i) ASSERT_EQ(empty.next_u32(), from_zero.next_u32());
}

TEST(PythonRandom, RandbelowStaysBelowBound) {
  const uint32_t key[] = {42};
  PythonRandom rng = PythonRandom::from_seed_words(key);
  // The bounds include 1, where only 0 is possible, one just above 2^31, and the largest 32-bit
  // value.
  for (uint32_t n : {1u, 2u, 3u, 5u, 1000u, 0x80000001u, 0xFFFFFFFFu}) {
    std::set<uint32_t> seen;
    for (int i = 0; i < 200; ++i) {
      const uint32_t r = rng.randbelow(n);
      ASSERT_LT(r, n);
      seen.insert(r);
    }
    // Across 200 draws, any bound above 1 must produce at least two distinct values, and bound 1
    // exactly one.
    EXPECT_EQ(seen.size() > 1, n > 1) << n;
  }
}

TEST(PythonRandom, ShortShufflesLeaveTheGeneratorUntouched) {
  const uint32_t key[] = {9};
  // Both generators start identical, so if a's shuffle had drawn anything, their next outputs
  // would differ.
  for (size_t length : {0u, 1u}) {
    PythonRandom a = PythonRandom::from_seed_words(key);
    PythonRandom b = PythonRandom::from_seed_words(key);
    std::vector<uint32_t> values(length, 17u);
    a.shuffle(values);
    EXPECT_EQ(values, std::vector<uint32_t>(length, 17u));
    EXPECT_EQ(a.next_u32(), b.next_u32());
  }
}

TEST(PythonRandom, ShuffleIsAPermutation) {
  const uint32_t key[] = {1, 2, 3};
  PythonRandom rng = PythonRandom::from_seed_words(key);
  std::vector<uint32_t> values(2000);
  for (uint32_t i = 0; i < values.size(); ++i) values[i] = i;
  rng.shuffle(values);
  std::vector<uint32_t> sorted = values;
  std::ranges::sort(sorted);
  for (uint32_t i = 0; i < sorted.size(); ++i) ASSERT_EQ(sorted[i], i);
  // Guards against a shuffle that returns its input unchanged; with 2000 elements, a sorted result
  // from a real shuffle is not a practical concern.
  EXPECT_FALSE(std::ranges::is_sorted(values));
}

TEST(SeedWords, GroupsLittleEndianBytes) {
  const struct {
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> words;
    uint64_t value;
  } cases[] = {
      {{}, {0}, 0},
      {{0}, {0}, 0},
      {{0x2a}, {42}, 42},
      {{0xff, 0xff, 0xff, 0xff}, {0xFFFFFFFFu}, 0xFFFFFFFFull},
      {{0, 0, 0, 0, 1}, {0, 1}, 0x100000000ull},
      {{1, 2, 3, 4, 5, 6, 7, 8}, {0x04030201u, 0x08070605u}, 0x0807060504030201ull},
  };
  for (const auto& c : cases) {
    const PythonIntegerSeed seed = python_integer_seed_from_le_bytes(c.bytes);
    EXPECT_EQ(seed.words, c.words);
    EXPECT_EQ(seed.value, c.value);
  }
  // Three words or more: the digest depends on every word and on the word count.
  const uint32_t a[] = {0, 0, 1};
  const uint32_t b[] = {0, 0, 2};
  // Appending a zero word does not change the number those words spell, yet the digest must still
  // change.
  const uint32_t c[] = {0, 0, 1, 0};
  EXPECT_NE(seed_value_from_words(a), seed_value_from_words(b));
  EXPECT_NE(seed_value_from_words(a), seed_value_from_words(c));
}

TEST(FeatureOrder, UnaryIsIdentityWithoutALimit) {
  const uint32_t key[] = {42};
  // Every limit is at least the 5 features, so no shuffle runs and the order is the identity.
  for (uint64_t limit : {5ull, 6ull, 1ull << 40}) {
    EXPECT_EQ(legacy_unary_feature_order(5, limit, key), (std::vector<uint32_t>{0, 1, 2, 3, 4}));
  }
  EXPECT_TRUE(legacy_unary_feature_order(0, 0, key).empty());
}

TEST(FeatureOrder, UnaryKeepsTheShuffledPrefix) {
  const uint32_t key[] = {42};
  std::vector<uint32_t> full(10);
  for (uint32_t i = 0; i < 10; ++i) full[i] = i;
  // A separate generator with the same key reproduces the shuffle the helper performs over all 10
  // features.
  PythonRandom::from_seed_words(key).shuffle(full);
  EXPECT_EQ(legacy_unary_feature_order(10, 3, key),
            std::vector<uint32_t>(full.begin(), full.begin() + 3));
  EXPECT_TRUE(legacy_unary_feature_order(10, 0, key).empty());
}

template <typename T>
class HigherOrder : public ::testing::Test {};
using Widths = ::testing::Types<float, double>;
TYPED_TEST_SUITE(HigherOrder, Widths);

// Strength 3 leads, and the three-way tie at 2 keeps features 3 and 4 because they come first.
// Only sets are compared, since the kept features come back shuffled. The NaN feature 1 ranks
// below -1 and appears only once the limit covers all 7.
TYPED_TEST(HigherOrder, KeepsTheStrongestWithStableTiesAndNanLast) {
  using S = FeatureStrength<TypeParam>;
  const uint32_t key[] = {3};
  const TypeParam nan = std::numeric_limits<TypeParam>::quiet_NaN();
  const std::vector<S> pairs = {{0, 1}, {1, nan}, {2, 3}, {3, 2}, {4, 2}, {5, 2}, {6, -1}};
  const auto as_set = [](const std::vector<uint32_t>& v) { return std::set(v.begin(), v.end()); };
  EXPECT_EQ(as_set(legacy_higher_feature_order<TypeParam>(7, 100, 3, key, pairs)),
            (std::set<uint32_t>{2, 3, 4}));
  EXPECT_EQ(as_set(legacy_higher_feature_order<TypeParam>(7, 100, 6, key, pairs)),
            (std::set<uint32_t>{0, 2, 3, 4, 5, 6}));
  EXPECT_EQ(legacy_higher_feature_order<TypeParam>(7, 100, 50, key, pairs).size(), 7u);
  EXPECT_TRUE(legacy_higher_feature_order<TypeParam>(7, 100, 0, key, pairs).empty());
}

TYPED_TEST(HigherOrder, ContinuesTheStreamOfTheUnaryDraw) {
  const uint32_t key[] = {11, 12};
  const std::vector<FeatureStrength<TypeParam>> pairs = {{0, 4}, {1, 3}, {2, 2}, {3, 1}};
  // With limit 2, the unary draw shuffles all 40 features first; with 100 it draws nothing. The
  // higher-order shuffle must continue from whichever state that leaves.
  for (uint64_t limit : {2ull, 100ull}) {
    PythonRandom rng = PythonRandom::from_seed_words(key);
    if (limit < 40) {
      std::vector<uint32_t> replay(40);
      for (uint32_t i = 0; i < 40; ++i) replay[i] = i;
      rng.shuffle(replay);
    }
    // All four features are kept, in descending strength 4, 3, 2, 1, before the shuffle.
    std::vector<uint32_t> expected = {0, 1, 2, 3};
    rng.shuffle(expected);
    EXPECT_EQ(legacy_higher_feature_order<TypeParam>(40, limit, 50, key, pairs), expected) << limit;
  }
}

TEST(HigherOrder, F64NameMatchesTheTemplate) {
  const uint32_t key[] = {5};
  const std::vector<FeatureStrength<double>> pairs = {{4, 0.5}, {9, 0.25}, {1, 0.75}};
  // The named double variant must agree with the template for the same inputs.
  EXPECT_EQ(legacy_higher_feature_order_f64(12, 3, 2, key, pairs),
            legacy_higher_feature_order<double>(12, 3, 2, key, pairs));
}

}  // namespace
}  // namespace korvex
