/*
 * Computes the interaction column of two or more factors by taking each row's product of centred
 * values. The private dispatch picks the kernel for the active SIMD level. The scalar template is
 * both the fallback and the definition, and the two public overloads only forward to dispatch. The
 * scalar form is explicitly instantiated for float and double because its definition lives here
 * rather than in the header.
 */
#include "korvex/cpu/simd/interaction.hpp"

#include <cassert>
#include <cmath>

#include "korvex/cpu/simd/dispatch.hpp"

namespace korvex::cpu::simd {
namespace {

// Asserts at least two factors and one mean per column. The vector kernels cover all rows, and the
// scalar fallback starts at row 0.
template <typename T>
bool dispatch(std::span<const T* const> columns, std::span<const T> means, size_t rows, T* out) {
  assert(columns.size() >= 2 && columns.size() == means.size());
  const size_t factors = columns.size();
  switch (active_simd_level()) {
    case SimdLevel::kAvx512:
      return centred_product_avx512(columns.data(), means.data(), factors, rows, out);
    case SimdLevel::kAvx2:
      return centred_product_avx2(columns.data(), means.data(), factors, rows, out);
    case SimdLevel::kSse42:
      return centred_product_sse42(columns.data(), means.data(), factors, rows, out);
    case SimdLevel::kScalar:
      break;
  }
  return centred_product_scalar(columns.data(), means.data(), factors, 0, rows, out);
}

}  // namespace

// Rows below first are neither read nor written.
template <typename T>
bool centred_product_scalar(const T* const* columns, const T* means, size_t factors, size_t first,
                            size_t rows, T* out) {
  bool finite = true;
  for (size_t r = first; r < rows; ++r) {
    T product = columns[0][r] - means[0];
    for (size_t f = 1; f < factors; ++f) product *= columns[f][r] - means[f];
    out[r] = product;
    // The flag is folded in after the store, so every row is written even past a non-finite
    // product: products 2, inf and 3 write all three and return false.
    finite = finite && std::isfinite(product);
  }
  return finite;
}

bool centred_product(std::span<const float* const> columns, std::span<const float> means,
                     size_t rows, float* out) {
  return dispatch(columns, means, rows, out);
}

bool centred_product(std::span<const double* const> columns, std::span<const double> means,
                     size_t rows, double* out) {
  return dispatch(columns, means, rows, out);
}

template bool centred_product_scalar<float>(const float* const*, const float*, size_t, size_t,
                                            size_t, float*);
template bool centred_product_scalar<double>(const double* const*, const double*, size_t, size_t,
                                             size_t, double*);

}  // namespace korvex::cpu::simd
