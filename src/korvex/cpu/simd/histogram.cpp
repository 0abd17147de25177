/*
 * Builds two-dimensional histograms for binned metrics. Values are first mapped to bin indices, by
 * a vector routine for float at AVX2 or above and by a scalar loop otherwise. Only the joint cells
 * are counted, and both marginals are then derived as the row and column sums of the joint table.
 * The fixed-bin path works through the pairs in blocks of 512 on stack buffers, so the index
 * arrays never need heap storage.
 */
#include "korvex/cpu/simd/histogram.hpp"

#include <algorithm>
#include <cassert>

#include "korvex/cpu/simd/dispatch.hpp"

namespace korvex::cpu::simd {
namespace {

// Pairs binned per step of fixed_bin_histogram2d: small enough for the stack and L1.
constexpr size_t kBlock = 512;

// Violations of the sizes are programming errors of the caller, never bad input.
void zero_joint(uint32_t kx, uint32_t ky, [[maybe_unused]] std::span<uint64_t> marginal_x,
                [[maybe_unused]] std::span<uint64_t> marginal_y, std::span<uint64_t> joint) {
  // Only the kx*ky joint cells are cleared here, because marginals_from_joint later writes every
  // marginal entry it uses.
  assert(marginal_x.size() >= kx && marginal_y.size() >= ky);
  assert(joint.size() >= size_t{kx} * ky);
  std::fill_n(joint.begin(), size_t{kx} * ky, 0);
}

// The joint table is row-major with ky columns, so the pair (x=2, y=3) with ky=4 increments cell
// 2*4+3=11. Every bin index must already be below kx and ky respectively.
void count_joint(const uint32_t* bins_x, const uint32_t* bins_y, size_t n, uint32_t ky,
                 uint64_t* joint) {
  for (size_t i = 0; i < n; ++i) ++joint[size_t{bins_x[i]} * ky + bins_y[i]];
}

template <typename T>
void dispatch_fixed_bins(const T* values, size_t n, T min, T scale, uint32_t bins, uint32_t* out) {
  // Only float has a vector path; double always takes the scalar loop.
  if constexpr (std::is_same_v<T, float>) {
    if (active_simd_level() >= SimdLevel::kAvx2) {
      fixed_bin_indices_avx2(values, n, min, scale, bins, out);
      return;
    }
  }
  fixed_bin_indices_scalar(values, n, min, scale, bins, out);
}

}  // namespace

// Counting only the joint cells makes one increment per pair instead of three, with no chain
// of increments on the few marginal cells; the marginals are its row and column sums.
void marginals_from_joint(uint32_t kx, uint32_t ky, std::span<const uint64_t> joint,
                          std::span<uint64_t> marginal_x, std::span<uint64_t> marginal_y) {
  assert(marginal_x.size() >= kx && marginal_y.size() >= ky);
  assert(joint.size() >= size_t{kx} * ky);
  // marginal_x needs no clearing because each entry is assigned its full row sum, while marginal_y
  // accumulates across rows and so must start at zero.
  std::fill_n(marginal_y.begin(), ky, 0);
  for (uint32_t i = 0; i < kx; ++i) {
    const uint64_t* row = joint.data() + size_t{i} * ky;
    uint64_t sum = 0;
    for (uint32_t j = 0; j < ky; ++j) {
      sum += row[j];
      marginal_y[j] += row[j];
    }
    marginal_x[i] = sum;
  }
}

template <typename T>
void fixed_bin_indices_scalar(const T* values, size_t n, T min, T scale, uint32_t bins,
                              uint32_t* out) {
  for (size_t i = 0; i < n; ++i) out[i] = fixed_bin(values[i], min, scale, bins);
}

void fixed_bin_indices(std::span<const float> values, float min, float scale, uint32_t bins,
                       std::span<uint32_t> out) {
  assert(out.size() >= values.size());
  dispatch_fixed_bins(values.data(), values.size(), min, scale, bins, out.data());
}

void fixed_bin_indices(std::span<const double> values, double min, double scale, uint32_t bins,
                       std::span<uint32_t> out) {
  assert(out.size() >= values.size());
  dispatch_fixed_bins(values.data(), values.size(), min, scale, bins, out.data());
}

// Takes bin indices computed elsewhere, and kx and ky may differ, unlike fixed_bin_histogram2d,
// which uses the same count on both axes.
void bin_histogram2d(std::span<const uint32_t> bins_x, std::span<const uint32_t> bins_y,
                     uint32_t kx, uint32_t ky, std::span<uint64_t> marginal_x,
                     std::span<uint64_t> marginal_y, std::span<uint64_t> joint) {
  assert(bins_x.size() == bins_y.size());
  zero_joint(kx, ky, marginal_x, marginal_y, joint);
  count_joint(bins_x.data(), bins_y.data(), bins_x.size(), ky, joint.data());
  marginals_from_joint(kx, ky, joint, marginal_x, marginal_y);
}

template <typename T>
void fixed_bin_histogram2d(std::span<const T> x, std::span<const T> y, uint32_t bins, T min_x,
                           T scale_x, T min_y, T scale_y, std::span<uint64_t> marginal_x,
                           std::span<uint64_t> marginal_y, std::span<uint64_t> joint) {
  assert(x.size() == y.size());
  zero_joint(bins, bins, marginal_x, marginal_y, joint);
  uint32_t block_x[kBlock];
  uint32_t block_y[kBlock];
  // Each block bins x and y separately into the local arrays and then counts their pairs, so at
  // most 512 indices per axis are alive at once.
  for (size_t start = 0; start < x.size(); start += kBlock) {
    // The last block is shorter: with 1200 pairs the blocks hold 512, 512 and 176.
    const size_t n = std::min(kBlock, x.size() - start);
    dispatch_fixed_bins(x.data() + start, n, min_x, scale_x, bins, block_x);
    dispatch_fixed_bins(y.data() + start, n, min_y, scale_y, bins, block_y);
    count_joint(block_x, block_y, n, bins, joint.data());
  }
  marginals_from_joint(bins, bins, joint, marginal_x, marginal_y);
}

// Explicit instantiations for float and double, so the template definitions can stay in this file
// while callers link against both widths.
#define KORVEX_HISTOGRAM_WIDTH(T)                                                                \
  template void fixed_bin_indices_scalar<T>(const T*, size_t, T, T, uint32_t, uint32_t*);        \
  template void fixed_bin_histogram2d<T>(std::span<const T>, std::span<const T>, uint32_t, T, T, \
                                         T, T, std::span<uint64_t>, std::span<uint64_t>,         \
                                         std::span<uint64_t>);
KORVEX_HISTOGRAM_WIDTH(float)
KORVEX_HISTOGRAM_WIDTH(double)
#undef KORVEX_HISTOGRAM_WIDTH

}  // namespace korvex::cpu::simd
