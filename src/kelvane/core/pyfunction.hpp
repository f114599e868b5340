// Genuine Python functions (types.FunctionType) whose body is C++: for callers that
// test for a plain function (isinstance(f, types.FunctionType)) or that pickle it by
// its module and qualified name.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace kelvane::core {

namespace py = pybind11;

// A function taking (*args, **kwargs) that hands every call, unchanged, to `target`.
// `module` becomes its __module__ and `qualname` its __name__ (last part) and __qualname__.
py::object make_python_function(py::handle target, const std::string &qualname, const std::string &module);

}  // namespace kelvane::core
