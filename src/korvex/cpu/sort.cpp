#include "korvex/cpu/sort.hpp"

#include <algorithm>
#include <cassert>
#include <limits>

#include "korvex/cpu/grow.hpp"

namespace korvex::cpu {
namespace {

constexpr unsigned kDigitBits = 11;
constexpr size_t kRadix = size_t{1} << kDigitBits;
// Below this many values the digit tables cost more than an insertion sort.
constexpr size_t kInsertionSortLimit = 64;

template <typename Key>
constexpr unsigned kPasses = (8 * sizeof(Key) + kDigitBits - 1) / kDigitBits;
// Digits first left to an insertion sort: the passes then order the keys by their top 21 (of
// 32) or 31 (of 64) bits, sign, exponent and leading mantissa bits, which real-valued data
// rarely shares.
template <typename Key>
constexpr unsigned kLowDigits = sizeof(Key) == 4 ? 1 : 3;

template <typename Key>
inline size_t digit(Key key, unsigned pass) noexcept {
  return static_cast<size_t>(key >> (pass * kDigitBits)) & (kRadix - 1);
}

// What the item of position i carries: i itself, or payloads[i] when there are payloads.
template <typename Pos>
struct Tags {
  const uint32_t* payloads;
  Pos operator()(size_t i) const { return payloads == nullptr ? static_cast<Pos>(i) : payloads[i]; }
};

// The counts of digits first..last-1 of the keys, pass by pass. Every other key counts into
// a second table (`other`, as large), added in at the end, so that the long runs of one digit
// that real data gives its highest digits do not make each count wait on the one before.
template <typename Key, typename Pos>
void count_digits(const Key* keys, size_t n, Pos* __restrict counts, Pos* __restrict other,
                  unsigned first, unsigned last) {
  std::fill(counts + first * kRadix, counts + last * kRadix, Pos{0});
  std::fill(other + first * kRadix, other + last * kRadix, Pos{0});
  size_t i = 0;
  for (; i + 1 < n; i += 2) {
    for (unsigned pass = first; pass < last; ++pass) {
      ++counts[pass * kRadix + digit(keys[i], pass)];
      ++other[pass * kRadix + digit(keys[i + 1], pass)];
    }
  }
  for (; i < n; ++i) {
    for (unsigned pass = first; pass < last; ++pass) ++counts[pass * kRadix + digit(keys[i], pass)];
  }
  for (size_t d = first * kRadix; d < last * kRadix; ++d) counts[d] += other[d];
}

// Stable counting passes over digits first..last-1 (each stable, so equal digits keep the
// order of the previous pass), the first that moves anything reading the keys and tags where
// they are, later ones moving items between `items` and `spare`; returns the buffer that
// holds the result (`items`, filled in position order, when no pass moves anything).
template <typename T, typename Pos>
SortItem<T, Pos>* radix_passes(const OrderKey<T>* keys, Tags<Pos> tags, SortItem<T, Pos>* items,
                               SortItem<T, Pos>* spare, size_t n, Pos* counts, unsigned first,
                               unsigned last) {
  SortItem<T, Pos>* src = nullptr;
  SortItem<T, Pos>* dst = items;
  for (unsigned pass = first; pass < last; ++pass) {
    Pos* __restrict offsets = counts + pass * kRadix;
    // A digit shared by every key would leave the order as it is.
    if (offsets[digit(keys[0], pass)] == n) continue;
    Pos sum = 0;
    for (size_t d = 0; d < kRadix; ++d) {
      const Pos count = offsets[d];
      offsets[d] = sum;
      sum += count;
    }
    SortItem<T, Pos>* __restrict out = dst;
    if (src == nullptr) {
      for (size_t i = 0; i < n; ++i) out[offsets[digit(keys[i], pass)]++] = {keys[i], tags(i)};
    } else {
      for (size_t i = 0; i < n; ++i) out[offsets[digit(src[i].key, pass)]++] = src[i];
    }
    src = out;
    dst = out == items ? spare : items;
  }
  if (src != nullptr) return src;
  for (size_t i = 0; i < n; ++i) items[i] = {keys[i], tags(i)};
  return items;
}

// Whether a digit's counts are no more concentrated than about four times those of uniformly
// spread keys (by the sum of their squares), so that few keys share their higher digits.
template <typename Pos>
bool spread_like_uniform(const Pos* counts, size_t n) {
  unsigned __int128 squares = 0;
  for (size_t d = 0; d < kRadix; ++d)
    squares += static_cast<unsigned __int128>(counts[d]) * counts[d];
  const unsigned __int128 uniform = static_cast<unsigned __int128>(n) * n / kRadix + n;
  return squares <= 4 * uniform;
}

// Orders items already ordered by their higher digits (equal ones by position) by their whole
// keys: a stable insertion sort, whose moves stay within runs of equal higher digits. False,
// leaving the items unusable, once more than `budget` moves would be needed.
template <typename T, typename Pos>
bool finish_by_insertion(SortItem<T, Pos>* items, size_t n, size_t budget) {
  for (size_t i = 1; i < n; ++i) {
    if (!(items[i].key < items[i - 1].key)) continue;
    const SortItem<T, Pos> item = items[i];
    size_t j = i;
    do {
      if (budget-- == 0) return false;
      items[j] = items[j - 1];
      --j;
    } while (j > 0 && item.key < items[j - 1].key);
    items[j] = item;
  }
  return true;
}

template <typename T, typename Pos>
std::span<const SortItem<T, Pos>> sort_items(std::span<const T> values, const uint32_t* payloads,
                                             SortBuffers<T, Pos>& buffers) {
  using Item = SortItem<T, Pos>;
  using Key = OrderKey<T>;
  const size_t n = values.size();
  assert(n <= std::numeric_limits<Pos>::max());
  const Tags<Pos> tags{payloads};
  grow(buffers.items, n);
  Item* const items = buffers.items.data();
  if (n <= kInsertionSortLimit) {
    for (size_t i = 0; i < n; ++i) items[i] = {order_key(values[i]), tags(i)};
    finish_by_insertion(items, n, std::numeric_limits<size_t>::max());
    return {items, n};
  }
  // The keys on their own first: a loop that vectorises, and the counts read half as much.
  grow(buffers.keys, n);
  Key* const keys = buffers.keys.data();
  for (size_t i = 0; i < n; ++i) keys[i] = order_key(values[i]);
  grow(buffers.spare, n);
  grow(buffers.counts, 2 * kPasses<Key> * kRadix);
  Item* const spare = buffers.spare.data();
  Pos* const counts = buffers.counts.data();
  Pos* const other_counts = counts + kPasses<Key> * kRadix;
  constexpr unsigned kLow = kLowDigits<Key>;
  constexpr unsigned kAll = kPasses<Key>;
  count_digits(keys, n, counts, other_counts, kLow, kAll);
  // The keys are in position order and every pass is stable, so equal keys stay in it.
  if (spread_like_uniform(counts + kLow * kRadix, n)) {
    Item* sorted = radix_passes(keys, tags, items, spare, n, counts, kLow, kAll);
    if (finish_by_insertion(sorted, n, n)) return {sorted, n};
    // Too many keys share their higher digits: start again with every digit.
    count_digits(keys, n, counts, other_counts, kLow, kAll);
  }
  count_digits(keys, n, counts, other_counts, 0, kLow);
  return {radix_passes(keys, tags, items, spare, n, counts, 0, kAll), n};
}

}  // namespace

template <typename T, typename Pos>
std::span<const SortItem<T, Pos>> sort_positions(std::span<const T> values,
                                                 SortBuffers<T, Pos>& buffers) {
  return sort_items<T, Pos>(values, nullptr, buffers);
}

template <typename T>
std::span<const SortItem<T, uint32_t>> sort_with_payloads(std::span<const T> values,
                                                          std::span<const uint32_t> payloads,
                                                          SortBuffers<T, uint32_t>& buffers) {
  assert(payloads.size() >= values.size());
  return sort_items<T, uint32_t>(values, payloads.data(), buffers);
}

template std::span<const SortItem<float, uint32_t>> sort_positions(std::span<const float>,
                                                                   SortBuffers<float, uint32_t>&);
template std::span<const SortItem<float, uint64_t>> sort_positions(std::span<const float>,
                                                                   SortBuffers<float, uint64_t>&);
template std::span<const SortItem<double, uint32_t>> sort_positions(std::span<const double>,
                                                                    SortBuffers<double, uint32_t>&);
template std::span<const SortItem<double, uint64_t>> sort_positions(std::span<const double>,
                                                                    SortBuffers<double, uint64_t>&);
template std::span<const SortItem<float, uint32_t>> sort_with_payloads(
    std::span<const float>, std::span<const uint32_t>, SortBuffers<float, uint32_t>&);
template std::span<const SortItem<double, uint32_t>> sort_with_payloads(
    std::span<const double>, std::span<const uint32_t>, SortBuffers<double, uint32_t>&);

}  // namespace korvex::cpu
