#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

// Metric primitives over one signal and one target. T is the width of the values,
// Acc the accumulation width; the instantiated pairs are (float, float) for fp32,
// (float, double) for mixed and (double, double) for fp64.

namespace korvex::cpu {

// Histogram bin counts a launch may request (the shape-hint set).
inline constexpr std::array<uint32_t, 10> kSupportedMiBins = {2, 4, 8, 12, 16, 24, 32, 48, 64, 96};

// Moments of a pair of slices over their finite pairs; n = 0 when no pair is finite.
template <typename Acc>
struct PearsonMoments {
  uint64_t n = 0;
  Acc mean_x = 0;
  Acc mean_y = 0;
  Acc sxx = 0;
  Acc syy = 0;
  Acc sxy = 0;
};

// First pass: n and the means, skipping pairs with a non-finite value.
template <typename T, typename Acc>
PearsonMoments<Acc> pearson_moments_scalar(std::span<const T> x, std::span<const T> y);
// Second pass: the centred sums around the means of m.
template <typename T, typename Acc>
void centered_moments_scalar(std::span<const T> x, std::span<const T> y, PearsonMoments<Acc>& m);
// Both passes; the one place where faster moment forms are chosen.
template <typename T, typename Acc>
PearsonMoments<Acc> pearson_moments(std::span<const T> x, std::span<const T> y);

// The coefficient from the centred sums, with the NaN and zero guards, clamped to [-1, 1].
template <typename Acc>
Acc pearson_from_moments(const PearsonMoments<Acc>& m);

// Pearson over the finite pairs: 0 for unequal or zero lengths, no finite pair, or a
// constant axis.
template <typename T, typename Acc>
Acc pearson(std::span<const T> x, std::span<const T> y);

inline float pearson_f32(std::span<const float> x, std::span<const float> y) {
  return pearson<float, float>(x, y);
}
inline double pearson_f64(std::span<const double> x, std::span<const double> y) {
  return pearson<double, double>(x, y);
}
// 32-bit inputs, each widened to 64-bit before accumulation.
inline double pearson_f64(std::span<const float> x, std::span<const float> y) {
  return pearson<float, double>(x, y);
}

// Copies the pairs where both values are finite, in order, into the first n entries of
// out_x and out_y (grown when needed, never shrunk) and returns n. Unequal lengths give 0.
template <typename T>
size_t finite_pairs_into(std::span<const T> x, std::span<const T> y, std::vector<T>& out_x,
                         std::vector<T>& out_y);

template <typename T>
struct SortedValue {
  T value;
  uint64_t position;
};

// Positions sorted by value ascending, equal values by position: the one sort that both
// the ranks and the adaptive bins of a side are read from. Values must be finite.
// Returns the first values.size() entries of sorted (grown when needed, never shrunk).
template <typename T>
std::span<const SortedValue<T>> sort_positions(std::span<const T> values,
                                               std::vector<SortedValue<T>>& sorted);

// Twice the average zero-based rank of every value: a run of equal values at sorted
// positions i..e-1 gives each member i + e - 1, converted to R. doubled[p] is the rank of
// the value at original position p.
template <typename R, typename T>
void rank_positions_twice(std::span<const SortedValue<T>> sorted, std::span<R> doubled);

// Bins that never split ties: one bin per distinct value when there are at most `bins`
// of them, else equal-frequency bins. Writes bin[p] for every original position p and
// returns the bin count.
template <typename T>
uint32_t adaptive_bin_indices(std::span<const SortedValue<T>> sorted, uint32_t bins,
                              std::span<uint32_t> out);

// Exact MI: the largest supported count not above `requested` with n >= 8 * B^2, at least 2.
uint32_t exact_mi_bin_limit(uint64_t n, uint32_t requested);
// Approximate MI: `requested` snapped down to the supported set, at least 2.
uint32_t approximate_mi_bins(uint32_t requested);

// The fixed bin of v: 0 for s <= 0 or NaN, bins - 1 for s >= bins - 1, else floor(s),
// where s = (v - min) * scale.
template <typename T>
inline uint32_t fixed_bin(T v, T min, T scale, uint32_t bins) {
  const T s = (v - min) * scale;
  if (!(s > T{0})) return 0;
  if (s >= static_cast<T>(bins - 1)) return bins - 1;
  return static_cast<uint32_t>(s);
}

// Counts the fixed-bin marginals (bins entries each) and the joint table (cell
// x_bin * bins + y_bin) of equal-length slices. Only the counted entries are zeroed first.
template <typename T>
void fixed_bin_histogram2d(std::span<const T> x, std::span<const T> y, uint32_t bins, T min_x,
                           T scale_x, T min_y, T scale_y, std::span<uint64_t> marginal_x,
                           std::span<uint64_t> marginal_y, std::span<uint64_t> joint);

// Counts the marginals (kx and ky entries) and the joint table (cell x * ky + y) of two
// bin-label vectors of equal length.
void bin_histogram2d(std::span<const uint32_t> bins_x, std::span<const uint32_t> bins_y,
                     uint32_t kx, uint32_t ky, std::span<uint64_t> marginal_x,
                     std::span<uint64_t> marginal_y, std::span<uint64_t> joint);

// Mutual information in nats of a joint table (cell i * marginal_y.size() + j) less the
// bias term (ky - 1)(kx - 1) / 2N, floored at 0; normalised by ln(min(kx, ky)) when asked.
template <typename Acc>
Acc corrected_mi_with_marginals_and_total(std::span<const uint64_t> joint,
                                          std::span<const uint64_t> marginal_x,
                                          std::span<const uint64_t> marginal_y, uint64_t total,
                                          bool normalise);

inline float corrected_mi_f32_with_marginals_and_total(std::span<const uint64_t> joint,
                                                       std::span<const uint64_t> marginal_x,
                                                       std::span<const uint64_t> marginal_y,
                                                       uint64_t total, bool normalise) {
  return corrected_mi_with_marginals_and_total<float>(joint, marginal_x, marginal_y, total,
                                                      normalise);
}
inline double corrected_mi_f64_with_marginals_and_total(std::span<const uint64_t> joint,
                                                        std::span<const uint64_t> marginal_x,
                                                        std::span<const uint64_t> marginal_y,
                                                        uint64_t total, bool normalise) {
  return corrected_mi_with_marginals_and_total<double>(joint, marginal_x, marginal_y, total,
                                                       normalise);
}
// The unnormalised estimate of a kx x ky joint table, its marginals and total derived.
double corrected_mi_f64(std::span<const uint64_t> joint, uint32_t kx, uint32_t ky);

}  // namespace korvex::cpu
