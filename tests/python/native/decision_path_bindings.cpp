/*
 * Runs decision-path discovery alone for Python tests on raw bytes inputs. The precision name is
 * validated, the column and target bytes are decoded at that precision's width, and discovery runs
 * on whichever float or double variant the decoding produced. Each path found becomes a tuple of
 * three parallel per-node lists plus its gain, support and round. A Python allocation or append
 * failure returns null with the exception already set, and the PyRef holders release any partial
 * lists.
 */
#include <cstdint>
#include <span>

#include "korvex/cpu/decision_path.hpp"
#include "korvex/plan/config.hpp"
#include "korvex/types/numeric_input.hpp"
#include "registry.hpp"

namespace korvex::testing {

namespace {

using py::PyRef;

// decision_path_find(precision, columns, target, rows, k, max_depth, rounds, max_paths,
// max_bins, min_leaf, learning_rate): discovery alone on packed little-endian column-major
// storage at the precision's width (bytes objects). Returns [(features, thresholds, greater flags,
// gain, support, round), ...].
std::span<const std::byte> bytes_of(PyObject* bytes) {
  // Views the bytes object's internal buffer without copying, and the unchecked macros assume a
  // real bytes object; the S codes in the parse format guarantee one. The span stays valid only
  // while the argument object lives, which covers this call.
  return {reinterpret_cast<const std::byte*>(PyBytes_AS_STRING(bytes)),
          static_cast<size_t>(PyBytes_GET_SIZE(bytes))};
}

PyObject* decision_path_find_impl(PyObject*, PyObject* args) {
  const char* precision = nullptr;
  PyObject *columns = nullptr, *target = nullptr;
  unsigned long long rows = 0;
  cpu::DecisionPathSettings s;
  unsigned int k = 0;
  if (!PyArg_ParseTuple(args, "sSSKIIIIIId", &precision, &columns, &target, &rows, &k, &s.max_depth,
                        &s.rounds, &s.max_paths, &s.max_bins, &s.min_leaf, &s.learning_rate)) {
    return nullptr;
  }
  const auto profile = validate_precision_request(precision);
  if (!profile) return py::raise_boundary_error(profile.error());
  const auto input = decode_precision_input(*profile, bytes_of(columns), bytes_of(target));
  if (!input) return py::raise_boundary_error(input.error());
  // Dispatches on the decoded storage type so discovery sees typed spans of features and target.
  const auto paths = std::visit(
      [&](const auto& v) {
        return cpu::find_decision_paths_precision(*profile, std::span(v.features), rows, k,
                                                  std::span(v.target), s);
      },
      input->values);
  // Unlike the two earlier results, this error comes from the CPU layer and is wrapped in
  // PyBoundaryError first.
  if (!paths) return py::raise_boundary_error(PyBoundaryError(paths.error()));
  PyRef out = PyRef::steal(PyList_New(0));
  if (!out) return nullptr;
  for (const cpu::PrecisionDecisionPath& path : *paths) {
    PyRef features = PyRef::steal(PyList_New(0));
    PyRef thresholds = PyRef::steal(PyList_New(0));
    PyRef greater = PyRef::steal(PyList_New(0));
    if (!features || !thresholds || !greater) return nullptr;
    for (const cpu::PrecisionPathNode& node : path.nodes) {
      // Thresholds and gain are variants over the storage type, and widening float to double is
      // exact.
      const double t = std::visit([](auto x) { return static_cast<double>(x); }, node.threshold);
      PyRef f = PyRef::steal(PyLong_FromUnsignedLong(node.feature));
      PyRef th = PyRef::steal(PyFloat_FromDouble(t));
      // PyList_Append adds its own reference, so Py_True and Py_False need no extra increment.
      if (!f || !th || PyList_Append(features.get(), f.get()) < 0 ||
          PyList_Append(thresholds.get(), th.get()) < 0 ||
          PyList_Append(greater.get(), node.greater ? Py_True : Py_False) < 0) {
        return nullptr;
      }
    }
    const double gain = std::visit([](auto x) { return static_cast<double>(x); }, path.gain);
    // O adds tuple references to the three lists, so the PyRef holders can drop theirs at the end
    // of the iteration.
    PyRef item = PyRef::steal(Py_BuildValue("(OOOdII)", features.get(), thresholds.get(),
                                            greater.get(), gain, path.support, path.round));
    if (!item || PyList_Append(out.get(), item.get()) < 0) return nullptr;
  }
  // release hands the owned list to the caller as the new reference.
  return out.release();
}

const Registrar kFind{
    {"decision_path_find", entry<decision_path_find_impl>, METH_VARARGS, nullptr}};

}  // namespace
}  // namespace korvex::testing
