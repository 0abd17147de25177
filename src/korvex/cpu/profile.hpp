#pragma once

#include <string_view>
#include <type_traits>
#include <utility>

#include "korvex/types/vocabulary.hpp"

namespace korvex::cpu {

// Everything that differs between the three precision profiles: the resident storage
// width (also the width of the interaction column and of fixed-bin arithmetic), the
// accumulation width of sums, moments, ranks and mutual information, and the score width.
template <PrecisionProfile P>
struct ProfileTraits;

template <>
struct ProfileTraits<PrecisionProfile::Fp32> {
  static constexpr PrecisionProfile kProfile = PrecisionProfile::Fp32;
  using Storage = float;
  using Accum = float;
  using Result = float;
  static constexpr std::string_view kNonResidentTarget =
      "fp32 CPU matrix has non-f32 resident target";
  static constexpr std::string_view kNonResidentColumns =
      "fp32 CPU matrix has non-f32 resident columns";
};

template <>
struct ProfileTraits<PrecisionProfile::Mixed> {
  static constexpr PrecisionProfile kProfile = PrecisionProfile::Mixed;
  using Storage = float;
  using Accum = double;
  using Result = double;
  static constexpr std::string_view kNonResidentTarget =
      "mixed CPU matrix has non-f32 resident target";
  static constexpr std::string_view kNonResidentColumns =
      "mixed CPU matrix has non-f32 resident columns";
};

template <>
struct ProfileTraits<PrecisionProfile::Fp64> {
  static constexpr PrecisionProfile kProfile = PrecisionProfile::Fp64;
  using Storage = double;
  using Accum = double;
  using Result = double;
  static constexpr std::string_view kNonResidentTarget =
      "fp64 CPU matrix has non-f64 resident target";
  static constexpr std::string_view kNonResidentColumns =
      "fp64 CPU matrix has non-f64 resident columns";
};

// Calls fn(ProfileTraits<P>{}) for the run-time profile.
template <typename Fn>
decltype(auto) visit_profile(PrecisionProfile profile, Fn&& fn) {
  switch (profile) {
    case PrecisionProfile::Fp32:
      return std::forward<Fn>(fn)(ProfileTraits<PrecisionProfile::Fp32>{});
    case PrecisionProfile::Mixed:
      return std::forward<Fn>(fn)(ProfileTraits<PrecisionProfile::Mixed>{});
    case PrecisionProfile::Fp64:
      break;
  }
  return std::forward<Fn>(fn)(ProfileTraits<PrecisionProfile::Fp64>{});
}

}  // namespace korvex::cpu
