#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "korvex/legacy/dense_index.hpp"

namespace korvex::legacy {

struct OtsSettings {
  float prior = 0.5f;
  float prior_weight = 1.0f;
  uint64_t seed = 42;
  uint64_t n_permutations = 4;  // 0 is taken as 1
};

// Ordered target statistics: each row is encoded from the targets of the rows before it in a
// seeded random order, averaged over several orders. All arithmetic is 32-bit, in the order
// written in the source, so results are reproducible bit for bit at any thread count.
class OtsEncoder {
 public:
  explicit OtsEncoder(OtsSettings settings);

  // Refits the statistics and returns the encodings; `categories` and `targets` have equal
  // lengths. Before each round of parallel permutations `interrupted` is asked whether to
  // stop, in which case nothing changes and nothing is returned.
  std::optional<std::vector<float>> fit_transform(std::span<const uint32_t> categories,
                                                  std::span<const float> targets,
                                                  const std::function<bool()>& interrupted);
  // The fitted encoding of each id, the prior for ids not fitted.
  std::vector<float> transform(std::span<const uint32_t> categories) const;

  float prior() const noexcept { return settings_.prior; }
  uint64_t n_categories() const noexcept { return index_.size(); }

 private:
  OtsSettings settings_;
  // The fitted statistics, by dense id of the category.
  DenseIndex<uint32_t> index_;
  std::vector<float> sums_;
  std::vector<uint32_t> counts_;
};

}  // namespace korvex::legacy
