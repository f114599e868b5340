// kelvane.solvers.sat.utils: the solver output readers and the log reader they use.
#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace kelvane {

void init_solvers_sat_utils(py::module_ &m) {
    py::module_ loaders = py::module_::import("kelvane.solvers.sat.utils.loaders");
    m.attr("load_sat_output") = loaders.attr("load_sat_output");
    m.attr("load_maxsat_output") = loaders.attr("load_maxsat_output");
    m.attr("general_parser") = loaders.attr("general_parser");
}

}  // namespace kelvane
