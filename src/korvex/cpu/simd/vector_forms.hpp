#pragma once

// The vector kernels written once over a lane type V, for the instruction-set files only.
// Everything here has internal linkage and touches nothing but intrinsics and builtins, so no
// copy compiled for one instruction set can stand in for another's.
//
// V provides: In (stored width), Acc (accumulation width), Reg, kLanes, kUnroll (independent
// accumulator sets, so that sums are not bound by the latency of one addition), zero(),
// set1(Acc), load(const In*) (widening to Acc), store(In*, Reg) (when In is Acc), add, sub,
// mul, all_finite(Reg, Reg), reduce(Reg) -> Acc, and Product: the lanes (kLanes of them) that
// form products of In values, with widen(Product::Reg) -> Reg.

#include <cstddef>

#include "korvex/cpu/simd/interaction.hpp"
#include "korvex/cpu/simd/moments.hpp"

namespace korvex::cpu::simd {
namespace {

// The sum of the accumulator sets, pairwise.
template <typename V, size_t N>
typename V::Reg add_sets(const typename V::Reg (&sets)[N]) {
  if constexpr (N == 1) {
    return sets[0];
  } else {
    typename V::Reg half[N / 2];
    for (size_t i = 0; i < N / 2; ++i) half[i] = V::add(sets[i], sets[i + N / 2]);
    return add_sets<V>(half);
  }
}

// The centred target values of a second pass, formed from y and its mean as the pass goes, with
// their squares summed ...
template <typename V>
struct FormedCentred {
  static constexpr bool kSquares = true;
  const typename V::In* y;
  typename V::Acc mean;
  typename V::Reg mean_lanes;
  typename V::Reg vector(size_t i) const { return V::sub(V::load(y + i), mean_lanes); }
  typename V::Acc value(size_t i) const { return static_cast<typename V::Acc>(y[i]) - mean; }
};

// ... or formed once beforehand (the same values: each is one subtraction in the accumulation
// width), read through the lanes C of that width, their squares known already.
template <typename V, typename C>
struct LoadedCentred {
  static constexpr bool kSquares = false;
  const typename V::Acc* centred;
  typename V::Reg vector(size_t i) const { return C::load(centred + i); }
  typename V::Acc value(size_t i) const { return centred[i]; }
};

// The second pass: sxx, sxy and, when Y forms them, syy around the means in m.
template <typename V, typename Y>
void vector_centred_sums(const typename V::In* x, const Y& y, size_t n,
                         PearsonMoments<typename V::Acc>& m) {
  using Acc = typename V::Acc;
  using Reg = typename V::Reg;
  constexpr size_t kSets = V::kUnroll;
  constexpr size_t kStep = V::kLanes * kSets;
  const Reg mean_x = V::set1(m.mean_x);
  Reg sxx[kSets], syy[kSets], sxy[kSets];
  for (size_t s = 0; s < kSets; ++s) sxx[s] = syy[s] = sxy[s] = V::zero();
  const auto accumulate = [&](size_t i, size_t s) {
    const Reg dx = V::sub(V::load(x + i), mean_x);
    const Reg dy = y.vector(i);
    sxx[s] = V::add(sxx[s], V::mul(dx, dx));
    if constexpr (Y::kSquares) syy[s] = V::add(syy[s], V::mul(dy, dy));
    sxy[s] = V::add(sxy[s], V::mul(dx, dy));
  };
  size_t i = 0;
  for (; i + kStep <= n; i += kStep) {
    for (size_t s = 0; s < kSets; ++s) accumulate(i + s * V::kLanes, s);
  }
  for (; i + V::kLanes <= n; i += V::kLanes) accumulate(i, 0);
  Acc sum_xx = V::reduce(add_sets<V>(sxx));
  Acc sum_yy = Y::kSquares ? V::reduce(add_sets<V>(syy)) : m.syy;
  Acc sum_xy = V::reduce(add_sets<V>(sxy));
  for (; i < n; ++i) {
    const Acc dx = static_cast<Acc>(x[i]) - m.mean_x;
    const Acc dy = y.value(i);
    sum_xx += dx * dx;
    if constexpr (Y::kSquares) sum_yy += dy * dy;
    sum_xy += dx * dy;
  }
  m.sxx = sum_xx;
  m.syy = sum_yy;
  m.sxy = sum_xy;
}

template <typename V>
void vector_centred(const typename V::In* x, const typename V::In* y, size_t n,
                    PearsonMoments<typename V::Acc>& m) {
  vector_centred_sums<V>(x, FormedCentred<V>{y, m.mean_y, V::set1(m.mean_y)}, n, m);
}

// Σ a[i] b[i] in the lanes and order of vector_centred's cross term, each value widened to Acc.
// Over values centred beforehand (a = x - mean_x in Acc, which is what its lanes subtract; V's
// In is Acc) it is that cross term.
template <typename V>
typename V::Acc vector_dot(const typename V::In* a, const typename V::In* b, size_t n) {
  using Reg = typename V::Reg;
  constexpr size_t kSets = V::kUnroll;
  constexpr size_t kStep = V::kLanes * kSets;
  Reg sxy[kSets];
  for (size_t s = 0; s < kSets; ++s) sxy[s] = V::zero();
  size_t i = 0;
  for (; i + kStep <= n; i += kStep) {
    for (size_t s = 0; s < kSets; ++s) {
      const size_t at = i + s * V::kLanes;
      sxy[s] = V::add(sxy[s], V::mul(V::load(a + at), V::load(b + at)));
    }
  }
  for (; i + V::kLanes <= n; i += V::kLanes) {
    sxy[0] = V::add(sxy[0], V::mul(V::load(a + i), V::load(b + i)));
  }
  typename V::Acc sum_xy = V::reduce(add_sets<V>(sxy));
  for (; i < n; ++i) {
    sum_xy += static_cast<typename V::Acc>(a[i]) * static_cast<typename V::Acc>(b[i]);
  }
  return sum_xy;
}

// The values of a first pass: a stored slice.
template <typename V>
struct StoredValues {
  const typename V::In* x;
  typename V::Reg vector(size_t i) const { return V::load(x + i); }
  typename V::In value(size_t i) const { return x[i]; }
};

// ... or the products of centred columns, written to `out` as they are formed, each with the
// operations of centred_product_scalar.
template <typename V>
struct CentredProducts {
  using In = typename V::In;
  using P = typename V::Product;
  const In* const* columns;
  const In* means;
  size_t factors;
  In* out;

  typename V::Reg vector(size_t i) const {
    typename P::Reg product = P::sub(P::load(columns[0] + i), P::set1(means[0]));
    for (size_t f = 1; f < factors; ++f) {
      product = P::mul(product, P::sub(P::load(columns[f] + i), P::set1(means[f])));
    }
    P::store(out + i, product);
    return V::widen(product);
  }
  In value(size_t i) const {
    centred_product_scalar<In>(columns, means, factors, i, i + 1, out);
    return out[i];
  }
};

// The same for a factor count known at compile time, the columns and broadcast means held in
// registers: the first pass then keeps its running sums there too.
template <typename V, size_t Factors>
struct FixedCentredProducts {
  using In = typename V::In;
  using P = typename V::Product;
  CentredProducts<V> general;
  const In* column[Factors];
  typename P::Reg mean[Factors];

  explicit FixedCentredProducts(const CentredProducts<V>& products) : general(products) {
    for (size_t f = 0; f < Factors; ++f) {
      column[f] = products.columns[f];
      mean[f] = P::set1(products.means[f]);
    }
  }
  typename V::Reg vector(size_t i) const {
    typename P::Reg product = P::sub(P::load(column[0] + i), mean[0]);
    for (size_t f = 1; f < Factors; ++f) {
      product = P::mul(product, P::sub(P::load(column[f] + i), mean[f]));
    }
    P::store(general.out + i, product);
    return V::widen(product);
  }
  In value(size_t i) const { return general.value(i); }
};

// The largest factor count given a FixedCentredProducts of its own.
inline constexpr size_t kFixedFactors = 5;

// Values left out of a first pass: a target whose total is known already.
struct NoValues {};

// The totals of the first pass over n > 0 values of x and y: lane sums in kUnroll sets (whole
// vectors left after the sets go to the first), reduced pairwise, then the tail in order. Each
// total depends on its own values alone, so one summed without the other comes out the same.
// False at a non-finite value, which only the scalar definition skips.
template <typename V, typename X, typename Y>
bool vector_totals(const X& x, const Y& y, size_t n, typename V::Acc& total_x,
                   typename V::Acc& total_y) {
  using Acc = typename V::Acc;
  using Reg = typename V::Reg;
  constexpr bool kWithY = !std::is_same_v<Y, NoValues>;
  constexpr size_t kSets = V::kUnroll;
  constexpr size_t kStep = V::kLanes * kSets;
  Reg sum_x[kSets], sum_y[kSets];
  for (size_t s = 0; s < kSets; ++s) sum_x[s] = sum_y[s] = V::zero();
  const auto accumulate = [&](size_t i, size_t s) {
    const Reg vx = x.vector(i);
    sum_x[s] = V::add(sum_x[s], vx);
    if constexpr (kWithY) {
      const Reg vy = y.vector(i);
      sum_y[s] = V::add(sum_y[s], vy);
      return V::all_finite(vx, vy);
    } else {
      return V::all_finite(vx, vx);
    }
  };
  size_t i = 0;
  for (; i + kStep <= n; i += kStep) {
    bool finite = true;
    for (size_t s = 0; s < kSets; ++s) finite &= accumulate(i + s * V::kLanes, s);
    if (!finite) return false;
  }
  for (; i + V::kLanes <= n; i += V::kLanes) {
    if (!accumulate(i, 0)) return false;
  }
  total_x = V::reduce(add_sets<V>(sum_x));
  total_y = V::reduce(add_sets<V>(sum_y));
  for (; i < n; ++i) {
    const auto vx = x.value(i);
    if (!__builtin_isfinite(vx)) return false;
    total_x += static_cast<Acc>(vx);
    if constexpr (kWithY) {
      const auto vy = y.value(i);
      if (!__builtin_isfinite(vy)) return false;
      total_y += static_cast<Acc>(vy);
    }
  }
  return true;
}

// The first pass over n > 0 pairs: n and the means from the totals; with the target's total
// given, y is not read again.
template <typename V, typename X>
bool vector_first_pass(const X& x, const typename V::In* y, size_t n,
                       PearsonMoments<typename V::Acc>& m,
                       const typename V::Acc* target_total = nullptr) {
  using Acc = typename V::Acc;
  Acc total_x{}, total_y{};
  const bool finite = target_total != nullptr
                          ? vector_totals<V>(x, NoValues{}, n, total_x, total_y)
                          : vector_totals<V>(x, StoredValues<V>{y}, n, total_x, total_y);
  if (!finite) return false;
  if (target_total != nullptr) total_y = *target_total;
  const Acc count = static_cast<Acc>(n);
  m = {n, total_x / count, total_y / count, Acc{0}, Acc{0}, Acc{0}};
  return true;
}

// The total of y in the first pass over n > 0 values; false when one is non-finite.
template <typename V>
bool vector_target_total(const typename V::In* y, size_t n, typename V::Acc& total) {
  typename V::Acc unused{};
  return n != 0 && vector_totals<V>(StoredValues<V>{y}, NoValues{}, n, total, unused);
}

template <typename V>
PearsonMoments<typename V::Acc> vector_moments(const typename V::In* x, const typename V::In* y,
                                               size_t n) {
  using In = typename V::In;
  using Acc = typename V::Acc;
  PearsonMoments<Acc> m{};
  if (n == 0 || !vector_first_pass<V>(StoredValues<V>{x}, y, n, m)) {
    return moments_scalar<In, Acc>(x, y, n);
  }
  vector_centred<V>(x, y, n, m);
  return m;
}

// The first pass of vector_moments over (the products of centred columns, y), the products
// written to out. False at a non-finite pair, out then only partly written.
template <typename V, size_t Factors = kFixedFactors>
bool vector_product_first_pass(const typename V::In* const* columns, const typename V::In* means,
                               size_t factors, const typename V::In* y, size_t n,
                               typename V::In* out, PearsonMoments<typename V::Acc>& m,
                               const typename V::Acc* target_total) {
  if (n == 0) return false;
  const CentredProducts<V> products{columns, means, factors, out};
  if constexpr (Factors < 2) {
    return vector_first_pass<V>(products, y, n, m, target_total);
  } else {
    if (factors != Factors) {
      return vector_product_first_pass<V, Factors - 1>(columns, means, factors, y, n, out, m,
                                                       target_total);
    }
    return vector_first_pass<V>(FixedCentredProducts<V, Factors>(products), y, n, m, target_total);
  }
}

// The products of centred columns, each lane computed with the operations of the scalar form.
// A finite product p has p - p = 0 exactly while infinities and NaN give NaN, so one running
// sum of those differences tells whether every product is finite.
template <typename V>
bool vector_centred_product(const typename V::In* const* columns, const typename V::In* means,
                            size_t factors, size_t rows, typename V::In* out) {
  using In = typename V::In;
  using Reg = typename V::Reg;
  Reg check = V::zero();
  size_t r = 0;
  for (; r + V::kLanes <= rows; r += V::kLanes) {
    Reg product = V::sub(V::load(columns[0] + r), V::set1(means[0]));
    for (size_t f = 1; f < factors; ++f) {
      product = V::mul(product, V::sub(V::load(columns[f] + r), V::set1(means[f])));
    }
    V::store(out + r, product);
    check = V::add(check, V::sub(product, product));
  }
  return centred_product_scalar<In>(columns, means, factors, r, rows, out) && V::reduce(check) == 0;
}

}  // namespace
}  // namespace korvex::cpu::simd

// The entry points of one instruction set's file, over the lane types F32, F64 and Widened
// that the file defines for it.
#define KORVEX_VECTOR_ENTRY_POINTS(isa)                                                            \
  PearsonMoments<float> pearson_moments_##isa(const float* x, const float* y, size_t n) {          \
    return vector_moments<F32>(x, y, n);                                                           \
  }                                                                                                \
  PearsonMoments<double> pearson_moments_##isa(const double* x, const double* y, size_t n) {       \
    return vector_moments<F64>(x, y, n);                                                           \
  }                                                                                                \
  PearsonMoments<double> pearson_sums_##isa(const float* x, const float* y, size_t n) {            \
    return vector_moments<Widened>(x, y, n);                                                       \
  }                                                                                                \
  void centered_moments_##isa(const float* x, const float* y, size_t n,                            \
                              PearsonMoments<float>& m) {                                          \
    vector_centred<F32>(x, y, n, m);                                                               \
  }                                                                                                \
  void centered_moments_##isa(const double* x, const double* y, size_t n,                          \
                              PearsonMoments<double>& m) {                                         \
    vector_centred<F64>(x, y, n, m);                                                               \
  }                                                                                                \
  void centered_moments_##isa(const float* x, const float* y, size_t n,                            \
                              PearsonMoments<double>& m) {                                         \
    vector_centred<Widened>(x, y, n, m);                                                           \
  }                                                                                                \
  void centered_moments_against_##isa(const float* x, const float* dy, size_t n,                   \
                                      PearsonMoments<float>& m) {                                  \
    vector_centred_sums<F32>(x, LoadedCentred<F32, F32>{dy}, n, m);                                \
  }                                                                                                \
  void centered_moments_against_##isa(const float* x, const double* dy, size_t n,                  \
                                      PearsonMoments<double>& m) {                                 \
    vector_centred_sums<Widened>(x, LoadedCentred<Widened, F64>{dy}, n, m);                        \
  }                                                                                                \
  void centered_moments_against_##isa(const double* x, const double* dy, size_t n,                 \
                                      PearsonMoments<double>& m) {                                 \
    vector_centred_sums<F64>(x, LoadedCentred<F64, F64>{dy}, n, m);                                \
  }                                                                                                \
  float centred_cross_##isa(const float* dx, const float* dy, size_t n) {                          \
    return vector_dot<F32>(dx, dy, n);                                                             \
  }                                                                                                \
  double exact_product_sum_##isa(const float* a, const float* b, size_t n) {                       \
    return vector_dot<Widened>(a, b, n);                                                           \
  }                                                                                                \
  /* Widened values centre to doubles in the lanes of F64. */                                      \
  double centred_cross_##isa(const double* dx, const double* dy, size_t n) {                       \
    static_assert(F64::kLanes == Widened::kLanes && F64::kUnroll == Widened::kUnroll);             \
    return vector_dot<F64>(dx, dy, n);                                                             \
  }                                                                                                \
  bool centred_product_##isa(const float* const* columns, const float* means, size_t factors,      \
                             size_t rows, float* out) {                                            \
    return vector_centred_product<F32>(columns, means, factors, rows, out);                        \
  }                                                                                                \
  bool centred_product_##isa(const double* const* columns, const double* means, size_t factors,    \
                             size_t rows, double* out) {                                           \
    return vector_centred_product<F64>(columns, means, factors, rows, out);                        \
  }                                                                                                \
  bool product_first_pass_##isa(const float* const* columns, const float* means, size_t factors,   \
                                const float* y, size_t n, float* out, PearsonMoments<float>& m,    \
                                const float* target_total) {                                       \
    return vector_product_first_pass<F32>(columns, means, factors, y, n, out, m, target_total);    \
  }                                                                                                \
  bool first_pass_total_##isa(const float* y, size_t n, float& total) {                            \
    return vector_target_total<F32>(y, n, total);                                                  \
  }                                                                                                \
  bool product_first_pass_##isa(const float* const* columns, const float* means, size_t factors,   \
                                const float* y, size_t n, float* out, PearsonMoments<double>& m,   \
                                const double* target_total) {                                      \
    return vector_product_first_pass<Widened>(columns, means, factors, y, n, out, m,               \
                                              target_total);                                       \
  }                                                                                                \
  bool first_pass_total_##isa(const float* y, size_t n, double& total) {                           \
    return vector_target_total<Widened>(y, n, total);                                              \
  }                                                                                                \
  bool product_first_pass_##isa(const double* const* columns, const double* means, size_t factors, \
                                const double* y, size_t n, double* out, PearsonMoments<double>& m, \
                                const double* target_total) {                                      \
    return vector_product_first_pass<F64>(columns, means, factors, y, n, out, m, target_total);    \
  }                                                                                                \
  bool first_pass_total_##isa(const double* y, size_t n, double& total) {                          \
    return vector_target_total<F64>(y, n, total);                                                  \
  }
