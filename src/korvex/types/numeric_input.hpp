#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "korvex/types/boundary_error.hpp"
#include "korvex/types/vocabulary.hpp"

namespace korvex {

// Decoded features (row-major: row r, column c at r * cols + c) and target at the width
// the profile needs: 32-bit for fp32 and mixed, 64-bit for fp64. The shape travels beside.
template <typename T>
struct NumericValues {
  std::vector<T> features;
  std::vector<T> target;
  friend bool operator==(const NumericValues&, const NumericValues&) = default;
};

struct OwnedNumericInput {
  std::variant<NumericValues<float>, NumericValues<double>> values;

  size_t feature_count() const noexcept {
    return std::visit([](const auto& v) { return v.features.size(); }, values);
  }
  size_t target_count() const noexcept {
    return std::visit([](const auto& v) { return v.target.size(); }, values);
  }
  bool is_f64() const noexcept { return values.index() == 1; }
};

// An input whose shape was derived from the data (nested rows, Arrow).
struct ShapedNumericInput {
  OwnedNumericInput input;
  uint64_t rows = 0;
  uint32_t cols = 0;
};

// Calls `f.template operator()<T>()` with the storage width of `profile`.
template <typename F>
decltype(auto) with_storage_width(PrecisionProfile profile, F&& f) {
  if (profile == PrecisionProfile::Fp64) return std::forward<F>(f).template operator()<double>();
  return std::forward<F>(f).template operator()<float>();
}

// The shape check every decoded input passes before any backend work, in order:
// nonzero rows and cols; rows * cols within the machine word; the feature length
// equal to rows * cols; the target length equal to rows.
std::expected<void, PyBoundaryError> validate_shape(uint64_t rows, uint32_t cols,
                                                    uint64_t feature_len, uint64_t target_len);

// Packed host-order IEEE-754 values, 8 bytes each for fp64 and 4 for fp32 and mixed;
// the source need not be aligned. Shapes are checked later against the caller's.
std::expected<OwnedNumericInput, PyBoundaryError> decode_precision_input(
    PrecisionProfile profile, std::span<const std::byte> features,
    std::span<const std::byte> target);

// The target half of decode_precision_input at width T (a resident target being replaced).
template <std::floating_point T>
std::expected<std::vector<T>, PyBoundaryError> decode_packed_target(
    std::span<const std::byte> target);

}  // namespace korvex
