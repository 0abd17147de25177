/*
 * Wraps a compiled continuous run state with the settings needed to run it again, so one compiled
 * input can be analysed repeatedly and updated in place. analyze executes the stored state, and
 * replace_target and reseed re-plan it through install_plans. An artifact of the DecisionPath kind
 * instead rebuilds itself from decision_path_state's input and replaces the whole object through
 * apply_decision_path_rebuild. settle passes each result through unchanged, except that a failure
 * on a GPU backend closes the artifact. compile_continuous_input builds a fresh artifact of the
 * plain kind.
 */
#include "korvex/driver/artifact.hpp"

#include <utility>

#include "korvex/driver/backend.hpp"
#include "korvex/driver/families/decision_path.hpp"
#include "korvex/driver/screened.hpp"
#include "korvex/types/result.hpp"

namespace korvex::driver {

// False after close() has reset the state, and also while no complete plan exists.
bool CompiledContinuousArtifact::graph_requested() const noexcept {
  return state && state->complete_plan && state->complete_plan->graph_requested;
}

// On an error with a GPU backend, close() drops every piece of state, so a failed device state is
// never run again. Success, and CPU failures, leave the artifact as it is.
template <typename T>
std::expected<T, PyBoundaryError> CompiledContinuousArtifact::settle(
    std::expected<T, PyBoundaryError> result) noexcept {
  if (!result && is_gpu_kind(config.backend_kind)) close();
  return result;
}

std::expected<ContinuousReportRecord, PyBoundaryError> CompiledContinuousArtifact::analyze() {
  if (!is_open()) {
    return std::unexpected(PyBoundaryError::invalid_input("compiled artifact is closed"));
  }
  // A copy, so the overrides below apply to this run only and the stored config keeps its repeats
  // and permutation tests.
  EngineConfig run_config = config;
  if (kind == ArtifactKind::DecisionPath) {
    // The family's own significance replaces the plain one over the expanded matrix.
    run_config.num_repeats = 1;
    run_config.permutation_tests = 0;
  }
  // The lambda is called at once, so an early return from either macro still passes through
  // settle.
  return settle([&]() -> std::expected<ContinuousReportRecord, PyBoundaryError> {
    KORVEX_ASSIGN_OR_RETURN(ContinuousReportRecord record,
                            execute_continuous_state(*state, run_config, rows, cols, metric_ids,
                                                     significance_top_n, accounting));
    if (kind == ArtifactKind::DecisionPath) {
      // Gets the stored config, not run_config, so the family's significance sees the original
      // repeat and permutation settings.
      KORVEX_TRY(decision_path_state->apply_significance(config, record));
    }
    return record;
  }());
}

std::expected<void, PyBoundaryError> CompiledContinuousArtifact::install_plans(
    const EngineConfig& planning) {
  // max_arity and the plans change only once preparation succeeds, and on failure the macro
  // returns before touching them.
  KORVEX_ASSIGN_OR_RETURN(PreparedContinuousRun run, prepare_screened_continuous_execution(
                                                         planning, rows, cols, state->backend));
  max_arity = run.max_arity;
  state->replace_plans(std::move(run));
  return {};
}

std::expected<void, PyBoundaryError> CompiledContinuousArtifact::rebuild_decision_paths(
    const EngineConfig& planning, OwnedNumericInput input) {
  KORVEX_ASSIGN_OR_RETURN(DecisionPathRebuild rebuilt,
                          decision_path_state->rebuild(planning, std::move(input)));
  return apply_decision_path_rebuild(std::move(rebuilt));
}

std::expected<void, PyBoundaryError> CompiledContinuousArtifact::replace_target(
    const cpu::CpuPrecisionValues& target) {
  // An Fp64 artifact accepts only an f64 target, and every other precision accepts only f32.
  if (kind == ArtifactKind::DecisionPath) {
    const bool wide = config.precision == PrecisionProfile::Fp64;
    if (target.is_f64() != wide) {
      return std::unexpected(PyBoundaryError::invalid_input(
          wide ? "fp64 decision-path artifact requires an f64 target update"
               : "fp32/mixed decision-path artifact requires an f32 target update"));
    }
    // Edits a copy, so the stored input stays as it was until the rebuild succeeds and replaces
    // the whole artifact.
    OwnedNumericInput input = decision_path_state->input;
    std::visit(
        [&]<typename T>(NumericValues<T>& values) {
          values.target = std::get<std::vector<T>>(target.values());
        },
        input.values);
    // Not wrapped in settle: a failed rebuild leaves the artifact open.
    return rebuild_decision_paths(config, std::move(input));
  }
  return settle([&]() -> std::expected<void, PyBoundaryError> {
    KORVEX_TRY(replace_resident_target(state->backend, target));
    // When present, the host significance matrix gets the same target as the resident data, so
    // significance agrees with the main run.
    if (state->host_significance_matrix) {
      KORVEX_TRY(replace_cpu_matrix_target(*state->host_significance_matrix, target));
    }
    return install_plans(config);
  }());
}

std::expected<void, PyBoundaryError> CompiledContinuousArtifact::reseed(
    const PythonIntegerSeed& seed) {
  // Stored as config only after re-planning succeeds. A CPU failure keeps the old seed in effect.
  EngineConfig reseeded = config;
  reseeded.planning_seed_words = seed.words;
  reseeded.seed_value = seed.value;
  if (kind == ArtifactKind::DecisionPath) {
    // The rebuilt artifact brings its own config when apply_decision_path_rebuild assigns it over
    // this one.
    return rebuild_decision_paths(reseeded, decision_path_state->input);
  }
  KORVEX_TRY(settle(install_plans(reseeded)));
  config = std::move(reseeded);
  return {};
}

// The kind goes back to Continuous, so no later call takes a decision-path branch with a null
// decision_path_state.
void CompiledContinuousArtifact::close() noexcept {
  state.reset();
  decision_path_state.reset();
  kind = ArtifactKind::Continuous;
  closed = true;
}

std::expected<void, PyBoundaryError> CompiledContinuousArtifact::apply_decision_path_rebuild(
    DecisionPathRebuild rebuilt) {
  // Read before any move, because rebuilt.state is moved into decision_path_state below.
  const uint64_t prefix = rebuilt.state.candidate_prefix;
  KORVEX_ASSIGN_OR_RETURN(
      std::vector<DecisionPathResultParams> params,
      decision_path_result_params(rebuilt.state.config.precision, prefix, rebuilt.paths));
  *this = std::move(rebuilt.artifact);
  // Set after the whole-object assignment, which would otherwise overwrite these decision-path
  // fields.
  kind = ArtifactKind::DecisionPath;
  decision_paths = std::move(params);
  feature_names = std::move(rebuilt.names);
  generated_feature_start = static_cast<uint32_t>(prefix);
  decision_path_state =
      std::make_shared<const PrecisionDecisionPathCompiledState>(std::move(rebuilt.state));
  return {};
}

// metric_ids and significance_top_n are copied out of config before config is moved into the
// artifact last.
std::expected<CompiledContinuousArtifact, PyBoundaryError> compile_continuous_input(
    EngineConfig config, OwnedNumericInput input, uint64_t rows, uint32_t cols) {
  KORVEX_ASSIGN_OR_RETURN(ContinuousRunState state,
                          build_checked_continuous_state(config, std::move(input), rows, cols));
  CompiledContinuousArtifact artifact;
  // Read before state is moved into the artifact.
  artifact.max_arity = state.max_arity;
  artifact.state = std::move(state);
  artifact.metric_ids = config.metric_ids;
  artifact.significance_top_n = config.significance_top_n;
  artifact.rows = rows;
  artifact.cols = cols;
  artifact.config = std::move(config);
  return artifact;
}

}  // namespace korvex::driver
