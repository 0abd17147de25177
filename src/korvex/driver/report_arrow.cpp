/*
 * Copies the committed rows of a result table into one Arrow struct array. Each column is built as
 * a pair of field description and array payload. The helpers either wrap a single copied buffer as
 * a primitive column or nest one child column under a fixed-size list. The pairs are then split,
 * field halves under a "+s" schema and array halves under a struct array in the same order, and
 * both halves are exported together so the result no longer refers to the table.
 */
#include "korvex/driver/report_arrow.hpp"

#include <span>
#include <string>
#include <variant>
#include <vector>

namespace korvex::driver {
namespace {

using ArrowColumn = std::pair<ArrowFieldExport, ArrowArrayExport>;

// Copies only the first `count` values; `count` must not exceed `values.size()`, since the end
// iterator is formed by offsetting `begin()`.
template <typename T>
std::vector<T> copy_head(std::span<const T> values, size_t count) {
  return std::vector<T>(values.begin(), values.begin() + static_cast<ptrdiff_t>(count));
}

// A non-nullable primitive column; an absent validity bitmap leads the buffers.
ArrowColumn primitive_column(const char* format, std::string name, size_t length,
                             ArrowBufferOwner values) {
  return {ArrowFieldExport{format, std::move(name), 0, {}},
          ArrowArrayExport{static_cast<int64_t>(length), {nullptr, std::move(values)}, {}}};
}

// The list parent has only a null validity slot and no data buffer: its length is `rows`, while
// the child carries `rows * list_size` values. For example, 3 rows with list_size 4 give format
// "+w:4" over a child of length 12.
ArrowColumn fixed_size_list(std::string name, uint32_t list_size, size_t rows, ArrowColumn item) {
  return {ArrowFieldExport{
              "+w:" + std::to_string(list_size), std::move(name), 0, {std::move(item.first)}},
          ArrowArrayExport{static_cast<int64_t>(rows), {nullptr}, {std::move(item.second)}}};
}

}  // namespace

std::pair<ArrowFieldExport, ArrowArrayExport> MetricValuesRef::to_arrow() const {
  return std::visit(
      []<typename T>(std::span<const T> values) {
        // The format is picked by byte width only, so any 4-byte score type exports as "f" and
        // every other width as "g".
        return primitive_column(sizeof(T) == sizeof(float) ? "f" : "g", "item", values.size(),
                                arrow_buffer(std::vector<T>(values.begin(), values.end())));
      },
      scores);
}

ExportedArrowArray export_result_table_arrow(const cpu::PrecisionOwnedResultTable& table) {
  const cpu::ResultTableView t = cpu::result_table_view(table);
  const size_t rows = t.row_count;
  // Padding slots are counted too: 10 rows of max_arity 3 give 30 combo words, whatever each row's
  // real arity.
  const size_t combo_words = rows * t.max_arity;
  // The score view is cut to `rows * metric_count`, so only committed rows are exported even when
  // the table's storage is longer.
  const MetricValuesRef metrics{std::visit(
      [&](auto scores) { return cpu::PrecisionValuesView(scores.first(rows * t.metric_count)); },
      t.scores)};
  std::vector<ArrowColumn> columns;
  columns.push_back(
      primitive_column("L", "candidate_id", rows, arrow_buffer(copy_head(t.candidate_ids, rows))));
  columns.push_back(primitive_column("I", "rank", rows, arrow_buffer(copy_head(t.ranks, rows))));
  columns.push_back(
      fixed_size_list("combo", t.max_arity, rows,
                      primitive_column("I", "item", combo_words,
                                       arrow_buffer(copy_head(t.combo_words, combo_words)))));
  columns.push_back(fixed_size_list("metrics", t.metric_count, rows, metrics.to_arrow()));

  // The struct parent has an empty name and no validity bitmap; its children follow the order the
  // columns were pushed.
  ArrowFieldExport field{"+s", "", 0, {}};
  ArrowArrayExport array{static_cast<int64_t>(rows), {nullptr}, {}};
  for (ArrowColumn& column : columns) {
    field.children.push_back(std::move(column.first));
    array.children.push_back(std::move(column.second));
  }
  return ExportedArrowArray{export_arrow_schema(std::move(field)),
                            export_arrow_array(std::move(array))};
}

}  // namespace korvex::driver
