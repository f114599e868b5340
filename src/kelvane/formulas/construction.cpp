// The construction entry point of the formula model (see construction.hpp): formulas made
// from flat literal arrays in one call, with the model's own literal sharing and sums.
#define KELVANE_FORMULAS_INTERNAL
#include "kelvane/formulas/construction.hpp"

#include "kelvane/core/errors.hpp"
#include "kelvane/formulas/native.hpp"

#include <algorithm>
#include <unordered_map>

namespace kelvane::formulas {

namespace {

// Int objects for literals beyond the range that shared_literal keeps: one per distinct
// value within one formula, so that big formulas do not hold one object per occurrence.
class LiteralObjects {
public:
    PyObject *get(int lit) {  // borrowed, alive as long as this table
        if (PyObject *shared = shared_literal(lit)) return shared;
        auto found = others_.find(lit);
        if (found != others_.end()) return found->second.ptr();
        py::object made = py::reinterpret_steal<py::object>(PyLong_FromLong(lit));
        if (!made) throw py::error_already_set();
        PyObject *ptr = made.ptr();
        others_.emplace(lit, std::move(made));
        return ptr;
    }

private:
    std::unordered_map<int, py::object> others_;
};

py::list make_clauses(const int *literals, std::size_t size, std::size_t count, LiteralObjects &objects,
                      bool check) {
    py::list clauses(static_cast<Py_ssize_t>(count));
    std::size_t start = 0, index = 0;
    for (std::size_t i = 0; i < size; ++i) {
        if (literals[i] != 0) continue;
        if (index == count) core::raise(PyExc_ValueError, "more clauses than counted");
        if (check && i == start) raise_cnf("Clause without literals.");
        PyObject *list = PyList_New(static_cast<Py_ssize_t>(i - start));
        if (list == nullptr) throw py::error_already_set();
        for (std::size_t k = start; k < i; ++k) {
            PyObject *item = objects.get(literals[k]);
            Py_INCREF(item);
            PyList_SET_ITEM(list, static_cast<Py_ssize_t>(k - start), item);
        }
        untrack(list);
        PyList_SET_ITEM(clauses.ptr(), static_cast<Py_ssize_t>(index++), list);
        start = i + 1;
    }
    if (index != count || start != size) core::raise(PyExc_ValueError, "flat clauses do not match their count");
    return clauses;
}

long long largest_variable(const int *literals, std::size_t size) {
    long long largest = 0;
    for (std::size_t i = 0; i < size; ++i) {
        long long var = literals[i] < 0 ? -static_cast<long long>(literals[i]) : literals[i];
        if (var > largest) largest = var;
    }
    return largest;
}

py::object new_formula(PyObject *klass, long long num_vars, PyObject *comments) {
    py::object formula = py::reinterpret_borrow<py::object>(klass)();
    if (num_vars > 0) formula.attr(names().set_minimum_vars)(int_object(num_vars));
    if (comments != nullptr) {
        if (!PyList_Check(comments)) core::raise(PyExc_TypeError, "comments must be a list of str");
        py::object append = formula.attr("add_comment");
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(comments); ++i) append(py::handle(PyList_GET_ITEM(comments, i)));
    }
    return formula;
}

py::object formula_class(const char *module, PyObject *&slot) {
    if (slot == nullptr) py::module_::import(module);
    if (slot == nullptr) core::raise(PyExc_ImportError, "formula classes are not built");
    return py::reinterpret_borrow<py::object>(slot);
}

template <typename Body>
PyObject *guarded(Body body) {
    try {
        return body().release().ptr();
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

PyObject *new_cnf(const int *literals, std::size_t size, std::size_t count, long long num_vars, PyObject *comments) {
    return guarded([&] {
        formula_class("kelvane.formulas.cnf", registry().cnf);
        LiteralObjects objects;
        py::list clauses = make_clauses(literals, size, count, objects, true);
        long long vars = std::max(num_vars, largest_variable(literals, size));
        py::object cnf = new_formula(registry().cnf, vars, comments);
        set_field(cnf, names().clauses, clauses);
        return cnf;
    });
}

PyObject *new_wcnf(const int *hard, std::size_t hard_size, std::size_t hard_count, const int *soft,
                   std::size_t soft_size, PyObject *weights, long long num_vars, PyObject *comments) {
    return guarded([&] {
        formula_class("kelvane.formulas.wcnf", registry().wcnf);
        if (!PyList_Check(weights)) core::raise(PyExc_TypeError, "weights must be a list");
        LiteralObjects objects;
        py::list hard_clauses = hard == nullptr ? py::list()
                                                : make_clauses(hard, hard_size, hard_count, objects, true);
        std::size_t soft_count = static_cast<std::size_t>(PyList_GET_SIZE(weights));
        py::list soft_clauses = make_clauses(soft, soft_size, soft_count, objects, true);
        NumberSum sum;
        py::object zero = int_object(0);
        for (std::size_t i = 0; i < soft_count; ++i) {
            py::object weight = exact_weight(PyList_GET_ITEM(weights, static_cast<Py_ssize_t>(i)));
            int positive = PyObject_RichCompareBool(weight.ptr(), zero.ptr(), Py_GT);
            if (positive < 0) throw py::error_already_set();
            if (!positive) core::raise(registry().wcnf_exception, "Unexpected negative weight while adding clauses");
            sum.add(weight);
            PyObject *clause = PyList_GET_ITEM(soft_clauses.ptr(), static_cast<Py_ssize_t>(i));
            py::object pair = py::reinterpret_steal<py::object>(PyTuple_Pack(2, weight.ptr(), clause));
            if (!pair) throw py::error_already_set();
            if (PyLong_CheckExact(weight.ptr()) || PyFloat_CheckExact(weight.ptr())) untrack(pair.ptr());
            PyList_SetItem(soft_clauses.ptr(), static_cast<Py_ssize_t>(i), pair.release().ptr());
        }
        long long vars = std::max({num_vars, hard == nullptr ? 0LL : largest_variable(hard, hard_size),
                                   largest_variable(soft, soft_size)});
        py::object wcnf = new_formula(registry().wcnf, vars, comments);
        set_field(wcnf, names().hard_clauses, hard_clauses);
        set_field(wcnf, names().soft_clauses, soft_clauses);
        set_field(wcnf, names().sum_soft_weights_field, sum.value());
        return wcnf;
    });
}

}  // namespace

const KelvaneFormulaConstruction &construction() {
    static const KelvaneFormulaConstruction table{1, new_cnf, new_wcnf};
    return table;
}

py::list clause_lists(const int *literals, std::size_t size, std::size_t count) {
    LiteralObjects objects;
    return make_clauses(literals, size, count, objects, false);
}

}  // namespace kelvane::formulas
