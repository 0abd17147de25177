/*
 * Tests the Interrupt poller and its per-thread scopes, using a poll callback that counts its
 * calls in a PollLog. Each test sleeps past Interrupt::kPollInterval so that a poll is due. The
 * tests check three things: polling happens only on the thread that built the Interrupt, and at
 * most once per interval; a true answer latches into a stop that every thread sees; and
 * InterruptScope stacks the current Interrupt per thread, restoring the outer one when the inner
 * scope ends.
 */
#include "korvex/types/interrupt.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace korvex {
namespace {

struct PollLog {
  int calls = 0;
  bool answer = false;
};

// Has the shape of the poll function the Interrupt takes. The context must point at a live
// PollLog; the function counts the call and returns whatever answer the test has set.
bool logged_poll(void* context) {
  auto& log = *static_cast<PollLog*>(context);
  ++log.calls;
  return log.answer;
}

// Sleeps 10 ms past the interval so that the next requested() call on the owner thread is due to
// poll, with slack for timer granularity.
void wait_poll_interval() {
  std::this_thread::sleep_for(Interrupt::kPollInterval + std::chrono::milliseconds(10));
}

TEST(Interrupt, PollsOnlyOnTheOwnerThreadAndAtMostOncePerInterval) {
  PollLog log;
  Interrupt interrupt(logged_poll, &log);
  // Fresh: the interval starts at construction.
  EXPECT_FALSE(interrupt.requested());
  EXPECT_EQ(log.calls, 0);
  wait_poll_interval();
  bool seen_elsewhere = true;
  // A call from another thread returns false and does not poll, even though a full interval has
  // passed.
  std::thread([&] { seen_elsewhere = interrupt.requested(); }).join();
  EXPECT_FALSE(seen_elsewhere);
  EXPECT_EQ(log.calls, 0);
  // The due poll happens here on the owner thread; the call right after it falls inside the fresh
  // interval and does not poll again.
  EXPECT_FALSE(interrupt.requested());
  EXPECT_EQ(log.calls, 1);
  EXPECT_FALSE(interrupt.requested());
  EXPECT_EQ(log.calls, 1);
}

TEST(Interrupt, AStopIsStickyAndSeenByEveryThread) {
  PollLog log;
  Interrupt interrupt(logged_poll, &log);
  EXPECT_FALSE(interrupt.stopped());
  log.answer = true;
  wait_poll_interval();
  EXPECT_TRUE(interrupt.requested());
  // Clearing the answer does not undo the stop: the next requested() call returns true without
  // polling, so calls stays at 1.
  log.answer = false;
  EXPECT_TRUE(interrupt.requested());
  EXPECT_TRUE(interrupt.stopped());
  EXPECT_EQ(log.calls, 1);
  bool seen_elsewhere = false;
  std::thread([&] {
    // A thread that never polls still sees the stop, so the stop lives in state shared across
    // threads.
    seen_elsewhere = interrupt.requested() && interrupt_stopped(&interrupt);
  }).join();
  EXPECT_TRUE(seen_elsewhere);
}

TEST(Interrupt, NullFormsNeverStop) {
  EXPECT_FALSE(interrupt_requested(nullptr));
  EXPECT_FALSE(interrupt_stopped(nullptr));
}

TEST(InterruptScope, ScopesNestPerThread) {
  PollLog outer_log, inner_log;
  EXPECT_EQ(Interrupt::current(), nullptr);
  {
    InterruptScope outer(logged_poll, &outer_log);
    EXPECT_EQ(Interrupt::current(), &outer.interrupt());
    {
      InterruptScope inner(logged_poll, &inner_log);
      EXPECT_EQ(Interrupt::current(), &inner.interrupt());
      Interrupt* elsewhere = &inner.interrupt();
      // A new thread starts with no current Interrupt, so scopes nest per thread, not globally.
      std::thread([&] { elsewhere = Interrupt::current(); }).join();
      EXPECT_EQ(elsewhere, nullptr);
      wait_poll_interval();
      // Only the innermost scope's Interrupt is polled; the outer log stays at zero.
      EXPECT_FALSE(Interrupt::current()->requested());
      EXPECT_EQ(inner_log.calls, 1);
      EXPECT_EQ(outer_log.calls, 0);
    }
    EXPECT_EQ(Interrupt::current(), &outer.interrupt());
  }
  EXPECT_EQ(Interrupt::current(), nullptr);
}

}  // namespace
}  // namespace korvex
