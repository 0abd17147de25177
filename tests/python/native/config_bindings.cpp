/*
 * Exposes configuration parsing, seed handling and the legacy feature-ordering routines to Python
 * test code. Each wrapper parses its Python arguments, calls the core routine and converts the
 * result back into Python objects. On a core error it sets a Python exception through
 * raise_failure or raise_boundary_error and returns null. seed_words is the shared step that turns
 * a Python integer seed into 32-bit words for the random-draw and feature-order wrappers. Each
 * wrapper is paired with its Python name and calling convention in a file-scope Registrar
 * constant.
 */
#include <vector>

#include "korvex/python/config.hpp"
#include "korvex/python/convert.hpp"
#include "lists.hpp"
#include "registry.hpp"

namespace korvex::testing {

namespace {

using py::BoundaryResult;
using py::PyRef;

// Keeps only the word vector of the parsed seed and drops its value; a parse error passes through
// unchanged via KORVEX_ASSIGN_OR_RETURN.
BoundaryResult<std::vector<uint32_t>> seed_words(PyObject* seed) {
  KORVEX_ASSIGN_OR_RETURN(PythonIntegerSeed parsed, py::parse_python_integer_seed(seed));
  // The member is moved out explicitly, because returning a member of a local without std::move
  // would copy the words.
  return std::move(parsed.words);
}

// Builds a dict holding every configuration field; the keys and format codes must stay in the same
// order as the arguments, or Py_BuildValue reads the varargs with the wrong types. N steals the
// new lists from value_list, and O adds a reference to Py_True or Py_False. 64-bit fields are cast
// to unsigned long long for K, max_feature_candidate to long long for L, and the enum fields to
// unsigned for I.
PyObject* config_to_dict(const EngineConfig& c) {
  // Computed up front so the dict can report both the raw planning_seed_words field and the
  // effective words derived from the configuration.
  const auto words = c.effective_planning_seed_words();
  return Py_BuildValue(
      "{s:N,s:N,s:I,s:K,s:I,s:I,s:K,s:I,s:L,s:K,s:K,s:I,s:I,s:I,s:I,s:I,s:I,s:I,s:O,s:O,s:N}",
      "metric_ids", value_list(c.metric_ids), "planning_seed_words",
      value_list(c.planning_seed_words), "max_comb_size", c.max_comb_size, "max_combinations_per_k",
      static_cast<unsigned long long>(c.max_combinations_per_k), "top_features_for_higher_k",
      c.top_features_for_higher_k, "max_generated_features", c.max_generated_features,
      "max_time_series_candidates", static_cast<unsigned long long>(c.max_time_series_candidates),
      "top_k_features_for_time_series", c.top_k_features_for_time_series, "max_feature_candidate",
      static_cast<long long>(c.max_feature_candidate), "vram_budget_mb",
      static_cast<unsigned long long>(c.vram_budget_mb), "seed_value",
      static_cast<unsigned long long>(c.seed_value), "precision",
      static_cast<unsigned>(c.precision), "backend_kind", static_cast<unsigned>(c.backend_kind),
      "device_id", c.device_id, "num_repeats", c.num_repeats, "permutation_tests",
      c.permutation_tests, "significance_top_n", c.significance_top_n, "mi_bins", c.mi_bins,
      "mi_approximate", c.mi_approximate ? Py_True : Py_False, "graph_requested",
      c.graph_requested ? Py_True : Py_False, "effective_planning_seed_words", value_list(words));
}

// parse_engine_config(dict) -> the configuration's fields as a dict.
PyObject* parse_engine_config_impl(PyObject*, PyObject* dict) {
  const auto config = py::parse_engine_config(dict);
  if (!config) return py::raise_failure(config.error());
  return config_to_dict(*config);
}

// effective_feature_candidate_count(dict, available) on the parsed configuration.
PyObject* effective_feature_candidate_count_impl(PyObject*, PyObject* args) {
  PyObject* dict = nullptr;
  unsigned int available = 0;
  if (!PyArg_ParseTuple(args, "OI", &dict, &available)) return nullptr;
  const auto config = py::parse_engine_config(dict);
  if (!config) return py::raise_failure(config.error());
  // The count the parsed configuration derives from `available` is returned as a Python int.
  return PyLong_FromUnsignedLong(config->effective_feature_candidate_count(available));
}

// continuous_config_for_cpu(max_arity, max_combinations_per_k, metric_ids) -> dict.
PyObject* continuous_config_for_cpu_impl(PyObject*, PyObject* args) {
  unsigned int arity = 0;
  unsigned long long limit = 0;
  PyObject* ids_obj = nullptr;
  if (!PyArg_ParseTuple(args, "IKO", &arity, &limit, &ids_obj)) return nullptr;
  auto ids = u32_vector(ids_obj);
  // A list conversion failure goes through raise_failure, while the core builder's error below
  // goes through raise_boundary_error, because the two calls return different error types.
  if (!ids) return py::raise_failure(ids.error());
  const auto config = continuous_config_for_cpu(arity, limit, std::move(*ids));
  if (!config) return py::raise_boundary_error(config.error());
  return config_to_dict(*config);
}

// python_integer_seed(seed) -> (seed value, seed words).
PyObject* python_integer_seed_impl(PyObject*, PyObject* seed) {
  const auto parsed = py::parse_python_integer_seed(seed);
  if (!parsed) return py::raise_failure(parsed.error());
  // The seed value is packed as an unsigned 64-bit int, and N hands ownership of the words list to
  // the tuple.
  return Py_BuildValue("(KN)", static_cast<unsigned long long>(parsed->value),
                       value_list(parsed->words));
}

// python_random_draws(seed, n, count) -> (shuffled range(n), then `count` getrandbits(32)).
PyObject* python_random_draws_impl(PyObject*, PyObject* args) {
  PyObject* seed = nullptr;
  unsigned int n = 0;
  unsigned int count = 0;
  if (!PyArg_ParseTuple(args, "OII", &seed, &n, &count)) return nullptr;
  const auto words = seed_words(seed);
  if (!words) return py::raise_failure(words.error());
  // One generator feeds both outputs, so their order matters. The shuffle consumes generator state
  // first, and the draws that follow depend on how much state it used.
  PythonRandom rng = PythonRandom::from_seed_words(*words);
  // Starts from the identity permutation: n = 3 gives [0, 1, 2] before shuffling, and count = 0
  // gives an empty draws list.
  std::vector<uint32_t> values(n);
  for (uint32_t i = 0; i < n; ++i) values[i] = i;
  rng.shuffle(values);
  std::vector<uint32_t> draws(count);
  for (uint32_t& d : draws) d = rng.next_u32();
  return Py_BuildValue("(NN)", value_list(values), value_list(draws));
}

// legacy_unary_feature_order(n, limit, seed).
PyObject* legacy_unary_feature_order_impl(PyObject*, PyObject* args) {
  unsigned int n = 0;
  unsigned long long limit = 0;
  PyObject* seed = nullptr;
  if (!PyArg_ParseTuple(args, "IKO", &n, &limit, &seed)) return nullptr;
  const auto words = seed_words(seed);
  if (!words) return py::raise_failure(words.error());
  return value_list(legacy_unary_feature_order(n, limit, *words));
}

// Converts each (feature, strength) pair and narrows the strength from double to T. pairs_seq must
// be the result of PySequence_Fast, because the GET_SIZE and GET_ITEM macros do no type checks. A
// pair that fails to parse leaves PyArg_ParseTuple's exception set, and the function returns null.
template <std::floating_point T>
PyObject* higher_order(uint32_t n, uint64_t limit, uint32_t top, std::span<const uint32_t> words,
                       PyObject* pairs_seq) {
  std::vector<FeatureStrength<T>> pairs;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(pairs_seq); ++i) {
    unsigned int feature = 0;
    double strength = 0;
    if (!PyArg_ParseTuple(PySequence_Fast_GET_ITEM(pairs_seq, i), "Id", &feature, &strength)) {
      return nullptr;
    }
    pairs.push_back({feature, static_cast<T>(strength)});
  }
  return value_list(legacy_higher_feature_order<T>(n, limit, top, words, pairs));
}

// legacy_higher_feature_order(n, limit, top, seed, [(feature, strength)], f64).
PyObject* legacy_higher_feature_order_impl(PyObject*, PyObject* args) {
  unsigned int n = 0;
  unsigned long long limit = 0;
  unsigned int top = 0;
  PyObject* seed = nullptr;
  PyObject* pairs_obj = nullptr;
  int f64 = 0;
  // p sets f64 from the truthiness of the last argument.
  if (!PyArg_ParseTuple(args, "IKIOOp", &n, &limit, &top, &seed, &pairs_obj, &f64)) return nullptr;
  const auto words = seed_words(seed);
  if (!words) return py::raise_failure(words.error());
  // PySequence_Fast returns a new reference, which PyRef takes over. It returns null with a
  // TypeError carrying the given message when pairs_obj is not iterable.
  const PyRef pairs = PyRef::steal(PySequence_Fast(pairs_obj, "pairs must be a sequence"));
  if (!pairs) return nullptr;
  // f64 chooses the double instantiation; otherwise strengths are rounded to float before
  // ordering.
  return f64 ? higher_order<double>(n, limit, top, *words, pairs.get())
             : higher_order<float>(n, limit, top, *words, pairs.get());
}

// METH_O passes the single argument straight through, while the METH_VARARGS entries receive an
// argument tuple.
const Registrar kParse{{"parse_engine_config", entry<parse_engine_config_impl>, METH_O, nullptr}};
const Registrar kCandidates{{"effective_feature_candidate_count",
                             entry<effective_feature_candidate_count_impl>, METH_VARARGS, nullptr}};
const Registrar kCpuConfig{
    {"continuous_config_for_cpu", entry<continuous_config_for_cpu_impl>, METH_VARARGS, nullptr}};
const Registrar kSeed{{"python_integer_seed", entry<python_integer_seed_impl>, METH_O, nullptr}};
const Registrar kDraws{
    {"python_random_draws", entry<python_random_draws_impl>, METH_VARARGS, nullptr}};
const Registrar kUnary{
    {"legacy_unary_feature_order", entry<legacy_unary_feature_order_impl>, METH_VARARGS, nullptr}};
const Registrar kHigher{{"legacy_higher_feature_order", entry<legacy_higher_feature_order_impl>,
                         METH_VARARGS, nullptr}};

}  // namespace
}  // namespace korvex::testing
