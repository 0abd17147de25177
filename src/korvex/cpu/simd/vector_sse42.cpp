// Compiled with -msse4.2 only; reached through the run-time dispatch.
#include <immintrin.h>

#include "korvex/cpu/simd/vector_forms.hpp"

namespace korvex::cpu::simd {
namespace {

inline bool finite_ps(__m128 a, __m128 b) {
  const __m128 abs_mask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
  const __m128 inf = _mm_set1_ps(__builtin_inff());
  const __m128 ok = _mm_and_ps(_mm_cmplt_ps(_mm_and_ps(a, abs_mask), inf),
                               _mm_cmplt_ps(_mm_and_ps(b, abs_mask), inf));
  return _mm_movemask_ps(ok) == 0xF;
}

struct LanesF64 {
  using Acc = double;
  using Reg = __m128d;
  static constexpr size_t kLanes = 2;
  static constexpr size_t kUnroll = 2;
  static Reg zero() { return _mm_setzero_pd(); }
  static Reg set1(double v) { return _mm_set1_pd(v); }
  static Reg add(Reg a, Reg b) { return _mm_add_pd(a, b); }
  static Reg sub(Reg a, Reg b) { return _mm_sub_pd(a, b); }
  static Reg mul(Reg a, Reg b) { return _mm_mul_pd(a, b); }
  static bool all_finite(Reg a, Reg b) {
    const __m128d abs_mask = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffff));
    const __m128d inf = _mm_set1_pd(__builtin_inf());
    const __m128d ok = _mm_and_pd(_mm_cmplt_pd(_mm_and_pd(a, abs_mask), inf),
                                  _mm_cmplt_pd(_mm_and_pd(b, abs_mask), inf));
    return _mm_movemask_pd(ok) == 0x3;
  }
  static double reduce(Reg v) { return _mm_cvtsd_f64(v) + _mm_cvtsd_f64(_mm_unpackhi_pd(v, v)); }
};

struct F32 {
  using In = float;
  using Acc = float;
  using Reg = __m128;
  static constexpr size_t kLanes = 4;
  static constexpr size_t kUnroll = 2;
  static Reg zero() { return _mm_setzero_ps(); }
  static Reg set1(float v) { return _mm_set1_ps(v); }
  static Reg load(const float* p) { return _mm_loadu_ps(p); }
  static void store(float* p, Reg v) { _mm_storeu_ps(p, v); }
  static Reg add(Reg a, Reg b) { return _mm_add_ps(a, b); }
  static Reg sub(Reg a, Reg b) { return _mm_sub_ps(a, b); }
  static Reg mul(Reg a, Reg b) { return _mm_mul_ps(a, b); }
  static bool all_finite(Reg a, Reg b) { return finite_ps(a, b); }
  static float reduce(Reg v) {
    const __m128 pairs = _mm_add_ps(v, _mm_movehl_ps(v, v));
    return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_shuffle_ps(pairs, pairs, 1)));
  }
};

struct F64 : LanesF64 {
  using In = double;
  static Reg load(const double* p) { return _mm_loadu_pd(p); }
  static void store(double* p, Reg v) { _mm_storeu_pd(p, v); }
};

struct Widened : LanesF64 {
  using In = float;
  static Reg load(const float* p) {
    return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
  }
};

}  // namespace

PearsonMoments<float> pearson_moments_sse42(const float* x, const float* y, size_t n) {
  return vector_moments<F32>(x, y, n);
}
PearsonMoments<double> pearson_moments_sse42(const double* x, const double* y, size_t n) {
  return vector_moments<F64>(x, y, n);
}
PearsonMoments<double> pearson_sums_sse42(const float* x, const float* y, size_t n) {
  return vector_moments<Widened>(x, y, n);
}
void centered_moments_sse42(const float* x, const float* y, size_t n, PearsonMoments<float>& m) {
  vector_centred<F32>(x, y, n, m);
}
void centered_moments_sse42(const double* x, const double* y, size_t n, PearsonMoments<double>& m) {
  vector_centred<F64>(x, y, n, m);
}

bool centred_product_sse42(const float* const* columns, const float* means, size_t factors,
                           size_t rows, float* out) {
  return vector_centred_product<F32>(columns, means, factors, rows, out);
}
bool centred_product_sse42(const double* const* columns, const double* means, size_t factors,
                           size_t rows, double* out) {
  return vector_centred_product<F64>(columns, means, factors, rows, out);
}

}  // namespace korvex::cpu::simd
