/*
 * Defines four Python entry points as guarded keyword methods: analyze and compile for the
 * time-series family, and analyze and compile for the decision-path family. Each entry first
 * parses its arguments with PyArg_ParseTupleAndKeywords. Inside an immediately invoked lambda it
 * then converts the scalar and list arguments, parses the configuration dict and decodes the flat
 * feature and target input at the configured precision. It hands the result to a family-specific
 * `finish` callback. The callbacks run the driver's analysis or compilation and pair the report or
 * artifact with a list of column names through with_names. A failure at any step short-circuits
 * through BoundaryResult, and deliver raises it and returns nullptr.
 */
#include "korvex/python/families.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "korvex/driver/families/decision_path.hpp"
#include "korvex/driver/families/generated.hpp"
#include "korvex/driver/families/time_series.hpp"
#include "korvex/driver/run_state.hpp"
#include "korvex/python/artifact.hpp"
#include "korvex/python/config.hpp"
#include "korvex/python/convert.hpp"
#include "korvex/python/decode.hpp"
#include "korvex/python/errors.hpp"
#include "korvex/python/report.hpp"
#include "korvex/python/values.hpp"

namespace korvex::py {

namespace {

// The arguments of the time-series entry points after the configuration and the data.
struct TimeSeriesArgs {
  // Row and column counts of the flat row-major input before widening.
  uint64_t rows = 0;
  uint32_t cols = 0;
  std::vector<std::string> base_names;
  std::vector<uint32_t> lags;
  std::vector<uint32_t> windows;
  // Stays true when the optional velocity argument is omitted.
  bool velocity = true;
};

// Conversion runs in a fixed order: rows, cols, base_names, lags, windows, velocity. The first
// failure is reported, tagged with the function and argument name.
BoundaryResult<TimeSeriesArgs> time_series_args(const char* function, PyObject* rows,
                                                PyObject* cols, PyObject* base_names,
                                                PyObject* lags, PyObject* windows,
                                                PyObject* velocity) {
  TimeSeriesArgs out;
  KORVEX_ASSIGN_OR_RETURN(out.rows, u64_argument(rows, function, "rows"));
  KORVEX_ASSIGN_OR_RETURN(out.cols, u32_argument(cols, function, "cols"));
  // The list conversions read a tuple of the items, so a callback cannot resize what they read.
  KORVEX_ASSIGN_OR_RETURN(out.base_names,
                          named_argument(to_string_list(base_names), function, "base_names"));
  KORVEX_ASSIGN_OR_RETURN(out.lags, list_argument<uint32_t>(lags, to_u32, function, "lags"));
  KORVEX_ASSIGN_OR_RETURN(out.windows,
                          list_argument<uint32_t>(windows, to_u32, function, "windows"));
  // Velocity follows the "|" in the format, so it is null when not passed and the default is kept.
  if (velocity != nullptr) {
    KORVEX_ASSIGN_OR_RETURN(out.velocity, named_argument(to_bool(velocity), function, "velocity"));
  }
  return out;
}

// (result, list of the widened matrix's column names).
BoundaryResult<PyRef> with_names(BoundaryResult<PyRef> result, std::span<const std::string> names) {
  // Failures are passed through unchanged, so callers can wrap finish's result directly.
  if (!result) return result;
  KORVEX_ASSIGN_OR_RETURN(PyRef name_list, value_list(names));
  // PyTuple_Pack takes its own references to both items; the PyRefs still release theirs when they
  // leave scope.
  PyRef pair = PyRef::steal(PyTuple_Pack(2, result->get(), name_list.get()));
  if (!pair) return python_failure();
  return pair;
}

// Arguments, configuration, flat input, then the expansion; the widened run goes to `finish`,
// which returns the report or artifact paired with the column names.
template <typename Finish>
PyObject* time_series_entry(const char* function, PyObject* args, PyObject* kwargs, Finish finish) {
  // The keyword order must match the format string and the order of the output addresses passed to
  // the parser.
  static const char* keywords[] = {"config",     "features", "target",  "rows",     "cols",
                                   "base_names", "lags",     "windows", "velocity", nullptr};
  // "O!" requires config to be a dict, and seven required objects follow. Velocity is optional
  // after "|", and ":function" names the function in parse errors.
  const std::string format = std::string("O!OOOOOOO|O:") + function;
  PyObject *config_dict = nullptr, *features = nullptr, *target = nullptr, *rows = nullptr,
           *cols = nullptr, *base_names = nullptr, *lags = nullptr, *windows = nullptr,
           *velocity = nullptr;
  // On a parse failure CPython has already set a TypeError, so nullptr is returned without going
  // through deliver.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), const_cast<char**>(keywords),
                                   &PyDict_Type, &config_dict, &features, &target, &rows, &cols,
                                   &base_names, &lags, &windows, &velocity)) {
    return nullptr;
  }
  // The immediately invoked lambda lets the KORVEX macros return early with a failure that deliver
  // then raises.
  return deliver([&]() -> BoundaryResult<PyRef> {
    // Arguments are converted before the config is parsed, so a bad argument is reported ahead of
    // a bad config.
    KORVEX_ASSIGN_OR_RETURN(TimeSeriesArgs a, time_series_args(function, rows, cols, base_names,
                                                               lags, windows, velocity));
    KORVEX_ASSIGN_OR_RETURN(EngineConfig config, parse_engine_config(config_dict));
    // The input must be decoded after the config, because its storage width comes from
    // config.precision.
    KORVEX_ASSIGN_OR_RETURN(OwnedNumericInput input,
                            extract_flat_input(config.precision, features, target));
    KORVEX_ASSIGN_OR_RETURN(
        driver::TimeSeriesRun run,
        driver::prepare_time_series_run(std::move(config), std::move(input), a.rows, a.cols, a.lags,
                                        a.windows, a.velocity));
    // cols32 is the widened column count derived from run.cols; a failure here stops before any
    // analysis runs.
    KORVEX_ASSIGN_OR_RETURN(const uint32_t cols32, driver::expanded_column_count(run.cols));
    // The names are built before finish runs, so the compile path can copy them into the artifact.
    std::vector<std::string> names =
        driver::time_series_column_names(a.base_names, run.prefix, run.features);
    // The row count stays a.rows, while the column count passed on is the widened one.
    return with_names(finish(std::move(run), a.rows, cols32, names), names);
  }());
}

PyObject* analyze_time_series_impl(PyObject*, PyObject* args, PyObject* kwargs) {
  // The analyze callback ignores the names; with_names attaches them afterwards.
  return time_series_entry("analyze_time_series", args, kwargs,
                           [](driver::TimeSeriesRun run, uint64_t rows, uint32_t cols,
                              const std::vector<std::string>&) -> BoundaryResult<PyRef> {
                             KORVEX_ASSIGN_OR_RETURN(
                                 driver::ContinuousReportRecord record,
                                 driver::analyze_continuous_input_once(
                                     std::move(run.config), std::move(run.input), rows, cols));
                             return make_continuous_report(std::move(record));
                           });
}

PyObject* compile_time_series_impl(PyObject*, PyObject* args, PyObject* kwargs) {
  return time_series_entry("compile_time_series", args, kwargs,
                           [](driver::TimeSeriesRun run, uint64_t rows, uint32_t cols,
                              const std::vector<std::string>& names) -> BoundaryResult<PyRef> {
                             KORVEX_ASSIGN_OR_RETURN(
                                 driver::CompiledContinuousArtifact artifact,
                                 driver::compile_continuous_input(
                                     std::move(run.config), std::move(run.input), rows, cols));
                             // The artifact receives the same names that with_names returns
                             // alongside it.
                             artifact.feature_names = names;
                             return make_compiled_artifact(std::move(artifact));
                           });
}

// The arguments of the decision-path entry points after the configuration and the data.
struct DecisionPathArgs {
  uint64_t rows = 0;
  uint32_t cols = 0;
  std::vector<std::string> base_names;
  // Holds max_depth, rounds, max_paths, max_bins, min_leaf and learning_rate, filled from the
  // arguments of the same names.
  cpu::DecisionPathSettings settings;
};

// What a decision-path entry point does with its decoded arguments.
struct DecisionPathCall {
  EngineConfig config;
  OwnedNumericInput input;
  DecisionPathArgs args;
  // Read from the config key decision_path_top_k_features.
  uint32_t source_count = 0;

  // The driver's analysis or compilation of the family, given everything.
  template <typename Driver>
  auto run(Driver driver) && {
    return driver(std::move(config), std::move(input), args.rows, args.cols,
                  std::move(args.base_names), args.settings, source_count);
  }
};

// Arguments in signature order, configuration, flat input, shape, then the source count read
// from the configuration dict; the call goes to `finish`.
template <typename Finish>
PyObject* decision_path_entry(const char* function, PyObject* args, PyObject* kwargs,
                              Finish finish) {
  // All twelve keywords are required, since the format has no "|".
  static const char* keywords[] = {"config",     "features",      "target", "rows",      "cols",
                                   "base_names", "max_depth",     "rounds", "max_paths", "max_bins",
                                   "min_leaf",   "learning_rate", nullptr};
  // "O!" again restricts config to a dict; eleven required objects follow, one per remaining
  // keyword.
  const std::string format = std::string("O!OOOOOOOOOOO:") + function;
  PyObject *config_dict = nullptr, *features = nullptr, *target = nullptr, *rows = nullptr,
           *cols = nullptr, *base_names = nullptr, *max_depth = nullptr, *rounds = nullptr,
           *max_paths = nullptr, *max_bins = nullptr, *min_leaf = nullptr, *learning_rate = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), const_cast<char**>(keywords),
                                   &PyDict_Type, &config_dict, &features, &target, &rows, &cols,
                                   &base_names, &max_depth, &rounds, &max_paths, &max_bins,
                                   &min_leaf, &learning_rate)) {
    return nullptr;
  }
  return deliver([&]() -> BoundaryResult<PyRef> {
    // The fields are filled in place, so finish receives the whole call in a single move.
    DecisionPathCall call;
    DecisionPathArgs& a = call.args;
    cpu::DecisionPathSettings& s = a.settings;
    // Conversions follow signature order, and each failure names its argument.
    KORVEX_ASSIGN_OR_RETURN(a.rows, u64_argument(rows, function, "rows"));
    KORVEX_ASSIGN_OR_RETURN(a.cols, u32_argument(cols, function, "cols"));
    KORVEX_ASSIGN_OR_RETURN(a.base_names,
                            named_argument(to_string_list(base_names), function, "base_names"));
    KORVEX_ASSIGN_OR_RETURN(s.max_depth, u32_argument(max_depth, function, "max_depth"));
    KORVEX_ASSIGN_OR_RETURN(s.rounds, u32_argument(rounds, function, "rounds"));
    KORVEX_ASSIGN_OR_RETURN(s.max_paths, u32_argument(max_paths, function, "max_paths"));
    KORVEX_ASSIGN_OR_RETURN(s.max_bins, u32_argument(max_bins, function, "max_bins"));
    KORVEX_ASSIGN_OR_RETURN(s.min_leaf, u32_argument(min_leaf, function, "min_leaf"));
    KORVEX_ASSIGN_OR_RETURN(s.learning_rate,
                            named_argument(to_f64(learning_rate), function, "learning_rate"));
    KORVEX_ASSIGN_OR_RETURN(call.config, parse_engine_config(config_dict));
    KORVEX_ASSIGN_OR_RETURN(call.input,
                            extract_flat_input(call.config.precision, features, target));
    // The decision-path entry checks rows and cols against the decoded counts here, before the
    // source count is read.
    KORVEX_TRY(
        validate_shape(a.rows, a.cols, call.input.feature_count(), call.input.target_count()));
    // config_u32 reads the key from the raw dict, with 50 passed as its default.
    KORVEX_ASSIGN_OR_RETURN(call.source_count,
                            config_u32(config_dict, "decision_path_top_k_features", 50));
    return finish(std::move(call));
  }());
}

PyObject* analyze_decision_path_impl(PyObject*, PyObject* args, PyObject* kwargs) {
  return decision_path_entry(
      "analyze_decision_path", args, kwargs, [](DecisionPathCall c) -> BoundaryResult<PyRef> {
        // The analysis supplies the record, the params passed to make_continuous_report, and the
        // expanded column names.
        KORVEX_ASSIGN_OR_RETURN(driver::DecisionPathAnalysis analysis,
                                std::move(c).run(driver::analyze_decision_path_input));
        return with_names(
            make_continuous_report(std::move(analysis.record), std::move(analysis.params)),
            analysis.names);
      });
}

PyObject* compile_decision_path_impl(PyObject*, PyObject* args, PyObject* kwargs) {
  return decision_path_entry(
      "compile_decision_path", args, kwargs, [](DecisionPathCall c) -> BoundaryResult<PyRef> {
        KORVEX_ASSIGN_OR_RETURN(driver::DecisionPathCompiled compiled,
                                std::move(c).run(driver::compile_decision_path_input));
        // Unlike the compile_time_series callback, the compiled names are not copied into the
        // artifact here; they only appear in the returned pair.
        return with_names(make_compiled_artifact(std::move(compiled.artifact)), compiled.names);
      });
}

// Every entry accepts positional and keyword arguments.
constexpr int kKeywords = METH_VARARGS | METH_KEYWORDS;

// The docstrings use the "sig\n--\n\n" form, which CPython reads as each function's text
// signature. The zeroed entry at the end terminates the table.
PyMethodDef kMethods[] = {
    {"compile_time_series", guarded_keywords_method<compile_time_series_impl>(), kKeywords,
     "compile_time_series(config, features, target, rows, cols, base_names, lags, windows, "
     "velocity=True)\n--\n\n"
     "Widen the matrix with the time-series columns of analyze_time_series once and keep the "
     "search resident. Returns (CompiledContinuousArtifact, list of the widened matrix's column "
     "names); the artifact's feature_names are the same names."},
    {"analyze_time_series", guarded_keywords_method<analyze_time_series_impl>(), kKeywords,
     "analyze_time_series(config, features, target, rows, cols, base_names, lags, windows, "
     "velocity=True)\n--\n\n"
     "Treat each feature column of the flat row-major matrix as a series ordered by row, add "
     "lag, difference (delta, velocity, acceleration, with velocity=True) and rolling window "
     "(mean, std, sum) columns of the strongest features, and search the widened matrix. "
     "Returns (ContinuousReport, list of the widened matrix's column names)."},
    {"compile_decision_path", guarded_keywords_method<compile_decision_path_impl>(), kKeywords,
     "compile_decision_path(config, features, target, rows, cols, base_names, max_depth, rounds, "
     "max_paths, max_bins, min_leaf, learning_rate)\n--\n\n"
     "The decision_path compile path: discover the same paths as analyze_decision_path and "
     "return a resident continuous artifact over the expanded matrix, which rediscovers them "
     "after update_target and reseed. Every backend, CUDA included, receives the expanded "
     "matrix. Returns (CompiledContinuousArtifact, list of column names)."},
    {"analyze_decision_path", guarded_keywords_method<analyze_decision_path_impl>(), kKeywords,
     "analyze_decision_path(config, features, target, rows, cols, base_names, max_depth, rounds, "
     "max_paths, max_bins, min_leaf, learning_rate)\n--\n\n"
     "The decision_path family: discover depth-k GBDT conjunction paths (with residual "
     "boosting) natively on the strongest features, append one membership column per path "
     "(1, 0, or NaN where a value is missing) and search the expanded matrix. Returns (report, "
     "all_feature_names = base ++ path labels)."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Returns the static table, which outlives every caller.
PyMethodDef* family_methods() {
  return kMethods;
}

}  // namespace korvex::py
