// The construction entry point of the formula model (see construction.hpp): formulas made
// from flat literal arrays in one call, with the model's own literal sharing and sums.
#define KELVANE_FORMULAS_INTERNAL
#include "kelvane/formulas/construction.hpp"

#include "kelvane/core/errors.hpp"
#include "kelvane/formulas/native.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <vector>

namespace kelvane::formulas {

namespace {

constexpr int big_literal_mark = INT_MIN;

long long largest_variable(const int *literals, std::size_t size) {
    long long largest = 0;
    for (std::size_t i = 0; i < size; ++i) {
        if (literals[i] == big_literal_mark) continue;
        long long var = literals[i] < 0 ? -static_cast<long long>(literals[i]) : literals[i];
        if (var > largest) largest = var;
    }
    return largest;
}

// The int objects that the clauses of one formula take. CPython's small ints and the arena's
// immortal literals are shared by every formula; any other value gets one object per formula.
// The references that the lists take are counted here and handed to the objects in one step
// (settle), so that building writes to a compact table instead of to one object per literal,
// and not at all for arena literals, which need no reference.
class LiteralObjects {
public:
    LiteralObjects(const int *literals, std::size_t size, PyObject *big) : big_(big) {
        if (big_ != nullptr && !PyList_Check(big_)) core::raise(PyExc_TypeError, "big literals must be a list");
        arena_ = shared_literal(257) != nullptr;
        long long largest = largest_variable(literals, size);
        // Values past the arena in a dense table when it is no larger than the literals, else hashed.
        if (arena_ && largest > literal_arena::limit &&
            static_cast<std::size_t>(largest - literal_arena::limit) <= size / 2 + 1024)
            dense_.resize(2 * static_cast<std::size_t>(largest - literal_arena::limit));
        for (int value = -5; value <= 256; ++value) small_[value + 5].object = shared_literal(value);
    }
    ~LiteralObjects() { settle(); }
    LiteralObjects(const LiteralObjects &) = delete;
    LiteralObjects &operator=(const LiteralObjects &) = delete;

    // The object of `lit` for a list, with a reference that stands once settle() has run.
    PyObject *take(int lit) {
        if (lit >= -5 && lit <= 256) {
            Counted &small = small_[lit + 5];
            ++small.uses;
            return small.object;
        }
        if (arena_ && lit != big_literal_mark && lit >= -literal_arena::limit && lit <= literal_arena::limit) {
            if (PyObject *shared = shared_literal(lit)) return shared;
        }
        if (lit == big_literal_mark) return next_big();
        Counted &entry = other(lit);
        if (entry.object == nullptr) {
            entry.object = PyLong_FromLong(lit);
            if (entry.object == nullptr) throw py::error_already_set();
        }
        ++entry.uses;
        return entry.object;
    }

    // Asks the cache for the table entry of `lit` ahead of its take(): the entries of values past
    // the arena are read in random order.
    void prefetch(int lit) const {
        long long magnitude = lit < 0 ? -static_cast<long long>(lit) : lit;
        if (magnitude <= literal_arena::limit) return;
        std::size_t index = 2 * static_cast<std::size_t>(magnitude - literal_arena::limit - 1) + (lit < 0);
        if (index < dense_.size()) __builtin_prefetch(&dense_[index], 1);
    }

    // Gives the counted references to their objects and drops the table's own.
    void settle() {
        for (Counted &small : small_) {
            if (small.uses != 0) Py_SET_REFCNT(small.object, Py_REFCNT(small.object) + small.uses);
            small.uses = 0;
        }
        for (Counted &entry : dense_) release(entry);
        for (Hashed &slot : hashed_) release(slot.counted);
        dense_.clear();
        hashed_.clear();
        num_hashed_ = 0;
    }

    void check_all_taken() const {
        if (big_ != nullptr && next_big_ != PyList_GET_SIZE(big_))
            core::raise(PyExc_ValueError, "more big literals than marked");
    }

private:
    struct Counted {
        PyObject *object = nullptr;
        Py_ssize_t uses = 0;
    };
    struct Hashed {
        int key = 0;  // 0: free (no literal is 0)
        Counted counted;
    };

    static void release(Counted &entry) {
        if (entry.object == nullptr) return;
        Py_SET_REFCNT(entry.object, Py_REFCNT(entry.object) + entry.uses);
        Py_DECREF(entry.object);
        entry = Counted();
    }

    PyObject *next_big() {
        if (big_ == nullptr || next_big_ >= PyList_GET_SIZE(big_))
            core::raise(PyExc_ValueError, "fewer big literals than marked");
        PyObject *item = PyList_GET_ITEM(big_, next_big_++);
        if (!PyLong_CheckExact(item)) core::raise(PyExc_TypeError, "big literals must be ints");
        Py_INCREF(item);
        return item;
    }

    Counted &other(int lit) {
        long long magnitude = lit < 0 ? -static_cast<long long>(lit) : lit;
        std::size_t index = 2 * static_cast<std::size_t>(magnitude - literal_arena::limit - 1) + (lit < 0);
        if (magnitude > literal_arena::limit && index < dense_.size()) return dense_[index];
        if (2 * (num_hashed_ + 1) > hashed_.size()) grow();
        Hashed *slot = &find(hashed_, lit);
        if (slot->key == 0) {
            slot->key = lit;
            ++num_hashed_;
        }
        return slot->counted;
    }

    static Hashed &find(std::vector<Hashed> &table, int key) {
        std::size_t mask = table.size() - 1;
        std::size_t i = (static_cast<std::uint32_t>(key) * 0x9E3779B1u) & mask;
        while (table[i].key != 0 && table[i].key != key) i = (i + 1) & mask;
        return table[i];
    }

    void grow() {
        std::vector<Hashed> larger(hashed_.empty() ? 1024 : 2 * hashed_.size());
        for (const Hashed &slot : hashed_)
            if (slot.key != 0) find(larger, slot.key) = slot;
        hashed_.swap(larger);
    }

    PyObject *big_;
    Py_ssize_t next_big_ = 0;
    bool arena_ = false;
    Counted small_[262];
    std::vector<Counted> dense_;
    std::vector<Hashed> hashed_;
    std::size_t num_hashed_ = 0;
};

// The formula's clause lists. A list is placed before it is filled, and `objects` is settled
// before `clauses` is dropped on an error, so nothing is lost or freed twice on the way out.
py::list make_clauses(const int *literals, std::size_t size, std::size_t count, PyObject *big, bool check) {
    py::list clauses(static_cast<Py_ssize_t>(count));
    LiteralObjects objects(literals, size, big);
    constexpr std::size_t ahead = 64;
    for (std::size_t i = 0; i < std::min(size, ahead); ++i) objects.prefetch(literals[i]);
    std::size_t start = 0, index = 0;
    for (std::size_t i = 0; i < size; ++i) {
        if (i + ahead < size) objects.prefetch(literals[i + ahead]);
        if (literals[i] != 0) continue;
        if (index == count) core::raise(PyExc_ValueError, "more clauses than counted");
        if (check && i == start) raise_cnf("Clause without literals.");
        PyObject *list = PyList_New(static_cast<Py_ssize_t>(i - start));
        if (list == nullptr) throw py::error_already_set();
        untrack(list);
        PyList_SET_ITEM(clauses.ptr(), static_cast<Py_ssize_t>(index++), list);
        PyObject **items = reinterpret_cast<PyListObject *>(list)->ob_item;
        for (std::size_t k = start; k < i; ++k) items[k - start] = objects.take(literals[k]);
        start = i + 1;
    }
    if (index != count || start != size) core::raise(PyExc_ValueError, "flat clauses do not match their count");
    objects.check_all_taken();
    objects.settle();
    return clauses;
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

// Keeps the cyclic collector from running while a formula's containers are made: they hold
// ints and each other only, so no collection could free any of them, and one triggered every
// few hundred new containers would walk the formula's growing lists for nothing.
class CollectorPause {
public:
    CollectorPause() : was_enabled_(PyGC_Disable()) {}
    ~CollectorPause() {
        if (was_enabled_) PyGC_Enable();
    }
    CollectorPause(const CollectorPause &) = delete;
    CollectorPause &operator=(const CollectorPause &) = delete;

private:
    int was_enabled_;
};

template <typename Body>
PyObject *guarded(Body body) {
    CollectorPause pause;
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
        py::list clauses = make_clauses(literals, size, count, big, true);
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
        py::list hard_clauses = hard == nullptr ? py::list() : make_clauses(hard, hard_size, hard_count, hard_big, true);
        std::size_t soft_count = static_cast<std::size_t>(PyList_GET_SIZE(weights));
        py::list soft_clauses = make_clauses(soft, soft_size, soft_count, soft_big, true);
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
    return make_clauses(literals, size, count, big, false);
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
