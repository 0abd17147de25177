#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvex/cpu/matrix.hpp"
#include "korvex/driver/decision_path_params.hpp"
#include "korvex/driver/report.hpp"
#include "korvex/driver/run_state.hpp"
#include "korvex/plan/config.hpp"
#include "korvex/plan/python_random.hpp"
#include "korvex/types/boundary_error.hpp"
#include "korvex/types/numeric_input.hpp"

namespace korvex::driver {

struct PrecisionDecisionPathCompiledState;
struct DecisionPathRebuild;

// A plain artifact searches the matrix it was compiled from; a decision-path artifact searches
// one expanded with generated path columns, which it rebuilds when the target or seed changes.
enum class ArtifactKind : uint8_t { Continuous, DecisionPath };

// One analysis kept resident: the run state with its uploaded matrix and prepared plans,
// executed again by every analysis, re-planned for a new target or seed without uploading the
// features again. A failure on a GPU backend drops the state (the device may be left in any
// condition); on Core the state survives every failure.
struct CompiledContinuousArtifact {
  ArtifactKind kind = ArtifactKind::Continuous;
  std::optional<ContinuousRunState> state;  // gone once closed
  EngineConfig config;
  std::vector<uint32_t> metric_ids;
  std::vector<DecisionPathResultParams> decision_paths;  // copied into every report
  std::vector<std::string> feature_names;                // set by the generated families
  std::optional<uint32_t> generated_feature_start;       // decision-path artifacts only
  // What a decision-path artifact rediscovers its paths from; shared, never changed.
  std::shared_ptr<const PrecisionDecisionPathCompiledState> decision_path_state;
  uint64_t rows = 0;
  uint32_t cols = 0;
  uint32_t max_arity = 1;
  SignificanceAccounting accounting;  // left by the most recent analysis
  uint32_t significance_top_n = 0;
  bool closed = false;

  bool is_open() const noexcept { return !closed && state.has_value(); }
  // The artifact holds a complete plan prepared with graph capture requested.
  bool graph_requested() const noexcept;

  // Executes the resident run into a new report record; a decision-path artifact's report gets
  // the family's significance.
  std::expected<ContinuousReportRecord, PyBoundaryError> analyze();
  // Puts `target` (one value per row, at the width of the resident matrix's input) in place of
  // the resident one and re-plans: the screened higher orders follow the unary strengths under
  // the new target. The artifact must be open. After a failed re-plan on Core the matrix holds
  // the new target under the old plans. A decision-path artifact rediscovers its paths on the
  // new target instead, and changes only when that succeeds.
  std::expected<void, PyBoundaryError> replace_target(const cpu::CpuPrecisionValues& target);
  // Re-plans under a new seed (a decision-path artifact rediscovers its paths); the
  // configuration takes the seed only when that succeeds. The artifact must be open.
  std::expected<void, PyBoundaryError> reseed(const PythonIntegerSeed& seed);
  // Drops the state (matrix, payload, plans, caches) and any decision-path state; idempotent.
  void close() noexcept;
  // A rebuilt decision-path artifact takes this one's place: configuration, shape, plans,
  // state, names, the parameters of the new paths and the new compiled state. Nothing changes
  // when the parameters cannot be derived.
  std::expected<void, PyBoundaryError> apply_decision_path_rebuild(DecisionPathRebuild rebuilt);

 private:
  // The failure rule of every operation: a GPU backend loses its state and the artifact closes.
  template <typename T>
  std::expected<T, PyBoundaryError> settle(std::expected<T, PyBoundaryError> result) noexcept;
  std::expected<void, PyBoundaryError> install_plans(const EngineConfig& planning);
  // Rediscovers the paths for `input` under `planning`'s seed and takes the rebuild's place.
  std::expected<void, PyBoundaryError> rebuild_decision_paths(const EngineConfig& planning,
                                                              OwnedNumericInput input);
};

// Shape check, run state, assembly: an open plain artifact with zeroed counters.
std::expected<CompiledContinuousArtifact, PyBoundaryError> compile_continuous_input(
    EngineConfig config, OwnedNumericInput input, uint64_t rows, uint32_t cols);

}  // namespace korvex::driver
