#include "korvex/cpu/sort.hpp"

#include <algorithm>
#include <cassert>
#include <limits>

namespace korvex::cpu {
namespace {

constexpr unsigned kDigitBits = 11;
constexpr size_t kRadix = size_t{1} << kDigitBits;
// Below this many values the digit tables cost more than a comparison sort.
constexpr size_t kComparisonSortLimit = 64;

template <typename Key>
inline size_t digit(Key key, unsigned pass) noexcept {
  return static_cast<size_t>(key >> (pass * kDigitBits)) & (kRadix - 1);
}

template <typename V>
void grow(std::vector<V>& v, size_t n) {
  if (v.size() < n) v.resize(n);
}

}  // namespace

template <typename T, typename Pos>
std::span<const SortItem<T, Pos>> sort_positions(std::span<const T> values,
                                                 SortBuffers<T, Pos>& buffers) {
  using Item = SortItem<T, Pos>;
  using Key = OrderKey<T>;
  constexpr unsigned kPasses = (8 * sizeof(Key) + kDigitBits - 1) / kDigitBits;
  const size_t n = values.size();
  assert(n <= std::numeric_limits<Pos>::max());
  grow(buffers.items, n);
  Item* __restrict src = buffers.items.data();
  for (size_t i = 0; i < n; ++i) src[i] = {order_key(values[i]), static_cast<Pos>(i)};
  if (n <= kComparisonSortLimit) {
    // (key, position) pairs are distinct, so any sort gives the stable order.
    std::sort(src, src + n, [](const Item& a, const Item& b) {
      return a.key < b.key || (a.key == b.key && a.position < b.position);
    });
    return {src, n};
  }
  grow(buffers.spare, n);
  grow(buffers.counts, kPasses * kRadix);
  Item* __restrict dst = buffers.spare.data();
  Pos* __restrict counts = buffers.counts.data();
  std::fill_n(counts, kPasses * kRadix, Pos{0});
  for (size_t i = 0; i < n; ++i) {
    const Key key = src[i].key;
    for (unsigned pass = 0; pass < kPasses; ++pass) ++counts[pass * kRadix + digit(key, pass)];
  }
  // Each pass is stable and the items start in position order, so equal keys stay in it.
  for (unsigned pass = 0; pass < kPasses; ++pass) {
    Pos* __restrict offsets = counts + pass * kRadix;
    // A digit shared by every key would leave the order as it is.
    if (offsets[digit(src[0].key, pass)] == n) continue;
    Pos sum = 0;
    for (size_t d = 0; d < kRadix; ++d) {
      const Pos count = offsets[d];
      offsets[d] = sum;
      sum += count;
    }
    for (size_t i = 0; i < n; ++i) dst[offsets[digit(src[i].key, pass)]++] = src[i];
    std::swap(src, dst);
  }
  return {src, n};
}

template std::span<const SortItem<float, uint32_t>> sort_positions(std::span<const float>,
                                                                   SortBuffers<float, uint32_t>&);
template std::span<const SortItem<float, uint64_t>> sort_positions(std::span<const float>,
                                                                   SortBuffers<float, uint64_t>&);
template std::span<const SortItem<double, uint32_t>> sort_positions(std::span<const double>,
                                                                    SortBuffers<double, uint32_t>&);
template std::span<const SortItem<double, uint64_t>> sort_positions(std::span<const double>,
                                                                    SortBuffers<double, uint64_t>&);

}  // namespace korvex::cpu
