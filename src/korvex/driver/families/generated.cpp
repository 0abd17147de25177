/*
 * Shared helpers for the generated families: a check that a widened column count fits u32, and a
 * naming pass that appends generated labels while keeping every name unique against both earlier
 * names and labels added in the same pass.
 */
#include "korvex/driver/families/generated.hpp"

#include <limits>
#include <unordered_map>
#include <unordered_set>

namespace korvex::driver {

std::expected<uint32_t, PyBoundaryError> expanded_column_count(uint64_t columns) {
  if (columns > std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(PyBoundaryError::invalid_input("expanded feature count exceeds u32"));
  }
  return static_cast<uint32_t>(columns);
}

void append_unique_generated_names(std::vector<std::string>& names,
                                   std::span<const std::string> labels) {
  names.reserve(names.size() + labels.size());
  // Taken starts with every existing name, so a label that repeats a base name gets a suffix too.
  std::unordered_set<std::string> taken(names.begin(), names.end());
  // Names are only ever added, so a label's smallest free suffix never goes back down.
  std::unordered_map<std::string, uint64_t> next_suffix;
  for (const std::string& label : labels) {
    std::string name = label;
    if (taken.contains(name)) {
      // The suffix counter is per label: if "x" is already taken, two more "x" labels become
      // "x#generated1" and then "x#generated2", and the second one starts directly at 2.
      uint64_t& k = next_suffix.try_emplace(label, 1).first->second;
      do {
        name = label + "#generated" + std::to_string(k++);
      } while (taken.contains(name));
    }
    taken.insert(name);
    names.push_back(std::move(name));
  }
}

}  // namespace korvex::driver
