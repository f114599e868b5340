// numpy scalars told apart without importing numpy: its scalar types are read from the loaded
// module the first time they are needed (no numpy value exists before numpy is loaded) and
// kept for the process. Header only: the binder uses it too. Callers hold the GIL and test
// for plain ints and floats first, so the hot paths never get here.
#pragma once

#include <Python.h>

namespace kelvane::core {

enum class NumpyKind { none, boolean, integer, floating, array };

namespace numpy_detail {

struct Types {
    PyTypeObject *boolean, *integer, *floating, *array;
};

// The types once numpy is loaded; nullptr before (and while it is half loaded).
inline const Types *types() {
    static Types *found = nullptr;
    if (found != nullptr) return found;
    static PyObject *name = PyUnicode_InternFromString("numpy");
    if (name == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject *numpy = PyDict_GetItemWithError(PyImport_GetModuleDict(), name);  // borrowed
    if (numpy == nullptr || numpy == Py_None) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject *made[4] = {};
    const char *attributes[4] = {"bool_", "integer", "floating", "ndarray"};
    for (int i = 0; i < 4; ++i) {
        made[i] = PyObject_GetAttrString(numpy, attributes[i]);
        if (made[i] == nullptr || !PyType_Check(made[i])) {
            PyErr_Clear();
            for (PyObject *type : made) Py_XDECREF(type);
            return nullptr;
        }
    }
    // The references are kept for good.
    found = new Types{reinterpret_cast<PyTypeObject *>(made[0]), reinterpret_cast<PyTypeObject *>(made[1]),
                      reinterpret_cast<PyTypeObject *>(made[2]), reinterpret_cast<PyTypeObject *>(made[3])};
    return found;
}

}  // namespace numpy_detail

// True for numpy.bool_ (a final type: no subclass can exist).
inline bool is_numpy_bool(PyObject *obj) {
    const numpy_detail::Types *types = numpy_detail::types();
    return types != nullptr && Py_TYPE(obj) == types->boolean;
}

// The kind of numpy value `obj` is: a bool, integer or floating scalar, an array, or none of these.
inline NumpyKind numpy_kind(PyObject *obj) {
    const numpy_detail::Types *types = numpy_detail::types();
    if (types == nullptr) return NumpyKind::none;
    PyTypeObject *type = Py_TYPE(obj);
    if (type == types->boolean) return NumpyKind::boolean;
    if (PyType_IsSubtype(type, types->integer)) return NumpyKind::integer;
    if (PyType_IsSubtype(type, types->floating)) return NumpyKind::floating;
    if (PyType_IsSubtype(type, types->array)) return NumpyKind::array;
    return NumpyKind::none;
}

}  // namespace kelvane::core
