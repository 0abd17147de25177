#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "korvex/orchestrator/backend.hpp"
#include "korvex/plan/compiled_plan.hpp"
#include "korvex/plan/config.hpp"
#include "korvex/types/errors.hpp"
#include "korvex/types/records.hpp"
#include "korvex/types/vocabulary.hpp"

namespace korvex {

// Unranked candidate storage of one plan may not exceed this many host bytes.
inline constexpr uint64_t kContinuousHostBudgetBytes = 536'870'912;

// A validated plan ready for launch, with the identity every launch must match.
struct PreparedContinuousExecution {
  std::optional<uint64_t> device_budget_bytes;  // none on Core or with vram_budget_mb = 0
  CompiledPlan plan;
  uint64_t total_candidates;
  uint64_t planned_rows;  // total candidates, or min(rank_top_k, total) for a ranked plan
  uint32_t max_arity;
  uint32_t metric_count;
  uint32_t rank_top_k;
  BackendKind backend_kind;
  bool graph_requested;
  uint64_t descriptor_generation;  // never 0
  uint64_t n_samples;
  PrecisionProfile profile;
  uint32_t n_features;

  // The launch protocol of the plan with its own ranking and permutation blocks.
  KorvexLaunchProtocol try_launch_protocol() const noexcept;
  // Refuses a ranked launch of rank_top_k rows whose device footprint exceeds the budget.
  std::expected<void, OrchestratorError> validate_rank_device_budget(uint32_t rank_top_k) const;
};

// Turns the configuration, the matrix shape and the two feature orders into a prepared
// execution. An empty higher order plans no higher arities.
std::expected<PreparedContinuousExecution, OrchestratorError>
prepare_continuous_execution_for_feature_orders(const EngineConfig& config, uint64_t n_samples,
                                                uint32_t n_features,
                                                std::span<const uint32_t> unary_order,
                                                std::span<const uint32_t> higher_order,
                                                bool include_unary_chunk,
                                                bool request_device_significance);

// The bins every shape hint of a plan carries: the request clamped to [2, ceiling], snapped
// down to a supported count, then lowered until n_samples >= 8 * bins^2 (2 at least).
uint32_t continuous_plan_mi_bins(uint32_t requested, uint32_t ceiling, uint64_t n_samples) noexcept;
// A chunk's launch shape for the backend (GPU payloads own the meaning of the values).
KorvexShapeHint continuous_shape_hint(BackendKind kind, uint32_t arity, uint32_t mi_bins) noexcept;

// Position of the rank metric in the plan's metric list.
std::expected<size_t, OrchestratorError> validate_rank_override(const CompiledPlan& plan,
                                                                const RankingBlock& ranking);

// One launch of the device-memory model.
struct LaunchFootprintShape {
  uint64_t candidates;         // C
  uint64_t words;              // W
  uint64_t metrics;            // M
  uint64_t rank_rows;          // K
  uint64_t rank_scratch_rows;  // S
  uint64_t chunks;             // Ch
  uint64_t generation;         // G

  friend bool operator==(const LaunchFootprintShape&, const LaunchFootprintShape&) = default;
};

// Device bytes of a matrix resident in a GPU payload (nothing for Core).
uint64_t continuous_resident_device_bytes(BackendKind kind, PrecisionProfile profile, uint64_t rows,
                                          uint32_t cols) noexcept;
std::vector<LaunchFootprintShape> continuous_plan_launch_footprint_shapes(const CompiledPlan& plan,
                                                                          uint32_t rank_top_k,
                                                                          uint64_t generation);
uint64_t continuous_launch_sequence_peak_bytes(BackendKind kind, PrecisionProfile profile,
                                               uint64_t resident_bytes,
                                               std::span<const LaunchFootprintShape> shapes);
// Peak bytes of running `first` and then `second` on one device; saturated when the two
// do not share a matrix identity.
uint64_t continuous_staged_device_footprint_bytes(const PreparedContinuousExecution& first,
                                                  const PreparedContinuousExecution& second);

// Process-unique, never-zero generation numbers of prepared executions.
uint64_t next_descriptor_generation() noexcept;
// Takes the next value of `counter`, skipping 0 after a wrap-around.
uint64_t take_descriptor_generation(std::atomic<uint64_t>& counter) noexcept;

// Launches the plan on the 32-bit path (through PrecisionFp32BackendAdapter). When a
// budget is given the backend's reported peak must not exceed it.
std::expected<LaunchSummary, OrchestratorError> execute_compiled_plan_with_protocol(
    PrecisionComputeBackend& backend, const CompiledPlan& plan, uint64_t descriptor_generation,
    const RankingBlock& ranking, const PermutationBlock& permutation,
    std::optional<uint64_t> device_budget_bytes, const PrecisionMatrixHandle& handle,
    KorvexResultTable& table);
// The same for profiles mixed and fp64; the wrapper carries the handle's profile.
std::expected<LaunchSummary, OrchestratorError> execute_compiled_plan_f64_with_protocol(
    PrecisionComputeBackend& backend, const CompiledPlan& plan, uint64_t descriptor_generation,
    const RankingBlock& ranking, const PermutationBlock& permutation,
    std::optional<uint64_t> device_budget_bytes, const PrecisionMatrixHandle& handle,
    KorvexResultTableF64& table);

// The protocol of one launch: the plan's protocol pointing at its descriptors, with the
// given blocks, flags bit 2 and the generation.
KorvexLaunchProtocol continuous_launch_protocol(const CompiledPlan& plan,
                                                uint64_t descriptor_generation,
                                                const RankingBlock& ranking,
                                                const PermutationBlock& permutation) noexcept;

}  // namespace korvex
