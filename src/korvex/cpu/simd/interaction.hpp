#pragma once

#include <cstddef>
#include <span>

// The interaction column of two or more factors: for every row, the product in combination
// order of each factor's value less its column mean. A scalar form and vector forms for SSE4.2,
// AVX2 and AVX-512 (in the instruction-set files), which compute every product with the same
// operations, chosen at run time; they write the same values.

namespace korvex::cpu::simd {

// out[r] = (columns[0][r] - means[0]) * (columns[1][r] - means[1]) * ... for r < rows, with at
// least two factors. Returns whether every product is finite.
bool centred_product(std::span<const float* const> columns, std::span<const float> means,
                     size_t rows, float* out);
bool centred_product(std::span<const double* const> columns, std::span<const double> means,
                     size_t rows, double* out);

// The scalar form over rows first..rows-1.
template <typename T>
bool centred_product_scalar(const T* const* columns, const T* means, size_t factors, size_t first,
                            size_t rows, T* out);

bool centred_product_sse42(const float* const* columns, const float* means, size_t factors,
                           size_t rows, float* out);
bool centred_product_avx2(const float* const* columns, const float* means, size_t factors,
                          size_t rows, float* out);
bool centred_product_avx512(const float* const* columns, const float* means, size_t factors,
                            size_t rows, float* out);
bool centred_product_sse42(const double* const* columns, const double* means, size_t factors,
                           size_t rows, double* out);
bool centred_product_avx2(const double* const* columns, const double* means, size_t factors,
                          size_t rows, double* out);
bool centred_product_avx512(const double* const* columns, const double* means, size_t factors,
                            size_t rows, double* out);

}  // namespace korvex::cpu::simd
