// The engine's contract, one behaviour per test, through the facade.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <set>
#include <thread>

#include "formulas.hpp"
#include "sat/solver.hpp"

using kelvane::sat::Error;
using kelvane::sat::OptionType;
using kelvane::sat::OptionValue;
using kelvane::sat::Result;
using kelvane::sat::Solver;
using kelvane::sat::to_optional;
namespace t = kelvane::sat::testing;

namespace {

// The first clause asks for at least one true variable and the other three forbid the pairs, so
// there are three models, one per variable.
const t::Clauses EXACTLY_ONE_OF_THREE = {{1, 2, 3}, {-1, -2}, {-1, -3}, {-2, -3}};

Solver exactly_one_of_three() {
  Solver s;
  s.add_clauses(EXACTLY_ONE_OF_THREE);
  return s;
}

// Used where a test must not depend on the order of literals.
std::set<int> as_set(const std::vector<int> &v) { return {v.begin(), v.end()}; }

// Needs thousands of conflicts: php with 9 holes.
t::Clauses hard_formula() { return t::pigeonhole(9); }

} // namespace

TEST(Contract, NewSolverNumbersVariablesFromOne) {
  Solver s;
  EXPECT_EQ(s.max_var(), 0);
  EXPECT_EQ(s.new_var(), 1);
  EXPECT_EQ(s.new_var(), 2);
  EXPECT_EQ(s.max_var(), 2);
  EXPECT_EQ(s.value(1), std::nullopt);
  EXPECT_EQ(s.num_clauses(), 0u);
  EXPECT_FALSE(s.unsat_state());
}

TEST(Contract, DocumentedFirstModelAndClauseCount) {
  Solver s = exactly_one_of_three();
  EXPECT_EQ(s.max_var(), 3);
  EXPECT_EQ(s.num_clauses(), 4u);
  ASSERT_EQ(s.solve(), Result::sat);
  // The clauses also allow {1, -2, -3} and {-1, -2, 3}, so this line pins the solver's default
  // decisions as well as its correctness. A change of decision order or default phase can break
  // it.
  EXPECT_EQ(s.model(), (std::vector<int>{-1, 2, -3}));
  EXPECT_TRUE(s.is_full_model());
  EXPECT_EQ(s.value(1), false);
  EXPECT_EQ(s.value(2), true);
  EXPECT_EQ(s.value(3), false);
}

TEST(Contract, DocumentedAssumptionSequenceAndCore) {
  Solver s = exactly_one_of_three();
  EXPECT_EQ(s.solve({-1}), Result::sat);
  EXPECT_TRUE(t::satisfies(EXACTLY_ONE_OF_THREE, s.model()));
  EXPECT_EQ(as_set(s.model()).count(-1), 1u);
  // The clause {-1, -3} rules out this pair, and neither literal fails alone, so the core must
  // hold both.
  EXPECT_EQ(s.solve({1, 3}), Result::unsat);
  EXPECT_EQ(as_set(s.core()), (std::set<int>{1, 3}));
  EXPECT_EQ(s.solve({1, 2, 3}), Result::unsat);
  // Assumption 3 is left out because 1 and 2 already clash. The vector comparison fixes the order
  // too, with 2 before 1.
  EXPECT_EQ(s.core(), (std::vector<int>{2, 1}));
  EXPECT_TRUE(s.model().empty());
  // Failing under assumptions says nothing about the clauses alone, so the solver stays usable and
  // the next plain solve finds a model.
  EXPECT_FALSE(s.unsat_state());
  ASSERT_EQ(s.solve(), Result::sat);
  const auto model = s.model();
  EXPECT_TRUE(t::satisfies(EXACTLY_ONE_OF_THREE, model));
  for (int lit : model)
    EXPECT_EQ(s.value(std::abs(lit)), lit > 0);
  EXPECT_TRUE(s.core().empty());
}

TEST(Contract, ResultsMapToTheOracleValues) {
  EXPECT_EQ(to_optional(Result::sat), true);
  EXPECT_EQ(to_optional(Result::unsat), false);
  // A partial assignment and an interrupted search both count as no answer.
  EXPECT_EQ(to_optional(Result::partial), std::nullopt);
  EXPECT_EQ(to_optional(Result::unknown), std::nullopt);
}

TEST(Contract, UnsatisfiableClausesGiveUnsatStateAndEmptyCore) {
  Solver s;
  s.add_clauses(t::pigeonhole(4));
  // Adding these clauses meets no conflict; it takes a solve to find that they are unsatisfiable.
  EXPECT_FALSE(s.unsat_state());
  EXPECT_EQ(s.solve({1}), Result::unsat);
  // The clauses fail without the assumption, so an empty core and {1} are both right, and the loop
  // accepts either.
  for (int l : s.core())
    EXPECT_EQ(l, 1);
  EXPECT_EQ(s.solve(), Result::unsat);
  EXPECT_TRUE(s.core().empty());
  EXPECT_TRUE(s.unsat_state());
  // Once the clauses themselves are refuted, an assumption is no longer blamed and the core stays
  // empty.
  EXPECT_EQ(s.solve({1}), Result::unsat);
  EXPECT_TRUE(s.core().empty());
  s.add_clause({1, 2}); // ignored, stays unsatisfiable
  EXPECT_EQ(s.solve(), Result::unsat);
}

TEST(Contract, ConflictingUnitsAtAddTime) {
  Solver s;
  s.add_clause({1});
  s.add_clause({-1});
  // Two opposite units clash while being added, so the state is set before a solve.
  EXPECT_TRUE(s.unsat_state());
  EXPECT_EQ(s.propagate({}), (std::pair<bool, std::vector<int>>{false, {}}));
  EXPECT_EQ(s.solve(), Result::unsat);
}

TEST(Contract, EmptyClauseMakesUnsat) {
  Solver s;
  s.add_clause({});
  EXPECT_EQ(s.solve(), Result::unsat);
  EXPECT_TRUE(s.unsat_state());
}

TEST(Contract, PropagateWithoutSearch) {
  Solver s = exactly_one_of_three();
  // Assuming 1 forces -2 and -3 through the binary clauses; the assumption is not listed by
  // default.
  auto [ok, lits] = s.propagate({1});
  EXPECT_TRUE(ok);
  EXPECT_EQ(as_set(lits), (std::set<int>{-2, -3}));
  // With false as the second argument the assumption is listed along with what it implies.
  auto [ok2, lits2] = s.propagate({1}, false);
  EXPECT_TRUE(ok2);
  EXPECT_EQ(as_set(lits2), (std::set<int>{1, -2, -3}));
  // Assuming 1 forces -2, which contradicts the second assumption; on a conflict the list comes
  // back empty.
  auto [ok3, lits3] = s.propagate({1, 2});
  EXPECT_FALSE(ok3);
  EXPECT_TRUE(lits3.empty());
  EXPECT_EQ(s.decision_level(), 0);
  EXPECT_EQ(s.value(2), std::nullopt); // nothing stays assigned
}

TEST(Contract, PropagateReportsRootUnits) {
  Solver s;
  // The unit 1 forces 2 through {-1, 2}. {2, 3} is then satisfied, and {-2, 4, 5} still has two
  // open literals, so propagation stops there.
  s.add_clauses({{1}, {-1, 2}, {2, 3}, {-2, 4, 5}});
  auto [ok, lits] = s.propagate({});
  EXPECT_TRUE(ok);
  EXPECT_EQ(as_set(lits), (std::set<int>{1, 2}));
  EXPECT_EQ(s.get_trail(0), (std::vector<int>{1, 2}));
  // A level above the current one gives an empty trail, while a negative level is an error.
  EXPECT_TRUE(s.get_trail(1).empty());
  EXPECT_THROW(s.get_trail(-1), Error);
}

TEST(Contract, PropagateLeavesOutAssumptionsEvenWhenImplied) {
  Solver s;
  s.add_clauses({{1, 2}, {-1, 3}, {-3, 4, 5}});
  auto [ok, lits] = s.propagate({1});
  EXPECT_TRUE(ok);
  // 1 forces 3, and {-3, 4, 5} is left with two open literals, so 3 is the whole result.
  EXPECT_EQ(lits, (std::vector<int>{3}));
}

TEST(Contract, NonDecisionVariablesLeftUnassignedGivePartial) {
  Solver s = exactly_one_of_three();
  s.add_clause({4, 5});
  s.set_decision_var(4, false);
  s.set_decision_var(5); // no second argument: never decided
  EXPECT_FALSE(s.is_decision_var(4));
  // The search may decide neither 4 nor 5 and no clause forces them, so {4, 5} stays open and the
  // result is partial, not sat.
  EXPECT_EQ(s.solve(), Result::partial);
  // The negative entries for 4 and 5 are filler and do not satisfy {4, 5}; value() or
  // is_full_model() tells an unassigned variable from a false one.
  EXPECT_EQ(s.model(), (std::vector<int>{-1, 2, -3, -4, -5})); // unassigned: negative
  EXPECT_FALSE(s.is_full_model());
  EXPECT_EQ(s.value(4), std::nullopt);
  // One decidable variable is enough here: 4 true satisfies the clause, and 4 false forces 5.
  s.set_decision_var(4, true);
  EXPECT_EQ(s.solve(), Result::sat);
  EXPECT_TRUE(s.is_full_model());
  EXPECT_EQ(s.model().size(), 5u);
  s.new_var(); // made after the call: unassigned in its model
  EXPECT_EQ(s.model().size(), 6u);
  EXPECT_EQ(s.model().back(), -6);
  EXPECT_FALSE(s.is_full_model());
}

TEST(Contract, ModelWithoutVariablesIsFull) {
  Solver s;
  ASSERT_EQ(s.solve(), Result::sat);
  EXPECT_TRUE(s.model().empty());
  EXPECT_TRUE(s.is_full_model());
  s.new_var(); // made after the call: unassigned in its model
  EXPECT_EQ(s.model(), (std::vector<int>{-1}));
  EXPECT_FALSE(s.is_full_model());
  // The clause holds under both values of 1, so it does not restrict the assumption in the next
  // solve.
  s.add_clause({1, -1});
  ASSERT_EQ(s.solve({-1}), Result::sat);
  EXPECT_TRUE(s.is_full_model());
  // Contradictory assumptions leave no model, and without a model is_full_model() is false.
  EXPECT_EQ(s.solve({1, -1}), Result::unsat);
  EXPECT_FALSE(s.is_full_model());
}

TEST(Contract, ValueFollowsTheModelEvenAnEmptyOne) {
  Solver s;
  ASSERT_EQ(s.solve(), Result::sat);
  s.add_clause({1}); // a root unit after the call: not in its model
  EXPECT_EQ(s.model(), (std::vector<int>{-1}));
  // The last solve left an empty model, and value() answers from that model although 1 is now a
  // root unit.
  EXPECT_EQ(s.value(1), std::nullopt);
  ASSERT_EQ(s.solve(), Result::sat);
  EXPECT_EQ(s.model(), (std::vector<int>{1}));
  EXPECT_EQ(s.value(1), std::optional<bool>(true));
  s.add_clause({2});
  EXPECT_EQ(s.value(2), std::nullopt);
  // Assuming -1 against the unit 1 removes the model, so value() falls back to the root
  // assignment, where the unit 2 is true.
  ASSERT_EQ(s.solve({-1}), Result::unsat); // no model: the root assignment
  EXPECT_EQ(s.value(2), std::optional<bool>(true));
}

TEST(Contract, NonDecisionVariablesAssignedByPropagationGiveSat) {
  Solver s;
  s.add_clauses({{-1, 2}, {1}});
  s.set_decision_var(2, false);
  // The unit 1 forces 2 through {-1, 2}, so a variable that is never decided still gets a value
  // and the model is complete.
  EXPECT_EQ(s.solve(), Result::sat);
  EXPECT_EQ(s.model(), (std::vector<int>{1, 2}));
}

TEST(Contract, ConflictBudgetCountsFromWhenItWasSet) {
  Solver s;
  s.add_clauses(hard_formula());
  s.set_conf_budget(100);
  EXPECT_EQ(s.solve_limited(), Result::unknown);
  const uint64_t after_first = s.num_conflicts();
  // solve_limited may run past the budget, so the test gives a range rather than an exact count.
  EXPECT_GE(after_first, 100u);
  EXPECT_LT(after_first, 100u + 2000u); // stops at a restart soon after
  // The budget is counted from set_conf_budget, not from the start of a call; the first call used
  // it up, so this one ends without a new conflict.
  EXPECT_EQ(s.solve_limited(), Result::unknown);
  EXPECT_EQ(s.num_conflicts(), after_first); // nothing left of the budget
  EXPECT_FALSE(s.unsat_state());
}

TEST(Contract, HardLimitStopsAtTheConflict) {
  Solver s;
  s.add_clauses(hard_formula());
  s.set_conf_budget(50);
  EXPECT_EQ(s.solve_hard_limited(), Result::unknown);
  EXPECT_EQ(s.num_conflicts(), 50u);
  s.set_conf_budget(7);
  EXPECT_EQ(s.solve_hard_limited(), Result::unknown);
  // The second budget starts at the current count: 50 + 7 = 57.
  EXPECT_EQ(s.num_conflicts(), 57u);
}

TEST(Contract, PropagationBudget) {
  Solver s;
  s.add_clauses(hard_formula());
  s.set_prop_budget(5000);
  EXPECT_EQ(s.solve_hard_limited(), Result::unknown);
  // Just the lower bound is checked, as propagations may pass the budget before the search stops.
  EXPECT_GE(s.statistics().propagations, 5000u);
}

TEST(Contract, SolveRemovesBudgetsAndSmallBudgetsRemoveThem) {
  {
    Solver s;
    s.add_clauses(t::pigeonhole(6));
    s.set_conf_budget(10);
    EXPECT_EQ(s.solve(), Result::unsat); // no limit
  }
  // Both 0 and 1 mean no limit here: they replace the budget of 10, and the proof runs to its end.
  for (int64_t budget : {0, 1}) {
    Solver s;
    s.add_clauses(t::pigeonhole(6));
    s.set_conf_budget(10);
    s.set_conf_budget(budget);
    s.set_prop_budget(budget);
    EXPECT_EQ(s.solve_hard_limited(), Result::unsat) << budget;
  }
  {
    Solver s;
    s.add_clauses(t::pigeonhole(6));
    s.set_conf_budget(10);
    EXPECT_EQ(s.solve({1, 2}), Result::unsat); // pigeon 1 in two holes: fails at once
    EXPECT_EQ(s.solve_limited(), Result::unsat); // the solve removed the budget
  }
}

TEST(Contract, InterruptFromAnotherThreadStaysUntilCleared) {
  Solver s;
  s.add_clauses(t::pigeonhole(11)); // far beyond a test's time
  // The thread holds a reference to s, so it must be joined before s goes out of scope.
  std::thread timer([&s] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    s.interrupt();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(s.solve(), Result::unknown);
  timer.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(s.interrupted());
  const uint64_t conflicts = s.num_conflicts();
  EXPECT_EQ(s.solve(), Result::unknown); // still interrupted
  // An unchanged count shows that the second call gave up without searching.
  EXPECT_EQ(s.num_conflicts(), conflicts);
  s.clear_interrupt();
  Solver small = exactly_one_of_three();
  // An interrupt set before the solve counts as much as one that arrives during it.
  small.interrupt();
  EXPECT_EQ(small.solve(), Result::unknown);
  small.clear_interrupt();
  EXPECT_EQ(small.solve(), Result::sat);
}

TEST(Contract, TerminateCallbackStopsAndItsExceptionPropagates) {
  Solver s;
  s.add_clauses(hard_formula());
  int calls = 0;
  // The callback returns true on its third call, and the exact count below shows that it is not
  // called again after that.
  s.set_terminate([&calls] { return ++calls >= 3; });
  EXPECT_EQ(s.solve(), Result::unknown);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(s.decision_level(), 0);

  s.set_terminate([] () -> bool { throw std::runtime_error("signal"); });
  EXPECT_THROW(s.solve(), std::runtime_error);
  // An exception from the callback must also undo the decisions, or the next solve would start in
  // the middle of a search.
  EXPECT_EQ(s.decision_level(), 0);
  s.set_terminate(nullptr);
  s.set_conf_budget(20);
  EXPECT_EQ(s.solve_hard_limited(), Result::unknown); // still usable
}

TEST(Contract, Polarity) {
  Solver s = exactly_one_of_three();
  EXPECT_FALSE(s.get_polarity(1)); // new variables prefer false
  s.set_polarity(3, true);
  EXPECT_TRUE(s.get_polarity(3));
  // 1 and 2 prefer false and 3 prefers true. If 3 is decided it becomes true, and if 1 and 2 go
  // first the clause {1, 2, 3} forces it, so the order does not matter.
  ASSERT_EQ(s.solve(), Result::sat);
  EXPECT_EQ(s.value(3), true);
  s.unset_polarity(3);
  EXPECT_TRUE(s.get_polarity(3)); // back to the saved phase, true since the last search
  s.set_polarity(3, false);
  EXPECT_FALSE(s.get_polarity(3));
}

TEST(Contract, StaticHeuristicTakesPrecedence) {
  Solver s = exactly_one_of_three();
  s.set_polarity(1, false);
  // The entry is a literal, so it gives the value as well as the variable: 1 is tried true against
  // its set polarity, and the binary clauses then make 2 and 3 false.
  s.set_static_heuristic({1});
  ASSERT_EQ(s.solve(), Result::sat);
  EXPECT_EQ(s.model(), (std::vector<int>{1, -2, -3}));
  // With the static order off, the polarities rule again: 1 was set to false and 2 is now set to
  // true.
  s.enable_static_heuristic(false);
  s.set_polarity(2, true);
  ASSERT_EQ(s.solve(), Result::sat);
  EXPECT_EQ(s.value(1), false);
  EXPECT_EQ(s.value(2), true);
  s.enable_static_heuristic(true);
  // -2 is taken first in spite of the true polarity of 2; then 3 is made true, which forces 1 to
  // false.
  s.set_static_heuristic({-2, 3});
  ASSERT_EQ(s.solve(), Result::sat);
  EXPECT_EQ(s.model(), (std::vector<int>{-1, -2, 3}));
}

TEST(Contract, LearntClausesAreImpliedAndCounted) {
  Solver s;
  const auto clauses = t::pigeonhole(6);
  s.add_clauses(clauses);
  s.set_conf_budget(200);
  EXPECT_EQ(s.solve_hard_limited(), Result::unknown);
  const auto learnts = s.learnt_clauses();
  EXPECT_EQ(learnts.size(), s.num_learnts());
  EXPECT_FALSE(learnts.empty());
  for (const auto &clause : learnts) {
    // The list holds clauses of two or more literals, so a learnt unit must not show up in it.
    EXPECT_GE(clause.size(), 2u);
    std::vector<int> negated;
    for (int l : clause)
      negated.push_back(-l);
    Solver check;
    check.add_clauses(clauses);
    EXPECT_EQ(check.solve(negated), Result::unsat); // implied by the clauses
  }
}

TEST(Contract, CloneIsIndependent) {
  Solver s = exactly_one_of_three();
  s.set_polarity(3, true);
  Solver c = s.clone();
  EXPECT_EQ(c.max_var(), 3);
  EXPECT_EQ(c.num_clauses(), 4u);
  EXPECT_TRUE(c.get_polarity(3));
  // The new unit goes into the clone alone; below, s still makes 3 true and still counts four
  // clauses.
  c.add_clause({-3});
  ASSERT_EQ(c.solve(), Result::sat);
  EXPECT_EQ(c.value(3), false);
  ASSERT_EQ(s.solve(), Result::sat);
  EXPECT_EQ(s.value(3), true);
  EXPECT_EQ(s.num_clauses(), 4u);

  Solver hard;
  hard.add_clauses(t::pigeonhole(6));
  hard.set_conf_budget(100);
  hard.solve_hard_limited();
  // Cloned after a stopped search, so that the copy has learnt clauses and a conflict count to
  // carry over.
  Solver copy = hard.clone();
  EXPECT_EQ(copy.num_conflicts(), hard.num_conflicts());
  EXPECT_EQ(copy.learnt_clauses(), hard.learnt_clauses());
  EXPECT_EQ(copy.solve(), Result::unsat);
  EXPECT_EQ(hard.solve(), Result::unsat);

  Solver interrupted = exactly_one_of_three();
  interrupted.interrupt();
  // The interrupt flag is copied with its value but not shared: clearing it in the clone leaves
  // the original interrupted.
  Solver free = interrupted.clone();
  EXPECT_TRUE(free.interrupted());
  free.clear_interrupt();
  EXPECT_TRUE(interrupted.interrupted());
  EXPECT_EQ(free.solve(), Result::sat);
  EXPECT_EQ(interrupted.solve(), Result::unknown);
}

TEST(Contract, AddClauseFromABuffer) {
  Solver s;
  const int clause[] = {-1, 2};
  s.add_clause(clause, 2);
  const int unit[] = {1};
  s.add_clause(unit, 1);
  const int bad[] = {3, 0};
  // The 0 is refused before the literal 3 can create its variable, so max_var stays 2.
  EXPECT_THROW(s.add_clause(bad, 2), Error);
  EXPECT_EQ(s.max_var(), 2);
  ASSERT_EQ(s.solve(), Result::sat);
  EXPECT_EQ(s.model(), (std::vector<int>{1, 2}));
}

TEST(Contract, IncrementalModeSolvesUnderAssumptions) {
  Solver s;
  s.set_incremental();
  // The fixed seed matters, because the test expects this particular formula to be unsatisfiable.
  std::mt19937 rng(7);
  auto clauses = t::random_ksat(rng, 60, 330, 3); // ratio 5.5: unsatisfiable
  // Each clause gets a selector, so that assumptions switch clauses on.
  std::vector<int> selectors;
  for (size_t i = 0; i < clauses.size(); i++) {
    // Selectors follow the 60 formula variables, so 330 clauses use 61 to 390. Adding -sel lets a
    // clause be satisfied by a false selector, while assuming sel puts the clause in force.
    const int sel = 61 + int(i);
    clauses[i].push_back(-sel);
    selectors.push_back(sel);
  }
  s.add_clauses(clauses);
  EXPECT_EQ(s.solve(selectors), Result::unsat);
  const auto core = s.core();
  EXPECT_FALSE(core.empty());
  for (int l : core)
    EXPECT_TRUE(std::find(selectors.begin(), selectors.end(), l) != selectors.end());
  Solver check;
  check.add_clauses(clauses);
  // A fresh solver confirms the core: the clauses whose selectors it names must be unsatisfiable
  // together, with the others left switched off.
  EXPECT_EQ(check.solve(core), Result::unsat);
}

TEST(Contract, ContractBreachesThrowAndChangeNothing) {
  Solver s = exactly_one_of_three();
  // Failures are recorded without ending the test, so the remaining cases still run.
  auto expect_kind = [](auto call, Error::Kind kind) {
    try {
      call();
      ADD_FAILURE() << "no exception";
    } catch (const Error &e) {
      EXPECT_EQ(e.kind(), kind) << e.what();
    }
  };
  expect_kind([&] { s.add_clause({1, 0}); }, Error::Kind::argument);
  // {4} is valid by itself, but the bad second clause must reject the whole batch; max_var staying
  // 3 below shows that 4 was not created.
  expect_kind([&] { s.add_clauses({{4}, {5, 0}}); }, Error::Kind::argument);
  expect_kind([&] { s.solve({0}); }, Error::Kind::argument);
  expect_kind([&] { s.value(0); }, Error::Kind::argument);
  expect_kind([&] { s.set_polarity(-2, true); }, Error::Kind::argument);
  expect_kind([&] { s.set_option("no-such", int64_t(1)); }, Error::Kind::unknown_option);
  expect_kind([&] { s.get_option("no-such"); }, Error::Kind::unknown_option);
  // The lower bound of this option is 2, so 1 is just outside; the next case does the same with
  // 0.0 against 0.001.
  expect_kind([&] { s.set_option("rinc", int64_t(1)); }, Error::Kind::argument);
  expect_kind([&] { s.set_option("gc-frac", 0.0); }, Error::Kind::argument);
  // A value of the wrong type is refused, not converted: a real for a boolean here, a real for an
  // integer on the next line.
  expect_kind([&] { s.set_option("rnd-init", 0.5); }, Error::Kind::argument);
  expect_kind([&] { s.set_option("rinc", 2.5); }, Error::Kind::argument);
  EXPECT_EQ(s.max_var(), 3); // nothing was added, no variable made
  EXPECT_EQ(s.num_clauses(), 4u);
  EXPECT_EQ(std::get<int64_t>(s.get_option("rinc")), 2);
  s.solve();
  // The path can be opened, so the error comes from the solver having clauses and a finished solve
  // behind it.
  expect_kind([&] { s.trace_proof("/dev/null"); }, Error::Kind::state);
  // A new solver passes the state check, which leaves the missing directory as the cause.
  Solver fresh;
  expect_kind([&] { fresh.trace_proof("/nonexistent-dir/proof.drup"); }, Error::Kind::io);
}

TEST(Contract, DocumentedOptions) {
  struct Row {
    const char *name;
    OptionType type;
    OptionValue def;
    double lowest, highest;
  };
  const Row rows[] = {
      {"gc-frac", OptionType::real, 0.2, 0.001, 3.4e+38},
      {"rinc", OptionType::integer, int64_t(2), 2, 2147483647},
      {"rnd-init", OptionType::boolean, false, 0, 1},
  };
  for (const Row &row : rows) {
    bool found = false;
    for (const auto &info : Solver::options()) {
      if (std::string(info.name) != row.name)
        continue;
      found = true;
      EXPECT_EQ(info.type, row.type) << row.name;
      EXPECT_EQ(info.default_value, row.def) << row.name;
      if (row.type != OptionType::boolean) {
        EXPECT_EQ(info.lowest, row.lowest) << row.name;
        EXPECT_EQ(info.highest, row.highest) << row.name;
      }
    }
    // Without this check a row whose name is missing from options() would pass unnoticed.
    EXPECT_TRUE(found) << row.name;
  }
  Solver s;
  s.set_option("seed", 1.0);
  EXPECT_EQ(s.get_option("seed"), OptionValue(1.0));
}

// Every row: the default reads back, both bounds are accepted, and each
// setting still solves correctly.
TEST(Contract, EveryOptionRoundTrips) {
  std::set<std::string> names;
  for (const auto &info : Solver::options()) {
    // insert() reports false in second when the name is already in the set.
    EXPECT_TRUE(names.insert(info.name).second) << "duplicate " << info.name;
    EXPECT_NE(std::string(info.help), "");
    Solver s;
    EXPECT_EQ(s.get_option(info.name), info.default_value) << info.name;
    std::vector<OptionValue> values;
    switch (info.type) {
    case OptionType::boolean:
      values = {true, false};
      break;
    case OptionType::integer:
      EXPECT_TRUE(std::holds_alternative<int64_t>(info.default_value));
      // The upper value is lowest + 1000 unless highest is smaller, so rinc is tried with 2 and
      // 1002, not with its highest value.
      values = {int64_t(info.lowest), int64_t(std::min(info.highest, info.lowest + 1000))};
      break;
    case OptionType::real:
      EXPECT_TRUE(std::holds_alternative<double>(info.default_value));
      // The same cap for reals: gc-frac is tried with 0.001 and 0.501.
      values = {info.lowest, std::min(info.highest, info.lowest + 0.5)};
      break;
    }
    for (const OptionValue &v : values) {
      // Each value gets new solvers, so one setting cannot affect the next.
      Solver u;
      u.set_option(info.name, v);
      EXPECT_EQ(u.get_option(info.name), v) << info.name;
      u.add_clauses(t::pigeonhole(5));
      EXPECT_EQ(u.solve(), Result::unsat) << info.name;
      Solver w;
      w.set_option(info.name, v);
      std::mt19937 rng(3);
      const auto clauses = t::random_ksat(rng, 40, 150, 3);
      w.add_clauses(clauses);
      // The result may be sat or unsat here; the check is that a reported model satisfies the
      // clauses.
      if (w.solve() == Result::sat)
        EXPECT_TRUE(t::satisfies(clauses, w.model())) << info.name;
    }
  }
}
