/*
 * Sends skip_distinct_keys to the AVX-512 or AVX2 form by run-time level; at SSE4.2 or scalar it
 * returns first, leaving every item to the caller.
 */
#include "korvex/cpu/simd/sort_items.hpp"

#include "korvex/cpu/simd/dispatch.hpp"

namespace korvex::cpu::simd {

size_t skip_distinct_keys(const void* items, size_t first, size_t last) {
  switch (active_simd_level()) {
    case SimdLevel::kAvx512:
      return skip_distinct_keys_avx512(items, first, last);
    case SimdLevel::kAvx2:
      return skip_distinct_keys_avx2(items, first, last);
    case SimdLevel::kSse42:
    case SimdLevel::kScalar:
      break;
  }
  return first;
}

}  // namespace korvex::cpu::simd
