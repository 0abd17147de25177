/*
 * Computes permutation p-values inside the payload for a matrix already resident on the device.
 * The one template checks, in order, the handle's ABI tag, the p-value entry point, whether the
 * output width suits the matrix profile, the shape of the observed grid and the launch protocol.
 * With a budget it then asks the payload for its memory peak, and finally it fills a significance
 * table and makes the payload call. The two exported wrappers differ only in element type, which
 * picks the template instance. The support query checks the same two entry points before asking
 * the route cache about the profile.
 */
#include "korvex/gpu/permutation.hpp"

#include <string_view>
#include <type_traits>

#include "korvex/gpu/backend.hpp"
#include "korvex/gpu/routes.hpp"

namespace korvex::gpu {

namespace {

// Every input rejection in this file is an InvalidAdapterInput carrying the given message, wrapped
// so it can be returned directly from an expected-returning function.
std::unexpected<GpuSysError> invalid(std::string_view message) {
  return std::unexpected(GpuSysError(gpu_error::InvalidAdapterInput{message}));
}

bool is_abi11_handle(const PrecisionMatrixHandle& matrix) noexcept {
  return matrix.handle_tag == kMatrixHandleTag && matrix.abi_version == kAbiVersion11;
}

// The text of a failed launch check; the versions and kinds are the ones found.
GpuSysError launch_failure(LaunchCheckFailure failure, const GpuBackend& backend,
                           const PrecisionLaunchProtocol& launch) {
  // Dimensions, and any failure value the switch does not list, fall through to the dimension
  // message after the switch. Version mismatches report the expected ABI first and then the
  // version the launch or its base actually carried.
  switch (failure) {
    case LaunchCheckFailure::ForeignMatrix:
      return gpu_error::InvalidAdapterInput{
          "precision execution requires a native matrix owned by this GPU backend"};
    case LaunchCheckFailure::WrapperVersion:
      return gpu_error::AbiVersionMismatch{kAbiVersion11, launch.abi_version};
    case LaunchCheckFailure::WrapperProfile:
      return gpu_error::InvalidAdapterInput{
          "launch precision does not match resident matrix identity"};
    case LaunchCheckFailure::MissingBase:
      return gpu_error::InvalidAdapterInput{
          "precision launch protocol is missing its structural descriptor"};
    case LaunchCheckFailure::BaseVersion:
      return gpu_error::AbiVersionMismatch{kAbiVersion10, launch.base->abi_version};
    case LaunchCheckFailure::BaseBackend:
      return gpu_error::BackendMismatch{backend.backend_kind(), launch.base->backend_kind};
    case LaunchCheckFailure::Dimensions:
      break;
  }
  return gpu_error::InvalidAdapterInput{"launch dimensions do not match resident matrix identity"};
}

template <typename S>
std::expected<std::vector<S>, GpuSysError> permutation_pvalues(
    const GpuBackend& backend, const PrecisionMatrixHandle& matrix,
    const PrecisionLaunchProtocol& launch, std::span<const uint64_t> candidate_ids,
    std::span<const S> observed, uint32_t metric_count, std::optional<uint64_t> budget_bytes) {
  // The element type alone fixes the output width: float demands an fp32 matrix, and double
  // demands any other profile, mixed or fp64.
  constexpr bool kFp32 = std::is_same_v<S, float>;
  const GpuEntryPoints& entry = backend.entry_points();
  if (!is_abi11_handle(matrix)) {
    return invalid("precision GPU operation requires an ABI 1.1 matrix handle");
  }
  if (entry.korvex_gpu_permutation_pvalues_v2 == nullptr) {
    return std::unexpected(gpu_error::MissingSymbol{"korvex_gpu_permutation_pvalues_v2"});
  }
  const bool fp32_matrix = matrix.profile == static_cast<uint32_t>(PrecisionProfile::Fp32);
  if (kFp32 && !fp32_matrix) {
    return invalid("f32 significance output requires the fp32 precision profile");
  }
  if (!kFp32 && fp32_matrix)
    return invalid("f64 significance output requires mixed or fp64 precision");
  if (metric_count == 0) return invalid("metric_count must be nonzero");
  // There is one row per candidate id. For example, 3 ids with metric_count 4 give cells 12, so
  // observed must hold exactly 12 values. The checked multiply keeps a huge row count from
  // wrapping into a small cell count that could then pass the size comparison.
  const uint64_t rows = candidate_ids.size();
  uint64_t cells = 0;
  if (__builtin_mul_overflow(rows, uint64_t{metric_count}, &cells)) {
    return std::unexpected(gpu_error::SizeOverflow{});
  }
  if (cells != observed.size()) {
    return invalid("observed metric grid length does not match rows*metrics");
  }
  const auto profile = static_cast<PrecisionProfile>(matrix.profile);
  // On success check_launch yields the base descriptor. Its dereferenced value builds the
  // PayloadLaunch whose numeric() view both payload calls receive, so the launch must pass before
  // the memory peak is queried.
  const auto base = check_launch(backend.backend_kind(), matrix, launch, profile);
  if (!base) return std::unexpected(launch_failure(base.error(), backend, launch));
  const PayloadLaunch payload(backend, **base, profile);
  // The peak is queried only when a budget is given. A peak equal to the budget passes: peak 600
  // against budget 512 fails, while 512 against 512 runs.
  if (budget_bytes) {
    if (entry.korvex_gpu_permutation_memory_peak_v2 == nullptr) {
      return std::unexpected(gpu_error::MissingSymbol{"korvex_gpu_permutation_memory_peak_v2"});
    }
    uint64_t peak = 0;
    const int32_t status =
        entry.korvex_gpu_permutation_memory_peak_v2(matrix.owner, payload.numeric(), rows, &peak);
    if (status != 0) {
      return std::unexpected(gpu_error::AbiStatus{"korvex_gpu_permutation_memory_peak_v2", status});
    }
    if (peak > *budget_bytes) {
      return invalid("permutation p-value device-memory peak exceeds budget.vram_budget_mb");
    }
  }

  // The output is zero-filled and sized to the same cell count as observed. The payload writes one
  // p-value per observed score through table.output, and the vector is returned as-is on success.
  std::vector<S> output(cells, S{0});
  constexpr uint32_t kDtype = kFp32 ? kDtypeF32 : kDtypeF64;
  KorvexNumericSignificanceTable table{};
  // struct_size lets the payload know how large the table layout built by this caller is.
  table.abi_version = kAbiVersion11;
  table.struct_size = sizeof table;
  table.metric_count = metric_count;
  table.rows = rows;
  table.candidate_ids = candidate_ids.data();
  table.observed = const_buffer_view(observed.data(), cells, kDtype);
  table.output = const_buffer_view(output.data(), cells, kDtype);
  const int32_t status =
      entry.korvex_gpu_permutation_pvalues_v2(matrix.owner, payload.numeric(), &table);
  // Any nonzero status discards the output and is reported together with the entry point's name.
  if (status != 0) {
    return std::unexpected(gpu_error::AbiStatus{"korvex_gpu_permutation_pvalues_v2", status});
  }
  return output;
}

}  // namespace

bool supports_precision_permutation_pvalues(const GpuBackend& backend,
                                            PrecisionProfile profile) noexcept {
  // A failing route query becomes false through value_or, so the caller never sees an error from
  // this check.
  const GpuEntryPoints& entry = backend.entry_points();
  if (entry.korvex_gpu_permutation_memory_peak_v2 == nullptr ||
      entry.korvex_gpu_permutation_pvalues_v2 == nullptr) {
    return false;
  }
  const std::expected<bool, GpuSysError> supported = supports_precision(backend, profile);
  return supported.value_or(false);
}

std::expected<std::vector<float>, GpuSysError> permutation_pvalues_fp32_v2_with_budget(
    const GpuBackend& backend, const PrecisionMatrixHandle& matrix,
    const PrecisionLaunchProtocol& launch, std::span<const uint64_t> candidate_ids,
    std::span<const float> observed, uint32_t metric_count, std::optional<uint64_t> budget_bytes) {
  // A float span deduces S = float, so this path accepts only fp32 matrices.
  return permutation_pvalues(backend, matrix, launch, candidate_ids, observed, metric_count,
                             budget_bytes);
}

std::expected<std::vector<double>, GpuSysError> permutation_pvalues_f64_v2_with_budget(
    const GpuBackend& backend, const PrecisionMatrixHandle& matrix,
    const PrecisionLaunchProtocol& launch, std::span<const uint64_t> candidate_ids,
    std::span<const double> observed, uint32_t metric_count, std::optional<uint64_t> budget_bytes) {
  // A double span deduces S = double, so this path accepts only mixed or fp64 matrices.
  return permutation_pvalues(backend, matrix, launch, candidate_ids, observed, metric_count,
                             budget_bytes);
}

}  // namespace korvex::gpu
