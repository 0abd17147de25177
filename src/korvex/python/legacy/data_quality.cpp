/*
 * Exposes data quality checks to Python as a class whose state is only a QualityThresholds fixed
 * by make. Every method converts its data argument with to_f32_table into a FloatTable, hands the
 * table's per-feature spans to a core::legacy function, and converts the result into Python lists,
 * tuples, ints or a str. The table is a local that lives for the whole method, so the spans the
 * core reads stay valid. Only the entropy-based methods and full_report read the thresholds; the
 * other methods ignore self.
 */
#include "korvex/legacy/data_quality.hpp"

#include "korvex/python/legacy/arguments.hpp"
#include "korvex/python/legacy/class_frame.hpp"
#include "korvex/python/legacy/classes.hpp"

namespace korvex::py::legacy {
namespace {

namespace core = korvex::legacy;
using core::FeatureTable;
using core::QualityThresholds;

// Configuration only, fixed at construction, so read without a borrow.
const QualityThresholds& thresholds_of(PyObject* self) {
  return *instance<QualityThresholds>(self).state;
}

BoundaryResult<PyRef> make(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  constexpr const char* kFunction = "DataQualityAnalyzer";
  // All three thresholds are optional. An omitted one arrives as nullptr and keeps its
  // QualityThresholds default; None is not treated as omitted.
  KORVEX_ASSIGN_OR_RETURN(
      const auto objects,
      unpack<3>(args, kwargs, "|OOO:DataQualityAnalyzer",
                {"low_entropy_threshold", "high_cardinality_ratio", "categorical_max", nullptr}));
  QualityThresholds thresholds;
  if (objects[0] != nullptr) {
    // to_f32 goes through a 64-bit float and rounds, so a threshold such as 0.1 is stored as the
    // nearest float, not as exactly 0.1.
    KORVEX_ASSIGN_OR_RETURN(thresholds.low_entropy_threshold,
                            named_argument(to_f32(objects[0]), kFunction, "low_entropy_threshold"));
  }
  if (objects[1] != nullptr) {
    KORVEX_ASSIGN_OR_RETURN(
        thresholds.high_cardinality_ratio,
        named_argument(to_f32(objects[1]), kFunction, "high_cardinality_ratio"));
  }
  if (objects[2] != nullptr) {
    KORVEX_ASSIGN_OR_RETURN(thresholds.categorical_max,
                            u64_argument(objects[2], kFunction, "categorical_max"));
  }
  // The thresholds are copied into the heap state the instance owns.
  return new_instance(type, thresholds);
}

// The `data` argument of a method taking only it.
BoundaryResult<FloatTable> table_argument(PyObject* args, PyObject* kwargs, const char* format,
                                          const char* function) {
  // The method's own format (for example "O:full_report") makes data the single required argument
  // and makes parse errors name that method.
  KORVEX_ASSIGN_OR_RETURN(const auto objects, unpack<1>(args, kwargs, format, {"data", nullptr}));
  return named_argument(to_f32_table(objects[0]), function, "data");
}

BoundaryResult<PyRef> table_list(const FeatureTable& table) {
  // The outer index j is the feature, so each inner list is one feature's column of values after
  // cleaning.
  return build_list(table.size(),
                    [&](size_t j) { return value_list(std::span<const float>(table[j])); });
}

BoundaryResult<PyRef> index_list(const std::vector<uint64_t>& indices) {
  return value_list(std::span<const uint64_t>(indices));
}

BoundaryResult<PyRef> analyze_nan_inf(PyObject*, PyObject* args, PyObject* kwargs) {
  KORVEX_ASSIGN_OR_RETURN(const FloatTable table,
                          table_argument(args, kwargs, "O:analyze_nan_inf", "analyze_nan_inf"));
  const core::NanInfCounts counts = core::analyze_nan_inf(table.features());
  // "K" builds each count from an unsigned long long, so counts above the C long range are not
  // truncated.
  return checked(Py_BuildValue("(KKKK)", static_cast<unsigned long long>(counts.total),
                               static_cast<unsigned long long>(counts.nan),
                               static_cast<unsigned long long>(counts.pos_inf),
                               static_cast<unsigned long long>(counts.neg_inf)));
}

BoundaryResult<PyRef> clean_nan_inf(PyObject*, PyObject* args, PyObject* kwargs) {
  constexpr const char* kFunction = "clean_nan_inf";
  KORVEX_ASSIGN_OR_RETURN(const auto objects,
                          unpack<3>(args, kwargs, "OOO:clean_nan_inf",
                                    {"data", "nan_replace", "inf_replace", nullptr}));
  // data is converted before the two replacement values, so an invalid table is reported ahead of
  // an invalid nan_replace.
  KORVEX_ASSIGN_OR_RETURN(const FloatTable table,
                          named_argument(to_f32_table(objects[0]), kFunction, "data"));
  KORVEX_ASSIGN_OR_RETURN(const float nan_replace,
                          named_argument(to_f32(objects[1]), kFunction, "nan_replace"));
  KORVEX_ASSIGN_OR_RETURN(const float inf_replace,
                          named_argument(to_f32(objects[2]), kFunction, "inf_replace"));
  // The cleaned result is a new table; the values the caller passed in are only read.
  return table_list(core::clean_nan_inf(table.features(), nan_replace, inf_replace));
}

BoundaryResult<PyRef> clean_nan_inf_mean(PyObject*, PyObject* args, PyObject* kwargs) {
  KORVEX_ASSIGN_OR_RETURN(
      const FloatTable table,
      table_argument(args, kwargs, "O:clean_nan_inf_mean", "clean_nan_inf_mean"));
  return table_list(core::clean_nan_inf_mean(table.features()));
}

BoundaryResult<PyRef> analyze_entropy(PyObject* self, PyObject* args, PyObject* kwargs) {
  KORVEX_ASSIGN_OR_RETURN(const FloatTable table,
                          table_argument(args, kwargs, "O:analyze_entropy", "analyze_entropy"));
  const auto entropy = core::analyze_entropy(table.features(), thresholds_of(self));
  // One 6-tuple per feature, in the order analyze_entropy returns them.
  return build_list(entropy.size(), [&](size_t j) {
    const core::FeatureEntropy& e = entropy[j];
    const std::string_view name = core::feature_type_name(e.type);
    // "s#" takes an explicit length, so the type name and recommendation need not be
    // null-terminated. Each is decoded as UTF-8 into a str.
    return checked(Py_BuildValue(
        "(KdKds#s#)", static_cast<unsigned long long>(e.feature), static_cast<double>(e.entropy),
        static_cast<unsigned long long>(e.unique_count), static_cast<double>(e.unique_ratio),
        name.data(), static_cast<Py_ssize_t>(name.size()), e.recommendation.data(),
        static_cast<Py_ssize_t>(e.recommendation.size())));
  });
}

// A method returning the indices `select` picks from the entropy analysis.
template <std::vector<uint64_t> (*Select)(std::span<const core::FeatureEntropy>)>
BoundaryResult<PyRef> selected_features(PyObject* self, PyObject* args, PyObject* kwargs,
                                        const char* format, const char* function) {
  KORVEX_ASSIGN_OR_RETURN(const FloatTable table, table_argument(args, kwargs, format, function));
  // The entropy analysis is recomputed on every call, so each of the three getters below does the
  // full analysis again before Select filters it.
  return index_list(Select(core::analyze_entropy(table.features(), thresholds_of(self))));
}

BoundaryResult<PyRef> get_id_features(PyObject* self, PyObject* args, PyObject* kwargs) {
  return selected_features<core::id_features>(self, args, kwargs, "O:get_id_features",
                                              "get_id_features");
}

BoundaryResult<PyRef> get_features_to_drop(PyObject* self, PyObject* args, PyObject* kwargs) {
  return selected_features<core::features_to_drop>(self, args, kwargs, "O:get_features_to_drop",
                                                   "get_features_to_drop");
}

BoundaryResult<PyRef> get_categorical_features(PyObject* self, PyObject* args, PyObject* kwargs) {
  return selected_features<core::categorical_features>(
      self, args, kwargs, "O:get_categorical_features", "get_categorical_features");
}

BoundaryResult<PyRef> analyze_missing(PyObject*, PyObject* args, PyObject* kwargs) {
  KORVEX_ASSIGN_OR_RETURN(const FloatTable table,
                          table_argument(args, kwargs, "O:analyze_missing", "analyze_missing"));
  const core::MissingReport m = core::analyze_missing(table.features());
  KORVEX_ASSIGN_OR_RETURN(const PyRef features, index_list(m.features_with_missing));
  KORVEX_ASSIGN_OR_RETURN(const PyRef rows, index_list(m.rows_with_missing));
  // "O" adds a reference of its own, so the borrowed True/False singletons and the two index lists
  // can be passed as they are. The local PyRefs release their references afterwards.
  return checked(Py_BuildValue("(OKKKOO)", m.has_missing ? Py_True : Py_False,
                               static_cast<unsigned long long>(m.total_missing),
                               static_cast<unsigned long long>(m.complete_rows),
                               static_cast<unsigned long long>(m.complete_features), features.get(),
                               rows.get()));
}

BoundaryResult<PyRef> check_alignment(PyObject*, PyObject* args, PyObject* kwargs) {
  KORVEX_ASSIGN_OR_RETURN(const FloatTable table,
                          table_argument(args, kwargs, "O:check_alignment", "check_alignment"));
  const core::Misalignment misaligned = core::check_alignment(table.features());
  // The result type depends on the data: an int sample count when every feature has the same
  // length, otherwise a list of (feature index, actual length) pairs, so callers must check which
  // one they got.
  if (misaligned.empty()) return to_python(core::sample_count(table.features()));
  return build_list(misaligned.size(), [&](size_t i) {
    return checked(Py_BuildValue("(KK)", static_cast<unsigned long long>(misaligned[i].first),
                                 static_cast<unsigned long long>(misaligned[i].second)));
  });
}

BoundaryResult<PyRef> full_report(PyObject* self, PyObject* args, PyObject* kwargs) {
  KORVEX_ASSIGN_OR_RETURN(const FloatTable table,
                          table_argument(args, kwargs, "O:full_report", "full_report"));
  // The report string is converted to a Python str; thresholds_of(self) supplies the limits the
  // report applies.
  return to_python(std::string_view(core::full_report(table.features(), thresholds_of(self))));
}

// Every data method takes keywords, and the all-null entry marks the end of the table.
PyMethodDef kMethods[] = {
    method_def<analyze_nan_inf>("analyze_nan_inf",
                                "analyze_nan_inf($self, data)\n--\n\n"
                                "Analyze NaN/Inf in data\n"
                                "Returns: (total, nan_count, inf_count, neg_inf_count)"),
    method_def<clean_nan_inf>("clean_nan_inf",
                              "clean_nan_inf($self, data, nan_replace, inf_replace)\n--\n\n"
                              "Clean NaN/Inf by replacing with value"),
    method_def<clean_nan_inf_mean>("clean_nan_inf_mean",
                                   "clean_nan_inf_mean($self, data)\n--\n\n"
                                   "Clean NaN/Inf by replacing with mean"),
    method_def<analyze_entropy>("analyze_entropy",
                                "analyze_entropy($self, data)\n--\n\n"
                                "Analyze feature entropy\n"
                                "Returns list of (feature_idx, entropy, unique_count, "
                                "unique_ratio, type_str, recommendation)"),
    method_def<get_id_features>("get_id_features",
                                "get_id_features($self, data)\n--\n\nGet indices of ID columns"),
    method_def<get_features_to_drop>("get_features_to_drop",
                                     "get_features_to_drop($self, data)\n--\n\n"
                                     "Get indices of features to drop (constant/low variance)"),
    method_def<get_categorical_features>(
        "get_categorical_features",
        "get_categorical_features($self, data)\n--\n\nGet indices of categorical features"),
    method_def<analyze_missing>("analyze_missing",
                                "analyze_missing($self, data)\n--\n\n"
                                "Analyze missing values\n"
                                "Returns: (has_missing, total_missing, complete_rows, "
                                "complete_features, features_with_missing, rows_with_missing)"),
    method_def<check_alignment>("check_alignment",
                                "check_alignment($self, data)\n--\n\n"
                                "Check data alignment\n"
                                "Returns: Ok(n_samples) or list of misaligned (feature_idx, "
                                "actual_length)"),
    method_def<full_report>("full_report",
                            "full_report($self, data)\n--\n\nFull data quality report"),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// The docstring holds only the text signature, which lists the same defaults that
// QualityThresholds supplies.
bool add_data_quality_analyzer(PyObject* module) {
  return add_class<QualityThresholds, make>(
      module, "korvex_py.DataQualityAnalyzer",
      "DataQualityAnalyzer(low_entropy_threshold=0.1, "
      "high_cardinality_ratio=0.95, categorical_max=50)\n--\n\n",
      kMethods);
}

}  // namespace korvex::py::legacy
