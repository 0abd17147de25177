#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <type_traits>

namespace korvex::cpu {

// True when no value is NaN or infinite.
template <typename T>
bool all_finite(std::span<const T> values) {
  using Bits = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
  // The exponent field, all ones exactly for the infinities and NaN, lies in the top 32 bits:
  // 32-bit comparisons, which every x86-64 vector unit has.
  constexpr unsigned kShift = 8 * sizeof(Bits) - 32;
  constexpr auto kExponent =
      static_cast<uint32_t>(std::bit_cast<Bits>(std::numeric_limits<T>::infinity()) >> kShift);
  // Branch-free blocks vectorise; a non-finite value ends the scan at its block.
  constexpr size_t kBlock = 256;
  for (size_t start = 0; start < values.size(); start += kBlock) {
    const size_t end = std::min(values.size(), start + kBlock);
    uint32_t non_finite = 0;
    for (size_t i = start; i < end; ++i) {
      const auto top = static_cast<uint32_t>(std::bit_cast<Bits>(values[i]) >> kShift);
      non_finite += (top & kExponent) == kExponent;
    }
    if (non_finite != 0) return false;
  }
  return true;
}

}  // namespace korvex::cpu
