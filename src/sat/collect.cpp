// Removing clauses: root-level simplification (satisfied clauses go), lazy
// removal from the watch lists, and compaction of the clause arena once the
// wasted fraction passes gc-frac. Relies on the arena of 'types.hpp'.
// After MiniSat (Een & Sorensson, SAT 2003).

#include <algorithm>

#include "sat/internal.hpp"

namespace kelvane::sat {

bool Internal::satisfied(const Clause &c) const {
  for (Lit l : c)
    if (value(l) == TRUE_VALUE)
      return true;
  return false;
}

// Marks the clause deleted; its watches go at the next purge_watches().
void Internal::remove_clause(CRef cref) {
  Clause &c = arena[cref];
  if (proof)
    proof->remove(c.lits(), c.size);
  if (locked(c, cref)) {
    for (uint32_t i = 0; i < (c.size == 2 ? 2u : 1u); i++)
      if (reason[c[i].var()] == cref)
        reason[c[i].var()] = CREF_NONE;
  }
  c.deleted = 1;
  wasted_words += ClauseArena::words_of(c);
}

void Internal::remove_satisfied(std::vector<CRef> &list) {
  size_t j = 0;
  for (CRef cref : list) {
    if (satisfied(arena[cref]))
      remove_clause(cref);
    else
      list[j++] = cref;
  }
  list.resize(j);
}

void Internal::purge_watches(bool binaries) {
  auto dead = [this](const Watch &w) { return arena[w.cref].deleted != 0; };
  for (auto &ws : watches)
    ws.erase(std::remove_if(ws.begin(), ws.end(), dead), ws.end());
  if (binaries)
    for (auto &ws : watches_bin)
      ws.erase(std::remove_if(ws.begin(), ws.end(), dead), ws.end());
}

// At root: propagates, and when new units appeared since the last call,
// removes the clauses they satisfy. Returns false when the clauses are
// unsatisfiable.
bool Internal::simplify() {
  if (!ok)
    return false;
  if (propagate() != CREF_NONE) {
    mark_unsat();
    return false;
  }
  if (int64_t(trail.size()) == simplified_assigns)
    return true;
  if (proof) {
    // Units first, so that removing their reasons keeps them derivable.
    for (; proof_root_units < trail.size(); proof_root_units++)
      proof->add(&trail[proof_root_units], 1);
  }
  const size_t wasted_before = wasted_words;
  remove_satisfied(learnts);
  remove_satisfied(learnts_core);
  remove_satisfied(originals);
  if (wasted_words != wasted_before)
    purge_watches(true);
  collect_if_wasteful();
  rebuild_order_heap();
  simplified_assigns = int64_t(trail.size());
  return true;
}

void Internal::collect_if_wasteful() {
  if (double(wasted_words) > double(arena.words()) * opts.garbage_frac)
    collect_garbage();
}

void Internal::relocate(CRef &cref, ClauseArena &to) {
  Clause &c = arena[cref];
  if (c.moved) {
    cref = c.lits()[0].code;
    return;
  }
  const CRef moved_to = to.alloc(c.lits(), c.size, c.learnt);
  Clause &d = to[moved_to];
  d.lbd = c.lbd;
  d.activity = c.activity;
  d.can_be_del = c.can_be_del;
  c.moved = 1;
  c.lits()[0].code = moved_to;
  cref = moved_to;
}

// Copies every live clause into a fresh arena, clause lists order first
// (so that originals and learnt clauses each stay contiguous), then fixes
// the watches and reasons.
void Internal::collect_garbage() {
  ClauseArena to;
  to.reserve(arena.words() - std::min(wasted_words, arena.words()));
  for (CRef &cref : originals)
    relocate(cref, to);
  for (CRef &cref : learnts_core)
    relocate(cref, to);
  for (CRef &cref : learnts)
    relocate(cref, to);
  for (Lit l : trail) {
    CRef &why = reason[l.var()];
    if (why == CREF_NONE)
      continue;
    if (arena[why].deleted)
      why = CREF_NONE;
    else
      relocate(why, to);
  }
  auto fix = [&](std::vector<Watch> &ws) {
    size_t j = 0;
    for (Watch w : ws) {
      if (arena[w.cref].deleted)
        continue;
      relocate(w.cref, to);
      ws[j++] = w;
    }
    ws.resize(j);
  };
  for (auto &ws : watches)
    fix(ws);
  for (auto &ws : watches_bin)
    fix(ws);
  arena.swap(to);
  wasted_words = 0;
}

} // namespace kelvane::sat
