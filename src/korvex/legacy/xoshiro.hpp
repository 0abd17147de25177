#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <span>
#include <utility>

namespace korvex::legacy {

inline constexpr uint64_t kGoldenGamma = 0x9E3779B97F4A7C15ULL;

constexpr uint64_t splitmix64_mix(uint64_t z) noexcept {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// Xoshiro256++ with its four state words drawn from SplitMix64 started at the seed.
class Xoshiro256pp {
 public:
  explicit constexpr Xoshiro256pp(uint64_t seed) noexcept {
    for (uint64_t k = 0; k < 4; ++k) s_[k] = splitmix64_mix(seed + (k + 1) * kGoldenGamma);
    // The all-zero state is a fixed point of the generator.
    if ((s_[0] | s_[1] | s_[2] | s_[3]) == 0) *this = Xoshiro256pp(0);
  }

  constexpr uint64_t next() noexcept {
    const uint64_t result = std::rotl(s_[0] + s_[3], 23) + s_[0];
    const uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = std::rotl(s_[3], 45);
    return result;
  }

  // An index in [0, n), n >= 1, by widening multiplication with rejection: 32-bit draws
  // while n fits in 32 bits, 64-bit draws above.
  constexpr uint64_t bounded(uint64_t n) noexcept {
    if (n <= UINT32_MAX) {
      const auto range = static_cast<uint32_t>(n);
      const uint32_t zone = (range << std::countl_zero(range)) - 1;
      for (;;) {
        const uint64_t product = (next() >> 32) * uint64_t{range};
        if (static_cast<uint32_t>(product) <= zone) return product >> 32;
      }
    }
    const uint64_t zone = (n << std::countl_zero(n)) - 1;
    for (;;) {
      const unsigned __int128 product = static_cast<unsigned __int128>(next()) * n;
      if (static_cast<uint64_t>(product) <= zone) return static_cast<uint64_t>(product >> 64);
    }
  }

 private:
  std::array<uint64_t, 4> s_{};
};

// Fisher-Yates from the last position down, one bounded draw per swap. The draws do not
// depend on the items, so the partners of the next swaps are drawn ahead and their cache lines
// requested early: on large arrays the swaps are bound by memory latency, not by the draws.
template <typename T>
void shuffle(std::span<T> items, Xoshiro256pp& rng) noexcept {
  constexpr size_t kAhead = 32;
  std::array<size_t, kAhead> partners{};
  size_t next_draw = items.size();  // draws are made for positions next_draw - 1 down to 1
  for (size_t i = items.size(); i-- > 1;) {
    while (next_draw > 1 && next_draw - 1 + kAhead > i) {
      --next_draw;
      const auto j = static_cast<size_t>(rng.bounded(next_draw + 1));
      partners[next_draw % kAhead] = j;
      __builtin_prefetch(&items[j], 1);
    }
    std::swap(items[i], items[partners[i % kAhead]]);
  }
}

}  // namespace korvex::legacy
