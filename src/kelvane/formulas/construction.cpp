// The construction entry point of the formula model (see construction.hpp): formulas made
// from flat literal arrays in one call, with the model's own literal sharing and sums.
#define KELVANE_FORMULAS_INTERNAL
#include "kelvane/formulas/construction.hpp"

#include "kelvane/core/errors.hpp"
#include "kelvane/formulas/native.hpp"

#include <algorithm>
#include <climits>
#include <unordered_map>

namespace kelvane::formulas {

namespace {

constexpr int big_literal_mark = INT_MIN;

// Int objects for literals beyond the range that shared_literal keeps: one per distinct
// value within one formula, so that big formulas do not hold one object per occurrence.
class LiteralObjects {
public:
    explicit LiteralObjects(PyObject *big = nullptr) : big_(big) {
        if (big_ != nullptr && !PyList_Check(big_)) core::raise(PyExc_TypeError, "big literals must be a list");
    }

    PyObject *get(int lit) {  // borrowed, alive as long as this table (or the list of big literals)
        if (lit == big_literal_mark) {
            if (big_ == nullptr || next_big_ >= PyList_GET_SIZE(big_))
                core::raise(PyExc_ValueError, "fewer big literals than marked");
            PyObject *item = PyList_GET_ITEM(big_, next_big_++);
            if (!PyLong_CheckExact(item)) core::raise(PyExc_TypeError, "big literals must be ints");
            return item;
        }
        if (PyObject *shared = shared_literal(lit)) return shared;
        auto found = others_.find(lit);
        if (found != others_.end()) return found->second.ptr();
        py::object made = py::reinterpret_steal<py::object>(PyLong_FromLong(lit));
        if (!made) throw py::error_already_set();
        PyObject *ptr = made.ptr();
        others_.emplace(lit, std::move(made));
        return ptr;
    }

    void check_all_taken() const {
        if (big_ != nullptr && next_big_ != PyList_GET_SIZE(big_))
            core::raise(PyExc_ValueError, "more big literals than marked");
    }

private:
    PyObject *big_;
    Py_ssize_t next_big_ = 0;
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
    objects.check_all_taken();
    return clauses;
}

long long largest_variable(const int *literals, std::size_t size) {
    long long largest = 0;
    for (std::size_t i = 0; i < size; ++i) {
        if (literals[i] == big_literal_mark) continue;
        long long var = literals[i] < 0 ? -static_cast<long long>(literals[i]) : literals[i];
        if (var > largest) largest = var;
    }
    return largest;
}

// The larger of two ints.
py::object larger(py::object a, py::object b) {
    int greater = PyObject_RichCompareBool(b.ptr(), a.ptr(), Py_GT);
    if (greater < 0) throw py::error_already_set();
    return greater ? b : a;
}

py::object new_formula(PyObject *klass, py::object num_vars, PyObject *comments) {
    py::object formula = py::reinterpret_borrow<py::object>(klass)();
    int positive = PyObject_RichCompareBool(num_vars.ptr(), int_object(0).ptr(), Py_GT);
    if (positive < 0) throw py::error_already_set();
    if (positive) formula.attr(names().set_minimum_vars)(num_vars);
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

py::object int_argument(PyObject *value) {
    if (value == nullptr || !PyLong_Check(value)) core::raise(PyExc_TypeError, "num_vars must be an int");
    return py::reinterpret_borrow<py::object>(value);
}

PyObject *new_cnf_big(const int *literals, std::size_t size, std::size_t count, PyObject *big, PyObject *num_vars,
                      PyObject *comments) {
    return guarded([&] {
        formula_class("kelvane.formulas.cnf", registry().cnf);
        LiteralObjects objects(big);
        py::list clauses = make_clauses(literals, size, count, objects, true);
        py::object vars = larger(int_argument(num_vars), largest_variable_object(literals, size, big));
        py::object cnf = new_formula(registry().cnf, vars, comments);
        set_field(cnf, names().clauses, clauses);
        return cnf;
    });
}

PyObject *new_wcnf_big(const int *hard, std::size_t hard_size, std::size_t hard_count, PyObject *hard_big,
                       const int *soft, std::size_t soft_size, PyObject *soft_big, PyObject *weights,
                       PyObject *num_vars, PyObject *comments) {
    return guarded([&] {
        formula_class("kelvane.formulas.wcnf", registry().wcnf);
        if (!PyList_Check(weights)) core::raise(PyExc_TypeError, "weights must be a list");
        LiteralObjects hard_objects(hard_big), soft_objects(soft_big);
        py::list hard_clauses = hard == nullptr ? py::list()
                                                : make_clauses(hard, hard_size, hard_count, hard_objects, true);
        std::size_t soft_count = static_cast<std::size_t>(PyList_GET_SIZE(weights));
        py::list soft_clauses = make_clauses(soft, soft_size, soft_count, soft_objects, true);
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
        py::object vars = larger(int_argument(num_vars), largest_variable_object(soft, soft_size, soft_big));
        if (hard != nullptr) vars = larger(vars, largest_variable_object(hard, hard_size, hard_big));
        py::object wcnf = new_formula(registry().wcnf, vars, comments);
        set_field(wcnf, names().hard_clauses, hard_clauses);
        set_field(wcnf, names().soft_clauses, soft_clauses);
        store_soft_sum(wcnf, sum);
        return wcnf;
    });
}

PyObject *new_cnf(const int *literals, std::size_t size, std::size_t count, long long num_vars, PyObject *comments) {
    py::object vars = int_object(num_vars);
    return new_cnf_big(literals, size, count, nullptr, vars.ptr(), comments);
}

PyObject *new_wcnf(const int *hard, std::size_t hard_size, std::size_t hard_count, const int *soft,
                   std::size_t soft_size, PyObject *weights, long long num_vars, PyObject *comments) {
    py::object vars = int_object(num_vars);
    return new_wcnf_big(hard, hard_size, hard_count, nullptr, soft, soft_size, nullptr, weights, vars.ptr(),
                        comments);
}

}  // namespace

const KelvaneFormulaConstruction &construction() {
    static const KelvaneFormulaConstruction table{2, new_cnf, new_wcnf, new_cnf_big, new_wcnf_big};
    return table;
}

py::list clause_lists(const int *literals, std::size_t size, std::size_t count, PyObject *big) {
    LiteralObjects objects(big);
    return make_clauses(literals, size, count, objects, false);
}

py::object largest_variable_object(const int *literals, std::size_t size, PyObject *big) {
    py::object largest = int_object(largest_variable(literals, size));
    if (big == nullptr) return largest;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(big); ++i) {
        py::object var = py::reinterpret_steal<py::object>(PyNumber_Absolute(PyList_GET_ITEM(big, i)));
        if (!var) throw py::error_already_set();
        largest = larger(largest, var);
    }
    return largest;
}

}  // namespace kelvane::formulas
