// Creating variables, adding clauses at root, attaching watches, the model,
// and cloning. Relies on 'propagate.cpp' for the units that adding a clause
// implies.

#include <algorithm>
#include <new>
#include <string>
#include <type_traits>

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
  copy->reserve_tables(num_vars()); // a copied vector holds no more than its entries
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

// The bytes that growing `table` to `size` entries allocates: the whole new block, which
// exists beside the old one until it is copied.
template <typename Table> size_t growth_bytes(const Table &table, size_t size) {
  return size > table.capacity() ? capacity_for(table, size) * sizeof(typename Table::value_type) : 0;
}
} // namespace

// Every table with an entry per variable or per literal, and every buffer that a search may
// fill with up to one entry per variable (the trail, the levels, the analysis stacks, the core,
// the model), with the entries it needs for `vars` variables. The reckoning of the bytes and
// the reservation walk this one list, so that no table is left to grow inside a search.
template <typename Self, typename Visit> void Internal::each_table(Self &self, size_t vars, Visit &&visit) {
  const size_t lits = 2 * vars;
  visit(self.vals, lits);
  visit(self.watches, lits);
  visit(self.watches_bin, lits);
  visit(self.level, vars);
  visit(self.reason, vars);
  visit(self.activity, vars);
  visit(self.saved_negative, vars);
  visit(self.forced_phase, vars);
  visit(self.decision, vars);
  visit(self.static_pos, vars);
  visit(self.analyze_seen, vars);
  visit(self.level_stamp, vars + 1);
  visit(self.trail, vars);
  visit(self.trail_lim, vars);
  visit(self.learnt_buffer, vars + 1);
  visit(self.analyze_toclear, vars + 1);
  visit(self.analyze_last_level, vars);
  visit(self.redundant_stack, vars);
  visit(self.final_conflict, vars + 1);
  visit(self.model, vars);
  visit(self.order_heap.entries_table(), vars);
  visit(self.order_heap.position_table(), vars);
}

size_t Internal::growth_bytes_for(Var count) const {
  size_t bytes = 0;
  each_table(*this, size_t(count), [&](const auto &table, size_t size) { bytes += growth_bytes(table, size); });
  return bytes;
}

// Throws std::bad_alloc with the room of every table given back.
void Internal::reserve_tables(Var count) {
  try {
    each_table(*this, size_t(count), [](auto &table, size_t size) { table.reserve(capacity_for(table, size)); });
  } catch (const std::bad_alloc &) {
    release_tables(num_vars());
    throw;
  }
}

namespace {
template <typename T> struct IsGrowTable : std::false_type {};
template <typename T> struct IsGrowTable<GrowTable<T>> : std::true_type {};

// A vector moves into a block of the wanted size; should even that fail, it keeps its room.
template <typename T> void shrink_room(std::vector<T> &table, size_t wanted) {
  wanted = std::max(wanted, table.size());
  if (wanted >= table.capacity())
    return;
  try {
    std::vector<T> smaller;
    smaller.reserve(wanted);
    smaller.assign(table.begin(), table.end());
    table.swap(smaller);
  } catch (const std::bad_alloc &) {
  }
}
} // namespace

// After a growth that failed: each table keeps the room that `count` variables need, so the
// memory the failed call took is the process's again. The realloc'd tables go first, giving
// back the bulk, so that the vectors can then move into their smaller blocks.
void Internal::release_tables(Var count) {
  each_table(*this, size_t(count), [](auto &table, size_t size) {
    if constexpr (IsGrowTable<std::decay_t<decltype(table)>>::value)
      table.shrink_room(size);
  });
  each_table(*this, size_t(count), [](auto &table, size_t size) {
    if constexpr (!IsGrowTable<std::decay_t<decltype(table)>>::value)
      shrink_room(table, size);
  });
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
  if (needed != 0) { // else every table has room already
    if (!can_allocate(needed))
      refuse();
    try {
      reserve_tables(count);
    } catch (const std::bad_alloc &) {
      refuse();
    }
  }
  while (num_vars() < count)
    new_var();
}

// A level opens on a decision, or on an assumption that already holds. Once the assumptions
// have their levels every one of their variables is assigned, and each later level assigns one
// more variable: the levels are at most the variables plus the assumptions that repeat a
// variable, which only then ask for room beyond the variables' tables.
void Internal::reserve_levels(const std::vector<Lit> &assumed) {
  size_t repeats = 0;
  for (Lit a : assumed) {
    repeats += analyze_seen[a.var()] != 0;
    analyze_seen[a.var()] = 1;
  }
  for (Lit a : assumed)
    analyze_seen[a.var()] = 0;
  const size_t levels = size_t(num_vars()) + repeats;
  trail_lim.reserve(capacity_for(trail_lim, levels));
  level_stamp.reserve(capacity_for(level_stamp, levels + 1));
  while (level_stamp.size() < levels + 1)
    level_stamp.push_back(0);
}

// Takes back the variables from `count` on, which nothing holds yet (a call that made them
// ran out of memory before a clause or an assignment named them).
void Internal::shrink_vars(Var count) {
  const size_t made = size_t(num_vars() - count), vars = size_t(count), lits = 2 * vars;
  vals.truncate(lits);
  watches.truncate(lits);
  watches_bin.truncate(lits);
  level.truncate(vars);
  reason.truncate(vars);
  activity.truncate(vars);
  saved_negative.truncate(vars);
  forced_phase.truncate(vars);
  decision.truncate(vars);
  static_pos.truncate(vars);
  analyze_seen.truncate(vars);
  level_stamp.truncate(level_stamp.size() - made); // new_var() added one each
  order_heap.remove_from(count);
  release_tables(count);
}

namespace {
// Room for one more entry, grown as push_back would grow it, so that the push cannot throw.
template <typename Vector> void room_for_one(Vector &v) {
  if (v.size() == v.capacity())
    v.reserve(std::max<size_t>(4, 2 * v.capacity()));
}
} // namespace

// What attach() and the list of the clause will take, had before the clause exists, so that
// running out of memory leaves no clause half attached.
void Internal::room_to_attach(const Lit *lits, uint32_t size, std::vector<CRef> &list) {
  auto &lists = size == 2 ? watches_bin : watches;
  room_for_one(list);
  room_for_one(lists[(~lits[0]).code]);
  room_for_one(lists[(~lits[1]).code]);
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
    room_to_attach(lits.data(), uint32_t(lits.size()), originals);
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
