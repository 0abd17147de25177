/*
 * Exposes the encoder behind OtsEncoder to Python as the class OTSEncoder. make turns up to four
 * optional arguments into an OtsSettings and builds an instance from it. fit_transform takes an
 * exclusive borrow of the encoder and converts both input sequences. It checks that they match in
 * length and runs the fit with a callback that polls for pending signals. transform, get_prior and
 * n_categories take only shared borrows and read the encoder. kMethods carries each method's text
 * signature, and add_ots_encoder registers the class with make as its constructor.
 */
#include "korvex/legacy/ots_encoder.hpp"

#include "korvex/python/legacy/arguments.hpp"
#include "korvex/python/legacy/class_frame.hpp"
#include "korvex/python/legacy/classes.hpp"

namespace korvex::py::legacy {
namespace {

using korvex::legacy::OtsEncoder;
using korvex::legacy::OtsSettings;
using Encoder = Borrow<OtsEncoder>;

// All four parameters are optional ("|OOOO") and may be passed by position or keyword. A parameter
// left out keeps whatever value a default-constructed OtsSettings holds, so the defaults in the
// class docstring are not enforced here.
BoundaryResult<PyRef> make(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  KORVEX_ASSIGN_OR_RETURN(const auto objects,
                          unpack<4>(args, kwargs, "|OOOO:OTSEncoder",
                                    {"prior", "prior_weight", "seed", "n_permutations", nullptr}));
  // unpack leaves a slot null when its argument was not given, which is what each check below
  // tests.
  const auto [prior, weight, seed, permutations] = objects;
  OtsSettings settings;
  if (prior != nullptr) {
    // A failed conversion is labelled with the class and parameter name and returns at once, so no
    // instance is created from partial settings.
    KORVEX_ASSIGN_OR_RETURN(settings.prior, named_argument(to_f32(prior), "OTSEncoder", "prior"));
  }
  if (weight != nullptr) {
    KORVEX_ASSIGN_OR_RETURN(settings.prior_weight,
                            named_argument(to_f32(weight), "OTSEncoder", "prior_weight"));
  }
  if (seed != nullptr) {
    // seed and n_permutations go through the unsigned 64-bit conversion, unlike the two float
    // settings above.
    KORVEX_ASSIGN_OR_RETURN(settings.seed, u64_argument(seed, "OTSEncoder", "seed"));
  }
  if (permutations != nullptr) {
    KORVEX_ASSIGN_OR_RETURN(settings.n_permutations,
                            u64_argument(permutations, "OTSEncoder", "n_permutations"));
  }
  // The type passed in is used for the instance rather than a fixed one, so the new object belongs
  // to whichever type the interpreter is constructing.
  return new_instance(type, OtsEncoder(settings));
}

// Both arguments are required ("OO"), and the parameters are named categories and targets so they
// can also be passed by keyword.
BoundaryResult<PyRef> fit_transform(PyObject* self, PyObject* args, PyObject* kwargs) {
  KORVEX_ASSIGN_OR_RETURN(const auto objects, unpack<2>(args, kwargs, "OO:fit_transform",
                                                        {"categories", "targets", nullptr}));
  // The exclusive borrow is taken before either input is converted, so a conflicting borrow fails
  // the call before any conversion work is done.
  KORVEX_ASSIGN_OR_RETURN(const Encoder encoder, Encoder::exclusive(self));
  KORVEX_ASSIGN_OR_RETURN(const std::vector<uint32_t> categories,
                          named_argument(to_u32_values(objects[0]), "fit_transform", "categories"));
  KORVEX_ASSIGN_OR_RETURN(const std::vector<float> targets,
                          named_argument(to_f32_values(objects[1]), "fit_transform", "targets"));
  // The lengths are compared only after both conversions succeed. For example, 3 categories with 2
  // targets raise a ValueError and the encoder is not fitted.
  if (categories.size() != targets.size()) {
    return bare_value_error("categories and targets must have same length");
  }
  // The lambda reports true when PyErr_CheckSignals returns nonzero, i.e. when a signal handler
  // raised, so the encoder can stop a long fit on Ctrl-C.
  const auto encoded =
      encoder->fit_transform(categories, targets, [] { return PyErr_CheckSignals() != 0; });
  // An empty result is reported through python_failure rather than a new error, so the Python
  // exception already set, such as one from the signal check, is what reaches the caller.
  if (!encoded) return python_failure();
  // The encoded values come back as a Python list of floats.
  return value_list(std::span<const float>(*encoded));
}

BoundaryResult<PyRef> transform(PyObject* self, PyObject* args, PyObject* kwargs) {
  KORVEX_ASSIGN_OR_RETURN(const auto objects,
                          unpack<1>(args, kwargs, "O:transform", {"categories", nullptr}));
  // A shared borrow is enough because transform is only called through a const-free read here and
  // does not take a cancellation callback.
  KORVEX_ASSIGN_OR_RETURN(const Encoder encoder, Encoder::shared(self));
  KORVEX_ASSIGN_OR_RETURN(const std::vector<uint32_t> categories,
                          named_argument(to_u32_values(objects[0]), "transform", "categories"));
  // This call has no failure path at this level: whatever the encoder returns is converted
  // directly.
  const std::vector<float> encoded = encoder->transform(categories);
  return value_list(std::span<const float>(encoded));
}

// Reads the prior through a shared borrow and converts it with to_python.
BoundaryResult<PyRef> get_prior(PyObject* self) {
  KORVEX_ASSIGN_OR_RETURN(const Encoder encoder, Encoder::shared(self));
  return to_python(encoder->prior());
}

// Reads the category count through a shared borrow. The value depends on what the encoder learned
// in fit_transform.
BoundaryResult<PyRef> n_categories(PyObject* self) {
  KORVEX_ASSIGN_OR_RETURN(const Encoder encoder, Encoder::shared(self));
  return to_python(encoder->n_categories());
}

// The "name($self, ...)\n--\n\n" prefix of each docstring is the form CPython reads as
// __text_signature__. The all-null entry ends the table.
PyMethodDef kMethods[] = {
    method_def<fit_transform>("fit_transform",
                              "fit_transform($self, categories, targets)\n--\n\n"
                              "Fit and transform categories using OTS encoding\n"
                              "\n"
                              "Args:\n"
                              "    categories: Category IDs (u32 array)\n"
                              "    targets: Target values (f32 array)\n"
                              "\n"
                              "Returns:\n"
                              "    Encoded values (f32 array)"),
    method_def<transform>("transform",
                          "transform($self, categories)\n--\n\n"
                          "Transform new categories using learned statistics\n"
                          "\n"
                          "Args:\n"
                          "    categories: Category IDs (u32 array)\n"
                          "\n"
                          "Returns:\n"
                          "    Encoded values (f32 array)"),
    noargs_def<get_prior>("get_prior", "get_prior($self)\n--\n\nGet prior value"),
    noargs_def<n_categories>("n_categories",
                             "n_categories($self)\n--\n\n"
                             "Get the number of unique categories learned"),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Registers the class as korvex_py.OTSEncoder and returns add_class's result, so a false value
// means registration failed.
bool add_ots_encoder(PyObject* module) {
  return add_class<OtsEncoder, make>(
      module, "korvex_py.OTSEncoder",
      "OTSEncoder(prior=0.5, prior_weight=1.0, seed=42, n_permutations=4)\n--\n\n", kMethods);
}

}  // namespace korvex::py::legacy
