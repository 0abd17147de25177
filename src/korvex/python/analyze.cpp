#include "korvex/python/analyze.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "korvex/driver/run_state.hpp"
#include "korvex/plan/config.hpp"
#include "korvex/python/config.hpp"
#include "korvex/python/convert.hpp"
#include "korvex/python/decode.hpp"
#include "korvex/python/errors.hpp"
#include "korvex/python/report.hpp"

namespace korvex::py {

namespace {

// PyArg "O&" converters: 1 on success, 0 with the host's conversion error set.
template <typename T, auto Convert>
int convert_into(PyObject* obj, void* out) {
  BoundaryResult<T> value = Convert(obj);
  if (!value) return 0;
  *static_cast<T*>(out) = *value;
  return 1;
}

BoundaryResult<std::optional<std::vector<uint32_t>>> to_metric_ids(PyObject* obj) {
  if (obj == Py_None) return std::optional<std::vector<uint32_t>>();
  KORVEX_ASSIGN_OR_RETURN(const PyRef seq, to_fast_sequence(obj));
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  PyObject** items = PySequence_Fast_ITEMS(seq.get());
  std::vector<uint32_t> ids;
  ids.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    KORVEX_ASSIGN_OR_RETURN(const uint32_t id, to_u32(items[i]));
    ids.push_back(id);
  }
  return std::optional(std::move(ids));
}

constexpr auto convert_u32 = convert_into<uint32_t, to_u32>;
constexpr auto convert_u64 = convert_into<uint64_t, to_u64>;
constexpr auto convert_metric_ids =
    convert_into<std::optional<std::vector<uint32_t>>, to_metric_ids>;

PyObject* deliver(const BoundaryResult<PyRef>& report) {
  if (!report) return raise_failure(report.error());
  return PyRef(*report).release();
}

BoundaryResult<PyRef> run_once(EngineConfig config, OwnedNumericInput input, uint64_t rows,
                               uint32_t cols) {
  KORVEX_ASSIGN_OR_RETURN(
      driver::ContinuousReportRecord record,
      driver::analyze_continuous_input_once(std::move(config), std::move(input), rows, cols));
  return make_continuous_report(std::move(record));
}

// The fixed CPU configuration of the convenience entry points. The precision name is checked
// at the boundary, so its refusal carries no prefix.
BoundaryResult<PrecisionProfile> convenience_precision(PyObject* precision) {
  std::string name = "mixed";
  if (precision != nullptr) {
    KORVEX_ASSIGN_OR_RETURN(name, to_utf8(precision));
  }
  const auto profile = validate_precision_request(name);
  if (!profile) {
    PyErr_SetString(PyExc_ValueError, "precision must be one of: fp32, mixed, fp64");
    return python_failure();
  }
  return *profile;
}

struct ConvenienceArgs {
  uint32_t max_arity = 2;
  uint64_t max_combinations_per_k = 5000;
  std::optional<std::vector<uint32_t>> metric_ids;
};

BoundaryResult<PyRef> run_convenience(const ConvenienceArgs& args, PrecisionProfile precision,
                                      ShapedNumericInput shaped) {
  std::vector<uint32_t> ids = args.metric_ids.value_or(std::vector<uint32_t>{});
  if (ids.empty()) ids = {kMetricPearson, kMetricR2};
  KORVEX_ASSIGN_OR_RETURN(
      EngineConfig config,
      continuous_config_for_cpu(args.max_arity, args.max_combinations_per_k, std::move(ids)));
  config.precision = precision;
  return run_once(std::move(config), std::move(shaped.input), shaped.rows, shaped.cols);
}

template <size_t N>
char** keywords(const char* (&names)[N]) {
  return const_cast<char**>(names);
}

PyObject* analyze_continuous_impl(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* names[] = {"config", "features", "target", "rows", "cols", nullptr};
  PyObject *config_dict = nullptr, *features = nullptr, *target = nullptr;
  uint64_t rows = 0;
  uint32_t cols = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O!OO$O&O&:analyze_continuous", keywords(names),
                                   &PyDict_Type, &config_dict, &features, &target, convert_u64,
                                   &rows, convert_u32, &cols)) {
    return nullptr;
  }
  return deliver([&]() -> BoundaryResult<PyRef> {
    KORVEX_ASSIGN_OR_RETURN(EngineConfig config, parse_engine_config(config_dict));
    KORVEX_ASSIGN_OR_RETURN(OwnedNumericInput input,
                            extract_flat_input(config.precision, features, target));
    return run_once(std::move(config), std::move(input), rows, cols);
  }());
}

PyObject* analyze_continuous_rows_impl(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* names[] = {"config", "features", "target", nullptr};
  PyObject *config_dict = nullptr, *features = nullptr, *target = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O!OO:analyze_continuous_rows", keywords(names),
                                   &PyDict_Type, &config_dict, &features, &target)) {
    return nullptr;
  }
  return deliver([&]() -> BoundaryResult<PyRef> {
    KORVEX_ASSIGN_OR_RETURN(EngineConfig config, parse_engine_config(config_dict));
    KORVEX_ASSIGN_OR_RETURN(ShapedNumericInput shaped,
                            extract_nested_input(config.precision, features, target));
    return run_once(std::move(config), std::move(shaped.input), shaped.rows, shaped.cols);
  }());
}

PyObject* analyze_continuous_buffers_impl(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* names[] = {"config", "features", "target", "rows", "cols", nullptr};
  PyObject *config_dict = nullptr, *features = nullptr, *target = nullptr;
  uint64_t rows = 0;
  uint32_t cols = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O!O!O!$O&O&:analyze_continuous_buffers",
                                   keywords(names), &PyDict_Type, &config_dict, &PyBytes_Type,
                                   &features, &PyBytes_Type, &target, convert_u64, &rows,
                                   convert_u32, &cols)) {
    return nullptr;
  }
  return deliver([&]() -> BoundaryResult<PyRef> {
    KORVEX_ASSIGN_OR_RETURN(EngineConfig config, parse_engine_config(config_dict));
    KORVEX_ASSIGN_OR_RETURN(OwnedNumericInput input,
                            extract_buffer_input(config.precision, features, target));
    return run_once(std::move(config), std::move(input), rows, cols);
  }());
}

PyObject* analyze_continuous_cpu_impl(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* names[] = {"features",   "target",    "max_arity", "max_combinations_per_k",
                                "metric_ids", "precision", nullptr};
  PyObject *features = nullptr, *target = nullptr, *precision = nullptr;
  ConvenienceArgs options;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O&O&O&$U:analyze_continuous_cpu",
                                   keywords(names), &features, &target, convert_u32,
                                   &options.max_arity, convert_u64, &options.max_combinations_per_k,
                                   convert_metric_ids, &options.metric_ids, &precision)) {
    return nullptr;
  }
  return deliver([&]() -> BoundaryResult<PyRef> {
    KORVEX_ASSIGN_OR_RETURN(const PrecisionProfile profile, convenience_precision(precision));
    KORVEX_ASSIGN_OR_RETURN(ShapedNumericInput shaped,
                            extract_nested_input(profile, features, target));
    return run_convenience(options, profile, std::move(shaped));
  }());
}

PyObject* analyze_continuous_arrow_impl(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* names[] = {
      "features",   "target", "precision", "max_arity", "max_combinations_per_k",
      "metric_ids", nullptr};
  PyObject *features = nullptr, *target = nullptr, *precision = nullptr;
  ConvenienceArgs options;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$UO&O&O&:analyze_continuous_arrow",
                                   keywords(names), &features, &target, &precision, convert_u32,
                                   &options.max_arity, convert_u64, &options.max_combinations_per_k,
                                   convert_metric_ids, &options.metric_ids)) {
    return nullptr;
  }
  return deliver([&]() -> BoundaryResult<PyRef> {
    KORVEX_ASSIGN_OR_RETURN(const PrecisionProfile profile, convenience_precision(precision));
    KORVEX_ASSIGN_OR_RETURN(ShapedNumericInput shaped,
                            extract_arrow_input(profile, features, target));
    return run_convenience(options, profile, std::move(shaped));
  }());
}

template <auto Fn>
constexpr PyCFunction entry_point() {
  // Keyword functions are stored as PyCFunction and called with their own signature.
  return reinterpret_cast<PyCFunction>(
      reinterpret_cast<void (*)()>(guarded<Fn, PyObject*, PyObject*, PyObject*>));
}

PyMethodDef kMethods[] = {
    {"analyze_continuous", entry_point<analyze_continuous_impl>(), METH_VARARGS | METH_KEYWORDS,
     "analyze_continuous(config, features, target, *, rows, cols)\n--\n\n"
     "Search a row-major feature matrix, given as one flat float sequence of rows * cols "
     "values, and a target sequence for interactions; returns a ContinuousReport."},
    {"analyze_continuous_rows", entry_point<analyze_continuous_rows_impl>(),
     METH_VARARGS | METH_KEYWORDS,
     "analyze_continuous_rows(config, features, target)\n--\n\n"
     "Search a feature matrix given as a sequence of rows and a target sequence for "
     "interactions; returns a ContinuousReport."},
    {"analyze_continuous_buffers", entry_point<analyze_continuous_buffers_impl>(),
     METH_VARARGS | METH_KEYWORDS,
     "analyze_continuous_buffers(config, features, target, *, rows, cols)\n--\n\n"
     "Search packed little-endian features (row-major) and target, as bytes of float32 values "
     "for fp32 and mixed or float64 values for fp64; returns a ContinuousReport."},
    {"analyze_continuous_cpu", entry_point<analyze_continuous_cpu_impl>(),
     METH_VARARGS | METH_KEYWORDS,
     "analyze_continuous_cpu(features, target, max_arity=2, max_combinations_per_k=5000, "
     "metric_ids=None, *, precision=\"mixed\")\n--\n\n"
     "Search rows of features on the CPU with a fixed configuration (seed 7, no significance); "
     "metric_ids defaults to Pearson and R2. Returns a ContinuousReport."},
    {"analyze_continuous_arrow", entry_point<analyze_continuous_arrow_impl>(),
     METH_VARARGS | METH_KEYWORDS,
     "analyze_continuous_arrow(features, target, *, precision=\"mixed\", max_arity=2, "
     "max_combinations_per_k=5000, metric_ids=None)\n--\n\n"
     "Search Arrow struct inputs (objects with __arrow_c_stream__; float32 columns, float64 "
     "for fp64; the target has one column) on the CPU with a fixed configuration. Returns a "
     "ContinuousReport."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyMethodDef* analysis_methods() {
  return kMethods;
}

}  // namespace korvex::py
