// The package root: the version record, and the importer that serves the submodules.
#include "kelvane/core/function.hpp"
#include "kelvane/core/held_stops.hpp"
#include "kelvane/core/importer.hpp"

#include <cstring>

namespace py = pybind11;

namespace {

// `kelvane-run DIR execute ...` is a job: its stops are noted from here on, while the command
// imports the rest of kelvane and loads the experiment, for its run to take over.
void hold_stops_of_a_job_command() {
    PyObject *argv = PySys_GetObject("argv");  // borrowed
    if (argv == nullptr || !PyList_Check(argv) || PyList_GET_SIZE(argv) < 3) return;
    const char *program = PyUnicode_Check(PyList_GET_ITEM(argv, 0)) ? PyUnicode_AsUTF8(PyList_GET_ITEM(argv, 0)) : nullptr;
    const char *command = PyUnicode_Check(PyList_GET_ITEM(argv, 2)) ? PyUnicode_AsUTF8(PyList_GET_ITEM(argv, 2)) : nullptr;
    if (program == nullptr || command == nullptr) {
        PyErr_Clear();
        return;
    }
    const char *name = std::strrchr(program, '/');
    if (std::strcmp(name ? name + 1 : program, "kelvane-run") == 0 && std::strcmp(command, "execute") == 0)
        kelvane::core::hold_stops();
}

}  // namespace

PYBIND11_MODULE(kelvane, m) {
    hold_stops_of_a_job_command();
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
