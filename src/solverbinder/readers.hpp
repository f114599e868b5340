// The Python side of the DIMACS readers: file paths in, CNF and WCNF objects of
// kelvane.formulas out (made through the formula model's construction entry point), and
// the module functions load_cnf and load_wcnf.
#pragma once

#include "dimacs/reader.hpp"

#include <pybind11/pybind11.h>

namespace kelvane::solverbinder {

namespace py = pybind11;

using dimacs::CnfFile;
using dimacs::Weight;
using dimacs::WcnfFile;

// Read with the interpreter's lock released; `path` is a str, bytes or os.PathLike (any
// name os.fsencode takes). A malformed file raises ValueError "<path>, line <n>: ...",
// an unreadable one OSError with errno and the path as given.
CnfFile read_cnf(py::handle path);
WcnfFile read_wcnf(py::handle path);

py::object cnf_object(const CnfFile &file);
// The WCNF of `file`; its hard clauses only when `with_hard`. Its largest variable covers
// the hard clauses either way.
py::object wcnf_object(const WcnfFile &file, bool with_hard);

class Oracle;
// A ValueError "<path>, line <n>: literal <l> is outside the range of <solver> ..." when
// `big` (literals beyond a C int, the first of them on line `line`) is not empty.
void refuse_big_literals(py::handle path, std::size_t line, const std::vector<std::string> &big, const Oracle &oracle);
// The same for a WCNF read for a solver: a soft clause goes to the solver later (relaxed), so a
// big literal in any clause is refused, the first in the file named.
void refuse_big_literals(py::handle path, const WcnfFile &file, const Oracle &oracle);

void bind_readers(py::module_ &m);

}  // namespace kelvane::solverbinder
