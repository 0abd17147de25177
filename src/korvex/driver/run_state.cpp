/*
 * Builds and runs the state of a continuous analysis. Building rejects Metal at any precision
 * other than fp32 and checks a GPU device budget when one is set. It then creates the resident
 * backend, which consumes the input on Core and only reads it on GPU, and prepares direct or
 * screened plans. Once the plans are known, a GPU run may also keep a host matrix. Execution takes
 * the empty, screened or complete path, then gathers diagnostics and significance into a report,
 * leaving the state intact for a later run. The one-shot entry chains the shape check, the build
 * and one execution.
 */
#include "korvex/driver/run_state.hpp"

#include <string>
#include <utility>

#include "korvex/driver/significance.hpp"
#include "korvex/gpu/backend.hpp"
#include "korvex/types/result.hpp"

namespace korvex::driver {

namespace {

// The payload named by the kind's variable, with the input uploaded into a matrix of the run's
// profile. A failure releases what was built, the matrix first.
std::expected<CompiledContinuousBackend, PyBoundaryError> load_gpu_backend(
    const EngineConfig& config, const OwnedNumericInput& input, uint64_t rows, uint32_t cols) {
  // The backend kind's numeric value selects the payload, and `device_id` selects the device.
  KORVEX_ASSIGN_OR_RETURN(
      gpu::GpuBackend backend,
      gpu::load_from_env(static_cast<uint32_t>(config.backend_kind), config.device_id));
  KORVEX_ASSIGN_OR_RETURN(gpu::OwnedGpuMatrix matrix,
                          gpu::alloc_matrix_for_profile(backend, config.precision, rows, cols));
  KORVEX_TRY(upload_precision_matrix(matrix, input));
  return gpu_continuous_backend(config.backend_kind,
                                GpuContinuousBackend{std::move(backend), std::move(matrix)});
}

// The resident backend of the configured kind. Core takes the input over; a GPU upload only
// reads it, so a GPU run can keep it for its host matrix.
std::expected<CompiledContinuousBackend, PyBoundaryError> build_backend(const EngineConfig& config,
                                                                        OwnedNumericInput& input,
                                                                        uint64_t rows,
                                                                        uint32_t cols) {
  // On Core the input is moved out here, so the caller's `input` is left moved-from. The GPU kinds
  // leave it untouched.
  switch (config.backend_kind) {
    case BackendKind::Core: {
      KORVEX_ASSIGN_OR_RETURN(
          cpu::CpuPrecisionMatrix matrix,
          cpu_matrix_from_input(config.precision, rows, cols, std::move(input)));
      return CompiledContinuousBackend(CoreContinuousBackend{std::move(matrix)});
    }
    case BackendKind::Cuda:
    case BackendKind::Rocm:
    case BackendKind::Metal:
      return load_gpu_backend(config, input, rows, cols);
  }
  // Reached only for a `backend_kind` value outside the four listed enumerators.
  return std::unexpected(PyBoundaryError::unsupported_feature(
      "continuous v1 execution currently supports CPU, explicit CUDA, ROCm, and Metal"));
}

std::expected<cpu::PrecisionOwnedResultTable, PyBoundaryError> execute_plans(
    ContinuousRunState& state, PrecisionProfile precision) {
  // An empty run never touches the backend. It yields a zero-row table with the state's arity and
  // metric width, which covers preparation's n == 0 case where neither plan is set.
  if (state.total_rows == 0) {
    return cpu::make_precision_result_table(precision, 0, state.max_arity, state.metric_count);
  }
  // When significance is requested both plans are set, so the screened path produces the table and
  // the complete plan serves only significance.
  if (state.screened) {
    return combine_screened_results(state.backend, *state.screened, state.total_rows,
                                    state.max_arity, state.metric_count);
  }
  // Direct runs set only `complete_plan`, so reaching here without one means no plans were
  // installed.
  if (!state.complete_plan) {
    return std::unexpected(PyBoundaryError::invalid_input("direct continuous plan is missing"));
  }
  return execute_prepared_continuous(state.backend, *state.complete_plan);
}

}  // namespace

// The backend and `host_significance_matrix` are kept; only the plans, their shape and the
// diagnostics cache change.
void ContinuousRunState::replace_plans(PreparedContinuousRun run) {
  complete_plan = std::move(run.complete_plan);
  screened = std::move(run.screened);
  interaction_diagnostics_cache.reset();
  total_rows = run.total_rows;
  max_arity = run.max_arity;
  metric_count = run.metric_count;
}

std::expected<const PreparedContinuousExecution*, PyBoundaryError>
ContinuousRunState::complete_family() const {
  if (!complete_plan) {
    return std::unexpected(PyBoundaryError::invalid_input(
        "continuous significance protocol is missing its complete family"));
  }
  // The pointer aims into this state's optional and stays valid until `replace_plans` or
  // destruction.
  return &*complete_plan;
}

std::expected<ContinuousRunState, PyBoundaryError> build_continuous_state(
    const EngineConfig& config, OwnedNumericInput input, uint64_t rows, uint32_t cols) {
  // Rejected before any backend or plan is built, so nothing needs releasing.
  if (config.backend_kind == BackendKind::Metal && config.precision != PrecisionProfile::Fp32) {
    return std::unexpected(PyBoundaryError::unsupported_feature(
        "Metal supports precision=\"fp32\" only; use backend=\"auto\" or backend=\"core\" for "
        "mixed/fp64"));
  }
  // A zero `vram_budget_mb` skips the pre-build budget check entirely.
  if (is_gpu_kind(config.backend_kind) && config.vram_budget_mb != 0) {
    KORVEX_TRY(check_gpu_plan_budget(config, rows, cols));
  }
  // `input` is passed by lvalue. On GPU it survives the upload and can still be moved into the
  // host matrix below.
  KORVEX_ASSIGN_OR_RETURN(CompiledContinuousBackend backend,
                          build_backend(config, input, rows, cols));
  KORVEX_ASSIGN_OR_RETURN(PreparedContinuousRun run,
                          prepare_screened_continuous_execution(config, rows, cols, backend));
  // The plans start empty. `replace_plans` installs them together with total_rows, max_arity and
  // metric_count from the prepared run.
  ContinuousRunState state{.host_significance_matrix = std::nullopt,
                           .interaction_diagnostics_cache = std::nullopt,
                           .complete_plan = std::nullopt,
                           .screened = std::nullopt,
                           .backend = std::move(backend)};
  state.replace_plans(std::move(run));
  // Which significance route the run takes is known only once its plans are.
  if (is_gpu_kind(config.backend_kind) && gpu_run_needs_host_matrix(config, state)) {
    // This is the first and only move of `input` on GPU paths; Core has already consumed it in
    // `build_backend`.
    KORVEX_ASSIGN_OR_RETURN(state.host_significance_matrix,
                            cpu_matrix_from_input(config.precision, rows, cols, std::move(input)));
  }
  return state;
}

std::expected<ContinuousReportRecord, PyBoundaryError> execute_continuous_state(
    ContinuousRunState& state, const EngineConfig& config, uint64_t rows, uint32_t cols,
    std::span<const uint32_t> metric_ids, uint32_t significance_top_n,
    SignificanceAccounting& accounting) {
  // The reset happens before any step, so a failure before significance runs leaves the accounting
  // zeroed rather than stale.
  accounting = SignificanceAccounting{};
  KORVEX_ASSIGN_OR_RETURN(cpu::PrecisionOwnedResultTable table,
                          execute_plans(state, config.precision));
  auto diagnostics = collect_interaction_diagnostics(state, table);
  // The diagnostics are checked by hand so that the error is moved out without first unwrapping
  // the value.
  if (!diagnostics) return std::unexpected(std::move(diagnostics).error());
  KORVEX_ASSIGN_OR_RETURN(std::vector<SignificanceEntry> significance,
                          compute_continuous_significance(config, metric_ids, significance_top_n,
                                                          accounting, state, table));
  // Bit 0 of the table flags is reported as `graph_replayed`.
  const uint32_t flags = cpu::result_table_view(table).flags;
  return ContinuousReportRecord{
      .metric_ids = {metric_ids.begin(), metric_ids.end()},
      .significance = std::move(significance),
      .interaction_diagnostics = *std::move(diagnostics),
      .table = std::move(table),
      .rows = rows,
      .precision = config.precision,
      .cols = cols,
      .max_arity = state.max_arity,
      .backend_kind = backend_kind(state.backend),
      .graph_replayed = (flags & 1u) != 0,
      .mi_accumulates_f64 = resident_profile(state.backend) != PrecisionProfile::Fp32,
  };
}

std::expected<ContinuousRunState, PyBoundaryError> build_checked_continuous_state(
    const EngineConfig& config, OwnedNumericInput input, uint64_t rows, uint32_t cols) {
  // The shape is validated before any backend, upload or plan is built.
  KORVEX_TRY(validate_shape(rows, cols, input.feature_count(), input.target_count()));
  return build_continuous_state(config, std::move(input), rows, cols);
}

std::expected<ContinuousReportRecord, PyBoundaryError> analyze_continuous_input_once(
    EngineConfig config, OwnedNumericInput input, uint64_t rows, uint32_t cols) {
  KORVEX_ASSIGN_OR_RETURN(ContinuousRunState state,
                          build_checked_continuous_state(config, std::move(input), rows, cols));
  SignificanceAccounting accounting;
  // `metric_ids` views the by-value config's vector, which lives for the whole call.
  return execute_continuous_state(state, config, rows, cols, config.metric_ids,
                                  config.significance_top_n, accounting);
}

}  // namespace korvex::driver
