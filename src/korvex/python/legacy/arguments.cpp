/*
 * Converts legacy Python arguments to 32-bit integers, floats and float tables. Where possible it
 * reads the object through a BufferView, and it falls back to element-by-element conversion when
 * the view is unusable, of the wrong kind, or holds values that do not fit. to_f32_table gives a
 * FloatTable one features_ entry per item. Each entry is built either from a retained view's
 * contiguous floats or from a converted vector kept in owned_.
 */
#include "korvex/python/legacy/arguments.hpp"

#include <limits>
#include <optional>

#include "korvex/python/legacy/buffer_view.hpp"

namespace korvex::py::legacy {
namespace {

// The ids of an integer buffer when all lie in 0..=4294967295.
std::optional<std::vector<uint32_t>> u32_buffer_values(const BufferView& view) {
  // Signed buffers are widened to int64_t and range-checked below. Unsigned buffers are widened to
  // uint64_t and checked inside their own branch.
  std::optional<std::vector<int64_t>> wide;
  if (view.kind() == 'i') {
    wide = view.widened<int64_t, int8_t, int16_t, int32_t, int64_t>();
  } else if (view.kind() == 'u') {
    const auto values = view.widened<uint64_t, uint8_t, uint16_t, uint32_t, uint64_t>();
    if (!values) return std::nullopt;
    std::vector<uint32_t> out(values->size());
    for (size_t i = 0; i < out.size(); ++i) {
      // One out-of-range id, such as 4294967296, rejects the whole buffer, leaving the
      // element-wise conversion to decide.
      if ((*values)[i] > std::numeric_limits<uint32_t>::max()) return std::nullopt;
      out[i] = static_cast<uint32_t>((*values)[i]);
    }
    return out;
  }
  // Other kinds, or a failed widening, give nullopt, so the caller falls back.
  if (!wide) return std::nullopt;
  std::vector<uint32_t> out(wide->size());
  for (size_t i = 0; i < out.size(); ++i) {
    const int64_t value = (*wide)[i];
    // Negative ids such as -1 are rejected as well as ids above 4294967295.
    if (value < 0 || value > int64_t{std::numeric_limits<uint32_t>::max()}) return std::nullopt;
    out[i] = static_cast<uint32_t>(value);
  }
  return out;
}

}  // namespace

BoundaryResult<int32_t> to_i32(PyObject* obj) {
  KORVEX_ASSIGN_OR_RETURN(const int64_t value, to_i64(obj));
  // For example, 2147483648 fits int64_t but is refused here with an OverflowError.
  if (value > std::numeric_limits<int32_t>::max() || value < std::numeric_limits<int32_t>::min()) {
    PyErr_SetString(PyExc_OverflowError, "int out of range for a 32-bit signed integer");
    return python_failure();
  }
  return static_cast<int32_t>(value);
}

BoundaryResult<float> to_f32(PyObject* obj) {
  const double value = PyFloat_AsDouble(obj);
  // A return of -1.0 means failure only when an error is set, because -1.0 is also a valid value.
  if (value == -1.0 && PyErr_Occurred()) return python_failure();
  return static_cast<float>(value);
}

BoundaryResult<std::vector<uint32_t>> to_u32_values(PyObject* obj) {
  // Any view that cannot be used, including one with out-of-range values, falls through to the
  // list conversion.
  if (const BufferView view(obj); view.usable()) {
    if (auto values = u32_buffer_values(view)) return std::move(*values);
  }
  return to_list(obj, to_u32);
}

BoundaryResult<std::vector<float>> to_f32_values(PyObject* obj) {
  // Only float-kind buffers are read directly, and widened<float, float, double> narrows double
  // items to float.
  if (const BufferView view(obj); view.usable() && view.kind() == 'f') {
    if (auto values = view.widened<float, float, double>()) return std::move(*values);
  }
  return to_float_vector<float>(obj);
}

FloatTable::FloatTable() = default;
FloatTable::FloatTable(FloatTable&&) noexcept = default;
FloatTable& FloatTable::operator=(FloatTable&&) noexcept = default;
FloatTable::~FloatTable() = default;

BoundaryResult<FloatTable> to_f32_table(PyObject* obj) {
  // The fast sequence keeps every item alive while the views are built.
  KORVEX_ASSIGN_OR_RETURN(const PyRef seq, to_fast_sequence(obj));
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  FloatTable table;
  for (Py_ssize_t j = 0; j < n; ++j) {
    PyObject* item = PySequence_Fast_GET_ITEM(seq.get(), j);
    // The view is heap-allocated so that it keeps a fixed address as views_ grows.
    auto view = std::make_unique<BufferView>(item);
    if (const auto values = view->contiguous_floats()) {
      table.features_.push_back(*values);
      table.views_.push_back(std::move(view));
      continue;
    }
    // The view is dropped before the fallback conversion, so the item's buffer is no longer held
    // while its elements are read.
    view.reset();
    // A failing item aborts the whole table, and the partly built one is discarded.
    KORVEX_ASSIGN_OR_RETURN(std::vector<float> values, to_f32_values(item));
    table.owned_.push_back(std::move(values));
    table.features_.emplace_back(table.owned_.back());
  }
  return table;
}

}  // namespace korvex::py::legacy
