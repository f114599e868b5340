// kelvane.applications.linear: the linear MaxSAT search `LinearMaxSat` (search.cpp), the reading
// and checking of what it is given (inputs.cpp), the module's command line (command_line.cpp)
// and that command line's handling of SIGINT and SIGTERM (outside_stop.cpp). The module body
// and the small helpers all four share are in module.cpp; the search's bound for weights the
// incremental encoder refuses is plain C++, in binary_sum_bound.cpp.
#pragma once

#include "kelvane/core/closed_output.hpp"

#include <pybind11/pybind11.h>

#include <csignal>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvane::applications::linear {

namespace py = pybind11;

// Small C-API helpers, in 'module.cpp'.
bool truthy(py::handle value);
bool compare(py::handle a, py::handle b, int op);
py::object steal(PyObject *made);
// sequence[:count], as Python slices it.
py::object head(py::handle sequence, py::handle count);
py::str concat(std::initializer_list<py::handle> parts);
// Lines go through the built-in print, so a redirected sys.stdout receives them.
void say(py::handle text, bool flush = true);
// A module global, looked up at call time as Python code would.
py::object global(const py::dict &globals, const char *name);
long long as_count(py::handle number);
std::string type_name(py::handle value);
// repr(value), cut to `limit` characters, for a message.
std::string short_repr(py::handle value, Py_ssize_t limit = 60);

// The solver's methods and the search's arguments, read and checked, in 'inputs.cpp'.
py::object method_of(py::handle solver, const char *name);
py::object required_method(py::handle solver, const char *name);
std::optional<long long> solver_max_var(py::handle solver);
py::list read_literals(py::handle items, const std::string &what, const std::string &one);
py::object seconds_limit(py::handle value, const char *name);
extern const std::vector<const char *> kOracleMethods;
void check_solver_methods(py::handle solver, const std::vector<const char *> &names, bool offered);
void check_formula(py::handle formula);
// The soft weights at construction: ints of 0 or more.
py::list read_weights(py::handle formula);
bool library_solver(py::handle solver);
bool exact_library_solver(py::handle solver);

// The largest variable that the caller names, and where: the search numbers its own variables
// above it, so that they never meet one of the caller's.
struct NamedTop {
    long long variable = 0;  // LLONG_MAX for one past any long long
    py::object literal;      // the caller's literal (or count) that names it
    const char *what = "";   // where it comes from, to go before the literal in a message
};

// The soft clauses as one solve reads them, once, with their weights checked against `weights`
// (those read at construction).
struct SoftClauses {
    py::list clauses;        // the literals of each, the formula's own lists
    py::list units;          // for each: the literal of a unit as an int, else None
    Py_ssize_t blocked = 0;  // how many are not units: each takes a blocking variable
    NamedTop top;            // the largest variable their int literals name
};
SoftClauses read_soft_clauses(py::handle formula, py::handle weights);
// Over the formula's max_var(), the solver's (where offered), the literals of the soft clauses,
// of the assumptions and of not_decide_vars. Hard clauses put into the formula directly may name
// more: the search reads those from the solver once it holds them.
NamedTop highest_named_variable(py::handle formula, py::handle solver, const SoftClauses &soft,
                                const py::list &assumptions, const py::list &not_decide_vars);
// The largest variable that the int literals of `clauses` name: 0 for none, LLONG_MAX for one past
// any long long.
long long largest_variable(py::handle clauses);
// Refuses, with a ValueError naming the caller's literal and the limit, a top or `own_variables`
// above it that pass the largest variable the solver (when `solver_limited`) or the encoder (when
// `encoder_limited`) can number.
extern const long long kLargestVariable;
void check_room(const NamedTop &top, long long own_variables, bool solver_limited, bool encoder_limited);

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

// The class LinearMaxSat, in 'search.cpp'; its methods read the globals of `m` at every call.
py::object build_linear_max_sat(py::module_ &m);

// The command line, in 'command_line.cpp'.
void run_command_line(py::module_ &m);
// Ends quietly when the reader of standard output went away.
using kelvane::core::end_on_closed_output;

// A stop from outside the search, in 'outside_stop.cpp'. While the command line runs, its
// search reports its stages here, so that SIGINT or SIGTERM stops it as its time limit does;
// at any other time each of these calls does nothing.
namespace outside {
void search_begins(py::object encoder);
void attach(py::object interrupt_solver);
void detach();
void let_answer(py::handle best_model);
void hold();
// Before the search: false when a stop came already (the caller then prints the stopped output).
bool watch();
// After a failure before the search: whether a stop came.
bool stopped();
}  // namespace outside

// What a command-line run stopped before its search prints.
extern const char *const kStoppedBeforeSearch;

// The status of a command line whose standard output was closed by its reader, as a shell
// shows a program ended by SIGPIPE.
constexpr int kClosedOutputStatus = 128 + SIGPIPE;

class OutsideStop;

// The command line's handlers of SIGINT and SIGTERM, set for as long as it lives.
class CommandLineStop {
public:
    explicit CommandLineStop(const std::string &module_name);
    CommandLineStop(const CommandLineStop &) = delete;
    CommandLineStop &operator=(const CommandLineStop &) = delete;
    ~CommandLineStop();

private:
    py::module_ signal_;
    std::shared_ptr<OutsideStop> stop_;
    std::vector<std::pair<py::object, py::object>> saved_;
};

}  // namespace kelvane::applications::linear
