// Packed byte buffers through decoding, the shape check and the resident matrix.
#include <cstdlib>
#include <cstring>

#include "fuzz_input.hpp"
#include "korvex/cpu/matrix.hpp"
#include "korvex/types/numeric_input.hpp"

namespace {

using korvex::fuzz::FuzzInput;

template <typename T>
void check_matrix(korvex::PrecisionProfile profile, const korvex::NumericValues<T>& values,
                  uint32_t cols) {
  // The row count is taken from the target, so a feature buffer that does not divide evenly fails
  // the shape check below.
  const uint64_t rows = values.target.size();
  if (!korvex::validate_shape(rows, cols, values.features.size(), rows)) return;
  auto matrix = [&] {
    if constexpr (sizeof(T) == 8) {
      return korvex::cpu::CpuPrecisionMatrix::from_row_major_f64(profile, rows, cols,
                                                                 values.features, values.target);
    } else {
      return korvex::cpu::CpuPrecisionMatrix::from_row_major_f32(profile, rows, cols,
                                                                 values.features, values.target);
    }
  }();
  if (!matrix) std::abort();  // a shape that passed the check always builds
  const auto visit = [&]<typename S>(const korvex::cpu::ResidentStorage<S>& storage) {
    for (uint32_t c = 0; c < cols; ++c) {
      // Only columns with no non-finite values count as candidates for the constant-column check.
      bool constant = matrix->non_finite()[c] == 0;
      const S first = storage.columns[uint64_t{c} * rows];
      for (uint64_t r = 0; r < rows; ++r) {
        const S v = storage.columns[c * rows + r];
        // Column-major copy of the row-major input (64-bit input under fp32/mixed is rounded).
        if (v != static_cast<S>(values.features[r * cols + c]) && v == v) std::abort();
        constant = constant && v == first;
      }
      // A constant column's stored mean must equal its value exactly.
      if (constant && storage.means[c] != first) std::abort();
    }
  };
  // The profile decides which storage exists; checking both covers every profile.
  if (const auto* f = matrix->template storage<float>()) visit(*f);
  if (const auto* d = matrix->template storage<double>()) visit(*d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  const auto profile = static_cast<korvex::PrecisionProfile>(1 + in.below(3));
  const uint32_t cols = 1 + in.below(8);
  // Splits the input at a point picked by the fuzzer, anywhere from 0 to the whole input.
  const size_t feature_bytes = in.take<uint16_t>() % (size + 1);
  const auto features = std::as_bytes(in.bytes(feature_bytes));
  const auto target = std::as_bytes(in.rest());
  auto decoded = korvex::decode_precision_input(profile, features, target);
  const size_t width = profile == korvex::PrecisionProfile::Fp64 ? 8 : 4;
  // Decoding must succeed exactly when both byte lengths are whole multiples of the element width.
  // For example, 12 feature bytes pass for fp32 (3 floats) but not for fp64.
  if (decoded.has_value() != (features.size() % width == 0 && target.size() % width == 0)) {
    std::abort();
  }
  if (!decoded) return 0;
  std::visit(
      [&](const auto& values) {
        using T = typename std::decay_t<decltype(values.features)>::value_type;
        // The decoded values must match the input bytes exactly, with no conversion.
        if (sizeof(T) != width || values.features.size() * width != features.size() ||
            (!features.empty() &&
             std::memcmp(values.features.data(), features.data(), features.size()) != 0)) {
          std::abort();
        }
        check_matrix(profile, values, cols);
      },
      decoded->values);
  return 0;
}
