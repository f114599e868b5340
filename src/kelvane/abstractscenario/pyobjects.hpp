// Small helpers shared by the scenario and runner modules: Python module lookups,
// type tests through the C API, and raising with a cause.
#pragma once

#include "kelvane/core/errors.hpp"

#include <pybind11/pybind11.h>

#include <string>

namespace kelvane::scenario {

namespace py = pybind11;

inline py::module_ module(const char *name) { return py::module_::import(name); }

inline py::object path_of(py::handle value) { return module("pathlib").attr("Path")(value); }

inline std::string text_of(py::handle value) { return py::str(value).cast<std::string>(); }

inline bool is_instance(py::handle value, py::handle type) {
    int result = PyObject_IsInstance(value.ptr(), type.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

inline bool is_subclass(py::handle value, py::handle type) {
    int result = PyObject_IsSubclass(value.ptr(), type.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

inline bool truth(py::handle value) {
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

inline bool equal(py::handle a, py::handle b) {
    int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

inline py::object get_item(py::handle mapping, py::handle key) {
    PyObject *item = PyObject_GetItem(mapping.ptr(), key.ptr());
    if (item == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(item);
}

// An int that is not a bool (nor another int subclass posing as a truth value).
inline bool is_plain_int(py::handle value) { return PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr()); }

// An instance of numbers.Integral (an int, a numpy integer, ...), bool included.
inline bool is_integral(py::handle value) {
    if (PyLong_Check(value.ptr())) return true;
    int result = PyObject_IsInstance(value.ptr(), module("numbers").attr("Integral").ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

// Raises `type(message)` with `cause` as its __cause__, as `raise ... from cause` does.
[[noreturn]] inline void raise_from(PyObject *type, const std::string &message, py::handle cause) {
    py::object error = py::reinterpret_borrow<py::object>(type)(message);
    PyException_SetCause(error.ptr(), py::reinterpret_borrow<py::object>(cause).release().ptr());
    PyException_SetContext(error.ptr(), py::reinterpret_borrow<py::object>(cause).release().ptr());
    core::raise_instance(error);
}

// A mistake of the user's (a selection that names nothing, a directory that holds no
// experiment, a submission that failed): the experiment command line shows it as one line
// instead of a traceback. The exception stays what it is for Python callers; the mark holds
// the text of that line, by default the exception's own.
inline const char *const USER_ERROR_MARK = "_kelvane_user_error";

inline void mark_user_error(py::handle error, py::object text = py::object()) {
    py::setattr(error, USER_ERROR_MARK, text ? text : py::str(error));
}

[[noreturn]] inline void raise_user_error(PyObject *type, const py::str &message) {
    py::object error = py::reinterpret_borrow<py::object>(type)(message);
    mark_user_error(error);
    core::raise_instance(error);
}

[[noreturn]] inline void raise_user_error(PyObject *type, const std::string &message) {
    raise_user_error(type, py::str(message));
}

}  // namespace kelvane::scenario
