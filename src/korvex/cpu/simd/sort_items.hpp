#pragma once

#include <cstddef>
#include <cstdint>

// A vector form over the 8-byte sort items of 32-bit values (an order key, see order_key, then
// a 32-bit tag): it does whole blocks from the start and returns where it stopped; the caller's
// scalar code, which defines the result, does the rest. AVX-512 and AVX2 forms, chosen at run
// time; below AVX2 no block is done.

namespace korvex::cpu::simd {

// Passes over items first, first + 1, ... whose keys differ from the next item's, a block at a
// time, while whole blocks stay below last: returns the start of the first block that holds an
// item equal to its successor, or of the first block not checked. Items up to last are read.
size_t skip_distinct_keys(const void* items, size_t first, size_t last);
size_t skip_distinct_keys_avx2(const void* items, size_t first, size_t last);
size_t skip_distinct_keys_avx512(const void* items, size_t first, size_t last);

}  // namespace korvex::cpu::simd
