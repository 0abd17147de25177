/*
 * Measures how stable each candidate's metrics are under bootstrap resampling. Candidates run in
 * parallel; for each one, R resamples draw n row indices with replacement from a SplitMix64
 * stream, taking the signal and target values at the same row. Each resample is scored on every
 * lane and appended to that lane's sample list, and the lists are reduced to a mean and population
 * standard deviation. Each thread reuses one BootstrapScratch across candidates. The three
 * exported functions only choose the profile traits that fix the storage and result widths.
 */
#include "korvex/cpu/significance/bootstrap.hpp"

#include <oneapi/tbb/enumerable_thread_specific.h>

#include <cassert>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>

#include "korvex/cpu/grow.hpp"
#include "korvex/cpu/profile.hpp"
#include "korvex/cpu/significance/parallel.hpp"
#include "korvex/cpu/significance/streams.hpp"
#include "korvex/types/saturating.hpp"

namespace korvex::cpu {

namespace {

using Error = OrchestratorError;

// One task's buffers, reused for every candidate it resamples.
template <typename T, typename S>
struct BootstrapScratch {
  // Index, signal, target and score buffers are grown to n or m and reused. The samples hold the R
  // values per lane before reduction.
  explicit BootstrapScratch(PrecisionProfile profile) : scoring(profile) {}
  std::vector<uint64_t> indices;
  std::vector<T> signal;
  std::vector<T> target;
  std::vector<S> scores;
  std::vector<std::vector<S>> samples;  // one per lane
  PrecisionSignificanceScratch scoring;
};

// m empty sample vectors with room for R values each.
template <typename S>
std::expected<void, Error> prepare_bootstrap_samples(std::vector<std::vector<S>>& samples,
                                                     size_t lanes, uint32_t repeats) {
  // Separate try blocks let a failed resize of the lane list and a failed reserve of a lane report
  // different messages. Clearing then reserving empties samples left from the previous candidate.
  try {
    samples.resize(lanes);
  } catch (const std::exception&) {
    return std::unexpected(Error::invalid_plan("bootstrap metric scratch capacity is invalid"));
  }
  try {
    for (auto& lane : samples) {
      lane.clear();
      lane.reserve(repeats);
    }
  } catch (const std::exception&) {
    return std::unexpected(Error::invalid_plan("bootstrap scratch capacity is invalid"));
  }
  return {};
}

// Per lane the mean (summed in order from -0.0) and the population standard deviation.
template <typename S>
BootstrapStability<S> mean_std(const std::vector<std::vector<S>>& samples) {
  // The result holds one mean and one std per lane, in lane order.
  BootstrapStability<S> out;
  for (const auto& lane : samples) {
    const auto count = static_cast<S>(lane.size());
    // Starting from -0.0 keeps a lane of all -0.0 values summing to -0.0; a +0.0 start would turn
    // it into +0.0.
    S sum = -0.0;
    for (S v : lane) sum += v;
    const S mean = sum / count;
    S squares = 0;
    for (S v : lane) squares += (v - mean) * (v - mean);
    out.means.push_back(mean);
    // Divides by the count, not count-1, so samples {1,3} give mean 2, squares 2 and std
    // sqrt(2/2)=1.
    out.stds.push_back(std::sqrt(squares / count));
  }
  return out;
}

template <typename Traits>
std::expected<std::vector<BootstrapStability<typename Traits::Result>>, Error> bootstrap_all(
    std::span<const std::vector<typename Traits::Storage>> signals,
    std::span<const typename Traits::Storage> target, std::span<const uint64_t> candidate_ids,
    std::span<const MetricKernel> lanes, const SignificanceRequest& request) {
  using T = typename Traits::Storage;
  using S = typename Traits::Result;
  // Each signal needs its own candidate id, because the id feeds that candidate's resample seed.
  if (candidate_ids.size() != signals.size()) {
    return std::unexpected(
        Error::invalid_plan("bootstrap candidate ids do not match significance signals"));
  }
  const size_t m = lanes.size();
  const uint32_t repeats = request.repeats;
  std::vector<BootstrapStability<S>> results(signals.size());
  // With zero repeats, every lane gets NaN for both mean and std, and no resampling or scoring
  // happens.
  if (repeats == 0) {
    for (auto& result : results) {
      result.means.assign(m, std::numeric_limits<S>::quiet_NaN());
      result.stds.assign(m, std::numeric_limits<S>::quiet_NaN());
    }
    return results;
  }
  // Each task keeps m*R sample values of S. The saturating product makes an overflowing shape fail
  // here instead of wrapping.
  if (saturating_mul(uint64_t{m}, uint64_t{repeats}) >
      std::numeric_limits<size_t>::max() / sizeof(S)) {
    return std::unexpected(
        Error::invalid_plan("bootstrap metric/repeat shape exceeds host address space"));
  }
  const size_t n = target.size();
  tbb::enumerable_thread_specific<BootstrapScratch<T, S>> scratch(
      [] { return BootstrapScratch<T, S>(Traits::kProfile); });
  // Each task writes only results[i], so candidates do not share output slots.
  auto drawn = parallel_indices(signals.size(), [&](uint64_t i) -> std::expected<void, Error> {
    BootstrapScratch<T, S>& local = scratch.local();
    const std::span<const T> signal = signals[i];
    // Only the first n values of each signal are read, paired with the n target rows.
    assert(signal.size() >= n);
    try {
      grow(local.indices, n);
      grow(local.signal, n);
      grow(local.target, n);
      grow(local.scores, m);
    } catch (const std::exception&) {
      return std::unexpected(Error::invalid_plan("bootstrap scratch capacity is invalid"));
    }
    if (auto ok = prepare_bootstrap_samples(local.samples, m, repeats); !ok) return ok;
    for (uint32_t r = 0; r < repeats; ++r) {
      // The seed mixes the request seed, the repeat index and the candidate id, so a candidate's
      // resamples do not depend on its position in the batch or on thread scheduling.
      SplitMix64 stream(resample_seed(request.seed, r, candidate_ids[i]));
      for (size_t k = 0; k < n; ++k) {
        // The same drawn index picks both the signal and the target value, which keeps each row's
        // pair together. A draw of 17 with n=5 takes row 2.
        const auto index = static_cast<size_t>(stream.next() % n);
        local.signal[k] = signal[index];
        local.target[k] = target[index];
      }
      const std::span<S> scores(local.scores.data(), m);
      if (auto ok = score_all_into<Traits::kProfile>(
              scores, std::span<const T>(local.signal.data(), n),
              std::span<const T>(local.target.data(), n), lanes, request, local.scoring);
          !ok) {
        return ok;
      }
      // Scores are appended lane by lane, so samples[l] ends with R values once the repeat loop
      // completes.
      for (size_t l = 0; l < m; ++l) local.samples[l].push_back(scores[l]);
    }
    results[i] = mean_std(local.samples);
    return {};
  });
  // A failing task's error replaces the whole result.
  if (!drawn) return std::unexpected(drawn.error());
  return results;
}

}  // namespace

std::expected<std::vector<BootstrapStability<float>>, Error> bootstrap_all_f32(
    std::span<const std::vector<float>> signals, std::span<const float> target,
    std::span<const uint64_t> candidate_ids, std::span<const MetricKernel> lanes,
    const SignificanceRequest& request) {
  return bootstrap_all<ProfileTraits<PrecisionProfile::Fp32>>(signals, target, candidate_ids, lanes,
                                                              request);
}

std::expected<std::vector<BootstrapStability<double>>, Error> bootstrap_all_f64_from_f32(
    std::span<const std::vector<float>> signals, std::span<const float> target,
    std::span<const uint64_t> candidate_ids, std::span<const MetricKernel> lanes,
    const SignificanceRequest& request) {
  return bootstrap_all<ProfileTraits<PrecisionProfile::Mixed>>(signals, target, candidate_ids,
                                                               lanes, request);
}

std::expected<std::vector<BootstrapStability<double>>, Error> bootstrap_all_f64(
    std::span<const std::vector<double>> signals, std::span<const double> target,
    std::span<const uint64_t> candidate_ids, std::span<const MetricKernel> lanes,
    const SignificanceRequest& request) {
  return bootstrap_all<ProfileTraits<PrecisionProfile::Fp64>>(signals, target, candidate_ids, lanes,
                                                              request);
}

}  // namespace korvex::cpu
