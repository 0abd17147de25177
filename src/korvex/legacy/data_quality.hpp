#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvex::legacy {

// A feature table: one run of values per feature, not necessarily of equal lengths. The sample
// count is the length of the first feature. Analyses read views; cleaning returns owned values.
using FeatureView = std::span<const float>;
using TableView = std::span<const FeatureView>;
using FeatureTable = std::vector<std::vector<float>>;

// Views of the features of an owned table.
std::vector<FeatureView> table_view(const FeatureTable& table);

struct QualityThresholds {
  float low_entropy_threshold = 0.1f;
  float high_cardinality_ratio = 0.95f;
  uint64_t categorical_max = 50;
};

enum class FeatureType : uint8_t {
  kConstant = 0,
  kLowVariance = 1,
  kNormal = 2,
  kHighCardinality = 3,
  kUniqueId = 4,
  kDatetime = 5,  // named for callers, never assigned
  kCategorical = 6,
};

std::string_view feature_type_name(FeatureType type);

struct FeatureEntropy {
  uint64_t feature = 0;
  float entropy = 0.0f;  // normalised to [0, 1]
  uint64_t unique_count = 0;
  float unique_ratio = 0.0f;
  FeatureType type = FeatureType::kConstant;
  std::string recommendation;
};

struct NanInfCounts {
  uint64_t total = 0;  // features x samples
  uint64_t nan = 0;
  uint64_t pos_inf = 0;
  uint64_t neg_inf = 0;
};

struct MissingReport {
  bool has_missing = false;
  uint64_t total_missing = 0;
  uint64_t complete_rows = 0;
  uint64_t complete_features = 0;
  std::vector<uint64_t> features_with_missing;
  std::vector<uint64_t> rows_with_missing;
};

// Every feature whose length differs from the first one's, with that length; empty when the
// table is aligned.
using Misalignment = std::vector<std::pair<uint64_t, uint64_t>>;

uint64_t sample_count(TableView table) noexcept;

// Per feature, in feature order; features are analysed in parallel.
std::vector<FeatureEntropy> analyze_entropy(TableView table, const QualityThresholds& thresholds);
// Feature indices, ascending: constant or low variance; high cardinality or unique id;
// categorical.
std::vector<uint64_t> features_to_drop(std::span<const FeatureEntropy> entropy);
std::vector<uint64_t> id_features(std::span<const FeatureEntropy> entropy);
std::vector<uint64_t> categorical_features(std::span<const FeatureEntropy> entropy);

NanInfCounts analyze_nan_inf(TableView table);
// NaN only. A NaN of a feature longer than the first beyond the sample count counts for its
// feature and the total but has no row to be counted in.
MissingReport analyze_missing(TableView table);
Misalignment check_alignment(TableView table);

// NaN becomes `nan_replace`, either infinity `inf_replace`.
FeatureTable clean_nan_inf(TableView table, float nan_replace, float inf_replace);
// NaN and infinities become the mean of the feature's finite values (0 without any).
FeatureTable clean_nan_inf_mean(TableView table);

std::string full_report(TableView table, const QualityThresholds& thresholds);

}  // namespace korvex::legacy
