#pragma once

// The Arrow C data and C stream interface structures, declared from the public
// format documentation. The guard is the one the documentation prescribes, so these
// coexist with any other declaration of the same ABI.

#include <cstdint>
#include <cstring>
#include <utility>

extern "C" {

#ifndef ARROW_C_DATA_INTERFACE
#define ARROW_C_DATA_INTERFACE

#define ARROW_FLAG_DICTIONARY_ORDERED 1
#define ARROW_FLAG_NULLABLE 2
#define ARROW_FLAG_MAP_KEYS_SORTED 4

struct ArrowSchema {
  const char* format;
  const char* name;
  const char* metadata;
  int64_t flags;
  int64_t n_children;
  struct ArrowSchema** children;
  struct ArrowSchema* dictionary;
  void (*release)(struct ArrowSchema*);
  void* private_data;
};

struct ArrowArray {
  int64_t length;
  int64_t null_count;
  int64_t offset;
  int64_t n_buffers;
  int64_t n_children;
  const void** buffers;
  struct ArrowArray** children;
  struct ArrowArray* dictionary;
  void (*release)(struct ArrowArray*);
  void* private_data;
};

#endif  // ARROW_C_DATA_INTERFACE

#ifndef ARROW_C_STREAM_INTERFACE
#define ARROW_C_STREAM_INTERFACE

struct ArrowArrayStream {
  int (*get_schema)(struct ArrowArrayStream*, struct ArrowSchema* out);
  int (*get_next)(struct ArrowArrayStream*, struct ArrowArray* out);
  const char* (*get_last_error)(struct ArrowArrayStream*);
  void (*release)(struct ArrowArrayStream*);
  void* private_data;
};

#endif  // ARROW_C_STREAM_INTERFACE

}  // extern "C"

namespace korvex {

// Sole owner of one Arrow structure; empty (release == nullptr) or live. Moving
// copies the structure bitwise and marks the source released, as the interface
// allows; destruction releases a live structure exactly once.
template <typename T>
class ArrowOwner {
 public:
  ArrowOwner() noexcept { std::memset(&raw_, 0, sizeof raw_); }
  // Takes the structure over from a producer, leaving `source` marked released.
  static ArrowOwner adopt(T& source) noexcept {
    ArrowOwner owner;
    owner.raw_ = source;
    source.release = nullptr;
    return owner;
  }
  ArrowOwner(ArrowOwner&& other) noexcept : ArrowOwner() { std::swap(raw_, other.raw_); }
  ArrowOwner& operator=(ArrowOwner&& other) noexcept {
    if (this != &other) {
      reset();
      std::swap(raw_, other.raw_);
    }
    return *this;
  }
  ArrowOwner(const ArrowOwner&) = delete;
  ArrowOwner& operator=(const ArrowOwner&) = delete;
  ~ArrowOwner() { reset(); }

  bool empty() const noexcept { return raw_.release == nullptr; }
  T* get() noexcept { return &raw_; }
  const T* get() const noexcept { return &raw_; }
  T* operator->() noexcept { return &raw_; }
  const T* operator->() const noexcept { return &raw_; }

  // Hands the structure over to a consumer, leaving this owner empty.
  T take() noexcept {
    T out = raw_;
    std::memset(&raw_, 0, sizeof raw_);
    return out;
  }

  // Releases the held structure and returns the empty slot for a producer to fill.
  T* reset_for_output() noexcept {
    reset();
    return &raw_;
  }
  void reset() noexcept {
    if (raw_.release != nullptr) raw_.release(&raw_);
    std::memset(&raw_, 0, sizeof raw_);
  }

 private:
  T raw_;
};

using OwnedArrowSchema = ArrowOwner<ArrowSchema>;
using OwnedArrowArray = ArrowOwner<ArrowArray>;
using OwnedArrowStream = ArrowOwner<ArrowArrayStream>;

}  // namespace korvex
