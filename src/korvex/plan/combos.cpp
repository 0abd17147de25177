/*
 * Checks the feature orders, sizes one chunk per arity and writes the descriptor words those
 * chunks point at. enumerate_continuous_chunks reads only the pool lengths of a
 * CombinationDescriptorSource to give each chunk its count, row start and descriptor offset.
 * materialize then walks the same pools over the same chunk list and appends each chunk's
 * k-subsets in lexicographic order of positions, so the words land at the offsets the chunks
 * declared. The two pools are immutable shared arrays, and equal orders become one array.
 */
#include "korvex/plan/combos.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <limits>
#include <utility>

#include "korvex/types/result.hpp"
#include "korvex/types/saturating.hpp"

namespace korvex {

std::expected<void, OrchestratorError> validate_feature_order(std::span<const uint32_t> order,
                                                              uint32_t n_features) {
  // One flag per feature index catches duplicates. An empty order passes, and with n_features 0
  // any entry is refused as unknown.
  std::vector<bool> seen(n_features, false);
  for (uint32_t feature : order) {
    if (feature >= n_features) {
      return std::unexpected(OrchestratorError::invalid_plan(
          "continuous feature order references an unknown feature"));
    }
    if (seen[feature]) {
      return std::unexpected(
          OrchestratorError::invalid_plan("continuous feature order contains a duplicate feature"));
    }
    seen[feature] = true;
  }
  return {};
}

u128 binomial_saturating_u128(uint64_t n, uint64_t k) noexcept {
  if (n < k) return 0;
  if (n == k) return 1;
  // C(n, k) equals C(n, n-k), so the loop runs min(k, n-k) times. Multiplying before dividing
  // keeps each step exact, because c times (n-m+i) is divisible by i. Example n=5, k=3: m=2,
  // c=1*4/1=4, then 4*5/2=10.
  const uint64_t m = std::min(k, n - k);
  u128 c = 1;
  for (uint64_t i = 1; i <= m; ++i) {
    u128 product = 0;
    if (__builtin_mul_overflow(c, u128{n - m + i}, &product)) {
      product = std::numeric_limits<u128>::max();
    }
    c = product / i;
  }
  return c;
}

CombinationDescriptorSource::CombinationDescriptorSource(std::vector<uint32_t> unary,
                                                         std::vector<uint32_t> higher) {
  // Equality is tested before the moves. shares_orders() compares pointers, so validate checks a
  // shared order only once.
  const bool same = unary == higher;
  unary_ = std::make_shared<const std::vector<uint32_t>>(std::move(unary));
  higher_ = same ? unary_ : std::make_shared<const std::vector<uint32_t>>(std::move(higher));
}

std::expected<void, OrchestratorError> CombinationDescriptorSource::validate(
    uint32_t n_features) const {
  KORVEX_TRY(validate_feature_order(*unary_, n_features));
  if (!shares_orders()) KORVEX_TRY(validate_feature_order(*higher_, n_features));
  return {};
}

std::expected<DescriptorStorage, OrchestratorError> CombinationDescriptorSource::materialize(
    std::span<const KorvexArityChunk> chunks) const {
  uint64_t total_words = 0;
  for (const auto& chunk : chunks) {
    // The successor rule keeps one position per element in a fixed array.
    if (chunk.arity == 0 || chunk.arity > kMaxArity || chunk.arity > pool(chunk.arity).size()) {
      return std::unexpected(
          OrchestratorError::invalid_plan("continuous chunk arity cannot be enumerated"));
    }
    // Saturating arithmetic here only sizes the reservation below.
    total_words =
        saturating_add(total_words, saturating_mul(uint64_t{chunk.arity}, chunk.combination_count));
  }
  auto words = std::make_shared<std::vector<uint32_t>>();
  words->reserve(total_words);
  for (const auto& chunk : chunks) {
    const auto& order = pool(chunk.arity);
    const uint64_t k = chunk.arity;
    const uint64_t length = order.size();
    std::array<uint64_t, kMaxArity> positions{};
    // Start at the first subset, positions 0..k-1.
    for (uint64_t i = 0; i < k; ++i) positions[i] = i;
    for (uint64_t c = 0; c < chunk.combination_count; ++c) {
      for (uint64_t i = 0; i < k; ++i) words->push_back(order[positions[i]]);
      // Successor: bump the rightmost position below its maximum, reset those after it.
      uint64_t i = k;
      while (i > 0 && positions[i - 1] == length - k + (i - 1)) --i;
      // No subset follows the pool's last one, so this chunk's enumeration stops.
      if (i == 0) break;
      // Example with a pool of 4 and k=2: from {0,3} the last position is at its maximum 3, so i
      // drops to 1. positions[0]=0 is below 2 and becomes 1, and the reset gives {1,2}.
      ++positions[i - 1];
      for (uint64_t j = i; j < k; ++j) positions[j] = positions[j - 1] + 1;
    }
  }
  assert(words->size() == total_words);
  return words;
}

std::expected<std::vector<KorvexArityChunk>, OrchestratorError> enumerate_continuous_chunks(
    const CombinationDescriptorSource& source, uint32_t max_comb_size, uint32_t n_features,
    uint64_t max_combinations_per_k, bool include_unary) {
  if (max_comb_size > kMaxArity) {
    return std::unexpected(OrchestratorError::invalid_plan("continuous plan max arity exceeds 5"));
  }
  // Arities above the feature count have no subsets, so the loop stops at the smaller bound.
  const uint32_t top_arity = std::min(max_comb_size, n_features);
  std::vector<KorvexArityChunk> chunks;
  uint64_t rows = 0;
  uint64_t words = 0;
  for (uint32_t arity = include_unary ? 1 : 2; arity <= top_arity; ++arity) {
    // Arity 1 counts from the unary pool and higher arities from the higher pool, so an empty
    // higher order gives C(0, k) = 0 and no higher chunks.
    const u128 available = binomial_saturating_u128(source.pool(arity).size(), arity);
    // The count is clamped first to 64 bits, then to the per-arity cap. materialize later writes
    // the first count subsets of the pool.
    const uint64_t count = static_cast<uint64_t>(std::min<u128>(
        std::min<u128>(available, std::numeric_limits<uint64_t>::max()), max_combinations_per_k));
    // A pool shorter than the arity gives no chunk, so chunk ids stay dense.
    if (count == 0) continue;
    uint64_t chunk_words = 0;
    uint64_t next_words = 0;
    if (__builtin_mul_overflow(uint64_t{arity}, count, &chunk_words) ||
        __builtin_add_overflow(words, chunk_words, &next_words)) {
      return std::unexpected(
          OrchestratorError::invalid_plan("continuous descriptor count overflows"));
    }
    uint64_t next_rows = 0;
    if (__builtin_add_overflow(rows, count, &next_rows)) {
      return std::unexpected(
          OrchestratorError::invalid_plan("continuous candidate count overflows"));
    }
    // Chunk id, shape hint index and list position coincide, which CompiledPlan::validate requires
    // of chunk_id.
    const auto id = static_cast<uint32_t>(chunks.size());
    chunks.push_back(KorvexArityChunk{.arity = arity,
                                      .kind = kChunkKindContinuous,
                                      .reserved0 = 0,
                                      .shape_hint_index = id,
                                      .output_row_start = rows,
                                      .combination_count = count,
                                      .chunk_id = id,
                                      .reserved1 = 0,
                                      .descriptor_offset = words,
                                      .descriptor_count = count});
    rows = next_rows;
    words = next_words;
  }
  // Reached when every arity was skipped, e.g. include_unary false with one feature, so the loop
  // starts at 2 above top_arity 1.
  if (chunks.empty()) {
    return std::unexpected(OrchestratorError::invalid_plan("continuous plan generated no chunks"));
  }
  return chunks;
}

}  // namespace korvex
