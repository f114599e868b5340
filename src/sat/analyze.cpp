// Conflict analysis: the first-UIP learnt clause, its recursive minimisation,
// Glucose's binary-resolution minimisation and LBD, the dynamic LBD update of
// the reasons met, and VSIDS bumping. Relies on the trail of 'propagate.cpp'.
// After MiniSat (Een & Sorensson 2003, Sorensson & Biere 2009) and Glucose
// (Audemard & Simon, IJCAI 2009).

#include <algorithm>

#include "sat/internal.hpp"

namespace kelvane::sat {

void Internal::bump_var(Var v) {
  if ((activity[v] += var_inc) > 1e100) {
    for (double &a : activity)
      a *= 1e-100;
    var_inc *= 1e-100;
  }
  order_heap.increased(v);
}

void Internal::bump_clause(Clause &c) {
  if ((c.activity += float(clause_inc)) > 1e20f) {
    for (CRef cref : learnts)
      arena[cref].activity *= 1e-20f;
    for (CRef cref : learnts_core)
      arena[cref].activity *= 1e-20f;
    clause_inc *= 1e-20;
  }
}

// The number of distinct decision levels among the literals. In incremental
// mode the levels of the assumptions do not count.
unsigned Internal::compute_lbd(const Lit *lits, size_t size) {
  if (++stamp == 0) {
    std::fill(level_stamp.begin(), level_stamp.end(), 0u);
    stamp = 1;
  }
  const int assumption_levels = incremental ? int(assumptions.size()) : 0;
  unsigned count = 0;
  for (size_t i = 0; i < size; i++) {
    const int l = level[lits[i].var()];
    if (l > 0 && l <= assumption_levels)
      continue;
    if (level_stamp[l] != stamp) {
      level_stamp[l] = stamp;
      count++;
    }
  }
  return count;
}

// Before: 'conflict' is falsified at the current level > 0. After: out_learnt
// is an asserting clause whose first literal is the negated first UIP, its
// second literal has the highest level of the rest (out_btlevel), out_lbd its
// LBD; every analyze_seen mark is clear again.
void Internal::analyze(CRef conflict, std::vector<Lit> &out_learnt, int &out_btlevel, unsigned &out_lbd) {
  int open_paths = 0;
  Lit p = LIT_NONE;
  out_learnt.clear();
  out_learnt.push_back(LIT_NONE);
  analyze_last_level.clear();
  int index = int(trail.size()) - 1;
  const int current = decision_level();

  do {
    Clause &c = arena[conflict];
    if (p != LIT_NONE)
      fix_binary_reason(c, p);
    if (c.learnt) {
      bump_clause(c);
      if (c.lbd > 2) {
        const unsigned lbd = compute_lbd(c.lits(), c.size);
        if (lbd + 1 < c.lbd) {
          if (c.lbd <= uint32_t(opts.lbd_frozen_clause))
            c.can_be_del = 0;
          c.lbd = lbd;
        }
      }
    }
    for (uint32_t j = (p == LIT_NONE) ? 0 : 1; j < c.size; j++) {
      const Lit q = c[j];
      const Var v = q.var();
      if (analyze_seen[v] || level[v] == 0)
        continue;
      bump_var(v);
      analyze_seen[v] = 1;
      if (level[v] >= current) {
        open_paths++;
        if (reason[v] != CREF_NONE && arena[reason[v]].learnt)
          analyze_last_level.push_back(q);
      } else {
        out_learnt.push_back(q);
      }
    }
    while (!analyze_seen[trail[index--].var()]) {
    }
    p = trail[index + 1];
    conflict = reason[p.var()];
    analyze_seen[p.var()] = 0;
    open_paths--;
  } while (open_paths > 0);
  out_learnt[0] = ~p;

  // Minimisation: drop literals implied by the others.
  analyze_toclear = out_learnt;
  size_t kept = 1;
  if (opts.ccmin_mode == 2) {
    uint32_t levels = 0;
    for (size_t i = 1; i < out_learnt.size(); i++)
      levels |= abstract_level(out_learnt[i].var());
    for (size_t i = 1; i < out_learnt.size(); i++) {
      const Lit l = out_learnt[i];
      if (reason[l.var()] == CREF_NONE || !lit_redundant(l, levels))
        out_learnt[kept++] = l;
    }
  } else if (opts.ccmin_mode == 1) {
    for (size_t i = 1; i < out_learnt.size(); i++) {
      const Lit l = out_learnt[i];
      const CRef why = reason[l.var()];
      bool keep = why == CREF_NONE;
      if (!keep) {
        Clause &c = arena[why];
        fix_binary_reason(c, ~l);
        for (uint32_t k = 1; k < c.size; k++) {
          const Var u = c[k].var();
          if (!analyze_seen[u] && level[u] > 0) {
            keep = true;
            break;
          }
        }
      }
      if (keep)
        out_learnt[kept++] = l;
    }
  } else {
    kept = out_learnt.size();
  }
  out_learnt.resize(kept);
  for (Lit l : analyze_toclear)
    analyze_seen[l.var()] = 0;

  if (out_learnt.size() <= size_t(opts.min_size_minimizing_clause)) {
    if (compute_lbd(out_learnt.data(), out_learnt.size()) <= unsigned(opts.min_lbd_minimizing_clause))
      minimise_with_binaries(out_learnt);
  }

  // The literal of the highest level among the rest goes second.
  if (out_learnt.size() == 1) {
    out_btlevel = 0;
  } else {
    size_t max_i = 1;
    for (size_t i = 2; i < out_learnt.size(); i++)
      if (level[out_learnt[i].var()] > level[out_learnt[max_i].var()])
        max_i = i;
    std::swap(out_learnt[1], out_learnt[max_i]);
    out_btlevel = level[out_learnt[1].var()];
  }

  out_lbd = compute_lbd(out_learnt.data(), out_learnt.size());

  // Glucose: favour variables of the last level propagated by good clauses.
  for (Lit l : analyze_last_level)
    if (arena[reason[l.var()]].lbd < out_lbd)
      bump_var(l.var());
}

// Whether 'lit' (false, with a reason) follows from literals marked in
// analyze_seen, through reasons whose levels are among 'abstract_levels'.
// Depth first: every literal met is settled once, marked SEEN_REDUNDANT when
// it follows, SEEN_FAILED when it does not (a literal fails when one of its
// reason's literals fails, so a failure settles the whole path to it); later
// calls stop at either mark. New marks go into analyze_toclear.
bool Internal::lit_redundant(Lit lit, uint32_t abstract_levels) {
  auto &stack = redundant_stack;
  stack.clear();
  // The reasons are only read: a binary reason may hold its implied literal
  // second, so the implied literal is skipped wherever it is.
  Lit p = lit;
  uint32_t i = 0;
  for (;;) {
    const Clause &c = arena[reason[p.var()]];
    if (i < c.size) {
      const Lit l = c[i];
      const Var v = l.var();
      if (v == p.var() || level[v] == 0 || analyze_seen[v] == SEEN_REDUNDANT) {
        i++;
        continue;
      }
      if (reason[v] == CREF_NONE || analyze_seen[v] == SEEN_FAILED || (abstract_level(v) & abstract_levels) == 0) {
        stack.push_back({0, p});
        for (const auto &entry : stack) {
          const Var u = entry.second.var();
          if (analyze_seen[u] == 0) {
            analyze_seen[u] = SEEN_FAILED;
            analyze_toclear.push_back(entry.second);
          }
        }
        return false;
      }
      stack.push_back({i, p});
      p = l;
      i = 0;
    } else {
      if (analyze_seen[p.var()] == 0) {
        analyze_seen[p.var()] = SEEN_REDUNDANT;
        analyze_toclear.push_back(p);
      }
      if (stack.empty())
        return true;
      i = stack.back().first + 1;
      p = stack.back().second;
      stack.pop_back();
    }
  }
}

// Removes each literal l of the learnt clause for which a binary clause
// (first ∨ ¬l) exists, 'first' being the asserting literal.
void Internal::minimise_with_binaries(std::vector<Lit> &learnt) {
  for (size_t i = 1; i < learnt.size(); i++)
    analyze_seen[learnt[i].var()] = 1;
  const Lit p = ~learnt[0];
  unsigned removable = 0;
  for (const Watch &w : watches_bin[p.code]) {
    const Lit imp = w.blocker;
    if (analyze_seen[imp.var()] == 1 && value(imp) == TRUE_VALUE) {
      analyze_seen[imp.var()] = 2;
      removable++;
    }
  }
  size_t kept = 1;
  for (size_t i = 1; i < learnt.size(); i++) {
    const Var v = learnt[i].var();
    if (analyze_seen[v] == 1)
      learnt[kept++] = learnt[i];
    analyze_seen[v] = 0;
  }
  learnt.resize(kept);
  (void)removable;
}

} // namespace kelvane::sat
