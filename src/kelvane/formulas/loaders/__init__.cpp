// kelvane.formulas.loaders: the formula file readers, re-exported from their modules.
#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace kelvane {

void init_formulas_loaders(py::module_ &m) {
    py::module_ wrapper = py::module_::import("kelvane.formulas.loaders.wrapper");
    m.attr("load_cnf") = wrapper.attr("load_cnf");
    m.attr("load_wcnf") = wrapper.attr("load_wcnf");
    m.attr("load_qcnf") = py::module_::import("kelvane.formulas.loaders.loaders").attr("load_qcnf");
    // help() lists a package's functions that come from its modules only when __all__ names them.
    m.attr("__all__") = py::list(py::make_tuple("load_cnf", "load_wcnf", "load_qcnf"));
}

}  // namespace kelvane
