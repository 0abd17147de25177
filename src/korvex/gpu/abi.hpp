/*
 * Gives the module and a payload one fixed binary layout to agree on: every record has explicit
 * fixed-width fields and reserved tail bytes, and static_asserts pin each record's size and each
 * field's offset so a layout change fails to compile on either side. The ABI 1.1 records begin
 * with abi_version and struct_size, and most embed a KorvexNumericRoute that tells the payload
 * which storage and arithmetic widths to use. The constexpr helpers build the buffer views and the
 * one route per profile that the module sends. The X-macro lists at the end let a loader expand
 * one action per entry point name, in binding order.
 */
#pragma once

// The C interface between the module and a GPU payload library: the records of ABI 1.0
// (device facts) and ABI 1.1 (numeric routes and the records of the _v2 entry points), and
// the entry points themselves. The module and every payload of this project include this one
// header, so a signature cannot drift between the two sides.

#include <cstddef>
#include <cstdint>

#include "korvex/types/records.hpp"
#include "korvex/types/vocabulary.hpp"

namespace korvex {

// Filled by korvex_gpu_device_info for one device id. Its layout is pinned at 240 bytes below, so
// the payload may write the whole record, reserved tail included.
struct KorvexDeviceInfo {
  uint32_t version;
  uint32_t backend_kind;
  uint32_t device_id;
  // Holds the kDevice* bits defined below. kDeviceAcceptsLaunchGeneration decides whether
  // payload_base_protocol keeps the launch generation fields.
  uint32_t flags;
  char name[128];  // UTF-8, ends at the first NUL or fills the field
  uint64_t total_global_mem;
  uint32_t multiprocessor_count;
  uint32_t warp_size;
  uint32_t compute_major;
  uint32_t compute_minor;
  uint32_t driver_version;
  uint32_t runtime_version;
  uint64_t architecture_class;
  // Pads the record to its pinned 240 bytes: architecture_class ends at 184, and 184 + 56 = 240.
  uint8_t reserved[56];
};

// Filled by korvex_gpu_graph_capability. The significance code reads supports_device_ranking
// before it asks the device for ranked executions.
struct KorvexGraphCapability {
  uint32_t version;
  uint32_t backend_kind;
  uint32_t mode;  // 0 unsupported, 1 stream capture, 2 host replay, else vendor specific
  uint32_t flags;
  uint32_t supports_memcpy_nodes;
  uint32_t supports_kernel_param_update;
  uint32_t supports_device_ranking;
  uint32_t max_captured_nodes;
  uint64_t stable_pointer_flags;
  uint8_t reserved[64];
};

// Names the storage, interaction, reduction and result element types a payload uses. The module
// only ever sends the record canonical_numeric_route builds, and it embeds that record by value in
// the matrix descriptor, the numeric launch and the diagnostic batch.
struct KorvexNumericRoute {
  uint32_t abi_version;
  uint32_t struct_size;
  uint32_t numeric_route_id;
  uint32_t route_kind;
  uint32_t storage_dtype;
  uint32_t interaction_arithmetic;
  uint32_t reduction_dtype;
  uint32_t result_dtype;
  uint32_t route_state;
  uint32_t route_flags;  // low half: required flags (none defined), high half: optional
  uint8_t reserved[64];
};

// A typed pointer with its count and sizes. const_buffer_view sets byte_length to element_count
// times element_size, so a receiver can check the two agree.
struct KorvexConstBufferView {
  uint32_t abi_version;
  uint32_t struct_size;
  uint32_t dtype_code;
  uint32_t view_kind;  // always 3
  const void* data;
  uint64_t element_count;
  uint64_t byte_length;
  uint64_t element_size;
  uint8_t reserved[32];
};

// Passed to korvex_gpu_matrix_alloc_v2. alloc_matrix_for_profile sets cols_copy equal to cols and
// feature_bytes to rows * cols * element size of the profile's storage type.
struct KorvexNumericMatrixDesc {
  uint32_t abi_version;
  uint32_t struct_size;
  KorvexNumericRoute route;
  uint64_t layout;  // always 1
  uint64_t rows;
  uint32_t cols;
  // The module always writes the same value as cols here.
  uint32_t cols_copy;
  uint64_t feature_bytes;
  uint8_t reserved[64];
};

// Carries the ABI 1.0 launch protocol by pointer next to the route. PayloadLaunch points base at
// its own adjusted copy, not at the caller's protocol.
struct KorvexNumericLaunchProtocol {
  uint32_t abi_version;
  uint32_t struct_size;
  KorvexNumericRoute route;
  const KorvexLaunchProtocol* base;
  uint8_t reserved[64];
};

// Mirrors a 1.0 result table, except that the scores are a typed view. The arrays are the module's
// own, and the payload writes rows into them and updates row_count and flags in this record, which
// GpuComputeBackend::execute copies back after checking row_count against capacity.
struct KorvexNumericResultTable {
  uint32_t abi_version;
  uint32_t struct_size;
  uint32_t max_arity;
  uint32_t metric_count;
  // 64 bits wide here. The module keeps only the low 32 bits in its own table and reports bit 0 as
  // the summary's secondary flag.
  uint64_t flags;
  uint64_t capacity;
  uint64_t row_count;
  int32_t* combos;
  KorvexConstBufferView scores;
  uint32_t* ranks;
  uint32_t* row_kinds;
  uint64_t* candidate_ids;
  uint32_t* row_flags;
  uint8_t reserved[64];
};

// The record korvex_gpu_permutation_pvalues_v2 works on: rows candidates with their ids, the
// observed scores as one view and the buffer for the output as another, metric_count values per
// row.
struct KorvexNumericSignificanceTable {
  uint32_t abi_version;
  uint32_t struct_size;
  uint32_t metric_count;
  uint32_t reserved0;
  uint64_t rows;
  const uint64_t* candidate_ids;
  KorvexConstBufferView observed;
  KorvexConstBufferView output;
  uint8_t reserved1[64];
};

// A batch of combinations stored flat, max_arity words each, with one overflow count and one flag
// word per row for the payload to fill. interaction_diagnostics sets row_count to combo_word_count
// / max_arity and reads only bit 0 of each flag.
struct KorvexNumericInteractionDiagnosticBatch {
  uint32_t abi_version;
  uint32_t struct_size;
  KorvexNumericRoute route;
  uint32_t max_arity;
  uint32_t reserved0;
  uint64_t row_count;
  const uint32_t* combos;
  uint64_t combo_word_count;
  uint64_t* overflow_counts;
  uint32_t* flags;
  uint32_t reserved1;
  uint32_t padding;
  uint8_t reserved2[56];
};

// Each use asserts one field's offset and names the failing field as "Type.field" in the compiler
// message.
#define KORVEX_CHECK_FIELD(type, field, offset) \
  static_assert(offsetof(type, field) == (offset), #type "." #field)

// Worked check: name starts at 16 and spans 128 bytes, so total_global_mem must sit at 144, which
// is 8-aligned with no padding.
static_assert(sizeof(KorvexDeviceInfo) == 240);
KORVEX_CHECK_FIELD(KorvexDeviceInfo, version, 0);
KORVEX_CHECK_FIELD(KorvexDeviceInfo, backend_kind, 4);
KORVEX_CHECK_FIELD(KorvexDeviceInfo, device_id, 8);
KORVEX_CHECK_FIELD(KorvexDeviceInfo, flags, 12);
KORVEX_CHECK_FIELD(KorvexDeviceInfo, name, 16);
KORVEX_CHECK_FIELD(KorvexDeviceInfo, total_global_mem, 144);
KORVEX_CHECK_FIELD(KorvexDeviceInfo, multiprocessor_count, 152);
KORVEX_CHECK_FIELD(KorvexDeviceInfo, warp_size, 156);
KORVEX_CHECK_FIELD(KorvexDeviceInfo, compute_major, 160);
KORVEX_CHECK_FIELD(KorvexDeviceInfo, compute_minor, 164);
KORVEX_CHECK_FIELD(KorvexDeviceInfo, driver_version, 168);
KORVEX_CHECK_FIELD(KorvexDeviceInfo, runtime_version, 172);
KORVEX_CHECK_FIELD(KorvexDeviceInfo, architecture_class, 176);
KORVEX_CHECK_FIELD(KorvexDeviceInfo, reserved, 184);

// The eight 4-byte fields end at 32, the 8-byte stable_pointer_flags ends at 40, and 64 reserved
// bytes make 104.
static_assert(sizeof(KorvexGraphCapability) == 104);
KORVEX_CHECK_FIELD(KorvexGraphCapability, version, 0);
KORVEX_CHECK_FIELD(KorvexGraphCapability, backend_kind, 4);
KORVEX_CHECK_FIELD(KorvexGraphCapability, mode, 8);
KORVEX_CHECK_FIELD(KorvexGraphCapability, flags, 12);
KORVEX_CHECK_FIELD(KorvexGraphCapability, supports_memcpy_nodes, 16);
KORVEX_CHECK_FIELD(KorvexGraphCapability, supports_kernel_param_update, 20);
KORVEX_CHECK_FIELD(KorvexGraphCapability, supports_device_ranking, 24);
KORVEX_CHECK_FIELD(KorvexGraphCapability, max_captured_nodes, 28);
KORVEX_CHECK_FIELD(KorvexGraphCapability, stable_pointer_flags, 32);
KORVEX_CHECK_FIELD(KorvexGraphCapability, reserved, 40);

// Ten 4-byte fields take 40 bytes and 64 reserved bytes make 104. Each record that embeds a route
// therefore moves its next field by exactly 104.
static_assert(sizeof(KorvexNumericRoute) == 104);
KORVEX_CHECK_FIELD(KorvexNumericRoute, abi_version, 0);
KORVEX_CHECK_FIELD(KorvexNumericRoute, struct_size, 4);
KORVEX_CHECK_FIELD(KorvexNumericRoute, numeric_route_id, 8);
KORVEX_CHECK_FIELD(KorvexNumericRoute, route_kind, 12);
KORVEX_CHECK_FIELD(KorvexNumericRoute, storage_dtype, 16);
KORVEX_CHECK_FIELD(KorvexNumericRoute, interaction_arithmetic, 20);
KORVEX_CHECK_FIELD(KorvexNumericRoute, reduction_dtype, 24);
KORVEX_CHECK_FIELD(KorvexNumericRoute, result_dtype, 28);
KORVEX_CHECK_FIELD(KorvexNumericRoute, route_state, 32);
KORVEX_CHECK_FIELD(KorvexNumericRoute, route_flags, 36);
KORVEX_CHECK_FIELD(KorvexNumericRoute, reserved, 40);

static_assert(sizeof(KorvexConstBufferView) == 80);
KORVEX_CHECK_FIELD(KorvexConstBufferView, abi_version, 0);
KORVEX_CHECK_FIELD(KorvexConstBufferView, struct_size, 4);
KORVEX_CHECK_FIELD(KorvexConstBufferView, dtype_code, 8);
KORVEX_CHECK_FIELD(KorvexConstBufferView, view_kind, 12);
KORVEX_CHECK_FIELD(KorvexConstBufferView, data, 16);
KORVEX_CHECK_FIELD(KorvexConstBufferView, element_count, 24);
KORVEX_CHECK_FIELD(KorvexConstBufferView, byte_length, 32);
KORVEX_CHECK_FIELD(KorvexConstBufferView, element_size, 40);
KORVEX_CHECK_FIELD(KorvexConstBufferView, reserved, 48);

// route spans 8..112, so layout lands on 112, already 8-aligned, with no hidden padding.
static_assert(sizeof(KorvexNumericMatrixDesc) == 208);
KORVEX_CHECK_FIELD(KorvexNumericMatrixDesc, abi_version, 0);
KORVEX_CHECK_FIELD(KorvexNumericMatrixDesc, struct_size, 4);
KORVEX_CHECK_FIELD(KorvexNumericMatrixDesc, route, 8);
KORVEX_CHECK_FIELD(KorvexNumericMatrixDesc, layout, 112);
KORVEX_CHECK_FIELD(KorvexNumericMatrixDesc, rows, 120);
KORVEX_CHECK_FIELD(KorvexNumericMatrixDesc, cols, 128);
KORVEX_CHECK_FIELD(KorvexNumericMatrixDesc, cols_copy, 132);
KORVEX_CHECK_FIELD(KorvexNumericMatrixDesc, feature_bytes, 136);
KORVEX_CHECK_FIELD(KorvexNumericMatrixDesc, reserved, 144);

static_assert(sizeof(KorvexNumericLaunchProtocol) == 184);
KORVEX_CHECK_FIELD(KorvexNumericLaunchProtocol, abi_version, 0);
KORVEX_CHECK_FIELD(KorvexNumericLaunchProtocol, struct_size, 4);
KORVEX_CHECK_FIELD(KorvexNumericLaunchProtocol, route, 8);
KORVEX_CHECK_FIELD(KorvexNumericLaunchProtocol, base, 112);
KORVEX_CHECK_FIELD(KorvexNumericLaunchProtocol, reserved, 120);

// scores is an 80-byte view starting at 48, so ranks follows at 128.
static_assert(sizeof(KorvexNumericResultTable) == 224);
KORVEX_CHECK_FIELD(KorvexNumericResultTable, abi_version, 0);
KORVEX_CHECK_FIELD(KorvexNumericResultTable, struct_size, 4);
KORVEX_CHECK_FIELD(KorvexNumericResultTable, max_arity, 8);
KORVEX_CHECK_FIELD(KorvexNumericResultTable, metric_count, 12);
KORVEX_CHECK_FIELD(KorvexNumericResultTable, flags, 16);
KORVEX_CHECK_FIELD(KorvexNumericResultTable, capacity, 24);
KORVEX_CHECK_FIELD(KorvexNumericResultTable, row_count, 32);
KORVEX_CHECK_FIELD(KorvexNumericResultTable, combos, 40);
KORVEX_CHECK_FIELD(KorvexNumericResultTable, scores, 48);
KORVEX_CHECK_FIELD(KorvexNumericResultTable, ranks, 128);
KORVEX_CHECK_FIELD(KorvexNumericResultTable, row_kinds, 136);
KORVEX_CHECK_FIELD(KorvexNumericResultTable, candidate_ids, 144);
KORVEX_CHECK_FIELD(KorvexNumericResultTable, row_flags, 152);
KORVEX_CHECK_FIELD(KorvexNumericResultTable, reserved, 160);

// Two 80-byte views fill 32..192, and the 64-byte tail brings the record to 256.
static_assert(sizeof(KorvexNumericSignificanceTable) == 256);
KORVEX_CHECK_FIELD(KorvexNumericSignificanceTable, abi_version, 0);
KORVEX_CHECK_FIELD(KorvexNumericSignificanceTable, struct_size, 4);
KORVEX_CHECK_FIELD(KorvexNumericSignificanceTable, metric_count, 8);
KORVEX_CHECK_FIELD(KorvexNumericSignificanceTable, reserved0, 12);
KORVEX_CHECK_FIELD(KorvexNumericSignificanceTable, rows, 16);
KORVEX_CHECK_FIELD(KorvexNumericSignificanceTable, candidate_ids, 24);
KORVEX_CHECK_FIELD(KorvexNumericSignificanceTable, observed, 32);
KORVEX_CHECK_FIELD(KorvexNumericSignificanceTable, output, 112);
KORVEX_CHECK_FIELD(KorvexNumericSignificanceTable, reserved1, 192);

// reserved1 and padding fill 160..168 explicitly, so reserved2 starts at 168 and the record ends
// at 224 without compiler-inserted padding.
static_assert(sizeof(KorvexNumericInteractionDiagnosticBatch) == 224);
KORVEX_CHECK_FIELD(KorvexNumericInteractionDiagnosticBatch, abi_version, 0);
KORVEX_CHECK_FIELD(KorvexNumericInteractionDiagnosticBatch, struct_size, 4);
KORVEX_CHECK_FIELD(KorvexNumericInteractionDiagnosticBatch, route, 8);
KORVEX_CHECK_FIELD(KorvexNumericInteractionDiagnosticBatch, max_arity, 112);
KORVEX_CHECK_FIELD(KorvexNumericInteractionDiagnosticBatch, reserved0, 116);
KORVEX_CHECK_FIELD(KorvexNumericInteractionDiagnosticBatch, row_count, 120);
KORVEX_CHECK_FIELD(KorvexNumericInteractionDiagnosticBatch, combos, 128);
KORVEX_CHECK_FIELD(KorvexNumericInteractionDiagnosticBatch, combo_word_count, 136);
KORVEX_CHECK_FIELD(KorvexNumericInteractionDiagnosticBatch, overflow_counts, 144);
KORVEX_CHECK_FIELD(KorvexNumericInteractionDiagnosticBatch, flags, 152);
KORVEX_CHECK_FIELD(KorvexNumericInteractionDiagnosticBatch, reserved1, 160);
KORVEX_CHECK_FIELD(KorvexNumericInteractionDiagnosticBatch, padding, 164);
KORVEX_CHECK_FIELD(KorvexNumericInteractionDiagnosticBatch, reserved2, 168);

#undef KORVEX_CHECK_FIELD

// Device-info flag bits.
inline constexpr uint32_t kDeviceUnifiedMemory = 1u << 0;
inline constexpr uint32_t kDeviceIntegrated = 1u << 1;
inline constexpr uint32_t kDeviceDiscrete = 1u << 2;
inline constexpr uint32_t kDeviceManagedMemory = 1u << 3;
inline constexpr uint32_t kDeviceHighBandwidth = 1u << 4;
// The payload accepts launch flags bit 2 and the descriptor generation.
inline constexpr uint32_t kDeviceAcceptsLaunchGeneration = 1u << 10;

// Element types of ABI 1.1 records.
inline constexpr uint32_t kDtypeF32 = 1;
// Any dtype code other than this one is given 4-byte elements by const_buffer_view.
inline constexpr uint32_t kDtypeF64 = 2;
// The value the view_kind comment calls always 3.
inline constexpr uint32_t kBufferViewKind = 3;
inline constexpr uint32_t kMatrixLayoutRowMajor = 1;
// The state canonical_numeric_route gives every route the module sends.
inline constexpr uint32_t kRouteStateReady = 1;
// A payload advertises at least one and at most this many routes.
inline constexpr uint32_t kMaxNumericRoutes = 1024;

// A view of `count` elements of type `dtype_code` (float32 or float64) at `data`.
constexpr KorvexConstBufferView const_buffer_view(const void* data, uint64_t count,
                                                  uint32_t dtype_code) noexcept {
  // For example, 10 float64 elements give element_size 8 and byte_length 80. The same 10 as
  // float32 give 4 and 40.
  const uint64_t element_size = dtype_code == kDtypeF64 ? 8 : 4;
  // struct_size carries the module's record size, so a payload can compare it with its own.
  return KorvexConstBufferView{.abi_version = kAbiVersion11,
                               .struct_size = sizeof(KorvexConstBufferView),
                               .dtype_code = dtype_code,
                               .view_kind = kBufferViewKind,
                               .data = data,
                               .element_count = count,
                               .byte_length = count * element_size,
                               .element_size = element_size,
                               .reserved = {}};
}

// The one route of each profile the module builds, accepts as known and looks for.
constexpr KorvexNumericRoute canonical_numeric_route(PrecisionProfile profile) noexcept {
  // The profile's enum value serves as both the route id and the route kind.
  const uint32_t code = static_cast<uint32_t>(profile);
  // Fp32 stores, multiplies, reduces and returns in f32. Fp64 uses f64 throughout. Mixed stores
  // and multiplies in f32 but reduces and returns f64, as ResultPath<double> expects.
  const uint32_t storage = profile == PrecisionProfile::Fp64 ? kDtypeF64 : kDtypeF32;
  const uint32_t wide = profile == PrecisionProfile::Fp32 ? kDtypeF32 : kDtypeF64;
  return KorvexNumericRoute{.abi_version = kAbiVersion11,
                            .struct_size = sizeof(KorvexNumericRoute),
                            .numeric_route_id = code,
                            .route_kind = code,
                            .storage_dtype = storage,
                            .interaction_arithmetic = storage,
                            .reduction_dtype = wide,
                            .result_dtype = wide,
                            .route_state = kRouteStateReady,
                            .route_flags = 0,
                            .reserved = {}};
}

}  // namespace korvex

// Entry points a payload exports with C linkage; statuses are 0 for success.
#define KORVEX_GPU_API extern "C" __attribute__((visibility("default")))

// ABI 1.0, required.
KORVEX_GPU_API int32_t korvex_gpu_device_info(uint32_t device_id, korvex::KorvexDeviceInfo* info);
// Fills the capability record read for graph mode and device ranking.
KORVEX_GPU_API int32_t korvex_gpu_graph_capability(uint32_t device_id,
                                                   korvex::KorvexGraphCapability* cap);
// The ABI 1.0 allocation takes only dimensions. The _v2 form takes a descriptor with the route.
KORVEX_GPU_API int32_t korvex_gpu_matrix_alloc(uint32_t device_id, uint64_t rows, uint32_t cols,
                                               void** handle);
// Features and target travel as float32 pointers in the 1.0 form, with the row and column counts
// that size them.
KORVEX_GPU_API int32_t korvex_gpu_matrix_upload(void* handle, const float* features,
                                                const float* target, uint64_t rows, uint32_t cols);
// Replaces only the target on an allocated matrix, leaving the features in place.
KORVEX_GPU_API int32_t korvex_gpu_matrix_update_target(void* handle, const float* target,
                                                       uint64_t rows);
// The only entry point without a status. Its _v2 counterpart returns one.
KORVEX_GPU_API void korvex_gpu_matrix_free(void* handle);
// The payload fills the 1.0 result table laid out by the launch protocol.
KORVEX_GPU_API int32_t korvex_gpu_execute(void* handle, const korvex::KorvexLaunchProtocol* launch,
                                          korvex::KorvexResultTable* table);

// ABI 1.0, optional.
KORVEX_GPU_API int32_t korvex_gpu_execution_memory_peak(void* handle,
                                                        const korvex::KorvexLaunchProtocol* launch,
                                                        uint64_t* bytes);
// Like execution_memory_peak, but for a permutation run over the given row count.
KORVEX_GPU_API int32_t korvex_gpu_permutation_memory_peak(
    void* handle, const korvex::KorvexLaunchProtocol* launch, uint64_t rows, uint64_t* bytes);
// The table is passed untyped in the 1.0 form.
KORVEX_GPU_API int32_t korvex_gpu_permutation_pvalues(void* handle,
                                                      const korvex::KorvexLaunchProtocol* launch,
                                                      void* table);
// The 1.0 diagnostics. interaction_diagnostics returns nothing rather than failing when a payload
// lacks it.
KORVEX_GPU_API int32_t korvex_gpu_interaction_diagnostics(
    void* handle, const korvex::KorvexInteractionDiagnosticBatch* batch);

// ABI 1.1: all ten or none.
KORVEX_GPU_API int32_t korvex_gpu_numeric_routes_v2(uint32_t device_id, uint32_t version,
                                                    uint32_t route_size,
                                                    korvex::KorvexNumericRoute* routes,
                                                    uint32_t capacity, uint32_t* count);
// The module calls this from alloc_matrix_for_profile with a descriptor built from
// canonical_numeric_route.
KORVEX_GPU_API int32_t korvex_gpu_matrix_alloc_v2(uint32_t device_id,
                                                  const korvex::KorvexNumericMatrixDesc* desc,
                                                  void** handle);
// The route accompanies the typed views so the payload can check their dtypes against it.
KORVEX_GPU_API int32_t korvex_gpu_matrix_upload_v2(void* handle,
                                                   const korvex::KorvexNumericRoute* route,
                                                   const korvex::KorvexConstBufferView* features,
                                                   const korvex::KorvexConstBufferView* target,
                                                   uint64_t rows, uint32_t cols);
// length is the number of target elements in the view.
KORVEX_GPU_API int32_t
korvex_gpu_matrix_update_target_v2(void* handle, const korvex::KorvexNumericRoute* route,
                                   const korvex::KorvexConstBufferView* target, uint64_t length);
// GpuComputeBackend::execute hands over a numeric table built from the module's own table and
// copies back row_count and flags afterwards.
KORVEX_GPU_API int32_t korvex_gpu_execute_v2(void* handle,
                                             const korvex::KorvexNumericLaunchProtocol* launch,
                                             korvex::KorvexNumericResultTable* table);
// Reports, through bytes, the device memory an execution of this launch would need.
KORVEX_GPU_API int32_t korvex_gpu_execution_memory_peak_v2(
    void* handle, const korvex::KorvexNumericLaunchProtocol* launch, uint64_t* bytes);
// The rows argument sizes the permutation run, as in the 1.0 form.
KORVEX_GPU_API int32_t korvex_gpu_permutation_memory_peak_v2(
    void* handle, const korvex::KorvexNumericLaunchProtocol* launch, uint64_t rows,
    uint64_t* bytes);
// Works on the significance table above, writing into its output view.
KORVEX_GPU_API int32_t
korvex_gpu_permutation_pvalues_v2(void* handle, const korvex::KorvexNumericLaunchProtocol* launch,
                                  korvex::KorvexNumericSignificanceTable* table);
// A missing symbol here is an error for an ABI 1.1 matrix, not a silent absence.
KORVEX_GPU_API int32_t korvex_gpu_interaction_diagnostics_v2(
    void* handle, const korvex::KorvexNumericInteractionDiagnosticBatch* batch);
// Returns a status, unlike the 1.0 free.
KORVEX_GPU_API int32_t korvex_gpu_matrix_free_v2(void* handle);

// Every entry point, required ones first, each group in binding order. X(name) is expanded
// once per entry point.
// clang-format off
#define KORVEX_GPU_REQUIRED_ENTRY_POINTS(X) \
  X(korvex_gpu_device_info)                 \
  X(korvex_gpu_graph_capability)            \
  X(korvex_gpu_matrix_alloc)                \
  X(korvex_gpu_matrix_upload)               \
  X(korvex_gpu_matrix_update_target)        \
  X(korvex_gpu_matrix_free)                 \
  X(korvex_gpu_execute)
// A payload may leave any of these out. Callers check the bound pointer before each use.
#define KORVEX_GPU_LEGACY_OPTIONAL_ENTRY_POINTS(X) \
  X(korvex_gpu_execution_memory_peak)              \
  X(korvex_gpu_permutation_memory_peak)            \
  X(korvex_gpu_permutation_pvalues)                \
  X(korvex_gpu_interaction_diagnostics)
// ABI 1.1 with the route query first: the completeness check walks the rest in this order.
#define KORVEX_GPU_ABI11_ENTRY_POINTS(X)   \
  X(korvex_gpu_numeric_routes_v2)          \
  X(korvex_gpu_matrix_alloc_v2)            \
  X(korvex_gpu_matrix_upload_v2)           \
  X(korvex_gpu_matrix_update_target_v2)    \
  X(korvex_gpu_execute_v2)                 \
  X(korvex_gpu_execution_memory_peak_v2)   \
  X(korvex_gpu_permutation_memory_peak_v2) \
  X(korvex_gpu_permutation_pvalues_v2)     \
  X(korvex_gpu_interaction_diagnostics_v2) \
  X(korvex_gpu_matrix_free_v2)
// clang-format on
