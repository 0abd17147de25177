#pragma once

#include <cstddef>

namespace korvex {

// Asks the kernel to back the 2 MiB-aligned part of a buffer that is about to be written for
// the first time with huge pages: a large buffer then costs a few page faults instead of one
// per 4 KiB page. Advisory and harmless where huge pages are off; small buffers are left as
// they are.
void prefer_huge_pages(void* data, size_t bytes) noexcept;

}  // namespace korvex
