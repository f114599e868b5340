// What the search is given, read and checked before its first solver call: the formula and
// its weights, the solver's methods (one inherited unchanged from PyiSAT counts as missing),
// the literals of assumptions and not_decide_vars, and the time limits.
#include "kelvane/applications/linear/linear.hpp"

#include "kelvane/core/errors.hpp"
#include "kelvane/core/numpy_scalars.hpp"
#include "kelvane/encoders/pb/checks.hpp"

#include <climits>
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

namespace {

// An int that is no bool (numpy's neither): its deprecated __index__ would make True the literal 1.
bool int_literal_kind(PyObject *item) {
    return PyIndex_Check(item) && !PyBool_Check(item) && !is_numpy_bool(item);
}

// The variable of an int literal, LLONG_MAX for one past any long long; -1 for an item that is no
// int literal (the solver refuses it when it is handed over).
long long variable_of(PyObject *item) {
    py::object index;
    if (!PyLong_CheckExact(item)) {
        if (!int_literal_kind(item)) return -1;
        index = py::reinterpret_steal<py::object>(PyNumber_Index(item));
        if (!index) {
            PyErr_Clear();
            return -1;
        }
        item = index.ptr();
    }
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(item, &overflow);
    if (overflow != 0 || value == LLONG_MIN) return LLONG_MAX;
    return value < 0 ? -value : value;
}

void raise_to(NamedTop &top, py::handle literal, long long variable, const char *what) {
    if (variable <= top.variable) return;
    top.variable = variable;
    top.literal = py::reinterpret_borrow<py::object>(literal);
    top.what = what;
}

// Each item is held while __index__ may run.
void raise_to_items(NamedTop &top, py::handle items, const char *what) {
    if (PyList_Check(items.ptr()) || PyTuple_Check(items.ptr())) {
        bool list = PyList_Check(items.ptr());
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.ptr()); ++i) {
            PyObject *item = list ? PyList_GET_ITEM(items.ptr(), i) : PyTuple_GET_ITEM(items.ptr(), i);
            if (PyLong_CheckExact(item)) {
                int overflow = 0;
                long long value = PyLong_AsLongLongAndOverflow(item, &overflow);
                long long variable = overflow != 0 || value == LLONG_MIN ? LLONG_MAX : (value < 0 ? -value : value);
                if (variable > top.variable) raise_to(top, item, variable, what);
                continue;
            }
            py::object held = py::reinterpret_borrow<py::object>(item);
            raise_to(top, held, variable_of(held.ptr()), what);
        }
        return;
    }
    PyObject *iterator = PyObject_GetIter(items.ptr());
    if (iterator == nullptr) {
        PyErr_Clear();  // not a clause: the solver refuses it
        return;
    }
    py::object held = py::reinterpret_steal<py::object>(iterator);
    while (PyObject *next = PyIter_Next(iterator)) {
        py::object item = py::reinterpret_steal<py::object>(next);
        raise_to(top, item, variable_of(item.ptr()), what);
    }
    PyErr_Clear();
}

long long saturated(py::handle number) {
    py::object index = steal(PyNumber_Index(number.ptr()));
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (overflow > 0) return LLONG_MAX;
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    return overflow < 0 ? 0 : value;
}

}  // namespace

NamedTop highest_named_variable(py::handle formula, py::handle solver, const SoftClauses &soft,
                                const py::list &assumptions, const py::list &not_decide_vars) {
    NamedTop top;
    py::object formula_top = formula.attr("max_var")();
    raise_to(top, formula_top, saturated(formula_top), "the formula's largest variable");
    if (std::optional<long long> solver_top = solver_max_var(solver))
        raise_to(top, py::int_(*solver_top), *solver_top, "the solver's largest variable");
    if (soft.top.variable > 0) raise_to(top, soft.top.literal, soft.top.variable, soft.top.what);
    raise_to_items(top, assumptions, "the assumption");
    raise_to_items(top, not_decide_vars, "the not_decide_vars entry");
    return top;
}

long long largest_variable(py::handle clauses) {
    NamedTop top;
    for (py::handle clause : py::iter(clauses)) raise_to_items(top, clause, "");
    return top.variable;
}

// Cadical and Glucose41 take the literals up to this one in either sign, as the encoder numbers
// its variables up to it.
const long long kLargestVariable = encoders::kLargestVariable;

void check_room(const NamedTop &top, long long own_variables, bool solver_limited, bool encoder_limited) {
    if (!solver_limited && !encoder_limited) return;
    if (top.variable <= kLargestVariable && own_variables <= kLargestVariable - top.variable) return;
    std::string by = solver_limited && encoder_limited ? "the solver and the encoder"
                                                       : (solver_limited ? "the solver" : "the encoder");
    std::string limit = std::to_string(kLargestVariable) + ", the largest variable that " + by + " can number";
    std::string named = "LinearMaxSat.solve: " + std::string(top.what) + " " + short_repr(top.literal);
    if (top.variable > kLargestVariable) raise(PyExc_ValueError, named + " lies past " + limit);
    raise(PyExc_ValueError, named + " leaves too few variables above it: the search's own " +
                                std::to_string(own_variables) + " would pass " + limit);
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
        if (!int_literal_kind(item.ptr()))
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
// timer's reach, infinity included), else the number of seconds. Anything but a real number (a
// bool is none), NaN and a negative number are refused before the search starts.
py::object seconds_limit(py::handle value, const char *name) {
    if (value.is_none()) return py::none();
    py::module_ threading = py::module_::import("threading");
    bool real = PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr()) ||
                py::isinstance(value, py::module_::import("numbers").attr("Real"));
    if (!real || PyBool_Check(value.ptr()) || is_numpy_bool(value.ptr()))
        raise(PyExc_TypeError, std::string("LinearMaxSat.solve: ") + name +
                                   " must be a number of seconds (int or float) or None, not " + type_name(value) +
                                   " (" + short_repr(value) + ")");
    double seconds = PyFloat_AsDouble(value.ptr());
    if (seconds == -1.0 && PyErr_Occurred()) {
        // An int too large for a float: past any timer's reach, or long expired.
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        PyErr_Clear();
        seconds = compare(value, py::int_(0), Py_GT) ? INFINITY : -INFINITY;
    }
    if (std::isnan(seconds))
        raise(PyExc_ValueError, std::string("LinearMaxSat.solve: ") + name + " must be a number of seconds, not nan");
    if (seconds < 0)
        raise(PyExc_ValueError, std::string("LinearMaxSat.solve: ") + name +
                                    " must be 0 or more seconds (None or 0 for no limit), not " + short_repr(value));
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
    if (PyType_Check(solver.ptr())) {
        std::string name = py::str(solver.attr("__qualname__")).cast<std::string>();
        raise(PyExc_TypeError, "LinearMaxSat: the solver must be a SAT solver object, not the class " + name +
                                   " itself; pass an instance, such as " + name + "()");
    }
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
    for (const char *name : {"hard_clauses", "soft_clauses", "max_var", "cost"})
        if (!py::hasattr(formula, name)) missing += (missing.empty() ? "" : ", ") + std::string(name);
    if (!missing.empty())
        raise(PyExc_TypeError, "LinearMaxSat: the formula must be a WCNF, not " + type_name(formula) + " (it has no " +
                                   missing + ")");
}

namespace {

// The weight of one soft clause (weight, literals) as the encoding of the bound takes it: an int
// of 0 or more, through operator.index. `caller` begins the message of a refusal, which names the
// clause.
py::object checked_weight(const py::tuple &pair, Py_ssize_t position, const char *caller) {
    py::object weight = pair[0];
    auto clause = [&] {
        return std::string(caller) + ": soft clause " + std::to_string(position) + " (" + short_repr(pair[1]) +
               ") has the weight " + short_repr(weight);
    };
    if (!PyIndex_Check(weight.ptr()))
        raise(PyExc_TypeError, clause() + ", a " + type_name(weight) + "; the search needs integer weights");
    py::object exact = steal(PyNumber_Index(weight.ptr()));
    if (compare(exact, py::int_(0), Py_LT)) raise(PyExc_ValueError, clause() + "; a weight must be 0 or more");
    return exact;
}

}  // namespace

py::list read_weights(py::handle formula) {
    py::list weights;
    Py_ssize_t position = 0;
    for (py::handle entry : py::iter(formula.attr("soft_clauses")))
        weights.append(checked_weight(unpack_exactly(entry, 2), position++, "LinearMaxSat"));
    return weights;
}

SoftClauses read_soft_clauses(py::handle formula, py::handle weights) {
    SoftClauses soft;
    py::list read(steal(PySequence_List(weights.ptr())));
    Py_ssize_t position = 0;
    for (py::handle entry : py::iter(formula.attr("soft_clauses"))) {
        py::tuple pair = unpack_exactly(entry, 2);
        py::object weight = checked_weight(pair, position, "LinearMaxSat.solve");
        if (position >= PyList_GET_SIZE(read.ptr()) ||
            !compare(weight, py::handle(PyList_GET_ITEM(read.ptr(), position)), Py_EQ))
            raise(PyExc_ValueError,
                  "LinearMaxSat.solve: the formula's soft clauses changed after the LinearMaxSat was built: soft "
                  "clause " + std::to_string(position) + " (" + short_repr(pair[1]) + ") has the weight " +
                      short_repr(weight) +
                      (position < PyList_GET_SIZE(read.ptr())
                           ? ", the search read " + short_repr(PyList_GET_ITEM(read.ptr(), position))
                           : ", which the search did not read") +
                      "; build it once the formula is complete");
        py::object literals = pair[1];
        py::object unit = py::none();
        if (py::len(literals) == 1) {
            // Blocked by its own negation, which the encoder takes as an int.
            py::object literal = literals[py::int_(0)];
            if (!int_literal_kind(literal.ptr()))
                raise(PyExc_TypeError, "LinearMaxSat.solve: soft clause " + std::to_string(position) +
                                           " has the literal " + short_repr(literal) + ", a " + type_name(literal) +
                                           "; a literal is a non-zero int");
            unit = steal(PyNumber_Index(literal.ptr()));
            if (!truthy(unit))
                raise(PyExc_ValueError,
                      "LinearMaxSat.solve: soft clause " + std::to_string(position) + " has the literal 0");
        } else {
            ++soft.blocked;
        }
        raise_to_items(soft.top, literals, "the soft clause literal");
        soft.clauses.append(literals);
        soft.units.append(unit);
        ++position;
    }
    if (position < PyList_GET_SIZE(read.ptr()))
        raise(PyExc_ValueError, "LinearMaxSat.solve: the formula's soft clauses changed after the LinearMaxSat was "
                                "built: it has " + std::to_string(position) + " soft clauses, the search read " +
                                    std::to_string(PyList_GET_SIZE(read.ptr())) +
                                    " weights; build it once the formula is complete");
    return soft;
}

// Whether `solver` is one of the library's solver classes, whose interrupted calls answer None.
bool library_solver(py::handle solver) {
    py::module_ sat = py::module_::import("kelvane.solvers.sat");
    return py::isinstance(solver, sat.attr("Cadical")) || py::isinstance(solver, sat.attr("Glucose41"));
}

// Whether `solver` is exactly one of those classes, with no method a subclass may override.
bool exact_library_solver(py::handle solver) {
    py::module_ sat = py::module_::import("kelvane.solvers.sat");
    py::handle type = py::type::handle_of(solver);
    return type.is(sat.attr("Cadical")) || type.is(sat.attr("Glucose41"));
}

}  // namespace kelvane::applications::linear
