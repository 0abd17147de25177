#include "korvex/cpu/matrix.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "korvex/cpu/profile.hpp"
#include "korvex/types/result.hpp"

namespace korvex::cpu {
namespace {

template <typename T>
std::expected<void, OrchestratorError> check_shape(uint64_t rows, uint32_t cols, size_t feature_len,
                                                   size_t target_len) {
  if (rows == 0 || cols == 0) {
    return std::unexpected(
        OrchestratorError::invalid_plan("CPU precision matrix requires non-empty shape"));
  }
  uint64_t cells = 0;
  if (__builtin_mul_overflow(rows, uint64_t{cols}, &cells) ||
      cells > std::numeric_limits<size_t>::max() / sizeof(T)) {
    return std::unexpected(
        OrchestratorError::invalid_plan("CPU precision matrix shape exceeds host address space"));
  }
  if (feature_len != cells) {
    return std::unexpected(
        OrchestratorError::invalid_plan("CPU precision matrix feature buffer has invalid length"));
  }
  if (target_len != rows) {
    return std::unexpected(
        OrchestratorError::invalid_plan("CPU precision matrix target buffer has invalid length"));
  }
  return {};
}

template <typename T>
bool any_non_finite(std::span<const T> values) {
  return std::any_of(values.begin(), values.end(), [](T v) { return !std::isfinite(v); });
}

std::vector<float> round_to_f32(const std::vector<double>& values) {
  // Out-of-range values become infinities, as the conversion rounds.
  std::vector<float> out(values.size());
  std::transform(values.begin(), values.end(), out.begin(),
                 [](double v) { return static_cast<float>(v); });
  return out;
}

}  // namespace

template <typename Traits>
std::expected<CpuPrecisionMatrix, OrchestratorError> CpuPrecisionMatrix::build(
    uint64_t rows, uint32_t cols, std::vector<typename Traits::Storage> features,
    std::vector<typename Traits::Storage> target) {
  using T = typename Traits::Storage;
  using Acc = typename Traits::Accum;
  CpuPrecisionMatrix matrix(Traits::kProfile, rows, cols);
  ResidentStorage<T> storage;
  storage.columns.resize(features.size());
  std::vector<Acc> sums(cols, Acc{0});
  std::vector<T> mins(cols, std::numeric_limits<T>::infinity());
  std::vector<T> maxs(cols, -std::numeric_limits<T>::infinity());
  matrix.non_finite_.assign(cols, 0);
  for (uint64_t r = 0; r < rows; ++r) {
    const T* row = features.data() + r * cols;
    for (uint32_t c = 0; c < cols; ++c) {
      const T v = row[c];
      storage.columns[c * rows + r] = v;
      sums[c] += static_cast<Acc>(v);
      if (!std::isfinite(v)) {
        matrix.non_finite_[c] = 1;
      } else {
        mins[c] = std::min(mins[c], v);
        maxs[c] = std::max(maxs[c], v);
      }
    }
  }
  std::vector<T>().swap(features);
  storage.means.resize(cols);
  storage.centred_bounds.resize(cols);
  for (uint32_t c = 0; c < cols; ++c) {
    const T mean = static_cast<T>(sums[c] / static_cast<Acc>(rows));
    storage.means[c] = mean;
    storage.centred_bounds[c] = matrix.non_finite_[c] != 0 ? std::numeric_limits<T>::infinity()
                                                           : std::fmax(std::fabs(mins[c] - mean),
                                                                       std::fabs(maxs[c] - mean));
  }
  matrix.target_has_non_finite_ = any_non_finite(std::span<const T>(target));
  storage.target = std::move(target);
  matrix.storage_ = std::move(storage);
  return matrix;
}

std::expected<CpuPrecisionMatrix, OrchestratorError> CpuPrecisionMatrix::from_row_major_f32(
    PrecisionProfile profile, uint64_t rows, uint32_t cols, std::vector<float> features,
    std::vector<float> target) {
  if (profile == PrecisionProfile::Fp64) {
    return std::unexpected(OrchestratorError::invalid_plan(
        "fp64 CPU matrix requires f64 input; f32 input would lose precision"));
  }
  KORVEX_TRY(check_shape<float>(rows, cols, features.size(), target.size()));
  if (profile == PrecisionProfile::Mixed) {
    return build<ProfileTraits<PrecisionProfile::Mixed>>(rows, cols, std::move(features),
                                                         std::move(target));
  }
  return build<ProfileTraits<PrecisionProfile::Fp32>>(rows, cols, std::move(features),
                                                      std::move(target));
}

std::expected<CpuPrecisionMatrix, OrchestratorError> CpuPrecisionMatrix::from_row_major_f64(
    PrecisionProfile profile, uint64_t rows, uint32_t cols, std::vector<double> features,
    std::vector<double> target) {
  if (profile == PrecisionProfile::Fp64) {
    KORVEX_TRY(check_shape<double>(rows, cols, features.size(), target.size()));
    return build<ProfileTraits<PrecisionProfile::Fp64>>(rows, cols, std::move(features),
                                                        std::move(target));
  }
  // Same checks before the rounded copies are made, so a bad shape allocates nothing.
  KORVEX_TRY(check_shape<float>(rows, cols, features.size(), target.size()));
  std::vector<float> features32 = round_to_f32(features);
  std::vector<double>().swap(features);
  return from_row_major_f32(profile, rows, cols, std::move(features32), round_to_f32(target));
}

std::expected<void, OrchestratorError> replace_target_f32(CpuPrecisionMatrix& matrix,
                                                          std::vector<float> target) {
  if (target.size() != matrix.rows_) {
    return std::unexpected(
        OrchestratorError::invalid_plan("CPU precision target update has invalid length"));
  }
  auto* storage = std::get_if<ResidentStorage<float>>(&matrix.storage_);
  if (storage == nullptr) {
    return std::unexpected(
        OrchestratorError::invalid_plan("fp64 CPU matrix requires an f64 target update"));
  }
  matrix.target_has_non_finite_ = any_non_finite(std::span<const float>(target));
  storage->target = std::move(target);
  return {};
}

std::expected<void, OrchestratorError> replace_target_f64(CpuPrecisionMatrix& matrix,
                                                          std::vector<double> target) {
  if (target.size() != matrix.rows_) {
    return std::unexpected(
        OrchestratorError::invalid_plan("CPU precision target update has invalid length"));
  }
  if (auto* storage = std::get_if<ResidentStorage<double>>(&matrix.storage_)) {
    matrix.target_has_non_finite_ = any_non_finite(std::span<const double>(target));
    storage->target = std::move(target);
    return {};
  }
  return replace_target_f32(matrix, round_to_f32(target));
}

}  // namespace korvex::cpu
