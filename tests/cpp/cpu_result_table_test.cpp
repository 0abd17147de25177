/*
 * Checks the owned result tables and the helpers that fill them. A fresh table's header must point
 * at the table's own arrays, filled with -1 or zero, and must keep doing so after a move. The
 * profile chooses the table width, and an oversized table throws bad_alloc. commit_appended_rows
 * sets ranks and offsets candidate ids, refusing bad ranges in a fixed order, and row_strength
 * picks the strongest score of a row.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <new>

#include "korvex/cpu/result_table.hpp"

namespace korvex::cpu {
namespace {

// For create(4, 3, 2), 4 rows of 3 combo slots give 12 combo entries of -1, and 4 rows of 2
// metrics give 8 zero scores. Each header pointer must equal the data of the matching span.
template <typename Table>
void expect_fresh(const Table& t, uint32_t version) {
  const auto& h = t.header();
  EXPECT_EQ(h.abi_version, version);
  EXPECT_EQ(h.max_arity, 3u);
  EXPECT_EQ(h.metric_count, 2u);
  EXPECT_EQ(h.flags, 0u);
  EXPECT_EQ(h.capacity, 4u);
  EXPECT_EQ(h.row_count, 0u);
  EXPECT_EQ(h.backend_private, nullptr);
  for (uint8_t b : h.reserved) EXPECT_EQ(b, 0);
  EXPECT_EQ(h.combos, t.combos().data());
  EXPECT_EQ(h.scores, t.scores().data());
  EXPECT_EQ(h.ranks, t.ranks().data());
  EXPECT_EQ(h.row_kinds, t.row_kinds().data());
  EXPECT_EQ(h.candidate_ids, t.candidate_ids().data());
  EXPECT_EQ(h.row_flags, t.row_flags().data());
  EXPECT_EQ(t.combos().size(), 12u);
  for (int32_t c : t.combos()) EXPECT_EQ(c, -1);
  EXPECT_EQ(t.scores().size(), 8u);
  for (auto s : t.scores()) EXPECT_EQ(s, 0);
  EXPECT_EQ(t.candidate_ids().size(), 4u);
  for (auto v : t.ranks()) EXPECT_EQ(v, 0u);
  for (auto v : t.candidate_ids()) EXPECT_EQ(v, 0u);
}

TEST(OwnedResultTable, StartsInitialisedAndSurvivesMoves) {
  auto t32 = OwnedResultTable::create(4, 3, 2);
  expect_fresh(t32, 0x00010000u);
  auto t64 = OwnedResultTableF64::create(4, 3, 2);
  expect_fresh(t64, 0x00010001u);
  // After the move, the header's pointers must still match the moved table's own spans.
  OwnedResultTableF64 moved = std::move(t64);
  expect_fresh(moved, 0x00010001u);
}

// Only Fp32 gets the 32-bit table. Mixed keeps 32-bit storage but still gets 64-bit results.
TEST(OwnedResultTable, PrecisionTableWidthFollowsProfile) {
  EXPECT_TRUE(std::holds_alternative<OwnedResultTable>(
      make_precision_result_table(PrecisionProfile::Fp32, 1, 1, 1)));
  EXPECT_TRUE(std::holds_alternative<OwnedResultTableF64>(
      make_precision_result_table(PrecisionProfile::Mixed, 1, 1, 1)));
  EXPECT_TRUE(std::holds_alternative<OwnedResultTableF64>(
      make_precision_result_table(PrecisionProfile::Fp64, 1, 1, 1)));
}

TEST(OwnedResultTable, OversizedTableIsResourceExhaustion) {
  EXPECT_THROW(OwnedResultTable::create(std::numeric_limits<uint64_t>::max() / 2, 5, 1),
               std::bad_alloc);
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's allocator aborts on a request it cannot serve instead of throwing.
  GTEST_SKIP() << "an unsatisfiable allocation aborts under AddressSanitizer";
#endif
  EXPECT_THROW(OwnedResultTableF64::create(std::numeric_limits<uint64_t>::max() / 8, 1, 1),
               std::bad_alloc);
}

TEST(CommitAppendedRows, SetsRanksAndOffsetsIds) {
  auto t = OwnedResultTable::create(5, 1, 1);
  auto& h = t.header();
  // Committing zero rows at row 0 changes nothing.
  ASSERT_TRUE(commit_appended_rows(h, 0, 0, 7).has_value());
  EXPECT_EQ(h.row_count, 0u);
  h.candidate_ids[0] = 3;
  h.candidate_ids[1] = 4;
  // Rows 0 and 1 get ranks equal to their row index and ids 3 + 10 = 13 and 4 + 10 = 14. The next
  // call starts at the new row count, 2, and turns id 0 into 100.
  ASSERT_TRUE(commit_appended_rows(h, 0, 2, 10).has_value());
  h.candidate_ids[2] = 0;
  ASSERT_TRUE(commit_appended_rows(h, 2, 1, 100).has_value());
  EXPECT_EQ(h.row_count, 3u);
  EXPECT_EQ((std::vector<uint32_t>(h.ranks, h.ranks + 3)), (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ((std::vector<uint64_t>(h.candidate_ids, h.candidate_ids + 3)),
            (std::vector<uint64_t>{13, 14, 100}));
}

TEST(CommitAppendedRows, RefusesInOrder) {
  auto t = OwnedResultTableF64::create(4, 1, 1);
  auto& h = t.header();
  h.row_count = 1;
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  // Refusals come in order: the start must equal row_count (0 != 1), start + count must not wrap
  // (1 + max does), and the end must fit the capacity (1 + 4 > 4).
  EXPECT_EQ(commit_appended_rows(h, 0, max, 0).error(),
            OrchestratorError::invalid_plan(
                "appended result rows do not start at the current row count"));
  EXPECT_EQ(commit_appended_rows(h, 1, max, 0).error(),
            OrchestratorError::invalid_plan("appended result row count overflows"));
  EXPECT_EQ(commit_appended_rows(h, 1, 4, 0).error(),
            OrchestratorError::invalid_plan("appended result rows exceed destination capacity"));

  h.candidate_ids[2] = max;
  // Rows 1 and 2 are committed with offset 1. Row 1 gets id 1 and rank 1, but row 2's id max + 1
  // overflows, so row 2 and row_count stay as they were.
  EXPECT_EQ(commit_appended_rows(h, 1, 3, 1).error(),
            OrchestratorError::invalid_plan("candidate id overflows"));
  EXPECT_EQ(h.ranks[1], 1u);  // the row before the overflow is updated
  EXPECT_EQ(h.candidate_ids[1], 1u);
  EXPECT_EQ(h.ranks[2], 0u);
  EXPECT_EQ(h.candidate_ids[2], max);
  EXPECT_EQ(h.row_count, 1u);
}

TEST(RowStrength, TakesCorrelationsInAbsoluteValue) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const uint32_t ids[] = {kMetricPearson, kMetricMutualInfo, kMetricSpearman, kMetricR2};
  struct Case {
    std::vector<float> scores;
    std::optional<float> strength;
  };
  // The ids run Pearson, mutual information, Spearman, R2, and a row may hold fewer scores than
  // ids. Pearson and Spearman count by absolute value and the other metrics as they are.
  // Non-finite scores are skipped, the largest of the rest wins, and nullopt comes back when none
  // is left. In the fourth case -inf is skipped and -0.3 stays negative.
  const Case cases[] = {
      {{-0.9f, 0.2f}, 0.9f},
      {{0.1f, 0.2f, -0.95f, 0.5f}, 0.95f},
      {{nan, nan, nan, nan}, std::nullopt},
      {{-std::numeric_limits<float>::infinity(), -0.3f}, -0.3f},  // mutual info as it is
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(row_strength<float>(c.scores, ids), c.strength);
  }
  const double wide[] = {-0.5, 0.25};
  const uint32_t r2_first[] = {kMetricR2, kMetricPearson};
  // With R2 first, its -0.5 counts as it is, so Pearson's |0.25| is the larger.
  EXPECT_EQ(row_strength<double>(wide, r2_first), 0.25);
}

}  // namespace
}  // namespace korvex::cpu
