#include "korvex/cpu/decision_path.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include "korvex/cpu/sort.hpp"
#include "korvex/types/interrupt.hpp"
#include "korvex/types/result.hpp"

namespace korvex::cpu {

namespace {

constexpr std::string_view kStorageDtype =
    "decision-path storage dtype does not match the requested precision profile";

std::unexpected<OrchestratorError> invalid(std::string_view message) {
  return std::unexpected(OrchestratorError::invalid_plan(message));
}

// The arithmetic of one profile: columns and thresholds in Storage, target, residuals, split
// statistics and gains in Stat.
template <typename StorageT, typename StatT>
struct DecisionPathLane {
  using Storage = StorageT;
  using Stat = StatT;
};
using Fp32DecisionPathLane = DecisionPathLane<float, float>;
using MixedDecisionPathLane = DecisionPathLane<float, double>;
using Fp64DecisionPathLane = DecisionPathLane<double, double>;

// Settings with their zero and non-positive values read as the rules say.
struct GrowthRules {
  double learning_rate;
  uint64_t max_depth;
  uint32_t rounds;
  uint32_t max_paths;
  uint64_t max_bins;  // 0: every boundary
  uint64_t min_leaf;

  explicit GrowthRules(const DecisionPathSettings& s)
      : learning_rate(s.learning_rate > 0 ? s.learning_rate : 1.0),
        max_depth(std::max<uint32_t>(s.max_depth, 1)),
        rounds(std::max<uint32_t>(s.rounds, 1)),
        max_paths(std::max<uint32_t>(s.max_paths, 1)),
        max_bins(s.max_bins),
        min_leaf(std::max<uint32_t>(s.min_leaf, 1)) {}
};

// A leaf's candidate path before ranking.
template <typename Stat>
struct PrecisionPathWork {
  std::vector<PrecisionPathNode> nodes;
  Stat gain;
  uint32_t support;
  uint32_t round;
};

// The best split of one feature at one node: the boundary after sorted pair `boundary`.
template <typename Stat>
struct FeatureSplit {
  Stat gain;
  size_t boundary;
};

// The pairs of one feature at one node, sorted by value, with prefix sums of y and y^2.
template <typename T, typename Stat>
struct SplitScratch {
  std::vector<T> x;
  std::vector<Stat> sum;
  std::vector<Stat> sum_sq;
  std::vector<size_t> valid;   // valid boundaries (or ties), in order; room for every row
  std::vector<size_t> chosen;  // positions in the list of valid boundaries
};

// The boundaries of one feature evaluated at a node, ascending, with the sums of y and y^2 of
// the pairs up to each.
template <typename Stat>
struct BoundarySums {
  std::vector<size_t> at;
  std::vector<Stat> sum;
  std::vector<Stat> sum_sq;

  void reserve(size_t n) {
    at.reserve(n);
    sum.reserve(n);
    sum_sq.reserve(n);
  }
};

template <typename T>
T split_threshold(T lo, T hi) {
  T mid;
  if constexpr (std::is_same_v<T, double>) {
    // Halving first keeps the sum of two huge values finite.
    constexpr double kHalfMax = 0x1p1023;
    mid = (std::fabs(lo) > kHalfMax || std::fabs(hi) > kHalfMax) ? lo / 2 + hi / 2 : (lo + hi) / 2;
  } else {
    mid = (lo + hi) * 0.5f;
  }
  return (lo <= mid && mid < hi) ? mid : lo;
}

// The positions i in [first, last) for which keep(i) holds, written into `out` without a branch
// (which would mispredict on every tie); returns how many.
template <typename Keep>
size_t select_positions(size_t first, size_t last, size_t* out, Keep keep) {
  size_t count = 0;
  for (size_t i = first; i < last; ++i) {
    out[count] = i;
    count += keep(i) ? 1 : 0;
  }
  return count;
}

// Which of c valid boundaries are evaluated, as positions in their list: all of them up to
// max_bins (or with max_bins 0), else the median for one bin, else max_bins spread evenly.
void choose_boundaries(size_t c, uint64_t max_bins, std::vector<size_t>& out) {
  out.clear();
  if (max_bins == 0 || c <= max_bins) {
    for (size_t j = 0; j < c; ++j) out.push_back(j);
  } else if (max_bins == 1) {
    out.push_back(c / 2);
  } else {
    for (uint64_t j = 0; j < max_bins; ++j) {
      out.push_back(
          static_cast<size_t>(static_cast<unsigned __int128>(j) * (c - 1) / (max_bins - 1)));
    }
  }
}

// The best of the evaluated boundaries of n sorted pairs whose y sum to `total` (squares to
// `total_sq`): the largest drop from the parent variance to the weighted child variances; ties
// keep the earlier boundary.
template <typename Stat>
std::optional<FeatureSplit<Stat>> best_precision_split_subset(const BoundarySums<Stat>& s, size_t n,
                                                              Stat total, Stat total_sq,
                                                              Stat parent_variance) {
  const Stat count = static_cast<Stat>(n);
  std::optional<FeatureSplit<Stat>> best;
  for (size_t j = 0; j < s.at.size(); ++j) {
    const size_t i = s.at[j];
    const Stat sl = s.sum[j], ql = s.sum_sq[j];
    const Stat sr = total - sl, qr = total_sq - ql;
    if (!std::isfinite(sl) || !std::isfinite(ql) || !std::isfinite(sr) || !std::isfinite(qr)) {
      continue;
    }
    const Stat nl = static_cast<Stat>(i + 1), nr = static_cast<Stat>(n - i - 1);
    const Stat ml = sl / nl, mr = sr / nr;
    Stat vl = ql / nl - ml * ml;
    Stat vr = qr / nr - mr * mr;
    if (!std::isfinite(vl) || !std::isfinite(vr)) continue;
    vl = std::max(vl, Stat{0});
    vr = std::max(vr, Stat{0});
    const Stat weighted = (vr * nr + vl * nl) / count;
    const Stat gain = parent_variance - weighted;
    if (!std::isfinite(weighted) || !std::isfinite(gain)) continue;
    if (!best || gain > best->gain) best = FeatureSplit<Stat>{gain, i};
  }
  return best;
}

// A feature's entry for one row: the sort item whose key is the dense rank of the row's value
// within the feature (equal values share a rank, so ties are found without the values, and an
// entry stays as small as its row) and whose position is the row. A feature's entries at a node
// hold the node's rows with a finite value ordered by (value, row), then the others, whose key
// is kMissingRank.
template <typename Pos>
using RankedRow = SortItem<std::conditional_t<sizeof(Pos) == 4, float, double>, Pos>;
template <typename Pos>
constexpr Pos kMissingRank = std::numeric_limits<Pos>::max();

// A node waiting to be grown: its rows are positions [begin, end) of the row order and of every
// feature's entries; `condition` leads to it from its parent (unused at the root).
template <typename T>
struct PendingNode {
  size_t begin;
  size_t end;
  uint32_t depth;
  uint32_t feature;
  T threshold;
  bool greater;
};

template <typename Stat>
struct LeafRows {
  size_t begin;
  size_t end;
  Stat value;
};

// One discovery call's trees over k columns. Every buffer is sized once; growing a node
// partitions the rows and each feature's sorted entries, so that a child's pairs come out sorted
// without a new sort. A node at depth d reads its entries from the buffer of its depth's parity
// (the presorted ones at the root) and writes its children's into the other one, over positions
// that only its own parent wrote and only it reads.
template <typename Lane, typename Pos>
class PathGrower {
  using T = typename Lane::Storage;
  using Stat = typename Lane::Stat;
  using Entry = RankedRow<Pos>;

 public:
  PathGrower(std::span<const T> columns, size_t rows, uint32_t k, const GrowthRules& rules)
      : columns_(columns), n_(rows), k_(k), rules_(rules) {}

  std::expected<void, OrchestratorError> presort(Interrupt* interrupt) {
    sorted_.resize(n_ * k_);
    complete_.assign(k_, false);
    std::vector<T> finite;
    std::vector<Pos> finite_rows;
    SortBuffers<T, Pos> buffers;
    for (uint32_t f = 0; f < k_; ++f) {
      if (interrupt_requested(interrupt)) return std::unexpected(OrchestratorError::interrupted());
      const T* column = columns_.data() + f * n_;
      finite.clear();
      finite_rows.clear();
      Entry* out = sorted_.data() + f * n_;
      Entry* tail = out + n_;
      // Rows without a finite value go last, in reverse row order; they are never read in order.
      for (size_t r = 0; r < n_; ++r) {
        if (std::isfinite(column[r])) {
          finite.push_back(column[r]);
          finite_rows.push_back(static_cast<Pos>(r));
        } else {
          *--tail = Entry{kMissingRank<Pos>, static_cast<Pos>(r)};
        }
      }
      Pos rank = 0;
      const T* previous = nullptr;
      for (const auto& item : sort_positions<T, Pos>(finite, buffers)) {
        const T& x = finite[item.position];
        if (previous != nullptr && x != *previous) ++rank;
        previous = &x;
        *out++ = Entry{rank, finite_rows[item.position]};
      }
      complete_[f] = finite.size() == n_;
    }
    // Depth 1 writes the odd buffer, depth 2 the even one; leaves read neither.
    if (rules_.max_depth >= 2) work_[1].resize(sorted_.size());
    if (rules_.max_depth >= 3) work_[0].resize(sorted_.size());
    order_.resize(n_);
    spare_rows_.resize(n_);
    left_.resize(n_);
    scratch_.x.resize(n_);
    scratch_.sum.resize(n_);
    scratch_.sum_sq.resize(n_);
    scratch_.valid.resize(n_);
    scratch_.chosen.reserve(n_);
    for (BoundarySums<Stat>& b : bounds_) b.reserve(n_);
    return {};
  }

  // Grows one tree on `residual`, appends a candidate per leaf below the root and steps the
  // residuals; false when the root could not be split.
  std::expected<bool, OrchestratorError> grow_round(std::vector<Stat>& residual, uint32_t round,
                                                    std::vector<PrecisionPathWork<Stat>>& out,
                                                    Interrupt* interrupt) {
    for (size_t r = 0; r < n_; ++r) order_[r] = static_cast<Pos>(r);
    residual_finite_ = std::ranges::all_of(residual, [](Stat y) { return std::isfinite(y); });
    leaves_.clear();
    path_.clear();
    KORVEX_TRY(grow_precision_path_lane(residual, round, out, interrupt));
    if (leaves_.empty()) return false;
    const Stat rate = static_cast<Stat>(rules_.learning_rate);
    for (const LeafRows<Stat>& leaf : leaves_) {
      const Stat step = rate * leaf.value;
      for (size_t i = leaf.begin; i < leaf.end; ++i) residual[order_[i]] -= step;
    }
    return true;
  }

 private:
  // Depth first, the "<=" side before the ">" side, on an explicit stack so that a deep tree
  // cannot exhaust the call stack.
  std::expected<void, OrchestratorError> grow_precision_path_lane(
      const std::vector<Stat>& residual, uint32_t round, std::vector<PrecisionPathWork<Stat>>& out,
      Interrupt* interrupt) {
    pending_.clear();
    pending_.push_back(
        {.begin = 0, .end = n_, .depth = 0, .feature = 0, .threshold = 0, .greater = false});
    while (!pending_.empty()) {
      if (interrupt_requested(interrupt)) return std::unexpected(OrchestratorError::interrupted());
      const PendingNode<T> node = pending_.back();
      pending_.pop_back();
      if (node.depth > 0) {
        path_.resize(node.depth - 1);
        path_.push_back(
            {.feature = node.feature, .threshold = node.threshold, .greater = node.greater});
      }
      const auto split = split_node(node, residual, interrupt);
      if (!split) return std::unexpected(split.error());
      if (!*split) {
        KORVEX_TRY(record_leaf(node, residual, round, out));
        continue;
      }
      const auto [feature, threshold, middle] = **split;
      const uint32_t depth = node.depth + 1;
      pending_.push_back({.begin = middle,
                          .end = node.end,
                          .depth = depth,
                          .feature = feature,
                          .threshold = threshold,
                          .greater = true});
      pending_.push_back({.begin = node.begin,
                          .end = middle,
                          .depth = depth,
                          .feature = feature,
                          .threshold = threshold,
                          .greater = false});
    }
    return {};
  }

  struct Split {
    uint32_t feature;
    T threshold;
    size_t middle;  // the "<=" side holds positions [begin, middle)
  };

  // The node's split, its rows already partitioned; nullopt when the node is a leaf.
  std::expected<std::optional<Split>, OrchestratorError> split_node(
      const PendingNode<T>& node, const std::vector<Stat>& residual, Interrupt* interrupt) {
    const size_t rows = node.end - node.begin;
    const uint64_t least = 2 * rules_.min_leaf;
    if (rows < least || node.depth >= rules_.max_depth) return std::nullopt;
    NodeBest best;
    for (uint32_t f = 0; f < k_;) {
      if (interrupt_requested(interrupt)) return std::unexpected(OrchestratorError::interrupted());
      const Entry* entries = entries_of(node.depth) + f * n_ + node.begin;
      const T* column = columns_.data() + f * n_;
      const auto complete_threshold = [](const Entry* e, const T* x) {
        return [e, x](size_t i) { return split_threshold(x[e[i].position], x[e[i + 1].position]); };
      };
      if (!complete_[f] || !residual_finite_) {
        const auto pairs = sparse_pairs(entries, column, rows, residual, bounds_[0]);
        if (pairs) {
          offer(
              f, *pairs, bounds_[0],
              [&](size_t i) { return split_threshold(scratch_.x[i], scratch_.x[i + 1]); }, best);
        }
        ++f;
        continue;
      }
      // Two features' running sums go side by side: each sum waits on the one before it.
      if (f + 1 < k_ && complete_[f + 1]) {
        const Entry* next = entries + n_;
        plan_complete(entries, rows, bounds_[0]);
        plan_complete(next, rows, bounds_[1]);
        const auto pairs = sum_complete<2>({entries, next}, rows, residual);
        offer(f, pairs[0], bounds_[0], complete_threshold(entries, column), best);
        offer(f + 1, pairs[1], bounds_[1], complete_threshold(next, column + n_), best);
        f += 2;
        continue;
      }
      plan_complete(entries, rows, bounds_[0]);
      offer(f, sum_complete<1>({entries}, rows, residual)[0], bounds_[0],
            complete_threshold(entries, column), best);
      ++f;
    }
    if (!best.gain || !(*best.gain > 0)) return std::nullopt;
    const uint32_t best_feature = best.feature;
    const T best_threshold = best.threshold;
    const T* column = columns_.data() + best_feature * n_;
    size_t left = 0;
    for (size_t i = node.begin; i < node.end; ++i) {
      const Pos row = order_[i];
      const bool goes_left = column[row] <= best_threshold;
      left_[row] = goes_left;
      left += goes_left;
    }
    if (left < rules_.min_leaf || rows - left < rules_.min_leaf) return std::nullopt;
    partition_rows(node);
    // Children that cannot split read no sorted entries.
    const uint64_t right = rows - left;
    const size_t middle = node.begin + left;
    if (node.depth + 1 < rules_.max_depth && (left >= least || right >= least)) {
      const Entry* from = entries_of(node.depth);
      Entry* to = work_[(node.depth + 1) % 2].data();
      for (uint32_t f = 0; f < k_; ++f) {
        const size_t offset = f * n_;
        // Branch-free: the side of a row is a coin toss to a branch predictor.
        size_t kept = node.begin, moved = middle;
        for (size_t i = node.begin; i < node.end; ++i) {
          const Entry e = from[offset + i];
          const size_t goes_left = left_[e.position];
          // A select by mask, which the compiler keeps free of branches.
          const size_t mask = 0 - goes_left;
          to[offset + ((kept & mask) | (moved & ~mask))] = e;
          kept += goes_left;
          moved += 1 - goes_left;
        }
      }
    }
    return Split{best_feature, best_threshold, middle};
  }

  struct PairSums {
    size_t count;
    Stat sum;
    Stat sum_sq;
  };

  struct NodeBest {
    std::optional<Stat> gain;
    uint32_t feature = 0;
    T threshold = 0;
  };

  // Feature f's best split replaces the node's best when its gain is strictly greater (ties
  // keep the lower feature).
  template <typename Threshold>
  void offer(uint32_t f, const PairSums& pairs, const BoundarySums<Stat>& bounds,
             Threshold threshold, NodeBest& best) const {
    const auto [count, sum, sum_sq] = pairs;
    if (!std::isfinite(sum) || !std::isfinite(sum_sq)) return;
    const Stat n = static_cast<Stat>(count);
    const Stat mean = sum / n;
    const Stat variance = sum_sq / n - mean * mean;
    if (!(std::isfinite(variance) && variance > 0)) return;
    const auto split = best_precision_split_subset(bounds, count, sum, sum_sq, variance);
    if (!split || (best.gain && !(split->gain > *best.gain))) return;
    best = NodeBest{split->gain, f, threshold(split->boundary)};
  }

  // The boundaries to evaluate of a feature without missing values at a node of at least
  // 2 x min_leaf rows, over finite residuals: every row is a pair, so the valid boundaries are
  // found among the entries themselves: those with room on both sides that are not ties (listed
  // here; real-valued data has few).
  void plan_complete(const Entry* entries, size_t rows, BoundarySums<Stat>& bounds) {
    const size_t first = rules_.min_leaf - 1;
    const size_t last = rows - rules_.min_leaf;
    size_t tie_count = 0;
    const std::span<const Entry> sorted(entries, last + 1);
    for (size_t k = first; (k = first_tie(sorted, k, last)) < last; ++k) {
      scratch_.valid[tie_count++] = k;
    }
    const std::span<const size_t> ties(scratch_.valid.data(), tie_count);
    choose_boundaries(last - first - ties.size(), rules_.max_bins, scratch_.chosen);
    bounds.at.clear();
    size_t skipped = 0;
    for (const size_t position : scratch_.chosen) {
      // The position-th boundary that is not a tie.
      size_t boundary = first + position + skipped;
      while (skipped < ties.size() && ties[skipped] <= boundary) {
        boundary = first + position + ++skipped;
      }
      bounds.at.push_back(boundary);
    }
  }

  // The running sums of N planned features (bounds_[0..N)) over the rows of a node, kept at
  // each one's boundaries: only those sums are stored.
  template <size_t N>
  std::array<PairSums, N> sum_complete(std::array<const Entry*, N> entries, size_t rows,
                                       const std::vector<Stat>& residual) {
    std::array<Stat, N> sum{}, sum_sq{};
    std::array<size_t, N> next{};
    for (size_t j = 0; j < N; ++j) {
      bounds_[j].sum.clear();
      bounds_[j].sum_sq.clear();
    }
    for (size_t i = 0; i < rows;) {
      size_t stop = rows - 1;
      for (size_t j = 0; j < N; ++j) {
        if (next[j] < bounds_[j].at.size()) stop = std::min(stop, bounds_[j].at[next[j]]);
      }
      for (; i <= stop; ++i) {
        for (size_t j = 0; j < N; ++j) {
          const Stat y = residual[entries[j][i].position];
          sum[j] += y;
          sum_sq[j] += y * y;
        }
      }
      for (size_t j = 0; j < N; ++j) {
        if (next[j] < bounds_[j].at.size() && bounds_[j].at[next[j]] == stop) {
          bounds_[j].sum.push_back(sum[j]);
          bounds_[j].sum_sq.push_back(sum_sq[j]);
          ++next[j];
        }
      }
    }
    std::array<PairSums, N> out;
    for (size_t j = 0; j < N; ++j) out[j] = PairSums{rows, sum[j], sum_sq[j]};
    return out;
  }

  // Any feature: the pairs with a finite value and a finite residual, with prefix sums, then
  // the valid boundaries (distinct neighbours, room on both sides) to evaluate.
  std::optional<PairSums> sparse_pairs(const Entry* entries, const T* column, size_t rows,
                                       const std::vector<Stat>& residual,
                                       BoundarySums<Stat>& bounds) {
    size_t count = 0;
    Stat sum = 0, sum_sq = 0;
    for (size_t i = 0; i < rows; ++i) {
      const Entry e = entries[i];
      if (e.key == kMissingRank<Pos>) break;  // the rows without a value come last
      const Stat y = residual[e.position];
      if (!std::isfinite(y)) continue;
      sum += y;
      sum_sq += y * y;
      scratch_.x[count] = column[e.position];
      scratch_.sum[count] = sum;
      scratch_.sum_sq[count] = sum_sq;
      ++count;
    }
    if (count < 2 * rules_.min_leaf) return std::nullopt;
    // Boundaries leaving fewer than min_leaf pairs on a side are never valid.
    const size_t valid =
        select_positions(rules_.min_leaf - 1, count - rules_.min_leaf, scratch_.valid.data(),
                         [&](size_t i) { return scratch_.x[i] != scratch_.x[i + 1]; });
    choose_boundaries(valid, rules_.max_bins, scratch_.chosen);
    bounds.at.clear();
    bounds.sum.clear();
    bounds.sum_sq.clear();
    for (const size_t position : scratch_.chosen) {
      const size_t boundary = scratch_.valid[position];
      bounds.at.push_back(boundary);
      bounds.sum.push_back(scratch_.sum[boundary]);
      bounds.sum_sq.push_back(scratch_.sum_sq[boundary]);
    }
    return PairSums{count, sum, sum_sq};
  }

  // The presorted entries at the root; below it, the buffer the parent wrote.
  const Entry* entries_of(uint32_t depth) const {
    return depth == 0 ? sorted_.data() : work_[depth % 2].data();
  }

  // Stable, in place: the "<=" rows first, then the others, each in ascending order.
  void partition_rows(const PendingNode<T>& node) {
    size_t kept = node.begin, moved = 0;
    for (size_t i = node.begin; i < node.end; ++i) {
      const Pos row = order_[i];
      const bool goes_left = left_[row];
      order_[kept] = row;
      spare_rows_[moved] = row;
      kept += goes_left;
      moved += !goes_left;
    }
    std::copy_n(spare_rows_.begin(), moved, order_.begin() + kept);
  }

  std::expected<void, OrchestratorError> record_leaf(const PendingNode<T>& node,
                                                     const std::vector<Stat>& residual,
                                                     uint32_t round,
                                                     std::vector<PrecisionPathWork<Stat>>& out) {
    // The root as a leaf ends the rounds: it explains nothing.
    if (node.depth == 0) return {};
    const size_t rows = node.end - node.begin;
    if (rows > std::numeric_limits<uint32_t>::max()) {
      return invalid("decision-path support exceeds u32");
    }
    Stat sum = 0;
    size_t finite = 0;
    // Row order: the order of the node's rows is ascending.
    for (size_t i = node.begin; i < node.end; ++i) {
      const Stat y = residual[order_[i]];
      if (!std::isfinite(y)) continue;
      sum += y;
      ++finite;
    }
    const Stat value = finite == 0 ? Stat{0} : sum / static_cast<Stat>(finite);
    const auto support = static_cast<uint32_t>(rows);
    out.push_back({.nodes = path_,
                   .gain = static_cast<Stat>(support) * value * value,
                   .support = support,
                   .round = round});
    leaves_.push_back({node.begin, node.end, value});
    return {};
  }

  std::span<const T> columns_;
  size_t n_;
  uint32_t k_;
  GrowthRules rules_;
  std::vector<Entry> sorted_;               // per feature, the sorted entries of every row
  std::array<std::vector<Entry>, 2> work_;  // the same, partitioned by the tree being grown
  std::vector<Pos> order_;  // every row, partitioned likewise, ascending within a node
  std::vector<Pos> spare_rows_;
  std::vector<uint8_t> left_;      // per row: goes to the "<=" side of the current split
  std::vector<uint8_t> complete_;  // per feature: every value finite
  bool residual_finite_ = false;   // this round's residuals
  SplitScratch<T, Stat> scratch_;
  std::array<BoundarySums<Stat>, 2> bounds_;  // of the one or two features evaluated together
  std::vector<PendingNode<T>> pending_;
  std::vector<PrecisionPathNode> path_;
  std::vector<LeafRows<Stat>> leaves_;
};

}  // namespace

namespace {

// Ranks the candidates of every round by gain (a stable sort: equal gains keep round and
// depth-first order), drops repeated condition sets and keeps the best max_paths.
template <typename Stat>
std::vector<PrecisionDecisionPath> rank_paths(std::vector<PrecisionPathWork<Stat>> candidates,
                                              uint32_t max_paths) {
  // Gains are never NaN (a leaf value is a mean of finite values); NaN would rank last.
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    return a.gain > b.gain || (!std::isnan(a.gain) && std::isnan(b.gain));
  });
  std::vector<PrecisionDecisionPath> out;
  std::unordered_set<std::string> seen;
  for (PrecisionPathWork<Stat>& c : candidates) {
    if (out.size() == max_paths) break;
    if (!seen.insert(precision_path_key(c.nodes)).second) continue;
    out.push_back({.nodes = std::move(c.nodes),
                   .gain = PrecisionScalar(c.gain),
                   .support = c.support,
                   .round = c.round});
  }
  return out;
}

template <typename Lane, typename Pos>
std::expected<std::vector<PrecisionDecisionPath>, OrchestratorError> discover_lane(
    std::span<const typename Lane::Storage> columns, size_t rows, uint32_t k,
    std::span<const typename Lane::Storage> target, const GrowthRules& rules) {
  using Stat = typename Lane::Stat;
  Interrupt* const interrupt = Interrupt::current();
  PathGrower<Lane, Pos> grower(columns, rows, k, rules);
  KORVEX_TRY(grower.presort(interrupt));
  std::vector<Stat> residual(target.begin(), target.end());
  std::vector<PrecisionPathWork<Stat>> candidates;
  for (uint32_t round = 0; round < rules.rounds; ++round) {
    const auto grown = grower.grow_round(residual, round, candidates, interrupt);
    if (!grown) return std::unexpected(grown.error());
    if (!*grown) break;
  }
  return rank_paths(std::move(candidates), rules.max_paths);
}

template <typename Lane>
std::expected<std::vector<PrecisionDecisionPath>, OrchestratorError> discover_lane(
    std::span<const typename Lane::Storage> columns, uint64_t rows, uint32_t k,
    std::span<const typename Lane::Storage> target, const GrowthRules& rules) {
  // 32-bit row positions halve the entries whenever they can hold every row.
  if (rows <= std::numeric_limits<uint32_t>::max()) {
    return discover_lane<Lane, uint32_t>(columns, rows, k, target, rules);
  }
  return discover_lane<Lane, uint64_t>(columns, rows, k, target, rules);
}

template <typename T>
std::span<const T> view_of(PrecisionValuesView view) {
  return *std::get_if<std::span<const T>>(&view);
}

bool fits_profile(PrecisionProfile profile, PrecisionValuesView view) {
  return std::holds_alternative<std::span<const double>>(view) ==
         (profile == PrecisionProfile::Fp64);
}

void append_condition_key(std::string& out, const PrecisionPathNode& node) {
  char digits[24];
  out += std::to_string(node.feature);
  out += node.greater ? ":G" : ":L";
  std::visit(
      [&]<typename T>(T threshold) {
        out += std::is_same_v<T, float> ? ":f32:" : ":f64:";
        const auto bits =
            std::bit_cast<std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>(threshold);
        const auto end = std::to_chars(digits, digits + sizeof(digits), bits, 16).ptr;
        out.append(digits, end);
      },
      node.threshold);
}

}  // namespace

std::expected<std::vector<PrecisionDecisionPath>, OrchestratorError> find_decision_paths_precision(
    PrecisionProfile profile, PrecisionValuesView columns, uint64_t rows, uint32_t k,
    PrecisionValuesView target, const DecisionPathSettings& settings) {
  uint64_t cells = 0;
  if (__builtin_mul_overflow(rows, uint64_t{k}, &cells) ||
      cells > std::numeric_limits<size_t>::max() / sizeof(double)) {
    return invalid("decision-path matrix shape exceeds host address space");
  }
  const auto length = [](PrecisionValuesView v) {
    return std::visit([](auto s) { return uint64_t{s.size()}; }, v);
  };
  if (length(columns) != cells) {
    return invalid("decision-path column storage does not match the declared shape");
  }
  if (length(target) != rows) {
    return invalid("decision-path target storage does not match the declared rows");
  }
  if (!fits_profile(profile, columns) || !fits_profile(profile, target)) {
    return invalid(kStorageDtype);
  }
  if (rows == 0) return std::vector<PrecisionDecisionPath>{};
  const GrowthRules rules(settings);
  switch (profile) {
    case PrecisionProfile::Fp32:
      return discover_lane<Fp32DecisionPathLane>(view_of<float>(columns), rows, k,
                                                 view_of<float>(target), rules);
    case PrecisionProfile::Mixed:
      return discover_lane<MixedDecisionPathLane>(view_of<float>(columns), rows, k,
                                                  view_of<float>(target), rules);
    case PrecisionProfile::Fp64:
      break;
  }
  return discover_lane<Fp64DecisionPathLane>(view_of<double>(columns), rows, k,
                                             view_of<double>(target), rules);
}

std::string precision_path_key(std::span<const PrecisionPathNode> nodes) {
  std::vector<std::string> conditions;
  conditions.reserve(nodes.size());
  for (const PrecisionPathNode& node : nodes) {
    append_condition_key(conditions.emplace_back(), node);
  }
  std::sort(conditions.begin(), conditions.end());
  std::string key;
  for (const std::string& condition : conditions) {
    if (!key.empty()) key += '&';
    key += condition;
  }
  return key;
}

std::expected<CpuPrecisionValues, OrchestratorError> path_membership_precision(
    PrecisionProfile profile, PrecisionValuesView columns, uint64_t rows,
    std::span<const PrecisionPathNode> nodes) {
  if (!fits_profile(profile, columns)) return invalid(kStorageDtype);
  const bool wide = profile == PrecisionProfile::Fp64;
  const uint64_t stored = std::visit([](auto s) { return uint64_t{s.size()}; }, columns);
  for (const PrecisionPathNode& node : nodes) {
    if (std::holds_alternative<double>(node.threshold) != wide) {
      return invalid(wide ? "fp64 decision-path membership received an f32 threshold"
                          : "f32 decision-path membership received an f64 threshold");
    }
    if (rows != 0 && node.feature >= stored / rows) {
      return invalid("decision-path feature index exceeds column storage");
    }
  }
  return std::visit(
      [&]<typename T>(std::span<const T> values) -> CpuPrecisionValues {
        constexpr uint8_t kFailed = 1, kMissing = 2;
        std::vector<uint8_t> state(rows, 0);
        for (const PrecisionPathNode& node : nodes) {
          const T threshold = std::get<T>(node.threshold);
          const T* column = values.data() + node.feature * rows;
          for (size_t r = 0; r < rows; ++r) {
            const T x = column[r];
            const bool holds = node.greater ? x > threshold : x <= threshold;
            state[r] |= std::isnan(x) ? kMissing : (holds ? 0 : kFailed);
          }
        }
        std::vector<T> out(rows);
        for (size_t r = 0; r < rows; ++r) {
          out[r] = (state[r] & kFailed)    ? T{0}
                   : (state[r] & kMissing) ? std::numeric_limits<T>::quiet_NaN()
                                           : T{1};
        }
        return CpuPrecisionValues(std::move(out));
      },
      columns);
}

}  // namespace korvex::cpu
