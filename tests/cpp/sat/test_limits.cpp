// The engine at the edges of its published domains and of its resources: every option
// value is safe, budgets saturate, and a call that fails leaves no result behind. These
// tests earn their keep under the sanitizer build of scripts/test.sh.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "formulas.hpp"
#include "sat/heap.hpp"
#include "sat/solver.hpp"

using kelvane::sat::Error;
using kelvane::sat::OptionType;
using kelvane::sat::OptionValue;
using kelvane::sat::Result;
using kelvane::sat::Solver;
namespace t = kelvane::sat::testing;

namespace {

// Satisfiable pairs: at least one of 2i-1, 2i.
t::Clauses pairs(int count) {
  t::Clauses clauses;
  for (int i = 0; i < count; i++)
    clauses.push_back({2 * i + 1, 2 * i + 2});
  return clauses;
}

void expect_answers(Solver &s) {
  const t::Clauses sat = pairs(30);
  s.add_clauses(sat);
  ASSERT_EQ(s.solve(), Result::sat);
  EXPECT_TRUE(t::satisfies(sat, s.model()));
  s.add_clauses(t::pigeonhole(5));
  EXPECT_EQ(s.solve(), Result::unsat);
}

} // namespace

TEST(Limits, EveryBoundOfEveryOption) {
  for (const auto &info : Solver::options()) {
    if (info.type == OptionType::boolean)
      continue;
    for (double bound : {info.lowest, info.highest}) {
      Solver s;
      if (info.type == OptionType::integer)
        s.set_option(info.name, OptionValue(int64_t(bound)));
      else
        s.set_option(info.name, OptionValue(bound));
      SCOPED_TRACE(std::string(info.name) + " = " + std::to_string(bound));
      expect_answers(s);
    }
  }
}

TEST(Limits, HugeSeedsKeepRandomDecisionsInRange) {
  for (double seed : {1e13, 1e20, 3.4e38}) {
    Solver s;
    s.set_option("seed", OptionValue(seed));
    s.set_option("rnd-freq", OptionValue(1.0));
    s.set_option("rnd-init", OptionValue(true));
    expect_answers(s);
  }
}

TEST(Limits, LubyStepsSaturate) {
  Solver s;
  s.set_option("luby", OptionValue(true));
  s.set_option("rfirst", OptionValue(int64_t(2147483647)));
  s.set_option("rinc", OptionValue(int64_t(2147483647)));
  expect_answers(s);
}

TEST(Limits, BudgetsNearInt64MaxSaturate) {
  Solver s;
  s.add_clauses(t::pigeonhole(6));
  s.set_conf_budget(20);
  ASSERT_EQ(s.solve_limited(), Result::unknown);
  ASSERT_GT(s.num_conflicts(), 0u);
  s.set_conf_budget(INT64_MAX);
  s.set_prop_budget(INT64_MAX);
  EXPECT_EQ(s.solve_hard_limited(), Result::unsat);
}

TEST(Limits, ProofThatCannotBeWrittenFailsTheCallAndLeavesNoResult) {
  if (access("/dev/full", W_OK) != 0)
    GTEST_SKIP() << "needs /dev/full";
  Solver s;
  s.trace_proof("/dev/full");
  s.add_clause({100, 101});
  ASSERT_EQ(s.solve(), Result::sat);
  s.add_clauses(t::pigeonhole(5));
  try {
    s.solve({100});
    FAIL() << "the proof was written";
  } catch (const Error &e) {
    EXPECT_EQ(e.kind(), Error::Kind::io);
    EXPECT_EQ(e.errno_value(), ENOSPC);
    EXPECT_EQ(e.path(), "/dev/full");
  }
  EXPECT_TRUE(s.model().empty());
  EXPECT_TRUE(s.core().empty());
}

// In a child under a 3 GiB address-space limit, where the tables of 2^31 - 1 variables cannot
// be had: each route to the variable is refused as a memory error that names it, before any
// table grows, and the solver answers on. (Not under AddressSanitizer, whose own allocator
// cannot work under such a limit.)
TEST(Limits, AVariableThatCannotBeHeldIsRefusedWithTheSolverAsItWas) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer cannot run under an address-space limit";
#else
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit limit{3ULL << 30, 3ULL << 30};
    if (setrlimit(RLIMIT_AS, &limit) != 0)
      _exit(10);
    Solver s;
    s.add_clause({1, 2});
    const int big = INT32_MAX;
    int refused = 0;
    auto attempt = [&](auto &&call) {
      try {
        call();
      } catch (const Error &e) {
        const std::string text = e.what();
        if (e.kind() == Error::Kind::memory && text.find("variable 2147483647") != std::string::npos &&
            text.find(" bytes (") != std::string::npos && s.max_var() == 2)
          refused++;
      }
    };
    attempt([&] { s.add_clause({3, big}); });
    attempt([&] { s.reserve_vars(big); });
    attempt([&] { s.set_decision_var(big, false); });
    attempt([&] { s.solve({big}); });
    s.add_clause({-1});
    const bool answers = s.solve() == Result::sat && s.model() == std::vector<int>{-1, 2};
    _exit(refused == 4 && answers ? 0 : 20 + refused);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

// Clauses that each name a new variable grow every per-variable table one entry at a time, past
// many reallocations; a clone taken midway holds its own copy of every table.
TEST(Limits, TablesGrownOneVariableAtATimeKeepEveryClause) {
  const int count = 100000;
  Solver solver;
  Solver half;
  for (int v = 1; v <= count; v++) {
    solver.add_clause(std::vector<int>{v, -(v + 1)}); // v + 1 implies v
    if (v == count / 2)
      half = solver.clone();
  }
  EXPECT_EQ(solver.max_var(), count + 1);
  EXPECT_EQ(half.max_var(), count / 2 + 1);
  EXPECT_EQ(solver.solve({-1, count + 1}), Result::unsat);
  EXPECT_EQ(half.solve({-1, count / 2 + 1}), Result::unsat);
  ASSERT_EQ(solver.solve({count + 1}), Result::sat);
  std::vector<int> model = solver.model();
  ASSERT_EQ(model.size(), size_t(count + 1));
  for (int v = 1; v <= count + 1; v++)
    EXPECT_EQ(model[size_t(v - 1)], v);
  half.add_clause(std::vector<int>{count + 7});
  EXPECT_EQ(half.max_var(), count + 7);
  EXPECT_EQ(half.solve({-(count / 2)}), Result::sat);
}

// Assumptions that already hold each open a decision level of their own, so that levels can
// outnumber the variables: the search at those levels stays inside its tables.
TEST(Limits, MoreDecisionLevelsThanVariables) {
  Solver s;
  s.add_clauses(t::pigeonhole(5));
  const int top = s.max_var() + 1;
  s.add_clause({top});
  const std::vector<int> assumed(5000, top);
  EXPECT_EQ(s.solve(assumed), Result::unsat);
  EXPECT_TRUE(s.core().empty());
}

// A call that made variables and then ran out of memory takes them back out of the decision
// heap: whatever moved where, the heap keeps every older variable in activity order, and
// variables that nothing moved (the usual case, new ones with no activity) leave it exactly as
// it was before they came.
TEST(Limits, TheHeapGivesBackTheNewestVariables) {
  using kelvane::sat::GrowTable;
  using kelvane::sat::Var;
  using kelvane::sat::VarHeap;
  GrowTable<double> activity;
  for (int i = 0; i < 300; i++)
    activity.push_back(0.0);
  VarHeap heap(activity);
  uint32_t random = 12345;
  for (int round = 0; round < 20; round++) {
    for (auto &a : activity) {
      random = random * 1103515245u + 12345u;
      a = double((random >> 16) % 100); // ties too
    }
    heap.clear();
    for (Var v = 0; v < 300; v++)
      heap.insert(v);
    for (int i = 0; i < 20; i++)
      heap.pop();
    std::vector<Var> expected;
    for (Var v = 0; v < 150; v++)
      if (heap.contains(v))
        expected.push_back(v);
    heap.remove_from(150);
    std::vector<Var> popped;
    double last = 1e9;
    while (!heap.empty()) {
      const Var v = heap.pop();
      EXPECT_LE(activity[size_t(v)], last);
      last = activity[size_t(v)];
      popped.push_back(v);
    }
    std::sort(popped.begin(), popped.end());
    ASSERT_EQ(popped, expected) << "round " << round;
  }

  for (Var v = 0; v < 100; v++)
    heap.insert(v);
  std::vector<Var> before;
  for (size_t i = 0; i < heap.size(); i++)
    before.push_back(heap.at(i));
  for (int i = 0; i < 50; i++)
    activity.push_back(0.0);
  for (Var v = 300; v < 350; v++)
    heap.insert(v);
  heap.remove_from(300);
  std::vector<Var> after;
  for (size_t i = 0; i < heap.size(); i++)
    after.push_back(heap.at(i));
  EXPECT_EQ(after, before);
}
