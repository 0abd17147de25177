#include "korvex/cpu/matrix.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "korvex/cpu/finite.hpp"
#include "korvex/cpu/profile.hpp"
#include "korvex/types/interrupt.hpp"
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

// Hands the pages of a buffer that is read front to back, once, back to the operating system
// as the reading passes them, so that building the column-major matrix from the row-major
// input does not hold two full copies of the data at once. The bytes are never read again.
class ConsumedPages {
 public:
  explicit ConsumedPages(const void* begin)
      : released_((reinterpret_cast<uintptr_t>(begin) + page() - 1) & ~(page() - 1)) {}

  void consumed_until(const void* end) {
    const uintptr_t last = reinterpret_cast<uintptr_t>(end) & ~(page() - 1);
    if (last <= released_) return;
    // Advisory: when it fails the pages are simply freed later, with the whole buffer.
    madvise(reinterpret_cast<void*>(released_), last - released_, MADV_DONTNEED);
    released_ = last;
  }

 private:
  static uintptr_t page() {
    static const auto size = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    return size;
  }
  uintptr_t released_;
};

// Rows copied between two releases: about 4 MiB of input.
template <typename T>
uint64_t rows_per_release(uint32_t cols) {
  return std::max<uint64_t>(1, (uint64_t{4} << 20) / (uint64_t{cols} * sizeof(T)));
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
  using Bits = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
  // All exponent bits set: an infinity or NaN.
  constexpr Bits kExponent = std::bit_cast<Bits>(std::numeric_limits<T>::infinity());
  CpuPrecisionMatrix matrix(Traits::kProfile, rows, cols);
  ResidentStorage<T> storage;
  storage.columns.resize(features.size());
  std::vector<Acc> sums(cols, Acc{0});
  std::vector<T> mins(cols, std::numeric_limits<T>::infinity());
  std::vector<T> maxs(cols, -std::numeric_limits<T>::infinity());
  matrix.non_finite_.assign(cols, 0);
  // Rows are copied a release block at a time, each block's columns shared out on the pool.
  // A worker takes its columns through sub-blocks of rows: every row's statistics in one sweep
  // across the columns (each column's sum still runs over the rows in ascending order, so the
  // sums are those of a row-by-row pass, while the columns' additions do not wait on each
  // other), then the sub-block's values into each column, a cache line or more at a time.
  constexpr uint64_t kBlockRows = 64;
  constexpr size_t kColumnGrain = 16;
  const uint64_t release_every = rows_per_release<T>(cols);
  ConsumedPages consumed(features.data());
  const T* const input = features.data();
  T* const columns = storage.columns.data();
  Interrupt* const interrupt = Interrupt::current();
  for (uint64_t r0 = 0; r0 < rows; r0 += release_every) {
    if (interrupt_requested(interrupt)) return std::unexpected(OrchestratorError::interrupted());
    consumed.consumed_until(input + r0 * cols);
    const uint64_t r1 = std::min(rows, r0 + release_every);
    tbb::parallel_for(
        tbb::blocked_range<uint32_t>(0, cols, kColumnGrain),
        [&](const tbb::blocked_range<uint32_t>& range) {
          const uint32_t c0 = range.begin();
          const uint32_t width = range.end() - c0;
          // The range's statistics in locals, which nothing else can alias.
          Acc sum[kColumnGrain];
          T lo[kColumnGrain], hi[kColumnGrain];
          uint8_t bad[kColumnGrain];
          for (uint32_t j = 0; j < width; ++j) {
            sum[j] = sums[c0 + j];
            lo[j] = mins[c0 + j];
            hi[j] = maxs[c0 + j];
            bad[j] = matrix.non_finite_[c0 + j];
          }
          for (uint64_t b0 = r0; b0 < r1; b0 += kBlockRows) {
            const uint64_t b1 = std::min(r1, b0 + kBlockRows);
            for (uint64_t r = b0; r < b1; ++r) {
              const T* row = input + r * cols + c0;
              for (uint32_t j = 0; j < width; ++j) {
                // Branch-free, so that the sweep vectorises.
                const T v = row[j];
                const bool finite = (std::bit_cast<Bits>(v) & kExponent) != kExponent;
                sum[j] += static_cast<Acc>(v);
                bad[j] |= static_cast<uint8_t>(!finite);
                const T low = lo[j], high = hi[j];
                lo[j] = (finite & (v < low)) ? v : low;
                hi[j] = (finite & (high < v)) ? v : high;
              }
            }
            for (uint32_t j = 0; j < width; ++j) {
              T* column = columns + (c0 + j) * rows;
              for (uint64_t r = b0; r < b1; ++r) column[r] = input[r * cols + c0 + j];
            }
          }
          for (uint32_t j = 0; j < width; ++j) {
            sums[c0 + j] = sum[j];
            mins[c0 + j] = lo[j];
            maxs[c0 + j] = hi[j];
            matrix.non_finite_[c0 + j] = bad[j];
          }
        },
        tbb::simple_partitioner());
  }
  std::vector<T>().swap(features);
  storage.means.resize(cols);
  storage.centred_bounds.resize(cols);
  for (uint32_t c = 0; c < cols; ++c) {
    // A column of one repeated finite value has exactly that value as its mean, so its centred
    // values are exactly zero; a rounded sum / rows would leave a tiny constant that turns
    // every interaction with the column into a scaled copy of the other factors.
    const bool constant = matrix.non_finite_[c] == 0 && mins[c] == maxs[c];
    const T mean = constant ? mins[c] : static_cast<T>(sums[c] / static_cast<Acc>(rows));
    storage.means[c] = mean;
    storage.centred_bounds[c] = matrix.non_finite_[c] != 0 ? std::numeric_limits<T>::infinity()
                                                           : std::fmax(std::fabs(mins[c] - mean),
                                                                       std::fabs(maxs[c] - mean));
  }
  matrix.target_has_non_finite_ = !all_finite(std::span<const T>(target));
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
  matrix.target_has_non_finite_ = !all_finite(std::span<const float>(target));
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
    matrix.target_has_non_finite_ = !all_finite(std::span<const double>(target));
    storage->target = std::move(target);
    return {};
  }
  return replace_target_f32(matrix, round_to_f32(target));
}

}  // namespace korvex::cpu
