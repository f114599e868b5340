// Small helpers shared by the black box modules: Python-level checks and the
// annotations that inspect.signature shows.
#pragma once

#include "kelvane/core/annotations.hpp"
#include "kelvane/core/errors.hpp"
#include "kelvane/core/values.hpp"

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <utility>

namespace kelvane::blackbox {

namespace py = pybind11;

using core::truth;

inline bool contains(py::handle container, py::handle item) {
    int result = PySequence_Contains(container.ptr(), item.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

inline bool is_instance(py::handle obj, py::handle type) {
    int result = PyObject_IsInstance(obj.ptr(), type.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

inline std::string text_of(py::handle value) { return py::str(value).cast<std::string>(); }

// The printed form of the type of `value`, "<class 'int'>".
inline std::string type_text(py::handle value) {
    return text_of(reinterpret_cast<PyObject *>(Py_TYPE(value.ptr())));
}

// The text of a limit or a delay: a bool, or another int subclass, as the integer it counts as
// ("1", not "True"); any other value as str() writes it.
inline py::object number_text(py::handle value) {
    py::object number = py::reinterpret_borrow<py::object>(value);
    if (PyLong_Check(value.ptr()) && !PyLong_CheckExact(value.ptr())) {
        PyObject *exact = PyNumber_Index(value.ptr());
        if (exact == nullptr) throw py::error_already_set();
        number = py::reinterpret_steal<py::object>(exact);
    }
    return py::str(number);
}

inline py::object builtin(const char *name) { return py::module_::import("builtins").attr(name); }

using kelvane::core::annotate;

}  // namespace kelvane::blackbox
