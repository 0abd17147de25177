#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "korvex/cpu/decision_path.hpp"
#include "korvex/driver/artifact.hpp"
#include "korvex/driver/decision_path_params.hpp"
#include "korvex/driver/report.hpp"
#include "korvex/plan/config.hpp"
#include "korvex/types/boundary_error.hpp"
#include "korvex/types/numeric_input.hpp"
#include "korvex/types/vocabulary.hpp"

namespace korvex::driver {

struct DecisionPathRebuild;

// What a decision-path artifact keeps so that it can rediscover its paths for a new target or
// seed, and what the family significance rediscovers them from under every permutation. Never
// changed in place: every rebuild makes a new one.
struct PrecisionDecisionPathCompiledState {
  OwnedNumericInput input;  // the decoded input: features, target, shape
  EngineConfig config;      // as parsed, its max_feature_candidate included
  std::vector<std::string> base_names;
  std::vector<uint32_t> sources;                  // strongest first
  std::vector<cpu::PrecisionDecisionPath> paths;  // node features in base numbering
  uint64_t candidate_prefix = 0;                  // E
  cpu::DecisionPathSettings settings;
  uint32_t cols = 0;
  uint32_t source_count = 0;  // decision_path_top_k_features

  // A new artifact, names, paths and state for `input` (this state's input with a new target,
  // or a copy of it) under `config`'s seed and graph request.
  std::expected<DecisionPathRebuild, PyBoundaryError> rebuild(const EngineConfig& config,
                                                              OwnedNumericInput input) const;

  // Replaces the report's significance rows with the family's own: under every permutation the
  // paths are rediscovered on the shuffled target and the continuous family re-planned.
  std::expected<void, PyBoundaryError> apply_significance(const EngineConfig& config,
                                                          ContinuousReportRecord& report) const;

  // The family's p-values on a GPU: each permutation's paths are rediscovered on the host, the
  // expanded matrix is uploaded into a run of its own and the family maxima come from ranked
  // executions. One row of lanes.size() p-values per observed row.
  std::expected<std::vector<cpu::CpuPrecisionValues>, PyBoundaryError> device_permutation_pvalues(
      const EngineConfig& config, std::span<const cpu::CpuPrecisionValues> observed,
      std::span<const MetricKernel> lanes) const;
};

struct DecisionPathRebuild {
  CompiledContinuousArtifact artifact;
  std::vector<std::string> names;
  std::vector<cpu::PrecisionDecisionPath> paths;
  PrecisionDecisionPathCompiledState state;
};

// Discovery on the `sources` columns of the input's first E columns, against its target; node
// features come back in base-feature numbering.
std::expected<std::vector<cpu::PrecisionDecisionPath>, PyBoundaryError>
discover_decision_paths_precision(PrecisionProfile profile, const OwnedNumericInput& input,
                                  uint64_t rows, uint32_t cols, uint64_t candidate_prefix,
                                  std::span<const uint32_t> sources,
                                  const cpu::DecisionPathSettings& settings);

// rows x (E + paths), row-major: each row's first E values, then one membership per path.
std::expected<OwnedNumericInput, PyBoundaryError> materialize_decision_path_expansion_precision(
    PrecisionProfile profile, const OwnedNumericInput& input, uint64_t rows, uint32_t cols,
    uint64_t candidate_prefix, std::span<const cpu::PrecisionDecisionPath> paths);

// "path[x<=2.5000 & y>0.1000]"; a feature past the given names is called "f".
std::string precision_path_label(std::span<const std::string> base_names,
                                 const cpu::PrecisionDecisionPath& path);

// The public parameters of each path, path i as column E + i.
std::expected<std::vector<DecisionPathResultParams>, PyBoundaryError> decision_path_result_params(
    PrecisionProfile profile, uint64_t candidate_prefix,
    std::span<const cpu::PrecisionDecisionPath> paths);

// The first min(E, base names) base names, then one unique label per path.
std::vector<std::string> decision_path_column_names(
    std::span<const std::string> base_names, uint64_t candidate_prefix,
    std::span<const cpu::PrecisionDecisionPath> paths);

// One analysis of the family: without a candidate prefix the unchanged input with its ordinary
// significance; otherwise the expanded matrix with the family's own.
struct DecisionPathAnalysis {
  ContinuousReportRecord record;
  std::vector<DecisionPathResultParams> params;
  std::vector<std::string> names;
};
std::expected<DecisionPathAnalysis, PyBoundaryError> analyze_decision_path_input(
    EngineConfig config, OwnedNumericInput input, uint64_t rows, uint32_t cols,
    std::vector<std::string> base_names, const cpu::DecisionPathSettings& settings,
    uint32_t source_count);

// The family compiled: a decision-path artifact over the expanded matrix, or a plain one over
// the unchanged input without a candidate prefix.
struct DecisionPathCompiled {
  CompiledContinuousArtifact artifact;
  std::vector<std::string> names;
};
std::expected<DecisionPathCompiled, PyBoundaryError> compile_decision_path_input(
    EngineConfig config, OwnedNumericInput input, uint64_t rows, uint32_t cols,
    std::vector<std::string> base_names, const cpu::DecisionPathSettings& settings,
    uint32_t source_count);

}  // namespace korvex::driver
