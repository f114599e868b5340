// kelvane.running: the experiment runner, the result processor and the log filter set.
#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace kelvane {

void init_running(py::module_ &m) {
    // The runner comes first: the processor takes RunningScenario from this package
    // while this body is still running.
    // runner: RunningScenario, RunningSolverType (not built yet)
    m.attr("parse_scenario") = py::module_::import("kelvane.running.processor").attr("parse_scenario");
    m.attr("ParsingInfo") = py::module_::import("kelvane.running.parsing").attr("ParsingInfo");
}

}  // namespace kelvane
