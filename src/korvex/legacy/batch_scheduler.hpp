#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "korvex/legacy/usage_error.hpp"

namespace korvex::legacy {

using FeatureSets = std::vector<std::vector<uint32_t>>;

// A launch batch never holds more entries than this, whatever the block count.
inline constexpr uint64_t kMaxLaunchBatch = 1024;

uint64_t launch_batch_size(uint64_t max_blocks) noexcept;
// The block count and its doubling and quadrupling, capped at the largest batch, with it.
std::vector<uint64_t> optimal_batch_sizes(uint64_t max_blocks);

// The positions of `feature_sets` in cache-aware order: sets sharing their most common
// feature side by side. `template_ids`, when given, holds one id per set.
using TemplateIds = std::optional<std::span<const uint32_t>>;
std::expected<std::vector<uint64_t>, UsageError> order_equations(const FeatureSets& feature_sets,
                                                                 TemplateIds template_ids);

// The cache-aware order cut into chunks of `batch_size`.
std::expected<std::vector<std::vector<uint64_t>>, UsageError> equation_batches(
    const FeatureSets& feature_sets, TemplateIds template_ids, uint64_t batch_size);

struct TemplateBatch {
  uint32_t template_id = 0;
  std::vector<uint64_t> positions;
};

// Per template id ascending, its sets in cache-aware order cut into chunks of `batch_size`.
std::expected<std::vector<TemplateBatch>, UsageError> template_batches(
    const FeatureSets& feature_sets, std::span<const uint32_t> template_ids, uint64_t batch_size);

struct CandidateLists {
  std::vector<uint32_t> kinds;
  FeatureSets feature_sets;
  FeatureSets op_sets;
  FeatureSets interaction_sets;
  std::optional<std::vector<std::vector<int32_t>>> ts_params;
};

// One launch of candidates of one arity, each candidate's values concatenated in order.
struct DescriptorBatch {
  std::vector<uint32_t> kinds;
  std::vector<uint32_t> features;
  std::vector<uint32_t> ops;
  std::vector<uint32_t> interactions;
  std::vector<int32_t> ts_params;  // four per candidate
  uint32_t arity = 0;
  uint64_t count = 0;
};

// Validates the candidates, groups them by arity (ascending), orders each group cache-aware
// and cuts it into batches of `batch_size`.
std::expected<std::vector<DescriptorBatch>, UsageError> descriptor_batches(
    const CandidateLists& candidates, uint64_t batch_size);

}  // namespace korvex::legacy
