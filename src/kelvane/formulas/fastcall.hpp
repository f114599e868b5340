// Methods of the formula classes as vectorcall C functions: the library's function type
// around a METH_FASTCALL callable, with CPython's own argument binding rules and
// messages, so that hot methods (add_clause, get_lit, ...) cost a plain C call.
#pragma once

#include "kelvane/core/classbuilder.hpp"
#include "kelvane/core/function.hpp"

#include <pybind11/pybind11.h>

#include <functional>
#include <string>

namespace kelvane::formulas {

namespace py = pybind11;

// One slot per declared parameter, in declaration order; never null when the body
// runs (defaults are filled in, *args is a tuple and **kwargs a dict). Borrowed.
using Slots = PyObject *const *;
using Body = std::function<py::object(Slots)>;

// A library function `qualname` of `module` with signature `params`.
py::object fast_function(const std::string &qualname, const std::string &module, const core::Params &params,
                         Body body, const char *doc = nullptr);

// Places methods made by fast_function in a class being built.
struct FastClass {
    core::ClassBuilder &cls;
    std::string module;

    // An instance method (or any plain function of the class). Returns the function.
    py::object def(const char *name, const core::Params &params, Body body, const char *doc = nullptr);
    py::object def_static(const char *name, const core::Params &params, Body body, const char *doc = nullptr);
    py::object function(const char *name, const core::Params &params, Body body, const char *doc = nullptr);
};

// Sets __annotations__ of a function from (name, annotation) pairs.
void annotate(py::handle fn, std::initializer_list<std::pair<const char *, py::object>> items);

}  // namespace kelvane::formulas
