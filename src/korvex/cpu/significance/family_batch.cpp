#include "korvex/cpu/significance/family_batch.hpp"

#include <oneapi/tbb/enumerable_thread_specific.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <optional>
#include <vector>

#include "korvex/cpu/finite.hpp"
#include "korvex/cpu/grow.hpp"
#include "korvex/cpu/kernels.hpp"
#include "korvex/cpu/scoring.hpp"
#include "korvex/cpu/significance/parallel.hpp"
#include "korvex/cpu/significance/streams.hpp"
#include "korvex/cpu/simd/histogram.hpp"
#include "korvex/cpu/sort.hpp"

namespace korvex::cpu {

namespace {

using Error = OrchestratorError;

// Which metrics the lanes ask for.
struct Uses {
  explicit Uses(std::span<const MetricKernel> lanes, bool approximate) {
    for (MetricKernel lane : lanes) {
      pearson |= lane == MetricKernel::Pearson || lane == MetricKernel::R2;
      spearman |= lane == MetricKernel::Spearman;
      exact_mi |= lane == MetricKernel::MutualInfo && !approximate;
      approximate_mi |= lane == MetricKernel::MutualInfo && approximate;
    }
  }
  bool pearson = false;
  bool spearman = false;
  bool exact_mi = false;
  bool approximate_mi = false;
};

// One side of Pearson as the entry point for T values and Acc moments computes it (a
// constant-axis shortcut, or the two passes on the dispatched vector path or the scalar one):
// whether the side is constant, its mean and centred sum of squares, and its centred values.
// Each first-pass total and each sum of squares depends on its own side alone, so a side is
// prepared once and paired with many others; only the cross term is summed per pair.
template <typename T, typename Acc>
struct PearsonSide {
  bool constant = true;
  bool vector = false;  // the dispatched vector path, else the scalar definition
  Acc mean = 0;
  Acc squares = 0;

  // Writes the centred values to `centred` (grown to the values' length).
  static PearsonSide of(std::span<const T> values, std::vector<Acc>& centred) {
    PearsonSide side;
    const size_t n = values.size();
    side.constant =
        std::all_of(values.begin(), values.end(), [&](T v) { return v == values.front(); });
    if (side.constant) return side;
    simd::PearsonMoments<Acc> m{n, 0, 0, 0, 0, 0};
    if (const auto total = simd::first_pass_total<T, Acc>(values, simd::active_simd_level())) {
      side.vector = true;
      m.mean_x = m.mean_y = *total / static_cast<Acc>(n);
      m = simd::after_first_pass<T, Acc>(values, values, m);
    } else {
      m = simd::moments_scalar<T, Acc>(values.data(), values.data(), n);
    }
    side.mean = m.mean_x;
    side.squares = m.sxx;
    grow(centred, n);
    for (size_t i = 0; i < n; ++i) centred[i] = static_cast<Acc>(values[i]) - side.mean;
    return side;
  }
};

// pearson<T, Acc>(x, y) for finite, equally long, non-empty slices from their prepared sides.
template <typename T, typename Acc>
Acc paired_pearson(const PearsonSide<T, Acc>& px, std::span<const Acc> dx,
                   const PearsonSide<T, Acc>& py, std::span<const Acc> dy) {
  if (px.constant || py.constant) return 0;
  const Acc sxy = simd::centred_cross(dx.first(dy.size()), dy, px.vector);
  return pearson_from_moments(
      simd::PearsonMoments<Acc>{dy.size(), px.mean, py.mean, px.squares, py.squares, sxy});
}

// Whether Spearman is summed exactly in integers over doubled ranks (see
// spearman_from_rank_sums) or as Pearson over average ranks.
template <typename Acc>
bool exact_rank_sums(size_t n) {
  return std::is_same_v<Acc, double> && n <= kExactRankSumLimit;
}

// Bin labels stay below the largest supported count, so a target's labels fit a byte and a
// member's joint-table row offsets (label * ky) sixteen bits: less to stream per permutation.
using Label = uint8_t;
using Offset = uint16_t;
static_assert(kSupportedMiBins.back() <= std::numeric_limits<Label>::max() + 1);
static_assert(kSupportedMiBins.back() * kSupportedMiBins.back() <=
              std::numeric_limits<Offset>::max() + 1);

template <typename To>
void narrow_into(std::span<const uint32_t> from, uint32_t scale, std::vector<To>& to) {
  to.resize(from.size());
  for (size_t i = 0; i < from.size(); ++i) to[i] = static_cast<To>(from[i] * scale);
}

// Centred doubled ranks c = 2 rank - (n - 1), |c| < n: in 16 bits while they fit, else in floats
// (exact below 2^24). Both sides centred, Σ cx cy is the cross sum of the rank sums (the
// target's centring drops out, as centred ranks sum to 0).
struct CentredRanks {
  static bool narrow_fits(size_t n) { return n <= size_t{1} << 15; }
  void resize(size_t n) {
    if (narrow_fits(n)) {
      narrow.resize(n);
    } else {
      wide.resize(n);
    }
  }
  void set(size_t i, int64_t c) {
    if (!narrow.empty()) {
      narrow[i] = static_cast<int16_t>(c);
    } else {
      wide[i] = static_cast<float>(c);
    }
  }
  std::vector<int16_t> narrow;
  std::vector<float> wide;
};

// Σ a[i] b[i], exactly. In 16 bits each product is below 2^30 and a pair of them below 2^31, so
// pairs are summed in 32-bit lanes and moved to 64 bits before a lane could overflow; floats are
// summed exactly in 64 bits.
int64_t rank_product_sum(const CentredRanks& a, const CentredRanks& b) {
  if (a.narrow.empty()) {
    return static_cast<int64_t>(simd::exact_product_sum(a.wide, b.wide));
  }
  using Shorts = short __attribute__((vector_size(16)));
  using Ints = int __attribute__((vector_size(16)));
  constexpr size_t kWidth = sizeof(Shorts) / sizeof(short);
  const size_t n = a.narrow.size();
  const int64_t top = static_cast<int64_t>(n) - 1;
  const int64_t pair_bound = std::max<int64_t>(1, 2 * top * top);
  const int64_t steps = std::max<int64_t>(1, std::numeric_limits<int32_t>::max() / pair_bound);
  int64_t total = 0;
  Ints lanes = {};
  int64_t taken = 0;
  const auto flush = [&] {
    for (size_t j = 0; j < sizeof(Ints) / sizeof(int); ++j) total += lanes[j];
    lanes = Ints{};
    taken = 0;
  };
  size_t i = 0;
  for (; i + kWidth <= n; i += kWidth) {
    Shorts x, y;
    std::memcpy(&x, a.narrow.data() + i, sizeof(x));
    std::memcpy(&y, b.narrow.data() + i, sizeof(y));
    lanes += __builtin_ia32_pmaddwd128(x, y);
    if (++taken == steps) flush();
  }
  flush();
  for (; i < n; ++i) total += int64_t{a.narrow[i]} * b.narrow[i];
  return total;
}

// What the target contributes to every permutation, unshuffled: ranks and bins depend on the
// values alone, so permutation k's are these shuffled with permutation k's stream.
template <typename T, typename Acc>
struct TargetSide {
  TargetSide(std::span<const T> target, const Uses& uses, SignificanceMiSettings mi)
      : n(target.size()) {
    SortBuffers<T, uint32_t> buffers;
    const auto sorted = sort_positions(target, buffers);
    std::vector<uint32_t> wide(n);
    if (uses.spearman) {
      if (exact_rank_sums<Acc>(n)) {
        rank_positions_twice<uint32_t>(sorted, std::span<uint32_t>(wide));
        centred_ranks.resize(n);
        for (size_t i = 0; i < n; ++i) {
          const int64_t c = static_cast<int64_t>(wide[i]) - static_cast<int64_t>(n - 1);
          centred_ranks.set(i, c);
          rank_square_sum += c * c;
        }
      } else {
        ranks.resize(n);
        rank_positions_twice<Acc>(sorted, std::span<Acc>(ranks), Acc{0.5});
      }
    }
    if (uses.exact_mi && n >= 2) {
      limit = exact_mi_bin_limit(n, mi.bins);
      label_count = adaptive_bin_indices(sorted, limit, std::span<uint32_t>(wide));
      narrow_into(std::span<const uint32_t>(wide), 1, labels);
    }
    if (uses.approximate_mi && n >= 2) {
      const auto [lo, hi] = std::minmax_element(target.begin(), target.end());
      if (*lo < *hi) {
        fixed_count = approximate_mi_bins(mi.bins);
        simd::fixed_bin_indices(target, *lo, static_cast<T>(fixed_count) / (*hi - *lo), fixed_count,
                                std::span<uint32_t>(wide));
        narrow_into(std::span<const uint32_t>(wide), 1, fixed);
      }
    }
  }

  size_t n;
  CentredRanks centred_ranks;  // exact rank sums
  int64_t rank_square_sum = 0;
  std::vector<Acc> ranks;  // average ranks otherwise
  uint32_t limit = 0;      // exact MI: the bin limit, the adaptive labels and their count
  std::vector<Label> labels;
  uint32_t label_count = 0;
  uint32_t fixed_count = 0;  // approximate MI: fixed bins, when the range is not empty
  std::vector<Label> fixed;
};

// One permutation's target side: the shared side's arrays gathered through the permutation.
template <typename T, typename Acc>
struct PermutedTarget {
  std::vector<T> values;
  PearsonSide<T, Acc> pearson;
  std::vector<Acc> centred;  // the values less their mean, for Pearson
  CentredRanks centred_doubled_ranks;
  PearsonSide<Acc, Acc> rank_pearson;
  std::vector<Acc> centred_ranks;  // average ranks less their mean, otherwise
  std::vector<Label> labels;
  std::vector<Label> fixed;

  void build(std::span<const T> target, const TargetSide<T, Acc>& side, const Uses& uses,
             uint64_t seed) {
    std::vector<uint32_t> order(side.n);
    std::iota(order.begin(), order.end(), 0u);
    shuffle_in_place(std::span<uint32_t>(order), seed);
    const auto gather = [&](const auto& from, auto& to) {
      to.resize(side.n);
      for (size_t i = 0; i < side.n; ++i) to[i] = from[order[i]];
    };
    gather(target, values);
    if (uses.pearson) pearson = PearsonSide<T, Acc>::of(values, centred);
    if (!side.centred_ranks.narrow.empty()) {
      gather(side.centred_ranks.narrow, centred_doubled_ranks.narrow);
    }
    if (!side.centred_ranks.wide.empty())
      gather(side.centred_ranks.wide, centred_doubled_ranks.wide);
    if (!side.ranks.empty()) {
      std::vector<Acc> ranks;
      gather(side.ranks, ranks);
      rank_pearson = PearsonSide<Acc, Acc>::of(ranks, centred_ranks);
    }
    if (!side.labels.empty()) gather(side.labels, labels);
    if (!side.fixed.empty()) gather(side.fixed, fixed);
  }
};

// The joint counts of cells offsets[i] + labels[i]. A table that fits the first-level cache
// several times over is counted in copies in turn and summed, so that increments of one cell
// (or of cells the processor cannot yet tell apart) do not wait on each other.
void count_cells(std::span<const Offset> offsets, std::span<const Label> labels,
                 std::span<uint64_t> joint, std::vector<uint32_t>& copies) {
  const size_t cells = joint.size();
  const size_t n = offsets.size();
  constexpr size_t kCopies = 8;
  if (cells > 1024) {
    std::fill(joint.begin(), joint.end(), 0);
    for (size_t i = 0; i < n; ++i) ++joint[offsets[i] + labels[i]];
    return;
  }
  copies.assign(kCopies * cells, 0);
  size_t i = 0;
  for (; i + kCopies <= n; i += kCopies) {
    for (size_t t = 0; t < kCopies; ++t) ++copies[t * cells + offsets[i + t] + labels[i + t]];
  }
  for (; i < n; ++i) ++copies[offsets[i] + labels[i]];
  for (size_t c = 0; c < cells; ++c) {
    uint64_t total = 0;
    for (size_t t = 0; t < kCopies; ++t) total += copies[t * cells + c];
    joint[c] = total;
  }
}

// Members are scored this many at a time against each permutation in turn, so that a
// permutation's arrays are read from a near cache once per group rather than once per member.
constexpr size_t kGroup = 8;

// What a finite member contributes to every permutation, and the buffers it is kept in.
template <typename T, typename Acc>
struct Member {
  std::vector<T> interaction;
  std::span<const T> x;
  bool finite = false;
  PearsonSide<T, Acc> pearson;
  std::vector<Acc> centred;
  int64_t rank_square_sum = 0;
  CentredRanks rank_offsets;  // centred doubled ranks, for exact rank sums
  PearsonSide<Acc, Acc> rank_pearson;
  std::vector<Acc> centred_ranks;  // average ranks less their mean, otherwise
  uint32_t label_count = 0;
  std::vector<Offset> labels;  // adaptive bins as joint-table row offsets
  bool fixed_bins = false;     // fixed bins exist (a range that is not empty)
  std::vector<Offset> fixed;   // fixed bins likewise
};

// One worker's buffers and its maxima for the batch (count vectors of m statistics).
template <typename T, typename Acc>
struct Worker {
  Worker(PrecisionProfile profile, size_t cells)
      : scratch(profile), maxima(cells, -std::numeric_limits<Acc>::infinity()) {}
  PrecisionScoreScratch scratch;
  std::vector<Acc> maxima;
  std::vector<Acc> scores;
  std::array<Member<T, Acc>, kGroup> members;
  SortBuffers<T, uint32_t> sort;
  std::vector<Acc> ranks;
  std::vector<uint32_t> wide;
  std::vector<uint64_t> marginal_x, marginal_y, joint;
  std::vector<uint32_t> copies;
  MiTermCache<Acc> mi_terms;
};

template <typename T, typename Acc>
class BatchScorer {
 public:
  BatchScorer(std::span<const MetricKernel> lanes, SignificanceMiSettings mi,
              const TargetSide<T, Acc>& target, std::span<const PermutedTarget<T, Acc>> permuted)
      : lanes_(lanes),
        mi_(mi),
        uses_(lanes, mi.approximate),
        target_(target),
        permuted_(permuted) {}

  // Folds the statistics of the worker's first `count` members (their columns set) under every
  // permutation of the batch into the worker's maxima.
  void score(size_t count, Worker<T, Acc>& w) const {
    const size_t m = lanes_.size();
    grow(w.scores, m);
    const std::span<Acc> scores(w.scores.data(), m);
    for (size_t g = 0; g < count; ++g) {
      Member<T, Acc>& member = w.members[g];
      member.finite = all_finite(member.x);
      if (member.finite) {
        prepare(member, w);
        continue;
      }
      // Its finite pairs change with the permutation: the plain rescoring.
      auto& plain = w.scratch.template width<Acc>().scores;
      for (size_t k = 0; k < permuted_.size(); ++k) {
        score_signal<T, Acc>(member.x, std::span<const T>(permuted_[k].values), lanes_, mi_.bins,
                             mi_.approximate, w.scratch, plain, nullptr, false);
        fold(plain, w, k);
      }
    }
    for (size_t k = 0; k < permuted_.size(); ++k) {
      const PermutedTarget<T, Acc>& y = permuted_[k];
      for (size_t g = 0; g < count; ++g) {
        const Member<T, Acc>& member = w.members[g];
        if (!member.finite) continue;
        std::optional<Acc> r;
        const auto pearson = [&] {
          if (!r) r = paired_pearson<T, Acc>(member.pearson, member.centred, y.pearson, y.centred);
          return *r;
        };
        for (size_t l = 0; l < m; ++l) {
          switch (lanes_[l]) {
            case MetricKernel::Pearson:
              scores[l] = pearson();
              break;
            case MetricKernel::R2: {
              const Acc v = pearson();
              scores[l] = std::isfinite(v) ? std::min(v * v, Acc{1})
                                           : std::numeric_limits<Acc>::quiet_NaN();
              break;
            }
            case MetricKernel::Spearman:
              scores[l] = spearman(member, y);
              break;
            case MetricKernel::MutualInfo:
              scores[l] = mi_.approximate ? approximate_mi(member, y, w) : exact_mi(member, y, w);
              break;
          }
        }
        fold(scores, w, k);
      }
    }
  }

 private:
  void prepare(Member<T, Acc>& member, Worker<T, Acc>& w) const {
    const std::span<const T> x = member.x;
    const size_t n = x.size();
    if (uses_.pearson) member.pearson = PearsonSide<T, Acc>::of(x, member.centred);
    if (uses_.spearman || uses_.exact_mi) {
      const auto sorted = sort_positions(x, w.sort);
      if (uses_.spearman && exact_rank_sums<Acc>(n)) {
        member.rank_offsets.resize(n);
        member.rank_square_sum = 0;
        const auto top = static_cast<int64_t>(n - 1);
        for_each_tie_run(sorted, [&](size_t first, size_t end) {
          const int64_t c = static_cast<int64_t>(first + end - 1) - top;
          for (size_t k = first; k < end; ++k) {
            member.rank_offsets.set(sorted[k].position, c);
            member.rank_square_sum += c * c;
          }
        });
      } else if (uses_.spearman) {
        grow(w.ranks, n);
        const std::span<Acc> ranks(w.ranks.data(), n);
        rank_positions_twice<Acc>(sorted, ranks, Acc{0.5});
        member.rank_pearson = PearsonSide<Acc, Acc>::of(ranks, member.centred_ranks);
      }
      if (uses_.exact_mi && target_.label_count >= 2) {
        grow(w.wide, n);
        const std::span<uint32_t> labels(w.wide.data(), n);
        member.label_count = adaptive_bin_indices(sorted, target_.limit, labels);
        narrow_into(std::span<const uint32_t>(labels), target_.label_count, member.labels);
      }
    }
    member.fixed_bins = false;
    if (uses_.approximate_mi && n >= 2 && target_.fixed_count != 0) {
      const auto [lo, hi] = std::minmax_element(x.begin(), x.end());
      if (*lo < *hi) {
        const uint32_t bins = target_.fixed_count;
        grow(w.wide, n);
        const std::span<uint32_t> fixed(w.wide.data(), n);
        simd::fixed_bin_indices(x, *lo, static_cast<T>(bins) / (*hi - *lo), bins, fixed);
        narrow_into(std::span<const uint32_t>(fixed), bins, member.fixed);
        member.fixed_bins = true;
      }
    }
  }

  Acc spearman(const Member<T, Acc>& member, const PermutedTarget<T, Acc>& y) const {
    const size_t n = target_.n;
    if (exact_rank_sums<Acc>(n)) {
      return static_cast<Acc>(spearman_from_rank_sums(
          n, {member.rank_square_sum, target_.rank_square_sum,
              rank_product_sum(member.rank_offsets, y.centred_doubled_ranks)}));
    }
    return paired_pearson<Acc, Acc>(member.rank_pearson, member.centred_ranks, y.rank_pearson,
                                    y.centred_ranks);
  }

  Acc exact_mi(const Member<T, Acc>& member, const PermutedTarget<T, Acc>& y,
               Worker<T, Acc>& w) const {
    const uint32_t kx = member.label_count;
    const uint32_t ky = target_.label_count;
    if (ky < 2 || kx < 2) return 0;
    return counted_mi(member.labels, y.labels, kx, ky, false, w);
  }

  Acc approximate_mi(const Member<T, Acc>& member, const PermutedTarget<T, Acc>& y,
                     Worker<T, Acc>& w) const {
    if (!member.fixed_bins) return 0;
    const uint32_t bins = target_.fixed_count;
    return counted_mi(member.fixed, y.fixed, bins, bins, true, w);
  }

  // MI of the joint table of the member's bins (as row offsets, bin * ky) and y's bins.
  Acc counted_mi(std::span<const Offset> offsets, std::span<const Label> by, uint32_t kx,
                 uint32_t ky, bool normalise, Worker<T, Acc>& w) const {
    grow(w.marginal_x, kx);
    grow(w.marginal_y, ky);
    grow(w.joint, size_t{kx} * ky);
    const std::span<uint64_t> mx(w.marginal_x.data(), kx), my(w.marginal_y.data(), ky),
        joint(w.joint.data(), size_t{kx} * ky);
    count_cells(offsets, by, joint, w.copies);
    simd::marginals_from_joint(kx, ky, joint, mx, my);
    return corrected_mi_with_marginals_and_total<Acc>(joint, mx, my, target_.n, normalise,
                                                      &w.mi_terms);
  }

  void fold(std::span<const Acc> scores, Worker<T, Acc>& w, size_t k) const {
    const size_t m = lanes_.size();
    fold_statistics<Acc>(lanes_, scores.first(m), std::span<Acc>(w.maxima).subspan(k * m, m));
  }

  std::span<const MetricKernel> lanes_;
  SignificanceMiSettings mi_;
  Uses uses_;
  const TargetSide<T, Acc>& target_;
  std::span<const PermutedTarget<T, Acc>> permuted_;
};

// Members are gathered this many at a time from the family's stream and scored in parallel.
constexpr size_t kMembersPerBlock = 4096;

}  // namespace

template <typename T, typename S>
MaximaBatch<S> batched_null_family(const CpuPrecisionMatrix& matrix, const NullFamily& family,
                                   std::span<const T> target, std::span<const MetricKernel> lanes,
                                   uint64_t seed, SignificanceMiSettings mi) {
  using Acc = S;
  const Uses uses(lanes, mi.approximate);
  auto side = std::make_shared<const TargetSide<T, Acc>>(target, uses, mi);
  return [&matrix, &family, target, lanes, seed, mi, uses, side](
             uint64_t first, uint32_t count) -> std::expected<std::vector<std::vector<S>>, Error> {
    const size_t m = lanes.size();
    std::vector<PermutedTarget<T, Acc>> permuted(count);
    auto built = parallel_indices(count, [&](uint64_t k) -> std::expected<void, Error> {
      permuted[k].build(target, *side, uses, permutation_seed(seed, first + k));
      return {};
    });
    if (!built) return std::unexpected(built.error());
    const BatchScorer<T, Acc> scorer(lanes, mi, *side, permuted);
    tbb::enumerable_thread_specific<Worker<T, Acc>> workers(
        [&] { return Worker<T, Acc>(matrix.profile(), size_t{count} * m); });
    // Members in blocks: their words and where each starts.
    std::vector<uint32_t> words;
    std::vector<size_t> starts{0};
    const auto groups = [&] { return (starts.size() - 1 + kGroup - 1) / kGroup; };
    const auto score_block = [&]() -> std::expected<void, Error> {
      auto scored = parallel_indices(groups(), [&](uint64_t group) -> std::expected<void, Error> {
        Worker<T, Acc>& w = workers.local();
        const size_t begin = group * kGroup;
        const size_t end = std::min(begin + kGroup, starts.size() - 1);
        for (size_t i = begin; i < end; ++i) {
          Member<T, Acc>& member = w.members[i - begin];
          const std::span<const uint32_t> combo(words.data() + starts[i],
                                                starts[i + 1] - starts[i]);
          auto x = [&] {
            if constexpr (std::is_same_v<T, float>) {
              return build_precision_interaction_f32_into(matrix, combo, member.interaction);
            } else {
              return build_precision_interaction_f64_into(matrix, combo, member.interaction);
            }
          }();
          if (!x) return std::unexpected(x.error());
          member.x = *x;
        }
        scorer.score(end - begin, w);
        return {};
      });
      words.clear();
      starts.assign(1, 0);
      return scored;
    };
    auto walked =
        family.for_each([&](std::span<const uint32_t> combo) -> std::expected<void, Error> {
          words.insert(words.end(), combo.begin(), combo.end());
          starts.push_back(words.size());
          if (starts.size() > kMembersPerBlock) return score_block();
          return {};
        });
    if (!walked) return std::unexpected(walked.error());
    if (auto ok = score_block(); !ok) return std::unexpected(ok.error());
    std::vector<std::vector<S>> maxima(count,
                                       std::vector<S>(m, -std::numeric_limits<S>::infinity()));
    for (const Worker<T, Acc>& w : workers) {
      for (size_t k = 0; k < count; ++k) {
        for (size_t l = 0; l < m; ++l) maxima[k][l] = std::max(maxima[k][l], w.maxima[k * m + l]);
      }
    }
    return maxima;
  };
}

template MaximaBatch<float> batched_null_family<float, float>(const CpuPrecisionMatrix&,
                                                              const NullFamily&,
                                                              std::span<const float>,
                                                              std::span<const MetricKernel>,
                                                              uint64_t, SignificanceMiSettings);
template MaximaBatch<double> batched_null_family<float, double>(const CpuPrecisionMatrix&,
                                                                const NullFamily&,
                                                                std::span<const float>,
                                                                std::span<const MetricKernel>,
                                                                uint64_t, SignificanceMiSettings);
template MaximaBatch<double> batched_null_family<double, double>(const CpuPrecisionMatrix&,
                                                                 const NullFamily&,
                                                                 std::span<const double>,
                                                                 std::span<const MetricKernel>,
                                                                 uint64_t, SignificanceMiSettings);

}  // namespace korvex::cpu
