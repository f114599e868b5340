// The facade: DIMACS ints to literals and back, contract checks, and the
// solve-like calls. All the work is done by Internal ('internal.hpp').

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "sat/internal.hpp"

namespace kelvane::sat {

namespace {

// Translates signed, 1-based ints into the engine's literals and its results back into ints. Calls
// that take literals check the whole input first, then create the variables up to the largest one
// named, and only then touch clauses or search, so a bad literal changes nothing. Growth runs
// inside a wrapper that takes new variables back when memory runs out early. The solve-like calls
// prepare their assumptions this way before the engine starts, and the queries afterwards depend
// on which result it stored last.
Lit to_lit(Internal &in, int dimacs) {
  if (dimacs == 0)
    throw Error(Error::Kind::argument, "literal 0 is not allowed");
  if (dimacs == INT_MIN)
    throw Error(Error::Kind::argument, "literal out of range");
  // For -3 this gives index 2 and a negative literal, with at least 3 variables in existence.
  // INT_MIN had to go first because its absolute value does not fit an int.
  const Var v = std::abs(dimacs) - 1;
  in.ensure_vars(v + 1);
  return make_lit(v, dimacs < 0);
}

int to_dimacs(Lit l) { return l.negative() ? -(l.var() + 1) : l.var() + 1; }

void check_var(int var) {
  if (var < 1)
    throw Error(Error::Kind::argument, "variable ids start at 1");
}

// A known variable's internal index, creating it when needed.
Var make_var(Internal &in, int var) {
  check_var(var);
  in.ensure_vars(var);
  return var - 1;
}

// Checks every literal, then creates the variables they name in one step: a refused
// literal or allocation leaves the solver as it was.
void prepare_literals(Internal &in, const int *dimacs, size_t size) {
  // Stays 0 for an empty list, which then asks for no variable.
  int largest = 0;
  for (size_t i = 0; i < size; i++) {
    if (dimacs[i] == 0 || dimacs[i] == INT_MIN)
      to_lit(in, dimacs[i]); // throws
    largest = std::max(largest, std::abs(dimacs[i]));
  }
  in.ensure_vars(largest);
}

// Runs a call that makes variables and then adds clauses. Should memory run out before any
// clause or assignment holds the new variables, they are taken back: the solver is as it was.
template <typename Work> void all_or_nothing(Internal &in, Work &&work) {
  const Var vars = in.num_vars();
  const size_t originals = in.originals.size(), trail = in.trail.size();
  const bool ok = in.ok;
  // The seed is saved along with the counts, so that after a rollback a retry starts from the same
  // random state.
  const double seed = in.random_seed;
  try {
    work();
  } catch (const std::bad_alloc &) {
    // Variables may only go while nothing refers to them. If a clause was stored, a literal was
    // assigned or the solver became contradictory, they stay and only the exception is passed on.
    if (in.num_vars() > vars && in.originals.size() == originals && in.trail.size() == trail && in.ok == ok) {
      in.shrink_vars(vars);
      in.random_seed = seed;
    }
    throw;
  }
}

std::vector<Lit> to_lits(Internal &in, const std::vector<int> &dimacs) {
  prepare_literals(in, dimacs.data(), dimacs.size());
  std::vector<Lit> lits;
  lits.reserve(dimacs.size());
  for (int x : dimacs)
    lits.push_back(to_lit(in, x));
  return lits;
}

} // namespace

Solver::Solver() : internal(std::make_unique<Internal>()) {}
Solver::Solver(std::unique_ptr<Internal> in) : internal(std::move(in)) {}
Solver::~Solver() = default;
Solver::Solver(Solver &&) noexcept = default;
Solver &Solver::operator=(Solver &&) noexcept = default;

Solver Solver::clone() const { return Solver(internal->clone()); }

int Solver::new_var() {
  // Checked first because adding 1 to INT_MAX would overflow.
  if (internal->num_vars() == INT_MAX)
    throw Error(Error::Kind::argument, "the solver holds 2147483647 variables: no more can be made");
  internal->ensure_vars(internal->num_vars() + 1);
  return internal->num_vars();
}
void Solver::reserve_vars(int count) { internal->ensure_vars(count); }

int Solver::max_var() const { return internal->num_vars(); }

void Solver::add_clause(const std::vector<int> &clause) { add_clause(clause.data(), clause.size()); }

namespace {
// A clause whose literals are checked and whose variables exist.
void add_known(Internal &in, const int *dimacs, size_t size) {
  // Borrows the engine's shared buffer so that adding many clauses does not allocate a vector for
  // each; its contents last only until the next clause is added.
  std::vector<Lit> &lits = in.clause_buffer;
  lits.clear();
  lits.reserve(size);
  for (size_t i = 0; i < size; i++)
    lits.push_back(make_lit(std::abs(dimacs[i]) - 1, dimacs[i] < 0));
  in.add_clause(lits);
}
} // namespace

void Solver::add_clause(const int *dimacs, size_t size) {
  all_or_nothing(*internal, [&] {
    prepare_literals(*internal, dimacs, size);
    add_known(*internal, dimacs, size);
  });
}

void Solver::add_clauses(const std::vector<std::vector<int>> &clauses) {
  int largest = 0;
  for (const auto &clause : clauses)
    for (int x : clause) {
      if (x == 0 || x == INT_MIN)
        to_lit(*internal, x); // throws before anything changes
      largest = std::max(largest, std::abs(x));
    }
  // One rollback covers the whole batch. Once an earlier clause has been stored, running out of
  // memory on a later one keeps that clause and all the new variables.
  all_or_nothing(*internal, [&] {
    internal->ensure_vars(largest);
    std::vector<Lit> &lits = internal->clause_buffer;
    for (const auto &clause : clauses) {
      lits.clear();
      for (int x : clause)
        lits.push_back(to_lit(*internal, x));
      internal->add_clause(lits);
    }
  });
}

void Solver::add_clauses(const int *flat, size_t size) {
  int largest = 0;
  for (size_t i = 0; i < size; i++)
    if (flat[i] == INT_MIN)
      to_lit(*internal, flat[i]); // throws before anything changes
    else
      largest = std::max(largest, std::abs(flat[i]));
  all_or_nothing(*internal, [&] {
    internal->ensure_vars(largest);
    size_t start = 0;
    for (size_t i = 0; i < size; i++)
      if (flat[i] == 0) {
        // Each 0 closes the literals since the previous one: 1 -2 0 3 0 hands over two literals
        // from position 0, then one from position 3. Two zeros in a row hand over an empty clause.
        add_known(*internal, flat + start, i - start);
        start = i + 1;
      }
  });
}

size_t Solver::num_clauses() const { return internal->originals.size(); }
size_t Solver::num_learnts() const { return internal->learnts.size() + internal->learnts_core.size(); }

namespace {
// The assumptions as literals, with the room a search under them takes: all or nothing.
std::vector<Lit> prepare_search(Internal &in, const std::vector<int> &assumptions) {
  // Declared outside the wrapped work so that the literals outlive it.
  std::vector<Lit> lits;
  all_or_nothing(in, [&] {
    lits = to_lits(in, assumptions);
    in.reserve_search(lits);
  });
  return lits;
}
} // namespace

Result Solver::solve(const std::vector<int> &assumptions) {
  // The argument is evaluated before the engine's solve clears anything, so a refused assumption
  // or a failed reservation leaves the previous model or core readable.
  return internal->solve(prepare_search(*internal, assumptions), BudgetMode::none);
}
Result Solver::solve_limited(const std::vector<int> &assumptions) {
  // Budgets are looked at only between search rounds here, so a round may run past them; the hard
  // variant below also looks after each conflict and before each free decision.
  return internal->solve(prepare_search(*internal, assumptions), BudgetMode::at_restarts);
}
Result Solver::solve_hard_limited(const std::vector<int> &assumptions) {
  return internal->solve(prepare_search(*internal, assumptions), BudgetMode::at_conflicts);
}

namespace {
// The absolute limit `done + budget`, saturated at INT64_MAX.
int64_t budget_limit(uint64_t done, int64_t budget) {
  if (budget <= 1)
    return -1;
  // The engine compares limits with counters that run over the solver's whole life, hence the sum:
  // 100 conflicts done and a budget of 50 give 150. Comparing before adding avoids signed
  // overflow.
  return done >= uint64_t(INT64_MAX - budget) ? INT64_MAX : int64_t(done) + budget;
}
} // namespace

void Solver::set_conf_budget(int64_t budget) {
  internal->conflict_budget = budget_limit(internal->stats.conflicts, budget);
}
void Solver::set_prop_budget(int64_t budget) {
  internal->propagation_budget = budget_limit(internal->stats.propagations, budget);
}

std::pair<bool, std::vector<int>> Solver::propagate(const std::vector<int> &assumptions, bool remove_assumptions) {
  std::vector<Lit> assigned;
  const bool consistent = internal->propagate_only(prepare_search(*internal, assumptions), remove_assumptions, assigned);
  std::vector<int> out;
  out.reserve(assigned.size());
  for (Lit l : assigned)
    out.push_back(to_dimacs(l));
  return {consistent, out};
}

namespace {
bool found_model(const Internal &in) { return in.last_result == Result::sat || in.last_result == Result::partial; }
} // namespace

std::vector<int> Solver::model() const {
  std::vector<int> out;
  if (!found_model(*internal))
    return out;
  const auto &m = internal->model;
  const int vars = internal->num_vars();
  out.reserve(size_t(vars));
  // Lists every current variable, and whatever is not true comes out negative: with three
  // variables and a model holding true, unassigned, the answer is 1 -2 -3.
  for (int v = 0; v < vars; v++)
    out.push_back(size_t(v) < m.size() && m[size_t(v)] == TRUE_VALUE ? v + 1 : -(v + 1));
  return out;
}

bool Solver::is_full_model() const {
  const auto &m = internal->model;
  // A variable made after the model was saved has no entry in it, so the model no longer counts as
  // full.
  if (!found_model(*internal) || m.size() < size_t(internal->num_vars()))
    return false;
  for (Value v : m)
    if (v == UNASSIGNED)
      return false;
  return true;
}

std::vector<int> Solver::core() const {
  std::vector<int> out;
  if (internal->last_result != Result::unsat)
    return out;
  // The final conflict holds negated assumptions, so each is flipped back to the literal the
  // caller passed. It is empty when the clauses contradict each other without any assumption.
  for (Lit l : internal->final_conflict)
    out.push_back(to_dimacs(~l));
  return out;
}

std::optional<bool> Solver::value(int var) const {
  check_var(var);
  const size_t v = size_t(var - 1);
  Value x = UNASSIGNED;
  // With a model, as model() gives it: a variable it does not hold (made later) is unassigned,
  // also when the model holds no variable at all.
  if (found_model(*internal)) {
    if (v < internal->model.size())
      x = internal->model[v];
  } else if (v < size_t(internal->num_vars())) {
    x = internal->value(make_lit(Var(v), false));
  }
  if (x == UNASSIGNED)
    return std::nullopt;
  return x == TRUE_VALUE;
}

bool Solver::unsat_state() const { return !internal->ok; }

// Solving does not reset the flag, so later searches stop at once until it is cleared.
void Solver::interrupt() { internal->interrupt_flag.flag.store(true); }
void Solver::clear_interrupt() { internal->interrupt_flag.flag.store(false); }
bool Solver::interrupted() const { return internal->interrupt_flag.flag.load(); }
void Solver::set_terminate(std::function<bool()> callback) { internal->terminate = std::move(callback); }

bool Solver::get_polarity(int var) const {
  check_var(var);
  if (var > internal->num_vars())
    return false;
  const Var v = var - 1;
  // A forced phase wins over the saved one. It is stored as a sign: 0 for positive, 1 for
  // negative, -1 for none.
  if (internal->forced_phase[v] >= 0)
    return internal->forced_phase[v] == 0;
  return !internal->saved_negative[v];
}

void Solver::set_polarity(int var, bool positive) {
  const Var v = make_var(*internal, var);
  internal->forced_phase[v] = positive ? 0 : 1;
}

void Solver::unset_polarity(int var) {
  const Var v = make_var(*internal, var);
  internal->forced_phase[v] = -1;
}

void Solver::set_decision_var(int var, bool decision) {
  const Var v = make_var(*internal, var);
  internal->decision[v] = decision;
  if (decision)
    internal->insert_var_order(v);
  // The variable may lie before the cursor in the static list, so the scan starts over.
  internal->static_next = 0;
}

bool Solver::is_decision_var(int var) const {
  check_var(var);
  return var > internal->num_vars() || internal->decision[var - 1];
}

void Solver::set_static_heuristic(const std::vector<int> &literals) {
  Internal &in = *internal;
  std::vector<Lit> lits;
  all_or_nothing(in, [&] {
    lits = to_lits(in, literals);
    in.static_lits.reserve(lits.size()); // the copy below then allocates nothing
  });
  // Old positions are wiped through the old list, so this must run before the list is replaced.
  for (Lit l : in.static_lits)
    in.static_pos[l.var()] = -1;
  in.static_lits = lits;
  // The first mention of a variable wins: for 4 7 -4, variable 4 keeps position 0. Backtracking
  // uses these positions to move the cursor back.
  for (size_t i = 0; i < lits.size(); i++)
    if (in.static_pos[lits[i].var()] < 0)
      in.static_pos[lits[i].var()] = int(i);
  in.static_next = 0;
}

void Solver::enable_static_heuristic(bool enable) {
  internal->static_enabled = enable;
  internal->static_next = 0;
}

void Solver::set_incremental() { internal->incremental = true; }

uint64_t Solver::num_conflicts() const { return internal->stats.conflicts; }
Statistics Solver::statistics() const { return internal->stats; }
int Solver::decision_level() const { return internal->decision_level(); }

std::vector<int> Solver::get_trail(int level) const {
  if (level < 0)
    throw Error(Error::Kind::argument, "decision levels start at 0");
  const Internal &in = *internal;
  std::vector<int> out;
  if (level > in.decision_level())
    return out;
  // Entry k-1 of the limits is where level k starts. With limits 2 and 5 and a trail of 7, level 0
  // spans 0 to 2, level 1 spans 2 to 5 and level 2 spans 5 to 7, ends excluded.
  const size_t begin = level == 0 ? 0 : size_t(in.trail_lim[size_t(level - 1)]);
  const size_t end = level == in.decision_level() ? in.trail.size() : size_t(in.trail_lim[size_t(level)]);
  for (size_t i = begin; i < end; i++)
    out.push_back(to_dimacs(in.trail[i]));
  return out;
}

std::vector<std::vector<int>> Solver::learnt_clauses() const {
  const Internal &in = *internal;
  std::vector<std::vector<int>> out;
  for (const auto *list : {&in.learnts_core, &in.learnts}) {
    for (CRef cref : *list) {
      const Clause &c = in.arena[cref];
      std::vector<int> clause;
      clause.reserve(c.size);
      for (Lit l : c)
        clause.push_back(to_dimacs(l));
      out.push_back(std::move(clause));
    }
  }
  return out;
}

void Solver::trace_proof(const std::string &path) {
  // Clauses learnt earlier would be absent from the proof, and later steps may depend on them.
  if (internal->solved_once)
    throw Error(Error::Kind::state, "a proof can only be traced before the first solve-like call");
  internal->proof = std::make_shared<Proof>(path);
  internal->proof_root_units = 0;
}

const std::vector<OptionInfo> &Solver::options() { return option_table(); }

void Solver::set_option(const std::string &name, OptionValue value) {
  sat::set_option(*internal, name, value);
  // These two have working copies besides the option fields, and the search raises the decay as
  // conflicts add up. Setting the option restarts the copy from the new value, while reading it
  // back gives the configured value, not the current one.
  if (name == "seed")
    internal->random_seed = internal->opts.seed;
  else if (name == "var-decay")
    internal->var_decay = internal->opts.var_decay;
}

OptionValue Solver::get_option(const std::string &name) const { return sat::get_option(*internal, name); }

} // namespace kelvane::sat
