// Differential test against CaDiCaL on thousands of small generated formulas,
// one-shot and incremental with assumptions: the answers agree, every model
// satisfies every clause, every core is a subset of the assumptions and is
// unsatisfiable with the clauses.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "formulas.hpp"
#include "sat/solver.hpp"

#ifdef KELVANE_HAVE_CADICAL
#include <cadical.hpp>
#endif

using kelvane::sat::Result;
using kelvane::sat::Solver;
namespace t = kelvane::sat::testing;

#ifdef KELVANE_HAVE_CADICAL

namespace {

// CaDiCaL takes a clause as its literals followed by a 0. An empty clause is therefore sent as a
// lone 0, which makes the whole formula unsatisfiable.
void add_to(CaDiCaL::Solver &c, const t::Clauses &clauses) {
  for (const auto &clause : clauses) {
    for (int l : clause)
      c.add(l);
    c.add(0);
  }
}

// 10 satisfiable, 20 unsatisfiable.
int reference(const t::Clauses &clauses, const std::vector<int> &assumptions) {
  // A new solver for each query keeps clauses and assumptions of one question out of the next, so
  // the reference never depends on incremental state.
  CaDiCaL::Solver c;
  c.set("quiet", 1);
  add_to(c, clauses);
  for (int a : assumptions)
    c.assume(a);
  return c.solve();
}

// Reads the model or core from s, so s must still hold the result of the call that gave 'got'. The
// ASSERT macros leave only this function, which is why callers test HasFatalFailure() afterwards.
void expect_agrees(Solver &s, const t::Clauses &clauses, const std::vector<int> &assumptions, int expected,
                   Result got, const std::string &where) {
  // Rules out unknown first, since the next line would otherwise count it as 20.
  ASSERT_TRUE(got == Result::sat || got == Result::unsat) << where;
  ASSERT_EQ(got == Result::sat ? 10 : 20, expected) << where;
  if (got == Result::sat) {
    const auto model = s.model();
    EXPECT_TRUE(s.is_full_model()) << where;
    EXPECT_EQ(int(model.size()), s.max_var()) << where;
    ASSERT_TRUE(t::satisfies(clauses, model)) << where;
    // The model is a list of signed literals, so an assumption holds exactly when it is in the
    // set: -3 is found only if variable 3 is false.
    const std::set<int> truth(model.begin(), model.end());
    for (int a : assumptions)
      ASSERT_TRUE(truth.count(a)) << where << " assumption " << a;
  } else {
    const auto core = s.core();
    const std::set<int> assumed(assumptions.begin(), assumptions.end());
    for (int l : core)
      ASSERT_TRUE(assumed.count(l)) << where << " core literal " << l;
    // Once the clauses alone are contradictory no assumption is to blame, so the core must be
    // empty. Otherwise the core literals alone, without the other assumptions, must still make the
    // reference answer 20.
    if (s.unsat_state())
      EXPECT_TRUE(core.empty()) << where;
    else
      ASSERT_EQ(reference(clauses, core), 20) << where << " core is satisfiable";
  }
}

std::vector<int> random_assumptions(std::mt19937 &rng, int vars, int count) {
  std::uniform_int_distribution<int> var(1, vars);
  std::bernoulli_distribution sign(0.5);
  std::vector<int> out;
  for (int i = 0; i < count; i++) {
    // Drawing the variable and the sign in separate statements fixes the order in which rng is
    // used, so a seed reproduces its assumptions.
    const int v = var(rng);
    out.push_back(sign(rng) ? v : -v); // repeats and opposites on purpose
  }
  return out;
}

} // namespace

TEST(Differential, RandomThreeSatNearThreshold) {
  for (unsigned seed = 0; seed < 1500; seed++) {
    std::mt19937 rng(seed);
    const int vars = 10 + int(seed % 50);
    // The factors 4.0, 4.5 and 5.0, times 0.95, give about 3.8, 4.3 and 4.75 clauses per variable,
    // on both sides of the threshold. Seed 1 has 11 variables and int(11 * 4.5 * 0.95) = 47
    // clauses.
    const int clauses = int(vars * (4.0 + 0.5 * double(seed % 3)) * 0.95);
    const auto formula = t::random_ksat(rng, vars, clauses, 3);
    Solver s;
    s.add_clauses(formula);
    expect_agrees(s, formula, {}, reference(formula, {}), s.solve(), "seed " + std::to_string(seed));
    if (HasFatalFailure())
      return;
  }
}

TEST(Differential, MixedLengthsWithUnitsDuplicatesAndTautologies) {
  for (unsigned seed = 0; seed < 1500; seed++) {
    std::mt19937 rng(10000 + seed);
    const int vars = 5 + int(seed % 30);
    const auto formula = t::random_mixed(rng, vars, int(vars * 3), 5);
    Solver s;
    // Odd seeds switch to incremental mode before any clause arrives, so both modes meet this kind
    // of formula.
    if (seed % 2)
      s.set_incremental();
    s.add_clauses(formula);
    expect_agrees(s, formula, {}, reference(formula, {}), s.solve(), "seed " + std::to_string(seed));
    if (HasFatalFailure())
      return;
  }
}

// Clauses arrive in batches; each batch is followed by several solves under
// random assumptions on the same solver.
TEST(Differential, IncrementalSequencesWithAssumptions) {
  for (unsigned seed = 0; seed < 400; seed++) {
    std::mt19937 rng(20000 + seed);
    const int vars = 20 + int(seed % 40);
    Solver s;
    if (seed % 3 == 0)
      s.set_incremental();
    t::Clauses formula;
    // Stops early once the clauses are contradictory, as further batches could not change the
    // answer. With 20 variables a batch has 18 clauses, so five reach 90, or 4.5 per variable.
    for (int batch = 0; batch < 5 && !s.unsat_state(); batch++) {
      const auto more = t::random_ksat(rng, vars, int(vars * 0.9), 3);
      s.add_clauses(more);
      // The reference starts from nothing each time, so it needs all the clauses so far, not just
      // the latest batch.
      formula.insert(formula.end(), more.begin(), more.end());
      for (int round = 0; round < 4; round++) {
        const auto assumptions = random_assumptions(rng, vars, 1 + int(rng() % 8));
        const Result got = s.solve(assumptions);
        expect_agrees(s, formula, assumptions, reference(formula, assumptions), got,
                      "seed " + std::to_string(seed) + " batch " + std::to_string(batch));
        if (HasFatalFailure())
          return;
      }
    }
  }
}

TEST(Differential, StructuredFormulas) {
  // More pigeons than holes is unsatisfiable by construction, so these need no reference answer.
  for (int holes = 2; holes <= 7; holes++) {
    const auto formula = t::pigeonhole(holes);
    Solver s;
    s.add_clauses(formula);
    EXPECT_EQ(s.solve(), Result::unsat) << holes;
  }
  for (int n = 3; n <= 40; n++) {
    for (bool parity : {false, true}) {
      int max_var = 0;
      auto formula = t::parity_chain(n, parity, max_var);
      Solver s;
      s.add_clauses(formula);
      ASSERT_EQ(s.solve(), Result::sat);
      EXPECT_TRUE(t::satisfies(formula, s.model()));
      // Forcing every input to false fixes the parity to 0.
      std::vector<int> assumptions;
      for (int v = 1; v <= n; v++)
        assumptions.push_back(-v);
      const int expected = reference(formula, assumptions);
      expect_agrees(s, formula, assumptions, expected, s.solve(assumptions), "parity " + std::to_string(n));
      // Checks the reference against arithmetic as well: the XOR of n zeros is 0, so demanding
      // parity 1 must fail and parity 0 must succeed.
      EXPECT_EQ(expected, parity ? 20 : 10);
    }
  }
}

// Options that change the search still give correct answers.
TEST(Differential, UnderOtherSettings) {
  const std::vector<std::pair<const char *, kelvane::sat::OptionValue>> settings = {
      {"luby", true},        {"chanseok", true},        {"ccmin-mode", int64_t(0)},
      {"ccmin-mode", int64_t(1)}, {"phase-saving", int64_t(0)}, {"rnd-freq", 0.3},
      {"rnd-init", true},    {"firstReduceDB", int64_t(50)}, {"gc-frac", 0.001},
  };
  for (const auto &[name, value] : settings) {
    for (unsigned seed = 0; seed < 150; seed++) {
      std::mt19937 rng(30000 + seed);
      const int vars = 30 + int(seed % 40);
      const auto formula = t::random_ksat(rng, vars, int(vars * 4.26), 3);
      Solver s;
      s.set_option(name, value);
      s.add_clauses(formula);
      // The count cycles through 0, 1 and 2, so each setting is also tried with no assumptions at
      // all.
      const auto assumptions = random_assumptions(rng, vars, int(seed % 3));
      expect_agrees(s, formula, assumptions, reference(formula, assumptions), s.solve(assumptions),
                    std::string(name) + " seed " + std::to_string(seed));
      if (HasFatalFailure())
        return;
    }
  }
}

#else
// Without the library the suite still reports one skipped test instead of silently having none.
TEST(Differential, NeedsCadical) { GTEST_SKIP() << "libcadical-dev is not installed"; }
#endif
