#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace korvex::legacy {

struct CacheAwareSettings {
  uint64_t n_features = 0;
  uint64_t window_size = 4;  // as given; the window is min(n_features, window_size)
  std::vector<uint32_t> ops = {0, 1, 2, 3};
  std::vector<uint32_t> interaction_types = {0};
  uint64_t arity = 2;  // as given; clamped to 2..5
};

// A batch of interactions in flat buffers: interaction i has the features and ops at
// [i * arity, (i + 1) * arity) and the link types at [i * links, (i + 1) * links).
struct CacheBatch {
  std::vector<uint64_t> window;  // the features the batch touches, ascending
  std::vector<uint64_t> features;
  std::vector<uint32_t> ops;
  std::vector<uint32_t> types;
  uint32_t arity = 2;
  uint32_t links = 1;  // one type for a pair, arity - 1 above

  size_t size() const noexcept { return features.size() / arity; }
  void clear() noexcept {
    window.clear();
    features.clear();
    ops.clear();
    types.clear();
  }
};

// Enumerates every interaction of one arity over the features and groups them into batches
// whose features fit a small working set.
class CacheAwareSchedule {
 public:
  explicit CacheAwareSchedule(CacheAwareSettings settings);

  uint64_t window_size() const noexcept { return window_; }
  uint32_t arity() const noexcept { return arity_; }
  // |ops|^2 x |interaction types| x n(n-1)/2, the size of the pairwise schedule, saturating.
  uint64_t total_interactions() const noexcept;

  // Calls visit(const CacheBatch&) for every batch in order; stops early when visit returns
  // false. A batch can take long to fill, so poll() is asked now and then whether to go on.
  template <typename Visit, typename Poll>
  void for_each_batch(Visit&& visit, Poll&& poll) const {
    if (arity_ == 2) {
      for_each_pair_batch(visit, poll);
    } else {
      for_each_wide_batch(visit, poll);
    }
  }

 private:
  template <typename Visit, typename Poll>
  void for_each_pair_batch(Visit& visit, Poll& poll) const;
  template <typename Visit, typename Poll>
  void for_each_wide_batch(Visit& visit, Poll& poll) const;

  // Steps (partners or combinations) between two polls, less one.
  static constexpr uint64_t kPollMask = 0x3FF;

  CacheAwareSettings settings_;
  uint64_t window_ = 0;
  uint32_t arity_ = 2;
};

template <typename Visit, typename Poll>
void CacheAwareSchedule::for_each_pair_batch(Visit& visit, Poll& poll) const {
  const uint64_t n = settings_.n_features;
  if (n < 2) return;
  const uint64_t chunk = std::max<uint64_t>(window_, 2) - 1;
  CacheBatch batch;
  uint64_t steps = 0;
  for (uint64_t a = 0; a + 1 < n; ++a) {
    for (uint64_t first = a + 1; first < n; first += std::min(chunk, n - first)) {
      batch.clear();
      const uint64_t last = first + std::min(chunk, n - first);
      batch.window.push_back(a);
      for (uint64_t p = first; p < last; ++p) {
        if ((++steps & kPollMask) == 0 && !poll()) return;
        batch.window.push_back(p);
        for (const uint32_t op_a : settings_.ops) {
          for (const uint32_t op_b : settings_.ops) {
            for (const uint32_t t : settings_.interaction_types) {
              batch.features.insert(batch.features.end(), {a, p});
              batch.ops.insert(batch.ops.end(), {op_a, op_b});
              batch.types.push_back(t);
            }
          }
        }
      }
      if (!visit(std::as_const(batch))) return;
    }
  }
}

template <typename Visit, typename Poll>
void CacheAwareSchedule::for_each_wide_batch(Visit& visit, Poll& poll) const {
  const uint64_t n = settings_.n_features;
  const uint32_t k = arity_;
  // No interaction would ever be added, so no batch is ever emitted.
  if (settings_.ops.empty() || settings_.interaction_types.empty() || n < k) return;
  const uint64_t capacity = std::min<uint64_t>(n, std::max<uint64_t>(window_, k));
  CacheBatch batch;
  batch.arity = k;
  batch.links = k - 1;
  std::vector<uint64_t> combo(k);
  for (uint32_t i = 0; i < k; ++i) combo[i] = i;
  for (uint64_t steps = 1;; ++steps) {
    if ((steps & kPollMask) == 0 && !poll()) return;
    uint64_t added = 0;
    for (const uint64_t f : combo) {
      added += std::binary_search(batch.window.begin(), batch.window.end(), f) ? 0 : 1;
    }
    if (batch.size() > 0 && batch.window.size() + added > capacity) {
      if (!visit(std::as_const(batch))) return;
      batch.clear();
    }
    for (const uint64_t f : combo) {
      const auto at = std::lower_bound(batch.window.begin(), batch.window.end(), f);
      if (at == batch.window.end() || *at != f) batch.window.insert(at, f);
    }
    for (const uint32_t op : settings_.ops) {
      for (const uint32_t t : settings_.interaction_types) {
        batch.features.insert(batch.features.end(), combo.begin(), combo.end());
        batch.ops.insert(batch.ops.end(), k, op);
        batch.types.insert(batch.types.end(), k - 1, t);
      }
    }
    // Next combination in lexicographic order of positions.
    int i = static_cast<int>(k) - 1;
    while (i >= 0 && combo[i] == n - k + static_cast<uint64_t>(i)) --i;
    if (i < 0) break;
    ++combo[i];
    for (uint32_t j = static_cast<uint32_t>(i) + 1; j < k; ++j) combo[j] = combo[j - 1] + 1;
  }
  if (batch.size() > 0) visit(std::as_const(batch));
}

// Walks the pairwise interaction space (feature pairs a < b, then op pairs, then types) with a
// resumable cursor.
class SmartSchedule {
 public:
  SmartSchedule(uint64_t n_features, uint64_t n_ops, uint64_t n_interact_types) noexcept;

  struct Cursor {
    uint64_t feature_a = 0;
    uint64_t feature_b = 1;
    uint64_t op_a = 0;
    uint64_t op_b = 0;
    uint64_t interact_type = 0;
  };

  struct Batch {
    std::vector<uint64_t> feature_a, feature_b, op_a, op_b, interact_type;
  };

  // Appends up to `limit` further interactions to `out`; returns how many it appended.
  uint64_t next_batch(uint64_t limit, Batch& out);
  void reset() noexcept;
  uint64_t count_seen() const noexcept { return seen_; }

  // The position and count, to roll back a call that failed after advancing.
  struct Mark {
    Cursor cursor;
    uint64_t seen;
  };
  Mark mark() const noexcept { return {cursor_, seen_}; }
  void restore(const Mark& mark) noexcept {
    cursor_ = mark.cursor;
    seen_ = mark.seen;
  }

 private:
  bool exhausted() const noexcept { return cursor_.feature_b >= n_features_; }
  void advance() noexcept;

  uint64_t n_features_, n_ops_, n_interact_types_;
  Cursor cursor_;
  uint64_t seen_ = 0;
};

}  // namespace korvex::legacy
