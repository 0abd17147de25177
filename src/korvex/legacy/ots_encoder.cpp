#include "korvex/legacy/ots_encoder.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>

#include "korvex/legacy/xoshiro.hpp"

namespace korvex::legacy {
namespace {

// Rows per task of the row-parallel loops.
constexpr size_t kRowGrain = 16384;

// A row's dense category id beside its target, so the shuffled walk reads one place per row.
struct Row {
  uint32_t id;
  float target;
};

// A row carried through the shuffle with its input position, so the walk in shuffled order
// reads sequentially and only the output is written out of order.
template <typename Index>
struct PlacedRow {
  uint32_t id;
  float target;
  Index position;
};

struct Scratch {
  std::vector<PlacedRow<uint32_t>> rows32;
  std::vector<PlacedRow<uint64_t>> rows64;
  std::vector<float> sums;
  std::vector<uint32_t> counts;
};

template <typename Index>
void encode_shuffled(std::vector<PlacedRow<Index>>& placed, std::span<const Row> rows,
                     Scratch& scratch, float prior_mass, float prior_weight, uint64_t seed,
                     std::span<float> out) {
  placed.resize(rows.size());
  for (size_t r = 0; r < rows.size(); ++r) {
    placed[r] = PlacedRow<Index>{rows[r].id, rows[r].target, static_cast<Index>(r)};
  }
  Xoshiro256pp rng(seed);
  shuffle(std::span<PlacedRow<Index>>(placed), rng);
  constexpr size_t kAhead = 32;  // outputs are written out of order: request them early
  for (size_t k = 0; k < placed.size(); ++k) {
    if (k + kAhead < placed.size()) __builtin_prefetch(&out[placed[k + kAhead].position], 1);
    const PlacedRow<Index>& row = placed[k];
    out[row.position] = (scratch.sums[row.id] + prior_mass) /
                        (static_cast<float>(scratch.counts[row.id]) + prior_weight);
    scratch.sums[row.id] += row.target;
    ++scratch.counts[row.id];
  }
}

// One permutation's encoding, written at each row's own position.
void encode_permutation(std::span<const Row> rows, size_t n_ids, float prior_mass,
                        float prior_weight, uint64_t seed, Scratch& scratch, std::span<float> out) {
  scratch.sums.assign(n_ids, 0.0f);
  scratch.counts.assign(n_ids, 0);
  if (rows.size() <= UINT32_MAX) {
    encode_shuffled(scratch.rows32, rows, scratch, prior_mass, prior_weight, seed, out);
  } else {
    encode_shuffled(scratch.rows64, rows, scratch, prior_mass, prior_weight, seed, out);
  }
}

// Each row's category as a dense id numbered in first-seen order by `index`, beside its target.
// Small ids go through a direct table first, one cached load per row instead of a probe.
std::vector<Row> numbered_rows(std::span<const uint32_t> categories, std::span<const float> targets,
                               DenseIndex<uint32_t>& index) {
  const size_t n = categories.size();
  std::vector<Row> rows(n);
  const uint64_t largest = n == 0 ? 0 : *std::max_element(categories.begin(), categories.end());
  if (largest < 2 * uint64_t{n} + 4096) {
    constexpr uint32_t kUnseen = UINT32_MAX;  // above every id of at most 2^32 - 1 keys
    std::vector<uint32_t> direct(largest + 1, kUnseen);
    for (size_t r = 0; r < n; ++r) {
      uint32_t& id = direct[categories[r]];
      if (id == kUnseen) id = index.id_of(categories[r]);
      rows[r] = Row{id, targets[r]};
    }
    return rows;
  }
  for (size_t r = 0; r < n; ++r) rows[r] = Row{index.id_of(categories[r]), targets[r]};
  return rows;
}

}  // namespace

OtsEncoder::OtsEncoder(OtsSettings settings) : settings_(settings) {
  settings_.n_permutations = std::max<uint64_t>(settings_.n_permutations, 1);
}

std::optional<std::vector<float>> OtsEncoder::fit_transform(
    std::span<const uint32_t> categories, std::span<const float> targets,
    const std::function<bool()>& interrupted) {
  const size_t n = categories.size();
  DenseIndex<uint32_t> index;
  const std::vector<Row> rows = numbered_rows(categories, targets, index);
  std::vector<float> sums(index.size(), 0.0f);
  std::vector<uint32_t> counts(index.size(), 0);
  for (const Row& row : rows) {
    sums[row.id] += row.target;
    ++counts[row.id];
  }

  const float prior_mass = settings_.prior * settings_.prior_weight;
  const uint64_t m = settings_.n_permutations;
  // One permutation per worker and round: the buffers stay bounded at any permutation count,
  // and the sum below keeps permutation order whatever the round size.
  const uint64_t per_round = std::min<uint64_t>(
      m, static_cast<uint64_t>(std::max(1, tbb::this_task_arena::max_concurrency())));
  std::vector<std::vector<float>> encodings(per_round);
  std::vector<float> result(m == 1 ? 0 : n, 0.0f);
  tbb::enumerable_thread_specific<Scratch> scratch;
  for (uint64_t first = 0, count = 0; first < m; first += count) {
    if (interrupted && interrupted()) return std::nullopt;
    count = std::min(per_round, m - first);
    tbb::parallel_for(
        tbb::blocked_range<uint64_t>(0, count, 1),
        [&](const tbb::blocked_range<uint64_t>& range) {
          Scratch& local = scratch.local();
          for (uint64_t k = range.begin(); k != range.end(); ++k) {
            encodings[k].resize(n);
            encode_permutation(rows, index.size(), prior_mass, settings_.prior_weight,
                               settings_.seed + (first + k) * kGoldenGamma, local, encodings[k]);
          }
        },
        tbb::simple_partitioner());
    if (m == 1) {
      result = std::move(encodings[0]);
      break;
    }
    // Each row sums in permutation order, whichever worker finished first; the last round
    // also scales.
    const bool last = first + count == m;
    const float scale = 1.0f / static_cast<float>(m);
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n, kRowGrain),
                      [&](const tbb::blocked_range<size_t>& rows) {
                        for (uint64_t k = 0; k < count; ++k) {
                          for (size_t r = rows.begin(); r != rows.end(); ++r) {
                            result[r] += encodings[k][r];
                          }
                        }
                        if (!last) return;
                        for (size_t r = rows.begin(); r != rows.end(); ++r) result[r] *= scale;
                      });
  }

  index_ = std::move(index);
  sums_ = std::move(sums);
  counts_ = std::move(counts);
  return result;
}

std::vector<float> OtsEncoder::transform(std::span<const uint32_t> categories) const {
  const float prior_mass = settings_.prior * settings_.prior_weight;
  std::vector<float> out(categories.size());
  tbb::parallel_for(tbb::blocked_range<size_t>(0, categories.size(), kRowGrain),
                    [&](const tbb::blocked_range<size_t>& range) {
                      for (size_t i = range.begin(); i != range.end(); ++i) {
                        const auto id = index_.find(categories[i]);
                        out[i] =
                            id ? (prior_mass + sums_[*id]) /
                                     (static_cast<float>(counts_[*id]) + settings_.prior_weight)
                               : settings_.prior;
                      }
                    });
  return out;
}

}  // namespace korvex::legacy
