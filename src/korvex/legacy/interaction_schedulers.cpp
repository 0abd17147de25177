#include "korvex/legacy/interaction_schedulers.hpp"

#include "korvex/types/saturating.hpp"

namespace korvex::legacy {

CacheAwareSchedule::CacheAwareSchedule(CacheAwareSettings settings)
    : settings_(std::move(settings)),
      window_(std::min(settings_.n_features, settings_.window_size)),
      arity_(static_cast<uint32_t>(std::clamp<uint64_t>(settings_.arity, 2, 5))) {}

uint64_t CacheAwareSchedule::total_interactions() const noexcept {
  const uint64_t n = settings_.n_features;
  if (n < 2) return 0;
  // n(n - 1)/2 without the intermediate product overflowing: halve the even factor first.
  const uint64_t pairs = n % 2 == 0 ? saturating_mul<uint64_t>(n / 2, n - 1)
                                    : saturating_mul<uint64_t>(n, (n - 1) / 2);
  const uint64_t n_ops = settings_.ops.size();
  return saturating_mul(saturating_mul(saturating_mul<uint64_t>(n_ops, n_ops),
                                       uint64_t{settings_.interaction_types.size()}),
                        pairs);
}

SmartSchedule::SmartSchedule(uint64_t n_features, uint64_t n_ops,
                             uint64_t n_interact_types) noexcept
    : n_features_(n_features),
      // A limit of 0 behaves like 1: its counter stays 0.
      n_ops_(std::max<uint64_t>(n_ops, 1)),
      n_interact_types_(std::max<uint64_t>(n_interact_types, 1)) {}

void SmartSchedule::advance() noexcept {
  if (++cursor_.interact_type < n_interact_types_) return;
  cursor_.interact_type = 0;
  if (++cursor_.op_b < n_ops_) return;
  cursor_.op_b = 0;
  if (++cursor_.op_a < n_ops_) return;
  cursor_.op_a = 0;
  if (++cursor_.feature_b < n_features_) return;
  ++cursor_.feature_a;
  cursor_.feature_b = cursor_.feature_a + 1;
}

uint64_t SmartSchedule::next_batch(uint64_t limit, Batch& out) {
  // The cursor keeps feature_a < feature_b and never returns to a position before a reset, so
  // every canonical key it forms is new: the seen set reduces to its size.
  uint64_t added = 0;
  while (added < limit && !exhausted()) {
    out.feature_a.push_back(cursor_.feature_a);
    out.feature_b.push_back(cursor_.feature_b);
    out.op_a.push_back(cursor_.op_a);
    out.op_b.push_back(cursor_.op_b);
    out.interact_type.push_back(cursor_.interact_type);
    ++seen_;
    ++added;
    advance();
  }
  return added;
}

void SmartSchedule::reset() noexcept {
  cursor_ = Cursor{};
  seen_ = 0;
}

}  // namespace korvex::legacy
