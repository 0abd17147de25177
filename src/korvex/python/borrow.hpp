#pragma once

#include <utility>

#include "korvex/python/failure.hpp"
#include "korvex/python/pyref.hpp"

namespace korvex::py {

// One call at a time for an object whose methods change it, as the host binding enforces it:
// a call that re-enters the object (from a callback it runs, such as a __float__ or a signal
// handler) is refused with RuntimeError instead of seeing, or pulling away, state the outer
// call is changing.
class BorrowFlag {
 public:
  // Held for the duration of one call.
  class Exclusive {
   public:
    explicit Exclusive(BorrowFlag& flag) noexcept : flag_(&flag) { flag.held_ = true; }
    Exclusive(Exclusive&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
    Exclusive(const Exclusive&) = delete;
    Exclusive& operator=(const Exclusive&) = delete;
    Exclusive& operator=(Exclusive&&) = delete;
    ~Exclusive() {
      if (flag_ != nullptr) flag_->held_ = false;
    }

   private:
    BorrowFlag* flag_;
  };

  // A method's borrow: "already borrowed" while another call holds the object.
  BoundaryResult<Exclusive> borrow_mut() {
    if (held_) return refuse("already borrowed");
    return Exclusive(*this);
  }
  // An attribute read: "already mutably borrowed" while a call is changing the object.
  BoundaryResult<void> borrow() const {
    if (held_) return refuse("already mutably borrowed");
    return {};
  }

 private:
  static std::unexpected<BoundaryFailure> refuse(const char* message) {
    PyErr_SetString(PyExc_RuntimeError, message);
    return python_failure();
  }
  bool held_ = false;
};

}  // namespace korvex::py
