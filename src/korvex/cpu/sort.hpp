#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "korvex/cpu/simd/sort_items.hpp"

// The stable sort of positions by value that ranks and adaptive bins are read from: a radix
// sort on integer keys whose order is the order of the values (least significant digit first,
// but for inputs too large for the cache, whose highest digit goes first).

namespace korvex::cpu {

template <typename T>
using OrderKey = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;

// The key of a non-NaN value: unsigned key order is value order. Positives get the sign bit
// set, negatives have every bit flipped, and -0.0 takes the key of +0.0 so that equal values
// have equal keys.
template <typename T>
inline OrderKey<T> order_key(T value) noexcept {
  using Key = OrderKey<T>;
  using Signed = std::make_signed_t<Key>;
  constexpr Key kSign = Key{1} << (8 * sizeof(Key) - 1);
  Key bits = std::bit_cast<Key>(value);
  bits = bits == kSign ? Key{0} : bits;
  // Branch-free: the sign of real data is a coin toss to a branch predictor.
  const Key flip = static_cast<Key>(static_cast<Signed>(bits) >> (8 * sizeof(Key) - 1)) | kSign;
  return bits ^ flip;
}

// A value's key and its original position; Pos is wide enough for every position.
template <typename T, typename Pos>
struct SortItem {
  OrderKey<T> key;
  Pos position;
};

// The buffers of one sort, grown and never shrunk.
template <typename T, typename Pos>
struct SortBuffers {
  std::vector<OrderKey<T>> keys;
  std::vector<SortItem<T, Pos>> items;
  std::vector<SortItem<T, Pos>> spare;
  std::vector<Pos> counts;  // two tables of digit counts
  std::vector<Pos> starts;  // where each bucket of the highest digit starts
};

// Positions 0..n-1 of the values (none NaN, n representable in Pos) ordered by value
// ascending and equal values by position ascending, with their keys. The span points into the
// buffers and is valid until their next use.
template <typename T, typename Pos>
std::span<const SortItem<T, Pos>> sort_positions(std::span<const T> values,
                                                 SortBuffers<T, Pos>& buffers);

// The same order carrying payloads[p] in place of each position p (so equal values keep their
// payloads in position order), for walks that need what belongs to a position rather than the
// position itself. payloads holds at least as many entries as values.
template <typename T>
std::span<const SortItem<T, uint32_t>> sort_with_payloads(std::span<const T> values,
                                                          std::span<const uint32_t> payloads,
                                                          SortBuffers<T, uint32_t>& buffers);

// The end of the run of equal values that starts at sorted position first.
template <typename T, typename Pos>
size_t tie_run_end(std::span<const SortItem<T, Pos>> sorted, size_t first) {
  size_t end = first + 1;
  while (end < sorted.size() && sorted[end].key == sorted[first].key) ++end;
  return end;
}

// The first sorted position k in first..last-1 whose value equals the one after it, or last
// (last < sorted.size()). Four comparisons a branch: most values have no equal.
template <typename T, typename Pos>
size_t first_tie(std::span<const SortItem<T, Pos>> sorted, size_t first, size_t last) {
  size_t k = first;
  if constexpr (std::is_same_v<T, float> && std::is_same_v<Pos, uint32_t>) {
    // The vector form reads these items as pairs of 32-bit words, the key first.
    using Item = SortItem<T, Pos>;
    static_assert(sizeof(Item) == 8 && offsetof(Item, key) == 0);
    k = simd::skip_distinct_keys(sorted.data(), first, last);
  }
  for (; k + 4 <= last; k += 4) {
    const auto a = sorted[k].key, b = sorted[k + 1].key, c = sorted[k + 2].key,
               d = sorted[k + 3].key, e = sorted[k + 4].key;
    if ((a == b) | (b == c) | (c == d) | (d == e)) break;
  }
  while (k < last && sorted[k + 1].key != sorted[k].key) ++k;
  return k;
}

// Calls singles(first, end) for every stretch of sorted positions whose values each equal
// neither neighbour and run(first, end) for every run of two or more equal values, in order.
// Real-valued data is mostly single values, which callers visit in a tight loop of their own.
template <typename T, typename Pos, typename Singles, typename Run>
void for_each_run(std::span<const SortItem<T, Pos>> sorted, Singles&& singles, Run&& run) {
  const size_t n = sorted.size();
  for (size_t k = 0; k < n;) {
    // k starts a run, so it differs from k - 1.
    const size_t first = k;
    k = first_tie(sorted, k, n - 1);
    if (k + 1 == n) return singles(first, n);
    if (k != first) singles(first, k);
    const size_t end = tie_run_end(sorted, k);
    run(k, end);
    k = end;
  }
}

// Calls fn(first, end) for every run of equal values in a sorted span, in order.
template <typename T, typename Pos, typename Fn>
void for_each_tie_run(std::span<const SortItem<T, Pos>> sorted, Fn&& fn) {
  for_each_run(
      sorted,
      [&](size_t first, size_t end) {
        for (size_t k = first; k < end; ++k) fn(k, k + 1);
      },
      fn);
}

}  // namespace korvex::cpu
