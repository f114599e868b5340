// kelvane.applications.linear: `LinearMaxSat`, a linear SAT-UNSAT search for weighted
// MaxSAT on one incremental solver, its default callback `sink`, and the module's command
// line.
//
// Every soft clause gets a blocking literal, true whenever the clause is falsified. One
// incremental at-most constraint (IncrementalEncoder) over the blocking literals bounds the
// weight of the falsified soft clauses; after each model the bound drops to one below that
// model's cost, on the same solver, so everything it has learnt stays useful.
#include "kelvane/core/classbuilder.hpp"
#include "kelvane/core/errors.hpp"
#include "kelvane/core/importer.hpp"

#include <pybind11/pybind11.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace py = pybind11;
using namespace kelvane::core;
using namespace pybind11::literals;

namespace kelvane {

namespace {

bool truthy(py::handle value) {
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

bool compare(py::handle a, py::handle b, int op) {
    int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

py::object steal(PyObject *made) {
    if (made == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(made);
}

// sequence[:count], as Python slices it.
py::object head(py::handle sequence, py::handle count) {
    py::object slice = steal(PySlice_New(nullptr, count.ptr(), nullptr));
    return steal(PyObject_GetItem(sequence.ptr(), slice.ptr()));
}

py::str concat(std::initializer_list<py::handle> parts) {
    py::str text("");
    for (py::handle part : parts) text = steal(PyUnicode_Concat(text.ptr(), py::str(part).ptr()));
    return text;
}

// Lines go through the built-in print, so a redirected sys.stdout receives them.
void say(py::handle text, bool flush = true) {
    py::object print = py::module_::import("builtins").attr("print");
    if (flush)
        print(text, "flush"_a = true);
    else
        print(text);
}

// A module global, looked up at call time as Python code would.
py::object global(const py::dict &globals, const char *name) {
    PyObject *found = PyDict_GetItemString(globals.ptr(), name);
    if (found != nullptr) return py::reinterpret_borrow<py::object>(found);
    py::object builtin = py::getattr(py::module_::import("builtins"), name, py::object());
    if (builtin) return builtin;
    raise(PyExc_NameError, "name '" + std::string(name) + "' is not defined");
}

// A model above the bound in force means the solver's model does not describe the formula's
// variables as the search reads them: one more round would find the same model again.
[[noreturn]] void raise_model_above_bound(py::handle cost, py::handle bound) {
    raise(PyExc_RuntimeError,
          concat({py::str("LinearMaxSat: the solver returned a model of cost "), cost,
                  py::str(", but the bound in force allows at most "), bound,
                  py::str("; its model() must hold one literal per variable, entry i for variable i + 1")})
              .cast<std::string>());
}

long long as_count(py::handle number) {
    long long value = PyLong_AsLongLong(steal(PyNumber_Index(number.ptr())).ptr());
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    return value;
}

// Whether `model` holds the literals of the variables 1..n in order, one each, for some n of at
// least `num_vars`; its size goes to `size`.
bool in_variable_order(py::handle model, long long num_vars, long long &size) {
    py::object literals = steal(PySequence_Fast(model.ptr(), "a model must be a sequence of literals"));
    size = PySequence_Fast_GET_SIZE(literals.ptr());
    if (size < num_vars) return false;
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyObject *item = PySequence_Fast_GET_ITEM(literals.ptr(), i);
        if (!PyLong_Check(item)) return false;
        int overflow = 0;
        long long literal = PyLong_AsLongLongAndOverflow(item, &overflow);
        if (overflow != 0 || (literal != i + 1 && literal != -(i + 1))) return false;
    }
    return true;
}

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

// Raises RuntimeError unless `model` is a list (or tuple) of literals in variable order, one per
// variable. A model of a True answer must begin with the problem's variables, entry i for
// variable i + 1: costs and the best model are read from those entries. That of a None answer
// may leave out variables the solver does not decide (it is then not taken).
void check_model_shape(py::handle model, long long num_vars, bool complete) {
    auto refuse = [&](py::handle detail) {
        py::str rule = complete ? py::str("begin with one literal per variable of the problem, entry i for "
                                          "variable i + 1, for its ")
                                : py::str("list its literals in variable order, one per variable, for the problem's ");
        raise(PyExc_RuntimeError, concat({py::str("LinearMaxSat: the solver's model() must "), rule,
                                          py::int_(num_vars), py::str(" variables; "), detail})
                                      .cast<std::string>());
    };
    if (!PyList_Check(model.ptr()) && !PyTuple_Check(model.ptr()))
        refuse(concat({py::str("it returned "), py::repr(model)}));
    Py_ssize_t size = PySequence_Fast_GET_SIZE(model.ptr());
    if (complete && size < num_vars) refuse(concat({py::str("it holds "), py::int_(size), py::str(" literals")}));
    long long previous = 0;
    for (Py_ssize_t i = 0; i < (complete ? static_cast<Py_ssize_t>(num_vars) : size); ++i) {
        PyObject *item = PySequence_Fast_GET_ITEM(model.ptr(), i);
        int overflow = 0;
        long long literal = PyLong_Check(item) ? PyLong_AsLongLongAndOverflow(item, &overflow) : 0;
        long long variable = literal < 0 ? -literal : literal;
        bool fits = overflow == 0 && (complete ? variable == i + 1 : variable > previous);
        if (!PyLong_Check(item) || !fits)
            refuse(concat({py::str("entry "), py::int_(i), py::str(" is "), py::repr(item)}));
        previous = variable;
    }
}

// Calls `method` with `args`; an empty object when the solver lacks it or does not offer it
// (NotImplementedError).
template <typename... Args>
py::object offered_call(py::handle method, Args &&...args) {
    if (method.is_none()) return py::object();
    try {
        return method(std::forward<Args>(args)...);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_NotImplementedError)) throw;
        return py::object();
    }
}

// The solver's max_var(), when it offers one: not when it lacks it, leaves it to PyiSAT, raises
// NotImplementedError or answers None.
std::optional<long long> solver_max_var(py::handle solver) {
    py::object answer = offered_call(method_of(solver, "max_var"));
    if (!answer || answer.is_none()) return std::nullopt;
    return as_count(answer);
}

// Whether the solver itself confirms that the model of an answer of None, with its open
// variables false, satisfies every clause it holds (the hard clauses wherever they were loaded,
// the blocking clauses and the bound) under the caller's assumptions. The model must name every
// variable of the solver, in order. Unit propagation of that whole assignment ending without a
// conflict proves it; a solver without propagate() is taken at its word that the model assigns
// every variable (is_full_model()).
bool solver_confirms(py::handle solver, py::handle model, py::handle assumptions, long long num_vars) {
    long long size = 0;
    if (model.is_none() || !in_variable_order(model, num_vars, size)) return false;
    std::optional<long long> max_var = solver_max_var(solver);
    if (max_var && *max_var > size) return false;
    py::list assignment(steal(PySequence_List(assumptions.ptr())));
    for (py::handle literal : py::iter(model)) assignment.append(literal);
    py::object propagated = offered_call(method_of(solver, "propagate"), assignment);
    if (propagated) return truthy(unpack_exactly(propagated, 2)[0]);
    py::object full = offered_call(method_of(solver, "is_full_model"));
    return full && truthy(full);
}

// The lowest variable that the solver's last call left unassigned; 0 when there is none or
// the solver cannot tell (no value()).
long long first_open_variable(py::handle solver, long long num_vars) {
    py::object value = method_of(solver, "value");
    if (value.is_none()) return 0;
    try {
        long long top = std::max(num_vars, solver_max_var(solver).value_or(0));
        for (long long variable = 1; variable <= top; ++variable)
            if (value(variable).is_none()) return variable;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_NotImplementedError)) throw;
    }
    return 0;
}

// A value the search gives an open variable through an assumption, and whether the other
// value was tried already.
struct Choice {
    long long literal;
    bool flipped;
};

// The index of the latest choice that the failed call's core names; -1 when it names none,
// the last index when the solver gives no core (the failure may then depend on every choice).
Py_ssize_t deepest_choice_in_core(py::handle solver, const std::vector<Choice> &choices) {
    Py_ssize_t last = static_cast<Py_ssize_t>(choices.size()) - 1;
    py::object read = method_of(solver, "core");
    if (read.is_none()) return last;
    py::object core;
    try {
        core = read();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_NotImplementedError)) throw;
        return last;
    }
    if (core.is_none()) return last;
    std::vector<long long> named;
    for (py::handle item : py::iter(core)) {
        if (!PyLong_Check(item.ptr())) return last;
        int overflow = 0;
        long long literal = PyLong_AsLongLongAndOverflow(item.ptr(), &overflow);
        if (overflow != 0) return last;
        named.push_back(literal);
    }
    for (Py_ssize_t i = last; i >= 0; --i)
        if (std::find(named.begin(), named.end(), choices[i].literal) != named.end()) return i;
    return -1;
}

// After a call that failed under the caller's assumptions and `choices`: drops the choices that
// the failure does not depend on and flips the latest one left that was not flipped yet. False
// when none is left: then the caller's assumptions alone have no model.
bool backtrack(py::handle solver, std::vector<Choice> &choices) {
    if (choices.empty()) return false;
    Py_ssize_t deepest = deepest_choice_in_core(solver, choices);
    while (deepest >= 0) {
        choices.resize(static_cast<std::size_t>(deepest) + 1);
        Choice &latest = choices.back();
        if (!latest.flipped) {
            latest = Choice{-latest.literal, true};
            return true;
        }
        // Both values failed: the failure lies in the choices before it.
        choices.pop_back();
        deepest = static_cast<Py_ssize_t>(choices.size()) - 1;
    }
    return false;
}

enum class RoundEnd { model, no_model, unknown };

struct RoundResult {
    RoundEnd end = RoundEnd::unknown;
    py::object model = py::none();  // a model, of which the problem's variables come first
    py::object cost = py::none();
};

// The interruption of one search. interrupt_solver sets the mark before it interrupts the
// solver; the search looks at the mark and at its own deadlines after every solver call and starts
// no call once either says stop, so a time limit holds also with a solver that cannot be
// interrupted (and with timer threads that have not run yet): the search then ends when the
// running call returns.
struct SearchStop {
    std::atomic<bool> interrupted{false};
    std::atomic<bool> interrupt_failed{false};  // the solver's interrupt() raised
    bool interrupt_offered = false;
    bool answers_none_when_interrupted = false;  // the library's own solvers
    // Monotonic seconds, as threading.Timer counts them; infinity for none.
    double overall_deadline = INFINITY;
    double call_deadline = INFINITY;

    static double now() {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }

    // Whether the search must start no further solver call; a deadline that passed marks it.
    bool expired() {
        if (interrupted.load()) return true;
        double at = now();
        if (at < overall_deadline && at < call_deadline) return false;
        interrupted.store(true);
        return true;
    }

    // A False answer is a proof unless an interrupt() may have cut that call short: an
    // interrupted call of the library's solvers answers None, but another oracle may answer False.
    bool false_is_proof() const {
        return !interrupted.load() || !interrupt_offered || interrupt_failed.load() || answers_none_when_interrupted;
    }
};

// The largest variable the search has handed a solver that it could not make know the problem's
// variables (a solver without max_var() or new_var()): that of every clause and assumption. Such
// a solver knows no variable above it, so a model of it that stops there leaves the problem's
// variables above it free; the search completes it with their negative literals, as a solver
// reports a variable that nothing constrains.
class HandedVariables {
public:
    explicit HandedVariables(bool tracked) : tracked_(tracked) {}

    void literals(py::handle literals) {
        if (tracked_) each_item(literals, [this](PyObject *literal) { note(literal); });
    }

    void clauses(py::handle clauses) {
        if (tracked_) each_item(clauses, [this](PyObject *clause) { literals(clause); });
    }

    // `model`, completed up to variable `num_vars` when it stops short of the problem's
    // variables at or above every variable handed to the solver; otherwise `model` itself.
    py::object completed(py::object model, long long num_vars) const {
        if (!tracked_ || (!PyList_Check(model.ptr()) && !PyTuple_Check(model.ptr()))) return model;
        Py_ssize_t size = PySequence_Fast_GET_SIZE(model.ptr());
        if (size >= num_vars || size < top_) return model;
        for (Py_ssize_t i = 0; i < size; ++i) {
            PyObject *item = PySequence_Fast_GET_ITEM(model.ptr(), i);
            int overflow = 0;
            long long literal = PyLong_Check(item) ? PyLong_AsLongLongAndOverflow(item, &overflow) : 0;
            if (overflow != 0 || (literal != i + 1 && literal != -(i + 1))) return model;
        }
        py::list whole(steal(PySequence_List(model.ptr())));
        for (long long variable = size + 1; variable <= num_vars; ++variable) whole.append(py::int_(-variable));
        return std::move(whole);
    }

private:
    // Anything the search cannot read as literals counts as naming every variable.
    template <typename F>
    void each_item(py::handle items, F &&each) {
        PyObject *fast = PySequence_Fast(items.ptr(), "");
        if (fast == nullptr) {
            PyErr_Clear();
            top_ = LLONG_MAX;
            return;
        }
        py::object held = py::reinterpret_steal<py::object>(fast);
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast); ++i) each(PySequence_Fast_GET_ITEM(fast, i));
    }

    void note(PyObject *literal) {
        py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(literal));
        int overflow = 0;
        long long value = index ? PyLong_AsLongLongAndOverflow(index.ptr(), &overflow) : 0;
        if (!index || overflow != 0 || (value == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            top_ = LLONG_MAX;
            return;
        }
        top_ = std::max(top_, value < 0 ? -value : value);
    }

    bool tracked_;
    long long top_ = 0;
};

// The variables that the search keeps the solver from deciding (the encoding's, with
// decide_card_vars false, and those of not_decide_vars). When a call leaves some of them open,
// the solver decides them for the rest of that round, so that one more call settles them all;
// they go back to non-decision variables when the round ends, whatever ends it.
class UndecidedVariables {
public:
    explicit UndecidedVariables(py::list variables) : variables_(std::move(variables)) {}

    bool empty() const { return PyList_GET_SIZE(variables_.ptr()) == 0; }
    bool decided() const { return decided_ > 0; }

    void decide(py::handle solver) {
        py::object set_decision_var = required_method(solver, "set_decision_var");
        for (py::handle variable : variables_) {
            set_decision_var(variable, true);
            ++decided_;
        }
    }

    void restore(py::handle solver) {
        if (decided_ == 0) return;
        py::object set_decision_var = required_method(solver, "set_decision_var");
        Py_ssize_t count = decided_;
        decided_ = 0;
        for (Py_ssize_t i = 0; i < count; ++i)
            set_decision_var(py::handle(PyList_GET_ITEM(variables_.ptr(), i)), false);
    }

private:
    py::list variables_;
    Py_ssize_t decided_ = 0;
};

// One round of the search: solve under the bound in force. True gives the solver's model. None
// means the solver left variables open: its model (with those variables false) counts when the
// solver confirms it (solver_confirms) within the bound. Otherwise the solver decides the
// search's own non-decision variables and solves once more. Variables still open (ones the
// caller's solver does not decide) are settled by assumptions, one at a time, the lowest first
// and false first, backtracking on the cores of failed calls. Every choice is only an
// assumption, so a model is always a real one and a proof is one of the bound alone. A None
// that none of this can turn into a model or a proof ends the round as unknown.
RoundResult settle_round(py::handle formula, py::handle solver, py::handle num_vars_object, py::handle assumptions,
                         py::handle bound, SearchStop &stop, UndecidedVariables &undecided,
                         HandedVariables &handed) {
    long long num_vars = as_count(num_vars_object);
    std::vector<Choice> choices;
    py::object solve = required_method(solver, "solve"), read_model = required_method(solver, "model");
    py::object assumed = py::reinterpret_borrow<py::object>(assumptions);
    py::object result = solve(assumed);
    while (true) {
        if (truthy(result)) {
            py::object model = handed.completed(read_model(), num_vars);
            check_model_shape(model, num_vars, true);
            py::object cost = formula.attr("cost")(head(model, num_vars_object));
            if (!compare(cost, bound, Py_LE)) raise_model_above_bound(cost, bound);
            return {RoundEnd::model, model, cost};
        }
        if (!result.is_none()) {
            // False, under the caller's assumptions and the choices.
            if (!stop.false_is_proof()) return {RoundEnd::unknown};
            if (!backtrack(solver, choices)) return {RoundEnd::no_model};
            if (stop.expired()) return {RoundEnd::unknown};
        } else {
            if (stop.expired()) return {RoundEnd::unknown};
            py::object model = read_model();
            // None: the solver offers no model of this answer.
            if (!model.is_none()) check_model_shape(model, num_vars, false);
            if (solver_confirms(solver, model, assumed, num_vars)) {
                py::object cost = formula.attr("cost")(head(model, num_vars_object));
                if (compare(cost, bound, Py_LE)) return {RoundEnd::model, model, cost};
            }
            if (!undecided.empty() && !undecided.decided()) {
                undecided.decide(solver);
                result = solve(assumed);
                continue;
            }
            long long open = first_open_variable(solver, num_vars);
            // An assumed variable reported open: the solver does not report what it assumed.
            for (const Choice &choice : choices)
                if (open == (choice.literal < 0 ? -choice.literal : choice.literal)) open = 0;
            if (open == 0) return {RoundEnd::unknown};
            choices.push_back(Choice{-open, false});
        }
        py::list extended(steal(PySequence_List(assumptions.ptr())));
        for (const Choice &choice : choices) extended.append(py::int_(choice.literal));
        handed.literals(extended);
        assumed = extended;
        result = solve(assumed);
    }
}

RoundResult search_round(py::handle formula, py::handle solver, py::handle num_vars, py::handle assumptions,
                         py::handle bound, SearchStop &stop, UndecidedVariables &undecided,
                         HandedVariables &handed) {
    RoundResult round;
    try {
        round = settle_round(formula, solver, num_vars, assumptions, bound, stop, undecided, handed);
    } catch (py::error_already_set &) {
        // The search's own exception is the one the caller sees.
        try {
            undecided.restore(solver);
        } catch (py::error_already_set &cleanup) {
            cleanup.discard_as_unraisable("restoring the non-decision variables of LinearMaxSat.solve");
        }
        throw;
    }
    undecided.restore(solver);
    return round;
}

// Makes the solver know the variables 1..num_vars, so that model() holds one literal for each
// of them even when only unit soft clauses (blocked by their own negation) or clauses that the
// encoder simplifies away name a variable. False when the solver cannot be made to (no max_var()
// or new_var()): it is then left as it is.
bool reserve_variables(py::handle solver, py::handle num_vars) {
    std::optional<long long> known = solver_max_var(solver);
    if (!known) return false;
    long long missing = as_count(num_vars) - *known;
    if (missing <= 0) return true;
    py::object new_var = method_of(solver, "new_var");
    if (new_var.is_none()) return false;
    try {
        for (; missing > 0; --missing) new_var();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_NotImplementedError)) throw;
        return false;
    }
    return true;
}

// PBLib's encodings of a weighted bound work with 64-bit sums; with weights that sum past about
// 2**55 its default encoding can ask for absurd amounts of memory. The MemoryError then says so.
template <typename F>
py::object encoding_step(py::handle weights, F &&step) {
    try {
        return step();
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_MemoryError)) throw;
        py::module_ builtins = py::module_::import("builtins");
        py::object total = builtins.attr("sum")(weights), largest = builtins.attr("max")(weights);
        py::str text = concat({py::str("LinearMaxSat: PBLib ran out of memory encoding the bound over "),
                               py::int_(py::len(weights)), py::str(" soft clauses, whose weights sum to "), total,
                               py::str(" (largest "), largest, py::str(")")});
        if (compare(total, py::int_(1LL << 55), Py_GT))
            text = concat({text, py::str(": past about 2**55, PBLib's default encoding of a weighted bound can "
                                         "exhaust any memory")});
        py::object replacement = py::handle(PyExc_MemoryError)(text);
        // raise ... from error: PBLib's own MemoryError stays attached as the cause.
        PyException_SetCause(replacement.ptr(), error.value().inc_ref().ptr());
        PyErr_SetObject(PyExc_MemoryError, replacement.ptr());
        throw py::error_already_set();
    }
}

// The timers of one search. Cancelled timers are kept until their threads end, so that a
// timer that fired just before its cancel has made its interrupt() call before the search
// clears the solver's interruption.
class SearchTimers {
public:
    explicit SearchTimers(py::object interrupt_solver) : interrupt_solver_(std::move(interrupt_solver)) {}

    py::object start(const py::dict &globals, py::handle seconds) {
        py::object timer = global(globals, "threading").attr("Timer")(seconds, interrupt_solver_);
        timer.attr("start")();
        started_.append(timer);
        return timer;
    }

    void retire_finished() {
        py::list alive;
        for (py::handle timer : started_)
            if (truthy(timer.attr("is_alive")())) alive.append(timer);
        started_ = alive;
    }

    void stop_all() {
        for (py::handle timer : started_) timer.attr("cancel")();
        for (py::handle timer : started_) timer.attr("join")();
        started_ = py::list();
    }

private:
    py::object interrupt_solver_;
    py::list started_;
};

// What a command-line run stopped before its search prints: the comment line of its search's
// set-up (the command line decides every variable), the status of an interrupted first solver
// call and the empty best model.
const char *const kStoppedBeforeSearch = "c Not deciding over [] vars\ns UNKNOWN\n[]\n";

// The status of a command line whose standard output was closed by its reader, as a shell
// shows a program ended by SIGPIPE.
constexpr int kClosedOutputStatus = 128 + SIGPIPE;

// A stop asked for from outside the search: the command line's SIGTERM and SIGINT. While the
// command line runs, its search registers its interrupt_solver here, so that a signal stops it
// as its time limit does. Signal handlers and the search run on the main thread, with the
// interpreter's lock held.
//
// Before the search, the run is in native calls (reading the formula, adding its clauses,
// PBLib's encoding) that can take minutes and during which no Python handler runs. So from the
// start of the load until the search begins, a watcher thread reads the signals from Python's
// wakeup descriptor and answers a stop itself: it writes kStoppedBeforeSearch straight to the
// descriptor of sys.stdout, which holds nothing unflushed then, and ends the process with
// status 0. The stage, under `mutex_`, decides who answers a stop, so that the lines are
// written once: the watcher while `watching`, the main thread before (a stop seen early) or
// when the load fails because of the stop, the search after.
//
// During the search the watcher stays: the search answers a stop within milliseconds when it is
// in a solver call, but not while native work between the calls (PBLib extending the bound,
// adding its clauses) holds it. So the main thread holds `mutex_` while it runs the search's
// own steps and prints, and lets go of it only around the rounds and the extensions of the
// bound, after publishing what a stop would print then ("s UNKNOWN" and the best model). A stop
// that the search has not answered within kAnswerGraceMs is answered by the watcher with those
// lines, under `mutex_`, so that they are written once and never between two lines of the
// search.
class OutsideStop {
public:
    OutsideStop() = default;
    OutsideStop(const OutsideStop &) = delete;
    OutsideStop &operator=(const OutsideStop &) = delete;
    ~OutsideStop() { end_watch(); }

    void request() {
        requested_ = true;
        if (interrupt_solver_) interrupt_solver_();
    }
    void attach(py::object interrupt_solver) {
        interrupt_solver_ = std::move(interrupt_solver);
        if (requested_) interrupt_solver_();
    }
    // The search has ended (or failed): from here on the main thread alone prints.
    void detach() {
        interrupt_solver_ = py::object();
        if (!search_watched_) return;
        // Held again, also when an exception left a round while the watcher could answer.
        hold();
        search_watched_ = false;
        stage_ = Stage::off;
        held_.unlock();
    }

    // Starts the watcher over the signals whose handler is request(). Until watch(), a stop it
    // reads is only noted.
    void start_watcher(const std::vector<int> &stop_signals) {
        if (stop_signals.empty() || ::pipe2(wakeup_, O_CLOEXEC | O_NONBLOCK) != 0) return;
        if (::pipe2(quit_, O_CLOEXEC) != 0) {
            close_pair(wakeup_);
            return;
        }
        stop_signals_ = stop_signals;
        py::module_ signal = py::module_::import("signal");
        try {
            previous_wakeup_ = signal.attr("set_wakeup_fd")(wakeup_[1], "warn_on_full_buffer"_a = false);
        } catch (py::error_already_set &) {
            close_pair(wakeup_);
            close_pair(quit_);
            throw;
        }
        // The watcher takes no asynchronous signal, so none cuts its poll short or lands on it.
        sigset_t all, before;
        sigfillset(&all);
        for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT}) sigdelset(&all, fault);
        pthread_sigmask(SIG_BLOCK, &all, &before);
        try {
            watcher_ = std::thread([this] { watch_signals(); });
        } catch (...) {
            pthread_sigmask(SIG_SETMASK, &before, nullptr);
            end_watch();
            throw;
        }
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }

    // From here on the watcher answers a stop. False when one came already: the caller then
    // prints the stopped output itself.
    bool watch() {
        py::module_ sys = py::module_::import("sys");
        sys.attr("stdout").attr("flush")();
        sys.attr("stderr").attr("flush")();
        int out = -1;
        try {
            out = py::object(sys.attr("stdout").attr("fileno")()).cast<int>();
        } catch (py::error_already_set &) {
            // Not a descriptor (a replaced sys.stdout): the search answers every stop.
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (seen_ || requested_) {
            stage_ = Stage::off;
            return false;
        }
        if (watcher_.joinable() && out >= 0) {
            out_fd_ = out;
            stage_ = Stage::watching;
        }
        return true;
    }

    // After a failure before the search: whether a stop came, in which case the caller prints
    // the stopped output. Pending Python handlers run first.
    bool stopped() {
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        std::lock_guard<std::mutex> lock(mutex_);
        if (!seen_ && !requested_) return false;
        stage_ = Stage::off;
        return true;
    }

    // The search is set up: it answers stops from now on, at its first solver call, with the
    // watcher behind it. `encoder` is kept, so that a run that ends at once does not spend its
    // last moments freeing PBLib's encoding.
    void search_begins(py::object encoder) {
        kept_ = std::move(encoder);
        hold_unguarded();
        if (stage_ != Stage::watching) {
            held_.unlock();
            end_watch();
            return;
        }
        stage_ = Stage::searching;
        search_watched_ = true;
    }

    // Lets the watcher answer a stop (with "s UNKNOWN" and `best_model`) until hold().
    void let_answer(py::handle best_model) {
        if (!search_watched_ || !held_.owns_lock()) return;
        if (!published_model_.is(best_model)) {
            answer_ = "s UNKNOWN\n" + model_text(best_model) + "\n";
            published_model_ = py::reinterpret_borrow<py::object>(best_model);
        }
        held_.unlock();
    }

    // Back to the search's own steps. Never returns when the watcher has answered meanwhile.
    void hold() {
        if (search_watched_ && !held_.owns_lock()) hold_unguarded();
    }

    // Ends the watcher and gives the wakeup descriptor back. Safe to call again.
    void end_watch() {
        search_watched_ = false;
        if (held_.owns_lock()) held_.unlock();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stage_ = Stage::off;
        }
        if (previous_wakeup_) {
            py::object previous = std::move(previous_wakeup_);
            previous_wakeup_ = py::object();
            try {
                py::module_::import("signal").attr("set_wakeup_fd")(previous);
            } catch (py::error_already_set &error) {
                error.discard_as_unraisable("restoring the signal wakeup descriptor of the command line");
            }
        }
        if (watcher_.joinable()) {
            char quit = 0;
            while (::write(quit_[1], &quit, 1) < 0 && errno == EINTR) {
            }
            watcher_.join();
        }
        close_pair(wakeup_);
        close_pair(quit_);
    }

private:
    // before: a stop is only noted; watching: the watcher answers at once; searching: the
    // watcher answers what the search has not; off: the watcher answers nothing.
    enum class Stage { before, watching, searching, off };

    // How long the watcher leaves a stop to the search.
    static constexpr int kAnswerGraceMs = 250;

    void hold_unguarded() {
        py::gil_scoped_release release;
        held_.lock();
    }

    // str(model) for a list of ints, without the interpreter's help once it is built.
    static std::string model_text(py::handle model) {
        if (!PyList_CheckExact(model.ptr())) return py::str(model).cast<std::string>();
        Py_ssize_t size = PyList_GET_SIZE(model.ptr());
        std::string text = "[";
        text.reserve(static_cast<std::size_t>(size) * 8 + 2);
        char digits[24];
        for (Py_ssize_t i = 0; i < size; ++i) {
            PyObject *item = PyList_GET_ITEM(model.ptr(), i);
            int overflow = 0;
            long long literal = PyLong_CheckExact(item) ? PyLong_AsLongLongAndOverflow(item, &overflow) : 0;
            if (!PyLong_CheckExact(item) || overflow != 0) return py::str(model).cast<std::string>();
            if (i > 0) text += ", ";
            int length = std::snprintf(digits, sizeof digits, "%lld", literal);
            text.append(digits, static_cast<std::size_t>(length));
        }
        text += "]";
        return text;
    }

    static void close_pair(int (&fds)[2]) {
        for (int &fd : fds) {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
    }

    void watch_signals() {
        pollfd fds[2] = {{wakeup_[0], POLLIN, 0}, {quit_[0], POLLIN, 0}};
        while (true) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents != 0) return;
            unsigned char numbers[64];
            ssize_t got = ::read(wakeup_[0], numbers, sizeof numbers);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (got <= 0) return;
            for (ssize_t i = 0; i < got; ++i)
                if (std::find(stop_signals_.begin(), stop_signals_.end(), numbers[i]) != stop_signals_.end())
                    answer_stop();
        }
    }

    // On the watcher thread, without the interpreter's lock.
    void answer_stop() {
        if (stage_.load() != Stage::searching) {
            std::unique_lock<std::mutex> lock(mutex_);
            if (stage_ == Stage::before) seen_ = true;
            if (stage_ == Stage::watching) write_and_end(kStoppedBeforeSearch, std::strlen(kStoppedBeforeSearch));
            if (stage_ != Stage::searching) return;
        }
        // The search answers on its own unless native work holds it; the run's end quits the wait.
        pollfd quit{quit_[0], POLLIN, 0};
        if (::poll(&quit, 1, kAnswerGraceMs) != 0) return;
        std::unique_lock<std::mutex> lock(mutex_);
        if (stage_ == Stage::searching) write_and_end(answer_.data(), answer_.size());
    }

    // With `mutex_` held, which stays held: nothing else writes before the process ends.
    [[noreturn]] void write_and_end(const char *text, std::size_t left) {
        while (left > 0) {
            ssize_t written = ::write(out_fd_, text, left);
            if (written < 0 && errno == EINTR) continue;
            if (written < 0 && errno == EAGAIN) {  // a descriptor left non-blocking
                pollfd out{out_fd_, POLLOUT, 0};
                ::poll(&out, 1, -1);
                continue;
            }
            if (written <= 0) ::_exit(errno == EPIPE ? kClosedOutputStatus : 1);
            text += written;
            left -= static_cast<std::size_t>(written);
        }
        ::_exit(0);
    }

    bool requested_ = false;
    py::object interrupt_solver_;

    std::mutex mutex_;
    std::atomic<Stage> stage_{Stage::before};  // changed under mutex_
    std::string answer_;                       // under mutex_
    // The main thread's hold of mutex_ while the watcher is behind the search.
    std::unique_lock<std::mutex> held_{mutex_, std::defer_lock};
    bool search_watched_ = false;
    py::object published_model_;
    py::object kept_;
    bool seen_ = false;            // a stop read before watch(), under mutex_
    int out_fd_ = -1;
    std::vector<int> stop_signals_;
    std::thread watcher_;
    int wakeup_[2] = {-1, -1};
    int quit_[2] = {-1, -1};
    py::object previous_wakeup_;
};

// Set while the command line runs.
OutsideStop *outside_stop = nullptr;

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

std::string type_name(py::handle value) { return Py_TYPE(value.ptr())->tp_name; }

// repr(value), cut to `limit` characters, for a message.
std::string short_repr(py::handle value, Py_ssize_t limit = 60) {
    py::str text = py::repr(value);
    if (PyUnicode_GET_LENGTH(text.ptr()) > limit)
        text = concat({steal(PyUnicode_Substring(text.ptr(), 0, limit - 3)), py::str("...")});
    return text.cast<std::string>();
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

const char *const kSolveOnce =
    "LinearMaxSat.solve can run only once per object: the solver already holds the bound "
    "of the earlier search. Build a new LinearMaxSat on a new solver.";

// Whether `solver` is one of the library's solver classes, whose interrupted calls answer None.
bool library_solver(py::handle solver) {
    py::module_ sat = py::module_::import("kelvane.solvers.sat");
    return py::isinstance(solver, sat.attr("Cadical")) || py::isinstance(solver, sat.attr("Glucose41"));
}

py::object solve(const py::dict &globals, py::object self, py::object assumptions_given, py::object timeout_given,
                 py::object intermediate_timeout_given) {
    // The bound of an earlier search stays in the solver and would cut off its optimum.
    if (PyDict_GetItemString(py::object(self.attr("__dict__")).ptr(), "block_vars") != nullptr)
        raise(PyExc_RuntimeError, kSolveOnce);

    py::object time_module = global(globals, "time");
    py::object start_time = time_module.attr("time")();
    py::object formula = self.attr("formula");
    py::object solver = self.attr("solver");
    py::object num_vars = self.attr("num_vars");
    bool verbose = truthy(self.attr("verbose"));
    bool decide_card_vars = truthy(self.attr("decide_card_vars"));

    // Every value is checked before the first solver call.
    py::list assumptions = read_literals(assumptions_given, "assumptions", "an assumption");
    py::object timeout = seconds_limit(timeout_given, "timeout");
    py::object intermediate_timeout = seconds_limit(intermediate_timeout_given, "intermediate_timeout");
    py::list not_decide_vars = read_literals(self.attr("not_decide_vars"), "not_decide_vars",
                                             "an entry of not_decide_vars");
    bool blocking_clauses = false;
    for (py::handle entry : py::iter(formula.attr("soft_clauses")))
        if (py::len(py::object(unpack_exactly(entry, 2)[1])) != 1) blocking_clauses = true;
    std::vector<const char *> needed = {"add_clauses", "solve", "model"};
    if (blocking_clauses) needed.push_back("add_clause");
    if (PyList_GET_SIZE(not_decide_vars.ptr()) > 0 || (!decide_card_vars && blocking_clauses))
        needed.push_back("set_decision_var");
    check_solver_methods(solver, needed, true);

    required_method(solver, "add_clauses")(formula.attr("hard_clauses"));
    HandedVariables handed(!reserve_variables(solver, num_vars));
    handed.clauses(formula.attr("hard_clauses"));
    handed.literals(assumptions);
    py::object named_top = highest_named_variable(formula, solver, assumptions, not_decide_vars);

    py::list block_vars;
    self.attr("block_vars") = block_vars;
    // The blocking variables the search made, in order (units are blocked by their own literal).
    py::list own_blocking;
    py::object add_clause;  // looked up at its first use
    for (py::handle entry : py::iter(formula.attr("soft_clauses"))) {
        py::tuple pair = unpack_exactly(entry, 2);
        py::object literals = pair[1];
        if (py::len(literals) == 1) {
            block_vars.append(steal(PyNumber_Negative(py::object(literals[py::int_(0)]).ptr())));
            continue;
        }
        if (PyList_GET_SIZE(own_blocking.ptr()) == 0) {
            // The formula's counter skips the variables that only the solver or the caller names.
            py::object gap = named_top - formula.attr("max_var")();
            if (compare(gap, py::int_(0), Py_GT)) formula.attr("extend_vars")(gap);
        }
        py::object blocking = formula.attr("new_var")();
        py::list clause;
        clause.append(blocking);
        for (py::handle literal : py::iter(literals)) clause.append(literal);
        if (!add_clause) add_clause = required_method(solver, "add_clause");
        add_clause(clause);
        handed.literals(clause);
        block_vars.append(blocking);
        own_blocking.append(blocking);
    }

    py::object weights = self.attr("weights");
    py::object bound = py::module_::import("builtins").attr("sum")(weights);
    py::object incr_atmost_k = py::none();
    py::object max_var;
    // The encoder's variables come after this one.
    py::object encoder_base = formula.attr("max_var")();
    if (compare(named_top, encoder_base, Py_GT)) encoder_base = named_top;
    // Without soft clauses there is nothing to bound: the first model has cost 0.
    if (PyList_GET_SIZE(block_vars.ptr()) > 0) {
        incr_atmost_k = global(globals, "IncrementalEncoder")(block_vars, "bound"_a = bound, "weights"_a = weights,
                                                             "max_var"_a = encoder_base);
        try {
            py::tuple init = unpack_exactly(
                encoding_step(weights, [&] { return py::object(incr_atmost_k.attr("get_init_clauses")()); }), 2);
            max_var = init[0];
            required_method(solver, "add_clauses")(init[1]);
            handed.clauses(init[1]);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_AssertionError)) throw;
        }
    }
    // No encoder variables known: the search's own variables are the blocking ones.
    if (!max_var) max_var = encoder_base;
    if (outside_stop != nullptr) outside_stop->search_begins(incr_atmost_k);

    // Each variable made a non-decision one, once, in the order of the calls.
    py::dict undecided_set;
    py::object set_decision_var;  // looked up at its first use
    auto keep_undecided = [&](py::handle literal) {
        py::object variable = steal(PyNumber_Absolute(literal.ptr()));
        if (!set_decision_var) set_decision_var = required_method(solver, "set_decision_var");
        set_decision_var(variable, false);
        undecided_set[variable] = py::none();
    };
    if (!decide_card_vars) {
        // The search's own variables: its blocking variables and the encoder's.
        py::object range = py::module_::import("builtins").attr("range");
        py::list vars(own_blocking);
        for (py::handle v : range(py::object(encoder_base + py::int_(1)), py::object(max_var + py::int_(1))))
            vars.append(v);
        for (py::handle v : vars) keep_undecided(v);
        if (verbose) say(concat({py::str("c Not deciding over "), vars, py::str(" vars (Num vars formula: "), num_vars,
                                 py::str(")")}));
    }
    if (verbose) say(concat({py::str("c Not deciding over "), not_decide_vars, py::str(" vars")}));
    for (py::handle literal : not_decide_vars) keep_undecided(literal);
    UndecidedVariables undecided{py::list(undecided_set)};

    auto stop = std::make_shared<SearchStop>();
    stop->interrupt_offered = !method_of(solver, "interrupt").is_none();
    stop->answers_none_when_interrupted = library_solver(solver);
    // Marks the search first, so that a solver call cut short is always seen as interrupted. An
    // interrupt() the solver does not offer is not called: the mark alone ends the search once
    // the running call returns.
    py::cpp_function interrupt_impl(
        [stop, self]() {
            stop->interrupted.store(true);
            py::object interrupt = method_of(self.attr("solver"), "interrupt");
            if (interrupt.is_none()) return;
            try {
                interrupt();
            } catch (py::error_already_set &e) {
                stop->interrupt_failed.store(true);
                if (!e.matches(PyExc_NotImplementedError)) throw;
            }
        },
        py::name("interrupt_solver"));
    Params no_params;
    py::object interrupt_solver = make_function(std::move(interrupt_impl), "LinearMaxSat.solve.<locals>.interrupt_solver",
                                                py::str(globals["__name__"]), &no_params);

    SearchTimers timers(interrupt_solver);
    // Whatever ends the search, no timer outlives it and the solver is left uninterrupted.
    auto finish = [&]() {
        if (outside_stop != nullptr) outside_stop->detach();
        timers.stop_all();
        if (stop->interrupted.load()) {
            py::object clear = method_of(self.attr("solver"), "clear_interrupt");
            if (!clear.is_none()) clear();
        }
    };

    py::object cost = py::none();
    try {
        if (outside_stop != nullptr) outside_stop->attach(interrupt_solver);
        bool overall = !timeout.is_none(), per_call = !intermediate_timeout.is_none();
        double overall_seconds = overall ? py::float_(timeout).cast<double>() : 0;
        double call_seconds = per_call ? py::float_(intermediate_timeout).cast<double>() : 0;
        if (overall) {
            timers.start(globals, timeout);
            stop->overall_deadline = SearchStop::now() + overall_seconds;
        }
        py::object intermediate_timer;
        if (per_call) {
            intermediate_timer = timers.start(globals, intermediate_timeout);
            stop->call_deadline = SearchStop::now() + call_seconds;
        }

        self.attr("best_model_") = py::list();
        self.attr("best_cost") = py::float_(INFINITY);
        py::object callback = self.attr("opt_callback_func");
        py::int_ zero(0), one(1);

        while (true) {
            // A limit that passed while the bound was extended (or before the first call).
            if (stop->expired()) {
                say(py::str("s UNKNOWN"));
                break;
            }
            if (outside_stop != nullptr) outside_stop->let_answer(self.attr("best_model_"));
            RoundResult round =
                search_round(formula, solver, num_vars, assumptions, bound, *stop, undecided, handed);
            if (outside_stop != nullptr) outside_stop->hold();
            // The intermediate limit runs from one model (or the start) to the next round's end.
            if (per_call) {
                intermediate_timer.attr("cancel")();
                timers.retire_finished();
                if (!stop->expired()) {
                    intermediate_timer = timers.start(globals, intermediate_timeout);
                    stop->call_deadline = SearchStop::now() + call_seconds;
                }
            }
            // A proof stands whatever a timer did meanwhile.
            if (round.end == RoundEnd::no_model) {
                say(py::str(cost.is_none() ? "s UNSATISFIABLE" : "s OPTIMUM FOUND"));
                break;
            }
            if (round.end == RoundEnd::unknown) {
                say(py::str("s UNKNOWN"));
                break;
            }
            py::object model = round.model;
            cost = round.cost;

            py::object best_cost = self.attr("best_cost");
            if (compare(cost, best_cost, Py_LE)) {
                if (verbose) say(concat({py::str("c Cost: "), cost, py::str("; Best Cost: "), best_cost}));
                self.attr("prev_model_") = py::list(self.attr("best_model_"));
                self.attr("best_model_") = py::list(head(model, num_vars));
                self.attr("best_cost") = cost;
            }
            if (verbose) say(concat({py::str("o "), cost}));
            py::object timestamp = time_module.attr("time")();
            callback(cost, timestamp, start_time);
            if (compare(cost, zero, Py_EQ)) {
                say(py::str("s OPTIMUM FOUND"), false);
                break;
            }
            // The limit passed during this call, which a solver that cannot be interrupted ran to its end.
            if (stop->expired()) {
                say(py::str("s UNKNOWN"));
                break;
            }
            bound = cost - one;
            if (outside_stop != nullptr) outside_stop->let_answer(self.attr("best_model_"));
            py::tuple extension = unpack_exactly(
                encoding_step(weights, [&] { return py::object(incr_atmost_k.attr("extend")(bound)); }), 2);
            max_var = extension[0];
            required_method(solver, "add_clauses")(extension[1]);
            handed.clauses(extension[1]);
            if (outside_stop != nullptr) outside_stop->hold();
        }
    } catch (py::error_already_set &error) {
        // The search's own exception is the one the caller sees; a failing clean-up is reported aside.
        try {
            finish();
        } catch (py::error_already_set &cleanup) {
            cleanup.discard_as_unraisable("stopping the timers of LinearMaxSat.solve");
        }
        throw;
    }
    finish();

    if (!verbose) say(concat({py::str("o "), cost}));
    return cost;
}

py::object build_linear_max_sat(py::module_ &m, py::dict globals) {
    ClassBuilder cls(m, "LinearMaxSat");
    py::list shared_not_decide_vars;
    cls.def(
        "__init__",
        [globals](py::object self, py::object formula, py::object solver, py::object opt_callback_func,
                  py::object seed, py::object not_decide_vars, py::object decide_card_vars, py::object verbose) {
            check_formula(formula);
            if (!solver.is_none()) check_solver_methods(solver, kOracleMethods, false);
            self.attr("formula") = formula;
            self.attr("num_vars") = formula.attr("max_var")();
            self.attr("solver") = solver;
            if (solver.is_none()) {
                py::object made = global(globals, "Cadical")();
                self.attr("solver") = made;
                made.attr("set")("seed", seed);
            }
            self.attr("verbose") = verbose;
            self.attr("weights") = read_weights(formula);
            self.attr("opt_callback_func") =
                opt_callback_func.is_none() ? global(globals, "sink") : opt_callback_func;
            self.attr("not_decide_vars") = not_decide_vars;
            self.attr("decide_card_vars") = decide_card_vars;
            self.attr("prev_model_") = py::list();
        },
        py::arg("self"), py::arg("formula"), py::arg("solver") = py::none(), py::arg("opt_callback_func") = py::none(),
        py::arg("seed") = 1234, py::arg("not_decide_vars") = shared_not_decide_vars,
        py::arg("decide_card_vars") = true, py::arg("verbose") = true);
    cls.def(
        "solve",
        [globals](py::object self, py::object assumptions, py::object timeout, py::object intermediate_timeout) {
            return solve(globals, self, assumptions, timeout, intermediate_timeout);
        },
        py::arg("self"), py::arg("assumptions") = py::list(), py::arg("timeout") = py::none(),
        py::arg("intermediate_timeout") = py::none());
    cls.def(
        "get_model",
        [](py::object self) {
            if (PyDict_GetItemString(py::object(self.attr("__dict__")).ptr(), "best_model_") == nullptr)
                raise(PyExc_AttributeError, "LinearMaxSat.get_model(): there is no model before solve() has run");
            return head(self.attr("best_model_"), self.attr("num_vars"));
        },
        py::arg("self"));
    return cls.build();
}

// While the command line runs, SIGINT and SIGTERM stop its search as --timeout does, so that
// the status line and the best model are still printed; a signal that comes before the search
// ends the run at once with the same lines (see OutsideStop). A signal that the process started
// with ignored stays ignored. The handlers restart interrupted system calls, so that a signal
// does not fail a read of the formula from a pipe.
class CommandLineStop {
public:
    explicit CommandLineStop(const std::string &module_name)
        : signal_(py::module_::import("signal")), stop_(std::make_shared<OutsideStop>()) {
        // Only the main thread may set handlers: elsewhere (runpy in a thread) signals act as usual.
        py::module_ threading = py::module_::import("threading");
        if (!py::object(threading.attr("current_thread")()).is(threading.attr("main_thread")())) return;
        std::shared_ptr<OutsideStop> stop = stop_;
        py::cpp_function impl([stop](py::object, py::object) { stop->request(); }, py::name("stop_search"),
                              py::arg("signum"), py::arg("frame"));
        const Params params{"signum", "frame"};
        py::object handler = make_function(std::move(impl), "stop_search", module_name, &params);
        std::vector<int> caught;
        for (int number : {SIGINT, SIGTERM}) {
            py::object signum = signal_.attr("Signals")(number);
            py::object previous = signal_.attr("getsignal")(signum);
            // None: a handler set outside Python, which is not ours to replace.
            if (previous.is_none() || previous.equal(signal_.attr("SIG_IGN"))) continue;
            saved_.emplace_back(signum, previous);
            signal_.attr("signal")(signum, handler);
            signal_.attr("siginterrupt")(signum, false);
            caught.push_back(number);
        }
        outside_stop = stop_.get();
        stop_->start_watcher(caught);
    }
    CommandLineStop(const CommandLineStop &) = delete;
    CommandLineStop &operator=(const CommandLineStop &) = delete;
    ~CommandLineStop() {
        outside_stop = nullptr;
        stop_->end_watch();
        for (auto &[signum, previous] : saved_) {
            try {
                signal_.attr("signal")(signum, previous);
            } catch (py::error_already_set &error) {
                error.discard_as_unraisable("restoring a signal handler of the command line");
            }
        }
    }

private:
    py::module_ signal_;
    std::shared_ptr<OutsideStop> stop_;
    std::vector<std::pair<py::object, py::object>> saved_;
};

// The text of an error for one line on a terminal: control characters, and bytes of a path
// that is not UTF-8 (surrogates), escaped; cut to kReasonLimit characters.
constexpr Py_ssize_t kReasonLimit = 300;

py::str printable_reason(py::handle error) {
    py::str text = py::str(error);
    std::string out;
    Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
    int kind = PyUnicode_KIND(text.ptr());
    const void *data = PyUnicode_DATA(text.ptr());
    for (Py_ssize_t i = 0; i < length && i < kReasonLimit; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        char escaped[16];
        if (c >= 0xDC80 && c <= 0xDCFF) {
            std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned>(c - 0xDC00));
        } else if (c == '\n' || c == '\r' || c == '\t') {
            escaped[0] = ' ';
            escaped[1] = 0;
        } else if (!Py_UNICODE_ISPRINTABLE(c)) {
            std::snprintf(escaped, sizeof escaped, c <= 0xFF ? "\\x%02x" : (c <= 0xFFFF ? "\\u%04x" : "\\U%08x"),
                          static_cast<unsigned>(c));
        } else {
            py::str one = steal(PyUnicode_FromOrdinal(static_cast<int>(c)));
            out += one.cast<std::string>();
            continue;
        }
        out += escaped;
    }
    if (length > kReasonLimit) out += "...";
    return py::str(out);
}

// Inside the handler of a failed load: a file the loader refuses (a malformed one, ValueError)
// or cannot read (OSError) ends the run with one line on standard error and status 1, as
// argparse reports its own errors. Any other failure goes on.
[[noreturn]] void refuse_file(py::handle parser) {
    try {
        throw;
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_ValueError) && !error.matches(PyExc_OSError)) throw;
        parser.attr("exit")(1, concat({parser.attr("prog"), py::str(": error: "), printable_reason(error.value()),
                                       py::str("\n")}));
    }
    // Reached only when an overriding parser.exit returned instead of raising SystemExit.
    PyErr_SetObject(PyExc_SystemExit, py::int_(1).ptr());
    throw py::error_already_set();
}

// Whether the module is the program itself (python -m), rather than run through runpy by code
// that goes on after it: the outermost frame is then runpy's _run_module_as_main.
bool runs_as_program() {
    PyFrameObject *frame = PyEval_GetFrame();
    if (frame == nullptr) return false;
    py::object outermost = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(frame));
    while (PyFrameObject *back = PyFrame_GetBack(reinterpret_cast<PyFrameObject *>(outermost.ptr())))
        outermost = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(back));
    auto *outer = reinterpret_cast<PyFrameObject *>(outermost.ptr());
    py::object code = steal(reinterpret_cast<PyObject *>(PyFrame_GetCode(outer)));
    py::object globals = steal(PyFrame_GetGlobals(outer));
    PyObject *module_name = PyDict_GetItemString(globals.ptr(), "__name__");
    return module_name != nullptr && py::str(code.attr("co_name")).equal(py::str("_run_module_as_main")) &&
           py::reinterpret_borrow<py::object>(module_name).equal(py::str("runpy"));
}

// The program has written everything: it ends here with status 0, without freeing the formula,
// the solver and the encoding, which takes seconds for a big formula (past the grace period
// that a batch system or runsolver gives after its SIGTERM). Only when sys.stdout is a real
// descriptor: a replacement may still hold what it was given.
void end_at_once() {
    py::module_ sys = py::module_::import("sys");
    try {
        sys.attr("stdout").attr("fileno")();
    } catch (py::error_already_set &) {
        return;
    }
    try {
        sys.attr("stderr").attr("flush")();
    } catch (py::error_already_set &) {
    }
    std::fflush(nullptr);
    ::_exit(0);
}

// python -m kelvane.applications.linear FILE: solve a WCNF file on a Cadical solver.
void run_command_line(py::module_ &m) {
    py::module_ argparse = py::module_::import("argparse");
    m.attr("argparse") = argparse;
    m.attr("load_wcnf") = import_from("kelvane.formulas.loaders", "load_wcnf");

    py::module_ builtins = py::module_::import("builtins");
    py::object int_type = builtins.attr("int");
    py::object parser = argparse.attr("ArgumentParser")();
    m.attr("parser") = parser;
    parser.attr("add_argument")("formula", "type"_a = builtins.attr("str"), "help"_a = "WCNF formula");
    parser.attr("add_argument")("--timeout", "type"_a = int_type, "default"_a = py::none(),
                                "help"_a = "Overall timeout (default: unlimited)");
    parser.attr("add_argument")("--intermediate_timeout", "type"_a = int_type, "default"_a = py::none(),
                                "help"_a = "Timeout between suboptimal solutions (default: unlimited)");
    parser.attr("add_argument")("--assumptions", "nargs"_a = "*", "type"_a = int_type, "default"_a = py::none(),
                                "help"_a = "List of assumptions");
    py::object args = parser.attr("parse_args")();
    m.attr("args") = args;
    // A literal is a non-zero int; the solver would refuse 0 only in its first call.
    py::object assumed = args.attr("assumptions");
    if (!assumed.is_none())
        for (py::handle literal : assumed)
            if (!truthy(literal))
                parser.attr("exit")(1, concat({parser.attr("prog"),
                                               py::str(": error: argument --assumptions: 0 is not a literal "
                                                       "(a literal is a non-zero variable number, negative for "
                                                       "its negation)\n")}));

    OutsideStop *stop = outside_stop;
    auto print_stopped = [&] { builtins.attr("print")(kStoppedBeforeSearch, "end"_a = "", "flush"_a = true); };
    if (stop != nullptr && !stop->watch()) return print_stopped();
    py::object solver = m.attr("Cadical")();
    m.attr("solver") = solver;
    py::object formula;
    try {
        formula = m.attr("load_wcnf")(args.attr("formula"), solver);
    } catch (py::error_already_set &) {
        // A stop also ends whatever writes a formula into a pipe: the load's failure is then its doing.
        if (stop == nullptr || !stop->stopped()) refuse_file(parser);
        return print_stopped();
    }
    m.attr("formula") = formula;
    py::object msat = m.attr("LinearMaxSat")(formula, solver);
    m.attr("msat") = msat;
    py::object assumptions = args.attr("assumptions");
    if (assumptions.is_none()) assumptions = py::list();
    m.attr("opt") = msat.attr("solve")("assumptions"_a = assumptions, "timeout"_a = args.attr("timeout"),
                                       "intermediate_timeout"_a = args.attr("intermediate_timeout"));
    builtins.attr("print")(msat.attr("get_model")());
    // Here, so that a reader that went away is met by the handler below, not at exit.
    py::module_::import("sys").attr("stdout").attr("flush")();
    if (runs_as_program()) end_at_once();
}

// The reader of standard output went away (`... | head -1`): the rest would go nowhere. Ends
// quietly, as a program ended by SIGPIPE, with standard output on /dev/null so that the
// interpreter's last flush does not fail again.
[[noreturn]] void end_on_closed_output() {
    int out = STDOUT_FILENO;
    try {
        out = py::object(py::module_::import("sys").attr("stdout").attr("fileno")()).cast<int>();
    } catch (py::error_already_set &) {
    }
    int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devnull >= 0) {
        ::dup2(devnull, out);
        ::close(devnull);
    }
    PyErr_SetObject(PyExc_SystemExit, py::int_(kClosedOutputStatus).ptr());
    throw py::error_already_set();
}

}  // namespace

void init_applications_linear(py::module_ &m) {
    bool main = py::str(m.attr("__name__")).cast<std::string>() == "__main__";
    // Caught from the start, so that a signal during the imports below stops the search too.
    std::optional<CommandLineStop> stop;
    if (main) stop.emplace("__main__");
    m.attr("threading") = py::module_::import("threading");
    m.attr("time") = py::module_::import("time");
    m.attr("Glucose41") = import_from("kelvane.solvers.sat", "Glucose41");
    m.attr("Cadical") = import_from("kelvane.solvers.sat", "Cadical");
    m.attr("IncrementalEncoder") = import_from("kelvane.encoders.pb", "IncrementalEncoder");
    def_function(m, "sink", [](py::args, py::kwargs) {});

    py::dict globals = m.attr("__dict__");
    m.attr("LinearMaxSat") = build_linear_max_sat(m, globals);

    if (!main) return;
    try {
        run_command_line(m);
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_BrokenPipeError)) throw;
        end_on_closed_output();
    }
}

}  // namespace kelvane
