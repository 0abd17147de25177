/*
 * Checks that the TBB pool runs a parallel_for over disjoint rows and matches the serial result at
 * one and at four threads.
 */
#include <gtest/gtest.h>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>

#include <cstdint>
#include <numeric>
#include <vector>

namespace {

// The pool is linked and runs work: disjoint writes give the same result at any width.
TEST(ThreadPool, ParallelForFillsDisjointRows) {
  std::vector<uint64_t> serial(100000);
  std::iota(serial.begin(), serial.end(), uint64_t{0});
  for (auto& v : serial) v = v * v;
  for (size_t threads : {size_t{1}, size_t{4}}) {
    // global_control caps parallelism only while it lives, so each pass runs at its own width.
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    std::vector<uint64_t> out(serial.size());
    // Grain size 1024 splits the 100,000 rows into many ranges, so several threads can take part.
    tbb::parallel_for(tbb::blocked_range<size_t>(0, out.size(), 1024),
                      [&](const tbb::blocked_range<size_t>& r) {
                        for (size_t i = r.begin(); i != r.end(); ++i) out[i] = uint64_t{i} * i;
                      });
    EXPECT_EQ(out, serial) << "threads=" << threads;
  }
}

}  // namespace
