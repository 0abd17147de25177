#include "korvex/cpu/kernels.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>

namespace korvex::cpu {
namespace {

template <typename T>
inline bool finite_pair(T x, T y) {
  return std::isfinite(x) && std::isfinite(y);
}

// Calls fn(first, end) for every run of equal values in sorted order.
template <typename T, typename Fn>
void for_each_tie_run(std::span<const SortedValue<T>> sorted, Fn&& fn) {
  const size_t n = sorted.size();
  for (size_t i = 0; i < n;) {
    size_t e = i + 1;
    while (e < n && sorted[e].value == sorted[i].value) ++e;
    fn(i, e);
    i = e;
  }
}

}  // namespace

template <typename T, typename Acc>
PearsonMoments<Acc> pearson_moments_scalar(std::span<const T> x, std::span<const T> y) {
  PearsonMoments<Acc> m;
  Acc sum_x = 0;
  Acc sum_y = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    if (!finite_pair(x[i], y[i])) continue;
    sum_x += static_cast<Acc>(x[i]);
    sum_y += static_cast<Acc>(y[i]);
    ++m.n;
  }
  if (m.n == 0) return m;
  m.mean_x = sum_x / static_cast<Acc>(m.n);
  m.mean_y = sum_y / static_cast<Acc>(m.n);
  return m;
}

template <typename T, typename Acc>
void centered_moments_scalar(std::span<const T> x, std::span<const T> y, PearsonMoments<Acc>& m) {
  Acc sxx = 0;
  Acc syy = 0;
  Acc sxy = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    if (!finite_pair(x[i], y[i])) continue;
    const Acc dx = static_cast<Acc>(x[i]) - m.mean_x;
    const Acc dy = static_cast<Acc>(y[i]) - m.mean_y;
    sxx += dx * dx;
    syy += dy * dy;
    sxy += dx * dy;
  }
  m.sxx = sxx;
  m.syy = syy;
  m.sxy = sxy;
}

template <typename T, typename Acc>
PearsonMoments<Acc> pearson_moments(std::span<const T> x, std::span<const T> y) {
  PearsonMoments<Acc> m = pearson_moments_scalar<T, Acc>(x, y);
  if (m.n != 0) centered_moments_scalar<T, Acc>(x, y, m);
  return m;
}

template <typename Acc>
Acc pearson_from_moments(const PearsonMoments<Acc>& m) {
  constexpr Acc kNan = std::numeric_limits<Acc>::quiet_NaN();
  if (!std::isfinite(m.sxx) || !std::isfinite(m.syy) || !std::isfinite(m.sxy)) return kNan;
  if (m.sxx == 0 || m.syy == 0) return 0;
  if (m.sxx < 0 || m.syy < 0) return kNan;
  const Acc p = m.sxx * m.syy;
  if (p == 0) return kNan;
  const Acc root = std::sqrt(p);
  if (std::isinf(root)) return kNan;
  const Acc r = m.sxy / root;
  if (!std::isfinite(r)) return kNan;
  return std::clamp(r, Acc{-1}, Acc{1});
}

template <typename T, typename Acc>
Acc pearson(std::span<const T> x, std::span<const T> y) {
  if (x.size() != y.size() || x.empty()) return 0;
  // A constant axis has zero variance whatever rounding the sums would add.
  bool found = false;
  bool x_constant = true;
  bool y_constant = true;
  T x0{};
  T y0{};
  for (size_t i = 0; i < x.size() && (x_constant || y_constant); ++i) {
    if (!finite_pair(x[i], y[i])) continue;
    if (!found) {
      found = true;
      x0 = x[i];
      y0 = y[i];
      continue;
    }
    x_constant = x_constant && x[i] == x0;
    y_constant = y_constant && y[i] == y0;
  }
  if (!found || x_constant || y_constant) return 0;
  return pearson_from_moments(pearson_moments<T, Acc>(x, y));
}

template <typename T>
size_t finite_pairs_into(std::span<const T> x, std::span<const T> y, std::vector<T>& out_x,
                         std::vector<T>& out_y) {
  if (x.size() != y.size()) return 0;
  if (out_x.size() < x.size()) out_x.resize(x.size());
  if (out_y.size() < y.size()) out_y.resize(y.size());
  size_t n = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    if (!finite_pair(x[i], y[i])) continue;
    out_x[n] = x[i];
    out_y[n] = y[i];
    ++n;
  }
  return n;
}

template <typename T>
std::span<const SortedValue<T>> sort_positions(std::span<const T> values,
                                               std::vector<SortedValue<T>>& sorted) {
  const size_t n = values.size();
  if (sorted.size() < n) sorted.resize(n);
  for (size_t i = 0; i < n; ++i) sorted[i] = {values[i], i};
  // Distinct keys (value, position): an in-place sort is as stable as a stable one.
  std::sort(sorted.begin(), sorted.begin() + static_cast<ptrdiff_t>(n),
            [](const SortedValue<T>& a, const SortedValue<T>& b) {
              return a.value < b.value || (a.value == b.value && a.position < b.position);
            });
  return std::span<const SortedValue<T>>(sorted.data(), n);
}

template <typename R, typename T>
void rank_positions_twice(std::span<const SortedValue<T>> sorted, std::span<R> doubled) {
  assert(doubled.size() >= sorted.size());
  for_each_tie_run(sorted, [&](size_t first, size_t end) {
    const R rank = static_cast<R>(first + end - 1);
    for (size_t k = first; k < end; ++k) doubled[sorted[k].position] = rank;
  });
}

template <typename T>
uint32_t adaptive_bin_indices(std::span<const SortedValue<T>> sorted, uint32_t bins,
                              std::span<uint32_t> out) {
  assert(out.size() >= sorted.size());
  uint64_t distinct = 0;
  for_each_tie_run(sorted, [&](size_t, size_t) { ++distinct; });
  if (distinct <= 1) {
    for (const auto& s : sorted) out[s.position] = 0;
    return 1;
  }
  if (distinct <= bins) {
    uint32_t label = 0;
    for_each_tie_run(sorted, [&](size_t first, size_t end) {
      for (size_t k = first; k < end; ++k) out[sorted[k].position] = label;
      ++label;
    });
    return label;
  }
  // Equal-frequency bins: a run goes to the bin of its middle position, labelled densely.
  using u128 = unsigned __int128;
  const u128 n = sorted.size();
  const u128 target_bins = std::min<u128>(n, bins);
  uint32_t label = 0;
  u128 previous = 0;
  bool first_run = true;
  for_each_tie_run(sorted, [&](size_t first, size_t end) {
    const u128 m = target_bins * (u128{first} + u128{end - 1}) / (2 * n);
    if (!first_run && m != previous) ++label;
    first_run = false;
    previous = m;
    for (size_t k = first; k < end; ++k) out[sorted[k].position] = label;
  });
  return label + 1;
}

uint32_t exact_mi_bin_limit(uint64_t n, uint32_t requested) {
  uint32_t limit = kSupportedMiBins.front();
  for (uint32_t b : kSupportedMiBins) {
    if (b <= requested && n >= 8 * uint64_t{b} * b) limit = b;
  }
  return limit;
}

uint32_t approximate_mi_bins(uint32_t requested) {
  uint32_t bins = kSupportedMiBins.front();
  for (uint32_t b : kSupportedMiBins) {
    if (b <= requested) bins = b;
  }
  return bins;
}

template <typename T>
void fixed_bin_histogram2d(std::span<const T> x, std::span<const T> y, uint32_t bins, T min_x,
                           T scale_x, T min_y, T scale_y, std::span<uint64_t> marginal_x,
                           std::span<uint64_t> marginal_y, std::span<uint64_t> joint) {
  assert(x.size() == y.size());
  assert(marginal_x.size() >= bins && marginal_y.size() >= bins);
  assert(joint.size() >= size_t{bins} * bins);
  std::fill_n(marginal_x.begin(), bins, 0);
  std::fill_n(marginal_y.begin(), bins, 0);
  std::fill_n(joint.begin(), size_t{bins} * bins, 0);
  for (size_t i = 0; i < x.size(); ++i) {
    const uint32_t bx = fixed_bin(x[i], min_x, scale_x, bins);
    const uint32_t by = fixed_bin(y[i], min_y, scale_y, bins);
    ++marginal_x[bx];
    ++marginal_y[by];
    ++joint[size_t{bx} * bins + by];
  }
}

void bin_histogram2d(std::span<const uint32_t> bins_x, std::span<const uint32_t> bins_y,
                     uint32_t kx, uint32_t ky, std::span<uint64_t> marginal_x,
                     std::span<uint64_t> marginal_y, std::span<uint64_t> joint) {
  assert(bins_x.size() == bins_y.size());
  assert(marginal_x.size() >= kx && marginal_y.size() >= ky);
  assert(joint.size() >= size_t{kx} * ky);
  std::fill_n(marginal_x.begin(), kx, 0);
  std::fill_n(marginal_y.begin(), ky, 0);
  std::fill_n(joint.begin(), size_t{kx} * ky, 0);
  for (size_t i = 0; i < bins_x.size(); ++i) {
    ++marginal_x[bins_x[i]];
    ++marginal_y[bins_y[i]];
    ++joint[size_t{bins_x[i]} * ky + bins_y[i]];
  }
}

template <typename Acc>
Acc corrected_mi_with_marginals_and_total(std::span<const uint64_t> joint,
                                          std::span<const uint64_t> marginal_x,
                                          std::span<const uint64_t> marginal_y, uint64_t total,
                                          bool normalise) {
  if (total == 0) return 0;
  const auto non_empty = [](std::span<const uint64_t> m) {
    return static_cast<uint64_t>(std::count_if(m.begin(), m.end(), [](uint64_t c) { return c; }));
  };
  const uint64_t kx = non_empty(marginal_x);
  const uint64_t ky = non_empty(marginal_y);
  if (kx <= 1 || ky <= 1) return 0;
  const Acc n = static_cast<Acc>(total);
  const size_t stride = marginal_y.size();
  Acc mi = 0;
  for (size_t i = 0; i < marginal_x.size(); ++i) {
    if (marginal_x[i] == 0) continue;
    const Acc px = static_cast<Acc>(marginal_x[i]) / n;
    for (size_t j = 0; j < stride; ++j) {
      const uint64_t c = joint[i * stride + j];
      if (c == 0) continue;
      const Acc p = static_cast<Acc>(c) / n;
      const Acc py = static_cast<Acc>(marginal_y[j]) / n;
      mi += p * std::log(p / (px * py));
    }
  }
  Acc corrected = mi - static_cast<Acc>((ky - 1) * (kx - 1)) / (Acc{2} * n);
  if (corrected < 0) corrected = 0;
  if (!normalise) return corrected;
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
      const uint64_t c = joint[size_t{i} * ky + j];
      marginal_x[i] += c;
      marginal_y[j] += c;
      total += c;
    }
  }
  return corrected_mi_f64_with_marginals_and_total(joint, marginal_x, marginal_y, total, false);
}

// Accumulation pairs (T, Acc) of the three profiles; ranks are written in Acc.
#define KORVEX_PROFILE_PAIR(T, Acc)                                                             \
  template PearsonMoments<Acc> pearson_moments_scalar<T, Acc>(std::span<const T>,               \
                                                              std::span<const T>);              \
  template void centered_moments_scalar<T, Acc>(std::span<const T>, std::span<const T>,         \
                                                PearsonMoments<Acc>&);                          \
  template PearsonMoments<Acc> pearson_moments<T, Acc>(std::span<const T>, std::span<const T>); \
  template Acc pearson<T, Acc>(std::span<const T>, std::span<const T>);                         \
  template void rank_positions_twice<Acc, T>(std::span<const SortedValue<T>>, std::span<Acc>);
KORVEX_PROFILE_PAIR(float, float)
KORVEX_PROFILE_PAIR(float, double)
KORVEX_PROFILE_PAIR(double, double)
#undef KORVEX_PROFILE_PAIR

#define KORVEX_WIDTH(T)                                                                          \
  template size_t finite_pairs_into<T>(std::span<const T>, std::span<const T>, std::vector<T>&,  \
                                       std::vector<T>&);                                         \
  template std::span<const SortedValue<T>> sort_positions<T>(std::span<const T>,                 \
                                                             std::vector<SortedValue<T>>&);      \
  template uint32_t adaptive_bin_indices<T>(std::span<const SortedValue<T>>, uint32_t,           \
                                            std::span<uint32_t>);                                \
  template void fixed_bin_histogram2d<T>(std::span<const T>, std::span<const T>, uint32_t, T, T, \
                                         T, T, std::span<uint64_t>, std::span<uint64_t>,         \
                                         std::span<uint64_t>);                                   \
  template T pearson_from_moments<T>(const PearsonMoments<T>&);                                  \
  template T corrected_mi_with_marginals_and_total<T>(std::span<const uint64_t>,                 \
                                                      std::span<const uint64_t>,                 \
                                                      std::span<const uint64_t>, uint64_t, bool);
KORVEX_WIDTH(float)
KORVEX_WIDTH(double)
#undef KORVEX_WIDTH

}  // namespace korvex::cpu
