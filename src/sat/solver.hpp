// kelvane's CDCL engine: a Glucose-style incremental SAT solver.
//
// Literals at this interface are DIMACS ints: variable ids from 1, negation
// by the negative value. Variables are created on demand by the calls that
// name them (add_clause, assumptions, set_polarity, set_decision_var, ...).
//
// States of a solver:
//   ADDING       clauses and variables may be added (a new solver, and after
//                every solve-like call, whatever its result);
//   SOLVING      inside solve / solve_limited / solve_hard_limited; only
//                interrupt() may be called, from any thread;
//   SAT          the last solve-like call returned sat or partial: model(),
//                value() and is_full_model() describe the assignment found;
//   UNSAT        the last call returned unsat: core() lists the assumptions
//                responsible (empty when the clauses alone are unsatisfiable,
//                in which case unsat_state() is true for good);
//   STOPPED      the last call returned unknown (budget, interrupt, terminate).
// SAT, UNSAT and STOPPED are all ADDING states as well.
//
// A call that breaks its contract (literal 0, variable id < 1, trace_proof
// after a solve-like call, unknown parameter name, value out of range, ...)
// throws sat::Error and leaves the solver as it was.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kelvane::sat {

class Error : public std::runtime_error {
public:
  enum class Kind {
    argument,       // a literal or variable out of range, a bad value
    state,          // a call that the solver's state does not allow
    unknown_option, // a parameter name the solver does not have
    io,             // the proof file cannot be written
    memory,         // a variable whose tables this process cannot allocate
  };
  Error(Kind kind, const std::string &what) : std::runtime_error(what), error_kind(kind) {}
  // An io error: the errno of the failed call and the file it was about.
  Error(int error_number, const std::string &path, const std::string &what)
      : std::runtime_error(what), error_kind(Kind::io), error_number(error_number), error_path(path) {}
  Kind kind() const { return error_kind; }
  int errno_value() const { return error_number; }
  const std::string &path() const { return error_path; }

private:
  Kind error_kind;
  int error_number = 0;
  std::string error_path;
};

enum class Result {
  sat,     // every variable is assigned, no contradiction
  unsat,   // unsatisfiable under the assumptions
  partial, // every decision variable is assigned, some other variable is not
  unknown, // stopped by a budget, an interrupt or the terminate callback
};

// true, false or nothing, as the oracle contract reports a result.
inline std::optional<bool> to_optional(Result r) {
  if (r == Result::sat)
    return true;
  if (r == Result::unsat)
    return false;
  return std::nullopt;
}

enum class OptionType { integer, real, boolean };
using OptionValue = std::variant<bool, int64_t, double>;

struct OptionInfo {
  const char *name;
  OptionType type;
  OptionValue default_value;
  double lowest;  // integer and real only
  double highest; // integer and real only
  const char *help;
};

struct Statistics {
  uint64_t conflicts = 0;
  uint64_t decisions = 0;
  uint64_t propagations = 0;
  uint64_t restarts = 0;
  uint64_t blocked_restarts = 0;
  uint64_t reductions = 0;
  uint64_t removed_learnts = 0;
};

class Internal;

class Solver {
public:
  Solver();
  ~Solver();
  Solver(Solver &&) noexcept;
  Solver &operator=(Solver &&) noexcept;
  Solver(const Solver &) = delete;
  Solver &operator=(const Solver &) = delete;

  // A full, independent copy: clauses, learnt clauses, activities, phases,
  // budgets, parameters, last result. The copy writes no proof.
  Solver clone() const;

  // --- Variables and clauses (ADDING) ---
  int new_var();              // returns max_var() + 1
  void reserve_vars(int count); // creates the variables up to 'count' at once (all or nothing)
  int max_var() const;
  void add_clause(const std::vector<int> &clause);
  void add_clause(const int *lits, size_t size); // for bindings that hold their own buffers
  void add_clauses(const std::vector<std::vector<int>> &clauses);
  void add_clauses(const int *flat, size_t size); // each clause ended by 0; a tail without 0 is ignored
  size_t num_clauses() const; // original clauses kept, units not counted
  size_t num_learnts() const;

  // --- Solving (ADDING -> SOLVING -> SAT, UNSAT or STOPPED) ---
  // solve removes every budget. solve_limited checks the budgets at the start
  // of each restart, solve_hard_limited also at every conflict.
  Result solve(const std::vector<int> &assumptions = {});
  Result solve_limited(const std::vector<int> &assumptions = {});
  Result solve_hard_limited(const std::vector<int> &assumptions = {});

  // Budgets count from the moment they are set; a budget <= 1 removes it.
  void set_conf_budget(int64_t budget);
  void set_prop_budget(int64_t budget);

  // Unit propagation from the assumptions, without search, at level 0
  // afterwards. first: false on a conflict (then second is empty). second:
  // every assigned literal (root units included), without the assumption
  // literals themselves when remove_assumptions is true.
  std::pair<bool, std::vector<int>> propagate(const std::vector<int> &assumptions = {},
                                              bool remove_assumptions = true);

  // --- Results ---
  // SAT: one literal per variable from 1 to max_var(), in order; a variable
  // the last call left unassigned (a non-decision one, or one made after the
  // call) gets its negative literal. Empty without a model.
  std::vector<int> model() const;
  // Whether the last call found a model that assigns every variable.
  bool is_full_model() const;
  // UNSAT: assumptions that are unsatisfiable with the clauses.
  std::vector<int> core() const;
  // The value in the last model when there is one (none for a variable the
  // model does not hold, as model() gives it), else the root assignment.
  std::optional<bool> value(int var) const;
  bool unsat_state() const; // the clauses alone are unsatisfiable

  // --- Interruption (any thread) and termination ---
  // interrupt() stops a running search at its next conflict or restart, and
  // stays in force, for every later solve-like call too, until
  // clear_interrupt(). The terminate callback is polled at each restart and
  // every 128 conflicts; returning true stops the search like an interrupt.
  // An exception thrown by it leaves the solver at level 0 and propagates.
  void interrupt();
  void clear_interrupt();
  bool interrupted() const;
  void set_terminate(std::function<bool()> callback);

  // --- Heuristics ---
  bool get_polarity(int var) const; // true: decided positive
  void set_polarity(int var, bool positive);
  void unset_polarity(int var);
  void set_decision_var(int var, bool decision = false); // false: never decided
  bool is_decision_var(int var) const;
  // Literals to decide first, in this order, while any is unassigned; it
  // takes precedence over set_polarity.
  void set_static_heuristic(const std::vector<int> &literals);
  void enable_static_heuristic(bool enable = true);
  // Incremental mode: the LBD of learnt clauses ignores assumption levels.
  void set_incremental();

  // --- Inspection ---
  uint64_t num_conflicts() const;
  Statistics statistics() const;
  std::vector<int> get_trail(int level) const; // empty beyond the current level
  int decision_level() const;
  std::vector<std::vector<int>> learnt_clauses() const;

  // --- Proof: DRUP text written to 'path'; only before the first solve ---
  void trace_proof(const std::string &path);

  // --- Parameters by name ---
  static const std::vector<OptionInfo> &options();
  void set_option(const std::string &name, OptionValue value);
  OptionValue get_option(const std::string &name) const;

private:
  explicit Solver(std::unique_ptr<Internal> internal);
  std::unique_ptr<Internal> internal;
};

} // namespace kelvane::sat
