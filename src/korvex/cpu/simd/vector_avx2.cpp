// Compiled with -mavx2 only; reached through the run-time dispatch.
#include <immintrin.h>

#include "korvex/cpu/simd/vector_forms.hpp"

namespace korvex::cpu::simd {
namespace {

// The double lanes shared by F64 and Widened: four doubles to a register, with two accumulator
// sets so that sums run in independent registers.
struct LanesF64 {
  using Acc = double;
  using Reg = __m256d;
  static constexpr size_t kLanes = 4;
  static constexpr size_t kUnroll = 2;
  static Reg zero() { return _mm256_setzero_pd(); }
  static Reg set1(double v) { return _mm256_set1_pd(v); }
  static Reg add(Reg a, Reg b) { return _mm256_add_pd(a, b); }
  static Reg sub(Reg a, Reg b) { return _mm256_sub_pd(a, b); }
  static Reg mul(Reg a, Reg b) { return _mm256_mul_pd(a, b); }
  // Clearing the sign bit gives each magnitude; ordered less-than infinity is false for infinities
  // and for NaN, so the mask is 0xF only when all eight values are finite.
  static bool all_finite(Reg a, Reg b) {
    const __m256d abs_mask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffff));
    const __m256d inf = _mm256_set1_pd(__builtin_inf());
    const __m256d ok = _mm256_and_pd(_mm256_cmp_pd(_mm256_and_pd(a, abs_mask), inf, _CMP_LT_OQ),
                                     _mm256_cmp_pd(_mm256_and_pd(b, abs_mask), inf, _CMP_LT_OQ));
    return _mm256_movemask_pd(ok) == 0xF;
  }
  // Adds the high 128 bits to the low, then the two doubles left: lanes (a, b, c, d) give (a + c)
  // + (b + d).
  static double reduce(Reg v) {
    const __m128d half = _mm_add_pd(_mm256_castpd256_pd128(v), _mm256_extractf128_pd(v, 1));
    return _mm_cvtsd_f64(half) + _mm_cvtsd_f64(_mm_unpackhi_pd(half, half));
  }
};

// Eight floats accumulated as floats; products form in these same lanes, so Product is F32 itself
// and widen returns its argument.
struct F32 {
  using In = float;
  using Acc = float;
  using Reg = __m256;
  using Product = F32;
  static constexpr size_t kLanes = 8;
  static constexpr size_t kUnroll = 2;
  static Reg widen(Reg v) { return v; }
  static Reg zero() { return _mm256_setzero_ps(); }
  static Reg set1(float v) { return _mm256_set1_ps(v); }
  static Reg load(const float* p) { return _mm256_loadu_ps(p); }
  static void store(float* p, Reg v) { _mm256_storeu_ps(p, v); }
  static Reg add(Reg a, Reg b) { return _mm256_add_ps(a, b); }
  static Reg sub(Reg a, Reg b) { return _mm256_sub_ps(a, b); }
  static Reg mul(Reg a, Reg b) { return _mm256_mul_ps(a, b); }
  static bool all_finite(Reg a, Reg b) {
    const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    const __m256 inf = _mm256_set1_ps(__builtin_inff());
    const __m256 ok = _mm256_and_ps(_mm256_cmp_ps(_mm256_and_ps(a, abs_mask), inf, _CMP_LT_OQ),
                                    _mm256_cmp_ps(_mm256_and_ps(b, abs_mask), inf, _CMP_LT_OQ));
    return _mm256_movemask_ps(ok) == 0xFF;
  }
  // Lanes v0 to v7 give ((v0 + v4) + (v2 + v6)) + ((v1 + v5) + (v3 + v7)): halves, then movehl's
  // upper pair, then lane 1.
  static float reduce(Reg v) {
    __m128 q = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    q = _mm_add_ps(q, _mm_movehl_ps(q, q));
    return _mm_cvtss_f32(_mm_add_ss(q, _mm_shuffle_ps(q, q, 1)));
  }
};

// Doubles stored and summed as doubles, so In equals Acc and store applies.
struct F64 : LanesF64 {
  using In = double;
  using Product = F64;
  static Reg widen(Reg v) { return v; }
  static Reg load(const double* p) { return _mm256_loadu_pd(p); }
  static void store(double* p, Reg v) { _mm256_storeu_pd(p, v); }
};

// Four floats, for products widened to four doubles.
struct NarrowF32 {
  using Reg = __m128;
  static Reg set1(float v) { return _mm_set1_ps(v); }
  static Reg load(const float* p) { return _mm_loadu_ps(p); }
  static void store(float* p, Reg v) { _mm_storeu_ps(p, v); }
  static Reg sub(Reg a, Reg b) { return _mm_sub_ps(a, b); }
  static Reg mul(Reg a, Reg b) { return _mm_mul_ps(a, b); }
};

// Float inputs summed in double lanes: load converts four floats exactly to doubles, while float
// products form in NarrowF32 and are widened after.
struct Widened : LanesF64 {
  using In = float;
  using Product = NarrowF32;
  static Reg widen(NarrowF32::Reg v) { return _mm256_cvtps_pd(v); }
  static Reg load(const float* p) { return widen(NarrowF32::load(p)); }
};

}  // namespace

// Defines the avx2-suffixed entry points over the F32, F64 and Widened types above.
KORVEX_VECTOR_ENTRY_POINTS(avx2)

}  // namespace korvex::cpu::simd
