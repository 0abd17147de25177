/*
 * Checks that a committed result table exports to an Arrow C struct of four fields: candidate ids,
 * ranks, a fixed-size list of combo members and a fixed-size list of metric scores. It also checks
 * that MetricValuesRef copies borrowed scores into Arrow form. expect_layout fills a table through
 * two_rows, exports it, then edits the table to show the export holds its own copy, and checks the
 * schema and each buffer for float and double scores. A separate case checks that an empty table
 * still takes its list widths from the table shape.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvex/driver/report_arrow.hpp"

namespace korvex::driver {
namespace {

// Two committed rows in a table with room for three: a unary row and a pair, with
// candidate ids 40 and 41 and ranks overwritten to 9 and 3.
template <typename Score>
cpu::OwnedResultTableT<Score> two_rows() {
  // The arguments are capacity 3, combo width 2 and 3 metrics; the empty-table test shows the last
  // two become the "+w:" widths.
  auto table = cpu::OwnedResultTableT<Score>::create(3, 2, 3);
  auto& h = table.header();
  // The third row's slots (7, 7 and three 9s) are filled but never committed, so the export must
  // leave them out.
  const int32_t combos[] = {5, -1, 1, 2, 7, 7};
  const Score scores[] = {Score(0.25), Score(-0.5), Score(1), Score(2), Score(3),
                          Score(4),    Score(9),    Score(9), Score(9)};
  std::copy(std::begin(combos), std::end(combos), h.combos);
  std::copy(std::begin(scores), std::end(scores), h.scores);
  h.candidate_ids[0] = 40;
  h.candidate_ids[1] = 41;
  EXPECT_TRUE(cpu::commit_appended_rows(h, 0, 2, 0).has_value());
  // Ranks are set after the commit, and the export reads 9 and 3, so it takes whatever the header
  // holds when it runs.
  h.ranks[0] = 9;
  h.ranks[1] = 3;
  return table;
}

template <typename T>
std::vector<T> values_of(const ArrowArray& array, size_t buffer) {
  // In the Arrow C layout buffer 0 is the validity bitmap and buffer 1 holds the values; this
  // reads length values from offset zero.
  const auto* data = static_cast<const T*>(array.buffers[buffer]);
  return std::vector<T>(data, data + array.length);
}

template <typename Score>
void expect_layout(const char* score_format) {
  cpu::PrecisionOwnedResultTable table = two_rows<Score>();
  const ExportedArrowArray out = export_result_table_arrow(table);
  // The export is a copy: later changes to the table do not reach it.
  std::get<cpu::OwnedResultTableT<Score>>(table).header().candidate_ids[0] = 0;

  const ArrowSchema& schema = *out.schema.get();
  EXPECT_STREQ(schema.format, "+s");
  EXPECT_EQ(schema.flags, 0);
  ASSERT_EQ(schema.n_children, 4);
  const std::vector<std::string> names = {"candidate_id", "rank", "combo", "metrics"};
  const std::vector<std::string> formats = {"L", "I", "+w:2", "+w:3"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(schema.children[i]->name, names[i]);
    EXPECT_EQ(schema.children[i]->format, formats[i]);
    EXPECT_EQ(schema.children[i]->flags, 0);
  }
  for (int i : {2, 3}) {
    ASSERT_EQ(schema.children[i]->n_children, 1);
    EXPECT_STREQ(schema.children[i]->children[0]->name, "item");
    EXPECT_EQ(schema.children[i]->children[0]->flags, 0);
  }
  EXPECT_STREQ(schema.children[2]->children[0]->format, "I");
  EXPECT_STREQ(schema.children[3]->children[0]->format, score_format);

  const ArrowArray& array = *out.array.get();
  EXPECT_EQ(array.length, 2);
  ASSERT_EQ(array.n_buffers, 1);
  // A null validity buffer on the struct means no row is null.
  EXPECT_EQ(array.buffers[0], nullptr);
  ASSERT_EQ(array.n_children, 4);
  EXPECT_EQ(values_of<uint64_t>(*array.children[0], 1), (std::vector<uint64_t>{40, 41}));
  EXPECT_EQ(values_of<uint32_t>(*array.children[1], 1), (std::vector<uint32_t>{9, 3}));
  for (int i : {2, 3}) {
    EXPECT_EQ(array.children[i]->length, 2);
    EXPECT_EQ(array.children[i]->n_buffers, 1);
    EXPECT_EQ(array.children[i]->buffers[0], nullptr);
    EXPECT_EQ(array.children[i]->null_count, 0);
  }
  EXPECT_EQ(values_of<uint32_t>(*array.children[2]->children[0], 1),
            (std::vector<uint32_t>{5, kComboPad, 1, 2}));
  // Only 2 rows times 3 metrics appear, so the uncommitted row's scores are dropped.
  EXPECT_EQ(values_of<Score>(*array.children[3]->children[0], 1),
            (std::vector<Score>{Score(0.25), Score(-0.5), Score(1), Score(2), Score(3), Score(4)}));
}

TEST(ReportArrow, F32TableLayout) {
  // Arrow's format code "f" is 32-bit float and "g" is 64-bit float.
  expect_layout<float>("f");
}

TEST(ReportArrow, F64TableLayout) {
  expect_layout<double>("g");
}

TEST(ReportArrow, EmptyTableKeepsListSizes) {
  const cpu::PrecisionOwnedResultTable table = cpu::OwnedResultTableF64::create(0, 4, 2);
  const ExportedArrowArray out = export_result_table_arrow(table);
  EXPECT_STREQ(out.schema->children[2]->format, "+w:4");
  EXPECT_STREQ(out.schema->children[3]->format, "+w:2");
  EXPECT_EQ(out.array->length, 0);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(out.array->children[i]->length, 0);
  EXPECT_EQ(out.array->children[3]->children[0]->length, 0);
  // Even with zero values, the metrics child still carries a non-null data buffer.
  EXPECT_NE(out.array->children[3]->children[0]->buffers[1], nullptr);
}

TEST(ReportArrow, MetricValuesCopyTheBorrowedScores) {
  const std::vector<float> scores = {1.5f, -2.5f, 3.5f};
  const auto [field, array] = MetricValuesRef{std::span<const float>(scores)}.to_arrow();
  EXPECT_EQ(field.format, "f");
  EXPECT_EQ(field.name, "item");
  EXPECT_EQ(field.flags, 0);
  EXPECT_EQ(array.length, 3);
  ASSERT_EQ(array.buffers.size(), 2u);
  EXPECT_EQ(array.buffers[0], nullptr);
  // A different pointer from the vector's storage shows that to_arrow copied the scores.
  EXPECT_NE(array.buffers[1].get(), scores.data());
  EXPECT_EQ(static_cast<const float*>(array.buffers[1].get())[2], 3.5f);
}

}  // namespace
}  // namespace korvex::driver
