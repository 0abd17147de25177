#include <limits>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "korvex/cpu/significance/decision_path_family.hpp"
#include "korvex/driver/families/decision_path.hpp"
#include "korvex/driver/significance.hpp"
#include "korvex/types/result.hpp"

namespace korvex::driver {

std::expected<void, PyBoundaryError> PrecisionDecisionPathCompiledState::apply_significance(
    const EngineConfig& current, ContinuousReportRecord& report) const {
  if ((config.permutation_tests == 0 && config.num_repeats < 2) ||
      cpu::result_table_view(report.table).row_count == 0) {
    report.significance.clear();
    return {};
  }
  KORVEX_ASSIGN_OR_RETURN(
      const std::vector<MetricKernel> lanes,
      significance_lanes(report.metric_ids, "unknown metric id for decision-path significance"));
  KORVEX_ASSIGN_OR_RETURN(
      const SelectedCandidates selected,
      select_significance_candidates(report.table, report.metric_ids, config.significance_top_n,
                                     "decision-path significance combo row is out of range"));

  // Counts and settings are the state's; the seed and the backend follow the current run.
  cpu::SignificanceRequest request = significance_request(config);
  request.seed = current.seed_value;
  request.backend_kind = static_cast<uint32_t>(current.backend_kind);
  const cpu::ExpandedDecisionPathRequest family{
      .sources = sources,
      .seed_words = config.effective_planning_seed_words(),
      .settings = settings,
      .limit = config.max_combinations_per_k,
      // Past u32 it cannot lie inside the columns, which the engine refuses.
      .candidate_prefix = static_cast<uint32_t>(
          std::min<uint64_t>(candidate_prefix, std::numeric_limits<uint32_t>::max())),
      .arity = config.max_comb_size,
      .top = config.top_features_for_higher_k};
  const auto evaluate = [&](const cpu::SignificanceRequest& asked) {
    return std::visit(
        [&](const auto& values) {
          return cpu::evaluate_precision_expanded_decision_path_family(
              config.precision, cpu::PrecisionValuesView(std::span(values.features)),
              cpu::PrecisionValuesView(std::span(values.target)), values.target.size(), cols, paths,
              selected.combos, selected.observed, selected.candidate_ids, lanes, asked, family);
        },
        input.values);
  };

  std::expected<std::vector<cpu::PrecisionCandidateSignificance>, OrchestratorError> results;
  switch (current.backend_kind) {
    case BackendKind::Core:
      results = evaluate(request);
      break;
    case BackendKind::Cuda:
    case BackendKind::Rocm:
    case BackendKind::Metal: {
      // The CPU gives the stability columns; the p-values need the device route.
      cpu::SignificanceRequest stability = request;
      stability.permutations = 0;
      results = evaluate(stability);
      if (results && request.permutations != 0) {
        return std::unexpected(PyBoundaryError::unsupported_feature(
            std::string(kGpuPermutationSignificanceUnavailable)));
      }
      break;
    }
    default:
      return std::unexpected(PyBoundaryError::unsupported_feature(
          "decision-path significance requires Core, CUDA, ROCm, or Metal"));
  }
  if (!results) return std::unexpected(results.error());
  KORVEX_ASSIGN_OR_RETURN(
      std::vector<SignificanceEntry> entries,
      significance_entries(*std::move(results), selected,
                           "decision-path significance candidate identity changed"));
  report.significance = std::move(entries);
  return {};
}

}  // namespace korvex::driver
