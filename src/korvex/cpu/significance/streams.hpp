#pragma once

#include <cstdint>
#include <span>
#include <utility>

// The random streams of significance: one SplitMix64 stream per target permutation and one per
// bootstrap resample, each seeded from the run seed alone so that results never depend on the
// thread that draws them. A GPU payload derives the same permutations from the same formulas.

namespace korvex::cpu {

inline constexpr uint64_t kSplitMixGamma = 0x9E3779B97F4A7C15ull;

// The SplitMix64 finaliser.
constexpr uint64_t splitmix_mix(uint64_t x) noexcept {
  uint64_t z = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// The seed of target permutation k.
constexpr uint64_t permutation_seed(uint64_t seed, uint64_t k) noexcept {
  const uint64_t x = (k * 0xD1B54A32D192ED03ull) ^ seed ^ 0xBED010958F848289ull;
  return splitmix_mix(x + kSplitMixGamma);
}

// The seed of bootstrap repeat r of a candidate: by its id, never by its place in a list.
constexpr uint64_t resample_seed(uint64_t seed, uint64_t repeat, uint64_t candidate_id) noexcept {
  const uint64_t x = (repeat * 0xD1B54A32D192ED03ull) ^ seed ^
                     ((candidate_id ^ uint64_t{0xB00757A9}) * kSplitMixGamma);
  return splitmix_mix(x + kSplitMixGamma);
}

class SplitMix64 {
 public:
  explicit constexpr SplitMix64(uint64_t state) noexcept : state_(state) {}
  constexpr uint64_t next() noexcept {
    state_ += kSplitMixGamma;
    return splitmix_mix(state_);
  }

 private:
  uint64_t state_;
};

// Fisher-Yates from the last position down, swapping i with the stream's next value mod (i + 1).
template <typename T>
void shuffle_in_place(std::span<T> values, uint64_t seed) noexcept {
  SplitMix64 stream(seed);
  for (size_t i = values.size(); i-- > 1;) {
    const auto j = static_cast<size_t>(stream.next() % (uint64_t{i} + 1));
    std::swap(values[i], values[j]);
  }
}

}  // namespace korvex::cpu
