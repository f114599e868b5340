// File-system paths handed to C: converted as open() converts them, so a str, bytes or
// os.PathLike path becomes the bytes the system sees, and a path holding a NUL byte is
// refused with open()'s ValueError "embedded null byte" instead of being cut short there.
// Header-only: the solver binder, a module of its own, uses it too.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace kelvane::core {

// The path's bytes (PyUnicode_FSConverter: os.fspath, then the file-system encoding with
// surrogate escapes). TypeError for other types, ValueError for an embedded NUL.
inline std::string fs_path_bytes(pybind11::handle path) {
    PyObject *converted = nullptr;
    if (PyUnicode_FSConverter(path.ptr(), &converted) == 0) throw pybind11::error_already_set();
    std::string bytes(PyBytes_AS_STRING(converted), static_cast<std::size_t>(PyBytes_GET_SIZE(converted)));
    Py_DECREF(converted);
    return bytes;
}

}  // namespace kelvane::core
