#include "korvex/cpu/scoring.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "korvex/cpu/profile.hpp"

namespace korvex::cpu {

namespace {

template <typename T>
bool all_equal(std::span<const T> v) {
  return std::all_of(v.begin(), v.end(), [&](T x) { return x == v.front(); });
}

template <typename T, typename Acc>
Acc spearman(std::span<const SortedValue<T>> sx, std::span<const SortedValue<T>> sy,
             WidthScratch<Acc>& w) {
  const size_t n = sx.size();
  if (n == 0) return 0;
  if (w.ranks_x.size() < n) w.ranks_x.resize(n);
  if (w.ranks_y.size() < n) w.ranks_y.resize(n);
  std::span<Acc> rx(w.ranks_x.data(), n), ry(w.ranks_y.data(), n);
  rank_positions_twice<Acc, T>(sx, rx);
  rank_positions_twice<Acc, T>(sy, ry);
  for (size_t i = 0; i < n; ++i) {
    rx[i] *= Acc{0.5};
    ry[i] *= Acc{0.5};
  }
  return pearson<Acc, Acc>(rx, ry);
}

template <typename T, typename Acc>
Acc exact_mi(std::span<const T> x, std::span<const T> y, std::span<const SortedValue<T>> sx,
             std::span<const SortedValue<T>> sy, uint32_t mi_bins, PrecisionScoreScratch& scratch) {
  const size_t n = x.size();
  if (n < 2 || all_equal(x) || all_equal(y)) return 0;
  const uint32_t limit = exact_mi_bin_limit(n, mi_bins);
  if (scratch.bins_x.size() < n) scratch.bins_x.resize(n);
  if (scratch.bins_y.size() < n) scratch.bins_y.resize(n);
  const std::span<uint32_t> bx(scratch.bins_x.data(), n), by(scratch.bins_y.data(), n);
  const uint32_t kx = adaptive_bin_indices(sx, limit, bx);
  const uint32_t ky = adaptive_bin_indices(sy, limit, by);
  if (kx < 2 || ky < 2) return 0;
  scratch.resize_fixed_histograms(std::max(kx, ky));
  const std::span<uint64_t> mx(scratch.marginal_x.data(), kx), my(scratch.marginal_y.data(), ky),
      joint(scratch.joint.data(), size_t{kx} * ky);
  bin_histogram2d(bx, by, kx, ky, mx, my, joint);
  return corrected_mi_with_marginals_and_total<Acc>(joint, mx, my, n, false);
}

template <typename T, typename Acc>
Acc approximate_mi(std::span<const T> x, std::span<const T> y, uint32_t mi_bins,
                   PrecisionScoreScratch& scratch) {
  if (x.size() < 2) return 0;
  const auto [min_x, max_x] = std::minmax_element(x.begin(), x.end());
  const auto [min_y, max_y] = std::minmax_element(y.begin(), y.end());
  if (*min_x >= *max_x || *min_y >= *max_y) return 0;
  const uint32_t bins = approximate_mi_bins(mi_bins);
  const T b = static_cast<T>(bins);
  scratch.resize_fixed_histograms(bins);
  const std::span<uint64_t> mx(scratch.marginal_x.data(), bins),
      my(scratch.marginal_y.data(), bins), joint(scratch.joint.data(), size_t{bins} * bins);
  fixed_bin_histogram2d<T>(x, y, bins, *min_x, b / (*max_x - *min_x), *min_y, b / (*max_y - *min_y),
                           mx, my, joint);
  return corrected_mi_with_marginals_and_total<Acc>(joint, mx, my, x.size(), true);
}

// Builds the interaction of a combination in T; a single feature is the resident
// column itself, without a copy.
template <typename T>
std::span<const T> interaction(const ResidentStorage<T>& storage, uint64_t rows,
                               std::span<const uint32_t> combo, std::vector<T>& buffer) {
  if (combo.size() == 1) return std::span<const T>(storage.columns.data() + combo[0] * rows, rows);
  if (buffer.size() < rows) buffer.resize(rows);
  std::fill_n(buffer.begin(), rows, T{1});
  for (uint32_t f : combo) {
    const T* column = storage.columns.data() + f * rows;
    const T mean = storage.means[f];
    for (uint64_t r = 0; r < rows; ++r) buffer[r] *= column[r] - mean;
  }
  return std::span<const T>(buffer.data(), rows);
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

constexpr std::string_view kScratchMismatch =
    "CPU precision scratch profile does not match its matrix profile";

}  // namespace

void PrecisionScoreScratch::resize_fixed_histograms(uint32_t bins) {
  if (marginal_x.size() < bins) marginal_x.resize(bins);
  if (marginal_y.size() < bins) marginal_y.resize(bins);
  if (joint.size() < size_t{bins} * bins) joint.resize(size_t{bins} * bins);
}

template <typename T, typename Acc>
void score_signal(std::span<const T> signal, std::span<const T> target,
                  std::span<const MetricKernel> kernels, uint32_t mi_bins, bool approximate,
                  PrecisionScoreScratch& scratch, std::vector<Acc>& out) {
  WidthScratch<T>& w = scratch.width<T>();
  const size_t n = finite_pairs_into(signal, target, w.pair_x, w.pair_y);
  const std::span<const T> x(w.pair_x.data(), n), y(w.pair_y.data(), n);
  std::optional<Acc> r;
  auto pearson_once = [&] {
    if (!r) r = pearson<T, Acc>(x, y);
    return *r;
  };
  // Spearman and exact MI read the same stable sort of each side: sort once.
  std::span<const SortedValue<T>> sx, sy;
  auto sorted = [&] {
    if (sx.size() != n || n == 0) {
      sx = sort_positions(x, w.sorted_x);
      sy = sort_positions(y, w.sorted_y);
    }
  };
  out.clear();
  for (MetricKernel kernel : kernels) {
    switch (kernel) {
      case MetricKernel::Pearson:
        out.push_back(pearson_once());
        break;
      case MetricKernel::Spearman:
        sorted();
        out.push_back(spearman<T, Acc>(sx, sy, scratch.width<Acc>()));
        break;
      case MetricKernel::MutualInfo:
        if (approximate) {
          out.push_back(approximate_mi<T, Acc>(x, y, mi_bins, scratch));
        } else {
          sorted();
          out.push_back(exact_mi<T, Acc>(x, y, sx, sy, mi_bins, scratch));
        }
        break;
      case MetricKernel::R2: {
        const Acc v = pearson_once();
        out.push_back(std::isfinite(v) ? std::min(v * v, Acc{1})
                                       : std::numeric_limits<Acc>::quiet_NaN());
        break;
      }
    }
  }
}

std::expected<PrecisionValuesView, OrchestratorError> score_precision_continuous_combo_into(
    const CpuPrecisionMatrix& matrix, std::span<const uint32_t> combo,
    std::span<const MetricKernel> kernels, uint32_t mi_bins, bool approximate,
    PrecisionScoreScratch& scratch) {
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
        const auto signal =
            interaction(**storage, matrix.rows(), combo, scratch.width<T>().interaction);
        auto& scores = scratch.width<Acc>().scores;
        score_signal<T, Acc>(signal, (*storage)->target, kernels, mi_bins, approximate, scratch,
                             scores);
        return PrecisionValuesView(std::span<const Acc>(scores));
      });
}

std::expected<CpuPrecisionValues, OrchestratorError> materialize_precision_combo(
    const CpuPrecisionMatrix& matrix, std::span<const uint32_t> combo) {
  if (auto ok = check_combo(matrix, combo); !ok) return std::unexpected(ok.error());
  return visit_profile(matrix.profile(),
                       [&](auto traits) -> std::expected<CpuPrecisionValues, OrchestratorError> {
                         using Traits = decltype(traits);
                         using T = typename Traits::Storage;
                         auto storage = resident<Traits>(matrix, combo);
                         if (!storage) return std::unexpected(storage.error());
                         std::vector<T> buffer;
                         const auto signal = interaction(**storage, matrix.rows(), combo, buffer);
                         return CpuPrecisionValues(std::vector<T>(signal.begin(), signal.end()));
                       });
}

std::expected<PrecisionValuesView, OrchestratorError> score_precision_signal_metrics_into(
    PrecisionProfile profile, PrecisionValuesView signal, PrecisionValuesView target,
    std::span<const MetricKernel> kernels, uint32_t mi_bins, bool approximate,
    PrecisionScoreScratch& scratch) {
  if (scratch.profile != profile) {
    return std::unexpected(OrchestratorError::invalid_plan(kScratchMismatch));
  }
  return visit_profile(
      profile, [&](auto traits) -> std::expected<PrecisionValuesView, OrchestratorError> {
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
        score_signal<T, Acc>(*s, *t, kernels, mi_bins, approximate, scratch, scores);
        return PrecisionValuesView(std::span<const Acc>(scores));
      });
}

template void score_signal<float, float>(std::span<const float>, std::span<const float>,
                                         std::span<const MetricKernel>, uint32_t, bool,
                                         PrecisionScoreScratch&, std::vector<float>&);
template void score_signal<float, double>(std::span<const float>, std::span<const float>,
                                          std::span<const MetricKernel>, uint32_t, bool,
                                          PrecisionScoreScratch&, std::vector<double>&);
template void score_signal<double, double>(std::span<const double>, std::span<const double>,
                                           std::span<const MetricKernel>, uint32_t, bool,
                                           PrecisionScoreScratch&, std::vector<double>&);

}  // namespace korvex::cpu
