#pragma once

// The vector kernels written once over a lane type V, for the instruction-set files only.
// Everything here has internal linkage and touches nothing but intrinsics and builtins, so no
// copy compiled for one instruction set can stand in for another's.
//
// V provides: In (stored width), Acc (accumulation width), Reg, kLanes, kUnroll (independent
// accumulator sets, so that sums are not bound by the latency of one addition), zero(),
// set1(Acc), load(const In*) (widening to Acc), store(In*, Reg) (when In is Acc), add, sub,
// mul, all_finite(Reg, Reg) and reduce(Reg) -> Acc.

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

template <typename V>
void vector_centred(const typename V::In* x, const typename V::In* y, size_t n,
                    PearsonMoments<typename V::Acc>& m) {
  using Acc = typename V::Acc;
  using Reg = typename V::Reg;
  constexpr size_t kSets = V::kUnroll;
  constexpr size_t kStep = V::kLanes * kSets;
  const Reg mean_x = V::set1(m.mean_x);
  const Reg mean_y = V::set1(m.mean_y);
  Reg sxx[kSets], syy[kSets], sxy[kSets];
  for (size_t s = 0; s < kSets; ++s) sxx[s] = syy[s] = sxy[s] = V::zero();
  const auto accumulate = [&](size_t i, size_t s) {
    const Reg dx = V::sub(V::load(x + i), mean_x);
    const Reg dy = V::sub(V::load(y + i), mean_y);
    sxx[s] = V::add(sxx[s], V::mul(dx, dx));
    syy[s] = V::add(syy[s], V::mul(dy, dy));
    sxy[s] = V::add(sxy[s], V::mul(dx, dy));
  };
  size_t i = 0;
  for (; i + kStep <= n; i += kStep) {
    for (size_t s = 0; s < kSets; ++s) accumulate(i + s * V::kLanes, s);
  }
  for (; i + V::kLanes <= n; i += V::kLanes) accumulate(i, 0);
  Acc sum_xx = V::reduce(add_sets<V>(sxx));
  Acc sum_yy = V::reduce(add_sets<V>(syy));
  Acc sum_xy = V::reduce(add_sets<V>(sxy));
  for (; i < n; ++i) {
    const Acc dx = static_cast<Acc>(x[i]) - m.mean_x;
    const Acc dy = static_cast<Acc>(y[i]) - m.mean_y;
    sum_xx += dx * dx;
    sum_yy += dy * dy;
    sum_xy += dx * dy;
  }
  m.sxx = sum_xx;
  m.syy = sum_yy;
  m.sxy = sum_xy;
}

template <typename V>
PearsonMoments<typename V::Acc> vector_moments(const typename V::In* x, const typename V::In* y,
                                               size_t n) {
  using In = typename V::In;
  using Acc = typename V::Acc;
  using Reg = typename V::Reg;
  constexpr size_t kSets = V::kUnroll;
  constexpr size_t kStep = V::kLanes * kSets;
  if (n == 0) return moments_scalar<In, Acc>(x, y, n);
  Reg sum_x[kSets], sum_y[kSets];
  for (size_t s = 0; s < kSets; ++s) sum_x[s] = sum_y[s] = V::zero();
  // False on a non-finite pair, which must be skipped, as only the scalar definition does.
  const auto accumulate = [&](size_t i, size_t s) {
    const Reg vx = V::load(x + i);
    const Reg vy = V::load(y + i);
    sum_x[s] = V::add(sum_x[s], vx);
    sum_y[s] = V::add(sum_y[s], vy);
    return V::all_finite(vx, vy);
  };
  size_t i = 0;
  for (; i + kStep <= n; i += kStep) {
    bool finite = true;
    for (size_t s = 0; s < kSets; ++s) finite &= accumulate(i + s * V::kLanes, s);
    if (!finite) return moments_scalar<In, Acc>(x, y, n);
  }
  for (; i + V::kLanes <= n; i += V::kLanes) {
    if (!accumulate(i, 0)) return moments_scalar<In, Acc>(x, y, n);
  }
  Acc total_x = V::reduce(add_sets<V>(sum_x));
  Acc total_y = V::reduce(add_sets<V>(sum_y));
  for (; i < n; ++i) {
    if (!__builtin_isfinite(x[i]) || !__builtin_isfinite(y[i])) {
      return moments_scalar<In, Acc>(x, y, n);
    }
    total_x += static_cast<Acc>(x[i]);
    total_y += static_cast<Acc>(y[i]);
  }
  const Acc count = static_cast<Acc>(n);
  PearsonMoments<Acc> m{n, total_x / count, total_y / count, Acc{0}, Acc{0}, Acc{0}};
  vector_centred<V>(x, y, n, m);
  return m;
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
