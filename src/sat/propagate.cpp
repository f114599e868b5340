// Two-watched-literal unit propagation with blocker literals, binary clauses
// on watch lists of their own, and backtracking with phase saving.
// Relies on the arena and watches of 'internal.hpp'. After MiniSat (Een &
// Sorensson, SAT 2003) and Glucose's binary watches (Audemard & Simon).

#include "sat/internal.hpp"

namespace kelvane::sat {

void Internal::assign(Lit lit, CRef why) {
  const Var v = lit.var();
  vals[lit.code] = TRUE_VALUE;
  vals[(~lit).code] = FALSE_VALUE;
  level[v] = decision_level();
  reason[v] = why;
  trail.push_back(lit);
}

// Before: every clause has two watched literals that are not false, or is
// satisfied, or is a reason. After: the same holds for the whole trail, or
// the returned clause is falsified (qhead then stops at the trail's end).
CRef Internal::propagate() {
  CRef conflict = CREF_NONE;
  size_t propagated = 0;
  while (qhead < trail.size()) {
    const Lit p = trail[qhead++];
    const Lit false_lit = ~p;
    propagated++;

    // Binary clauses first: no clause memory is touched.
    {
      const std::vector<Watch> &bins = watches_bin[p.code];
      for (const Watch &w : bins) {
        const Value v = vals[w.blocker.code];
        if (v == TRUE_VALUE)
          continue;
        if (v == FALSE_VALUE) {
          conflict = w.cref;
          qhead = trail.size();
          goto done;
        }
        assign(w.blocker, w.cref);
      }
    }

    {
      std::vector<Watch> &ws = watches[p.code];
      Watch *i = ws.data(), *j = i;
      Watch *const end = i + ws.size();
      while (i != end) {
        const Lit blocker = i->blocker;
        if (vals[blocker.code] == TRUE_VALUE) {
          *j++ = *i++;
          continue;
        }
        const CRef cref = i->cref;
        Clause &c = arena[cref];
        Lit *lits = c.lits();
        if (lits[0] == false_lit) {
          lits[0] = lits[1];
          lits[1] = false_lit;
        }
        i++;
        const Lit first = lits[0];
        if (first != blocker && vals[first.code] == TRUE_VALUE) {
          *j++ = Watch{cref, first};
          continue;
        }
        // Look for a literal that is not false to watch instead.
        const uint32_t size = c.size;
        for (uint32_t k = 2; k < size; k++) {
          if (vals[lits[k].code] != FALSE_VALUE) {
            lits[1] = lits[k];
            lits[k] = false_lit;
            watches[(~lits[1]).code].push_back(Watch{cref, first});
            goto next_watch;
          }
        }
        // Unit or conflicting.
        *j++ = Watch{cref, first};
        if (vals[first.code] == FALSE_VALUE) {
          conflict = cref;
          qhead = trail.size();
          while (i != end)
            *j++ = *i++;
        } else {
          assign(first, cref);
        }
      next_watch:;
      }
      ws.resize(size_t(j - ws.data()));
      if (conflict != CREF_NONE)
        break;
    }
  }
done:
  stats.propagations += propagated;
  return conflict;
}

void Internal::cancel_until(int target) {
  if (decision_level() <= target)
    return;
  const int start = trail_lim[target];
  const int last_level_start = trail_lim.back();
  for (int c = int(trail.size()) - 1; c >= start; c--) {
    const Lit lit = trail[c];
    const Var v = lit.var();
    vals[lit.code] = UNASSIGNED;
    vals[(~lit).code] = UNASSIGNED;
    reason[v] = CREF_NONE;
    if (opts.phase_saving > 1 || (opts.phase_saving == 1 && c > last_level_start))
      saved_negative[v] = lit.negative();
    if (static_pos[v] >= 0 && size_t(static_pos[v]) < static_next)
      static_next = size_t(static_pos[v]);
    insert_var_order(v);
  }
  qhead = size_t(start);
  trail.resize(size_t(start));
  trail_lim.resize(size_t(target));
}

bool Internal::locked(const Clause &c, CRef cref) const {
  for (uint32_t i = 0; i < (c.size == 2 ? 2u : 1u); i++) {
    const Lit l = c[i];
    if (vals[l.code] == TRUE_VALUE && reason[l.var()] == cref)
      return true;
  }
  return false;
}

} // namespace kelvane::sat
