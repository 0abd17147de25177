#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "korvex/plan/combos.hpp"
#include "korvex/types/errors.hpp"
#include "korvex/types/records.hpp"

namespace korvex {

// Protocol bytes 96..144: what a launch asks to be ranked.
struct RankingBlock {
  uint32_t rank_top_k;
  uint32_t rank_metric_id;
  uint32_t rank_descending;
  uint32_t rank_include_ties;
  uint8_t reserved[32];
};

// Protocol bytes 144..216: permutations a GPU payload runs alongside the launch.
struct PermutationBlock {
  uint32_t permutation_count;
  uint8_t reserved0[12];
  uint64_t permutation_seed;
  uint8_t reserved1[48];
};

static_assert(sizeof(RankingBlock) == offsetof(KorvexLaunchProtocol, permutation_count) -
                                          offsetof(KorvexLaunchProtocol, rank_top_k));
static_assert(sizeof(PermutationBlock) == offsetof(KorvexLaunchProtocol, descriptor_generation) -
                                              offsetof(KorvexLaunchProtocol, permutation_count));

RankingBlock ranking_block(const KorvexLaunchProtocol& protocol) noexcept;
PermutationBlock permutation_block(const KorvexLaunchProtocol& protocol) noexcept;
void write_ranking_block(KorvexLaunchProtocol& protocol, const RankingBlock& block) noexcept;
void write_permutation_block(KorvexLaunchProtocol& protocol,
                             const PermutationBlock& block) noexcept;

// Largest batch a consumer walking a plan's descriptors holds at once (4 MiB of words).
inline constexpr uint64_t kDescriptorBatchWordLimit = 1'048'576;

// A run of consecutive combinations of one chunk, with a copy of the chunk's header.
struct DescriptorBatch {
  KorvexArityChunk chunk;
  uint64_t first_candidate_id;
  uint64_t combination_count;
  std::vector<uint32_t> words;
};

class DescriptorBatchIter {
 public:
  DescriptorBatchIter(DescriptorStorage descriptors,
                      std::shared_ptr<const std::vector<KorvexArityChunk>> chunks,
                      uint64_t word_limit) noexcept
      : descriptors_(std::move(descriptors)), chunks_(std::move(chunks)), word_limit_(word_limit) {}

  // The next batch; never spans two chunks. Empty after the last combination.
  std::optional<DescriptorBatch> next();

 private:
  DescriptorStorage descriptors_;
  std::shared_ptr<const std::vector<KorvexArityChunk>> chunks_;
  uint64_t word_limit_;
  size_t chunk_index_ = 0;
  uint64_t handed_out_ = 0;
};

class DescriptorBatchSource {
 public:
  // Fails when a chunk's arity exceeds the word limit (a batch could not hold one combination).
  static std::expected<DescriptorBatchSource, OrchestratorError> create(
      DescriptorStorage descriptors, std::shared_ptr<const std::vector<KorvexArityChunk>> chunks,
      uint64_t word_limit);

  DescriptorBatchIter batches() const { return {descriptors_, chunks_, word_limit_}; }

 private:
  DescriptorBatchSource(DescriptorStorage descriptors,
                        std::shared_ptr<const std::vector<KorvexArityChunk>> chunks,
                        uint64_t word_limit) noexcept
      : descriptors_(std::move(descriptors)), chunks_(std::move(chunks)), word_limit_(word_limit) {}

  DescriptorStorage descriptors_;
  std::shared_ptr<const std::vector<KorvexArityChunk>> chunks_;
  uint64_t word_limit_;
};

// A plan with materialised descriptors and the launch protocol that describes it. Its
// arrays are shared and immutable, so copies of the plan and of its protocol stay valid
// while any copy lives.
class CompiledPlan {
 public:
  static CompiledPlan from_parts(uint32_t backend_kind, uint64_t n_samples, uint32_t n_features,
                                 uint32_t max_arity, std::vector<uint32_t> descriptors,
                                 std::vector<uint32_t> metric_ids,
                                 std::vector<KorvexArityChunk> chunks,
                                 std::vector<KorvexShapeHint> shape_hints,
                                 const RankingBlock& ranking, const PermutationBlock& permutation);
  static CompiledPlan from_descriptor_storage(
      uint32_t backend_kind, uint64_t n_samples, uint32_t n_features, uint32_t max_arity,
      DescriptorStorage descriptors, std::vector<uint32_t> metric_ids,
      std::vector<KorvexArityChunk> chunks, std::vector<KorvexShapeHint> shape_hints,
      const RankingBlock& ranking, const PermutationBlock& permutation);

  // Checks the protocol and every chunk in a fixed order; the first failure wins.
  std::expected<void, OrchestratorError> validate() const;

  // The embedded protocol: flags bit 2 clear, descriptor_generation 0.
  const KorvexLaunchProtocol& protocol() const noexcept { return protocol_; }
  void add_launch_flags(uint32_t flags) noexcept { protocol_.flags |= flags; }

  const DescriptorStorage& descriptor_storage() const noexcept { return descriptors_; }
  std::span<const uint32_t> descriptors() const noexcept { return *descriptors_; }
  std::span<const uint32_t> metric_ids() const noexcept { return *metric_ids_; }
  std::span<const KorvexArityChunk> chunks() const noexcept { return *chunks_; }
  std::span<const KorvexShapeHint> shape_hints() const noexcept { return *shape_hints_; }
  // Sum of the chunks' combination counts, saturating.
  uint64_t total_candidates() const noexcept;

  std::expected<DescriptorBatchSource, OrchestratorError> descriptor_batch_source() const;
  // Validates the plan, then walks its descriptors in batches.
  std::expected<DescriptorBatchIter, OrchestratorError> descriptor_batches_validated() const;

 private:
  CompiledPlan() = default;

  DescriptorStorage descriptors_;
  std::shared_ptr<const std::vector<uint32_t>> metric_ids_;
  std::shared_ptr<const std::vector<KorvexArityChunk>> chunks_;
  std::shared_ptr<const std::vector<KorvexShapeHint>> shape_hints_;
  KorvexLaunchProtocol protocol_{};
};

}  // namespace korvex
