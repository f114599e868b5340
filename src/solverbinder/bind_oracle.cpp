/*
 * Exposes the Oracle interface to Python through pybind11, turning Python arguments into plain C++
 * values, calling the engine and turning the answers back into Python objects. Solving,
 * propagating and adding clauses in bulk go through released(), which gives up the interpreter's
 * lock for the length of the call and hooks a SignalPoll into the oracle so that Ctrl-C still
 * works. The shorter calls keep the lock and take an Exclusive on the oracle. bind_oracle_base
 * builds the shared class; bind_cadical_methods then puts some of the same functions on another
 * class with help text of its own.
 */
#include "solverbinder/bind_oracle.hpp"

#include "solverbinder/convert.hpp"
#include "solverbinder/readers.hpp"
#include "kelvane/core/paths.hpp"
#include "kelvane/core/values.hpp"

#include <chrono>

namespace kelvane::solverbinder {

namespace {

// Polled by the engine while a call runs without the interpreter's lock: every 20 ms it
// takes the lock and runs Python's signal handlers. An exception they raise (Ctrl-C's
// KeyboardInterrupt) stops the call and is raised again once the call has returned.
class SignalPoll {
public:
    // stride is how many polls go by for one look at the clock, so an engine that polls very often
    // does not pay for a clock read at every poll. A stride of 1 reads it at each poll, and so
    // does 0, because the count is already 1 when it is compared.
    explicit SignalPoll(unsigned stride) : stride_(stride) {}
    SignalPoll(const SignalPoll &) = delete;
    SignalPoll &operator=(const SignalPoll &) = delete;
    // With the lock held. When the call threw after a signal, its own error is raised and
    // the exception of the signal handler is released here.
    ~SignalPoll() {
        Py_XDECREF(type_);
        Py_XDECREF(value_);
        Py_XDECREF(traceback_);
    }
    // Returns true when the engine must stop. The tests run from cheapest to dearest: a flag, a
    // counter, the clock, and the interpreter's lock last. With a stride of 100, 99 polls return
    // at the counter and the 100th reads the clock; if the 20 ms are not over, it returns false as
    // well and the count starts again.
    bool operator()() {
        // Once a handler has raised, later polls repeat the stop without taking the lock, so the
        // stored exception cannot be overwritten by a second one.
        if (raised_) return true;
        if (++calls_ < stride_) return false;
        calls_ = 0;
        auto now = std::chrono::steady_clock::now();
        if (now < next_) return false;
        // Measured from before the lock is requested, so time spent waiting for another Python
        // thread counts towards the next interval.
        next_ = now + std::chrono::milliseconds(20);
        py::gil_scoped_acquire gil;
        // Python runs signal handlers on its main thread only; on another thread this returns 0
        // and the call goes on.
        if (PyErr_CheckSignals() == 0) return false;
        // Moves the exception out of the thread's error indicator into this object, which then
        // owns the references. The engine still has to unwind without the lock, so the error
        // cannot stay pending in the interpreter meanwhile.
        PyErr_Fetch(&type_, &value_, &traceback_);
        raised_ = true;
        return true;
    }
    // With the lock held, after the call.
    void raise_if_stopped() {
        if (!raised_) return;
        raised_ = false;
        PyErr_Restore(type_, value_, traceback_);  // steals the three references
        // Without this the destructor would release references that no longer belong to this
        // object.
        type_ = value_ = traceback_ = nullptr;
        // error_already_set takes over the indicator set just above, so the caller sees the
        // handler's own exception with its traceback.
        throw py::error_already_set();
    }

private:
    // While true, the three pointers below hold the fetched exception; while false they are null
    // and the destructor has nothing to release.
    bool raised_ = false;
    unsigned calls_ = 0;
    unsigned stride_;
    // Starts one interval ahead, so a call that ends within 20 ms does not ask for the
    // interpreter's lock to look for signals.
    std::chrono::steady_clock::time_point next_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    PyObject *type_ = nullptr, *value_ = nullptr, *traceback_ = nullptr;
};

// Runs `work` on the oracle without the interpreter's lock, with signals polled.
template <typename F>
auto released(Oracle &oracle, F &&work) {
    // The order of these locals matters. They are destroyed in reverse, so the hook is removed
    // while poll still exists, and the hold on the oracle ends last.
    Exclusive hold(oracle);
    SignalPoll poll(oracle.poll_stride());
    // Captured by reference because the exception must end up in this very object, which
    // raise_if_stopped reads below; SignalPoll cannot be copied.
    oracle.set_poll([&poll] { return poll(); });
    // The hook is removed by a destructor so that this also happens when work() or
    // raise_if_stopped() throws. Otherwise the oracle would keep a callback that refers to a dead
    // stack object.
    struct Unhook {
        Oracle &oracle;
        ~Unhook() { oracle.set_poll(nullptr); }
    } unhook{oracle};
    // The inner lambda bounds the time without the lock: release is destroyed on return and on a
    // throw, so the lock is back before the code below touches Python. Whatever work() does and
    // returns must therefore be plain C++, with no Python objects.
    auto result = [&] {
        py::gil_scoped_release release;
        return work();
    }();
    // A signal wins over a result: if a handler raised, the value just computed is dropped and the
    // exception goes to the caller.
    poll.raise_if_stopped();
    return result;
}

// Any outcome other than sat and unsat becomes None, so a Python caller should compare with "is
// False" where an undecided answer must not pass for unsatisfiable.
py::object outcome_object(Outcome outcome) {
    switch (outcome) {
    case Outcome::sat: return py::bool_(true);
    case Outcome::unsat: return py::bool_(false);
    default: return py::none();
    }
}

// The assumptions are read into a vector first, while the interpreter's lock is held; the engine
// then sees only ints. An exception from that reading leaves before the solve begins.
py::object solve_call(Oracle &oracle, py::handle assumptions, Limits limits) {
    std::vector<int> literals = literal_list(assumptions, oracle.max_literal(), oracle.name(), "an assumption");
    Outcome outcome = released(oracle, [&] { return oracle.solve(literals, limits); });
    return outcome_object(outcome);
}

using kelvane::core::truth;

// Accepts int, its subclass bool, and objects with __index__; a float has none and raises
// TypeError. Values beyond 64 bits saturate instead of failing, so a budget of 2**70 arrives as
// LLONG_MAX.
long long int_argument(py::handle value, const char *what) {
    if (!PyLong_Check(value.ptr()) && !PyIndex_Check(value.ptr()))
        throw py::type_error(std::string(what) + " must be int, not " + Py_TYPE(value.ptr())->tp_name);
    py::int_ number = py::reinterpret_borrow<py::object>(value);
    int overflow = 0;
    long long result = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    // -1 is both a valid value and the error mark, so the error indicator decides. An overflow
    // also returns -1 but sets no exception, and falls through to the clamping below.
    if (result == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow > 0) return LLONG_MAX;
    if (overflow < 0) return LLONG_MIN;
    return result;
}

// Methods that Cadical binds again with its own docstring (bind_cadical_methods).
void set_prop_budget_call(Oracle &o, py::handle budget) {
    long long value = int_argument(budget, "budget");
    Exclusive hold(o);
    o.set_prop_budget(value);
}

// The engine fills a plain vector while the lock is released; the Python list is built from it
// after released() has returned with the lock held again.
py::tuple propagate_call(Oracle &o, py::handle assumptions, py::handle remove_assumptions) {
    std::vector<int> literals = literal_list(assumptions, o.max_literal(), o.name(), "an assumption");
    bool remove = truth(remove_assumptions);
    std::vector<int> assigned;
    bool ok = released(o, [&] { return o.propagate(literals, remove, assigned); });
    py::list assigned_list = int_list(assigned);
    return new_pair(py::bool_(ok), std::move(assigned_list));
}

bool get_polarity_call(Oracle &o, py::handle variable) {
    int var = variable_of(variable, o.max_literal(), o.name());
    Exclusive hold(o);
    return o.get_polarity(var);
}

void set_polarity_call(Oracle &o, py::handle variable, py::handle polarity) {
    int var = variable_of(variable, o.max_literal(), o.name());
    bool value = truth(polarity);
    Exclusive hold(o);
    o.set_polarity(var, value);
}

long long num_conflicts_call(Oracle &o) {
    Exclusive hold(o);
    return o.num_conflicts();
}

void set_decision_var_call(Oracle &o, py::handle variable, py::handle dec) {
    int var = variable_of(variable, o.max_literal(), o.name());
    bool decision = truth(dec);
    Exclusive hold(o);
    o.set_decision_var(var, decision);
}

void trace_proof_call(Oracle &o, py::handle file_path) {
    // str, bytes and os.PathLike, names that are not UTF-8 included; a NUL is refused.
    std::string path = core::fs_path_bytes(file_path);
    Exclusive hold(o);
    o.trace_proof(path);
}

// Does not go through released(): the Python lists are built while the clauses are walked, and
// that needs the interpreter's lock.
py::list learnt_clauses_call(Oracle &o) {
    Exclusive hold(o);
    py::list out = new_list();
    for (const std::vector<int> &clause : o.learnt_clauses()) out.append(int_list(clause));
    return out;
}

void set_static_heuristic_call(Oracle &o, py::handle heuristic) {
    std::vector<int> literals = literal_list(heuristic, o.max_literal(), o.name(), "a heuristic literal");
    Exclusive hold(o);
    o.set_static_heuristic(literals);
}

void enable_static_heuristic_call(Oracle &o, py::handle enable) {
    bool on = truth(enable);
    Exclusive hold(o);
    o.enable_static_heuristic(on);
}

void set_incremental_call(Oracle &o) {
    Exclusive hold(o);
    o.set_incremental();
}

py::list get_trail_call(Oracle &o, py::handle level) {
    long long value = int_argument(level, "level");
    Exclusive hold(o);
    // Clamps before narrowing to int. A plain cast would turn 2**40 into 0 and return the trail of
    // the wrong level; here it becomes INT_MAX. Negative levels all become -1 and are refused on
    // the next line, which reports the value before clamping.
    int clamped = value < 0 ? -1 : value > INT_MAX ? INT_MAX : static_cast<int>(value);
    if (clamped < 0) throw py::value_error("level must be >= 0, not " + std::to_string(value));
    return int_list(o.trail(clamped));
}

// get_if matches the exact alternative held, so a bool parameter comes back as True or False and
// not as 1 or 0. The last line relies on string being the one alternative left.
py::object param_object(const ParamValue &value) {
    if (const bool *b = std::get_if<bool>(&value)) return py::bool_(*b);
    if (const long long *i = std::get_if<long long>(&value)) return py::int_(*i);
    if (const double *d = std::get_if<double>(&value)) return py::float_(*d);
    return py::str(std::get<std::string>(value));
}

// Bounds are passed as double for both numeric kinds. Integer ones are cast back so that Python
// shows 10 and not 10.0.
py::object bound_object(double bound, ParamKind kind) {
    if (kind == ParamKind::integer) return py::int_(static_cast<long long>(bound));
    return py::float_(bound);
}

}  // namespace

// Raises TypeError for an oracle instance whose C++ object was not constructed, such as one made
// with cls.__new__(cls) alone. Using it as an Oracle would have no engine behind it. Objects of
// unrelated types pass without an error, as does everything while Oracle is not yet registered
// with pybind11.
void require_engine(py::handle instance) {
    static const py::detail::type_info *oracle = nullptr;
    // The lookup is kept once it succeeds; a null result is not final, and the next call tries
    // again.
    if (oracle == nullptr) oracle = py::detail::get_type_info(typeid(Oracle));
    if (oracle == nullptr || !PyObject_TypeCheck(instance.ptr(), oracle->type)) return;
    auto *inst = reinterpret_cast<py::detail::instance *>(instance.ptr());
    // An instance of a Python class with several bound bases has one slot for each of them, so the
    // loop looks for a constructed holder whose type is _Oracle or derives from it and ignores the
    // others.
    for (auto holder : py::detail::values_and_holders(inst))
        if (PyType_IsSubtype(holder.type->type, oracle->type) && holder.holder_constructed()) return;
    py::object name = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(Py_TYPE(instance.ptr())))
                          .attr("__name__");
    throw py::type_error(py::str(name).cast<std::string>() + " instance is not initialised: __init__ was not called");
}

// Turns a key into a parameter name without checking that the parameter exists; that is left to
// set_param and get_param. The length is passed on, so a NUL inside the key does not cut it short
// and make it match a shorter name.
std::string param_name(py::handle key) {
    if (!PyUnicode_Check(key.ptr())) throw UnknownParameter(py::repr(key).cast<std::string>());
    Py_ssize_t size = 0;
    const char *text = PyUnicode_AsUTF8AndSize(key.ptr(), &size);
    if (text == nullptr) {
        // A str with a lone surrogate has no UTF-8 form. The encoding error is replaced by a
        // KeyError carrying the key object itself, since such a key cannot name a parameter.
        PyErr_Clear();
        PyErr_SetObject(PyExc_KeyError, key.ptr());
        throw py::error_already_set();
    }
    return std::string(text, static_cast<std::size_t>(size));
}

// Picks the variant alternative from the Python type alone; whether it suits a given parameter is
// not decided here. Unlike int_argument, it takes no __index__ objects and refuses integers beyond
// 64 bits instead of clamping them, so 2**63 is an error and 2**63 - 1 is accepted.
ParamValue param_value_of(py::handle value) {
    PyObject *obj = value.ptr();
    // Must come before the int test: bool is a subclass of int in Python, and True would otherwise
    // be stored as the integer 1.
    if (PyBool_Check(obj)) return obj == Py_True;
    if (PyLong_Check(obj)) {
        int overflow = 0;
        long long result = PyLong_AsLongLongAndOverflow(obj, &overflow);
        if (overflow != 0) throw BadParameterValue("parameter value " + py::repr(value).cast<std::string>() + " is too large");
        return result;
    }
    if (PyFloat_Check(obj)) return PyFloat_AS_DOUBLE(obj);
    if (PyUnicode_Check(obj)) {
        Py_ssize_t size = 0;
        const char *text = PyUnicode_AsUTF8AndSize(obj, &size);
        if (text == nullptr) {
            PyErr_Clear();
            // The message uses repr, which escapes the surrogates that made the conversion fail,
            // so it can itself be encoded.
            throw BadParameterValue("parameter value " + py::repr(value).cast<std::string>() + " is not valid text");
        }
        return std::string(text, static_cast<std::size_t>(size));
    }
    throw BadParameterType(std::string("parameter values are int, float, bool or str, not ") + Py_TYPE(obj)->tp_name);
}

// Builds a nested dict with one leaf per parameter under "params". An integer row with bounds 1
// and 10 and default 3 gives {"type": "integer", "domain": [1, 10], "default": 3}.
py::dict config_description(const ParamTable &table) {
    py::dict params;
    for (const ParamSpec &row : table.rows()) {
        py::dict leaf;
        // The meaning of domain depends on the type: for integer and real it is the pair lowest,
        // highest; for bool and categorical it lists the allowed values.
        py::list domain;
        switch (row.kind) {
        case ParamKind::integer:
            leaf["type"] = "integer";
            domain.append(bound_object(row.lowest, row.kind));
            domain.append(bound_object(row.highest, row.kind));
            break;
        case ParamKind::real:
            leaf["type"] = "real";
            domain.append(bound_object(row.lowest, row.kind));
            domain.append(bound_object(row.highest, row.kind));
            break;
        case ParamKind::boolean:
            leaf["type"] = "bool";
            domain.append(py::bool_(true));
            domain.append(py::bool_(false));
            break;
        case ParamKind::categorical:
            leaf["type"] = "categorical";
            for (const std::string &choice : row.choices) domain.append(py::str(choice));
            break;
        }
        leaf["domain"] = domain;
        leaf["default"] = param_object(row.default_value);
        params[py::str(row.name)] = leaf;
    }
    py::dict description;
    description["params"] = params;
    return description;
}

namespace {

// Calls whose Cadical form differs only in its help text.
int new_var_call(Oracle &o) {
    Exclusive hold(o);
    return o.new_var();
}

long long num_clauses_call(Oracle &o) {
    Exclusive hold(o);
    return o.num_clauses();
}

void set_conf_budget_call(Oracle &o, py::handle budget) {
    long long value = int_argument(budget, "budget");
    Exclusive hold(o);
    o.set_conf_budget(value);
}

// Shares solve_call with solve and solve_hard_limited; the Limits value is the one difference
// between the three.
py::object solve_limited_call(Oracle &o, py::handle assumptions) { return solve_call(o, assumptions, Limits::at_restarts); }

py::object solve_hard_limited_call(Oracle &o, py::handle assumptions) { return solve_call(o, assumptions, Limits::hard); }

// Key and value are both converted before the oracle is asked, so an unknown name given with a
// list as its value is reported as a wrong value type, not as an unknown name.
void set_call(Oracle &o, py::handle key, py::handle value) {
    std::string name = param_name(key);
    ParamValue v = param_value_of(value);
    Exclusive hold(o);
    o.set_param(name, v);
}

}  // namespace

OracleClass bind_oracle_base(py::module_ &m) {
    OracleClass cls(m, "_Oracle", "The incremental SAT oracle contract shared by the binder's solver classes.");
    using A = py::arg;

    cls.def("new_var", new_var_call, "Creates a new variable and returns its id, max_var() + 1.");
    cls.def("add_clause", add_clause_call<Oracle>, A("clause"), kAddClauseDoc);
    cls.def("load_cnf", [](Oracle &o, py::object path, py::handle return_complete) -> py::object {
        // The file is read and its literals are checked before released(), so an exception from
        // either step leaves before a clause has been handed over.
        CnfFile file = read_cnf(path);
        refuse_big_literals(path, file.big_literal_line, file.big_literals, o);
        released(o, [&] {
            o.add_clauses(file.literals);
            // released() stores what the work returns in a variable, which void does not allow, so
            // a step without a result returns a dummy 0.
            return 0;
        });
        if (truth(return_complete)) return cnf_object(file);
        return py::none();
    }, A("path"), A("return_complete") = false,
       "Adds the clauses of a DIMACS CNF file; returns them as a CNF when return_complete is true.");
    // Just the hard clauses go to the engine. The soft ones travel back in the returned object,
    // and the caller has to deal with them.
    cls.def("load_wcnf", [](Oracle &o, py::object path, py::handle return_complete) {
        WcnfFile file = read_wcnf(path);
        refuse_big_literals(path, file, o);
        released(o, [&] {
            o.add_clauses(file.hard);
            return 0;
        });
        return wcnf_object(file, truth(return_complete));
    }, A("path"), A("return_complete") = false,
       "Adds the hard clauses of a DIMACS WCNF file and returns a WCNF of its soft clauses (of all its "
       "clauses when return_complete is true).");
    cls.def("add_clauses", [](Oracle &o, py::handle clauses) {
        // The whole input becomes one flat vector before the engine sees any of it. An exception
        // from a late clause therefore leaves the earlier ones unadded too.
        std::vector<int> flat = flat_clauses(clauses, o.max_literal(), o.name());
        released(o, [&] {
            o.add_clauses(flat);
            return 0;
        });
    }, A("clauses"), "Adds each clause; nothing is added when one of them is refused.");
    cls.def("max_var", [](Oracle &o) {
        Exclusive hold(o);
        return o.max_var();
    }, "The largest variable id in the solver.");
    cls.def("num_clauses", num_clauses_call, "The number of clauses the solver holds (solver-dependent).");
    cls.def("set_conf_budget", set_conf_budget_call, A("budget"), "Conflicts allowed to solve_limited and solve_hard_limited; 0 or 1 removes the budget.");
    cls.def("set_prop_budget", set_prop_budget_call, A("budget"), "Propagations allowed to solve_limited and solve_hard_limited; 0 or 1 removes the budget.");
    cls.def("solve", [](Oracle &o, py::handle assumptions) { return solve_call(o, assumptions, Limits::none); },
            A("assumptions") = py::none(), "Solves under the assumptions: True, False or None. Removes every budget.");
    cls.def("solve_limited", solve_limited_call, A("assumptions") = py::none(), "As solve, but stops with None at a restart once a budget is spent.");
    cls.def("solve_hard_limited", solve_hard_limited_call, A("assumptions") = py::none(), "As solve_limited, but stops as soon as a budget is spent.");
    cls.def("propagate", propagate_call, A("assumptions") = py::none(), A("remove_assumptions") = true,
       "Unit propagation from the assumptions: (True, assigned literals) or (False, []).");
    // The test and the read share one hold on the oracle, so both speak of the same result. None
    // means there is no model, which differs from an empty list for a solver without variables.
    cls.def("model", [](Oracle &o) -> py::object {
        Exclusive hold(o);
        if (!o.has_model()) return py::none();
        return int_list(o.model());
    }, "After a call that found no contradiction, one literal per variable from 1 to max_var(), in order "
       "(an unassigned variable gets its negative literal); else None.");
    cls.def("is_full_model", [](Oracle &o) {
        Exclusive hold(o);
        return o.is_full_model();
    }, "True when the model assigns every variable.");
    cls.def("core", [](Oracle &o) -> py::object {
        Exclusive hold(o);
        if (!o.has_core()) return py::none();
        return int_list(o.core());
    }, "After a call returned False, the assumptions responsible; else None.");
    cls.def("get_polarity", get_polarity_call, A("variable"), "The value the solver prefers when it decides the variable.");
    cls.def("set_polarity", set_polarity_call, A("variable"), A("polarity"), "Forces the value given to the variable whenever it is decided.");
    cls.def("unset_polarity", [](Oracle &o, py::handle variable) {
        int var = variable_of(variable, o.max_literal(), o.name());
        Exclusive hold(o);
        o.unset_polarity(var);
    }, A("variable"), "Removes the value forced by set_polarity.");
    cls.def("value", [](Oracle &o, py::handle variable) -> py::object {
        int var = variable_of(variable, o.max_literal(), o.name());
        Exclusive hold(o);
        // The oracle answers by sign: positive for true, negative for false, 0 for unassigned.
        int v = o.value(var);
        if (v == 0) return py::none();
        return py::bool_(v > 0);
    }, A("variable"), "The variable's value: True, False, or None when unassigned.");
    // No Exclusive here: interrupt is the one call made while another thread solves.
    cls.def("interrupt", [](Oracle &o) { o.interrupt(); },
            "Stops the running search; stays in force until clear_interrupt().");
    cls.def("clear_interrupt", [](Oracle &o) { o.clear_interrupt(); }, "Clears an interruption.");
    cls.def("num_conflicts", num_conflicts_call, "The number of conflicts met while solving.");
    cls.def("set_decision_var", set_decision_var_call, A("variable"), A("dec") = false, "With dec True the variable is decided on; with False it never is.");
    cls.def("trace_proof", trace_proof_call, A("file_path"), "Writes the proof of the solving to the file; only before the first solve-like call.");
    cls.def("learnt_clauses", learnt_clauses_call, "The clauses the solver has learnt (those of one literal may be missing).");
    cls.def("set_static_heuristic", set_static_heuristic_call, A("heuristic"), "Literals decided first, with these values, while any of them is undecided.");
    cls.def("enable_static_heuristic", enable_static_heuristic_call, A("enable") = true, "Enables or disables the static heuristic.");
    cls.def("set_incremental", set_incremental_call, "Glucose's incremental mode for solving under assumptions.");
    cls.def("clone", [](Oracle &o) {
        Exclusive hold(o);
        return o.clone();
    }, "A new solver of the same class with the same state.");
    cls.def("get_trail", get_trail_call, A("level"), "The literals of the trail at the decision level.");
    cls.def("unsat_state", [](Oracle &o) {
        Exclusive hold(o);
        return o.unsat_state();
    }, "True when the clauses alone are unsatisfiable.");
    cls.def("set", set_call, A("key"), A("value"), "Sets a parameter; KeyError for an unknown name.");
    cls.def("get", [](Oracle &o, py::handle key) {
        std::string name = param_name(key);
        Exclusive hold(o);
        return param_object(o.get_param(name));
    }, A("key"), "The value of a parameter; KeyError for an unknown name.");
    return cls;
}

// Rebinds functions already used by bind_oracle_base, so the Python behaviour differs only as far
// as the object's own Oracle methods do. Nothing is inherited from the base's bindings: argument
// names and defaults are repeated here and must be kept the same by hand, or keyword calls would
// differ between the classes.
void bind_cadical_methods(py::handle cls) {
    using A = py::arg;
    // As class_::def, without a sibling: the base's function is overridden, not overloaded.
    auto define = [&cls](const char *name, auto function, auto... extra) {
        // is_method makes the function take the instance as its first argument. Setting it as an
        // attribute of cls hides the base's method of that name in Python's lookup and leaves the
        // base class as it is.
        py::cpp_function method(function, py::name(name), py::is_method(cls), extra...);
        py::setattr(cls, name, method);
    };
    // Begins with a space because it is appended to a finished sentence in the help texts below.
    const char *not_offered = " CaDiCaL 1.5.3 has no call for it: raises NotImplementedError.";
    define("new_var", new_var_call,
           "Reserves the next variable and returns its id, max_var() + 1. CaDiCaL itself makes the\n"
           "variable when a clause or an assumption first names it, so new_var leaves the solver open\n"
           "to set().");
    define("num_clauses", num_clauses_call,
           "CaDiCaL's count of irredundant clauses: clauses satisfied at the root, or reduced to units\n"
           "when they were added, are not counted.");
    define("set_conf_budget", set_conf_budget_call, A("budget"),
           "Conflicts allowed to solve_limited and solve_hard_limited from this call on: the budget\n"
           "persists across limited calls, each handing CaDiCaL what is left of it. 0 or 1 removes\n"
           "the budget. Conflicts are counted as num_conflicts() counts them.");
    define("solve_limited", solve_limited_call, A("assumptions") = py::none(),
           "As solve, but stops with None once the conflict budget is spent. CaDiCaL checks the\n"
           "budget at every conflict, so this behaves as solve_hard_limited.");
    define("solve_hard_limited", solve_hard_limited_call, A("assumptions") = py::none(),
           "As solve, but stops with None once the conflict budget is spent; CaDiCaL checks it at\n"
           "every conflict.");
    define("set", set_call, A("key"), A("value"),
           "Sets one of CaDiCaL's options, only before the first clause and the first solve (later:\n"
           "RuntimeError). KeyError for an unknown name, TypeError for a value of the wrong type (a\n"
           "bool or 0/1 for bool options, an int for the others), ValueError outside its range.");
    define("set_prop_budget", set_prop_budget_call, A("budget"),
           "CaDiCaL cannot count propagations: 0 and 1 (no budget) are accepted, any other budget raises "
           "NotImplementedError.");
    // The joined string is a temporary that lives until define returns. That is long enough, since
    // pybind11 copies the help text when it creates the function.
    define("propagate", propagate_call, A("assumptions") = py::none(), A("remove_assumptions") = true,
           (std::string("Unit propagation from the assumptions.") + not_offered).c_str());
    define("get_polarity", get_polarity_call, A("variable"),
           "The value forced by set_polarity; NotImplementedError for any other variable, since CaDiCaL's "
           "saved phases cannot be read.");
    define("set_polarity", set_polarity_call, A("variable"), A("polarity"),
           "CaDiCaL's phase for the variable, applied before the next solve; its lucky and walk steps may "
           "still try the other value (turn them off with lucky=False, walk=False).");
    define("num_conflicts", num_conflicts_call,
           "The clauses CaDiCaL has reported learning, which may run a little behind its own conflict count.");
    define("set_decision_var", set_decision_var_call, A("variable"), A("dec") = false,
           "CaDiCaL decides every variable, so the call changes no result; it only reserves a variable above "
           "max_var(), as new_var would.");
    define("trace_proof", trace_proof_call, A("file_path"),
           "Writes CaDiCaL's DRAT proof to the file (binary unless the option binary is False); once, and "
           "only before the first clause and the first solve.");
    define("learnt_clauses", learnt_clauses_call, (std::string("The clauses the solver has learnt.") + not_offered).c_str());
    define("set_static_heuristic", set_static_heuristic_call, A("heuristic"),
           (std::string("Literals decided first.") + not_offered).c_str());
    define("enable_static_heuristic", enable_static_heuristic_call, A("enable") = true,
           (std::string("Enables or disables the static heuristic.") + not_offered).c_str());
    define("set_incremental", set_incremental_call,
           (std::string("Glucose's incremental mode.") + not_offered).c_str());
    define("get_trail", get_trail_call, A("level"),
           (std::string("The literals of the trail at the decision level.") + not_offered).c_str());
}

}  // namespace kelvane::solverbinder
