/*
 * Orders candidate feature sets so that sets sharing frequent features sit together, then cuts
 * that order into batches. cache_aware_order is the shared core: it normalizes each set, counts
 * features over the chosen members only, and sorts by an anchor feature and the remaining
 * features. The public functions choose the members (all sets, one template group at a time, or
 * one arity at a time) and chunk the result. descriptor_batches also validates the parallel
 * candidate lists and flattens each batch into contiguous descriptor arrays.
 */
#include "korvex/legacy/batch_scheduler.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "korvex/types/result.hpp"
#include "korvex/types/saturating.hpp"

namespace korvex::legacy {
namespace {

constexpr UsageError kTemplateLength{"template_ids must have the same length as feature_sets"};

// Sort key of one member. normalized is the sorted, deduplicated set; anchor is its most frequent
// feature; rest holds its other features ordered by frequency.
struct OrderKey {
  uint64_t position = 0;
  std::vector<uint32_t> normalized;
  uint32_t anchor = 0;
  uint64_t anchor_frequency = 0;
  std::vector<uint32_t> rest;
  uint32_t template_id = 0;
};

// Order: a more frequent anchor first, then a smaller anchor id, then fewer features, then rest
// and then the full set compared lexicographically, and template id last.
bool key_before(const OrderKey& a, const OrderKey& b) {
  if (a.anchor_frequency != b.anchor_frequency) return a.anchor_frequency > b.anchor_frequency;
  if (a.anchor != b.anchor) return a.anchor < b.anchor;
  if (a.normalized.size() != b.normalized.size()) return a.normalized.size() < b.normalized.size();
  if (a.rest != b.rest) return a.rest < b.rest;
  if (a.normalized != b.normalized) return a.normalized < b.normalized;
  return a.template_id < b.template_id;
}

// The cache-aware order of the sets at `members` (positions into `sets`, returned in that
// order); feature counts are taken over these sets alone.
std::vector<uint64_t> cache_aware_order(const FeatureSets& sets, std::span<const uint64_t> members,
                                        std::span<const uint32_t> template_ids) {
  std::vector<OrderKey> keys(members.size());
  std::unordered_map<uint32_t, uint64_t> counts;
  for (size_t i = 0; i < members.size(); ++i) {
    OrderKey& key = keys[i];
    key.position = members[i];
    key.normalized = sets[members[i]];
    // Sorting and deduplicating makes a repeated feature count once per set.
    std::sort(key.normalized.begin(), key.normalized.end());
    key.normalized.erase(std::unique(key.normalized.begin(), key.normalized.end()),
                         key.normalized.end());
    for (const uint32_t feature : key.normalized) ++counts[feature];
    // template_ids is indexed by member index, not by position, so callers must pass it parallel
    // to members.
    key.template_id = template_ids.empty() ? 0 : template_ids[i];
  }
  // Example: sets {3,1}, {1,2}, {2,5} give counts 1→2, 2→2, 3→1, 5→1, so the anchors are 1, 1, 2
  // and the rests are [3], [2], [5]. The final order is positions 1, 0, 2. An empty set keeps
  // anchor 0 with frequency 0 and sorts after every nonempty set.
  for (OrderKey& key : keys) {
    for (const uint32_t feature : key.normalized) {
      // Ascending ids with a strict comparison keep the smallest id among equal counts.
      if (counts[feature] > key.anchor_frequency) {
        key.anchor = feature;
        key.anchor_frequency = counts[feature];
      }
    }
    for (const uint32_t feature : key.normalized) {
      if (feature != key.anchor) key.rest.push_back(feature);
    }
    // Rest runs from most to least frequent, with ascending id breaking ties.
    std::sort(key.rest.begin(), key.rest.end(), [&](uint32_t a, uint32_t b) {
      return counts[a] != counts[b] ? counts[a] > counts[b] : a < b;
    });
  }
  // The stable sort keeps member order for keys that are entirely equal.
  std::stable_sort(keys.begin(), keys.end(), key_before);
  std::vector<uint64_t> order(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) order[i] = keys[i].position;
  return order;
}

std::vector<uint64_t> all_positions(size_t n) {
  std::vector<uint64_t> positions(n);
  for (size_t i = 0; i < n; ++i) positions[i] = i;
  return positions;
}

template <typename T>
std::vector<std::vector<T>> chunked(std::span<const T> items, uint64_t size) {
  std::vector<std::vector<T>> out;
  // For example, 10 items with size 4 give chunks of 4, 4 and 2; an empty input gives no chunks.
  for (size_t start = 0; start < items.size(); start += size) {
    const size_t end = start + std::min<uint64_t>(size, items.size() - start);
    out.emplace_back(items.begin() + start, items.begin() + end);
  }
  return out;
}

std::expected<void, UsageError> check_template_length(const FeatureSets& feature_sets,
                                                      std::span<const uint32_t> template_ids) {
  if (template_ids.size() != feature_sets.size()) return std::unexpected(kTemplateLength);
  return {};
}

uint32_t saturated_u32(uint64_t value) noexcept {
  return static_cast<uint32_t>(std::min<uint64_t>(value, UINT32_MAX));
}

uint32_t interaction_count(uint32_t arity) noexcept {
  // Arity n needs n − 1 interactions, except arity 1, which still needs one.
  return std::max<uint32_t>(arity, 2) - 1;
}

std::expected<void, UsageError> validate(const CandidateLists& c) {
  const size_t n = c.feature_sets.size();
  if (c.kinds.size() != n || c.op_sets.size() != n || c.interaction_sets.size() != n) {
    return std::unexpected(UsageError{"All inputs must have same length"});
  }
  if (c.ts_params && c.ts_params->size() != n) {
    return std::unexpected(UsageError{"ts_params must have same length as feature_sets"});
  }
  for (size_t i = 0; i < n; ++i) {
    const size_t arity = c.feature_sets[i].size();
    if (arity < 1 || arity > 5) {
      return std::unexpected(UsageError{"feature arity must be in [1, 5]"});
    }
    if (c.op_sets[i].size() != arity ||
        c.interaction_sets[i].size() != interaction_count(static_cast<uint32_t>(arity))) {
      return std::unexpected(UsageError{"op/interactions lengths must match arity"});
    }
  }
  return {};
}

void append_candidate(const CandidateLists& c, uint64_t i, DescriptorBatch& batch) {
  const auto append = [](std::vector<uint32_t>& to, const std::vector<uint32_t>& from) {
    to.insert(to.end(), from.begin(), from.end());
  };
  batch.kinds.push_back(c.kinds[i]);
  append(batch.features, c.feature_sets[i]);
  append(batch.ops, c.op_sets[i]);
  append(batch.interactions, c.interaction_sets[i]);
  // Each ts row is zero-padded or truncated to 4 values, so ts_params grows by exactly 4 per
  // candidate and stays aligned with count.
  std::array<int32_t, 4> ts{};
  if (c.ts_params) {
    const std::vector<int32_t>& row = (*c.ts_params)[i];
    std::copy_n(row.begin(), std::min<size_t>(row.size(), ts.size()), ts.begin());
  }
  batch.ts_params.insert(batch.ts_params.end(), ts.begin(), ts.end());
  ++batch.count;
}

}  // namespace

uint64_t launch_batch_size(uint64_t max_blocks) noexcept {
  return std::min(max_blocks, kMaxLaunchBatch);
}

std::vector<uint64_t> optimal_batch_sizes(uint64_t max_blocks) {
  // For example, max_blocks 3 with a larger cap gives {3, 6, 12, cap}. A max_blocks above the cap
  // is kept as it is, so the largest size can exceed kMaxLaunchBatch. The saturating multiply
  // keeps huge values from wrapping.
  std::vector<uint64_t> sizes = {
      max_blocks, std::min(saturating_mul<uint64_t>(max_blocks, 2), kMaxLaunchBatch),
      std::min(saturating_mul<uint64_t>(max_blocks, 4), kMaxLaunchBatch), kMaxLaunchBatch};
  std::sort(sizes.begin(), sizes.end());
  sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
  return sizes;
}

std::expected<std::vector<uint64_t>, UsageError> order_equations(const FeatureSets& feature_sets,
                                                                 TemplateIds template_ids) {
  // Template ids are length-checked only when they are provided.
  if (template_ids) KORVEX_TRY(check_template_length(feature_sets, *template_ids));
  return cache_aware_order(feature_sets, all_positions(feature_sets.size()),
                           template_ids.value_or(std::span<const uint32_t>()));
}

std::expected<std::vector<std::vector<uint64_t>>, UsageError> equation_batches(
    const FeatureSets& feature_sets, TemplateIds template_ids, uint64_t batch_size) {
  KORVEX_ASSIGN_OR_RETURN(const std::vector<uint64_t> order,
                          order_equations(feature_sets, template_ids));
  return chunked(std::span<const uint64_t>(order), batch_size);
}

std::expected<std::vector<TemplateBatch>, UsageError> template_batches(
    const FeatureSets& feature_sets, std::span<const uint32_t> template_ids, uint64_t batch_size) {
  KORVEX_TRY(check_template_length(feature_sets, template_ids));
  std::vector<uint64_t> by_template = all_positions(feature_sets.size());
  // The stable sort keeps positions ascending within each template, which becomes the member order
  // for tie-breaking.
  std::stable_sort(by_template.begin(), by_template.end(),
                   [&](uint64_t a, uint64_t b) { return template_ids[a] < template_ids[b]; });
  std::vector<TemplateBatch> out;
  // Each run of equal ids forms one group, taken in ascending id order, so a batch never mixes
  // template ids.
  for (size_t start = 0; start < by_template.size();) {
    const uint32_t id = template_ids[by_template[start]];
    size_t end = start;
    while (end < by_template.size() && template_ids[by_template[end]] == id) ++end;
    const std::span<const uint64_t> group(by_template.data() + start, end - start);
    // With no template ids every key gets template id 0, so fully equal keys keep ascending
    // position.
    const std::vector<uint64_t> order = cache_aware_order(feature_sets, group, {});
    for (std::vector<uint64_t>& chunk : chunked(std::span<const uint64_t>(order), batch_size)) {
      out.push_back(TemplateBatch{id, std::move(chunk)});
    }
    start = end;
  }
  return out;
}

std::expected<std::vector<DescriptorBatch>, UsageError> descriptor_batches(
    const CandidateLists& candidates, uint64_t batch_size) {
  KORVEX_TRY(validate(candidates));
  std::vector<DescriptorBatch> out;
  // One pass per arity, so each batch holds a single arity, and an arity with no candidates yields
  // no batch.
  for (uint32_t arity = 1; arity <= 5; ++arity) {
    std::vector<uint64_t> group;
    std::vector<uint32_t> templates;
    for (uint64_t i = 0; i < candidates.feature_sets.size(); ++i) {
      if (candidates.feature_sets[i].size() != arity) continue;
      group.push_back(i);
      // For example, kind 2 at arity 3 gives template 2000003. Kind 5000 saturates to UINT32_MAX
      // and stays there after adding the arity.
      const uint64_t kind_part = saturated_u32(uint64_t{candidates.kinds[i]} * 1000000);
      templates.push_back(saturated_u32(kind_part + arity));
    }
    const std::vector<uint64_t> order =
        cache_aware_order(candidates.feature_sets, group, templates);
    for (const std::vector<uint64_t>& chunk :
         chunked(std::span<const uint64_t>(order), batch_size)) {
      DescriptorBatch batch;
      batch.arity = arity;
      // Candidates are appended in cache-aware order, so the flattened arrays follow the batch
      // order.
      for (const uint64_t i : chunk) append_candidate(candidates, i, batch);
      out.push_back(std::move(batch));
    }
  }
  return out;
}

}  // namespace korvex::legacy
