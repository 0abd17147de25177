/*
 * Tests the ranking of result-table rows: rank_value picks one value per row, rank_before orders
 * two keys, and ranked_indices, ranked_indices_subset and bounded_ranked_indices return row
 * indices in rank order. Without a metric index, a row's value is its largest finite score, with
 * Pearson and Spearman counted by magnitude; with an index, it is that signed score alone. In both
 * directions, ties break by smaller candidate id and then smaller row. Hand-written cases cover
 * signs, NaN, infinities, limits and refusals, and random tables compare every form against
 * reference_order, a plain stable sort.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "korvex/driver/ranking.hpp"
#include "table_rows.hpp"

namespace korvex::driver {
namespace {

using cpu::unary_rows_table;

// A non-finite score gives a row no value for that metric.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// The order of kFourMetrics fixes which score column is which in the rows below.
const std::vector<uint32_t> kFourMetrics = {kMetricPearson, kMetricSpearman, kMetricMutualInfo,
                                            kMetricR2};

using Rows = std::vector<uint64_t>;

// A refusal is recorded as a failure and yields an empty list, so the comparisons after it still
// run.
Rows value_of(const std::expected<Rows, RankRefusal>& result) {
  EXPECT_TRUE(result.has_value());
  return result.value_or(Rows{});
}

Rows ranked(const cpu::PrecisionOwnedResultTable& table, std::span<const uint32_t> ids,
            const RankRequest& request) {
  return value_of(ranked_indices(table, ids, request));
}

// The defaults are every metric, strongest first and no limit.
RankRequest request(std::optional<uint64_t> metric_index = std::nullopt, bool descending = true,
                    std::optional<uint64_t> limit = std::nullopt) {
  RankRequest out;
  out.metric_index = metric_index;
  out.descending = descending;
  out.limit = limit;
  return out;
}

TEST(RankValue, WithAndWithoutMetricIndex) {
  struct Case {
    std::vector<double> scores;
    std::optional<uint64_t> metric_index;
    std::optional<double> expected;
  };
  // Without an index, {0.1, 0.1, -0.8, -0.7} gives 0.1, since MI and R2 keep their sign and
  // Pearson and Spearman give magnitude 0.1; with an index, the value is that signed score, or
  // nothing if it is non-finite or out of range.
  const Case cases[] = {
      {{-0.9, 0.5, 0.2, 0.1}, std::nullopt, 0.9},   // Pearson by magnitude
      {{0.1, -0.6, 0.2, 0.3}, std::nullopt, 0.6},   // Spearman by magnitude
      {{0.1, 0.1, -0.8, -0.7}, std::nullopt, 0.1},  // MI and R2 with their sign
      {{kNan, kInf, -kInf, 0.05}, std::nullopt, 0.05},
      {{kNan, kNan, kNan, kNan}, std::nullopt, std::nullopt},
      {{kInf, -kInf, kNan, kInf}, std::nullopt, std::nullopt},
      {{-0.9, 0.5, 0.2, 0.1}, 0, -0.9},  // signed under a metric index
      {{-0.9, 0.5, 0.2, -0.3}, 3, -0.3},
      {{-0.9, kNan, 0.2, 0.1}, 1, std::nullopt},
      {{-0.9, 0.5, kInf, 0.1}, 2, std::nullopt},
      {{-0.9, 0.5, 0.2, 0.1}, 4, std::nullopt},  // beyond the row
  };
  for (const Case& c : cases) {
    const std::vector<float> narrow(c.scores.begin(), c.scores.end());
    // Each case is checked at double and at float width; the float result must equal the expected
    // value cast to float.
    EXPECT_EQ(rank_value<double>(c.scores, kFourMetrics, c.metric_index), c.expected);
    const auto value32 = rank_value<float>(narrow, kFourMetrics, c.metric_index);
    ASSERT_EQ(value32.has_value(), c.expected.has_value());
    if (value32) {
      EXPECT_EQ(*value32, static_cast<float>(*c.expected));
    }
  }
}

TEST(RankOrder, TieBreaksAreTheSameInBothDirections) {
  // Keys read as {value, id, row}: tie_small_id goes first despite its later row, so id decides
  // before row.
  const RankKey<double> high{0.9, 40, 0};
  const RankKey<double> low{0.1, 1, 1};
  const RankKey<double> tie_small_id{0.5, 5, 9};
  const RankKey<double> tie_large_id{0.5, 12, 2};
  const RankKey<double> tie_same_id_later_row{0.5, 5, 10};
  for (bool descending : {true, false}) {
    // Only the value comparison flips with the direction; every tie check holds in both
    // directions.
    EXPECT_EQ(rank_before(high, low, descending), descending);
    EXPECT_EQ(rank_before(low, high, descending), !descending);
    EXPECT_TRUE(rank_before(tie_small_id, tie_large_id, descending));
    EXPECT_FALSE(rank_before(tie_large_id, tie_small_id, descending));
    EXPECT_TRUE(rank_before(tie_small_id, tie_same_id_later_row, descending));
    EXPECT_FALSE(rank_before(tie_same_id_later_row, tie_small_id, descending));
    // A key is never before itself, as a strict ordering requires.
    EXPECT_FALSE(rank_before(tie_small_id, tie_small_id, descending));
  }
  // Signed zeros are one value.
  EXPECT_TRUE(rank_before(RankKey<double>{-0.0, 1, 5}, RankKey<double>{0.0, 2, 0}, true));
}

TEST(RankedIndices, EmptyTable) {
  // Zero rows under four metric columns.
  const cpu::PrecisionOwnedResultTable table = unary_rows_table<float>(4, {}, {});
  EXPECT_EQ(ranked(table, kFourMetrics, {}), Rows{});
  EXPECT_EQ(bounded_ranked_indices(table, kFourMetrics, 3), Rows{});
  EXPECT_EQ(value_of(ranked_indices_subset(table, kFourMetrics, {}, {})), Rows{});
}

TEST(RankedIndices, MagnitudeWithoutMetricIndexSignWithOne) {
  const cpu::PrecisionOwnedResultTable table =
      unary_rows_table<double>(1, {0.5, -0.9}, {0, 1});  // Pearson only
  const std::vector<uint32_t> pearson = {kMetricPearson};
  EXPECT_EQ(ranked(table, pearson, {}), (Rows{1, 0}));
  EXPECT_EQ(ranked(table, pearson, request(0)), (Rows{0, 1}));
  EXPECT_EQ(ranked(table, pearson, request(0, false)), (Rows{1, 0}));
}

TEST(RankedIndices, EqualValuesBreakBySmallerIdThenRowInBothDirections) {
  // Rows 0 and 1 tie at 0.7 with ids 12 and 5; rows 2 and 3 tie at 0.2 with one id.
  const cpu::PrecisionOwnedResultTable table =
      unary_rows_table<float>(1, {0.7, 0.7, 0.2, 0.2}, {12, 5, 3, 3});
  const std::vector<uint32_t> mi = {kMetricMutualInfo};
  // Descending gives row 1 (id 5) before row 0 (id 12), then rows 2 and 3 by row; ascending
  // reverses only the values, not the tie order.
  EXPECT_EQ(ranked(table, mi, {}), (Rows{1, 0, 2, 3}));
  EXPECT_EQ(ranked(table, mi, request(std::nullopt, false)), (Rows{2, 3, 1, 0}));
}

TEST(RankedIndices, RowsWithoutValueAreLeftOut) {
  const cpu::PrecisionOwnedResultTable table =
      unary_rows_table<double>(2, {kNan, kNan, 0.3, -0.4, kInf, kNan, 0.1, 0.2}, {0, 1, 2, 3});
  const std::vector<uint32_t> ids = {kMetricSpearman, kMetricR2};
  EXPECT_EQ(ranked(table, ids, {}), (Rows{1, 3}));
  EXPECT_EQ(ranked(table, ids, request(0)), (Rows{1, 3}));
  EXPECT_EQ(ranked(table, ids, request(1)), (Rows{3, 1}));
  EXPECT_EQ(value_of(ranked_indices_subset(table, ids, Rows{0, 2, 3}, {})), (Rows{3}));
  EXPECT_EQ(bounded_ranked_indices(table, ids, 5), (Rows{1, 3}));
}

TEST(RankedIndices, LimitsCutTheFullOrder) {
  const cpu::PrecisionOwnedResultTable table =
      unary_rows_table<float>(1, {0.1, 0.9, 0.5, 0.7, 0.3}, {0, 1, 2, 3, 4});
  const std::vector<uint32_t> r2 = {kMetricR2};
  const Rows all = ranked(table, r2, {});
  // The values 0.9, 0.7, 0.5, 0.3 and 0.1 sit in rows 1, 3, 2, 4 and 0.
  EXPECT_EQ(all, (Rows{1, 3, 2, 4, 0}));
  EXPECT_EQ(ranked(table, r2, request(std::nullopt, true, 2)), (Rows{1, 3}));
  // Limit 0 returns nothing; a limit past the row count returns the whole order.
  EXPECT_EQ(ranked(table, r2, request(std::nullopt, true, 0)), Rows{});
  EXPECT_EQ(ranked(table, r2, request(std::nullopt, true, 99)), all);
  EXPECT_EQ(bounded_ranked_indices(table, r2, 0), Rows{});
  EXPECT_EQ(bounded_ranked_indices(table, r2, 3), (Rows{1, 3, 2}));
  const Rows given = {0, 4, 2};
  // Subset {0, 4, 2} holds 0.1, 0.3 and 0.5: descending with limit 2 gives rows 2 and 4, and
  // ascending with limit 1 gives row 0.
  EXPECT_EQ(value_of(ranked_indices_subset(table, r2, given, request(std::nullopt, true, 2))),
            (Rows{2, 4}));
  EXPECT_EQ(value_of(ranked_indices_subset(table, r2, given, request(std::nullopt, false, 1))),
            (Rows{0}));
}

TEST(RankedIndices, RefusalsInOrder) {
  const cpu::PrecisionOwnedResultTable table =
      unary_rows_table<double>(4, {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8}, {0, 1});
  const auto out_of_range = std::unexpected(RankRefusal::MetricIndexOutOfRange);
  const auto bad_subset = std::unexpected(RankRefusal::SubsetIndexInvalid);
  EXPECT_EQ(ranked_indices(table, kFourMetrics, request(4)), out_of_range);
  // Index 4 is past the four metrics and is refused even with limit 0, so the limit does not
  // bypass the check.
  EXPECT_EQ(ranked_indices(table, kFourMetrics, request(4, true, 0)), out_of_range);
  EXPECT_TRUE(ranked_indices(table, kFourMetrics, request(3)).has_value());
  // The subsets {3, 3}, {1, 1} and {0, 2} are refused for a duplicate or a row past 1.
  EXPECT_EQ(ranked_indices_subset(table, kFourMetrics, Rows{3, 3}, {}), bad_subset);
  EXPECT_EQ(ranked_indices_subset(table, kFourMetrics, Rows{1, 1}, request(std::nullopt, true, 0)),
            bad_subset);
  EXPECT_EQ(ranked_indices_subset(table, kFourMetrics, Rows{0, 2}, {}), bad_subset);
  // {0, 0} is a bad subset and index 9 is out of range; the metric index refusal is the one
  // reported.
  EXPECT_EQ(ranked_indices_subset(table, kFourMetrics, Rows{0, 0}, request(9)), out_of_range);
  // A valid subset given out of order is still ranked: row 1 (best 0.8) comes before row 0 (best
  // 0.4).
  EXPECT_EQ(value_of(ranked_indices_subset(table, kFourMetrics, Rows{1, 0}, {})), (Rows{1, 0}));
  EXPECT_EQ(rank_refusal_message(RankRefusal::MetricIndexOutOfRange),
            "metric_index is out of range");
  EXPECT_EQ(rank_refusal_message(RankRefusal::SubsetIndexInvalid),
            "ranked subset indices must be unique and in range");
}

// The rank order, computed the plain way: every row's value, then a stable sort on
// (value in the requested direction, candidate id) of the rows taken in ascending order, so
// that full ties keep row order whatever order the rows were given in.
template <typename Score>
Rows reference_order(const cpu::OwnedResultTableT<Score>& table, std::span<const uint32_t> ids,
                     const Rows& rows, std::optional<uint64_t> metric_index, bool descending) {
  const uint32_t m = table.header().metric_count;
  struct Entry {
    double value;
    uint64_t id;
    uint64_t row;
  };
  // Sorting the rows first feeds stable_sort in ascending row order, so full ties come out by row.
  Rows ascending = rows;
  std::ranges::sort(ascending);
  std::vector<Entry> entries;
  for (uint64_t r : ascending) {
    std::optional<double> value;
    for (uint32_t j = 0; j < m; ++j) {
      if (metric_index && *metric_index != j) continue;
      const double s = table.scores()[r * m + j];
      if (!std::isfinite(s)) continue;
      const bool magnitude =
          !metric_index && (ids[j] == kMetricPearson || ids[j] == kMetricSpearman);
      const double v = magnitude ? std::fabs(s) : s;
      // Keeps the largest finite value over the considered columns; a row with none is dropped.
      if (!value || v > *value) value = v;
    }
    if (value) entries.push_back({*value, table.candidate_ids()[r], r});
  }
  std::ranges::stable_sort(entries, [&](const Entry& a, const Entry& b) {
    // Negation turns descending into an ascending comparison; -0.0 and 0.0 still compare equal.
    const double ka = descending ? -a.value : a.value;
    const double kb = descending ? -b.value : b.value;
    return ka != kb ? ka < kb : a.id < b.id;
  });
  Rows out;
  for (const Entry& e : entries) out.push_back(e.row);
  return out;
}

// The first k rows, clamped to the list length.
Rows prefix(const Rows& rows, uint64_t k) {
  return Rows(rows.begin(),
              rows.begin() + static_cast<ptrdiff_t>(std::min<uint64_t>(k, rows.size())));
}

template <typename Score>
void compare_random_tables(uint32_t seed) {
  std::mt19937 rng(seed);
  // One score in three comes from this pool of signed zeros, halves and non-finite values; the
  // rest are multiples of 1/32 from -1 to 0.96875, so ties are frequent.
  const double pool[] = {0.0, -0.0, 0.25, -0.25, 0.5, -0.5, 0.75, 1.0, -1.0, kNan, kInf, -kInf};
  for (int trial = 0; trial < 60; ++trial) {
    // 1 to 4 metric columns with ids drawn from 1 to 4, so ids may repeat.
    const uint32_t m = 1 + rng() % 4;
    // 0 to 39 rows, so empty tables occur.
    const uint64_t rows = rng() % 40;
    std::vector<uint32_t> ids(m);
    for (uint32_t& id : ids) id = 1 + rng() % 4;
    std::vector<double> scores(rows * m);
    for (double& s : scores) {
      s = rng() % 3 == 0 ? pool[rng() % std::size(pool)] : std::ldexp(double(rng() % 64), -5) - 1;
    }
    std::vector<uint64_t> cids(rows);
    for (uint64_t& c : cids) c = rng() % 8;  // many duplicate ids
    const auto table = unary_rows_table<Score>(m, scores, cids);
    Rows all(rows);
    for (uint64_t r = 0; r < rows; ++r) all[r] = r;
    Rows subset = all;
    std::ranges::shuffle(subset, rng);
    // The subset keeps a random-length prefix of a shuffle, so its rows are unordered and may be
    // empty.
    subset.resize(rng() % (rows + 1));

    const Rows strongest = reference_order(table, ids, all, std::nullopt, true);
    // k runs to rows + 1 to cover limits past the end.
    for (uint64_t k = 0; k <= rows + 1; ++k) {
      EXPECT_EQ(bounded_ranked_indices(table, ids, k), prefix(strongest, k));
    }
    for (bool descending : {true, false}) {
      for (uint64_t metric = 0; metric <= m; ++metric) {
        // metric == m stands for no metric index.
        const auto index = metric == m ? std::nullopt : std::optional<uint64_t>(metric);
        const Rows full = reference_order(table, ids, all, index, descending);
        const Rows part = reference_order(table, ids, subset, index, descending);
        const RankRequest unlimited = request(index, descending);
        EXPECT_EQ(value_of(ranked_indices(table, ids, unlimited)), full);
        EXPECT_EQ(value_of(ranked_indices_subset(table, ids, subset, unlimited)), part);
        // Limits of 1, 2, half and all of the rows; rows / 2 is 0 for tables of fewer than two
        // rows.
        for (uint64_t k : {uint64_t{1}, uint64_t{2}, rows / 2, rows}) {
          RankRequest limited = unlimited;
          limited.limit = k;
          EXPECT_EQ(value_of(ranked_indices(table, ids, limited)), prefix(full, k));
          EXPECT_EQ(value_of(ranked_indices_subset(table, ids, subset, limited)), prefix(part, k));
        }
      }
    }
  }
}

TEST(RankedIndices, BoundedFormsEqualAFullStableSortF32) {
  compare_random_tables<float>(7);
}

TEST(RankedIndices, BoundedFormsEqualAFullStableSortF64) {
  compare_random_tables<double>(11);
}

}  // namespace
}  // namespace korvex::driver
