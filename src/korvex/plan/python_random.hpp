#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace korvex {

// MT19937 seeded and drawn exactly as CPython's `random` module after
// `random.seed(some_int)`, so a Python user reproduces the engine's feature order.
class PythonRandom {
 public:
  // init_by_array over the seed words (least significant first); an empty key is
  // treated as the single word 0, as CPython seeds 0.
  static PythonRandom from_seed_words(std::span<const uint32_t> words);

  // One tempered 32-bit output (`getrandbits(32)`).
  uint32_t next_u32();
  // Uniform in [0, n) by drawing bit_length(n) bits until below n (`_randbelow`); n >= 1.
  uint32_t randbelow(uint32_t n);
  // Fisher–Yates from the back, as `random.shuffle`.
  void shuffle(std::span<uint32_t> values);

 private:
  static constexpr size_t kStateWords = 624;
  void regenerate();

  std::array<uint32_t, kStateWords> mt_{};
  size_t position_ = kStateWords;
};

// The seed of a Python integer: |seed| as 32-bit words and a 64-bit digest.
struct PythonIntegerSeed {
  uint64_t value = 0;
  std::vector<uint32_t> words;
  friend bool operator==(const PythonIntegerSeed&, const PythonIntegerSeed&) = default;
};

// Groups the little-endian bytes of |seed| four at a time (the last group
// zero-padded); no bytes give the single word 0.
std::vector<uint32_t> seed_words_from_le_bytes(std::span<const uint8_t> bytes);
// One word: itself; two: word0 + word1 * 2^32; more: FNV-1a over the word bytes
// XOR (word count * 0x9e3779b97f4a7c15).
uint64_t seed_value_from_words(std::span<const uint32_t> words);
PythonIntegerSeed python_integer_seed_from_le_bytes(std::span<const uint8_t> bytes);

// The first `limit` features of a seeded shuffle of 0..n-1 when limit < n; the
// identity order otherwise (the generator is not drawn).
std::vector<uint32_t> legacy_unary_feature_order(uint32_t n_features, uint64_t limit,
                                                 std::span<const uint32_t> seed_words);

template <std::floating_point T>
struct FeatureStrength {
  uint32_t feature = 0;
  T strength = 0;
};

// Replays the unary draw on a fresh generator (when limit < n), keeps the `top`
// strongest features (stable, descending) and shuffles them with the same generator.
template <std::floating_point T>
std::vector<uint32_t> legacy_higher_feature_order(uint32_t n_features, uint64_t limit, uint32_t top,
                                                  std::span<const uint32_t> seed_words,
                                                  std::span<const FeatureStrength<T>> strengths);

inline std::vector<uint32_t> legacy_higher_feature_order_f64(
    uint32_t n_features, uint64_t limit, uint32_t top, std::span<const uint32_t> seed_words,
    std::span<const FeatureStrength<double>> strengths) {
  return legacy_higher_feature_order<double>(n_features, limit, top, seed_words, strengths);
}

}  // namespace korvex
