/*
 * Connects the module's precision matrix handles and launch protocols to a payload's ABI 1.1 entry
 * points: it allocates a matrix for a precision profile, validates a launch against the matrix it
 * targets, builds the payload-side launch and result records, and runs executions, memory-peak
 * queries and interaction diagnostics. Each call first checks that the entry point it needs is
 * bound, turns a nonzero status into an error, and checks what the payload wrote back before the
 * module uses it. check_launch and PayloadLaunch are shared by execute and the memory-peak query,
 * so both send the payload the same validated, adjusted base protocol. One execute template serves
 * float and double scores, with ResultPath supplying the texts and limits that differ.
 */
#include "korvex/gpu/backend.hpp"

#include <type_traits>
#include <utility>

#include "korvex/gpu/routes.hpp"
#include "korvex/types/result.hpp"

namespace korvex::gpu {

namespace {

std::unexpected<GpuSysError> invalid(std::string_view message) {
  return std::unexpected(GpuSysError(gpu_error::InvalidAdapterInput{message}));
}

std::unexpected<OrchestratorError> invalid_plan(std::string_view message) {
  return std::unexpected(OrchestratorError::invalid_plan(message));
}

// Both the tag and the version must match, so a handle with a foreign tag is refused even when its
// version field reads 1.1.
bool is_abi11_handle(const PrecisionMatrixHandle& handle) noexcept {
  return handle.handle_tag == kMatrixHandleTag && handle.abi_version == kAbiVersion11;
}

// The texts and limits that differ between the two result widths.
template <typename Score>
struct ResultPath;

template <>
struct ResultPath<float> {
  static constexpr std::string_view kProfile =
      "f32 result dispatch requires the fp32 precision profile";
  static constexpr std::string_view kMissing = "GPU payload does not implement fp32 precision";
  static constexpr std::string_view kTable = "invalid fp32 result table";
  // 2^62 cells of 4 bytes stay below 2^64 bytes, so the payload's byte length for the scores
  // cannot wrap.
  static constexpr uint64_t kCellLimit = uint64_t{1} << 62;
  static constexpr bool accepts(PrecisionProfile profile) noexcept {
    return profile == PrecisionProfile::Fp32;
  }
};

template <>
struct ResultPath<double> {
  static constexpr std::string_view kProfile =
      "f64 result dispatch requires mixed or fp64 precision";
  static constexpr std::string_view kMissing =
      "GPU payload does not implement f64 precision results";
  static constexpr std::string_view kTable = "invalid f64 result table";
  // Half the float limit, because each cell is 8 bytes: 2^61 * 8 = 2^64.
  static constexpr uint64_t kCellLimit = uint64_t{1} << 61;
  static constexpr bool accepts(PrecisionProfile profile) noexcept {
    return profile == PrecisionProfile::Mixed || profile == PrecisionProfile::Fp64;
  }
};

// Pointer fields are carried over as they are, so the payload writes straight into the module
// table's arrays. The scores view is sized by the cells the caller computed and already checked.
template <typename Score>
KorvexNumericResultTable numeric_result_table(const KorvexResultTableT<Score>& table,
                                              uint64_t cells) noexcept {
  return KorvexNumericResultTable{
      .abi_version = kAbiVersion11,
      .struct_size = sizeof(KorvexNumericResultTable),
      .max_arity = table.max_arity,
      .metric_count = table.metric_count,
      .flags = table.flags,
      .capacity = table.capacity,
      .row_count = table.row_count,
      .combos = table.combos,
      .scores = const_buffer_view(table.scores, cells,
                                  std::is_same_v<Score, double> ? kDtypeF64 : kDtypeF32),
      .ranks = table.ranks,
      .row_kinds = table.row_kinds,
      .candidate_ids = table.candidate_ids,
      .row_flags = table.row_flags,
      .reserved = {}};
}

}  // namespace

std::expected<OwnedGpuMatrix, GpuSysError> alloc_matrix_for_profile(const GpuBackend& backend,
                                                                    PrecisionProfile profile,
                                                                    uint64_t rows, uint32_t cols) {
  // Zero dimensions are refused before any payload call.
  if (rows == 0 || cols == 0) return invalid("matrix dimensions must be nonzero");
  KORVEX_ASSIGN_OR_RETURN(const bool supported, supports_precision(backend, profile));
  if (!supported) return invalid("requested precision profile is unsupported by this GPU payload");
  // Only Fp64 stores 8-byte elements. Mixed stores 4-byte elements, matching
  // canonical_numeric_route's storage type.
  const uint64_t element = profile == PrecisionProfile::Fp64 ? 8 : 4;
  uint64_t bytes = 0;
  // For example, 1000 rows by 50 columns under Fp64 give 1000 * 50 * 8 = 400000 bytes. If either
  // product wraps, the result is SizeOverflow.
  if (__builtin_mul_overflow(rows, uint64_t{cols}, &bytes) ||
      __builtin_mul_overflow(bytes, element, &bytes)) {
    return std::unexpected(gpu_error::SizeOverflow{});
  }
  const GpuEntryPoints& entry = backend.entry_points();
  // Allocation here goes only through the ABI 1.1 entry point, so a payload with only the 1.0
  // symbols cannot get a matrix this way.
  if (entry.korvex_gpu_matrix_alloc_v2 == nullptr) {
    return std::unexpected(gpu_error::MissingSymbol{"korvex_gpu_matrix_alloc_v2"});
  }
  const KorvexNumericMatrixDesc desc{.abi_version = kAbiVersion11,
                                     .struct_size = sizeof(KorvexNumericMatrixDesc),
                                     .route = canonical_numeric_route(profile),
                                     .layout = kMatrixLayoutRowMajor,
                                     .rows = rows,
                                     .cols = cols,
                                     .cols_copy = cols,
                                     .feature_bytes = bytes,
                                     .reserved = {}};
  void* owner = nullptr;
  if (const int32_t status = entry.korvex_gpu_matrix_alloc_v2(backend.device_id(), &desc, &owner);
      status != 0) {
    return std::unexpected(gpu_error::AbiStatus{"korvex_gpu_matrix_alloc_v2", status});
  }
  // A zero status with a null handle is still refused, since later calls test owner for null to
  // detect a foreign matrix.
  if (owner == nullptr) return invalid("GPU ABI returned a null matrix handle");
  // rows, cols, profile and backend_kind recorded here are what check_launch and execute later
  // compare a launch against.
  const PrecisionMatrixHandle handle{.handle_tag = kMatrixHandleTag,
                                     .abi_version = kAbiVersion11,
                                     .owner = owner,
                                     .rows = rows,
                                     .profile = static_cast<uint32_t>(profile),
                                     .backend_kind = backend.backend_kind(),
                                     .cols = cols,
                                     .reserved = 0};
  return OwnedGpuMatrix(handle, entry, backend.library());
}

// Returns the first failure in a fixed order: ownership, the wrapper's version and profile, then
// the base record's presence, version, backend and dimensions. On success it returns the caller's
// base pointer, not a copy.
std::expected<const KorvexLaunchProtocol*, LaunchCheckFailure> check_launch(
    uint32_t backend_kind, const PrecisionMatrixHandle& matrix,
    const PrecisionLaunchProtocol& protocol, PrecisionProfile profile) noexcept {
  using enum LaunchCheckFailure;
  // A matrix from another backend kind, or one whose owner is null, is reported as foreign.
  if (matrix.backend_kind != backend_kind || matrix.owner == nullptr) {
    return std::unexpected(ForeignMatrix);
  }
  if (protocol.abi_version != kAbiVersion11) return std::unexpected(WrapperVersion);
  if (protocol.profile != static_cast<uint32_t>(profile)) return std::unexpected(WrapperProfile);
  const KorvexLaunchProtocol* base = protocol.base;
  if (base == nullptr) return std::unexpected(MissingBase);
  // The wrapper is 1.1 but the record it wraps must be the 1.0 protocol.
  if (base->abi_version != kAbiVersion10) return std::unexpected(BaseVersion);
  if (base->backend_kind != backend_kind) return std::unexpected(BaseBackend);
  // For example, a launch built for 500 samples against a 400-row matrix fails with Dimensions.
  if (base->n_samples != matrix.rows || base->n_features != matrix.cols) {
    return std::unexpected(Dimensions);
  }
  return base;
}

KorvexLaunchProtocol payload_base_protocol(const KorvexLaunchProtocol& base, uint32_t backend_kind,
                                           uint32_t device_flags) noexcept {
  // Works on a copy, so the caller's protocol keeps its own version, backend and generation
  // fields.
  KorvexLaunchProtocol copy = base;
  copy.abi_version = kAbiVersion10;
  copy.backend_kind = backend_kind;
  // When the device does not set kDeviceAcceptsLaunchGeneration, the payload sees neither the
  // handed-to-backend flag nor a descriptor generation.
  if ((device_flags & kDeviceAcceptsLaunchGeneration) == 0) {
    copy.flags &= ~kLaunchFlagHandedToBackend;
    copy.descriptor_generation = 0;
  }
  return copy;
}

// numeric_.base points at this object's own base_, so the numeric record returned by numeric() is
// valid only while this object is alive at this address.
PayloadLaunch::PayloadLaunch(const GpuBackend& backend, const KorvexLaunchProtocol& base,
                             PrecisionProfile profile) noexcept
    : base_(payload_base_protocol(base, backend.backend_kind(), backend.device_flags())),
      numeric_{.abi_version = kAbiVersion11,
               .struct_size = sizeof(KorvexNumericLaunchProtocol),
               .route = canonical_numeric_route(profile),
               .base = &base_,
               .reserved = {}} {}

std::expected<std::optional<std::vector<GpuInteractionDiagnostic>>, GpuSysError>
interaction_diagnostics(const GpuBackend& backend, const OwnedGpuMatrix& matrix, uint32_t max_arity,
                        std::span<const uint32_t> combos) {
  // Ownership is checked here directly because this path does not go through check_launch.
  if (matrix.backend_kind() != backend.backend_kind() || matrix.handle().owner == nullptr) {
    return invalid("matrix does not belong to the GPU diagnostics backend");
  }
  // kMaxArity bounds the arity, and the error message gives the range as 1..=5.
  if (max_arity < 1 || max_arity > kMaxArity) {
    return invalid("interaction diagnostic max_arity must be in 1..=5");
  }
  // Whole rows only: for example, 6 combination words at max_arity 3 make 2 rows.
  const uint64_t count = combos.size() / max_arity;
  std::vector<uint64_t> values(count, 0);
  std::vector<uint32_t> flags(count, 0);
  const GpuEntryPoints& entry = backend.entry_points();
  void* owner = matrix.handle().owner;
  // The matrix's ABI decides which batch record and entry point are used. A 1.1 matrix never falls
  // back to the 1.0 call.
  if (matrix.is_abi11()) {
    if (entry.korvex_gpu_interaction_diagnostics_v2 == nullptr) {
      return std::unexpected(gpu_error::MissingSymbol{"korvex_gpu_interaction_diagnostics_v2"});
    }
    const KorvexNumericInteractionDiagnosticBatch batch{
        .abi_version = kAbiVersion11,
        .struct_size = sizeof(KorvexNumericInteractionDiagnosticBatch),
        .route = canonical_numeric_route(matrix.profile()),
        .max_arity = max_arity,
        .reserved0 = 0,
        .row_count = count,
        .combos = combos.data(),
        .combo_word_count = combos.size(),
        .overflow_counts = values.data(),
        .flags = flags.data(),
        .reserved1 = 0,
        .padding = 0,
        .reserved2 = {}};
    if (const int32_t status = entry.korvex_gpu_interaction_diagnostics_v2(owner, &batch);
        status != 0) {
      return std::unexpected(gpu_error::AbiStatus{"korvex_gpu_interaction_diagnostics_v2", status});
    }
  } else {
    // A missing 1.0 symbol means no diagnostics (nullopt), whereas a missing _v2 symbol above is
    // an error.
    if (entry.korvex_gpu_interaction_diagnostics == nullptr) return std::nullopt;
    const KorvexInteractionDiagnosticBatch batch{.abi_version = kAbiVersion10,
                                                 .max_arity = max_arity,
                                                 .row_count = count,
                                                 .combos = combos.data(),
                                                 .combo_word_count = combos.size(),
                                                 .overflow_counts = values.data(),
                                                 .flags = flags.data(),
                                                 .reserved0 = 0,
                                                 .padding = 0,
                                                 .reserved1 = {}};
    if (const int32_t status = entry.korvex_gpu_interaction_diagnostics(owner, &batch);
        status != 0) {
      return std::unexpected(gpu_error::AbiStatus{"korvex_gpu_interaction_diagnostics", status});
    }
  }
  std::vector<GpuInteractionDiagnostic> diagnostics;
  diagnostics.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    // Only bit 0 of each row's flag word becomes the diagnostic's flag.
    diagnostics.push_back({.value = values[i], .flag = (flags[i] & 1u) != 0});
  }
  return diagnostics;
}

// Checks run in order: the handle's ABI, the profile against the score width, the entry point, the
// launch, then the table's cell count. Only after all of them pass does it build the payload
// launch and call the payload.
template <typename Score>
std::expected<LaunchSummary, OrchestratorError> GpuComputeBackend::execute(
    const PrecisionMatrixHandle& handle, const PrecisionLaunchProtocol& protocol,
    KorvexResultTableT<Score>& table) {
  using Path = ResultPath<Score>;
  if (!is_abi11_handle(handle)) {
    return invalid_plan("precision GPU operation requires an ABI 1.1 matrix handle");
  }
  const auto profile = static_cast<PrecisionProfile>(handle.profile);
  // A float table is accepted only for Fp32, and a double table only for Mixed or Fp64.
  if (!Path::accepts(profile)) return invalid_plan(Path::kProfile);
  const GpuEntryPoints& entry = backend_.entry_points();
  if (entry.korvex_gpu_execute_v2 == nullptr) {
    return std::unexpected(OrchestratorError::unsupported(Path::kMissing));
  }
  const auto base = check_launch(backend_.backend_kind(), handle, protocol, profile);
  if (!base) return invalid_plan("invalid precision launch protocol");
  uint64_t cells = 0;
  // For example, capacity 1000 with 4 metrics gives 4000 score cells. A product that wraps or
  // reaches the width's limit refuses the table.
  if (__builtin_mul_overflow(table.capacity, uint64_t{table.metric_count}, &cells) ||
      cells >= Path::kCellLimit) {
    return invalid_plan(Path::kTable);
  }
  // Built only after check_launch succeeds, from the validated base it returned.
  const PayloadLaunch launch(backend_, **base, profile);
  KorvexNumericResultTable numeric = numeric_result_table(table, cells);
  if (const int32_t status = entry.korvex_gpu_execute_v2(handle.owner, launch.numeric(), &numeric);
      status != 0) {
    return std::unexpected(OrchestratorError::backend_status(status));
  }
  // Readers of the table trust row_count to index its arrays.
  if (numeric.row_count > table.capacity) {
    return invalid_plan("GPU payload reported more rows than the result table holds");
  }
  // The payload's 64-bit flags are narrowed to the table's 32 bits.
  table.flags = static_cast<uint32_t>(numeric.flags);
  table.row_count = numeric.row_count;
  // launches comes from the base protocol's chunk_count, and secondary is bit 0 of the returned
  // flags.
  return LaunchSummary{
      .launches = (*base)->chunk_count, .secondary = numeric.flags & 1u, .rows = numeric.row_count};
}

// The float instantiation of execute, for Fp32 tables.
std::expected<LaunchSummary, OrchestratorError> GpuComputeBackend::execute_fp32(
    const PrecisionMatrixHandle& handle, const PrecisionLaunchProtocol& protocol,
    KorvexResultTable& table) {
  return execute(handle, protocol, table);
}

// The double instantiation of execute, for Mixed and Fp64 tables.
std::expected<LaunchSummary, OrchestratorError> GpuComputeBackend::execute_f64(
    const PrecisionMatrixHandle& handle, const PrecisionLaunchProtocol& protocol,
    KorvexResultTableF64& table) {
  return execute(handle, protocol, table);
}

// Uses the same handle and launch checks as execute but does not match the profile to a score
// width, and it refuses a payload without the _v2 peak query instead of returning nothing.
std::expected<std::optional<uint64_t>, OrchestratorError>
GpuComputeBackend::execution_device_memory_peak_bytes_v2(const PrecisionMatrixHandle& handle,
                                                         const PrecisionLaunchProtocol& protocol) {
  if (!is_abi11_handle(handle)) {
    return invalid_plan("precision GPU operation requires an ABI 1.1 matrix handle");
  }
  const auto profile = static_cast<PrecisionProfile>(handle.profile);
  const auto base = check_launch(backend_.backend_kind(), handle, protocol, profile);
  if (!base) return invalid_plan("invalid precision launch protocol");
  const GpuEntryPoints& entry = backend_.entry_points();
  if (entry.korvex_gpu_execution_memory_peak_v2 == nullptr) {
    return std::unexpected(OrchestratorError::unsupported(
        "canonical ABI 1.1 payload is missing korvex_gpu_execution_memory_peak_v2"));
  }
  // The payload gets the same adjusted base protocol that execute would send, so the estimate
  // describes that launch.
  const PayloadLaunch launch(backend_, **base, profile);
  uint64_t bytes = 0;
  if (const int32_t status =
          entry.korvex_gpu_execution_memory_peak_v2(handle.owner, launch.numeric(), &bytes);
      status != 0) {
    return std::unexpected(OrchestratorError::backend_status(status));
  }
  return bytes;
}

}  // namespace korvex::gpu
