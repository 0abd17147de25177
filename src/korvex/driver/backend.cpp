#include "korvex/driver/backend.hpp"

#include <type_traits>
#include <utility>

#include "korvex/cpu/backend.hpp"
#include "korvex/types/result.hpp"

namespace korvex::driver {

namespace {

template <typename Score>
std::expected<LaunchSummary, PyBoundaryError> execute_into(
    CompiledContinuousBackend& backend, const PreparedContinuousExecution& prepared,
    const RankingBlock& ranking, KorvexResultTableT<Score>& table) {
  constexpr bool kFp32 = std::is_same_v<Score, float>;
  return std::visit(
      [&](CoreContinuousBackend& core) -> std::expected<LaunchSummary, PyBoundaryError> {
        if (prepared.profile != core.matrix.profile() ||
            profile_has_f64_results(prepared.profile) == kFp32) {
          return std::unexpected(OrchestratorError::invalid_plan(
              "prepared execution precision does not match resident matrix identity"));
        }
        cpu::CpuBackend cpu;
        const PrecisionMatrixHandle handle = cpu::cpu_matrix_handle(core.matrix);
        const PermutationBlock permutation = permutation_block(prepared.plan.protocol());
        std::expected<LaunchSummary, OrchestratorError> summary;
        if constexpr (kFp32) {
          summary = execute_compiled_plan_with_protocol(
              cpu, prepared.plan, prepared.descriptor_generation, ranking, permutation,
              prepared.device_budget_bytes, handle, table);
        } else {
          summary = execute_compiled_plan_f64_with_protocol(
              cpu, prepared.plan, prepared.descriptor_generation, ranking, permutation,
              prepared.device_budget_bytes, handle, table);
        }
        KORVEX_TRY(summary);
        return *summary;
      },
      backend);
}

template <typename Score>
std::expected<LaunchSummary, PyBoundaryError> execute_own_ranking_into(
    CompiledContinuousBackend& backend, const PreparedContinuousExecution& prepared,
    KorvexResultTableT<Score>& table) {
  return execute_into(backend, prepared, ranking_block(prepared.plan.protocol()), table);
}

template <typename Score>
std::expected<LaunchSummary, PyBoundaryError> execute_ranked_into(
    CompiledContinuousBackend& backend, const PreparedContinuousExecution& prepared,
    const RankingBlock& ranking, KorvexResultTableT<Score>& table) {
  KORVEX_TRY(validate_rank_override(prepared.plan, ranking));
  KORVEX_TRY(prepared.validate_rank_device_budget(ranking.rank_top_k));
  return execute_into(backend, prepared, ranking, table);
}

}  // namespace

BackendKind backend_kind(const CompiledContinuousBackend& backend) noexcept {
  return static_cast<BackendKind>(backend.index() + 1);
}

PrecisionProfile resident_profile(const CompiledContinuousBackend& backend) noexcept {
  return std::visit([](const CoreContinuousBackend& core) { return core.matrix.profile(); },
                    backend);
}

std::expected<cpu::CpuPrecisionMatrix, OrchestratorError> cpu_matrix_from_input(
    PrecisionProfile precision, uint64_t rows, uint32_t cols, OwnedNumericInput input) {
  return std::visit(
      [&]<typename T>(NumericValues<T>& values) {
        if constexpr (std::is_same_v<T, float>) {
          return cpu::CpuPrecisionMatrix::from_row_major_f32(
              precision, rows, cols, std::move(values.features), std::move(values.target));
        } else {
          return cpu::CpuPrecisionMatrix::from_row_major_f64(
              precision, rows, cols, std::move(values.features), std::move(values.target));
        }
      },
      input.values);
}

std::expected<void, OrchestratorError> replace_cpu_matrix_target(
    cpu::CpuPrecisionMatrix& matrix, const cpu::CpuPrecisionValues& target) {
  return std::visit(
      [&]<typename T>(const std::vector<T>& values) {
        if constexpr (std::is_same_v<T, float>) {
          return cpu::replace_target_f32(matrix, values);
        } else {
          return cpu::replace_target_f64(matrix, values);
        }
      },
      target.values());
}

std::expected<void, PyBoundaryError> replace_resident_target(
    CompiledContinuousBackend& backend, const cpu::CpuPrecisionValues& target) {
  return std::visit(
      [&](CoreContinuousBackend& core) -> std::expected<void, PyBoundaryError> {
        KORVEX_TRY(replace_cpu_matrix_target(core.matrix, target));
        return {};
      },
      backend);
}

std::expected<cpu::PrecisionOwnedResultTable, PyBoundaryError> execute_prepared_continuous(
    CompiledContinuousBackend& backend, const PreparedContinuousExecution& prepared) {
  cpu::PrecisionOwnedResultTable table = cpu::make_precision_result_table(
      resident_profile(backend), prepared.planned_rows, prepared.max_arity, prepared.metric_count);
  KORVEX_TRY(std::visit(
      [&](auto& owned) { return execute_own_ranking_into(backend, prepared, owned.header()); },
      table));
  return table;
}

std::expected<LaunchSummary, PyBoundaryError> execute_prepared_fp32_into(
    CompiledContinuousBackend& backend, const PreparedContinuousExecution& prepared,
    KorvexResultTable& table) {
  return execute_own_ranking_into(backend, prepared, table);
}

std::expected<LaunchSummary, PyBoundaryError> execute_prepared_f64_into(
    CompiledContinuousBackend& backend, const PreparedContinuousExecution& prepared,
    KorvexResultTableF64& table) {
  return execute_own_ranking_into(backend, prepared, table);
}

std::expected<LaunchSummary, PyBoundaryError> execute_ranked_precision_into(
    CompiledContinuousBackend& backend, const PreparedContinuousExecution& prepared,
    const RankingBlock& ranking, KorvexResultTable& table) {
  return execute_ranked_into(backend, prepared, ranking, table);
}

std::expected<LaunchSummary, PyBoundaryError> execute_ranked_precision_into(
    CompiledContinuousBackend& backend, const PreparedContinuousExecution& prepared,
    const RankingBlock& ranking, KorvexResultTableF64& table) {
  return execute_ranked_into(backend, prepared, ranking, table);
}

}  // namespace korvex::driver
