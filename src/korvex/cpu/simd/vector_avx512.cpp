// Compiled with -mavx512f only; reached through the run-time dispatch.
#include <immintrin.h>

#include "korvex/cpu/simd/vector_forms.hpp"

namespace korvex::cpu::simd {
namespace {

// Pairwise sum of the stored lanes (GCC 12's reduce intrinsics warn of an undefined value).
template <typename T, size_t N>
T add_lanes(const T (&lanes)[N]) {
  // Adds lane i to lane i + N/2 and recurses on the halves until one value is left; eight lanes
  // give ((l0 + l4) + (l2 + l6)) + ((l1 + l5) + (l3 + l7)). N is 8 or 16 here, so no lane is left
  // out.
  T half[N / 2];
  for (size_t i = 0; i < N / 2; ++i) half[i] = lanes[i] + lanes[i + N / 2];
  if constexpr (N / 2 == 1) {
    return half[0];
  } else {
    return add_lanes(half);
  }
}

// Eight doubles to a register, with four accumulator sets.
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
  // Magnitudes compared ordered-less-than infinity fail for NaN and infinite lanes; the two masks
  // ANDed must keep all eight bits, 0xFF.
  static bool all_finite(Reg a, Reg b) {
    const __m512d inf = _mm512_set1_pd(__builtin_inf());
    return (_mm512_cmp_pd_mask(_mm512_abs_pd(a), inf, _CMP_LT_OQ) &
            _mm512_cmp_pd_mask(_mm512_abs_pd(b), inf, _CMP_LT_OQ)) == 0xFF;
  }
  // The 64-byte alignment meets the aligned store's requirement; the stored lanes are then summed
  // pairwise by add_lanes.
  static double reduce(Reg v) {
    alignas(64) double lanes[kLanes];
    _mm512_store_pd(lanes, v);
    return add_lanes(lanes);
  }
};

// Sixteen floats accumulated as floats, forming products in the same lanes.
struct F32 {
  using In = float;
  using Acc = float;
  using Reg = __m512;
  using Product = F32;
  static constexpr size_t kLanes = 16;
  static constexpr size_t kUnroll = 4;
  static Reg widen(Reg v) { return v; }
  static Reg zero() { return _mm512_setzero_ps(); }
  static Reg set1(float v) { return _mm512_set1_ps(v); }
  static Reg load(const float* p) { return _mm512_loadu_ps(p); }
  static void store(float* p, Reg v) { _mm512_storeu_ps(p, v); }
  static Reg add(Reg a, Reg b) { return _mm512_add_ps(a, b); }
  static Reg sub(Reg a, Reg b) { return _mm512_sub_ps(a, b); }
  static Reg mul(Reg a, Reg b) { return _mm512_mul_ps(a, b); }
  // As for doubles, but over sixteen lanes, so the full mask is 0xFFFF.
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

// Doubles loaded and stored directly, In equal to Acc.
struct F64 : LanesF64 {
  using In = double;
  using Product = F64;
  static Reg widen(Reg v) { return v; }
  static Reg load(const double* p) { return _mm512_loadu_pd(p); }
  static void store(double* p, Reg v) { _mm512_storeu_pd(p, v); }
};

// Eight floats, for products widened to eight doubles.
struct NarrowF32 {
  using Reg = __m256;
  static Reg set1(float v) { return _mm256_set1_ps(v); }
  static Reg load(const float* p) { return _mm256_loadu_ps(p); }
  static void store(float* p, Reg v) { _mm256_storeu_ps(p, v); }
  static Reg sub(Reg a, Reg b) { return _mm256_sub_ps(a, b); }
  static Reg mul(Reg a, Reg b) { return _mm256_mul_ps(a, b); }
};

// Eight floats widened to the eight double lanes of LanesF64, their products formed in NarrowF32
// first.
struct Widened : LanesF64 {
  using In = float;
  using Product = NarrowF32;
  // Mask 0xFF selects all eight lanes, so every converted value is kept and none is zeroed.
  static Reg widen(NarrowF32::Reg v) {
    // The zero-masked form: GCC 12 warns of the plain one's undefined source.
    return _mm512_maskz_cvtps_pd(0xFF, v);
  }
  static Reg load(const float* p) { return widen(NarrowF32::load(p)); }
};

}  // namespace

// Defines the avx512-suffixed entry points over this file's F32, F64 and Widened.
KORVEX_VECTOR_ENTRY_POINTS(avx512)

}  // namespace korvex::cpu::simd
