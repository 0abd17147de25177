#include "korvex/cpu/scoring.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <utility>

#include "korvex/cpu/grow.hpp"
#include "korvex/cpu/profile.hpp"
#include "korvex/cpu/simd/histogram.hpp"
#include "korvex/cpu/simd/interaction.hpp"

namespace korvex::cpu {

namespace {

// The least and the greatest of one or more values, none NaN. Eight running minima and maxima, so
// that no comparison waits on the one before; of equal values only +0.0 and -0.0 differ, and
// which of them is kept changes no fixed bin and no bin scale computed from the range.
template <typename T>
ValueRange<T> range_of(std::span<const T> values) {
  assert(!values.empty());
  constexpr size_t kLanes = 8;
  T lo[kLanes], hi[kLanes];
  std::fill(lo, lo + kLanes, values.front());
  std::fill(hi, hi + kLanes, values.front());
  size_t i = 0;
  for (; i + kLanes <= values.size(); i += kLanes) {
    for (size_t j = 0; j < kLanes; ++j) {
      const T v = values[i + j];
      lo[j] = v < lo[j] ? v : lo[j];
      hi[j] = hi[j] < v ? v : hi[j];
    }
  }
  for (; i < values.size(); ++i) {
    lo[0] = values[i] < lo[0] ? values[i] : lo[0];
    hi[0] = hi[0] < values[i] ? values[i] : hi[0];
  }
  ValueRange<T> range{lo[0], hi[0]};
  for (size_t j = 1; j < kLanes; ++j) {
    range.min = lo[j] < range.min ? lo[j] : range.min;
    range.max = range.max < hi[j] ? hi[j] : range.max;
  }
  return range;
}

// The scale of fixed bins over a range: s = (v - min) * scale spans [0, bins].
template <typename T>
T fixed_bin_scale(uint32_t bins, ValueRange<T> range) {
  return static_cast<T>(bins) / (range.max - range.min);
}

// Pearson is computed for Pearson itself and for R^2.
bool uses_pearson(std::span<const MetricKernel> kernels) {
  return std::any_of(kernels.begin(), kernels.end(), [](MetricKernel kernel) {
    return kernel == MetricKernel::Pearson || kernel == MetricKernel::R2;
  });
}

// A packed payload: the target's adaptive label in the low bits (labels stay below the
// largest supported bin count, 96), its doubled rank above them.
constexpr unsigned kLabelBits = 7;
constexpr uint32_t kLabelMask = (uint32_t{1} << kLabelBits) - 1;
static_assert(kSupportedMiBins.back() <= kLabelMask + 1);
static_assert(((2 * kExactRankSumLimit) << kLabelBits) <= std::numeric_limits<uint32_t>::max());
// Labels packed with their positions, for targets longer than kExactRankSumLimit (below it a
// label array stays within a core's L2 cache, where reading at random costs less than carrying
// the labels through the sort) while the positions fit past the label bits.
constexpr uint64_t kLabelledPositionLimit = uint64_t{1} << (32 - kLabelBits);

// Arrays larger than this are taken to be out of a core's cache.
constexpr size_t kCachedBytes = size_t{1} << 20;

bool labels_with_positions(size_t n) {
  return n > kExactRankSumLimit && n <= kLabelledPositionLimit;
}

// What a walk against packed payloads gives: the signal's bin count (0 when not counting)
// and its rank sums (xx, and xy against the target's ranks).
struct PackedWalk {
  uint32_t bins;
  int64_t xx;
  int64_t xy;
};

// The sum of (2k - (n - 1))^2 over single values at sorted positions first..end-1, in closed
// form: 4 sum k^2 - 4 (n - 1) sum k + (end - first)(n - 1)^2, exact for n <= kExactRankSumLimit.
int64_t single_rank_square_sum(size_t first, size_t end, size_t n) {
  const auto squares_below = [](int64_t m) { return (m - 1) * m * (2 * m - 1) / 6; };
  const auto f = static_cast<int64_t>(first), e = static_cast<int64_t>(end);
  const auto top = static_cast<int64_t>(n) - 1;
  const int64_t sum = (f + e - 1) * (e - f) / 2;
  return 4 * (squares_below(e) - squares_below(f)) - 4 * top * sum + (e - f) * top * top;
}

// One side of the pairs computed on demand into scratch: the signal always, the target when
// no context serves it. The stable sort is done once and shared by Spearman and exact MI.
template <typename T, typename Acc>
class ScratchSide {
  // Doubled ranks times one half are the average ranks Spearman correlates.
  static constexpr Acc kHalf = 0.5;

 public:
  ScratchSide(std::span<const T> values, SideScratch<T>& buffers, std::vector<Acc>& ranks)
      : values_(values), buffers_(buffers), ranks_(ranks) {}

  std::span<const T> values() const noexcept { return values_; }

  std::span<const Acc> ranks() {
    const size_t n = values_.size();
    if (!ranked_) {
      grow(ranks_, n);
      visit_sorted([&](auto sorted) {
        rank_positions_twice<Acc>(sorted, std::span<Acc>(ranks_.data(), n), kHalf);
      });
      ranked_ = true;
    }
    return {ranks_.data(), n};
  }

  // Counts this side's adaptive bins (rows) against the other side's labels into a zeroed
  // joint table with room for `limit` rows, walking the sorted order, and returns the bin
  // count. The cell counts are those of bin_histogram2d over both sides' labels. The same
  // walk writes this side's ranks when `with_ranks` is set.
  uint32_t count_adaptive_bins(uint32_t limit, BinLabels other, std::span<uint64_t> joint,
                               bool with_ranks) {
    const uint32_t* const other_labels = other.labels.data();
    uint32_t count = 0;
    visit_sorted([&](auto sorted) {
      count = count_sorted_bins(sorted, limit, other.count, joint, with_ranks, [&](auto item) {
        return std::pair{static_cast<size_t>(item.position), other_labels[item.position]};
      });
    });
    return count;
  }

  // The same from a sort carrying each position's label packed with the position (see
  // TargetContext::labelled_positions), so that the walk reads no label at random. The sort
  // buffers lose their positions.
  uint32_t count_adaptive_bins(uint32_t limit, uint32_t ky, std::span<const uint32_t> labelled,
                               std::span<uint64_t> joint, bool with_ranks) {
    const auto sorted = sort_with_payloads(values_, labelled, buffers_.sort);
    sorted_ = false;
    return count_sorted_bins(sorted, limit, ky, joint, with_ranks, [](auto item) {
      return std::pair{static_cast<size_t>(item.position >> kLabelBits),
                       item.position & kLabelMask};
    });
  }

  // Sorts this side carrying the target's packed payloads and walks its runs once: when
  // `joint` is not empty, counts it as count_adaptive_bins does (rows = this side's bins under
  // `limit`, ky columns = the payloads' labels); always sums the products of centred doubled
  // ranks. For at most kExactRankSumLimit values. The sort buffers lose their positions.
  PackedWalk walk_packed(std::span<const uint32_t> payloads, uint32_t limit, uint32_t ky,
                         std::span<uint64_t> joint) {
    const size_t n = values_.size();
    assert(n <= kExactRankSumLimit);
    const auto sorted = sort_with_payloads(values_, payloads, buffers_.sort);
    sorted_ = false;
    PackedWalk walk{0, 0, 0};
    const auto top = static_cast<int64_t>(n - 1);
    // Each stretch or run sums into locals of its own, which stay in registers: the centred
    // doubled rank c is 2k - (n - 1) for a single value at k and the run's for all members of
    // a run. Centred ranks sum to 0, so the target's centring drops out of xy.
    const auto visit = [&](size_t first, size_t end, uint64_t* row, bool run) {
      int64_t c =
          run ? static_cast<int64_t>(first + end - 1) - top : 2 * static_cast<int64_t>(first) - top;
      const int64_t step = run ? 0 : 2;
      int64_t xy = 0;
      for (size_t k = first; k < end; ++k, c += step) {
        const uint32_t payload = sorted[k].position;
        if (row != nullptr) ++row[payload & kLabelMask];
        xy += c * static_cast<int64_t>(payload >> kLabelBits);
      }
      walk.xy += xy;
      walk.xx +=
          run ? static_cast<int64_t>(end - first) * c * c : single_rank_square_sum(first, end, n);
    };
    if (joint.empty()) {
      for_each_run(
          sorted, [&](size_t first, size_t end) { visit(first, end, nullptr, false); },
          [&](size_t first, size_t end) { visit(first, end, nullptr, true); });
      return walk;
    }
    const auto row = [&](uint32_t label) { return joint.data() + size_t{label} * ky; };
    walk.bins = for_each_adaptive_bin(
        sorted, limit,
        [&](size_t first, size_t end, uint32_t label) { visit(first, end, row(label), false); },
        [&](size_t first, size_t end, uint32_t label) { visit(first, end, row(label), true); });
    return walk;
  }

  BinLabels adaptive_bins(uint32_t limit) {
    const std::span<uint32_t> labels = bin_buffer();
    uint32_t count = 0;
    visit_sorted([&](auto sorted) { count = adaptive_bin_indices(sorted, limit, labels); });
    return {labels, count};
  }

  ValueRange<T> range() const { return range_of(values_); }
  // Never prepared: this side is binned together with the other one.
  std::optional<std::span<const uint32_t>> fixed_bins(uint32_t) const { return std::nullopt; }

  // Every value's doubled rank (see rank_positions_twice), for at most 2^32 values.
  void doubled_ranks(std::span<uint32_t> out) {
    visit_sorted([&](auto sorted) { rank_positions_twice<uint32_t>(sorted, out); });
  }

  std::span<uint32_t> bin_buffer() {
    grow(buffers_.bins, values_.size());
    return {buffers_.bins.data(), values_.size()};
  }

 private:
  // The walk of count_adaptive_bins over a sorted order; member(item) gives the item's
  // position and the other side's label there.
  template <typename Item, typename Member>
  uint32_t count_sorted_bins(std::span<const Item> sorted, uint32_t limit, uint32_t ky,
                             std::span<uint64_t> joint, bool with_ranks, Member&& member) {
    if (with_ranks) grow(ranks_, values_.size());
    Acc* const ranks = ranks_.data();
    // Ranks out of cache are written at random: the write a few items ahead is announced.
    constexpr size_t kAhead = 16;
    const size_t announced = with_ranks && sorted.size() * sizeof(Acc) > kCachedBytes
                                 ? sorted.size() - std::min(sorted.size(), kAhead)
                                 : 0;
    const auto visit = [&](size_t first, size_t end, uint32_t label, Acc rank) {
      uint64_t* const row = joint.data() + size_t{label} * ky;
      for (size_t k = first; k < end; ++k) {
        const auto [position, other] = member(sorted[k]);
        if (k < announced) __builtin_prefetch(ranks + member(sorted[k + kAhead]).first, 1);
        if (with_ranks) ranks[position] = rank;
        ++row[other];
      }
    };
    const uint32_t count = for_each_adaptive_bin(
        sorted, limit,
        [&](size_t first, size_t end, uint32_t label) {
          for (size_t k = first; k < end; ++k)
            visit(k, k + 1, label, doubled_rank(k, k + 1, kHalf));
        },
        [&](size_t first, size_t end, uint32_t label) {
          visit(first, end, label, doubled_rank(first, end, kHalf));
        });
    ranked_ = ranked_ || with_ranks;
    return count;
  }

  // Calls fn with the sorted positions, sorting on first use.
  template <typename Fn>
  void visit_sorted(Fn&& fn) {
    if (values_.size() <= std::numeric_limits<uint32_t>::max()) {
      if (!sorted_) narrow_ = sort_positions(values_, buffers_.sort);
      sorted_ = true;
      fn(narrow_);
    } else {
      if (!sorted_) wide_ = sort_positions(values_, buffers_.wide_sort);
      sorted_ = true;
      fn(wide_);
    }
  }

  std::span<const T> values_;
  SideScratch<T>& buffers_;
  std::vector<Acc>& ranks_;
  bool sorted_ = false;
  bool ranked_ = false;
  std::span<const SortItem<T, uint32_t>> narrow_;
  std::span<const SortItem<T, uint64_t>> wide_;
};

// The metrics over two sides of equal length holding only finite values. X is the signal's
// ScratchSide; Y the target's ScratchSide or its TargetContext.

template <typename Acc, typename X, typename Y>
Acc spearman(X& x, Y& y) {
  if (x.values().empty()) return 0;
  return pearson<Acc, Acc>(x.ranks(), y.ranks());
}

// The target's adaptive bins for exact MI over n pairs and their limit; empty when the
// estimate is 0 without counting: too few pairs, or a target whose values are all equal.
struct TargetBins {
  uint32_t limit;
  BinLabels labels;
};

template <typename Y>
std::optional<TargetBins> exact_mi_target_bins(Y& y, size_t n, uint32_t mi_bins) {
  if (n < 2) return std::nullopt;
  const uint32_t limit = exact_mi_bin_limit(n, mi_bins);
  const BinLabels labels = y.adaptive_bins(limit);
  if (labels.count < 2) return std::nullopt;
  return TargetBins{limit, labels};
}

// A zeroed joint table of `limit` rows (the most bins either side can have) by ky columns.
std::span<uint64_t> zeroed_joint(PrecisionScoreScratch& scratch, uint32_t limit, uint32_t ky) {
  scratch.resize_fixed_histograms(limit);
  std::fill_n(scratch.joint.begin(), size_t{limit} * ky, 0);
  return {scratch.joint.data(), size_t{limit} * ky};
}

// The unnormalised estimate of the first kx rows of a joint table counted over n pairs.
template <typename Acc>
Acc exact_mi_of_joint(uint32_t kx, uint32_t ky, size_t n, PrecisionScoreScratch& scratch) {
  if (kx < 2) return 0;
  const std::span<uint64_t> mx(scratch.marginal_x.data(), kx), my(scratch.marginal_y.data(), ky),
      joint(scratch.joint.data(), size_t{kx} * ky);
  simd::marginals_from_joint(kx, ky, joint, mx, my);
  return corrected_mi_with_marginals_and_total<Acc>(joint, mx, my, n, false,
                                                    &scratch.width<Acc>().mi_terms);
}

// With `rank_signal` set, the signal's ranks are written on the way when there is a walk.
template <typename Acc, typename X, typename Y>
Acc exact_mi(X& x, Y& y, uint32_t mi_bins, PrecisionScoreScratch& scratch, bool rank_signal) {
  const size_t n = x.values().size();
  const auto by = exact_mi_target_bins(y, n, mi_bins);
  if (!by) return 0;
  const uint32_t ky = by->labels.count;
  const std::span<uint64_t> joint = zeroed_joint(scratch, by->limit, ky);
  const auto kx = [&] {
    if constexpr (requires { y.labelled_positions(0u); }) {
      if (const auto labelled = y.labelled_positions(by->limit)) {
        return x.count_adaptive_bins(by->limit, ky, *labelled, joint, rank_signal);
      }
    }
    return x.count_adaptive_bins(by->limit, by->labels, joint, rank_signal);
  }();
  return exact_mi_of_joint<Acc>(kx, ky, n, scratch);
}

// Exact MI and Spearman (those asked for) from one walk of the signal against a context's
// packed payloads, with Spearman from exact integer rank sums. False, leaving both unset, when
// the target side packs nothing.
template <typename Acc, typename X, typename Y>
bool packed_walk_metrics(X& x, Y& y, uint32_t mi_bins, bool exact, bool ranked,
                         PrecisionScoreScratch& scratch, std::optional<Acc>& mi,
                         std::optional<Acc>& rho) {
  if constexpr (!requires { y.packed(0u); }) {
    return false;
  } else {
    const size_t n = x.values().size();
    const auto by = exact ? exact_mi_target_bins(y, n, mi_bins) : std::nullopt;
    const uint32_t limit = by ? by->limit : 0;
    const auto payloads = y.packed(limit);
    if (!payloads) return false;
    if (exact && !by) mi = 0;
    if (!by && !ranked) return true;
    const uint32_t ky = by ? by->labels.count : 0;
    const PackedWalk walk = x.walk_packed(
        *payloads, limit, ky, by ? zeroed_joint(scratch, limit, ky) : std::span<uint64_t>());
    if (by) mi = exact_mi_of_joint<Acc>(walk.bins, ky, n, scratch);
    if (ranked) rho = spearman_from_rank_sums(n, {walk.xx, y.rank_square_sum(), walk.xy});
    return true;
  }
}

template <typename Acc, typename X, typename Y>
Acc approximate_mi(X& x, Y& y, uint32_t mi_bins, PrecisionScoreScratch& scratch) {
  const auto xs = x.values();
  if (xs.size() < 2) return 0;
  const auto rx = x.range();
  const auto ry = y.range();
  if (rx.min >= rx.max || ry.min >= ry.max) return 0;
  const uint32_t bins = approximate_mi_bins(mi_bins);
  scratch.resize_fixed_histograms(bins);
  const std::span<uint64_t> mx(scratch.marginal_x.data(), bins),
      my(scratch.marginal_y.data(), bins), joint(scratch.joint.data(), size_t{bins} * bins);
  const auto scale_x = fixed_bin_scale(bins, rx);
  if (const auto target_bins = y.fixed_bins(bins)) {
    const std::span<uint32_t> bx = x.bin_buffer();
    simd::fixed_bin_indices(xs, rx.min, scale_x, bins, bx);
    simd::bin_histogram2d(bx, *target_bins, bins, bins, mx, my, joint);
  } else {
    simd::fixed_bin_histogram2d(xs, y.values(), bins, rx.min, scale_x, ry.min,
                                fixed_bin_scale(bins, ry), mx, my, joint);
  }
  return corrected_mi_with_marginals_and_total<Acc>(joint, mx, my, xs.size(), true,
                                                    &scratch.width<Acc>().mi_terms);
}

// With the first moment pass of (x, y) already made, Pearson takes it from there.
template <typename T, typename Acc, typename X, typename Y>
void score_sides(X& x, Y& y, std::span<const MetricKernel> kernels, uint32_t mi_bins,
                 bool approximate, PrecisionScoreScratch& scratch, std::vector<Acc>& out,
                 const PearsonMoments<Acc>* first_pass) {
  const auto uses = [&](MetricKernel kernel) {
    return std::find(kernels.begin(), kernels.end(), kernel) != kernels.end();
  };
  // Each metric at most once per candidate (Pearson also serves R^2). Exact MI goes first: its
  // walk over the signal's sorted runs also writes the ranks Spearman reads.
  std::optional<Acc> r, rho, mi;
  const bool exact = !approximate && uses(MetricKernel::MutualInfo);
  const bool ranked = uses(MetricKernel::Spearman);
  if (!packed_walk_metrics(x, y, mi_bins, exact, ranked, scratch, mi, rho) && exact) {
    mi = exact_mi<Acc>(x, y, mi_bins, scratch, ranked);
  }
  const auto once = [](std::optional<Acc>& value, auto&& compute) {
    if (!value) value = compute();
    return *value;
  };
  const auto coefficient = [&] {
    if (first_pass == nullptr) return pearson<T, Acc>(x.values(), y.values());
    const simd::CentredTarget<Acc>* centred = nullptr;
    if constexpr (requires { y.centred(); }) {
      centred = y.centred();
      if (centred != nullptr && centred->mean != first_pass->mean_y) centred = nullptr;
    }
    return pearson_after_first_pass<T, Acc>(x.values(), y.values(), *first_pass, centred);
  };
  out.clear();
  for (MetricKernel kernel : kernels) {
    switch (kernel) {
      case MetricKernel::Pearson:
        out.push_back(once(r, coefficient));
        break;
      case MetricKernel::Spearman:
        out.push_back(once(rho, [&] { return spearman<Acc>(x, y); }));
        break;
      case MetricKernel::MutualInfo:
        out.push_back(once(mi, [&] { return approximate_mi<Acc>(x, y, mi_bins, scratch); }));
        break;
      case MetricKernel::R2: {
        const Acc v = once(r, coefficient);
        out.push_back(std::isfinite(v) ? std::min(v * v, Acc{1})
                                       : std::numeric_limits<Acc>::quiet_NaN());
        break;
      }
    }
  }
}

// An interaction column, whether every value of it is finite, and the first moment pass
// against the target when it was made while the column was built.
template <typename T, typename Acc>
struct Interaction {
  std::span<const T> values;
  bool finite;
  std::optional<PearsonMoments<Acc>> first_pass;
};

// Builds the interaction of a combination in T; a single feature is the resident column
// itself, without a copy, finite as its flag says. The product's first factor stands for 1
// times itself, exactly. `columns` and `means` are buffers for the factors. With a target to
// pass over, the product is built by the first moment pass where that pass can run.
template <typename T, typename Acc>
Interaction<T, Acc> interaction(const ResidentStorage<T>& storage,
                                std::span<const uint8_t> non_finite, uint64_t rows,
                                std::span<const uint32_t> combo, std::vector<T>& buffer,
                                std::vector<const T*>& columns, std::vector<T>& means,
                                std::span<const T> first_pass_target, const Acc* target_total) {
  const auto column = [&](uint32_t f) { return storage.columns.data() + f * rows; };
  if (combo.size() == 1) {
    return {std::span<const T>(column(combo[0]), rows), non_finite[combo[0]] == 0, std::nullopt};
  }
  grow(buffer, rows);
  columns.clear();
  means.clear();
  for (uint32_t f : combo) {
    columns.push_back(column(f));
    means.push_back(storage.means[f]);
  }
  const std::span<const T> values(buffer.data(), rows);
  if (!first_pass_target.empty()) {
    if (auto first = simd::product_first_pass<T, Acc>(std::span<const T* const>(columns),
                                                      std::span<const T>(means), first_pass_target,
                                                      buffer.data(), target_total)) {
      return {values, true, first};
    }
  }
  const bool finite = simd::centred_product(std::span<const T* const>(columns),
                                            std::span<const T>(means), rows, buffer.data());
  return {values, finite, std::nullopt};
}

// The checks shared by scoring and materialising, in their fixed order; returns the
// resident storage of the profile's width.
template <typename Traits>
std::expected<const ResidentStorage<typename Traits::Storage>*, OrchestratorError> resident(
    const CpuPrecisionMatrix& matrix, std::span<const uint32_t> combo) {
  using T = typename Traits::Storage;
  const auto* storage = matrix.storage<T>();
  if (storage == nullptr || storage->target.size() != matrix.rows()) {
    return std::unexpected(OrchestratorError::invalid_plan(Traits::kNonResidentTarget));
  }
  for (uint32_t f : combo) {
    if (storage->columns.size() < (uint64_t{f} + 1) * matrix.rows()) {
      return std::unexpected(OrchestratorError::invalid_plan(Traits::kNonResidentColumns));
    }
  }
  return storage;
}

std::expected<void, OrchestratorError> check_combo(const CpuPrecisionMatrix& matrix,
                                                   std::span<const uint32_t> combo) {
  if (combo.empty())
    return std::unexpected(OrchestratorError::invalid_plan("continuous combo is empty"));
  for (uint32_t f : combo) {
    if (f >= matrix.cols()) {
      return std::unexpected(
          OrchestratorError::invalid_plan("continuous combo feature is out of bounds"));
    }
  }
  return {};
}

template <typename T, typename Acc>
const TargetContext<T, Acc>* context_for(const PrecisionTargetContext* context) {
  return context == nullptr ? nullptr : context->get<T, Acc>();
}

constexpr std::string_view kScratchMismatch =
    "CPU precision scratch profile does not match its matrix profile";

}  // namespace

void PrecisionScoreScratch::resize_fixed_histograms(uint32_t bins) {
  grow(marginal_x, bins);
  grow(marginal_y, bins);
  grow(joint, size_t{bins} * bins);
}

template <typename T, typename Acc>
void score_signal(std::span<const T> signal, std::span<const T> target,
                  std::span<const MetricKernel> kernels, uint32_t mi_bins, bool approximate,
                  PrecisionScoreScratch& scratch, std::vector<Acc>& out,
                  const TargetContext<T, Acc>* context, std::optional<bool> signal_finite,
                  const PearsonMoments<Acc>* first_pass) {
  WidthScratch<T>& w = scratch.width<T>();
  const bool finite = signal_finite ? *signal_finite : all_finite(signal);
  WidthScratch<Acc>& a = scratch.width<Acc>();
  if (finite && context != nullptr && context->serves(target, kernels, mi_bins, approximate)) {
    ScratchSide<T, Acc> x(signal, w.x, a.ranks_x);
    score_sides<T, Acc>(x, *context, kernels, mi_bins, approximate, scratch, out, first_pass);
    return;
  }
  std::span<const T> xs = signal;
  std::span<const T> ys = target;
  if (!finite || signal.size() != target.size() || !all_finite(target)) {
    const size_t n = finite_pairs_into(signal, target, w.x.finite, w.y.finite);
    xs = std::span<const T>(w.x.finite.data(), n);
    ys = std::span<const T>(w.y.finite.data(), n);
  }
  ScratchSide<T, Acc> x(xs, w.x, a.ranks_x);
  ScratchSide<T, Acc> y(ys, w.y, a.ranks_y);
  score_sides<T, Acc>(x, y, kernels, mi_bins, approximate, scratch, out, nullptr);
}

template <typename T, typename Acc>
std::optional<TargetContext<T, Acc>> TargetContext<T, Acc>::build(
    std::span<const T> target, std::span<const MetricKernel> kernels,
    std::span<const uint32_t> mi_bins, bool approximate) {
  if (!all_finite(target)) return std::nullopt;
  const auto uses = [&](MetricKernel kernel) {
    return std::find(kernels.begin(), kernels.end(), kernel) != kernels.end();
  };
  const size_t n = target.size();
  TargetContext context;
  context.values_ = target;
  if (n != 0) context.range_ = range_of(target);
  if (uses_pearson(kernels)) {
    for (simd::SimdLevel level :
         {simd::SimdLevel::kSse42, simd::SimdLevel::kAvx2, simd::SimdLevel::kAvx512}) {
      if (level > simd::detected_simd_level()) break;
      context.first_pass_totals_[static_cast<size_t>(level)] =
          simd::first_pass_total<T, Acc>(target, level);
    }
    // Out of cache, reading the prepared values would cost more than forming them again.
    if (n * sizeof(Acc) <= kCachedBytes) context.centred_ = simd::centred_target<T, Acc>(target);
  }
  SideScratch<T> buffers;
  std::vector<Acc> ranks;
  ScratchSide<T, Acc> side(target, buffers, ranks);
  context.packing_ = std::is_same_v<Acc, double> && n <= kExactRankSumLimit;
  if (uses(MetricKernel::Spearman)) {
    context.ranked_ = true;
    if (context.packing_) {
      context.packed_ranks_.resize(n);
      side.doubled_ranks(context.packed_ranks_);
      for (uint32_t& payload : context.packed_ranks_) {
        const int64_t c = static_cast<int64_t>(payload) - static_cast<int64_t>(n - 1);
        context.rank_square_sum_ += c * c;
        payload <<= kLabelBits;
      }
    } else {
      const auto r = side.ranks();
      context.ranks_.assign(r.begin(), r.end());
    }
  }
  if (!uses(MetricKernel::MutualInfo)) return context;
  for (uint32_t requested : mi_bins) {
    if (approximate) {
      const uint32_t bins = approximate_mi_bins(requested);
      if (n < 2 || !(context.range_.min < context.range_.max) || find(context.fixed_, bins)) {
        continue;
      }
      std::vector<uint32_t> labels(n);
      simd::fixed_bin_indices(target, context.range_.min, fixed_bin_scale(bins, context.range_),
                              bins, labels);
      context.fixed_.push_back({bins, bins, std::move(labels), {}});
    } else {
      const uint32_t limit = exact_mi_bin_limit(n, requested);
      if (find(context.adaptive_, limit)) continue;
      const BinLabels prepared = side.adaptive_bins(limit);
      std::vector<uint32_t> packed;
      if (context.packing_ || labels_with_positions(n)) {
        packed.assign(prepared.labels.begin(), prepared.labels.end());
        for (size_t i = 0; i < n; ++i) {
          if (!context.packing_) {
            packed[i] |= static_cast<uint32_t>(i) << kLabelBits;
          } else if (context.ranked_) {
            packed[i] |= context.packed_ranks_[i];
          }
        }
      }
      context.adaptive_.push_back({limit,
                                   prepared.count,
                                   {prepared.labels.begin(), prepared.labels.end()},
                                   std::move(packed)});
    }
  }
  return context;
}

template <typename T, typename Acc>
bool TargetContext<T, Acc>::serves(std::span<const T> target, std::span<const MetricKernel> kernels,
                                   uint32_t mi_bins, bool approximate) const {
  if (target.data() != values_.data() || target.size() != values_.size()) return false;
  for (MetricKernel kernel : kernels) {
    if (kernel == MetricKernel::Spearman && !ranked_) return false;
    // Approximate MI needs only the range; bins not prepared are computed per candidate.
    if (kernel == MetricKernel::MutualInfo && !approximate &&
        find(adaptive_, exact_mi_bin_limit(values_.size(), mi_bins)) == nullptr) {
      return false;
    }
  }
  return true;
}

template <typename T, typename Acc>
BinLabels TargetContext<T, Acc>::adaptive_bins(uint32_t limit) const {
  const PreparedBins* prepared = find(adaptive_, limit);
  return {prepared->labels, prepared->count};
}

template <typename T, typename Acc>
std::optional<std::span<const uint32_t>> TargetContext<T, Acc>::fixed_bins(uint32_t bins) const {
  const PreparedBins* prepared = find(fixed_, bins);
  if (prepared == nullptr) return std::nullopt;
  return std::span<const uint32_t>(prepared->labels);
}

template <typename T, typename Acc>
const Acc* TargetContext<T, Acc>::first_pass_total() const noexcept {
  const auto& total = first_pass_totals_[static_cast<size_t>(simd::active_simd_level())];
  return total ? &*total : nullptr;
}

template <typename T, typename Acc>
const simd::CentredTarget<Acc>* TargetContext<T, Acc>::centred() const noexcept {
  return centred_ && centred_->level == simd::active_simd_level() ? &*centred_ : nullptr;
}

template <typename T, typename Acc>
std::optional<std::span<const uint32_t>> TargetContext<T, Acc>::packed(uint32_t limit) const {
  if (!packing_) return std::nullopt;
  if (limit == 0) {
    if (!ranked_) return std::nullopt;
    return std::span<const uint32_t>(packed_ranks_);
  }
  const PreparedBins* prepared = find(adaptive_, limit);
  if (prepared == nullptr) return std::nullopt;
  return std::span<const uint32_t>(prepared->packed);
}

template <typename T, typename Acc>
std::optional<std::span<const uint32_t>> TargetContext<T, Acc>::labelled_positions(
    uint32_t limit) const {
  if (packing_) return std::nullopt;
  const PreparedBins* prepared = find(adaptive_, limit);
  if (prepared == nullptr || prepared->packed.empty()) return std::nullopt;
  return std::span<const uint32_t>(prepared->packed);
}

template <typename T, typename Acc>
auto TargetContext<T, Acc>::find(const std::vector<PreparedBins>& prepared, uint32_t key)
    -> const PreparedBins* {
  const auto it = std::find_if(prepared.begin(), prepared.end(),
                               [key](const PreparedBins& p) { return p.key == key; });
  return it == prepared.end() ? nullptr : &*it;
}

PrecisionTargetContext PrecisionTargetContext::build(PrecisionProfile profile,
                                                     PrecisionValuesView target,
                                                     std::span<const MetricKernel> kernels,
                                                     std::span<const uint32_t> mi_bins,
                                                     bool approximate) {
  PrecisionTargetContext result;
  visit_profile(profile, [&](auto traits) {
    using T = typename decltype(traits)::Storage;
    using Acc = typename decltype(traits)::Accum;
    const auto* values = std::get_if<std::span<const T>>(&target);
    if (values == nullptr) return;
    if (auto context = TargetContext<T, Acc>::build(*values, kernels, mi_bins, approximate)) {
      result.context_ = *std::move(context);
    }
  });
  return result;
}

PrecisionTargetContext PrecisionTargetContext::build(const CpuPrecisionMatrix& matrix,
                                                     std::span<const MetricKernel> kernels,
                                                     std::span<const uint32_t> mi_bins,
                                                     bool approximate) {
  return visit_profile(matrix.profile(), [&](auto traits) {
    using T = typename decltype(traits)::Storage;
    const auto* storage = matrix.storage<T>();
    if (storage == nullptr) return PrecisionTargetContext();
    return build(matrix.profile(), std::span<const T>(storage->target), kernels, mi_bins,
                 approximate);
  });
}

namespace {

// Scores a combination against the target target_of(storage) gives: the resident target, or
// a caller's one of the same width.
template <typename TargetOf>
std::expected<PrecisionValuesView, OrchestratorError> score_combo_into(
    const CpuPrecisionMatrix& matrix, std::span<const uint32_t> combo,
    std::span<const MetricKernel> kernels, uint32_t mi_bins, bool approximate,
    PrecisionScoreScratch& scratch, const PrecisionTargetContext* target_context,
    const TargetOf& target_of) {
  if (auto ok = check_combo(matrix, combo); !ok) return std::unexpected(ok.error());
  if (scratch.profile != matrix.profile()) {
    return std::unexpected(OrchestratorError::invalid_plan(kScratchMismatch));
  }
  return visit_profile(
      matrix.profile(), [&](auto traits) -> std::expected<PrecisionValuesView, OrchestratorError> {
        using Traits = decltype(traits);
        using T = typename Traits::Storage;
        using Acc = typename Traits::Accum;
        auto storage = resident<Traits>(matrix, combo);
        if (!storage) return std::unexpected(storage.error());
        const std::optional<std::span<const T>> given = target_of(**storage);
        if (!given) {
          return std::unexpected(OrchestratorError::invalid_plan(
              "CPU precision signal dtype does not match the requested profile"));
        }
        const std::span<const T> target = *given;
        WidthScratch<T>& w = scratch.width<T>();
        const TargetContext<T, Acc>* context = context_for<T, Acc>(target_context);
        // Pearson against a target a context serves can take its first pass as the product
        // is built.
        const bool first_pass = context != nullptr && uses_pearson(kernels) &&
                                context->serves(target, kernels, mi_bins, approximate);
        const auto signal = interaction<T, Acc>(
            **storage, matrix.non_finite(), matrix.rows(), combo, w.interaction, w.factor_columns,
            w.factor_means, first_pass ? target : std::span<const T>(),
            first_pass ? context->first_pass_total() : nullptr);
        auto& scores = scratch.width<Acc>().scores;
        score_signal<T, Acc>(signal.values, target, kernels, mi_bins, approximate, scratch, scores,
                             context, signal.finite,
                             signal.first_pass ? &*signal.first_pass : nullptr);
        return PrecisionValuesView(std::span<const Acc>(scores));
      });
}

}  // namespace

std::expected<PrecisionValuesView, OrchestratorError> score_precision_continuous_combo_into(
    const CpuPrecisionMatrix& matrix, std::span<const uint32_t> combo,
    std::span<const MetricKernel> kernels, uint32_t mi_bins, bool approximate,
    PrecisionScoreScratch& scratch, const PrecisionTargetContext* target_context) {
  return score_combo_into(
      matrix, combo, kernels, mi_bins, approximate, scratch, target_context,
      [](const auto& storage) { return std::optional(std::span(storage.target)); });
}

std::expected<PrecisionValuesView, OrchestratorError> score_precision_combo_against_into(
    const CpuPrecisionMatrix& matrix, std::span<const uint32_t> combo, PrecisionValuesView target,
    std::span<const MetricKernel> kernels, uint32_t mi_bins, bool approximate,
    PrecisionScoreScratch& scratch, const PrecisionTargetContext* target_context) {
  return score_combo_into(
      matrix, combo, kernels, mi_bins, approximate, scratch, target_context,
      [&]<typename T>(const ResidentStorage<T>& storage) -> std::optional<std::span<const T>> {
        const auto* given = std::get_if<std::span<const T>>(&target);
        if (given == nullptr || given->size() != storage.target.size()) return std::nullopt;
        return *given;
      });
}

std::expected<CpuPrecisionValues, OrchestratorError> materialize_precision_combo(
    const CpuPrecisionMatrix& matrix, std::span<const uint32_t> combo) {
  if (auto ok = check_combo(matrix, combo); !ok) return std::unexpected(ok.error());
  return visit_profile(
      matrix.profile(), [&](auto traits) -> std::expected<CpuPrecisionValues, OrchestratorError> {
        using Traits = decltype(traits);
        using T = typename Traits::Storage;
        auto storage = resident<Traits>(matrix, combo);
        if (!storage) return std::unexpected(storage.error());
        std::vector<T> buffer;
        std::vector<const T*> columns;
        std::vector<T> means;
        const auto signal = interaction<T, T>(**storage, matrix.non_finite(), matrix.rows(), combo,
                                              buffer, columns, means, {}, nullptr)
                                .values;
        // A product is built in the buffer, at its full length: it is kept as it is.
        if (signal.data() == buffer.data()) return CpuPrecisionValues(std::move(buffer));
        return CpuPrecisionValues(std::vector<T>(signal.begin(), signal.end()));
      });
}

std::expected<PrecisionValuesView, OrchestratorError> score_precision_signal_metrics_into(
    PrecisionProfile profile, PrecisionValuesView signal, PrecisionValuesView target,
    std::span<const MetricKernel> kernels, uint32_t mi_bins, bool approximate,
    PrecisionScoreScratch& scratch, const PrecisionTargetContext* target_context) {
  if (scratch.profile != profile) {
    return std::unexpected(OrchestratorError::invalid_plan(kScratchMismatch));
  }
  return visit_profile(profile,
                       [&](auto traits) -> std::expected<PrecisionValuesView, OrchestratorError> {
                         using Traits = decltype(traits);
                         using T = typename Traits::Storage;
                         using Acc = typename Traits::Accum;
                         const auto* s = std::get_if<std::span<const T>>(&signal);
                         const auto* t = std::get_if<std::span<const T>>(&target);
                         if (s == nullptr || t == nullptr) {
                           return std::unexpected(OrchestratorError::invalid_plan(
                               "CPU precision signal dtype does not match the requested profile"));
                         }
                         auto& scores = scratch.width<Acc>().scores;
                         score_signal<T, Acc>(*s, *t, kernels, mi_bins, approximate, scratch,
                                              scores, context_for<T, Acc>(target_context));
                         return PrecisionValuesView(std::span<const Acc>(scores));
                       });
}

#define KORVEX_PROFILE_PAIR(T, Acc)                                                          \
  template void score_signal<T, Acc>(                                                        \
      std::span<const T>, std::span<const T>, std::span<const MetricKernel>, uint32_t, bool, \
      PrecisionScoreScratch&, std::vector<Acc>&, const TargetContext<T, Acc>*,               \
      std::optional<bool>, const PearsonMoments<Acc>*);                                      \
  template class TargetContext<T, Acc>;
KORVEX_PROFILE_PAIR(float, float)
KORVEX_PROFILE_PAIR(float, double)
KORVEX_PROFILE_PAIR(double, double)
#undef KORVEX_PROFILE_PAIR

}  // namespace korvex::cpu
