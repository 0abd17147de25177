/*
 * Builds the host-owned result tables, chooses the float or double table from the profile, shows
 * either one through a view with no score width, commits rows that a producer has already written,
 * and measures a row by its strongest score. create sizes every array from the capacity and fills
 * the header last, so the header's pointers refer to the table's own vectors. commit_appended_rows
 * then requires rows to be appended in order, starting at the header's row_count.
 */
#include "korvex/cpu/result_table.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

namespace korvex::cpu {
namespace {

// Returns capacity * width as an element count. It throws std::bad_alloc when the product
// overflows 64 bits or when the count times element_size would overflow size_t; for example,
// capacity 2^62 with width 8 overflows.
size_t checked_cells(uint64_t capacity, uint32_t width, size_t element_size) {
  uint64_t cells = 0;
  if (__builtin_mul_overflow(capacity, uint64_t{width}, &cells) ||
      cells > std::numeric_limits<size_t>::max() / element_size) {
    throw std::bad_alloc();
  }
  return cells;
}

}  // namespace

template <typename Score>
OwnedResultTableT<Score> OwnedResultTableT<Score>::create(uint64_t capacity, uint32_t max_arity,
                                                          uint32_t metric_count) {
  OwnedResultTableT table;
  // Unused combo slots hold -1, so through the view they read as kComboPad.
  table.combos_.assign(checked_cells(capacity, max_arity, sizeof(int32_t)), -1);
  table.scores_.assign(checked_cells(capacity, metric_count, sizeof(Score)), Score{0});
  // Each per-row array is checked with the size of uint64_t, the widest per-row element, so one
  // check covers all four arrays.
  const size_t rows = checked_cells(capacity, 1, sizeof(uint64_t));
  table.ranks_.assign(rows, 0);
  table.row_kinds_.assign(rows, 0);
  table.candidate_ids_.assign(rows, 0);
  table.row_flags_.assign(rows, 0);

  KorvexResultTableT<Score>& h = table.header_;
  h.abi_version = std::is_same_v<Score, double> ? kAbiVersion11 : kAbiVersion10;
  h.max_arity = max_arity;
  h.metric_count = metric_count;
  h.capacity = capacity;
  // The vectors are not resized after this point, so these pointers stay valid; moving the table
  // carries the same buffers along with it.
  h.combos = table.combos_.data();
  h.scores = table.scores_.data();
  h.ranks = table.ranks_.data();
  h.row_kinds = table.row_kinds_.data();
  h.candidate_ids = table.candidate_ids_.data();
  h.row_flags = table.row_flags_.data();
  return table;
}

ResultTableView result_table_view(const PrecisionOwnedResultTable& table) noexcept {
  return std::visit(
      [](const auto& owned) {
        const auto& h = owned.header();
        const std::span<const int32_t> combos = owned.combos();
        // The int32 slots are reread as uint32 words, so -1 becomes all bits set.
        return ResultTableView{
            .row_count = h.row_count,
            .max_arity = h.max_arity,
            .metric_count = h.metric_count,
            .flags = h.flags,
            .combo_words = {reinterpret_cast<const uint32_t*>(combos.data()), combos.size()},
            .scores = PrecisionValuesView(owned.scores()),
            .ranks = owned.ranks(),
            .candidate_ids = owned.candidate_ids()};
      },
      table);
}

PrecisionOwnedResultTable make_precision_result_table(PrecisionProfile profile, uint64_t capacity,
                                                      uint32_t max_arity, uint32_t metric_count) {
  if (profile_has_f64_results(profile)) {
    return OwnedResultTableF64::create(capacity, max_arity, metric_count);
  }
  return OwnedResultTable::create(capacity, max_arity, metric_count);
}

template <typename Score>
std::expected<void, OrchestratorError> commit_appended_rows(KorvexResultTableT<Score>& table,
                                                            uint64_t start_row, uint64_t row_count,
                                                            uint64_t candidate_offset) {
  // Rows must continue the table without a gap: with row_count 5, a start of 5 is accepted and a
  // start of 6 is rejected.
  if (start_row != table.row_count) {
    return std::unexpected(OrchestratorError::invalid_plan(
        "appended result rows do not start at the current row count"));
  }
  uint64_t end = 0;
  if (__builtin_add_overflow(start_row, row_count, &end)) {
    return std::unexpected(OrchestratorError::invalid_plan("appended result row count overflows"));
  }
  if (end > table.capacity) {
    return std::unexpected(
        OrchestratorError::invalid_plan("appended result rows exceed destination capacity"));
  }
  // Example: start 10, row_count 3, offset 100 gives ranks 10, 11, 12, candidate ids raised by
  // 100, and row_count 13. Rows past the uint32 limit fail, and rows before them keep their
  // updated values.
  for (uint64_t r = start_row; r < end; ++r) {
    if (r > std::numeric_limits<uint32_t>::max()) {
      return std::unexpected(OrchestratorError::invalid_plan("result rank exceeds u32"));
    }
    uint64_t id = 0;
    if (__builtin_add_overflow(table.candidate_ids[r], candidate_offset, &id)) {
      return std::unexpected(OrchestratorError::invalid_plan("candidate id overflows"));
    }
    table.ranks[r] = static_cast<uint32_t>(r);
    table.candidate_ids[r] = id;
  }
  // Advanced only after every row succeeds, so a failed walk commits none of its rows.
  table.row_count = end;
  return {};
}

template <typename Score>
std::optional<Score> row_strength(std::span<const Score> scores,
                                  std::span<const uint32_t> metric_ids) {
  std::optional<Score> strength;
  // Scores and metric ids are paired up to the shorter span; any extras are ignored.
  const size_t n = std::min(scores.size(), metric_ids.size());
  for (size_t j = 0; j < n; ++j) {
    const Score s = scores[j];
    if (!std::isfinite(s)) continue;
    const bool correlation = metric_ids[j] == kMetricPearson || metric_ids[j] == kMetricSpearman;
    // Example: scores {-0.8 Pearson, 0.5 MI} give strength 0.8. NaN and infinite scores are
    // skipped.
    const Score v = correlation ? std::fabs(s) : s;
    if (!strength || v > *strength) strength = v;
  }
  return strength;
}

// The templates are defined only in this file, so both score widths are instantiated here.
template class OwnedResultTableT<float>;
template class OwnedResultTableT<double>;
template std::expected<void, OrchestratorError> commit_appended_rows(KorvexResultTable&, uint64_t,
                                                                     uint64_t, uint64_t);
template std::expected<void, OrchestratorError> commit_appended_rows(KorvexResultTableF64&,
                                                                     uint64_t, uint64_t, uint64_t);
template std::optional<float> row_strength(std::span<const float>, std::span<const uint32_t>);
template std::optional<double> row_strength(std::span<const double>, std::span<const uint32_t>);

}  // namespace korvex::cpu
