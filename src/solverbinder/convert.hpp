// Conversions at the Python edge: literals, clauses and variables in, literal lists out.
// Every check runs before the engine sees anything, so a refused clause changes nothing.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace kelvane::solverbinder {

namespace py = pybind11;

// Appends the literals of `clause` and a closing 0 to `flat`. Raises TypeError for a bool or
// a non-int, ValueError for 0 or a literal beyond `max_literal`; `engine` names the solver.
void append_clause(py::handle clause, std::vector<int> &flat, int max_literal, const char *engine);
// Every clause of `clauses`, all checked before the first is added.
std::vector<int> flat_clauses(py::handle clauses, int max_literal, const char *engine);
// Assumptions: None for none, else an iterable of literals.
std::vector<int> literal_list(py::handle literals, int max_literal, const char *engine, const char *what);
// A positive variable id.
int variable_of(py::handle variable, int max_literal, const char *engine);

// A list of ints of exactly the vector's size. Raises MemoryError when it cannot be made, as
// Python's own list does (pybind11's constructors would raise RuntimeError).
py::list int_list(const std::vector<int> &literals);
// An empty list, and the pair (first, second), with the same MemoryError.
py::list new_list();
py::tuple new_pair(py::object first, py::object second);

}  // namespace kelvane::solverbinder
