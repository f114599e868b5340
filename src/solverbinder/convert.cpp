/*
 * Turns Python objects into the int vectors an engine takes, and int vectors back into Python
 * lists. Literals and variables alike pass through int_value for the type and range checks, and
 * its callers add their own rule on zero or sign. Clauses lie end to end in one flat vector, each
 * closed by a 0, which is why 0 is refused as a literal. The code calls the Python C API
 * throughout, so the caller must hold the GIL.
 */
#include "solverbinder/convert.hpp"

#include "kelvane/core/numpy_scalars.hpp"

#include <algorithm>

namespace kelvane::solverbinder {

namespace {

std::string type_name(py::handle obj) { return Py_TYPE(obj.ptr())->tp_name; }

// The value of an int-like object, or a TypeError naming `what`.
long long int_value(py::handle item, const char *what, int max_literal, const char *engine) {
    PyObject *obj = item.ptr();
    // Owns the result of __index__ up to the end of the function, because obj points into it for
    // the conversion and the error text.
    py::object index;
    if (!PyLong_CheckExact(obj)) {
        // numpy's bool is refused as bool is: its (deprecated) __index__ would make True the variable 1.
        bool is_int = PyLong_Check(obj);
        if (is_int ? PyBool_Check(obj) : core::is_numpy_bool(obj))
            throw py::type_error(std::string(what) + " must be int, not bool");
        if (!is_int) {
            if (!PyIndex_Check(obj)) throw py::type_error(std::string(what) + " must be int, not " + type_name(item));
            index = py::reinterpret_steal<py::object>(PyNumber_Index(obj));
            if (!index) throw py::error_already_set();
            obj = index.ptr();
        }
    }
    int overflow = 0;
    // An int too big for long long sets overflow without a Python exception, so it ends in the
    // ValueError below; -1 is also a valid value, hence the PyErr_Occurred test.
    long long value = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    // The range is symmetric: with max_literal 2147483647, -2147483648 is refused, so an accepted
    // value fits an int and so does its negation.
    if (overflow != 0 || value > max_literal || value < -static_cast<long long>(max_literal))
        throw py::value_error(std::string(what) + " " + py::repr(obj).cast<std::string>() +
                              " is outside the range of " + engine + " (|literal| <= " +
                              std::to_string(max_literal) + ")");
    return value;
}

int literal_of(py::handle item, int max_literal, const char *engine, const char *what) {
    long long value = int_value(item, what, max_literal, engine);
    if (value == 0) throw py::value_error(std::string(what) + " 0 is not a literal");
    return static_cast<int>(value);
}

template <typename F>
void for_each_item(py::handle items, const char *what, F &&f) {
    PyObject *obj = items.ptr();
    // Each item is held by its own reference while the callback runs: an item's __index__
    // may change or empty the list, and with it drop the list's reference to the item.
    if (PyList_Check(obj)) {
        // The size is read again on each pass, so a list shortened by the callback ends the loop
        // early instead of being read past its end.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(obj); ++i) {
            py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(obj, i));
            f(item);
        }
        return;
    }
    if (PyTuple_Check(obj)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(obj); ++i) {
            py::object item = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(obj, i));
            f(item);
        }
        return;
    }
    py::object iterator = py::reinterpret_steal<py::object>(PyObject_GetIter(obj));
    if (!iterator) {
        PyErr_Clear();
        throw py::type_error(std::string(what) + " must be an iterable, not " + type_name(items));
    }
    while (PyObject *next = PyIter_Next(iterator.ptr())) {
        py::object item = py::reinterpret_steal<py::object>(next);
        f(item);
    }
    // PyIter_Next returns null both at the end and on an error; only the pending exception tells
    // them apart.
    if (PyErr_Occurred()) throw py::error_already_set();
}

}  // namespace

// Appends the whole clause or nothing: with flat at 1 -2 0, the clause [3, 0] pushes 3, fails on 0
// and is cut back to 1 -2 0. An empty clause adds just its 0.
void append_clause(py::handle clause, std::vector<int> &flat, int max_literal, const char *engine) {
    std::size_t start = flat.size();
    // Room for a list or tuple and its closing 0 at once, growing geometrically over many clauses.
    PyObject *obj = clause.ptr();
    if (PyList_Check(obj) || PyTuple_Check(obj)) {
        std::size_t needed = start + static_cast<std::size_t>(Py_SIZE(obj)) + 1;
        // Reserving exactly what is needed could reallocate for every clause; with capacity 8 and
        // 11 needed, this takes 16.
        if (needed > flat.capacity()) flat.reserve(std::max(needed, 2 * flat.capacity()));
    }
    try {
        for_each_item(clause, "a clause", [&](py::handle item) {
            flat.push_back(literal_of(item, max_literal, engine, "a clause literal"));
        });
    } catch (...) {
        flat.resize(start);
        throw;
    }
    flat.push_back(0);
}

// [[1, -2], [3]] becomes 1 -2 0 3 0.
std::vector<int> flat_clauses(py::handle clauses, int max_literal, const char *engine) {
    std::vector<int> flat;
    for_each_item(clauses, "clauses", [&](py::handle clause) { append_clause(clause, flat, max_literal, engine); });
    return flat;
}

std::vector<int> literal_list(py::handle literals, int max_literal, const char *engine, const char *what) {
    std::vector<int> out;
    // Tested first because for_each_item would refuse None as not iterable.
    if (literals.is_none()) return out;
    for_each_item(literals, what, [&](py::handle item) { out.push_back(literal_of(item, max_literal, engine, what)); });
    return out;
}

int variable_of(py::handle variable, int max_literal, const char *engine) {
    long long value = int_value(variable, "a variable", max_literal, engine);
    if (value <= 0) throw py::value_error("a variable is a positive int, not " + std::to_string(value));
    return static_cast<int>(value);
}

py::list new_list() {
    PyObject *list = PyList_New(0);
    if (list == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(list);
}

py::tuple new_pair(py::object first, py::object second) {
    PyObject *pair = PyTuple_New(2);
    if (pair == nullptr) throw py::error_already_set();
    // The tuple takes over the reference that release() gives up, so neither object is decremented
    // here.
    PyTuple_SET_ITEM(pair, 0, first.release().ptr());
    PyTuple_SET_ITEM(pair, 1, second.release().ptr());
    return py::reinterpret_steal<py::tuple>(pair);
}

py::list int_list(const std::vector<int> &literals) {
    PyObject *list = PyList_New(static_cast<Py_ssize_t>(literals.size()));
    if (list == nullptr) throw py::error_already_set();
    // Owned before it is filled, so a failure part way frees the list with the ints already
    // stored.
    py::list out = py::reinterpret_steal<py::list>(list);
    for (std::size_t i = 0; i < literals.size(); ++i) {
        PyObject *value = PyLong_FromLong(literals[i]);
        if (value == nullptr) throw py::error_already_set();
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), value);
    }
    return out;
}

}  // namespace kelvane::solverbinder
