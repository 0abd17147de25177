/*
 * Computes significance for the top-ranked rows of a continuous run's result table: permutation
 * p-values, plus bootstrap means and standard deviations when repeats are asked for.
 * compute_continuous_significance asks select_significance_route, fed with facts about the run
 * state, for one of three routes: the CPU engines on a host matrix; a host-orchestrated GPU loop
 * that uploads a permuted target and rescans the plans for per-metric maxima; or a single device
 * payload call. A route that yields no entries falls back to compute_cpu_significance. Every route
 * starts from select_significance_candidates, which copies the chosen rows' combos, candidate ids
 * and observed scores. GPU entries get host bootstrap stability merged in afterwards when repeats
 * are two or more.
 */
#include "korvex/driver/significance.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "korvex/cpu/significance/adaptive.hpp"
#include "korvex/cpu/significance/streams.hpp"
#include "korvex/driver/ranking.hpp"
#include "korvex/gpu/permutation.hpp"
#include "korvex/plan/python_random.hpp"
#include "korvex/types/interrupt.hpp"
#include "korvex/types/result.hpp"
#include "korvex/types/saturating.hpp"

namespace korvex::driver {

namespace {

// Most validation failures in this file surface through this helper as invalid-input errors;
// device-ranking refusal is the exception.
std::unexpected<PyBoundaryError> invalid(std::string message) {
  return std::unexpected(PyBoundaryError::invalid_input(std::move(message)));
}

// The matrix the CPU engines read: the resident CPU matrix, or the host copy a GPU run kept.
const cpu::CpuPrecisionMatrix* host_matrix(const ContinuousRunState& state) noexcept {
  // A CPU backend always reads its resident matrix; a GPU run yields its retained host copy, or
  // null when none was kept, which makes compute_cpu_significance return no entries.
  if (const auto* core = std::get_if<CoreContinuousBackend>(&state.backend)) return &core->matrix;
  return state.host_significance_matrix ? &*state.host_significance_matrix : nullptr;
}

// The columns of the run's matrix, as its plans record them.
uint32_t run_feature_count(const ContinuousRunState& state) noexcept {
  // The complete plan wins when both exist; a run with neither plan reports 0 features.
  if (state.complete_plan) return state.complete_plan->n_features;
  return state.screened ? state.screened->higher.n_features : 0;
}

// The null family is always the complete family, whatever route produced the p-values; e.g. 1,000
// candidates × 200 permutations gives 200,000 evaluations, and zero permutations give 0.
void account(SignificanceAccounting& accounting, const PreparedContinuousExecution& family,
             uint32_t permutations, uint64_t selected) noexcept {
  accounting.null_family_size = family.plan.total_candidates();
  accounting.null_evaluations = saturating_mul(accounting.null_family_size, uint64_t{permutations});
  accounting.selected_rows = selected;
}

// The resident profile's result width must be the table's.
std::expected<void, PyBoundaryError> check_table_width(
    PrecisionProfile profile, const cpu::PrecisionOwnedResultTable& table) {
  // Only the fp32 profile pairs with an fp32 table; mixed and fp64 profiles both need an fp64
  // table.
  const bool f64_table = std::holds_alternative<cpu::OwnedResultTableF64>(table);
  if (profile == PrecisionProfile::Fp32 && f64_table) {
    return invalid("fp32 significance received an fp64 result table");
  }
  if (profile != PrecisionProfile::Fp32 && !f64_table) {
    return invalid("mixed/fp64 significance received an fp32 result table");
  }
  return {};
}

// A copy of the matrix's resident target at its storage width.
cpu::CpuPrecisionValues host_target(const cpu::CpuPrecisionMatrix& matrix) {
  // The copy keeps the matrix's storage width, doubles when they are stored and floats otherwise,
  // so it can later be uploaded back unchanged.
  if (const auto* wide = matrix.storage<double>()) return cpu::CpuPrecisionValues(wide->target);
  return cpu::CpuPrecisionValues(matrix.storage<float>()->target);
}

// Serves as the stds column for routes that run no bootstrap, at the same width and length as the
// observed row.
cpu::CpuPrecisionValues zeros_like(const cpu::CpuPrecisionValues& values) {
  return std::visit(
      []<typename S>(const std::vector<S>& v) {
        return cpu::CpuPrecisionValues(std::vector<S>(v.size(), S{0}));
      },
      values.values());
}

// Raises each metric's maximum to the statistics of every row of a table.
std::expected<void, PyBoundaryError> update_table_maxima(
    const cpu::PrecisionOwnedResultTable& table, std::span<const MetricKernel> lanes,
    std::span<double> maxima) {
  // Each row's metrics start at row × metric_count and only the first m = lanes.size() are read,
  // so the lanes must follow the table's leading metric order; e.g. metric_count 4, row 3 reads
  // from offset 12.
  const cpu::ResultTableView view = cpu::result_table_view(table);
  const uint64_t m = lanes.size();
  for (uint64_t row = 0; row < view.row_count; ++row) {
    uint64_t offset = 0;
    if (__builtin_mul_overflow(row, uint64_t{view.metric_count}, &offset)) {
      return invalid("GPU significance metric offset overflow");
    }
    KORVEX_TRY(std::visit(
        [&](const auto& scores) -> std::expected<void, PyBoundaryError> {
          // Written as a subtraction so that offset + m cannot overflow.
          if (offset > scores.size() || scores.size() - offset < m) {
            return invalid("GPU significance metric row is missing");
          }
          for (size_t j = 0; j < m; ++j) {
            // The caller seeds maxima with -infinity, so the first row always sets them.
            maxima[j] = std::max(maxima[j],
                                 double(cpu::significance_statistic(lanes[j], scores[offset + j])));
          }
          return {};
        },
        view.scores));
  }
  return {};
}

// The device's budget for the p-value call: none when vram_budget_mb is 0; 2^44 MiB or more
// is unlimited.
std::optional<uint64_t> permutation_budget_bytes(const EngineConfig& config) noexcept {
  // Above 2^44 MiB the byte count would reach 2^64 and wrap, so such budgets become the largest
  // value; e.g. 4096 MB gives 4,294,967,296 bytes.
  if (config.vram_budget_mb == 0) return std::nullopt;
  if (config.vram_budget_mb >= (uint64_t{1} << 44)) return std::numeric_limits<uint64_t>::max();
  return config.vram_budget_mb * 1'048'576;
}

// The device route: the payload computes the p-values of the selected candidates over the
// run's direct family; the stability columns are the observed row and zeros.
std::expected<std::vector<SignificanceEntry>, PyBoundaryError> compute_device_permutation_pvalues(
    const EngineConfig& config, std::span<const uint32_t> metric_ids, uint32_t top_n,
    SignificanceAccounting& accounting, const ContinuousRunState& state,
    const GpuContinuousBackend& gpu, const cpu::PrecisionOwnedResultTable& table) {
  // Width is checked first because the grid below reads observed rows with std::get at the
  // profile's width.
  const PrecisionProfile profile = resident_profile(state.backend);
  KORVEX_TRY(check_table_width(profile, table));
  KORVEX_ASSIGN_OR_RETURN(const SelectedCandidates selected,
                          select_significance_candidates(table, metric_ids, top_n,
                                                         "significance combo row out of range"));
  KORVEX_ASSIGN_OR_RETURN(const PreparedContinuousExecution* family, state.complete_family());
  account(accounting, *family, config.permutation_tests, selected.rows.size());

  // The permutations travel in the launch whatever the backend kind, so that every payload
  // rescores the family under the configured permutations.
  KorvexLaunchProtocol base = family->try_launch_protocol();
  // base is a copy, so overwriting its permutation block leaves the family's own launch protocol
  // unchanged.
  PermutationBlock permutations = permutation_block(base);
  permutations.permutation_count = config.permutation_tests;
  permutations.permutation_seed = config.seed_value;
  write_permutation_block(base, permutations);
  const PrecisionLaunchProtocol launch =
      precision_launch_protocol(base, static_cast<uint32_t>(profile));
  const auto m = static_cast<uint32_t>(metric_ids.size());
  const std::optional<uint64_t> budget = permutation_budget_bytes(config);

  std::vector<SignificanceEntry> entries;
  entries.reserve(selected.rows.size());
  // The payload returns n × m p-values row-major; selected row i takes the slice starting at i ×
  // m. Means are the observed scores and stds are zeros, until host stability is merged in.
  auto emit = [&]<typename S>(const std::vector<S>& pvalues) {
    for (size_t i = 0; i < selected.rows.size(); ++i) {
      const auto first = pvalues.begin() + static_cast<ptrdiff_t>(i * m);
      entries.push_back(
          SignificanceEntry{.pvalues = cpu::CpuPrecisionValues(std::vector<S>(first, first + m)),
                            .means = selected.observed[i],
                            .stds = zeros_like(selected.observed[i]),
                            .row = selected.rows[i]});
    }
  };
  // Flattens the observed rows into an n × m row-major buffer; check_table_width guarantees each
  // row holds S values, so std::get matches.
  auto grid = [&]<typename S>(S) {
    std::vector<S> values;
    values.reserve(selected.rows.size() * m);
    for (const cpu::CpuPrecisionValues& row : selected.observed) {
      const auto& v = std::get<std::vector<S>>(row.values());
      values.insert(values.end(), v.begin(), v.end());
    }
    return values;
  };
  // Mixed and fp64 profiles both take the f64 entry point.
  if (profile == PrecisionProfile::Fp32) {
    KORVEX_ASSIGN_OR_RETURN(const std::vector<float> pvalues,
                            gpu::permutation_pvalues_fp32_v2_with_budget(
                                gpu.backend, gpu.matrix.handle(), launch, selected.candidate_ids,
                                grid(float{}), m, budget));
    emit(pvalues);
  } else {
    KORVEX_ASSIGN_OR_RETURN(const std::vector<double> pvalues,
                            gpu::permutation_pvalues_f64_v2_with_budget(
                                gpu.backend, gpu.matrix.handle(), launch, selected.candidate_ids,
                                grid(double{}), m, budget));
    emit(pvalues);
  }
  return entries;
}

// Copies the host's bootstrap stability into GPU rows, row by row; the accounting stays that of
// the p-values.
std::expected<void, PyBoundaryError> merge_host_stability(
    const EngineConfig& config, std::span<const uint32_t> metric_ids, uint32_t top_n,
    SignificanceAccounting& accounting, const ContinuousRunState& state,
    const cpu::PrecisionOwnedResultTable& table, std::vector<SignificanceEntry>& entries) {
  // Permutations are zeroed so the CPU call only computes bootstrap stability. That call also
  // rewrites the accounting with zero permutations, so the saved accounting is put back before
  // anything else can fail.
  const SignificanceAccounting saved = accounting;
  EngineConfig stability = config;
  stability.permutation_tests = 0;
  const auto host =
      compute_cpu_significance(stability, metric_ids, top_n, accounting, state, table);
  accounting = saved;
  if (!host) return std::unexpected(host.error());
  if (host->size() != entries.size()) {
    return invalid("device permutation and host stability rows differ in length");
  }
  for (SignificanceEntry& entry : entries) {
    // Rows are matched by table row, not by position, so the two routes may list them in different
    // orders.
    const auto found = std::find_if(host->begin(), host->end(),
                                    [&](const SignificanceEntry& h) { return h.row == entry.row; });
    if (found == host->end())
      return invalid("device permutation row is missing from host stability");
    entry.means = found->means;
    entry.stds = found->stds;
  }
  return {};
}

}  // namespace

// Accepted ids map to the kernel one below them, so metric ids and kernel enumerators must keep
// the same order. A single out-of-range id rejects the whole list with the caller's text; an empty
// list yields no lanes.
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

// A top_n of 0 is raised to 1. For each ranked row, the combo drops kComboPad slots, so with
// max_arity 3 a unary row gives a one-feature combo, and the observed values are the row's first m
// metrics at the table's width.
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

// The i-th result must carry the i-th selected candidate id; a changed id or an extra result fails
// with identity_text.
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

// All three must allow pairs; e.g. max_combinations_per_k of 1 disables the search whatever the
// feature count.
bool has_adaptive_higher_order_search(const EngineConfig& config, uint32_t feature_count) noexcept {
  const uint64_t candidates = config.effective_feature_candidate_count(feature_count);
  return config.max_comb_size >= 2 && config.top_features_for_higher_k >= 2 &&
         std::min(config.max_combinations_per_k, candidates) >= 2;
}

// The device payload rescores the run's fixed direct family, so it cannot reproduce a search that
// re-plans under each permutation.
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

// The returned adaptive flag can only be true on the host-orchestrated route. Without a complete
// plan and without adaptive search, a screened run still takes the device route when the payload
// supports it.
SignificanceRoute select_significance_route(const EngineConfig& config,
                                            const SignificanceRouteFacts& facts) noexcept {
  // Both GPU routes find nothing to do without permutations or off a GPU.
  if (facts.backend_kind == BackendKind::Core || config.permutation_tests == 0) {
    return {SignificanceRouteKind::Cpu, false};
  }
  const bool adaptive = has_adaptive_higher_order_search(config, facts.feature_count);
  // With a complete plan, a screened pair or adaptive search forces the host loop; without one,
  // only adaptive search does.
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
  // Nothing to compute means no permutations and fewer than two repeats, since one repeat gives no
  // bootstrap spread.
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
  // unary_features is filled after construction because it is drawn from candidate_count, limit
  // and seed_words, which are set first.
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

// The seed for permutation k depends only on the base seed and k, so permutation k is
// reproducible; the shuffled copy keeps the target's width and the input is untouched.
cpu::CpuPrecisionValues permutation_target_precision(const cpu::CpuPrecisionValues& target,
                                                     uint64_t seed, uint32_t k) {
  const uint64_t permutation = cpu::permutation_seed(seed, k);
  return std::visit(
      [&]<typename T>(const std::vector<T>& values) {
        std::vector<T> shuffled = values;
        cpu::shuffle_in_place(std::span<T>(shuffled), permutation);
        return cpu::CpuPrecisionValues(std::move(shuffled));
      },
      target.values());
}

// counts[i × m + j] gains one whenever this permutation's maximum for metric j is at least
// candidate i's observed statistic; it is called once per permutation.
void count_exceedances(std::span<const cpu::CpuPrecisionValues> observed,
                       std::span<const MetricKernel> lanes, std::span<const double> maxima,
                       std::span<uint32_t> counts) {
  const size_t m = lanes.size();
  for (size_t i = 0; i < observed.size(); ++i) {
    std::visit(
        [&](const auto& values) {
          for (size_t j = 0; j < m; ++j) {
            if (double(cpu::significance_statistic(lanes[j], values[j])) <= maxima[j]) {
              ++counts[i * m + j];
            }
          }
        },
        observed[i].values());
  }
}

// p = (count + 1) / (permutations + 1), so it is never zero; e.g. 4 exceedances in 99 permutations
// give 5/100 = 0.05. The +1 is done in 64 bits so a count of UINT32_MAX cannot wrap.
cpu::CpuPrecisionValues pvalues_from_counts(const cpu::CpuPrecisionValues& like,
                                            std::span<const uint32_t> counts,
                                            uint32_t permutations) {
  return std::visit(
      [&]<typename S>(const std::vector<S>&) {
        std::vector<S> pvalues(counts.size());
        for (size_t j = 0; j < counts.size(); ++j) {
          pvalues[j] = S(counts[j] + uint64_t{1}) / S(uint64_t{permutations} + 1);
        }
        return cpu::CpuPrecisionValues(std::move(pvalues));
      },
      like.values());
}

// The host-orchestrated loop finds each permutation's maxima with ranked top-1 executions, so it
// needs this capability.
std::expected<void, PyBoundaryError> require_device_ranking(const gpu::GpuBackend& backend) {
  KORVEX_ASSIGN_OR_RETURN(const KorvexGraphCapability capability,
                          gpu::query_graph_capability(backend.entry_points(),
                                                      backend.backend_kind(), backend.device_id()));
  if (capability.supports_device_ranking == 0) {
    return std::unexpected(PyBoundaryError::unsupported_feature(
        "GPU permutation significance requires device-ranking capability"));
  }
  return {};
}

// Ranks the whole plan by one metric and keeps one row, so the extreme value is row 0's score at
// the metric's lane in the plan. An empty plan yields -infinity, which std::max then ignores.
std::expected<double, PyBoundaryError> execute_ranked_metric_extremum(
    CompiledContinuousBackend& backend, const PreparedContinuousExecution& prepared,
    uint32_t metric_id, bool descending) {
  const auto metrics = prepared.plan.metric_ids();
  const auto found = std::find(metrics.begin(), metrics.end(), metric_id);
  if (found == metrics.end()) {
    return invalid("ranked significance metric is missing from the prepared plan");
  }
  const auto lane = static_cast<uint64_t>(found - metrics.begin());
  RankingBlock ranking{};
  ranking.rank_top_k = 1;
  ranking.rank_metric_id = metric_id;
  ranking.rank_descending = descending ? 1 : 0;
  KORVEX_TRY(validate_rank_override(prepared.plan, ranking));
  KORVEX_TRY(prepared.validate_rank_device_budget(ranking.rank_top_k));
  // The table holds min(1, total_candidates) rows, so a plan with no candidates gets an empty
  // table.
  cpu::PrecisionOwnedResultTable table = cpu::make_precision_result_table(
      resident_profile(backend), std::min<uint64_t>(ranking.rank_top_k, prepared.total_candidates),
      prepared.max_arity, prepared.metric_count);
  KORVEX_TRY(std::visit(
      [&](auto& owned) {
        return execute_ranked_precision_into(backend, prepared, ranking, owned.header());
      },
      table));
  const cpu::ResultTableView view = cpu::result_table_view(table);
  if (view.row_count == 0) return -std::numeric_limits<double>::infinity();
  if (lane >= view.metric_count) {
    return invalid("ranked significance result has the wrong metric width");
  }
  return std::visit([&](const auto& scores) { return double(scores[lane]); }, view.scores);
}

// Each metric costs one ranked execution, two for Pearson and Spearman, whose most negative value
// also counts by magnitude; e.g. extremes 0.3 and -0.8 leave the maximum at least 0.8.
std::expected<void, PyBoundaryError> update_ranked_plan_maxima(
    CompiledContinuousBackend& backend, const PreparedContinuousExecution& prepared,
    std::span<const uint32_t> metric_ids, std::span<double> maxima) {
  KORVEX_ASSIGN_OR_RETURN(const std::vector<MetricKernel> lanes,
                          significance_lanes(metric_ids, "unknown metric id for significance"));
  for (size_t j = 0; j < lanes.size(); ++j) {
    KORVEX_ASSIGN_OR_RETURN(const double largest,
                            execute_ranked_metric_extremum(backend, prepared, metric_ids[j], true));
    maxima[j] = std::max(maxima[j], cpu::significance_statistic(lanes[j], largest));
    if (lanes[j] == MetricKernel::Pearson || lanes[j] == MetricKernel::Spearman) {
      KORVEX_ASSIGN_OR_RETURN(const double smallest, execute_ranked_metric_extremum(
                                                         backend, prepared, metric_ids[j], false));
      // The isfinite test skips the -infinity of an empty plan, whose absolute value would
      // otherwise set the maximum to infinity.
      if (std::isfinite(smallest)) maxima[j] = std::max(maxima[j], std::abs(smallest));
    }
  }
  return {};
}

// Returns nullopt, which sends the caller to the CPU route, when there are no permutations or the
// backend is not GPU-resident. The screening config keeps re-planning to the screening pass alone:
// one repeat, no permutations and no graph.
std::expected<std::optional<std::vector<SignificanceEntry>>, PyBoundaryError>
compute_host_orchestrated_gpu_permutation_pvalues(
    const EngineConfig& config, std::span<const uint32_t> metric_ids, uint32_t top_n,
    SignificanceAccounting& accounting, ContinuousRunState& state,
    const cpu::PrecisionOwnedResultTable& table, bool adaptive) {
  const GpuContinuousBackend* gpu = gpu_resident(state.backend);
  if (config.permutation_tests == 0 || !gpu) return std::nullopt;
  KORVEX_TRY(require_device_ranking(gpu->backend));
  if (!state.host_significance_matrix) {
    return invalid("GPU significance requires the retained host target");
  }
  if (cpu::result_table_view(table).row_count == 0) return std::vector<SignificanceEntry>{};
  KORVEX_TRY(check_table_width(resident_profile(state.backend), table));
  KORVEX_ASSIGN_OR_RETURN(const std::vector<MetricKernel> lanes,
                          significance_lanes(metric_ids, "unknown metric id for significance"));
  KORVEX_ASSIGN_OR_RETURN(const SelectedCandidates selected,
                          select_significance_candidates(table, metric_ids, top_n,
                                                         "significance combo row out of range"));
  // Copied before any permutation is uploaded so the observed target can be restored afterwards.
  const cpu::CpuPrecisionValues observed_target = host_target(*state.host_significance_matrix);
  EngineConfig screening = config;
  screening.num_repeats = 1;
  screening.permutation_tests = 0;
  screening.graph_requested = false;

  const size_t n = selected.rows.size();
  const size_t m = metric_ids.size();
  std::vector<uint32_t> counts(n * m, 0);
  const uint64_t rows = state.host_significance_matrix->rows();
  const uint32_t cols = state.host_significance_matrix->cols();
  Interrupt* const interrupt = Interrupt::current();
  // Each permutation uploads a shuffled target and resets maxima. Adaptive runs re-plan the
  // screened run, which executes the unary pass, then take maxima from those unary rows and the
  // higher plan's ranked extremes. Other runs use the complete family's extremes. Exceedances are
  // then counted.
  auto loop = [&]() -> std::expected<void, PyBoundaryError> {
    std::vector<double> maxima(m);
    for (uint32_t k = 0; k < config.permutation_tests; ++k) {
      if (interrupt_requested(interrupt)) return std::unexpected(OrchestratorError::interrupted());
      KORVEX_TRY(update_gpu_target(
          state.backend, permutation_target_precision(observed_target, config.seed_value, k)));
      std::fill(maxima.begin(), maxima.end(), -std::numeric_limits<double>::infinity());
      if (adaptive) {
        KORVEX_ASSIGN_OR_RETURN(
            const PreparedContinuousRun run,
            prepare_screened_continuous_execution(screening, rows, cols, state.backend));
        if (!run.screened) {
          return invalid("adaptive GPU significance did not produce a screened plan");
        }
        KORVEX_TRY(update_table_maxima(run.screened->unary_table, lanes, maxima));
        KORVEX_TRY(
            update_ranked_plan_maxima(state.backend, run.screened->higher, metric_ids, maxima));
      } else {
        KORVEX_ASSIGN_OR_RETURN(const PreparedContinuousExecution* family, state.complete_family());
        KORVEX_TRY(update_ranked_plan_maxima(state.backend, *family, metric_ids, maxima));
      }
      count_exceedances(selected.observed, lanes, maxima, counts);
    }
    return {};
  };
  // Restoration runs whether or not the loop failed, so later stages see the observed target; when
  // both fail, the two messages are joined.
  const std::expected<void, PyBoundaryError> looped = loop();
  const std::expected<void, PyBoundaryError> restored =
      update_gpu_target(state.backend, observed_target);
  if (!looped && !restored) {
    return invalid(looped.error().display() + "; restoring the observed GPU target also failed: " +
                   restored.error().display());
  }
  if (!looped) return std::unexpected(looped.error());
  if (!restored) return std::unexpected(restored.error());

  // Accounting is written only after a successful loop, over the complete family and the n
  // selected rows.
  KORVEX_ASSIGN_OR_RETURN(const PreparedContinuousExecution* family, state.complete_family());
  account(accounting, *family, config.permutation_tests, n);
  std::vector<SignificanceEntry> entries;
  entries.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    entries.push_back(SignificanceEntry{
        .pvalues = pvalues_from_counts(selected.observed[i], std::span(counts).subspan(i * m, m),
                                       config.permutation_tests),
        .means = selected.observed[i],
        .stds = zeros_like(selected.observed[i]),
        .row = selected.rows[i]});
  }
  return entries;
}

namespace {

// Device p-values count as supported only when the run is GPU-resident and its backend supports
// them at the resident profile.
SignificanceRouteFacts route_facts(const ContinuousRunState& state) {
  const GpuContinuousBackend* gpu = gpu_resident(state.backend);
  return SignificanceRouteFacts{
      .backend_kind = backend_kind(state.backend),
      .feature_count = run_feature_count(state),
      .has_complete_plan = state.complete_plan.has_value(),
      .has_screened = state.screened.has_value(),
      .device_pvalues_supported = gpu && gpu::supports_precision_permutation_pvalues(
                                             gpu->backend, resident_profile(state.backend))};
}

}  // namespace

// Bootstrap repeats always run on the host, and every route except Device reads host data; e.g.
// one repeat on the device route needs no host copy, while zero permutations with two repeats take
// the CPU route and do.
bool gpu_run_needs_host_matrix(const EngineConfig& config, const ContinuousRunState& state) {
  if (!significance_requested(config)) return false;
  return config.num_repeats >= 2 || select_significance_route(config, route_facts(state)).kind !=
                                        SignificanceRouteKind::Device;
}

std::expected<std::vector<SignificanceEntry>, PyBoundaryError> compute_continuous_significance(
    const EngineConfig& config, std::span<const uint32_t> metric_ids, uint32_t top_n,
    SignificanceAccounting& accounting, ContinuousRunState& state,
    const cpu::PrecisionOwnedResultTable& table) {
  const GpuContinuousBackend* gpu = gpu_resident(state.backend);
  // The Device route is only chosen when device p-values are supported, which route_facts grants
  // only when gpu is non-null.
  const SignificanceRoute route = select_significance_route(config, route_facts(state));
  std::optional<std::vector<SignificanceEntry>> entries;
  switch (route.kind) {
    case SignificanceRouteKind::Cpu:
      break;
    case SignificanceRouteKind::HostOrchestrated: {
      KORVEX_ASSIGN_OR_RETURN(
          entries, compute_host_orchestrated_gpu_permutation_pvalues(
                       config, metric_ids, top_n, accounting, state, table, route.adaptive));
      break;
    }
    case SignificanceRouteKind::Device: {
      // An empty table returns before the payload is called.
      if (cpu::result_table_view(table).row_count == 0) return std::vector<SignificanceEntry>{};
      KORVEX_ASSIGN_OR_RETURN(
          entries, compute_device_permutation_pvalues(config, metric_ids, top_n, accounting, state,
                                                      *gpu, table));
      break;
    }
  }
  // The CPU route, or a host loop that returned nullopt, falls through to the CPU engines, which
  // compute stability themselves.
  if (!entries) {
    return compute_cpu_significance(config, metric_ids, top_n, accounting, state, table);
  }
  // GPU entries carry zero stds until the host bootstrap replaces their means and stds.
  if (config.num_repeats >= 2 && !entries->empty()) {
    KORVEX_TRY(merge_host_stability(config, metric_ids, top_n, accounting, state, table, *entries));
  }
  return *std::move(entries);
}

}  // namespace korvex::driver
