// kelvane.solvers.sat.utils.loaders: SAT and MaxSAT solver logs read into result records,
// and the check of a reported model (and cost) against the formula it claims to solve.
#include "kelvane/core/function.hpp"
#include "kelvane/formulas/fastcall.hpp"
#include "kelvane/core/values.hpp"

namespace py = pybind11;
using kelvane::core::with_default;

namespace kelvane {

namespace {

using formulas::Slots;

// The handle only borrows p and changes no reference count, so it must not be kept longer than the
// object it points to.
py::handle h(PyObject *p) { return py::handle(p); }

using core::truth;

py::object bool_object(bool value) { return py::bool_(value); }

// `module` as it is now: users and tests may replace its general_parser or WCNF.
py::object global(const py::module_ &module, const char *name) { return module.attr(name); }

// Decides in steps, and the first failure ends the check. Without a model the result holds only if
// no cost is reported either: a cost of 5 with no model gives False. With a model, the formula
// must accept it, and a reported cost must equal the one the formula computes.
py::object verify(const py::module_ &module, py::handle model, py::handle formula, py::handle cost) {
    if (model.is_none()) return bool_object(cost.is_none());
    // PyObject_IsInstance returns -1 on an error. The test below must come before the value is
    // used as a choice, since -1 counts as true and would select "feasible" with a Python
    // exception still pending.
    int weighted = PyObject_IsInstance(formula.ptr(), global(module, "WCNF").ptr());
    if (weighted < 0) throw py::error_already_set();
    py::object answer = formula.attr(weighted ? "feasible" : "satisfied")(model);
    if (!truth(answer)) return bool_object(false);
    if (cost.is_none()) return bool_object(true);
    py::object formula_cost = formula.attr("cost")(model);
    // The comparison is Python's ==, so a cost of 7 matches 7.0. A result of -1 means the
    // comparison itself raised.
    int equal = PyObject_RichCompareBool(formula_cost.ptr(), cost.ptr(), Py_EQ);
    if (equal < 0) throw py::error_already_set();
    return bool_object(equal != 0);
}

// A status that claims a solution ("s SATISFIABLE", "s OPTIMUM FOUND") must come with a
// model: without one there is nothing that backs the claim.
bool claims_solution(py::handle status) {
    // A status of None, or any other non-string, claims nothing. Whole words are compared, so
    // "UNSATISFIABLE" does not match although it contains "SATISFIABLE".
    if (!PyUnicode_Check(status.ptr())) return false;
    std::string word = py::str(status);
    return word == "SATISFIABLE" || word == "OPTIMUM";
}

// Builds the filters from the two formats, lets general_parser apply them to the log, and packs
// the values found into a record. with_cost must agree with output_format, because it decides
// whether "cost" is looked up in the parsed result.
py::object read_output(const py::module_ &module, py::handle path, py::handle model_format, const char *output_format,
                       bool with_cost) {
    py::object parsing_info = py::module_::import("kelvane.running").attr("ParsingInfo");
    py::object filters =
        parsing_info.attr("from_template")(py::arg("output_format") = output_format, py::arg("model_format") = model_format);
    py::object parsed = global(module, "general_parser")(path, filters);
    // Without a model format the log has no model filter: the record holds no model.
    py::object model = py::none();
    // The key is tested first because indexing a missing one would raise. "sat", and "cost" when
    // it is wanted, are indexed directly, so the parser has to supply those keys even when the log
    // had no such line.
    int has_model = PySequence_Contains(parsed.ptr(), py::str("model").ptr());
    if (has_model < 0) throw py::error_already_set();
    if (has_model) model = parsed["model"];
    py::object sat = parsed["sat"];
    if (!with_cost) return global(module, "SatSolverOutput")(model, sat);
    py::object cost = parsed["cost"];
    return global(module, "MaxSatSolverOutput")(model, sat, cost);
}

// Makes a named tuple class and adds verify_on to it. The order of the fields is fixed by that
// method, which reads them by position: model at 0, sat at 1 and, when with_cost is set, cost at
// 2.
py::object record_class(py::module_ &m, const char *name, std::vector<const char *> fields, const char *doc,
                        bool with_cost) {
    py::list names;
    for (const char *field : fields) names.append(field);
    // Without the module argument, namedtuple would derive __module__ from the calling frame;
    // pickle needs the right one to find the class again.
    py::object cls = py::module_::import("collections").attr("namedtuple")(name, names, py::arg("module") = m.attr("__name__"));
    cls.attr("__doc__") = py::str(doc);
    std::string qualname = std::string(name) + ".verify_on";
    // The closure below outlives this call, so it captures an owning copy of the module reference
    // rather than m.
    py::module_ module = m;
    py::object verify_on = formulas::fast_function(
        qualname, py::str(m.attr("__name__")), {"self", "formula"},
        [module, with_cost](Slots a) {
            py::tuple self = py::reinterpret_borrow<py::tuple>(a[0]);
            py::object model = self[0];
            // A record (None, "SATISFIABLE") fails here. (None, "UNSATISFIABLE") goes on to
            // verify, which accepts it because there is no cost.
            if (model.is_none() && claims_solution(self[1])) return bool_object(false);
            py::object cost = with_cost ? py::object(self[2]) : py::object(py::none());
            return verify(module, model, h(a[1]), cost);
        },
        "Checks the record's model (and cost) against `formula`; a status that claims a solution without a model "
        "fails.\n\n:param formula: The CNF or WCNF the solver was run on.\n:return: True when the result holds.");
    cls.attr("verify_on") = verify_on;
    m.attr(name) = cls;
    return cls;
}

}  // namespace

void init_solvers_sat_utils_loaders(py::module_ &m) {
    using formulas::annotate;
    using formulas::fast_function;
    // verify and read_output look these two names up on this module at each call, so they must
    // stay bound here under exactly these names.
    m.attr("WCNF") = py::module_::import("kelvane.formulas").attr("WCNF");
    m.attr("general_parser") = py::module_::import("kelvane.internalutils").attr("general_parser");
    const std::string module = py::str(m.attr("__name__"));
    py::module_ self = m;

    record_class(m, "SatSolverOutput", {"model", "sat"},
                 "The result of a SAT solver run: its model (or None) and its status word (or None).", false);
    record_class(m, "MaxSatSolverOutput", {"model", "sat", "cost"},
                 "The result of a MaxSAT solver run: its model, its status word and its last cost (each or None).",
                 true);

    m.attr("load_sat_output") = fast_function(
        "load_sat_output", module, {"path", "model_format"},
        [self](Slots a) { return read_output(self, h(a[0]), h(a[1]), "sat", false); },
        "Reads the log of a SAT solver run.\n\n:param path: The path of the log.\n"
        ":param model_format: None, \"standard\", \"binary\" or \"auto\".\n:return: A SatSolverOutput.");
    m.attr("load_maxsat_output") = fast_function(
        "load_maxsat_output", module, {"path", "model_format"},
        [self](Slots a) { return read_output(self, h(a[0]), h(a[1]), "maxsat", true); },
        "Reads the log of a MaxSAT solver run.\n\n:param path: The path of the log.\n"
        ":param model_format: None, \"standard\", \"binary\" or \"auto\".\n:return: A MaxSatSolverOutput.");
    m.attr("_verify") = fast_function(
        "_verify", module, {"model", "formula", with_default("cost", py::none())},
        [self](Slots a) { return verify(self, h(a[0]), h(a[1]), h(a[2])); },
        "Checks a model, and a cost when one is given, against a CNF or WCNF.\n\n"
        ":return: True when the model satisfies the formula (its hard clauses) and the cost is the model's.");
}

}  // namespace kelvane
