#pragma once

#include <cstdint>
#include <string_view>

namespace korvex::cpu::simd {

// Instruction sets the vector kernels are built for, in increasing order.
enum class SimdLevel : uint8_t { kScalar = 0, kSse42 = 1, kAvx2 = 2, kAvx512 = 3 };

// The best level the processor (and the operating system's register state) supports,
// read once and cached for the life of the process.
SimdLevel detected_simd_level() noexcept;

// The level kernels dispatch to: the detected level, lowered by a test override.
SimdLevel active_simd_level() noexcept;

std::string_view simd_level_name(SimdLevel level) noexcept;

// Test-only: caps the active level for the scope's lifetime so that every kernel can be
// checked on every level the processor has. A cap above the detected level has no effect.
class ScopedSimdLevelCap {
 public:
  explicit ScopedSimdLevelCap(SimdLevel cap) noexcept;
  ~ScopedSimdLevelCap();
  ScopedSimdLevelCap(const ScopedSimdLevelCap&) = delete;
  ScopedSimdLevelCap& operator=(const ScopedSimdLevelCap&) = delete;

 private:
  SimdLevel previous_;
};

}  // namespace korvex::cpu::simd
