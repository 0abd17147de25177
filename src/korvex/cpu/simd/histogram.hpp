#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// Fixed-bin two-dimensional histograms. The bins of one axis have a scalar definition and an
// AVX2 form that bins eight values per step (in its own file, compiled for AVX2 alone); the
// entry points choose between them at run time and both give identical bins. Counting is
// shared, so a target binned once per launch is counted exactly as one binned per candidate.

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

// out[i] = fixed_bin(values[i], min, scale, bins) for every value; out holds at least as many
// entries. 32-bit values use the AVX2 form where the processor has it.
void fixed_bin_indices(std::span<const float> values, float min, float scale, uint32_t bins,
                       std::span<uint32_t> out);
void fixed_bin_indices(std::span<const double> values, double min, double scale, uint32_t bins,
                       std::span<uint32_t> out);

// The binning loops behind the entry points.
template <typename T>
void fixed_bin_indices_scalar(const T* values, size_t n, T min, T scale, uint32_t bins,
                              uint32_t* out);
void fixed_bin_indices_avx2(const float* values, size_t n, float min, float scale, uint32_t bins,
                            uint32_t* out);

// Zeroes the first kx entries of marginal_x, ky of marginal_y and kx * ky of joint, then counts
// every pair of labels of the equal-length slices: joint[bx * ky + by] and both marginals.
void bin_histogram2d(std::span<const uint32_t> bins_x, std::span<const uint32_t> bins_y,
                     uint32_t kx, uint32_t ky, std::span<uint64_t> marginal_x,
                     std::span<uint64_t> marginal_y, std::span<uint64_t> joint);

// Writes the row sums of a kx x ky joint table into the first kx entries of marginal_x and
// its column sums into the first ky of marginal_y.
void marginals_from_joint(uint32_t kx, uint32_t ky, std::span<const uint64_t> joint,
                          std::span<uint64_t> marginal_x, std::span<uint64_t> marginal_y);

// The same counts for the fixed bins of two equal-length slices, each axis binned with
// fixed_bin_indices (bins entries per marginal, bins * bins joint cells).
template <typename T>
void fixed_bin_histogram2d(std::span<const T> x, std::span<const T> y, uint32_t bins, T min_x,
                           T scale_x, T min_y, T scale_y, std::span<uint64_t> marginal_x,
                           std::span<uint64_t> marginal_y, std::span<uint64_t> joint);

}  // namespace korvex::cpu::simd
