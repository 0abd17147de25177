/*
 * Tests that the legacy helpers reproduce results exactly. The shuffle is checked against a
 * textbook shuffle driven by the same Xoshiro256pp draws, and bounded draws are checked at both
 * widths. DenseIndex is checked for numbering keys in first-seen order, the OTS encoder across TBB
 * thread limits and under interruption, and entropy analysis across thread limits and counting
 * routes. Each thread-count test caps parallelism with a tbb::global_control that lasts only for
 * its loop iteration, then compares every run with the first.
 */
#include <gtest/gtest.h>
#include <oneapi/tbb/global_control.h>

#include <algorithm>
#include <numeric>
#include <vector>

#include "korvex/legacy/data_quality.hpp"
#include "korvex/legacy/dense_index.hpp"
#include "korvex/legacy/ots_encoder.hpp"
#include "korvex/legacy/xoshiro.hpp"

namespace korvex::legacy {
namespace {

// The textbook shuffle: one draw, then one swap, per position.
std::vector<uint32_t> plain_shuffle(size_t n, uint64_t seed) {
  std::vector<uint32_t> items(n);
  std::iota(items.begin(), items.end(), 0u);
  Xoshiro256pp rng(seed);
  // Walks i from n-1 down to 1, swapping item i with a draw in [0, i]. For n of 0 or 1 the body
  // never runs. For n=3 the draws are bounded(3), then bounded(2).
  for (size_t i = n; i-- > 1;) std::swap(items[i], items[rng.bounded(i + 1)]);
  return items;
}

TEST(LegacyShuffle, DrawingAheadKeepsTheTextbookOrder) {
  // Sizes include the empty and tiny cases and values on both sides of 64. The seeds include 0 and
  // the all-ones value.
  for (const size_t n : {0, 1, 2, 3, 63, 64, 65, 66, 1000, 100000}) {
    for (const uint64_t seed : {uint64_t{0}, uint64_t{42}, ~uint64_t{0}}) {
      std::vector<uint32_t> items(n);
      std::iota(items.begin(), items.end(), 0u);
      Xoshiro256pp rng(seed);
      shuffle(std::span<uint32_t>(items), rng);
      EXPECT_EQ(items, plain_shuffle(n, seed)) << "n=" << n << " seed=" << seed;
    }
  }
}

TEST(LegacyShuffle, BoundedDrawsStayInRangeAtBothWidths) {
  Xoshiro256pp rng(7);
  // Bounds straddle the 32-bit limit and reach the full 64-bit range, so draws are taken at both
  // widths.
  for (const uint64_t n : {uint64_t{1}, uint64_t{2}, uint64_t{3}, uint64_t{UINT32_MAX},
                           uint64_t{UINT32_MAX} + 1, uint64_t{1} << 63, ~uint64_t{0}}) {
    uint64_t largest = 0;
    for (int i = 0; i < 2000; ++i) {
      const uint64_t v = rng.bounded(n);
      ASSERT_LT(v, n);
      largest = std::max(largest, v);
    }
    // Skipped for n of 1 or 2, where n/2 is 0 or 1 and the largest possible draw cannot exceed it.
    if (n > 2) {
      EXPECT_GT(largest, n / 2) << n;  // the draws cover the range, not a corner
    }
  }
}

TEST(LegacyDenseIndex, NumbersKeysInFirstSeenOrderAcrossGrowth) {
  DenseIndex<uint32_t> index;
  // Every key is a multiple of 7919 and stays below 2^32 (7919 * 4999 = 39,587,081), so all 5000
  // keys are distinct. The second pass must hand back the same ids without adding any.
  for (uint32_t k = 0; k < 5000; ++k) ASSERT_EQ(index.id_of(k * 7919u), k);
  for (uint32_t k = 0; k < 5000; ++k) ASSERT_EQ(index.id_of(k * 7919u), k);
  EXPECT_EQ(index.size(), 5000u);
  EXPECT_EQ(index.find(7919u * 4999u), 4999u);
  // 1 is not a multiple of 7919, so it was never inserted.
  EXPECT_FALSE(index.find(1u).has_value());
  EXPECT_FALSE(DenseIndex<uint32_t>().find(0).has_value());
}

// Builds n rows whose categories are spread over 97 values by a multiplicative hash. Targets cycle
// through 0, 0.25, 0.5, 0.75 and 1.0. The product is taken in size_t, so it does not wrap for the
// sizes used here.
std::pair<std::vector<uint32_t>, std::vector<float>> rows(size_t n) {
  std::vector<uint32_t> categories(n);
  std::vector<float> targets(n);
  for (size_t r = 0; r < n; ++r) {
    categories[r] = static_cast<uint32_t>((r * 2654435761u) % 97);
    targets[r] = static_cast<float>(r % 5) * 0.25f;
  }
  return {categories, targets};
}

TEST(LegacyOtsEncoder, ResultsDoNotDependOnTheThreadCount) {
  const auto [categories, targets] = rows(50000);
  std::vector<std::vector<float>> runs;
  for (const size_t threads : {1, 2, 4}) {
    const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    OtsEncoder encoder(OtsSettings{0.5f, 1.0f, 9, 11});
    runs.push_back(*encoder.fit_transform(categories, targets, nullptr));
    // A copy of the fitted encoder must transform identically, so the copy carries the fitted
    // state.
    EXPECT_EQ(encoder.transform(categories), OtsEncoder(encoder).transform(categories));
  }
  // Fits under 1, 2 and 4 threads must be bitwise equal.
  EXPECT_EQ(runs[0], runs[1]);
  EXPECT_EQ(runs[0], runs[2]);
}

TEST(LegacyOtsEncoder, AnInterruptedFitChangesNothing) {
  const auto [categories, targets] = rows(1000);
  OtsEncoder encoder(OtsSettings{0.5f, 1.0f, 1, 1000});  // rounds enough at any core count
  // A first fit on the first 10 rows sets the baseline that the failed fit must leave intact.
  ASSERT_TRUE(encoder.fit_transform(std::span(categories).first(10), std::span(targets).first(10),
                                    nullptr));
  const std::vector<float> before = encoder.transform(categories);
  int rounds = 0;
  // The callback returns true on its third call, which makes this fit fail. The encoder keeps its
  // 10-row fit, so transform output and n_categories stay unchanged.
  EXPECT_FALSE(encoder.fit_transform(categories, targets, [&] { return ++rounds == 3; }));
  EXPECT_EQ(rounds, 3);  // asked before each round of permutations
  EXPECT_EQ(encoder.transform(categories), before);
  EXPECT_EQ(encoder.n_categories(), 10u);
}

TEST(LegacyDataQuality, EntropyDoesNotDependOnTheThreadCountOrTheCountingRoute) {
  // Features of 1,000 and 1,500 distinct values cross the point where counting leaves the hash
  // table for a sort; a copy of each feature with its values reordered must agree.
  FeatureTable table;
  // Each distinct count adds a feature and then its reversed copy, at indices 2k and 2k+1. That is
  // why j/2 finds the expected count and j^1 finds the partner.
  for (const size_t distinct : {10, 1000, 1024, 1025, 1500, 3000}) {
    std::vector<float> feature(3000);
    for (size_t i = 0; i < feature.size(); ++i) {
      // Steps of 0.37 stay well above float spacing near 1000, so each residue of i % distinct
      // gives its own float. With 3000 rows every residue appears, and unique_count equals
      // distinct.
      feature[i] = static_cast<float>(i % distinct) * 0.37f - 100.0f;
    }
    table.push_back(feature);
    std::reverse(feature.begin(), feature.end());
    table.push_back(feature);
  }
  std::vector<std::vector<FeatureEntropy>> runs;
  for (const size_t threads : {1, 4}) {
    const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    // The same table is analyzed under 1 and then 4 threads, with default thresholds.
    runs.push_back(analyze_entropy(table_view(table), QualityThresholds{}));
  }
  for (size_t j = 0; j < table.size(); ++j) {
    const FeatureEntropy& e = runs[0][j];
    EXPECT_EQ(e.unique_count, std::vector<size_t>({10, 1000, 1024, 1025, 1500, 3000})[j / 2]);
    EXPECT_EQ(e.entropy, runs[1][j].entropy);
    EXPECT_EQ(e.entropy, runs[0][j ^ 1].entropy);  // summed in key order, not first-seen order
    EXPECT_EQ(e.type, runs[1][j].type);
  }
}

}  // namespace
}  // namespace korvex::legacy
