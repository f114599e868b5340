// kelvane.formulas.preprocessors: the queue of preprocessing steps.
#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace kelvane {

void init_formulas_preprocessors(py::module_ &m) {
    m.attr("PreProcessor") = py::module_::import("kelvane.formulas.preprocessors.preprocessors").attr("PreProcessor");
}

}  // namespace kelvane
