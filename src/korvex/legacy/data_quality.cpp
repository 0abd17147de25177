#include "korvex/legacy/data_quality.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <limits>

#include "korvex/legacy/dense_index.hpp"
#include "korvex/types/saturating.hpp"

namespace korvex::legacy {
namespace {

struct EntropyScratch {
  DenseIndex<int64_t> index;
  std::vector<uint64_t> counts;  // by dense id of the key
};

// Values equal to six decimals share a key: round(v * 10^6) in 32 bits, half away from zero,
// saturated into 64 bits.
int64_t value_key(float value) noexcept {
  const float scaled = std::round(value * 1000000.0f);
  if (scaled >= 0x1p63f) return std::numeric_limits<int64_t>::max();
  if (scaled < -0x1p63f) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(scaled);
}

std::string formatted(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

FeatureEntropy feature_entropy(uint64_t feature, std::span<const float> values,
                               const QualityThresholds& thresholds, EntropyScratch& scratch) {
  FeatureEntropy out;
  out.feature = feature;
  const uint64_t n = values.size();
  if (n == 0) {
    out.recommendation = "Empty feature - remove";
    return out;
  }
  scratch.index.clear();
  scratch.counts.clear();
  for (const float value : values) {
    if (!std::isfinite(value)) continue;
    const uint32_t id = scratch.index.id_of(value_key(value));
    if (id == scratch.counts.size()) {
      scratch.counts.push_back(1);
    } else {
      ++scratch.counts[id];
    }
  }
  // Skipped non-finite values still count in n. Terms are summed in first-seen order of keys.
  const auto total = static_cast<float>(n);
  float h = 0.0f;
  for (const uint64_t count : scratch.counts) {
    const float p = static_cast<float>(count) / total;
    if (p > 0.0f) h += -p * std::log2(p);
  }
  const float log_n = std::log2(total);
  out.entropy = log_n > 0.0f ? h / log_n : 0.0f;
  out.unique_count = scratch.counts.size();
  out.unique_ratio = static_cast<float>(out.unique_count) / total;

  if (out.unique_count <= 1) {
    out.type = FeatureType::kConstant;
    out.recommendation = "DROP: Constant feature provides no information";
  } else if (out.unique_count == n) {
    out.type = FeatureType::kUniqueId;
    out.recommendation = "ID COLUMN: Each value unique - use for indexing, not modeling";
  } else if (out.entropy < thresholds.low_entropy_threshold) {
    out.type = FeatureType::kLowVariance;
    out.recommendation = formatted("CONSIDER DROP: Very low variance (entropy=%.3f)", out.entropy);
  } else if (out.unique_ratio > thresholds.high_cardinality_ratio) {
    out.type = FeatureType::kHighCardinality;
    out.recommendation = "HIGH CARDINALITY: Possible ID/datetime - investigate before using";
  } else if (out.unique_count > thresholds.categorical_max) {
    out.type = FeatureType::kNormal;
    out.recommendation = "KEEP: Good variance for modeling";
  } else {
    out.type = FeatureType::kCategorical;
    out.recommendation =
        "CATEGORICAL: " + std::to_string(out.unique_count) + " unique values - consider encoding";
  }
  return out;
}

std::string index_list(std::span<const uint64_t> indices) {
  std::string text = "[";
  for (size_t i = 0; i < indices.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(indices[i]);
  }
  return text + "]";
}

std::vector<uint64_t> features_of_type(std::span<const FeatureEntropy> entropy,
                                       std::initializer_list<FeatureType> types) {
  std::vector<uint64_t> out;
  for (const FeatureEntropy& e : entropy) {
    if (std::find(types.begin(), types.end(), e.type) != types.end()) out.push_back(e.feature);
  }
  return out;
}

template <typename Replace>
FeatureTable cleaned(std::span<const std::vector<float>> table, Replace replacements) {
  FeatureTable out(table.begin(), table.end());
  for (std::vector<float>& feature : out) {
    const auto [nan_value, inf_value] = replacements(std::span<const float>(feature));
    for (float& value : feature) {
      if (std::isnan(value)) {
        value = nan_value;
      } else if (std::isinf(value)) {
        value = inf_value;
      }
    }
  }
  return out;
}

}  // namespace

std::string_view feature_type_name(FeatureType type) {
  switch (type) {
    case FeatureType::kConstant:
      return "constant";
    case FeatureType::kLowVariance:
      return "low_variance";
    case FeatureType::kNormal:
      return "normal";
    case FeatureType::kHighCardinality:
      return "high_cardinality";
    case FeatureType::kUniqueId:
      return "unique_id";
    case FeatureType::kDatetime:
      return "datetime";
    case FeatureType::kCategorical:
      return "categorical";
  }
  return "unknown";
}

uint64_t sample_count(std::span<const std::vector<float>> table) noexcept {
  return table.empty() ? 0 : table.front().size();
}

std::vector<FeatureEntropy> analyze_entropy(std::span<const std::vector<float>> table,
                                            const QualityThresholds& thresholds) {
  std::vector<FeatureEntropy> out(table.size());
  tbb::enumerable_thread_specific<EntropyScratch> scratch;
  tbb::parallel_for(tbb::blocked_range<size_t>(0, table.size(), 1),
                    [&](const tbb::blocked_range<size_t>& range) {
                      EntropyScratch& local = scratch.local();
                      for (size_t j = range.begin(); j != range.end(); ++j) {
                        out[j] = feature_entropy(j, table[j], thresholds, local);
                      }
                    });
  return out;
}

std::vector<uint64_t> features_to_drop(std::span<const FeatureEntropy> entropy) {
  return features_of_type(entropy, {FeatureType::kConstant, FeatureType::kLowVariance});
}

std::vector<uint64_t> id_features(std::span<const FeatureEntropy> entropy) {
  return features_of_type(entropy, {FeatureType::kHighCardinality, FeatureType::kUniqueId});
}

std::vector<uint64_t> categorical_features(std::span<const FeatureEntropy> entropy) {
  return features_of_type(entropy, {FeatureType::kCategorical});
}

NanInfCounts analyze_nan_inf(std::span<const std::vector<float>> table) noexcept {
  NanInfCounts out;
  out.total = saturating_mul<uint64_t>(table.size(), sample_count(table));
  for (const std::vector<float>& feature : table) {
    for (const float value : feature) {
      out.nan += std::isnan(value) ? 1 : 0;
      out.pos_inf += value == std::numeric_limits<float>::infinity() ? 1 : 0;
      out.neg_inf += value == -std::numeric_limits<float>::infinity() ? 1 : 0;
    }
  }
  return out;
}

MissingReport analyze_missing(std::span<const std::vector<float>> table) {
  MissingReport out;
  const uint64_t n_samples = sample_count(table);
  std::vector<uint8_t> row_missing(n_samples, 0);
  for (size_t j = 0; j < table.size(); ++j) {
    uint64_t missing = 0;
    for (size_t i = 0; i < table[j].size(); ++i) {
      if (!std::isnan(table[j][i])) continue;
      ++missing;
      if (i < n_samples) row_missing[i] = 1;
    }
    if (missing > 0) out.features_with_missing.push_back(j);
    out.total_missing += missing;
  }
  for (uint64_t i = 0; i < n_samples; ++i) {
    if (row_missing[i] != 0) out.rows_with_missing.push_back(i);
  }
  out.has_missing = out.total_missing > 0;
  out.complete_rows = n_samples - out.rows_with_missing.size();
  out.complete_features = table.size() - out.features_with_missing.size();
  return out;
}

Misalignment check_alignment(std::span<const std::vector<float>> table) {
  Misalignment out;
  const uint64_t n_samples = sample_count(table);
  for (size_t j = 0; j < table.size(); ++j) {
    if (table[j].size() != n_samples) out.emplace_back(j, table[j].size());
  }
  return out;
}

FeatureTable clean_nan_inf(std::span<const std::vector<float>> table, float nan_replace,
                           float inf_replace) {
  return cleaned(table,
                 [&](std::span<const float>) { return std::pair(nan_replace, inf_replace); });
}

FeatureTable clean_nan_inf_mean(std::span<const std::vector<float>> table) {
  return cleaned(table, [](std::span<const float> feature) {
    float sum = 0.0f;
    uint64_t count = 0;
    for (const float value : feature) {
      if (!std::isfinite(value)) continue;
      sum += value;
      ++count;
    }
    const float mean = count > 0 ? sum / static_cast<float>(count) : 0.0f;
    return std::pair(mean, mean);
  });
}

std::string full_report(std::span<const std::vector<float>> table,
                        const QualityThresholds& thresholds) {
  const uint64_t n_samples = sample_count(table);
  const uint64_t n_features = table.size();
  const NanInfCounts nan_inf = analyze_nan_inf(table);
  const MissingReport missing = analyze_missing(table);
  const std::vector<FeatureEntropy> entropy = analyze_entropy(table, thresholds);
  const auto n = [](uint64_t value) { return std::to_string(value); };

  std::string text = "=== Data Quality Report ===\n";
  text += "Shape: " + n(n_features) + " features \u00d7 " + n(n_samples) + " samples\n\n";
  text += check_alignment(table).empty() ? "ALIGNMENT: OK\n" : "ALIGNMENT: MISALIGNED!\n";
  text += "\nNaN/Inf Analysis:\n";
  text += "  NaN count: " + n(nan_inf.nan) + "\n";
  text += "  Inf count: " + n(nan_inf.pos_inf) + " (+) " + n(nan_inf.neg_inf) + " (-)\n";
  text += "\nMissing Values:\n";
  text += "  Total missing: " + n(missing.total_missing) + "\n";
  text += "  Complete rows: " + n(missing.complete_rows) + "/" + n(n_samples) + "\n";
  text += "  Complete features: " + n(missing.complete_features) + "/" + n(n_features) + "\n";
  text += "\nEntropy Analysis:\n";
  text += "  Features to DROP: " + index_list(features_to_drop(entropy)) + "\n";
  text += "  ID columns: " + index_list(id_features(entropy)) + "\n";
  text += "  Categorical: " + index_list(categorical_features(entropy)) + "\n";
  return text;
}

}  // namespace korvex::legacy
