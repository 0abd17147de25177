#pragma once

#include <concepts>
#include <limits>

namespace korvex {

// Size arithmetic saturates so that an overflowing figure fails the next bound check.
template <std::unsigned_integral T>
constexpr T saturating_add(T a, T b) noexcept {
  T out{};
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<T>::max() : out;
}

template <std::unsigned_integral T>
constexpr T saturating_mul(T a, T b) noexcept {
  T out{};
  return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<T>::max() : out;
}

}  // namespace korvex
