/*
 * Builds a capability record for one backend kind and device. It loads the payload and queries
 * device facts, graph capability and numeric routes, and any failure aborts the whole probe. The
 * accepted routes are then folded into profile, storage and result bitmasks. The other functions
 * consume such a record: one checks a profile against the masks, one scores a device for ranking,
 * and probe_gpu_candidate chains probe, check and score, turning any failure into an absent
 * candidate. The name functions map between backend kinds and runtime names.
 */
#include "korvex/gpu/probe.hpp"

#include <algorithm>
#include <utility>

#include "korvex/gpu/loader.hpp"
#include "korvex/gpu/routes.hpp"
#include "korvex/types/result.hpp"

namespace korvex::gpu {

namespace {

// Listed classes map to fixed base scores. An unlisted class below 20000 gets 1030000 plus the
// class (class 50 gives 1030050), and any class of 20000 or more gets 1050000.
int64_t architecture_base(uint64_t architecture_class) noexcept {
  switch (architecture_class) {
    case 0:
      return 1020000;
    case 75:
      return 1052000;
    case 80:
      return 1062000;
    case 89:
      return 1070000;
    case 90:
      return 1075000;
    case 100:
      return 1080000;
    case 1000:
      return 1058000;
    case 2000:
      return 1068000;
    case 3000:
      return 1054000;
    default:
      return architecture_class < 20000 ? 1030000 + static_cast<int64_t>(architecture_class)
                                        : 1050000;
  }
}

}  // namespace

std::expected<GpuRuntimeProbe, GpuSysError> probe_gpu_runtime(uint32_t backend_kind,
                                                              uint32_t device_id) {
  KORVEX_ASSIGN_OR_RETURN(const GpuBackend backend, load_from_env(backend_kind, device_id));
  GpuRuntimeProbe probe;
  probe.library_path = utf8_lossy(backend.library_path());
  const GpuEntryPoints& entry = backend.entry_points();
  KORVEX_ASSIGN_OR_RETURN(probe.device, query_device_info(entry, backend_kind, device_id));
  KORVEX_ASSIGN_OR_RETURN(probe.graph, query_graph_capability(entry, backend_kind, device_id));
  KORVEX_ASSIGN_OR_RETURN(const std::vector<KorvexNumericRoute> routes,
                          cached_numeric_routes(backend));
  for (const KorvexNumericRoute& route : routes) {
    // Accepted routes are canonical: kinds 1..=3 and element types 1 or 2.
    probe.profile_mask |= profile_bit(static_cast<PrecisionProfile>(route.route_kind));
    probe.storage_mask |= dtype_bit(route.storage_dtype);
    probe.result_mask |= dtype_bit(route.result_dtype);
  }
  // Permutation support mirrors every routed profile, but only when both permutation entry points
  // are exported; otherwise the mask stays 0.
  if (entry.korvex_gpu_permutation_memory_peak_v2 != nullptr &&
      entry.korvex_gpu_permutation_pvalues_v2 != nullptr) {
    probe.permutation_profile_mask = probe.profile_mask;
  }
  probe.interaction_diagnostics = entry.korvex_gpu_interaction_diagnostics != nullptr ||
                                  entry.korvex_gpu_interaction_diagnostics_v2 != nullptr;
  probe.backend_kind = backend_kind;
  return probe;
}

bool precision_capabilities_support(const GpuRuntimeProbe& probe,
                                    PrecisionProfile profile) noexcept {
  // Fp64 needs float64 storage and the other profiles need float32. Only Fp32 takes float32
  // results, so Mixed needs float32 storage together with float64 results.
  const uint32_t storage = dtype_bit(profile == PrecisionProfile::Fp64 ? kDtypeF64 : kDtypeF32);
  const uint32_t result = dtype_bit(profile == PrecisionProfile::Fp32 ? kDtypeF32 : kDtypeF64);
  return (probe.profile_mask & profile_bit(profile)) != 0 && (probe.storage_mask & storage) != 0 &&
         (probe.result_mask & result) != 0;
}

int64_t gpu_device_score(const KorvexDeviceInfo& info) noexcept {
  int64_t score = architecture_base(info.architecture_class);
  static constexpr std::pair<uint32_t, int64_t> kFlagBonus[] = {
      {kDeviceDiscrete, 12000},  {kDeviceHighBandwidth, 8000}, {kDeviceUnifiedMemory, 4000},
      {kDeviceIntegrated, 2000}, {kDeviceManagedMemory, 1000},
  };
  for (const auto& [bit, bonus] : kFlagBonus) {
    if ((info.flags & bit) != 0) score += bonus;
  }
  // Shifting by 29 counts 512 MiB units, capped at 256: 16 GiB adds 32, and any size from 128 GiB
  // up adds 256.
  score += static_cast<int64_t>(std::min<uint64_t>(info.total_global_mem >> 29, 256));
  // For example, 40 multiprocessors and compute 8.6 add 2560 + 1024 + 6 = 3590.
  score += int64_t{info.multiprocessor_count} * 64 + int64_t{info.compute_major} * 128 +
           int64_t{info.compute_minor};
  return score;
}

std::optional<GpuCandidate> probe_gpu_candidate(BackendKind kind, uint32_t device_id,
                                                PrecisionProfile precision) {
  const auto probe = probe_gpu_runtime(static_cast<uint32_t>(kind), device_id);
  if (!probe || !precision_capabilities_support(*probe, precision)) return std::nullopt;
  return GpuCandidate{gpu_device_score(probe->device), kind};
}

std::string_view runtime_backend_name(uint32_t kind) noexcept {
  // An unknown code falls back to Core, and a kind without a name falls back to "core".
  return gpu_kind_name(backend_kind_from_code(kind).value_or(BackendKind::Core)).value_or("core");
}

BackendKind backend_kind_for_runtime_name(std::string_view name) noexcept {
  // Only these three kinds are tried, so every other name, including "core", resolves to Core.
  for (const BackendKind kind : {BackendKind::Cuda, BackendKind::Rocm, BackendKind::Metal}) {
    if (gpu_kind_name(kind) == name) return kind;
  }
  return BackendKind::Core;
}

}  // namespace korvex::gpu
