// What the search is given, read and checked before its first solver call: the formula and
// its weights, the solver's methods (one inherited unchanged from PyiSAT counts as missing),
// the literals of assumptions and not_decide_vars, and the time limits.
#include "kelvane/applications/linear/linear.hpp"

#include "kelvane/core/errors.hpp"

#include <cmath>
#include <string>

namespace py = pybind11;
using namespace kelvane::core;

namespace kelvane::applications::linear {

namespace {

// Whether `method`, read from a solver, is the interface's own `name`, inherited unchanged from
// PyiSAT: that one only documents the operation and returns None.
bool interface_placeholder(py::handle method, const char *name) {
    PyObject *module = PyDict_GetItemString(PyImport_GetModuleDict(), "kelvane.solvers.sat.pyisat");
    if (module == nullptr) return false;  // nobody derived a class from it
    py::object interface = py::getattr(module, "PyiSAT", py::none());
    py::object function = py::getattr(method, "__func__", py::none());
    if (interface.is_none() || function.is_none()) return false;
    py::object own = interface.attr("__dict__").attr("get")(name);
    return function.is(own);
}

}  // namespace

// A solver method, or None when the solver lacks it or inherits it unchanged from PyiSAT.
py::object method_of(py::handle solver, const char *name) {
    py::object method = py::getattr(solver, name, py::none());
    return interface_placeholder(method, name) ? py::none() : method;
}

// A solver method the search cannot do without. One inherited unchanged from PyiSAT is not
// offered, as one that raises NotImplementedError.
py::object required_method(py::handle solver, const char *name) {
    py::object method = solver.attr(name);
    if (interface_placeholder(method, name))
        raise(PyExc_NotImplementedError,
              concat({py::str("LinearMaxSat: "), py::str(py::type::handle_of(solver).attr("__qualname__")),
                      py::str("." + std::string(name) + "() is PyiSAT's own, which does nothing; "
                              "the search needs a solver that implements it")})
                  .cast<std::string>());
    return method;
}

// The solver's max_var(), when it offers one: not when it lacks it, leaves it to PyiSAT, raises
// NotImplementedError or answers None.
std::optional<long long> solver_max_var(py::handle solver) {
    py::object answer = offered_call(method_of(solver, "max_var"));
    if (!answer || answer.is_none()) return std::nullopt;
    return as_count(answer);
}

// The largest variable that the problem names: the formula's, the solver's own (max_var(), where
// offered) and those of the assumptions and of not_decide_vars (lists of ints). The search
// numbers its blocking and encoder variables above it, so that they never meet a variable of the
// caller's.
py::object highest_named_variable(py::handle formula, py::handle solver, const py::list &assumptions,
                                  const py::list &not_decide_vars) {
    py::object top = formula.attr("max_var")();
    auto raise_to = [&top](py::handle variable) {
        if (compare(variable, top, Py_GT)) top = py::reinterpret_borrow<py::object>(variable);
    };
    if (std::optional<long long> solver_max = solver_max_var(solver)) raise_to(py::int_(*solver_max));
    for (const py::list *literals : {&assumptions, &not_decide_vars})
        for (py::handle literal : *literals) raise_to(steal(PyNumber_Absolute(literal.ptr())));
    return top;
}

// The literals of `items`, any iterable the solvers take (None for none), read once and each
// through operator.index, as the solvers read them: a new list of ints, which the search both
// numbers its own variables from and hands the solver. `what` names the argument in messages,
// `one` an element of it.
py::list read_literals(py::handle items, const std::string &what, const std::string &one) {
    py::list literals;
    if (items.is_none()) return literals;
    const std::string refused = "LinearMaxSat.solve: " + what + " must be an iterable of int literals, not ";
    if (PyUnicode_Check(items.ptr()) || PyBytes_Check(items.ptr())) raise(PyExc_TypeError, refused + type_name(items));
    PyObject *iterator = PyObject_GetIter(items.ptr());
    if (iterator == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        raise(PyExc_TypeError, refused + type_name(items));
    }
    py::object held = py::reinterpret_steal<py::object>(iterator);
    while (PyObject *next = PyIter_Next(iterator)) {
        py::object item = py::reinterpret_steal<py::object>(next);
        if (PyBool_Check(item.ptr()) || !PyIndex_Check(item.ptr()))
            raise(PyExc_TypeError, "LinearMaxSat.solve: " + one + " must be an int, not " + type_name(item) + " (" +
                                       short_repr(item) + ")");
        py::object literal = steal(PyNumber_Index(item.ptr()));
        if (!truthy(literal)) raise(PyExc_ValueError, "LinearMaxSat.solve: " + one + " 0 is not a literal");
        literals.append(literal);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return literals;
}

// A time limit as the search uses it: None for none (None, 0, and a number of seconds beyond any
// timer's reach, infinity included), else the number of seconds. Anything but a real number, and
// NaN, is refused before the search starts.
py::object seconds_limit(py::handle value, const char *name) {
    if (value.is_none()) return py::none();
    py::module_ threading = py::module_::import("threading");
    bool real = PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr()) ||
                py::isinstance(value, py::module_::import("numbers").attr("Real"));
    if (!real)
        raise(PyExc_TypeError, std::string("LinearMaxSat.solve: ") + name +
                                   " must be a number of seconds (int or float) or None, not " + type_name(value) +
                                   " (" + short_repr(value) + ")");
    double seconds = PyFloat_AsDouble(value.ptr());
    if (seconds == -1.0 && PyErr_Occurred()) {
        // An int too large for a float: past any timer's reach, or long expired.
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        PyErr_Clear();
        seconds = compare(value, py::int_(0), Py_GT) ? INFINITY : -1.0;
        if (seconds < 0) return py::float_(seconds);
    }
    if (std::isnan(seconds))
        raise(PyExc_ValueError, std::string("LinearMaxSat.solve: ") + name + " must be a number of seconds, not nan");
    if (!truthy(value) || seconds > py::float_(threading.attr("TIMEOUT_MAX")).cast<double>()) return py::none();
    if (PyLong_CheckExact(value.ptr()) || PyFloat_CheckExact(value.ptr()))
        return py::reinterpret_borrow<py::object>(value);
    return py::float_(seconds);
}

// The methods of a solver that every search calls.
const std::vector<const char *> kOracleMethods = {"add_clauses", "add_clause", "solve", "model"};

// Refuses a solver object that lacks one of `names` (TypeError naming every missing one) or, when
// `offered`, leaves one to PyiSAT (NotImplementedError).
void check_solver_methods(py::handle solver, const std::vector<const char *> &names, bool offered) {
    std::string missing;
    for (const char *name : names) {
        py::object method = py::getattr(solver, name, py::none());
        if (method.is_none() || !PyCallable_Check(method.ptr()))
            missing += (missing.empty() ? "" : ", ") + std::string(name) + "()";
    }
    if (!missing.empty())
        raise(PyExc_TypeError, "LinearMaxSat: the solver must be a SAT solver object; " + type_name(solver) +
                                   " (" + short_repr(solver) + ") has no " + missing);
    if (offered)
        for (const char *name : names) required_method(solver, name);
}

// Refuses a formula that is not a WCNF, by the fields and methods the search uses.
void check_formula(py::handle formula) {
    std::string missing;
    for (const char *name : {"hard_clauses", "soft_clauses", "max_var", "new_var", "cost"})
        if (!py::hasattr(formula, name)) missing += (missing.empty() ? "" : ", ") + std::string(name);
    if (!missing.empty())
        raise(PyExc_TypeError, "LinearMaxSat: the formula must be a WCNF, not " + type_name(formula) + " (it has no " +
                                   missing + ")");
}

// The weights of the soft clauses, in their order, each through operator.index: the encoding
// of the bound takes integers only. A weight that is not one is refused, naming its clause.
py::list read_weights(py::handle formula) {
    py::list weights;
    Py_ssize_t position = 0;
    for (py::handle entry : py::iter(formula.attr("soft_clauses"))) {
        py::tuple pair = unpack_exactly(entry, 2);
        py::object weight = pair[0];
        if (!PyIndex_Check(weight.ptr()))
            raise(PyExc_TypeError, "LinearMaxSat: soft clause " + std::to_string(position) + " (" +
                                       short_repr(pair[1]) + ") has the weight " + short_repr(weight) + ", a " +
                                       type_name(weight) + "; the search needs integer weights");
        weights.append(steal(PyNumber_Index(weight.ptr())));
        ++position;
    }
    return weights;
}

// Whether `solver` is one of the library's solver classes, whose interrupted calls answer None.
bool library_solver(py::handle solver) {
    py::module_ sat = py::module_::import("kelvane.solvers.sat");
    return py::isinstance(solver, sat.attr("Cadical")) || py::isinstance(solver, sat.attr("Glucose41"));
}

}  // namespace kelvane::applications::linear
