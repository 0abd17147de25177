/*
 * Chooses how the moments of a pair of slices are computed: the scalar two-pass definition, a
 * constant-axis shortcut, or the vector kernel of the active SIMD level. Float slices of 256 or
 * fewer go straight to the scalar form. Longer float slices and all double slices are scanned by
 * constant_axes, and only pairs with both axes varying reach the vector kernels. The split
 * first-pass and second-pass functions score a product column or a prepared target with the
 * moments the entry points give. product_first_pass or centred_target comes first and fixes the
 * level the second pass uses.
 */
#include "korvex/cpu/simd/moments.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <type_traits>

#include "korvex/cpu/simd/dispatch.hpp"

namespace korvex::cpu::simd {
namespace {

// Short 32-bit slices are not worth the constant-axis scan and the vector set-up.
constexpr size_t kScalarSliceLimit = 256;
// A non-finite value this early means the vector pass would soon give up anyway.
constexpr size_t kWidenedFiniteProbe = 16;

// A pair is skipped whenever either value is NaN or infinite.
template <typename T>
inline bool finite_pair(T x, T y) {
  return std::isfinite(x) && std::isfinite(y);
}

// The scalar fallback accumulates in T, so float inputs get float moments, as the float vector
// kernels give.
template <typename T>
PearsonMoments<T> vector_or_scalar(const T* x, const T* y, size_t n) {
  switch (active_simd_level()) {
    case SimdLevel::kAvx512:
      return pearson_moments_avx512(x, y, n);
    case SimdLevel::kAvx2:
      return pearson_moments_avx2(x, y, n);
    case SimdLevel::kSse42:
      return pearson_moments_sse42(x, y, n);
    case SimdLevel::kScalar:
      break;
  }
  return moments_scalar<T, T>(x, y, n);
}

// Both passes always run scalar. Only the sums of a constant axis and the cross term are
// overwritten, so when only x is constant, syy keeps its two-pass value.
template <typename T>
PearsonMoments<T> constant_axis_moments(std::span<const T> x, std::span<const T> y,
                                        ConstantAxes axes) {
  PearsonMoments<T> m = moments_scalar<T, T>(x.data(), y.data(), x.size());
  // The rounded mean of equal values need not equal them; the constant axis is zero exactly.
  if (axes.x) {
    m.sxx = 0;
    m.sxy = 0;
  }
  if (axes.y) {
    m.syy = 0;
    m.sxy = 0;
  }
  return m;
}

template <typename T>
PearsonMoments<T> scanned_moments(std::span<const T> x, std::span<const T> y) {
  const ConstantAxes axes = constant_axes(x, y);
  // A constant axis takes the scalar shortcut; only slices whose two axes both vary reach the
  // level dispatch.
  if (axes.x || axes.y) return constant_axis_moments(x, y, axes);
  return varying_axes_moments(x, y);
}

}  // namespace

// Counts only pairs with both values finite. With none, m stays value-initialised (n, means and
// sums all zero) and no division by zero happens. The sums are left zero here.
template <typename T, typename Acc>
PearsonMoments<Acc> pearson_moments_scalar(const T* x, const T* y, size_t n) {
  PearsonMoments<Acc> m{};
  Acc sum_x = 0;
  Acc sum_y = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!finite_pair(x[i], y[i])) continue;
    sum_x += static_cast<Acc>(x[i]);
    sum_y += static_cast<Acc>(y[i]);
    ++m.n;
  }
  if (m.n == 0) return m;
  m.mean_x = sum_x / static_cast<Acc>(m.n);
  m.mean_y = sum_y / static_cast<Acc>(m.n);
  return m;
}

// Needs the means from the first pass over the same slices. It skips the same pairs, so the sums
// cover exactly m.n pairs. Any sums already in m are overwritten.
template <typename T, typename Acc>
void centered_moments_scalar(const T* x, const T* y, size_t n, PearsonMoments<Acc>& m) {
  Acc sxx = 0;
  Acc syy = 0;
  Acc sxy = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!finite_pair(x[i], y[i])) continue;
    const Acc dx = static_cast<Acc>(x[i]) - m.mean_x;
    const Acc dy = static_cast<Acc>(y[i]) - m.mean_y;
    sxx += dx * dx;
    syy += dy * dy;
    sxy += dx * dy;
  }
  m.sxx = sxx;
  m.syy = syy;
  m.sxy = sxy;
}

template <typename T, typename Acc>
PearsonMoments<Acc> moments_scalar(const T* x, const T* y, size_t n) {
  PearsonMoments<Acc> m = pearson_moments_scalar<T, Acc>(x, y, n);
  // With no finite pair the second pass is skipped, so every sum stays zero.
  if (m.n != 0) centered_moments_scalar<T, Acc>(x, y, n, m);
  return m;
}

// Compares each later finite pair with the first finite one by ==, and stops once both axes vary.
// With x = {1, NaN, 1} and y = {2, 5, 3}, the middle pair is skipped, x stays constant, and y
// varies (2 vs 3). With zero or one finite pair, both stay true.
template <typename T>
ConstantAxes constant_axes(std::span<const T> x, std::span<const T> y) {
  assert(x.size() == y.size());
  ConstantAxes axes{true, true};
  bool found = false;
  T x0{};
  T y0{};
  for (size_t i = 0; i < x.size() && (axes.x || axes.y); ++i) {
    if (!finite_pair(x[i], y[i])) continue;
    if (!found) {
      found = true;
      x0 = x[i];
      y0 = y[i];
      continue;
    }
    axes.x = axes.x && x[i] == x0;
    axes.y = axes.y && y[i] == y0;
  }
  return axes;
}

PearsonMoments<float> constant_axis_moments_f32(std::span<const float> x, std::span<const float> y,
                                                ConstantAxes axes) {
  return constant_axis_moments(x, y, axes);
}

PearsonMoments<double> constant_axis_moments_f64(std::span<const double> x,
                                                 std::span<const double> y, ConstantAxes axes) {
  return constant_axis_moments(x, y, axes);
}

PearsonMoments<float> varying_axes_moments(std::span<const float> x, std::span<const float> y) {
  assert(x.size() == y.size());
  // The same 256 limit as pearson_moments_f32 keeps this result equal to what that entry point
  // gives for the same slice.
  if (x.size() <= kScalarSliceLimit) {
    return moments_scalar<float, float>(x.data(), y.data(), x.size());
  }
  return vector_or_scalar(x.data(), y.data(), x.size());
}

PearsonMoments<double> varying_axes_moments(std::span<const double> x, std::span<const double> y) {
  assert(x.size() == y.size());
  // Double slices have no length limit before the vector kernels.
  return vector_or_scalar(x.data(), y.data(), x.size());
}

PearsonMoments<float> pearson_moments_f32(std::span<const float> x, std::span<const float> y) {
  // Short slices go to the scalar kernel unscanned.
  if (x.size() <= kScalarSliceLimit) return varying_axes_moments(x, y);
  // Longer slices are scanned for a constant axis before any vector work.
  return scanned_moments(x, y);
}

PearsonMoments<double> pearson_moments_f64(std::span<const double> x, std::span<const double> y) {
  assert(x.size() == y.size());
  return scanned_moments(x, y);
}

PearsonMoments<double> pearson_sums(std::span<const float> x, std::span<const float> y) {
  assert(x.size() == y.size());
  const size_t n = x.size();
  // Only the first min(n, 16) pairs are probed; a non-finite value later is left to the vector
  // kernel. An empty slice probes nothing and goes to dispatch.
  const size_t probe = std::min(n, kWidenedFiniteProbe);
  for (size_t i = 0; i < probe; ++i) {
    if (!finite_pair(x[i], y[i])) return moments_scalar<float, double>(x.data(), y.data(), n);
  }
  switch (active_simd_level()) {
    case SimdLevel::kAvx512:
      return pearson_sums_avx512(x.data(), y.data(), n);
    case SimdLevel::kAvx2:
      return pearson_sums_avx2(x.data(), y.data(), n);
    case SimdLevel::kSse42:
      return pearson_sums_sse42(x.data(), y.data(), n);
    case SimdLevel::kScalar:
      break;
  }
  // The scalar level still widens: float values summed into double moments.
  return moments_scalar<float, double>(x.data(), y.data(), n);
}

// Whether the entry point for T values and Acc moments takes the vector path over n finite
// pairs at `level`.
template <typename Acc>
bool vector_path(size_t n, SimdLevel level) {
  // A float accumulator with 256 or fewer values is the one non-scalar case kept scalar. Float
  // values with double moments, as in pearson_sums, take the vector path at n = 100, while float
  // moments do not.
  return level != SimdLevel::kScalar && !(std::is_same_v<Acc, float> && n <= kScalarSliceLimit);
}

// Returns empty without calling any kernel when vector_path rejects the length or level. Each
// lambda wraps an overload set, and the types of m and target_total then pick the float, widened
// or double kernel.
template <typename T, typename Acc>
std::optional<PearsonMoments<Acc>> product_first_pass(std::span<const T* const> columns,
                                                      std::span<const T> means,
                                                      std::span<const T> y, T* out,
                                                      const Acc* target_total) {
  assert(columns.size() >= 2 && columns.size() == means.size());
  const size_t n = y.size();
  if (!vector_path<Acc>(n, active_simd_level())) return std::nullopt;
  PearsonMoments<Acc> m{};
  const auto pass = [&](auto kernel) {
    return kernel(columns.data(), means.data(), columns.size(), y.data(), n, out, m, target_total);
  };
  bool done = false;
  switch (active_simd_level()) {
    case SimdLevel::kAvx512:
      done = pass([](auto&&... a) { return product_first_pass_avx512(a...); });
      break;
    case SimdLevel::kAvx2:
      done = pass([](auto&&... a) { return product_first_pass_avx2(a...); });
      break;
    case SimdLevel::kSse42:
      done = pass([](auto&&... a) { return product_first_pass_sse42(a...); });
      break;
    case SimdLevel::kScalar:
      break;
  }
  // False means a kernel met a non-finite pair; out may then hold only some products.
  if (!done) return std::nullopt;
  return m;
}

// Uses the given level, not a fresh query, so the level centred_target records is the one the
// total was computed for.
template <typename T, typename Acc>
std::optional<Acc> first_pass_total(std::span<const T> y, SimdLevel level) {
  if (!vector_path<Acc>(y.size(), level)) return std::nullopt;
  Acc total{};
  bool done = false;
  switch (level) {
    case SimdLevel::kAvx512:
      done = first_pass_total_avx512(y.data(), y.size(), total);
      break;
    case SimdLevel::kAvx2:
      done = first_pass_total_avx2(y.data(), y.size(), total);
      break;
    case SimdLevel::kSse42:
      done = first_pass_total_sse42(y.data(), y.size(), total);
      break;
    case SimdLevel::kScalar:
      break;
  }
  if (!done) return std::nullopt;
  return total;
}

namespace {

template <typename Acc>
Acc dispatched_cross(std::span<const Acc> dx, std::span<const Acc> dy, bool vector) {
  assert(dx.size() == dy.size());
  const size_t n = dx.size();
  if (vector) {
    switch (active_simd_level()) {
      case SimdLevel::kAvx512:
        return centred_cross_avx512(dx.data(), dy.data(), n);
      case SimdLevel::kAvx2:
        return centred_cross_avx2(dx.data(), dy.data(), n);
      case SimdLevel::kSse42:
        return centred_cross_sse42(dx.data(), dy.data(), n);
      case SimdLevel::kScalar:
        break;
    }
  }
  Acc sxy = 0;
  for (size_t i = 0; i < n; ++i) sxy += dx[i] * dy[i];
  return sxy;
}

}  // namespace

// Each product is formed in double from widened floats. Because the inputs keep every product and
// partial sum exact, the scalar loop and every kernel return one value.
double exact_product_sum(std::span<const float> a, std::span<const float> b) {
  assert(a.size() == b.size());
  const size_t n = a.size();
  switch (active_simd_level()) {
    case SimdLevel::kAvx512:
      return exact_product_sum_avx512(a.data(), b.data(), n);
    case SimdLevel::kAvx2:
      return exact_product_sum_avx2(a.data(), b.data(), n);
    case SimdLevel::kSse42:
      return exact_product_sum_sse42(a.data(), b.data(), n);
    case SimdLevel::kScalar:
      break;
  }
  double total = 0;
  for (size_t i = 0; i < n; ++i) total += static_cast<double>(a[i]) * static_cast<double>(b[i]);
  return total;
}

float centred_cross(std::span<const float> dx, std::span<const float> dy, bool vector) {
  return dispatched_cross(dx, dy, vector);
}

double centred_cross(std::span<const double> dx, std::span<const double> dy, bool vector) {
  return dispatched_cross(dx, dy, vector);
}

// first.n must equal the slice length: a first pass that succeeded saw only finite pairs, so this
// pass skips none. It fills sxx, syy and sxy.
template <typename T, typename Acc>
PearsonMoments<Acc> after_first_pass(std::span<const T> x, std::span<const T> y,
                                     PearsonMoments<Acc> first) {
  assert(x.size() == y.size() && x.size() == first.n);
  switch (active_simd_level()) {
    case SimdLevel::kAvx512:
      centered_moments_avx512(x.data(), y.data(), x.size(), first);
      break;
    case SimdLevel::kAvx2:
      centered_moments_avx2(x.data(), y.data(), x.size(), first);
      break;
    case SimdLevel::kSse42:
      centered_moments_sse42(x.data(), y.data(), x.size(), first);
      break;
    case SimdLevel::kScalar:
      // Not reached after product_first_pass, which makes no first pass at this level.
      centered_moments_scalar<T, Acc>(x.data(), y.data(), x.size(), first);
      break;
  }
  return first;
}

// The level is read once and stored in the target, and the later second passes assert it is still
// active. With float y = {1, 2, 3} and double moments, the total is 6, the mean 2, the centred
// values {-1, 0, 1} and the squares 2. sxx and sxy of the pass over (y, y) are discarded.
template <typename T, typename Acc>
std::optional<CentredTarget<Acc>> centred_target(std::span<const T> y) {
  const SimdLevel level = active_simd_level();
  const auto total = first_pass_total<T, Acc>(y, level);
  if (!total) return std::nullopt;
  const size_t n = y.size();
  const Acc mean = *total / static_cast<Acc>(n);
  // The squares of x - mean in the pass over (y, y) are those of y.
  const auto pass = after_first_pass<T, Acc>(y, y, PearsonMoments<Acc>{n, mean, mean, 0, 0, 0});
  CentredTarget<Acc> target{level, mean, pass.syy, std::vector<Acc>(n)};
  for (size_t i = 0; i < n; ++i) target.centred[i] = static_cast<Acc>(y[i]) - mean;
  return target;
}

template <typename T, typename Acc>
PearsonMoments<Acc> after_first_pass(std::span<const T> x, const CentredTarget<Acc>& y,
                                     PearsonMoments<Acc> first) {
  assert(x.size() == y.centred.size() && x.size() == first.n && first.mean_y == y.mean &&
         y.level == active_simd_level());
  // Only sxx and sxy are computed below, and syy comes from the target. The kernels read the
  // stored centred values instead of subtracting the mean again.
  first.syy = y.squares;
  switch (y.level) {
    case SimdLevel::kAvx512:
      centered_moments_against_avx512(x.data(), y.centred.data(), x.size(), first);
      break;
    case SimdLevel::kAvx2:
      centered_moments_against_avx2(x.data(), y.centred.data(), x.size(), first);
      break;
    case SimdLevel::kSse42:
      centered_moments_against_sse42(x.data(), y.centred.data(), x.size(), first);
      break;
    case SimdLevel::kScalar:
      // Not reached: centred_target prepares nothing at this level.
      break;
  }
  return first;
}

// Each instantiated (value, accumulator) pair matches one entry point: float/float for
// pearson_moments_f32, float/double for pearson_sums and double/double for pearson_moments_f64.
#define KORVEX_MOMENT_PAIR(T, Acc)                                                                 \
  template PearsonMoments<Acc> pearson_moments_scalar<T, Acc>(const T*, const T*, size_t);         \
  template void centered_moments_scalar<T, Acc>(const T*, const T*, size_t, PearsonMoments<Acc>&); \
  template PearsonMoments<Acc> moments_scalar<T, Acc>(const T*, const T*, size_t);
KORVEX_MOMENT_PAIR(float, float)
KORVEX_MOMENT_PAIR(float, double)
KORVEX_MOMENT_PAIR(double, double)
#undef KORVEX_MOMENT_PAIR

#define KORVEX_FIRST_PASS_PAIR(T, Acc)                                                          \
  template std::optional<PearsonMoments<Acc>> product_first_pass<T, Acc>(                       \
      std::span<const T* const>, std::span<const T>, std::span<const T>, T*, const Acc*);       \
  template std::optional<Acc> first_pass_total<T, Acc>(std::span<const T>, SimdLevel);          \
  template PearsonMoments<Acc> after_first_pass<T, Acc>(std::span<const T>, std::span<const T>, \
                                                        PearsonMoments<Acc>);                   \
  template std::optional<CentredTarget<Acc>> centred_target<T, Acc>(std::span<const T>);        \
  template PearsonMoments<Acc> after_first_pass<T, Acc>(                                        \
      std::span<const T>, const CentredTarget<Acc>&, PearsonMoments<Acc>);
KORVEX_FIRST_PASS_PAIR(float, float)
KORVEX_FIRST_PASS_PAIR(float, double)
KORVEX_FIRST_PASS_PAIR(double, double)
#undef KORVEX_FIRST_PASS_PAIR

template ConstantAxes constant_axes<float>(std::span<const float>, std::span<const float>);
// constant_axes is instantiated for both widths, so callers elsewhere can scan once and then call
// constant_axis_moments or varying_axes_moments directly.
template ConstantAxes constant_axes<double>(std::span<const double>, std::span<const double>);

}  // namespace korvex::cpu::simd
