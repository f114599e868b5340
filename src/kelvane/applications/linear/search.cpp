// LinearMaxSat: the linear SAT-UNSAT search and its rounds. Each round solves under the bound in
// force (settle_round settles an answer of None by the solver's own checks, its non-decision
// variables and assumptions); after a model the bound drops to one below its cost, through the
// incremental encoder (or, where it refuses the bound, a binary sum of the weights, in
// 'binary_sum_bound.cpp'), on the same solver. Inputs are checked first, in 'inputs.cpp'.
#include "kelvane/applications/linear/linear.hpp"
#include "kelvane/applications/linear/binary_sum_bound.hpp"

#include "kelvane/core/classbuilder.hpp"
#include "kelvane/core/errors.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace py = pybind11;
using namespace kelvane::core;
using namespace pybind11::literals;

namespace kelvane::applications::linear {

namespace {

// A model above the bound in force means the solver's model does not describe the formula's
// variables as the search reads them: one more round would find the same model again.
[[noreturn]] void raise_model_above_bound(py::handle cost, py::handle bound) {
    raise(PyExc_RuntimeError,
          concat({py::str("LinearMaxSat: the solver returned a model of cost "), cost,
                  py::str(", but the bound in force allows at most "), bound,
                  py::str("; its model() must hold one literal per variable, entry i for variable i + 1")})
              .cast<std::string>());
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

    // The largest variable handed over so far; LLONG_MAX when something could not be read.
    long long top() const { return top_; }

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

// The cost of a model, read from its problem entries (the first `num_vars`): WCNF.cost of them, or,
// where the soft clauses name variables above the formula's max_var() (put into soft_clauses
// directly), which WCNF.cost leaves out, the weights of the soft clauses that no literal of those
// entries satisfies, as the search bounds them.
class ModelCost {
public:
    ModelCost(py::object formula, py::object num_vars, const SoftClauses &soft, py::handle weights, bool own)
        : formula_(std::move(formula)), num_vars_(std::move(num_vars)), own_(own) {
        if (!own_) return;
        weights_ = py::list(steal(PySequence_List(weights.ptr())));
        for (py::handle clause : soft.clauses) {
            std::vector<long long> literals;
            for (py::handle item : py::iter(clause)) {
                if (!PyIndex_Check(item.ptr()) || PyBool_Check(item.ptr())) continue;
                int overflow = 0;
                long long literal = PyLong_AsLongLongAndOverflow(steal(PyNumber_Index(item.ptr())).ptr(), &overflow);
                // A literal past any long long names no problem variable.
                if (overflow == 0 && literal != 0 && literal != LLONG_MIN) literals.push_back(literal);
            }
            clauses_.push_back(std::move(literals));
        }
    }

    py::object operator()(py::handle model) const {
        py::object entries = head(model, num_vars_);
        if (!own_) return formula_.attr("cost")(entries);
        py::object fast = steal(PySequence_Fast(entries.ptr(), "a model must be a sequence of literals"));
        Py_ssize_t size = PySequence_Fast_GET_SIZE(fast.ptr());
        std::vector<signed char> signs(static_cast<std::size_t>(size) + 1, 0);
        for (Py_ssize_t i = 0; i < size; ++i) {
            long long literal = PyLong_AsLongLong(PySequence_Fast_GET_ITEM(fast.ptr(), i));
            if (literal == -1 && PyErr_Occurred()) throw py::error_already_set();
            signs[static_cast<std::size_t>(i) + 1] = literal < 0 ? -1 : 1;
        }
        py::object total = py::int_(0);
        for (std::size_t k = 0; k < clauses_.size(); ++k) {
            bool satisfied = false;
            for (long long literal : clauses_[k]) {
                unsigned long long variable = literal < 0 ? -static_cast<unsigned long long>(literal) : literal;
                if (variable <= static_cast<unsigned long long>(size) && signs[variable] == (literal < 0 ? -1 : 1)) {
                    satisfied = true;
                    break;
                }
            }
            if (!satisfied) total = steal(PyNumber_Add(total.ptr(), PyList_GET_ITEM(weights_.ptr(), k)));
        }
        return total;
    }

private:
    py::object formula_, num_vars_;
    bool own_;
    py::list weights_;
    std::vector<std::vector<long long>> clauses_;
};

// One round of the search: solve under the bound in force. True gives the solver's model. None
// means the solver left variables open: its model (with those variables false) counts when the
// solver confirms it (solver_confirms) within the bound. Otherwise the solver decides the
// search's own non-decision variables and solves once more. Variables still open (ones the
// caller's solver does not decide) are settled by assumptions, one at a time, the lowest first
// and false first, backtracking on the cores of failed calls. Every choice is only an
// assumption, so a model is always a real one and a proof is one of the bound alone. A None
// that none of this can turn into a model or a proof ends the round as unknown.
RoundResult settle_round(const ModelCost &cost_of, py::handle solver, py::handle num_vars_object,
                         py::handle assumptions, py::handle bound, SearchStop &stop, UndecidedVariables &undecided,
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
            py::object cost = cost_of(model);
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
                py::object cost = cost_of(model);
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

RoundResult search_round(const ModelCost &cost_of, py::handle solver, py::handle num_vars, py::handle assumptions,
                         py::handle bound, SearchStop &stop, UndecidedVariables &undecided,
                         HandedVariables &handed) {
    RoundResult round;
    try {
        round = settle_round(cost_of, solver, num_vars, assumptions, bound, stop, undecided, handed);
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
    // The library's own solvers reserve every variable up to one in one call, as new_var()
    // would one by one (for a few billion of them, minutes), and refuse one they cannot hold.
    if (exact_library_solver(solver)) {
        solver.attr("set_decision_var")(num_vars, true);
        return true;
    }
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

// After the encoder refused the bound with a ValueError: when the same bound over the variables
// 1..n needs more auxiliary variables than are left above `encoder_base` (the caller's top and the
// blocking variables), the caller's literal left too little room, and the refusal names it. Any
// other refusal goes on as it is.
void refuse_encoding_past_limit(const py::dict &globals, py::error_already_set &refusal, const NamedTop &top,
                                const py::list &block_vars, py::handle bound, py::handle weights, Py_ssize_t blocked,
                                bool solver_limited) {
    Py_ssize_t count = PyList_GET_SIZE(block_vars.ptr());
    long long auxiliary = 0;
    try {
        py::list renumbered;
        for (Py_ssize_t i = 0; i < count; ++i) {
            bool negative = compare(py::handle(PyList_GET_ITEM(block_vars.ptr(), i)), py::int_(0), Py_LT);
            renumbered.append(py::int_(negative ? -(i + 1) : i + 1));
        }
        py::object probe = global(globals, "IncrementalEncoder")(renumbered, "bound"_a = bound, "weights"_a = weights,
                                                                 "max_var"_a = py::int_(count));
        auxiliary = as_count(unpack_exactly(probe.attr("get_init_clauses")(), 2)[0]) - count;
    } catch (py::error_already_set &) {
        return;  // refused there too: not for want of variables
    }
    if (top.variable + blocked + auxiliary <= kLargestVariable) return;
    try {
        check_room(top, blocked + auxiliary, solver_limited, true);
    } catch (py::error_already_set &mine) {
        // raise ... from the encoder's refusal
        PyException_SetCause(mine.value().ptr(), refusal.value().inc_ref().ptr());
        throw;
    }
}

// Whether IncrementalEncoder refused to encode the bound (its sums past PBLib's 64-bit range,
// its auxiliary variables past the limit, the memory it would take), rather than failed.
bool encoder_refused(py::error_already_set &error) {
    return error.matches(PyExc_ValueError) || error.matches(PyExc_OverflowError) || error.matches(PyExc_MemoryError);
}

// The largest sum of soft weights the search bounds: BinarySumBound adds in 64 bits, and the
// costs and bounds of the search are those of 64-bit signed ints elsewhere (DIMACS, PBLib).
constexpr long long kLargestWeightSum = LLONG_MAX;

// Through the C API, so that memory running out is the MemoryError the command line reports
// (pybind11's sized constructors raise RuntimeError).
py::list clause_lists(const std::vector<BinarySumBound::Clause> &clauses) {
    py::object lists = steal(PyList_New(static_cast<Py_ssize_t>(clauses.size())));
    for (std::size_t i = 0; i < clauses.size(); ++i) {
        py::object clause = steal(PyList_New(static_cast<Py_ssize_t>(clauses[i].size())));
        for (std::size_t j = 0; j < clauses[i].size(); ++j)
            PyList_SET_ITEM(clause.ptr(), j, steal(PyLong_FromLongLong(clauses[i][j])).release().ptr());
        PyList_SET_ITEM(lists.ptr(), i, clause.release().ptr());
    }
    return py::reinterpret_steal<py::list>(lists.release());
}

// The clauses that lower the binary sum's bound to `bound`; a negative bound holds for nothing.
py::list lowered_bound(const BinarySumBound &sum, py::handle bound) {
    long long value = as_count(bound);
    if (value < 0) return py::list(py::make_tuple(py::list()));
    return clause_lists(sum.bound_clauses(static_cast<std::uint64_t>(value)));
}

// The bound over `block_vars` as a binary sum, where IncrementalEncoder refused it (`refusal`,
// kept as the cause of any refusal here): a sum of the weights past kLargestWeightSum is refused
// naming both, and variables past the limit naming the caller's literal, before anything is built.
std::unique_ptr<BinarySumBound> binary_sum_bound(py::error_already_set &refusal, const NamedTop &top,
                                                 const py::list &block_vars, py::handle weights, py::handle total,
                                                 long long encoder_base, Py_ssize_t blocked, bool solver_limited) {
    auto from_refusal = [&refusal](py::error_already_set &mine) {
        PyException_SetCause(mine.value().ptr(), refusal.value().inc_ref().ptr());
        throw mine;
    };
    try {
        if (compare(total, py::int_(kLargestWeightSum), Py_GT))
            raise(PyExc_ValueError,
                  concat({py::str("LinearMaxSat.solve: the soft weights sum to "), total,
                          py::str(", past "), py::int_(kLargestWeightSum),
                          py::str(" (2^63 - 1), the largest sum of soft weights that the search can bound")})
                      .cast<std::string>());
    } catch (py::error_already_set &mine) {
        from_refusal(mine);
    }
    std::vector<long long> literals;
    std::vector<std::uint64_t> sizes;
    for (py::handle literal : block_vars) literals.push_back(literal.cast<long long>());
    for (py::handle weight : weights) sizes.push_back(static_cast<std::uint64_t>(weight.cast<long long>()));
    auto bound = std::make_unique<BinarySumBound>(std::move(literals), std::move(sizes), encoder_base);
    try {
        check_room(top, blocked + bound->auxiliary_variables(), solver_limited, true);
    } catch (py::error_already_set &mine) {
        from_refusal(mine);
    }
    return bound;
}

const char *const kSolveOnce =
    "LinearMaxSat.solve can run only once per object: the solver already holds the bound "
    "of the earlier search. Build a new LinearMaxSat on a new solver.";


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

    // Every value is checked, and the constraint encoded, before the first solver call; the
    // formula is only read.
    py::list assumptions = read_literals(assumptions_given, "assumptions", "an assumption");
    py::object timeout = seconds_limit(timeout_given, "timeout");
    py::object intermediate_timeout = seconds_limit(intermediate_timeout_given, "intermediate_timeout");
    py::list not_decide_vars = read_literals(self.attr("not_decide_vars"), "not_decide_vars",
                                             "an entry of not_decide_vars");
    py::object weights = self.attr("weights");
    SoftClauses soft = read_soft_clauses(formula, weights);
    Py_ssize_t soft_count = PyList_GET_SIZE(soft.clauses.ptr());
    std::vector<const char *> needed = {"add_clauses", "solve", "model"};
    if (soft.blocked > 0) needed.push_back("add_clause");
    if (PyList_GET_SIZE(not_decide_vars.ptr()) > 0 || (!decide_card_vars && soft_count > 0))
        needed.push_back("set_decision_var");
    check_solver_methods(solver, needed, true);

    // The search's own variables: a blocking variable for each soft clause that is not a unit,
    // then the encoder's, all above every variable the caller names.
    NamedTop named_top = highest_named_variable(formula, solver, soft, assumptions, not_decide_vars);
    long long soft_top = soft.top.variable;
    bool solver_limited = library_solver(solver), encoder_limited = soft_count > 0;
    py::list block_vars, own_blocking;  // own_blocking in order; a unit is blocked by its negated literal
    py::int_ encoder_base;              // the encoder's variables come after this one
    py::object bound = py::module_::import("builtins").attr("sum")(weights);
    py::object incr_atmost_k = py::none();
    std::unique_ptr<BinarySumBound> wide_bound;  // in place of incr_atmost_k where it refused the bound
    py::object init_clauses, max_var;
    auto number_and_encode = [&] {
        check_room(named_top, soft.blocked, solver_limited, encoder_limited);
        block_vars = py::list();
        own_blocking = py::list();
        long long next_variable = named_top.variable + 1;
        for (Py_ssize_t i = 0; i < soft_count; ++i) {
            py::handle unit = PyList_GET_ITEM(soft.units.ptr(), i);
            if (!unit.is_none()) {
                block_vars.append(steal(PyNumber_Negative(unit.ptr())));
                continue;
            }
            py::int_ blocking(next_variable++);
            block_vars.append(blocking);
            own_blocking.append(blocking);
        }
        encoder_base = py::int_(named_top.variable + soft.blocked);
        incr_atmost_k = py::none();
        init_clauses = max_var = py::object();
        // Without soft clauses there is nothing to bound: the first model has cost 0.
        if (soft_count == 0) return;
        incr_atmost_k = global(globals, "IncrementalEncoder")(block_vars, "bound"_a = bound, "weights"_a = weights,
                                                             "max_var"_a = encoder_base);
        wide_bound.reset();
        py::object init;
        try {
            init = incr_atmost_k.attr("get_init_clauses")();
        } catch (py::error_already_set &e) {
            if (e.matches(PyExc_AssertionError)) return;
            if (!encoder_refused(e)) throw;
            if (e.matches(PyExc_ValueError))
                refuse_encoding_past_limit(globals, e, named_top, block_vars, bound, weights, soft.blocked,
                                           solver_limited);
            // Refused for its own sake: the bound becomes a binary sum, whose size grows only
            // with the soft clauses and the bits of their weights.
            wide_bound = binary_sum_bound(e, named_top, block_vars, weights, bound, as_count(encoder_base),
                                          soft.blocked, solver_limited);
            incr_atmost_k = py::none();
            init_clauses = clause_lists(wide_bound->init_clauses());
            max_var = py::int_(wide_bound->max_var());
            return;
        }
        py::tuple pair = unpack_exactly(init, 2);
        max_var = pair[0];
        init_clauses = pair[1];
    };
    number_and_encode();

    py::object hard_clauses = formula.attr("hard_clauses");
    required_method(solver, "add_clauses")(hard_clauses);
    // The problem's variables: the formula's, and any its clauses name above them (clauses put
    // into hard_clauses or soft_clauses directly). Costs and models cover them all.
    long long problem_vars = std::max(as_count(num_vars), soft_top);
    std::optional<long long> solver_top = solver_max_var(solver);
    if (!solver_top || *solver_top > problem_vars) {
        long long hard_top = largest_variable(hard_clauses);
        if (hard_top > problem_vars && hard_top <= kLargestVariable) problem_vars = hard_top;
    }
    if (problem_vars > as_count(num_vars)) {
        num_vars = py::int_(problem_vars);
        self.attr("num_vars") = num_vars;
    }
    ModelCost cost_of(formula, num_vars, soft, weights, compare(py::int_(soft_top), formula.attr("max_var")(), Py_GT));
    HandedVariables handed(!reserve_variables(solver, num_vars));
    handed.clauses(hard_clauses);
    handed.literals(assumptions);
    // Hard clauses put straight into the formula may name variables that it does not count; the
    // solver (or the record of what it was handed) tells. The search's variables then go above them.
    long long hard_top = solver_max_var(solver).value_or(handed.top() == LLONG_MAX ? 0 : handed.top());
    if (hard_top > named_top.variable) {
        named_top = NamedTop{hard_top, py::int_(hard_top), "the hard clauses' largest variable"};
        number_and_encode();
    }
    self.attr("block_vars") = block_vars;
    py::object add_clause;  // looked up at its first use
    for (Py_ssize_t i = 0, own = 0; i < soft_count; ++i) {
        if (!py::handle(PyList_GET_ITEM(soft.units.ptr(), i)).is_none()) continue;
        py::list clause;
        clause.append(py::handle(PyList_GET_ITEM(own_blocking.ptr(), own++)));
        for (py::handle literal : py::iter(py::handle(PyList_GET_ITEM(soft.clauses.ptr(), i)))) clause.append(literal);
        if (!add_clause) add_clause = required_method(solver, "add_clause");
        add_clause(clause);
        handed.literals(clause);
    }
    if (init_clauses) {
        try {
            required_method(solver, "add_clauses")(init_clauses);
            handed.clauses(init_clauses);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_AssertionError)) throw;
        }
        // The solver holds them now. Freed here, in the set-up, rather than when the search
        // returns, which would hold up a command line that has printed its answer.
        init_clauses = py::object();
    }
    // No encoder variables known: the search's own variables are the blocking ones.
    if (!max_var) max_var = encoder_base;
    outside::search_begins(incr_atmost_k);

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
        outside::detach();
        timers.stop_all();
        if (stop->interrupted.load()) {
            py::object clear = method_of(self.attr("solver"), "clear_interrupt");
            if (!clear.is_none()) clear();
        }
    };

    py::object cost = py::none();
    try {
        outside::attach(interrupt_solver);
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
            outside::let_answer(self.attr("best_model_"));
            RoundResult round =
                search_round(cost_of, solver, num_vars, assumptions, bound, *stop, undecided, handed);
            outside::hold();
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
            outside::let_answer(self.attr("best_model_"));
            py::tuple extension =
                wide_bound ? py::make_tuple(wide_bound->max_var(), lowered_bound(*wide_bound, bound))
                           : unpack_exactly(encoding_step(weights, [&] {
                                 return py::object(incr_atmost_k.attr("extend")(bound));
                             }), 2);
            max_var = extension[0];
            required_method(solver, "add_clauses")(extension[1]);
            handed.clauses(extension[1]);
            outside::hold();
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

}  // namespace

const char *const kClassDoc =
    "Linear SAT-UNSAT search for weighted MaxSAT on one incremental SAT solver.\n"
    "\n"
    "Every soft clause gets a blocking literal, true when the clause is falsified; an incremental\n"
    "pseudo-Boolean at-most constraint over them bounds the weight of the falsified soft clauses.\n"
    "After every model the bound drops to one below that model's cost, until no cheaper model\n"
    "exists, a model of cost 0 is found or a time limit passes. Progress is printed as solver\n"
    "lines (\"c\", \"o\", \"s\") and passed to opt_callback_func(cost, timestamp, start_time).";

const char *const kInitDoc =
    "Sets up a search of `formula` (a WCNF) on `solver`.\n"
    "\n"
    "solver: an incremental SAT solver object (add_clauses, add_clause, solve, model; also\n"
    "  set_decision_var when decide_card_vars is false or not_decide_vars is given); None makes a\n"
    "  Cadical() seeded with `seed`.\n"
    "opt_callback_func: called after every model with (cost, timestamp, start_time); None is sink.\n"
    "not_decide_vars: literals whose variables the solver must not branch on.\n"
    "decide_card_vars: when false, the solver does not branch on the search's own variables.\n"
    "verbose: whether comment lines and a cost line per model are printed.\n"
    "\n"
    "The soft weights are read here. Raises TypeError for a formula that is not a WCNF, a solver\n"
    "that is not a solver object (a solver class included) or a weight that is not an int, and\n"
    "ValueError for a negative weight.";

const char *const kSolveDoc =
    "Runs the search; returns the cost of the latest model found, None when none was found.\n"
    "\n"
    "assumptions: literals that hold in every solver call.\n"
    "timeout: seconds for the whole search, counted from the end of the set-up: checking the\n"
    "  arguments and encoding the bound (seconds for a big formula) come before it, so the call\n"
    "  returns that much later; intermediate_timeout: seconds for each solver call, the first\n"
    "  counted from the end of the set-up too, each later one from the end of the call before.\n"
    "  None or 0 is no limit.\n"
    "\n"
    "Prints one status line: \"s OPTIMUM FOUND\", \"s UNSATISFIABLE\", or \"s UNKNOWN\" when a limit\n"
    "ended the search. The formula is left as it is: the search numbers its own variables above\n"
    "every variable that the formula, the solver and the arguments name. Variables that clauses\n"
    "put into hard_clauses or soft_clauses directly name above the formula's max_var() are the\n"
    "problem's too: num_vars becomes the largest, and costs and models cover them. Runs once per\n"
    "object. Before the search begins it raises TypeError for a literal that is not an int (bools\n"
    "are not) or a limit that is not a number, and ValueError for a literal 0, a negative limit,\n"
    "or variables past 2147483647, the largest that the solver and the encoder can number, and\n"
    "MemoryError, naming it, for a variable that the solver cannot hold.";

const char *const kGetModelDoc =
    "The best model of the search: one literal per variable of the problem, from variable 1 on,\n"
    "as a new list; [] when no model was found. Raises AttributeError before solve().";

namespace {

// The globals of the module that defined the class, held through a weak reference to the module:
// the class lives in those globals, and a strong reference from the methods' C++ state, which the
// collector cannot see, would keep a module run through runpy alive with every object of its run.
// Once that module is gone, the library module's own globals serve.
class ModuleGlobals {
  public:
    explicit ModuleGlobals(py::module_ &m) : module_(py::weakref(m)) {}

    py::dict get() const {
        py::object module = module_();
        if (module.is_none()) module = py::module_::import("kelvane.applications.linear");
        return module.attr("__dict__");
    }

  private:
    py::weakref module_;
};

}  // namespace

py::object build_linear_max_sat(py::module_ &m) {
    ModuleGlobals module_globals(m);
    ClassBuilder cls(m, "LinearMaxSat");
    cls.attr("__doc__", py::str(kClassDoc));
    py::list shared_not_decide_vars;
    py::object init = cls.function(
        "__init__", nullptr,
        [module_globals](py::object self, py::object formula, py::object solver, py::object opt_callback_func,
                         py::object seed, py::object not_decide_vars, py::object decide_card_vars,
                         py::object verbose) {
            py::dict globals = module_globals.get();
            // Everything is checked before a solver is made or used.
            check_formula(formula);
            py::list weights = read_weights(formula);
            if (!solver.is_none()) {
                std::vector<const char *> needed = kOracleMethods;
                if (PyList_GET_SIZE(weights.ptr()) > 0 && !truthy(decide_card_vars))
                    needed.push_back("set_decision_var");
                check_solver_methods(solver, needed, false);
            }
            self.attr("formula") = formula;
            self.attr("num_vars") = formula.attr("max_var")();
            self.attr("solver") = solver;
            if (solver.is_none()) {
                py::object made = global(globals, "Cadical")();
                self.attr("solver") = made;
                made.attr("set")("seed", seed);
            }
            self.attr("verbose") = verbose;
            self.attr("weights") = weights;
            self.attr("opt_callback_func") =
                opt_callback_func.is_none() ? global(globals, "sink") : opt_callback_func;
            self.attr("not_decide_vars") = not_decide_vars;
            self.attr("decide_card_vars") = decide_card_vars;
            self.attr("prev_model_") = py::list();
        },
        py::arg("self"), py::arg("formula"), py::arg("solver") = py::none(), py::arg("opt_callback_func") = py::none(),
        py::arg("seed") = 1234, py::arg("not_decide_vars") = shared_not_decide_vars,
        py::arg("decide_card_vars") = true, py::arg("verbose") = true);
    init.attr("__doc__") = py::str(kInitDoc);
    cls.attr("__init__", init);
    py::object run = cls.function(
        "solve", nullptr,
        [module_globals](py::object self, py::object assumptions, py::object timeout,
                         py::object intermediate_timeout) {
            return solve(module_globals.get(), self, assumptions, timeout, intermediate_timeout);
        },
        py::arg("self"), py::arg("assumptions") = py::list(), py::arg("timeout") = py::none(),
        py::arg("intermediate_timeout") = py::none());
    run.attr("__doc__") = py::str(kSolveDoc);
    cls.attr("solve", run);
    py::object get_model = cls.function(
        "get_model", nullptr,
        [](py::object self) {
            if (PyDict_GetItemString(py::object(self.attr("__dict__")).ptr(), "best_model_") == nullptr)
                raise(PyExc_AttributeError, "LinearMaxSat.get_model(): there is no model before solve() has run");
            return head(self.attr("best_model_"), self.attr("num_vars"));
        },
        py::arg("self"));
    get_model.attr("__doc__") = py::str(kGetModelDoc);
    cls.attr("get_model", get_model);
    return cls.build();
}

}  // namespace kelvane::applications::linear
