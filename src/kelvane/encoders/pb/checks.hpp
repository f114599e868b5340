// Literal and weight checks shared by the encoder modules. Every route that hands
// literals to an encoding library runs them, so that auxiliary variables never collide
// with the inputs and literal and weight lists are never paired up silently.
#pragma once

#include "kelvane/core/errors.hpp"
#include "kelvane/core/numpy_scalars.hpp"
#include "kelvane/core/values.hpp"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <climits>
#include <string>

namespace kelvane::encoders {

namespace py = pybind11;

inline constexpr const char *kZeroLiteral = "Literals cannot contain variable 0.";
inline constexpr const char *kWeightCount = "Same nunber of weights and literals must be provided.";

// A literal as a C++ integer when it is an exact int that fits: an int subclass keeps its
// own operators.
inline bool exact_small_int(PyObject *item, long long &value) {
    return PyLong_CheckExact(item) && core::small_int(item, value);
}

// True when `weights` is falsy or every weight equals 1 (compared with ==, stopping at
// the first other one): such a constraint is a plain cardinality constraint.
inline bool unweighted(py::handle weights) {
    if (!PyObject_IsTrue(weights.ptr())) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return true;
    }
    py::int_ one(1);
    auto equals_one = [&](PyObject *item) {
        long long value;
        if (exact_small_int(item, value)) return value == 1;
        int eq = PyObject_RichCompareBool(item, one.ptr(), Py_EQ);
        if (eq < 0) throw py::error_already_set();
        return eq == 1;
    };
    if (PyList_CheckExact(weights.ptr())) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(weights.ptr()); ++i) {
            py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(weights.ptr(), i));
            if (!equals_one(item.ptr())) return false;
        }
        return true;
    }
    for (py::handle item : py::iter(weights))
        if (!equals_one(item.ptr())) return false;
    return true;
}

// max(abs(l) for l in literals), with CPython's own errors for an empty list and for a
// literal that has no absolute value.
inline py::object largest_variable(py::handle literals) {
    if (PyList_CheckExact(literals.ptr()) && PyList_GET_SIZE(literals.ptr()) > 0) {
        long long largest = 0;
        bool native = true;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(literals.ptr()) && native; ++i) {
            long long value;
            if (!exact_small_int(PyList_GET_ITEM(literals.ptr(), i), value)) {
                native = false;
                break;
            }
            largest = std::max(largest, value < 0 ? -value : value);
        }
        if (native) return py::int_(largest);
    }
    py::module_ builtins = py::module_::import("builtins");
    return builtins.attr("max")(builtins.attr("map")(builtins.attr("abs"), literals));
}

// The largest variable PySAT and PBLib can number: they count in 32 bits.
inline constexpr long long kLargestVariable = 2147483647;

// `items` as a list or a tuple: any other iterable is walked once into a new list. False, with
// `items` as it was, when it cannot be iterated.
inline bool listed(py::object &items) {
    if (PyList_Check(items.ptr()) || PyTuple_Check(items.ptr())) return true;
    PyObject *iterator = PyObject_GetIter(items.ptr());
    if (iterator == nullptr) {
        PyErr_Clear();
        return false;
    }
    Py_DECREF(iterator);
    PyObject *list = PySequence_List(items.ptr());
    if (list == nullptr) throw py::error_already_set();
    items = py::reinterpret_steal<py::object>(list);
    return true;
}

// The literals as the encoding libraries may be given them: ints from -(2^31 - 1) to 2^31 - 1.
// A bool (also numpy.bool_) is refused with TypeError and an int past that range with ValueError,
// each naming the literal, before any library sees the list: the libraries would take True as
// variable 1, keep the low 32 bits of a larger int or read -2^31 as its own negation. numpy
// integers are taken as the ints they stand for. Returns `literals` itself when nothing needs
// replacing, else a new list; an iterable other than a list or a tuple is walked once, and the
// list of its items is returned. Items of other types are left to the routes' own checks, and
// so is an argument that cannot be iterated.
inline py::object checked_literals(py::handle literals) {
    py::object items = py::reinterpret_borrow<py::object>(literals);
    if (PyUnicode_Check(items.ptr()) || PyBytes_Check(items.ptr()) || PyByteArray_Check(items.ptr())) return items;
    if (!listed(items)) return items;
    py::object fast = py::reinterpret_steal<py::object>(PySequence_Fast(items.ptr(), ""));
    if (!fast) throw py::error_already_set();
    Py_ssize_t count = PySequence_Fast_GET_SIZE(fast.ptr());
    py::object replaced;  // a new list, made at the first numpy integer
    auto out_of_range = [](PyObject *value) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        return overflow != 0 || v > kLargestVariable || v < -kLargestVariable;
    };
    auto refuse_range = [](py::handle value, Py_ssize_t position) {
        core::raise(PyExc_ValueError, "Literal " + std::string(py::str(value)) + " at position " +
                                          std::to_string(position) +
                                          " is out of range: literals are ints from -2147483647 to 2147483647.");
    };
    for (Py_ssize_t i = 0; i < count; ++i) {
        py::object item = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(fast.ptr(), i));
        py::object taken = item;
        if (PyBool_Check(item.ptr()) || core::is_numpy_bool(item.ptr())) {
            core::raise(PyExc_TypeError, "Literals must be ints, not bools: " + std::string(py::str(item)) +
                                             " at position " + std::to_string(i) + ".");
        } else if (PyLong_Check(item.ptr())) {
            if (out_of_range(item.ptr())) refuse_range(item, i);
        } else if (core::numpy_kind(item.ptr()) == core::NumpyKind::integer) {
            PyObject *value = PyNumber_Index(item.ptr());
            if (value == nullptr) throw py::error_already_set();
            taken = py::reinterpret_steal<py::object>(value);
            if (out_of_range(taken.ptr())) refuse_range(taken, i);
            if (!replaced) {
                replaced = py::reinterpret_steal<py::object>(PyList_New(i));
                if (!replaced) throw py::error_already_set();
                for (Py_ssize_t j = 0; j < i; ++j) {
                    PyObject *earlier = PySequence_Fast_GET_ITEM(fast.ptr(), j);
                    Py_INCREF(earlier);
                    PyList_SET_ITEM(replaced.ptr(), j, earlier);
                }
            }
        }
        if (replaced && PyList_Append(replaced.ptr(), taken.ptr()) < 0) throw py::error_already_set();
    }
    return replaced ? replaced : items;
}

// Weights as the encodings take them: numpy integers become the ints they stand for, as literals
// do (a new list then; an iterable other than a list or a tuple, a numpy array say, is walked
// once into a list). Anything else is left to the weight checks; None stays None.
inline py::object checked_weights(py::handle weights) {
    py::object items = py::reinterpret_borrow<py::object>(weights);
    if (items.is_none() || PyUnicode_Check(items.ptr()) || PyBytes_Check(items.ptr())) return items;
    if (!listed(items)) return items;
    py::object fast = py::reinterpret_steal<py::object>(PySequence_Fast(items.ptr(), ""));
    if (!fast) throw py::error_already_set();
    Py_ssize_t count = PySequence_Fast_GET_SIZE(fast.ptr());
    bool numpy = false;
    for (Py_ssize_t i = 0; i < count && !numpy; ++i)
        numpy = core::numpy_kind(PySequence_Fast_GET_ITEM(fast.ptr(), i)) == core::NumpyKind::integer &&
                !core::is_numpy_bool(PySequence_Fast_GET_ITEM(fast.ptr(), i));
    if (!numpy) return items;
    py::list converted(count);
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject *item = PySequence_Fast_GET_ITEM(fast.ptr(), i);
        PyObject *taken = nullptr;
        if (core::numpy_kind(item) == core::NumpyKind::integer && !core::is_numpy_bool(item)) {
            taken = PyNumber_Index(item);
            if (taken == nullptr) throw py::error_already_set();
        } else {
            Py_INCREF(item);
            taken = item;
        }
        PyList_SET_ITEM(converted.ptr(), i, taken);
    }
    return converted;
}

// A numpy integer as the int it stands for; any other value as it is.
inline py::object numpy_int_as_int(py::handle value) {
    if (core::numpy_kind(value.ptr()) != core::NumpyKind::integer) return py::reinterpret_borrow<py::object>(value);
    PyObject *index = PyNumber_Index(value.ptr());
    if (index == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(index);
}

// A bound read as operator.index reads it: a numpy integer is its int, a numpy bool the bool it
// stands for (without numpy's warning about its index).
inline py::object bound_as_int(py::handle bound) {
    if (core::numpy_kind(bound.ptr()) == core::NumpyKind::boolean) return py::bool_(core::truth(bound));
    return numpy_int_as_int(bound);
}

// max_var as the encodings take it: a numpy integer becomes the int it stands for.
inline py::object checked_max_var(py::handle max_var) { return numpy_int_as_int(max_var); }

// ValueError for a literal 0 (also False, which equals 0).
inline void refuse_zero_literal(py::handle literals) {
    py::int_ zero(0);
    auto check = [&](PyObject *item) {
        long long value;
        bool is_zero;
        if (exact_small_int(item, value)) {
            is_zero = value == 0;
        } else {
            int eq = PyObject_RichCompareBool(item, zero.ptr(), Py_EQ);
            if (eq < 0) throw py::error_already_set();
            is_zero = eq == 1;
        }
        if (is_zero) core::raise(PyExc_ValueError, kZeroLiteral);
    };
    if (PyList_CheckExact(literals.ptr())) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(literals.ptr()); ++i) {
            py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(literals.ptr(), i));
            check(item.ptr());
        }
        return;
    }
    for (py::handle item : py::iter(literals)) check(item.ptr());
}

// ValueError when `max_var` lies below the largest variable of the literals: the
// auxiliary variables numbered from max_var + 1 would collide with the inputs.
inline void refuse_small_max_var(py::handle max_var, py::handle literals) {
    if (max_var.is_none() || py::len(literals) == 0) return;
    py::object largest = largest_variable(literals);
    int below = PyObject_RichCompareBool(max_var.ptr(), largest.ptr(), Py_LT);
    if (below < 0) throw py::error_already_set();
    if (below == 1)
        core::raise(PyExc_ValueError, "max_var " + std::string(py::str(max_var)) +
                                          " is below the largest variable of the literals (" +
                                          std::string(py::str(largest)) + ").");
}

inline bool compares(py::handle a, py::handle b, int op) {
    int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

[[noreturn]] inline void refuse_beyond_limit(py::handle max_var) {
    core::raise(PyExc_ValueError,
                "The encoding needs auxiliary variables beyond 2147483647, the largest variable it can number" +
                    (max_var.is_none() ? std::string(".") : " (max_var " + std::string(py::str(max_var)) + ")."));
}

// The largest variable one library call returned, checked: the libraries wrap past 2^31 - 1
// to negative numbers, so a negative top means its auxiliary variables did not fit.
// ValueError then, naming the max_var the encoding started from. Every call is checked on
// its own: a later call's top can hide an earlier one's wrap.
inline py::object checked_top(py::object top, py::handle max_var) {
    py::int_ zero(0), limit(kLargestVariable);
    if (compares(top, zero, Py_LT) || compares(top, limit, Py_GT)) refuse_beyond_limit(max_var);
    return top;
}

// The first element of an encoding's result: the checked top, never below the max_var the
// encoding started from. PySAT reports nv 0 when a bound needs no clause, and a caller
// that chains encodings passes the result on as the next max_var. A refusal names `shown`,
// the caller's max_var, when one part of an encoding starts above it.
inline py::object top_in_use(py::object top, py::object max_var, py::handle shown) {
    checked_top(top, shown);
    return !max_var.is_none() && compares(top, max_var, Py_LT) ? max_var : top;
}
inline py::object top_in_use(py::object top, py::object max_var) { return top_in_use(top, max_var, max_var); }

// The top_id to hand PySAT: max_var (None too), or 2^31 - 1 when max_var lies beyond it. The library
// then numbers its first auxiliary variable past the limit, which wraps and is refused,
// while a constraint that needs none is encoded as below the limit.
inline py::object library_top(py::object max_var) {
    py::int_ limit(kLargestVariable);
    return !max_var.is_none() && compares(max_var, limit, Py_GT) ? py::object(limit) : max_var;
}

// A PBLib pool of auxiliary variables from max_var + 1 on. From max_var 2^31 - 1 on the pool
// cannot start there: it starts at 2^31 - 1 and hands that out at once, so that any variable
// it hands out later wraps to a negative number, which checked_top refuses.
inline py::object aux_pool(py::handle pool_type, py::object max_var) {
    py::int_ limit(kLargestVariable);
    if (compares(max_var, limit, Py_LT)) return pool_type(py::object(max_var + py::int_(1)));
    py::object pool = pool_type(limit);
    pool.attr("get_variable")();
    return pool;
}

// TypeError naming `method` and the value when a bound is no int (a float, a str): the libraries'
// own conversions would name their argument formats instead.
inline void refuse_non_int_bound(const std::string &method, py::handle bound, const char *which = "bound") {
    if (!PyFloat_Check(bound.ptr()) && PyIndex_Check(bound.ptr())) return;
    core::raise(PyExc_TypeError, method + ": the " + which + " must be an int, not " +
                                     std::string(py::repr(bound)) + " (" + Py_TYPE(bound.ptr())->tp_name + ").");
}

// ValueError when weights are given but their number differs from the literals'.
inline void refuse_weight_count(py::handle weights, py::handle literals) {
    if (!PyObject_IsTrue(weights.ptr())) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return;
    }
    if (py::len(weights) != py::len(literals)) core::raise(PyExc_ValueError, kWeightCount);
}

}  // namespace kelvane::encoders
