// Small helpers on Python values that the modules and the binder share. Header only (the
// binder is a second extension module); each raises a pending Python error as C++.
#pragma once

#include <pybind11/pybind11.h>

#include <climits>

namespace kelvane::core {

// bool(obj), as Python computes it.
inline bool truth(PyObject *obj) {
    int result = PyObject_IsTrue(obj);
    if (result < 0) throw pybind11::error_already_set();
    return result == 1;
}
inline bool truth(pybind11::handle value) { return truth(value.ptr()); }

// The value of an int (a bool or an int subclass too) when it fits in int64 and its
// negation does as well (LLONG_MIN is left out); false otherwise. Runs no Python code.
// Callers that must respect an int subclass's own operators check PyLong_CheckExact first.
inline bool small_int(PyObject *value, long long &out) {
    if (!PyLong_Check(value)) return false;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (overflow != 0 || v == LLONG_MIN) return false;
    if (v == -1 && PyErr_Occurred()) throw pybind11::error_already_set();
    out = v;
    return true;
}

}  // namespace kelvane::core
