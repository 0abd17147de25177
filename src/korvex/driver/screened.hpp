#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "korvex/cpu/result_table.hpp"
#include "korvex/driver/backend.hpp"
#include "korvex/orchestrator/continuous.hpp"
#include "korvex/plan/config.hpp"
#include "korvex/plan/python_random.hpp"
#include "korvex/types/boundary_error.hpp"

namespace korvex::driver {

// One strength per unary feature, in the width of the run's results.
class PrecisionUnaryStrengths {
 public:
  using F32 = std::vector<FeatureStrength<float>>;
  using F64 = std::vector<FeatureStrength<double>>;

  explicit PrecisionUnaryStrengths(F32 pairs) : pairs_(std::move(pairs)) {}
  explicit PrecisionUnaryStrengths(F64 pairs) : pairs_(std::move(pairs)) {}

  const std::variant<F32, F64>& pairs() const noexcept { return pairs_; }

  // Stable sort by feature index ascending.
  void sort_by_feature();
  // The seeded higher-order feature order drawn from the strongest `top` features.
  std::vector<uint32_t> higher_feature_order(uint32_t n_features, uint64_t limit, uint32_t top,
                                             std::span<const uint32_t> seed_words) const;
  // Feature indices by strength descending (stable; NaN compares equal to everything).
  std::vector<uint32_t> into_ranked_features() &&;

 private:
  std::variant<F32, F64> pairs_;
};

// Row i of the unary table belongs to unary_order[i]. A strength is the largest metric
// value, Pearson and Spearman by absolute value; NaN values are skipped unless all are NaN.
std::expected<PrecisionUnaryStrengths, PyBoundaryError> unary_strengths_from_table(
    const cpu::PrecisionOwnedResultTable& table, std::span<const uint32_t> unary_order,
    std::span<const uint32_t> metric_ids);

// The higher orders of a screened run and the unary rows executed while planning them.
struct ScreenedContinuousExecution {
  PreparedContinuousExecution higher;
  cpu::PrecisionOwnedResultTable unary_table;
};

// The prepared plans of one run: a complete plan executed directly, or a screened pair
// (then a complete plan is kept as well when significance needs the complete family).
struct PreparedContinuousRun {
  std::optional<PreparedContinuousExecution> complete_plan;
  std::optional<ScreenedContinuousExecution> screened;
  uint64_t total_rows = 0;
  uint32_t max_arity = 1;
  uint32_t metric_count = 0;
};

// Permutations or bootstrap repeats were asked for.
bool significance_requested(const EngineConfig& config) noexcept;

// Host bytes a screened run holds: the combined table, the higher plan's descriptors, the
// stored unary rows and, with significance, the candidate words. Saturating.
uint64_t screened_host_memory_estimate(const EngineConfig& config, uint64_t unary_rows,
                                       uint64_t total_rows, uint32_t max_arity,
                                       uint32_t metric_count,
                                       const PreparedContinuousExecution& higher);

// Plans a run directly or screened; the screened form executes the unary pass at once.
std::expected<PreparedContinuousRun, PyBoundaryError> prepare_screened_continuous_execution(
    const EngineConfig& config, uint64_t rows, uint32_t cols, CompiledContinuousBackend& backend);

// Refuses a GPU run whose plans would not fit budget.vram_budget_mb, before any payload is
// loaded: the plans the run would prepare are prepared and discarded, with the leading unary
// features standing in for the screened ones.
std::expected<void, PyBoundaryError> check_gpu_plan_budget(const EngineConfig& config,
                                                           uint64_t rows, uint32_t cols);

// The run's table: the stored unary rows followed by the higher-order rows, executed into
// the window behind them, with candidate ids kept unique across both parts.
std::expected<cpu::PrecisionOwnedResultTable, PyBoundaryError> combine_screened_results(
    CompiledContinuousBackend& backend, const ScreenedContinuousExecution& screened,
    uint64_t total_rows, uint32_t max_arity, uint32_t metric_count);

}  // namespace korvex::driver
