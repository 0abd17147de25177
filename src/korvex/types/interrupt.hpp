#pragma once

#include <atomic>
#include <chrono>
#include <thread>

namespace korvex {

// A request to stop a long computation early (Ctrl-C at the Python boundary), without the core
// knowing who asks. The calling thread installs an InterruptScope with a poll for the duration of
// one call; a loop takes Interrupt::current() once, on the calling thread, and asks requested()
// between work items. Only the installing thread runs the poll (it may need locks only that
// thread holds), at most once per interval; pool workers see its answer through a flag.
class Interrupt {
 public:
  using Poll = bool (*)(void* context);  // true: stop
  static constexpr std::chrono::milliseconds kPollInterval{100};

  Interrupt(Poll poll, void* context) noexcept
      : poll_(poll),
        context_(context),
        owner_(std::this_thread::get_id()),
        last_poll_(std::chrono::steady_clock::now()) {}
  Interrupt(const Interrupt&) = delete;
  Interrupt& operator=(const Interrupt&) = delete;

  // The interrupt installed on this thread, or null.
  static Interrupt* current() noexcept;

  // True once a stop was asked for; it stays true.
  bool requested() noexcept {
    if (stopped_.load(std::memory_order_relaxed)) return true;
    if (std::this_thread::get_id() != owner_) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_poll_ < kPollInterval) return false;
    last_poll_ = now;
    if (!poll_(context_)) return false;
    stopped_.store(true, std::memory_order_relaxed);
    return true;
  }
  // Whether a stop was seen, without polling.
  bool stopped() const noexcept { return stopped_.load(std::memory_order_relaxed); }

 private:
  Poll poll_;
  void* context_;
  std::thread::id owner_;
  std::chrono::steady_clock::time_point last_poll_;
  std::atomic<bool> stopped_{false};
};

// Null-safe forms for loops that run with or without a scope.
inline bool interrupt_requested(Interrupt* interrupt) noexcept {
  return interrupt != nullptr && interrupt->requested();
}
inline bool interrupt_stopped(const Interrupt* interrupt) noexcept {
  return interrupt != nullptr && interrupt->stopped();
}

// Installs an Interrupt on the calling thread for its lifetime. Scopes nest: an inner scope
// (a re-entrant call) shadows the outer one until it ends.
class InterruptScope {
 public:
  InterruptScope(Interrupt::Poll poll, void* context) noexcept;
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

  Interrupt& interrupt() noexcept { return interrupt_; }

 private:
  Interrupt interrupt_;
  Interrupt* outer_;
};

}  // namespace korvex
