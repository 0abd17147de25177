/*
 * Turns the configuration dict of a Python entry point into an EngineConfig. parse_engine_config
 * reads keys in a fixed order, starting from a default EngineConfig whose fields serve as
 * fallbacks. Every typed look-up goes through config_value, where an absent key or None yields the
 * fallback and a present value must convert. The nested compile_flags and budget dicts are read
 * only when present, and the assembled config is validated once at the end. Any failure returns at
 * once, discarding the partly filled config.
 */
#include "korvex/python/config.hpp"

#include "korvex/gpu/probe.hpp"
#include "korvex/python/convert.hpp"

namespace korvex::py {

namespace {

// Convert names one of the to_* converters at compile time; a present value of the wrong type
// fails there instead of falling back.
template <typename T, auto Convert>
BoundaryResult<T> config_value(PyObject* dict, const char* key, T fallback) {
  KORVEX_ASSIGN_OR_RETURN(const std::optional<PyRef> value, dict_value(dict, key));
  if (!value) return fallback;
  return Convert(value->get());
}

BoundaryResult<std::string> config_string(PyObject* dict, const char* key, const char* fallback) {
  return config_value<std::string, to_utf8>(dict, key, fallback);
}

// A nested dict; absent or None gives nothing, any other non-dict is a TypeError.
BoundaryResult<std::optional<PyRef>> nested_dict(PyObject* dict, const char* key) {
  KORVEX_ASSIGN_OR_RETURN(std::optional<PyRef> value, dict_value(dict, key));
  // dict_value has already dropped None, so only a present value that is not a dict reaches this
  // error.
  if (value && !PyDict_Check(value->get())) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to 'dict'",
                 Py_TYPE(value->get())->tp_name);
    return python_failure();
  }
  return value;
}

// Each field's current value is its own fallback, so a key missing from the budget keeps whatever
// EngineConfig set.
BoundaryResult<void> read_budget(PyObject* budget, EngineConfig& c) {
  KORVEX_ASSIGN_OR_RETURN(c.max_comb_size, config_u32(budget, "max_comb_size", c.max_comb_size));
  KORVEX_ASSIGN_OR_RETURN(c.max_combinations_per_k,
                          config_u64(budget, "max_combinations_per_k", c.max_combinations_per_k));
  KORVEX_ASSIGN_OR_RETURN(
      c.top_features_for_higher_k,
      config_u32(budget, "top_features_for_higher_k", c.top_features_for_higher_k));
  KORVEX_ASSIGN_OR_RETURN(c.max_generated_features,
                          config_u32(budget, "max_generated_features", c.max_generated_features));
  KORVEX_ASSIGN_OR_RETURN(
      c.max_time_series_candidates,
      config_u64(budget, "max_time_series_candidates", c.max_time_series_candidates));
  KORVEX_ASSIGN_OR_RETURN(
      c.top_k_features_for_time_series,
      config_u32(budget, "top_k_features_for_time_series", c.top_k_features_for_time_series));
  KORVEX_ASSIGN_OR_RETURN(const std::optional<PyRef> cap,
                          dict_value(budget, "max_feature_candidate"));
  if (cap) {
    // Read as signed so that -1 can pass: 0 and above are accepted as limits, -1 is accepted, and
    // -2 is refused with a ValueError.
    KORVEX_ASSIGN_OR_RETURN(c.max_feature_candidate, to_i64(cap->get()));
    if (c.max_feature_candidate < -1) {
      return bare_value_error(
          "budget.max_feature_candidate must be >= 0 or -1 for power-user mode");
    }
  }
  KORVEX_ASSIGN_OR_RETURN(c.vram_budget_mb, config_u64(budget, "vram_budget_mb", c.vram_budget_mb));
  return {};
}

}  // namespace

BoundaryResult<bool> config_bool(PyObject* dict, const char* key, bool fallback) {
  return config_value<bool, to_bool>(dict, key, fallback);
}

BoundaryResult<uint32_t> config_u32(PyObject* dict, const char* key, uint32_t fallback) {
  return config_value<uint32_t, to_u32>(dict, key, fallback);
}

BoundaryResult<uint64_t> config_u64(PyObject* dict, const char* key, uint64_t fallback) {
  return config_value<uint64_t, to_u64>(dict, key, fallback);
}

BoundaryResult<PythonIntegerSeed> parse_python_integer_seed(PyObject* seed) {
  // __index__ turns True into 1 and refuses floats with the host's TypeError before any bytes are
  // built.
  const PyRef index = PyRef::steal(PyNumber_Index(seed));
  if (!index) return python_failure();
  const PyRef magnitude = PyRef::steal(PyNumber_Absolute(index.get()));
  if (!magnitude) return python_failure();
  const PyRef bits = PyRef::steal(PyObject_CallMethod(magnitude.get(), "bit_length", nullptr));
  if (!bits) return python_failure();
  const Py_ssize_t bit_length = PyLong_AsSsize_t(bits.get());
  // PyLong_AsSsize_t returns -1 with an error set when the bit count does not fit.
  if (bit_length < 0) return python_failure();
  // Zero gets one byte rather than an empty string: 0 gives 1 byte, 255 (8 bits) gives 1, and 256
  // (9 bits) gives (9+7)/8 = 2.
  const Py_ssize_t n_bytes = bit_length == 0 ? 1 : (bit_length + 7) / 8;
  const PyRef bytes =
      PyRef::steal(PyObject_CallMethod(magnitude.get(), "to_bytes", "ns", n_bytes, "little"));
  if (!bytes) return python_failure();
  char* data = nullptr;
  Py_ssize_t size = 0;
  // data points into the bytes object, which lives until this function returns, so the span is
  // only read inside the call below.
  if (PyBytes_AsStringAndSize(bytes.get(), &data, &size) < 0) return python_failure();
  return python_integer_seed_from_le_bytes(
      std::span(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(size)));
}

BoundaryResult<PythonIntegerSeed> get_python_integer_seed(PyObject* config_dict) {
  KORVEX_ASSIGN_OR_RETURN(const std::optional<PyRef> value, dict_value(config_dict, "random_seed"));
  // Absent or None builds the zero seed directly, without calling into Python.
  if (!value) return PythonIntegerSeed{0, {0}};
  return parse_python_integer_seed(value->get());
}

BoundaryResult<EngineConfig> parse_engine_config(PyObject* config_dict) {
  if (!PyDict_Check(config_dict)) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to 'dict'",
                 Py_TYPE(config_dict)->tp_name);
    return python_failure();
  }
  PyObject* d = config_dict;
  // Both family flags are read and refused before any other key, so such a config reports the
  // unsupported feature even if later keys are malformed.
  KORVEX_ASSIGN_OR_RETURN(const bool time_series,
                          config_bool(d, "enable_time_series_functions", false));
  KORVEX_ASSIGN_OR_RETURN(const bool decision_path,
                          config_bool(d, "enable_decision_path_functions", false));
  if (time_series) {
    return std::unexpected(PyBoundaryError::unsupported_feature(
        "time-series families must use v1 Tova family descriptors; device kernels are not wired "
        "to this Python boundary yet"));
  }
  if (decision_path) {
    return std::unexpected(PyBoundaryError::unsupported_feature(
        "decision-path families must use v1 Tova family descriptors; device kernels are not wired "
        "to this Python boundary yet"));
  }
  KORVEX_ASSIGN_OR_RETURN(const std::string precision_name, config_string(d, "precision", "mixed"));
  KORVEX_ASSIGN_OR_RETURN(const PrecisionProfile precision,
                          validate_precision_request(precision_name));

  EngineConfig c;
  c.precision = precision;
  KORVEX_ASSIGN_OR_RETURN(const std::string backend, config_string(d, "backend", "auto"));
  // device_id must be read before the backend is resolved, since the name, device and precision
  // all go to backend_kind_from_name together with the GPU probe.
  KORVEX_ASSIGN_OR_RETURN(c.device_id, config_u32(d, "device_id", c.device_id));
  KORVEX_ASSIGN_OR_RETURN(c.backend_kind, backend_kind_from_name(backend, c.device_id, precision,
                                                                 gpu::probe_gpu_candidate));

  KORVEX_ASSIGN_OR_RETURN(const std::optional<PyRef> metric_names, dict_value(d, "metric_names"));
  // Absent or None keeps the default metric_ids; a present value must be a non-str sequence of
  // names.
  if (metric_names) {
    KORVEX_ASSIGN_OR_RETURN(const std::vector<std::string> names,
                            to_string_list(metric_names->get()));
    KORVEX_ASSIGN_OR_RETURN(c.metric_ids, metric_ids_from_names(names));
  }

  KORVEX_ASSIGN_OR_RETURN(c.num_repeats, config_u32(d, "num_repeats", c.num_repeats));
  KORVEX_ASSIGN_OR_RETURN(c.permutation_tests,
                          config_u32(d, "permutation_tests", c.permutation_tests));
  KORVEX_ASSIGN_OR_RETURN(c.significance_top_n,
                          config_u32(d, "significance_top_n", c.significance_top_n));
  KORVEX_ASSIGN_OR_RETURN(PythonIntegerSeed seed, get_python_integer_seed(d));
  c.seed_value = seed.value;
  c.planning_seed_words = std::move(seed.words);
  KORVEX_ASSIGN_OR_RETURN(c.mi_bins, config_u32(d, "mi_bins", c.mi_bins));
  KORVEX_ASSIGN_OR_RETURN(c.mi_approximate, config_bool(d, "mi_approximate", c.mi_approximate));

  KORVEX_ASSIGN_OR_RETURN(const std::optional<PyRef> compile_flags,
                          nested_dict(d, "compile_flags"));
  if (compile_flags) {
    // Only the graph key of compile_flags is read; other keys there are ignored.
    KORVEX_ASSIGN_OR_RETURN(c.graph_requested,
                            config_bool(compile_flags->get(), "graph", c.graph_requested));
  }
  KORVEX_ASSIGN_OR_RETURN(const std::optional<PyRef> budget, nested_dict(d, "budget"));
  if (budget) KORVEX_TRY(read_budget(budget->get(), c));

  // Validation runs once, on the fully assembled config, after every key has been applied.
  KORVEX_TRY(validate_engine_config(c));
  return c;
}

}  // namespace korvex::py
