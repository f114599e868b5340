// kelvane.solvers.sat.pyisat: PyiSAT, the documented interface of the incremental SAT oracles.
// It holds no state and does no work: every method returns None.
#include "kelvane/core/classbuilder.hpp"

namespace py = pybind11;
using namespace kelvane::core;

namespace kelvane {

namespace {

struct Method {
    const char *name;
    const char *doc;
};

// The digit counts the arguments after self: none1 goes with A("self") and one more entry, none2
// with two more. A method added below needs the stub whose parameter count matches its list of
// argument names.
auto none0 = [](py::object) { return py::none(); };
auto none1 = [](py::object, py::object) { return py::none(); };
auto none2 = [](py::object, py::object, py::object) { return py::none(); };

}  // namespace

// Gathers the attributes in cls, each method as a function object that carries its own docstring,
// and turns them into the class in the last statement. The docstrings hold the contract, while the
// bodies only fix which arguments a call accepts.
void init_solvers_sat_pyisat(py::module_ &m) {
    // The three names are looked up once, when the module is initialised, and nothing below reads
    // them back. A failed import or a missing attribute throws here, before the class is begun.
    m.attr("Path") = py::module_::import("pathlib").attr("Path");
    m.attr("CNF") = py::module_::import("kelvane.formulas.cnf").attr("CNF");
    m.attr("WCNF") = py::module_::import("kelvane.formulas.wcnf").attr("WCNF");

    ClassBuilder cls(m, "PyiSAT");
    cls.attr("__doc__", py::str(
        "The interface of kelvane's incremental SAT oracles (Glucose41, Cadical, ...). A solver class may lack "
        "some methods: calling one of those raises NotImplementedError."));
    // Sets the docstring on the function object, then hands that object to the builder. The method
    // name is written twice in each call, once for cls.function and once here, and the two must
    // agree: this one decides the attribute under which callers find the method.
    auto place = [&](const char *name, py::object fn, const char *doc) {
        fn.attr("__doc__") = py::str(doc);
        cls.attr(name, fn);
    };
    using A = py::arg;
    // One None object serves as the default of `assumptions` in the solving methods and in
    // propagate, so a call without assumptions is the same as passing None.
    py::object none = py::none();

    // The signature of __init__ names its keyword arguments `config`.
    cls.attr("__init__", [&] {
        // The parameter list is described by Params instead of py::arg entries, and its address is
        // passed on, so it is a local that outlives the call. The body takes py::kwargs and thus
        // accepts keywords of any name. It returns None because Python raises TypeError when
        // __init__ returns anything else.
        Params params{"self", var_kwargs("config")};
        py::object fn = cls.function("__init__", &params, [](py::object, py::kwargs) { return py::none(); });
        fn.attr("__doc__") = py::str("Creates a new solver; each keyword argument sets the parameter of that name.");
        // The lambda is called on the spot, so what the class receives as __init__ is this
        // function, not the lambda.
        return fn;
    }());

    // By the documented numbering, a solver whose max_var() is 7 would hand out 8 next.
    place("new_var", cls.function("new_var", nullptr, none0, A("self")),
          "Creates a new variable and returns its id, max_var() + 1.");
    place("add_clause", cls.function("add_clause", nullptr, none1, A("self"), A("clause")),
          "Adds one clause, a list of int literals.");
    // return_complete may be left out, in which case it is False; the stub still has three
    // parameters, because the default is filled in before the body runs.
    place("load_cnf", cls.function("load_cnf", nullptr, none2, A("self"), A("path"), A("return_complete") = false),
          "Reads a DIMACS CNF file (str or Path) and adds its clauses; returns the CNF when return_complete.");
    place("load_wcnf", cls.function("load_wcnf", nullptr, none2, A("self"), A("path"), A("return_complete") = false),
          "Reads a DIMACS WCNF file and adds its hard clauses; returns a WCNF of the soft clauses, or of all "
          "clauses when return_complete.");
    place("add_clauses", cls.function("add_clauses", nullptr, none1, A("self"), A("clauses")),
          "Adds each clause of a list of clauses.");
    place("max_var", cls.function("max_var", nullptr, none0, A("self")), "The largest variable id in the solver.");
    place("num_clauses", cls.function("num_clauses", nullptr, none0, A("self")),
          "The number of clauses within the solver; solver-dependent.");
    // The documented order is to set a budget and then call solve_limited or solve_hard_limited. A
    // plain solve in between removes the budget, and the count starts when the budget is set, not
    // when the search starts.
    place("set_conf_budget", cls.function("set_conf_budget", nullptr, none1, A("self"), A("budget")),
          "Conflicts allowed to solve_limited and solve_hard_limited, counted from now; 0 or 1 removes it.");
    place("set_prop_budget", cls.function("set_prop_budget", nullptr, none1, A("self"), A("budget")),
          "Propagations allowed to solve_limited and solve_hard_limited, counted from now; 0 or 1 removes it.");
    place("solve", cls.function("solve", nullptr, none1, A("self"), A("assumptions") = none),
          "Solves under the assumptions: True (all assigned), False (unsatisfiable) or None (only the decision "
          "variables assigned). Removes every budget.");
    place("solve_limited", cls.function("solve_limited", nullptr, none1, A("self"), A("assumptions") = none),
          "As solve, but returns None at the start of a restart once a budget is exhausted.");
    place("solve_hard_limited",
          cls.function("solve_hard_limited", nullptr, none1, A("self"), A("assumptions") = none),
          "As solve_limited, but stops as soon as a budget is exhausted.");
    // The two defaults differ in kind: without arguments this is propagation from no assumptions,
    // with remove_assumptions True.
    place("propagate",
          cls.function("propagate", nullptr, none2, A("self"), A("assumptions") = none,
                       A("remove_assumptions") = true),
          "Unit propagation from the assumptions: (True, assigned literals) or (False, []).");
    place("model", cls.function("model", nullptr, none0, A("self")),
          "The model of the decision variables found by the last solve-like call.");
    place("is_full_model", cls.function("is_full_model", nullptr, none0, A("self")),
          "True when the model assigns every variable.");
    // The documented result depends on the last solve-like call: core belongs to an answer of
    // False, and its literals come from the assumptions of that call, not from the clauses.
    place("core", cls.function("core", nullptr, none0, A("self")),
          "After a solve-like call returned False, a subset of the assumptions unsatisfiable with the clauses.");
    place("get_polarity", cls.function("get_polarity", nullptr, none1, A("self"), A("variable")),
          "The value the solver prefers when it decides the variable.");
    place("set_polarity", cls.function("set_polarity", nullptr, none2, A("self"), A("variable"), A("polarity")),
          "Forces the value the variable gets whenever it is decided.");
    place("unset_polarity", cls.function("unset_polarity", nullptr, none1, A("self"), A("variable")),
          "Removes the value forced by set_polarity.");
    place("value", cls.function("value", nullptr, none1, A("self"), A("variable")),
          "The value assigned to the variable: True, False, or None when unassigned.");
    place("interrupt", cls.function("interrupt", nullptr, none0, A("self")),
          "Interrupts the running search at its next restart; safe from another thread.");
    place("clear_interrupt", cls.function("clear_interrupt", nullptr, none0, A("self")),
          "Clears an interruption; callers clear it before the next solve-like call.");
    place("num_conflicts", cls.function("num_conflicts", nullptr, none0, A("self")),
          "The number of conflicts met while solving.");
    // dec defaults to False, so set_decision_var(5) alone takes variable 5 out of the decisions;
    // putting it back needs an explicit True.
    place("set_decision_var",
          cls.function("set_decision_var", nullptr, none2, A("self"), A("variable"), A("dec") = false),
          "With dec True the variable is a decision variable; with dec False the solver never decides it.");
    place("trace_proof", cls.function("trace_proof", nullptr, none1, A("self"), A("file_path")),
          "Writes the proof of the solving to the file; must be called before any solve-like call.");
    place("learnt_clauses", cls.function("learnt_clauses", nullptr, none0, A("self")),
          "The clauses the solver has learnt; those of more than one literal are guaranteed.");
    place("set_static_heuristic",
          cls.function("set_static_heuristic", nullptr, none1, A("self"), A("heuristic")),
          "Literals whose variables are decided first, with their signs as values, while any is undecided.");
    // Here the default is True, the opposite of set_decision_var: a call without an argument
    // switches the heuristic on.
    place("enable_static_heuristic",
          cls.function("enable_static_heuristic", nullptr, none1, A("self"), A("enable") = true),
          "Enables or disables the static heuristic.");
    place("set_incremental", cls.function("set_incremental", nullptr, none0, A("self")),
          "In the Glucose family, the incremental mode for solving under assumptions.");
    place("clone", cls.function("clone", nullptr, none0, A("self")),
          "A new solver of the same class with the same internal state.");
    place("get_trail", cls.function("get_trail", nullptr, none1, A("self"), A("level")),
          "The literals of the trail at the decision level.");
    place("unsat_state", cls.function("unsat_state", nullptr, none0, A("self")),
          "True when the formula the solver holds is unsatisfiable.");
    // The function has no self, so it does not go through place, which would store it unwrapped:
    // an instance would then pass itself to a function that takes no argument. The docstring is
    // set before the wrapping because looking the method up on the class gives back this inner
    // function.
    py::object get_config = cls.function("get_config", nullptr, [] { return py::none(); });
    get_config.attr("__doc__") = py::str(
        "The class's parameters: {'params': {name: {'type', 'domain', 'default'}}}. Static.");
    cls.attr("get_config", py::module_::import("builtins").attr("staticmethod")(get_config));
    place("set", cls.function("set", nullptr, none2, A("self"), A("key"), A("value")),
          "Sets the parameter named key; KeyError when the solver has no such parameter.");
    place("get", cls.function("get", nullptr, none1, A("self"), A("key")),
          "The value of the parameter named key; KeyError when the solver has no such parameter.");
    // Building comes last, so that the class is made from the complete set of attributes; a method
    // added to cls belongs above this line.
    m.attr("PyiSAT") = cls.build();
}

}  // namespace kelvane
