#include "korvex/python/legacy/arguments.hpp"

#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>

namespace korvex::py::legacy {
namespace {

// A one-dimensional buffer view, released with its owner. Never moved: an exporter may point
// the view's strides into the view itself (array.array does).
class BufferView {
 public:
  // Takes the buffer of `obj` when it exports a one-dimensional one; otherwise the view is
  // unusable and no error is left set.
  explicit BufferView(PyObject* obj) {
    if (PyUnicode_Check(obj) || !PyObject_CheckBuffer(obj)) return;
    if (PyObject_GetBuffer(obj, &view_, PyBUF_RECORDS_RO) < 0) {
      PyErr_Clear();
      return;
    }
    held_ = true;
  }
  BufferView(const BufferView&) = delete;
  BufferView& operator=(const BufferView&) = delete;
  ~BufferView() {
    if (held_) PyBuffer_Release(&view_);
  }

  bool usable() const noexcept { return held_ && view_.ndim == 1 && view_.format != nullptr; }

  // The item kind ('i' signed, 'u' unsigned, 'f' float) of a native little-endian format,
  // or 0 for any other.
  char kind() const noexcept {
    std::string_view format(view_.format);
    if (!format.empty() && (format[0] == '@' || format[0] == '=' || format[0] == '<')) {
      format.remove_prefix(1);
    }
    if (format.size() != 1) return 0;
    switch (format[0]) {
      case 'b':
      case 'h':
      case 'i':
      case 'l':
      case 'q':
      case 'n':
        return 'i';
      case 'B':
      case 'H':
      case 'I':
      case 'L':
      case 'Q':
      case 'N':
        return 'u';
      case 'f':
      case 'd':
        return 'f';
      default:
        return 0;
    }
  }

  size_t size() const noexcept { return static_cast<size_t>(view_.shape[0]); }
  size_t item_size() const noexcept { return static_cast<size_t>(view_.itemsize); }

  // Item i read as T (memcpy: strided items need not be aligned).
  template <typename T>
  T at(size_t i) const noexcept {
    T value;
    std::memcpy(&value,
                static_cast<const char*>(view_.buf) + static_cast<Py_ssize_t>(i) * view_.strides[0],
                sizeof(T));
    return value;
  }

  // Every item read as the one of `Ts` (all of distinct sizes) of the item size and
  // converted to R; nothing when no size matches.
  template <typename R, typename... Ts>
  std::optional<std::vector<R>> widened() const {
    std::optional<std::vector<R>> out;
    ((item_size() == sizeof(Ts) ? void(out = all_as<R, Ts>()) : void()), ...);
    return out;
  }

 private:
  template <typename R, typename T>
  std::vector<R> all_as() const {
    std::vector<R> out(size());
    if (view_.strides[0] == static_cast<Py_ssize_t>(sizeof(T))) {
      // Contiguous: one copy, or a loop the compiler can vectorise.
      if constexpr (std::is_same_v<R, T>) {
        std::memcpy(out.data(), view_.buf, out.size() * sizeof(T));
        return out;
      } else if (reinterpret_cast<uintptr_t>(view_.buf) % alignof(T) == 0) {
        const T* items = static_cast<const T*>(view_.buf);
        for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<R>(items[i]);
        return out;
      }
    }
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<R>(at<T>(i));
    return out;
  }

  Py_buffer view_{};
  bool held_ = false;
};

// The ids of an integer buffer when all lie in 0..=4294967295.
std::optional<std::vector<uint32_t>> u32_buffer_values(const BufferView& view) {
  std::optional<std::vector<int64_t>> wide;
  if (view.kind() == 'i') {
    wide = view.widened<int64_t, int8_t, int16_t, int32_t, int64_t>();
  } else if (view.kind() == 'u') {
    const auto values = view.widened<uint64_t, uint8_t, uint16_t, uint32_t, uint64_t>();
    if (!values) return std::nullopt;
    std::vector<uint32_t> out(values->size());
    for (size_t i = 0; i < out.size(); ++i) {
      if ((*values)[i] > std::numeric_limits<uint32_t>::max()) return std::nullopt;
      out[i] = static_cast<uint32_t>((*values)[i]);
    }
    return out;
  }
  if (!wide) return std::nullopt;
  std::vector<uint32_t> out(wide->size());
  for (size_t i = 0; i < out.size(); ++i) {
    const int64_t value = (*wide)[i];
    if (value < 0 || value > int64_t{std::numeric_limits<uint32_t>::max()}) return std::nullopt;
    out[i] = static_cast<uint32_t>(value);
  }
  return out;
}

}  // namespace

BoundaryResult<int32_t> to_i32(PyObject* obj) {
  KORVEX_ASSIGN_OR_RETURN(const int64_t value, to_i64(obj));
  if (value > std::numeric_limits<int32_t>::max() || value < std::numeric_limits<int32_t>::min()) {
    PyErr_SetString(PyExc_OverflowError, "int out of range for a 32-bit signed integer");
    return python_failure();
  }
  return static_cast<int32_t>(value);
}

BoundaryResult<float> to_f32(PyObject* obj) {
  const double value = PyFloat_AsDouble(obj);
  if (value == -1.0 && PyErr_Occurred()) return python_failure();
  return static_cast<float>(value);
}

BoundaryResult<std::vector<uint32_t>> to_u32_values(PyObject* obj) {
  if (const BufferView view(obj); view.usable()) {
    if (auto values = u32_buffer_values(view)) return std::move(*values);
  }
  return to_values(obj, to_u32);
}

BoundaryResult<std::vector<float>> to_f32_values(PyObject* obj) {
  if (const BufferView view(obj); view.usable() && view.kind() == 'f') {
    if (auto values = view.widened<float, float, double>()) return std::move(*values);
  }
  return to_float_vector<float>(obj);
}

}  // namespace korvex::py::legacy
