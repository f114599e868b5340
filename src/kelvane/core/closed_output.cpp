/*
 * Swaps the file beneath standard output's descriptor, then leaves by way of a Python exception.
 */
#include "kelvane/core/closed_output.hpp"

#include <pybind11/pybind11.h>

#include <fcntl.h>
#include <unistd.h>

namespace py = pybind11;

namespace kelvane::core {

void end_on_closed_output() {
    int out = STDOUT_FILENO;
    try {
        // A replaced sys.stdout may have no usable fileno(); descriptor 1 then stays the target.
        out = py::object(py::module_::import("sys").attr("stdout").attr("fileno")()).cast<int>();
    } catch (py::error_already_set &) {
    }
    int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devnull >= 0) {
        ::dup2(devnull, out);
        ::close(devnull);
    }
    PyErr_SetObject(PyExc_SystemExit, py::int_(CLOSED_OUTPUT_STATUS).ptr());
    throw py::error_already_set();
}

}  // namespace kelvane::core
