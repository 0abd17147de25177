#include "korvex/cpu/simd/histogram.hpp"

#include <algorithm>
#include <cassert>

#include "korvex/cpu/simd/dispatch.hpp"

namespace korvex::cpu::simd {
namespace {

// Violations of the sizes are programming errors of the caller, never bad input.
void zero_histograms([[maybe_unused]] size_t x_size, [[maybe_unused]] size_t y_size, uint32_t bins,
                     std::span<uint64_t> marginal_x, std::span<uint64_t> marginal_y,
                     std::span<uint64_t> joint) {
  assert(x_size == y_size);
  assert(marginal_x.size() >= bins && marginal_y.size() >= bins);
  assert(joint.size() >= size_t{bins} * bins);
  std::fill_n(marginal_x.begin(), bins, 0);
  std::fill_n(marginal_y.begin(), bins, 0);
  std::fill_n(joint.begin(), size_t{bins} * bins, 0);
}

}  // namespace

template <typename T>
void fixed_bin_histogram2d_scalar(const T* x, const T* y, size_t n, uint32_t bins, T min_x,
                                  T scale_x, T min_y, T scale_y, uint64_t* marginal_x,
                                  uint64_t* marginal_y, uint64_t* joint) {
  for (size_t i = 0; i < n; ++i) {
    const uint32_t bx = fixed_bin(x[i], min_x, scale_x, bins);
    const uint32_t by = fixed_bin(y[i], min_y, scale_y, bins);
    ++marginal_x[bx];
    ++marginal_y[by];
    ++joint[size_t{bx} * bins + by];
  }
}

void fixed_bin_histogram2d(std::span<const float> x, std::span<const float> y, uint32_t bins,
                           float min_x, float scale_x, float min_y, float scale_y,
                           std::span<uint64_t> marginal_x, std::span<uint64_t> marginal_y,
                           std::span<uint64_t> joint) {
  zero_histograms(x.size(), y.size(), bins, marginal_x, marginal_y, joint);
  if (active_simd_level() >= SimdLevel::kAvx2) {
    fixed_bin_histogram2d_avx2(x.data(), y.data(), x.size(), bins, min_x, scale_x, min_y, scale_y,
                               marginal_x.data(), marginal_y.data(), joint.data());
    return;
  }
  fixed_bin_histogram2d_scalar(x.data(), y.data(), x.size(), bins, min_x, scale_x, min_y, scale_y,
                               marginal_x.data(), marginal_y.data(), joint.data());
}

void fixed_bin_histogram2d(std::span<const double> x, std::span<const double> y, uint32_t bins,
                           double min_x, double scale_x, double min_y, double scale_y,
                           std::span<uint64_t> marginal_x, std::span<uint64_t> marginal_y,
                           std::span<uint64_t> joint) {
  zero_histograms(x.size(), y.size(), bins, marginal_x, marginal_y, joint);
  fixed_bin_histogram2d_scalar(x.data(), y.data(), x.size(), bins, min_x, scale_x, min_y, scale_y,
                               marginal_x.data(), marginal_y.data(), joint.data());
}

template void fixed_bin_histogram2d_scalar<float>(const float*, const float*, size_t, uint32_t,
                                                  float, float, float, float, uint64_t*, uint64_t*,
                                                  uint64_t*);
template void fixed_bin_histogram2d_scalar<double>(const double*, const double*, size_t, uint32_t,
                                                   double, double, double, double, uint64_t*,
                                                   uint64_t*, uint64_t*);

}  // namespace korvex::cpu::simd
