/*
 * Tests GPU device scoring, runtime probing of fixture payloads, precision support derived from a
 * probe's masks, and automatic backend choice. Each probe test points a KORVEX_*_V1_LIB variable
 * at a fixture payload through ScopedEnv, then calls probe_gpu_runtime or probe_gpu_candidate.
 * backend_kind_from_name("auto", …) takes probe_gpu_candidate as its prober and falls back to Core
 * when no backend qualifies. The last test races two threads through the library cache to check
 * that a given path is opened once.
 */
#include <gtest/gtest.h>

#include <barrier>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "korvex/gpu/loader.hpp"
#include "korvex/gpu/probe.hpp"
#include "payload_fixtures.hpp"

namespace korvex::gpu {
namespace {

constexpr uint32_t kCuda = static_cast<uint32_t>(BackendKind::Cuda);

// Builds a zeroed device record with only the scored fields set; the defaults leave every other
// score term at zero.
KorvexDeviceInfo device(uint64_t architecture, uint32_t flags = 0, uint64_t memory = 0,
                        uint32_t multiprocessors = 0, uint32_t major = 0, uint32_t minor = 0) {
  KorvexDeviceInfo info{};
  info.architecture_class = architecture;
  info.flags = flags;
  info.total_global_mem = memory;
  info.multiprocessor_count = multiprocessors;
  info.compute_major = major;
  info.compute_minor = minor;
  return info;
}

// With no flags, memory or units, only the architecture term varies. Class 0 gives the 1020000
// baseline, and listed classes such as 89 get fixed values. Other classes grow with the class
// number and saturate at 1050000 from 20000 on. The first case adds up as 1070000 for class 89,
// 20000 for the discrete and high-bandwidth flags, 48 for 24 GiB in 512 MiB units, and 128*64 +
// 8*128 + 9 = 9225 for units and compute version, giving 1099273.
TEST(GpuDeviceScore, FollowsArchitectureFlagsMemoryAndUnits) {
  struct Case {
    KorvexDeviceInfo info;
    int64_t score;
  };
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  // Memory counts in whole 512 MiB units, truncated and capped at 256, so one byte short of a unit
  // adds nothing. Unknown flag bits add nothing, so all 32 bits set add only the five known
  // amounts. The last case shows the unit and version terms are not clamped, which needs the
  // 64-bit score.
  const Case cases[] = {
      {device(89, kDeviceDiscrete | kDeviceHighBandwidth, 24 * kGiB, 128, 8, 9), 1099273},
      {device(0), 1020000},
      {device(75), 1052000},
      {device(80), 1062000},
      {device(89), 1070000},
      {device(90), 1075000},
      {device(100), 1080000},
      {device(1000), 1058000},
      {device(2000), 1068000},
      {device(3000), 1054000},
      {device(7), 1030007},
      {device(19999), 1049999},
      {device(20000), 1050000},
      {device(25000), 1050000},
      {device(~uint64_t{0}), 1050000},
      {device(0, kDeviceUnifiedMemory), 1024000},
      {device(0, kDeviceIntegrated), 1022000},
      {device(0, kDeviceManagedMemory), 1021000},
      {device(0, 0xFFFFFFFF), 1020000 + 12000 + 8000 + 4000 + 2000 + 1000},
      {device(0, 0, 512 * 1024 * 1024 - 1), 1020000},
      {device(0, 0, 3 * 512 * 1024 * 1024), 1020003},
      {device(0, 0, 1024 * kGiB), 1020256},
      {device(0, 0, ~uint64_t{0}), 1020256},
      {device(0, 0, 0, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF),
       1020000 + int64_t{0xFFFFFFFF} * (64 + 128 + 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.info.architecture_class);
    EXPECT_EQ(gpu_device_score(c.info), c.score);
  }
}

// The reference payload echoes the requested device id 2, reports full masks, and scores exactly
// like the first case of the score table. Each later ScopedEnv repoints the same variable, so each
// block probes a different payload.
TEST(GpuRuntimeProbe, ReadsFactsRoutesAndExports) {
  const ScopedEnv env("KORVEX_CUDA_V1_LIB", test_payload("reference_cuda"));
  const auto probe = probe_gpu_runtime(kCuda, 2);
  ASSERT_TRUE(probe.has_value()) << probe.error().message();
  EXPECT_EQ(probe->library_path, test_payload("reference_cuda"));
  EXPECT_EQ(probe->device.version, kAbiVersion10);
  EXPECT_EQ(probe->device.device_id, 2u);
  EXPECT_STREQ(probe->device.name, "Korvex reference host device");
  EXPECT_EQ(probe->graph.version, kAbiVersion10);
  EXPECT_EQ(probe->graph.backend_kind, kCuda);
  EXPECT_EQ(probe->profile_mask, 7u);
  EXPECT_EQ(probe->storage_mask, 3u);
  EXPECT_EQ(probe->result_mask, 3u);
  EXPECT_EQ(probe->permutation_profile_mask, 7u);
  EXPECT_TRUE(probe->interaction_diagnostics);
  EXPECT_EQ(probe->backend_kind, kCuda);
  EXPECT_EQ(gpu_device_score(probe->device), 1099273);

  // An fp32-only payload narrows every mask to bit 1.
  const ScopedEnv fp32("KORVEX_CUDA_V1_LIB", test_payload("fp32_only"));
  const auto narrow = probe_gpu_runtime(kCuda, 0);
  ASSERT_TRUE(narrow.has_value());
  EXPECT_EQ(narrow->profile_mask, 1u);
  EXPECT_EQ(narrow->storage_mask, 1u);
  EXPECT_EQ(narrow->result_mask, 1u);
  EXPECT_EQ(narrow->permutation_profile_mask, 1u);

  // Lacking a single ABI 1.1 function fails the whole probe, and the message names that function.
  const ScopedEnv no_peak("KORVEX_CUDA_V1_LIB", test_payload("no_permutation_peak_v2"));
  const auto without = probe_gpu_runtime(kCuda, 0);
  ASSERT_FALSE(without.has_value()) << "the ABI 1.1 set is incomplete";
  EXPECT_EQ(without.error().message(),
            "GPU ABI function korvex_gpu_permutation_memory_peak_v2 is missing");

  // A payload with only ABI 1.0 functions is an error, not a narrowed probe.
  const ScopedEnv legacy("KORVEX_CUDA_V1_LIB", test_payload("legacy_only"));
  EXPECT_EQ(probe_gpu_runtime(kCuda, 0).error().message(),
            "canonical precision profiles require GPU ABI 1.1; the loaded payload exposes only "
            "legacy ABI 1.0");
}

// A profile is supported only when its profile bit is set and its canonical route's storage and
// result dtypes are present, with bit 1 for float32 and bit 2 for float64. For example, 4/1/2
// fails fp64 because fp64 stores float64 and storage bit 2 is missing. In contrast, 2/1/2 passes
// mixed, which stores float32 and returns float64.
TEST(GpuRuntimeProbe, PrecisionSupportNeedsProfileStorageAndResultTypes) {
  struct Case {
    uint32_t profiles, storage, results;
    bool fp32, mixed, fp64;
  };
  const Case cases[] = {
      {7, 3, 3, true, true, true},    {1, 1, 1, true, false, false},
      {2, 1, 2, false, true, false},  {4, 2, 2, false, false, true},
      {4, 1, 2, false, false, false}, {2, 1, 1, false, false, false},
      {1, 2, 1, false, false, false}, {1, 1, 2, false, false, false},
      {0, 3, 3, false, false, false},
  };
  for (const Case& c : cases) {
    GpuRuntimeProbe probe;
    probe.profile_mask = c.profiles;
    probe.storage_mask = c.storage;
    probe.result_mask = c.results;
    SCOPED_TRACE(testing::Message() << c.profiles << "/" << c.storage << "/" << c.results);
    EXPECT_EQ(precision_capabilities_support(probe, PrecisionProfile::Fp32), c.fp32);
    EXPECT_EQ(precision_capabilities_support(probe, PrecisionProfile::Mixed), c.mixed);
    EXPECT_EQ(precision_capabilities_support(probe, PrecisionProfile::Fp64), c.fp64);
  }
}

// A candidate pairs the device score with its backend. Auto picks the highest score and falls back
// to Core when no GPU backend yields a candidate for the requested precision.
TEST(GpuCandidates, ProbeAndRankForAuto) {
  // Metal stays unset until the last block, so it cannot compete in the CUDA/ROCm comparisons.
  const ScopedEnv metal("KORVEX_METAL_V1_LIB", std::nullopt);
  {
    // With no payload path for CUDA or ROCm there is nothing to probe, so the candidate is empty
    // and auto answers Core.
    const ScopedEnv cuda("KORVEX_CUDA_V1_LIB", std::nullopt);
    const ScopedEnv rocm("KORVEX_ROCM_V1_LIB", std::nullopt);
    EXPECT_EQ(probe_gpu_candidate(BackendKind::Cuda, 0, PrecisionProfile::Mixed), std::nullopt);
    EXPECT_EQ(backend_kind_from_name("auto", 0, PrecisionProfile::Mixed, probe_gpu_candidate),
              BackendKind::Core);
  }
  const ScopedEnv cuda("KORVEX_CUDA_V1_LIB", test_payload("reference_cuda"));
  EXPECT_EQ(probe_gpu_candidate(BackendKind::Cuda, 0, PrecisionProfile::Mixed),
            (GpuCandidate{1099273, BackendKind::Cuda}));
  {
    // Equal scores go to CUDA, a better device to ROCm.
    const ScopedEnv rocm("KORVEX_ROCM_V1_LIB", test_payload("reference_rocm"));
    EXPECT_EQ(backend_kind_from_name("auto", 0, PrecisionProfile::Mixed, probe_gpu_candidate),
              BackendKind::Cuda);
    const ScopedEnv fast("KORVEX_ROCM_V1_LIB", test_payload("fast_rocm"));
    EXPECT_EQ(backend_kind_from_name("auto", 0, PrecisionProfile::Mixed, probe_gpu_candidate),
              BackendKind::Rocm);
  }
  {
    // A payload without the precision is no candidate.
    const ScopedEnv narrow("KORVEX_CUDA_V1_LIB", test_payload("fp32_only"));
    const ScopedEnv rocm("KORVEX_ROCM_V1_LIB", test_payload("reference_rocm"));
    EXPECT_EQ(probe_gpu_candidate(BackendKind::Cuda, 0, PrecisionProfile::Mixed), std::nullopt);
    EXPECT_EQ(backend_kind_from_name("auto", 0, PrecisionProfile::Mixed, probe_gpu_candidate),
              BackendKind::Rocm);
    EXPECT_EQ(backend_kind_from_name("auto", 0, PrecisionProfile::Fp32, probe_gpu_candidate),
              BackendKind::Cuda);
  }
  // Metal is probed only for fp32; with an equal score it loses to CUDA.
  const ScopedEnv broken_cuda("KORVEX_CUDA_V1_LIB", test_payload("device_echo"));
  const ScopedEnv with_metal("KORVEX_METAL_V1_LIB", test_payload("reference_metal"));
  EXPECT_EQ(backend_kind_from_name("auto", 0, PrecisionProfile::Fp32, probe_gpu_candidate),
            BackendKind::Metal);
  EXPECT_EQ(backend_kind_from_name("auto", 0, PrecisionProfile::Fp64, probe_gpu_candidate),
            BackendKind::Core);
}

// Matching is exact and case-sensitive. Only the three lowercase names map to a GPU backend, and
// everything else yields Core.
TEST(GpuCandidates, RuntimeNames) {
  EXPECT_EQ(backend_kind_for_runtime_name("cuda"), BackendKind::Cuda);
  EXPECT_EQ(backend_kind_for_runtime_name("rocm"), BackendKind::Rocm);
  EXPECT_EQ(backend_kind_for_runtime_name("metal"), BackendKind::Metal);
  for (const char* other : {"hip", "core", "auto", "CUDA", ""}) {
    EXPECT_EQ(backend_kind_for_runtime_name(other), BackendKind::Core) << other;
  }
}

// Both threads wait at the barrier so their probes overlap. The cache must still open the library
// once, seen as a single rise in open_count.
TEST(GpuRuntimeProbe, TwoThreadsOpenALibraryOnce) {
  // A copy under a fresh name is a cache key no other test has used.
  const TempDir dir;
  const std::filesystem::path copy = dir.path() / "payload.so";
  std::filesystem::copy_file(test_payload("reference_cuda"), copy);
  const ScopedEnv env("KORVEX_CUDA_V1_LIB", copy.string());

  const uint64_t opens = library_cache().open_count();
  std::barrier start(2);
  std::optional<std::expected<GpuRuntimeProbe, GpuSysError>> results[2];
  auto run = [&](int i) {
    start.arrive_and_wait();
    results[i] = probe_gpu_runtime(kCuda, 0);
  };
  std::thread a(run, 0), b(run, 1);
  a.join();
  b.join();
  EXPECT_EQ(library_cache().open_count(), opens + 1);
  for (const auto& result : results) {
    ASSERT_TRUE(result && result->has_value()) << result->error().message();
  }
  const GpuRuntimeProbe& first = **results[0];
  const GpuRuntimeProbe& second = **results[1];
  // Both probes must describe the same device byte for byte, name array included.
  EXPECT_EQ(std::memcmp(&first.device, &second.device, sizeof(KorvexDeviceInfo)), 0);
  EXPECT_EQ(first.profile_mask, second.profile_mask);
  EXPECT_EQ(first.library_path, second.library_path);
}

}  // namespace
}  // namespace korvex::gpu
