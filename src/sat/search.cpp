// The CDCL loop: propagate, analyse each conflict and learn, otherwise
// restart, simplify, reduce, take the next assumption or decide; and the
// solve-like calls around it with their budgets, interruption and result.
// Relies on every other concern. After MiniSat (Een & Sorensson, SAT 2003)
// and Glucose (Audemard & Simon, IJCAI 2009).

#include <algorithm>

#include "sat/internal.hpp"

namespace kelvane::sat {

namespace {
constexpr uint64_t TERMINATE_POLL_CONFLICTS = 128;
} // namespace

bool Internal::within_budget() const {
  return (conflict_budget < 0 || int64_t(stats.conflicts) < conflict_budget) &&
         (propagation_budget < 0 || int64_t(stats.propagations) < propagation_budget);
}

bool Internal::stop_requested() {
  if (interrupt_flag.flag.load(std::memory_order_relaxed))
    return true;
  return terminate && terminate();
}

void Internal::learn(const std::vector<Lit> &learnt, unsigned lbd) {
  if (proof)
    proof->add(learnt.data(), learnt.size());
  if (learnt.size() == 1) {
    assign(learnt[0], CREF_NONE);
    return;
  }
  room_to_attach(learnt.data(), uint32_t(learnt.size()), learnts);
  const CRef cref = arena.alloc(learnt.data(), uint32_t(learnt.size()), true);
  Clause &c = arena[cref];
  c.lbd = lbd;
  learnts.push_back(cref);
  attach(cref);
  bump_clause(c);
  assign(learnt[0], cref);
}

// Runs until a model, a contradiction, a restart or a stop. Budgets are
// checked here only in the at_conflicts mode; the caller checks the rest.
SearchResult Internal::search(BudgetMode mode) {
  std::vector<Lit> &learnt = learnt_buffer;
  for (;;) {
    const CRef conflict = propagate();
    if (conflict != CREF_NONE) {
      stats.conflicts++;
      if (stats.conflicts % 5000 == 0 && var_decay < opts.max_var_decay)
        var_decay += 0.01;
      if (decision_level() == 0)
        return SearchResult::unsat;
      int backtrack_level;
      unsigned lbd;
      analyze(conflict, learnt, backtrack_level, lbd);
      restart_on_conflict(lbd);
      cancel_until(backtrack_level);
      learn(learnt, lbd);
      decay_var_activity();
      decay_clause_activity();
      if (mode == BudgetMode::at_conflicts && !within_budget())
        return SearchResult::stopped;
      if (interrupt_flag.flag.load(std::memory_order_relaxed))
        return SearchResult::stopped;
      if (terminate && stats.conflicts % TERMINATE_POLL_CONFLICTS == 0 && terminate())
        return SearchResult::stopped;
      continue;
    }

    if (should_restart()) {
      cancel_until(0);
      after_restart();
      return SearchResult::restart;
    }
    if (decision_level() == 0 && !simplify())
      return SearchResult::unsat;
    if (reduce_due())
      reduce_db();

    Lit next = LIT_NONE;
    while (size_t(decision_level()) < assumptions.size()) {
      const Lit a = assumptions[size_t(decision_level())];
      const Value v = value(a);
      if (v == TRUE_VALUE) {
        new_decision_level(); // a level of its own keeps levels and assumptions aligned
      } else if (v == FALSE_VALUE) {
        analyze_final(~a, final_conflict);
        return SearchResult::unsat;
      } else {
        next = a;
        break;
      }
    }
    if (next == LIT_NONE) {
      if (mode == BudgetMode::at_conflicts && !within_budget())
        return SearchResult::stopped;
      next = pick_branch_lit();
      if (next == LIT_NONE)
        return SearchResult::sat;
      stats.decisions++;
    }
    new_decision_level();
    assign(next, CREF_NONE);
  }
}

// What a search under `assumed` assumptions allocates beyond the variables' tables.
void Internal::reserve_search(const std::vector<Lit> &assumed) {
  reserve_levels(assumed);
  assumptions.reserve(assumed.size());
  lbd_queue.reserve(size_t(opts.lbd_queue_size));
  trail_queue.reserve(size_t(opts.trail_queue_size));
}

// The caller has reserved the search's room (reserve_search), so that memory that runs out leaves
// the last result.
Result Internal::solve(const std::vector<Lit> &assumed, BudgetMode mode) {
  model.clear();
  final_conflict.clear();
  if (!solved_once)
    conflicts_per_reduce = uint64_t(std::max<int64_t>(opts.first_reduce_db, 1));
  solved_once = true;
  if (mode == BudgetMode::none) {
    conflict_budget = -1;
    propagation_budget = -1;
  }
  if (!ok) {
    last_result = Result::unsat;
    return last_result;
  }
  assumptions = assumed;
  init_restarts();

  // A call that throws (the terminate callback, a proof that cannot be written, memory)
  // leaves no result behind: no model, no core.
  Result result = Result::unknown;
  try {
    SearchResult status = SearchResult::restart;
    while (status == SearchResult::restart) {
      if (stop_requested() || (mode != BudgetMode::none && !within_budget())) {
        status = SearchResult::stopped;
        break;
      }
      status = search(mode);
    }
    if (status == SearchResult::sat) {
      save_model();
      result = Result::sat;
      for (Value v : model)
        if (v == UNASSIGNED)
          result = Result::partial;
    } else if (status == SearchResult::unsat) {
      if (final_conflict.empty())
        mark_unsat();
      result = Result::unsat;
    }
    cancel_until(0);
    assumptions.clear();
    if (proof)
      proof->flush();
  } catch (...) {
    cancel_until(0);
    assumptions.clear();
    model.clear();
    final_conflict.clear();
    last_result = Result::unknown;
    throw;
  }
  last_result = result;
  return result;
}

} // namespace kelvane::sat
