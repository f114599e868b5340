// Raising Python exceptions from C++ with exact texts. Each helper sets the Python
// error and throws py::error_already_set, so the binding layer re-raises it unchanged.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace kelvane::core {

namespace py = pybind11;

// Raises `type(message)`.
[[noreturn]] void raise(PyObject *type, const std::string &message);
[[noreturn]] void raise(py::handle type, const std::string &message);
// Raises an already built exception instance.
[[noreturn]] void raise_instance(py::handle exception);
// KeyError carrying the key itself (also a tuple key) as its only argument.
[[noreturn]] void raise_key_error(py::handle key);
// The plain base class Exception.
[[noreturn]] void raise_exception(const std::string &message);
// Raises `exception` with `context` as its __context__ only: as a raise inside an
// except block does, with no __cause__ and context not suppressed.
[[noreturn]] void raise_with_context(py::handle exception, py::handle context);

// Runs a Python callable and lets it raise: CPython's own messages for its own
// operations (max() of an empty sequence, int() of bad text...) come out unchanged.
template <typename... Args>
py::object call_python(py::handle callable, Args &&...args) {
    return callable(std::forward<Args>(args)...);
}

// The active error of a caught error_already_set, as an exception instance.
inline py::object exception_value(py::error_already_set &e) { return e.value(); }

// Iterates `iterable` and requires exactly `count` items, raising the ValueError
// texts of CPython's tuple unpacking otherwise.
py::tuple unpack_exactly(py::handle iterable, Py_ssize_t count);

}  // namespace kelvane::core
