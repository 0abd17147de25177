/*
 * Picks the vector level kernels run at. The processor's best level is probed once and cached, and
 * a process-wide atomic cap clips it. A scoped override lowers the cap and restores the previous
 * one when it ends, and every dispatch reads the minimum of the two.
 */
#include "korvex/cpu/simd/dispatch.hpp"

#include <algorithm>
#include <atomic>

namespace korvex::cpu::simd {
namespace {

SimdLevel read_processor_level() noexcept {
  __builtin_cpu_init();
  // These checks include the operating system's support for the wider register state.
  if (__builtin_cpu_supports("avx512f")) return SimdLevel::kAvx512;
  if (__builtin_cpu_supports("avx2")) return SimdLevel::kAvx2;
  if (__builtin_cpu_supports("sse4.2")) return SimdLevel::kSse42;
  return SimdLevel::kScalar;
}

// Starts at the highest level, so without an active scope the minimum is the detected level
// itself.
std::atomic<SimdLevel> level_cap{SimdLevel::kAvx512};

}  // namespace

SimdLevel detected_simd_level() noexcept {
  static const SimdLevel level = read_processor_level();
  return level;
}

SimdLevel active_simd_level() noexcept {
  return std::min(detected_simd_level(), level_cap.load(std::memory_order_relaxed));
}

std::string_view simd_level_name(SimdLevel level) noexcept {
  switch (level) {
    case SimdLevel::kAvx512:
      return "avx512";
    case SimdLevel::kAvx2:
      return "avx2";
    case SimdLevel::kSse42:
      return "sse4.2";
    case SimdLevel::kScalar:
      break;
  }
  return "scalar";
}

ScopedSimdLevelCap::ScopedSimdLevelCap(SimdLevel cap) noexcept
    : previous_(level_cap.exchange(cap, std::memory_order_relaxed)) {}

// Puts back the cap this scope replaced, so nested scopes unwind in reverse order of construction.
ScopedSimdLevelCap::~ScopedSimdLevelCap() {
  level_cap.store(previous_, std::memory_order_relaxed);
}

}  // namespace korvex::cpu::simd
