#pragma once

#include <cstdint>
#include <expected>
#include <variant>
#include <vector>

#include "korvex/types/boundary_error.hpp"

namespace korvex {

// Decoded features (row-major: row r, column c at r * cols + c) and target at the width
// the profile needs: 32-bit for fp32 and mixed, 64-bit for fp64. The shape travels beside.
template <typename T>
struct NumericValues {
  std::vector<T> features;
  std::vector<T> target;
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

// The shape check every decoded input passes before any backend work.
std::expected<void, PyBoundaryError> validate_shape(uint64_t rows, uint32_t cols,
                                                    uint64_t feature_len, uint64_t target_len);

}  // namespace korvex
