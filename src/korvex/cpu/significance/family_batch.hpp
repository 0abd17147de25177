#pragma once

#include <span>

#include "korvex/cpu/matrix.hpp"
#include "korvex/cpu/significance/null_family.hpp"

// The direct null family scored a batch of permutations at a time: each member's interaction
// column, sort, ranks and bins are built once per batch and scored against every permuted
// target of the batch. The target side of a permutation is the unshuffled target's ranks and
// bins shuffled with it (they depend on values alone, never on positions), so nothing is sorted
// per permutation. Every value equals what the plain rescoring gives, bit for bit: the sums are
// the kernels' own, in their order; a member holding a non-finite value, whose finite pairs
// change with the permutation, is rescored plainly.

namespace korvex::cpu {

// For a target holding only finite values.
template <typename T, typename S>
MaximaBatch<S> batched_null_family(const CpuPrecisionMatrix& matrix, const NullFamily& family,
                                   std::span<const T> target, std::span<const MetricKernel> lanes,
                                   uint64_t seed, SignificanceMiSettings mi);

}  // namespace korvex::cpu
