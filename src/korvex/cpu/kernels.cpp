/*
 * Computes Pearson, Spearman and bias-corrected mutual information over one signal and one target,
 * plus helpers that filter finite pairs, label adaptive bins and pick histogram sizes. Pearson
 * takes its centred sums from the simd kernels, checks first for a constant axis, and reduces the
 * sums in pearson_from_moments, which spearman_from_rank_sums also calls. Mutual information walks
 * a row-major joint table against its marginals and can reuse cached cell terms. The templates are
 * explicitly instantiated at the end, so only those type combinations link.
 */
#include "korvex/cpu/kernels.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <type_traits>

#include "korvex/cpu/grow.hpp"

namespace korvex::cpu {

template <typename Acc>
Acc pearson_from_moments(const PearsonMoments<Acc>& m) {
  constexpr Acc kNan = std::numeric_limits<Acc>::quiet_NaN();
  // Guard order matters: non-finite sums give NaN, then a zero variance gives 0 before negativity
  // is checked, so an exactly constant axis reports 0 even when the other sum is bad.
  if (!std::isfinite(m.sxx) || !std::isfinite(m.syy) || !std::isfinite(m.sxy)) return kNan;
  if (m.sxx == 0 || m.syy == 0) return 0;
  if (m.sxx < 0 || m.syy < 0) return kNan;
  const Acc p = m.sxx * m.syy;
  // Both variances are positive here, so a zero product means it underflowed and an infinite root
  // means it overflowed; both give NaN rather than a misleading ratio.
  if (p == 0) return kNan;
  const Acc root = std::sqrt(p);
  if (std::isinf(root)) return kNan;
  const Acc r = m.sxy / root;
  if (!std::isfinite(r)) return kNan;
  // Rounding can push the ratio just past ±1, hence the clamp.
  return std::clamp(r, Acc{-1}, Acc{1});
}

template <typename T, typename Acc>
Acc pearson(std::span<const T> x, std::span<const T> y) {
  if (x.size() != y.size() || x.empty()) return 0;
  // A constant axis has zero variance whatever rounding the sums would add (and so, vacuously,
  // have both axes when no pair is finite). The scan stops at the first pair that settles it.
  const simd::ConstantAxes constant = simd::constant_axes(x, y);
  if (constant.x || constant.y) return 0;
  // Narrower values get widened sums from pearson_sums; with equal widths the moments come from
  // varying_axes_moments.
  if constexpr (!std::is_same_v<T, Acc>) {
    return pearson_from_moments(simd::pearson_sums(x, y));
  } else {
    return pearson_from_moments(simd::varying_axes_moments(x, y));
  }
}

template <typename T, typename Acc>
Acc pearson_after_first_pass(std::span<const T> x, std::span<const T> y,
                             const PearsonMoments<Acc>& first,
                             const simd::CentredTarget<Acc>* centred) {
  // As pearson: the constant-axis rule first, then the moments' vector path, whose first
  // pass is made.
  const simd::ConstantAxes constant = simd::constant_axes(x, y);
  if (constant.x || constant.y) return 0;
  // The centred target, when given, replaces y in the second pass; y is still scanned above for
  // the constant-axis rule.
  return pearson_from_moments(centred != nullptr
                                  ? simd::after_first_pass<T, Acc>(x, *centred, first)
                                  : simd::after_first_pass<T, Acc>(x, y, first));
}

template <typename T>
size_t finite_pairs_into(std::span<const T> x, std::span<const T> y, std::vector<T>& out_x,
                         std::vector<T>& out_y) {
  if (x.size() != y.size()) return 0;
  // The loop writes by index, so both outputs are grown to the full input length first; entries at
  // n and beyond keep whatever they held before.
  grow(out_x, x.size());
  grow(out_y, y.size());
  size_t n = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    if (!std::isfinite(x[i]) || !std::isfinite(y[i])) continue;
    out_x[n] = x[i];
    out_y[n] = y[i];
    ++n;
  }
  return n;
}

template <typename T, typename Pos>
uint32_t adaptive_bin_indices(std::span<const SortItem<T, Pos>> sorted, uint32_t bins,
                              std::span<uint32_t> out) {
  assert(out.size() >= sorted.size());
  const auto label_all = [&](size_t first, size_t end, uint32_t label) {
    // One lambda serves single-value stretches and tie runs alike, labelling each member at its
    // original position.
    for (size_t k = first; k < end; ++k) out[sorted[k].position] = label;
  };
  return for_each_adaptive_bin(sorted, bins, label_all, label_all);
}

double spearman_from_rank_sums(uint64_t n, const RankProductSums& sums) {
  assert(n <= kExactRankSumLimit);
  // Only a constant side has every centred rank 0; Pearson gives 0 for a constant axis.
  if (sums.xx == 0 || sums.yy == 0) return 0;
  // The sums are over doubled centred ranks, so each is four times the sum over plain centred
  // ranks. For n = 3 with no ties, the ranks 0, 1, 2 give c = -2, 0, 2, so xx = 8, and 8 × 0.25 =
  // 2, which is (0-1)² + (1-1)² + (2-1)².
  constexpr double kQuarter = 0.25;
  const double mean = static_cast<double>(n - 1) * 0.5;
  return pearson_from_moments(
      PearsonMoments<double>{.n = n,
                             .mean_x = mean,
                             .mean_y = mean,
                             .sxx = static_cast<double>(sums.xx) * kQuarter,
                             .syy = static_cast<double>(sums.yy) * kQuarter,
                             .sxy = static_cast<double>(sums.xy) * kQuarter});
}

uint32_t exact_mi_bin_limit(uint64_t n, uint32_t requested) {
  uint32_t limit = kSupportedMiBins.front();
  for (uint32_t b : kSupportedMiBins) {
    // The set is ascending, so the last match is the largest. For n = 1000 and requested = 16,
    // only 2, 4 and 8 satisfy 8B² ≤ 1000, giving 8. Below n = 32 the floor of 2 stands.
    if (b <= requested && n >= 8 * uint64_t{b} * b) limit = b;
  }
  return limit;
}

uint32_t approximate_mi_bins(uint32_t requested) {
  uint32_t bins = kSupportedMiBins.front();
  for (uint32_t b : kSupportedMiBins) {
    // Requested 20 snaps to 16; requested 0 or 1 still gives 2.
    if (b <= requested) bins = b;
  }
  return bins;
}

template <typename Acc>
Acc corrected_mi_with_marginals_and_total(std::span<const uint64_t> joint,
                                          std::span<const uint64_t> marginal_x,
                                          std::span<const uint64_t> marginal_y, uint64_t total,
                                          bool normalise, MiTermCache<Acc>* cache) {
  if (total == 0) return 0;
  const auto non_empty = [](std::span<const uint64_t> m) {
    return static_cast<uint64_t>(std::count_if(m.begin(), m.end(), [](uint64_t c) { return c; }));
  };
  const uint64_t kx = non_empty(marginal_x);
  const uint64_t ky = non_empty(marginal_y);
  // Fewer than two occupied bins on either side carry no information, so the estimate is 0.
  if (kx <= 1 || ky <= 1) return 0;
  const Acc n = static_cast<Acc>(total);
  const size_t stride = marginal_y.size();
  Acc mi = 0;
  for (size_t i = 0; i < marginal_x.size(); ++i) {
    const uint64_t a = marginal_x[i];
    if (a == 0) continue;
    const Acc px = static_cast<Acc>(a) / n;
    for (size_t j = 0; j < stride; ++j) {
      // Cells are row-major: row i is an x bin and the stride is the y bin count.
      const uint64_t c = joint[i * stride + j];
      if (c == 0) continue;
      const uint64_t b = marginal_y[j];
      const auto compute = [&] {
        const Acc p = static_cast<Acc>(c) / n;
        const Acc py = static_cast<Acc>(b) / n;
        return p * std::log(p / (px * py));
      };
      // compute runs only when there is no cache or the cache misses.
      mi += cache == nullptr ? compute() : cache->term(total, c, a, b, compute);
    }
  }
  // The bias product is taken in integers. For kx = ky = 4 and N = 1000 it subtracts 9 / 2000 =
  // 0.0045 nats.
  Acc corrected = mi - static_cast<Acc>((ky - 1) * (kx - 1)) / (Acc{2} * n);
  if (corrected < 0) corrected = 0;
  if (!normalise) return corrected;
  // Here kx and ky are each at least 2, so the scale is at least ln 2.
  const Acc scale = std::log(static_cast<Acc>(std::min(kx, ky)));
  return scale > 0 ? corrected / scale : Acc{0};
}

double corrected_mi_f64(std::span<const uint64_t> joint, uint32_t kx, uint32_t ky) {
  assert(joint.size() == size_t{kx} * ky);
  std::vector<uint64_t> marginal_x(kx, 0);
  std::vector<uint64_t> marginal_y(ky, 0);
  uint64_t total = 0;
  for (uint32_t i = 0; i < kx; ++i) {
    for (uint32_t j = 0; j < ky; ++j) {
      // Each count feeds its row marginal, its column marginal and the total in one pass.
      const uint64_t c = joint[size_t{i} * ky + j];
      marginal_x[i] += c;
      marginal_y[j] += c;
      total += c;
    }
  }
  return corrected_mi_f64_with_marginals_and_total(joint, marginal_x, marginal_y, total, false);
}

// Accumulation pairs (T, Acc) of the three profiles.
#define KORVEX_PROFILE_PAIR(T, Acc)                                                     \
  template Acc pearson<T, Acc>(std::span<const T>, std::span<const T>);                 \
  template Acc pearson_after_first_pass<T, Acc>(std::span<const T>, std::span<const T>, \
                                                const PearsonMoments<Acc>&,             \
                                                const simd::CentredTarget<Acc>*);
// Only these three (value, accumulation) pairs are instantiated, matching the fp32, mixed and fp64
// profiles.
KORVEX_PROFILE_PAIR(float, float)
KORVEX_PROFILE_PAIR(float, double)
KORVEX_PROFILE_PAIR(double, double)
#undef KORVEX_PROFILE_PAIR

#define KORVEX_WIDTH(T)                                                                          \
  template size_t finite_pairs_into<T>(std::span<const T>, std::span<const T>, std::vector<T>&,  \
                                       std::vector<T>&);                                         \
  template uint32_t adaptive_bin_indices<T, uint32_t>(std::span<const SortItem<T, uint32_t>>,    \
                                                      uint32_t, std::span<uint32_t>);            \
  template uint32_t adaptive_bin_indices<T, uint64_t>(std::span<const SortItem<T, uint64_t>>,    \
                                                      uint32_t, std::span<uint32_t>);            \
  template T pearson_from_moments<T>(const PearsonMoments<T>&);                                  \
  template T corrected_mi_with_marginals_and_total<T>(                                           \
      std::span<const uint64_t>, std::span<const uint64_t>, std::span<const uint64_t>, uint64_t, \
      bool, MiTermCache<T>*);
KORVEX_WIDTH(float)
KORVEX_WIDTH(double)
#undef KORVEX_WIDTH

}  // namespace korvex::cpu
