/*
 * Test binding that decodes packed feature and target bytes under a precision profile and runs the
 * time-series expansion on them. It returns a tuple with the widened matrix bytes (or None) and a
 * list of (kind, param, source) records. Argument buffers are released before expansion, so only
 * decoded data is used from then on.
 */
#include <cstdint>
#include <span>
#include <vector>

#include "korvex/driver/families/time_series.hpp"
#include "korvex/plan/config.hpp"
#include "korvex/python/convert.hpp"
#include "registry.hpp"

namespace korvex::testing {

namespace {

using py::PyRef;

// time_series_expand(precision, features, target, rows, cols, prefix, sources, lags, windows,
// velocity, room, return_matrix): packed little-endian input at the precision's width. Returns
// (widened bytes or None, [(kind, param, source), ...]).
PyObject* time_series_expand_impl(PyObject*, PyObject* args) {
  const char* precision = nullptr;
  Py_buffer features{}, target{};
  unsigned long long rows = 0, room = 0;
  unsigned int cols = 0, prefix = 0;
  PyObject *sources = nullptr, *lags = nullptr, *windows = nullptr;
  int velocity = 0, return_matrix = 0;
  if (!PyArg_ParseTuple(args, "sy*y*KIIOOOpKp", &precision, &features, &target, &rows, &cols,
                        &prefix, &sources, &lags, &windows, &velocity, &room, &return_matrix)) {
    return nullptr;
  }
  // Every path after a successful parse must release both buffers exactly once.
  const auto release = [&] {
    PyBuffer_Release(&features);
    PyBuffer_Release(&target);
  };
  const auto profile = validate_precision_request(precision);
  auto source_list =
      py::list_argument<uint32_t>(sources, py::to_u32, "time_series_expand", "sources");
  auto lag_list = py::list_argument<uint32_t>(lags, py::to_u32, "time_series_expand", "lags");
  auto window_list =
      py::list_argument<uint32_t>(windows, py::to_u32, "time_series_expand", "windows");
  // All three lists are converted before this check, but only a precision failure is turned into a
  // boundary error here.
  if (!profile || !source_list || !lag_list || !window_list) {
    release();
    if (!profile) return py::raise_boundary_error(profile.error());
    return nullptr;
  }
  // The spans only view caller memory, and that memory is released right after this call, so the
  // decoded input must not refer back to it.
  auto input = decode_precision_input(
      *profile, std::span(static_cast<const std::byte*>(features.buf), features.len),
      std::span(static_cast<const std::byte*>(target.buf), target.len));
  release();
  if (!input) return py::raise_boundary_error(input.error());
  auto expanded = driver::expand_time_series_precision(*profile, std::move(*input), rows, cols,
                                                       prefix, *source_list, *lag_list,
                                                       *window_list, velocity != 0, room);
  if (!expanded) return py::raise_boundary_error(expanded.error());
  PyRef matrix = PyRef::borrow(Py_None);
  if (return_matrix != 0) {
    // The byte length is the element count times the element size, so 6 elements of a 4-byte type
    // give 24 bytes.
    matrix = std::visit(
        [](const auto& v) {
          return PyRef::steal(PyBytes_FromStringAndSize(
              reinterpret_cast<const char*>(v.features.data()),
              static_cast<Py_ssize_t>(v.features.size() * sizeof(v.features[0]))));
        },
        expanded->input.values);
    if (!matrix) return nullptr;
  }
  PyRef records = PyRef::steal(PyList_New(0));
  if (!records) return nullptr;
  for (const driver::TimeSeriesFeature& f : expanded->features) {
    // The kind is cast to unsigned so that all three fields match the "I" codes.
    PyRef item =
        PyRef::steal(Py_BuildValue("(III)", static_cast<unsigned int>(f.kind), f.param, f.source));
    if (!item || PyList_Append(records.get(), item.get()) < 0) return nullptr;
  }
  // PyTuple_Pack adds its own references, so the PyRef holders can drop theirs on return.
  return PyTuple_Pack(2, matrix.get(), records.get());
}

const Registrar kExpand{
    {"time_series_expand", entry<time_series_expand_impl>, METH_VARARGS, nullptr}};

}  // namespace
}  // namespace korvex::testing
