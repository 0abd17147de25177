#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "korvex/gpu/abi.hpp"
#include "korvex/types/errors.hpp"

namespace korvex::gpu {

// An opened payload library. The process-wide cache holds one reference to every library it
// opened, so none is ever unloaded and entry points taken from it stay valid.
class PayloadLibrary {
 public:
  explicit PayloadLibrary(void* handle) noexcept : handle_(handle) {}
  PayloadLibrary(const PayloadLibrary&) = delete;
  PayloadLibrary& operator=(const PayloadLibrary&) = delete;

  void* handle() const noexcept { return handle_; }

 private:
  void* handle_;
};

// The entry points bound from one payload; null where the payload does not export one.
struct GpuEntryPoints {
#define KORVEX_GPU_ENTRY_POINT_FIELD(name) decltype(&::name) name = nullptr;
  KORVEX_GPU_REQUIRED_ENTRY_POINTS(KORVEX_GPU_ENTRY_POINT_FIELD)
  KORVEX_GPU_LEGACY_OPTIONAL_ENTRY_POINTS(KORVEX_GPU_ENTRY_POINT_FIELD)
  KORVEX_GPU_ABI11_ENTRY_POINTS(KORVEX_GPU_ENTRY_POINT_FIELD)
#undef KORVEX_GPU_ENTRY_POINT_FIELD
};

// The numeric routes a payload advertised and the module accepted, or the error of the
// query; filled at most once per loaded backend.
struct NumericRouteCache {
  std::once_flag once;
  std::optional<std::expected<std::vector<KorvexNumericRoute>, GpuSysError>> outcome;
};

// A payload bound to one backend kind and device, after its ABI 1.0 checks passed.
class GpuBackend {
 public:
  GpuBackend(std::string library_path, GpuEntryPoints entry_points,
             std::shared_ptr<const PayloadLibrary> library, uint32_t backend_kind,
             uint32_t device_id, uint32_t device_flags)
      : library_path_(std::move(library_path)),
        route_cache_(std::make_shared<NumericRouteCache>()),
        entry_points_(entry_points),
        library_(std::move(library)),
        backend_kind_(backend_kind),
        device_id_(device_id),
        device_flags_(device_flags) {}

  // The path as configured, before canonicalisation.
  const std::string& library_path() const noexcept { return library_path_; }
  NumericRouteCache& route_cache() const noexcept { return *route_cache_; }
  const GpuEntryPoints& entry_points() const noexcept { return entry_points_; }
  const std::shared_ptr<const PayloadLibrary>& library() const noexcept { return library_; }
  uint32_t backend_kind() const noexcept { return backend_kind_; }
  uint32_t device_id() const noexcept { return device_id_; }
  // The device-info flags read at load time.
  uint32_t device_flags() const noexcept { return device_flags_; }

 private:
  std::string library_path_;
  std::shared_ptr<NumericRouteCache> route_cache_;
  GpuEntryPoints entry_points_;
  std::shared_ptr<const PayloadLibrary> library_;
  uint32_t backend_kind_;
  uint32_t device_id_;
  uint32_t device_flags_;
};

// The process-wide cache of opened payloads, keyed by (backend kind, canonical path). One
// mutex covers lookup and insertion, so concurrent loads of one key open the file once.
class LibraryCache {
 public:
  // The cached library of the key, or the configured path opened and cached under it.
  std::expected<std::shared_ptr<const PayloadLibrary>, GpuSysError> open(
      uint32_t backend_kind, const std::string& configured_path);

  size_t entry_count() const;
  bool contains(uint32_t backend_kind, const std::string& key_path) const;
  // How many times the cache has opened a library with the dynamic loader.
  uint64_t open_count() const;

 private:
  struct Key {
    uint32_t backend_kind;
    std::string path;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    size_t operator()(const Key& key) const noexcept;
  };

  mutable std::mutex mutex_;
  std::unordered_map<Key, std::shared_ptr<const PayloadLibrary>, KeyHash> entries_;
  uint64_t open_count_ = 0;
};

// Created on first use and never destroyed, so no library is closed at process exit.
LibraryCache& library_cache();

// The canonical absolute form of a path, or the path unchanged when it cannot be resolved.
std::string library_key_path(const std::string& configured_path);

// The variable that names the payload of a GPU kind; null for any other kind.
const char* payload_environment_variable(uint32_t backend_kind) noexcept;

// Loads the payload named by the kind's environment variable.
std::expected<GpuBackend, GpuSysError> load_from_env(uint32_t backend_kind, uint32_t device_id);

// Opens (or reuses) the library, binds its entry points and checks its device and graph facts.
std::expected<GpuBackend, GpuSysError> load_abi_from_path(const std::string& library_path,
                                                          uint32_t device_id,
                                                          uint32_t backend_kind);

// The device facts of a fresh device-info call, checked against the requested kind and device.
std::expected<KorvexDeviceInfo, GpuSysError> query_device_info(const GpuEntryPoints& entry,
                                                               uint32_t backend_kind,
                                                               uint32_t device_id);
// The graph facts of a fresh capability call, checked against the requested kind.
std::expected<KorvexGraphCapability, GpuSysError> query_graph_capability(
    const GpuEntryPoints& entry, uint32_t backend_kind, uint32_t device_id);

}  // namespace korvex::gpu
