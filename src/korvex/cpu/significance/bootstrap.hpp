#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "korvex/cpu/significance/null_family.hpp"
#include "korvex/types/errors.hpp"
#include "korvex/types/vocabulary.hpp"

// Bootstrap stability: the mean and population standard deviation of each candidate's metric
// values over R resamples of the rows, signal and target drawn together row by row.

namespace korvex::cpu {

// One candidate's stability, m values each, in the statistic width S.
template <typename S>
struct BootstrapStability {
  std::vector<S> means;
  std::vector<S> stds;
};

// signals: one column per candidate, each at least target.size() values long; one candidate id
// per signal. R = 0 gives NaN means and stds without drawing. Results in candidate order.
std::expected<std::vector<BootstrapStability<float>>, OrchestratorError> bootstrap_all_f32(
    std::span<const std::vector<float>> signals, std::span<const float> target,
    std::span<const uint64_t> candidate_ids, std::span<const MetricKernel> lanes,
    const SignificanceRequest& request);
std::expected<std::vector<BootstrapStability<double>>, OrchestratorError>
bootstrap_all_f64_from_f32(std::span<const std::vector<float>> signals,
                           std::span<const float> target, std::span<const uint64_t> candidate_ids,
                           std::span<const MetricKernel> lanes, const SignificanceRequest& request);
std::expected<std::vector<BootstrapStability<double>>, OrchestratorError> bootstrap_all_f64(
    std::span<const std::vector<double>> signals, std::span<const double> target,
    std::span<const uint64_t> candidate_ids, std::span<const MetricKernel> lanes,
    const SignificanceRequest& request);

}  // namespace korvex::cpu
