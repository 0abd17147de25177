#pragma once

#include <thread>

#include "korvex/types/interrupt.hpp"

namespace korvex {

// An interrupt installed on this thread that asks to stop at its first poll, which is due at
// once: as if Ctrl-C had been pressed just before the call under test.
class StopRequest {
 public:
  StopRequest() {
    std::this_thread::sleep_for(Interrupt::kPollInterval + std::chrono::milliseconds(5));
  }

 private:
  InterruptScope scope_{[](void*) { return true; }, nullptr};
};

}  // namespace korvex
