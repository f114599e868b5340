// Placing a library function in a class with its documentation string and annotations.
#pragma once

#include "kelvane/core/classbuilder.hpp"

#include <string>
#include <utility>

namespace kelvane::encoders {

namespace py = pybind11;

// Builds the function object through cls.function, then sets its docstring and annotations as
// Python attributes. It only returns the object; add_method and add_static are what bind it to a
// class attribute.
template <typename F, typename... Extra>
py::object annotated(core::ClassBuilder &cls, const char *name, const char *doc, py::dict annotations, F &&f,
                     const Extra &...extra) {
    py::object fn = cls.function(name, nullptr, std::forward<F>(f), extra...);
    // With a null doc, __doc__ stays as cls.function left it.
    if (doc != nullptr) fn.attr("__doc__") = py::str(doc);
    fn.attr("__annotations__") = std::move(annotations);
    return fn;
}

template <typename F, typename... Extra>
void add_method(core::ClassBuilder &cls, const char *name, const char *doc, py::dict annotations, F &&f,
                const Extra &...extra) {
    cls.attr(name, annotated(cls, name, doc, std::move(annotations), std::forward<F>(f), extra...));
}

template <typename F, typename... Extra>
void add_static(core::ClassBuilder &cls, const char *name, const char *doc, py::dict annotations, F &&f,
                const Extra &...extra) {
    py::object fn = annotated(cls, name, doc, std::move(annotations), std::forward<F>(f), extra...);
    // The staticmethod wrapper goes on last, around the already annotated function, so that lookup
    // through an instance does not pass that instance as first argument.
    cls.attr(name, py::module_::import("builtins").attr("staticmethod")(fn));
}

}  // namespace kelvane::encoders
