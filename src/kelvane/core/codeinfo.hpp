// A source position for library functions. Tools that read the position of a Python
// function (sly's grammar collector reads __code__.co_filename and co_firstlineno to
// order and report grammar rules) find it in a small `__code__` record on the function.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace kelvane::core {

inline void attach_code_location(pybind11::handle fn, const std::string &filename, int first_line) {
    namespace py = pybind11;
    py::object record = py::module_::import("types").attr("SimpleNamespace")(
        py::arg("co_filename") = filename, py::arg("co_firstlineno") = first_line,
        py::arg("co_name") = fn.attr("__name__"));
    py::setattr(fn, "__code__", record);
}

}  // namespace kelvane::core
