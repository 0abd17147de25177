// Compiled with -mavx2 -ffp-contract=off only; reached through the run-time dispatch. The
// bin arithmetic must round exactly as the scalar rule does, so nothing may fuse.
#include <immintrin.h>

#include "korvex/cpu/simd/histogram.hpp"

namespace korvex::cpu::simd {
namespace {

constexpr size_t kLanes = 8;

// Eight bins by the scalar rule: min(s, bins - 1) keeps s >= bins - 1 and +inf at the top
// bin (and maps NaN there too), then the s > 0 mask sends s <= 0 and NaN to bin 0.
inline __m256i bins8(__m256 v, __m256 min, __m256 scale, __m256 top) {
  const __m256 s = _mm256_mul_ps(_mm256_sub_ps(v, min), scale);
  const __m256 inside = _mm256_cmp_ps(s, _mm256_setzero_ps(), _CMP_GT_OQ);
  return _mm256_cvttps_epi32(_mm256_and_ps(_mm256_min_ps(s, top), inside));
}

}  // namespace

void fixed_bin_indices_avx2(const float* values, size_t n, float min, float scale, uint32_t bins,
                            uint32_t* out) {
  const __m256 vmin = _mm256_set1_ps(min);
  const __m256 vscale = _mm256_set1_ps(scale);
  const __m256 top = _mm256_set1_ps(static_cast<float>(bins - 1));
  const size_t body = n - n % kLanes;
  for (size_t i = 0; i < body; i += kLanes) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                        bins8(_mm256_loadu_ps(values + i), vmin, vscale, top));
  }
  if (body == n) return;
  // The tail goes through the same vector rule, padded, keeping only its real lanes.
  alignas(32) float tail[kLanes] = {};
  alignas(32) uint32_t tail_bins[kLanes];
  for (size_t i = body; i < n; ++i) tail[i - body] = values[i];
  _mm256_store_si256(reinterpret_cast<__m256i*>(tail_bins),
                     bins8(_mm256_load_ps(tail), vmin, vscale, top));
  for (size_t i = body; i < n; ++i) out[i] = tail_bins[i - body];
}

}  // namespace korvex::cpu::simd
