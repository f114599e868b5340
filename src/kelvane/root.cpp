// The package root: the version record, and the importer that serves the submodules.
#include "kelvane/core/function.hpp"
#include "kelvane/core/held_stops.hpp"
#include "kelvane/core/importer.hpp"

#include <cstring>

namespace py = pybind11;

namespace {

// The commands of ours: `kelvane-run DIR COMMAND ...` and an experiment directory's own
// `python_entrypoint.py`. `kelvane-run DIR execute ...` is a job: its stops are noted from here
// on, while the command imports the rest of kelvane and loads the experiment, for its run to take
// over (the directory's script blocks them itself first). Every other command ends silently on
// Ctrl-C until its experiment is loaded. False with a Python error set.
bool take_over_stops_of_a_command() {
    PyObject *argv = PySys_GetObject("argv");  // borrowed
    if (argv == nullptr || !PyList_Check(argv) || PyList_GET_SIZE(argv) < 1) return true;
    PyObject *first = PyList_GET_ITEM(argv, 0);
    PyObject *third = PyList_GET_SIZE(argv) >= 3 ? PyList_GET_ITEM(argv, 2) : nullptr;
    const char *program = PyUnicode_Check(first) ? PyUnicode_AsUTF8(first) : nullptr;
    const char *command = third != nullptr && PyUnicode_Check(third) ? PyUnicode_AsUTF8(third) : "";
    if (program == nullptr || command == nullptr) {
        PyErr_Clear();
        return true;
    }
    const char *slash = std::strrchr(program, '/');
    const char *name = slash ? slash + 1 : program;
    bool console = std::strcmp(name, "kelvane-run") == 0;
    if (!console && std::strcmp(name, "python_entrypoint.py") != 0) return true;
    if (std::strcmp(command, "execute") != 0) {
        // A Ctrl-C that the interpreter noted just before would still surface in this import.
        if (kelvane::core::defer_interrupts() && !kelvane::core::surface_noted_interrupt()) return false;
    } else if (console) {
        kelvane::core::hold_stops();
    }
    return true;
}

}  // namespace

PYBIND11_MODULE(kelvane, m) {
    if (!take_over_stops_of_a_command()) throw py::error_already_set();
    kelvane::core::init_function_type(m);
    kelvane::core::install_importer(m);

    py::module_ collections = py::module_::import("collections");
    m.attr("collections") = collections;
    py::object version_info_type =
        collections.attr("namedtuple")("VersionInfo", py::make_tuple("major", "minor", "micro", "release_level"),
                                       py::arg("module") = "kelvane");
    m.attr("VersionInfo") = version_info_type;
    py::object version_info = version_info_type(0, 6, 0, "beta");
    m.attr("version_info") = version_info;
    py::list parts;
    for (int i = 0; i < 3; ++i) parts.append(py::str(version_info[py::int_(i)]));
    m.attr("__version__") = py::str(".").attr("join")(parts);
}
