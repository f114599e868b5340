// The Python side of the DIMACS readers: file paths in, CNF and WCNF objects of
// kelvane.formulas out, and the module functions load_cnf and load_wcnf.
#pragma once

#include "solverbinder/dimacs_reader.hpp"

#include <pybind11/pybind11.h>

namespace kelvane::solverbinder {

namespace py = pybind11;

// Read with the interpreter's lock released; `path` is a str, bytes or os.PathLike.
CnfFile read_cnf(py::handle path);
WcnfFile read_wcnf(py::handle path);

py::object cnf_object(const CnfFile &file);
// The WCNF of `file`; its hard clauses only when `with_hard`. Its largest variable covers
// the hard clauses either way.
py::object wcnf_object(const WcnfFile &file, bool with_hard);

void bind_readers(py::module_ &m);

}  // namespace kelvane::solverbinder
