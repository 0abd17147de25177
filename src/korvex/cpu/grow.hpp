#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <limits>
#include <new>
#include <vector>

namespace korvex::cpu {

// Allocates blocks of 2 MiB or more on 2 MiB boundaries and asks the kernel to back them with
// huge pages: sorts and rank scatters over millions of values write all over such buffers, and
// with 4 KiB pages nearly every write would miss the TLB. Smaller blocks are ordinary ones.
template <typename T>
struct LargePageAllocator {
  using value_type = T;
  static constexpr size_t kLargePage = size_t{1} << 21;

  LargePageAllocator() = default;
  template <typename U>
  LargePageAllocator(const LargePageAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    if (n > std::numeric_limits<size_t>::max() / sizeof(T) - kLargePage) {
      throw std::bad_array_new_length();
    }
    const size_t bytes = n * sizeof(T);
    if (bytes < kLargePage) return std::allocator<T>().allocate(n);
    const size_t rounded = (bytes + kLargePage - 1) & ~(kLargePage - 1);
    void* block = ::operator new (rounded, std::align_val_t{kLargePage});
    // Advice only: without huge pages the block works the same, just slower.
    madvise(block, rounded, MADV_HUGEPAGE);
    return static_cast<T*>(block);
  }
  void deallocate(T* p, size_t n) noexcept {
    if (n * sizeof(T) < kLargePage) return std::allocator<T>().deallocate(p, n);
    ::operator delete (p, std::align_val_t{kLargePage});
  }
  template <typename U>
  bool operator==(const LargePageAllocator<U>&) const noexcept {
    return true;
  }
};

// A scratch buffer that may grow to millions of values.
template <typename T>
using LargeBuffer = std::vector<T, LargePageAllocator<T>>;

// Scratch buffers are grown to the largest size asked of them and never shrunk, so that work
// repeated with them allocates nothing once they are large enough.
template <typename V, typename A>
void grow(std::vector<V, A>& v, size_t n) {
  if (v.size() < n) v.resize(n);
}

}  // namespace korvex::cpu
