// Tiny CNF files of cnf/ with their expected answers; every model is checked.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "formulas.hpp"
#include "sat/solver.hpp"

using kelvane::sat::Result;
using kelvane::sat::Solver;
namespace t = kelvane::sat::testing;

namespace {

struct Case {
  const char *file;
  Result expected;
  // An empty list turns the exact comparison off; the model is then only checked against the
  // clauses.
  std::vector<int> model; // when only one model exists
};

const Case CASES[] = {
    {"empty.cnf", Result::sat, {}},
    {"unit.cnf", Result::sat, {1}},
    {"opposite-units.cnf", Result::unsat, {}},
    {"empty-clause.cnf", Result::unsat, {}},
    {"tautology-duplicates.cnf", Result::sat, {}},
    {"php-4-3.cnf", Result::unsat, {}},
    {"chain-unsat.cnf", Result::unsat, {}},
    {"xor3.cnf", Result::sat, {}},
    {"all-eight.cnf", Result::unsat, {}},
    {"one-model.cnf", Result::sat, {-1, -2, -3}},
};

// The clause under construction outlives the line loop, so a clause may span several lines and a
// line may hold several clauses. Only a 0 ends a clause.
t::Clauses read_cnf(const std::string &path, int &declared_vars) {
  std::ifstream in(path);
  // ASSERT_TRUE cannot be used in a function that returns a value. After a failed open the loop
  // reads nothing and the result is empty.
  EXPECT_TRUE(in) << path;
  t::Clauses clauses;
  std::vector<int> clause;
  std::string line;
  declared_vars = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == 'c')
      continue;
    std::istringstream words(line);
    if (line[0] == 'p') {
      std::string p, cnf;
      words >> p >> cnf >> declared_vars;
      continue;
    }
    int lit;
    while (words >> lit) {
      if (lit == 0) {
        // A 0 with no literals before it stores an empty clause, which must reach the solver as
        // such.
        clauses.push_back(clause);
        clause.clear();
      } else {
        clause.push_back(lit);
      }
    }
  }
  return clauses;
}

class CnfFile : public ::testing::TestWithParam<Case> {};

} // namespace

TEST_P(CnfFile, ExpectedAnswerAndCheckedModel) {
  const Case &c = GetParam();
  int declared = 0;
  const auto clauses = read_cnf(std::string(KELVANE_SAT_CNF_DIR) + "/" + c.file, declared);
  Solver s;
  s.add_clauses(clauses);
  // The header may declare variables that no clause mentions. Creating them here lets the model
  // size be compared with the declared count.
  while (s.max_var() < declared)
    s.new_var();
  const Result r = s.solve();
  ASSERT_EQ(r, c.expected);
  if (r == Result::sat) {
    EXPECT_EQ(int(s.model().size()), declared);
    EXPECT_TRUE(t::satisfies(clauses, s.model()));
    if (!c.model.empty())
      EXPECT_EQ(s.model(), c.model);
  } else {
    // No assumptions were given, so unsat must come from the clauses themselves and be recorded as
    // a lasting state.
    EXPECT_TRUE(s.unsat_state());
  }
}

// GoogleTest accepts only letters, digits and underscores in these names, so "php-4-3.cnf" becomes
// "php_4_3".
INSTANTIATE_TEST_SUITE_P(Files, CnfFile, ::testing::ValuesIn(CASES), [](const auto &info) {
  std::string name = info.param.file;
  name = name.substr(0, name.find('.'));
  for (char &ch : name)
    if (ch == '-')
      ch = '_';
  return name;
});
