/*
 * Maps the resident-backend variant to its kind, its GPU alternative and its precision profile. It
 * turns decoded numeric input into a CPU matrix or a device upload, and swaps a resident target in
 * place. It runs prepared continuous plans, and every execute entry point funnels through
 * execute_into. That function checks that the plan's profile and the table's score width agree
 * with the resident matrix. It then runs the plan either with a GPU compute backend over the
 * device matrix or with a fresh host CPU backend over the Core matrix. The ranked entry points
 * validate their rank override and its device budget first; the others use the plan's own ranking
 * block.
 */
#include "korvex/driver/backend.hpp"

#include <cassert>
#include <type_traits>
#include <utility>

#include "korvex/cpu/backend.hpp"
#include "korvex/gpu/backend.hpp"
#include "korvex/types/result.hpp"

namespace korvex::driver {

namespace {

// The GPU alternative of a backend, const when the backend is.
template <typename Backend>
auto* gpu_alternative(Backend& backend) noexcept {
  using Gpu = std::conditional_t<std::is_const_v<Backend>, const GpuContinuousBackend,
                                 GpuContinuousBackend>;
  // The three GPU alternatives share the type GpuContinuousBackend, so this one type test matches
  // CUDA, ROCm and Metal alike, and only the Core alternative yields null.
  return std::visit(
      [](auto& resident) -> Gpu* {
        // decay_t strips the const and the reference, so a const backend's resident still matches
        // here and its pointer comes back as const.
        if constexpr (std::is_same_v<std::decay_t<decltype(resident)>, GpuContinuousBackend>) {
          return &resident;
        } else {
          return nullptr;
        }
      },
      backend);
}

// Score is float for an fp32 result table and double otherwise; kFp32 below is derived from it and
// selects the executor at compile time.
template <typename Score>
std::expected<LaunchSummary, PyBoundaryError> execute_into(
    CompiledContinuousBackend& backend, const PreparedContinuousExecution& prepared,
    const RankingBlock& ranking, KorvexResultTableT<Score>& table) {
  constexpr bool kFp32 = std::is_same_v<Score, float>;
  // Metal is refused for any non-float table before the profile checks run, so that caller gets
  // the unsupported-feature error rather than a plan mismatch.
  if (!kFp32 && backend_kind(backend) == BackendKind::Metal) {
    return std::unexpected(
        PyBoundaryError::unsupported_feature("Metal supports precision=\"fp32\" only"));
  }
  // Two agreements are required: the plan's profile must equal the resident matrix's, and the
  // result width must match the table. For example, a profile with 64-bit results fed a float
  // table makes both sides true, so the call is rejected.
  if (prepared.profile != resident_profile(backend) ||
      profile_has_f64_results(prepared.profile) == kFp32) {
    return std::unexpected(OrchestratorError::invalid_plan(
        "prepared execution precision does not match resident matrix identity"));
  }
  // Built once from the plan's protocol and shared by both branches below, so the GPU and host
  // runs use the same permutation settings.
  const PermutationBlock permutation = permutation_block(prepared.plan.protocol());
  // Captures the ranking, permutation and table by reference; if constexpr keeps each
  // instantiation calling only the executor for its own score width.
  const auto run = [&](PrecisionComputeBackend& compute, const PrecisionMatrixHandle& handle) {
    if constexpr (kFp32) {
      return execute_compiled_plan_with_protocol(
          compute, prepared.plan, prepared.descriptor_generation, ranking, permutation,
          prepared.device_budget_bytes, handle, table);
    } else {
      return execute_compiled_plan_f64_with_protocol(
          compute, prepared.plan, prepared.descriptor_generation, ranking, permutation,
          prepared.device_budget_bytes, handle, table);
    }
  };
  std::expected<LaunchSummary, OrchestratorError> summary;
  // gpu_resident is null only for the Core alternative, so the std::get in the else branch cannot
  // throw. The host branch builds a new CpuBackend for each call.
  if (GpuContinuousBackend* gpu = gpu_resident(backend)) {
    gpu::GpuComputeBackend compute(gpu->backend);
    summary = run(compute, gpu->matrix.handle());
  } else {
    cpu::CpuBackend compute;
    summary = run(compute, cpu::cpu_matrix_handle(std::get<CoreContinuousBackend>(backend).matrix));
  }
  // Returns early with the orchestrator failure converted to the boundary error; the summary is
  // returned only on success.
  KORVEX_TRY(summary);
  return *summary;
}

template <typename Score>
std::expected<LaunchSummary, PyBoundaryError> execute_own_ranking_into(
    CompiledContinuousBackend& backend, const PreparedContinuousExecution& prepared,
    KorvexResultTableT<Score>& table) {
  // Uses the ranking block stored in the plan's own protocol, so no override validation is needed.
  return execute_into(backend, prepared, ranking_block(prepared.plan.protocol()), table);
}

template <typename Score>
std::expected<LaunchSummary, PyBoundaryError> execute_ranked_into(
    CompiledContinuousBackend& backend, const PreparedContinuousExecution& prepared,
    const RankingBlock& ranking, KorvexResultTableT<Score>& table) {
  // The override is validated against the plan first and then against the device budget for its
  // rank_top_k; nothing executes unless both pass.
  KORVEX_TRY(validate_rank_override(prepared.plan, ranking));
  KORVEX_TRY(prepared.validate_rank_device_budget(ranking.rank_top_k));
  return execute_into(backend, prepared, ranking, table);
}

}  // namespace

// The variant holds three identical GPU types, so it must be built by index; constructing it by
// type would be ambiguous.
CompiledContinuousBackend gpu_continuous_backend(BackendKind kind, GpuContinuousBackend gpu) {
  assert(is_gpu_kind(kind));
  switch (kind) {
    case BackendKind::Rocm:
      return CompiledContinuousBackend(std::in_place_index<2>, std::move(gpu));
    case BackendKind::Metal:
      return CompiledContinuousBackend(std::in_place_index<3>, std::move(gpu));
    default:
      // Reached by CUDA, the only remaining GPU kind that the assert admits; it goes to index 1.
      return CompiledContinuousBackend(std::in_place_index<1>, std::move(gpu));
  }
}

BackendKind backend_kind(const CompiledContinuousBackend& backend) noexcept {
  // This is the inverse of the placement above. ROCm, stored at index 2, casts back from 3,
  // following the kind-minus-one rule in the header.
  return static_cast<BackendKind>(backend.index() + 1);
}

GpuContinuousBackend* gpu_resident(CompiledContinuousBackend& backend) noexcept {
  return gpu_alternative(backend);
}

const GpuContinuousBackend* gpu_resident(const CompiledContinuousBackend& backend) noexcept {
  return gpu_alternative(backend);
}

// Every alternative has a matrix member with profile(), so a single generic lambda serves both the
// Core and the GPU types.
PrecisionProfile resident_profile(const CompiledContinuousBackend& backend) noexcept {
  return std::visit([](const auto& resident) { return resident.matrix.profile(); }, backend);
}

std::expected<cpu::CpuPrecisionMatrix, OrchestratorError> cpu_matrix_from_input(
    PrecisionProfile precision, uint64_t rows, uint32_t cols, OwnedNumericInput input) {
  // input is taken by value, so its features and target vectors are moved into the CPU matrix
  // rather than copied; whether a profile accepts f32 input is left to the from_row_major
  // functions.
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
  // Dispatches on the width of the new target's values; the CPU functions decide whether that
  // width fits the matrix's storage.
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

std::expected<void, GpuSysError> upload_precision_matrix(gpu::OwnedGpuMatrix& matrix,
                                                         const OwnedNumericInput& input) {
  // The input is only read here, so the caller's host copy stays intact after the upload.
  return std::visit(
      [&]<typename T>(const NumericValues<T>& values) {
        if constexpr (std::is_same_v<T, float>) {
          return matrix.upload_f32_v2(values.features, values.target);
        } else {
          return matrix.upload_f64_v2(values.features, values.target);
        }
      },
      input.values);
}

std::expected<void, PyBoundaryError> update_gpu_target(CompiledContinuousBackend& backend,
                                                       const cpu::CpuPrecisionValues& target) {
  GpuContinuousBackend* gpu = gpu_resident(backend);
  // Core runs land here only through direct calls; replace_resident_target handles Core before
  // delegating.
  if (gpu == nullptr) {
    return std::unexpected(
        PyBoundaryError::invalid_input("device significance requires a GPU matrix"));
  }
  // The device update is chosen by the width of the target's values, and a GpuSysError is
  // converted to the boundary error on the way out.
  KORVEX_TRY(std::visit(
      [&]<typename T>(const std::vector<T>& values) {
        if constexpr (std::is_same_v<T, float>) {
          return gpu->matrix.update_target_f32_v2(values);
        } else {
          return gpu->matrix.update_target_f64_v2(values);
        }
      },
      target.values()));
  return {};
}

std::expected<void, PyBoundaryError> replace_resident_target(
    CompiledContinuousBackend& backend, const cpu::CpuPrecisionValues& target) {
  // A Core matrix gets its target replaced on the host; every other alternative goes through the
  // device update.
  if (auto* core = std::get_if<CoreContinuousBackend>(&backend)) {
    KORVEX_TRY(replace_cpu_matrix_target(core->matrix, target));
    return {};
  }
  return update_gpu_target(backend, target);
}

std::expected<cpu::PrecisionOwnedResultTable, PyBoundaryError> execute_prepared_continuous(
    CompiledContinuousBackend& backend, const PreparedContinuousExecution& prepared) {
  // The table's width and size come from the resident profile and the plan's planned rows, arity
  // and metric count; visit picks the matching Score instantiation through owned.header().
  cpu::PrecisionOwnedResultTable table = cpu::make_precision_result_table(
      resident_profile(backend), prepared.planned_rows, prepared.max_arity, prepared.metric_count);
  KORVEX_TRY(std::visit(
      [&](auto& owned) { return execute_own_ranking_into(backend, prepared, owned.header()); },
      table));
  // The table is returned only after a successful run; on failure it is discarded with the error.
  return table;
}

std::expected<LaunchSummary, PyBoundaryError> execute_prepared_fp32_into(
    CompiledContinuousBackend& backend, const PreparedContinuousExecution& prepared,
    KorvexResultTable& table) {
  // These are thin wrappers that fix Score through the table type, so a caller chooses the width
  // by the table it passes.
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
  // Both ranked overloads differ only in the table type, which chooses the float or double
  // instantiation.
  return execute_ranked_into(backend, prepared, ranking, table);
}

std::expected<LaunchSummary, PyBoundaryError> execute_ranked_precision_into(
    CompiledContinuousBackend& backend, const PreparedContinuousExecution& prepared,
    const RankingBlock& ranking, KorvexResultTableF64& table) {
  return execute_ranked_into(backend, prepared, ranking, table);
}

}  // namespace korvex::driver
