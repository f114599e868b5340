// kelvane.modelling.modelling: truth tables of problems and the resolution of two
// clauses. It also offers every public name of kelvane.modelling.expressions as its own
// (what a star import of that module gives), for the parser's actions and the formula
// model.
#include "kelvane/core/docs.hpp"
#include "kelvane/core/classbuilder.hpp"
#include "kelvane/core/errors.hpp"
#include "kelvane/modelling/expressions/nodes.hpp"

#include <unordered_set>

namespace py = pybind11;

namespace kelvane {

using core::ClassBuilder;
using core::raise;
using namespace modelling;

namespace {

// Set by init_modelling_modelling, which takes a reference for it that is not given back, so the
// class stays alive as long as this pointer is used.
PyObject *problem_class = nullptr;

std::string class_text(py::handle value) { return py::str(reinterpret_cast<PyObject *>(Py_TYPE(value.ptr()))); }

// Instances of subclasses pass too. A negative answer means the instance check itself raised, and
// that exception is passed on.
void verify_types(py::handle problems) {
    for (py::handle p : problems) {
        int ok = PyObject_IsInstance(p.ptr(), problem_class);
        if (ok < 0) throw py::error_already_set();
        if (!ok) raise(PyExc_ValueError, "Unexpected type " + class_text(p));
    }
}

// Works in three stages: merge the variables of all problems by name, fix the column order, then
// evaluate each problem under each of the 2^n assignments. The rendered text is returned; printing
// is left to the caller.
py::object truth_table(py::handle self, py::object variable_order, py::object tabulate) {
    if (variable_order.is_none()) variable_order = py::list();
    py::dict recorded;  // name -> variable, in order of first appearance
    for (py::handle problem : py::object(self.attr("problems"))) {
        py::dict mapping = py::reinterpret_borrow<py::dict>(problem.attr("mapping"));
        for (auto item : mapping) {
            // Columns are identified by name alone, so two problems that use one name must mean
            // exactly the same variable; otherwise a single column would stand for two different
            // ones.
            if (recorded.contains(item.first) &&
                !truth(call_method1(recorded[item.first].ptr(), reg.s_exactly_equals, item.second.ptr()).ptr()))
                raise(PyExc_ValueError, "Internal Error. Expected formula manipulation to be exactly equal");
            recorded[item.first] = item.second;
        }
    }
    py::list columns;
    py::set seen;
    // The requested variables come first, in the order given. One that occurs in no problem still
    // gets a column, and so doubles the number of rows.
    for (py::handle var : variable_order) {
        if (!is_instance(var.ptr(), Kind::AtomVariable))
            raise(PyExc_ValueError, "Expected Variable not type " + class_text(var));
        py::object name = var.attr("name");
        if (seen.contains(name))
            raise(PyExc_ValueError, "Repeated variable " + std::string(py::str(name)) + " found in variable_order");
        columns.append(name);
        seen.add(name);
    }
    for (auto item : recorded)
        if (!seen.contains(item.first)) columns.append(item.first);

    py::list problems = py::list(self.attr("problems"));
    // A copy, because columns must go on holding just the variable names: its length sets n, and
    // its entries are the keys of each assignment.
    py::list header = steal(PySequence_List(columns.ptr()));
    for (py::handle problem : problems) header.append(problem.attr("represent")());
    header.append(py::str("Output"));  // the renderer drops a heading without data
    py::list rows;
    rows.append(header);
    std::size_t n = py::len(columns);
    // The row count is computed as 1ULL << n, so n has to stay below the width of that type.
    if (n >= 63) throw py::value_error("too many variables for a truth table");
    py::object one = py::int_(1), zero = py::int_(0);
    for (unsigned long long assignment = 0; assignment < (1ULL << n); ++assignment) {
        py::dict values;
        py::list row;
        for (std::size_t i = 0; i < n; ++i) {
            // The first column takes the highest bit, so the rows count upwards in binary. With n
            // = 2, assignment 2 gives (2 >> 1) & 1 = 1 and (2 >> 0) & 1 = 0, the row 1 0.
            bool bit = (assignment >> (n - 1 - i)) & 1ULL;
            // The problems receive Python bools keyed by name, while the cells of the table hold
            // the integers 1 and 0.
            values[columns[i]] = py::bool_(bit);
            row.append(bit ? one : zero);
        }
        for (py::handle problem : problems)
            row.append(truth(call_method1(problem.ptr(), reg.s_evaluate, values.ptr()).ptr()) ? one : zero);
        rows.append(row);
    }
    py::str rendered = tabulate(rows, py::arg("headers") = "firstrow", py::arg("tablefmt") = "pretty");
    py::list lines = rendered.attr("split")("\n");
    // Leaves out the first and last line, which in the "pretty" format are the top and bottom
    // border.
    py::object inner = lines[py::slice(1, -1, 1)];
    return py::str("\n").attr("join")(inner);
}

// ---- Resolution.

bool literal_equal(py::handle a, py::handle b) { return truth(call_method1(a.ptr(), reg.s_exactly_equals, b.ptr()).ptr()); }

// Both directions are tried so that the order of the arguments does not matter: for a and ~a the
// first comparison matches, for ~a and a the second one does.
bool complementary(py::handle a, py::handle b) {
    PyObject *first = a.ptr(), *second = b.ptr();
    if (literal_equal(build_kind(Kind::Not, &first, 1), b)) return true;
    return literal_equal(build_kind(Kind::Not, &second, 1), a);
}

// Gives the position of the first complementary literal, or None. Position 0 is a valid hit, so
// callers must test for None and not for truth.
py::object find_negation(py::handle l1, py::handle c) {
    Py_ssize_t i = 0;
    for (py::handle l2 : c) {
        if (complementary(l1, l2)) return py::int_(i);
        ++i;
    }
    return py::none();
}

bool has_equals(py::handle l1, py::handle c) {
    for (py::handle l2 : c)
        if (literal_equal(l1, l2)) return true;
    return false;
}

// Each literal is compared just with those after it, which is enough because complementary is
// symmetric. For [a, b, ~a] the first round searches [b, ~a] and finds a hit at once. A clause of
// no or one literal is no tautology.
bool is_tautology(py::handle c) {
    Py_ssize_t n = py::len(c);
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object rest = c[py::slice(i + 1, n, 1)];
        if (!find_negation(c[py::int_(i)], rest).is_none()) return true;
    }
    return false;
}

// An empty list passes: it is a clause without literals.
void check_clause(py::handle clause) {
    if (!PyList_Check(clause.ptr())) raise(PyExc_ValueError, "Not a clause (not a list)");
    for (py::handle element : clause)
        if (!truth(call_method0(element.ptr(), reg.s_is_literal).ptr())) raise(PyExc_ValueError, "Not in clausal form");
}

void check_tautology(py::handle c) {
    if (is_tautology(c)) raise(PyExc_ValueError, "Tautologies are not allowed as clauses");
}

// Takes [a, b] and [~a, c] as follows: a finds its negation at position 0, b is kept, then
// position 0 of the second clause is skipped and c is kept, giving [b, c]. [a] and [~a] give the
// empty list, which is a result and differs from None.
py::object resolve(py::handle c1, py::handle c2) {
    // The form is checked before the tautology test, since that test builds negations and takes
    // slices, which needs a list of literals. The first clause is fully checked before the second,
    // so its error is the one reported when both are bad.
    check_clause(c1);
    check_tautology(c1);
    check_clause(c2);
    check_tautology(c2);
    py::list result;
    py::object conflict = py::none();
    py::object first = steal(PySequence_List(c1.ptr())), second = steal(PySequence_List(c2.ptr()));
    for (py::handle l : first) {
        py::object i = find_negation(l, second);
        if (i.is_none())
            result.append(l);
        else if (!conflict.is_none())
            return py::none();
        else
            conflict = i;
    }
    Py_ssize_t j = 0;
    for (py::handle l : second) {
        bool skip = !conflict.is_none() && conflict.cast<Py_ssize_t>() == j;
        ++j;
        if (skip) continue;
        // A literal that both clauses share is not added a second time: [a, b] and [~a, b] give
        // [b].
        if (!has_equals(l, result)) result.append(l);
    }
    return result;
}

}  // namespace

void init_modelling_modelling(py::module_ &m) {
    py::object tabulate = py::module_::import("tabulate").attr("tabulate");
    m.attr("tabulate") = tabulate;
    py::object problem = py::module_::import("kelvane.modelling.problem").attr("Problem");
    m.attr("Problem") = problem;
    // The raw pointer does not own anything by itself, hence the extra reference. It has to be set
    // before a TruthTable is created, because the constructor leads to verify_types.
    problem_class = problem.inc_ref().ptr();
    py::module_ expressions = py::module_::import("kelvane.modelling.expressions");
    py::dict names = expressions.attr("__dict__");
    // Copies the names once, at import. Names starting with an underscore stay behind, as in a
    // star import of a module without __all__.
    for (auto item : names) {
        std::string name = py::str(item.first);
        if (!name.empty() && name[0] != '_') m.attr(item.first) = item.second;
    }

    ClassBuilder cls(m, "TruthTable");
    cls.attr("__doc__", py::str("A class to represent and handle truth tables for Boolean expressions. "
                                "Can print the TruthTable on the terminal."));
    // Static, so that the address passed to def_with_signature stays valid after this function
    // returns.
    static const core::Params init_signature{"self", core::var_args("problems")};
    // The list is stored first because _verify_types reads it from self. That call goes through
    // the attribute, so a subclass can replace the check.
    cls.def_with_signature("__init__", &init_signature, [](py::object self, py::args problems) {
        self.attr("problems") = py::list(problems);
        self.attr("_verify_types")();
    }, py::arg("self"));
    cls.def("_verify_types", [](py::object self) { verify_types(self.attr("problems")); }, py::arg("self"));
    cls.def("add_problem", [](py::object self, py::object problem) {
        // Checked before it is kept: a refused object never enters the list.
        py::list candidates = steal(PySequence_List(py::object(self.attr("problems")).ptr()));
        candidates.append(problem);
        verify_types(candidates);
        // Appends to the existing list object instead of storing the checked copy, so other
        // references to problems see the new entry.
        self.attr("problems").attr("append")(problem);
    }, py::arg("self"), py::arg("problem"));
    cls.def("print", [](py::object self, py::object variable_order) {
        if (variable_order.is_none()) variable_order = py::list();
        // Goes through the _truth_table attribute, so a subclass that overrides it also changes
        // what is printed.
        py::object text = self.attr("_truth_table")(py::arg("variable_order") = variable_order);
        py::module_::import("builtins").attr("print")(text);
    }, py::arg("self"), py::arg("variable_order") = py::none());
    // The tabulate function is captured when the module is initialised; rebinding the module's
    // tabulate name later does not alter the table.
    cls.def("_truth_table", [tabulate](py::object self, py::object variable_order) {
        return truth_table(self, variable_order, tabulate);
    }, py::arg("self"), py::arg("variable_order") = py::none());
    m.attr("TruthTable") = cls.build();

    // These wrappers expose the helpers to Python. resolve calls the C++ functions directly, so
    // replacing one of these names does not change its behaviour.
    core::def_function(m, "_check_clause", [](py::object clause) { check_clause(clause); }, py::arg("clause"));
    core::def_function(m, "_check_tautology", [](py::object c) { check_tautology(c); }, py::arg("c"));
    core::def_function(m, "_is_tautology", [](py::object c) { return is_tautology(c); }, py::arg("c"));
    core::def_function(m, "_find_negation", [](py::object l1, py::object c) { return find_negation(l1, c); },
                       py::arg("l1"), py::arg("c"));
    core::def_function(m, "_has_equals", [](py::object l1, py::object c) { return has_equals(l1, c); }, py::arg("l1"),
                       py::arg("c"));
    core::def_function(m, "resolve", [](py::object c1, py::object c2) { return resolve(c1, c2); }, py::arg("c1"),
                       py::arg("c2"));
    core::set_docs(m, {
        {"resolve",
         "The resolvent of two clauses, each a list of literals (Bool or its negation): the literals\n"
         "of both without the one complementary pair, each once. None when they clash on more than\n"
         "one pair; the union of both when they clash on none. Raises ValueError for a clause that is\n"
         "not a list, an element that is an expression but no literal, or a tautology; an element that\n"
         "is no expression at all (an int such as 1) has no is_literal and raises AttributeError."},
        {"TruthTable.add_problem",
         "Adds a Problem as one more column; ValueError for another type."},
        {"TruthTable.print",
         "Prints the table: one row per assignment of the variables (in variable_order first, then\n"
         "the others), one column per problem, 1 for true and 0 for false. ValueError for an entry of\n"
         "variable_order that is no variable or a repeated one."},
    });
}

}  // namespace kelvane
