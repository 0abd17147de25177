// Compiled with -mavx2 only; reached through the run-time dispatch.
#include <immintrin.h>

#include "korvex/cpu/simd/sort_items.hpp"

namespace korvex::cpu::simd {
namespace {

constexpr size_t kLanes = 8;

// The keys of eight items from i on: the even 32-bit words of two registers of items.
inline __m256i keys_at(const uint32_t* words, size_t i) {
  const __m256i even = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
  const __m256i low = _mm256_permutevar8x32_epi32(
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(words + 2 * i)), even);
  const __m256i high = _mm256_permutevar8x32_epi32(
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(words + 2 * i + kLanes)), even);
  return _mm256_permute2x128_si256(low, high, 0x20);
}

}  // namespace

size_t skip_distinct_keys_avx2(const void* items, size_t first, size_t last) {
  const auto* words = static_cast<const uint32_t*>(items);
  size_t k = first;
  for (; k + kLanes <= last; k += kLanes) {
    const __m256i equal = _mm256_cmpeq_epi32(keys_at(words, k), keys_at(words, k + 1));
    if (_mm256_movemask_epi8(equal) != 0) break;
  }
  return k;
}

}  // namespace korvex::cpu::simd
