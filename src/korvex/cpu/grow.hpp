#pragma once

#include <cstddef>
#include <vector>

namespace korvex::cpu {

// Scratch buffers are grown to the largest size asked of them and never shrunk, so that work
// repeated with them allocates nothing once they are large enough.
template <typename V>
void grow(std::vector<V>& v, size_t n) {
  if (v.size() < n) v.resize(n);
}

}  // namespace korvex::cpu
