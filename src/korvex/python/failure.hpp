#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "korvex/python/errors.hpp"
#include "korvex/types/boundary_error.hpp"
#include "korvex/types/result.hpp"

namespace korvex::py {

// Why a boundary operation failed: either a Python exception is already set (a host
// conversion error, or a check that raises a bare ValueError), or a PyBoundaryError
// that the caller still has to raise. Callers can wrap the boundary error further or
// hand the failure to raise_failure.
class BoundaryFailure {
 public:
  // The Python error indicator is already set.
  static BoundaryFailure python_error() noexcept { return BoundaryFailure(); }
  // Implicit so that core errors propagate with KORVEX_TRY.
  BoundaryFailure(PyBoundaryError error) : error_(std::move(error)) {}  // NOLINT

  bool python_error_set() const noexcept { return !error_.has_value(); }
  // The boundary error still to be raised; null when a Python error is set.
  const PyBoundaryError* boundary_error() const noexcept { return error_ ? &*error_ : nullptr; }

 private:
  BoundaryFailure() = default;
  std::optional<PyBoundaryError> error_;
};

template <typename T>
using BoundaryResult = std::expected<T, BoundaryFailure>;

// Sets the Python error for a failure (a set one stays as it is); returns nullptr.
inline PyObject* raise_failure(const BoundaryFailure& failure) {
  if (const PyBoundaryError* error = failure.boundary_error()) return raise_boundary_error(*error);
  return nullptr;
}

// The new reference of a successful boundary operation, or nullptr with its error raised.
inline PyObject* deliver(BoundaryResult<PyRef> result) {
  if (!result) return raise_failure(result.error());
  return result->release();
}

// The failure for a C API call that returned an error indicator.
inline std::unexpected<BoundaryFailure> python_failure() {
  return std::unexpected(BoundaryFailure::python_error());
}

// The failure of a check made directly at the boundary: ValueError with the bare text.
inline std::unexpected<BoundaryFailure> bare_value_error(const std::string& message) {
  raise_value_error(message.c_str());
  return python_failure();
}

}  // namespace korvex::py
