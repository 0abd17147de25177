#pragma once

#include <vector>

#include "korvex/python/pyref.hpp"

namespace korvex::testing {

// Each source file of the test module registers its functions with a static
// Registrar, so units can be added without touching a central list.
std::vector<PyMethodDef>& methods();

struct Registrar {
  explicit Registrar(PyMethodDef def) { methods().push_back(def); }
};

}  // namespace korvex::testing
