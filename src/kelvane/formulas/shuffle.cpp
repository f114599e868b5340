// Shuffling of formulas: renumbering, polarity flips, literal and clause orders. All
// arguments are checked before anything changes; the random draws are made on Python's
// random objects, always in the same order, so that a seeded shuffle is reproducible.
// The variable manager is never touched: it may be shared by other formulas, so its
// names keep the numbering from before the shuffle.
#include "kelvane/core/errors.hpp"
#include "kelvane/formulas/native.hpp"
#include "kelvane/core/values.hpp"

#include "kelvane/core/memory_room.hpp"

#include <cstdio>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace kelvane::formulas {

namespace {

// Tells an explicit order from a mere request to shuffle. Only a list or a tuple counts as
// explicit; another true value, such as True or a range, asks for a random draw.
bool is_sequence_argument(py::handle value) { return PyList_Check(value.ptr()) || PyTuple_Check(value.ptr()); }

using core::truth;

// Compares as Python objects, so an integer too large for a C type is still recognised as
// negative.
bool less_than_zero(py::handle value) {
    py::object zero = int_object(0);
    int result = PyObject_RichCompareBool(value.ptr(), zero.ptr(), Py_LT);
    if (result < 0) throw py::error_already_set();
    return result != 0;
}

[[noreturn]] void value_error(const std::string &text) { core::raise(PyExc_ValueError, text); }

// Gives the largest variable as a C integer, accepting objects that implement __index__. A value
// that does not fit is refused with an OverflowError, and a negative one counts as a formula
// without variables.
long long formula_size(py::handle self) {
    py::object max_var = self.attr(names().max_var)();
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(max_var.ptr()));
    if (!index) throw py::error_already_set();
    long long n;
    if (!small_int(index.ptr(), n)) core::raise(PyExc_OverflowError, "Too many variables to shuffle");
    return n < 0 ? 0 : n;
}

// A random renumbering of 1..n is drawn on a list of n ints, as random.shuffle needs one; a
// formula whose largest variable needs more memory than there is is refused at once.
void check_renumbering_fits(long long n) {
    constexpr long long bytes_per_variable = 64;  // the list's slot and int, the values, a sign
    long long room = core::memory_room();
    // A negative room means there is no figure to compare with, so the check is skipped. Dividing
    // the room instead of multiplying n keeps the comparison from overflowing. With a room of 640
    // bytes the limit is 10 variables, and 11 would be refused.
    if (room < 0 || n <= room / bytes_per_variable) return;
    auto gib = [](long long bytes) {
        char text[32];
        std::snprintf(text, sizeof text, "%.1f GiB", static_cast<double>(bytes) / (1LL << 30));
        return std::string(text);
    };
    core::raise(PyExc_MemoryError, "Cannot shuffle the variables 1.." + std::to_string(n) + " of the formula: renumbering "
                                   "up to its largest variable " + std::to_string(n) + " takes about " +
                                   gib(n * bytes_per_variable) + ", more than the " + gib(room) +
                                   " of memory this process can still get");
}

// The checked variable plan: renumbering values and polarities, before anything is drawn.
struct VarsPlan {
    // The number of variables, which is also the length of values and polarities when those are
    // filled.
    long long n = 0;
    bool given = false;                 // vars is a list or tuple
    // Entry i is the new number of variable i + 1, and the entries are a permutation of 1..n. Left
    // empty when the renumbering is to be drawn.
    std::vector<long long> values;      // given renumbering
    // Whether signs stay as they are, are drawn per variable, or come from polarities.
    enum { keep, random, listed } polarity_mode = keep;
    std::vector<int> polarities;        // listed polarities
};

// Turns the two Python arguments into a plan without drawing or changing anything. Lengths are
// compared first, then the entries. The signs belong in polarity, so a negative number in the
// variable list is an error.
VarsPlan check_vars(long long n, py::handle mapping_list, py::handle polarity) {
    VarsPlan plan;
    plan.n = n;
    plan.given = is_sequence_argument(mapping_list);
    std::string length_message = "Expected list mapping variables and polarities to have length " + std::to_string(n);
    if (plan.given && PySequence_Size(mapping_list.ptr()) != n) value_error(length_message);
    if (is_sequence_argument(polarity) && PySequence_Size(polarity.ptr()) != n) value_error(length_message);
    // Needed only for a drawn renumbering; a given list already exists at its full length.
    if (!plan.given) check_renumbering_fits(n);
    if (plan.given) {
        py::object items = snapshot(mapping_list);
        // The loops below index the snapshot up to n without bounds checks, so the length has to
        // hold for the snapshot itself and not just for the argument it was taken from.
        if (PyTuple_GET_SIZE(items.ptr()) != n) value_error(length_message);
        // A separate pass over the whole list, so that a negative entry gets the hint about
        // polarity even when another entry is wrong as well. For n = 3 and [9, -1, 2] the message
        // is about the sign, not about the 9.
        for (Py_ssize_t i = 0; i < n; ++i)
            if (less_than_zero(PySequence_Fast_GET_ITEM(items.ptr(), i)))
                value_error("Expected polarities to be described by the polarity parameter.\n"
                            "Variables in the vars list should all be positive");
        // One slot more than n, so that the values 1..n can be used as indexes directly.
        std::vector<bool> seen(static_cast<std::size_t>(n) + 1, false);
        plan.values.reserve(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *entry = PySequence_Fast_GET_ITEM(items.ptr(), i);
            long long v;
            std::string prefix = "Expected the vars list to be a permutation of 1.." + std::to_string(n) + ", found ";
            // Having n entries, each within 1..n and none repeated, proves a permutation. For n =
            // 3, [2, 2, 1] fails at the second 2.
            if (!small_int(entry, v) || v < 1 || v > n) value_error(prefix + printed_refused(entry));
            if (seen[static_cast<std::size_t>(v)]) value_error(prefix + printed(entry) + " twice");
            seen[static_cast<std::size_t>(v)] = true;
            plan.values.push_back(v);
        }
    }
    // Must come before the truth test, because True is true as well and would then be indexed like
    // a list. A false value, such as None or False, reaches neither branch and leaves the signs
    // alone.
    if (polarity.ptr() == Py_True) {
        plan.polarity_mode = VarsPlan::random;
    } else if (truth(polarity)) {
        plan.polarity_mode = VarsPlan::listed;
        plan.polarities.reserve(static_cast<std::size_t>(n));
        py::object minus_one = int_object(-1), one = int_object(1);
        for (long long i = 0; i < n; ++i) {
            // Read through Python indexing because a polarity that is neither list nor tuple also
            // gets here. Its length has not been compared with n, so a missing position shows up
            // as an error from this lookup.
            py::object entry = polarity[int_object(i)];
            int is_minus = PyObject_RichCompareBool(entry.ptr(), minus_one.ptr(), Py_EQ);
            int is_one = is_minus == 1 ? 0 : PyObject_RichCompareBool(entry.ptr(), one.ptr(), Py_EQ);
            if (is_minus < 0 || is_one < 0) throw py::error_already_set();
            if (!is_minus && !is_one) value_error("Expected polarities to be -1 or 1, found " + printed(entry));
            plan.polarities.push_back(is_minus ? -1 : 1);
        }
    }
    return plan;
}

// The clause lists (the clause objects themselves) of a formula field.
std::vector<py::object> clause_lists(py::handle list, bool soft) {
    std::vector<py::object> result;
    py::object items = snapshot(list);
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.ptr()); ++i) {
        py::object clause = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(items.ptr(), i));
        // Entries of a soft list are pairs, with the clause in second place.
        if (soft) clause = core::unpack_exactly(clause, 2)[1];
        // Later steps use the unchecked list macros and write into the clause, so a tuple or
        // another sequence cannot be accepted.
        if (!PyList_Check(clause.ptr()))
            core::raise(PyExc_TypeError, "Expected each clause to be a list of literals, found " +
                                             text_of(py::type::of(clause)));
        result.push_back(clause);
    }
    return result;
}

// Accepts the literals whose absolute value lies in 1..n. For n = 4, -4 passes while 0 and 5 are
// refused. The clauses must already be known to be lists, as clause_lists ensures.
void check_clause_range(const std::vector<py::object> &clauses, long long n) {
    for (const py::object &clause : clauses) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(clause.ptr()); ++i) {
            PyObject *lit = PyList_GET_ITEM(clause.ptr(), i);
            long long v;
            if (!small_int(lit, v) || v == 0 || v > n || -v > n)
                value_error("Clause literal " + printed_refused(lit) + " is not a literal of the variables 1.." +
                            std::to_string(n) + " of the formula");
        }
    }
}

// A checked clause order: the old index for each new position.
std::vector<Py_ssize_t> check_clause_order(py::handle order, Py_ssize_t count) {
    if (PySequence_Size(order.ptr()) != count)
        value_error("Expected list mapping clauses to index of size " + std::to_string(count));
    // The entries are converted below by calls that can run Python code, so they are read from a
    // snapshot whose length is compared again.
    py::object items = snapshot(order);
    if (PyTuple_GET_SIZE(items.ptr()) != count)
        value_error("Expected list mapping clauses to index of size " + std::to_string(count));
    std::vector<Py_ssize_t> result;
    std::vector<bool> seen(static_cast<std::size_t>(count), false);
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject *entry = PySequence_Fast_GET_ITEM(items.ptr(), i);
        // Accepts integer-like objects through __index__; a float raises a TypeError here instead
        // of being rounded.
        py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(entry));
        if (!index) throw py::error_already_set();
        long long k;
        // Positions count from 0, unlike variables, which count from 1. For three clauses, [2, 0,
        // 1] is valid and puts the last clause first.
        if (!small_int(index.ptr(), k) || k < 0 || k >= count) value_error("Unexpected shuffle index clause: " + printed(entry));
        if (seen[static_cast<std::size_t>(k)])
            value_error("Expected list mapping clauses to be a permutation of 0.." + std::to_string(count - 1) +
                        ", found " + printed(entry) + " twice");
        seen[static_cast<std::size_t>(k)] = true;
        result.push_back(static_cast<Py_ssize_t>(k));
    }
    return result;
}

// Builds a new list that holds the same clause objects in the given order; neither the old list
// nor the clauses change. PySequence_GetItem returns a new reference and PyList_SET_ITEM takes it
// over, so no further reference counting is needed.
py::object reorder(py::handle clauses, const std::vector<Py_ssize_t> &order) {
    py::object result = py::reinterpret_steal<py::object>(PyList_New(static_cast<Py_ssize_t>(order.size())));
    if (!result) throw py::error_already_set();
    for (std::size_t i = 0; i < order.size(); ++i) {
        PyObject *item = PySequence_GetItem(clauses.ptr(), order[i]);
        if (item == nullptr) throw py::error_already_set();
        PyList_SET_ITEM(result.ptr(), static_cast<Py_ssize_t>(i), item);
    }
    return result;
}

// The renumbering after the draws, as signed values; writes signs back into a given list.
std::vector<long long> build_renumbering(const VarsPlan &plan, py::handle mapping_list, py::handle rnd,
                                         py::object &renumbering_list) {
    std::vector<long long> values;
    if (plan.given) {
        values = plan.values;
        // A list passed by the caller is used itself, so the flips below show up in it. A tuple
        // cannot be written to and is first turned into a new list.
        renumbering_list = PyList_Check(mapping_list.ptr())
                               ? py::reinterpret_borrow<py::object>(mapping_list)
                               : py::reinterpret_steal<py::object>(PySequence_List(mapping_list.ptr()));
        if (!renumbering_list) throw py::error_already_set();
    } else {
        renumbering_list = py::reinterpret_steal<py::object>(PyList_New(static_cast<Py_ssize_t>(plan.n)));
        if (!renumbering_list) throw py::error_already_set();
        for (long long i = 0; i < plan.n; ++i)
            PyList_SET_ITEM(renumbering_list.ptr(), static_cast<Py_ssize_t>(i), int_object(i + 1).release().ptr());
        // The shuffle works in place on the Python list, and the C++ values are read back from it
        // afterwards. The source may be an arbitrary Python object, hence the check that the
        // entries are still integers.
        rnd.attr(names().shuffle)(renumbering_list);
        values.resize(static_cast<std::size_t>(plan.n));
        for (long long i = 0; i < plan.n; ++i)
            if (!small_int(PyList_GET_ITEM(renumbering_list.ptr(), static_cast<Py_ssize_t>(i)), values[static_cast<std::size_t>(i)]))
                core::raise(PyExc_TypeError, "The random source's shuffle changed the variables");
    }
    // Negates one entry in both places, so that the C++ values and the Python list stay equal.
    // PyList_SetItem checks the index and takes over the new reference even when it fails.
    auto flip = [&](long long i) {
        values[static_cast<std::size_t>(i)] = -values[static_cast<std::size_t>(i)];
        py::object flipped = int_object(values[static_cast<std::size_t>(i)]);
        if (PyList_SetItem(renumbering_list.ptr(), static_cast<Py_ssize_t>(i), flipped.release().ptr()) < 0)
            throw py::error_already_set();
    };
    if (plan.polarity_mode == VarsPlan::random) {
        py::object choice = rnd.attr(names().choice);
        py::list signs;
        signs.append(int_object(-1));
        signs.append(int_object(1));
        // Makes one draw per variable, in the order of the variables and after the shuffle above.
        // Leaving out or moving a draw would change the results that follow for the same seed.
        for (long long i = 0; i < plan.n; ++i) {
            py::object sign = choice(signs);
            long long s;
            if (!small_int(sign.ptr(), s)) core::raise(PyExc_TypeError, "The random source's choice gave no sign");
            if (s == -1) flip(i);
        }
    } else if (plan.polarity_mode == VarsPlan::listed) {
        for (long long i = 0; i < plan.n; ++i)
            if (plan.polarities[static_cast<std::size_t>(i)] == -1) flip(i);
    }
    // For the renumbering [2, 3, 1] with the polarities [1, -1, 1] this is [2, -3, 1]: variable 2
    // becomes 3 with its sign reversed.
    return values;
}

// Literal objects for the new values, made once each; memory for the literals that occur.
class LiteralCache {
public:
    // Returns a borrowed reference, which the caller must increment before storing it. The shared
    // literal objects are tried first, so the map holds only values outside them, and a value that
    // occurs again reuses its object.
    PyObject *get(long long lit) {
        if (PyObject *shared = shared_literal(lit)) return shared;
        py::object &slot = made_[lit];
        if (!slot) slot = int_object(lit);
        return slot.ptr();
    }

private:
    std::unordered_map<long long, py::object> made_;
};

// Rewrites a clause in place, with the sign of the literal and that of the new value multiplied.
// With the values [2, -3, 1], the clause [1, -2] becomes [2, 3], since negating -3 gives 3.
void renumber(const py::object &clause, const std::vector<long long> &values, LiteralCache &cache) {
    const long long n = static_cast<long long>(values.size());
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(clause.ptr()); ++i) {
        long long lit;
        // The literals were checked before the draws, but the random source can run Python code in
        // between. An entry that no longer qualifies is left as it is, which keeps the index below
        // within values.
        if (!small_int(PyList_GET_ITEM(clause.ptr(), i), lit) || lit == 0 || lit > n || -lit > n) continue;
        long long target = values[static_cast<std::size_t>((lit < 0 ? -lit : lit) - 1)];
        PyObject *replacement = cache.get(lit < 0 ? -target : target);
        // PyList_SET_ITEM takes over a reference while the cache keeps its own, so one more is
        // needed.
        Py_INCREF(replacement);
        PyObject *old = PyList_GET_ITEM(clause.ptr(), i);
        PyList_SET_ITEM(clause.ptr(), i, replacement);
        // Released only once the slot holds the replacement, so the list does not point to a freed
        // object at this moment.
        Py_DECREF(old);
    }
}

}  // namespace

// Without a seed the random module itself serves as the source, so its global state is used and
// advanced. With a seed a separate Random is created, which leaves that state alone. Both offer
// the shuffle and choice used here.
py::object gen_rnd(py::handle seed) {
    py::module_ random = py::module_::import("random");
    if (seed.is_none()) return std::move(random);
    return random.attr("Random")(seed);
}

// Works in two phases: plans for the variables, literals and clause orders are checked and stored
// first, then the formula is changed. In the second phase the draws come in the order renumbering,
// signs, literal orders clause by clause, clause orders.
void shuffle_formula(py::handle self, py::handle vars, py::handle polarity, py::handle literals, py::handle seed,
                     const std::vector<ClauseListOrder> &lists) {
    // Creating the source draws nothing from it, so it may come before the checks.
    py::object rnd = gen_rnd(seed);
    // Every check first: nothing changes when one fails.
    bool shuffle_vars = truth(vars);
    VarsPlan plan;
    std::vector<std::vector<py::object>> clauses_of(lists.size());
    bool shuffle_literals = false;
    if (shuffle_vars) {
        plan = check_vars(formula_size(self), vars, polarity);
        for (std::size_t k = 0; k < lists.size(); ++k) {
            // The clause objects are collected here and renumbered later through the same
            // references.
            clauses_of[k] = clause_lists(field(self, lists[k].field), lists[k].soft);
            check_clause_range(clauses_of[k], plan.n);
        }
        // The flag is read only when variables are shuffled, so literal orders change only
        // together with a renumbering.
        shuffle_literals = truth(literals);
    }
    std::vector<std::vector<Py_ssize_t>> orders(lists.size());
    std::vector<int> order_kind(lists.size(), 0);  // 0 keep, 1 random, 2 given
    for (std::size_t k = 0; k < lists.size(); ++k) {
        if (!truth(lists[k].order)) continue;
        if (is_sequence_argument(lists[k].order)) {
            py::object current = field(self, lists[k].field);
            Py_ssize_t count = PySequence_Size(current.ptr());
            if (count < 0) throw py::error_already_set();
            orders[k] = check_clause_order(lists[k].order, count);
            order_kind[k] = 2;
        } else {
            py::object current = field(self, lists[k].field);
            // The random shuffle works in place and therefore needs a real list; finding this out
            // later would leave a half-shuffled formula.
            if (!PyList_Check(current.ptr()))
                core::raise(PyExc_TypeError, "Expected the clauses to be a list, found " + text_of(py::type::of(current)));
            order_kind[k] = 1;
        }
    }
    // Then the draws and the changes, in the documented order.
    if (shuffle_vars) {
        py::object renumbering_list;
        std::vector<long long> values = build_renumbering(plan, vars, rnd, renumbering_list);
        LiteralCache cache;
        // Stays a null object when literals keep their order, which is what the test in the loop
        // looks at.
        py::object shuffle = shuffle_literals ? py::object(rnd.attr(names().shuffle)) : py::object();
        for (const auto &clauses : clauses_of)
            for (const py::object &clause : clauses) {
                // Renumbering and the literal shuffle alternate clause by clause, which fixes the
                // position of each draw in the random sequence.
                renumber(clause, values, cache);
                if (shuffle) shuffle(clause);
            }
    }
    for (std::size_t k = 0; k < lists.size(); ++k) {
        if (order_kind[k] == 0) continue;
        py::object current = field(self, lists[k].field);
        if (order_kind[k] == 2) {
            // A given order puts a new list into the field, whereas the random branch shuffles the
            // existing list, so other references to that list see the new order only in the random
            // case.
            set_field(self, lists[k].field, reorder(current, orders[k]));
        } else {
            rnd.attr(names().shuffle)(current);
            set_field(self, lists[k].field, current);
        }
    }
}

// Runs the check and the draw of shuffle_formula without touching a clause, and returns the signed
// renumbering. A list that was passed in is itself returned, with the signs written into it.
py::object gen_shuffle_vars(py::handle self, py::handle mapping_list, py::handle polarity, py::handle rnd) {
    VarsPlan plan = check_vars(formula_size(self), mapping_list, polarity);
    py::object renumbering_list;
    build_renumbering(plan, mapping_list, rnd, renumbering_list);
    return renumbering_list;
}

// A list or tuple gives a new list in that order and uses no random draw. Otherwise the clauses
// are shuffled in place and the same object is returned.
py::object shuffle_clauses(py::handle clauses, py::handle mapping_list, py::handle rnd) {
    if (is_sequence_argument(mapping_list)) {
        Py_ssize_t count = PySequence_Size(clauses.ptr());
        if (count < 0) throw py::error_already_set();
        return reorder(clauses, check_clause_order(mapping_list, count));
    }
    rnd.attr(names().shuffle)(clauses);
    return py::reinterpret_borrow<py::object>(clauses);
}

// Applies a signed renumbering, such as gen_shuffle_vars returns, to a single clause. With [3, -1,
// 2] the clause [-2, 3] becomes [1, 2]: variable 2 maps to -1, which the literal's own sign turns
// into 1.
void shuffle_vars(py::handle clause, py::handle shuffle, py::handle literals, py::handle rnd) {
    Py_ssize_t size = PySequence_Size(shuffle.ptr());
    if (size < 0) throw py::error_already_set();
    if (!PyList_Check(clause.ptr()))
        core::raise(PyExc_TypeError, "Expected the clause to be a list of literals, found " + text_of(py::type::of(clause)));
    // The new literals are collected first and written afterwards, so a literal that is refused
    // half way leaves the clause unchanged.
    std::vector<py::object> replacements;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(clause.ptr()); ++i) {
        PyObject *lit = PyList_GET_ITEM(clause.ptr(), i);
        long long v;
        if (!small_int(lit, v) || v == 0 || v > size || -v > size)
            value_error("Clause literal " + printed_refused(lit) + " is not a literal of the variables 1.." +
                        std::to_string(size) + " of the renumbering");
        // Variables count from 1 and list positions from 0, hence the subtraction.
        py::object target = shuffle[int_object((v < 0 ? -v : v) - 1)];
        if (v < 0) target = py::reinterpret_steal<py::object>(PyNumber_Negative(target.ptr()));
        if (!target) throw py::error_already_set();
        replacements.push_back(std::move(target));
    }
    // Each reference is handed over by release, as PyList_SetItem takes ownership and drops the
    // old literal.
    for (std::size_t i = 0; i < replacements.size(); ++i)
        if (PyList_SetItem(clause.ptr(), static_cast<Py_ssize_t>(i), replacements[i].release().ptr()) < 0)
            throw py::error_already_set();
    if (truth(literals)) rnd.attr(names().shuffle)(clause);
}

}  // namespace kelvane::formulas
