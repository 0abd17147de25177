#pragma once

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace korvex {

// Sets or clears one environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A payload library built next to the tests: korvex_payload_<variant>.so.
inline std::string test_payload(const std::string& variant) {
  return std::string(KORVEX_TEST_PAYLOAD_DIR) + "/korvex_payload_" + variant + ".so";
}

// rows x cols row-major normal features whose last column (+-3e38) overflows every float32
// product with it.
inline std::vector<double> overflowing_features(uint64_t rows, uint32_t cols) {
  std::mt19937_64 rng(99);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<double> x(rows * cols);
  for (double& v : x) v = normal(rng);
  for (uint64_t r = 0; r < rows; ++r) x[r * cols + cols - 1] = r % 3 == 0 ? 3e38 : -3e38;
  return x;
}

// A target with a pair (columns 0 x 1) and a marginal term in column 2 weighted by `twist`.
inline std::vector<double> pair_target(const std::vector<double>& x, uint32_t cols, double twist) {
  std::vector<double> y(x.size() / cols);
  for (uint64_t r = 0; r < y.size(); ++r) {
    const double* row = x.data() + r * cols;
    y[r] = row[0] * row[1] + twist * row[2] + 0.1 * std::cos(double(r));
  }
  return y;
}

// A private directory for links and copies of payloads, removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvex_gpu_XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace korvex
