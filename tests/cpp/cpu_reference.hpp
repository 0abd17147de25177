#pragma once

// Test-side definitions the CPU kernels are checked against: every dispatch level the
// processor has, integer data whose sums no summation order changes, and ranks and adaptive
// bins written out from their definitions with std::stable_sort and one 128-bit division per
// run.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <utility>
#include <vector>

#include "korvex/cpu/simd/dispatch.hpp"

namespace korvex::cpu::testing {

inline constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

inline std::vector<simd::SimdLevel> available_levels() {
  using simd::SimdLevel;
  std::vector<SimdLevel> levels;
  for (auto level : {SimdLevel::kScalar, SimdLevel::kSse42, SimdLevel::kAvx2, SimdLevel::kAvx512}) {
    if (level <= simd::detected_simd_level()) levels.push_back(level);
  }
  return levels;
}

// Small integers with mean exactly 3 (each value has a partner 6 - v, shuffled in), so every
// centred term is exact and sums stay below 2^24: any summation order gives the same sums.
template <typename T>
std::vector<T> integers_with_integer_mean(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> dist(-8, 8);
  std::vector<T> out(n, T{3});
  for (size_t i = 0; i + 1 < n; i += 2) {
    out[i] = static_cast<T>(dist(gen));
    out[i + 1] = static_cast<T>(6) - out[i];
  }
  std::shuffle(out.begin(), out.end(), gen);
  return out;
}

// Positions by value ascending, equal values (-0.0 == +0.0) by position.
template <typename T>
std::vector<size_t> stable_order(const std::vector<T>& values) {
  std::vector<size_t> order(values.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return values[a] < values[b]; });
  return order;
}

// Runs of equal values in sorted order, as (first, last) sorted positions.
template <typename T>
std::vector<std::pair<size_t, size_t>> tie_runs(const std::vector<T>& values,
                                                const std::vector<size_t>& order) {
  std::vector<std::pair<size_t, size_t>> runs;
  for (size_t i = 0; i < order.size(); ++i) {
    if (i == 0 || values[order[i]] != values[order[i - 1]]) runs.emplace_back(i, i);
    runs.back().second = i;
  }
  return runs;
}

// Average zero-based ranks: (first + last) converted to R, times one half.
template <typename R, typename T>
std::vector<R> average_ranks(const std::vector<T>& values) {
  const auto order = stable_order(values);
  std::vector<R> ranks(values.size());
  for (const auto& [first, last] : tie_runs(values, order)) {
    for (size_t k = first; k <= last; ++k) ranks[order[k]] = static_cast<R>(first + last) * R{0.5};
  }
  return ranks;
}

// Adaptive bins by their definition: the bin of every position and the bin count.
template <typename T>
std::pair<std::vector<uint32_t>, uint32_t> adaptive_bins_by_definition(const std::vector<T>& values,
                                                                       uint32_t bins) {
  const size_t n = values.size();
  const auto order = stable_order(values);
  const auto runs = tie_runs(values, order);
  std::vector<uint32_t> out(n, 0);
  if (runs.size() <= 1) return {out, 1};
  uint32_t label = 0;
  unsigned __int128 previous = 0;
  for (size_t r = 0; r < runs.size(); ++r) {
    const auto [first, last] = runs[r];
    if (runs.size() <= bins) {
      label = static_cast<uint32_t>(r);
    } else {
      const unsigned __int128 m =
          static_cast<unsigned __int128>(std::min<size_t>(n, bins)) * (first + last) / (2 * n);
      if (r > 0 && m != previous) ++label;
      previous = m;
    }
    for (size_t k = first; k <= last; ++k) out[order[k]] = label;
  }
  return {out, label + 1};
}

}  // namespace korvex::cpu::testing
