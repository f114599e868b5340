// kelvane.running.runner: an experiment over tasks, seeds and solvers (RunningScenario), its
// submission and log cleaning, its command line and its job wrapper. The module body and the
// small helpers that the runner's files share are here; 'runner.hpp' lists the files.
#include "kelvane/running/runner.hpp"

#include "kelvane/abstractscenario/pyobjects.hpp"
#include "kelvane/core/classbuilder.hpp"
#include "kelvane/core/errors.hpp"
#include "kelvane/core/paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

namespace py = pybind11;
using kelvane::core::def_function;
using kelvane::core::raise;
using namespace kelvane::scenario;

namespace kelvane::runner {

std::string resolve_path(const std::string &path) {
    char buffer[PATH_MAX];
    if (::realpath(path.c_str(), buffer) != nullptr) return buffer;
    // As bytes: the path need not be UTF-8.
    return module("os").attr("path").attr("realpath")(py::bytes(path)).cast<std::string>();
}

py::object blackbox(const char *name) { return module("kelvane.blackbox").attr(name); }

py::object blackbox_or_none(const char *name) {
    return py::getattr(module("kelvane.blackbox"), name, py::none());
}

std::string fs_text(py::handle value) {
    py::object text = module("os").attr("fspath")(value);
    if (!PyUnicode_Check(text.ptr())) raise(PyExc_TypeError, "Expected a str path, got " + text_of(py::repr(text)));
    return core::fs_path_bytes(text);
}

py::str fs_str(const std::string &text) {
    PyObject *decoded = PyUnicode_DecodeFSDefaultAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    if (decoded == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(decoded);
}

bool is_regular_file(const std::string &path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool path_exists(const std::string &path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

void print_line(py::handle text) {
    try {
        module("builtins").attr("print")(text);
    } catch (py::error_already_set &e) {
        // A path that is not UTF-8 (surrogate escapes) on a stream that takes none: its bytes.
        py::object stream = module("sys").attr("stdout");
        py::object buffer = py::getattr(stream, "buffer", py::none());
        if (!e.matches(PyExc_UnicodeEncodeError) || buffer.is_none()) throw;
        py::object encoding = py::getattr(stream, "encoding", py::none());
        if (!PyUnicode_Check(encoding.ptr())) encoding = py::str("utf-8");
        stream.attr("flush")();
        buffer.attr("write")(py::str("{}\n").format(text).attr("encode")(encoding, "surrogateescape"));
        stream.attr("flush")();
    }
}

py::object builtin_error(const char *name) { return module("builtins").attr(name); }

}  // namespace kelvane::runner

namespace kelvane {

using namespace kelvane::runner;

void init_running_runner(py::module_ &m) {
    // `python -m kelvane.running.runner`: hand over to the module itself, never a second
    // copy of its classes under __main__ (its pickles would name the wrong module).
    if (text_of(m.attr("__name__")) == "__main__") {
        py::module_::import("kelvane.running.runner").attr("running_cli_entrypoint")();
        return;
    }
    m.attr("ExecutionConstraints") = module("kelvane.blackbox").attr("ExecutionConstraints");
    m.attr("AbstractScenario") = module("kelvane.abstractscenario.abstractscenario").attr("AbstractScenario");

    def_function(m, "contains_common_postfix",
                 [](py::str test, py::str target) {
                     py::object reverse = py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, py::int_(-1).ptr()));
                     py::list pair;
                     pair.append(test[reverse]);
                     pair.append(target[reverse]);
                     py::object common = module("os").attr("path").attr("commonprefix")(pair);
                     return equal(common[reverse], target);
                 },
                 py::arg("test"), py::arg("target"))
        .attr("__doc__") = py::str("True when the string target ends the string test, character by character\n"
                                   "('b.cnf' ends '/d/ab.cnf'; the empty string ends every string).");

    py::object run_entrypoint = build_run_entrypoint(m);
    m.attr("_RunEntrypoint") = run_entrypoint;

    py::object scenario_entrypoint = build_command_line(m, run_entrypoint);

    py::object solver_type = build_running_solver_type(m);
    m.attr("RunningSolverType") = solver_type;
    m.attr("RunningScenario") = build_running_scenario(m, solver_type, scenario_entrypoint);
}

}  // namespace kelvane
