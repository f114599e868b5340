// kelvane.abstractscenario: the scenario base shared by experiments and configurators.
#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace kelvane {

void init_abstractscenario(py::module_ &m) {
    py::module_ body = py::module_::import("kelvane.abstractscenario.abstractscenario");
    for (const char *name :
         {"AbstractScenario", "abstract_scenario_entrypoint", "AbstractScenarioContext", "SCENARIO_ENTRYPOINT_NAME"})
        m.attr(name) = body.attr(name);
}

}  // namespace kelvane
