#include "korvex/cpu/significance/family_batch.hpp"

#include <oneapi/tbb/enumerable_thread_specific.h>

#include <algorithm>
#include <cmath>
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

// Pearson where the entry point for T values and Acc moments would take a constant-axis
// shortcut or a two-pass path: the mean one side contributes to the second pass, taken from
// that side alone (each first-pass total depends on its own values only), so a side is prepared
// once and paired with many others.
template <typename T, typename Acc>
struct PearsonSide {
  bool constant = true;
  bool vector = false;  // the dispatched vector path, else the scalar definition
  Acc mean = 0;

  static PearsonSide of(std::span<const T> values) {
    PearsonSide side;
    side.constant =
        std::all_of(values.begin(), values.end(), [&](T v) { return v == values.front(); });
    if (const auto total = simd::first_pass_total<T, Acc>(values, simd::active_simd_level())) {
      side.vector = true;
      side.mean = *total / static_cast<Acc>(values.size());
    } else {
      side.mean =
          simd::pearson_moments_scalar<T, Acc>(values.data(), values.data(), values.size()).mean_x;
    }
    return side;
  }
};

// pearson<T, Acc>(x, y) for finite, equally long, non-empty slices from their prepared sides.
template <typename T, typename Acc>
Acc paired_pearson(std::span<const T> x, const PearsonSide<T, Acc>& px, std::span<const T> y,
                   const PearsonSide<T, Acc>& py) {
  if (px.constant || py.constant) return 0;
  simd::PearsonMoments<Acc> m{x.size(), px.mean, py.mean, 0, 0, 0};
  if (px.vector) {
    m = simd::after_first_pass<T, Acc>(x, y, m);
  } else {
    simd::centered_moments_scalar<T, Acc>(x.data(), y.data(), x.size(), m);
  }
  return pearson_from_moments(m);
}

// Whether Spearman is summed exactly in integers over doubled ranks (see
// spearman_from_rank_sums) or as Pearson over average ranks.
template <typename Acc>
bool exact_rank_sums(size_t n) {
  return std::is_same_v<Acc, double> && n <= kExactRankSumLimit;
}

// What the target contributes to every permutation, unshuffled: labels, ranks and bins depend
// on the values alone, so permutation k's are these shuffled with permutation k's stream.
template <typename T, typename Acc>
struct TargetSide {
  TargetSide(std::span<const T> target, const Uses& uses, SignificanceMiSettings mi)
      : n(target.size()),
        constant(
            std::all_of(target.begin(), target.end(), [&](T v) { return v == target.front(); })) {
    SortBuffers<T, uint32_t> buffers;
    const auto sorted = sort_positions(target, buffers);
    if (uses.spearman) {
      if (exact_rank_sums<Acc>(n)) {
        doubled_ranks.resize(n);
        rank_positions_twice<uint32_t>(sorted, std::span<uint32_t>(doubled_ranks));
        for (uint32_t r : doubled_ranks) {
          const int64_t c = static_cast<int64_t>(r) - static_cast<int64_t>(n - 1);
          rank_square_sum += c * c;
        }
      } else {
        ranks.resize(n);
        rank_positions_twice<Acc>(sorted, std::span<Acc>(ranks), Acc{0.5});
      }
    }
    if (uses.exact_mi && n >= 2) {
      limit = exact_mi_bin_limit(n, mi.bins);
      labels.resize(n);
      label_count = adaptive_bin_indices(sorted, limit, std::span<uint32_t>(labels));
    }
    if (uses.approximate_mi && n >= 2) {
      const auto [lo, hi] = std::minmax_element(target.begin(), target.end());
      if (*lo < *hi) {
        fixed_count = approximate_mi_bins(mi.bins);
        fixed.resize(n);
        simd::fixed_bin_indices(target, *lo, static_cast<T>(fixed_count) / (*hi - *lo), fixed_count,
                                std::span<uint32_t>(fixed));
      }
    }
  }

  size_t n;
  bool constant;
  std::vector<uint32_t> doubled_ranks;  // exact rank sums
  int64_t rank_square_sum = 0;
  std::vector<Acc> ranks;  // average ranks otherwise
  uint32_t limit = 0;      // exact MI: the bin limit, the adaptive labels and their count
  std::vector<uint32_t> labels;
  uint32_t label_count = 0;
  uint32_t fixed_count = 0;  // approximate MI: fixed bins, when the range is not empty
  std::vector<uint32_t> fixed;
};

// One permutation's target side: the shared side's arrays gathered through the permutation.
template <typename T, typename Acc>
struct PermutedTarget {
  std::vector<T> values;
  PearsonSide<T, Acc> pearson;
  std::vector<double> doubled_ranks;  // exact in 64-bit floats, which sum them faster
  std::vector<Acc> ranks;
  PearsonSide<Acc, Acc> rank_pearson;
  std::vector<uint32_t> labels;
  std::vector<uint32_t> fixed;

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
    if (uses.pearson) pearson = PearsonSide<T, Acc>::of(values);
    if (!side.doubled_ranks.empty()) gather(side.doubled_ranks, doubled_ranks);
    if (!side.ranks.empty()) {
      gather(side.ranks, ranks);
      rank_pearson = PearsonSide<Acc, Acc>::of(ranks);
    }
    if (!side.labels.empty()) gather(side.labels, labels);
    if (!side.fixed.empty()) gather(side.fixed, fixed);
  }
};

// Σ a[i] b[i] of integer-valued terms whose every partial sum is exact in 64-bit floats, so
// that any order of summation gives the same value.
double exact_dot(std::span<const double> a, std::span<const double> b) {
  double sums[4] = {0, 0, 0, 0};
  size_t i = 0;
  for (; i + 4 <= a.size(); i += 4) {
    for (size_t j = 0; j < 4; ++j) sums[j] += a[i + j] * b[i + j];
  }
  for (; i < a.size(); ++i) sums[0] += a[i] * b[i];
  return (sums[0] + sums[1]) + (sums[2] + sums[3]);
}

// One worker's buffers and its maxima for the batch (count vectors of m statistics).
template <typename T, typename Acc>
struct Worker {
  Worker(PrecisionProfile profile, size_t cells)
      : scratch(profile), maxima(cells, -std::numeric_limits<Acc>::infinity()) {}
  PrecisionScoreScratch scratch;
  std::vector<Acc> maxima;
  std::vector<T> interaction;
  std::vector<Acc> scores;
  SortBuffers<T, uint32_t> sort;
  std::vector<double> centred_ranks;
  std::vector<Acc> ranks;
  std::vector<uint32_t> labels;
  std::vector<uint32_t> fixed;
  std::vector<uint64_t> marginal_x, marginal_y, joint;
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

  // Folds one member's statistics under every permutation of the batch into the worker's maxima.
  void score(std::span<const T> x, Worker<T, Acc>& w) const {
    const size_t m = lanes_.size();
    grow(w.scores, m);
    const std::span<Acc> scores(w.scores.data(), m);
    if (!all_finite(x) || x.size() != target_.n) {
      for (size_t k = 0; k < permuted_.size(); ++k) {
        score_signal<T, Acc>(x, std::span<const T>(permuted_[k].values), lanes_, mi_.bins,
                             mi_.approximate, w.scratch, w.scratch.template width<Acc>().scores,
                             nullptr, false);
        fold(w.scratch.template width<Acc>().scores, w, k);
      }
      return;
    }
    const Member member = prepare(x, w);
    for (size_t k = 0; k < permuted_.size(); ++k) {
      const PermutedTarget<T, Acc>& y = permuted_[k];
      std::optional<Acc> r;
      for (size_t l = 0; l < m; ++l) {
        switch (lanes_[l]) {
          case MetricKernel::Pearson:
            if (!r) r = paired_pearson<T, Acc>(x, member.pearson, y.values, y.pearson);
            scores[l] = *r;
            break;
          case MetricKernel::R2:
            if (!r) r = paired_pearson<T, Acc>(x, member.pearson, y.values, y.pearson);
            scores[l] = std::isfinite(*r) ? std::min(*r * *r, Acc{1})
                                          : std::numeric_limits<Acc>::quiet_NaN();
            break;
          case MetricKernel::Spearman:
            scores[l] = spearman(member, y, w);
            break;
          case MetricKernel::MutualInfo:
            scores[l] = mi_.approximate ? approximate_mi(member, y, w) : exact_mi(member, y, w);
            break;
        }
      }
      fold(scores, w, k);
    }
  }

 private:
  // What a finite member contributes to every permutation.
  struct Member {
    PearsonSide<T, Acc> pearson;
    int64_t rank_square_sum = 0;
    PearsonSide<Acc, Acc> rank_pearson;
    uint32_t label_count = 0;
    bool fixed = false;  // fixed bins exist (a range that is not empty)
  };

  Member prepare(std::span<const T> x, Worker<T, Acc>& w) const {
    const size_t n = x.size();
    Member member;
    if (uses_.pearson) member.pearson = PearsonSide<T, Acc>::of(x);
    if (uses_.spearman || uses_.exact_mi) {
      const auto sorted = sort_positions(x, w.sort);
      if (uses_.spearman && exact_rank_sums<Acc>(n)) {
        grow(w.centred_ranks, n);
        const auto top = static_cast<int64_t>(n - 1);
        for_each_tie_run(sorted, [&](size_t first, size_t end) {
          const int64_t c = static_cast<int64_t>(first + end - 1) - top;
          for (size_t k = first; k < end; ++k) {
            w.centred_ranks[sorted[k].position] = static_cast<double>(c);
            member.rank_square_sum += c * c;
          }
        });
      } else if (uses_.spearman) {
        grow(w.ranks, n);
        rank_positions_twice<Acc>(sorted, std::span<Acc>(w.ranks.data(), n), Acc{0.5});
        member.rank_pearson = PearsonSide<Acc, Acc>::of(std::span<const Acc>(w.ranks.data(), n));
      }
      if (uses_.exact_mi && target_.label_count >= 2) {
        grow(w.labels, n);
        member.label_count =
            adaptive_bin_indices(sorted, target_.limit, std::span<uint32_t>(w.labels.data(), n));
      }
    }
    if (uses_.approximate_mi && n >= 2 && target_.fixed_count != 0) {
      const auto [lo, hi] = std::minmax_element(x.begin(), x.end());
      if (*lo < *hi) {
        const uint32_t bins = target_.fixed_count;
        grow(w.fixed, n);
        simd::fixed_bin_indices(x, *lo, static_cast<T>(bins) / (*hi - *lo), bins,
                                std::span<uint32_t>(w.fixed.data(), n));
        member.fixed = true;
      }
    }
    return member;
  }

  Acc spearman(const Member& member, const PermutedTarget<T, Acc>& y, Worker<T, Acc>& w) const {
    const size_t n = target_.n;
    if (exact_rank_sums<Acc>(n)) {
      const double xy = exact_dot(std::span<const double>(w.centred_ranks.data(), n),
                                  std::span<const double>(y.doubled_ranks));
      return static_cast<Acc>(spearman_from_rank_sums(
          n, {member.rank_square_sum, target_.rank_square_sum, static_cast<int64_t>(xy)}));
    }
    return paired_pearson<Acc, Acc>(std::span<const Acc>(w.ranks.data(), n), member.rank_pearson,
                                    y.ranks, y.rank_pearson);
  }

  Acc exact_mi(const Member& member, const PermutedTarget<T, Acc>& y, Worker<T, Acc>& w) const {
    const uint32_t kx = member.label_count;
    const uint32_t ky = target_.label_count;
    if (ky < 2 || kx < 2) return 0;
    return counted_mi(std::span<const uint32_t>(w.labels.data(), target_.n), y.labels, kx, ky,
                      false, w);
  }

  Acc approximate_mi(const Member& member, const PermutedTarget<T, Acc>& y,
                     Worker<T, Acc>& w) const {
    if (!member.fixed) return 0;
    const uint32_t bins = target_.fixed_count;
    return counted_mi(std::span<const uint32_t>(w.fixed.data(), target_.n), y.fixed, bins, bins,
                      true, w);
  }

  Acc counted_mi(std::span<const uint32_t> bx, std::span<const uint32_t> by, uint32_t kx,
                 uint32_t ky, bool normalise, Worker<T, Acc>& w) const {
    grow(w.marginal_x, kx);
    grow(w.marginal_y, ky);
    grow(w.joint, size_t{kx} * ky);
    const std::span<uint64_t> mx(w.marginal_x.data(), kx), my(w.marginal_y.data(), ky),
        joint(w.joint.data(), size_t{kx} * ky);
    simd::bin_histogram2d(bx, by, kx, ky, mx, my, joint);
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
    const auto score_block = [&]() -> std::expected<void, Error> {
      auto scored =
          parallel_indices(starts.size() - 1, [&](uint64_t i) -> std::expected<void, Error> {
            Worker<T, Acc>& w = workers.local();
            const std::span<const uint32_t> combo(words.data() + starts[i],
                                                  starts[i + 1] - starts[i]);
            auto x = [&] {
              if constexpr (std::is_same_v<T, float>) {
                return build_precision_interaction_f32_into(matrix, combo, w.interaction);
              } else {
                return build_precision_interaction_f64_into(matrix, combo, w.interaction);
              }
            }();
            if (!x) return std::unexpected(x.error());
            scorer.score(*x, w);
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
