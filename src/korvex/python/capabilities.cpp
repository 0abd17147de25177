/*
 * Builds the dict returned by runtime_capabilities, describing which backend a request would use
 * and what the probed GPU runtimes report. The request is validated first, precision and then
 * backend name, and a result dict with fixed keys is created. One of four branches then fills
 * status, selected backend and detail: core, probing disabled, automatic probing of each candidate
 * GPU runtime, or probing of one explicit runtime. The probe branches write into the candidates
 * dict already stored in the result, and nest per-runtime device, graph, significance and
 * precision dicts. Every helper returns failure as soon as a Python object cannot be created or
 * stored.
 */
#include "korvex/python/capabilities.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "korvex/gpu/probe.hpp"
#include "korvex/plan/config.hpp"
#include "korvex/python/convert.hpp"
#include "korvex/python/errors.hpp"
#include "korvex/types/version.hpp"

namespace korvex::py {

namespace {

// Profile order used for every list and dict built from a profile mask, so names come out in this
// order whatever the bit layout.
constexpr PrecisionProfile kProfiles[] = {PrecisionProfile::Fp32, PrecisionProfile::Mixed,
                                          PrecisionProfile::Fp64};

// These constructors return a null PyRef, with a Python error set, when creation fails. set()
// turns that null into a failure.
PyRef str(std::string_view text) {
  return PyRef::steal(
      PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}
PyRef boolean(bool value) {
  return PyRef::steal(PyBool_FromLong(value ? 1 : 0));
}
PyRef integer(uint64_t value) {
  return PyRef::steal(PyLong_FromUnsignedLongLong(value));
}
PyRef none() {
  return PyRef::borrow(Py_None);
}

BoundaryResult<PyRef> new_dict() {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return python_failure();
  return dict;
}

// Sets one key; a null value means its construction raised.
BoundaryResult<void> set(PyObject* dict, const char* key, const PyRef& value) {
  // A null value is caught before PyDict_SetItemString is called. The dict takes its own reference
  // to a stored value.
  if (!value || PyDict_SetItemString(dict, key, value.get()) < 0) return python_failure();
  return {};
}

// Keys and values of one dict, set in order.
BoundaryResult<PyRef> dict_of(std::initializer_list<std::pair<const char*, PyRef>> items) {
  // All values in items are already built when this runs. The first null one stops the loop, and
  // the partial dict is dropped.
  KORVEX_ASSIGN_OR_RETURN(PyRef dict, new_dict());
  for (const auto& [key, value] : items) KORVEX_TRY(set(dict.get(), key, value));
  return dict;
}

std::string_view dtype_name(uint32_t code) noexcept {
  // Any code other than kDtypeF64 maps to float32.
  return code == kDtypeF64 ? "float64" : "float32";
}

// Names of the set bits, in bit order.
template <typename T, size_t N>
BoundaryResult<PyRef> names_of(uint32_t mask, const T (&items)[N], uint32_t (*bit)(T),
                               std::string_view (*name)(T)) {
  // Example: a mask with only the Fp32 and Fp64 bits set yields ["fp32", "fp64"]. The order comes
  // from items, not from the bit values.
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return python_failure();
  for (const T item : items) {
    if ((mask & bit(item)) == 0) continue;
    const PyRef text = str(name(item));
    if (!text || PyList_Append(list.get(), text.get()) < 0) return python_failure();
  }
  return list;
}

BoundaryResult<PyRef> profile_names(uint32_t mask) {
  // The unary plus turns each captureless lambda into the plain function pointer that names_of
  // expects.
  return names_of(
      mask, kProfiles, +[](PrecisionProfile p) { return gpu::profile_bit(p); },
      +[](PrecisionProfile p) { return precision_profile_name(p); });
}

BoundaryResult<PyRef> dtype_names(uint32_t mask) {
  // float32 is listed before float64, so dtype lists follow that order.
  static constexpr uint32_t kDtypes[] = {kDtypeF32, kDtypeF64};
  return names_of(
      mask, kDtypes, +[](uint32_t code) { return gpu::dtype_bit(code); }, dtype_name);
}

// Device name: the bytes before the first NUL, decoded with replacement; None when empty.
PyRef device_name(const KorvexDeviceInfo& info) {
  // strnlen stops at the array's size, so a name that fills the buffer without a NUL is still read
  // within bounds. The "replace" handler turns invalid UTF-8 into U+FFFD instead of raising.
  const size_t length = strnlen(info.name, sizeof info.name);
  if (length == 0) return none();
  return PyRef::steal(PyUnicode_DecodeUTF8(info.name, static_cast<Py_ssize_t>(length), "replace"));
}

BoundaryResult<PyRef> device_dict(const KorvexDeviceInfo& d) {
  // Each flag bit is reported both inside the raw flags integer and as its own boolean.
  return dict_of({
      {"name", device_name(d)},
      {"device_id", integer(d.device_id)},
      {"flags", integer(d.flags)},
      {"architecture_class", integer(d.architecture_class)},
      {"total_global_mem_bytes", integer(d.total_global_mem)},
      {"multiprocessor_count", integer(d.multiprocessor_count)},
      {"warp_size", integer(d.warp_size)},
      {"compute_major", integer(d.compute_major)},
      {"compute_minor", integer(d.compute_minor)},
      {"driver_version", integer(d.driver_version)},
      {"runtime_version", integer(d.runtime_version)},
      {"unified_memory", boolean((d.flags & kDeviceUnifiedMemory) != 0)},
      {"integrated", boolean((d.flags & kDeviceIntegrated) != 0)},
      {"discrete", boolean((d.flags & kDeviceDiscrete) != 0)},
      {"managed_memory", boolean((d.flags & kDeviceManagedMemory) != 0)},
      {"high_bandwidth", boolean((d.flags & kDeviceHighBandwidth) != 0)},
  });
}

std::string_view graph_mode_name(uint32_t mode) noexcept {
  // Mode 0 is the only value reported as unsupported, which graph_dict's "supported" test mirrors.
  // Every value above 2 maps to vendor_specific.
  switch (mode) {
    case 0:
      return "unsupported";
    case 1:
      return "stream_capture";
    case 2:
      return "host_replay";
    default:
      return "vendor_specific";
  }
}

BoundaryResult<PyRef> graph_dict(const KorvexGraphCapability& g) {
  return dict_of({
      {"supported", boolean(g.mode != 0)},
      {"mode", str(graph_mode_name(g.mode))},
      {"flags", integer(g.flags)},
      {"supports_memcpy_nodes", boolean(g.supports_memcpy_nodes != 0)},
      {"supports_kernel_param_update", boolean(g.supports_kernel_param_update != 0)},
      {"supports_device_ranking", boolean(g.supports_device_ranking != 0)},
      {"max_captured_nodes", integer(g.max_captured_nodes)},
      {"stable_pointer_flags", integer(g.stable_pointer_flags)},
  });
}

// The element types of a profile follow from its name alone.
BoundaryResult<PyRef> profile_domain(PrecisionProfile profile) {
  // storage is float64 only for Fp64, and wide is float32 only for Fp32. So fp32 gives
  // float32/float32, mixed gives float32/float64, and fp64 gives float64/float64.
  const std::string_view storage =
      dtype_name(profile == PrecisionProfile::Fp64 ? kDtypeF64 : kDtypeF32);
  const std::string_view wide =
      dtype_name(profile == PrecisionProfile::Fp32 ? kDtypeF32 : kDtypeF64);
  // All four accumulators use the wide type.
  KORVEX_ASSIGN_OR_RETURN(PyRef accumulators, dict_of({{"pearson", str(wide)},
                                                       {"r2", str(wide)},
                                                       {"spearman", str(wide)},
                                                       {"mutual_info", str(wide)}}));
  return dict_of({{"storage_dtype", str(storage)},
                  {"interaction_arithmetic", str(storage)},
                  {"reduction_dtype", str(wide)},
                  {"result_dtype", str(wide)},
                  {"accumulators", accumulators}});
}

BoundaryResult<PyRef> precision_dict(const gpu::GpuRuntimeProbe& probe) {
  KORVEX_ASSIGN_OR_RETURN(PyRef domains, new_dict());
  for (const PrecisionProfile profile : kProfiles) {
    // Only profiles whose bit is in profile_mask get a domain, so profile_domains has the same
    // keys as the profiles list.
    if ((probe.profile_mask & gpu::profile_bit(profile)) == 0) continue;
    KORVEX_ASSIGN_OR_RETURN(PyRef domain, profile_domain(profile));
    // Copied into a std::string because PyDict_SetItemString needs a NUL-terminated key, which a
    // string_view does not promise.
    KORVEX_TRY(set(domains.get(), std::string(precision_profile_name(profile)).c_str(), domain));
  }
  KORVEX_ASSIGN_OR_RETURN(PyRef profiles, profile_names(probe.profile_mask));
  KORVEX_ASSIGN_OR_RETURN(PyRef storage, dtype_names(probe.storage_mask));
  KORVEX_ASSIGN_OR_RETURN(PyRef results, dtype_names(probe.result_mask));
  // scale_normalization and compensated_summation are fixed values, not read from the probe.
  return dict_of({{"profiles", profiles},
                  {"storage_dtypes", storage},
                  {"result_dtypes", results},
                  {"profile_domains", domains},
                  {"scale_normalization", str("adaptive_high_dynamic")},
                  {"compensated_summation", boolean(false)},
                  {"interaction_overflow_diagnostics", boolean(probe.interaction_diagnostics)}});
}

BoundaryResult<PyRef> runtime_dict(const gpu::GpuRuntimeProbe& probe) {
  KORVEX_ASSIGN_OR_RETURN(PyRef device, device_dict(probe.device));
  KORVEX_ASSIGN_OR_RETURN(PyRef graph, graph_dict(probe.graph));
  KORVEX_ASSIGN_OR_RETURN(PyRef permutation_profiles,
                          profile_names(probe.permutation_profile_mask));
  // permutation_pvalues_abi is true when at least one permutation profile bit is set.
  // PyList_GET_SIZE needs no type check because profile_names always builds a list.
  KORVEX_ASSIGN_OR_RETURN(PyRef significance,
                          dict_of({{"permutation_pvalues_abi",
                                    boolean(PyList_GET_SIZE(permutation_profiles.get()) != 0)},
                                   {"permutation_profiles", permutation_profiles}}));
  KORVEX_ASSIGN_OR_RETURN(PyRef precision, precision_dict(probe));
  return dict_of({{"backend", str(gpu::runtime_backend_name(probe.backend_kind))},
                  {"device", device},
                  {"graph", graph},
                  {"significance", significance},
                  {"precision", precision},
                  {"library_path", str(probe.library_path)}});
}

// Candidate entry for a runtime that failed its probe or lacks the requested precision; it carries
// no runtime dict.
BoundaryResult<PyRef> unavailable(std::string_view detail) {
  return dict_of({{"status", str("unavailable")}, {"detail", str(detail)}});
}

BoundaryResult<PyRef> available(const gpu::GpuRuntimeProbe& probe) {
  KORVEX_ASSIGN_OR_RETURN(PyRef runtime, runtime_dict(probe));
  return dict_of({{"status", str("available")}, {"runtime", runtime}});
}

// The name in double quotes, with backslash, double quote and control characters escaped.
std::string escaped_quoted(std::string_view name) {
  std::string out = "\"";
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", byte);
          out += buf;
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

// The configured name of a requested backend; refusals come before any payload is touched.
BoundaryResult<std::string_view> configured_backend(std::string_view name,
                                                    PrecisionProfile precision) {
  // auto passes through unchanged; runtime_capabilities decides later whether to probe.
  if (name == "auto") return name;
  if (name == "gpu") {
    return std::unexpected(PyBoundaryError::unsupported_feature(
        "backend \"gpu\" is ambiguous in v1; request backend \"cuda\", \"rocm\", or \"metal\" "
        "explicitly"));
  }
  // Names that backend_kind_from_selection_name does not know become invalid_input. They are
  // quoted through escaped_quoted, so control characters in the given text stay visible.
  const std::optional<BackendKind> kind = backend_kind_from_selection_name(name);
  if (!kind) {
    return std::unexpected(
        PyBoundaryError::invalid_input("unknown backend " + escaped_quoted(name)));
  }
  // Metal is refused for mixed and fp64 here, before any runtime is probed. probe_automatic
  // likewise tries Metal only under fp32.
  if (*kind == BackendKind::Metal && precision != PrecisionProfile::Fp32) {
    return std::unexpected(PyBoundaryError::unsupported_feature(
        "Metal supports precision=\"fp32\" only; capability probing for mixed/fp64 is rejected "
        "before payload discovery"));
  }
  // The kind is mapped back to its runtime name, which runtime_capabilities then compares with
  // "core" and "auto".
  return gpu::runtime_backend_name(static_cast<uint32_t>(*kind));
}

// Sets status, selected backend and detail, in that order.
BoundaryResult<void> set_outcome(PyObject* result, std::string_view status, PyRef selected,
                                 std::string_view detail) {
  KORVEX_TRY(set(result, "status", str(status)));
  KORVEX_TRY(set(result, "selected_backend", selected));
  return set(result, "detail", str(detail));
}

BoundaryResult<void> probe_explicit(PyObject* result, PyObject* candidates,
                                    std::string_view configured, uint32_t device_id,
                                    PrecisionProfile precision) {
  // Copied so it can serve as a NUL-terminated dict key.
  const std::string name(configured);
  const BackendKind kind = gpu::backend_kind_for_runtime_name(configured);
  const auto probe = gpu::probe_gpu_runtime(static_cast<uint32_t>(kind), device_id);
  // A failed probe is recorded twice, as an unavailable candidate entry and as the overall
  // outcome, both carrying the probe's error message.
  if (!probe) {
    const std::string detail = probe.error().message();
    KORVEX_ASSIGN_OR_RETURN(PyRef entry, unavailable(detail));
    KORVEX_TRY(set(candidates, name.c_str(), entry));
    return set_outcome(result, "unavailable", none(), detail);
  }
  // When the probe passes but lacks the precision, the outcome is unavailable, and no candidate
  // entry is added for this backend.
  if (!gpu::precision_capabilities_support(*probe, precision)) {
    return set_outcome(result, "unavailable", none(),
                       name + " payload does not advertise precision=" +
                           std::string(precision_profile_name(precision)));
  }
  // available() and the result's runtime key each get their own dict, built from the same probe.
  KORVEX_ASSIGN_OR_RETURN(PyRef entry, available(*probe));
  KORVEX_TRY(set(candidates, name.c_str(), entry));
  KORVEX_TRY(set_outcome(result, "available", str(configured),
                         "explicit backend passed the runtime ABI probe"));
  KORVEX_TRY(set(result, "effective_precision", str(precision_profile_name(precision))));
  KORVEX_ASSIGN_OR_RETURN(PyRef runtime, runtime_dict(*probe));
  return set(result, "runtime", runtime);
}

BoundaryResult<void> probe_automatic(PyObject* result, PyObject* candidates, uint32_t device_id,
                                     PrecisionProfile precision) {
  // Probe order is CUDA, then ROCm, then Metal for fp32 only. Every kind probed gets a candidates
  // entry, whether it passes or not.
  std::vector<BackendKind> kinds = {BackendKind::Cuda, BackendKind::Rocm};
  if (precision == PrecisionProfile::Fp32) kinds.push_back(BackendKind::Metal);
  std::vector<gpu::GpuRuntimeProbe> passed;
  std::vector<GpuCandidate> ranked;
  for (const BackendKind kind : kinds) {
    const std::string name(gpu::runtime_backend_name(static_cast<uint32_t>(kind)));
    const auto probe = gpu::probe_gpu_runtime(static_cast<uint32_t>(kind), device_id);
    PyRef entry;
    if (!probe) {
      KORVEX_ASSIGN_OR_RETURN(entry, unavailable(probe.error().message()));
    } else if (!gpu::precision_capabilities_support(*probe, precision)) {
      KORVEX_ASSIGN_OR_RETURN(entry, unavailable("payload does not advertise precision=" +
                                                 std::string(precision_profile_name(precision))));
    } else {
      KORVEX_ASSIGN_OR_RETURN(entry, available(*probe));
      // Only runtimes that pass both the probe and the precision check are ranked, scored from
      // their device info. passed keeps the probe for the runtime dict.
      ranked.push_back(GpuCandidate{gpu::gpu_device_score(probe->device), kind});
      passed.push_back(*probe);
    }
    KORVEX_TRY(set(candidates, name.c_str(), entry));
  }
  // select_gpu_candidate picks among the ranked entries. With an empty list there is no candidate,
  // and the request falls back to core.
  const std::optional<GpuCandidate> best = select_gpu_candidate(ranked);
  const std::string_view effective = precision_profile_name(precision);
  // With no GPU passing, the outcome is still available with core selected, and the result's
  // runtime stays None.
  if (!best) {
    KORVEX_TRY(set_outcome(result, "available", str("core"),
                           "auto selected core because no GPU payload passed the runtime ABI "
                           "probe"));
    return set(result, "effective_precision", str(effective));
  }
  const std::string_view name = gpu::runtime_backend_name(static_cast<uint32_t>(best->kind));
  KORVEX_TRY(set_outcome(result, "available", str(name),
                         "auto selected " + std::string(name) + " after runtime ABI probes"));
  KORVEX_TRY(set(result, "effective_precision", str(effective)));
  // Each kind is probed once, so at most one passed probe matches the chosen kind and sets
  // runtime.
  for (const gpu::GpuRuntimeProbe& probe : passed) {
    if (probe.backend_kind != static_cast<uint32_t>(best->kind)) continue;
    KORVEX_ASSIGN_OR_RETURN(PyRef runtime, runtime_dict(probe));
    KORVEX_TRY(set(result, "runtime", runtime));
  }
  return {};
}

BoundaryResult<PyRef> runtime_capabilities(const std::string& backend, uint32_t device_id,
                                           bool probe, const std::string& precision_name) {
  // Precision is validated before the backend name, so a request wrong in both reports the
  // precision error. The backend check also needs the profile for the Metal rule.
  KORVEX_ASSIGN_OR_RETURN(const PrecisionProfile precision,
                          validate_precision_request(precision_name));
  KORVEX_ASSIGN_OR_RETURN(const std::string_view configured,
                          configured_backend(backend, precision));
  // When the build version is not a public one, the field is an empty string.
  const std::string version = public_package_version(KORVEX_PACKAGE_VERSION).value_or("");
  const std::string_view requested = precision_profile_name(precision);
  KORVEX_ASSIGN_OR_RETURN(PyRef candidates, new_dict());
  // runtime starts as None and is overwritten only on paths that select a probed GPU. candidates
  // is stored now and filled in place by the probe helpers, since the result holds the same
  // object.
  KORVEX_ASSIGN_OR_RETURN(PyRef result, dict_of({{"configured_backend", str(configured)},
                                                 {"probe_performed", boolean(probe)},
                                                 {"native_version", str(version)},
                                                 {"boundary_name", str("korvex-py")},
                                                 {"requested_precision", str(requested)},
                                                 {"candidates", candidates},
                                                 {"runtime", none()}}));
  PyObject* r = result.get();
  // core needs no probe and is reported available whether or not probing was requested.
  if (configured == "core") {
    KORVEX_TRY(set_outcome(r, "available", str("core"), "Core is built into the native boundary."));
    KORVEX_TRY(set(r, "effective_precision", str(requested)));
  } else if (!probe) {
    const std::string detail =
        configured == "auto"
            ? "automatic selection was not probed; no backend was selected"
            : std::string(configured) + " was configured but runtime payload probing is disabled";
    KORVEX_TRY(set_outcome(r, "not_probed", none(), detail));
  } else if (configured == "auto") {
    KORVEX_TRY(probe_automatic(r, candidates.get(), device_id, precision));
  } else {
    KORVEX_TRY(probe_explicit(r, candidates.get(), configured, device_id, precision));
  }
  return result;
}

PyObject* runtime_capabilities_impl(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* names[] = {"backend", "device_id", "probe", "precision", nullptr};
  PyObject *backend = nullptr, *device_id = nullptr, *probe = nullptr, *precision = nullptr;
  // All four arguments are optional, and precision is keyword-only because it follows the $. The O
  // codes keep them as borrowed objects, so conversion can happen inside deliver.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OOO$O:runtime_capabilities",
                                   const_cast<char**>(names), &backend, &device_id, &probe,
                                   &precision)) {
    return nullptr;
  }
  constexpr const char* kFunction = "runtime_capabilities";
  return deliver([&]() -> BoundaryResult<PyRef> {
    // Defaults when an argument is omitted: auto, device 0, no probing, mixed.
    std::string backend_name = "auto", precision_name = "mixed";
    uint32_t device = 0;
    bool probing = false;
    // Each conversion failure returns at once, passing the function and argument names for the
    // error.
    if (backend != nullptr) {
      KORVEX_ASSIGN_OR_RETURN(backend_name, named_argument(to_utf8(backend), kFunction, "backend"));
    }
    if (device_id != nullptr) {
      KORVEX_ASSIGN_OR_RETURN(device, u32_argument(device_id, kFunction, "device_id"));
    }
    if (probe != nullptr) {
      KORVEX_ASSIGN_OR_RETURN(probing, named_argument(to_bool(probe), kFunction, "probe"));
    }
    if (precision != nullptr) {
      KORVEX_ASSIGN_OR_RETURN(precision_name,
                              named_argument(to_utf8(precision), kFunction, "precision"));
    }
    return runtime_capabilities(backend_name, device, probing, precision_name);
  }());
}

// Single-entry table ended by the all-null sentinel the C API requires.
PyMethodDef kMethods[] = {
    {"runtime_capabilities", guarded_keywords_method<runtime_capabilities_impl>(),
     METH_VARARGS | METH_KEYWORDS,
     "runtime_capabilities(backend=\"auto\", device_id=0, probe=False, *, "
     "precision=\"mixed\")\n--\n\n"
     "Runtime-only facts for public Python capability reporting. The function uses\n"
     "the same `GpuBackend::*_from_env` loader seam as normal execution; payload\n"
     "discovery can evolve behind that seam without changing the public shape."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Returns the static table itself, which lives for the whole process.
PyMethodDef* capability_methods() {
  return kMethods;
}

}  // namespace korvex::py
