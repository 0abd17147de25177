/*
 * Formats a boundary error for display, prefixing each variant's text with its category.
 */
#include "korvex/types/boundary_error.hpp"

namespace korvex {

std::string PyBoundaryError::display() const {
  if (const auto* e = std::get_if<InvalidInput>(&value_)) {
    return "invalid v1 boundary input: " + e->message;
  }
  if (const auto* e = std::get_if<UnsupportedFeature>(&value_)) {
    return "unsupported v1 feature: " + e->message;
  }
  if (const auto* e = std::get_if<OrchestratorError>(&value_)) {
    return "v1 orchestrator error: " + e->debug_string();
  }
  // The three checks above leave GpuSysError as the only remaining alternative.
  return "v1 GPU boundary error: " + std::get<GpuSysError>(value_).message();
}

}  // namespace korvex
