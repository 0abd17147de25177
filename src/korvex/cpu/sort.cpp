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
// From this many values on the sort's buffers outgrow a core's L2 cache, and the pass over the
// highest digit goes first.
constexpr size_t kBucketFirstLimit = size_t{1} << 17;
// From this many values in one bucket of the highest digit on, its digits below kLowDigits have
// a pass too: evenly spread keys would leave runs of several to the insertion sort.
constexpr size_t kAllDigitsLimit = size_t{1} << 13;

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

// The counts of digits first..last-1 of the keys key(0)..key(n-1), pass by pass. Every other
// key counts into a second table (`other`, as large), added in at the end, so that the long runs
// of one digit that real data gives its highest digits do not make each count wait on the one
// before.
template <typename Pos, typename KeyOf>
void count_digits(const KeyOf& key, size_t n, Pos* __restrict counts, Pos* __restrict other,
                  unsigned first, unsigned last) {
  std::fill(counts + first * kRadix, counts + last * kRadix, Pos{0});
  std::fill(other + first * kRadix, other + last * kRadix, Pos{0});
  size_t i = 0;
  for (; i + 1 < n; i += 2) {
    const auto a = key(i), b = key(i + 1);
    for (unsigned pass = first; pass < last; ++pass) {
      ++counts[pass * kRadix + digit(a, pass)];
      ++other[pass * kRadix + digit(b, pass)];
    }
  }
  for (; i < n; ++i) {
    const auto a = key(i);
    for (unsigned pass = first; pass < last; ++pass) ++counts[pass * kRadix + digit(a, pass)];
  }
  for (size_t d = first * kRadix; d < last * kRadix; ++d) counts[d] += other[d];
}

// Turns the counts of one digit into the offsets where each digit's items start.
template <typename Pos>
void start_offsets(Pos* offsets) {
  Pos sum = 0;
  for (size_t d = 0; d < kRadix; ++d) {
    const Pos count = offsets[d];
    offsets[d] = sum;
    sum += count;
  }
}

// Stable counting passes over digits first..last-1 (each stable, so equal digits keep the
// order of the previous pass), the first that moves anything reading item(i) for i < n, later
// ones moving items between `items` and `spare`; returns the buffer that holds the result
// (`items`, filled in order, when no pass moves anything).
template <typename T, typename Pos, typename ItemOf>
SortItem<T, Pos>* radix_passes(const ItemOf& item, SortItem<T, Pos>* items, SortItem<T, Pos>* spare,
                               size_t n, Pos* counts, unsigned first, unsigned last) {
  SortItem<T, Pos>* src = nullptr;
  SortItem<T, Pos>* dst = items;
  for (unsigned pass = first; pass < last; ++pass) {
    Pos* __restrict offsets = counts + pass * kRadix;
    // A digit shared by every key would leave the order as it is.
    if (offsets[digit(item(0).key, pass)] == n) continue;
    start_offsets(offsets);
    SortItem<T, Pos>* __restrict out = dst;
    if (src == nullptr) {
      for (size_t i = 0; i < n; ++i) {
        const SortItem<T, Pos> next = item(i);
        out[offsets[digit(next.key, pass)]++] = next;
      }
    } else {
      for (size_t i = 0; i < n; ++i) out[offsets[digit(src[i].key, pass)]++] = src[i];
    }
    src = out;
    dst = out == items ? spare : items;
  }
  if (src != nullptr) return src;
  for (size_t i = 0; i < n; ++i) items[i] = item(i);
  return items;
}

// Whether a digit's counts are no more concentrated than about four times those of uniformly
// spread keys (by the sum of their squares), so that few keys share their higher digits.
template <typename Wide, typename Pos>
bool spread_like_uniform_in(const Pos* counts, size_t n) {
  Wide squares = 0;
  for (size_t d = 0; d < kRadix; ++d) squares += static_cast<Wide>(counts[d]) * counts[d];
  const Wide uniform = static_cast<Wide>(n) * n / kRadix + n;
  return squares <= 4 * uniform;
}

// The sum of the squares is at most n^2: 64-bit arithmetic, which vectorises, while that fits.
template <typename Pos>
bool spread_like_uniform(const Pos* counts, size_t n) {
  return n < (uint64_t{1} << 30) ? spread_like_uniform_in<uint64_t>(counts, n)
                                 : spread_like_uniform_in<unsigned __int128>(counts, n);
}

// Orders items already ordered by their higher digits (equal ones by position) by their whole
// keys: a stable insertion sort, whose moves stay within runs of equal higher digits. False once
// more than `budget` moves would be needed, the items then still holding equal keys in position
// order (an item only ever moves past greater keys).
template <typename T, typename Pos>
[[gnu::always_inline]] inline bool finish_by_insertion(SortItem<T, Pos>* items, size_t n,
                                                       size_t budget) {
  for (size_t i = 1; i < n; ++i) {
    if (!(items[i].key < items[i - 1].key)) continue;
    const SortItem<T, Pos> item = items[i];
    size_t j = i;
    do {
      if (budget-- == 0) {
        items[j] = item;
        return false;
      }
      items[j] = items[j - 1];
      --j;
    } while (j > 0 && item.key < items[j - 1].key);
    items[j] = item;
  }
  return true;
}

// Orders n items, read as item(i) in an order where equal keys are in position order, by their
// digits below `last` (those from `last` on being shared or already ordered), into `items` or
// `spare`, and returns which: passes over the digits from `low` on and an insertion sort over
// the ones below, or, when too many keys share the digits above those (checked first when
// `check_spread` is set), passes over every digit.
template <typename T, typename Pos, typename ItemOf>
SortItem<T, Pos>* sort_below(const ItemOf& item, SortItem<T, Pos>* items, SortItem<T, Pos>* spare,
                             size_t n, Pos* counts, Pos* other_counts, unsigned low, unsigned last,
                             bool check_spread) {
  const auto key = [&](size_t i) { return item(i).key; };
  count_digits(key, n, counts, other_counts, low, last);
  // Passes are stable, so equal keys stay in position order.
  if (low == 0 || !check_spread || spread_like_uniform(counts + low * kRadix, n)) {
    SortItem<T, Pos>* const sorted = radix_passes<T, Pos>(item, items, spare, n, counts, low, last);
    if (low == 0 || finish_by_insertion(sorted, n, n)) return sorted;
    // Too many keys share their higher digits: every digit, from the order left.
    SortItem<T, Pos>* const other = sorted == items ? spare : items;
    count_digits([&](size_t i) { return sorted[i].key; }, n, counts, other_counts, 0, last);
    return radix_passes<T, Pos>([&](size_t i) { return sorted[i]; }, other, sorted, n, counts, 0,
                                last);
  }
  count_digits(key, n, counts, other_counts, 0, low);
  return radix_passes<T, Pos>(item, items, spare, n, counts, 0, last);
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
  const auto from_keys = [&](size_t i) { return Item{keys[i], tags(i)}; };
  constexpr unsigned kLow = kLowDigits<Key>;
  constexpr unsigned kTop = kPasses<Key> - 1;
  if (n < kBucketFirstLimit) {
    return {
        sort_below<T, Pos>(from_keys, items, spare, n, counts, other_counts, kLow, kTop + 1, true),
        n};
  }
  // Out of cache, the highest digit goes first: real values share their sign, exponent and
  // leading mantissa bits with many others, so its pass writes to few places at a time, and
  // each of its buckets then sorts in cache.
  Pos* const top = counts + kTop * kRadix;
  count_digits([&](size_t i) { return keys[i]; }, n, counts, other_counts, kTop, kTop + 1);
  if (top[digit(keys[0], kTop)] == n) {
    return {
        sort_below<T, Pos>(from_keys, items, spare, n, counts, other_counts, kLow, kTop + 1, true),
        n};
  }
  start_offsets(top);
  std::vector<Pos>& starts = buffers.starts;
  starts.assign(top, top + kRadix);
  for (size_t i = 0; i < n; ++i) spare[top[digit(keys[i], kTop)]++] = from_keys(i);
  for (size_t d = 0; d < kRadix; ++d) {
    const size_t first = starts[d], size = top[d] - starts[d];
    Item* const from = spare + first;
    Item* const to = items + first;
    if (size <= kInsertionSortLimit) {
      std::copy(from, from + size, to);
      finish_by_insertion(to, size, std::numeric_limits<size_t>::max());
      continue;
    }
    // The bucket's counts leave the highest digit's table as it is. A large bucket would leave
    // long runs of shared digits to the insertion sort: every digit then has its pass.
    const unsigned low = size < kAllDigitsLimit ? kLow : 0;
    const Item* sorted = sort_below<T, Pos>([&](size_t i) { return from[i]; }, to, from, size,
                                            counts, other_counts, low, kTop, false);
    if (sorted != to) std::copy(sorted, sorted + size, to);
  }
  return {items, n};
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
