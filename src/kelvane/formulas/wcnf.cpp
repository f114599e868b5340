// kelvane.formulas.wcnf: the weighted formula (hard clauses, weighted soft clauses),
// its feasibility check, the cost of an assignment and its WCNF writers.
#include "kelvane/core/classbuilder.hpp"
#include "kelvane/core/errors.hpp"
#include "kelvane/formulas/native.hpp"
#include "kelvane/core/numpy_scalars.hpp"
#include "kelvane/core/values.hpp"

#include <unordered_map>

namespace py = pybind11;
using kelvane::core::ClassBuilder;
using kelvane::core::var_args;
using kelvane::core::var_kwargs;
using kelvane::core::with_default;

namespace kelvane {

namespace formulas {

namespace {


using core::truth;

// List subclasses take the direct route as well, so an `append` they override is not called. Other
// containers are reached through their own append method.
void append_to(py::handle target, py::handle item) {
    if (PyList_Check(target.ptr())) {
        if (PyList_Append(target.ptr(), item.ptr()) < 0) throw py::error_already_set();
    } else {
        target.attr(names().append)(item);
    }
}

// A (weight, clause) pair.
py::object soft_entry(py::handle weight, py::handle lits) {
    // PyTuple_Pack takes its own references to both items and returns a new tuple, which is why
    // the result is stolen and not borrowed.
    py::object pair = py::reinterpret_steal<py::object>(PyTuple_Pack(2, weight.ptr(), lits.ptr()));
    if (!pair) throw py::error_already_set();
    return pair;
}

// The exact sum of the soft weights with `weight` added; value() refuses what the sum's type
// cannot hold (OverflowError for a float) before anything is stored.
NumberSum sum_plus(py::handle self, py::handle weight) {
    NumberSum total = load_soft_sum(self);
    total.add(weight);
    total.value();
    return total;
}

// _add_clause: classifies the weight and appends.
void store_weighted(py::handle self, py::handle lits, py::handle weight) {
    // The steps that can refuse the clause, checking the weight and computing the new sum, come
    // before the append, and the sum is stored last. A refused weight therefore changes nothing,
    // and a failed append leaves the old sum in place.
    const Names &n = names();
    py::object stored = checked_weight(weight, lits);
    // A hard clause is stored bare, without its weight, and does not touch the running sum.
    if (is_hard_weight(stored)) {
        append_to(field(self, n.hard_clauses), lits);
        return;
    }
    NumberSum new_sum = sum_plus(self, stored);
    append_to(field(self, n.soft_clauses), soft_entry(stored, lits));
    store_soft_sum(self, new_sum);
}

// Also true for an empty clause, not just for one holding a zero. wcnf_add_clause uses it to hold
// back its early weight check for such clauses, so that the complaint about the clause itself
// comes first.
bool has_zero_literal(py::handle lits) {
    py::object items = snapshot(lits);
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.ptr()); ++i) {
        // Tests truthiness, so any falsy item counts as a zero.
        int zero = PyObject_Not(PySequence_Fast_GET_ITEM(items.ptr(), i));
        if (zero < 0) throw py::error_already_set();
        if (zero) return true;
    }
    return PySequence_Fast_GET_SIZE(items.ptr()) == 0;
}

// Has two routes. The native one converts the clause and appends it directly, when native_add_path
// accepts the object and the converter can open its variable manager. Otherwise each step goes
// through the object's Python methods, so that overrides in a subclass take part.
py::object wcnf_add_clause(py::handle self, py::handle clause, py::handle weight) {
    const Names &n = names();
    if (native_add_path(self, registry().wcnf_add_clause_raw)) {
        py::object vm, target;
        bool hard = true;
        ClauseConverter converter;
        // `target` starts as the soft list and is swapped for the hard list once the weight turns
        // out to be hard.
        fields(self, n.var_manager, vm, n.soft_clauses, target);
        if (converter.open(vm)) {
            py::object lits = converter.convert(clause, true);
            py::object stored = checked_weight(weight, lits);
            hard = is_hard_weight(stored);
            if (hard) target = field(self, n.hard_clauses);
            py::object entry = lits;
            NumberSum new_sum;
            if (!hard) {
                // Computed but not stored yet: a sum that its type cannot hold has to fail while
                // the formula is still unchanged.
                new_sum = sum_plus(self, stored);
                entry = soft_entry(stored, lits);
            }
            // The append method is looked up before commit(), so that a container without one
            // fails early. For a list the object stays null, which selects PyList_Append below.
            py::object append = PyList_Check(target.ptr()) ? py::object() : py::object(target.attr(n.append));
            // Weight, sum and append lookup have all succeeded by now. Moving a step that can be
            // refused below this line would let a rejected clause leave its variables behind.
            converter.commit();
            if (append)
                append(entry);
            else if (PyList_Append(target.ptr(), entry.ptr()) < 0)
                throw py::error_already_set();
            // Follows the append, so that the sum does not count a clause that failed to go in.
            if (!hard) store_soft_sum(self, new_sum);
            return none();
        }
    }
    py::object lits = self.attr(n.get_lit_clause)(clause);
    // Looks on the type, without binding, so the result can be compared by pointer with the
    // registered function. A subclass with its own version decides for itself which weights it
    // takes, and the early check is skipped.
    if (_PyType_Lookup(Py_TYPE(self.ptr()), n.add_clause_raw) == registry().wcnf_add_clause_raw &&
        !has_zero_literal(lits)) {
        // The library's own store refuses a weight (or a sum) that fails: before any variable is
        // made, and after the clause's own errors.
        py::object stored = checked_weight(weight, lits);
        // Called for its exception alone; the result is dropped, and store_weighted computes the
        // sum again when it stores the clause.
        if (!is_hard_weight(stored)) sum_plus(self, stored);
    }
    // The variables are extended before the clause is stored, so a failure here leaves no clause
    // that uses unknown variables.
    self.attr(n.extend_vars_literals)(lits);
    // Passes the weight as the caller gave it and not the checked one, because an overriding
    // method may want the original; store_weighted runs its own check.
    self.attr(n.add_clause_raw)(lits, weight);
    return none();
}

// Calls the object's own max_var, so an override counts. The result may be any type with
// __index__; a negative one is taken as 0 variables.
long long formula_vars(py::handle self) {
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(self.attr(names().max_var)().ptr()));
    if (!index) throw py::error_already_set();
    long long n;
    if (!small_int(index.ptr(), n)) core::raise(PyExc_OverflowError, "Too many variables");
    return n < 0 ? 0 : n;
}

// The interpretation of an assignment: the sign set for each variable 1..n.
class Interpretation {
public:
    // Chooses the storage by size. An array of one byte per variable is used while n is at most 8
    // times the assignment's length plus 1048576; beyond that a hash map is used, so a short
    // assignment on a huge formula does not allocate by n. For n = 2000000, 10 literals give a
    // limit of 1048656 and the map, while 200000 literals give 2648576 and the array.
    Interpretation(long long n, Py_ssize_t size) : n_(n), dense_(n <= 8 * static_cast<long long>(size) + (1 << 20)) {
        // One extra element lets a variable index the array directly; element 0 stays unused.
        if (dense_) signs_.assign(static_cast<std::size_t>(n) + 1, 0);
    }
    // Records one literal of the assignment. A zero is an error, while a literal whose variable
    // lies above n, or that does not fit a long long, is ignored.
    void set(py::handle lit) {
        py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(lit.ptr()));
        if (!index) throw py::error_already_set();
        long long v;
        bool fits = small_int(index.ptr(), v);
        if (fits && v == 0) core::raise(PyExc_ValueError, "Unexpected variable 0 in model while getting the cost");
        long long var = v < 0 ? -v : v;
        if (!fits || var > n_) return;
        // Indexing the map creates a missing entry as 0, so in both storages 0 means "not set
        // yet".
        signed char &slot = dense_ ? signs_[static_cast<std::size_t>(var)] : sparse_[var];
        // Any second literal on a variable is refused, a plain repeat included: [3, 3] fails just
        // as [3, -3] does. slot * var rebuilds the earlier literal for the message, for example -1
        // * 3 = -3.
        if (slot != 0)
            core::raise(PyExc_ValueError, "Found literals " + printed(lit) + " and " + std::to_string(slot * var) +
                                              " while getting the cost");
        slot = v < 0 ? -1 : 1;
    }
    // True as soon as one literal has the sign recorded for its variable. An unset variable has
    // sign 0, which equals neither 1 nor -1, so undefined literals do not satisfy a clause, and an
    // empty clause is never satisfied.
    bool satisfies(PyObject *clause) const {
        // An exact list is read in place, which avoids a copy per clause. Its size is read again
        // at each step, because converting an item can run Python code that changes the list.
        py::object lits = PyList_CheckExact(clause) ? py::reinterpret_borrow<py::object>(clause) : snapshot(clause);
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(lits.ptr()); ++i) {
            long long v;
            // Items that are no literal are passed over, not reported, and so is 0.
            if (!clause_literal(PySequence_Fast_GET_ITEM(lits.ptr(), i), v) || v == 0) continue;
            long long var = v < 0 ? -v : v;
            if (var > n_) continue;
            signed char sign = dense_ ? signs_[static_cast<std::size_t>(var)] : lookup(var);
            if (sign == (v < 0 ? -1 : 1)) return true;
        }
        return false;
    }

private:
    // An int literal, numpy's integers included (a clause appended to soft_clauses may hold
    // them); numpy's bool is no literal.
    static bool clause_literal(PyObject *item, long long &v) {
        if (PyLong_Check(item)) return small_int(item, v);
        if (!PyIndex_Check(item) || core::is_numpy_bool(item)) return false;
        py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(item));
        if (!index) throw py::error_already_set();
        return small_int(index.ptr(), v);
    }
    // Uses find and not operator[], which would insert an entry for each variable asked about and
    // could not be called from a const method.
    signed char lookup(long long var) const {
        auto it = sparse_.find(var);
        return it == sparse_.end() ? 0 : it->second;
    }
    // Largest variable taken into account; set and satisfies both ignore literals above it.
    long long n_;
    // Fixed at construction; it decides which of the two containers is used, and the other stays
    // empty.
    bool dense_;
    // Sign by variable: 1 for true, -1 for false, 0 for unset.
    std::vector<signed char> signs_;
    std::unordered_map<long long, signed char> sparse_;
};

// Adds up weights clause by clause instead of starting from the stored sum. With soft clauses (2,
// [1]) and (3, [-1, 2]) and the assignment [1], the first clause is satisfied; in the second, -1
// is false and 2 is undefined. The cost is 3, and with `inverse` it is 2.
py::object wcnf_cost(py::handle self, py::handle assignment, py::handle inverse) {
    const Names &n = names();
    bool inverted = truth(inverse);
    // An empty assignment satisfies no soft clause: each one counts, an empty clause too, as
    // for any other assignment (the running sum misses clauses put into the list directly).
    bool empty = !truth(assignment);
    if (empty && inverted) return int_object(0);
    py::object items = empty ? py::object(py::tuple()) : snapshot(assignment);
    // An empty assignment skips the max_var call and needs no signs, since the loop below does not
    // consult the interpretation then.
    Interpretation interpretation(empty ? 0 : formula_vars(self), PySequence_Fast_GET_SIZE(items.ptr()));
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.ptr()); ++i)
        interpretation.set(PySequence_Fast_GET_ITEM(items.ptr(), i));
    // With `inverse`, the satisfied weights are added themselves, exactly and typed by what took
    // part, as the unsatisfied ones are (a difference of sums would take the type of all of them).
    NumberSum total;
    py::object soft = snapshot(field(self, n.soft_clauses));
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(soft.ptr()); ++i) {
        py::tuple pair = core::unpack_exactly(PySequence_Fast_GET_ITEM(soft.ptr(), i), 2);
        bool satisfied = !empty && interpretation.satisfies(pair[1].ptr());
        // One comparison serves both modes: without `inverse` it picks the unsatisfied clauses,
        // with it the satisfied ones.
        if (satisfied == inverted) total.add(pair[0]);
    }
    return total.value();
}

// The interpretation as a list ordered by variable, for the private helper.
py::object ordered_interpretation(py::handle self, py::handle interpret) {
    // Places each literal at index variable - 1 and leaves None where a variable is undefined:
    // with 4 variables, [-3, 1] becomes [1, None, -3, None]. This is the layout satisfied_clause
    // expects.
    long long n = formula_vars(self);
    py::object result = py::reinterpret_steal<py::object>(PyList_New(static_cast<Py_ssize_t>(n)));
    if (!result) throw py::error_already_set();
    for (long long i = 0; i < n; ++i) {
        // PyList_SET_ITEM steals a reference, hence the increment for each None. PyList_New leaves
        // its slots null, so all are filled before the loop below can run any Python code.
        Py_INCREF(Py_None);
        PyList_SET_ITEM(result.ptr(), static_cast<Py_ssize_t>(i), Py_None);
    }
    for (py::handle lit : interpret) {
        py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(lit.ptr()));
        if (!index) throw py::error_already_set();
        long long v;
        bool fits = small_int(index.ptr(), v);
        if (fits && v == 0) core::raise(PyExc_ValueError, "Unexpected variable 0 in model while getting the cost");
        long long var = v < 0 ? -v : v;
        if (!fits || var > n) continue;
        PyObject *stored = PyList_GET_ITEM(result.ptr(), static_cast<Py_ssize_t>(var - 1));
        // Anything but None means the variable was already given, so repeats are refused as well
        // as contradictions.
        if (stored != Py_None)
            core::raise(PyExc_ValueError, "Found literals " + printed(lit) + " and " + printed(stored) +
                                              " while getting the cost");
        // The caller's own object is stored, not the converted index. The macro does not release
        // the value it replaces, so the old entry is released by hand after the swap.
        Py_INCREF(lit.ptr());
        PyList_SET_ITEM(result.ptr(), static_cast<Py_ssize_t>(var - 1), lit.ptr());
        Py_DECREF(stored);
    }
    return result;
}

// Needs an assignment ordered by variable, as ordered_interpretation returns it, and compares each
// literal with the entry at index variable - 1. For the clause [2, -3] and [1, None, -3], literal
// 2 meets None and -3 meets -3, so the result is true. A plain unordered list of literals would be
// read at the wrong positions.
bool satisfied_clause(py::handle clause, py::handle assignment) {
    Py_ssize_t size = PyObject_Length(assignment.ptr());
    if (size < 0) throw py::error_already_set();
    for (py::handle lit : clause) {
        long long v;
        if (!small_int(lit.ptr(), v) || v == 0) continue;
        long long var = v < 0 ? -v : v;
        // A variable beyond the end of the assignment is undefined and cannot satisfy the clause.
        if (var > size) continue;
        py::object entry = py::reinterpret_steal<py::object>(PySequence_GetItem(assignment.ptr(), static_cast<Py_ssize_t>(var - 1)));
        if (!entry) throw py::error_already_set();
        int equal = PyObject_RichCompareBool(entry.ptr(), lit.ptr(), Py_EQ);
        if (equal < 0) throw py::error_already_set();
        if (equal) return true;
    }
    return false;
}

const char *kWriteDoc =
    "Prints to the given stream the formula into DIMACS format.\n\n"
    ":param stream: The stream where to print the formula.\n"
    ":param format: The wcnf format to output. Options are 'classic' or 'simplified'.";
const char *kWriteFileDoc =
    "Writes to the given file path the formula into DIMACS format.\n\n"
    ":param file_path: The file path where to write the formula.\n"
    ":param format: The wcnf format to output. Options are 'classic' or 'simplified'.\n\n"
    "Example::\n\n    wcnf.write_dimacs_file('example', format='simplified')";

}  // namespace

}  // namespace formulas

void init_formulas_wcnf(py::module_ &m) {
    using namespace formulas;
    // Imported first because AbsFormula, taken from this module, is the base class of WCNF below.
    py::module_ base = py::module_::import("kelvane.formulas.absformula");
    for (const char *name : {"AbsFormula", "CNFException", "NewLineStreamer", "VarManager"}) m.attr(name) = base.attr(name);
    py::module_ typing = py::module_::import("typing");
    py::object int_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyLong_Type));
    py::object float_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyFloat_Type));
    py::object bool_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyBool_Type));
    py::object str_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyUnicode_Type));
    py::object list_int = typing.attr("List")[int_type];
    py::object number = typing.attr("Union")[py::make_tuple(int_type, float_type)];
    Registry &r = registry();

    ClassBuilder exception(m, "WCNFException", py::make_tuple(py::reinterpret_borrow<py::object>(PyExc_Exception)));
    exception.attr("__doc__", py::str("Invalid WCNF operation."));
    py::object exception_class = exception.build();
    r.wcnf_exception = keep(exception_class);
    m.attr("WCNFException") = exception_class;

    ClassBuilder cls(m, "WCNF", py::make_tuple(base.attr("AbsFormula")));
    FastClass fast{cls, "kelvane.formulas.wcnf"};
    const std::string init_doc = constructor_doc("WCNF", "no hard clauses, no soft clauses and no comments");
    cls.attr("__doc__", py::str("Creates an in-memory representation of a WCNF (Weighted Conjunctive Normal Form) "
                                "formula.\n\n" + init_doc));
    // The weight 0 marks a clause as hard. It is also the default weight of add_clause and
    // add_clauses, so a clause added without a weight is hard.
    cls.attr("INF_WEIGHT", int_object(0));
    py::object zero = int_object(0);
    py::object stdout_default = py::reinterpret_borrow<py::object>(r.default_stdout);

    fast.def("__init__", {"self", var_args(), var_kwargs()}, [](Slots a) {
        py::handle self = h(a[0]);
        // Starts the super lookup at WCNF and not at type(self); with the latter, a subclass
        // instance would find this same method again and recurse without end. All arguments are
        // handed to the base constructor.
        core::super_of(registry().wcnf, self)
            .attr("__init__")(*py::reinterpret_borrow<py::tuple>(a[1]), **py::reinterpret_borrow<py::dict>(a[2]));
        // Each instance gets new lists; the sum starts as the int 0, in step with the empty soft
        // list.
        set_field(self, names().hard_clauses, py::list());
        set_field(self, names().soft_clauses, py::list());
        set_field(self, names().sum_soft_weights_field, int_object(0));
        return none();
    }, init_doc.c_str());
    annotate(fast.def("sum_soft_weights", {"self"},
                      [](Slots a) { return field(h(a[0]), names().sum_soft_weights_field); },
                      "The sum of all soft weights."),
             {{"return", number}});
    annotate(fast.def("num_clauses", {"self"},
                      [](Slots a) {
                          Py_ssize_t hard = PyObject_Length(field(h(a[0]), names().hard_clauses).ptr());
                          if (hard < 0) throw py::error_already_set();
                          Py_ssize_t soft = PyObject_Length(field(h(a[0]), names().soft_clauses).ptr());
                          if (soft < 0) throw py::error_already_set();
                          return int_object(hard + soft);
                      }, "The number of clauses (hard and soft) in the formula."),
             {{"return", int_type}});
    // sum_plus works on a loaded copy of the sum, so the stored one does not change. Soft weights
    // 2 and 3 give 6, more than all soft clauses together can cost.
    annotate(fast.def("top_weight", {"self"},
                      [](Slots a) { return sum_plus(h(a[0]), int_object(1)).value(); },
                      "The sum of the soft weights plus 1: the weight that stands for a hard clause in the classic "
                      "WCNF text."),
             {{"return", number}});
    annotate(fast.def("feasible", {"self", "model"},
                      [](Slots a) { return verify(field(h(a[0]), names().hard_clauses), h(a[1])); },
                      "Checks if a given assignment satisfies the hard constraints of a WCNF formula.\n\n"
                      "True when every hard clause holds a literal of the model, False when some hard clause is "
                      "falsified (or the model holds a literal and its negation), None otherwise."),
             {{"model", list_int}, {"return", typing.attr("Optional")[bool_type]}});
    annotate(fast.def("copy", {"self"},
                      [](Slots a) {
                          py::handle self = h(a[0]);
                          const Names &n = names();
                          // Built from the registered class and not from type(self), so a subclass
                          // constructor, which might need arguments, is not called. The empty
                          // fields made by the constructor are then replaced one by one.
                          py::object copy = py::reinterpret_borrow<py::object>(registry().wcnf)();
                          set_field(copy, n.soft_clauses, copy_soft_clauses(field(self, n.soft_clauses)));
                          set_field(copy, n.hard_clauses, copy_clauses(field(self, n.hard_clauses)));
                          set_field(copy, n.header, copy_header(field(self, n.header)));
                          // The sum is carried over and not recomputed, so the copy reports the
                          // same sum_soft_weights as the original.
                          store_soft_sum(copy, load_soft_sum(self));
                          set_field(copy, n.var_manager, copy_var_manager(field(self, n.var_manager)));
                          return copy;
                      }, "Returns an independent copy of the formula, always a WCNF."),
             {{"return", py::str("WCNF")}});
    annotate(fast.def("add_clauses", {"self", "clauses", with_default("weight", zero)},
                      [](Slots a) {
                          py::handle self = h(a[0]), clauses = h(a[1]), weight = h(a[2]);
                          // The bulk route is tried when add_clause is not overridden. If it
                          // returns false the loop below adds all the clauses, so a false result
                          // must mean that none has been added, or they would be stored twice.
                          if (inherits(self, names().add_clause, registry().wcnf_add_clause) &&
                              add_clauses_natively(self, clauses, registry().wcnf_add_clause_raw, weight))
                              return none();
                          py::object add = self.attr(names().add_clause);
                          // Clauses go in one at a time, so if one is refused, those before it
                          // stay in the formula.
                          for (py::handle clause : clauses) add(clause, weight);
                          return none();
                      }, "Adds a set of clauses of same weight to the WCNF formula. Extends variables if necessary.\n\n"
                         ":param clauses: The clauses to be added to the formula.\n"
                         ":param weight: The weight of every clause, a number; 0 (INF_WEIGHT) makes them hard.\n"
                         ":raises WCNFException: For a negative weight.\n"
                         ":raises TypeError: For a weight that is no number (an array, a complex number, ...)."),
             {{"clauses", typing.attr("List")[list_int]}, {"weight", int_type}});
    py::object add_clause = fast.def("add_clause", {"self", "clause", with_default("weight", zero)},
                                     [](Slots a) { return wcnf_add_clause(h(a[0]), h(a[1]), h(a[2])); },
                                     "Adds a new clause to the WCNF formula. Extends variables if necessary.\n\n"
                                     ":param clause: The clause to be added to the formula.\n"
                                     ":param weight: The weight of the clause, a number; 0 (INF_WEIGHT) makes it hard.\n"
                                     ":raises WCNFException: For a negative weight.\n"
                                     ":raises TypeError: For a weight that is no number (an array, a complex "
                                     "number, ...).");
    annotate(add_clause, {{"clause", list_int}, {"weight", int_type}});
    // add_clauses compares an object's add_clause with this entry to learn whether it is
    // overridden.
    r.wcnf_add_clause = keep(add_clause);
    annotate(fast.def("cost", {"self", "assignment", with_default("inverse", py::bool_(false))},
                      [](Slots a) { return wcnf_cost(h(a[0]), h(a[1]), h(a[2])); },
                      "Returns the aggregated weight of soft clauses violated or undefined by the assignment.\n\n"
                      ":param assignment: The literals of a possibly partial assignment.\n"
                      ":param inverse: Return the weight of the satisfied soft clauses instead."),
             {{"assignment", list_int}, {"inverse", bool_type}, {"return", number}});
    fast.def("_get_ordered_interpretation", {"self", "interpret"},
             [](Slots a) { return ordered_interpretation(h(a[0]), h(a[1])); });
    // Works like cost without `inverse`, but takes the ordered list made by
    // _get_ordered_interpretation instead of literals in any order.
    fast.def("_cost_full_interpretation", {"self", "assignment"}, [](Slots a) {
        NumberSum total;
        for (py::handle pair : field(h(a[0]), names().soft_clauses)) {
            py::tuple items = core::unpack_exactly(pair, 2);
            if (!satisfied_clause(items[1], h(a[1]))) total.add(items[0]);
        }
        return total.value();
    });
    fast.def("_satisfied_clause", {"self", "clause", "assignment"},
             [](Slots a) { return py::object(py::bool_(satisfied_clause(h(a[1]), h(a[2])))); });
    py::object write_dimacs = fast.def(
        "write_dimacs", {"self", with_default("stream", stdout_default), with_default("format", py::str("classic"))},
        [](Slots a) {
            py::handle self = h(a[0]), stream = h(a[1]), format = h(a[2]);
            // An empty writer means that the text has to come from the object's Python hook.
            NativeWriter writer = native_writer_of(self, format);
            if (writer) {
                write_to_stream(writer, stream, true);
                return none();
            }
            // Stream and format are passed by keyword, so an override of the hook must keep those
            // parameter names. The closing newline is written here after the hook returns, so the
            // hook should not add its own.
            self.attr(names().write_hook)(py::arg("stream") = stream, py::arg("format") = format);
            stream.attr(names().write)("\n");
            return none();
        },
        kWriteDoc);
    annotate(write_dimacs, {{"stream", typing.attr("IO")}});
    r.wcnf_write_dimacs = keep(write_dimacs);
    annotate(fast.def("write_dimacs_file", {"self", "file_path", with_default("format", py::str("classic"))},
                      [](Slots a) {
                          py::handle self = h(a[0]), path = h(a[1]), format = h(a[2]);
                          NativeWriter writer = native_writer_of(self, format);  // checks the format first
                          // Without a native writer the hook will be called, so its arguments are
                          // tried out before write_formula_file is reached; a hook that does not
                          // take `format` then fails early.
                          if (!writer) {
                              py::dict keywords;
                              keywords[names().format] = format;
                              check_hook_arguments(self.attr(names().write_hook), py::tuple(), keywords);
                          }
                          // An overridden write_dimacs has to produce the file itself, so the
                          // native writer is dropped even when one was found.
                          if (!inherits(self, names().write_dimacs, registry().wcnf_write_dimacs)) writer = NativeWriter();
                          write_formula_file(path, writer, [&](py::handle file) {
                              self.attr(names().write_dimacs)(file, py::arg("format") = format);
                          });
                          return none();
                      }, kWriteFileDoc),
             {{"file_path", str_type}, {"return", py::none()}});
    r.wcnf_write_hook = keep(fast.def(
        "_write_dimacs", {"self", with_default("stream", stdout_default), with_default("format", py::str("classic"))},
        [](Slots a) {
            py::object self = py::reinterpret_borrow<py::object>(a[0]);
            // The format is checked before anything is written, and the result selects between the
            // classic and the simplified text.
            bool classic = check_wcnf_format(h(a[2]));
            // The lambda captures `self` as an owning object, so the formula stays alive as long
            // as the writer does.
            write_to_stream([self, classic](core::DimacsWriter &w, const WriteOptions &o) {
                write_wcnf_text(self, w, o, classic);
            }, h(a[1]), false);
            return none();
        }));
    // Stores the literals as given: it neither converts them nor extends the variables, which
    // wcnf_add_clause does before calling it.
    r.wcnf_add_clause_raw = keep(fast.def("_add_clause", {"self", "literals", "weight"}, [](Slots a) {
        store_weighted(h(a[0]), h(a[1]), h(a[2]));
        return none();
    }));
    fast.def("_check_weight", {"self", "weight"}, [](Slots a) {
        py::object zero = int_object(0);
        // Accepts what compares greater than 0, so 0.5 passes. The weight 0 is refused because it
        // stands for a hard clause, and so is a NaN, since it compares false.
        int positive = PyObject_RichCompareBool(h(a[1]).ptr(), zero.ptr(), Py_GT);
        if (positive < 0) throw py::error_already_set();
        if (!positive) raise_cnf("Soft clause weight can not be under 1.");
        return none();
    });
    py::object shuffle = fast.def(
        "shuffle",
        {"self", with_default("vars", py::bool_(true)), with_default("soft_clauses", py::bool_(true)),
         with_default("hard_clauses", py::bool_(true)), with_default("literals", py::bool_(true)),
         with_default("polarity", py::bool_(true)), with_default("seed", py::none())},
        [](Slots a) {
            // The slots are not passed in signature order: after vars (a[1]) come polarity (a[5]),
            // literals (a[4]) and seed (a[6]). The last value of each entry is true for the list
            // of (weight, clause) pairs and false for the list of bare clauses.
            shuffle_formula(h(a[0]), h(a[1]), h(a[5]), h(a[4]), h(a[6]),
                            {{names().soft_clauses, h(a[2]), true}, {names().hard_clauses, h(a[3]), false}});
            return none();
        },
        "Shuffles the variables, clauses, literals and polarity of the formula.\n\n"
        "This may be used to test the performance of encodings on a formula.\n\n"
        ":param vars: Whether to shuffle the variables of the formula.\n"
        ":param soft_clauses: Whether to shuffle the order of the soft_clauses of the formula.\n"
        ":param hard_clauses: Whether to shuffle the order of the hard_clauses of the formula.\n"
        ":param literals: Whether to shuffle the order of the literals of the clauses.\n"
        ":param polarity: Whether to shuffle the order of the polarity of the variables.\n"
        ":param seed: Optional seed for the shuffle");
    annotate(shuffle, {{"vars", bool_type}, {"soft_clauses", bool_type}, {"hard_clauses", bool_type},
                       {"literals", bool_type}, {"polarity", bool_type}, {"seed", int_type}, {"return", py::none()}});
    py::object klass = cls.build();
    // The constructor and copy() read this entry when they are called, not when they are defined,
    // so it must be set before the first WCNF is created.
    r.wcnf = keep(klass);
    m.attr("WCNF") = klass;
}

}  // namespace kelvane
