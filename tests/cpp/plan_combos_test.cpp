/*
 * Tests feature-order validation, the saturating binomial and chunk enumeration for continuous
 * combinations. A CombinationDescriptorSource holds a unary order and a higher-order pool.
 * enumerate_continuous_chunks turns that source into per-arity chunks carrying row starts and
 * descriptor offsets. materialize then writes the descriptor words those chunks point at, and
 * combos_of reads them back as lists. Pascal's triangle serves as an independent check of the
 * binomial counts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <numeric>
#include <vector>

#include "korvex/plan/combos.hpp"

namespace korvex {
namespace {

using Words = std::vector<uint32_t>;

TEST(ValidateFeatureOrder, AcceptsDistinctKnownFeatures) {
  // An empty order is accepted, and so is any order of distinct ids below n_features.
  EXPECT_TRUE(validate_feature_order(Words{}, 5).has_value());
  EXPECT_TRUE(validate_feature_order(Words{4, 0, 2}, 5).has_value());
}

TEST(ValidateFeatureOrder, FirstOffendingEntryDecides) {
  // Entries are checked left to right, so whichever fault comes first is reported; with zero
  // features even id 0 is unknown.
  const struct {
    Words order;
    uint32_t n_features;
    const char* message;
  } cases[] = {
      {{3, 3}, 5, "continuous feature order contains a duplicate feature"},
      {{0, 9}, 5, "continuous feature order references an unknown feature"},
      {{1, 1, 9}, 5, "continuous feature order contains a duplicate feature"},
      {{9, 1, 1}, 5, "continuous feature order references an unknown feature"},
      {{0}, 0, "continuous feature order references an unknown feature"},
  };
  for (const auto& c : cases) {
    auto result = validate_feature_order(c.order, c.n_features);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), OrchestratorError::invalid_plan(c.message));
  }
}

// Independent oracle: Pascal's triangle in 128 bits.
u128 pascal(uint64_t n, uint64_t k) {
  // Only k + 1 entries are kept; updating j downward lets row[j - 1] still hold the previous row's
  // value when it is added.
  std::vector<u128> row(k + 1, 0);
  row[0] = 1;
  for (uint64_t i = 1; i <= n; ++i) {
    for (uint64_t j = std::min(i, k); j > 0; --j) row[j] += row[j - 1];
  }
  return row[k];
}

TEST(Binomial, MatchesPascalsTriangle) {
  EXPECT_EQ(binomial_saturating_u128(5, 2), 10u);
  // n below k gives 0.
  EXPECT_EQ(binomial_saturating_u128(2, 5), 0u);
  EXPECT_EQ(binomial_saturating_u128(7, 7), 1u);
  EXPECT_EQ(binomial_saturating_u128(7, 0), 1u);
  for (uint64_t n : {1u, 10u, 60u, 120u}) {
    for (uint64_t k = 0; k <= std::min<uint64_t>(n, 5); ++k) {
      EXPECT_EQ(binomial_saturating_u128(n, k), pascal(n, k)) << n << " " << k;
    }
  }
  EXPECT_EQ(binomial_saturating_u128(120, 60), pascal(120, 60));
}

TEST(Binomial, SaturatesToAVeryLargeValue) {
  // The exact value does not fit in 128 bits; the test only requires the result to stay at or
  // above max / 5.
  const u128 huge = binomial_saturating_u128(std::numeric_limits<uint64_t>::max(), 5);
  EXPECT_GE(huge, std::numeric_limits<u128>::max() / 5);
}

std::vector<Words> combos_of(const DescriptorStorage& words, const KorvexArityChunk& chunk) {
  // Descriptor words are laid out per chunk: combination c occupies arity consecutive words
  // starting at descriptor_offset + c * arity.
  std::vector<Words> out;
  for (uint64_t c = 0; c < chunk.combination_count; ++c) {
    const auto begin =
        words->begin() + static_cast<ptrdiff_t>(chunk.descriptor_offset + c * chunk.arity);
    out.emplace_back(begin, begin + chunk.arity);
  }
  return out;
}

TEST(EnumerateChunks, UnaryAndPairsInLexicographicOrder) {
  const CombinationDescriptorSource source({4, 2, 7}, {4, 2, 7});
  EXPECT_TRUE(source.shares_orders());
  // Arguments: the source, the maximum arity, the feature count, the per-arity cap, and whether to
  // include unary candidates.
  auto chunks = enumerate_continuous_chunks(source, 2, 8, 5000, true);
  ASSERT_TRUE(chunks.has_value());
  ASSERT_EQ(chunks->size(), 2u);
  const auto words = source.materialize(*chunks).value();
  EXPECT_EQ(combos_of(words, (*chunks)[0]), (std::vector<Words>{{4}, {2}, {7}}));
  // Pairs follow positions in the given order, not feature ids: {4, 2} comes first because 4
  // precedes 2 in the order.
  EXPECT_EQ(combos_of(words, (*chunks)[1]), (std::vector<Words>{{4, 2}, {4, 7}, {2, 7}}));
  // The pair chunk starts after the 3 unary rows and the 3 unary descriptor words.
  EXPECT_EQ((*chunks)[1].output_row_start, 3u);
  EXPECT_EQ((*chunks)[1].descriptor_offset, 3u);
  for (uint32_t i = 0; i < 2; ++i) {
    EXPECT_EQ((*chunks)[i].chunk_id, i);
    EXPECT_EQ((*chunks)[i].shape_hint_index, i);
    EXPECT_EQ((*chunks)[i].kind, kChunkKindContinuous);
    EXPECT_EQ((*chunks)[i].descriptor_count, (*chunks)[i].combination_count);
  }
}

TEST(EnumerateChunks, CapKeepsTheEarliestPositions) {
  const CombinationDescriptorSource source({4, 2, 7}, {4, 2, 7});
  // A cap of 2 keeps the first two combinations of each arity in enumeration order.
  auto chunks = enumerate_continuous_chunks(source, 2, 8, 2, true);
  ASSERT_TRUE(chunks.has_value());
  const auto words = source.materialize(*chunks).value();
  EXPECT_EQ(combos_of(words, (*chunks)[0]), (std::vector<Words>{{4}, {2}}));
  EXPECT_EQ(combos_of(words, (*chunks)[1]), (std::vector<Words>{{4, 2}, {4, 7}}));
}

TEST(EnumerateChunks, RangesOverTenFeatures) {
  Words order(10);
  std::iota(order.begin(), order.end(), 0u);
  const CombinationDescriptorSource source(order, order);
  auto chunks = enumerate_continuous_chunks(source, 3, 10, 5000, true);
  ASSERT_TRUE(chunks.has_value());
  ASSERT_EQ(chunks->size(), 3u);
  // Rows start at 0, 10 and 10 + C(10, 2) = 55; words start at 0, 10 and 10 + 45 * 2 = 100.
  const uint64_t starts[] = {0, 10, 55};
  const uint64_t offsets[] = {0, 10, 100};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*chunks)[i].output_row_start, starts[i]);
    EXPECT_EQ((*chunks)[i].descriptor_offset, offsets[i]);
  }
  // Every triple is a distinct increasing 3-subset, in lexicographic order.
  const auto triples = combos_of(source.materialize(*chunks).value(), (*chunks)[2]);
  // C(10, 3) = 120 triples.
  ASSERT_EQ(triples.size(), 120u);
  EXPECT_TRUE(std::is_sorted(triples.begin(), triples.end()));
  EXPECT_EQ(std::adjacent_find(triples.begin(), triples.end()), triples.end());
  EXPECT_EQ(triples.back(), (Words{7, 8, 9}));
}

TEST(EnumerateChunks, HigherOrdersUseTheHigherPool) {
  const CombinationDescriptorSource source({0, 1, 2, 3}, {3, 1});
  EXPECT_FALSE(source.shares_orders());
  // Unary candidates use the full pool of four features, while pairs come only from {3, 1}.
  auto chunks = enumerate_continuous_chunks(source, 3, 4, 5000, true);
  ASSERT_TRUE(chunks.has_value());
  ASSERT_EQ(chunks->size(), 2u);  // C(2, 3) = 0: no triples
  const auto words = source.materialize(*chunks).value();
  EXPECT_EQ(combos_of(words, (*chunks)[1]), (std::vector<Words>{{3, 1}}));
}

TEST(EnumerateChunks, ShortHigherOrderLeavesOnlyTheUnaryChunk) {
  const CombinationDescriptorSource source({0, 1, 2}, {1});
  // A single higher-order feature forms no pair, so only the unary chunk remains.
  auto chunks = enumerate_continuous_chunks(source, 3, 3, 5000, true);
  ASSERT_TRUE(chunks.has_value());
  ASSERT_EQ(chunks->size(), 1u);
  EXPECT_EQ((*chunks)[0].arity, 1u);
}

TEST(EnumerateChunks, ArityIsBoundedByTheFeatureCount) {
  const CombinationDescriptorSource source({0, 1}, {0, 1});
  // Unary is excluded and max arity 5 is clamped to the 2 features, so the lone pair chunk takes
  // id 0 and row 0.
  auto chunks = enumerate_continuous_chunks(source, 5, 2, 5000, false);
  ASSERT_TRUE(chunks.has_value());
  ASSERT_EQ(chunks->size(), 1u);
  EXPECT_EQ((*chunks)[0].arity, 2u);
  EXPECT_EQ((*chunks)[0].chunk_id, 0u);
  EXPECT_EQ((*chunks)[0].output_row_start, 0u);
}

TEST(EnumerateChunks, Failures) {
  const CombinationDescriptorSource unary_only({0, 1}, {});
  // With unary excluded and an empty higher pool, nothing is produced.
  auto none = enumerate_continuous_chunks(unary_only, 2, 2, 5000, false);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), OrchestratorError::invalid_plan("continuous plan generated no chunks"));

  // C(200000, 5) exceeds 64 bits, so the uncapped count saturates and its words overflow.
  Words wide(200000);
  std::iota(wide.begin(), wide.end(), 0u);
  const CombinationDescriptorSource source(wide, wide);
  auto overflow =
      enumerate_continuous_chunks(source, 5, 200000, std::numeric_limits<uint64_t>::max(), false);
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error(),
            OrchestratorError::invalid_plan("continuous descriptor count overflows"));
}

TEST(EnumerateChunks, RefusesAritiesAboveFiveBeforeEnumerating) {
  Words order(12);
  std::iota(order.begin(), order.end(), 0u);
  const CombinationDescriptorSource source(order, order);
  // Arities above 5 are refused even though 12 features could form them.
  for (uint32_t max_comb_size : {6u, 7u, 8u, 64u, std::numeric_limits<uint32_t>::max()}) {
    auto chunks = enumerate_continuous_chunks(source, max_comb_size, 12, 5000, true);
    ASSERT_FALSE(chunks.has_value()) << max_comb_size;
    EXPECT_EQ(chunks.error(),
              OrchestratorError::invalid_plan("continuous plan max arity exceeds 5"));
  }
  auto five = enumerate_continuous_chunks(source, 5, 12, 5000, true);
  ASSERT_TRUE(five.has_value());
  EXPECT_EQ(five->back().arity, 5u);
  // The last 5-subset of 0..11 in lexicographic order is {7, 8, 9, 10, 11}.
  EXPECT_EQ(combos_of(source.materialize(*five).value(), five->back()).back(),
            (Words{7, 8, 9, 10, 11}));
}

TEST(CombinationDescriptorSource, MaterializeRefusesChunksItCannotEnumerate) {
  Words order(8);
  std::iota(order.begin(), order.end(), 0u);
  const CombinationDescriptorSource source(order, {0, 1});
  // Arity 0, arity 3 (which the two-feature higher pool cannot form) and arities above 5 are all
  // refused.
  for (uint32_t arity : {0u, 3u, 6u, 8u}) {
    const KorvexArityChunk chunk{.arity = arity,
                                 .kind = kChunkKindContinuous,
                                 .reserved0 = 0,
                                 .shape_hint_index = 0,
                                 .output_row_start = 0,
                                 .combination_count = 1,
                                 .chunk_id = 0,
                                 .reserved1 = 0,
                                 .descriptor_offset = 0,
                                 .descriptor_count = 1};
    const auto words = source.materialize(std::span(&chunk, 1));
    ASSERT_FALSE(words.has_value()) << arity;
    EXPECT_EQ(words.error(),
              OrchestratorError::invalid_plan("continuous chunk arity cannot be enumerated"));
  }
}

TEST(CombinationDescriptorSource, ValidatesBothOrders) {
  const CombinationDescriptorSource good({0, 1}, {1, 0});
  EXPECT_TRUE(good.validate(2).has_value());
  const CombinationDescriptorSource bad_higher({0, 1}, {1, 1});
  auto result = bad_higher.validate(2);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "continuous feature order contains a duplicate feature");
  // The unary order's unknown feature is reported over the higher order's duplicate, so the unary
  // order is validated first.
  const CombinationDescriptorSource bad_unary({0, 5}, {1, 1});
  EXPECT_EQ(bad_unary.validate(2).error().message(),
            "continuous feature order references an unknown feature");
}

}  // namespace
}  // namespace korvex
