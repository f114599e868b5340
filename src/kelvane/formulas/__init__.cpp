// kelvane.formulas: re-exports the formula classes; loads none of its further packages.
#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace kelvane {

// Each submodule is imported in turn and its class objects are bound here unchanged, so
// kelvane.formulas.CNF and kelvane.formulas.cnf.CNF are one object, and isinstance tests or except
// clauses agree whichever path a caller uses. A failing import stops the rest.
void init_formulas(py::module_ &m) {
    py::module_ cnf = py::module_::import("kelvane.formulas.cnf");
    m.attr("CNF") = cnf.attr("CNF");
    m.attr("CNFException") = cnf.attr("CNFException");
    py::module_ wcnf = py::module_::import("kelvane.formulas.wcnf");
    m.attr("WCNF") = wcnf.attr("WCNF");
    m.attr("WCNFException") = wcnf.attr("WCNFException");
    py::module_ qcnf = py::module_::import("kelvane.formulas.qcnf");
    m.attr("QCNF") = qcnf.attr("QCNF");
    m.attr("QCNFException") = qcnf.attr("QCNFException");
    m.attr("VarManager") = py::module_::import("kelvane.formulas.absformula").attr("VarManager");
}

}  // namespace kelvane
