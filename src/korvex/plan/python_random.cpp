/*
 * Reproduces CPython's Mersenne Twister so that feature orders match a Python session seeded with
 * the same integer. from_seed_words builds the 624-word state, next_u32 regenerates it every 624
 * outputs, and randbelow and shuffle consume outputs in CPython's order. The seed helpers turn a
 * Python integer's little-endian bytes into key words and a 64-bit digest, and the legacy order
 * functions use one generator to pick unary features and reorder the strongest ones for higher
 * arities.
 */
#include "korvex/plan/python_random.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>

namespace korvex {

namespace {

constexpr uint32_t kUpperMask = 0x80000000u;
constexpr uint32_t kLowerMask = 0x7fffffffu;
constexpr uint32_t kMatrixA = 0x9908b0dfu;
constexpr size_t kShift = 397;

std::vector<uint32_t> identity_order(uint32_t n) {
  std::vector<uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  return order;
}

}  // namespace

PythonRandom PythonRandom::from_seed_words(std::span<const uint32_t> words) {
  static constexpr uint32_t kZeroKey[1] = {0};
  const std::span<const uint32_t> key = words.empty() ? std::span(kZeroKey) : words;

  PythonRandom rng;
  auto& mt = rng.mt_;
  mt[0] = 19650218u;
  for (uint32_t i = 1; i < kStateWords; ++i) {
    mt[i] = 1812433253u * (mt[i - 1] ^ (mt[i - 1] >> 30)) + i;
  }
  // Mixes the key into the state for max(624, key length) steps, cycling through the key; whenever
  // i passes the end, the last word is copied to mt[0] and i restarts at 1.
  size_t i = 1;
  size_t j = 0;
  for (size_t k = std::max(kStateWords, key.size()); k > 0; --k) {
    mt[i] =
        (mt[i] ^ ((mt[i - 1] ^ (mt[i - 1] >> 30)) * 1664525u)) + key[j] + static_cast<uint32_t>(j);
    ++i;
    ++j;
    if (i >= kStateWords) {
      mt[0] = mt[kStateWords - 1];
      i = 1;
    }
    if (j >= key.size()) j = 0;
  }
  for (size_t k = kStateWords - 1; k > 0; --k) {
    mt[i] = (mt[i] ^ ((mt[i - 1] ^ (mt[i - 1] >> 30)) * 1566083941u)) - static_cast<uint32_t>(i);
    ++i;
    if (i >= kStateWords) {
      mt[0] = mt[kStateWords - 1];
      i = 1;
    }
  }
  // Only the top bit of mt[0] is set, the reference MT step that keeps the state from being all
  // zeros; position_ = 624 makes the first next_u32 regenerate.
  mt[0] = 0x80000000u;
  rng.position_ = kStateWords;
  return rng;
}

void PythonRandom::regenerate() {
  const auto twist = [this](size_t a, size_t b, size_t c) {
    const uint32_t y = (mt_[a] & kUpperMask) | (mt_[b] & kLowerMask);
    mt_[a] = mt_[c] ^ (y >> 1) ^ ((y & 1u) ? kMatrixA : 0u);
  };
  size_t k = 0;
  // The twist is split into ranges so no index needs a modulo: the first 227 words pair with word
  // k + 397, the rest up to 622 wrap to k - 227, and the last word uses words 0 and 396.
  for (; k < kStateWords - kShift; ++k) twist(k, k + 1, k + kShift);
  for (; k < kStateWords - 1; ++k) twist(k, k + 1, k + kShift - kStateWords);
  twist(kStateWords - 1, 0, kShift - 1);
  position_ = 0;
}

uint32_t PythonRandom::next_u32() {
  if (position_ >= kStateWords) regenerate();
  uint32_t y = mt_[position_++];
  y ^= y >> 11;
  y ^= (y << 7) & 0x9d2c5680u;
  y ^= (y << 15) & 0xefc60000u;
  y ^= y >> 18;
  return y;
}

uint32_t PythonRandom::randbelow(uint32_t n) {
  // Takes the top bit_width(n) bits and retries until below n: for n = 5, k = 3 gives 0..7 and 5,
  // 6, 7 are redrawn; n = 1 keeps drawing until the single bit is 0.
  const int k = std::bit_width(n);
  uint32_t r = 0;
  do {
    r = next_u32() >> (32 - k);
  } while (r >= n);
  return r;
}

void PythonRandom::shuffle(std::span<uint32_t> values) {
  // Walks i from the last index down to 1 and swaps with j in [0, i]; spans of 0 or 1 elements
  // draw nothing.
  for (size_t i = values.size(); i-- > 1;) {
    const size_t j = randbelow(static_cast<uint32_t>(i + 1));
    std::swap(values[i], values[j]);
  }
}

std::vector<uint32_t> seed_words_from_le_bytes(std::span<const uint8_t> bytes) {
  // Always at least one word; bytes 01 02 03 04 05 give words 0x04030201 and 0x05.
  std::vector<uint32_t> words(std::max<size_t>(1, (bytes.size() + 3) / 4), 0u);
  for (size_t b = 0; b < bytes.size(); ++b) {
    words[b / 4] |= static_cast<uint32_t>(bytes[b]) << (8 * (b % 4));
  }
  return words;
}

uint64_t seed_value_from_words(std::span<const uint32_t> words) {
  if (words.size() == 1) return words[0];
  if (words.size() == 2) return words[0] | (static_cast<uint64_t>(words[1]) << 32);
  // Three or more words hash every byte of each word, low byte first.
  uint64_t hash = 0xcbf29ce484222325ull;
  for (uint32_t word : words) {
    for (int shift = 0; shift < 32; shift += 8) {
      hash ^= (word >> shift) & 0xFFu;
      hash *= 0x100000001b3ull;
    }
  }
  return hash ^ (static_cast<uint64_t>(words.size()) * 0x9e3779b97f4a7c15ull);
}

PythonIntegerSeed python_integer_seed_from_le_bytes(std::span<const uint8_t> bytes) {
  PythonIntegerSeed seed;
  seed.words = seed_words_from_le_bytes(bytes);
  seed.value = seed_value_from_words(seed.words);
  return seed;
}

std::vector<uint32_t> legacy_unary_feature_order(uint32_t n_features, uint64_t limit,
                                                 std::span<const uint32_t> seed_words) {
  std::vector<uint32_t> order = identity_order(n_features);
  if (limit < n_features) {
    PythonRandom::from_seed_words(seed_words).shuffle(order);
    order.resize(static_cast<size_t>(limit));
  }
  return order;
}

template <std::floating_point T>
std::vector<uint32_t> legacy_higher_feature_order(uint32_t n_features, uint64_t limit, uint32_t top,
                                                  std::span<const uint32_t> seed_words,
                                                  std::span<const FeatureStrength<T>> strengths) {
  PythonRandom rng = PythonRandom::from_seed_words(seed_words);
  // The unary shuffle is repeated and discarded only to advance the generator to where the unary
  // selection left it, so the shuffle below continues that stream.
  if (limit < n_features) {
    std::vector<uint32_t> replay = identity_order(n_features);
    rng.shuffle(replay);
  }
  std::vector<FeatureStrength<T>> ranked(strengths.begin(), strengths.end());
  // NaN ranks below every number so that the order stays a strict weak ordering.
  std::ranges::stable_sort(ranked, [](const FeatureStrength<T>& a, const FeatureStrength<T>& b) {
    if (std::isnan(b.strength)) return !std::isnan(a.strength);
    return a.strength > b.strength;
  });
  std::vector<uint32_t> order;
  order.reserve(std::min<size_t>(top, ranked.size()));
  // Takes min(top, count) features; equal strengths keep their input order because the sort is
  // stable.
  for (size_t i = 0; i < std::min<size_t>(top, ranked.size()); ++i) {
    order.push_back(ranked[i].feature);
  }
  rng.shuffle(order);
  return order;
}

// Explicit instantiations let the template body stay in this file for float and double strengths.
template std::vector<uint32_t> legacy_higher_feature_order<float>(
    uint32_t, uint64_t, uint32_t, std::span<const uint32_t>,
    std::span<const FeatureStrength<float>>);
template std::vector<uint32_t> legacy_higher_feature_order<double>(
    uint32_t, uint64_t, uint32_t, std::span<const uint32_t>,
    std::span<const FeatureStrength<double>>);

}  // namespace korvex
