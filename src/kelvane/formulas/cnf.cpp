// kelvane.formulas.cnf: the CNF formula, with its DIMACS writer, shuffling and statistics.
#include "kelvane/core/classbuilder.hpp"
#include "kelvane/core/errors.hpp"
#include "kelvane/formulas/native.hpp"

#include <map>
#include <unordered_map>

namespace py = pybind11;
using kelvane::core::ClassBuilder;
using kelvane::core::var_args;
using kelvane::core::var_kwargs;
using kelvane::core::with_default;

namespace kelvane {

namespace formulas {

namespace {


// List instances, including subclasses, are appended to through the C API, which bypasses any
// append override on a subclass; every other container gets its own append method called.
void append_to(py::handle target, py::handle item) {
    if (PyList_Check(target.ptr())) {
        if (PyList_Append(target.ptr(), item.ptr()) < 0) throw py::error_already_set();
    } else {
        target.attr(names().append)(item);
    }
}

// Two routes lead to the same result. The native one runs when native_add_path accepts the object
// and the converter can open its variable manager. Otherwise conversion, variable extension and
// storage each go through a Python attribute of self, so a subclass that replaces one of those
// steps has its version called.
py::object cnf_add_clause(py::handle self, py::handle clause) {
    const Names &n = names();
    if (native_add_path(self, registry().cnf_add_clause_raw)) {
        py::object vm, clauses;
        fields(self, n.var_manager, vm, n.clauses, clauses);
        ClauseConverter converter;
        if (converter.open(vm)) {
            // A null append means that clauses is a real list. For other containers the method is
            // looked up before anything is converted, so a container without append raises before
            // commit is reached.
            py::object append = PyList_Check(clauses.ptr()) ? py::object() : py::object(clauses.attr(n.append));
            py::object lits = converter.convert(clause, true);
            // Conversion can throw on a bad clause, so commit follows it and the append comes
            // last; a refused clause is never stored.
            converter.commit();
            if (append)
                append(lits);
            else if (PyList_Append(clauses.ptr(), lits.ptr()) < 0)
                throw py::error_already_set();
            return none();
        }
    }
    // The order matters: the raw add stores what it is given, so the literals must be converted
    // and the variables extended first. An exception in either step leaves the clause unstored.
    py::object lits = self.attr(n.get_lit_clause)(clause);
    self.attr(n.extend_vars_literals)(lits);
    self.attr(n.add_clause_raw)(lits);
    return none();
}

// Statistics: occurrence counts per variable, dense up to a size that the formula's
// literals justify, sparse beyond.
py::object get_frequency(py::handle self) {
    // Accepts any object with __index__ and refuses others, such as a float, with a TypeError. The
    // value bounds every literal below.
    py::object max_var = py::reinterpret_steal<py::object>(PyNumber_Index(self.attr(names().max_var)().ptr()));
    if (!max_var) throw py::error_already_set();
    long long n;
    if (!small_int(max_var.ptr(), n)) core::raise(PyExc_OverflowError, "Too many variables");
    // The loops can run Python code, for example a clause's __len__ or a literal's __abs__, which
    // could change the formula's clause list, so they walk a snapshot instead.
    py::object clauses = snapshot(field(self, names().clauses));
    // First pass: counts literals only, so that the table size can be chosen before any counting
    // starts.
    Py_ssize_t total = 0;
    for (Py_ssize_t c = 0; c < PySequence_Fast_GET_SIZE(clauses.ptr()); ++c) {
        Py_ssize_t size = PyObject_Length(PySequence_Fast_GET_ITEM(clauses.ptr(), c));
        if (size < 0) throw py::error_already_set();
        total += size;
    }
    // Keeps a huge max_var with few literals from allocating a huge table. With 10 literals the
    // limit is 4 * 10 + 1024 = 1064: a max_var of 1064 is counted densely, 1065 sparsely.
    bool dense = n <= 4 * static_cast<long long>(total) + 1024;
    // Each pair holds positive and negative occurrences. The extra slot lets a variable index the
    // table directly, leaving slot 0 unused; a negative max_var is treated as 0 here. In sparse
    // mode the table stays empty.
    std::vector<std::pair<long long, long long>> table(dense ? static_cast<std::size_t>(n < 0 ? 0 : n) + 1 : 0);
    std::vector<bool> present(table.size(), false);
    std::unordered_map<long long, std::pair<long long, long long>> sparse;
    for (Py_ssize_t c = 0; c < PySequence_Fast_GET_SIZE(clauses.ptr()); ++c) {
        PyObject *clause = PySequence_Fast_GET_ITEM(clauses.ptr(), c);
        // An exact list is read in place to avoid a copy per clause. Tuples, list subclasses and
        // other iterables go through snapshot, because the PySequence_Fast macros below need a
        // list or tuple.
        py::object lits = PyList_CheckExact(clause) ? py::reinterpret_borrow<py::object>(clause) : snapshot(clause);
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(lits.ptr()); ++i) {
            PyObject *lit = PySequence_Fast_GET_ITEM(lits.ptr(), i);
            long long v;
            if (!small_int(lit, v)) {
                if (!PyLong_Check(lit)) {
                    // __abs__ may empty the clause list: the literal is held for the message.
                    py::object held = py::reinterpret_borrow<py::object>(lit);
                    // Called only for its error: a type without absolute value, such as str,
                    // raises Python's own TypeError here, while a float gets past and meets the
                    // message below.
                    PyObject *magnitude = PyNumber_Absolute(lit);
                    if (magnitude == nullptr) throw py::error_already_set();
                    Py_DECREF(magnitude);
                    core::raise(PyExc_TypeError, "Expected integer literals, found " + printed_refused(lit));
                }
                // An int that small_int refuses ends in the same bare AssertionError as a variable
                // above max_var.
                PyErr_SetNone(PyExc_AssertionError);
                throw py::error_already_set();
            }
            long long var = v < 0 ? -v : v;
            if (var == 0) raise_cnf("Clause cannot contain variable 0.");
            // Also guards memory: the dense table has max_var + 1 slots, so a larger variable
            // would index past its end.
            if (var > n) {
                PyErr_SetNone(PyExc_AssertionError);
                throw py::error_already_set();
            }
            // Both branches are lvalues of the same pair type, so slot refers to the stored counts
            // and not to a copy. In sparse mode the lookup creates a zero pair on first sight of a
            // variable.
            auto &slot = dense ? table[static_cast<std::size_t>(var)] : sparse[var];
            if (dense) present[static_cast<std::size_t>(var)] = true;
            (v < 0 ? slot.second : slot.first) += 1;
        }
    }
    py::list result;
    // Entries are (variable, positive count, negative count). The clauses [1, -2] and [2] give (1,
    // 1, 0) and (2, 1, 1); variables that do not occur get no entry.
    auto emit = [&](long long var, const std::pair<long long, long long> &counts) {
        result.append(py::make_tuple(int_object(var), int_object(counts.first), int_object(counts.second)));
    };
    if (dense) {
        for (std::size_t var = 1; var < table.size(); ++var)
            if (present[var]) emit(static_cast<long long>(var), table[var]);
    } else {
        // The hash map has no useful order; copying it into a sorted map makes the sparse result
        // ascend by variable, just as the dense one does.
        std::map<long long, std::pair<long long, long long>> ordered(sparse.begin(), sparse.end());
        for (const auto &[var, counts] : ordered) emit(var, counts);
    }
    return std::move(result);
}

// Returns (size, number of clauses) pairs in ascending size, taking the order from std::map.
// Clauses [1], [2, 3] and [-4] give (1, 2) and (2, 1). Sizes that do not occur are left out, and a
// formula without clauses gives an empty list.
py::object get_clauses_by_size(py::handle self) {
    std::map<Py_ssize_t, long long> sizes;
    py::object clauses = field(self, names().clauses);
    for (py::handle clause : clauses) {
        Py_ssize_t size = PyObject_Length(clause.ptr());
        if (size < 0) throw py::error_already_set();
        sizes[size] += 1;
    }
    py::list result;
    for (const auto &[size, count] : sizes) result.append(py::make_tuple(int_object(size), int_object(count)));
    return std::move(result);
}

// Adds the positive and negative counts of each entry and ignores the variable itself: (1, 1, 0)
// and (2, 1, 1) give 3. It works from the frequency table alone, so the clauses are not scanned
// again.
py::object get_num_literals(py::handle frequency) {
    NumberSum total;
    for (py::handle entry : frequency) {
        py::tuple triple = core::unpack_exactly(entry, 3);
        total.add(triple[1]);
        total.add(triple[2]);
    }
    return total.value();
}

}  // namespace

}  // namespace formulas

void init_formulas_cnf(py::module_ &m) {
    using namespace formulas;
    // Must come before the class is built, since AbsFormula is its base. The four names are
    // re-exported so that they can also be imported from this module.
    py::module_ base = py::module_::import("kelvane.formulas.absformula");
    m.attr("AbsFormula") = base.attr("AbsFormula");
    m.attr("CNFException") = base.attr("CNFException");
    m.attr("NewLineStreamer") = base.attr("NewLineStreamer");
    m.attr("VarManager") = base.attr("VarManager");
    py::module_ typing = py::module_::import("typing");
    py::object int_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyLong_Type));
    py::object bool_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyBool_Type));
    py::object list_int = typing.attr("List")[int_type];
    py::object list_list_int = typing.attr("List")[list_int];
    Registry &r = registry();

    ClassBuilder cls(m, "CNF", py::make_tuple(base.attr("AbsFormula")));
    FastClass fast{cls, "kelvane.formulas.cnf"};
    const std::string init_doc = constructor_doc("CNF", "no clauses and no comments");
    cls.attr("__doc__", py::str("Creates an in-memory representation of a CNF (Conjunctive Normal Form) formula.\n\n" +
                                init_doc));
    cls.attr("ftype", py::str("cnf"));
    fast.def("__init__", {"self", var_args(), var_kwargs()}, [](Slots a) {
        py::handle self = h(a[0]);
        // The lookup starts from the registered CNF class and not from the type of self; otherwise
        // an instance of a subclass would find this same __init__ again and recurse.
        core::super_of(registry().cnf, self)
            .attr("__init__")(*py::reinterpret_borrow<py::tuple>(a[1]), **py::reinterpret_borrow<py::dict>(a[2]));
        // Set after the base constructor has run, with a new list for each instance so that
        // formulas never share clauses.
        set_field(self, names().clauses, py::list());
        return none();
    }, init_doc.c_str());
    annotate(fast.def("num_clauses", {"self"},
                      [](Slots a) {
                          Py_ssize_t size = PyObject_Length(field(h(a[0]), names().clauses).ptr());
                          if (size < 0) throw py::error_already_set();
                          return int_object(size);
                      }, "The number of clauses in the formula."),
             {{"return", int_type}});
    annotate(fast.def("satisfied", {"self", "model"},
                      [](Slots a) { return verify(field(h(a[0]), names().clauses), h(a[1])); },
                      "Checks whether the model satisfies the formula: True when every clause holds a literal of "
                      "the model, False when some clause is falsified (or the model holds a literal and its "
                      "negation), None when no clause is falsified but some clause is undecided."),
             {{"model", list_int}, {"return", typing.attr("Optional")[bool_type]}});
    annotate(fast.def("copy", {"self"},
                      [](Slots a) {
                          py::handle self = h(a[0]);
                          const Names &n = names();
                          // Built from the registered class and not from the type of self, so
                          // copying a subclass instance gives a plain CNF. Only the three fields
                          // set below are carried over; a new instance field needs its own line
                          // here to survive a copy.
                          py::object copy = py::reinterpret_borrow<py::object>(registry().cnf)();
                          set_field(copy, n.clauses, copy_clauses(field(self, n.clauses)));
                          set_field(copy, n.header, copy_header(field(self, n.header)));
                          set_field(copy, n.var_manager, copy_var_manager(field(self, n.var_manager)));
                          return copy;
                      }, "Returns an independent copy of the formula, always a CNF."),
             {{"return", py::str("CNF")}});
    annotate(fast.def("add_clauses", {"self", "clauses"},
                      [](Slots a) {
                          py::handle self = h(a[0]), clauses = h(a[1]);
                          // The batch route would bypass a subclass's add_clause, so it is taken
                          // only when self still inherits the registered one. A false result from
                          // add_clauses_natively falls through to the loop, which iterates clauses
                          // from the start and so relies on nothing having been added or consumed.
                          if (inherits(self, names().add_clause, registry().cnf_add_clause) &&
                              add_clauses_natively(self, clauses, registry().cnf_add_clause_raw, py::handle()))
                              return none();
                          py::object add = self.attr(names().add_clause);
                          for (py::handle clause : clauses) add(clause);
                          return none();
                      }, "Adds a set of clauses to the CNF formula. Extends variables if necessary.\n\n"
                         ":param clauses: The clauses to be added to the formula."),
             {{"clauses", list_list_int}, {"return", py::none()}});
    py::object add_clause = fast.def("add_clause", {"self", "clause"},
                                     [](Slots a) { return cnf_add_clause(h(a[0]), h(a[1])); },
                                     "Adds a new clause to the CNF formula. Extends variables if necessary.\n\n"
                                     ":param clause: The clause to be added to the formula.");
    annotate(add_clause, {{"clause", list_int}, {"return", py::none()}});
    // This must be the very function installed on the class: add_clauses compares against it to
    // detect an override.
    r.cnf_add_clause = keep(add_clause);
    py::object stdout_default = py::reinterpret_borrow<py::object>(r.default_stdout);
    r.cnf_write_hook = keep(fast.def("_write_dimacs", {"self", with_default("stream", stdout_default)}, [](Slots a) {
                               py::object self = py::reinterpret_borrow<py::object>(a[0]);
                               // The lambda captures an owning reference, so the formula stays
                               // alive for as long as the writer callback does.
                               write_to_stream([self](core::DimacsWriter &w, const WriteOptions &o) {
                                   write_cnf_text(self, w, o);
                               }, h(a[1]), false);
                               return none();
                           }));
    // Stores the clause as given, without converting literals or extending variables;
    // cnf_add_clause does both before calling it.
    r.cnf_add_clause_raw = keep(fast.def("_add_clause", {"self", "clause"}, [](Slots a) {
                                   append_to(field(h(a[0]), names().clauses), h(a[1]));
                                   return none();
                               }));
    py::object shuffle = fast.def(
        "shuffle",
        {"self", with_default("vars", py::bool_(true)), with_default("clauses", py::bool_(true)),
         with_default("literals", py::bool_(true)), with_default("polarity", py::bool_(true)),
         with_default("seed", py::none())},
        [](Slots a) {
            // The flags are passed in a different order from the signature: vars, polarity,
            // literals, seed. The clauses flag travels in the last argument, paired with the field
            // it applies to.
            shuffle_formula(h(a[0]), h(a[1]), h(a[4]), h(a[3]), h(a[5]), {{names().clauses, h(a[2]), false}});
            return none();
        },
        "Shuffles the variables, clauses, literals and polarity of the formula.\n\n"
        "This may be used to test the performance of encodings on a formula.\n\n"
        ":param vars: Whether to shuffle the variables of the formula.\n"
        ":param clauses: Whether to shuffle the order of the clauses of the formula.\n"
        ":param literals: Whether to shuffle the order of the literals of the clauses.\n"
        ":param polarity: Whether to shuffle the order of the polarity of the variables.\n"
        ":param seed: Optional seed for the shuffle");
    annotate(shuffle, {{"vars", bool_type}, {"clauses", bool_type}, {"literals", bool_type},
                       {"polarity", bool_type}, {"seed", int_type}, {"return", py::none()}});
    annotate(fast.def("statistics", {"self"},
                      [](Slots a) {
                          py::handle self = h(a[0]);
                          // Computed first because both n_vars and n_lits derive from it. The
                          // helpers are called as attributes of self, so overrides in a subclass
                          // take effect.
                          py::object frequency = self.attr("_get_frequency")();
                          py::dict result;
                          // Counts the variables that occur, which can be fewer than max_var: a
                          // formula holding only [1, -3] has n_vars 2. A failed length call
                          // returns -1 with an exception set, so the error check must directly
                          // follow, before any other Python call.
                          result["n_vars"] = int_object(PyObject_Length(frequency.ptr()));
                          if (PyErr_Occurred()) throw py::error_already_set();
                          result["max_var"] = self.attr(names().max_var)();
                          result["n_clauses"] = self.attr(names().num_clauses)();
                          result["clauses_by_size"] = self.attr("_get_clauses_by_size")();
                          result["frequency"] = frequency;
                          result["n_lits"] = self.attr("_get_num_literals")(result["frequency"]);
                          return py::object(std::move(result));
                      }, "Summarises the formula: numbers of variables, clauses and literal occurrences, the clauses "
                         "by size and the polarity counts of each variable."),
             {{"return", py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyDict_Type))}});
    fast.def("_get_clauses_by_size", {"self"}, [](Slots a) { return get_clauses_by_size(h(a[0])); });
    fast.def("_get_frequency", {"self"}, [](Slots a) { return get_frequency(h(a[0])); });
    fast.def("_get_num_literals", {"self", "frequency"}, [](Slots a) { return get_num_literals(h(a[1])); });
    // Everything defined on the class has to be added before this call. The methods read
    // registry().cnf when they are called, not when they are defined, so filling it afterwards is
    // early enough.
    py::object klass = cls.build();
    r.cnf = keep(klass);
    m.attr("CNF") = klass;
}

}  // namespace kelvane
