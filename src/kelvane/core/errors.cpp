/*
 * Every raising helper here sets Python's error indicator and then throws error_already_set, whose
 * constructor takes that error over, so the indicator must be set first. The unpacking helper uses
 * them for its count errors and passes on errors of the iterator itself.
 */
#include "kelvane/core/errors.hpp"

namespace kelvane::core {

void raise(PyObject *type, const std::string &message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

void raise(py::handle type, const std::string &message) { raise(type.ptr(), message); }

void raise_instance(py::handle exception) {
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exception.ptr())), exception.ptr());
    throw py::error_already_set();
}

void raise_key_error(py::handle key) {
    // The exception is built by a call because PyErr_SetObject would spread a tuple value into
    // separate arguments: key (1, 2) would become KeyError(1, 2).
    py::object error = py::reinterpret_borrow<py::object>(PyExc_KeyError)(key);
    raise_instance(error);
}

void raise_exception(const std::string &message) { raise(PyExc_Exception, message); }

void raise_with_context(py::handle exception, py::handle context) {
    // PyException_SetContext steals a reference, so a new one is taken and released to it.
    PyException_SetContext(exception.ptr(), py::reinterpret_borrow<py::object>(context).release().ptr());
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exception.ptr())), exception.ptr());
    throw py::error_already_set();
}

py::tuple unpack_exactly(py::handle iterable, Py_ssize_t count) {
    py::iterator it = py::iter(iterable);
    py::list items;
    for (Py_ssize_t i = 0; i < count; ++i) {
        // Null means either exhaustion or an error, and only the error indicator tells them apart.
        PyObject *item = PyIter_Next(it.ptr());
        if (item == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(count) + ", got " +
                                        std::to_string(i) + ")");
        }
        items.append(py::reinterpret_steal<py::object>(item));
    }
    // Reading one item past the count is enough to detect a surplus, even with an endless
    // iterator.
    PyObject *extra = PyIter_Next(it.ptr());
    if (extra != nullptr) {
        Py_DECREF(extra);
        raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(count) + ")");
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::tuple(items);
}

}  // namespace kelvane::core
