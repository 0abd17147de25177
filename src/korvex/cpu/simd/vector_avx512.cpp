// Compiled with -mavx512f only; reached through the run-time dispatch.
#include <immintrin.h>

#include "korvex/cpu/simd/vector_forms.hpp"

namespace korvex::cpu::simd {
namespace {

// Pairwise sum of the stored lanes (GCC 12's reduce intrinsics warn of an undefined value).
template <typename T, size_t N>
T add_lanes(const T (&lanes)[N]) {
  T half[N / 2];
  for (size_t i = 0; i < N / 2; ++i) half[i] = lanes[i] + lanes[i + N / 2];
  if constexpr (N / 2 == 1) {
    return half[0];
  } else {
    return add_lanes(half);
  }
}

struct LanesF64 {
  using Acc = double;
  using Reg = __m512d;
  static constexpr size_t kLanes = 8;
  static constexpr size_t kUnroll = 4;
  static Reg zero() { return _mm512_setzero_pd(); }
  static Reg set1(double v) { return _mm512_set1_pd(v); }
  static Reg add(Reg a, Reg b) { return _mm512_add_pd(a, b); }
  static Reg sub(Reg a, Reg b) { return _mm512_sub_pd(a, b); }
  static Reg mul(Reg a, Reg b) { return _mm512_mul_pd(a, b); }
  static bool all_finite(Reg a, Reg b) {
    const __m512d inf = _mm512_set1_pd(__builtin_inf());
    return (_mm512_cmp_pd_mask(_mm512_abs_pd(a), inf, _CMP_LT_OQ) &
            _mm512_cmp_pd_mask(_mm512_abs_pd(b), inf, _CMP_LT_OQ)) == 0xFF;
  }
  static double reduce(Reg v) {
    alignas(64) double lanes[kLanes];
    _mm512_store_pd(lanes, v);
    return add_lanes(lanes);
  }
};

struct F32 {
  using In = float;
  using Acc = float;
  using Reg = __m512;
  static constexpr size_t kLanes = 16;
  static constexpr size_t kUnroll = 4;
  static Reg zero() { return _mm512_setzero_ps(); }
  static Reg set1(float v) { return _mm512_set1_ps(v); }
  static Reg load(const float* p) { return _mm512_loadu_ps(p); }
  static void store(float* p, Reg v) { _mm512_storeu_ps(p, v); }
  static Reg add(Reg a, Reg b) { return _mm512_add_ps(a, b); }
  static Reg sub(Reg a, Reg b) { return _mm512_sub_ps(a, b); }
  static Reg mul(Reg a, Reg b) { return _mm512_mul_ps(a, b); }
  static bool all_finite(Reg a, Reg b) {
    const __m512 inf = _mm512_set1_ps(__builtin_inff());
    return (_mm512_cmp_ps_mask(_mm512_abs_ps(a), inf, _CMP_LT_OQ) &
            _mm512_cmp_ps_mask(_mm512_abs_ps(b), inf, _CMP_LT_OQ)) == 0xFFFF;
  }
  static float reduce(Reg v) {
    alignas(64) float lanes[kLanes];
    _mm512_store_ps(lanes, v);
    return add_lanes(lanes);
  }
};

struct F64 : LanesF64 {
  using In = double;
  static Reg load(const double* p) { return _mm512_loadu_pd(p); }
  static void store(double* p, Reg v) { _mm512_storeu_pd(p, v); }
};

struct Widened : LanesF64 {
  using In = float;
  static Reg load(
      const float* p) {  // The zero-masked form: GCC 12 warns of the plain one's undefined source.
    return _mm512_maskz_cvtps_pd(0xFF, _mm256_loadu_ps(p));
  }
};

}  // namespace

PearsonMoments<float> pearson_moments_avx512(const float* x, const float* y, size_t n) {
  return vector_moments<F32>(x, y, n);
}
PearsonMoments<double> pearson_moments_avx512(const double* x, const double* y, size_t n) {
  return vector_moments<F64>(x, y, n);
}
PearsonMoments<double> pearson_sums_avx512(const float* x, const float* y, size_t n) {
  return vector_moments<Widened>(x, y, n);
}
void centered_moments_avx512(const float* x, const float* y, size_t n, PearsonMoments<float>& m) {
  vector_centred<F32>(x, y, n, m);
}
void centered_moments_avx512(const double* x, const double* y, size_t n,
                             PearsonMoments<double>& m) {
  vector_centred<F64>(x, y, n, m);
}

bool centred_product_avx512(const float* const* columns, const float* means, size_t factors,
                            size_t rows, float* out) {
  return vector_centred_product<F32>(columns, means, factors, rows, out);
}
bool centred_product_avx512(const double* const* columns, const double* means, size_t factors,
                            size_t rows, double* out) {
  return vector_centred_product<F64>(columns, means, factors, rows, out);
}

}  // namespace korvex::cpu::simd
