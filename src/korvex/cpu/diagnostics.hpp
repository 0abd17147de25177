#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "korvex/cpu/matrix.hpp"
#include "korvex/types/errors.hpp"

namespace korvex::cpu {

// How a candidate's interaction column behaves in the resident arithmetic.
struct InteractionDiagnostic {
  uint64_t overflow_rows = 0;     // rows whose centred product is not finite
  bool non_finite_input = false;  // the target or one of the candidate's columns is non-finite

  friend bool operator==(const InteractionDiagnostic&, const InteractionDiagnostic&) = default;
};

// One diagnostic per combination of `combos`, max_arity words each, padded with kComboPad.
// T is the width of the resident storage: float for fp32 and mixed, double for fp64.
template <typename T>
std::expected<std::vector<InteractionDiagnostic>, OrchestratorError>
interaction_diagnostics_precision(const CpuPrecisionMatrix& matrix,
                                  std::span<const uint32_t> combos, uint32_t max_arity);

// The same in the matrix's own storage width.
std::expected<std::vector<InteractionDiagnostic>, OrchestratorError>
interaction_diagnostics_for_matrix(const CpuPrecisionMatrix& matrix,
                                   std::span<const uint32_t> combos, uint32_t max_arity);

}  // namespace korvex::cpu
