// kelvane.formulas.qcnf: the quantified formula, a prefix of quantifier levels over a
// CNF matrix that numbers its literals with the formula's own variable manager.
#include "kelvane/core/classbuilder.hpp"
#include "kelvane/core/errors.hpp"
#include "kelvane/formulas/free_variables.hpp"
#include "kelvane/formulas/native.hpp"

namespace py = pybind11;
using kelvane::core::ClassBuilder;
using kelvane::core::var_args;
using kelvane::core::var_kwargs;
using kelvane::core::with_default;

namespace kelvane {

namespace formulas {

namespace {


// The class is looked up in the registry on each call, because the methods that need it are
// defined before the class exists; init_formulas_qcnf fills the entry in at its end. Borrowing
// takes a new reference and leaves the registry's own in place.
py::object qcnf_class() { return py::reinterpret_borrow<py::object>(registry().qcnf); }
py::object base_class() { return py::reinterpret_borrow<py::object>(registry().abs_formula); }

[[noreturn]] void raise_qcnf(const std::string &message) { core::raise(registry().qcnf_exception, message); }

// Python's rich comparison has three outcomes: 1, 0 and -1 for an exception raised by the
// operands. The last is rethrown here, so callers can use the result as a plain bool. Values are
// compared as Python objects, with no conversion to a C integer that could overflow.
bool compare(py::handle a, py::handle b, int op) {
    int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (result < 0) throw py::error_already_set();
    return result != 0;
}

// Marks the variables created since prev was read as free. With prev 3 and a largest variable of
// 5, the bounds passed are 4 and 6, which covers 4 and 5. When the largest variable has not grown,
// nothing is added. The caller must read prev before the change it wants covered.
void update_range_free_vars(py::handle self, py::handle prev) {
    py::object max_var = self.attr(names().max_var)();
    if (!compare(max_var, prev, Py_GT)) return;
    add_free_range(field(self, names().free_vars), prev + py::int_(1), max_var + py::int_(1));
}

// Runs `step` and then covers, in the free variables, whatever it added to the pool,
// also when it fails part way.
template <typename Step>
void with_free_range(py::handle self, Step step) {
    // Has to be read before the step runs, since afterwards the old largest variable can no longer
    // be told from the new one.
    py::object prev = self.attr(names().max_var)();
    try {
        step();
    } catch (...) {
        // A step can fail after it has already raised the largest variable. Recording the new
        // variables before the rethrow keeps them from being mistaken for quantified ones, because
        // append_quant_set takes a known variable that is not free to be in a level already.
        update_range_free_vars(self, prev);
        throw;
    }
    update_range_free_vars(self, prev);
}

py::object matrix_of(py::handle self) { return field(self, names().matrix); }

// Raises the largest variable to the greatest absolute value among values, first through the
// formula and then through the matrix. With an empty values, Python's max has nothing to choose
// from and raises, so a level without variables is refused at this point.
void extend_level_vars(py::handle self, py::handle values) {
    py::list magnitudes;
    for (py::handle value : values) {
        PyObject *magnitude = PyNumber_Absolute(value.ptr());
        if (magnitude == nullptr) throw py::error_already_set();
        magnitudes.append(py::reinterpret_steal<py::object>(magnitude));
    }
    py::object largest = core::call_python(py::module_::import("builtins").attr("max"), magnitudes);
    // The formula's method comes first because it also records the new variables as free. With a
    // largest variable of 3 and a level [5], both 4 and 5 become free here; append_quant_set then
    // removes 5, and 4 stays free.
    self.attr(names().set_minimum_vars)(largest);
    matrix_of(self).attr(names().set_minimum_vars)(largest);
}

// Runs its checks on the quantifier and the variables before it changes the pool, the free
// variables or the prefix, so a refused level leaves the formula as it was. The variables are
// walked here and again by the steps below, so they must be a collection that can be iterated
// repeatedly, such as a list.
void append_quant_set(py::handle self, py::handle quantifier, py::handle variables) {
    py::object klass = qcnf_class();
    // The result is 1 for found, 0 for absent and -1 for an error in a comparison. Testing for
    // anything but 1 catches the last two together, and PyErr_Occurred then tells them apart, so
    // that a Python error is not replaced by the quantifier message.
    if (PySequence_Contains(klass.attr("QUANTIFIERS").ptr(), quantifier.ptr()) != 1) {
        if (PyErr_Occurred()) throw py::error_already_set();
        raise_qcnf("Unexpected quantifier: " + text_of(quantifier));
    }
    py::object quants = field(self, names().quants);
    Py_ssize_t levels = PyObject_Length(quants.ptr());
    if (levels < 0) throw py::error_already_set();
    // The first level has no predecessor to compare with. From the second on, the quantifier must
    // differ from that of the innermost level so far, which keeps the prefix strictly alternating.
    if (levels > 0) {
        py::object last = quants[py::int_(levels - 1)][py::int_(0)];
        if (compare(quantifier, last, Py_EQ))
            raise_qcnf("Found two succeeding levels with the same quantifier: " + printed(quantifier));
    }
    py::object free_vars = field(self, names().free_vars);
    py::object zero = int_object(0);
    for (py::handle value : variables) {
        if (compare(value, zero, Py_LE)) raise_qcnf("Expected positive positively quantified variables");
        py::object max_var = self.attr(names().max_var)();
        // A variable above the largest one is new and may be quantified; one up to the largest
        // must still be free. With a largest variable of 4 and only 2 free, 2 and 7 pass while 3
        // is refused.
        if (compare(value, max_var, Py_LE) && !free_contains(free_vars, value))
            raise_qcnf("Found variable " + text_of(value) + " already quantified");
    }
    // Extending must come before discarding: it makes the new variables free, and the next step
    // takes those of this level out again. In the other order they would stay free although
    // quantified.
    self.attr("_extend_vars")(variables);
    discard_free(free_vars, variables);
    // The tuple holds the variables object that was passed in, not a copy, so a later change to
    // that list shows in the level.
    quants.attr(names().append)(py::make_tuple(quantifier, variables));
}

}  // namespace

}  // namespace formulas

// Fills the module: imports the modules it builds on, publishes the exception class, collects the
// members of QCNF in a builder and finally builds and registers the class. The method bodies read
// the registry when they are called, not while they are defined here.
void init_formulas_qcnf(py::module_ &m) {
    using namespace formulas;
    py::module_ base = py::module_::import("kelvane.formulas.absformula");
    py::module_ cnf = py::module_::import("kelvane.formulas.cnf");
    // Makes these names of the base module reachable from this module too.
    for (const char *name : {"AbsFormula", "CNFException", "NewLineStreamer", "VarManager"}) m.attr(name) = base.attr(name);
    m.attr("CNF") = cnf.attr("CNF");
    py::module_ typing = py::module_::import("typing");
    py::object int_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyLong_Type));
    py::object str_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyUnicode_Type));
    py::object list_int = typing.attr("List")[int_type];
    Registry &r = registry();

    define_free_variables(m);

    ClassBuilder exception(m, "QCNFException", py::make_tuple(py::reinterpret_borrow<py::object>(PyExc_Exception)));
    exception.attr("__doc__", py::str("Invalid QCNF operation."));
    py::object exception_class = exception.build();
    // The registry entry is what raise_qcnf uses, so it has to be set before a method of the class
    // can report an error.
    r.qcnf_exception = keep(exception_class);
    m.attr("QCNFException") = exception_class;

    ClassBuilder cls(m, "QCNF", py::make_tuple(base.attr("AbsFormula")));
    FastClass fast{cls, "kelvane.formulas.qcnf"};
    const std::string init_doc = constructor_doc(
        "QCNF", "no clauses, no quantifier levels, no comments and no free variables (the variables var_manager "
                "already holds are not free)");
    cls.attr("__doc__", py::str("Creates an in-memory representation of a QCNF (Quantified Conjunctive Normal Form) "
                                "formula: a CNF matrix and a prefix of quantifier levels, outermost first; variables "
                                "in no level are free.\n\n" + init_doc));
    cls.attr("E", py::str("e"));
    cls.attr("A", py::str("a"));
    // append_quant_set accepts exactly the members of this tuple, and split_quant asks for the E
    // and A values above, so the three have to agree.
    cls.attr("QUANTIFIERS", py::make_tuple(py::str("e"), py::str("a")));

    fast.def("__init__", {"self", var_args(), var_kwargs()}, [](Slots a) {
        py::handle self = h(a[0]);
        // The base constructor runs first because the next steps read the var_manager it leaves on
        // the formula. Super is resolved from QCNF itself rather than from the type of self, so a
        // subclass instance does not end up in this constructor again.
        core::super_of(registry().qcnf, self)
            .attr("__init__")(*py::reinterpret_borrow<py::tuple>(a[1]), **py::reinterpret_borrow<py::dict>(a[2]));
        // The matrix numbers its modelling literals with the formula's own manager.
        py::object matrix = py::reinterpret_borrow<py::object>(registry().cnf)(
            py::arg("var_manager") = field(self, names().var_manager));
        set_field(self, names().matrix, matrix);
        set_field(self, names().free_vars, new_free_variables());
        set_field(self, names().quants, py::list());
        return none();
    }, init_doc.c_str());
    // The count comes from the matrix, which is where the clauses are stored.
    annotate(fast.def("num_clauses", {"self"},
                      [](Slots a) { return py::object(matrix_of(h(a[0])).attr(names().num_clauses)()); },
                      "The number of clauses in the formula.\n\n:return: The number of clauses of the matrix."),
             {{"return", int_type}});
    annotate(fast.def("num_quant_levels", {"self"},
                      [](Slots a) {
                          Py_ssize_t size = PyObject_Length(field(h(a[0]), names().quants).ptr());
                          if (size < 0) throw py::error_already_set();
                          return int_object(size);
                      }, ":return: The number of quantified levels within the QCNF formula."),
             {{"return", int_type}});
    // The getter returns the list held by the matrix, not a copy, so changes made to it by a
    // caller reach the formula. The annotation is put on the function before it is wrapped in a
    // property.
    py::object clauses_getter = fast.function("clauses", {"self"},
                                              [](Slots a) { return field(matrix_of(h(a[0])), names().clauses); },
                                              "The list of all clauses in the formula.");
    annotate(clauses_getter, {{"return", typing.attr("List")[list_int]}});
    cls.attr("clauses", py::module_::import("builtins").attr("property")(clauses_getter));
    fast.def("is_fully_quantified", {"self"}, [](Slots a) {
        // Relies on the truth value of the free variables: an empty collection is false, so
        // PyObject_Not gives 1 for it.
        int empty = PyObject_Not(field(h(a[0]), names().free_vars).ptr());
        if (empty < 0) throw py::error_already_set();
        return py::object(py::bool_(empty != 0));
    }, "True when every variable of the formula is in a quantifier level (no variable is free).");
    fast.def("quant_level", {"self", "index"}, [](Slots a) {
        // The check must come before the lookup, since Python indexing would take -1 as the last
        // level instead of refusing it.
        h(a[0]).attr("_check_quant_index")(h(a[1]));
        return py::object(field(h(a[0]), names().quants)[h(a[1])]);
    }, "The quantifier level at index: the pair (quantifier, variables) itself, not a copy.\n\n"
       ":param index: The level's position, 0 for the outermost.\n"
       ":raises QCNFException: When index is out of the range of levels.");
    fast.def("_check_quant_index", {"self", "index"}, [](Slots a) {
        py::handle index = h(a[1]);
        Py_ssize_t levels = PyObject_Length(field(h(a[0]), names().quants).ptr());
        if (levels < 0) throw py::error_already_set();
        py::object count = int_object(levels);
        // With three levels, 0 to 2 pass, while -1 and 3 are refused.
        if (compare(index, int_object(0), Py_LT) || compare(index, count, Py_GE))
            raise_qcnf("Index " + printed(index) + " out of quant levels range [0-" + std::to_string(levels) + "].");
        return none();
    });
    annotate(fast.def("new_var", {"self"},
                      [](Slots a) {
                          // Calls the base class's method with self passed explicitly, since a
                          // lookup on self would find this override again.
                          py::object var = base_class().attr(names().new_var)(h(a[0]));
                          field(h(a[0]), names().free_vars).attr("add")(var);
                          return var;
                      }, "Creates a new variable in the formula's variable manager; it is free until a level "
                         "quantifies it.\n\n"
                         ":return: The newly created variable."),
             {{"return", int_type}});
    fast.def("_update_range_free_vars", {"self", "prev"}, [](Slots a) {
        update_range_free_vars(h(a[0]), h(a[1]));
        return none();
    });
    annotate(fast.def("extend_vars", {"self", "how_many"},
                      [](Slots a) {
                          // Read before the base call so that the growth can be measured. With a
                          // largest variable of 2 and how_many 3, the variables 3, 4 and 5 become
                          // free.
                          py::object prev = h(a[0]).attr(names().max_var)();
                          base_class().attr("extend_vars")(h(a[0]), h(a[1]));
                          update_range_free_vars(h(a[0]), prev);
                          return none();
                      }, "Creates how_many new variables in the formula's variable manager; they are free until a "
                         "level quantifies them.\n\n"
                         ":param how_many: The number of variables to be created\n"
                         ":raises ValueError: For a negative how_many."),
             {{"how_many", int_type}});
    annotate(fast.def("set_minimum_vars", {"self", "minimum"},
                      [](Slots a) {
                          // The same pattern as in extend_vars. When minimum is not above the
                          // present largest variable, the range update finds no growth and returns
                          // early.
                          py::object prev = h(a[0]).attr(names().max_var)();
                          base_class().attr(names().set_minimum_vars)(h(a[0]), h(a[1]));
                          update_range_free_vars(h(a[0]), prev);
                          return none();
                      }, "Raises the formula's largest variable to minimum; a smaller value changes nothing. The "
                         "variables this creates are free until a level quantifies them.\n\n"
                         ":param minimum: The minimum number of variables this formula should have."),
             {{"minimum", int_type}});
    annotate(fast.def("add_clause", {"self", "clause"},
                      [](Slots a) {
                          py::handle self = h(a[0]);
                          // The matrix shares the formula's variable manager, so by the time
                          // set_minimum_vars runs the growth may already show in the formula, and
                          // that call would then find nothing new. The largest variable read
                          // beforehand by with_free_range makes the difference visible: starting
                          // from 3, the clause [2, -6] makes 4, 5 and 6 free.
                          with_free_range(self, [&] {
                              py::object matrix = matrix_of(self);
                              matrix.attr(names().add_clause)(h(a[1]));
                              self.attr(names().set_minimum_vars)(matrix.attr(names().max_var)());
                          });
                          return none();
                      }, "Adds a new clause to the QCNF formula. Extends variables if necessary.\n\n"
                         ":param clause: The clause to be added to the formula."),
             {{"clause", list_int}});
    annotate(fast.def("add_clauses", {"self", "clauses"},
                      [](Slots a) {
                          py::handle self = h(a[0]);
                          // One range covers the whole batch, including the variables of clauses
                          // that went in before a later one failed.
                          with_free_range(self, [&] {
                              py::object matrix = matrix_of(self);
                              matrix.attr("add_clauses")(h(a[1]));
                              self.attr(names().set_minimum_vars)(matrix.attr(names().max_var)());
                          });
                          return none();
                      }, "Adds a set of clauses to the QCNF formula. Extends variables if necessary.\n\n"
                         ":param clauses: The clauses to be added to the formula."),
             {{"clauses", typing.attr("List")[list_int]}});
    fast.def("_extend_vars", {"self", "values"}, [](Slots a) {
        extend_level_vars(h(a[0]), h(a[1]));
        return none();
    });
    // Unlike quant_level, which hands out the stored pair, this result can be changed without
    // touching the formula.
    fast.def("get_quant_levels", {"self"}, [](Slots a) { return deep_copy(field(h(a[0]), names().quants)); },
             "A deep copy of the quantifier levels, outermost first: pairs (quantifier, variables).");
    fast.def("split_quant", {"self"}, [](Slots a) {
        py::object klass = qcnf_class();
        py::object filter = h(a[0]).attr("filter_quantifier");
        return py::object(py::make_tuple(filter(klass.attr("E")), filter(klass.attr("A"))));
    }, "The variables of the existential levels and those of the universal levels, as a pair of lists, each "
       "outermost first (see filter_quantifier).");
    annotate(fast.def("append_quant_set", {"self", "quantifier", "variables"},
                      [](Slots a) {
                          append_quant_set(h(a[0]), h(a[1]), h(a[2]));
                          return none();
                      }, "Appends a new set of quantified variables to the QCNF formula. Extends variables if "
                         "necessary.\n\n"
                         ":param quantifier: Quantifier of the variables; ``e`` for existential, ``a`` for universal.\n"
                         ":param variables: Variables to be quantified."),
             {{"quantifier", str_type}, {"variables", list_int}});
    // Levels take effect one at a time, so when a later pair is refused the earlier ones stay in
    // the prefix. Going through append_quant_set applies its checks to each pair, including the
    // one on neighbouring quantifiers.
    fast.def("append_quant_sets", {"self", "sets"}, [](Slots a) {
        py::object append = h(a[0]).attr("append_quant_set");
        for (py::handle item : h(a[1])) {
            py::tuple pair = core::unpack_exactly(item, 2);
            append(pair[0], pair[1]);
        }
        return none();
    }, "Appends a level for each pair (quantifier, variables) of sets, in order, as append_quant_set does.\n\n"
       ":param sets: An iterable of (quantifier, variables) pairs.");
    annotate(fast.def("copy", {"self"},
                      [](Slots a) {
                          py::handle self = h(a[0]);
                          const Names &n = names();
                          // A bare formula is built through the normal constructor, and its fields
                          // are then replaced one by one with copies.
                          py::object copy = qcnf_class()();
                          py::object manager = field(self, n.var_manager).attr(n.copy)();
                          set_field(copy, n.var_manager, manager);
                          py::object source_matrix = matrix_of(self);
                          // The new matrix must get the copied manager, the same one the new
                          // formula holds. With separate managers, a clause added to the copy
                          // could raise the matrix's largest variable without the formula's
                          // numbering following.
                          py::object matrix = py::reinterpret_borrow<py::object>(registry().cnf)(py::arg("var_manager") = manager);
                          set_field(matrix, n.clauses, copy_clauses(field(source_matrix, n.clauses)));
                          set_field(matrix, n.header, copy_header(field(source_matrix, n.header)));
                          set_field(copy, n.matrix, matrix);
                          set_field(copy, n.header, copy_header(field(self, n.header)));
                          set_field(copy, n.quants, deep_copy(field(self, n.quants)));
                          set_field(copy, n.free_vars, deep_copy(field(self, n.free_vars)));
                          return copy;
                      }, "Returns an independent copy of the formula, always a QCNF: its matrix, header, "
                         "variable manager, levels and free variables are copied.\n\n"
                         ":return: A copy of the QCNF formula."),
             {{"return", py::str("QCNF")}});
    py::object stdout_default = py::reinterpret_borrow<py::object>(r.default_stdout);
    r.qcnf_write_hook = keep(fast.def("_write_dimacs", {"self", with_default("stream", stdout_default)}, [](Slots a) {
        // An owning reference, so that the writer callback, which captures it by value, keeps the
        // formula alive while it runs.
        py::object self = py::reinterpret_borrow<py::object>(a[0]);
        write_to_stream([self](core::DimacsWriter &w, const WriteOptions &o) { write_qcnf_text(self, w, o); }, h(a[1]),
                        false);
        return none();
    }));
    // Gives one inner list per matching level rather than one flat list. For the levels e [1, 2],
    // a [3], e [4], the quantifier e yields [[1, 2], [4]]. The copies are made with the variables'
    // own copy method, so changing the result leaves the prefix alone.
    fast.def("filter_quantifier", {"self", "f_quantifier"}, [](Slots a) {
        py::list result;
        for (py::handle level : field(h(a[0]), names().quants)) {
            py::tuple pair = core::unpack_exactly(level, 2);
            if (compare(pair[0], h(a[1]), Py_EQ)) result.append(pair[1].attr(names().copy)());
        }
        return py::object(std::move(result));
    }, "A copy of the variables of each level whose quantifier is f_quantifier, outermost first.\n\n"
       ":param f_quantifier: ``e`` for existential, ``a`` for universal.");
    py::object klass = cls.build();
    // From here on qcnf_class finds the class, which the constructor, copy and the quantifier
    // checks depend on.
    r.qcnf = keep(klass);
    m.attr("QCNF") = klass;
}

}  // namespace kelvane
