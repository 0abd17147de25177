#pragma once

// The two moment passes written once over a lane type V, for the instruction-set files
// only. Everything here has internal linkage and touches nothing but intrinsics and
// builtins, so no copy compiled for one instruction set can stand in for another's.
//
// V provides: In (stored width), Acc (accumulation width), Reg, kLanes, kAlternate (two
// accumulator sets used on alternate blocks), zero(), set1(Acc), load(const In*) (widening
// to Acc), add, sub, mul, all_finite(Reg, Reg) and reduce(Reg) -> Acc.

#include <cstddef>

#include "korvex/cpu/simd/moments.hpp"

namespace korvex::cpu::simd {
namespace {

template <typename V>
void vector_centred(const typename V::In* x, const typename V::In* y, size_t n,
                    PearsonMoments<typename V::Acc>& m) {
  using Acc = typename V::Acc;
  using Reg = typename V::Reg;
  const size_t body = n - n % V::kLanes;
  const Reg mean_x = V::set1(m.mean_x);
  const Reg mean_y = V::set1(m.mean_y);
  Reg sxx = V::zero();
  Reg syy = V::zero();
  Reg sxy = V::zero();
  for (size_t i = 0; i < body; i += V::kLanes) {
    const Reg dx = V::sub(V::load(x + i), mean_x);
    const Reg dy = V::sub(V::load(y + i), mean_y);
    sxx = V::add(sxx, V::mul(dx, dx));
    syy = V::add(syy, V::mul(dy, dy));
    sxy = V::add(sxy, V::mul(dx, dy));
  }
  Acc sum_xx = V::reduce(sxx);
  Acc sum_yy = V::reduce(syy);
  Acc sum_xy = V::reduce(sxy);
  for (size_t i = body; i < n; ++i) {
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
  if (n == 0) return moments_scalar<In, Acc>(x, y, n);
  const size_t body = n - n % V::kLanes;
  Reg sum_x[2] = {V::zero(), V::zero()};
  Reg sum_y[2] = {V::zero(), V::zero()};
  for (size_t i = 0; i < body; i += V::kLanes) {
    const Reg vx = V::load(x + i);
    const Reg vy = V::load(y + i);
    // A non-finite pair must be skipped, which only the scalar definition does.
    if (!V::all_finite(vx, vy)) return moments_scalar<In, Acc>(x, y, n);
    const size_t set = V::kAlternate ? (i / V::kLanes) & 1 : 0;
    sum_x[set] = V::add(sum_x[set], vx);
    sum_y[set] = V::add(sum_y[set], vy);
  }
  Acc total_x = V::reduce(V::add(sum_x[0], sum_x[1]));
  Acc total_y = V::reduce(V::add(sum_y[0], sum_y[1]));
  for (size_t i = body; i < n; ++i) {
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

}  // namespace
}  // namespace korvex::cpu::simd
