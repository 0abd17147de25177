#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// The fixed-bin two-dimensional histogram: the scalar definition, an AVX2 form that bins
// eight pairs per step (in its own file, compiled for AVX2 alone) and the entry points that
// choose between them at run time. Both forms give identical counts.

namespace korvex::cpu::simd {

// The fixed bin of v: 0 for s <= 0 or NaN, bins - 1 for s >= bins - 1 (and +inf), else
// floor(s), where s = (v - min) * scale.
template <typename T>
inline uint32_t fixed_bin(T v, T min, T scale, uint32_t bins) {
  const T s = (v - min) * scale;
  if (!(s > T{0})) return 0;
  if (s >= static_cast<T>(bins - 1)) return bins - 1;
  return static_cast<uint32_t>(s);
}

// Zeroes the first bins entries of each marginal and bins * bins of the joint table, then
// counts every pair of the equal-length slices: marginal_x[bx], marginal_y[by] and
// joint[bx * bins + by]. 32-bit values use the AVX2 form where the processor has it.
void fixed_bin_histogram2d(std::span<const float> x, std::span<const float> y, uint32_t bins,
                           float min_x, float scale_x, float min_y, float scale_y,
                           std::span<uint64_t> marginal_x, std::span<uint64_t> marginal_y,
                           std::span<uint64_t> joint);
void fixed_bin_histogram2d(std::span<const double> x, std::span<const double> y, uint32_t bins,
                           double min_x, double scale_x, double min_y, double scale_y,
                           std::span<uint64_t> marginal_x, std::span<uint64_t> marginal_y,
                           std::span<uint64_t> joint);

// The counting loops (on zeroed buffers of sufficient size).
template <typename T>
void fixed_bin_histogram2d_scalar(const T* x, const T* y, size_t n, uint32_t bins, T min_x,
                                  T scale_x, T min_y, T scale_y, uint64_t* marginal_x,
                                  uint64_t* marginal_y, uint64_t* joint);
void fixed_bin_histogram2d_avx2(const float* x, const float* y, size_t n, uint32_t bins,
                                float min_x, float scale_x, float min_y, float scale_y,
                                uint64_t* marginal_x, uint64_t* marginal_y, uint64_t* joint);

}  // namespace korvex::cpu::simd
