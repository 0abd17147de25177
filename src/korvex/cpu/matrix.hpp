#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <new>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "korvex/types/errors.hpp"
#include "korvex/types/vocabulary.hpp"

namespace korvex::cpu {

// Borrowed values of one width (a signal, a target, a score row).
using PrecisionValuesView = std::variant<std::span<const float>, std::span<const double>>;

// Owned values of one width: interaction columns kept for significance, metric rows.
class CpuPrecisionValues {
 public:
  using Values = std::variant<std::vector<float>, std::vector<double>>;

  CpuPrecisionValues() = default;
  explicit CpuPrecisionValues(std::vector<float> values) : values_(std::move(values)) {}
  explicit CpuPrecisionValues(std::vector<double> values) : values_(std::move(values)) {}

  bool is_f64() const noexcept { return std::holds_alternative<std::vector<double>>(values_); }
  size_t size() const noexcept {
    return std::visit([](const auto& v) { return v.size(); }, values_);
  }
  // Null when the values have the other width.
  const std::vector<float>* f32() const noexcept {
    return std::get_if<std::vector<float>>(&values_);
  }
  const std::vector<double>* f64() const noexcept {
    return std::get_if<std::vector<double>>(&values_);
  }
  PrecisionValuesView view() const noexcept {
    return std::visit([](const auto& v) { return PrecisionValuesView(std::span(v)); }, values_);
  }
  const Values& values() const noexcept { return values_; }

  friend bool operator==(const CpuPrecisionValues&, const CpuPrecisionValues&) = default;

 private:
  Values values_;
};

// Leaves new elements uninitialised, so that a buffer written once claims its memory only as
// the writing reaches it.
template <typename T>
struct UninitialisedAllocator : std::allocator<T> {
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// Resident data of one storage width, column-major.
template <typename T>
struct ResidentStorage {
  // Value of row r, column c at c * rows + r.
  std::vector<T, UninitialisedAllocator<T>> columns;
  std::vector<T> target;
  std::vector<T> means;
  std::vector<T> centred_bounds;  // +inf for a column holding a non-finite value
};

// The data set resident on the CPU backend, in the storage width of its profile
// (32-bit for fp32 and mixed, 64-bit for fp64), with per-column statistics.
class CpuPrecisionMatrix {
 public:
  // Profiles fp32 and mixed; both buffers are consumed.
  static std::expected<CpuPrecisionMatrix, OrchestratorError> from_row_major_f32(
      PrecisionProfile profile, uint64_t rows, uint32_t cols, std::vector<float> features,
      std::vector<float> target);
  // fp64 keeps 64-bit storage; fp32 and mixed round every value to 32-bit first.
  static std::expected<CpuPrecisionMatrix, OrchestratorError> from_row_major_f64(
      PrecisionProfile profile, uint64_t rows, uint32_t cols, std::vector<double> features,
      std::vector<double> target);

  PrecisionProfile profile() const noexcept { return profile_; }
  uint64_t rows() const noexcept { return rows_; }
  uint32_t cols() const noexcept { return cols_; }
  bool has_f64_storage() const noexcept {
    return std::holds_alternative<ResidentStorage<double>>(storage_);
  }
  bool target_has_non_finite() const noexcept { return target_has_non_finite_; }
  // One byte per column, 1 when the column holds NaN or an infinity.
  std::span<const uint8_t> non_finite() const noexcept { return non_finite_; }

  // Null when the matrix stores the other width.
  template <typename T>
  const ResidentStorage<T>* storage() const noexcept {
    return std::get_if<ResidentStorage<T>>(&storage_);
  }

 private:
  CpuPrecisionMatrix(PrecisionProfile profile, uint64_t rows, uint32_t cols)
      : profile_(profile), rows_(rows), cols_(cols) {}

  template <typename Traits>
  static std::expected<CpuPrecisionMatrix, OrchestratorError> build(
      uint64_t rows, uint32_t cols, std::vector<typename Traits::Storage> features,
      std::vector<typename Traits::Storage> target);

  friend std::expected<void, OrchestratorError> replace_target_f32(CpuPrecisionMatrix&,
                                                                   std::vector<float>);
  friend std::expected<void, OrchestratorError> replace_target_f64(CpuPrecisionMatrix&,
                                                                   std::vector<double>);

  PrecisionProfile profile_;
  uint64_t rows_;
  uint32_t cols_;
  bool target_has_non_finite_ = false;
  std::variant<ResidentStorage<float>, ResidentStorage<double>> storage_;
  std::vector<uint8_t> non_finite_;
};

// Replaces the target of a 32-bit-storage matrix; columns and statistics are untouched.
std::expected<void, OrchestratorError> replace_target_f32(CpuPrecisionMatrix& matrix,
                                                          std::vector<float> target);
// 64-bit storage keeps the values; 32-bit storage rounds each to the nearest float.
std::expected<void, OrchestratorError> replace_target_f64(CpuPrecisionMatrix& matrix,
                                                          std::vector<double> target);

}  // namespace korvex::cpu
