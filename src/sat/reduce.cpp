// Learnt clause database reduction: every conflicts_per_reduce conflicts,
// half of the learnt clauses go, the worst LBD first (activity breaks ties);
// binary clauses, clauses of LBD <= 2 and clauses whose LBD just improved
// are kept. Relies on 'collect.cpp' for removal. After Audemard & Simon,
// IJCAI 2009; the 'chanseok' variant after Oh, SAT 2015.

#include <algorithm>

#include "sat/internal.hpp"

namespace kelvane::sat {

bool Internal::reduce_due() const {
  if (learnts.empty())
    return false;
  if (opts.chanseok)
    return learnts.size() >= size_t(std::max<int64_t>(opts.first_reduce_db, 1));
  return stats.conflicts >= reduce_round * conflicts_per_reduce;
}

void Internal::reduce_db() {
  stats.reductions++;
  if (opts.chanseok) {
    // Clauses of small LBD are kept for good.
    size_t j = 0;
    for (CRef cref : learnts) {
      if (arena[cref].lbd <= uint32_t(opts.chanseok_limit))
        learnts_core.push_back(cref);
      else
        learnts[j++] = cref;
    }
    learnts.resize(j);
  } else {
    reduce_round = stats.conflicts / conflicts_per_reduce + 1;
  }

  // Worst first: long clauses before binary ones, high LBD, low activity.
  std::sort(learnts.begin(), learnts.end(), [this](CRef a, CRef b) {
    const Clause &x = arena[a], &y = arena[b];
    const bool x_bin = x.size == 2, y_bin = y.size == 2;
    if (x_bin != y_bin)
      return y_bin;
    if (x_bin)
      return false;
    if (x.lbd != y.lbd)
      return x.lbd > y.lbd;
    return x.activity < y.activity;
  });

  // A database of good clauses (small median LBD, and even the worst one
  // small) earns more time before the next reduction.
  if (!opts.chanseok && !learnts.empty()) {
    if (arena[learnts[learnts.size() / 2]].lbd <= 3)
      conflicts_per_reduce += uint64_t(opts.special_inc_reduce_db);
    if (arena[learnts.front()].lbd <= 5)
      conflicts_per_reduce += uint64_t(opts.special_inc_reduce_db);
  }

  size_t limit = learnts.size() / 2;
  size_t j = 0;
  for (size_t i = 0; i < learnts.size(); i++) {
    const CRef cref = learnts[i];
    Clause &c = arena[cref];
    if (c.lbd > 2 && c.size > 2 && c.can_be_del && !locked(c, cref) && i < limit) {
      remove_clause(cref);
      stats.removed_learnts++;
    } else {
      if (!c.can_be_del)
        limit++;
      c.can_be_del = 1;
      learnts[j++] = cref;
    }
  }
  learnts.resize(j);
  if (!opts.chanseok)
    conflicts_per_reduce += uint64_t(opts.inc_reduce_db);
  purge_watches(false); // binary clauses are never reduced
  collect_if_wasteful();
}

} // namespace kelvane::sat
