#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "korvex/types/boundary_error.hpp"

// What the generated families share: the column count of a widened matrix and the rule that
// keeps generated column names unique.

namespace korvex::driver {

// prefix + generated columns, which must fit u32.
std::expected<uint32_t, PyBoundaryError> expanded_column_count(uint64_t columns);

// Appends each label to `names`; a label already taken gets "#generated" and the smallest
// k >= 1 that makes it unique.
void append_unique_generated_names(std::vector<std::string>& names,
                                   std::span<const std::string> labels);

}  // namespace korvex::driver
