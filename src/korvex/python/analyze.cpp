/*
 * Defines the Python module functions that search or compile a continuous feature and target
 * dataset. The dict-taking forms (flat, buffers, rows) parse arguments with
 * PyArg_ParseTupleAndKeywords, read the shape where given, parse the configuration dict, extract
 * the input at its precision and hand everything to a route that runs one analysis or builds a
 * compiled artifact. The two convenience forms take no dict: they convert optional arguments,
 * check precision, extract nested or Arrow input and run the fixed CPU configuration of
 * continuous_config_for_cpu. analysis_methods and compile_methods expose the method tables.
 */
#include "korvex/python/analyze.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "korvex/driver/run_state.hpp"
#include "korvex/plan/config.hpp"
#include "korvex/python/artifact.hpp"
#include "korvex/python/config.hpp"
#include "korvex/python/convert.hpp"
#include "korvex/python/decode.hpp"
#include "korvex/python/errors.hpp"
#include "korvex/python/report.hpp"

namespace korvex::py {

namespace {

// None, or a sequence (not a str) of unsigned 32-bit identifiers.
BoundaryResult<std::optional<std::vector<uint32_t>>> metric_ids_argument(PyObject* obj,
                                                                         const char* function) {
  // A missing or None argument yields an empty optional, which run_convenience later replaces with
  // Pearson and R2.
  if (obj == nullptr || obj == Py_None) return std::optional<std::vector<uint32_t>>();
  KORVEX_ASSIGN_OR_RETURN(std::vector<uint32_t> ids,
                          list_argument<uint32_t>(obj, to_u32, function, "metric_ids"));
  return std::optional(std::move(ids));
}

// rows and cols of the flat and buffer forms.
struct Shape {
  uint64_t rows;
  uint32_t cols;
};

// rows is read before cols, so when both are bad the rows error is the one reported.
BoundaryResult<Shape> shape_arguments(const char* function, PyObject* rows, PyObject* cols) {
  KORVEX_ASSIGN_OR_RETURN(const uint64_t r, u64_argument(rows, function, "rows"));
  KORVEX_ASSIGN_OR_RETURN(const uint32_t c, u32_argument(cols, function, "cols"));
  return Shape{r, c};
}

// The arguments of the convenience entry points, with their defaults.
struct ConvenienceArgs {
  // These defaults match those written in the docstrings of analyze_continuous_cpu and
  // analyze_continuous_arrow.
  uint32_t max_arity = 2;
  uint64_t max_combinations_per_k = 5000;
  std::optional<std::vector<uint32_t>> metric_ids;
  std::string precision = "mixed";
};

// Converts the arguments the caller gave (null when absent) in the order the entry point
// lists them: precision first or last.
BoundaryResult<ConvenienceArgs> convenience_args(const char* function, PyObject* max_arity,
                                                 PyObject* max_combinations_per_k,
                                                 PyObject* metric_ids, PyObject* precision,
                                                 bool precision_first) {
  ConvenienceArgs out;
  const auto read_precision = [&]() -> BoundaryResult<void> {
    if (precision != nullptr) {
      KORVEX_ASSIGN_OR_RETURN(out.precision,
                              named_argument(to_utf8(precision), function, "precision"));
    }
    return {};
  };
  // Converting in the entry point's keyword order makes the first bad argument in that order the
  // one reported; the Arrow entry reads precision before the others, the CPU entry after.
  if (precision_first) KORVEX_TRY(read_precision());
  if (max_arity != nullptr) {
    KORVEX_ASSIGN_OR_RETURN(out.max_arity, u32_argument(max_arity, function, "max_arity"));
  }
  if (max_combinations_per_k != nullptr) {
    KORVEX_ASSIGN_OR_RETURN(
        out.max_combinations_per_k,
        u64_argument(max_combinations_per_k, function, "max_combinations_per_k"));
  }
  KORVEX_ASSIGN_OR_RETURN(out.metric_ids, metric_ids_argument(metric_ids, function));
  if (!precision_first) KORVEX_TRY(read_precision());
  return out;
}

// The precision name of the convenience entry points is checked at the boundary, so its
// refusal carries no prefix.
BoundaryResult<PrecisionProfile> convenience_precision(const std::string& name) {
  // The profile's own error is dropped and the same wording is raised as a bare value error.
  const auto profile = validate_precision_request(name);
  if (!profile) return bare_value_error("precision must be one of: fp32, mixed, fp64");
  return *profile;
}

// The analyze route; compile_artifact has the same signature and replaces it in kCompileEntries.
BoundaryResult<PyRef> run_once(EngineConfig config, OwnedNumericInput input, uint64_t rows,
                               uint32_t cols) {
  KORVEX_ASSIGN_OR_RETURN(
      driver::ContinuousReportRecord record,
      driver::analyze_continuous_input_once(std::move(config), std::move(input), rows, cols));
  return make_continuous_report(std::move(record));
}

// The fixed CPU configuration: Pearson and R2 unless metrics are named.
BoundaryResult<PyRef> run_convenience(const ConvenienceArgs& args, PrecisionProfile precision,
                                      ShapedNumericInput shaped) {
  // An explicitly empty list falls back to the default metrics too, so validate_metric_ids never
  // sees it empty here.
  std::vector<uint32_t> ids = args.metric_ids.value_or(std::vector<uint32_t>{});
  if (ids.empty()) ids = {kMetricPearson, kMetricR2};
  KORVEX_ASSIGN_OR_RETURN(
      EngineConfig config,
      continuous_config_for_cpu(args.max_arity, args.max_combinations_per_k, std::move(ids)));
  // Set after continuous_config_for_cpu, whose result would otherwise keep the struct's default
  // Mixed precision.
  config.precision = precision;
  return run_once(std::move(config), std::move(shaped.input), shaped.rows, shaped.cols);
}

// The last step of a dict-taking entry point: one analysis, or a compiled artifact.
using InputRoute = BoundaryResult<PyRef> (*)(EngineConfig, OwnedNumericInput, uint64_t, uint32_t);

// The three dict-taking entry points of one route, which share their arguments, extraction
// order, configuration parsing and decoding; only the route differs.
struct DictEntries {
  const char* flat;     // analyze_continuous / compile_continuous
  const char* buffers;  // ..._buffers
  // O! requires a dict for config, $ makes rows and cols keyword-only, and the text after the
  // colon names the function in parse errors; the buffers format also requires bytes for features
  // and target.
  const char* flat_format;
  const char* rows_format;
  const char* buffers_format;
  // Either run_once or compile_artifact; it takes the configuration and the input by value.
  InputRoute route;
};

// Bound by reference as a template argument of flat_impl, buffers_impl and rows_impl, which needs
// an object of static storage.
constexpr DictEntries kAnalyzeEntries{"analyze_continuous",
                                      "analyze_continuous_buffers",
                                      "O!OO$OO:analyze_continuous",
                                      "O!OO:analyze_continuous_rows",
                                      "O!O!O!$OO:analyze_continuous_buffers",
                                      run_once};
constexpr DictEntries kCompileEntries{"compile_continuous",
                                      "compile_continuous_buffers",
                                      "O!OO$OO:compile_continuous",
                                      "O!OO:compile_continuous_rows",
                                      "O!O!O!$OO:compile_continuous_buffers",
                                      compile_artifact};

using InputExtractor = BoundaryResult<OwnedNumericInput> (*)(PrecisionProfile, PyObject*,
                                                             PyObject*);
using ShapedExtractor = BoundaryResult<ShapedNumericInput> (*)(PrecisionProfile, PyObject*,
                                                               PyObject*);

// The flat and buffer forms once their arguments are parsed: the shape, the configuration,
// the input, the route.
PyObject* route_given_shape(const char* function, InputExtractor extract, InputRoute route,
                            PyObject* config_dict, PyObject* features, PyObject* target,
                            PyObject* rows, PyObject* cols) {
  // Configuration must be parsed before extraction because the input is read at config.precision;
  // shape errors are reported before configuration errors.
  return deliver([&]() -> BoundaryResult<PyRef> {
    KORVEX_ASSIGN_OR_RETURN(const Shape shape, shape_arguments(function, rows, cols));
    KORVEX_ASSIGN_OR_RETURN(EngineConfig config, parse_engine_config(config_dict));
    KORVEX_ASSIGN_OR_RETURN(OwnedNumericInput input, extract(config.precision, features, target));
    return route(std::move(config), std::move(input), shape.rows, shape.cols);
  }());
}

// Shared by the flat and buffers forms; null-terminated as the C API requires, and cast to char**
// only to fit its signature.
const char* kShapedKeywords[] = {"config", "features", "target", "rows", "cols", nullptr};

// Templated on the entry table so that each route gets its own plain function to place in the
// static method tables.
template <const DictEntries& Entries>
PyObject* flat_impl(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject *config_dict = nullptr, *features = nullptr, *target = nullptr, *rows = nullptr,
           *cols = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, Entries.flat_format,
                                   const_cast<char**>(kShapedKeywords), &PyDict_Type, &config_dict,
                                   &features, &target, &rows, &cols)) {
    return nullptr;
  }
  return route_given_shape(Entries.flat, extract_flat_input, Entries.route, config_dict, features,
                           target, rows, cols);
}

template <const DictEntries& Entries>
PyObject* buffers_impl(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject *config_dict = nullptr, *features = nullptr, *target = nullptr, *rows = nullptr,
           *cols = nullptr;
  if (!PyArg_ParseTupleAndKeywords(
          args, kwargs, Entries.buffers_format, const_cast<char**>(kShapedKeywords), &PyDict_Type,
          &config_dict, &PyBytes_Type, &features, &PyBytes_Type, &target, &rows, &cols)) {
    return nullptr;
  }
  return route_given_shape(Entries.buffers, extract_buffer_input, Entries.route, config_dict,
                           features, target, rows, cols);
}

template <const DictEntries& Entries>
PyObject* rows_impl(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* names[] = {"config", "features", "target", nullptr};
  PyObject *config_dict = nullptr, *features = nullptr, *target = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, Entries.rows_format, const_cast<char**>(names),
                                   &PyDict_Type, &config_dict, &features, &target)) {
    return nullptr;
  }
  // The rows form has no shape arguments; rows and cols come out of the nested input.
  return deliver([&]() -> BoundaryResult<PyRef> {
    KORVEX_ASSIGN_OR_RETURN(EngineConfig config, parse_engine_config(config_dict));
    KORVEX_ASSIGN_OR_RETURN(ShapedNumericInput shaped,
                            extract_nested_input(config.precision, features, target));
    return Entries.route(std::move(config), std::move(shaped.input), shaped.rows, shaped.cols);
  }());
}

// The two entry points without a configuration dict differ in their input form and in
// where precision stands among their arguments.
struct ConvenienceEntry {
  const char* name;
  const char* format;
  // Six keyword names and the terminating null.
  std::array<const char*, 7> keywords;
  bool precision_first;
  ShapedExtractor extract;
};

constexpr ConvenienceEntry kCpuEntry{"analyze_continuous_cpu",
                                     "OO|OOO$O:analyze_continuous_cpu",
                                     {"features", "target", "max_arity", "max_combinations_per_k",
                                      "metric_ids", "precision", nullptr},
                                     false,
                                     extract_nested_input};
constexpr ConvenienceEntry kArrowEntry{"analyze_continuous_arrow",
                                       "OO|$OOOO:analyze_continuous_arrow",
                                       {"features", "target", "precision", "max_arity",
                                        "max_combinations_per_k", "metric_ids", nullptr},
                                       true,
                                       extract_arrow_input};

template <const ConvenienceEntry& Entry>
PyObject* analyze_convenience_impl(PyObject*, PyObject* args, PyObject* kwargs) {
  // Parsed in keyword order; absent optional arguments stay null.
  std::array<PyObject*, 6> a{};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, Entry.format,
                                   const_cast<char**>(Entry.keywords.data()), &a[0], &a[1], &a[2],
                                   &a[3], &a[4], &a[5])) {
    return nullptr;
  }
  // Each a[i] holds the object for keywords[i]; for the CPU entry the options start at a[2] and
  // precision is a[5], for Arrow, where precision is the third keyword, they start at a[3] and
  // precision is a[2].
  const size_t first = Entry.precision_first ? 3 : 2;
  PyObject* precision = Entry.precision_first ? a[2] : a[5];
  return deliver([&]() -> BoundaryResult<PyRef> {
    KORVEX_ASSIGN_OR_RETURN(const ConvenienceArgs options,
                            convenience_args(Entry.name, a[first], a[first + 1], a[first + 2],
                                             precision, Entry.precision_first));
    // Precision is checked before extraction because the extractor reads the values at that
    // profile.
    KORVEX_ASSIGN_OR_RETURN(const PrecisionProfile profile,
                            convenience_precision(options.precision));
    KORVEX_ASSIGN_OR_RETURN(ShapedNumericInput shaped, Entry.extract(profile, a[0], a[1]));
    return run_convenience(options, profile, std::move(shaped));
  }());
}

// Both flags are needed for functions that take keyword arguments through the args and kwargs
// signature.
constexpr int kKeywords = METH_VARARGS | METH_KEYWORDS;

// Each docstring starts with the signature followed by "\n--\n\n", the CPython convention that
// exposes it as the function's text signature; the all-null entry ends the table.
PyMethodDef kMethods[] = {
    {"analyze_continuous", guarded_keywords_method<flat_impl<kAnalyzeEntries>>(), kKeywords,
     "analyze_continuous(config, features, target, *, rows, cols)\n--\n\n"
     "Search a feature matrix, given row-major as one flat float sequence of rows * cols "
     "values, and a target sequence for interactions; returns a ContinuousReport."},
    {"analyze_continuous_rows", guarded_keywords_method<rows_impl<kAnalyzeEntries>>(), kKeywords,
     "analyze_continuous_rows(config, features, target)\n--\n\n"
     "Search a feature matrix given as a sequence of rows and a target sequence for "
     "interactions; returns a ContinuousReport."},
    {"analyze_continuous_buffers", guarded_keywords_method<buffers_impl<kAnalyzeEntries>>(),
     kKeywords,
     "analyze_continuous_buffers(config, features, target, *, rows, cols)\n--\n\n"
     "Search packed little-endian features (row-major) and target given as bytes, float32 "
     "values for fp32 and mixed, float64 values for fp64; returns a ContinuousReport."},
    {"analyze_continuous_cpu", guarded_keywords_method<analyze_convenience_impl<kCpuEntry>>(),
     kKeywords,
     "analyze_continuous_cpu(features, target, max_arity=2, max_combinations_per_k=5000, "
     "metric_ids=None, *, precision=\"mixed\")\n--\n\n"
     "Search rows of features on the CPU with a fixed configuration (planning seed 7, no "
     "significance); metric_ids defaults to Pearson and R2. Returns a ContinuousReport."},
    {"analyze_continuous_arrow", guarded_keywords_method<analyze_convenience_impl<kArrowEntry>>(),
     kKeywords,
     "analyze_continuous_arrow(features, target, *, precision=\"mixed\", max_arity=2, "
     "max_combinations_per_k=5000, metric_ids=None)\n--\n\n"
     "Search Arrow struct inputs (objects with __arrow_c_stream__: float32 columns, float64 for "
     "fp64, a one-column target) on the CPU with the fixed configuration of "
     "analyze_continuous_cpu. Returns a ContinuousReport."},
    {nullptr, nullptr, 0, nullptr},
};

// Same argument forms as the analyze entries, routed to compile_artifact; there are no convenience
// forms here.
PyMethodDef kCompileMethods[] = {
    {"compile_continuous", guarded_keywords_method<flat_impl<kCompileEntries>>(), kKeywords,
     "compile_continuous(config, features, target, *, rows, cols)\n--\n\n"
     "Compile the search of analyze_continuous (the same arguments) once: returns a "
     "CompiledContinuousArtifact whose analyze() runs it on the resident matrix, for new "
     "targets and seeds too."},
    {"compile_continuous_rows", guarded_keywords_method<rows_impl<kCompileEntries>>(), kKeywords,
     "compile_continuous_rows(config, features, target)\n--\n\n"
     "Compile the search of analyze_continuous_rows (the same arguments) once; returns a "
     "CompiledContinuousArtifact."},
    {"compile_continuous_buffers", guarded_keywords_method<buffers_impl<kCompileEntries>>(),
     kKeywords,
     "compile_continuous_buffers(config, features, target, *, rows, cols)\n--\n\n"
     "Compile the search of analyze_continuous_buffers (the same arguments) once; returns a "
     "CompiledContinuousArtifact."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// The tables have static storage, so the returned pointers stay valid for the life of the program.
PyMethodDef* compile_methods() {
  return kCompileMethods;
}

PyMethodDef* analysis_methods() {
  return kMethods;
}

}  // namespace korvex::py
