#include "korvex/driver/significance.hpp"

#include <algorithm>
#include <utility>

#include "korvex/cpu/significance/adaptive.hpp"
#include "korvex/driver/ranking.hpp"
#include "korvex/plan/python_random.hpp"
#include "korvex/types/result.hpp"
#include "korvex/types/saturating.hpp"

namespace korvex::driver {

namespace {

std::unexpected<PyBoundaryError> invalid(std::string message) {
  return std::unexpected(PyBoundaryError::invalid_input(std::move(message)));
}

// The matrix the CPU engines read: the resident CPU matrix, or the host copy a GPU run kept.
const cpu::CpuPrecisionMatrix* host_matrix(const ContinuousRunState& state) noexcept {
  if (const auto* core = std::get_if<CoreContinuousBackend>(&state.backend)) return &core->matrix;
  return state.host_significance_matrix ? &*state.host_significance_matrix : nullptr;
}

// Whether the run's GPU payload computes permutation p-values for its profile; never on Core.
bool payload_computes_permutation_pvalues(const CompiledContinuousBackend& backend) noexcept {
  return std::visit([](const CoreContinuousBackend&) { return false; }, backend);
}

// The columns of the run's matrix, as its plans record them.
uint32_t run_feature_count(const ContinuousRunState& state) noexcept {
  if (state.complete_plan) return state.complete_plan->n_features;
  return state.screened ? state.screened->higher.n_features : 0;
}

void account(SignificanceAccounting& accounting, const PreparedContinuousExecution& family,
             uint32_t permutations, uint64_t selected) noexcept {
  accounting.null_family_size = family.plan.total_candidates();
  accounting.null_evaluations = saturating_mul(accounting.null_family_size, uint64_t{permutations});
  accounting.selected_rows = selected;
}

}  // namespace

std::expected<std::vector<MetricKernel>, PyBoundaryError> significance_lanes(
    std::span<const uint32_t> metric_ids, std::string_view unknown_text) {
  std::vector<MetricKernel> lanes;
  lanes.reserve(metric_ids.size());
  for (const uint32_t id : metric_ids) {
    if (id < kMetricPearson || id > kMetricR2) return invalid(std::string(unknown_text));
    lanes.push_back(static_cast<MetricKernel>(id - 1));
  }
  return lanes;
}

std::expected<SelectedCandidates, PyBoundaryError> select_significance_candidates(
    const cpu::PrecisionOwnedResultTable& table, std::span<const uint32_t> metric_ids,
    uint32_t top_n, std::string_view row_text) {
  const cpu::ResultTableView view = cpu::result_table_view(table);
  SelectedCandidates selected;
  selected.rows = bounded_ranked_indices(table, metric_ids, std::max<uint32_t>(top_n, 1));
  const size_t n = selected.rows.size();
  selected.combos.reserve(n);
  selected.candidate_ids.reserve(n);
  selected.observed.reserve(n);
  const uint64_t m = metric_ids.size();
  for (const uint64_t row : selected.rows) {
    uint64_t combo_offset = 0;
    if (row >= view.row_count ||
        __builtin_mul_overflow(row, uint64_t{view.max_arity}, &combo_offset) ||
        combo_offset > view.combo_words.size() ||
        view.combo_words.size() - combo_offset < view.max_arity) {
      return invalid(std::string(row_text));
    }
    std::vector<uint32_t> combo;
    for (const uint32_t slot : view.combo_words.subspan(combo_offset, view.max_arity)) {
      if (slot != kComboPad) combo.push_back(slot);
    }
    uint64_t metric_offset = 0;
    if (__builtin_mul_overflow(row, uint64_t{view.metric_count}, &metric_offset)) {
      return invalid("significance metric offset overflow");
    }
    KORVEX_ASSIGN_OR_RETURN(
        cpu::CpuPrecisionValues observed,
        std::visit(
            [&]<typename S>(std::span<const S> scores)
                -> std::expected<cpu::CpuPrecisionValues, PyBoundaryError> {
              if (metric_offset > scores.size() || scores.size() - metric_offset < m) {
                return invalid("significance metric row out of range");
              }
              const auto values = scores.subspan(metric_offset, m);
              return cpu::CpuPrecisionValues(std::vector<S>(values.begin(), values.end()));
            },
            view.scores));
    selected.combos.push_back(std::move(combo));
    selected.candidate_ids.push_back(view.candidate_ids[row]);
    selected.observed.push_back(std::move(observed));
  }
  return selected;
}

std::expected<std::vector<SignificanceEntry>, PyBoundaryError> significance_entries(
    std::vector<cpu::PrecisionCandidateSignificance> results, const SelectedCandidates& selected,
    std::string_view identity_text) {
  std::vector<SignificanceEntry> entries;
  entries.reserve(results.size());
  for (size_t i = 0; i < results.size(); ++i) {
    cpu::PrecisionCandidateSignificance& result = results[i];
    if (i >= selected.rows.size() || result.candidate_id != selected.candidate_ids[i]) {
      return invalid(std::string(identity_text));
    }
    entries.push_back(SignificanceEntry{.pvalues = std::move(result.pvalues),
                                        .means = std::move(result.means),
                                        .stds = std::move(result.stds),
                                        .row = selected.rows[i]});
  }
  return entries;
}

bool has_adaptive_higher_order_search(const EngineConfig& config, uint32_t feature_count) noexcept {
  const uint64_t candidates = config.effective_feature_candidate_count(feature_count);
  return config.max_comb_size >= 2 && config.top_features_for_higher_k >= 2 &&
         std::min(config.max_combinations_per_k, candidates) >= 2;
}

bool device_permutation_pvalues_are_valid(const EngineConfig& config, uint32_t feature_count,
                                          bool device_support) noexcept {
  return device_support && config.permutation_tests > 0 &&
         !has_adaptive_higher_order_search(config, feature_count);
}

cpu::SignificanceRequest significance_request(const EngineConfig& config) noexcept {
  return cpu::SignificanceRequest{.seed = config.seed_value,
                                  .permutations = config.permutation_tests,
                                  .repeats = config.num_repeats,
                                  .mi_bins = config.mi_bins,
                                  .backend_kind = static_cast<uint32_t>(config.backend_kind),
                                  .mi_approximate = config.mi_approximate};
}

SignificanceRoute select_significance_route(const EngineConfig& config,
                                            const SignificanceRouteFacts& facts) noexcept {
  // Both GPU routes find nothing to do without permutations or off a GPU.
  if (facts.backend_kind == BackendKind::Core || config.permutation_tests == 0) {
    return {SignificanceRouteKind::Cpu, false};
  }
  const bool adaptive = has_adaptive_higher_order_search(config, facts.feature_count);
  if (facts.has_complete_plan ? (facts.has_screened || adaptive) : adaptive) {
    return {SignificanceRouteKind::HostOrchestrated, adaptive};
  }
  if (!facts.device_pvalues_supported) return {SignificanceRouteKind::HostOrchestrated, false};
  return {SignificanceRouteKind::Device, false};
}

std::expected<std::vector<SignificanceEntry>, PyBoundaryError> compute_cpu_significance(
    const EngineConfig& config, std::span<const uint32_t> metric_ids, uint32_t top_n,
    SignificanceAccounting& accounting, const ContinuousRunState& state,
    const cpu::PrecisionOwnedResultTable& table) {
  const cpu::CpuPrecisionMatrix* matrix = host_matrix(state);
  if ((config.permutation_tests == 0 && config.num_repeats < 2) || matrix == nullptr ||
      cpu::result_table_view(table).row_count == 0) {
    return std::vector<SignificanceEntry>{};
  }
  KORVEX_ASSIGN_OR_RETURN(const std::vector<MetricKernel> lanes,
                          significance_lanes(metric_ids, "unknown metric id for significance"));
  KORVEX_ASSIGN_OR_RETURN(const SelectedCandidates selected,
                          select_significance_candidates(table, metric_ids, top_n,
                                                         "significance combo row out of range"));
  KORVEX_ASSIGN_OR_RETURN(const PreparedContinuousExecution* family, state.complete_family());
  account(accounting, *family, config.permutation_tests, selected.rows.size());

  const cpu::SignificanceRequest request = significance_request(config);
  std::expected<std::vector<cpu::PrecisionCandidateSignificance>, OrchestratorError> results;
  if (config.permutation_tests > 0 && has_adaptive_higher_order_search(config, matrix->cols())) {
    cpu::AdaptiveSearchRequest search{
        .unary_features = {},
        .seed_words = config.effective_planning_seed_words(),
        .limit = config.max_combinations_per_k,
        .candidate_count = config.effective_feature_candidate_count(matrix->cols()),
        .arity = config.max_comb_size,
        .top = config.top_features_for_higher_k};
    search.unary_features =
        legacy_unary_feature_order(search.candidate_count, search.limit, search.seed_words);
    results = cpu::evaluate_precision_with_adaptive_search(
        *matrix, selected.combos, selected.observed, selected.candidate_ids, family->plan, lanes,
        request, search);
  } else {
    results = cpu::evaluate_precision_with_null_family(*matrix, selected.combos, selected.observed,
                                                       selected.candidate_ids, family->plan, lanes,
                                                       request);
  }
  if (!results) return std::unexpected(results.error());
  return significance_entries(*std::move(results), selected,
                              "precision significance candidate identity changed");
}

std::expected<std::vector<SignificanceEntry>, PyBoundaryError> compute_continuous_significance(
    const EngineConfig& config, std::span<const uint32_t> metric_ids, uint32_t top_n,
    SignificanceAccounting& accounting, const ContinuousRunState& state,
    const cpu::PrecisionOwnedResultTable& table) {
  if (cpu::result_table_view(table).row_count == 0) return std::vector<SignificanceEntry>{};
  const SignificanceRouteFacts facts{
      .backend_kind = backend_kind(state.backend),
      .feature_count = run_feature_count(state),
      .has_complete_plan = state.complete_plan.has_value(),
      .has_screened = state.screened.has_value(),
      .device_pvalues_supported = payload_computes_permutation_pvalues(state.backend)};
  switch (select_significance_route(config, facts).kind) {
    case SignificanceRouteKind::Cpu:
      return compute_cpu_significance(config, metric_ids, top_n, accounting, state, table);
    case SignificanceRouteKind::HostOrchestrated:
    case SignificanceRouteKind::Device:
      break;
  }
  // Never replaced by the CPU behind the caller's back.
  return std::unexpected(
      PyBoundaryError::unsupported_feature(std::string(kGpuPermutationSignificanceUnavailable)));
}

}  // namespace korvex::driver
