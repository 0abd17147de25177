#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "korvex/cpu/result_table.hpp"
#include "korvex/cpu/significance/null_family.hpp"
#include "korvex/driver/report.hpp"
#include "korvex/driver/run_state.hpp"
#include "korvex/gpu/loader.hpp"
#include "korvex/plan/config.hpp"
#include "korvex/types/boundary_error.hpp"

// Significance of a finished run's best candidates: which route computes the permutation
// p-values, the candidates it is computed for, and the report's rows.

namespace korvex::driver {

// The candidates significance is computed for, in the run's ranked order.
struct SelectedCandidates {
  std::vector<uint64_t> rows;
  std::vector<std::vector<uint32_t>> combos;
  std::vector<uint64_t> candidate_ids;
  std::vector<cpu::CpuPrecisionValues> observed;
};

// The lane of every metric id; an id outside 1..4 is refused with `unknown_text`.
std::expected<std::vector<MetricKernel>, PyBoundaryError> significance_lanes(
    std::span<const uint32_t> metric_ids, std::string_view unknown_text);

// Reads back the best `top_n` rows (0 counts as 1): combination without padding, candidate id
// and the row's scores, one per metric id. A row the table cannot give a combination for is
// refused with `row_text`.
std::expected<SelectedCandidates, PyBoundaryError> select_significance_candidates(
    const cpu::PrecisionOwnedResultTable& table, std::span<const uint32_t> metric_ids,
    uint32_t top_n, std::string_view row_text);

// The report's rows: each engine result paired with the selected row in the same place; a
// result for another candidate is refused with `identity_text`.
std::expected<std::vector<SignificanceEntry>, PyBoundaryError> significance_entries(
    std::vector<cpu::PrecisionCandidateSignificance> results, const SelectedCandidates& selected,
    std::string_view identity_text);

// A screened search of the higher orders applies: arity 2 or more, a shortlist of at least two
// features and at least two unary features to draw it from.
bool has_adaptive_higher_order_search(const EngineConfig& config, uint32_t feature_count) noexcept;

// The payload's own p-values hold for this run: it supports them for the run's profile,
// permutations were asked for and no adaptive search applies (the payload rescores a fixed
// family).
bool device_permutation_pvalues_are_valid(const EngineConfig& config, uint32_t feature_count,
                                          bool device_support) noexcept;

// What the engines are asked, from the configuration.
cpu::SignificanceRequest significance_request(const EngineConfig& config) noexcept;

// Who computes the permutation p-values of a run.
enum class SignificanceRouteKind : uint8_t {
  Cpu,               // the CPU engines, on the run's CPU matrix or a GPU run's host copy
  HostOrchestrated,  // the host permutes a GPU run's target and reruns ranked executions
  Device,            // the GPU payload computes them
};

struct SignificanceRoute {
  SignificanceRouteKind kind;
  bool adaptive;  // the host-orchestrated route repeats the screening per permutation

  friend bool operator==(const SignificanceRoute&, const SignificanceRoute&) = default;
};

// The facts route selection reads from a run.
struct SignificanceRouteFacts {
  BackendKind backend_kind = BackendKind::Core;
  uint32_t feature_count = 0;
  bool has_complete_plan = false;
  bool has_screened = false;
  bool device_pvalues_supported = false;  // the payload computes p-values for the profile
};

// A screened or adaptive family needs the host to repeat the screening; otherwise a payload
// that can computes them itself. Runs the GPU routes do not apply to take the CPU route.
SignificanceRoute select_significance_route(const EngineConfig& config,
                                            const SignificanceRouteFacts& facts) noexcept;

// The CPU route: the run's best `top_n` rows (0 counts as 1) through the adaptive search when
// it applies and permutations were asked for, else through the run's complete plan as the null
// family. Empty when neither permutations nor repeats were asked for, when a GPU run kept no
// host matrix, or when the table has no rows. Rewrites `accounting`.
std::expected<std::vector<SignificanceEntry>, PyBoundaryError> compute_cpu_significance(
    const EngineConfig& config, std::span<const uint32_t> metric_ids, uint32_t top_n,
    SignificanceAccounting& accounting, const ContinuousRunState& state,
    const cpu::PrecisionOwnedResultTable& table);

// The target of permutation k of `seed`: the same shuffle the CPU engines apply, so every route
// sees the same permutations.
cpu::CpuPrecisionValues permutation_target_precision(const cpu::CpuPrecisionValues& target,
                                                     uint64_t seed, uint32_t k);

// Adds one permutation to the counts (row-major, one row of lanes.size() per observed row): a
// count grows where the family maximum reaches the observed row's statistic.
void count_exceedances(std::span<const cpu::CpuPrecisionValues> observed,
                       std::span<const MetricKernel> lanes, std::span<const double> maxima,
                       std::span<uint32_t> counts);

// (count + 1) / (P + 1) per count, at the width of `like`.
cpu::CpuPrecisionValues pvalues_from_counts(const cpu::CpuPrecisionValues& like,
                                            std::span<const uint32_t> counts,
                                            uint32_t permutations);

// Fails unless the payload's graph capability declares device ranking.
std::expected<void, PyBoundaryError> require_device_ranking(const gpu::GpuBackend& backend);

// The largest (descending) or smallest value of one metric over a prepared family, from a
// ranked execution that keeps one row; -inf when no candidate has a finite value.
std::expected<double, PyBoundaryError> execute_ranked_metric_extremum(
    CompiledContinuousBackend& backend, const PreparedContinuousExecution& prepared,
    uint32_t metric_id, bool descending);

// Raises maxima[j] to the family's largest statistic of metric_ids[j]; the correlations also
// look at their smallest value, whose magnitude may be the larger.
std::expected<void, PyBoundaryError> update_ranked_plan_maxima(
    CompiledContinuousBackend& backend, const PreparedContinuousExecution& prepared,
    std::span<const uint32_t> metric_ids, std::span<double> maxima);

// The host-orchestrated GPU route: the host permutes the retained target, uploads it, and takes
// each permutation's family maxima from ranked executions on the device (repeating the
// screening when `adaptive`); the observed target is uploaded again on every path. Nothing
// when there are no permutations or the run is not on a GPU.
std::expected<std::optional<std::vector<SignificanceEntry>>, PyBoundaryError>
compute_host_orchestrated_gpu_permutation_pvalues(
    const EngineConfig& config, std::span<const uint32_t> metric_ids, uint32_t top_n,
    SignificanceAccounting& accounting, ContinuousRunState& state,
    const cpu::PrecisionOwnedResultTable& table, bool adaptive);

// Whether a GPU run keeps a host copy of its matrix: for bootstrap stability, and for every
// route but the device route, where the payload permutes the target itself.
bool gpu_run_needs_host_matrix(const EngineConfig& config, const ContinuousRunState& state);

// The significance rows of an executed run, by the route select_significance_route picks; a
// GPU route that does not apply leaves the rows to the CPU route, and GPU rows get the host's
// bootstrap stability when repeats were asked for.
std::expected<std::vector<SignificanceEntry>, PyBoundaryError> compute_continuous_significance(
    const EngineConfig& config, std::span<const uint32_t> metric_ids, uint32_t top_n,
    SignificanceAccounting& accounting, ContinuousRunState& state,
    const cpu::PrecisionOwnedResultTable& table);

}  // namespace korvex::driver
