// Creating variables, adding clauses at root, attaching watches, the model,
// and cloning. Relies on 'propagate.cpp' for the units that adding a clause
// implies.

#include <algorithm>
#include <new>
#include <string>

#include "sat/internal.hpp"
#include "sat/room.hpp"

namespace kelvane::sat {

Internal::Internal() {
  level_stamp.assign(1, 0);
  random_seed = opts.seed;
  var_decay = opts.var_decay;
}

std::unique_ptr<Internal> Internal::clone() const {
  auto copy = std::make_unique<Internal>(*this);
  copy->order_heap.rebind(copy->activity);
  copy->proof.reset();
  copy->terminate = nullptr;
  return copy;
}

Var Internal::new_var() {
  const Var v = num_vars();
  if (v == INT32_MAX)
    throw Error(Error::Kind::argument, "the solver holds 2147483647 variables: no more can be made");
  vals.push_back(UNASSIGNED);
  vals.push_back(UNASSIGNED);
  level.push_back(0);
  reason.push_back(CREF_NONE);
  activity.push_back(opts.random_init_act ? random_double() * 0.00001 : 0.0);
  saved_negative.push_back(1);
  forced_phase.push_back(-1);
  decision.push_back(1);
  static_pos.push_back(-1);
  analyze_seen.push_back(0);
  level_stamp.push_back(0);
  watches.emplace_back();
  watches.emplace_back();
  watches_bin.emplace_back();
  watches_bin.emplace_back();
  order_heap.insert(v);
  return v;
}

namespace {
// The capacity for `size` entries, growing geometrically so that one-by-one growth stays linear.
template <typename Table> size_t capacity_for(const Table &table, size_t size) {
  return size > table.capacity() ? std::max(size, table.capacity() + table.capacity() / 2) : table.capacity();
}

template <typename Table> void reserve_for(Table &table, size_t size) {
  table.reserve(capacity_for(table, size));
}

// The bytes that growing `table` to `size` entries allocates: the whole new block, which
// exists beside the old one until it is copied.
template <typename Table> size_t growth_bytes(const Table &table, size_t size) {
  return size > table.capacity() ? capacity_for(table, size) * sizeof(typename Table::value_type) : 0;
}
} // namespace

size_t Internal::growth_bytes_for(Var count) const {
  const size_t vars = size_t(count), lits = 2 * vars;
  return growth_bytes(vals, lits) + growth_bytes(level, vars) + growth_bytes(reason, vars) +
         growth_bytes(activity, vars) + growth_bytes(saved_negative, vars) + growth_bytes(forced_phase, vars) +
         growth_bytes(decision, vars) + growth_bytes(static_pos, vars) + growth_bytes(analyze_seen, vars) +
         growth_bytes(level_stamp, vars + 1) + growth_bytes(watches, lits) + growth_bytes(watches_bin, lits) +
         order_heap.growth_bytes(vars);
}

// All or nothing: the memory that the per-variable tables need is asked for first, and every
// table is reserved before the first one grows, so a variable the process cannot hold is
// refused with the tables as they were, of one length.
void Internal::ensure_vars(Var count) {
  if (count <= num_vars())
    return;
  const size_t needed = growth_bytes_for(count);
  auto refuse = [&] {
    throw Error(Error::Kind::memory, "cannot hold variable " + std::to_string(count) + ": its tables for " +
                                         std::to_string(count) + " variables need " + bytes_text(needed) +
                                         ", which this process cannot allocate");
  };
  if (!can_allocate(needed))
    refuse();
  const size_t vars = size_t(count), lits = 2 * vars;
  try {
    reserve_for(vals, lits);
    reserve_for(level, vars);
    reserve_for(reason, vars);
    reserve_for(activity, vars);
    reserve_for(saved_negative, vars);
    reserve_for(forced_phase, vars);
    reserve_for(decision, vars);
    reserve_for(static_pos, vars);
    reserve_for(analyze_seen, vars);
    reserve_for(level_stamp, vars + 1);
    reserve_for(watches, lits);
    reserve_for(watches_bin, lits);
    order_heap.reserve(vars);
  } catch (const std::bad_alloc &) {
    refuse();
  }
  while (num_vars() < count)
    new_var();
}

void Internal::mark_unsat() {
  if (!ok)
    return;
  ok = false;
  if (proof)
    proof->add(nullptr, 0);
}

void Internal::attach(CRef cref) {
  Clause &c = arena[cref];
  auto &lists = c.size == 2 ? watches_bin : watches;
  lists[(~c[0]).code].push_back(Watch{cref, c[1]});
  lists[(~c[1]).code].push_back(Watch{cref, c[0]});
}

// At root. Sorts the literals, drops duplicates and root-false literals, and
// drops the clause when it is satisfied or a tautology.
void Internal::add_clause(std::vector<Lit> &lits) {
  if (!ok)
    return;
  std::sort(lits.begin(), lits.end());
  size_t j = 0;
  bool shortened = false;
  Lit previous = LIT_NONE;
  for (Lit l : lits) {
    const Value v = value(l);
    if (v == TRUE_VALUE || l == ~previous)
      return;
    if (v == FALSE_VALUE) {
      shortened = true;
    } else if (l != previous) {
      lits[j++] = l;
      previous = l;
    }
  }
  lits.resize(j);
  if (shortened && proof)
    proof->add(lits.data(), lits.size());

  if (lits.empty()) {
    mark_unsat();
  } else if (lits.size() == 1) {
    assign(lits[0], CREF_NONE);
    if (propagate() != CREF_NONE)
      mark_unsat();
  } else {
    const CRef cref = arena.alloc(lits.data(), uint32_t(lits.size()), false);
    originals.push_back(cref);
    attach(cref);
  }
}

void Internal::save_model() {
  model.resize(size_t(num_vars()));
  for (Var v = 0; v < num_vars(); v++)
    model[size_t(v)] = value(make_lit(v, false));
}

} // namespace kelvane::sat
