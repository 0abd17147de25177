/*
 * Builds a CompiledPlan from its parts and checks it, copies the ranking and permutation blocks in
 * and out of a launch protocol, and walks a plan's descriptors in bounded batches.
 * from_descriptor_storage moves each array into shared immutable storage and points the embedded
 * protocol at those arrays, so the protocol stays usable while the plan or a copy holds them.
 * validate re-derives the layout the chunk enumeration produces: contiguous row and descriptor
 * ranges, dense chunk ids, in-range features and an exact max arity. Batch iteration copies
 * windows out of the shared descriptor array and relies on those ranges, so
 * descriptor_batches_validated validates first.
 */
#include "korvex/plan/compiled_plan.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <set>
#include <utility>

#include "korvex/types/result.hpp"
#include "korvex/types/saturating.hpp"
#include "korvex/types/vocabulary.hpp"

namespace korvex {

namespace {

std::unexpected<OrchestratorError> invalid(std::string_view message) {
  return std::unexpected(OrchestratorError::invalid_plan(message));
}

// Counts carried in 32-bit protocol fields must fit this bound.
constexpr uint32_t kAbiCountLimit = std::numeric_limits<uint32_t>::max();

}  // namespace

RankingBlock ranking_block(const KorvexLaunchProtocol& protocol) noexcept {
  RankingBlock block;
  // Copies the whole span from rank_top_k up to permutation_count, reserved bytes included. The
  // header's static_asserts tie the block size to that span.
  std::memcpy(&block, &protocol.rank_top_k, sizeof block);
  return block;
}

PermutationBlock permutation_block(const KorvexLaunchProtocol& protocol) noexcept {
  PermutationBlock block;
  // Likewise for the span from permutation_count up to descriptor_generation.
  std::memcpy(&block, &protocol.permutation_count, sizeof block);
  return block;
}

void write_ranking_block(KorvexLaunchProtocol& protocol, const RankingBlock& block) noexcept {
  // The block's reserved bytes overwrite the protocol's as well.
  std::memcpy(&protocol.rank_top_k, &block, sizeof block);
}

void write_permutation_block(KorvexLaunchProtocol& protocol,
                             const PermutationBlock& block) noexcept {
  std::memcpy(&protocol.permutation_count, &block, sizeof block);
}

std::optional<DescriptorBatch> DescriptorBatchIter::next() {
  // Skips chunks already handed out in full, and any chunk with no combinations, resetting the
  // per-chunk cursor.
  while (chunk_index_ < chunks_->size() &&
         handed_out_ >= (*chunks_)[chunk_index_].combination_count) {
    ++chunk_index_;
    handed_out_ = 0;
  }
  if (chunk_index_ >= chunks_->size()) return std::nullopt;
  const KorvexArityChunk& chunk = (*chunks_)[chunk_index_];
  // A batch holds whole combinations only. With the default limit of 1,048,576 words and arity 3
  // it holds 349,525 combinations (1,048,575 words). At least one is taken even if the limit is
  // below the arity, a case create refuses.
  const uint64_t per_batch = std::max<uint64_t>(1, word_limit_ / chunk.arity);
  const uint64_t count = std::min(per_batch, chunk.combination_count - handed_out_);
  // Earlier batches of this chunk used arity words per combination before the cursor. No bounds
  // check follows, so the chunk's range must lie inside the descriptor array.
  const uint64_t first_word = chunk.descriptor_offset + handed_out_ * chunk.arity;
  const auto begin = descriptors_->begin() + static_cast<std::ptrdiff_t>(first_word);
  // The candidate id is the output row of the batch's first combination.
  DescriptorBatch batch{.chunk = chunk,
                        .first_candidate_id = chunk.output_row_start + handed_out_,
                        .combination_count = count,
                        .words = std::vector<uint32_t>(
                            begin, begin + static_cast<std::ptrdiff_t>(count * chunk.arity))};
  handed_out_ += count;
  return batch;
}

std::expected<DescriptorBatchSource, OrchestratorError> DescriptorBatchSource::create(
    DescriptorStorage descriptors, std::shared_ptr<const std::vector<KorvexArityChunk>> chunks,
    uint64_t word_limit) {
  for (const auto& chunk : *chunks) {
    // Below the arity, a batch could hold no whole combination.
    if (chunk.arity > word_limit) {
      return invalid("descriptor batch word limit is smaller than plan arity");
    }
  }
  return DescriptorBatchSource(std::move(descriptors), std::move(chunks), word_limit);
}

CompiledPlan CompiledPlan::from_parts(
    uint32_t backend_kind, uint64_t n_samples, uint32_t n_features, uint32_t max_arity,
    std::vector<uint32_t> descriptors, std::vector<uint32_t> metric_ids,
    std::vector<KorvexArityChunk> chunks, std::vector<KorvexShapeHint> shape_hints,
    const RankingBlock& ranking, const PermutationBlock& permutation) {
  return from_descriptor_storage(
      backend_kind, n_samples, n_features, max_arity,
      std::make_shared<const std::vector<uint32_t>>(std::move(descriptors)), std::move(metric_ids),
      std::move(chunks), std::move(shape_hints), ranking, permutation);
}

CompiledPlan CompiledPlan::from_descriptor_storage(
    uint32_t backend_kind, uint64_t n_samples, uint32_t n_features, uint32_t max_arity,
    DescriptorStorage descriptors, std::vector<uint32_t> metric_ids,
    std::vector<KorvexArityChunk> chunks, std::vector<KorvexShapeHint> shape_hints,
    const RankingBlock& ranking, const PermutationBlock& permutation) {
  CompiledPlan plan;
  // Taken by shared pointer, so plans built over one materialized storage share its words.
  plan.descriptors_ = std::move(descriptors);
  plan.metric_ids_ = std::make_shared<const std::vector<uint32_t>>(std::move(metric_ids));
  plan.chunks_ = std::make_shared<const std::vector<KorvexArityChunk>>(std::move(chunks));
  plan.shape_hints_ = std::make_shared<const std::vector<KorvexShapeHint>>(std::move(shape_hints));

  // family_count is the number of distinct chunk kinds, and validate accepts only 1.
  std::set<uint32_t> kinds;
  for (const auto& chunk : *plan.chunks_) kinds.insert(chunk.kind);

  KorvexLaunchProtocol& p = plan.protocol_;
  p.abi_version = kAbiVersion10;
  p.backend_kind = backend_kind;
  p.max_arity = max_arity;
  p.n_samples = n_samples;
  p.n_features = n_features;
  p.family_count = static_cast<uint32_t>(kinds.size());
  // These pointers reach into the shared arrays just stored and stay valid while this plan or any
  // copy keeps them alive.
  p.combo_indices = plan.descriptors_->data();
  p.combo_index_count = plan.descriptors_->size();
  p.metric_ids = plan.metric_ids_->data();
  p.metric_count = plan.metric_ids_->size();
  p.chunks = plan.chunks_->data();
  p.chunk_count = static_cast<uint32_t>(plan.chunks_->size());
  p.shape_hints = plan.shape_hints_->data();
  p.shape_hint_count = static_cast<uint32_t>(plan.shape_hints_->size());
  // The blocks fill the ranking and permutation bytes. flags and descriptor_generation keep the
  // zero from value-initialisation.
  write_ranking_block(p, ranking);
  write_permutation_block(p, permutation);
  return plan;
}

uint64_t CompiledPlan::total_candidates() const noexcept {
  uint64_t total = 0;
  // Saturates at the 64-bit maximum instead of wrapping, so an oversized plan reads as full rather
  // than small.
  for (const auto& chunk : *chunks_) total = saturating_add(total, chunk.combination_count);
  return total;
}

std::expected<void, OrchestratorError> CompiledPlan::validate() const {
  const KorvexLaunchProtocol& p = protocol_;
  // Protocol fields are checked first, then metrics, chunk-list sizes, ranking and each chunk, and
  // the first failure is returned.
  if (p.abi_version != kAbiVersion10) return invalid("ABI version mismatch");
  if (!backend_kind_from_code(p.backend_kind)) return invalid("unknown backend kind");
  if (p.n_samples == 0) return invalid("plan has no samples");
  if (p.n_features == 0) return invalid("plan has no features");
  if (p.max_arity == 0) return invalid("plan max arity is zero");
  if (p.max_arity > p.n_features) return invalid("plan max arity exceeds feature count");

  const auto& metrics = *metric_ids_;
  if (metrics.empty()) return invalid("plan has no metrics");
  if (metrics.size() > kAbiCountLimit) return invalid("plan has too many metrics for the ABI");
  for (uint32_t id : metrics) {
    // Metric ids are 1-based, 1 through kMetricCount.
    if (id < 1 || id > kMetricCount) return invalid("plan contains an unknown metric");
  }

  const auto& chunks = *chunks_;
  const auto& hints = *shape_hints_;
  if (chunks.empty()) return invalid("plan has no chunks");
  if (hints.empty()) return invalid("plan has no shape hints");
  if (chunks.size() > kAbiCountLimit) return invalid("plan has too many chunks for the ABI");
  if (hints.size() > kAbiCountLimit) return invalid("plan has too many shape hints for the ABI");
  if (p.family_count != 1) return invalid("continuous plan must declare exactly one family");

  // Ranking fields are checked only for a ranked plan, rank_top_k nonzero, so an unranked plan may
  // carry any rank metric id.
  if (p.rank_top_k != 0) {
    if (std::find(metrics.begin(), metrics.end(), p.rank_metric_id) == metrics.end()) {
      return invalid("rank primary metric is not in the plan metric set");
    }
    if (p.rank_include_ties != 0) {
      // Reported as unsupported rather than as an invalid plan.
      return std::unexpected(OrchestratorError::unsupported("rank.include_ties is unsupported"));
    }
  }

  const auto& words = *descriptors_;
  // Metal plans additionally cap MI bins at 48.
  const bool metal = p.backend_kind == static_cast<uint32_t>(BackendKind::Metal);
  uint64_t row_total = 0;
  uint64_t word_total = 0;
  uint32_t largest_arity = 0;
  for (size_t position = 0; position < chunks.size(); ++position) {
    const KorvexArityChunk& chunk = chunks[position];
    if (chunk.arity == 0) return invalid("chunk arity is zero");
    if (chunk.arity > p.max_arity) return invalid("chunk arity exceeds plan max arity");
    if (chunk.kind != kChunkKindContinuous) {
      return invalid("compiled scoring chunks must be continuous");
    }
    if (chunk.combination_count == 0) return invalid("chunk has no combinations");
    if (chunk.descriptor_count != chunk.combination_count) {
      return invalid("chunk descriptor count does not match combination count");
    }
    // Running totals require each chunk to start where the previous one ended, in output rows and
    // in descriptor words.
    if (chunk.output_row_start != row_total) {
      return invalid("chunk output row range is not contiguous");
    }
    if (chunk.descriptor_offset != word_total) {
      return invalid("chunk descriptor range is not contiguous");
    }
    if (chunk.chunk_id != position) return invalid("chunk id does not match chunk order");
    if (chunk.shape_hint_index >= hints.size()) {
      return invalid("chunk shape hint index is out of range");
    }
    const uint32_t bins = hints[chunk.shape_hint_index].mi_bins;
    if (!is_allowed_mi_bins(bins) || (metal && bins > 48)) {
      return invalid("chunk has an unsupported MI shape hint");
    }
    // Example: arity 2 with 10 combinations at offset 30 ends at word 50, which must not exceed
    // the buffer length.
    uint64_t chunk_words = 0;
    uint64_t end = 0;
    if (__builtin_mul_overflow(uint64_t{chunk.arity}, chunk.combination_count, &chunk_words) ||
        __builtin_add_overflow(chunk_words, chunk.descriptor_offset, &end)) {
      return invalid("chunk descriptor range overflows");
    }
    if (end > words.size()) return invalid("chunk exceeds combo index buffer");
    // Every word of the range is scanned, so validation takes time linear in the descriptor count.
    for (uint64_t w = chunk.descriptor_offset; w < end; ++w) {
      if (words[w] >= p.n_features) return invalid("chunk references a feature outside the matrix");
    }
    if (__builtin_add_overflow(row_total, chunk.combination_count, &row_total)) {
      return invalid("chunk output row range overflows");
    }
    word_total = end;
    largest_arity = std::max(largest_arity, chunk.arity);
  }
  // Some chunk must reach max_arity, not merely stay below it.
  if (largest_arity != p.max_arity) return invalid("plan max arity does not match its chunks");
  // Trailing words that no chunk covers are refused, so the chunks tile the buffer exactly.
  if (word_total != words.size()) {
    return invalid("combo index buffer contains unplanned descriptors");
  }
  return {};
}

std::expected<DescriptorBatchSource, OrchestratorError> CompiledPlan::descriptor_batch_source()
    const {
  // Shares the plan's arrays, and the fixed word limit bounds each batch.
  return DescriptorBatchSource::create(descriptors_, chunks_, kDescriptorBatchWordLimit);
}

std::expected<DescriptorBatchIter, OrchestratorError> CompiledPlan::descriptor_batches_validated()
    const {
  // Validation comes first because the iterator reads descriptor ranges without checks of its own.
  KORVEX_TRY(validate());
  KORVEX_ASSIGN_OR_RETURN(auto source, descriptor_batch_source());
  return source.batches();
}

}  // namespace korvex
