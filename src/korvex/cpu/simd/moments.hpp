#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "korvex/cpu/simd/dispatch.hpp"

// Moments of a pair of slices over their finite pairs: the scalar definition, vector forms
// for SSE4.2, AVX2 and AVX-512 (each in its own file, compiled for that instruction set
// alone) and the entry points that choose among them at run time. The vector forms differ
// from the scalar one only in summation order.

namespace korvex::cpu::simd {

// n = 0 when no pair is finite. No default member values: the vector files create these
// by aggregate initialisation only, so no constructor is compiled for a wider instruction
// set than the caller's.
template <typename Acc>
struct PearsonMoments {
  uint64_t n;
  Acc mean_x;
  Acc mean_y;
  Acc sxx;
  Acc syy;
  Acc sxy;
};

// Which axes hold a single value over the finite pairs (both, vacuously, when none is finite).
struct ConstantAxes {
  bool x;
  bool y;
};

// The entry points. 32-bit: slices of up to 256 elements stay scalar; longer ones are
// scanned for a constant axis first. 64-bit: always scanned first. Widened (32-bit values
// accumulated in 64-bit): scalar when one of the first 16 pairs is non-finite.
PearsonMoments<float> pearson_moments_f32(std::span<const float> x, std::span<const float> y);
PearsonMoments<double> pearson_moments_f64(std::span<const double> x, std::span<const double> y);
PearsonMoments<double> pearson_sums(std::span<const float> x, std::span<const float> y);

template <typename T>
ConstantAxes constant_axes(std::span<const T> x, std::span<const T> y);

// What pearson_moments_f32 and pearson_moments_f64 give for slices whose axes constant_axes
// found to vary, without scanning them again.
PearsonMoments<float> varying_axes_moments(std::span<const float> x, std::span<const float> y);
PearsonMoments<double> varying_axes_moments(std::span<const double> x, std::span<const double> y);

// The constant axis has zero centred sums (and so does the cross term); the other axis
// gets the ordinary two-pass sum over the finite pairs.
PearsonMoments<float> constant_axis_moments_f32(std::span<const float> x, std::span<const float> y,
                                                ConstantAxes axes);
PearsonMoments<double> constant_axis_moments_f64(std::span<const double> x,
                                                 std::span<const double> y, ConstantAxes axes);

// The scalar definition. First pass: n and the means of the finite pairs (sums zero).
template <typename T, typename Acc>
PearsonMoments<Acc> pearson_moments_scalar(const T* x, const T* y, size_t n);
// Second pass: the centred sums of the finite pairs around the means already in m.
template <typename T, typename Acc>
void centered_moments_scalar(const T* x, const T* y, size_t n, PearsonMoments<Acc>& m);
// Both passes.
template <typename T, typename Acc>
PearsonMoments<Acc> moments_scalar(const T* x, const T* y, size_t n);

inline PearsonMoments<float> pearson_moments_scalar_f32(const float* x, const float* y, size_t n) {
  return pearson_moments_scalar<float, float>(x, y, n);
}
inline PearsonMoments<double> pearson_moments_scalar_f64(const double* x, const double* y,
                                                         size_t n) {
  return pearson_moments_scalar<double, double>(x, y, n);
}
inline void centered_moments_scalar_f32(const float* x, const float* y, size_t n,
                                        PearsonMoments<float>& m) {
  centered_moments_scalar<float, float>(x, y, n, m);
}
inline void centered_moments_scalar_f64(const double* x, const double* y, size_t n,
                                        PearsonMoments<double>& m) {
  centered_moments_scalar<double, double>(x, y, n, m);
}

// Vector forms: both passes while every value is finite; on any non-finite value the
// result of the scalar definition (which skips that pair).
PearsonMoments<float> pearson_moments_sse42(const float* x, const float* y, size_t n);
PearsonMoments<float> pearson_moments_avx2(const float* x, const float* y, size_t n);
PearsonMoments<float> pearson_moments_avx512(const float* x, const float* y, size_t n);
PearsonMoments<double> pearson_moments_sse42(const double* x, const double* y, size_t n);
PearsonMoments<double> pearson_moments_avx2(const double* x, const double* y, size_t n);
PearsonMoments<double> pearson_moments_avx512(const double* x, const double* y, size_t n);
PearsonMoments<double> pearson_sums_sse42(const float* x, const float* y, size_t n);
PearsonMoments<double> pearson_sums_avx2(const float* x, const float* y, size_t n);
PearsonMoments<double> pearson_sums_avx512(const float* x, const float* y, size_t n);

// Vector second passes over slices whose values are all finite, around the means in m
// (32-bit values with 64-bit moments: widened, as pearson_sums).
void centered_moments_sse42(const float* x, const float* y, size_t n, PearsonMoments<float>& m);
void centered_moments_avx2(const float* x, const float* y, size_t n, PearsonMoments<float>& m);
void centered_moments_avx512(const float* x, const float* y, size_t n, PearsonMoments<float>& m);
void centered_moments_sse42(const double* x, const double* y, size_t n, PearsonMoments<double>& m);
void centered_moments_avx2(const double* x, const double* y, size_t n, PearsonMoments<double>& m);
void centered_moments_avx512(const double* x, const double* y, size_t n, PearsonMoments<double>& m);
void centered_moments_sse42(const float* x, const float* y, size_t n, PearsonMoments<double>& m);
void centered_moments_avx2(const float* x, const float* y, size_t n, PearsonMoments<double>& m);
void centered_moments_avx512(const float* x, const float* y, size_t n, PearsonMoments<double>& m);

// The cross term Σ dx dy of the second pass over values centred beforehand (dx = x - mean_x
// in the accumulation width, likewise dy), summed as that pass sums it: in the lanes of the
// active level when `vector` (the entry point took the vector path), else in order. With the
// two sides' own sums of squares it gives the moments the entry point gives, so that a side
// prepared once pairs with many others.
float centred_cross(std::span<const float> dx, std::span<const float> dy, bool vector);
double centred_cross(std::span<const double> dx, std::span<const double> dy, bool vector);
float centred_cross_sse42(const float* dx, const float* dy, size_t n);
float centred_cross_avx2(const float* dx, const float* dy, size_t n);
float centred_cross_avx512(const float* dx, const float* dy, size_t n);
double centred_cross_sse42(const double* dx, const double* dy, size_t n);
double centred_cross_avx2(const double* dx, const double* dy, size_t n);
double centred_cross_avx512(const double* dx, const double* dy, size_t n);

// Σ a[i] b[i] in 64-bit of 32-bit integers whose products and every partial sum are exact
// there (below 2^53), so that every order of summation, and so every level, gives one value.
double exact_product_sum(std::span<const float> a, std::span<const float> b);
double exact_product_sum_sse42(const float* a, const float* b, size_t n);
double exact_product_sum_avx2(const float* a, const float* b, size_t n);
double exact_product_sum_avx512(const float* a, const float* b, size_t n);

// The vector first passes over (the products of centred columns, y), writing the products
// (see centred_product) to out: n and the means exactly as the vector first pass over
// (out, y) finds them, taking y's total as given when target_total is not null. False at a
// non-finite pair, out then only partly written. And y's total in that first pass (false when
// a value is non-finite).
#define KORVEX_PRODUCT_FIRST_PASS(isa)                                                             \
  bool product_first_pass_##isa(const float* const* columns, const float* means, size_t factors,   \
                                const float* y, size_t n, float* out, PearsonMoments<float>& m,    \
                                const float* target_total);                                        \
  bool product_first_pass_##isa(const float* const* columns, const float* means, size_t factors,   \
                                const float* y, size_t n, float* out, PearsonMoments<double>& m,   \
                                const double* target_total);                                       \
  bool product_first_pass_##isa(const double* const* columns, const double* means, size_t factors, \
                                const double* y, size_t n, double* out, PearsonMoments<double>& m, \
                                const double* target_total);                                       \
  void centered_moments_against_##isa(const float* x, const float* dy, size_t n,                   \
                                      PearsonMoments<float>& m);                                   \
  void centered_moments_against_##isa(const float* x, const double* dy, size_t n,                  \
                                      PearsonMoments<double>& m);                                  \
  void centered_moments_against_##isa(const double* x, const double* dy, size_t n,                 \
                                      PearsonMoments<double>& m);                                  \
  bool first_pass_total_##isa(const float* y, size_t n, float& total);                             \
  bool first_pass_total_##isa(const float* y, size_t n, double& total);                            \
  bool first_pass_total_##isa(const double* y, size_t n, double& total);
KORVEX_PRODUCT_FIRST_PASS(sse42)
KORVEX_PRODUCT_FIRST_PASS(avx2)
KORVEX_PRODUCT_FIRST_PASS(avx512)
#undef KORVEX_PRODUCT_FIRST_PASS

// The moments of (the product of centred columns, y), where the entry point for T values and
// Acc moments (pearson_moments_f32, pearson_sums, pearson_moments_f64) would take the vector
// path, split in two. First pass: writes the product to out (see centred_product) and returns
// n and the means the vector first pass finds; empty where that path does not apply (the
// scalar level, 256 or fewer 32-bit values, a non-finite pair), out then not fully written.
// target_total, when not null, is first_pass_total(y) at the active level, and y is not read.
template <typename T, typename Acc>
std::optional<PearsonMoments<Acc>> product_first_pass(std::span<const T* const> columns,
                                                      std::span<const T> means,
                                                      std::span<const T> y, T* out,
                                                      const Acc* target_total = nullptr);
// The total of y that the first pass above finds at `level`, computed once for a target that
// many products are scored against; empty where that pass does not apply.
template <typename T, typename Acc>
std::optional<Acc> first_pass_total(std::span<const T> y, SimdLevel level);
// Second pass over (the written product, y): the moments the entry point gives.
template <typename T, typename Acc>
PearsonMoments<Acc> after_first_pass(std::span<const T> x, std::span<const T> y,
                                     PearsonMoments<Acc> first);

// A target prepared for the second passes of many signals at the level active when it was
// made: its values centred around the mean its first pass total gives (each one subtraction in
// Acc, as the pass forms them) and their sum of squares as that pass sums it.
template <typename Acc>
struct CentredTarget {
  SimdLevel level;
  Acc mean;
  Acc squares;
  std::vector<Acc> centred;
};
// Empty where that pass does not apply (see first_pass_total).
template <typename T, typename Acc>
std::optional<CentredTarget<Acc>> centred_target(std::span<const T> y);
// after_first_pass over (x, the prepared target) at the level it was made for, the first
// pass's mean_y being the target's mean: the same moments, with two thirds of the work.
template <typename T, typename Acc>
PearsonMoments<Acc> after_first_pass(std::span<const T> x, const CentredTarget<Acc>& y,
                                     PearsonMoments<Acc> first);

}  // namespace korvex::cpu::simd
