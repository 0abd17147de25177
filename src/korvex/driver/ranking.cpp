/*
 * Ranks the rows of a result table, either all of them or a given subset, by a per-row rank value,
 * and returns their row indices in rank order, optionally cut to a limit. Each public entry point
 * checks its request and then hands rank_rows a mapping from position to row. rank_rows computes
 * each row's rank value and feeds the rows that have one into TopRanked. The overloads taking the
 * precision variant dispatch to the float or double template, and both are instantiated explicitly
 * at the end of the file.
 */
#include "korvex/driver/ranking.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <variant>

namespace korvex::driver {
namespace {

// Collects keys and hands back their rows in rank order. When fewer rows are wanted than
// may arrive, only the best `limit` are kept, in a heap whose top is the worst of them: a
// newcomer costs one comparison unless it displaces that top, and the worst case stays
// O(n log limit), where insertion into a sorted array can degrade to O(n * limit).
template <typename Score>
class TopRanked {
 public:
  // The heap is used only when fewer rows are wanted than can arrive. With limit 3 and 10 arriving
  // rows, at most 3 keys are held; with limit 10 and 3 arriving rows, all 3 are stored and sorted
  // once. The reserve takes whichever is smaller, so an unlimited request reserves no more than
  // the arriving count.
  TopRanked(bool descending, uint64_t limit, uint64_t arriving)
      : before_{descending}, limit_(limit), bounded_(limit < arriving) {
    keys_.reserve(bounded_ ? limit : arriving);
  }

  void offer(const RankKey<Score>& key) {
    if (!bounded_) {
      keys_.push_back(key);
    } else if (keys_.size() < limit_) {
      keys_.push_back(key);
      std::ranges::push_heap(keys_, before_);
    } else if (before_(key, keys_.front())) {
      // pop_heap moves the worst key to the back, where it is overwritten, and push_heap then
      // restores the heap with the newcomer in it.
      std::ranges::pop_heap(keys_, before_);
      keys_.back() = key;
      std::ranges::push_heap(keys_, before_);
    }
  }

  // This is callable only on an rvalue, because it sorts keys_ in place. sort_heap with the same
  // comparator produces the same best-first order as sort.
  std::vector<uint64_t> rows() && {
    if (bounded_) {
      std::ranges::sort_heap(keys_, before_);
    } else {
      std::ranges::sort(keys_, before_);
    }
    std::vector<uint64_t> out;
    out.reserve(keys_.size());
    for (const RankKey<Score>& key : keys_) out.push_back(key.row);
    return out;
  }

 private:
  struct Before {
    bool descending;
    bool operator()(const RankKey<Score>& a, const RankKey<Score>& b) const noexcept {
      return rank_before(a, b, descending);
    }
  };

  Before before_;
  uint64_t limit_;
  bool bounded_;
  std::vector<RankKey<Score>> keys_;
};

// Ranks `count` rows of the table, the i-th being row_at(i); rows without a rank value
// are left out.
template <typename Score, typename RowAt>
std::vector<uint64_t> rank_rows(const cpu::OwnedResultTableT<Score>& table,
                                std::span<const uint32_t> metric_ids, const RankRequest& request,
                                uint64_t count, RowAt row_at) {
  const uint64_t limit = request.limit.value_or(std::numeric_limits<uint64_t>::max());
  // A zero limit returns nothing without reading the table.
  if (limit == 0) return {};
  const size_t width = table.header().metric_count;
  const std::span<const Score> scores = table.scores();
  const std::span<const uint64_t> ids = table.candidate_ids();
  TopRanked<Score> top(request.descending, limit, count);
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t row = row_at(i);
    // Scores are stored row after row, each row `width` values long, so row 2 with width 4 reads
    // scores[8..12).
    const std::optional<Score> value =
        rank_value(scores.subspan(row * width, width), metric_ids, request.metric_index);
    if (value) top.offer({*value, ids[row], row});
  }
  return std::move(top).rows();
}

// An absent metric index always passes. With 3 metric ids, index 2 passes and index 3 is refused.
bool metric_index_in_range(std::span<const uint32_t> metric_ids, const RankRequest& request) {
  return !request.metric_index || *request.metric_index < metric_ids.size();
}

// Sorting a copy brings duplicates next to each other. With rows = 5, {4, 1, 4} fails on the
// repeated 4 and {1, 5} fails because 5 is not below 5. An empty subset is valid.
bool subset_is_valid(std::span<const uint64_t> indices, uint64_t rows) {
  std::vector<uint64_t> sorted(indices.begin(), indices.end());
  std::ranges::sort(sorted);
  return (sorted.empty() || sorted.back() < rows) &&
         std::ranges::adjacent_find(sorted) == sorted.end();
}

}  // namespace

template <typename Score>
std::optional<Score> rank_value(std::span<const Score> row_scores,
                                std::span<const uint32_t> metric_ids,
                                std::optional<uint64_t> metric_index) {
  if (!metric_index) return cpu::row_strength(row_scores, metric_ids);
  // This is checked against the row's own score count, separately from the metric-id count checked
  // by metric_index_in_range.
  if (*metric_index >= row_scores.size()) return std::nullopt;
  const Score score = row_scores[*metric_index];
  // NaN and infinite scores yield no value, so their rows are left out of the ranking.
  if (!std::isfinite(score)) return std::nullopt;
  return score;
}

std::string_view rank_refusal_message(RankRefusal refusal) noexcept {
  switch (refusal) {
    case RankRefusal::MetricIndexOutOfRange:
      return "metric_index is out of range";
    case RankRefusal::SubsetIndexInvalid:
      // This case falls through to the shared return below, which also answers any value outside
      // the enum.
      break;
  }
  return "ranked subset indices must be unique and in range";
}

template <typename Score>
std::expected<std::vector<uint64_t>, RankRefusal> ranked_indices(
    const cpu::OwnedResultTableT<Score>& table, std::span<const uint32_t> metric_ids,
    const RankRequest& request) {
  // The metric index is checked before the subset, which fixes which refusal a request with both
  // faults receives.
  if (!metric_index_in_range(metric_ids, request)) {
    return std::unexpected(RankRefusal::MetricIndexOutOfRange);
  }
  return rank_rows(table, metric_ids, request, table.header().row_count,
                   [](uint64_t i) { return i; });
}

template <typename Score>
std::expected<std::vector<uint64_t>, RankRefusal> ranked_indices_subset(
    const cpu::OwnedResultTableT<Score>& table, std::span<const uint32_t> metric_ids,
    std::span<const uint64_t> indices, const RankRequest& request) {
  if (!metric_index_in_range(metric_ids, request)) {
    return std::unexpected(RankRefusal::MetricIndexOutOfRange);
  }
  if (!subset_is_valid(indices, table.header().row_count)) {
    return std::unexpected(RankRefusal::SubsetIndexInvalid);
  }
  return rank_rows(table, metric_ids, request, indices.size(),
                   [indices](uint64_t i) { return indices[i]; });
}

template <typename Score>
std::vector<uint64_t> bounded_ranked_indices(const cpu::OwnedResultTableT<Score>& table,
                                             std::span<const uint32_t> metric_ids, uint64_t k) {
  // Refusals cannot occur here: there is no metric index and no subset. k = 0 yields an empty
  // result.
  const RankRequest request{.metric_index = std::nullopt, .descending = true, .limit = k};
  return rank_rows(table, metric_ids, request, table.header().row_count,
                   [](uint64_t i) { return i; });
}

std::expected<std::vector<uint64_t>, RankRefusal> ranked_indices(
    const cpu::PrecisionOwnedResultTable& table, std::span<const uint32_t> metric_ids,
    const RankRequest& request) {
  // std::visit picks the float or double instantiation according to the table the variant holds.
  return std::visit([&](const auto& t) { return ranked_indices(t, metric_ids, request); }, table);
}

std::expected<std::vector<uint64_t>, RankRefusal> ranked_indices_subset(
    const cpu::PrecisionOwnedResultTable& table, std::span<const uint32_t> metric_ids,
    std::span<const uint64_t> indices, const RankRequest& request) {
  return std::visit(
      [&](const auto& t) { return ranked_indices_subset(t, metric_ids, indices, request); }, table);
}

std::vector<uint64_t> bounded_ranked_indices(const cpu::PrecisionOwnedResultTable& table,
                                             std::span<const uint32_t> metric_ids, uint64_t k) {
  return std::visit([&](const auto& t) { return bounded_ranked_indices(t, metric_ids, k); }, table);
}

// The templates are defined in this file, so other translation units can use only these explicit
// float and double instantiations.
#define KORVEX_RANKING_INSTANTIATE(Score)                                                         \
  template std::optional<Score> rank_value(std::span<const Score>, std::span<const uint32_t>,     \
                                           std::optional<uint64_t>);                              \
  template std::expected<std::vector<uint64_t>, RankRefusal> ranked_indices(                      \
      const cpu::OwnedResultTableT<Score>&, std::span<const uint32_t>, const RankRequest&);       \
  template std::expected<std::vector<uint64_t>, RankRefusal> ranked_indices_subset(               \
      const cpu::OwnedResultTableT<Score>&, std::span<const uint32_t>, std::span<const uint64_t>, \
      const RankRequest&);                                                                        \
  template std::vector<uint64_t> bounded_ranked_indices(const cpu::OwnedResultTableT<Score>&,     \
                                                        std::span<const uint32_t>, uint64_t);

KORVEX_RANKING_INSTANTIATE(float)
KORVEX_RANKING_INSTANTIATE(double)

#undef KORVEX_RANKING_INSTANTIATE

}  // namespace korvex::driver
