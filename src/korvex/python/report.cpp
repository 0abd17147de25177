/*
 * Provides two immutable Python types, ContinuousReport and ContinuousRecord, over a driver report
 * record. make_continuous_report moves the record and any decision paths into a heap ReportState,
 * which also keeps a table view pointing into that record. wrap stores the state pointer in a
 * fresh object, and dealloc deletes it when the object dies. The report's methods read rows by
 * index or by window, rank rows through the driver, and expose significance payloads, decision
 * paths, diagnostics and an Arrow export. Records copy one row's features, id and scores into a
 * RecordState of their own. add_report_types must succeed before any report is made, because wrap
 * refuses a null type.
 */
#include "korvex/python/report.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>

#include "korvex/driver/ranking.hpp"
#include "korvex/driver/report_arrow.hpp"
#include "korvex/python/arrow_capsule.hpp"
#include "korvex/python/convert.hpp"
#include "korvex/python/run_names.hpp"
#include "korvex/python/values.hpp"
#include "korvex/types/saturating.hpp"

namespace korvex::py {
namespace {

// These messages become ValueErrors when an index or window start falls outside the result table
// or the diagnostics list.
constexpr const char* kIndexOutOfRange = "continuous report index out of range";
constexpr const char* kBatchStartOutOfRange = "continuous report batch start is out of range";
constexpr const char* kDiagnosticIndexOutOfRange = "interaction diagnostic index out of range";
constexpr const char* kDiagnosticBatchStartOutOfRange =
    "interaction diagnostic batch start is out of range";

// Owned references, kept for the life of the process like the module that added them.
PyTypeObject* g_record_type = nullptr;
// Set only by add_report_types, and only when both types were added.
PyTypeObject* g_report_type = nullptr;

// The feature indices of a combination, padding slots left out.
std::vector<uint32_t> combo_features(std::span<const uint32_t> slots) {
  // Keeps the slot order and drops every kComboPad. For example, slots [3, 7, pad] give [3, 7],
  // and a row made only of padding gives an empty list.
  std::vector<uint32_t> features;
  for (const uint32_t slot : slots) {
    if (slot != kComboPad) features.push_back(slot);
  }
  return features;
}

// Copies the viewed scores into owning storage of the same element type (float stays float, double
// stays double). A record made this way keeps no pointer into the report.
cpu::CpuPrecisionValues owned_values(cpu::PrecisionValuesView view) {
  return std::visit(
      []<typename T>(std::span<const T> values) {
        return cpu::CpuPrecisionValues(std::vector<T>(values.begin(), values.end()));
      },
      view);
}

// The member order matters: record is declared before table, so it is fully moved in before
// table's view is taken from record.table.
struct ReportState {
  ReportState(driver::ContinuousReportRecord r, std::vector<driver::DecisionPathResultParams> paths)
      : record(std::move(r)),
        decision_paths(std::move(paths)),
        table(cpu::result_table_view(record.table)) {}
  // Copying is deleted because a copied table view would still point into the other state's
  // record.
  ReportState(const ReportState&) = delete;
  ReportState& operator=(const ReportState&) = delete;

  // Combination slots are stored row by row, max_arity slots per row. For example, with max_arity
  // 3, row 2 covers slots 6 to 8.
  std::span<const uint32_t> combo_slots(uint64_t row) const {
    return table.combo_words.subspan(row * table.max_arity, table.max_arity);
  }
  // Scores are stored row by row, metric_count values per row, in whatever precision the table
  // uses. For example, with 2 metrics, row 4 is elements 8 and 9. The visit keeps the element type
  // of the view.
  cpu::PrecisionValuesView scores(uint64_t row) const {
    const size_t width = table.metric_count;
    return std::visit(
        [&](auto all) { return cpu::PrecisionValuesView(all.subspan(row * width, width)); },
        table.scores);
  }

  // The three members are const because a report never changes after it is built.
  const driver::ContinuousReportRecord record;
  const std::vector<driver::DecisionPathResultParams> decision_paths;
  // Stays valid only while record lives at the same address, which the deleted copy operations
  // help ensure.
  const cpu::ResultTableView table;  // points into record.table
};

// Owned copy of one row: feature indices with padding removed, the candidate id, and the scores in
// metric_ids order.
struct RecordState {
  std::vector<uint32_t> combo;
  uint64_t candidate_id = 0;
  cpu::CpuPrecisionValues metrics;
};

// Instance layout shared by both types: the Python object header followed by a pointer to the heap
// state. The type specs use sizeof of this struct as the instance size.
template <typename State>
struct Object {
  PyObject ob_base;
  State* state;
};

// Casts self to the object layout without checking its type, so it relies on each method being
// registered only on the type whose State matches.
template <typename State>
const State& state_of(PyObject* self) {
  return *reinterpret_cast<Object<State>*>(self)->state;
}

// The type is read before the object is freed because the memory is gone after tp_free. Instances
// of a type made from a spec hold a reference to that type, which is dropped last.
template <typename State>
void dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<Object<State>*>(self)->state;
  type->tp_free(self);
  Py_DECREF(type);
}

// The state is released into the object only after tp_alloc succeeds. If allocation fails, the
// unique_ptr still owns the state and deletes it.
template <typename State>
BoundaryResult<PyRef> wrap(PyTypeObject* type, std::unique_ptr<State> state) {
  // A null type means add_report_types has not run or did not succeed, so the call raises
  // SystemError instead of dereferencing it.
  if (type == nullptr) {
    PyErr_SetString(PyExc_SystemError, "the report types have not been added to a module");
    return python_failure();
  }
  PyRef object = PyRef::steal(type->tp_alloc(type, 0));
  if (!object) return python_failure();
  // From here on the object owns the state, and dealloc<State> deletes it.
  reinterpret_cast<Object<State>*>(object.get())->state = state.release();
  return object;
}

// A list of Python floats.
BoundaryResult<PyRef> float_list(cpu::PrecisionValuesView view) {
  return std::visit(
      [](auto values) {
        return build_list(values.size(),
                          [&](size_t i) { return to_python(static_cast<double>(values[i])); });
      },
      view);
}

// array.array, looked up once per call that builds arrays. Type code "f" holds 32-bit
// values, "d" 64-bit ones.
class FloatArrays {
 public:
  // Imports the array module and fetches its array constructor on every call. Callers that build
  // many arrays load it once and reuse the result.
  static BoundaryResult<FloatArrays> load() {
    const PyRef module = PyRef::steal(PyImport_ImportModule("array"));
    if (!module) return python_failure();
    PyRef constructor = PyRef::steal(PyObject_GetAttrString(module.get(), "array"));
    if (!constructor) return python_failure();
    return FloatArrays(std::move(constructor));
  }

  // The values go through a Python list first, then array.array is called with the type code and
  // that list.
  BoundaryResult<PyRef> make(cpu::PrecisionValuesView view) const {
    KORVEX_ASSIGN_OR_RETURN(const PyRef list, float_list(view));
    // A float span selects "f"; any other precision selects "d".
    const bool narrow = std::holds_alternative<std::span<const float>>(view);
    return checked(PyObject_CallFunction(constructor_.get(), "sO", narrow ? "f" : "d", list.get()));
  }

 private:
  explicit FloatArrays(PyRef constructor) : constructor_(std::move(constructor)) {}
  PyRef constructor_;
};

// Loads the constructor for a single array. Use FloatArrays directly when making several arrays.
BoundaryResult<PyRef> float_array(cpu::PrecisionValuesView view) {
  KORVEX_ASSIGN_OR_RETURN(const FloatArrays arrays, FloatArrays::load());
  return arrays.make(view);
}

// ---- method arguments -------------------------------------------------------------

// None (or an absent argument) as nothing, else an unsigned 64-bit value.
BoundaryResult<std::optional<uint64_t>> optional_u64_argument(PyObject* object,
                                                              const char* function,
                                                              const char* name) {
  // Keyword arguments that are not given arrive as null pointers, and an explicit None is treated
  // the same way. Both mean no value.
  if (object == nullptr || object == Py_None) return std::optional<uint64_t>();
  KORVEX_ASSIGN_OR_RETURN(const uint64_t value, u64_argument(object, function, name));
  return std::optional<uint64_t>(value);
}

// function is the name used in conversion errors, and format is the parse format passed to unpack.
struct MethodName {
  const char* function;
  const char* format;  // the parser's format, ending with ":<function>"
};

// Calls fn(state, index) for a method whose one argument is an unsigned 64-bit value.
template <typename Fn>
PyObject* call_with_u64(PyObject* self, PyObject* args, PyObject* kwargs, MethodName method,
                        const char* name, Fn fn) {
  // The argument can be given by position or by the keyword name. Unpacking and conversion errors
  // are raised through raise_failure before fn runs.
  const auto objects = unpack<1>(args, kwargs, method.format, {name, nullptr});
  if (!objects) return raise_failure(objects.error());
  const auto value = u64_argument((*objects)[0], method.function, name);
  if (!value) return raise_failure(value.error());
  // deliver turns fn's result into the raw return value expected by the interpreter.
  return deliver(fn(state_of<ReportState>(self), *value));
}

// Calls fn(state, start, limit) for a batch method.
template <typename Fn>
PyObject* call_with_window(PyObject* self, PyObject* args, PyObject* kwargs, MethodName method,
                           Fn fn) {
  // Both start and limit are required, and each is converted to an unsigned 64-bit value before fn
  // sees them.
  const auto objects = unpack<2>(args, kwargs, method.format, {"start", "limit", nullptr});
  if (!objects) return raise_failure(objects.error());
  const auto start = u64_argument((*objects)[0], method.function, "start");
  if (!start) return raise_failure(start.error());
  const auto limit = u64_argument((*objects)[1], method.function, "limit");
  if (!limit) return raise_failure(limit.error());
  return deliver(fn(state_of<ReportState>(self), *start, *limit));
}

// ---- rows ---------------------------------------------------------------------------

BoundaryResult<uint64_t> checked_row(const ReportState& s, uint64_t index) {
  // Valid rows are 0 to row_count - 1. An index equal to row_count is refused, and so is any index
  // into an empty table.
  if (index >= s.table.row_count) return bare_value_error(kIndexOutOfRange);
  return index;
}

BoundaryResult<PyRef> row_combo(const ReportState& s, uint64_t row) {
  // Converts the row's feature indices, with padding removed, to a Python list.
  return value_list(std::span<const uint32_t>(combo_features(s.combo_slots(row))));
}

// Copies the features, the candidate id and the scores, so the record does not depend on the
// report staying alive.
BoundaryResult<PyRef> make_record(const ReportState& s, uint64_t row) {
  auto state = std::make_unique<RecordState>(RecordState{
      combo_features(s.combo_slots(row)), s.table.candidate_ids[row], owned_values(s.scores(row))});
  return wrap(g_record_type, std::move(state));
}

// Builds the (combo, metrics, id) triple. The caller supplies the loaded array constructor so a
// batch loads it only once.
BoundaryResult<PyRef> components(const ReportState& s, const FloatArrays& arrays, uint64_t row) {
  KORVEX_ASSIGN_OR_RETURN(const PyRef combo, row_combo(s, row));
  KORVEX_ASSIGN_OR_RETURN(const PyRef metrics, arrays.make(s.scores(row)));
  KORVEX_ASSIGN_OR_RETURN(const PyRef id, to_python(s.table.candidate_ids[row]));
  return checked(PyTuple_Pack(3, combo.get(), metrics.get(), id.get()));
}

// Rows start .. min(count, start + limit); a start beyond count is refused.
BoundaryResult<std::pair<uint64_t, uint64_t>> window(uint64_t count, uint64_t start, uint64_t limit,
                                                     const char* refusal) {
  // A start equal to count is allowed and yields an empty window. saturating_add keeps start +
  // limit from wrapping. For example, with count 10, start 8 and limit 5 the window is (8, 10),
  // and with limit UINT64_MAX it is (8, 10) as well.
  if (start > count) return bare_value_error(refusal);
  return std::pair(start, std::min(count, saturating_add(start, limit)));
}

// Builds one new record per row, each holding its own copy of the row's data.
PyObject* records_method(PyObject* self, PyObject*) {
  const ReportState& s = state_of<ReportState>(self);
  return deliver(build_list(s.table.row_count, [&](size_t row) { return make_record(s, row); }));
}

// Calls fn(state, row) for a method whose one argument is a row index of the table.
template <typename Fn>
PyObject* call_with_row(PyObject* self, PyObject* args, PyObject* kwargs, MethodName method,
                        Fn fn) {
  // Adds the bounds check to call_with_u64, so fn only ever sees a row below row_count. The Python
  // parameter is named index.
  return call_with_u64(self, args, kwargs, method, "index",
                       [&](const ReportState& s, uint64_t index) -> BoundaryResult<PyRef> {
                         KORVEX_ASSIGN_OR_RETURN(const uint64_t row, checked_row(s, index));
                         return fn(s, row);
                       });
}

PyObject* record_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  // make_record already matches fn's shape, so it is passed directly.
  return call_with_row(self, args, kwargs, {"record", "O:record"}, make_record);
}

PyObject* combo_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  // Returns the row's feature list, padding removed.
  return call_with_row(self, args, kwargs, {"combo", "O:combo"}, row_combo);
}

PyObject* metric_values_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  // Loads the array constructor separately for each call.
  return call_with_row(
      self, args, kwargs, {"metric_values", "O:metric_values"},
      [](const ReportState& s, uint64_t row) { return float_array(s.scores(row)); });
}

PyObject* candidate_id_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  // Returns the row's candidate id converted with to_python.
  return call_with_row(
      self, args, kwargs, {"candidate_id", "O:candidate_id"},
      [](const ReportState& s, uint64_t row) { return to_python(s.table.candidate_ids[row]); });
}

PyObject* interaction_components_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  // Builds the (combo, metrics, candidate id) tuple for a single checked row.
  return call_with_row(self, args, kwargs, {"interaction_components", "O:interaction_components"},
                       [](const ReportState& s, uint64_t row) -> BoundaryResult<PyRef> {
                         // The constructor is loaded only after the row index has passed its
                         // check.
                         KORVEX_ASSIGN_OR_RETURN(const FloatArrays arrays, FloatArrays::load());
                         return components(s, arrays, row);
                       });
}

PyObject* interaction_components_batch_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  // Takes start and limit, both required.
  return call_with_window(
      self, args, kwargs, {"interaction_components_batch", "OO:interaction_components_batch"},
      [](const ReportState& s, uint64_t start, uint64_t limit) -> BoundaryResult<PyRef> {
        // The window is checked before the array module is loaded, so a bad start fails without
        // importing anything.
        KORVEX_ASSIGN_OR_RETURN(const auto rows,
                                window(s.table.row_count, start, limit, kBatchStartOutOfRange));
        KORVEX_ASSIGN_OR_RETURN(const FloatArrays arrays, FloatArrays::load());
        // A single FloatArrays serves every row in the window, and the list length is the window
        // size.
        return build_list(rows.second - rows.first,
                          [&](size_t i) { return components(s, arrays, rows.first + i); });
      });
}

// ---- rankings -----------------------------------------------------------------------

// The keyword-only ranking options, converted in signature order.
BoundaryResult<driver::RankRequest> rank_request(const char* function, PyObject* metric_index,
                                                 PyObject* descending, PyObject* limit) {
  // Options left out keep the values a default-constructed RankRequest holds. None or an absent
  // value for metric_index or limit leaves that option empty.
  driver::RankRequest request;
  KORVEX_ASSIGN_OR_RETURN(request.metric_index,
                          optional_u64_argument(metric_index, function, "metric_index"));
  // descending is converted only when it was given, so an absent value keeps the default.
  if (descending != nullptr) {
    KORVEX_ASSIGN_OR_RETURN(request.descending,
                            named_argument(to_bool(descending), function, "descending"));
  }
  KORVEX_ASSIGN_OR_RETURN(request.limit, optional_u64_argument(limit, function, "limit"));
  return request;
}

BoundaryResult<PyRef> ranking_result(
    const std::expected<std::vector<uint64_t>, driver::RankRefusal>& ranked) {
  // A refusal from the driver becomes a ValueError carrying the driver's message for that refusal.
  if (!ranked) {
    return bare_value_error(std::string(driver::rank_refusal_message(ranked.error())));
  }
  // The ranked row indices are returned as a Python list.
  return value_list(std::span<const uint64_t>(*ranked));
}

PyObject* ranked_indices_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  constexpr const char* kName = "ranked_indices";
  // "|$" makes all three options optional and keyword-only.
  const auto objects = unpack<3>(args, kwargs, "|$OOO:ranked_indices",
                                 {"metric_index", "descending", "limit", nullptr});
  if (!objects) return raise_failure(objects.error());
  // All options are converted before the report state is read.
  const auto request = rank_request(kName, (*objects)[0], (*objects)[1], (*objects)[2]);
  if (!request) return raise_failure(request.error());
  const ReportState& s = state_of<ReportState>(self);
  return deliver(
      ranking_result(driver::ranked_indices(s.record.table, s.record.metric_ids, *request)));
}

BoundaryResult<std::vector<uint64_t>> index_list(PyObject* indices, const char* function) {
  // indices is converted to a vector of unsigned 64-bit values, and errors are labelled with the
  // parameter name indices.
  return list_argument<uint64_t>(indices, to_u64, function, "indices");
}

PyObject* ranked_indices_subset_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  constexpr const char* kName = "ranked_indices_subset";
  // indices is required and may be positional. The three options after "|$" are optional and
  // keyword-only.
  const auto objects = unpack<4>(args, kwargs, "O|$OOO:ranked_indices_subset",
                                 {"indices", "metric_index", "descending", "limit", nullptr});
  if (!objects) return raise_failure(objects.error());
  const auto indices = index_list((*objects)[0], kName);
  // A bad indices argument is raised before the ranking options are converted.
  if (!indices) return raise_failure(indices.error());
  const auto request = rank_request(kName, (*objects)[1], (*objects)[2], (*objects)[3]);
  if (!request) return raise_failure(request.error());
  const ReportState& s = state_of<ReportState>(self);
  // The subset call also receives the table and metric ids. Its refusals go through the same
  // conversion as those of ranked_indices.
  return deliver(ranking_result(
      driver::ranked_indices_subset(s.record.table, s.record.metric_ids, *indices, *request)));
}

// ---- significance -------------------------------------------------------------------

PyObject* has_significance_method(PyObject* self, PyObject*) {
  // Significance counts as present exactly when the record holds at least one significance entry.
  return PyBool_FromLong(!state_of<ReportState>(self).record.significance.empty());
}

PyObject* significance_rows_method(PyObject* self, PyObject*) {
  const auto& entries = state_of<ReportState>(self).record.significance;
  // Returns one result-row index per significance entry, in the order the entries are stored.
  return deliver(build_list(entries.size(), [&](size_t i) { return to_python(entries[i].row); }));
}

// The template parameter is a pointer to a SignificanceEntry member, so one function serves the
// pvalues, means and stds methods.
template <cpu::CpuPrecisionValues driver::SignificanceEntry::*Field>
PyObject* significance_values_method(PyObject* self, PyObject*) {
  const auto& entries = state_of<ReportState>(self).record.significance;
  // The constructor is loaded before the list is built, so a failed import raises before any array
  // is made.
  const auto arrays = FloatArrays::load();
  if (!arrays) return raise_failure(arrays.error());
  return deliver(build_list(entries.size(),
                            [&](size_t i) { return arrays->make((entries[i].*Field).view()); }));
}

// ---- decision paths -----------------------------------------------------------------

BoundaryResult<PyRef> decision_path_dict(const driver::DecisionPathResultParams& params) {
  // Builds the dict for one decision path. Every value is converted first, so any conversion
  // failure stops before the dict exists.
  KORVEX_ASSIGN_OR_RETURN(const PyRef kind, to_python(std::string_view("decision_path")));
  KORVEX_ASSIGN_OR_RETURN(const PyRef features,
                          value_list(std::span<const uint32_t>(params.features)));
  // Thresholds keep the array precision chosen by float_array, while features and signs become
  // plain lists.
  KORVEX_ASSIGN_OR_RETURN(const PyRef thresholds, float_array(params.thresholds.view()));
  KORVEX_ASSIGN_OR_RETURN(const PyRef signs, value_list(std::span<const int8_t>(params.signs)));
  KORVEX_ASSIGN_OR_RETURN(const PyRef gain, to_python(params.gain));
  KORVEX_ASSIGN_OR_RETURN(const PyRef support, to_python(params.support));
  KORVEX_ASSIGN_OR_RETURN(const PyRef round, to_python(params.round));
  // In Py_BuildValue the "O" code adds a reference of its own, so the PyRefs here can drop theirs
  // afterwards. The round field is exposed under the key round_id.
  return checked(Py_BuildValue("{sOsOsOsOsOsOsO}", "kind", kind.get(), "features", features.get(),
                               "thresholds", thresholds.get(), "signs", signs.get(), "gain",
                               gain.get(), "support", support.get(), "round_id", round.get()));
}

PyObject* decision_path_params_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  return call_with_u64(
      self, args, kwargs, {"decision_path_params", "O:decision_path_params"}, "feature_index",
      [](const ReportState& s, uint64_t feature_index) -> BoundaryResult<PyRef> {
        // Linear search that takes the first path whose feature_index matches. Widening the stored
        // index to uint64_t lets it be compared with the full 64-bit argument.
        const auto found = std::ranges::find(
            s.decision_paths, feature_index,
            [](const driver::DecisionPathResultParams& p) { return uint64_t{p.feature_index}; });
        // A feature with no decision path returns None, not an error.
        if (found == s.decision_paths.end()) return PyRef::borrow(Py_None);
        return decision_path_dict(*found);
      });
}

// ---- diagnostics --------------------------------------------------------------------

BoundaryResult<PyRef> diagnostic_tuple(const driver::InteractionDiagnostic& d) {
  // "K" takes an unsigned long long and "O" the bool singleton, giving an (overflow row count,
  // non-finite flag) tuple.
  return checked(Py_BuildValue("(KO)", static_cast<unsigned long long>(d.overflow_rows),
                               d.non_finite_input ? Py_True : Py_False));
}

BoundaryResult<PyRef> diagnostic_list(std::span<const driver::InteractionDiagnostic> rows) {
  return build_list(rows.size(), [&](size_t i) { return diagnostic_tuple(rows[i]); });
}

PyObject* interaction_diagnostic_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  return call_with_u64(self, args, kwargs, {"interaction_diagnostic", "O:interaction_diagnostic"},
                       "index", [](const ReportState& s, uint64_t index) -> BoundaryResult<PyRef> {
                         const auto& diagnostics = s.record.interaction_diagnostics;
                         // Missing diagnostics return None before the index is checked, so any
                         // index yields None in that case.
                         if (!diagnostics) return PyRef::borrow(Py_None);
                         // Diagnostics are indexed separately from rows, so the bound here is the
                         // diagnostics list length, not row_count.
                         if (index >= diagnostics->size())
                           return bare_value_error(kDiagnosticIndexOutOfRange);
                         return diagnostic_tuple((*diagnostics)[index]);
                       });
}

PyObject* interaction_diagnostics_batch_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  return call_with_window(
      self, args, kwargs, {"interaction_diagnostics_batch", "OO:interaction_diagnostics_batch"},
      [](const ReportState& s, uint64_t start, uint64_t limit) -> BoundaryResult<PyRef> {
        const auto& diagnostics = s.record.interaction_diagnostics;
        // As in the single-row method, missing diagnostics give None whatever start and limit are.
        if (!diagnostics) return PyRef::borrow(Py_None);
        KORVEX_ASSIGN_OR_RETURN(const auto rows, window(diagnostics->size(), start, limit,
                                                        kDiagnosticBatchStartOutOfRange));
        // The window is already clamped to the list length, so the subspan stays in range.
        return diagnostic_list(
            std::span(*diagnostics).subspan(rows.first, rows.second - rows.first));
      });
}

// ---- Arrow --------------------------------------------------------------------------

PyObject* arrow_c_array_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  // The requested schema is accepted and ignored: the export has one fixed layout.
  const auto objects =
      unpack<1>(args, kwargs, "|O:__arrow_c_array__", {"requested_schema", nullptr});
  if (!objects) return raise_failure(objects.error());
  // The Arrow export is rebuilt from the record's table on every call.
  driver::ExportedArrowArray exported =
      driver::export_result_table_arrow(state_of<ReportState>(self).record.table);
  // The schema capsule is made first. If the array capsule then fails, the error is raised without
  // building the tuple.
  const auto schema = arrow_schema_capsule(exported.schema);
  if (!schema) return raise_failure(schema.error());
  const auto array = arrow_array_capsule(exported.array);
  if (!array) return raise_failure(array.error());
  return PyTuple_Pack(2, schema->get(), array->get());
}

// ---- attributes -----------------------------------------------------------------------

std::string_view report_storage_dtype(const ReportState& s) {
  // Both storage_dtype and interaction_arithmetic read this same value from the precision profile.
  return storage_dtype(s.record.precision);
}

// Generic getter: runs Fn on the object's state and converts the result with to_python. The
// closure argument is not used.
template <typename State, auto Fn>
PyObject* attribute(PyObject* self, void*) {
  return deliver(to_python(Fn(state_of<State>(self))));
}

// Wraps the getter in guarded for the report type; record_attribute below does the same for
// records.
template <auto Fn>
constexpr getter report_attribute = guarded<attribute<ReportState, Fn>, PyObject*, void*>;
template <auto Fn>
constexpr getter record_attribute = guarded<attribute<RecordState, Fn>, PyObject*, void*>;

BoundaryResult<PyRef> diagnostics_attribute(const ReportState& s) {
  // None when the record has no diagnostics, otherwise one tuple per entry.
  if (!s.record.interaction_diagnostics) return PyRef::borrow(Py_None);
  return diagnostic_list(*s.record.interaction_diagnostics);
}

// Counts entries with at least one overflowed row, and returns 0 when diagnostics were not
// collected.
uint64_t overflow_candidate_count(const ReportState& s) {
  if (!s.record.interaction_diagnostics) return 0;
  return static_cast<uint64_t>(std::ranges::count_if(
      *s.record.interaction_diagnostics, [](const auto& d) { return d.overflow_rows > 0; }));
}

// The largest overflow count, or 0 when there are no diagnostics or the list is empty.
uint64_t overflow_max_rows(const ReportState& s) {
  uint64_t most = 0;
  if (s.record.interaction_diagnostics) {
    for (const auto& d : *s.record.interaction_diagnostics) most = std::max(most, d.overflow_rows);
  }
  return most;
}

// Every entry has a null setter, so all report attributes are read-only. The all-null entry ends
// the table.
PyGetSetDef kReportGetSet[] = {
    {"rows", report_attribute<[](const ReportState& s) { return s.record.rows; }>, nullptr,
     "Rows of the analysed matrix.", nullptr},
    {"cols", report_attribute<[](const ReportState& s) { return s.record.cols; }>, nullptr,
     "Columns of the analysed matrix.", nullptr},
    {"max_arity", report_attribute<[](const ReportState& s) { return s.record.max_arity; }>,
     nullptr, "Maximum arity of the result table.", nullptr},
    {"metric_ids", report_attribute<[](const ReportState& s) {
       // Metric ids are returned in the order the scores are stored.
       return value_list(std::span<const uint32_t>(s.record.metric_ids));
     }>,
     nullptr, "Metric identifiers, in score order.", nullptr},
    {"backend_kind", report_attribute<[](const ReportState& s) {
       // The enum is returned as its numeric code.
       return static_cast<uint32_t>(s.record.backend_kind);
     }>,
     nullptr, "Backend kind code: 1 CPU, 2 CUDA, 3 ROCm, 4 Metal.", nullptr},
    {"graph_replayed",
     report_attribute<[](const ReportState& s) { return s.record.graph_replayed; }>, nullptr,
     "Whether the backend reported that it replayed a captured graph.", nullptr},
    {"backend_name", report_attribute<[](const ReportState& s) {
       // The name is looked up from the numeric backend code, not from the enum.
       return backend_name_from_code(static_cast<uint32_t>(s.record.backend_kind));
     }>,
     nullptr, "Name of the backend that produced the report.", nullptr},
    {"device",
     report_attribute<[](const ReportState& s) { return device_name(s.record.backend_kind); }>,
     nullptr, "\"cuda\", \"rocm\", \"metal\" or \"cpu\".", nullptr},
    {"is_gpu", report_attribute<[](const ReportState& s) {
       // True when gpu_kind_name gives a name for this backend kind.
       return gpu_kind_name(s.record.backend_kind).has_value();
     }>,
     nullptr, "Whether a GPU backend produced the report.", nullptr},
    {"selected_backend", report_attribute<[](const ReportState& s) {
       // The name of the backend that was selected for this report.
       return selected_backend_name(s.record.backend_kind);
     }>,
     nullptr, "\"cuda\", \"rocm\", \"metal\" or \"core\".", nullptr},
    {"execution_placement", report_attribute<[](const ReportState& s) {
       // Reports where the candidates were scored, as given by execution_placement.
       return execution_placement(s.record.backend_kind);
     }>,
     nullptr, "Where the candidates were scored: \"korvex_cpu\" or the GPU device.", nullptr},
    {"precision", report_attribute<[](const ReportState& s) {
       // The precision profile name as a string.
       return precision_profile_name(s.record.precision);
     }>,
     nullptr, "Precision profile: \"fp32\", \"mixed\" or \"fp64\".", nullptr},
    {"storage_dtype", report_attribute<report_storage_dtype>, nullptr,
     "Storage width of the resident matrix.", nullptr},
    {"interaction_arithmetic", report_attribute<report_storage_dtype>, nullptr,
     "Width in which interaction columns were formed.", nullptr},
    {"result_dtype",
     report_attribute<[](const ReportState& s) { return result_dtype(s.record.precision); }>,
     nullptr, "Width of the scores.", nullptr},
    {"mi_accumulation_dtype", report_attribute<[](const ReportState& s) {
       // Chooses the float dtype name from the mi_accumulates_f64 flag.
       return float_dtype(s.record.mi_accumulates_f64);
     }>,
     nullptr, "Width in which mutual information accumulated.", nullptr},
    {"interaction_diagnostics_available", report_attribute<[](const ReportState& s) {
       // True when the record holds a diagnostics list, even an empty one.
       return s.record.interaction_diagnostics.has_value();
     }>,
     nullptr, "Whether interaction diagnostics were collected.", nullptr},
    {"interaction_diagnostics", report_attribute<diagnostics_attribute>, nullptr,
     "None when unavailable, else one (overflow row count, flag) tuple per result row.", nullptr},
    {"interaction_overflow_candidate_count", report_attribute<overflow_candidate_count>, nullptr,
     "Number of rows whose interaction overflowed on some data row.", nullptr},
    {"interaction_overflow_max_rows", report_attribute<overflow_max_rows>, nullptr,
     "Largest overflow row count of any result row.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Adapts a (self, unused) function to a guarded PyCFunction for METH_NOARGS entries.
template <auto Fn>
constexpr PyCFunction method_noargs = guarded<Fn, PyObject*, PyObject*>;
// Flags for methods whose arguments are unpacked from args and kwargs.
constexpr int kKwargs = METH_VARARGS | METH_KEYWORDS;

// Methods that take arguments are wrapped by guarded_keywords_method and use kKwargs; those
// without arguments use METH_NOARGS.
PyMethodDef kReportMethods[] = {
    {"records", method_noargs<records_method>, METH_NOARGS,
     "records($self)\n--\n\nOne ContinuousRecord per result row, in row order."},
    {"record", guarded_keywords_method<record_method>(), kKwargs,
     "record($self, index)\n--\n\nThe ContinuousRecord of one row."},
    {"combo", guarded_keywords_method<combo_method>(), kKwargs,
     "combo($self, index)\n--\n\nThe row's feature indices, padding slots left out."},
    {"metric_values", guarded_keywords_method<metric_values_method>(), kKwargs,
     "metric_values($self, index)\n--\n\nThe row's scores in metric_ids order, as an "
     "array.array ('f' for an fp32 report, 'd' otherwise)."},
    {"candidate_id", guarded_keywords_method<candidate_id_method>(), kKwargs,
     "candidate_id($self, index)\n--\n\nThe row's candidate id."},
    {"interaction_components", guarded_keywords_method<interaction_components_method>(), kKwargs,
     "interaction_components($self, index)\n--\n\nThe tuple (combo, metric values, candidate "
     "id) of one row."},
    {"interaction_components_batch", guarded_keywords_method<interaction_components_batch_method>(),
     kKwargs,
     "interaction_components_batch($self, start, limit)\n--\n\nThe interaction_components "
     "tuples of rows start up to min(len(self), start + limit)."},
    {"ranked_indices", guarded_keywords_method<ranked_indices_method>(), kKwargs,
     "ranked_indices($self, *, metric_index=None, descending=True, limit=None)\n--\n\n"
     "Row indices in rank order: by the score at metric_index, or by the row's strength (the "
     "largest finite score, Pearson and Spearman by magnitude) when it is None; ties go to the "
     "smaller candidate id, then the smaller row index. Rows without a finite value are left "
     "out."},
    {"ranked_indices_subset", guarded_keywords_method<ranked_indices_subset_method>(), kKwargs,
     "ranked_indices_subset($self, indices, *, metric_index=None, descending=True, "
     "limit=None)\n--\n\nThe given distinct row indices in rank order, as ranked_indices orders "
     "them."},
    {"has_significance", method_noargs<has_significance_method>, METH_NOARGS,
     "has_significance($self)\n--\n\nWhether permutation/stability significance was computed "
     "for this report. The per-row payloads (significance_pvalues, significance_means, "
     "significance_stds) are aligned to significance_rows() and their inner vectors to "
     "metric_ids; they are empty when significance was not run (GPU reports, the convenience "
     "entry points, or permutation_tests=0)."},
    {"significance_rows", method_noargs<significance_rows_method>, METH_NOARGS,
     "significance_rows($self)\n--\n\nThe result-row index of each significance row."},
    {"significance_pvalues",
     method_noargs<significance_values_method<&driver::SignificanceEntry::pvalues>>, METH_NOARGS,
     "significance_pvalues($self)\n--\n\nPer significance row, the permutation p-value of each "
     "metric."},
    {"significance_means",
     method_noargs<significance_values_method<&driver::SignificanceEntry::means>>, METH_NOARGS,
     "significance_means($self)\n--\n\nPer significance row, the bootstrap mean of each "
     "metric."},
    {"significance_stds",
     method_noargs<significance_values_method<&driver::SignificanceEntry::stds>>, METH_NOARGS,
     "significance_stds($self)\n--\n\nPer significance row, the bootstrap standard deviation of "
     "each metric."},
    {"decision_path_params", guarded_keywords_method<decision_path_params_method>(), kKwargs,
     "decision_path_params($self, feature_index)\n--\n\nThe parameters of the decision path "
     "generated as that feature, or None when the report holds none for it."},
    {"interaction_diagnostic", guarded_keywords_method<interaction_diagnostic_method>(), kKwargs,
     "interaction_diagnostic($self, index)\n--\n\nThe (overflow row count, flag) tuple of one "
     "row, or None when diagnostics are unavailable."},
    {"interaction_diagnostics_batch",
     guarded_keywords_method<interaction_diagnostics_batch_method>(), kKwargs,
     "interaction_diagnostics_batch($self, start, limit)\n--\n\nThe diagnostic tuples of rows "
     "start up to min(count, start + limit), or None when diagnostics are unavailable."},
    {"__arrow_c_array__", guarded_keywords_method<arrow_c_array_method>(), kKwargs,
     "__arrow_c_array__($self, requested_schema=None)\n--\n\nImplements the Arrow PyCapsule "
     "interface: consumers such as Polars (1.3 or later) and pyarrow take the pair without "
     "further copying. Returns the (schema, array) capsule pair holding the result table as "
     "one struct array of candidate_id, rank, combo and metrics; requested_schema is "
     "ignored."},
    {nullptr, nullptr, 0, nullptr},
};

// What a report holds, in one line: "<ContinuousReport: 6 candidates over 300 x 3, max_arity 2,
// metrics pearson, r2, mixed, v1-tova-cpu>".
BoundaryResult<PyRef> report_repr(const ReportState& s) {
  // Metric names are joined with ", " in metric_ids order.
  std::string metrics;
  for (const uint32_t id : s.record.metric_ids) {
    if (!metrics.empty()) metrics += ", ";
    metrics += metric_name(id);
  }
  // The candidate count is the table's row count, and the shape comes from the record's rows and
  // cols.
  const std::string text = "<ContinuousReport: " + std::to_string(s.table.row_count) +
                           " candidates over " + std::to_string(s.record.rows) + " x " +
                           std::to_string(s.record.cols) + ", max_arity " +
                           std::to_string(s.record.max_arity) + ", metrics " + metrics + ", " +
                           std::string(precision_profile_name(s.record.precision)) + ", " +
                           std::string(backend_name(s.record.backend_kind)) + ">";
  return to_python(std::string_view(text));
}

// "ContinuousRecord(combo=[3, 7], candidate_id=41, metrics=[0.88, 0.79])".
BoundaryResult<PyRef> record_repr(const RecordState& r) {
  // Both parts are converted first, and %R in the format inserts their repr.
  KORVEX_ASSIGN_OR_RETURN(const PyRef combo, value_list(std::span<const uint32_t>(r.combo)));
  KORVEX_ASSIGN_OR_RETURN(const PyRef metrics, float_list(r.metrics.view()));
  return checked(PyUnicode_FromFormat("ContinuousRecord(combo=%R, candidate_id=%llu, metrics=%R)",
                                      combo.get(), static_cast<unsigned long long>(r.candidate_id),
                                      metrics.get()));
}

// Generic repr slot: runs Fn on the object's state and returns the result through deliver.
template <typename State, auto Fn>
PyObject* repr(PyObject* self) {
  return deliver(Fn(state_of<State>(self)));
}

// Gives len(report) the number of table rows.
Py_ssize_t report_length(PyObject* self) {
  // The table's own arrays bound its row count far below PY_SSIZE_T_MAX.
  return static_cast<Py_ssize_t>(state_of<ReportState>(self).table.row_count);
}

// There is no constructor slot. Reports are made only through make_continuous_report.
PyType_Slot kReportSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<ReportState>)},
    {Py_tp_doc,
     const_cast<char*>("The result of one continuous analysis: the result table with rankings, "
                       "significance and interaction diagnostics. Reports are created only by "
                       "the analysis functions and never change.")},
    {Py_tp_methods, kReportMethods},
    {Py_tp_getset, kReportGetSet},
    {Py_sq_length, reinterpret_cast<void*>(report_length)},
    {Py_tp_repr, reinterpret_cast<void*>(guarded<repr<ReportState, report_repr>, PyObject*>)},
    {0, nullptr},
};

// Immutable, final and created only by this module.
constexpr unsigned int kTypeFlags =
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION;

// The instance size is that of Object<ReportState>. With Py_TPFLAGS_DISALLOW_INSTANTIATION,
// calling the type from Python raises TypeError.
PyType_Spec kReportSpec = {"korvex_py.ContinuousReport", sizeof(Object<ReportState>), 0, kTypeFlags,
                           kReportSlots};

// Record attributes are read-only copies taken when the record was made, so they do not depend on
// the report.
PyGetSetDef kRecordGetSet[] = {
    {"combo", record_attribute<[](const RecordState& r) {
       return value_list(std::span<const uint32_t>(r.combo));
     }>,
     nullptr, "Feature indices of the combination, padding left out.", nullptr},
    {"candidate_id", record_attribute<[](const RecordState& r) { return r.candidate_id; }>, nullptr,
     "Candidate id of the row.", nullptr},
    {"metrics",
     record_attribute<[](const RecordState& r) { return float_array(r.metrics.view()); }>, nullptr,
     "Scores in metric_ids order, as an array.array.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Records define no length or methods: only getters, repr and dealloc.
PyType_Slot kRecordSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<RecordState>)},
    {Py_tp_doc, const_cast<char*>("One row of a ContinuousReport.")},
    {Py_tp_getset, kRecordGetSet},
    {Py_tp_repr, reinterpret_cast<void*>(guarded<repr<RecordState, record_repr>, PyObject*>)},
    {0, nullptr},
};

// Same flags as the report type, so records also cannot be created from Python.
PyType_Spec kRecordSpec = {"korvex_py.ContinuousRecord", sizeof(Object<RecordState>), 0, kTypeFlags,
                           kRecordSlots};

// PyModule_AddType adds its own reference to the module, so the returned PyRef still holds the
// reference created here.
BoundaryResult<PyRef> add_type(PyObject* module, PyType_Spec& spec) {
  KORVEX_ASSIGN_OR_RETURN(PyRef type, checked(PyType_FromModuleAndSpec(module, &spec, nullptr)));
  if (PyModule_AddType(module, reinterpret_cast<PyTypeObject*>(type.get())) < 0) {
    return python_failure();
  }
  return type;
}

}  // namespace

// The record type is added first because records are made from report methods. The globals are set
// only when both types were added.
bool add_report_types(PyObject* module) {
  auto record = add_type(module, kRecordSpec);
  if (!record) return false;
  auto report = add_type(module, kReportSpec);
  if (!report) return false;
  // Py_XSETREF stores the released reference and drops any type stored earlier.
  Py_XSETREF(g_record_type, reinterpret_cast<PyTypeObject*>(record->release()));
  Py_XSETREF(g_report_type, reinterpret_cast<PyTypeObject*>(report->release()));
  return true;
}

// Builds a report that has no decision paths.
BoundaryResult<PyRef> make_continuous_report(driver::ContinuousReportRecord record) {
  return make_continuous_report(std::move(record), {});
}

BoundaryResult<PyRef> make_continuous_report(
    driver::ContinuousReportRecord record,
    std::vector<driver::DecisionPathResultParams> decision_paths) {
  // Fails with SystemError through wrap when the types were never added. Otherwise the new object
  // owns the report state.
  return wrap(g_report_type,
              std::make_unique<ReportState>(std::move(record), std::move(decision_paths)));
}

}  // namespace korvex::py
