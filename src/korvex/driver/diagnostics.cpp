/*
 * Computes one interaction diagnostic per result-table row, on whichever backend holds the
 * resident matrix. The result is memoized in the run state, keyed by row count, arity and the
 * table's combination words. The GPU path may report diagnostics as unavailable, while the Core
 * path computes them from the host matrix. Both outcomes are cached, and a failure returns before
 * the cache is touched.
 */
#include "korvex/driver/diagnostics.hpp"

#include <algorithm>
#include <limits>
#include <span>

#include "korvex/cpu/diagnostics.hpp"
#include "korvex/driver/run_state.hpp"
#include "korvex/gpu/backend.hpp"
#include "korvex/types/records.hpp"
#include "korvex/types/result.hpp"

namespace korvex::driver {

std::expected<std::optional<std::vector<InteractionDiagnostic>>, PyBoundaryError>
collect_interaction_diagnostics(ContinuousRunState& state,
                                const cpu::PrecisionOwnedResultTable& table) {
  const cpu::ResultTableView header = cpu::result_table_view(table);
  const uint64_t rows = header.row_count;
  const uint32_t arity = header.max_arity;
  uint64_t words = 0;
  // rows × arity must fit both in u64 and in the host's addressable uint32_t words. For example,
  // rows = 2^62 with arity 5 overflows the product and is rejected.
  if (__builtin_mul_overflow(rows, uint64_t{arity}, &words) ||
      words > std::numeric_limits<size_t>::max() / sizeof(uint32_t)) {
    return std::unexpected(PyBoundaryError::invalid_input(
        "interaction diagnostic result shape exceeds host address space"));
  }
  // Takes exactly rows × arity words from the table's combination storage; this prefix is both the
  // cache key and the input to each backend.
  const std::span<const uint32_t> combos = header.combo_words.first(static_cast<size_t>(words));
  // A hit needs rows, arity and every combination word to be equal; an absent cached result is
  // returned as absent too.
  if (const auto& cache = state.interaction_diagnostics_cache;
      cache && cache->rows == rows && cache->arity == arity &&
      std::ranges::equal(cache->combos, combos)) {
    return cache->diagnostics;
  }

  std::optional<std::vector<InteractionDiagnostic>> diagnostics;
  if (const GpuContinuousBackend* gpu = gpu_resident(state.backend)) {
    KORVEX_ASSIGN_OR_RETURN(const auto computed,
                            gpu::interaction_diagnostics(gpu->backend, gpu->matrix, arity, combos));
    // When the GPU reports no diagnostics, the optional stays empty, and that unavailability is
    // what gets cached.
    if (computed) {
      diagnostics.emplace();
      diagnostics->reserve(computed->size());
      for (const gpu::GpuInteractionDiagnostic& d : *computed) {
        diagnostics->push_back({.overflow_rows = d.value, .non_finite_input = d.flag});
      }
    }
  } else {
    // Only the host path bounds the arity, to 1..kMaxArity, before reading the combinations.
    if (arity < 1 || arity > kMaxArity) {
      return std::unexpected(
          OrchestratorError::invalid_plan("interaction diagnostics require max_arity in 1..=5"));
    }
    KORVEX_ASSIGN_OR_RETURN(
        diagnostics, cpu::interaction_diagnostics_for_matrix(
                         std::get<CoreContinuousBackend>(state.backend).matrix, combos, arity));
  }
  // The cache is overwritten with the current key on every success, so only the most recent
  // table's diagnostics are kept.
  state.interaction_diagnostics_cache =
      InteractionDiagnosticsCache{.combos = {combos.begin(), combos.end()},
                                  .diagnostics = diagnostics,
                                  .rows = rows,
                                  .arity = arity};
  return diagnostics;
}

}  // namespace korvex::driver
