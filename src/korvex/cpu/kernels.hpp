#pragma once

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "korvex/cpu/finite.hpp"
#include "korvex/cpu/simd/moments.hpp"
#include "korvex/cpu/sort.hpp"

// Metric primitives over one signal and one target. T is the width of the values,
// Acc the accumulation width; the instantiated pairs are (float, float) for fp32,
// (float, double) for mixed and (double, double) for fp64.

namespace korvex::cpu {

// Histogram bin counts a launch may request (the shape-hint set).
inline constexpr std::array<uint32_t, 10> kSupportedMiBins = {2, 4, 8, 12, 16, 24, 32, 48, 64, 96};

using simd::PearsonMoments;

// The coefficient from the centred sums, with the NaN and zero guards, clamped to [-1, 1].
template <typename Acc>
Acc pearson_from_moments(const PearsonMoments<Acc>& m);

// Pearson over the finite pairs: 0 for unequal or zero lengths, no finite pair, or a
// constant axis; otherwise from the moments of the run-time dispatched kernels.
template <typename T, typename Acc>
Acc pearson(std::span<const T> x, std::span<const T> y);

// Pearson of the product of centred columns that simd::product_first_pass wrote to x and y,
// from that first pass: the value pearson<T, Acc>(x, y) gives. With y prepared at the active
// level (see simd::centred_target), its second pass reads y's centred values from there.
template <typename T, typename Acc>
Acc pearson_after_first_pass(std::span<const T> x, std::span<const T> y,
                             const PearsonMoments<Acc>& first,
                             const simd::CentredTarget<Acc>* centred = nullptr);

inline float pearson_f32(std::span<const float> x, std::span<const float> y) {
  return pearson<float, float>(x, y);
}
inline double pearson_f64(std::span<const double> x, std::span<const double> y) {
  return pearson<double, double>(x, y);
}
// 32-bit inputs, each widened to 64-bit before accumulation.
inline double pearson_f64(std::span<const float> x, std::span<const float> y) {
  return pearson<float, double>(x, y);
}

// Copies the pairs where both values are finite, in order, into the first n entries of
// out_x and out_y (grown when needed, never shrunk) and returns n. Unequal lengths give 0.
template <typename T>
size_t finite_pairs_into(std::span<const T> x, std::span<const T> y, std::vector<T>& out_x,
                         std::vector<T>& out_y);

// Twice the average zero-based rank of the run of equal values at sorted positions
// first..end-1, the integer first + end - 1, converted to R and multiplied by `factor`.
template <typename R>
inline R doubled_rank(size_t first, size_t end, R factor) {
  return static_cast<R>(first + end - 1) * factor;
}

// Twice the average zero-based rank of every value: a run of equal values at sorted
// positions i..e-1 gives each member i + e - 1, converted to R and multiplied by `factor`
// (0.5 gives the average rank itself). out[p] is the rank of the value at position p.
template <typename R, typename T, typename Pos>
void rank_positions_twice(std::span<const SortItem<T, Pos>> sorted, std::span<R> out,
                          R factor = R{1}) {
  assert(out.size() >= sorted.size());
  for_each_tie_run(sorted, [&](size_t first, size_t end) {
    const R rank = doubled_rank(first, end, factor);
    for (size_t k = first; k < end; ++k) out[sorted[k].position] = rank;
  });
}

// Average ranks are multiples of one half, so up to this many pairs every sum that Pearson
// forms over them in 64-bit (the means, the centred squares and products, in any order) is
// exact: the sums of squared and multiplied centred ranks stay below 2^51 quarters.
inline constexpr uint64_t kExactRankSumLimit = uint64_t{1} << 17;

// Sums over the pairs of the products of centred doubled ranks c = 2 * rank - (n - 1).
struct RankProductSums {
  int64_t xx;
  int64_t yy;
  int64_t xy;
};

// Spearman of n <= kExactRankSumLimit pairs from their rank sums, in 64-bit: bit for bit what
// Pearson over the average ranks gives, as each of its sums is exact whatever its order.
double spearman_from_rank_sums(uint64_t n, const RankProductSums& sums);

// Bins that never split ties: one bin per distinct value when there are at most `bins`
// of them, else equal-frequency bins. Writes out[p] for every original position p and
// returns the bin count.
template <typename T, typename Pos>
uint32_t adaptive_bin_indices(std::span<const SortItem<T, Pos>> sorted, uint32_t bins,
                              std::span<uint32_t> out);

namespace detail {

// The equal-frequency case: a run goes to bin m = floor(T (first + last) / 2n) of its middle
// position, labelled densely. first + last only grows from run to run, so m steps up exactly
// when first + last reaches the least s with T s >= (m + 1) 2n; that threshold is recomputed
// once per step instead of dividing once per run. Wide holds T * 2n. Single values below the
// threshold (middle 2k) share the current label and go to `singles` as one stretch.
template <typename Wide, typename T, typename Pos, typename Singles, typename Run>
uint32_t for_each_equal_frequency_bin(std::span<const SortItem<T, Pos>> sorted,
                                      uint64_t target_bins, Singles& singles, Run& run) {
  const size_t n = sorted.size();
  const Wide two_n = 2 * Wide{n};
  const Wide t = target_bins;
  Wide next_multiple = two_n;
  // The least first + last whose bin index is above the current one (a ceiling division).
  const auto threshold = [&] { return (next_multiple + t - 1) / t; };
  Wide step_at = threshold();
  uint32_t label = 0;
  for (size_t k = 0; k < n;) {
    // k starts a run. Up to the threshold, and short of the last value, only a tie with the
    // next value can end the stretch of single values.
    const size_t stretch_end = static_cast<size_t>(std::min<Wide>(Wide{n - 1}, (step_at + 1) / 2));
    const size_t first = k;
    k = first_tie(sorted, k, stretch_end);
    if (k != first) singles(first, k, label);
    const size_t end = tie_run_end(sorted, k);
    const Wide middle_sum = Wide{k} + Wide{end - 1};
    if (middle_sum >= step_at) {
      do {
        next_multiple += two_n;
        step_at = threshold();
      } while (middle_sum >= step_at);
      if (k != 0) ++label;
    }
    if (end == k + 1) {
      singles(k, end, label);
    } else {
      run(k, end, label);
    }
    k = end;
  }
  return label + 1;
}

}  // namespace detail

// Calls singles(first, end, label) for stretches of sorted positions whose values each equal
// neither neighbour and run(first, end, label) for every run of two or more equal values, in
// sorted order, with the bin adaptive_bin_indices gives their members; returns the bin count.
template <typename T, typename Pos, typename Singles, typename Run>
uint32_t for_each_adaptive_bin(std::span<const SortItem<T, Pos>> sorted, uint32_t bins,
                               Singles&& singles, Run&& run) {
  const size_t n = sorted.size();
  // Distinct values, counted only as far as choosing the case.
  uint64_t distinct = n == 0 ? 0 : 1;
  for (size_t i = 1; i < n && distinct <= bins; ++i) {
    distinct += sorted[i].key != sorted[i - 1].key;
  }
  if (distinct <= 1) {
    if (n == 1) singles(size_t{0}, n, uint32_t{0});
    if (n > 1) run(size_t{0}, n, uint32_t{0});
    return 1;
  }
  if (distinct <= bins) {
    // A bin per distinct value.
    uint32_t label = 0;
    for_each_run(
        sorted,
        [&](size_t first, size_t end) {
          for (size_t k = first; k < end; ++k) singles(k, k + 1, label++);
        },
        [&](size_t first, size_t end) { run(first, end, label++); });
    return label;
  }
  // Exact integers: 64-bit whenever T * 2n fits, else 128-bit.
  const uint64_t target_bins = std::min<uint64_t>(n, bins);
  if (n <= std::numeric_limits<uint64_t>::max() / (2 * target_bins)) {
    return detail::for_each_equal_frequency_bin<uint64_t>(sorted, target_bins, singles, run);
  }
  return detail::for_each_equal_frequency_bin<unsigned __int128>(sorted, target_bins, singles, run);
}

// Exact MI: the largest supported count not above `requested` with n >= 8 * B^2, at least 2.
uint32_t exact_mi_bin_limit(uint64_t n, uint32_t requested);
// Approximate MI: `requested` snapped down to the supported set, at least 2.
uint32_t approximate_mi_bins(uint32_t requested);

// The MI terms p ln(p / (px py)) of cells already met, by cell count and marginals, for one
// total at a time. A cell's term depends on nothing else, and equal-frequency bins give most
// cells the same few of those, from one candidate to the next: far fewer logarithms for the
// same values. Kept by a worker across candidates; grown on first use.
template <typename Acc>
class MiTermCache {
 public:
  // The term of a cell of count c with marginals a and b; compute() when not kept.
  template <typename Compute>
  Acc term(uint64_t total, uint64_t c, uint64_t a, uint64_t b, const Compute& compute) {
    // Counts of totals below 2^21 fit one key: c, a and b of 21 bits each (c > 0, so a key is
    // never 0, which marks an empty entry).
    if (total >= kCountLimit) return compute();
    if (total != total_) {
      entries_.assign(size_t{1} << kIndexBits, Entry{});
      total_ = total;
    }
    const uint64_t key = c | a << kCountBits | b << (2 * kCountBits);
    Entry& entry = entries_[(key * 0x9E3779B97F4A7C15ull) >> (64 - kIndexBits)];
    if (entry.key != key) entry = {key, compute()};
    return entry.value;
  }

 private:
  static constexpr unsigned kCountBits = 21;
  static constexpr uint64_t kCountLimit = uint64_t{1} << kCountBits;
  static constexpr unsigned kIndexBits = 10;
  struct Entry {
    uint64_t key = 0;
    Acc value = 0;
  };
  uint64_t total_ = 0;
  std::vector<Entry> entries_;
};

// Mutual information in nats of a joint table (cell i * marginal_y.size() + j) less the
// bias term (ky - 1)(kx - 1) / 2N, floored at 0; normalised by ln(min(kx, ky)) when asked.
// Terms come from the cache when one is given.
template <typename Acc>
Acc corrected_mi_with_marginals_and_total(std::span<const uint64_t> joint,
                                          std::span<const uint64_t> marginal_x,
                                          std::span<const uint64_t> marginal_y, uint64_t total,
                                          bool normalise, MiTermCache<Acc>* cache = nullptr);

inline float corrected_mi_f32_with_marginals_and_total(std::span<const uint64_t> joint,
                                                       std::span<const uint64_t> marginal_x,
                                                       std::span<const uint64_t> marginal_y,
                                                       uint64_t total, bool normalise) {
  return corrected_mi_with_marginals_and_total<float>(joint, marginal_x, marginal_y, total,
                                                      normalise);
}
inline double corrected_mi_f64_with_marginals_and_total(std::span<const uint64_t> joint,
                                                        std::span<const uint64_t> marginal_x,
                                                        std::span<const uint64_t> marginal_y,
                                                        uint64_t total, bool normalise) {
  return corrected_mi_with_marginals_and_total<double>(joint, marginal_x, marginal_y, total,
                                                       normalise);
}
// The unnormalised estimate of a kx x ky joint table, its marginals and total derived.
double corrected_mi_f64(std::span<const uint64_t> joint, uint32_t kx, uint32_t ky);

}  // namespace korvex::cpu
