/*
 * Turns a configured payload path into a checked GpuBackend. The path is opened once per backend
 * kind and canonical path through the process-wide LibraryCache, the required, legacy and ABI 1.1
 * entry points are looked up by name, and the payload's device-info and graph-capability records
 * are checked against the requested kind and device before the backend is built. Loader errors
 * come from dlerror, which is cleared before each dlopen or dlsym whose failure is reported, so an
 * earlier message is never mistaken for the new one. The cache keeps a reference to every library
 * it opened.
 */
#include "korvex/gpu/loader.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <system_error>

#include "korvex/types/result.hpp"

namespace korvex::gpu {

namespace {

// The loader's pending error text, cleared by reading it; empty when there is none.
std::optional<std::string> take_loader_error() {
  const char* text = dlerror();
  if (text == nullptr) return std::nullopt;
  return std::string(text);
}

// Looks a name up; a null address without a loader error is a successful lookup.
std::expected<void*, std::string> lookup_symbol(void* handle, const char* name) {
  // Clears any earlier pending error, so that a message read after dlsym belongs to this lookup
  // and a symbol whose address really is null can be told apart from a missing one.
  take_loader_error();
  void* address = dlsym(handle, name);
  if (address == nullptr) {
    if (auto text = take_loader_error()) return std::unexpected(std::move(*text));
  }
  return address;
}

template <typename Fn>
std::expected<void, GpuSysError> bind_required(void* handle, const char* name, Fn& slot) {
  auto address = lookup_symbol(handle, name);
  // The error keeps both the symbol name and the loader's own text.
  if (!address) return std::unexpected(gpu_error::LoadSymbol{name, std::move(address).error()});
  slot = reinterpret_cast<Fn>(*address);
  return {};
}

template <typename Fn>
void bind_optional(void* handle, const char* name, Fn& slot) {
  auto address = lookup_symbol(handle, name);
  // A failed lookup is not an error here; the slot is left null and callers test it before
  // calling.
  slot = address ? reinterpret_cast<Fn>(*address) : nullptr;
}

// Binds in three passes: required names stop at the first lookup error, legacy and ABI 1.1 names
// are left null when absent, and then every required slot is checked again, since a required
// symbol that resolves to a null address passes the lookup but cannot be called.
std::expected<GpuEntryPoints, GpuSysError> bind_entry_points(void* handle) {
  GpuEntryPoints entry;
#define KORVEX_BIND_REQUIRED(name) KORVEX_TRY(bind_required(handle, #name, entry.name));
  KORVEX_GPU_REQUIRED_ENTRY_POINTS(KORVEX_BIND_REQUIRED)
#undef KORVEX_BIND_REQUIRED
#define KORVEX_BIND_OPTIONAL(name) bind_optional(handle, #name, entry.name);
  KORVEX_GPU_LEGACY_OPTIONAL_ENTRY_POINTS(KORVEX_BIND_OPTIONAL)
  KORVEX_GPU_ABI11_ENTRY_POINTS(KORVEX_BIND_OPTIONAL)
#undef KORVEX_BIND_OPTIONAL
#define KORVEX_CHECK_REQUIRED(name) \
  if (entry.name == nullptr) return std::unexpected(gpu_error::MissingSymbol{#name});
  KORVEX_GPU_REQUIRED_ENTRY_POINTS(KORVEX_CHECK_REQUIRED)
#undef KORVEX_CHECK_REQUIRED
  return entry;
}

// The version and backend echo every ABI 1.0 fact record carries.
template <typename Record>
std::expected<void, GpuSysError> check_echo(const Record& record, uint32_t backend_kind) {
  if (record.version != kAbiVersion10) {
    return std::unexpected(gpu_error::AbiVersionMismatch{kAbiVersion10, record.version});
  }
  if (record.backend_kind != backend_kind) {
    return std::unexpected(gpu_error::BackendMismatch{backend_kind, record.backend_kind});
  }
  return {};
}

}  // namespace

size_t LibraryCache::KeyHash::operator()(const Key& key) const noexcept {
  // Collisions only cost lookup speed, because Key equality still compares both the kind and the
  // path.
  return std::hash<std::string>{}(key.path) ^ (static_cast<size_t>(key.backend_kind) << 1);
}

std::expected<std::shared_ptr<const PayloadLibrary>, GpuSysError> LibraryCache::open(
    uint32_t backend_kind, const std::string& configured_path) {
  // Canonicalising before the lock keeps the filesystem call outside the mutex, and two spellings
  // of one file, such as a relative and an absolute path, land on one key.
  Key key{backend_kind, library_key_path(configured_path)};
  const std::lock_guard lock(mutex_);
  if (const auto hit = entries_.find(key); hit != entries_.end()) return hit->second;
  // The loader takes a C string: a path with a NUL byte would name a different file.
  if (configured_path.find('\0') != std::string::npos) {
    return std::unexpected(
        gpu_error::LoadLibrary{configured_path, "library path contains an interior NUL byte"});
  }
  take_loader_error();
  // RTLD_LAZY resolves functions on first call; RTLD_LOCAL keeps the payload's symbols out of the
  // global namespace, so two payloads exporting the same names do not clash.
  void* handle = dlopen(configured_path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) {
    return std::unexpected(gpu_error::LoadLibrary{
        configured_path, take_loader_error().value_or("the dynamic loader gave no reason")});
  }
  // Counts only real dlopen calls: three opens of one key leave the count at 1.
  ++open_count_;
  auto library = std::make_shared<const PayloadLibrary>(handle);
  entries_.emplace(std::move(key), library);
  return library;
}

size_t LibraryCache::entry_count() const {
  const std::lock_guard lock(mutex_);
  return entries_.size();
}

bool LibraryCache::contains(uint32_t backend_kind, const std::string& key_path) const {
  const std::lock_guard lock(mutex_);
  return entries_.contains(Key{backend_kind, key_path});
}

uint64_t LibraryCache::open_count() const {
  const std::lock_guard lock(mutex_);
  return open_count_;
}

LibraryCache& library_cache() {
  // Never deleted, so the cache and the library references it holds outlive static destruction at
  // process exit.
  static LibraryCache* const cache = new LibraryCache();
  return *cache;
}

std::string library_key_path(const std::string& configured_path) {
  if (configured_path.empty() || configured_path.find('\0') != std::string::npos) {
    return configured_path;
  }
  std::error_code error;
  const std::filesystem::path canonical = std::filesystem::canonical(configured_path, error);
  // An unresolvable path, such as a file that does not exist, keys under its configured text, and
  // the following dlopen reports why it cannot be opened.
  return error ? configured_path : canonical.string();
}

const char* payload_environment_variable(uint32_t backend_kind) noexcept {
  switch (backend_kind) {
    case static_cast<uint32_t>(BackendKind::Cuda):
      return "KORVEX_CUDA_V1_LIB";
    case static_cast<uint32_t>(BackendKind::Rocm):
      return "KORVEX_ROCM_V1_LIB";
    case static_cast<uint32_t>(BackendKind::Metal):
      return "KORVEX_METAL_V1_LIB";
    default:
      return nullptr;
  }
}

std::expected<GpuBackend, GpuSysError> load_from_env(uint32_t backend_kind, uint32_t device_id) {
  const char* variable = payload_environment_variable(backend_kind);
  if (variable == nullptr) {
    return std::unexpected(gpu_error::InvalidAdapterInput{"unsupported GPU backend kind"});
  }
  const char* value = std::getenv(variable);
  // An unset variable is reported by name; a set value goes to the path loader as it stands.
  if (value == nullptr) return std::unexpected(gpu_error::EnvVarNotSet{variable});
  return load_abi_from_path(value, device_id, backend_kind);
}

std::expected<GpuBackend, GpuSysError> load_abi_from_path(const std::string& library_path,
                                                          uint32_t device_id,
                                                          uint32_t backend_kind) {
  // The library stays cached even when a later step fails, so a payload that fails binding or its
  // checks is reused, and fails again, on the next load of that key.
  KORVEX_ASSIGN_OR_RETURN(std::shared_ptr<const PayloadLibrary> library,
                          library_cache().open(backend_kind, library_path));
  KORVEX_ASSIGN_OR_RETURN(const GpuEntryPoints entry, bind_entry_points(library->handle()));
  KORVEX_ASSIGN_OR_RETURN(const KorvexDeviceInfo info,
                          query_device_info(entry, backend_kind, device_id));
  KORVEX_TRY(query_graph_capability(entry, backend_kind, device_id));
  // Only the device flags survive from the checked records; the graph capability is checked and
  // then dropped.
  return GpuBackend(library_path, entry, std::move(library), backend_kind, device_id, info.flags);
}

std::expected<KorvexDeviceInfo, GpuSysError> query_device_info(const GpuEntryPoints& entry,
                                                               uint32_t backend_kind,
                                                               uint32_t device_id) {
  KorvexDeviceInfo info{};
  // The record reaches the payload with its version already set to ABI 1.0, and the echo check
  // requires it to stay 1.0.
  info.version = kAbiVersion10;
  if (const int32_t status = entry.korvex_gpu_device_info(device_id, &info); status != 0) {
    return std::unexpected(gpu_error::AbiStatus{"korvex_gpu_device_info", status});
  }
  KORVEX_TRY(check_echo(info, backend_kind));
  // The payload must echo the requested device, not report another one.
  if (info.device_id != device_id) {
    return std::unexpected(gpu_error::DeviceMismatch{device_id, info.device_id});
  }
  return info;
}

std::expected<KorvexGraphCapability, GpuSysError> query_graph_capability(
    const GpuEntryPoints& entry, uint32_t backend_kind, uint32_t device_id) {
  // Unlike the device record, this one starts with no version set, so the echo check passes only
  // if the payload itself writes ABI 1.0 and the backend kind.
  KorvexGraphCapability cap{};
  if (const int32_t status = entry.korvex_gpu_graph_capability(device_id, &cap); status != 0) {
    return std::unexpected(gpu_error::AbiStatus{"korvex_gpu_graph_capability", status});
  }
  KORVEX_TRY(check_echo(cap, backend_kind));
  return cap;
}

}  // namespace korvex::gpu
