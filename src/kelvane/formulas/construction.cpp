// The construction entry point of the formula model (see construction.hpp): formulas made
// from flat literal arrays in one call, with the model's own literal sharing and sums.
#define KELVANE_FORMULAS_INTERNAL
#include "kelvane/formulas/construction.hpp"

#include "kelvane/core/errors.hpp"
#include "kelvane/formulas/native.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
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

// The int objects that the clauses of one formula take. CPython's small ints are shared by
// every formula; any other value gets one object per formula while sharing pays: found in a
// dense table of the smallest values (as many as a bound that the literal count sets) or else
// in a hash table of the values met. Where values barely repeat (random literals over millions
// of variables), an entry costs more than the objects it saves, and past a few MB the shared
// objects' cache misses cost more time than fresh ones (see most_dense): the hash table is then
// dropped, and the values that the dense table does not cover get an object per literal. Either
// way the memory grows with what the file holds, never with the range of its values. The
// references that lists take are counted in the tables and handed to the objects at once
// (settle), so building writes to a compact table instead of to one object per literal.
class LiteralObjects {
public:
    LiteralObjects() {
        for (int value = -5; value <= 256; ++value) small_[value + 5].object = shared_literal(value);
    }
    ~LiteralObjects() {
        settle();
        for (Counted &entry : dense_) release(entry);
        for (Hashed &slot : hashed_) Py_XDECREF(slot.object);
    }
    LiteralObjects(const LiteralObjects &) = delete;
    LiteralObjects &operator=(const LiteralObjects &) = delete;

    // Before `literals` literals up to `largest` come (`expected`: how many the formula will
    // have at most, if known): the dense table grows to cover them, or the smallest values
    // (those that formulas use most), holding no more entries than an eighth of the literals,
    // plus 1024 (2 bytes a literal: the lists take 8). Values it newly covers move there from
    // the hash table.
    void expect(long long largest, std::size_t literals, std::size_t expected = 0) {
        literals_ += literals;
        std::size_t bound = std::min(std::max(literals_, expected) / 8 + 1024, most_dense);
        std::size_t needed = largest < 0 ? 0 : 2 * static_cast<std::size_t>(std::min<long long>(largest, INT_MAX)) + 2;
        // The smallest values alone: by the literals met, as `expected` may be a loose bound.
        if (needed > bound) bound = std::min(literals_ / 8 + 1024, most_dense);
        std::size_t wanted = std::min(needed, bound);
        // Short of the whole range, the budget raises the table by doublings, not every piece.
        if (wanted <= dense_.size() || (wanted < needed && wanted < 2 * dense_.size())) return;
        dense_.resize(std::max(wanted, std::min(2 * dense_.size(), bound)));
        if (num_hashed_ == 0) return;
        std::vector<Hashed> kept(hashed_.size());
        num_hashed_ = 0;
        for (Hashed &slot : hashed_) {
            if (slot.key == 0) continue;
            if (Counted *entry = dense_entry(slot.key)) {
                entry->object = slot.object;
                entry->uses = slot.uses;
            } else {
                find(kept, slot.key) = slot;
                ++num_hashed_;
            }
        }
        hashed_.swap(kept);
    }

    // The big literals that the next marks take, in turn (NULL: none).
    void use_big(PyObject *big) {
        if (big != nullptr && !PyList_Check(big)) core::raise(PyExc_TypeError, "big literals must be a list");
        big_ = big;
        next_big_ = 0;
    }
    void check_all_big_taken() const {
        if (big_ != nullptr && next_big_ != PyList_GET_SIZE(big_))
            core::raise(PyExc_ValueError, "more big literals than marked");
    }

    // The object of `lit` for a list, with a reference that stands once settle() has run.
    PyObject *take(int lit) {
        if (lit >= -5 && lit <= 256) {
            Counted &small = small_[lit + 5];
            ++small.uses;
            return small.object;
        }
        if (lit == big_literal_mark) return next_big();
        if (Counted *entry = dense_entry(lit)) {
            if (entry->object == nullptr) entry->object = new_int(lit);
            ++entry->uses;
            return entry->object;
        }
        return hashed(lit);
    }

    // Asks the cache for the table entry of `lit` ahead of its take(): entries are read in
    // the random order of the literals.
    void prefetch(int lit) const {
        std::size_t index;
        if (dense_index(lit, index)) {
            __builtin_prefetch(&dense_[index], 1);
        } else if (!hashed_.empty()) {
            __builtin_prefetch(&hashed_[slot_of(lit, hashed_.size() - 1)], 1);
        }
    }

    // Gives the counted references to their objects.
    void settle() {
        for (Counted &small : small_) give_uses(small);
        for (Counted &entry : dense_) give_uses(entry);
        for (Hashed &slot : hashed_) {
            if (slot.uses != 0) Py_SET_REFCNT(slot.object, Py_REFCNT(slot.object) + slot.uses);
            slot.uses = 0;
        }
    }

private:
    struct Counted {
        PyObject *object = nullptr;
        Py_ssize_t uses = 0;
    };
    // 16 bytes: the table costs about as much as the objects it shares, not more.
    struct Hashed {
        int key = 0;             // 0: free (no literal is 0)
        std::uint32_t uses = 0;  // the lists' references, not yet given to the object
        PyObject *object = nullptr;
    };
    // The hash table is judged once it holds this many values; below, it costs little.
    static constexpr std::size_t judged_from = 1 << 15;
    // Values drawn from a range far wider than the table show it early: at this many values
    // they have hardly come back (fewer than 1.05 takes each), and would not reach
    // worth_sharing by judged_from; a small file of such values then pays no table.
    static constexpr std::size_t first_judged_from = 1 << 12;
    // Shared objects are read at random, by the building and by every pass of the collector over
    // the lists: past a few MB of them and their tables (beyond the caches) the misses cost more
    // time than fresh objects, made and walked in order, at most a third more memory than
    // sharing (an int and a list slot per literal). Hence the dense table covers the values
    // below 2^16 at most, and the hash table stops at 2^16 values.
    static constexpr std::size_t most_dense = std::size_t(1) << 17;
    static constexpr std::size_t most_hashed = std::size_t(1) << 16;
    // Uses per value below which an entry (16 to 32 bytes beside a 32-byte object that the
    // uses share) costs more than an object per use.
    static constexpr std::size_t worth_sharing = 3;

    static PyObject *new_int(int lit) {
        PyObject *made = PyLong_FromLong(lit);
        if (made == nullptr) throw py::error_already_set();
        return made;
    }
    static void give_uses(Counted &entry) {
        if (entry.uses != 0) Py_SET_REFCNT(entry.object, Py_REFCNT(entry.object) + entry.uses);
        entry.uses = 0;
    }
    static void release(Counted &entry) {
        Py_XDECREF(entry.object);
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

    bool dense_index(int lit, std::size_t &index) const {
        long long magnitude = lit < 0 ? -static_cast<long long>(lit) : lit;
        index = 2 * static_cast<std::size_t>(magnitude) + (lit < 0);
        return index < dense_.size();
    }
    Counted *dense_entry(int lit) {
        std::size_t index;
        return dense_index(lit, index) ? &dense_[index] : nullptr;
    }

    PyObject *hashed(int lit) {
        if (!sharing_) return new_int(lit);
        ++hashed_takes_;
        if (!hashed_.empty()) {
            Hashed &slot = find(hashed_, lit);
            if (slot.key == lit) {
                if (++slot.uses == UINT32_MAX) {
                    Py_SET_REFCNT(slot.object, Py_REFCNT(slot.object) + slot.uses);
                    slot.uses = 0;
                }
                return slot.object;
            }
        }
        if (2 * (num_hashed_ + 1) > hashed_.size()) {
            if (num_hashed_ >= most_hashed || (num_hashed_ >= judged_from && hashed_takes_ < worth_sharing * num_hashed_) ||
                (num_hashed_ >= first_judged_from && 20 * hashed_takes_ < 21 * num_hashed_)) {
                stop_sharing();
                return new_int(lit);
            }
            grow_hash();
        }
        Hashed &slot = find(hashed_, lit);
        slot.object = new_int(lit);  // the table's own reference, as in the dense table
        slot.key = lit;
        slot.uses = 1;
        ++num_hashed_;
        return slot.object;
    }

    // The objects keep what the lists took and lose the table's reference; the table goes,
    // so the literals that follow cost no look-up.
    void stop_sharing() {
        for (Hashed &slot : hashed_) {
            if (slot.key == 0) continue;
            Py_SET_REFCNT(slot.object, Py_REFCNT(slot.object) + slot.uses);
            Py_DECREF(slot.object);
        }
        std::vector<Hashed>().swap(hashed_);
        num_hashed_ = 0;
        sharing_ = false;
    }

    static std::size_t slot_of(int key, std::size_t mask) {
        return (static_cast<std::uint32_t>(key) * 0x9E3779B1u) & mask;
    }
    static Hashed &find(std::vector<Hashed> &table, int key) {
        std::size_t mask = table.size() - 1;
        std::size_t i = slot_of(key, mask);
        while (table[i].key != 0 && table[i].key != key) i = (i + 1) & mask;
        return table[i];
    }

    void grow_hash() {
        std::vector<Hashed> larger(hashed_.empty() ? 1024 : 2 * hashed_.size());
        for (const Hashed &slot : hashed_)
            if (slot.key != 0) find(larger, slot.key) = slot;
        hashed_.swap(larger);
    }

    PyObject *big_ = nullptr;
    Py_ssize_t next_big_ = 0;
    std::size_t literals_ = 0;
    Counted small_[262];
    std::vector<Counted> dense_;
    std::vector<Hashed> hashed_;
    std::size_t num_hashed_ = 0;
    std::size_t hashed_takes_ = 0;  // literals that went past the dense table
    bool sharing_ = true;
};

// The clause lists of one formula, made piece by piece from flat clauses. The lists reach no
// Python code before they are handed over. Each clause list is tracked by the collector, as
// Python's own (a user may put it in a cycle); the outer one, whose unfilled slots are NULL, is
// kept from the collector until then, and the references of the literal objects are settled then, or before the lists are
// dropped on an error (members are destroyed in reverse order). Every list is placed before
// it is filled, so nothing is lost or freed twice on the way out.
class ClauseBuilder {
public:
    ClauseBuilder(std::size_t expected_count, long long largest, std::size_t expected_literals, bool check)
        : clauses_(py::reinterpret_steal<py::list>(PyList_New(0))), check_(check) {
        if (!clauses_) throw py::error_already_set();
        PyObject_GC_UnTrack(clauses_.ptr());
        reserve(static_cast<Py_ssize_t>(expected_count));
        objects_.expect(largest, 0, expected_literals);
        expected_literals_ = expected_literals;
    }

    void add(const int *literals, std::size_t size, std::size_t count, PyObject *big) {
        objects_.use_big(big);
        long long piece_largest = largest_variable(literals, size);
        if (piece_largest > largest_) largest_ = piece_largest;
        objects_.expect(piece_largest, size, expected_literals_);
        if (filled_ + static_cast<Py_ssize_t>(count) > PyList_GET_SIZE(clauses_.ptr()))
            reserve(filled_ + static_cast<Py_ssize_t>(count));
        constexpr std::size_t ahead = 64;
        for (std::size_t i = 0; i < std::min(size, ahead); ++i) objects_.prefetch(literals[i]);
        PyObject **slots = reinterpret_cast<PyListObject *>(clauses_.ptr())->ob_item;
        Py_ssize_t end = filled_ + static_cast<Py_ssize_t>(count);
        std::size_t start = 0;
        for (std::size_t i = 0; i < size; ++i) {
            if (i + ahead < size) objects_.prefetch(literals[i + ahead]);
            if (literals[i] != 0) continue;
            if (filled_ == end) core::raise(PyExc_ValueError, "more clauses than counted");
            if (check_ && i == start) raise_cnf("Clause without literals.");
            PyObject *list = PyList_New(static_cast<Py_ssize_t>(i - start));
            if (list == nullptr) throw py::error_already_set();
            slots[filled_++] = list;
            PyObject **items = reinterpret_cast<PyListObject *>(list)->ob_item;
            for (std::size_t k = start; k < i; ++k) items[k - start] = objects_.take(literals[k]);
            start = i + 1;
        }
        if (filled_ != end || start != size) core::raise(PyExc_ValueError, "flat clauses do not match their count");
        objects_.check_all_big_taken();
        if (big != nullptr) {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(big); ++i) {
                py::object var = py::reinterpret_steal<py::object>(PyNumber_Absolute(PyList_GET_ITEM(big, i)));
                if (!var) throw py::error_already_set();
                big_largest_ = big_largest_ ? larger(big_largest_, var) : var;
            }
        }
    }

    // The clause lists, for the formula; the builder is empty afterwards.
    py::list take_clauses() {
        objects_.settle();
        auto *list = reinterpret_cast<PyListObject *>(clauses_.ptr());
        Py_SET_SIZE(list, filled_);
        if (list->allocated > filled_ + filled_ / 8 + 16) {
            // A count given too high: the unused slots go back.
            auto *items = static_cast<PyObject **>(PyMem_Realloc(list->ob_item, std::max<std::size_t>(filled_, 1) * sizeof(PyObject *)));
            if (items != nullptr) {
                list->ob_item = items;
                list->allocated = std::max<Py_ssize_t>(filled_, 1);
            }
        }
        PyObject_GC_Track(list);
        filled_ = 0;
        py::list out = std::move(clauses_);
        return out;
    }

    // The largest variable of the clauses, an int.
    py::object largest() const {
        py::object small = int_object(largest_);
        return big_largest_ ? larger(small, big_largest_) : small;
    }

    Py_ssize_t size() const { return filled_; }
    PyObject *clause(Py_ssize_t i) const { return PyList_GET_ITEM(clauses_.ptr(), i); }
    void set_clause(Py_ssize_t i, PyObject *item) { reinterpret_cast<PyListObject *>(clauses_.ptr())->ob_item[i] = item; }

private:
    // At least `needed` slots, the new ones NULL until filled.
    void reserve(Py_ssize_t needed) {
        auto *list = reinterpret_cast<PyListObject *>(clauses_.ptr());
        Py_ssize_t size = Py_SIZE(list);
        if (needed <= size) return;
        Py_ssize_t grown = size == 0 ? needed : std::max(needed, size + size / 2);
        auto *items = static_cast<PyObject **>(PyMem_Realloc(list->ob_item, static_cast<std::size_t>(grown) * sizeof(PyObject *)));
        if (items == nullptr) throw std::bad_alloc();
        std::fill(items + size, items + grown, nullptr);
        list->ob_item = items;
        list->allocated = grown;
        Py_SET_SIZE(list, grown);
    }

    static py::object larger(py::object a, py::object b) {
        int greater = PyObject_RichCompareBool(b.ptr(), a.ptr(), Py_GT);
        if (greater < 0) throw py::error_already_set();
        return greater ? b : a;
    }

    py::list clauses_;
    Py_ssize_t filled_ = 0;
    bool check_;
    std::size_t expected_literals_;
    long long largest_ = 0;
    py::object big_largest_;
    LiteralObjects objects_;
};

py::list make_clauses(const int *literals, std::size_t size, std::size_t count, PyObject *big, bool check) {
    ClauseBuilder builder(count, 0, size, check);
    builder.add(literals, size, count, big);
    return builder.take_clauses();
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
        if (PyList_GET_SIZE(comments) == 0) return formula;
        // An interned name: a fresh one would stay in the type's attribute cache, among the
        // formula's objects, and keep their memory from going back when the formula goes.
        py::object append = formula.attr(names().add_comment);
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

// The soft clauses of `soft` become (weight, clause) pairs, the i-th taking the i-th weight.
void pair_soft_clauses(ClauseBuilder &soft, PyObject *weights, NumberSum &sum) {
    if (!PyList_Check(weights)) core::raise(PyExc_TypeError, "weights must be a list");
    if (PyList_GET_SIZE(weights) != soft.size()) core::raise(PyExc_ValueError, "flat clauses do not match their count");
    py::object zero = int_object(0);
    for (Py_ssize_t i = 0; i < soft.size(); ++i) {
        py::object weight = exact_weight(PyList_GET_ITEM(weights, i));
        PyObject *w = weight.ptr();
        int positive;
        if (PyLong_CheckExact(w)) {
            positive = Py_SIZE(w) > 0;  // the sign of an int is that of its size
        } else if (PyFloat_CheckExact(w)) {
            positive = PyFloat_AS_DOUBLE(w) > 0;
        } else {
            positive = PyObject_RichCompareBool(w, zero.ptr(), Py_GT);
            if (positive < 0) throw py::error_already_set();
        }
        if (!positive) core::raise(registry().wcnf_exception, "Unexpected negative weight while adding clauses");
        sum.add(weight);
        PyObject *pair = PyTuple_New(2);
        if (pair == nullptr) throw py::error_already_set();
        PyTuple_SET_ITEM(pair, 0, weight.release().ptr());
        PyTuple_SET_ITEM(pair, 1, soft.clause(i));  // the list's reference moves into the pair
        soft.set_clause(i, pair);
    }
}

PyObject *cnf_of(ClauseBuilder &clauses, PyObject *num_vars, PyObject *comments) {
    return guarded([&] {
        formula_class("kelvane.formulas.cnf", registry().cnf);
        py::object vars = larger(int_argument(num_vars), clauses.largest());
        py::object cnf = new_formula(registry().cnf, vars, comments);
        set_field(cnf, names().clauses, clauses.take_clauses());
        return cnf;
    });
}

PyObject *wcnf_of(ClauseBuilder *hard, ClauseBuilder &soft, PyObject *weights, PyObject *num_vars,
                  PyObject *comments) {
    return guarded([&] {
        formula_class("kelvane.formulas.wcnf", registry().wcnf);
        NumberSum sum;
        pair_soft_clauses(soft, weights, sum);
        py::object vars = larger(int_argument(num_vars), soft.largest());
        if (hard != nullptr) vars = larger(vars, hard->largest());
        py::object wcnf = new_formula(registry().wcnf, vars, comments);
        set_field(wcnf, names().hard_clauses, hard != nullptr ? hard->take_clauses() : py::list());
        set_field(wcnf, names().soft_clauses, soft.take_clauses());
        store_soft_sum(wcnf, sum);
        return wcnf;
    });
}

// A builder holding one piece of flat clauses, or null with a Python exception set.
std::unique_ptr<ClauseBuilder> one_piece(const int *literals, std::size_t size, std::size_t count, PyObject *big) {
    std::unique_ptr<ClauseBuilder> builder;
    PyObject *ok = guarded([&] {
        builder = std::make_unique<ClauseBuilder>(count, 0, size, true);
        builder->add(literals, size, count, big);
        return py::reinterpret_borrow<py::object>(Py_None);
    });
    if (ok == nullptr) return nullptr;
    Py_DECREF(ok);
    return builder;
}

PyObject *new_cnf_big(const int *literals, std::size_t size, std::size_t count, PyObject *big, PyObject *num_vars,
                      PyObject *comments) {
    std::unique_ptr<ClauseBuilder> clauses = one_piece(literals, size, count, big);
    return clauses ? cnf_of(*clauses, num_vars, comments) : nullptr;
}

PyObject *new_wcnf_big(const int *hard, std::size_t hard_size, std::size_t hard_count, PyObject *hard_big,
                       const int *soft, std::size_t soft_size, PyObject *soft_big, PyObject *weights,
                       PyObject *num_vars, PyObject *comments) {
    std::unique_ptr<ClauseBuilder> hard_clauses;
    if (hard != nullptr && !(hard_clauses = one_piece(hard, hard_size, hard_count, hard_big))) return nullptr;
    if (!PyList_Check(weights)) {
        PyErr_SetString(PyExc_TypeError, "weights must be a list");
        return nullptr;
    }
    std::unique_ptr<ClauseBuilder> soft_clauses =
        one_piece(soft, soft_size, static_cast<std::size_t>(PyList_GET_SIZE(weights)), soft_big);
    return soft_clauses ? wcnf_of(hard_clauses.get(), *soft_clauses, weights, num_vars, comments) : nullptr;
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

// ----- Version 3: clauses in pieces -----

void *new_builder(std::size_t expected_count, long long largest, std::size_t expected_literals) {
    ClauseBuilder *builder = nullptr;
    PyObject *ok = guarded([&] {
        builder = new ClauseBuilder(expected_count, largest, expected_literals, true);
        return py::reinterpret_borrow<py::object>(Py_None);
    });
    if (ok == nullptr) return nullptr;
    Py_DECREF(ok);
    return builder;
}

int add_to_builder(void *builder, const int *literals, std::size_t size, std::size_t count, PyObject *big) {
    PyObject *ok = guarded([&] {
        static_cast<ClauseBuilder *>(builder)->add(literals, size, count, big);
        return py::reinterpret_borrow<py::object>(Py_None);
    });
    if (ok == nullptr) return -1;
    Py_DECREF(ok);
    return 0;
}

void free_builder(void *builder) {
    if (builder == nullptr) return;
    // Freeing lists may run no Python code, but it must not clear an exception being raised.
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    delete static_cast<ClauseBuilder *>(builder);
    PyErr_Restore(type, value, traceback);
}

PyObject *cnf_from_builder(void *builder, PyObject *num_vars, PyObject *comments) {
    std::unique_ptr<ClauseBuilder> clauses(static_cast<ClauseBuilder *>(builder));
    return cnf_of(*clauses, num_vars, comments);
}

PyObject *wcnf_from_builders(void *hard, void *soft, PyObject *weights, PyObject *num_vars, PyObject *comments) {
    std::unique_ptr<ClauseBuilder> hard_clauses(static_cast<ClauseBuilder *>(hard));
    std::unique_ptr<ClauseBuilder> soft_clauses(static_cast<ClauseBuilder *>(soft));
    return wcnf_of(hard_clauses.get(), *soft_clauses, weights, num_vars, comments);
}

}  // namespace

const KelvaneFormulaConstruction &construction() {
    static const KelvaneFormulaConstruction table{3,           new_cnf,        new_wcnf,         new_cnf_big,
                                                   new_wcnf_big, new_builder,    add_to_builder,   free_builder,
                                                   cnf_from_builder, wcnf_from_builders};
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
