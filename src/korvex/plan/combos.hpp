#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "korvex/types/errors.hpp"
#include "korvex/types/records.hpp"

namespace korvex {

using u128 = unsigned __int128;

// Feature indices, `arity` words per combination, chunk after chunk. Shared immutably by
// a plan and every launch made from it.
using DescriptorStorage = std::shared_ptr<const std::vector<uint32_t>>;
using FeatureOrder = std::shared_ptr<const std::vector<uint32_t>>;

// Every entry below n_features and no entry twice; the first offending entry decides.
std::expected<void, OrchestratorError> validate_feature_order(std::span<const uint32_t> order,
                                                              uint32_t n_features);

// C(n, k) in 128 bits; a product that overflows saturates before its division, so an
// overflowing count comes out very large rather than exact.
u128 binomial_saturating_u128(uint64_t n, uint64_t k) noexcept;

// The pools combinations are drawn from: the unary order for arity 1, the higher order
// for arities 2 and up. Equal orders share one array.
class CombinationDescriptorSource {
 public:
  CombinationDescriptorSource(std::vector<uint32_t> unary, std::vector<uint32_t> higher);

  std::expected<void, OrchestratorError> validate(uint32_t n_features) const;

  const std::vector<uint32_t>& pool(uint32_t arity) const noexcept {
    return arity == 1 ? *unary_ : *higher_;
  }
  bool shares_orders() const noexcept { return unary_ == higher_; }

  // Writes the first combination_count k-subsets of each chunk's pool, in lexicographic
  // order of pool positions. A chunk whose arity is outside 1..=min(5, pool length) is
  // refused before anything is written.
  std::expected<DescriptorStorage, OrchestratorError> materialize(
      std::span<const KorvexArityChunk> chunks) const;

 private:
  FeatureOrder unary_;
  FeatureOrder higher_;
};

// Refuses max_comb_size above 5, then emits one chunk per arity 1..=min(max_comb_size, n_features)
// that has a combination (arity 1 only when include_unary), each capped at max_combinations_per_k,
// in increasing arity, with shape_hint_index = chunk_id and contiguous row and descriptor ranges.
std::expected<std::vector<KorvexArityChunk>, OrchestratorError> enumerate_continuous_chunks(
    const CombinationDescriptorSource& source, uint32_t max_comb_size, uint32_t n_features,
    uint64_t max_combinations_per_k, bool include_unary);

}  // namespace korvex
