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
  const size_t start = qhead;
  Value *const values = vals.data();
  int *const levels = level.data();
  CRef *const reasons = reason.data();
  uint32_t *const clauses = arena.data(); // propagation allocates no clause
  const int current = decision_level();
  // The trail never holds more than one literal per variable: reserve_tables() made room.
  auto enqueue = [&](Lit lit, CRef why) {
    values[lit.code] = TRUE_VALUE;
    values[lit.code ^ 1u] = FALSE_VALUE;
    levels[lit.var()] = current;
    reasons[lit.var()] = why;
    trail.push_back(lit);
  };

  while (qhead < trail.size()) {
    const Lit p = trail[qhead++];
    const Lit false_lit = ~p;
    if (qhead < trail.size())
      __builtin_prefetch(watches[trail[qhead].code].data());

    // Binary clauses first: no clause memory is touched.
    for (const Watch &w : watches_bin[p.code]) {
      const Value v = values[w.blocker.code];
      if (v == TRUE_VALUE)
        continue;
      if (v == FALSE_VALUE) {
        conflict = w.cref;
        goto done;
      }
      enqueue(w.blocker, w.cref);
    }

    {
      std::vector<Watch> &ws = watches[p.code];
      Watch *i = ws.data(), *j = i;
      Watch *const end = i + ws.size();
      while (i != end) {
        const Watch w = *i++;
        if (values[w.blocker.code] == TRUE_VALUE) {
          *j++ = w;
          continue;
        }
        // The next watch will most likely need its clause too.
        if (i != end && values[i->blocker.code] != TRUE_VALUE)
          __builtin_prefetch(clauses + i->cref);
        Clause &c = ClauseArena::at(clauses, w.cref);
        Lit *const lits = c.lits();
        const Lit other = lits[0] == false_lit ? lits[1] : lits[0];
        // A clause satisfied by its other watch stays as it is (no write):
        // a clause that is a reason already holds its implied literal first.
        if (other != w.blocker && values[other.code] == TRUE_VALUE) {
          *j++ = Watch{w.cref, other};
          continue;
        }
        lits[0] = other;
        lits[1] = false_lit;
        // Look for a literal that is not false to watch instead.
        Lit *k = lits + 2;
        Lit *const lits_end = lits + c.size;
        for (; k != lits_end; k++)
          if (values[k->code] != FALSE_VALUE)
            break;
        if (k != lits_end) {
          lits[1] = *k;
          *k = false_lit;
          watches[lits[1].code ^ 1u].push_back(Watch{w.cref, other});
          continue;
        }
        // Unit or conflicting.
        *j++ = Watch{w.cref, other};
        if (values[other.code] == FALSE_VALUE) {
          conflict = w.cref;
          while (i != end)
            *j++ = *i++;
        } else {
          enqueue(other, w.cref);
        }
      }
      ws.resize(size_t(j - ws.data()));
      if (conflict != CREF_NONE)
        break;
    }
  }
done:
  stats.propagations += qhead - start;
  if (conflict != CREF_NONE)
    qhead = trail.size();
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
