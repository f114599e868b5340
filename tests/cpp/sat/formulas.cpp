/*
 * Builds CNF formulas as lists of signed integers, v for a true variable and -v for a false one,
 * and checks them without calling the solver. The random generators draw from the caller's rng and
 * advance it, so the formula depends on the seed and on earlier draws. The parity chain is put
 * together from small xor constraints. The two checks stand apart from the generators: one tests a
 * model against the clauses, the other runs unit propagation to a fixed point.
 */
#include "formulas.hpp"

#include <cstdlib>
#include <set>

namespace kelvane::sat::testing {

Clauses random_ksat(std::mt19937 &rng, int vars, int clauses, int k) {
  std::uniform_int_distribution<int> var(1, vars);
  std::bernoulli_distribution sign(0.5);
  Clauses out;
  for (int i = 0; i < clauses; i++) {
    std::set<int> used;
    std::vector<int> clause;
    // The second condition ends the loop when k exceeds vars; the clause then has one literal per
    // variable.
    while (int(clause.size()) < k && int(used.size()) < vars) {
      const int v = var(rng);
      if (!used.insert(v).second)
        continue;
      clause.push_back(sign(rng) ? v : -v);
    }
    out.push_back(clause);
  }
  return out;
}

Clauses random_mixed(std::mt19937 &rng, int vars, int clauses, int max_len) {
  std::uniform_int_distribution<int> var(1, vars);
  std::uniform_int_distribution<int> len(1, max_len);
  std::bernoulli_distribution sign(0.5);
  Clauses out;
  for (int i = 0; i < clauses; i++) {
    int n = len(rng);
    if (n == 1 && std::bernoulli_distribution(0.7)(rng))
      n = 3; // few units
    std::vector<int> clause;
    for (int j = 0; j < n; j++) {
      const int v = var(rng); // duplicates and tautologies on purpose
      clause.push_back(sign(rng) ? v : -v);
    }
    out.push_back(clause);
  }
  return out;
}

Clauses pigeonhole(int holes) {
  const int pigeons = holes + 1;
  // Numbers the pairs from 1 without gaps: with 3 holes, p = 1 and h = 2 give 1 * 3 + 2 + 1 = 6.
  auto x = [holes](int p, int h) { return p * holes + h + 1; };
  Clauses out;
  for (int p = 0; p < pigeons; p++) {
    std::vector<int> clause;
    for (int h = 0; h < holes; h++)
      clause.push_back(x(p, h));
    out.push_back(clause);
  }
  for (int h = 0; h < holes; h++)
    for (int p = 0; p < pigeons; p++)
      for (int q = p + 1; q < pigeons; q++)
        out.push_back({-x(p, h), -x(q, h)});
  return out;
}

namespace {
void xor_clauses(Clauses &out, const std::vector<int> &lits, bool parity) {
  const int n = int(lits.size());
  for (int mask = 0; mask < (1 << n); mask++) {
    // Forbid each assignment of the wrong parity.
    int ones = 0;
    for (int i = 0; i < n; i++)
      ones += (mask >> i) & 1;
    if ((ones % 2 == 1) == parity)
      continue;
    // This clause is false under the assignment in mask alone: for three literals, mask 1 gives
    // {-a, b, c}.
    std::vector<int> clause;
    for (int i = 0; i < n; i++)
      clause.push_back(((mask >> i) & 1) ? -lits[i] : lits[i]);
    out.push_back(clause);
  }
}
} // namespace

// For n = 3, variable 4 is 1 xor 2, variable 5 is 4 xor 3, and the final unit fixes 5; max_var
// ends at 5.
Clauses parity_chain(int n, bool parity, int &max_var) {
  Clauses out;
  int acc = 1;
  max_var = n;
  for (int i = 2; i <= n; i++) {
    const int next = ++max_var;
    xor_clauses(out, {acc, i, next}, false); // next = acc xor i
    acc = next;
  }
  out.push_back({parity ? acc : -acc});
  return out;
}

bool satisfies(const Clauses &clauses, const std::vector<int> &model) {
  // A variable absent from the model makes neither of its literals true.
  std::set<int> truth(model.begin(), model.end());
  for (const auto &clause : clauses) {
    bool sat = false;
    for (int l : clause)
      if (truth.count(l)) {
        sat = true;
        break;
      }
    if (!sat)
      return false;
  }
  return true;
}

bool propagation_conflict(const Clauses &clauses, const std::vector<int> &units) {
  std::vector<int8_t> value;
  auto val = [&](int l) -> int {
    const size_t v = size_t(std::abs(l));
    if (v >= value.size())
      return 0;
    return l > 0 ? value[v] : -value[v];
  };
  auto set = [&](int l) {
    const size_t v = size_t(std::abs(l));
    if (v >= value.size())
      value.resize(v + 1, 0);
    value[v] = l > 0 ? 1 : -1;
  };
  for (int u : units) {
    if (val(u) < 0)
      return true;
    set(u);
  }
  // A pass that sets changed has assigned a new variable, so the loop ends.
  for (bool changed = true; changed;) {
    changed = false;
    for (const auto &clause : clauses) {
      int unassigned = 0, last = 0;
      bool sat = false;
      for (int l : clause) {
        const int x = val(l);
        if (x > 0) {
          sat = true;
          break;
        }
        if (x == 0) {
          unassigned++;
          last = l;
        }
      }
      if (sat)
        continue;
      if (unassigned == 0)
        return true;
      if (unassigned == 1) {
        set(last);
        changed = true;
      }
    }
  }
  return false;
}

} // namespace kelvane::sat::testing
