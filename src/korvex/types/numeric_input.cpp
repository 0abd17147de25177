#include "korvex/types/numeric_input.hpp"

namespace korvex {

std::expected<void, PyBoundaryError> validate_shape(uint64_t rows, uint32_t cols,
                                                    uint64_t feature_len, uint64_t target_len) {
  if (rows == 0 || cols == 0) {
    return std::unexpected(PyBoundaryError::invalid_input("rows and cols must both be nonzero"));
  }
  uint64_t cells = 0;
  if (__builtin_mul_overflow(rows, uint64_t{cols}, &cells)) {
    return std::unexpected(PyBoundaryError::invalid_input("rows*cols exceed host address space"));
  }
  if (feature_len != cells) {
    return std::unexpected(
        PyBoundaryError::invalid_input("feature buffer length does not match rows*cols"));
  }
  if (target_len != rows) {
    return std::unexpected(PyBoundaryError::invalid_input("target length does not match rows"));
  }
  return {};
}

}  // namespace korvex
