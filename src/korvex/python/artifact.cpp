/*
 * Exposes a compiled continuous search to Python as an immutable type that Python code cannot
 * instantiate, with each instance holding a heap ArtifactCell. Every method and attribute read
 * passes check_thread and the cell's BorrowFlag. Methods hold an exclusive borrow for the whole
 * call, while attribute reads only check that none is held. Target updates convert the Python
 * input at the storage width of the artifact's precision profile, then hand it to the driver's
 * replace_target. add_artifact_type must run before make_compiled_artifact, because the latter
 * allocates through the type pointer that the former stores.
 */
#include "korvex/python/artifact.hpp"

#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "korvex/driver/artifact.hpp"
#include "korvex/python/borrow.hpp"
#include "korvex/python/config.hpp"
#include "korvex/python/convert.hpp"
#include "korvex/python/errors.hpp"
#include "korvex/python/report.hpp"
#include "korvex/python/run_names.hpp"
#include "korvex/python/values.hpp"

namespace korvex::py {
namespace {

using driver::CompiledContinuousArtifact;

// Message shared by every method that refuses to work on a closed artifact.
constexpr const char* kClosed = "compiled artifact is closed";

// Owned reference, kept for the life of the process like the module that added it.
PyTypeObject* g_artifact_type = nullptr;

// Heap-held state behind each Python object. The creating thread's ident is captured when the cell
// is constructed, which happens inside make_compiled_artifact.
struct ArtifactCell {
  explicit ArtifactCell(CompiledContinuousArtifact a) : artifact(std::move(a)) {}

  CompiledContinuousArtifact artifact;
  // The artifact is not thread-safe: it serves the thread that created it.
  const unsigned long thread = PyThread_get_thread_ident();
  // Shared by all methods and attribute reads of one object, so a callback from any of them sees
  // the same flag.
  BorrowFlag borrow;
};

struct ArtifactObject {
  // ob_base comes first so that a PyObject* for an instance can be cast to ArtifactObject*.
  PyObject ob_base;
  ArtifactCell* cell;
};

// Reaches the cell through the object layout. The pointer is set by make_compiled_artifact right
// after allocation.
ArtifactCell& cell_of(PyObject* self) {
  return *reinterpret_cast<ArtifactObject*>(self)->cell;
}

// Compares the current thread with the one captured in the cell. Any other thread gets
// RuntimeError before the borrow flag is touched.
BoundaryResult<void> check_thread(const ArtifactCell& cell) {
  if (PyThread_get_thread_ident() != cell.thread) {
    PyErr_SetString(PyExc_RuntimeError,
                    "korvex_py.CompiledContinuousArtifact is bound to the thread that created it");
    return python_failure();
  }
  return {};
}

// Runs fn(artifact) for a method: on the creating thread, with the artifact borrowed
// exclusively for the whole call.
template <typename Fn>
PyObject* with_artifact(PyObject* self, Fn fn) {
  ArtifactCell& cell = cell_of(self);
  // The lambda is invoked at once, and its BoundaryResult is handed to deliver, which produces the
  // PyObject* the method returns.
  return deliver([&]() -> BoundaryResult<PyRef> {
    KORVEX_TRY(check_thread(cell));
    // The Exclusive is destroyed when the lambda returns, so the flag is cleared on success and on
    // every early return alike. A second method call made from inside fn fails here with "already
    // borrowed".
    KORVEX_ASSIGN_OR_RETURN(const BorrowFlag::Exclusive borrow, cell.borrow.borrow_mut());
    return fn(cell.artifact);
  }());
}

// Result of the methods that return nothing to Python.
BoundaryResult<PyRef> none() {
  return PyRef::borrow(Py_None);
}

// ---- methods ------------------------------------------------------------------------

PyObject* analyze_method(PyObject* self, PyObject*) {
  return with_artifact(self, [](CompiledContinuousArtifact& a) -> BoundaryResult<PyRef> {
    KORVEX_ASSIGN_OR_RETURN(driver::ContinuousReportRecord record, a.analyze());
    // The report is built after analyze() returns but still inside the borrow, and it receives the
    // artifact's decision_paths alongside the moved record.
    return make_continuous_report(std::move(record), a.decision_paths);
  });
}

// The checks of a target replacement made at the boundary, then the driver's replacement.
BoundaryResult<PyRef> replace_target(CompiledContinuousArtifact& a,
                                     const cpu::CpuPrecisionValues& target) {
  // Checked before the length, so a closed artifact reports the closed error whatever target it is
  // given.
  if (!a.is_open()) return bare_value_error(kClosed);
  // Example: an artifact compiled with 1000 rows refuses a 999-value target with ValueError before
  // the driver is called. The conversion has already happened by then.
  if (target.size() != a.rows) {
    return bare_value_error("target length must match the compiled matrix rows");
  }
  // Driver failures propagate unchanged; None is returned only when the replacement succeeded.
  KORVEX_TRY(a.replace_target(target));
  return none();
}

// update_target: a float sequence converted at the storage width of the artifact's profile.
BoundaryResult<cpu::CpuPrecisionValues> target_from_sequence(PrecisionProfile profile,
                                                             PyObject* target) {
  // with_storage_width picks T from the profile and runs the templated lambda with it, so the
  // vector is built at that width.
  return with_storage_width(profile, [&]<typename T>() -> BoundaryResult<cpu::CpuPrecisionValues> {
    KORVEX_ASSIGN_OR_RETURN(std::vector<T> values, to_float_vector<T>(target));
    return cpu::CpuPrecisionValues(std::move(values));
  });
}

// update_target_buffer: a bytes object of packed values at the storage width.
BoundaryResult<cpu::CpuPrecisionValues> target_from_bytes(PrecisionProfile profile,
                                                          PyObject* target) {
  // Only bytes is accepted; bytearray or memoryview get TypeError. The type name in the message is
  // cut at 200 characters.
  if (!PyBytes_Check(target)) {
    PyErr_Format(PyExc_TypeError,
                 "update_target_buffer() argument 'target' must be bytes, not %.200s",
                 Py_TYPE(target)->tp_name);
    return python_failure();
  }
  // The span views the bytes object's buffer without copying. It stays valid because target is
  // held by the call's arguments for the whole call.
  const std::span<const std::byte> packed(
      reinterpret_cast<const std::byte*>(PyBytes_AS_STRING(target)),
      static_cast<size_t>(PyBytes_GET_SIZE(target)));
  // decode_packed_target receives the raw bytes and T. The method docstring below gives the byte
  // order as little-endian.
  return with_storage_width(profile, [&]<typename T>() -> BoundaryResult<cpu::CpuPrecisionValues> {
    KORVEX_ASSIGN_OR_RETURN(std::vector<T> values, decode_packed_target<T>(packed));
    return cpu::CpuPrecisionValues(std::move(values));
  });
}

using TargetConverter = BoundaryResult<cpu::CpuPrecisionValues> (*)(PrecisionProfile, PyObject*);

// update_target and update_target_buffer: the target converted under the borrow (a conversion
// callback may call back into the artifact), then the target replacement.
template <TargetConverter Convert>
PyObject* target_update_method(PyObject* self, PyObject* args, PyObject* kwargs,
                               const char* format) {
  // Parsed before the borrow is taken; the single argument, target, may be passed positionally or
  // by keyword.
  static const char* names[] = {"target", nullptr};
  PyObject* target = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(names), &target)) {
    return nullptr;
  }
  return with_artifact(self, [&](CompiledContinuousArtifact& a) -> BoundaryResult<PyRef> {
    // A conversion failure returns before replace_target, so the artifact's current target is left
    // unchanged.
    KORVEX_ASSIGN_OR_RETURN(const cpu::CpuPrecisionValues values,
                            Convert(a.config.precision, target));
    return replace_target(a, values);
  });
}

PyObject* update_target_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  // The text after the colon in the format names the function in argument-parsing error messages.
  return target_update_method<target_from_sequence>(self, args, kwargs, "O:update_target");
}

PyObject* update_target_buffer_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  return target_update_method<target_from_bytes>(self, args, kwargs, "O:update_target_buffer");
}

// Takes one argument, seed, positionally or by keyword, and returns None.
PyObject* reseed_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* names[] = {"seed", nullptr};
  PyObject* seed = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:reseed", const_cast<char**>(names), &seed)) {
    return nullptr;
  }
  return with_artifact(self, [&](CompiledContinuousArtifact& a) -> BoundaryResult<PyRef> {
    if (!a.is_open()) return bare_value_error(kClosed);
    // The seed is parsed only after the open check, so a closed artifact reports the closed error
    // even when the seed is unparsable.
    KORVEX_ASSIGN_OR_RETURN(const PythonIntegerSeed parsed, parse_python_integer_seed(seed));
    KORVEX_TRY(a.reseed(parsed));
    return none();
  });
}

PyObject* close_method(PyObject* self, PyObject*) {
  return with_artifact(self, [](CompiledContinuousArtifact& a) -> BoundaryResult<PyRef> {
    // There is no open check here: per the docstring, a second close does nothing more. It still
    // goes through the thread check and the exclusive borrow.
    a.close();
    return none();
  });
}

// Adapts a (self, unused) function to the PyCFunction signature through guarded.
template <auto Fn>
constexpr PyCFunction method_noargs = guarded<Fn, PyObject*, PyObject*>;
constexpr int kKwargs = METH_VARARGS | METH_KEYWORDS;

// The trailing all-null entry terminates the table as the C API requires. Each docstring's first
// line, up to "--", gives Python the text signature.
PyMethodDef kMethods[] = {
    {"analyze", method_noargs<analyze_method>, METH_NOARGS,
     "analyze($self)\n--\n\nRun the compiled search on the resident matrix and current target; "
     "returns a new ContinuousReport."},
    {"update_target", guarded_keywords_method<update_target_method>(), kKwargs,
     "update_target($self, target)\n--\n\nSwap in a new target (a float sequence, one value per "
     "row) in place, so that the next analyze() re-analyses it without re-uploading the "
     "features. On GPU the resident device matrix keeps its feature buffers and only the target "
     "is refreshed; on CPU the held matrix's target is replaced. The host significance matrix "
     "of GPU runs is updated too. The screened higher orders are planned again under the new "
     "target."},
    {"update_target_buffer", guarded_keywords_method<update_target_buffer_method>(), kKwargs,
     "update_target_buffer($self, target)\n--\n\nupdate_target for a target given as bytes of "
     "packed little-endian values: float64 for fp64, float32 for fp32 and mixed."},
    {"reseed", guarded_keywords_method<reseed_method>(), kKwargs,
     "reseed($self, seed)\n--\n\nRefresh the stochastic planning and significance streams from "
     "an integer seed without uploading the resident feature matrix again. The host-language "
     "wrapper uses it when the caller passes no random seed, so that each analysis draws fresh "
     "entropy."},
    {"close", method_noargs<close_method>, METH_NOARGS,
     "close($self)\n--\n\nRelease the resident matrix, plans and caches. Closing twice does "
     "nothing more."},
    {nullptr, nullptr, 0, nullptr},
};

// ---- attributes ---------------------------------------------------------------------

// Reads one attribute on the creating thread, unless a method is changing the artifact.
template <auto Fn>
PyObject* attribute(PyObject* self, void*) {
  // The cell is only read here, so a const reference is taken.
  const ArtifactCell& cell = cell_of(self);
  return deliver([&]() -> BoundaryResult<PyRef> {
    KORVEX_TRY(check_thread(cell));
    // Unlike methods, the read takes no Exclusive. It fails with "already mutably borrowed" only
    // while a method is running, for example when an attribute is read from a conversion callback
    // during update_target.
    KORVEX_TRY(cell.borrow.borrow());
    // Fn's result, a plain value or a BoundaryResult, is turned into the attribute's Python object
    // by to_python.
    return to_python(Fn(cell.artifact));
  }());
}

// Wraps attribute<Fn> as a getter through guarded.
template <auto Fn>
constexpr getter artifact_attribute = guarded<attribute<Fn>, PyObject*, void*>;

using Artifact = const CompiledContinuousArtifact&;

BoundaryResult<PyRef> feature_names(Artifact a) {
  // Builds one str per stored name, from a string_view of each.
  return build_list(a.feature_names.size(),
                    [&](size_t i) { return to_python(std::string_view(a.feature_names[i])); });
}

BoundaryResult<PyRef> generated_feature_start(Artifact a) {
  // An empty optional becomes None; otherwise its value is converted.
  if (!a.generated_feature_start) return none();
  return to_python(*a.generated_feature_start);
}

// Every entry has a null setter, so each attribute is read-only from Python, and the trailing
// all-null entry ends the table.
PyGetSetDef kGetSet[] = {
    {"rows", artifact_attribute<[](Artifact a) { return a.rows; }>, nullptr,
     "Rows of the compiled matrix.", nullptr},
    {"cols", artifact_attribute<[](Artifact a) { return a.cols; }>, nullptr,
     "Columns of the compiled matrix.", nullptr},
    {"max_arity", artifact_attribute<[](Artifact a) { return a.max_arity; }>, nullptr,
     "Maximum arity of the planned result table.", nullptr},
    {"metric_ids", artifact_attribute<[](Artifact a) {
       // Passed as a span so value_list builds one Python value per id, in stored order.
       return value_list(std::span<const uint32_t>(a.metric_ids));
     }>,
     nullptr, "Metric identifiers, in score order.", nullptr},
    {"backend_name",
     artifact_attribute<[](Artifact a) { return backend_name(a.config.backend_kind); }>, nullptr,
     "Name of the configured backend.", nullptr},
    {"device", artifact_attribute<[](Artifact a) { return device_name(a.config.backend_kind); }>,
     nullptr, "\"cuda\", \"rocm\", \"metal\" or \"cpu\".", nullptr},
    {"is_gpu", artifact_attribute<[](Artifact a) {
       // True exactly when gpu_kind_name yields a name for the configured backend kind.
       return gpu_kind_name(a.config.backend_kind).has_value();
     }>,
     nullptr, "Whether the configured backend is a GPU.", nullptr},
    {"selected_backend",
     artifact_attribute<[](Artifact a) { return selected_backend_name(a.config.backend_kind); }>,
     nullptr, "\"cuda\", \"rocm\", \"metal\" or \"core\".", nullptr},
    {"execution_placement",
     artifact_attribute<[](Artifact a) { return execution_placement(a.config.backend_kind); }>,
     nullptr, "Where the candidates are scored: \"korvex_cpu\" or the GPU device.", nullptr},
    {"precision",
     artifact_attribute<[](Artifact a) { return precision_profile_name(a.config.precision); }>,
     nullptr, "Precision profile: \"fp32\", \"mixed\" or \"fp64\".", nullptr},
    {"storage_dtype",
     artifact_attribute<[](Artifact a) { return storage_dtype(a.config.precision); }>, nullptr,
     "Storage width of the resident matrix.", nullptr},
    {"interaction_arithmetic",
     artifact_attribute<[](Artifact a) { return storage_dtype(a.config.precision); }>, nullptr,
     "Width in which interaction columns are formed.", nullptr},
    {"result_dtype",
     artifact_attribute<[](Artifact a) { return result_dtype(a.config.precision); }>, nullptr,
     "Width of the scores.", nullptr},
    {"mi_accumulation_dtype",
     artifact_attribute<[](Artifact a) { return result_dtype(a.config.precision); }>, nullptr,
     "Width in which mutual information accumulates.", nullptr},
    {"feature_names", artifact_attribute<feature_names>, nullptr,
     "Names of the features (empty unless a generated family set them).", nullptr},
    {"generated_feature_start", artifact_attribute<generated_feature_start>, nullptr,
     "Index of the first generated feature of a decision-path artifact; None otherwise.", nullptr},
    {"closed", artifact_attribute<[](Artifact a) { return a.closed; }>, nullptr,
     "Whether the artifact has been closed.", nullptr},
    {"graph_requested", artifact_attribute<[](Artifact a) { return a.graph_requested(); }>, nullptr,
     "Whether the artifact's complete plan was prepared with graph capture requested.", nullptr},
    {"candidate_table_cache_hits",
     artifact_attribute<[](Artifact a) { return a.accounting.selected_rows; }>, nullptr,
     "Candidates that received significance in the most recent analyze().", nullptr},
    {"continuous_metric_cache_hits",
     artifact_attribute<[](Artifact a) { return a.accounting.null_evaluations; }>, nullptr,
     "Null evaluations (null family size x permutations, saturating) of the most recent "
     "analyze().",
     nullptr},
    {"continuous_metric_cache_builds",
     artifact_attribute<[](Artifact a) { return a.accounting.null_family_size; }>, nullptr,
     "Null family size of the most recent analyze().", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Frees the cell, and with it the artifact, before the object memory. Instances of a heap type
// hold a reference to their type, which is released last.
void dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<ArtifactObject*>(self)->cell;
  type->tp_free(self);
  Py_DECREF(type);
}

// Slots of the heap type: deallocation, docstring, methods and attributes, ended by the zero slot.
PyType_Slot kSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_doc,
     const_cast<char*>("A continuous search compiled once and kept resident: its configuration, "
                       "its backend with the uploaded matrix and its prepared plans. analyze() "
                       "runs it again; update_target swaps in new targets and reseed new seeds "
                       "without uploading the features again. Created by the compile "
                       "functions; bound to the thread that created it.")},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {0, nullptr},
};

// DISALLOW_INSTANTIATION keeps Python code from calling the type, so instances come only from
// make_compiled_artifact. IMMUTABLETYPE stops attributes being set on the type itself.
PyType_Spec kSpec = {
    "korvex_py.CompiledContinuousArtifact", sizeof(ArtifactObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, kSlots};

}  // namespace

bool add_artifact_type(PyObject* module) {
  // The type is created against the module, and the new reference is stolen into type.
  PyRef type = PyRef::steal(PyType_FromModuleAndSpec(module, &kSpec, nullptr));
  if (!type || PyModule_AddType(module, reinterpret_cast<PyTypeObject*>(type.get())) < 0) {
    return false;
  }
  // PyModule_AddType takes its own reference, so the stolen one moves into the global. Py_XSETREF
  // drops any type stored by an earlier call.
  Py_XSETREF(g_artifact_type, reinterpret_cast<PyTypeObject*>(type.release()));
  return true;
}

BoundaryResult<PyRef> make_compiled_artifact(CompiledContinuousArtifact artifact) {
  if (g_artifact_type == nullptr) {
    PyErr_SetString(PyExc_SystemError, "the artifact type has not been added to a module");
    return python_failure();
  }
  // The cell is built before allocation, so if tp_alloc fails the unique_ptr destroys it, artifact
  // included. After release, the object's dealloc owns it.
  auto cell = std::make_unique<ArtifactCell>(std::move(artifact));
  PyRef object = PyRef::steal(g_artifact_type->tp_alloc(g_artifact_type, 0));
  if (!object) return python_failure();
  reinterpret_cast<ArtifactObject*>(object.get())->cell = cell.release();
  return object;
}

// Driver failures return early through the macro, so no Python object is created for a failed
// compilation.
BoundaryResult<PyRef> compile_artifact(EngineConfig config, OwnedNumericInput input, uint64_t rows,
                                       uint32_t cols) {
  KORVEX_ASSIGN_OR_RETURN(
      CompiledContinuousArtifact artifact,
      driver::compile_continuous_input(std::move(config), std::move(input), rows, cols));
  return make_compiled_artifact(std::move(artifact));
}

}  // namespace korvex::py
