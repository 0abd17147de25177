#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "korvex/legacy/xoshiro.hpp"

namespace korvex::legacy {

// Numbers distinct keys 0, 1, 2, ... in the order they are first seen: an open-addressing
// table over 32-bit ids, so counting needs no node allocation and iterating the distinct
// keys follows their first occurrence, which keeps sums over them deterministic. At most
// 2^32 - 1 distinct keys.
template <typename Key>
class DenseIndex {
 public:
  // Forgets every key; the storage is kept for the next use.
  void clear() {
    std::fill(slots_.begin(), slots_.end(), 0);
    keys_.clear();
  }

  // The dense id of `key`, numbering it when new.
  uint32_t id_of(Key key) {
    if (2 * (keys_.size() + 1) > slots_.size()) grow();
    size_t slot = home(key);
    while (const uint32_t stored = slots_[slot]) {
      if (keys_[stored - 1] == key) return stored - 1;
      slot = (slot + 1) & mask_;
    }
    keys_.push_back(key);
    slots_[slot] = static_cast<uint32_t>(keys_.size());
    return static_cast<uint32_t>(keys_.size() - 1);
  }

  std::optional<uint32_t> find(Key key) const {
    if (keys_.empty()) return std::nullopt;
    size_t slot = home(key);
    while (const uint32_t stored = slots_[slot]) {
      if (keys_[stored - 1] == key) return stored - 1;
      slot = (slot + 1) & mask_;
    }
    return std::nullopt;
  }

  size_t size() const noexcept { return keys_.size(); }
  // The distinct keys, in first-seen order.
  std::span<const Key> keys() const noexcept { return keys_; }

 private:
  size_t home(Key key) const noexcept {
    // The SplitMix64 finaliser spreads consecutive ids and scaled decimals alike.
    return static_cast<size_t>(splitmix64_mix(static_cast<uint64_t>(key))) & mask_;
  }

  void grow() {
    slots_.assign(std::max<size_t>(16, slots_.size() * 2), 0);
    mask_ = slots_.size() - 1;
    for (size_t id = 0; id < keys_.size(); ++id) {
      size_t slot = home(keys_[id]);
      while (slots_[slot] != 0) slot = (slot + 1) & mask_;
      slots_[slot] = static_cast<uint32_t>(id + 1);
    }
  }

  std::vector<uint32_t> slots_;  // 1 + dense id, 0 when free; a power of two in size
  std::vector<Key> keys_;
  size_t mask_ = 0;
};

}  // namespace korvex::legacy
