#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "korvex/legacy/xoshiro.hpp"

namespace korvex::legacy {

// Numbers distinct keys 0, 1, 2, ... in the order they are first seen, so per-key statistics
// can live in plain vectors: an open-addressing table holding each key beside its id, so a
// look-up touches one slot. At most 2^32 - 1 distinct keys.
template <typename Key>
class DenseIndex {
 public:
  // The dense id of `key`, numbering it when new.
  uint32_t id_of(Key key) {
    if (2 * (keys_.size() + 1) > slots_.size()) rehash(std::max<size_t>(16, slots_.size() * 2));
    for (size_t slot = home(key);; slot = (slot + 1) & mask_) {
      Slot& s = slots_[slot];
      if (!s.used) {
        s = Slot{key, static_cast<uint32_t>(keys_.size()), true};
        keys_.push_back(key);
        return s.id;
      }
      if (s.key == key) return s.id;
    }
  }

  std::optional<uint32_t> find(Key key) const {
    if (keys_.empty()) return std::nullopt;
    for (size_t slot = home(key);; slot = (slot + 1) & mask_) {
      const Slot& s = slots_[slot];
      if (!s.used) return std::nullopt;
      if (s.key == key) return s.id;
    }
  }

  size_t size() const noexcept { return keys_.size(); }

 private:
  struct Slot {
    Key key{};
    uint32_t id = 0;
    bool used = false;
  };

  size_t home(Key key) const noexcept {
    // The SplitMix64 finaliser spreads consecutive ids and scaled decimals alike.
    return static_cast<size_t>(splitmix64_mix(static_cast<uint64_t>(key))) & mask_;
  }

  void rehash(size_t size) {
    slots_.assign(size, Slot{});
    mask_ = size - 1;
    for (size_t id = 0; id < keys_.size(); ++id) {
      size_t slot = home(keys_[id]);
      while (slots_[slot].used) slot = (slot + 1) & mask_;
      slots_[slot] = Slot{keys_[id], static_cast<uint32_t>(id), true};
    }
  }

  std::vector<Slot> slots_;  // a power of two in size
  std::vector<Key> keys_;
  size_t mask_ = 0;
};

}  // namespace korvex::legacy
