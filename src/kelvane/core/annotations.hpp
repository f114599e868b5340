// Annotations of a function made in C++: its __annotations__ and the matching __signature__.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <utility>

namespace kelvane::core {

namespace py = pybind11;

// Gives `fn` annotations (and its signature, where it has one).
// `params` pairs a parameter name with its annotation; `returns` may be null.
inline void annotate(py::object fn, std::initializer_list<std::pair<const char *, py::object>> params,
                     py::object returns = py::object()) {
    py::dict annotations;
    for (const auto &[name, annotation] : params) annotations[name] = annotation;
    py::object signature = py::getattr(fn, "__signature__", py::none());
    if (signature.is_none()) {
        if (returns) annotations["return"] = returns;
        fn.attr("__annotations__") = annotations;
        return;
    }
    py::list changed;
    for (py::handle parameter : signature.attr("parameters").attr("values")()) {
        py::object name = parameter.attr("name");
        if (annotations.contains(name))
            changed.append(parameter.attr("replace")(py::arg("annotation") = annotations[name]));
        else
            changed.append(parameter);
    }
    py::dict keywords;
    keywords["parameters"] = changed;
    if (returns) {
        annotations["return"] = returns;
        keywords["return_annotation"] = returns;
    }
    fn.attr("__signature__") = signature.attr("replace")(**keywords);
    fn.attr("__annotations__") = annotations;
}

}  // namespace kelvane::core
