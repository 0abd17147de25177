#pragma once

#include <bit>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

// The stable sort of positions by value that ranks and adaptive bins are read from: an LSD
// radix sort on integer keys whose order is the order of the values.

namespace korvex::cpu {

template <typename T>
using OrderKey = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;

// The key of a non-NaN value: unsigned key order is value order. Positives get the sign bit
// set, negatives have every bit flipped, and -0.0 takes the key of +0.0 so that equal values
// have equal keys.
template <typename T>
inline OrderKey<T> order_key(T value) noexcept {
  using Key = OrderKey<T>;
  constexpr Key kSign = Key{1} << (8 * sizeof(Key) - 1);
  const Key bits = std::bit_cast<Key>(value == T{0} ? T{0} : value);
  return (bits & kSign) != 0 ? ~bits : (bits | kSign);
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
  std::vector<SortItem<T, Pos>> items;
  std::vector<SortItem<T, Pos>> spare;
  std::vector<Pos> counts;
};

// Positions 0..n-1 of the values (none NaN, n representable in Pos) ordered by value
// ascending and equal values by position ascending, with their keys. The span points into the
// buffers and is valid until their next use.
template <typename T, typename Pos>
std::span<const SortItem<T, Pos>> sort_positions(std::span<const T> values,
                                                 SortBuffers<T, Pos>& buffers);

// Calls fn(first, end) for every run of equal values in a sorted span, in order.
template <typename T, typename Pos, typename Fn>
void for_each_tie_run(std::span<const SortItem<T, Pos>> sorted, Fn&& fn) {
  const size_t n = sorted.size();
  for (size_t first = 0; first < n;) {
    size_t end = first + 1;
    while (end < n && sorted[end].key == sorted[first].key) ++end;
    fn(first, end);
    first = end;
  }
}

}  // namespace korvex::cpu
