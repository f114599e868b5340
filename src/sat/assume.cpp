// Assumptions: the final conflict that names the assumptions responsible for
// an unsatisfiable result, and unit propagation under assumptions without
// search. Relies on 'propagate.cpp'. After MiniSat's incremental interface
// (Een & Sorensson, SAT 2003).

#include <algorithm>

#include "sat/internal.hpp"

namespace kelvane::sat {

// 'p' is the negation of an assumption found false. out_conflict gets p and
// the negations of the assumption decisions it depends on: the negation of
// every literal of out_conflict is an assumption, and together they are
// unsatisfiable with the clauses.
void Internal::analyze_final(Lit p, std::vector<Lit> &out_conflict) {
  out_conflict.clear();
  out_conflict.push_back(p);
  if (decision_level() == 0)
    return;
  analyze_seen[p.var()] = 1;
  for (int i = int(trail.size()) - 1; i >= trail_lim[0]; i--) {
    const Lit l = trail[i];
    const Var v = l.var();
    if (!analyze_seen[v])
      continue;
    const CRef why = reason[v];
    if (why == CREF_NONE) {
      out_conflict.push_back(~l);
    } else {
      Clause &c = arena[why];
      fix_binary_reason(c, l);
      for (uint32_t j = 1; j < c.size; j++)
        if (level[c[j].var()] > 0)
          analyze_seen[c[j].var()] = 1;
    }
    analyze_seen[v] = 0;
  }
  analyze_seen[p.var()] = 0;
}

// Propagates the root, then each assumption on a level of its own. Returns
// false on a conflict; else fills 'out' with the trail (without the
// assumption literals when remove_assumptions). Ends at root.
bool Internal::propagate_only(const std::vector<Lit> &assumed, bool remove_assumptions, std::vector<Lit> &out) {
  out.clear();
  if (!ok)
    return false;
  // Allocated before any level opens (each level here assigns a variable, so the levels have
  // room); a list that cannot be filled ends at root too.
  std::vector<char> is_assumption;
  if (remove_assumptions) {
    is_assumption.assign(vals.size(), 0);
    for (Lit a : assumed)
      is_assumption[a.code] = 1;
  }
  if (propagate() != CREF_NONE) {
    mark_unsat();
    return false;
  }
  bool consistent = true;
  try {
    for (Lit a : assumed) {
      const Value v = value(a);
      if (v == FALSE_VALUE) {
        consistent = false;
        break;
      }
      if (v == TRUE_VALUE)
        continue;
      new_decision_level();
      assign(a, CREF_NONE);
      if (propagate() != CREF_NONE) {
        consistent = false;
        break;
      }
    }
    if (consistent)
      for (Lit l : trail)
        if (!remove_assumptions || !is_assumption[l.code])
          out.push_back(l);
  } catch (...) {
    cancel_until(0);
    out.clear();
    throw;
  }
  cancel_until(0);
  return consistent;
}

} // namespace kelvane::sat
