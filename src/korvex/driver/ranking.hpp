#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "korvex/cpu/result_table.hpp"

namespace korvex::driver {

// The value a row is ranked by. With a metric index: that score, signed, when finite.
// Without: the row strength (largest finite score, correlations by magnitude). None when
// the row has no such value; such rows never take part in a ranking.
template <typename Score>
std::optional<Score> rank_value(std::span<const Score> row_scores,
                                std::span<const uint32_t> metric_ids,
                                std::optional<uint64_t> metric_index);

// A row that has a rank value, as the rank order sees it.
template <typename Score>
struct RankKey {
  Score value;
  uint64_t candidate_id;
  uint64_t row;
};

// True when `a` comes before `b`: by value (larger first when descending), then by the
// smaller candidate id, then by the smaller row index, in both directions.
template <typename Score>
constexpr bool rank_before(const RankKey<Score>& a, const RankKey<Score>& b,
                           bool descending) noexcept {
  if (a.value != b.value) return descending ? a.value > b.value : a.value < b.value;
  if (a.candidate_id != b.candidate_id) return a.candidate_id < b.candidate_id;
  return a.row < b.row;
}

struct RankRequest {
  std::optional<uint64_t> metric_index;
  bool descending = true;
  std::optional<uint64_t> limit;  // none: every ranked row
};

// Why a ranking request was refused, checked in this order.
enum class RankRefusal {
  MetricIndexOutOfRange,  // metric_index is not below the number of metric ids
  SubsetIndexInvalid,     // a subset index repeats or lies beyond the table
};
std::string_view rank_refusal_message(RankRefusal refusal) noexcept;

// Row indices of the table's rows that have a rank value, in rank order, cut to the limit.
template <typename Score>
std::expected<std::vector<uint64_t>, RankRefusal> ranked_indices(
    const cpu::OwnedResultTableT<Score>& table, std::span<const uint32_t> metric_ids,
    const RankRequest& request);
std::expected<std::vector<uint64_t>, RankRefusal> ranked_indices(
    const cpu::PrecisionOwnedResultTable& table, std::span<const uint32_t> metric_ids,
    const RankRequest& request);

// The same over the given rows only; they must be distinct and inside the table.
template <typename Score>
std::expected<std::vector<uint64_t>, RankRefusal> ranked_indices_subset(
    const cpu::OwnedResultTableT<Score>& table, std::span<const uint32_t> metric_ids,
    std::span<const uint64_t> indices, const RankRequest& request);
std::expected<std::vector<uint64_t>, RankRefusal> ranked_indices_subset(
    const cpu::PrecisionOwnedResultTable& table, std::span<const uint32_t> metric_ids,
    std::span<const uint64_t> indices, const RankRequest& request);

// The first min(k, ranked rows) rows by strength, strongest first: what significance
// evaluates. Equal to ranked_indices with no metric index, descending, limit k.
template <typename Score>
std::vector<uint64_t> bounded_ranked_indices(const cpu::OwnedResultTableT<Score>& table,
                                             std::span<const uint32_t> metric_ids, uint64_t k);
std::vector<uint64_t> bounded_ranked_indices(const cpu::PrecisionOwnedResultTable& table,
                                             std::span<const uint32_t> metric_ids, uint64_t k);

}  // namespace korvex::driver
