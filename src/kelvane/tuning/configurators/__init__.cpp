// kelvane.tuning.configurators: the configurator scenarios of SMAC and ZVT.
#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace kelvane {

// Fills the package module with the two scenario classes and the two entry point type holders by
// importing the submodules that define them, so a failing import or a missing name surfaces while
// the package loads.
void init_tuning_configurators(py::module_ &m) {
    m.attr("SMACScenario") = py::module_::import("kelvane.tuning.configurators.smac").attr("SMACScenario");
    m.attr("ZVTScenario") = py::module_::import("kelvane.tuning.configurators.zvt").attr("ZVTScenario");
    py::module_ abstract = py::module_::import("kelvane.tuning.configurators.abstract_configurator");
    m.attr("TuningEntrypointType") = abstract.attr("TuningEntrypointType");
    m.attr("TuningGlobalConfigurableType") = abstract.attr("TuningGlobalConfigurableType");
}

}  // namespace kelvane
