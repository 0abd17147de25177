/*
 * Runs a reference payload's C entry points on the host CPU through the core library. alloc_matrix
 * checks a descriptor and creates a HostMatrix that holds no data yet. upload_matrix builds its
 * CpuPrecisionMatrix, which update_target, execute, permutation_pvalues and
 * interaction_diagnostics then need; those calls return kStatusNoData or kStatusInvalidArgument
 * until an upload has succeeded. Per-matrix call counters drive the failures injected at build
 * time, and process-wide atomics record allocations, frees and the last launch for
 * device_counters. The legacy_ functions wrap fp32-only, version-10 arguments into version-11
 * structs and forward to the main entry points.
 */
#include "host_device.hpp"

#include <atomic>
#include <exception>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "korvex/cpu/backend.hpp"
#include "korvex/cpu/diagnostics.hpp"
#include "korvex/cpu/matrix.hpp"
#include "korvex/cpu/significance/null_family.hpp"
#include "korvex/plan/compiled_plan.hpp"
#include "korvex/types/saturating.hpp"

namespace korvex::reference_payload {

namespace {

// Per-handle state. The handle passed across the C boundary is a pointer to one of these.
struct HostMatrix {
  PrecisionProfile profile;
  uint64_t rows;
  uint32_t cols;
  // Each successful upload replaces this value as a whole.
  std::optional<cpu::CpuPrecisionMatrix> data;  // empty until the first upload
  // Incremented before the injection check, so the first call is numbered 1, matching the 1-based
  // numbering of the compile definitions.
  uint64_t target_updates = 0;                  // calls so far, for the injected failures
  uint64_t permutation_calls = 0;
};

// A call fails when its number equals `at`, or when `from` is set and the number has reached it.
// For example, at=3 and from=0 fail only call 3; at=0 and from=5 fail calls 5, 6 and on. Since
// numbering starts at 1, at=0 never matches.
bool injected(uint64_t call, uint64_t at, uint64_t from = 0) noexcept {
  return call == at || (from != 0 && call >= from);
}

// All six fields must equal the profile's canonical route. A null route never matches.
bool is_route_of(const KorvexNumericRoute* route, PrecisionProfile profile) noexcept {
  if (route == nullptr) return false;
  const KorvexNumericRoute canonical = canonical_numeric_route(profile);
  return route->numeric_route_id == canonical.numeric_route_id &&
         route->route_kind == canonical.route_kind &&
         route->storage_dtype == canonical.storage_dtype &&
         route->interaction_arithmetic == canonical.interaction_arithmetic &&
         route->reduction_dtype == canonical.reduction_dtype &&
         route->result_dtype == canonical.result_dtype;
}

// Tries the three profiles in turn and returns the first whose canonical route matches.
std::optional<PrecisionProfile> route_profile(const KorvexNumericRoute& route) noexcept {
  for (const PrecisionProfile p :
       {PrecisionProfile::Fp32, PrecisionProfile::Mixed, PrecisionProfile::Fp64}) {
    if (is_route_of(&route, p)) return p;
  }
  return std::nullopt;
}

// Maps a storage type to its dtype code by size alone: 8 bytes is f64, anything else f32.
template <typename T>
constexpr uint32_t dtype_of() noexcept {
  return sizeof(T) == 8 ? kDtypeF64 : kDtypeF32;
}

// The elements of a view of `count` values of type T; nothing when the view says otherwise.
template <typename T>
std::optional<std::span<const T>> view_values(const KorvexConstBufferView* view, uint64_t count) {
  // Every size field must agree with `count`. For example, 4 floats need element_count 4,
  // element_size 4 and byte_length 16. A null data pointer is accepted only for an empty view, so
  // the returned span never points at null with a nonzero length.
  if (view == nullptr || view->abi_version != kAbiVersion11 ||
      view->struct_size != sizeof(KorvexConstBufferView) || view->dtype_code != dtype_of<T>() ||
      view->element_size != sizeof(T) || view->element_count != count ||
      view->byte_length / sizeof(T) != count || view->byte_length % sizeof(T) != 0 ||
      (view->data == nullptr && count != 0)) {
    return std::nullopt;
  }
  return std::span(static_cast<const T*>(view->data), count);
}

// Process-wide and atomic so that calls from any thread can update them; only device_counters
// reads them.
std::atomic<uint64_t> allocated_matrices{0};
std::atomic<uint64_t> freed_matrices{0};
std::atomic<uint32_t> last_launch_flags{0};
std::atomic<uint64_t> last_descriptor_generation{0};

HostMatrix* matrix_of(void* handle) noexcept {
  return static_cast<HostMatrix*>(handle);
}

// Storage width of a profile: 64-bit for fp64, 32-bit otherwise.
template <typename Fn>
int32_t with_storage(const HostMatrix& m, Fn&& fn) {
  // The dummy value's type fixes the lambda's template parameter T. Fp64 stores doubles, while
  // Fp32 and Mixed both store floats.
  if (m.profile == PrecisionProfile::Fp64) return fn(double{});
  return fn(float{});
}

// C++ failures stay on this side of the C boundary.
template <typename Fn>
int32_t guarded(Fn&& fn) noexcept {
  // Any exception becomes kStatusComputeFailed, so nothing propagates to C callers.
  try {
    return fn();
  } catch (...) {
    return kStatusComputeFailed;
  }
}

// The launch reaches the core as a Core launch over the matrix's own profile.
std::optional<KorvexLaunchProtocol> core_launch(const HostMatrix& m,
                                                const KorvexNumericLaunchProtocol* launch) {
  // Also refused when no upload has happened yet, so execute and the memory-peak calls on an empty
  // matrix report kStatusInvalidArgument rather than kStatusNoData.
  if (launch == nullptr || launch->abi_version != kAbiVersion11 ||
      launch->struct_size != sizeof(KorvexNumericLaunchProtocol) || launch->base == nullptr ||
      !is_route_of(&launch->route, m.profile) || !m.data) {
    return std::nullopt;
  }
  KorvexLaunchProtocol base = *launch->base;
  // The copy is retargeted to the Core backend; the caller's protocol is left unchanged.
  base.backend_kind = static_cast<uint32_t>(BackendKind::Core);
  return base;
}

template <typename Score>
int32_t execute_into(const HostMatrix& m, const KorvexLaunchProtocol& base,
                     KorvexNumericResultTable& table) {
  // Builds a typed view over the caller's buffers: the pointers are copied, so the backend writes
  // straight into the caller's memory. A double table is tagged version 11 and a float table
  // version 10.
  KorvexResultTableT<Score> host{};
  host.abi_version = sizeof(Score) == 8 ? kAbiVersion11 : kAbiVersion10;
  host.max_arity = table.max_arity;
  host.metric_count = table.metric_count;
  // Only the low 32 bits of the caller's flags reach the backend.
  host.flags = static_cast<uint32_t>(table.flags);
  host.capacity = table.capacity;
  host.row_count = table.row_count;
  host.combos = table.combos;
  host.scores = static_cast<Score*>(const_cast<void*>(table.scores.data));
  host.ranks = table.ranks;
  host.row_kinds = table.row_kinds;
  host.candidate_ids = table.candidate_ids;
  host.row_flags = table.row_flags;
  cpu::CpuBackend backend;
  const PrecisionLaunchProtocol wrapper =
      precision_launch_protocol(base, static_cast<uint32_t>(m.profile));
  const PrecisionMatrixHandle handle = cpu::cpu_matrix_handle(*m.data);
  const auto summary = [&] {
    if constexpr (sizeof(Score) == 8) {
      return backend.execute_f64(handle, wrapper, host);
    } else {
      return backend.execute_fp32(handle, wrapper, host);
    }
  }();
  if (!summary) {
    const OrchestratorError& e = summary.error();
    // Backend status codes pass through unchanged; any other orchestrator error becomes
    // kStatusComputeFailed.
    return e.kind() == OrchestratorError::Kind::BackendStatus ? e.status() : kStatusComputeFailed;
  }
  table.row_count = host.row_count;
  // Replaces only the low 32 bits and keeps the caller's high word. For example, table flags
  // 0x1'00000002 and host flags 0x5 give 0x1'00000005.
  table.flags = (table.flags & ~uint64_t{0xFFFFFFFF}) | host.flags;
  return 0;
}

}  // namespace

int32_t alloc_matrix(const KorvexNumericMatrixDesc* desc, void** handle) {
  if (desc == nullptr || handle == nullptr || desc->abi_version != kAbiVersion11 ||
      desc->struct_size != sizeof(KorvexNumericMatrixDesc) ||
      desc->layout != kMatrixLayoutRowMajor || desc->rows == 0 || desc->cols == 0 ||
      desc->cols != desc->cols_copy) {
    return kStatusInvalidArgument;
  }
  const std::optional<PrecisionProfile> profile = route_profile(desc->route);
  if (!profile) return kStatusInvalidArgument;
  const uint64_t element = *profile == PrecisionProfile::Fp64 ? 8 : 4;
  uint64_t bytes = 0;
  // Checks rows × cols × element size without overflow against the declared size. For example,
  // 1000 rows × 10 columns under Fp64 needs feature_bytes 80000.
  if (__builtin_mul_overflow(desc->rows, uint64_t{desc->cols}, &bytes) ||
      __builtin_mul_overflow(bytes, element, &bytes) || bytes != desc->feature_bytes) {
    return kStatusInvalidArgument;
  }
  return guarded([&] {
    *handle = new HostMatrix{*profile, desc->rows, desc->cols, std::nullopt, 0, 0};
    allocated_matrices.fetch_add(1);
    return 0;
  });
}

int32_t upload_matrix(void* handle, const KorvexNumericRoute* route,
                      const KorvexConstBufferView* features, const KorvexConstBufferView* target,
                      uint64_t rows, uint32_t cols) {
  HostMatrix* m = matrix_of(handle);
  // Shape and route must match what was allocated, so an upload cannot resize or retype a handle.
  if (m == nullptr || !is_route_of(route, m->profile) || rows != m->rows || cols != m->cols) {
    return kStatusInvalidArgument;
  }
  return guarded([&] {
    return with_storage(*m, [&]<typename T>(T) {
      // The views must hold exactly rows × cols and rows elements of the profile's storage type.
      const auto x = view_values<T>(features, rows * cols);
      const auto y = view_values<T>(target, rows);
      if (!x || !y) return kStatusInvalidArgument;
      auto built = [&] {
        if constexpr (sizeof(T) == 8) {
          return cpu::CpuPrecisionMatrix::from_row_major_f64(m->profile, rows, cols,
                                                             std::vector<T>(x->begin(), x->end()),
                                                             std::vector<T>(y->begin(), y->end()));
        } else {
          return cpu::CpuPrecisionMatrix::from_row_major_f32(m->profile, rows, cols,
                                                             std::vector<T>(x->begin(), x->end()),
                                                             std::vector<T>(y->begin(), y->end()));
        }
      }();
      // On failure the previous matrix, if any, is kept.
      if (!built) return kStatusComputeFailed;
      m->data = std::move(*built);
      return 0;
    });
  });
}

int32_t update_target(void* handle, const KorvexNumericRoute* route,
                      const KorvexConstBufferView* target, uint64_t length) {
  HostMatrix* m = matrix_of(handle);
  if (m == nullptr || !is_route_of(route, m->profile) || length != m->rows) {
    return kStatusInvalidArgument;
  }
  // A target can only replace the one from an earlier upload.
  if (!m->data) return kStatusNoData;
  const InjectedFailures failures = injected_failures();
  // The counter advances only for calls that passed the checks above. A call later refused for a
  // bad view still counts.
  if (injected(++m->target_updates, failures.target_update_at, failures.target_updates_from)) {
    return kStatusInjectedFailure;
  }
  return guarded([&] {
    return with_storage(*m, [&]<typename T>(T) {
      const auto y = view_values<T>(target, length);
      if (!y) return kStatusInvalidArgument;
      std::vector<T> values(y->begin(), y->end());
      const auto replaced = [&] {
        if constexpr (sizeof(T) == 8) {
          return cpu::replace_target_f64(*m->data, std::move(values));
        } else {
          return cpu::replace_target_f32(*m->data, std::move(values));
        }
      }();
      return replaced ? 0 : kStatusComputeFailed;
    });
  });
}

int32_t execute(void* handle, const KorvexNumericLaunchProtocol* launch,
                KorvexNumericResultTable* table) {
  HostMatrix* m = matrix_of(handle);
  if (m == nullptr || table == nullptr || table->abi_version != kAbiVersion11 ||
      table->struct_size != sizeof(KorvexNumericResultTable)) {
    return kStatusInvalidArgument;
  }
  const std::optional<KorvexLaunchProtocol> core = core_launch(*m, launch);
  if (!core) return kStatusInvalidArgument;
  // Recorded before the score-buffer checks below, so a launch refused by those checks still shows
  // up in device_counters.
  last_launch_flags.store(launch->base->flags);
  last_descriptor_generation.store(launch->base->descriptor_generation);
  // Whether the profile produces f64 results decides both the score dtype required here and which
  // execute_into is used.
  const bool wide = profile_has_f64_results(m->profile);
  const KorvexConstBufferView& scores = table->scores;
  uint64_t cells = 0;
  // The score buffer must hold exactly capacity × metric_count cells of the result type. For
  // example, capacity 100 with 3 metrics needs 300 elements.
  if (scores.dtype_code != (wide ? kDtypeF64 : kDtypeF32) ||
      scores.element_size != (wide ? 8u : 4u) ||
      __builtin_mul_overflow(table->capacity, uint64_t{table->metric_count}, &cells) ||
      scores.element_count != cells) {
    return kStatusInvalidArgument;
  }
  return guarded([&] {
    return wide ? execute_into<double>(*m, *core, *table) : execute_into<float>(*m, *core, *table);
  });
}

int32_t execution_memory_peak(void* handle, const KorvexNumericLaunchProtocol* launch,
                              uint64_t* bytes) {
  HostMatrix* m = matrix_of(handle);
  if (m == nullptr || bytes == nullptr || !core_launch(*m, launch)) return kStatusInvalidArgument;
  *bytes = 0;  // everything stays in host memory
  return 0;
}

int32_t permutation_memory_peak(void* handle, const KorvexNumericLaunchProtocol* launch,
                                uint64_t rows, uint64_t* bytes) {
  HostMatrix* m = matrix_of(handle);
  if (m == nullptr || bytes == nullptr) return kStatusInvalidArgument;
  const std::optional<KorvexLaunchProtocol> core = core_launch(*m, launch);
  if (!core) return kStatusInvalidArgument;
  // One permuted target, the observed and output grids, and the candidate ids.
  const uint64_t storage = m->profile == PrecisionProfile::Fp64 ? 8 : 4;
  const uint64_t result = profile_has_f64_results(m->profile) ? 8 : 4;
  const uint64_t grid = saturating_mul(saturating_mul(rows, core->metric_count), result);
  *bytes = saturating_add(
      saturating_add(saturating_mul(m->rows, storage), saturating_mul(grid, uint64_t{2})),
      saturating_mul(rows, uint64_t{8}));
  return 0;
}

namespace {

// The combination of a candidate of the launch's family: each chunk numbers its combinations
// from its output_row_start, and its words start at its descriptor_offset.
std::optional<std::vector<uint32_t>> family_combo(const KorvexLaunchProtocol& base, uint64_t id) {
  for (const KorvexArityChunk& chunk : std::span(base.chunks, base.chunk_count)) {
    if (id < chunk.output_row_start || id - chunk.output_row_start >= chunk.combination_count) {
      continue;
    }
    uint64_t first = 0;
    if (__builtin_mul_overflow(id - chunk.output_row_start, uint64_t{chunk.arity}, &first) ||
        __builtin_add_overflow(first, chunk.descriptor_offset, &first) ||
        first > base.combo_index_count || base.combo_index_count - first < chunk.arity) {
      return std::nullopt;
    }
    return std::vector<uint32_t>(base.combo_indices + first,
                                 base.combo_indices + first + chunk.arity);
  }
  return std::nullopt;
}

template <typename T>
std::span<const T> launch_slice(const T* data, uint64_t count) {
  return count == 0 ? std::span<const T>() : std::span<const T>(data, count);
}

// The device p-values are the core's: the launch's family as the null family, scored as the
// launch was (Core kernels, the hints' MI bins, the launch's approximation flag).
template <typename S>
int32_t family_pvalues(const HostMatrix& m, const KorvexLaunchProtocol& base,
                       const KorvexNumericSignificanceTable& table) {
  uint64_t cells = 0;
  // Every non-empty array in the table and the launch must have a pointer, and the table's metric
  // count must match the launch's and be nonzero.
  if (table.metric_count != base.metric_count || table.metric_count == 0 ||
      __builtin_mul_overflow(table.rows, uint64_t{table.metric_count}, &cells) ||
      (table.rows != 0 && table.candidate_ids == nullptr) ||
      (base.chunk_count != 0 && base.chunks == nullptr) ||
      (base.metric_count != 0 && base.metric_ids == nullptr) ||
      (base.combo_index_count != 0 && base.combo_indices == nullptr) ||
      (base.shape_hint_count != 0 && base.shape_hints == nullptr)) {
    return kStatusInvalidArgument;
  }
  // Both grids are rows × metric_count values of the result type S; the observed grid is read and
  // the output grid is written.
  const auto observed = view_values<S>(&table.observed, cells);
  const auto output = view_values<S>(&table.output, cells);
  if (!observed || !output) return kStatusInvalidArgument;

  std::vector<MetricKernel> lanes;
  for (const uint32_t id : launch_slice(base.metric_ids, base.metric_count)) {
    // An unknown metric id rejects the whole call before any work is done.
    const auto lane = metric_kernel_from_id(id);
    if (!lane) return kStatusInvalidArgument;
    lanes.push_back(*lane);
  }
  const size_t n = table.rows;
  const size_t width = table.metric_count;
  std::vector<std::vector<uint32_t>> combos;
  std::vector<cpu::CpuPrecisionValues> rows;
  combos.reserve(n);
  rows.reserve(n);
  // Row i of the table pairs candidate id i with its combination and with row i of the observed
  // grid.
  for (size_t i = 0; i < n; ++i) {
    auto combo = family_combo(base, table.candidate_ids[i]);
    if (!combo) return kStatusInvalidArgument;
    combos.push_back(std::move(*combo));
    const auto row = observed->subspan(i * width, width);
    rows.emplace_back(std::vector<S>(row.begin(), row.end()));
  }
  const auto hints = launch_slice(base.shape_hints, base.shape_hint_count);
  const auto chunks = launch_slice(base.chunks, base.chunk_count);
  const auto words = launch_slice(base.combo_indices, base.combo_index_count);
  const auto metric_ids = launch_slice(base.metric_ids, base.metric_count);
  // Rebuilds the launch as a Core plan, so the null family is scored with the same chunks, words,
  // metrics and hints as the launch itself.
  const CompiledPlan plan = CompiledPlan::from_parts(
      static_cast<uint32_t>(BackendKind::Core), base.n_samples, base.n_features, base.max_arity,
      std::vector<uint32_t>(words.begin(), words.end()),
      std::vector<uint32_t>(metric_ids.begin(), metric_ids.end()),
      std::vector<KorvexArityChunk>(chunks.begin(), chunks.end()),
      std::vector<KorvexShapeHint>(hints.begin(), hints.end()), ranking_block(base),
      permutation_block(base));
  // Takes MI bins from the first shape hint, falling back to kDefaultMiBins when there are none;
  // repeats is fixed at 0.
  const cpu::SignificanceRequest request{
      .seed = base.permutation_seed,
      .permutations = base.permutation_count,
      .repeats = 0,
      .mi_bins = hints.empty() ? kDefaultMiBins : hints.front().mi_bins,
      .backend_kind = static_cast<uint32_t>(BackendKind::Core),
      .mi_approximate = (base.flags & kLaunchFlagMiApproximate) != 0};
  const auto results = cpu::evaluate_precision_with_null_family(
      *m.data, combos, rows, std::span<const uint64_t>(table.candidate_ids, n), plan, lanes,
      request);
  // Results must come back one per row; otherwise nothing is written.
  if (!results || results->size() != n) return kStatusComputeFailed;
  // The output view is const, so it is cast to write into the caller's buffer. Rows are written in
  // order, and a later row's failure leaves the earlier rows written.
  S* out = static_cast<S*>(const_cast<void*>(table.output.data));
  for (size_t i = 0; i < n; ++i) {
    const auto* pvalues = std::get_if<std::vector<S>>(&(*results)[i].pvalues.values());
    if (pvalues == nullptr || pvalues->size() != width) return kStatusComputeFailed;
    std::copy(pvalues->begin(), pvalues->end(), out + i * width);
  }
  return 0;
}

}  // namespace

int32_t permutation_pvalues(void* handle, const KorvexNumericLaunchProtocol* launch,
                            KorvexNumericSignificanceTable* table) {
  HostMatrix* m = matrix_of(handle);
  if (m == nullptr || table == nullptr || table->abi_version != kAbiVersion11 ||
      table->struct_size != sizeof(KorvexNumericSignificanceTable)) {
    return kStatusInvalidArgument;
  }
  const std::optional<KorvexLaunchProtocol> core = core_launch(*m, launch);
  if (!core) return kStatusInvalidArgument;
  // Counted only after the handle, table and launch have passed their checks.
  if (injected(++m->permutation_calls, injected_failures().permutation_pvalues_at)) {
    return kStatusInjectedFailure;
  }
  return guarded([&] {
    return profile_has_f64_results(m->profile) ? family_pvalues<double>(*m, *core, *table)
                                               : family_pvalues<float>(*m, *core, *table);
  });
}

int32_t interaction_diagnostics(void* handle,
                                const KorvexNumericInteractionDiagnosticBatch* batch) {
  HostMatrix* m = matrix_of(handle);
  // The check that combo_word_count / max_arity == row_count with no remainder requires exactly
  // row_count × max_arity words without multiplying. For example, arity 3 and 4 rows need 12
  // words. Requiring max_arity nonzero first keeps the division defined.
  if (m == nullptr || batch == nullptr || batch->abi_version != kAbiVersion11 ||
      batch->struct_size != sizeof(KorvexNumericInteractionDiagnosticBatch) ||
      !is_route_of(&batch->route, m->profile) || batch->max_arity == 0 ||
      batch->max_arity > kMaxArity ||
      batch->combo_word_count / batch->max_arity != batch->row_count ||
      batch->combo_word_count % batch->max_arity != 0 ||
      (batch->row_count != 0 && (batch->combos == nullptr || batch->overflow_counts == nullptr ||
                                 batch->flags == nullptr))) {
    return kStatusInvalidArgument;
  }
  if (!m->data) return kStatusNoData;
  return guarded([&] {
    const auto diagnostics = cpu::interaction_diagnostics_for_matrix(
        *m->data, std::span(batch->combos, batch->combo_word_count), batch->max_arity);
    if (!diagnostics) return kStatusComputeFailed;
    for (size_t i = 0; i < diagnostics->size(); ++i) {
      batch->overflow_counts[i] = (*diagnostics)[i].overflow_rows;
      // Writes 1 when the input held non-finite values and 0 otherwise.
      batch->flags[i] = (*diagnostics)[i].non_finite_input ? 1u : 0u;
    }
    return 0;
  });
}

int32_t free_matrix(void* handle) {
  // A null handle is accepted and not counted.
  if (handle != nullptr) freed_matrices.fetch_add(1);
  delete matrix_of(handle);
  return 0;
}

DeviceCounters device_counters() noexcept {
  // Each counter is loaded separately, so the four values are not one atomic snapshot.
  return DeviceCounters{.allocated = allocated_matrices.load(),
                        .freed = freed_matrices.load(),
                        .last_launch_flags = last_launch_flags.load(),
                        .last_descriptor_generation = last_descriptor_generation.load()};
}

namespace {

// Every legacy entry point uses the Fp32 canonical route.
constexpr KorvexNumericRoute kLegacyRoute = canonical_numeric_route(PrecisionProfile::Fp32);

KorvexNumericLaunchProtocol legacy_launch(const KorvexLaunchProtocol* base) noexcept {
  // Wraps the caller's base pointer without copying it. Callers pass null instead when the base is
  // null, so core_launch refuses it.
  return KorvexNumericLaunchProtocol{.abi_version = kAbiVersion11,
                                     .struct_size = sizeof(KorvexNumericLaunchProtocol),
                                     .route = kLegacyRoute,
                                     .base = base,
                                     .reserved = {}};
}

}  // namespace

int32_t legacy_alloc_matrix(uint64_t rows, uint32_t cols, void** handle) {
  KorvexNumericMatrixDesc desc{};
  desc.abi_version = kAbiVersion11;
  desc.struct_size = sizeof desc;
  desc.route = kLegacyRoute;
  desc.layout = kMatrixLayoutRowMajor;
  desc.rows = rows;
  desc.cols = cols;
  desc.cols_copy = cols;
  // cols is 32-bit, so cols × 4 fits in 64 bits and only the multiplication by rows needs an
  // overflow check.
  if (__builtin_mul_overflow(rows, uint64_t{cols} * sizeof(float), &desc.feature_bytes)) {
    return kStatusInvalidArgument;
  }
  return alloc_matrix(&desc, handle);
}

int32_t legacy_upload_matrix(void* handle, const float* features, const float* target,
                             uint64_t rows, uint32_t cols) {
  uint64_t cells = 0;
  // The element count rows × cols must fit in 64 bits before the views are built.
  if (__builtin_mul_overflow(rows, uint64_t{cols}, &cells)) return kStatusInvalidArgument;
  const KorvexConstBufferView x = const_buffer_view(features, cells, kDtypeF32);
  const KorvexConstBufferView y = const_buffer_view(target, rows, kDtypeF32);
  return upload_matrix(handle, &kLegacyRoute, &x, &y, rows, cols);
}

int32_t legacy_update_target(void* handle, const float* target, uint64_t rows) {
  const KorvexConstBufferView y = const_buffer_view(target, rows, kDtypeF32);
  return update_target(handle, &kLegacyRoute, &y, rows);
}

int32_t legacy_execute(void* handle, const KorvexLaunchProtocol* launch, KorvexResultTable* table) {
  // Only version-10 float tables are accepted here.
  if (table == nullptr || table->abi_version != kAbiVersion10) return kStatusInvalidArgument;
  uint64_t cells = 0;
  if (__builtin_mul_overflow(table->capacity, uint64_t{table->metric_count}, &cells)) {
    return kStatusInvalidArgument;
  }
  const KorvexNumericLaunchProtocol numeric = legacy_launch(launch);
  KorvexNumericResultTable out{};
  out.abi_version = kAbiVersion11;
  out.struct_size = sizeof out;
  out.max_arity = table->max_arity;
  out.metric_count = table->metric_count;
  out.flags = table->flags;
  out.capacity = table->capacity;
  out.row_count = table->row_count;
  out.combos = table->combos;
  // The legacy float score array is wrapped as an f32 view of capacity × metric_count cells.
  out.scores = const_buffer_view(table->scores, cells, kDtypeF32);
  out.ranks = table->ranks;
  out.row_kinds = table->row_kinds;
  out.candidate_ids = table->candidate_ids;
  out.row_flags = table->row_flags;
  const int32_t status = execute(handle, launch == nullptr ? nullptr : &numeric, &out);
  if (status == 0) {
    // Only on success are row_count and the flags, truncated back to 32 bits, copied to the legacy
    // table.
    table->row_count = out.row_count;
    table->flags = static_cast<uint32_t>(out.flags);
  }
  return status;
}

int32_t legacy_execution_memory_peak(void* handle, const KorvexLaunchProtocol* launch,
                                     uint64_t* bytes) {
  const KorvexNumericLaunchProtocol numeric = legacy_launch(launch);
  return execution_memory_peak(handle, launch == nullptr ? nullptr : &numeric, bytes);
}

int32_t legacy_interaction_diagnostics(void* handle,
                                       const KorvexInteractionDiagnosticBatch* batch) {
  if (batch == nullptr || batch->abi_version != kAbiVersion10) return kStatusInvalidArgument;
  const HostMatrix* m = matrix_of(handle);
  if (m == nullptr) return kStatusInvalidArgument;
  KorvexNumericInteractionDiagnosticBatch numeric{};
  numeric.abi_version = kAbiVersion11;
  numeric.struct_size = sizeof numeric;
  // Uses the matrix's own canonical route, so a matrix of any profile passes the route check in
  // interaction_diagnostics.
  numeric.route = canonical_numeric_route(m->profile);
  numeric.max_arity = batch->max_arity;
  numeric.row_count = batch->row_count;
  numeric.combos = batch->combos;
  numeric.combo_word_count = batch->combo_word_count;
  numeric.overflow_counts = batch->overflow_counts;
  numeric.flags = batch->flags;
  return interaction_diagnostics(handle, &numeric);
}

}  // namespace korvex::reference_payload
