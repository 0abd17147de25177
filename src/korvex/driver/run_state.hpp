#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "korvex/cpu/matrix.hpp"
#include "korvex/driver/backend.hpp"
#include "korvex/driver/diagnostics.hpp"
#include "korvex/driver/report.hpp"
#include "korvex/driver/screened.hpp"
#include "korvex/plan/config.hpp"
#include "korvex/types/boundary_error.hpp"
#include "korvex/types/numeric_input.hpp"

namespace korvex::driver {

// What the last significance evaluation of a run cost; every execution resets it.
struct SignificanceAccounting {
  uint64_t null_evaluations = 0;  // null family size x permutations, saturating
  uint64_t null_family_size = 0;  // descriptors of the complete plan, saturating
  uint64_t selected_rows = 0;     // candidates that received significance

  friend bool operator==(const SignificanceAccounting&, const SignificanceAccounting&) = default;
};

// Everything that stays alive across one analysis, or for the life of a compiled artifact,
// which executes it again and again. Members are declared so that destruction releases the
// backend first, then the plans, the diagnostics cache and the host significance matrix.
struct ContinuousRunState {
  std::optional<cpu::CpuPrecisionMatrix> host_significance_matrix;  // GPU runs only
  std::optional<InteractionDiagnosticsCache> interaction_diagnostics_cache;
  std::optional<PreparedContinuousExecution> complete_plan;
  std::optional<ScreenedContinuousExecution> screened;
  CompiledContinuousBackend backend;
  uint64_t total_rows = 0;
  uint32_t max_arity = 1;
  uint32_t metric_count = 0;

  // Installs newly prepared plans (after a reseed or a new target); the diagnostics of the
  // old candidates no longer apply.
  void replace_plans(PreparedContinuousRun run);
  // The plan of the whole candidate family, which significance evaluates.
  std::expected<const PreparedContinuousExecution*, PyBoundaryError> complete_family() const;
};

// Builds the resident backend and prepares the plans; the input is consumed. GPU runs are
// checked against their device budget before any payload is touched.
std::expected<ContinuousRunState, PyBoundaryError> build_continuous_state(
    const EngineConfig& config, OwnedNumericInput input, uint64_t rows, uint32_t cols);

// The shape check of a decoded input, then build_continuous_state.
std::expected<ContinuousRunState, PyBoundaryError> build_checked_continuous_state(
    const EngineConfig& config, OwnedNumericInput input, uint64_t rows, uint32_t cols);

// Executes a built state into a report. The state keeps its plans and caches, so it can be
// executed again; `accounting` is reset first and left as significance sets it.
std::expected<ContinuousReportRecord, PyBoundaryError> execute_continuous_state(
    ContinuousRunState& state, const EngineConfig& config, uint64_t rows, uint32_t cols,
    std::span<const uint32_t> metric_ids, uint32_t significance_top_n,
    SignificanceAccounting& accounting);

// One analysis: shape check, build, execute; the state is dropped on every path.
std::expected<ContinuousReportRecord, PyBoundaryError> analyze_continuous_input_once(
    EngineConfig config, OwnedNumericInput input, uint64_t rows, uint32_t cols);

}  // namespace korvex::driver
