// kelvane.running: the experiment runner, the result processor and the log filter set.
#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace kelvane {

void init_running(py::module_ &m) {
    // The runner comes first: the processor takes RunningScenario from this package
    // while this body is still running.
    // `python -m kelvane.running.runner` finds the runner loaded by this body and warns that
    // running it may misbehave; it does not (its __main__ body hands over to the module).
    py::module_ sys = py::module_::import("sys");
    py::list argv = sys.attr("argv");
    // Compared as Python strings: a script's path need not be UTF-8.
    if (py::len(argv) > 0 && py::str(argv[0]).equal(py::str("-m")))
        py::module_::import("warnings").attr("filterwarnings")(
            "ignore", py::arg("message") = "'kelvane.running.runner' found in sys.modules",
            py::arg("category") = py::module_::import("builtins").attr("RuntimeWarning"));
    py::module_ runner = py::module_::import("kelvane.running.runner");
    m.attr("RunningScenario") = runner.attr("RunningScenario");
    m.attr("RunningSolverType") = runner.attr("RunningSolverType");
    m.attr("parse_scenario") = py::module_::import("kelvane.running.processor").attr("parse_scenario");
    m.attr("ParsingInfo") = py::module_::import("kelvane.running.parsing").attr("ParsingInfo");
}

}  // namespace kelvane
