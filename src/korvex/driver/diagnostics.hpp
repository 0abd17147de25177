#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "korvex/cpu/result_table.hpp"
#include "korvex/driver/report.hpp"
#include "korvex/types/boundary_error.hpp"

namespace korvex::driver {

struct ContinuousRunState;

// The diagnostics of the last table a run produced, keyed by its combinations, so that a
// re-executed run with the same candidates does not compute them again.
struct InteractionDiagnosticsCache {
  std::vector<uint32_t> combos;  // rows x arity combination words, padding included
  std::optional<std::vector<InteractionDiagnostic>> diagnostics;  // absent: unavailable
  uint64_t rows = 0;
  uint32_t arity = 0;
};

// One diagnostic per table row from the backend holding the matrix, or the cached ones when
// the table has the same rows, arity and combinations. Absent when the backend cannot
// produce them.
std::expected<std::optional<std::vector<InteractionDiagnostic>>, PyBoundaryError>
collect_interaction_diagnostics(ContinuousRunState& state,
                                const cpu::PrecisionOwnedResultTable& table);

}  // namespace korvex::driver
