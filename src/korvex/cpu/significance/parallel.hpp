#pragma once

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_group.h>

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <utility>

#include "korvex/types/errors.hpp"
#include "korvex/types/interrupt.hpp"

namespace korvex::cpu {

// Runs body(i) -> std::expected<void, OrchestratorError> for i in 0..count on the pool. The
// first error by the lowest index (so that it does not depend on scheduling) cancels the rest
// and is returned; an interrupt of the calling thread's scope stops the loop and wins.
template <typename Body>
std::expected<void, OrchestratorError> parallel_indices(uint64_t count, const Body& body) {
  tbb::task_group_context context;
  Interrupt* const interrupt = Interrupt::current();
  std::mutex mutex;
  std::optional<std::pair<uint64_t, OrchestratorError>> first;
  tbb::parallel_for(
      tbb::blocked_range<uint64_t>(0, count),
      [&](const tbb::blocked_range<uint64_t>& range) {
        for (uint64_t i = range.begin(); i != range.end(); ++i) {
          if (context.is_group_execution_cancelled()) return;
          if (interrupt_requested(interrupt)) {
            context.cancel_group_execution();
            return;
          }
          if (auto ok = body(i); !ok) {
            {
              const std::lock_guard lock(mutex);
              if (!first || i < first->first) first.emplace(i, ok.error());
            }
            context.cancel_group_execution();
            return;
          }
        }
      },
      tbb::auto_partitioner(), context);
  if (interrupt_stopped(interrupt)) return std::unexpected(OrchestratorError::interrupted());
  if (first) return std::unexpected(first->second);
  return {};
}

}  // namespace korvex::cpu
