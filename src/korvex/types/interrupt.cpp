/*
 * Keeps a per-thread pointer to the innermost InterruptScope's Interrupt; each scope saves the
 * previous pointer and restores it on destruction.
 */
#include "korvex/types/interrupt.hpp"

namespace korvex {

namespace {
thread_local Interrupt* installed = nullptr;
}  // namespace

Interrupt* Interrupt::current() noexcept {
  return installed;
}

InterruptScope::InterruptScope(Interrupt::Poll poll, void* context) noexcept
    : interrupt_(poll, context), outer_(installed) {
  installed = &interrupt_;
}

InterruptScope::~InterruptScope() {
  installed = outer_;
}

}  // namespace korvex
