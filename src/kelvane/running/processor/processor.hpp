// kelvane.running.processor: the table of an experiment's logs (log_table.cpp), model
// verification (verification.cpp) and the run-table analysis (analysis.cpp). The module
// body in module.cpp calls the three definers in this order.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

namespace kelvane::running::processor {

namespace py = pybind11;

// parse_scenario, in 'log_table.cpp'.
void define_log_table(py::module_ &m);
// LazyVerify and verify, in 'verification.cpp'.
void define_verification(py::module_ &m);
// average_over_seeds, num_solved, par_score, virtual_best_solver, get_scores,
// get_scores_solvers, in 'analysis.cpp'.
void define_analysis(py::module_ &m);

// Small C-API helpers shared by the three files, in 'module.cpp'.
bool truth(py::handle value);
bool equals(py::handle a, py::handle b);
bool equals(py::handle a, const char *text);
bool contains(py::handle container, py::handle value);
py::object get_item(py::handle container, py::handle key);
py::object get_item(py::handle container, const char *key);
Py_ssize_t length(py::handle sized);

// Group codes of a column as pandas.factorize gives them (order of first appearance,
// -1 for a missing value), with the distinct values as an Index.
struct Factorized {
    std::vector<std::int64_t> codes;
    py::object uniques;
    std::int64_t count = 0;
};
Factorized factorize(py::handle values);

// Values of `series` at `positions` (in that order), ready for a DataFrame column:
// numeric data stays a numpy array, anything else becomes a list of the values, so
// the DataFrame constructor infers the column's type from them.
py::object column_at(py::handle series, const std::vector<std::int64_t> &positions);
// A numpy int64 array holding `positions`.
py::object positions_array(const std::vector<std::int64_t> &positions);

// DataFrame(columns=labels): the empty result, with object columns.
py::object empty_frame(std::initializer_list<py::object> labels);

}  // namespace kelvane::running::processor
