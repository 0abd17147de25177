#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "korvex/cpu/diagnostics.hpp"
#include "korvex/cpu/matrix.hpp"
#include "korvex/cpu/result_table.hpp"
#include "korvex/types/vocabulary.hpp"

namespace korvex::driver {

// Significance of one ranked candidate: one value per metric of the run, in the width of
// the run's result table (32-bit for fp32, 64-bit otherwise).
struct SignificanceEntry {
  cpu::CpuPrecisionValues pvalues;  // permutation p-values
  cpu::CpuPrecisionValues means;    // bootstrap means
  cpu::CpuPrecisionValues stds;     // bootstrap population standard deviations
  uint64_t row = 0;                 // the candidate's row in the result table
};

// One per result row, in row order: rows of the data whose centred interaction product is
// not finite, and the backend's flag (the CPU sets it for non-finite inputs).
using InteractionDiagnostic = cpu::InteractionDiagnostic;

// Everything one analysis produces; the Python report class owns one and never changes it.
struct ContinuousReportRecord {
  std::vector<uint32_t> metric_ids;
  std::vector<SignificanceEntry> significance;  // empty when significance did not run
  // Absent when the backend could not produce diagnostics.
  std::optional<std::vector<InteractionDiagnostic>> interaction_diagnostics;
  cpu::PrecisionOwnedResultTable table;  // fp32 table for fp32, f64 table otherwise
  uint64_t rows = 0;                     // rows of the analysed matrix
  PrecisionProfile precision = PrecisionProfile::Mixed;
  uint32_t cols = 0;
  uint32_t max_arity = 0;
  BackendKind backend_kind = BackendKind::Core;
  bool graph_replayed = false;      // bit 0 of the flags the backend left in the table
  bool mi_accumulates_f64 = false;  // the resident matrix profile is not fp32
};

}  // namespace korvex::driver
