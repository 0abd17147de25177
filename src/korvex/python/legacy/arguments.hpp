#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "korvex/python/convert.hpp"

// Argument conversions of the utility classes, on top of the module's own.

namespace korvex::py::legacy {

BoundaryResult<int32_t> to_i32(PyObject* obj);
// Through a 64-bit float, rounded to the nearest 32-bit one.
BoundaryResult<float> to_f32(PyObject* obj);

// A sequence (not a str) of ints in 0..=4294967295. A one-dimensional integer buffer (NumPy
// array, array.array) is read directly; any value outside the range sends it through the
// item-by-item conversion, which raises the usual error for that item.
BoundaryResult<std::vector<uint32_t>> to_u32_values(PyObject* obj);
// A sequence (not a str) of floats at 32 bits; a one-dimensional float32 or float64 buffer is
// read directly.
BoundaryResult<std::vector<float>> to_f32_values(PyObject* obj);

template <typename T, BoundaryResult<T> (*Convert)(PyObject*)>
BoundaryResult<std::vector<T>> to_vector(PyObject* obj) {
  return to_list(obj, Convert);
}

// Lists of lists of unsigned and signed 32-bit integers.
inline BoundaryResult<std::vector<std::vector<uint32_t>>> to_u32_lists(PyObject* obj) {
  return to_list(obj, to_vector<uint32_t, to_u32>);
}
inline BoundaryResult<std::vector<std::vector<int32_t>>> to_i32_lists(PyObject* obj) {
  return to_list(obj, to_vector<int32_t, to_i32>);
}
class BufferView;

// A table of float features. Aligned, contiguous float32 buffers are read in place (their
// exporters refuse to resize while viewed, so a conversion callback run for a later feature
// cannot free them); every other feature is read as to_f32_values reads it.
class FloatTable {
 public:
  FloatTable();
  FloatTable(FloatTable&&) noexcept;
  FloatTable& operator=(FloatTable&&) noexcept;
  ~FloatTable();

  std::span<const std::span<const float>> features() const noexcept { return features_; }

 private:
  friend BoundaryResult<FloatTable> to_f32_table(PyObject* obj);
  std::vector<std::unique_ptr<BufferView>> views_;
  std::vector<std::vector<float>> owned_;
  std::vector<std::span<const float>> features_;
};

BoundaryResult<FloatTable> to_f32_table(PyObject* obj);

}  // namespace korvex::py::legacy
