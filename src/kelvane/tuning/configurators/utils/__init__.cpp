// kelvane.tuning.configurators.utils: the result parsers of both configurators.
#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace kelvane {

void init_tuning_configurators_utils(py::module_ &m) {
    m.attr("ZVTParser") = py::module_::import("kelvane.tuning.configurators.utils.zvt").attr("ZVTParser");
    m.attr("SMACParser") = py::module_::import("kelvane.tuning.configurators.utils.smac").attr("SMACParser");
}

}  // namespace kelvane
