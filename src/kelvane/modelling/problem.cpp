// kelvane.modelling.problem: `Problem`, a named conjunction of Boolean constraints, and
// its translation into a CNF through the three passes of kelvane.modelling.translators.
#include "kelvane/core/docs.hpp"
#include "kelvane/core/classbuilder.hpp"
#include "kelvane/core/errors.hpp"
#include "kelvane/modelling/expressions/nodes.hpp"

namespace py = pybind11;

namespace kelvane {

using core::ClassBuilder;
using core::raise;
using namespace modelling;

namespace {

// Filled in once the class has been built, with a reference of its own. exact_problem compares
// against it.
PyObject *problem_type = nullptr;

// True for Problem itself but not for a subclass, which might override add_var and must then be
// called through Python.
bool exact_problem(py::handle self) { return Py_TYPE(self.ptr()) == reinterpret_cast<PyTypeObject *>(problem_type); }

std::string class_text(py::handle value) { return py::str(reinterpret_cast<PyObject *>(Py_TYPE(value.ptr()))); }

void require_bool(py::handle var) {
    if (!is_instance(var.ptr(), Kind::Bool))
        raise(PyExc_TypeError, "Expected variable to be a Bool object, but found " + class_text(var));
}

// The mapping is keyed by name, so adding another Bool of the same name replaces the earlier
// entry.
void add_var(py::handle self, py::handle var) {
    require_bool(var);
    py::object mapping = self.attr("mapping");
    mapping[var.attr("name")] = var;
}

// The tuple provides the contiguous array of operands that build_kind expects, and its references
// keep them alive during the call, even if the constraints list changes meanwhile.
py::object conjunction_of(py::handle constraints) {
    py::object items = steal(PySequence_Tuple(constraints.ptr()));
    return build_kind(Kind::And, &PyTuple_GET_ITEM(items.ptr(), 0), PyTuple_GET_SIZE(items.ptr()));
}

// Validates in a fixed order: expression, fully Boolean, _as_constr, then the type of each
// variable. The constraint list and the mapping are touched after all of these have passed.
py::object add_constr(py::handle self, py::handle constraint) {
    if (!is_expression(constraint.ptr()))
        raise(PyExc_TypeError, "Expected constraint to be an Expression object, but found " + class_text(constraint));
    if (!truth(call_method0(constraint.ptr(), reg.s_is_fully_boolean).ptr()))
        raise(PyExc_ValueError, "Expected constraint to be fully boolean, but found " + std::string(py::str(constraint)));
    // Called through self so that a subclass may substitute another expression. From here on the
    // returned object is used, for the variables as well as for the stored constraint.
    py::object checked = self.attr("_as_constr")(constraint);
    // Every variable is checked before anything changes, so a refused constraint is not kept.
    std::vector<py::object> variables;
    py::object below = call_method0(checked.ptr(), reg.s_rec_list_operands);
    for (py::handle item : below)
        if (is_instance(item.ptr(), Kind::AtomVariable)) variables.push_back(py::reinterpret_borrow<py::object>(item));
    // rec_list_operands leaves out the expression it is called on, so a constraint that is just a
    // variable has to be added separately.
    if (is_instance(checked.ptr(), Kind::AtomVariable)) variables.push_back(checked);
    for (py::object &var : variables) require_bool(var);
    self.attr("constraints").attr("append")(checked);
    bool native = exact_problem(self);
    // A variable that occurs several times is listed several times; this is harmless for the
    // mapping, which is keyed by name.
    for (py::object &var : variables) {
        if (native)
            add_var(self, var);
        else
            self.attr("add_var")(var);
    }
    return checked;
}

// Chains the three translators, each fed with the output of the one before, and fills a new CNF on
// each call. The classes are looked up on the module at call time, so rebinding one of the names
// there takes effect.
py::object to_cnf_dimacs(py::module_ m, py::handle self) {
    UntrackedBuilding untracked;  // the passes build many nodes, and no cycles
    py::object constraints = self.attr("constraints");
    py::object without_implications = m.attr("ImplicationTranslator")(constraints).attr("encode")();
    py::object cnf_plus = m.attr("CNFPlusTranslator")(without_implications).attr("encode")();
    py::object cnf = m.attr("CNF")();
    py::object manager = cnf.attr("var_manager");
    py::object values = steal(PySequence_Tuple(py::object(self.attr("mapping").attr("values")()).ptr()));
    // Registers the problem's variables before the last pass runs, because that pass asks for new
    // auxiliary variables and these would otherwise take the low numbers.
    for (py::handle var : values) manager.attr("add_var")(var);
    py::object result = m.attr("CNFPlusToCNFTranslator")(cnf, cnf_plus).attr("encode")();
    // The translation treats Bool.TRUE and Bool.FALSE as ordinary variables, so their values must
    // be fixed by unit clauses. If TRUE has literal 5 and FALSE has 6, the clauses [5] and [-6]
    // are added. A translated clause [6], as made for an empty disjunction, then contradicts [-6]
    // and makes the formula unsatisfiable.
    for (int sign : {1, -1}) {
        py::object constant = borrow(sign > 0 ? reg.true_ : reg.false_);
        py::object lit;
        try {
            // With insert=False the lookup does not number a constant that no constraint used. The
            // KeyError it raises instead means there is nothing to fix.
            lit = cnf.attr("var_manager").attr("get_lit")(constant, py::arg("insert") = false);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_KeyError)) throw;
            continue;
        }
        py::list unit;
        unit.append(sign > 0 ? lit : steal(PyNumber_Negative(lit.ptr())));
        result.attr("add_clause")(unit);
    }
    return result;
}

}  // namespace

void init_modelling_problem(py::module_ &m) {
    m.attr("CNF") = py::module_::import("kelvane.formulas").attr("CNF");
    py::module_ expressions = py::module_::import("kelvane.modelling.expressions");
    // Makes the public names of the expressions module available here too; names with a leading
    // underscore are left out.
    py::dict names = expressions.attr("__dict__");
    for (auto item : names) {
        std::string name = py::str(item.first);
        if (!name.empty() && name[0] != '_') m.attr(item.first) = item.second;
    }
    py::module_ translators = py::module_::import("kelvane.modelling.translators");
    for (const char *name : {"ImplicationTranslator", "CNFPlusTranslator", "CNFPlusToCNFTranslator"})
        m.attr(name) = translators.attr(name);

    ClassBuilder cls(m, "Problem");
    cls.attr("__doc__", py::str("A set of Boolean constraints over Bool variables, with an optional name."));
    // The mapping and the list must exist before add_constr runs, as it writes to both. Without
    // expr the problem starts with no constraints.
    cls.def("__init__", [](py::object self, py::object expr, py::object name) {
        self.attr("mapping") = py::dict();
        self.attr("constraints") = py::list();
        self.attr("name") = name;
        if (!expr.is_none()) self.attr("add_constr")(expr);
    }, py::arg("self"), py::arg("expr") = py::none(), py::arg("name") = py::none());
    cls.def("add_var", [](py::object self, py::object var) { add_var(self, var); }, py::arg("self"), py::arg("var"));
    // Compares names alone, so a different variable object with the same name also counts as
    // present.
    cls.def("has_variable", [](py::object self, py::object variable) {
        if (!is_instance(variable.ptr(), Kind::AtomVariable))
            raise(PyExc_TypeError, "Expected variable to be a Variable object, but found " + class_text(variable));
        return self.attr("mapping").contains(variable.attr("name"));
    }, py::arg("self"), py::arg("variable"));
    // Returns its argument unchanged. It is the hook that add_constr calls through self, so a
    // subclass can convert constraints there.
    cls.def_static("_as_constr", [](py::object constr) {
        if (!is_expression(constr.ptr()))
            raise(PyExc_TypeError, "Expected constraint to be an Expression object, but found " + class_text(constr));
        return constr;
    }, py::arg("constr"));
    // Builds the conjunction anew on each call, so changes to the constraints list take effect at
    // once.
    cls.def("evaluate", [](py::object self, py::object interpretation) {
        py::object all = conjunction_of(self.attr("constraints"));
        return call_method1(all.ptr(), reg.s_evaluate, interpretation.ptr());
    }, py::arg("self"), py::arg("interpretation"));
    cls.def("add_constr", [](py::object self, py::object constraint) { return add_constr(self, constraint); },
            py::arg("self"), py::arg("constraint"));
    cls.def("to_cnf_dimacs", [m](py::object self) { return to_cnf_dimacs(m, self); }, py::arg("self"));
    // A name is used whenever it is not None, even an empty one. A single constraint is shown by
    // itself, without a conjunction around it; otherwise the text is that of the conjunction.
    cls.def("represent", [](py::object self) -> py::object {
        py::object name = self.attr("name");
        if (!name.is_none()) return name;
        py::object constraints = self.attr("constraints");
        if (py::len(constraints) == 1) return py::object(constraints[py::int_(0)]).attr("represent")();
        return conjunction_of(constraints).attr("represent")();
    }, py::arg("self"));
    cls.def("__repr__", [](py::object self) {
        return py::str("<Problem\nMapping: ") + py::str(self.attr("mapping")) + py::str("\nConstraints: ") +
               py::str(self.attr("constraints")) + py::str(">");
    }, py::arg("self"));
    py::object klass = cls.build();
    m.attr("Problem") = klass;
    // The static pointer keeps its own reference, so exact_problem can compare against it even if
    // the module's Problem name is rebound.
    problem_type = klass.inc_ref().ptr();
    core::set_docs(m, {
        {"Problem.add_var", "Adds a Bool variable to the problem's mapping by its name; TypeError for another type."},
        {"Problem.has_variable", "True when the problem has a variable of that name; TypeError for a non-variable."},
        {"Problem.evaluate",
         "The truth of the conjunction of the constraints under interpretation, a dict from\n"
         "variable name to bool; KeyError for a variable it does not give."},
        {"Problem.add_constr",
         "Adds a Boolean expression as a constraint, with its variables, and returns it. Raises\n"
         "TypeError for a non-expression or a variable that is not a Bool, and ValueError for an\n"
         "expression that is not fully Boolean; a refused constraint leaves the problem as it was."},
        {"Problem.to_cnf_dimacs",
         "A CNF (kelvane.formulas) of the constraints, through three passes: implications removed,\n"
         "CNF+ (clauses and normalised pseudo-Boolean constraints), then clauses. Its var_manager\n"
         "numbers the problem's variables first.\n\n"
         "Not translated: Xor (NotImplementedError \"Expression <class '...Xor'> not supported\"; under\n"
         "a Not, ValueError \"Unknown expression to apply negation: ~(a ^ b)\"), Power\n"
         "(NotImplementedError) and a negated sum such as a - (b + c) >= 0 (ValueError \"Unknown\n"
         "expression to apply Minus: -(b + c)\"). The problem stays as it was."},
        {"Problem.represent", "The problem's name, or else the text of its constraints."},
    });
}

}  // namespace kelvane
