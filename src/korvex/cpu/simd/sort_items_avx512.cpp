// Compiled with -mavx512f only; reached through the run-time dispatch.
#include <immintrin.h>

#include "korvex/cpu/simd/sort_items.hpp"

namespace korvex::cpu::simd {
namespace {

constexpr size_t kLanes = 16;

// The keys of sixteen items from i on: the even 32-bit words of two registers of items.
inline __m512i keys_at(const uint32_t* words, size_t i) {
  const __m512i low = _mm512_loadu_si512(words + 2 * i);
  const __m512i high = _mm512_loadu_si512(words + 2 * i + kLanes);
  const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  return _mm512_permutex2var_epi32(low, even, high);
}

}  // namespace

size_t skip_distinct_keys_avx512(const void* items, size_t first, size_t last) {
  const auto* words = static_cast<const uint32_t*>(items);
  size_t k = first;
  for (; k + kLanes <= last; k += kLanes) {
    if (_mm512_cmpeq_epi32_mask(keys_at(words, k), keys_at(words, k + 1)) != 0) break;
  }
  return k;
}

}  // namespace korvex::cpu::simd
