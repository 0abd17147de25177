#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "korvex/cpu/matrix.hpp"
#include "korvex/types/errors.hpp"
#include "korvex/types/records.hpp"
#include "korvex/types/vocabulary.hpp"

namespace korvex::cpu {

// A host-owned result table: the C-layout header points into the table's own arrays.
// Moving keeps those arrays (and so the header) valid; copying is not allowed.
template <typename Score>
class OwnedResultTableT {
 public:
  // combos start at -1, every other array at 0. A size beyond the address space, like
  // memory that cannot be obtained, is reported as std::bad_alloc.
  static OwnedResultTableT create(uint64_t capacity, uint32_t max_arity, uint32_t metric_count);

  OwnedResultTableT(OwnedResultTableT&&) noexcept = default;
  OwnedResultTableT& operator=(OwnedResultTableT&&) noexcept = default;
  OwnedResultTableT(const OwnedResultTableT&) = delete;
  OwnedResultTableT& operator=(const OwnedResultTableT&) = delete;

  KorvexResultTableT<Score>& header() noexcept { return header_; }
  const KorvexResultTableT<Score>& header() const noexcept { return header_; }

  std::span<const int32_t> combos() const noexcept { return combos_; }
  std::span<const Score> scores() const noexcept { return scores_; }
  std::span<const uint32_t> ranks() const noexcept { return ranks_; }
  std::span<const uint32_t> row_kinds() const noexcept { return row_kinds_; }
  std::span<const uint64_t> candidate_ids() const noexcept { return candidate_ids_; }
  std::span<const uint32_t> row_flags() const noexcept { return row_flags_; }

 private:
  OwnedResultTableT() = default;

  std::vector<int32_t> combos_;
  std::vector<Score> scores_;
  std::vector<uint32_t> ranks_;
  std::vector<uint32_t> row_kinds_;
  std::vector<uint64_t> candidate_ids_;
  std::vector<uint32_t> row_flags_;
  KorvexResultTableT<Score> header_{};
};

using OwnedResultTable = OwnedResultTableT<float>;
using OwnedResultTableF64 = OwnedResultTableT<double>;

// fp32 results live in an OwnedResultTable, mixed and fp64 results in an OwnedResultTableF64.
using PrecisionOwnedResultTable = std::variant<OwnedResultTable, OwnedResultTableF64>;

// Either table seen without its score width: the header fields and the arrays, sized to the
// capacity. Combination slots read as unsigned words, so padding (-1) reads as kComboPad.
struct ResultTableView {
  uint64_t row_count;
  uint32_t max_arity;
  uint32_t metric_count;
  uint32_t flags;
  std::span<const uint32_t> combo_words;
  PrecisionValuesView scores;
  std::span<const uint32_t> ranks;
  std::span<const uint64_t> candidate_ids;
};
ResultTableView result_table_view(const PrecisionOwnedResultTable& table) noexcept;

PrecisionOwnedResultTable make_precision_result_table(PrecisionProfile profile, uint64_t capacity,
                                                      uint32_t max_arity, uint32_t metric_count);

// Makes rows start_row..start_row + row_count, already written by the caller, part of the
// table: ranks[r] = r and candidate_ids[r] += candidate_offset, then row_count advances.
// A row whose rank or candidate id overflows stops the walk; earlier rows stay updated.
template <typename Score>
std::expected<void, OrchestratorError> commit_appended_rows(KorvexResultTableT<Score>& table,
                                                            uint64_t start_row, uint64_t row_count,
                                                            uint64_t candidate_offset);

// The strength of a result row: the largest finite score, Pearson and Spearman (signed
// correlations) in absolute value; none when no score is finite. metric_ids names the
// metric of each score column.
template <typename Score>
std::optional<Score> row_strength(std::span<const Score> scores,
                                  std::span<const uint32_t> metric_ids);

}  // namespace korvex::cpu
