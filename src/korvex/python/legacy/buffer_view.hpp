#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "korvex/python/pyref.hpp"

namespace korvex::py::legacy {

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

  // The items themselves when they are aligned, contiguous 32-bit floats.
  std::optional<std::span<const float>> contiguous_floats() const noexcept {
    if (!usable() || kind() != 'f' || item_size() != sizeof(float) ||
        view_.strides[0] != static_cast<Py_ssize_t>(sizeof(float)) ||
        reinterpret_cast<uintptr_t>(view_.buf) % alignof(float) != 0) {
      return std::nullopt;
    }
    return std::span<const float>(static_cast<const float*>(view_.buf), size());
  }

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

}  // namespace korvex::py::legacy
