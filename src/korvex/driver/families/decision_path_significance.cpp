/*
 * Computes significance rows for the decision-path family, rediscovering the paths under each
 * permutation of the target so that the null distribution includes path discovery itself.
 * apply_significance returns no rows when neither permutations nor repeats are asked for, or when
 * the table is empty; otherwise it shortlists candidates and runs the CPU family evaluation. On
 * CUDA, ROCm or Metal that CPU run gives only the stability columns, and
 * device_permutation_pvalues supplies the p-values. For each permutation it installs the shuffled
 * target into a copy of the state's input, rediscovers the paths, materializes the expanded
 * matrix, builds a GPU run over it and tallies the per-lane maxima against every observed row.
 */
#include <algorithm>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "korvex/cpu/significance/decision_path_family.hpp"
#include "korvex/driver/backend.hpp"
#include "korvex/driver/families/decision_path.hpp"
#include "korvex/driver/run_state.hpp"
#include "korvex/driver/significance.hpp"
#include "korvex/types/interrupt.hpp"
#include "korvex/types/result.hpp"

namespace korvex::driver {

namespace {

std::unexpected<PyBoundaryError> invalid(std::string message) {
  return std::unexpected(PyBoundaryError::invalid_input(std::move(message)));
}

// One observed row at the profile's result width with one value per lane.
bool matches_profile(const cpu::CpuPrecisionValues& row, PrecisionProfile profile, size_t m) {
  // Results are f64 under every profile except Fp32, while target storage below is f64 only for
  // Fp64, so result width and storage width can differ.
  const bool wide = profile != PrecisionProfile::Fp32;
  return row.is_f64() == wide && row.size() == m;
}

constexpr std::string_view kTargetWidth =
    "precision permutation target storage dtype does not match the requested profile";

// Replaces the input's target with permutation k of `target`, which must have the storage
// width of `profile`.
std::expected<void, PyBoundaryError> install_permuted_target(OwnedNumericInput& input,
                                                             PrecisionProfile profile,
                                                             const cpu::CpuPrecisionValues& target,
                                                             uint64_t seed, uint32_t k) {
  // Storage width, not result width: only the Fp64 profile stores an f64 target.
  if (target.is_f64() != (profile == PrecisionProfile::Fp64)) {
    return std::unexpected(PyBoundaryError(OrchestratorError::invalid_plan(kTargetWidth)));
  }
  const cpu::CpuPrecisionValues permuted = permutation_target_precision(target, seed, k);
  return std::visit(
      [&]<typename T>(NumericValues<T>& values) -> std::expected<void, PyBoundaryError> {
        // The shuffled vector must hold the same element type as the input's storage, or the
        // target cannot be replaced.
        const auto* shuffled = std::get_if<std::vector<T>>(&permuted.values());
        if (shuffled == nullptr) {
          return std::unexpected(PyBoundaryError(OrchestratorError::invalid_plan(kTargetWidth)));
        }
        // Only the target is overwritten, so the features copied once by the caller stay the same
        // across every permutation.
        values.target = *shuffled;
        return {};
      },
      input.values);
}

}  // namespace

std::expected<std::vector<cpu::CpuPrecisionValues>, PyBoundaryError>
PrecisionDecisionPathCompiledState::device_permutation_pvalues(
    const EngineConfig& current, std::span<const cpu::CpuPrecisionValues> observed,
    std::span<const MetricKernel> lanes) const {
  const uint32_t permutations = current.permutation_tests;
  if (permutations == 0) {
    return invalid("decision-path device p-values require at least one permutation");
  }
  // The state's input and paths were built at the compiled precision, so a different current
  // precision would compare values of the wrong width.
  if (current.precision != config.precision) {
    return invalid("decision-path significance precision differs from the compiled artifact");
  }
  if (!is_gpu_kind(current.backend_kind)) {
    return invalid("decision-path device p-values require an explicit GPU backend");
  }
  const size_t m = lanes.size();
  for (const cpu::CpuPrecisionValues& row : observed) {
    // Every observed row needs exactly one value per lane, because the exceedance counts and the
    // p-value slices are cut m values at a time.
    if (!matches_profile(row, config.precision, m)) {
      return invalid("decision-path device significance oracle does not match its precision lane");
    }
  }
  EngineConfig family = current;
  // The default candidate limit makes every column of the expanded matrix (prefix plus paths)
  // searchable, not just the compiled limit.
  family.max_feature_candidate = EngineConfig{}.max_feature_candidate;
  family.graph_requested = false;
  // A permutation's run only ranks its family, so it needs no host copy for stability.
  family.num_repeats = 1;
  std::vector<uint32_t> metric_ids;
  metric_ids.reserve(m);
  // The ranked plan takes ids one above each MetricKernel value, kept in lane order alongside
  // maxima.
  for (const MetricKernel lane : lanes) metric_ids.push_back(static_cast<uint32_t>(lane) + 1);

  // The state's target at its storage width; the features are copied once and the target
  // replaced per permutation.
  const cpu::CpuPrecisionValues target = std::visit(
      [](const auto& values) { return cpu::CpuPrecisionValues(values.target); }, input.values);
  OwnedNumericInput permuted = input;
  const uint64_t rows = input.target_count();
  // Row-major by observed row: the count for observed row i and lane j sits at i * m + j, which is
  // the slice taken when the p-values are built.
  std::vector<uint32_t> counts(observed.size() * m, 0);
  std::vector<double> maxima(m);
  Interrupt* const interrupt = Interrupt::current();
  for (uint32_t k = 0; k < permutations; ++k) {
    if (interrupt_requested(interrupt)) return std::unexpected(OrchestratorError::interrupted());
    // The shuffle follows the current run's seed and the permutation index k, not the compiled
    // seed.
    KORVEX_TRY(install_permuted_target(permuted, config.precision, target, current.seed_value, k));
    KORVEX_ASSIGN_OR_RETURN(
        const std::vector<cpu::PrecisionDecisionPath> found,
        discover_decision_paths_precision(config.precision, permuted, rows, cols, candidate_prefix,
                                          sources, settings));
    KORVEX_ASSIGN_OR_RETURN(OwnedNumericInput expanded,
                            materialize_decision_path_expansion_precision(
                                config.precision, permuted, rows, cols, candidate_prefix, found));
    // The path count can change from one permutation to the next, so the width and the run are
    // rebuilt each time; for example E = 10 with 3 paths found gives 13 columns.
    const uint64_t width = candidate_prefix + uint64_t{found.size()};
    if (width > std::numeric_limits<uint32_t>::max()) {
      return invalid("decision-path null-family feature count exceeds u32");
    }
    if (!is_gpu_kind(current.backend_kind)) {
      return invalid("decision-path device maxT requires an explicit GPU backend");
    }
    // The run releases its device matrix when it leaves scope, on failure too.
    KORVEX_ASSIGN_OR_RETURN(
        ContinuousRunState run,
        build_continuous_state(family, std::move(expanded), rows, static_cast<uint32_t>(width)));
    const GpuContinuousBackend* gpu = gpu_resident(run.backend);
    if (gpu == nullptr) {
      return invalid("decision-path device maxT requires an explicit GPU backend");
    }
    KORVEX_TRY(require_device_ranking(gpu->backend));
    KORVEX_ASSIGN_OR_RETURN(const PreparedContinuousExecution* plan, run.complete_family());
    // Reset to minus infinity on every permutation, so each maximum is taken over that
    // permutation's family alone.
    std::fill(maxima.begin(), maxima.end(), -std::numeric_limits<double>::infinity());
    KORVEX_TRY(update_ranked_plan_maxima(run.backend, *plan, metric_ids, maxima));
    // Adds this permutation's exceedances to the running counts of every observed row.
    count_exceedances(observed, lanes, maxima, counts);
  }

  std::vector<cpu::CpuPrecisionValues> pvalues;
  pvalues.reserve(observed.size());
  // Each observed row's p-values come from its own m counts out of `permutations` draws.
  for (size_t i = 0; i < observed.size(); ++i) {
    pvalues.push_back(
        pvalues_from_counts(observed[i], std::span(counts).subspan(i * m, m), permutations));
  }
  return pvalues;
}

std::expected<void, PyBoundaryError> PrecisionDecisionPathCompiledState::apply_significance(
    const EngineConfig& current, ContinuousReportRecord& report) const {
  // The compiled config decides whether there is anything to compute: no permutations and fewer
  // than two repeats, or an empty result table, leaves the report with no significance rows.
  if ((config.permutation_tests == 0 && config.num_repeats < 2) ||
      cpu::result_table_view(report.table).row_count == 0) {
    report.significance.clear();
    return {};
  }
  KORVEX_ASSIGN_OR_RETURN(
      const std::vector<MetricKernel> lanes,
      significance_lanes(report.metric_ids, "unknown metric id for decision-path significance"));
  // The shortlist gives the combos, their observed values and their candidate ids, which are
  // checked again when the entries are built.
  KORVEX_ASSIGN_OR_RETURN(
      const SelectedCandidates selected,
      select_significance_candidates(report.table, report.metric_ids, config.significance_top_n,
                                     "decision-path significance combo row is out of range"));

  // Counts and settings are the state's; the seed and the backend follow the current run.
  cpu::SignificanceRequest request = significance_request(config);
  request.seed = current.seed_value;
  request.backend_kind = static_cast<uint32_t>(current.backend_kind);
  // Discovery inputs come from the compiled state (its sources, settings and planning seed), so a
  // rerun rediscovers paths the same way the compiled artifact found them.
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
  // The visit hands the features and target to the evaluator at their storage type; `asked` lets
  // the GPU route drop the permutations.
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
      // With no permutations, the CPU run computes only the stability columns.
      stability.permutations = 0;
      results = evaluate(stability);
      // The device route runs only when the CPU pass succeeded and permutations were asked for;
      // its rows overwrite the p-values of the CPU results in order.
      if (results && request.permutations != 0) {
        KORVEX_ASSIGN_OR_RETURN(std::vector<cpu::CpuPrecisionValues> pvalues,
                                device_permutation_pvalues(current, selected.observed, lanes));
        // One device p-value row is needed for each surfaced result, or the two sets could not be
        // paired by position.
        if (pvalues.size() != results->size()) {
          return invalid("decision-path device p-values differ from the surfaced shortlist");
        }
        for (size_t i = 0; i < pvalues.size(); ++i) {
          (*results)[i].pvalues = std::move(pvalues[i]);
        }
      }
      break;
    }
    default:
      return std::unexpected(PyBoundaryError::unsupported_feature(
          "decision-path significance requires Core, CUDA, ROCm, or Metal"));
  }
  // A CPU evaluation error is returned as is, before any entry is built.
  if (!results) return std::unexpected(results.error());
  KORVEX_ASSIGN_OR_RETURN(
      std::vector<SignificanceEntry> entries,
      significance_entries(*std::move(results), selected,
                           "decision-path significance candidate identity changed"));
  report.significance = std::move(entries);
  return {};
}

}  // namespace korvex::driver
