// The free-variable set of a QCNF (free_variables.cpp).
#pragma once

#include <pybind11/pybind11.h>

namespace kelvane::formulas {

namespace py = pybind11;

// Defines the class _FreeVariables in the module (kelvane.formulas.qcnf).
void define_free_variables(py::module_ &m);
// A new empty free-variable set.
py::object new_free_variables();
// Adds the variables start .. stop - 1 to `free_vars` (natively for the library's own set,
// through update(range) for any other set).
void add_free_range(py::handle free_vars, py::handle start, py::handle stop);
// `value in free_vars`, and free_vars.discard of each value (one pass for the library's own set).
bool free_contains(py::handle free_vars, py::handle value);
void discard_free(py::handle free_vars, py::handle values);

}  // namespace kelvane::formulas
