#pragma once

#include <string>
#include <variant>

#include "korvex/types/errors.hpp"

namespace korvex {

// The error of the boundary and the driver. It wraps the two lower error types
// unchanged; the boundary turns every variant into a Python ValueError.
class PyBoundaryError {
 public:
  struct InvalidInput {
    std::string message;
  };
  struct UnsupportedFeature {
    std::string message;
  };
  using Variant = std::variant<InvalidInput, UnsupportedFeature, OrchestratorError, GpuSysError>;

  static PyBoundaryError invalid_input(std::string message) {
    return PyBoundaryError(InvalidInput{std::move(message)});
  }
  static PyBoundaryError unsupported_feature(std::string message) {
    return PyBoundaryError(UnsupportedFeature{std::move(message)});
  }

  // Implicit so that lower layers' errors propagate with the early-return helpers.
  PyBoundaryError(OrchestratorError error) : value_(error) {}       // NOLINT
  PyBoundaryError(GpuSysError error) : value_(std::move(error)) {}  // NOLINT

  const Variant& value() const noexcept { return value_; }
  std::string display() const;

 private:
  explicit PyBoundaryError(Variant value) : value_(std::move(value)) {}
  Variant value_;
};

}  // namespace korvex
