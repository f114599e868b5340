// Building CNF and WCNF objects from C++ without one Python call per clause, for the
// native DIMACS readers (load_cnf, load_wcnf) of the solver binder.
//
// The binder is an extension of its own, so this header is self-contained: it uses only
// the Python C API and pybind11, and reaches the classes by importing their modules.
// Typical reader:
//
//     namespace fa = kelvane::formulas::access;
//     fa::LiteralTable literals;             // one int object per literal value
//     py::list clauses;
//     for (each parsed clause) clauses.append(fa::make_clause(lits, count, literals));
//     py::object cnf = fa::new_cnf(clauses, header_vars, comments);
//
// Ownership: the lists handed over become the formula's fields as they are (no copy);
// the caller must not change them afterwards. Clause lists must hold exact ints only;
// make_clause builds them that way and keeps them out of the cyclic GC, as the formula
// classes do with their own clauses. With `check` true the new_* functions verify the
// shapes first and raise CNFException ("Clause without literals.", "Clause cannot
// contain variable 0.") or TypeError / WCNFException, building nothing.
// All functions need the GIL.
#pragma once

#include <pybind11/pybind11.h>

#include <climits>
#include <string>
#include <vector>

namespace kelvane::formulas::access {

namespace py = pybind11;

// Shares int objects between clauses: a literal value met again reuses its object,
// which saves memory on big formulas (CPython caches only -5..256).
class LiteralTable {
public:
    PyObject *get(long long lit) {  // borrowed reference, alive as long as the table
        if (lit >= -kDense && lit <= kDense) {
            std::vector<py::object> &side = lit < 0 ? negative_ : positive_;
            std::size_t index = static_cast<std::size_t>(lit < 0 ? -lit : lit);
            if (index >= side.size()) side.resize(index + 1);
            if (!side[index]) side[index] = steal(PyLong_FromLongLong(lit));
            return side[index].ptr();
        }
        spare_ = steal(PyLong_FromLongLong(lit));
        return spare_.ptr();
    }

private:
    static py::object steal(PyObject *obj) {
        if (obj == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(obj);
    }
    static constexpr long long kDense = 1LL << 22;  // larger values are made per use
    std::vector<py::object> positive_, negative_;
    py::object spare_;
};

// A new clause list of exact ints, untracked by the cyclic GC (it can hold no cycle).
template <typename Int>
py::object make_clause(const Int *lits, std::size_t count, LiteralTable &table) {
    PyObject *list = PyList_New(static_cast<Py_ssize_t>(count));
    if (list == nullptr) throw py::error_already_set();
    for (std::size_t i = 0; i < count; ++i) {
        PyObject *item = table.get(static_cast<long long>(lits[i]));
        Py_INCREF(item);
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
    }
    PyObject_GC_UnTrack(list);
    return py::reinterpret_steal<py::object>(list);
}

// A (weight, clause) pair of the soft list. `weight` must be an int or a float > 0.
inline py::object make_soft(py::handle weight, py::handle clause) {
    PyObject *pair = PyTuple_Pack(2, weight.ptr(), clause.ptr());
    if (pair == nullptr) throw py::error_already_set();
    if (!PyObject_GC_IsTracked(clause.ptr())) PyObject_GC_UnTrack(pair);
    return py::reinterpret_steal<py::object>(pair);
}

namespace detail {

[[noreturn]] inline void raise(py::handle type, const char *message) {
    PyErr_SetString(type.ptr(), message);
    throw py::error_already_set();
}

// Largest variable of the clauses; with `check`, refuses what add_clause would refuse.
inline long long largest_variable(py::handle clauses, bool check) {
    if (!PyList_Check(clauses.ptr())) raise(PyExc_TypeError, "expected a list of clauses");
    py::object exception = py::module_::import("kelvane.formulas.absformula").attr("CNFException");
    long long largest = 0;
    for (Py_ssize_t c = 0; c < PyList_GET_SIZE(clauses.ptr()); ++c) {
        PyObject *clause = PyList_GET_ITEM(clauses.ptr(), c);
        if (!PyList_Check(clause)) raise(PyExc_TypeError, "expected each clause to be a list of ints");
        if (check && PyList_GET_SIZE(clause) == 0) raise(exception, "Clause without literals.");
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(clause); ++i) {
            PyObject *lit = PyList_GET_ITEM(clause, i);
            if (!PyLong_CheckExact(lit)) raise(PyExc_TypeError, "expected each literal to be an int");
            int overflow = 0;
            long long v = PyLong_AsLongLongAndOverflow(lit, &overflow);
            if (overflow != 0 || v == LLONG_MIN) raise(PyExc_OverflowError, "literal too large");
            if (check && v == 0) raise(exception, "Clause cannot contain variable 0.");
            long long var = v < 0 ? -v : v;
            if (var > largest) largest = var;
        }
    }
    return largest;
}

inline py::object empty_formula(const char *module, const char *name, long long largest, py::handle comments) {
    py::object formula = py::module_::import(module).attr(name)();
    if (largest > 0) py::setattr(formula.attr("var_manager"), "_max_var", py::int_(largest));
    if (comments) py::setattr(formula, "_header", comments);
    return formula;
}

}  // namespace detail

// A new CNF holding `clauses`; its largest variable is the larger of `num_vars` (the
// header's count) and the largest variable used; `comments` (a list of str, may be
// empty) becomes its header.
inline py::object new_cnf(py::list clauses, long long num_vars, py::list comments = py::list(), bool check = true) {
    long long used = detail::largest_variable(clauses, check);
    py::object cnf = detail::empty_formula("kelvane.formulas.cnf", "CNF", used > num_vars ? used : num_vars, comments);
    py::setattr(cnf, "clauses", clauses);
    return cnf;
}

// A new WCNF with hard clauses `hard` and soft pairs `soft` (made by make_soft); the
// sum of soft weights is computed as adding them one by one would.
inline py::object new_wcnf(py::list hard, py::list soft, long long num_vars, py::list comments = py::list(),
                           bool check = true) {
    long long used = detail::largest_variable(hard, check);
    py::list soft_clauses;  // only for the scan
    py::object sum = py::int_(0);
    double real_sum = 0.0;
    long long int_sum = 0;
    bool in_c = true, real = false;
    py::object zero = py::int_(0);
    py::object weight_error = py::module_::import("kelvane.formulas.wcnf").attr("WCNFException");
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(soft.ptr()); ++i) {
        PyObject *pair = PyList_GET_ITEM(soft.ptr(), i);
        if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2)
            detail::raise(PyExc_TypeError, "expected each soft clause to be a (weight, clause) pair");
        PyObject *weight = PyTuple_GET_ITEM(pair, 0);
        soft_clauses.append(py::handle(PyTuple_GET_ITEM(pair, 1)));
        if (check) {
            int positive = PyObject_RichCompareBool(weight, zero.ptr(), Py_GT);
            if (positive < 0) throw py::error_already_set();
            if (!positive) detail::raise(weight_error, "Unexpected negative weight while adding clauses");
        }
        // Same results as Python's + on ints and floats, kept in C while possible.
        int overflow = 0;
        long long v = PyLong_CheckExact(weight) ? PyLong_AsLongLongAndOverflow(weight, &overflow) : 0;
        if (in_c && PyLong_CheckExact(weight) && overflow == 0 && !real && !__builtin_add_overflow(int_sum, v, &int_sum))
            continue;
        if (in_c && PyLong_CheckExact(weight) && overflow == 0 && real) {
            real_sum += static_cast<double>(v);
            continue;
        }
        if (in_c && PyFloat_CheckExact(weight)) {
            if (!real) real_sum = static_cast<double>(int_sum);
            real = true;
            real_sum += PyFloat_AS_DOUBLE(weight);
            continue;
        }
        if (in_c) {
            sum = real ? py::object(py::float_(real_sum)) : py::object(py::int_(int_sum));
            in_c = false;
        }
        PyObject *next = PyNumber_Add(sum.ptr(), weight);
        if (next == nullptr) throw py::error_already_set();
        sum = py::reinterpret_steal<py::object>(next);
    }
    if (in_c) sum = real ? py::object(py::float_(real_sum)) : py::object(py::int_(int_sum));
    long long soft_used = detail::largest_variable(soft_clauses, check);
    if (soft_used > used) used = soft_used;
    py::object wcnf = detail::empty_formula("kelvane.formulas.wcnf", "WCNF", used > num_vars ? used : num_vars, comments);
    py::setattr(wcnf, "hard_clauses", hard);
    py::setattr(wcnf, "soft_clauses", soft);
    py::setattr(wcnf, "_sum_soft_weights", sum);
    return wcnf;
}

}  // namespace kelvane::formulas::access
