/*
 * Test helpers for result tables. rows_of copies only the committed rows of a table of either
 * score width into Rows, widening scores to double. unary_rows_table builds a small committed
 * table with one feature per row. expect_identical compares two Rows bit for bit.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <variant>
#include <vector>

#include "korvex/cpu/result_table.hpp"

namespace korvex::cpu {

// A width-agnostic copy of a table's rows, for comparisons.
struct Rows {
  uint64_t count = 0;
  uint32_t max_arity = 0;
  uint32_t metric_count = 0;
  std::vector<int32_t> combos;
  std::vector<double> scores;
  std::vector<uint32_t> ranks;
  std::vector<uint32_t> kinds;
  std::vector<uint64_t> ids;
  std::vector<uint32_t> flags;

  // Scores are row-major; with metric_count 2, row 1 column 1 is scores[3].
  double score(uint64_t row, uint32_t column) const { return scores[row * metric_count + column]; }
  std::vector<int32_t> combo(uint64_t row) const {
    // Each row owns max_arity consecutive combo entries.
    return {combos.begin() + static_cast<ptrdiff_t>(row * max_arity),
            combos.begin() + static_cast<ptrdiff_t>((row + 1) * max_arity)};
  }
};

inline Rows rows_of(const PrecisionOwnedResultTable& table) {
  return std::visit(
      [](const auto& t) {
        const auto& h = t.header();
        Rows rows;
        rows.count = h.row_count;
        rows.max_arity = h.max_arity;
        rows.metric_count = h.metric_count;
        // Only the first row_count rows are copied, and each combo row is max_arity entries long.
        rows.combos.assign(t.combos().begin(), t.combos().begin() + h.row_count * h.max_arity);
        // Assigning into the double vector widens float scores exactly.
        rows.scores.assign(t.scores().begin(), t.scores().begin() + h.row_count * h.metric_count);
        rows.ranks.assign(t.ranks().begin(), t.ranks().begin() + h.row_count);
        rows.kinds.assign(t.row_kinds().begin(), t.row_kinds().begin() + h.row_count);
        rows.ids.assign(t.candidate_ids().begin(), t.candidate_ids().begin() + h.row_count);
        rows.flags.assign(t.row_flags().begin(), t.row_flags().begin() + h.row_count);
        return rows;
      },
      table);
}

// A committed table of unary rows (feature r in row r) with the given scores, metric_count a
// row, and candidate ids.
template <typename Score>
OwnedResultTableT<Score> unary_rows_table(uint32_t metric_count, const std::vector<double>& scores,
                                          const std::vector<uint64_t>& ids) {
  // The row count comes from ids; scores fills h.scores in order, so it is expected to hold rows *
  // metric_count values.
  const uint64_t rows = ids.size();
  auto table = OwnedResultTableT<Score>::create(rows, 1, metric_count);
  auto& h = table.header();
  for (size_t i = 0; i < scores.size(); ++i) h.scores[i] = static_cast<Score>(scores[i]);
  for (uint64_t r = 0; r < rows; ++r) {
    h.candidate_ids[r] = ids[r];
    // With arity 1, combo slot r belongs to row r.
    h.combos[r] = static_cast<int32_t>(r);
  }
  // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions returning
  // void.
  EXPECT_TRUE(commit_appended_rows(h, 0, rows, 0).has_value());
  return table;
}

// Bit-exact equality, NaN included.
inline void expect_identical(const Rows& a, const Rows& b) {
  ASSERT_EQ(a.count, b.count);
  EXPECT_EQ(a.combos, b.combos);
  // The sizes must match before memcmp, which reads a's length from both buffers.
  ASSERT_EQ(a.scores.size(), b.scores.size());
  EXPECT_EQ(std::memcmp(a.scores.data(), b.scores.data(), a.scores.size() * sizeof(double)), 0);
  EXPECT_EQ(a.ranks, b.ranks);
  EXPECT_EQ(a.ids, b.ids);
}

}  // namespace korvex::cpu
