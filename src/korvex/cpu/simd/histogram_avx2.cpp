// Compiled with -mavx2 -ffp-contract=off only; reached through the run-time dispatch. The
// bin arithmetic must round exactly as the scalar rule does, so nothing may fuse.
#include <immintrin.h>

#include "korvex/cpu/simd/histogram.hpp"

namespace korvex::cpu::simd {
namespace {

constexpr size_t kLanes = 8;

struct Axis {
  __m256 min;
  __m256 scale;
};

// Eight bins by the scalar rule: min(s, bins - 1) keeps s >= bins - 1 and +inf at the top
// bin (and maps NaN there too), then the s > 0 mask sends s <= 0 and NaN to bin 0.
inline __m256i bins8(__m256 v, Axis axis, __m256 top) {
  const __m256 s = _mm256_mul_ps(_mm256_sub_ps(v, axis.min), axis.scale);
  const __m256 inside = _mm256_cmp_ps(s, _mm256_setzero_ps(), _CMP_GT_OQ);
  return _mm256_cvttps_epi32(_mm256_and_ps(_mm256_min_ps(s, top), inside));
}

struct Counter {
  Axis x;
  Axis y;
  __m256 top;
  __m256i bins;
  uint64_t* marginal_x;
  uint64_t* marginal_y;
  uint64_t* joint;

  void count(__m256 vx, __m256 vy, size_t lanes) const {
    const __m256i bx = bins8(vx, x, top);
    const __m256i by = bins8(vy, y, top);
    alignas(32) uint32_t lx[kLanes];
    alignas(32) uint32_t ly[kLanes];
    alignas(32) uint32_t cell[kLanes];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lx), bx);
    _mm256_store_si256(reinterpret_cast<__m256i*>(ly), by);
    _mm256_store_si256(reinterpret_cast<__m256i*>(cell),
                       _mm256_add_epi32(_mm256_mullo_epi32(bx, bins), by));
    for (size_t k = 0; k < lanes; ++k) {
      ++marginal_x[lx[k]];
      ++marginal_y[ly[k]];
      ++joint[cell[k]];
    }
  }
};

}  // namespace

void fixed_bin_histogram2d_avx2(const float* x, const float* y, size_t n, uint32_t bins,
                                float min_x, float scale_x, float min_y, float scale_y,
                                uint64_t* marginal_x, uint64_t* marginal_y, uint64_t* joint) {
  const Counter counter{{_mm256_set1_ps(min_x), _mm256_set1_ps(scale_x)},
                        {_mm256_set1_ps(min_y), _mm256_set1_ps(scale_y)},
                        _mm256_set1_ps(static_cast<float>(bins - 1)),
                        _mm256_set1_epi32(static_cast<int>(bins)),
                        marginal_x,
                        marginal_y,
                        joint};
  const size_t body = n - n % kLanes;
  for (size_t i = 0; i < body; i += kLanes) {
    counter.count(_mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i), kLanes);
  }
  // The tail goes through the same vector rule, padded, counting only its real lanes.
  alignas(32) float tail_x[kLanes] = {};
  alignas(32) float tail_y[kLanes] = {};
  for (size_t i = body; i < n; ++i) {
    tail_x[i - body] = x[i];
    tail_y[i - body] = y[i];
  }
  counter.count(_mm256_load_ps(tail_x), _mm256_load_ps(tail_y), n - body);
}

}  // namespace korvex::cpu::simd
