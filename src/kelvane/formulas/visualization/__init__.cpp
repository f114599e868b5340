// kelvane.formulas.visualization: coloured printing of clauses.
#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace kelvane {

void init_formulas_visualization(py::module_ &m) {
    m.attr("print_clauses_color") =
        py::module_::import("kelvane.formulas.visualization.visualization").attr("print_clauses_color");
}

}  // namespace kelvane
