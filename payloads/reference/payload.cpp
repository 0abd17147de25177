// The reference GPU payload: the whole ABI 1.0 and 1.1 contract on the host. Compile
// definitions turn it into the misbehaving variants the tests load; without any it is a
// well-behaved CUDA payload.
//
//   KORVEX_PAYLOAD_KIND            backend kind it reports (2)
//   KORVEX_PAYLOAD_ARCH, _FLAGS, _MEMORY_GIB, _MULTIPROCESSORS, _COMPUTE_MAJOR, _COMPUTE_MINOR
//                                  device facts that make up its score
//   KORVEX_PAYLOAD_INFO_VERSION    version word the device-info call leaves
//   KORVEX_PAYLOAD_DEVICE_SHIFT    added to the device id it echoes
//   KORVEX_PAYLOAD_INFO_STATUS, _GRAPH_STATUS, _ROUTES_COUNT_STATUS, _ROUTES_FILL_STATUS
//                                  statuses of those calls
//   KORVEX_PAYLOAD_ROUTE_SET       which route list it advertises (a RouteSets member)
//   KORVEX_PAYLOAD_ROUTE_COUNT     route count of the count query, instead of the list's size
//   KORVEX_PAYLOAD_FILL_SHORTFALL  routes the fill query reports fewer than the count query
//   KORVEX_PAYLOAD_LEGACY_ONLY     exports no ABI 1.1 entry point
//   KORVEX_PAYLOAD_ONLY_EXECUTE_V2 exports korvex_gpu_execute_v2 as its only ABI 1.1 entry point
//   KORVEX_PAYLOAD_OMIT_<NAME>     leaves out one export: EXECUTE, ROUTES_V2, DIAGNOSTICS_V2,
//                                  PERMUTATION_PEAK_V2
//   KORVEX_PAYLOAD_NULL_EXECUTE    exports korvex_gpu_execute at the null address
//   KORVEX_PAYLOAD_DEVICE_RANKING  0: its graph capability declares no device ranking
//   (failures.cpp lists the calls a variant fails on purpose)
//
// Test-only exports, outside the ABI: korvex_reference_device_counters reads the matrices
// allocated and freed and the last launch's flags and generation; korvex_reference_fail_once
// arms one failure of a named ABI 1.1 matrix call, which then returns the given status without
// doing its work (a free still frees; an allocation failing with status 0 returns no handle);
// korvex_reference_fail_after arms it past the given number of successful calls.

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host_device.hpp"

#ifndef KORVEX_PAYLOAD_KIND
#define KORVEX_PAYLOAD_KIND 2
#endif
#ifndef KORVEX_PAYLOAD_ARCH
#define KORVEX_PAYLOAD_ARCH 89
#endif
#ifndef KORVEX_PAYLOAD_FLAGS
#define KORVEX_PAYLOAD_FLAGS 0x14
#endif
#ifndef KORVEX_PAYLOAD_MEMORY_GIB
#define KORVEX_PAYLOAD_MEMORY_GIB 24
#endif
#ifndef KORVEX_PAYLOAD_MULTIPROCESSORS
#define KORVEX_PAYLOAD_MULTIPROCESSORS 128
#endif
#ifndef KORVEX_PAYLOAD_COMPUTE_MAJOR
#define KORVEX_PAYLOAD_COMPUTE_MAJOR 8
#endif
#ifndef KORVEX_PAYLOAD_COMPUTE_MINOR
#define KORVEX_PAYLOAD_COMPUTE_MINOR 9
#endif
#ifndef KORVEX_PAYLOAD_INFO_VERSION
#define KORVEX_PAYLOAD_INFO_VERSION 0x00010000
#endif
#ifndef KORVEX_PAYLOAD_DEVICE_SHIFT
#define KORVEX_PAYLOAD_DEVICE_SHIFT 0
#endif
#ifndef KORVEX_PAYLOAD_INFO_STATUS
#define KORVEX_PAYLOAD_INFO_STATUS 0
#endif
#ifndef KORVEX_PAYLOAD_GRAPH_STATUS
#define KORVEX_PAYLOAD_GRAPH_STATUS 0
#endif
#ifndef KORVEX_PAYLOAD_ROUTES_COUNT_STATUS
#define KORVEX_PAYLOAD_ROUTES_COUNT_STATUS 0
#endif
#ifndef KORVEX_PAYLOAD_ROUTES_FILL_STATUS
#define KORVEX_PAYLOAD_ROUTES_FILL_STATUS 0
#endif
#ifndef KORVEX_PAYLOAD_ROUTE_SET
#define KORVEX_PAYLOAD_ROUTE_SET all_profiles
#endif
#ifndef KORVEX_PAYLOAD_FILL_SHORTFALL
#define KORVEX_PAYLOAD_FILL_SHORTFALL 0
#endif
#ifndef KORVEX_PAYLOAD_DEVICE_RANKING
#define KORVEX_PAYLOAD_DEVICE_RANKING 1
#endif

#if !defined(KORVEX_PAYLOAD_LEGACY_ONLY) && !defined(KORVEX_PAYLOAD_ONLY_EXECUTE_V2)
#define KORVEX_PAYLOAD_ABI11 1
#if !defined(KORVEX_PAYLOAD_OMIT_ROUTES_V2)
#define KORVEX_PAYLOAD_ROUTES_V2 1
#endif
#endif

namespace rp = korvex::reference_payload;
using korvex::KorvexNumericRoute;
using korvex::PrecisionProfile;

namespace {

struct ArmedFailure {
  std::mutex mutex;
  std::string entry_point;  // empty when nothing is armed
  uint64_t skipped = 0;     // calls that still succeed first
  int32_t status = 0;
};

ArmedFailure& armed_failure() {
  static ArmedFailure armed;
  return armed;
}

// The armed status when `entry_point` is the call armed to fail, which disarms it.
[[maybe_unused]] std::optional<int32_t> take_failure(std::string_view entry_point) {
  ArmedFailure& armed = armed_failure();
  const std::lock_guard lock(armed.mutex);
  if (armed.entry_point.empty() || armed.entry_point != entry_point) return std::nullopt;
  if (armed.skipped != 0) {
    --armed.skipped;
    return std::nullopt;
  }
  armed.entry_point.clear();
  return armed.status;
}

}  // namespace

KORVEX_GPU_API void korvex_reference_fail_after(const char* entry_point, uint64_t skipped,
                                                int32_t status) {
  ArmedFailure& armed = armed_failure();
  const std::lock_guard lock(armed.mutex);
  armed.entry_point = entry_point == nullptr ? "" : entry_point;
  armed.skipped = skipped;
  armed.status = status;
}

KORVEX_GPU_API void korvex_reference_fail_once(const char* entry_point, int32_t status) {
  korvex_reference_fail_after(entry_point, 0, status);
}

KORVEX_GPU_API void korvex_reference_device_counters(rp::DeviceCounters* counters) {
  if (counters != nullptr) *counters = rp::device_counters();
}

#define KORVEX_PAYLOAD_FAIL_ONCE(name) \
  if (const std::optional<int32_t> failure = take_failure(#name)) return *failure

#ifdef KORVEX_PAYLOAD_ROUTES_V2
namespace {

KorvexNumericRoute route_of(PrecisionProfile profile) {
  return korvex::canonical_numeric_route(profile);
}

// A route of a kind the module does not use.
KorvexNumericRoute unknown_route(uint32_t id) {
  KorvexNumericRoute route = route_of(PrecisionProfile::Fp32);
  route.numeric_route_id = id;
  route.route_kind = 100;
  return route;
}

// The route lists a variant can advertise.
struct RouteSets {
  static std::vector<KorvexNumericRoute> all_profiles() {
    return {route_of(PrecisionProfile::Fp32), route_of(PrecisionProfile::Mixed),
            route_of(PrecisionProfile::Fp64)};
  }
  static std::vector<KorvexNumericRoute> fp32_only() { return {route_of(PrecisionProfile::Fp32)}; }
  // The most routes a payload may advertise: the three canonical ones among unknown ones.
  static std::vector<KorvexNumericRoute> maximum() {
    std::vector<KorvexNumericRoute> routes = all_profiles();
    for (uint32_t id = 4; routes.size() < korvex::kMaxNumericRoutes; ++id) {
      routes.push_back(unknown_route(id));
    }
    return routes;
  }
  static std::vector<KorvexNumericRoute> duplicate_unknown_ids() {
    return {route_of(PrecisionProfile::Fp32), unknown_route(7), unknown_route(7)};
  }
  // Route 2 of kind 2 stored in float64.
  static std::vector<KorvexNumericRoute> contradictory_mixed() {
    KorvexNumericRoute mixed = route_of(PrecisionProfile::Mixed);
    mixed.storage_dtype = korvex::kDtypeF64;
    return {route_of(PrecisionProfile::Fp32), mixed};
  }
  static std::vector<KorvexNumericRoute> nonzero_reserved() {
    KorvexNumericRoute fp64 = route_of(PrecisionProfile::Fp64);
    fp64.reserved[63] = 1;
    return {route_of(PrecisionProfile::Fp32), fp64};
  }
  // Newer minor versions, a shorter record with bytes past its end, and a route id the module
  // skips: all accepted.
  static std::vector<KorvexNumericRoute> tolerated_forms() {
    KorvexNumericRoute fp32 = route_of(PrecisionProfile::Fp32);
    fp32.abi_version = 0x00010002;
    KorvexNumericRoute mixed = route_of(PrecisionProfile::Mixed);
    mixed.struct_size = 64;
    std::fill(std::begin(mixed.reserved) + 24, std::end(mixed.reserved), uint8_t{0xAB});
    KorvexNumericRoute skipped = route_of(PrecisionProfile::Fp32);
    skipped.numeric_route_id = 9;
    return {fp32, skipped, mixed, route_of(PrecisionProfile::Fp64)};
  }
};

const std::vector<KorvexNumericRoute>& advertised_routes() {
  static const std::vector<KorvexNumericRoute> routes = RouteSets::KORVEX_PAYLOAD_ROUTE_SET();
  return routes;
}

uint32_t advertised_count() {
#ifdef KORVEX_PAYLOAD_ROUTE_COUNT
  return KORVEX_PAYLOAD_ROUTE_COUNT;
#else
  return static_cast<uint32_t>(advertised_routes().size());
#endif
}

}  // namespace
#endif

int32_t korvex_gpu_device_info(uint32_t device_id, korvex::KorvexDeviceInfo* info) {
  if (KORVEX_PAYLOAD_INFO_STATUS != 0) return KORVEX_PAYLOAD_INFO_STATUS;
  if (info == nullptr) return rp::kStatusInvalidArgument;
  info->version = KORVEX_PAYLOAD_INFO_VERSION;
  info->backend_kind = KORVEX_PAYLOAD_KIND;
  info->device_id = device_id + KORVEX_PAYLOAD_DEVICE_SHIFT;
  info->flags = KORVEX_PAYLOAD_FLAGS;
  std::memset(info->name, 0, sizeof info->name);
  std::strncpy(info->name, "Korvex reference host device", sizeof info->name - 1);
  info->total_global_mem = uint64_t{KORVEX_PAYLOAD_MEMORY_GIB} << 30;
  info->multiprocessor_count = KORVEX_PAYLOAD_MULTIPROCESSORS;
  info->warp_size = 32;
  info->compute_major = KORVEX_PAYLOAD_COMPUTE_MAJOR;
  info->compute_minor = KORVEX_PAYLOAD_COMPUTE_MINOR;
  info->driver_version = 12040;
  info->runtime_version = 12020;
  info->architecture_class = KORVEX_PAYLOAD_ARCH;
  return 0;
}

int32_t korvex_gpu_graph_capability(uint32_t, korvex::KorvexGraphCapability* cap) {
  if (KORVEX_PAYLOAD_GRAPH_STATUS != 0) return KORVEX_PAYLOAD_GRAPH_STATUS;
  if (cap == nullptr) return rp::kStatusInvalidArgument;
  cap->version = korvex::kAbiVersion10;
  cap->backend_kind = KORVEX_PAYLOAD_KIND;
  cap->mode = 2;  // launches are replayed on the host
  cap->flags = 0;
  cap->supports_memcpy_nodes = 0;
  cap->supports_kernel_param_update = 1;
  cap->supports_device_ranking = KORVEX_PAYLOAD_DEVICE_RANKING;
  cap->max_captured_nodes = 4096;
  cap->stable_pointer_flags = 0;
  return 0;
}

int32_t korvex_gpu_matrix_alloc(uint32_t, uint64_t rows, uint32_t cols, void** handle) {
  return rp::legacy_alloc_matrix(rows, cols, handle);
}

int32_t korvex_gpu_matrix_upload(void* handle, const float* features, const float* target,
                                 uint64_t rows, uint32_t cols) {
  return rp::legacy_upload_matrix(handle, features, target, rows, cols);
}

int32_t korvex_gpu_matrix_update_target(void* handle, const float* target, uint64_t rows) {
  return rp::legacy_update_target(handle, target, rows);
}

void korvex_gpu_matrix_free(void* handle) {
  rp::free_matrix(handle);
}

#if defined(KORVEX_PAYLOAD_NULL_EXECUTE)
// An exported symbol whose address is null: the lookup succeeds and yields nothing.
asm(".globl korvex_gpu_execute\n.set korvex_gpu_execute, 0\n");
#elif !defined(KORVEX_PAYLOAD_OMIT_EXECUTE)
int32_t korvex_gpu_execute(void* handle, const korvex::KorvexLaunchProtocol* launch,
                           korvex::KorvexResultTable* table) {
  return rp::legacy_execute(handle, launch, table);
}
#endif

int32_t korvex_gpu_execution_memory_peak(void* handle, const korvex::KorvexLaunchProtocol* launch,
                                         uint64_t* bytes) {
  return rp::legacy_execution_memory_peak(handle, launch, bytes);
}

int32_t korvex_gpu_permutation_memory_peak(void* handle, const korvex::KorvexLaunchProtocol* launch,
                                           uint64_t, uint64_t* bytes) {
  return rp::legacy_execution_memory_peak(handle, launch, bytes);
}

int32_t korvex_gpu_permutation_pvalues(void*, const korvex::KorvexLaunchProtocol*, void*) {
  return rp::kStatusNotImplemented;
}

int32_t korvex_gpu_interaction_diagnostics(void* handle,
                                           const korvex::KorvexInteractionDiagnosticBatch* batch) {
  return rp::legacy_interaction_diagnostics(handle, batch);
}

#ifdef KORVEX_PAYLOAD_ROUTES_V2
int32_t korvex_gpu_numeric_routes_v2(uint32_t, uint32_t version, uint32_t route_size,
                                     KorvexNumericRoute* routes, uint32_t capacity,
                                     uint32_t* count) {
  if (count == nullptr || version != korvex::kAbiVersion11 ||
      route_size != sizeof(KorvexNumericRoute)) {
    return rp::kStatusInvalidArgument;
  }
  if (routes == nullptr) {
    if (KORVEX_PAYLOAD_ROUTES_COUNT_STATUS != 0) return KORVEX_PAYLOAD_ROUTES_COUNT_STATUS;
    *count = advertised_count();
    return 0;
  }
  if (KORVEX_PAYLOAD_ROUTES_FILL_STATUS != 0) return KORVEX_PAYLOAD_ROUTES_FILL_STATUS;
  const std::vector<KorvexNumericRoute>& advertised = advertised_routes();
  const uint32_t written = std::min<uint32_t>(capacity, static_cast<uint32_t>(advertised.size()));
  std::copy_n(advertised.begin(), written, routes);
  *count = written - KORVEX_PAYLOAD_FILL_SHORTFALL;
  return 0;
}
#endif

#ifdef KORVEX_PAYLOAD_ABI11
int32_t korvex_gpu_matrix_alloc_v2(uint32_t, const korvex::KorvexNumericMatrixDesc* desc,
                                   void** handle) {
  KORVEX_PAYLOAD_FAIL_ONCE(korvex_gpu_matrix_alloc_v2);
  return rp::alloc_matrix(desc, handle);
}

int32_t korvex_gpu_matrix_upload_v2(void* handle, const KorvexNumericRoute* route,
                                    const korvex::KorvexConstBufferView* features,
                                    const korvex::KorvexConstBufferView* target, uint64_t rows,
                                    uint32_t cols) {
  KORVEX_PAYLOAD_FAIL_ONCE(korvex_gpu_matrix_upload_v2);
  return rp::upload_matrix(handle, route, features, target, rows, cols);
}

int32_t korvex_gpu_matrix_update_target_v2(void* handle, const KorvexNumericRoute* route,
                                           const korvex::KorvexConstBufferView* target,
                                           uint64_t length) {
  KORVEX_PAYLOAD_FAIL_ONCE(korvex_gpu_matrix_update_target_v2);
  return rp::update_target(handle, route, target, length);
}
#endif

#if defined(KORVEX_PAYLOAD_ABI11) || defined(KORVEX_PAYLOAD_ONLY_EXECUTE_V2)
int32_t korvex_gpu_execute_v2(void* handle, const korvex::KorvexNumericLaunchProtocol* launch,
                              korvex::KorvexNumericResultTable* table) {
  KORVEX_PAYLOAD_FAIL_ONCE(korvex_gpu_execute_v2);
  return rp::execute(handle, launch, table);
}
#endif

#ifdef KORVEX_PAYLOAD_ABI11
int32_t korvex_gpu_execution_memory_peak_v2(void* handle,
                                            const korvex::KorvexNumericLaunchProtocol* launch,
                                            uint64_t* bytes) {
  KORVEX_PAYLOAD_FAIL_ONCE(korvex_gpu_execution_memory_peak_v2);
  return rp::execution_memory_peak(handle, launch, bytes);
}

#ifndef KORVEX_PAYLOAD_OMIT_PERMUTATION_PEAK_V2
int32_t korvex_gpu_permutation_memory_peak_v2(void* handle,
                                              const korvex::KorvexNumericLaunchProtocol* launch,
                                              uint64_t rows, uint64_t* bytes) {
  KORVEX_PAYLOAD_FAIL_ONCE(korvex_gpu_permutation_memory_peak_v2);
  return rp::permutation_memory_peak(handle, launch, rows, bytes);
}
#endif

int32_t korvex_gpu_permutation_pvalues_v2(void* handle,
                                          const korvex::KorvexNumericLaunchProtocol* launch,
                                          korvex::KorvexNumericSignificanceTable* table) {
  KORVEX_PAYLOAD_FAIL_ONCE(korvex_gpu_permutation_pvalues_v2);
  return rp::permutation_pvalues(handle, launch, table);
}

#ifndef KORVEX_PAYLOAD_OMIT_DIAGNOSTICS_V2
int32_t korvex_gpu_interaction_diagnostics_v2(
    void* handle, const korvex::KorvexNumericInteractionDiagnosticBatch* batch) {
  KORVEX_PAYLOAD_FAIL_ONCE(korvex_gpu_interaction_diagnostics_v2);
  return rp::interaction_diagnostics(handle, batch);
}
#endif

int32_t korvex_gpu_matrix_free_v2(void* handle) {
  const int32_t status = rp::free_matrix(handle);
  if (const std::optional<int32_t> failure = take_failure("korvex_gpu_matrix_free_v2")) {
    return *failure;
  }
  return status;
}
#endif
