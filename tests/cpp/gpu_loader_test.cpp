/*
 * Tests that the GPU payload loader finds a backend kind's library through its environment
 * variable, opens each shared library once per backend kind and canonical path in a process-wide
 * cache, and rejects payloads whose reported device facts or exports do not match the request.
 * Each test loads through load_abi_from_path or load_from_env and then inspects either the
 * returned backend or the exact error text. The LibraryCache counters are read before and after
 * loads, so they show whether a library was opened or an entry added. Because the cache is shared
 * across tests, these counts are compared as deltas from the values read at the start of each
 * test.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "korvex/gpu/loader.hpp"
#include "payload_fixtures.hpp"

namespace korvex::gpu {
namespace {

// Numeric kind values passed to the loader, which takes a uint32_t; the mismatch messages below
// print them as 2 and 3.
constexpr uint32_t kCuda = static_cast<uint32_t>(BackendKind::Cuda);
constexpr uint32_t kRocm = static_cast<uint32_t>(BackendKind::Rocm);

// Returns an empty string on success, so an EXPECT_EQ against error text fails visibly when a load
// unexpectedly works; note this helper takes kind before device, the reverse of
// load_abi_from_path.
std::string load_error(const std::string& path, uint32_t kind = kCuda, uint32_t device = 0) {
  const auto backend = load_abi_from_path(path, device, kind);
  return backend ? std::string() : backend.error().message();
}

TEST(GpuLoader, LoadFromEnvPicksTheKindsVariable) {
  // Kinds 1 and 5 have no payload variable and are refused as adapter input before any environment
  // lookup.
  for (const uint32_t kind : {1u, 5u}) {
    const auto backend = load_from_env(kind, 0);
    ASSERT_FALSE(backend.has_value());
    EXPECT_EQ(backend.error().message(), "invalid GPU adapter input: unsupported GPU backend kind");
  }
  for (const char* variable : {"KORVEX_CUDA_V1_LIB", "KORVEX_ROCM_V1_LIB", "KORVEX_METAL_V1_LIB"}) {
    // Unsetting the variable for the loop body keeps the result independent of the environment the
    // test runs in.
    const ScopedEnv unset(variable, std::nullopt);
    // Index 7 is the first letter after "KORVEX_": "KORVEX_CUDA_V1_LIB" gives 'C' and kind 2,
    // "KORVEX_ROCM_V1_LIB" gives 'R' and kind 3, and the Metal name falls through to 4.
    const uint32_t kind = variable[7] == 'C' ? 2 : variable[7] == 'R' ? 3 : 4;
    ASSERT_EQ(payload_environment_variable(kind), std::string(variable));
    const auto backend = load_from_env(kind, 0);
    ASSERT_FALSE(backend.has_value());
    EXPECT_EQ(backend.error().message(), std::string(variable) + " is not set");
  }
  // Only the Metal variable is set here; the loaded backend must report that path unchanged and
  // kind 4.
  const ScopedEnv set("KORVEX_METAL_V1_LIB", test_payload("reference_metal"));
  const auto backend = load_from_env(4, 0);
  ASSERT_TRUE(backend.has_value()) << backend.error().message();
  EXPECT_EQ(backend->library_path(), test_payload("reference_metal"));
  EXPECT_EQ(backend->backend_kind(), 4u);
}

TEST(GpuLoader, AFailedOpenLeavesNoEntry) {
  LibraryCache& cache = library_cache();
  const size_t entries = cache.entry_count();
  // A path that cannot exist, so the open fails in the dynamic loader rather than in a later
  // check.
  const std::string missing = "/nonexistent/korvex_payload.so";
  const std::string message = load_error(missing);
  // rfind with start 0 returning 0 is a prefix test: the loader's own text comes first, followed
  // by the dynamic loader's reason.
  EXPECT_EQ(message.rfind("failed to load /nonexistent/korvex_payload.so: ", 0), 0u) << message;
  EXPECT_NE(message.find("cannot open shared object file"), std::string::npos) << message;
  EXPECT_FALSE(cache.contains(kCuda, missing));

  // The loader takes C strings: a NUL byte must not silently shorten the path.
  const std::string with_nul = test_payload("reference_cuda") + std::string(1, '\0') + "x";
  // The NUL is rejected before any open, and the full path, NUL included, is echoed in the
  // message.
  EXPECT_EQ(load_error(with_nul),
            "failed to load " + with_nul + ": library path contains an interior NUL byte");
  EXPECT_FALSE(cache.contains(kCuda, with_nul));

  // The loader's text repeats a path that is not UTF-8; the message stays valid UTF-8.
  EXPECT_EQ(load_error("/nonexistent/\xFF.so"),
            "failed to load /nonexistent/\xEF\xBF\xBD.so: /nonexistent/\xEF\xBF\xBD.so: cannot "
            "open shared object file: No such file or directory");
  // None of the three failed loads above added a cache entry.
  EXPECT_EQ(cache.entry_count(), entries);
}

TEST(GpuLoader, OneLibraryPerKindAndCanonicalPath) {
  const TempDir dir;
  // A copy gives a path no other test has opened.
  const std::filesystem::path copy = dir.path() / "payload.so";
  // Copying into a fresh temporary directory makes the open_count delta exactly one, whatever
  // earlier tests loaded.
  std::filesystem::copy_file(test_payload("reference_cuda"), copy);
  const std::filesystem::path link = dir.path() / "link.so";
  std::filesystem::create_symlink(copy, link);
  // A third spelling of the same file, relative to the working directory.
  const std::string relative =
      std::filesystem::relative(copy, std::filesystem::current_path()).string();

  LibraryCache& cache = library_cache();
  const uint64_t opens = cache.open_count();
  const size_t entries = cache.entry_count();
  const auto direct = load_abi_from_path(copy.string(), 0, kCuda);
  const auto linked = load_abi_from_path(link.string(), 0, kCuda);
  const auto through_dots = load_abi_from_path(relative, 0, kCuda);
  ASSERT_TRUE(direct && linked && through_dots);
  // The direct, symlinked and relative paths all canonicalize to one file, so there is one open
  // and one new entry, and all three share one library.
  EXPECT_EQ(cache.open_count(), opens + 1);
  EXPECT_EQ(cache.entry_count(), entries + 1);
  EXPECT_EQ(direct->library(), linked->library());
  EXPECT_EQ(direct->library(), through_dots->library());
  EXPECT_EQ(linked->library_path(), link.string()) << "the configured path is kept as given";
  // The cache key is the canonical path, while library_path above keeps the configured spelling.
  EXPECT_EQ(library_key_path(link.string()), std::filesystem::canonical(copy).string());

  // The same file for a second kind is a second entry, even though its checks then fail.
  EXPECT_EQ(load_error(link.string(), kRocm), "GPU payload backend mismatch: expected 3, got 2");
  EXPECT_EQ(cache.open_count(), opens + 2);
  EXPECT_EQ(cache.entry_count(), entries + 2);
  EXPECT_TRUE(cache.contains(kRocm, std::filesystem::canonical(copy).string()));
  // A failed load drops its reference; the cache keeps its own, so nothing is reopened.
  EXPECT_EQ(load_error(copy.string(), kRocm), "GPU payload backend mismatch: expected 3, got 2");
  // The copy's own path canonicalizes to the same ROCm key, so the cached library is reused and
  // open_count stays at opens + 2.
  EXPECT_EQ(cache.open_count(), opens + 2);
}

TEST(GpuLoader, KeyPathFallsBackToTheConfiguredPath) {
  // When canonicalization fails (a missing file, an empty path or an interior NUL), the key is the
  // configured string unchanged.
  EXPECT_EQ(library_key_path("/nonexistent/payload.so"), "/nonexistent/payload.so");
  EXPECT_EQ(library_key_path(""), "");
  const std::string with_nul = std::string("/tmp") + '\0' + "x";
  EXPECT_EQ(library_key_path(with_nul), with_nul);
}

TEST(GpuLoader, ChecksTheDeviceAndGraphFactsInOrder) {
  struct Case {
    const char* variant;
    uint32_t kind;
    uint32_t device;
    std::string message;
  };
  // Each variant breaks one fact. Listed in the order the loader checks them: info status, ABI
  // version, backend kind, device echo, graph capability status, then a null execute pointer.
  const Case cases[] = {
      {"info_status", kCuda, 0, "korvex_gpu_device_info returned GPU ABI status -3"},
      {"info_version", kCuda, 0,
       "GPU payload ABI version mismatch: expected 0x00010000, got 0x00010001"},
      {"reference_rocm", kCuda, 0, "GPU payload backend mismatch: expected 2, got 3"},
      {"device_echo", kCuda, 0, "GPU payload device mismatch: expected 0, got 1"},
      {"device_echo", kCuda, 6, "GPU payload device mismatch: expected 6, got 7"},
      {"graph_status", kCuda, 0, "korvex_gpu_graph_capability returned GPU ABI status 7"},
      {"null_execute", kCuda, 0, "GPU ABI function korvex_gpu_execute is missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant);
    EXPECT_EQ(load_error(test_payload(c.variant), c.kind, c.device), c.message);
  }
  // Unlike null_execute, whose symbol resolves to a null pointer, no_execute lacks the symbol, so
  // the error carries the dynamic loader's "undefined symbol" text.
  const std::string missing = load_error(test_payload("no_execute"));
  EXPECT_EQ(missing.rfind("failed to load symbol korvex_gpu_execute: ", 0), 0u) << missing;
  EXPECT_NE(missing.find("undefined symbol"), std::string::npos) << missing;
}

TEST(GpuLoader, BindsWhatThePayloadExports) {
  // Device 3 is passed through unchanged and reported back by device_id.
  const auto full = load_abi_from_path(test_payload("reference_cuda"), 3, kCuda);
  ASSERT_TRUE(full.has_value()) << full.error().message();
  EXPECT_EQ(full->device_id(), 3u);
  EXPECT_EQ(full->device_flags(), kDeviceDiscrete | kDeviceHighBandwidth);
  const GpuEntryPoints& e = full->entry_points();
  EXPECT_NE(e.korvex_gpu_interaction_diagnostics, nullptr);
  EXPECT_NE(e.korvex_gpu_numeric_routes_v2, nullptr);
  EXPECT_NE(e.korvex_gpu_matrix_free_v2, nullptr);

  // Without any ABI 1.1 export the payload still loads; only precision queries fail.
  const auto legacy = load_abi_from_path(test_payload("legacy_only"), 0, kCuda);
  ASSERT_TRUE(legacy.has_value()) << legacy.error().message();
  EXPECT_NE(legacy->entry_points().korvex_gpu_execution_memory_peak, nullptr);
  EXPECT_EQ(legacy->entry_points().korvex_gpu_numeric_routes_v2, nullptr);
  EXPECT_EQ(legacy->entry_points().korvex_gpu_execute_v2, nullptr);
}

}  // namespace
}  // namespace korvex::gpu
