// The interpreter's limit on the digits of a decimal integer text (sys.set_int_max_str_digits),
// for the DIMACS readers, which read with the lock released and convert afterwards.
// Header-only: the solver binder, a module of its own, uses it too.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace kelvane::core {

// The limit now in force; 0 when there is none.
inline std::size_t int_max_str_digits() {
    pybind11::object limit = pybind11::module_::import("sys").attr("get_int_max_str_digits")();
    return limit.cast<std::size_t>();
}

// The ValueError that int() raises for `digits` past the limit (its own message), or, when they
// convert after all (the limit was raised meanwhile), a ValueError with `fallback`.
inline pybind11::object int_conversion_error(const std::string &digits, const std::string &fallback) {
    PyObject *value = PyLong_FromString(digits.c_str(), nullptr, 10);
    if (value != nullptr) {
        Py_DECREF(value);
        return pybind11::reinterpret_borrow<pybind11::object>(PyExc_ValueError)(fallback);
    }
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw pybind11::error_already_set();
    PyObject *type, *error, *traceback;
    PyErr_Fetch(&type, &error, &traceback);
    PyErr_NormalizeException(&type, &error, &traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return pybind11::reinterpret_steal<pybind11::object>(error);
}

}  // namespace kelvane::core
