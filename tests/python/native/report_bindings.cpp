/*
 * Builds continuous report objects from plain Python lists, so tests can drive the report layer
 * without a search, and probes how the module's Arrow capsules release what they wrap.
 * build_report parses the arguments, sizes a result table from the candidate ids, max_arity and
 * metric count, fills it through fill_table, converts the optional significance, diagnostic and
 * decision-path lists, and hands everything to make_continuous_report. The profile decides whether
 * scores, significance values and thresholds are float or double. The capsule probe installs a
 * release callback that counts its calls in g_probe_releases, which arrow_probe_releases reads
 * back.
 */
#include <algorithm>
#include <vector>

#include "korvex/python/arrow_capsule.hpp"
#include "korvex/python/convert.hpp"
#include "korvex/python/report.hpp"
#include "lists.hpp"
#include "registry.hpp"

namespace korvex::testing {

namespace {

using py::BoundaryResult;
using py::PyRef;

// Float values at the width of the report's scores.
BoundaryResult<cpu::CpuPrecisionValues> values_at(bool wide, PyObject* sequence) {
  // The width follows the report's result width, so the values match the table's scores when the
  // report reads them together.
  if (wide) {
    KORVEX_ASSIGN_OR_RETURN(std::vector<double> values, py::to_float_vector<double>(sequence));
    return cpu::CpuPrecisionValues(std::move(values));
  }
  KORVEX_ASSIGN_OR_RETURN(std::vector<float> values, py::to_float_vector<float>(sequence));
  return cpu::CpuPrecisionValues(std::move(values));
}

// Sets a ValueError and returns the marker for an already-raised Python error, so callers can
// return it directly through KORVEX_TRY.
std::unexpected<py::BoundaryFailure> shape_error() {
  PyErr_SetString(PyExc_ValueError, "rows do not fit the table");
  return py::python_failure();
}

// Writes the rows into a fresh table and commits them (ranks become the row positions,
// unless `ranks` overrides them afterwards).
template <typename Score>
BoundaryResult<void> fill_table(cpu::OwnedResultTableT<Score>& table, PyObject* combos,
                                PyObject* scores, const std::vector<uint64_t>& ids,
                                PyObject* ranks) {
  // h exposes the table's raw combo, score, id and rank arrays, all written in place below.
  auto& h = table.header();
  // The row count comes from the candidate ids; combos and scores may list fewer rows but never
  // more.
  const uint64_t rows = ids.size();
  uint64_t row = 0;
  KORVEX_TRY(for_each_item(combos, [&](PyObject* combo) -> BoundaryResult<void> {
    KORVEX_ASSIGN_OR_RETURN(const std::vector<uint32_t> features, u32_vector(combo));
    // A combo with fewer features than max_arity leaves its trailing slots as the table created
    // them.
    if (row >= rows || features.size() > h.max_arity) return shape_error();
    for (size_t j = 0; j < features.size(); ++j) {
      // Row-major layout: with max_arity 3, feature j = 1 of row 2 goes to slot 2 * 3 + 1 = 7.
      h.combos[row * h.max_arity + j] = static_cast<int32_t>(features[j]);
    }
    ++row;
    return {};
  }));
  // The scores pass restarts at row 0 and counts its own rows independently of the combos pass.
  row = 0;
  KORVEX_TRY(for_each_item(scores, [&](PyObject* values) -> BoundaryResult<void> {
    KORVEX_ASSIGN_OR_RETURN(const std::vector<Score> row_scores,
                            py::to_float_vector<Score>(values));
    // Unlike combos, each score row must have exactly metric_count values.
    if (row >= rows || row_scores.size() != h.metric_count) return shape_error();
    std::copy(row_scores.begin(), row_scores.end(), h.scores + row * h.metric_count);
    ++row;
    return {};
  }));
  std::copy(ids.begin(), ids.end(), h.candidate_ids);
  // Commits all rows at once starting from row 0; a false result is reported as a shape error.
  if (!cpu::commit_appended_rows(h, 0, rows, 0)) return shape_error();
  // Ranks are copied after the commit so the given values replace the positions the commit wrote,
  // and must cover every row.
  if (ranks != Py_None) {
    KORVEX_ASSIGN_OR_RETURN(const std::vector<uint32_t> given, u32_vector(ranks));
    if (given.size() != rows) return shape_error();
    std::copy(given.begin(), given.end(), h.ranks);
  }
  return {};
}

// Each item must be a tuple (row, pvalues, means, stds); the three lists are read at the report's
// result width.
BoundaryResult<driver::SignificanceEntry> significance_entry(bool wide, PyObject* item) {
  PyObject* pvalues = nullptr;
  PyObject* means = nullptr;
  PyObject* stds = nullptr;
  driver::SignificanceEntry entry;
  unsigned long long row = 0;
  // PyArg_ParseTuple raises a TypeError for anything that is not a tuple of the right arity, and
  // the failure marker passes it on.
  if (!PyArg_ParseTuple(item, "KOOO", &row, &pvalues, &means, &stds)) return py::python_failure();
  entry.row = row;
  KORVEX_ASSIGN_OR_RETURN(entry.pvalues, values_at(wide, pvalues));
  KORVEX_ASSIGN_OR_RETURN(entry.means, values_at(wide, means));
  KORVEX_ASSIGN_OR_RETURN(entry.stds, values_at(wide, stds));
  return entry;
}

BoundaryResult<driver::InteractionDiagnostic> diagnostic(PyObject* item) {
  unsigned long long overflow_rows = 0;
  int flag = 0;
  // Each diagnostic item is a tuple (overflow_rows, flag), with flag taken by truthiness.
  if (!PyArg_ParseTuple(item, "Kp", &overflow_rows, &flag)) return py::python_failure();
  return driver::InteractionDiagnostic{overflow_rows, flag != 0};
}

// (feature_index, features, signs, thresholds, gain, support, round); thresholds are
// 64-bit for an fp64 report and 32-bit otherwise.
BoundaryResult<driver::DecisionPathResultParams> decision_path(PrecisionProfile profile,
                                                               PyObject* item) {
  driver::DecisionPathResultParams params;
  PyObject* features = nullptr;
  PyObject* signs = nullptr;
  PyObject* thresholds = nullptr;
  // 'I' and 'd' fill the index, gain, support and round fields directly; the three lists are
  // converted below.
  if (!PyArg_ParseTuple(item, "IOOOdII", &params.feature_index, &features, &signs, &thresholds,
                        &params.gain, &params.support, &params.round)) {
    return py::python_failure();
  }
  KORVEX_ASSIGN_OR_RETURN(params.features, u32_vector(features));
  // Each sign is read as a 64-bit integer and then narrowed to int8.
  KORVEX_ASSIGN_OR_RETURN(params.signs,
                          to_vector<int8_t>(signs, [](PyObject* sign) -> BoundaryResult<int8_t> {
                            KORVEX_ASSIGN_OR_RETURN(const int64_t value, py::to_i64(sign));
                            return static_cast<int8_t>(value);
                          }));
  // Thresholds are double only for Fp64, which is a different test from the one that sets score
  // width in build_report.
  KORVEX_ASSIGN_OR_RETURN(params.thresholds,
                          values_at(profile == PrecisionProfile::Fp64, thresholds));
  return params;
}

// Treats None as an empty list, so absent significance or decision paths reach the report as empty
// vectors.
template <typename T, typename Convert>
BoundaryResult<std::vector<T>> optional_vector(PyObject* sequence, Convert convert) {
  if (sequence == Py_None) return std::vector<T>();
  return to_vector<T>(sequence, convert);
}

BoundaryResult<PyRef> build_report(PyObject* args, PyObject* kwargs) {
  // The order must match the format string; the names after "candidate_ids" correspond to the
  // keyword-only part after '$'.
  static const char* keywords[] = {"profile",      "metric_ids",     "max_arity", "combos",
                                   "scores",       "candidate_ids",  "rows",      "cols",
                                   "backend_kind", "graph_replayed", "ranks",     "diagnostics",
                                   "significance", "decision_paths", nullptr};
  const char* profile_name = nullptr;
  PyObject* metric_ids = nullptr;
  unsigned int max_arity = 0;
  PyObject* combos = nullptr;
  PyObject* scores = nullptr;
  PyObject* candidate_ids = nullptr;
  unsigned long long rows = 0;
  unsigned int cols = 0;
  // Defaults used when the keyword is absent; the optional lists stay Py_None.
  unsigned int backend_kind = 1;
  int graph_replayed = 0;
  PyObject* ranks = Py_None;
  PyObject* diagnostics = Py_None;
  PyObject* significance = Py_None;
  PyObject* decision_paths = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "sOIOOO|$KIIpOOOO", const_cast<char**>(keywords),
                                   &profile_name, &metric_ids, &max_arity, &combos, &scores,
                                   &candidate_ids, &rows, &cols, &backend_kind, &graph_replayed,
                                   &ranks, &diagnostics, &significance, &decision_paths)) {
    return py::python_failure();
  }
  // An unknown name raises ValueError before any list is converted.
  const auto profile = precision_profile_from_name(profile_name);
  if (!profile) {
    PyErr_SetString(PyExc_ValueError, "unknown profile");
    return py::python_failure();
  }
  // Drives the width of the significance values; the table's own score type comes from
  // make_precision_result_table.
  const bool wide = profile_has_f64_results(*profile);

  KORVEX_ASSIGN_OR_RETURN(std::vector<uint32_t> metrics, u32_vector(metric_ids));
  KORVEX_ASSIGN_OR_RETURN(const std::vector<uint64_t> ids,
                          to_vector<uint64_t>(candidate_ids, py::to_u64));
  // The table gets one row per candidate id and one score column per metric id.
  cpu::PrecisionOwnedResultTable table = cpu::make_precision_result_table(
      *profile, ids.size(), max_arity, static_cast<uint32_t>(metrics.size()));
  // The table is a variant over score types, so fill_table is instantiated for each and runs on
  // the one held.
  KORVEX_TRY(std::visit([&](auto& t) { return fill_table(t, combos, scores, ids, ranks); }, table));
  KORVEX_ASSIGN_OR_RETURN(
      std::vector<driver::SignificanceEntry> entries,
      optional_vector<driver::SignificanceEntry>(
          significance, [&](PyObject* item) { return significance_entry(wide, item); }));
  // Kept optional so None stays distinct from an empty list of diagnostics.
  std::optional<std::vector<driver::InteractionDiagnostic>> diagnostic_rows;
  if (diagnostics != Py_None) {
    KORVEX_ASSIGN_OR_RETURN(diagnostic_rows,
                            to_vector<driver::InteractionDiagnostic>(diagnostics, diagnostic));
  }
  KORVEX_ASSIGN_OR_RETURN(auto paths, optional_vector<driver::DecisionPathResultParams>(
                                          decision_paths, [&](PyObject* item) {
                                            return decision_path(*profile, item);
                                          }));
  // rows and cols are the caller's values and are not derived from the table.
  driver::ContinuousReportRecord record{std::move(metrics),
                                        std::move(entries),
                                        std::move(diagnostic_rows),
                                        std::move(table),
                                        rows,
                                        *profile,
                                        cols,
                                        max_arity,
                                        static_cast<BackendKind>(backend_kind),
                                        graph_replayed != 0,
                                        wide};
  return py::make_continuous_report(std::move(record), std::move(paths));
}

// make_report(profile, metric_ids, max_arity, combos, scores, candidate_ids, *, rows=0,
// cols=0, backend_kind=1, graph_replayed=False, ranks=None, diagnostics=None,
// significance=None, decision_paths=None): a report over a table built from the lists.
PyObject* make_report_impl(PyObject*, PyObject* args, PyObject* kwargs) {
  // deliver returns the report object, or null with the failure raised.
  return py::deliver(build_report(args, kwargs));
}

const Registrar kMakeReport{{"make_report", py::guarded_keywords_method<make_report_impl>(),
                             METH_VARARGS | METH_KEYWORDS, nullptr}};

// Only ever incremented, so it counts releases across every probe made in the process.
long g_probe_releases = 0;

template <typename T>
void count_probe_release(T* raw) {
  // Clearing release marks the struct as released, as the Arrow C data interface requires.
  ++g_probe_releases;
  raw->release = nullptr;
}

template <typename T>
BoundaryResult<PyRef> probe_capsule(T raw, BoundaryResult<PyRef> (*wrap)(ArrowOwner<T>&)) {
  // The counting callback is installed before adoption, so whichever owner ends up releasing the
  // struct calls it.
  raw.release = count_probe_release<T>;
  ArrowOwner<T> owner = ArrowOwner<T>::adopt(raw);
  return wrap(owner);
}

// arrow_capsule_probe(kind): the module's capsule around a null-typed schema ("schema")
// or an empty null array ("array") whose releases arrow_probe_releases() counts.
PyObject* arrow_capsule_probe_impl(PyObject*, PyObject* kind) {
  const auto name = py::to_utf8(kind);
  if (!name) return py::raise_failure(name.error());
  // Holds a failure value until one branch replaces it.
  BoundaryResult<PyRef> capsule = py::python_failure();
  // Any kind other than "schema" yields an array capsule.
  if (*name == "schema") {
    ArrowSchema raw{};
    // "n" is the Arrow format string for the null type.
    raw.format = "n";
    raw.name = "";
    capsule = probe_capsule(raw, py::arrow_schema_capsule);
  } else {
    // A zero-initialized array has length 0 and no buffers or children.
    capsule = probe_capsule(ArrowArray{}, py::arrow_array_capsule);
  }
  return py::deliver(capsule);
}

PyObject* arrow_probe_releases_impl(PyObject*, PyObject*) {
  return PyLong_FromLong(g_probe_releases);
}

const Registrar kCapsuleProbe{
    {"arrow_capsule_probe", entry<arrow_capsule_probe_impl>, METH_O, nullptr}};
const Registrar kProbeReleases{
    {"arrow_probe_releases", entry<arrow_probe_releases_impl>, METH_NOARGS, nullptr}};

}  // namespace
}  // namespace korvex::testing
