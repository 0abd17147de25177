// Compiled with -msse4.2 only; reached through the run-time dispatch.
#include <immintrin.h>

#include "korvex/cpu/simd/vector_forms.hpp"

namespace korvex::cpu::simd {
namespace {

// True only when all four lanes of both a and b are finite. Clearing the sign bit gives |x|, and
// |x| < inf is false for an infinity and for NaN, whose comparisons are unordered, so the movemask
// must equal 0xF.
inline bool finite_ps(__m128 a, __m128 b) {
  const __m128 abs_mask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
  const __m128 inf = _mm_set1_ps(__builtin_inff());
  const __m128 ok = _mm_and_ps(_mm_cmplt_ps(_mm_and_ps(a, abs_mask), inf),
                               _mm_cmplt_ps(_mm_and_ps(b, abs_mask), inf));
  return _mm_movemask_ps(ok) == 0xF;
}

// The double-lane operations shared by F64 and Widened: two lanes a register, with double
// accumulation.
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
  // The same sign-masked test as finite_ps over two double lanes, so both masks must give 0x3.
  static bool all_finite(Reg a, Reg b) {
    const __m128d abs_mask = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffff));
    const __m128d inf = _mm_set1_pd(__builtin_inf());
    const __m128d ok = _mm_and_pd(_mm_cmplt_pd(_mm_and_pd(a, abs_mask), inf),
                                  _mm_cmplt_pd(_mm_and_pd(b, abs_mask), inf));
    return _mm_movemask_pd(ok) == 0x3;
  }
  // unpackhi copies the high lane into the low one, so the sum is lane 0 plus lane 1.
  static double reduce(Reg v) { return _mm_cvtsd_f64(v) + _mm_cvtsd_f64(_mm_unpackhi_pd(v, v)); }
};

// Float input with float accumulation and four lanes. widen is the identity because products
// already have the accumulator's type.
struct F32 {
  using In = float;
  using Acc = float;
  using Reg = __m128;
  using Product = F32;
  static constexpr size_t kLanes = 4;
  static constexpr size_t kUnroll = 2;
  static Reg widen(Reg v) { return v; }
  static Reg zero() { return _mm_setzero_ps(); }
  static Reg set1(float v) { return _mm_set1_ps(v); }
  static Reg load(const float* p) { return _mm_loadu_ps(p); }
  static void store(float* p, Reg v) { _mm_storeu_ps(p, v); }
  static Reg add(Reg a, Reg b) { return _mm_add_ps(a, b); }
  static Reg sub(Reg a, Reg b) { return _mm_sub_ps(a, b); }
  static Reg mul(Reg a, Reg b) { return _mm_mul_ps(a, b); }
  static bool all_finite(Reg a, Reg b) { return finite_ps(a, b); }
  static float reduce(Reg v) {
    // movehl adds lanes 2 and 3 onto lanes 0 and 1, and the shuffle then brings lane 1 down for
    // add_ss: [1,2,3,4] gives pairs [4,6,…], and then 10.
    const __m128 pairs = _mm_add_ps(v, _mm_movehl_ps(v, v));
    return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_shuffle_ps(pairs, pairs, 1)));
  }
};

struct F64 : LanesF64 {
  using In = double;
  using Product = F64;
  static Reg widen(Reg v) { return v; }
  static Reg load(const double* p) { return _mm_loadu_pd(p); }
  static void store(double* p, Reg v) { _mm_storeu_pd(p, v); }
};

// Two floats in the low half of a register, for products widened to two doubles.
struct NarrowF32 {
  using Reg = __m128;
  static Reg set1(float v) { return _mm_set1_ps(v); }
  // Reads only 8 bytes, two floats, into the low half and zeroes the upper half, so nothing past
  // two elements is touched. store likewise writes just those 8 bytes.
  static Reg load(const float* p) {
    return _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
  }
  static void store(float* p, Reg v) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_castps_si128(v));
  }
  static Reg sub(Reg a, Reg b) { return _mm_sub_ps(a, b); }
  static Reg mul(Reg a, Reg b) { return _mm_mul_ps(a, b); }
};

// Float input that is loaded two floats at a time and converted to two doubles, so sums accumulate
// in double. Products are formed in the float-pair form of NarrowF32 and then widened by
// _mm_cvtps_pd.
struct Widened : LanesF64 {
  using In = float;
  using Product = NarrowF32;
  static Reg widen(NarrowF32::Reg v) { return _mm_cvtps_pd(v); }
  static Reg load(const float* p) { return widen(NarrowF32::load(p)); }
};

}  // namespace

// The lane types above are in an anonymous namespace, so they are reachable only through what this
// macro expands to here.
KORVEX_VECTOR_ENTRY_POINTS(sse42)

}  // namespace korvex::cpu::simd
