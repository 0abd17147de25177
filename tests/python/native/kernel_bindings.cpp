/*
 * Exposes the CPU metric kernels, the adaptive binning, doubled ranks, fixed-bin histograms and
 * SIMD level detection as Python functions for test oracles. Each binding parses its arguments,
 * then either validates the profile name or builds a matrix from MatrixArgs, installs a LevelCap
 * when a SIMD level is passed, calls one core routine and turns its output into a Python list or
 * tuple. Bindings whose kernels depend on the profile go through with_storage_width, so Python
 * floats are converted at the profile's storage type T before the kernel sees them. Each function
 * joins the module through a static Registrar and is wrapped by entry so C++ exceptions do not
 * reach Python.
 */
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kernel_args.hpp"
#include "korvex/cpu/kernels.hpp"
#include "korvex/cpu/matrix.hpp"
#include "korvex/cpu/scoring.hpp"
#include "korvex/cpu/simd/dispatch.hpp"
#include "korvex/cpu/simd/histogram.hpp"
#include "korvex/plan/config.hpp"
#include "korvex/python/convert.hpp"
#include "korvex/types/numeric_input.hpp"
#include "lists.hpp"
#include "registry.hpp"

// The metric kernels through their stable entry points, for the Python oracles. Values
// arrive as Python floats and are narrowed to the profile's storage width the way the
// input decoder narrows them.

namespace korvex::testing {

namespace {

// score_signal(profile, signal, target, metric_ids, mi_bins, approximate, simd_level=None)
// -> scores through score_precision_signal_metrics_into with a fresh scratch.
PyObject* score_signal_impl(PyObject*, PyObject* args) {
  const char* name = nullptr;
  PyObject* signal_obj = nullptr;
  PyObject* target_obj = nullptr;
  PyObject* ids = nullptr;
  unsigned int mi_bins = 0;
  int approximate = 0;
  const char* level = nullptr;
  // 'I' reads mi_bins as an unsigned int, 'p' accepts any truthy object for approximate, and the
  // trailing optional 'z' lets simd_level be omitted or None, which leaves level null.
  if (!PyArg_ParseTuple(args, "sOOOIp|z", &name, &signal_obj, &target_obj, &ids, &mi_bins,
                        &approximate, &level)) {
    return nullptr;
  }
  // The profile is checked before any list is converted, and its failure goes through
  // raise_boundary_error, while conversion failures below go through raise_failure.
  const auto profile = validate_precision_request(name);
  if (!profile) return py::raise_boundary_error(profile.error());
  const auto kernels = kernels_arg(ids);
  if (!kernels) return py::raise_failure(kernels.error());
  // A false return from set means an error has already been raised, so null is returned; cap is
  // declared before with_storage_width so it stays in scope for the whole kernel call.
  LevelCap cap;
  if (!cap.set(level)) return nullptr;
  // The lambda is instantiated with T as the profile's storage type, so both lists are narrowed
  // the same way the input decoder narrows them.
  return with_storage_width(*profile, [&]<typename T>() -> PyObject* {
    const auto signal = py::to_float_vector<T>(signal_obj);
    if (!signal) return py::raise_failure(signal.error());
    const auto target = py::to_float_vector<T>(target_obj);
    if (!target) return py::raise_failure(target.error());
    // A fresh scratch per call means no buffers or state carry over from one Python call to the
    // next.
    cpu::PrecisionScoreScratch scratch(*profile);
    const auto scores = cpu::score_precision_signal_metrics_into(
        *profile, std::span<const T>(*signal), std::span<const T>(*target), *kernels, mi_bins,
        approximate != 0, scratch);
    if (!scores) return py::raise_boundary_error(scores.error());
    // The scores are converted to a list here, inside the lambda, while scratch and the converted
    // inputs are still alive.
    return view_list(*scores);
  });
}

// score_combo(profile, rows, cols, features, target, combo, metric_ids, mi_bins, approximate,
// simd_level=None) -> scores through score_precision_continuous_combo_into.
PyObject* score_combo_impl(PyObject*, PyObject* args) {
  MatrixArgs m;
  PyObject* combo_obj = nullptr;
  PyObject* ids = nullptr;
  unsigned int mi_bins = 0;
  int approximate = 0;
  const char* level = nullptr;
  // Same pattern as score_signal but with the matrix fields first: rows is read with 'K' (unsigned
  // long long) and cols with 'I'.
  if (!PyArg_ParseTuple(args, "sKIOOOOIp|z", &m.profile, &m.rows, &m.cols, &m.features, &m.target,
                        &combo_obj, &ids, &mi_bins, &approximate, &level)) {
    return nullptr;
  }
  // build turns the profile name, shape and the features and target lists into a
  // CpuPrecisionMatrix, reporting bad shapes or values as a failure.
  const auto matrix = m.build();
  if (!matrix) return py::raise_failure(matrix.error());
  const auto combo = u32_vector(combo_obj);
  if (!combo) return py::raise_failure(combo.error());
  const auto kernels = kernels_arg(ids);
  if (!kernels) return py::raise_failure(kernels.error());
  LevelCap cap;
  if (!cap.set(level)) return nullptr;
  // The scratch takes its profile from the built matrix rather than from the name, so both always
  // agree.
  cpu::PrecisionScoreScratch scratch(matrix->profile());
  const auto scores = cpu::score_precision_continuous_combo_into(*matrix, *combo, *kernels, mi_bins,
                                                                 approximate != 0, scratch);
  if (!scores) return py::raise_boundary_error(scores.error());
  return view_list(*scores);
}

// materialize_combo(profile, rows, cols, features, target, combo) -> the interaction column.
PyObject* materialize_combo_impl(PyObject*, PyObject* args) {
  MatrixArgs m;
  PyObject* combo_obj = nullptr;
  if (!PyArg_ParseTuple(args, "sKIOOO", &m.profile, &m.rows, &m.cols, &m.features, &m.target,
                        &combo_obj)) {
    return nullptr;
  }
  const auto matrix = m.build();
  if (!matrix) return py::raise_failure(matrix.error());
  const auto combo = u32_vector(combo_obj);
  if (!combo) return py::raise_failure(combo.error());
  // The combo is a list of feature column indices; the result owns its values and view() exposes
  // them at whatever width they were produced.
  const auto values = cpu::materialize_precision_combo(*matrix, *combo);
  if (!values) return py::raise_boundary_error(values.error());
  return view_list(values->view());
}

// column_means(profile, rows, cols, features, target) -> the matrix's column means.
PyObject* column_means_impl(PyObject*, PyObject* args) {
  MatrixArgs m;
  if (!PyArg_ParseTuple(args, "sKIOO", &m.profile, &m.rows, &m.cols, &m.features, &m.target)) {
    return nullptr;
  }
  const auto matrix = m.build();
  if (!matrix) return py::raise_failure(matrix.error());
  // The matrix holds exactly one storage width: a non-null double storage is used, otherwise the
  // float storage is read.
  if (const auto* s = matrix->storage<double>()) return value_list(s->means);
  return value_list(matrix->storage<float>()->means);
}

// adaptive_bins(values, bins) -> (bin per value, bin count), 64-bit values.
PyObject* adaptive_bins_impl(PyObject*, PyObject* args) {
  PyObject* values_obj = nullptr;
  unsigned int bins = 0;
  if (!PyArg_ParseTuple(args, "OI", &values_obj, &bins)) return nullptr;
  // Always converted at double width, independent of any profile.
  const auto values = py::to_float_vector<double>(values_obj);
  if (!values) return py::raise_failure(values.error());
  // sort_positions sorts the values into these buffers with 64-bit positions, and
  // adaptive_bin_indices reads that sorted view to write one bin label per input value into
  // labels, which is sized to match.
  cpu::SortBuffers<double, uint64_t> sorted;
  std::vector<uint32_t> labels(values->size());
  const uint32_t count = cpu::adaptive_bin_indices(
      cpu::sort_positions(std::span<const double>(*values), sorted), bins, std::span(labels));
  // 'N' hands the new list's reference to the tuple; if value_list failed and returned null,
  // Py_BuildValue also returns null with the error still set.
  return Py_BuildValue("(NI)", value_list(labels), count);
}

// doubled_ranks(values) -> twice the average zero-based rank of each value, 64-bit values.
PyObject* doubled_ranks_impl(PyObject*, PyObject* values_obj) {
  // Registered as METH_O, so the single argument arrives directly as values_obj.
  const auto values = py::to_float_vector<double>(values_obj);
  if (!values) return py::raise_failure(values.error());
  cpu::SortBuffers<double, uint64_t> sorted;
  std::vector<double> doubled(values->size());
  // Example: [3, 1, 3] has zero-based ranks 1 -> 0 and the two 3s sharing ranks 1 and 2 with
  // average 1.5, so the output is [3, 0, 3]; doubling keeps tied averages whole.
  cpu::rank_positions_twice<double, double, uint64_t>(
      cpu::sort_positions(std::span<const double>(*values), sorted), std::span(doubled));
  return value_list(doubled);
}

// fixed_histogram(profile, x, y, bins, min_x, scale_x, min_y, scale_y, simd_level=None)
// -> (x marginal, y marginal, joint) at the profile's binning width.
PyObject* fixed_histogram_impl(PyObject*, PyObject* args) {
  const char* name = nullptr;
  PyObject* x_obj = nullptr;
  PyObject* y_obj = nullptr;
  unsigned int bins = 0;
  double min_x = 0;
  double scale_x = 0;
  double min_y = 0;
  double scale_y = 0;
  const char* level = nullptr;
  if (!PyArg_ParseTuple(args, "sOOIdddd|z", &name, &x_obj, &y_obj, &bins, &min_x, &scale_x, &min_y,
                        &scale_y, &level)) {
    return nullptr;
  }
  const auto profile = validate_precision_request(name);
  if (!profile) return py::raise_boundary_error(profile.error());
  // Rejected before allocation, since the joint table has bins * bins cells.
  if (bins == 0) return py::raise_value_error("bins must be positive");
  LevelCap cap;
  if (!cap.set(level)) return nullptr;
  return with_storage_width(*profile, [&]<typename T>() -> PyObject* {
    const auto x = py::to_float_vector<T>(x_obj);
    if (!x) return py::raise_failure(x.error());
    const auto y = py::to_float_vector<T>(y_obj);
    if (!y) return py::raise_failure(y.error());
    // The two slices are read as (x, y) pairs, so their lengths must match.
    if (x->size() != y->size()) return py::raise_value_error("slices differ in length");
    // Widening to size_t before multiplying keeps large counts from overflowing 32 bits: bins =
    // 70000 gives 4.9e9 cells, above the uint32 range.
    std::vector<uint64_t> mx(bins), my(bins), joint(size_t{bins} * bins);
    // The bounds and scales are narrowed to T so they match the data's width inside the kernel.
    cpu::simd::fixed_bin_histogram2d(std::span<const T>(*x), std::span<const T>(*y), bins,
                                     static_cast<T>(min_x), static_cast<T>(scale_x),
                                     static_cast<T>(min_y), static_cast<T>(scale_y), mx, my, joint);
    return Py_BuildValue("(NNN)", value_list(mx), value_list(my), value_list(joint));
  });
}

// simd_levels() -> the names of the levels this processor can run, lowest first.
PyObject* simd_levels_impl(PyObject*, PyObject*) {
  // PyRef owns the new list, so every early return below drops it.
  const py::PyRef list = py::PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  // kLevels runs lowest first, so the loop stops at the first level the detected processor level
  // does not reach.
  for (SimdLevel level : kLevels) {
    if (level > cpu::simd::detected_simd_level()) break;
    const std::string_view name = cpu::simd::simd_level_name(level);
    const py::PyRef item = py::PyRef::steal(
        PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
    // The item keeps its own reference in PyRef; PyList_Append takes another, so the list stays
    // valid once item is released.
    if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
  }
  return py::PyRef(list).release();
}

// Each Registrar appends its method definition when the module's static objects are initialized;
// doubled_ranks takes one object and simd_levels none.
const Registrar kScoreSignal{{"score_signal", entry<score_signal_impl>, METH_VARARGS, nullptr}};
const Registrar kScoreCombo{{"score_combo", entry<score_combo_impl>, METH_VARARGS, nullptr}};
const Registrar kMaterialize{
    {"materialize_combo", entry<materialize_combo_impl>, METH_VARARGS, nullptr}};
const Registrar kMeans{{"column_means", entry<column_means_impl>, METH_VARARGS, nullptr}};
const Registrar kAdaptive{{"adaptive_bins", entry<adaptive_bins_impl>, METH_VARARGS, nullptr}};
const Registrar kRanks{{"doubled_ranks", entry<doubled_ranks_impl>, METH_O, nullptr}};
const Registrar kHistogram{{"fixed_histogram", entry<fixed_histogram_impl>, METH_VARARGS, nullptr}};
const Registrar kLevelsList{{"simd_levels", entry<simd_levels_impl>, METH_NOARGS, nullptr}};

}  // namespace
}  // namespace korvex::testing
