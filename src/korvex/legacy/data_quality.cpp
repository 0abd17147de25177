/*
 * Profiles the features of a table for data quality: a normalised entropy per feature with a type
 * and recommendation, NaN and infinity counts, rows and features with missing values, length
 * alignment, and cleaned copies. Entropy runs over features in parallel, each thread reusing one
 * EntropyScratch. count_keys groups values into six-decimal keys, counting them through a
 * DenseIndex while the feature stays narrow and by radix sort once it is wide, and feature_entropy
 * turns those counts into an entropy and a classification. The NaN and infinity analyses share one
 * census pass per feature; full_report takes that census once and hands it to both nan_inf_counts
 * and missing_report.
 */
#include "korvex/legacy/data_quality.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <limits>
#include <utility>

#include "korvex/legacy/dense_index.hpp"
#include "korvex/types/saturating.hpp"

namespace korvex::legacy {
namespace {

// Counts whose entropy term is memoised: -p log2 p depends only on the count, and most keys of a
// wide feature occur only a few times.
constexpr uint64_t kMemoisedCounts = 64;

// Features with at most this many distinct keys are counted in a hash table; wider ones are
// sorted, which streams through memory instead of missing the cache on every value.
constexpr size_t kHashedKeys = 1024;

// Kept per thread across features so its vectors keep their capacity. The memoised terms depend on
// the feature's length, so feature_entropy clears `known` before each feature.
struct EntropyScratch {
  std::vector<std::pair<int64_t, uint64_t>> few;  // (key, count) of a narrow feature
  std::vector<uint64_t> keys;
  std::vector<uint64_t> spare;
  std::vector<uint64_t> counts;  // per distinct key, ascending by key
  std::array<float, kMemoisedCounts> terms{};
  std::array<bool, kMemoisedCounts> known{};
};

// Replaces every key by its offset from `base` (the smallest key, so offsets keep the order
// and use only the low `bytes` bytes) and sorts the offsets ascending by LSD radix, one pass per
// byte after a single counting pass; `spare` is scratch.
void radix_sort_offsets(std::vector<uint64_t>& keys, std::vector<uint64_t>& spare, uint64_t base,
                        size_t bytes) {
  // Fewer than two keys are already sorted; this also guards the read of keys[0] below.
  const size_t n = keys.size();
  if (n < 2) return;
  // One histogram per byte, all filled in the single counting pass that also rebases the keys.
  std::array<std::array<uint64_t, 256>, 8> offsets{};
  for (uint64_t& key : keys) {
    key -= base;
    for (size_t b = 0; b < bytes; ++b) ++offsets[b][(key >> (8 * b)) & 0xFF];
  }
  spare.resize(n);
  for (size_t b = 0; b < bytes; ++b) {
    const unsigned shift = 8 * static_cast<unsigned>(b);
    // A byte whose histogram puts all n keys in one bucket would leave the order unchanged, so its
    // pass is skipped.
    if (offsets[b][(keys[0] >> shift) & 0xFF] == n) continue;  // every key shares this byte
    uint64_t offset = 0;
    // Exclusive prefix sum: each bucket becomes its first output slot, e.g. counts {2, 0, 3}
    // become {0, 2, 2}.
    for (uint64_t& count : offsets[b]) offset += std::exchange(count, offset);
    // The scatter is stable, which LSD sorting needs for earlier bytes to keep their order within
    // equal later bytes.
    for (const uint64_t key : keys) spare[offsets[b][(key >> shift) & 0xFF]++] = key;
    keys.swap(spare);
  }
}

// Values equal to six decimals share a key: round(v * 10^6) in 32 bits, half away from zero,
// saturated into 64 bits.
int64_t value_key(float value) noexcept {
  const float scaled = value * 1000000.0f;
  // Finite values whose scaled value is at or beyond ±2^63 saturate rather than overflow the cast.
  if (scaled >= 0x1p63f) return std::numeric_limits<int64_t>::max();
  if (scaled < -0x1p63f) return std::numeric_limits<int64_t>::min();
  // Truncation and the remainder are exact in this range; rounding moves away from zero.
  const auto truncated = static_cast<int64_t>(scaled);
  // E.g. scaled 2.5 gives truncated 2, fraction 0.5, key 3; scaled -2.5 gives -2 and -0.5, key -3;
  // scaled 2.4 gives 2.
  const float fraction = scaled - static_cast<float>(truncated);
  // Without branches: the side of one half is as good as random for measured data.
  return truncated + static_cast<int64_t>(fraction >= 0.5f) -
         static_cast<int64_t>(fraction <= -0.5f);
}

// The count of every distinct key of the finite values into scratch.counts, ascending by key.
void count_keys(std::span<const float> values, EntropyScratch& scratch) {
  scratch.counts.clear();
  scratch.few.clear();
  DenseIndex<int64_t> index;
  bool narrow = true;
  // NaN equals nothing, so the first finite value never takes the run shortcut.
  float last = std::numeric_limits<float>::quiet_NaN();
  uint32_t last_id = 0;
  for (const float value : values) {
    if (!std::isfinite(value)) continue;
    // Equal floats always give equal keys, so the previous id's count can be bumped without
    // hashing.
    if (value == last) {  // runs of one value, common in narrow features, skip the table
      ++scratch.few[last_id].second;
      continue;
    }
    const int64_t key = value_key(value);
    // Ids are dense in first-seen order, so an id below few.size() is known and one equal to it is
    // new.
    const uint32_t id = index.id_of(key);
    last = value;
    last_id = id;
    if (id < scratch.few.size()) {
      ++scratch.few[id].second;
    } else if (id < kHashedKeys) {
      scratch.few.emplace_back(key, 1);
    } else {
      narrow = false;
      break;
    }
  }
  if (narrow) {
    // Sorting by key makes the counts ascending by key, the same order the wide path yields.
    std::sort(scratch.few.begin(), scratch.few.end());
    for (const auto& [key, count] : scratch.few) scratch.counts.push_back(count);
    return;
  }
  // Sorted as offsets from the smallest key, over the bytes of the range only.
  int64_t smallest = std::numeric_limits<int64_t>::max();
  int64_t largest = std::numeric_limits<int64_t>::min();
  scratch.keys.clear();
  for (const float value : values) {
    if (!std::isfinite(value)) continue;
    const int64_t key = value_key(value);
    smallest = std::min(smallest, key);
    largest = std::max(largest, key);
    scratch.keys.push_back(static_cast<uint64_t>(key));
  }
  const auto base = static_cast<uint64_t>(smallest);
  // Only the bytes the range needs are sorted: keys from -5 to 300 give a range of 305, bit width
  // 9, so 2 bytes. The unsigned difference is the true range because largest is at least smallest.
  radix_sort_offsets(scratch.keys, scratch.spare, base,
                     (std::bit_width(static_cast<uint64_t>(largest) - base) + 7) / 8);
  const std::vector<uint64_t>& keys = scratch.keys;
  // Equal offsets are adjacent after sorting; each run's length is one key's count.
  for (size_t start = 0, end = 0; start < keys.size(); start = end) {
    while (end < keys.size() && keys[end] == keys[start]) ++end;
    scratch.counts.push_back(end - start);
  }
}

std::string formatted(const char* format, double value) {
  char text[64];
  // Text longer than 63 characters is cut off by snprintf.
  std::snprintf(text, sizeof text, format, value);
  return text;
}

FeatureEntropy feature_entropy(uint64_t feature, std::span<const float> values,
                               const QualityThresholds& thresholds, EntropyScratch& scratch) {
  FeatureEntropy out;
  out.feature = feature;
  // n counts non-finite values too, so an all-NaN feature has no counts, unique_count 0, and is
  // classed constant.
  const uint64_t n = values.size();
  if (n == 0) {
    out.recommendation = "Empty feature - remove";
    return out;
  }
  count_keys(values, scratch);
  // Skipped non-finite values still count in n. Terms are summed in ascending key order.
  const auto total = static_cast<float>(n);
  const auto term = [&](uint64_t count) {
    const float p = static_cast<float>(count) / total;
    return p > 0.0f ? -p * std::log2(p) : 0.0f;
  };
  scratch.known.fill(false);
  float h = 0.0f;
  // Counts below kMemoisedCounts reuse their term: 500 keys each seen 3 times compute -p log2 p
  // once.
  for (const uint64_t count : scratch.counts) {
    if (count >= kMemoisedCounts) {
      h += term(count);
      continue;
    }
    if (!scratch.known[count]) {
      scratch.terms[count] = term(count);
      scratch.known[count] = true;
    }
    h += scratch.terms[count];
  }
  // Dividing by log2 n maps the entropy to [0, 1]: n distinct values give h = log2 n and entropy
  // 1. A single value gives log_n 0, and entropy stays 0.
  const float log_n = std::log2(total);
  out.entropy = log_n > 0.0f ? h / log_n : 0.0f;
  out.unique_count = scratch.counts.size();
  out.unique_ratio = static_cast<float>(out.unique_count) / total;

  // The order of the checks decides the type. With n = 100, enough entropy and 60 distinct values,
  // the ratio 0.6 passes and 60 > 50 gives normal; 30 distinct values give categorical.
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

// Keeps the order of `entropy`, so results of analyze_entropy come out in ascending feature order.
std::vector<uint64_t> features_of_type(std::span<const FeatureEntropy> entropy,
                                       std::initializer_list<FeatureType> types) {
  std::vector<uint64_t> out;
  for (const FeatureEntropy& e : entropy) {
    if (std::find(types.begin(), types.end(), e.type) != types.end()) out.push_back(e.feature);
  }
  return out;
}

template <typename Replace>
FeatureTable cleaned(TableView table, Replace replacements) {
  FeatureTable out;
  out.reserve(table.size());
  for (const FeatureView feature : table) out.emplace_back(feature.begin(), feature.end());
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

// Per feature, its NaN, +infinity and -infinity counts.
struct FeatureCensus {
  uint64_t nan = 0;
  uint64_t pos_inf = 0;
  uint64_t neg_inf = 0;
};

// Counts NaN as the value unequal to itself, and each infinity by equality.
FeatureCensus feature_census(FeatureView values) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  // 32-bit counts per block, so the compiler can count in vector lanes.
  constexpr size_t kBlock = size_t{1} << 20;
  FeatureCensus c;
  for (size_t start = 0; start < values.size(); start += kBlock) {
    const FeatureView block = values.subspan(start, std::min(kBlock, values.size() - start));
    uint32_t nan = 0;
    uint32_t pos_inf = 0;
    uint32_t neg_inf = 0;
    for (const float value : block) {
      nan += static_cast<uint32_t>(value != value);
      pos_inf += static_cast<uint32_t>(value == kInf);
      neg_inf += static_cast<uint32_t>(value == -kInf);
    }
    c.nan += nan;
    c.pos_inf += pos_inf;
    c.neg_inf += neg_inf;
  }
  return c;
}

std::vector<FeatureCensus> census(TableView table) {
  std::vector<FeatureCensus> out(table.size());
  // Grain 1 lets every feature be its own task; each writes only its own slot of `out`.
  tbb::parallel_for(tbb::blocked_range<size_t>(0, table.size(), 1),
                    [&](const tbb::blocked_range<size_t>& range) {
                      for (size_t j = range.begin(); j != range.end(); ++j) {
                        out[j] = feature_census(table[j]);
                      }
                    });
  return out;
}

NanInfCounts nan_inf_counts(TableView table, std::span<const FeatureCensus> census) {
  NanInfCounts out;
  // The total assumes every feature has the first one's length and saturates instead of wrapping.
  out.total = saturating_mul<uint64_t>(table.size(), sample_count(table));
  for (const FeatureCensus& c : census) {
    out.nan += c.nan;
    out.pos_inf += c.pos_inf;
    out.neg_inf += c.neg_inf;
  }
  return out;
}

MissingReport missing_report(TableView table, std::span<const FeatureCensus> census) {
  MissingReport out;
  const uint64_t n_samples = sample_count(table);
  // Only features with a NaN are scanned per row; `census` must hold one entry per feature of
  // `table`.
  std::vector<const FeatureView*> with_nan;
  for (size_t j = 0; j < table.size(); ++j) {
    if (census[j].nan == 0) continue;
    out.features_with_missing.push_back(j);
    out.total_missing += census[j].nan;
    with_nan.push_back(&table[j]);
  }
  // Row blocks are disjoint, so each flag has one writer.
  std::vector<uint8_t> row_missing(n_samples, 0);
  // Rows run to the first feature's length only; shorter features stop at their own end.
  tbb::parallel_for(tbb::blocked_range<uint64_t>(0, n_samples, 4096),
                    [&](const tbb::blocked_range<uint64_t>& rows) {
                      for (const FeatureView* feature : with_nan) {
                        const uint64_t end = std::min<uint64_t>(rows.end(), feature->size());
                        for (uint64_t i = rows.begin(); i < end; ++i) {
                          // OR keeps a row flagged once any feature has NaN there.
                          row_missing[i] |= static_cast<uint8_t>((*feature)[i] != (*feature)[i]);
                        }
                      }
                    });
  for (uint64_t i = 0; i < n_samples; ++i) {
    if (row_missing[i] != 0) out.rows_with_missing.push_back(i);
  }
  out.has_missing = out.total_missing > 0;
  out.complete_rows = n_samples - out.rows_with_missing.size();
  out.complete_features = table.size() - out.features_with_missing.size();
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
  // Reached only for values outside the enumerators.
  return "unknown";
}

std::vector<FeatureView> table_view(const FeatureTable& table) {
  return std::vector<FeatureView>(table.begin(), table.end());
}

uint64_t sample_count(TableView table) noexcept {
  // An empty table has no samples.
  return table.empty() ? 0 : table.front().size();
}

std::vector<FeatureEntropy> analyze_entropy(TableView table, const QualityThresholds& thresholds) {
  std::vector<FeatureEntropy> out(table.size());
  // Each thread gets its own scratch on first use, so feature_entropy never shares buffers.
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

NanInfCounts analyze_nan_inf(TableView table) {
  return nan_inf_counts(table, census(table));
}

MissingReport analyze_missing(TableView table) {
  return missing_report(table, census(table));
}

Misalignment check_alignment(TableView table) {
  Misalignment out;
  const uint64_t n_samples = sample_count(table);
  for (size_t j = 0; j < table.size(); ++j) {
    if (table[j].size() != n_samples) out.emplace_back(j, table[j].size());
  }
  return out;
}

FeatureTable clean_nan_inf(TableView table, float nan_replace, float inf_replace) {
  // Every feature gets the same two values; the feature itself is not read.
  return cleaned(table,
                 [&](std::span<const float>) { return std::pair(nan_replace, inf_replace); });
}

FeatureTable clean_nan_inf_mean(TableView table) {
  return cleaned(table, [](std::span<const float> feature) {
    // The mean sums in float and skips NaN and both infinities; a feature with no finite value
    // yields 0.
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

std::string full_report(TableView table, const QualityThresholds& thresholds) {
  const uint64_t n_samples = sample_count(table);
  const uint64_t n_features = table.size();
  // One census serves both the NaN/infinity totals and the missing-value report, instead of the
  // two passes that analyze_nan_inf and analyze_missing would each make.
  const std::vector<FeatureCensus> counts = census(table);
  const NanInfCounts nan_inf = nan_inf_counts(table, counts);
  const MissingReport missing = missing_report(table, counts);
  const std::vector<FeatureEntropy> entropy = analyze_entropy(table, thresholds);
  const auto n = [](uint64_t value) { return std::to_string(value); };

  std::string text = "=== Data Quality Report ===\n";
  text += "Shape: " + n(n_features) + " features \u00d7 " + n(n_samples) + " samples\n\n";
  // Alignment is only reported as OK or not; the misaligned features are not listed.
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
