// DRUP proofs of unsatisfiable runs, checked by a small RUP checker: every
// lemma follows by unit propagation from the clauses in force, deletions
// name clauses in force, and the empty clause is derived.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "formulas.hpp"
#include "sat/solver.hpp"

using kelvane::sat::Result;
using kelvane::sat::Solver;
namespace t = kelvane::sat::testing;

namespace {

// Clauses with occurrence lists; propagation is queue-based.
class RupChecker {
public:
  // Sorting and removing repeats gives a clause one spelling, so {3, -1, 3} and {-1, 3} share an
  // index key. Equal clauses added twice still get separate ids.
  void add(std::vector<int> clause) {
    std::sort(clause.begin(), clause.end());
    clause.erase(std::unique(clause.begin(), clause.end()), clause.end());
    const size_t id = clauses.size();
    clauses.push_back(clause);
    alive.push_back(1);
    index[clause].push_back(id);
    for (int l : clause)
      occurs(l).push_back(id);
  }
  // Drops one copy only, the newest. The id stays in the occurrence lists and is merely marked
  // dead, so every walk over clauses must test alive.
  bool remove(std::vector<int> clause) {
    std::sort(clause.begin(), clause.end());
    clause.erase(std::unique(clause.begin(), clause.end()), clause.end());
    auto it = index.find(clause);
    // The list is empty when all copies were deleted earlier, because the map entry itself stays.
    if (it == index.end() || it->second.empty())
      return false;
    alive[it->second.back()] = 0;
    it->second.pop_back();
    return true;
  }
  // Whether the negation of 'lemma' propagates to a conflict.
  bool rup(const std::vector<int> &lemma) {
    // Each lemma is checked from a blank assignment; nothing propagated for an earlier one carries
    // over.
    value.assign(value.size(), 0);
    std::vector<int> queue;
    for (int l : lemma) {
      if (val(l) > 0)
        continue; // tautology: trivially implied
      if (val(l) == 0) {
        set(-l);
        queue.push_back(-l);
      }
    }
    for (const auto &c : lemma)
      if (std::count(lemma.begin(), lemma.end(), -c))
        return true;
    // Units of the database start the propagation too.
    for (size_t id = 0; id < clauses.size(); id++)
      if (alive[id] && status(id, queue))
        return true;
    // Indexed because status() appends to the queue during the walk, which could invalidate
    // iterators. Only clauses containing a newly falsified literal can have become unit or
    // conflicting.
    for (size_t head = 0; head < queue.size(); head++) {
      const int falsified = -queue[head];
      for (size_t id : occurs(falsified))
        if (alive[id] && status(id, queue))
          return true;
    }
    // Propagation has come to rest without a conflict, so the lemma does not follow by unit
    // propagation alone.
    return false;
  }

private:
  std::vector<size_t> &occurs(int l) {
    // Each variable has two neighbouring slots, one per sign: 3 maps to 6 and -3 to 7.
    const size_t i = size_t(2 * std::abs(l) + (l < 0));
    if (i >= occurrences.size())
      occurrences.resize(i + 1);
    if (size_t(std::abs(l)) >= value.size())
      value.resize(size_t(std::abs(l)) + 1, 0);
    return occurrences[i];
  }
  // Gives 1 for true, -1 for false and 0 for unassigned, seen from the literal: when variable 3 is
  // false, val(-3) is 1.
  int val(int l) const { return l > 0 ? value[size_t(l)] : -value[size_t(-l)]; }
  void set(int l) { value[size_t(std::abs(l))] = l > 0 ? 1 : -1; }
  // True on a conflict; enqueues the clause's literal when it is unit.
  bool status(size_t id, std::vector<int> &queue) {
    // Counting relies on add() having removed repeats; a stored {4, 4} would count as two open
    // literals and never be seen as unit.
    int unassigned = 0, last = 0;
    for (int l : clauses[id]) {
      const int x = val(l);
      if (x > 0)
        return false;
      if (x == 0) {
        unassigned++;
        last = l;
      }
    }
    if (unassigned == 0)
      return true;
    if (unassigned == 1) {
      set(last);
      // The literal is already set at this point, so another clause that implies it finds itself
      // satisfied and does not queue it again.
      queue.push_back(last);
    }
    return false;
  }

  std::vector<std::vector<int>> clauses;
  std::vector<char> alive;
  // Maps the sorted clause to the ids of its copies still in force.
  std::map<std::vector<int>, std::vector<size_t>> index;
  std::vector<std::vector<size_t>> occurrences;
  std::vector<int8_t> value;
};

struct ProofCheck {
  bool valid = true;
  bool derived_empty = false;
  size_t lemmas = 0, deletions = 0;
  std::string error;
};

// Replays the proof in file order and stops at the first bad line. A lemma joins the database only
// after its own check, so it can support later lemmas but not itself.
ProofCheck check_proof(const t::Clauses &formula, const std::string &path) {
  RupChecker checker;
  for (const auto &c : formula)
    checker.add(c);
  ProofCheck result;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    bool deletion = false;
    if (line.rfind("d ", 0) == 0) {
      deletion = true;
      // Skips the "d " so that number extraction starts at the first literal: "d 1 -2 0" removes
      // {1, -2}.
      words.ignore(2);
    }
    std::vector<int> clause;
    int lit;
    while (words >> lit && lit != 0)
      clause.push_back(lit);
    if (deletion) {
      result.deletions++;
      if (!checker.remove(clause)) {
        result.valid = false;
        result.error = "deleted clause not in force: " + line;
        return result;
      }
      continue;
    }
    result.lemmas++;
    if (!checker.rup(clause)) {
      result.valid = false;
      result.error = "not RUP: " + line;
      return result;
    }
    // The empty clause has no literal to negate, so it passes rup() only if the clauses in force
    // already propagate to a conflict.
    if (clause.empty())
      result.derived_empty = true;
    checker.add(clause);
  }
  return result;
}

class ProofFile : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the pattern must be a writable array.
    char pattern[] = "/tmp/kelvane-proof-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    path = dir + "/proof.drup";
  }
  void TearDown() override {
    // The file goes first, because a directory that is not empty cannot be removed.
    std::remove(path.c_str());
    std::remove(dir.c_str());
  }
  std::string dir, path;
};

} // namespace

TEST_F(ProofFile, RandomUnsatisfiableFormulas) {
  int unsat_runs = 0;
  for (unsigned seed = 0; seed < 300; seed++) {
    std::mt19937 rng(40000 + seed);
    const int vars = 20 + int(seed % 30);
    // Every fourth seed uses mixed lengths. The others have five clauses per variable, 100 for 20
    // variables, which is dense enough to be mostly unsatisfiable.
    const auto formula = seed % 4 == 0 ? t::random_mixed(rng, vars, vars * 3, 4)
                                       : t::random_ksat(rng, vars, int(vars * 5.0), 3);
    Result result;
    {
      Solver s;
      s.trace_proof(path);
      if (seed % 5 == 0)
        s.set_option("firstReduceDB", int64_t(30)); // reductions and collections in the proof
      s.add_clauses(formula);
      if (seed % 3 == 0)
        s.solve({1, -2, 3}); // lemmas learnt under assumptions stay valid
      result = s.solve();
    } // closes the proof
    if (result != Result::unsat)
      continue;
    unsat_runs++;
    const ProofCheck check = check_proof(formula, path);
    ASSERT_TRUE(check.valid) << "seed " << seed << ": " << check.error;
    ASSERT_TRUE(check.derived_empty) << "seed " << seed;
  }
  // Satisfiable seeds are skipped above, so this keeps the test from passing with hardly any proof
  // checked.
  EXPECT_GT(unsat_runs, 100);
}

TEST_F(ProofFile, PigeonholeWithReductions) {
  const auto formula = t::pigeonhole(6);
  {
    Solver s;
    s.set_option("firstReduceDB", int64_t(100));
    s.add_clauses(formula);
    // Tracing starts after the clauses are in, unlike in the other tests; the proof must still
    // check against the formula as given.
    s.trace_proof(path);
    ASSERT_EQ(s.solve(), Result::unsat);
    // Makes sure clause reductions really happened, so that the deletions counted below have a
    // source.
    EXPECT_GT(s.statistics().reductions, 0u);
  }
  const ProofCheck check = check_proof(formula, path);
  EXPECT_TRUE(check.valid) << check.error;
  EXPECT_TRUE(check.derived_empty);
  EXPECT_GT(check.deletions, 0u);
}

TEST_F(ProofFile, RootConflictWhileAdding) {
  const t::Clauses formula = {{1, 2}, {-1}, {-2, 3}, {-3}};
  {
    Solver s;
    s.trace_proof(path);
    s.add_clauses(formula);
    // No solve is needed: -1 forces 2, which forces 3 against {-3}. The proof must hold the empty
    // clause from adding alone.
    EXPECT_TRUE(s.unsat_state());
  }
  const ProofCheck check = check_proof(formula, path);
  EXPECT_TRUE(check.valid) << check.error;
  EXPECT_TRUE(check.derived_empty);
}

TEST_F(ProofFile, CloneWritesNoProof) {
  const auto formula = t::pigeonhole(5);
  {
    Solver s;
    s.trace_proof(path);
    s.add_clauses(formula);
    Solver copy = s.clone();
    ASSERT_EQ(copy.solve(), Result::unsat);
    std::ifstream in(path);
    EXPECT_EQ(in.peek(), std::ifstream::traits_type::eof()); // the copy wrote nothing
    // The original must still write a complete proof of its own after the copy has solved the same
    // clauses.
    ASSERT_EQ(s.solve(), Result::unsat);
  }
  const ProofCheck check = check_proof(formula, path);
  EXPECT_TRUE(check.valid) << check.error;
  EXPECT_TRUE(check.derived_empty);
}
