// The engine's state and its operations, grouped by concern; each group names
// the file that implements it. The facade in 'solver.hpp' owns one Internal.
//
// Glossary: lit = literal, var = variable, lbd = literal block distance (the
// number of decision levels in a clause), trail = assigned literals in order,
// trail_lim = trail index where each decision level starts, qhead = next trail
// literal to propagate, cref = clause reference (offset in the arena),
// root = decision level 0, UIP = unique implication point.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sat/heap.hpp"
#include "sat/options.hpp"
#include "sat/solver.hpp"
#include "sat/types.hpp"
#include "sat/grow_table.hpp"

namespace kelvane::sat {

#define KELVANE_SAT_CTYPE_integer int64_t
#define KELVANE_SAT_CTYPE_real double
#define KELVANE_SAT_CTYPE_boolean bool

struct Options {
#define KELVANE_SAT_FIELD(field, name, type, def, lo, hi, help) KELVANE_SAT_CTYPE_##type field = def;
  KELVANE_SAT_OPTIONS(KELVANE_SAT_FIELD)
#undef KELVANE_SAT_FIELD
};

// Fixed-size window over the last values pushed, with their running sum
// (Glucose's moving averages of LBD and trail size).
class BoundedQueue {
public:
  void reserve(size_t capacity) { values.reserve(capacity); }
  void init(size_t capacity) {
    values.assign(capacity, 0);
    clear();
  }
  void push(uint32_t x) {
    if (count == values.size()) {
      sum -= values[head];
    } else {
      count++;
    }
    values[head] = x;
    sum += x;
    if (++head == values.size())
      head = 0;
  }
  bool full() const { return count == values.size(); }
  double average() const { return count ? double(sum) / double(count) : 0.0; }
  void clear() {
    head = 0;
    count = 0;
    sum = 0;
  }

private:
  std::vector<uint32_t> values;
  size_t head = 0, count = 0;
  uint64_t sum = 0;
};

// DRUP proof writer, in 'proof.cpp'.
class Proof {
public:
  explicit Proof(const std::string &path);
  ~Proof();
  Proof(const Proof &) = delete;
  Proof &operator=(const Proof &) = delete;
  void add(const Lit *lits, size_t size);
  void remove(const Lit *lits, size_t size);
  void flush();

private:
  void put_clause(const Lit *lits, size_t size);
  void put_int(long value);
  std::string path;
  int write_error = 0; // errno of the first failed write
  std::FILE *file;
  std::vector<char> buffer;
};

// An atomic flag that copies by value, so that Internal stays copyable.
struct InterruptFlag {
  std::atomic<bool> flag{false};
  InterruptFlag() = default;
  InterruptFlag(const InterruptFlag &other) : flag(other.flag.load()) {}
  InterruptFlag &operator=(const InterruptFlag &other) {
    flag.store(other.flag.load());
    return *this;
  }
};

// How a solve-like call treats the budgets.
enum class BudgetMode { none, at_restarts, at_conflicts };

// What search() ended with.
enum class SearchResult { sat, unsat, restart, stopped };

class Internal {
public:
  Internal();
  Internal(const Internal &other) = default; // use clone()
  Internal &operator=(const Internal &) = delete;
  std::unique_ptr<Internal> clone() const; // the copy traces no proof and has no terminate callback

  // Variables and clauses, in 'internal.cpp'.
  Var new_var();
  Var num_vars() const { return Var(vals.size() / 2); }
  void ensure_vars(Var count);
  size_t growth_bytes_for(Var count) const; // what ensure_vars(count) allocates
  void reserve_tables(Var count);
  void release_tables(Var count);
  template <typename Self, typename Visit> static void each_table(Self &self, size_t vars, Visit &&visit);
  void reserve_levels(const std::vector<Lit> &assumed);
  void reserve_search(const std::vector<Lit> &assumed);
  void shrink_vars(Var count);
  void room_to_attach(const Lit *lits, uint32_t size, std::vector<CRef> &list);
  void add_clause(std::vector<Lit> &lits); // at root; may set ok = false
  void attach(CRef cref);
  Result solve(const std::vector<Lit> &assumptions, BudgetMode mode);
  void save_model();
  void mark_unsat(); // the clauses alone are unsatisfiable

  Value value(Lit lit) const { return vals[lit.code]; }
  int level_of(Var v) const { return level[v]; }
  CRef reason_of(Var v) const { return reason[v]; }
  int decision_level() const { return int(trail_lim.size()); }

  // Two-watched-literal propagation and the trail, in 'propagate.cpp'.
  void assign(Lit lit, CRef why);
  CRef propagate(); // the conflicting clause, or CREF_NONE
  void new_decision_level() { trail_lim.push_back(int(trail.size())); }
  void cancel_until(int level);
  bool locked(const Clause &c, CRef cref) const;

  // Conflict analysis: first UIP, minimisation, LBD, in 'analyze.cpp'.
  void analyze(CRef conflict, std::vector<Lit> &out_learnt, int &out_btlevel, unsigned &out_lbd);
  bool lit_redundant(Lit lit, uint32_t abstract_levels);
  void minimise_with_binaries(std::vector<Lit> &learnt);
  unsigned compute_lbd(const Lit *lits, size_t size);
  uint32_t abstract_level(Var v) const { return 1u << (level[v] & 31); }
  void bump_var(Var v);
  void decay_var_activity() { var_inc /= var_decay; }
  void bump_clause(Clause &c);
  void decay_clause_activity() { clause_inc /= opts.clause_decay; }
  void fix_binary_reason(Clause &c, Lit implied) {
    if (c.size == 2 && c[0] != implied)
      std::swap(c[0], c[1]);
  }

  // Glucose dynamic restarts with blocking, and Luby restarts, in 'restart.cpp'.
  void init_restarts();
  void restart_on_conflict(unsigned lbd);
  bool should_restart() const;
  void after_restart();
  static double luby(double y, int x);

  // LBD-based learnt clause reduction, in 'reduce.cpp'.
  bool reduce_due() const;
  void reduce_db();

  // Root-level simplification and garbage collection, in 'collect.cpp'.
  bool simplify();
  void remove_clause(CRef cref);
  void remove_satisfied(std::vector<CRef> &list);
  bool satisfied(const Clause &c) const;
  void purge_watches(bool binaries); // drops watches of deleted clauses
  void collect_if_wasteful();
  void collect_garbage();
  void relocate(CRef &cref, ClauseArena &to);

  // Decisions: VSIDS, phases, static heuristic, in 'decide.cpp'.
  Lit pick_branch_lit();
  void insert_var_order(Var v) {
    if (decision[v] && !order_heap.contains(v))
      order_heap.insert(v);
  }
  void rebuild_order_heap();
  double random_double();
  int random_int(int size) { return int(random_double() * size); }

  // Assumptions and the final conflict, propagation without search, in 'assume.cpp'.
  void analyze_final(Lit p, std::vector<Lit> &out_conflict);
  bool propagate_only(const std::vector<Lit> &assumptions, bool remove_assumptions, std::vector<Lit> &out);

  // The CDCL loop and budgets, in 'search.cpp'.
  SearchResult search(BudgetMode mode);
  bool within_budget() const;
  bool stop_requested();
  void learn(const std::vector<Lit> &learnt, unsigned lbd);

  // --- State ---
  Options opts;
  Statistics stats;
  bool ok = true; // false once the clauses alone are unsatisfiable

  ClauseArena arena;
  std::vector<CRef> originals, learnts;
  std::vector<CRef> learnts_core; // with chanseok: learnt clauses kept for good
  size_t wasted_words = 0;
  GrowTable<std::vector<Watch>> watches;     // by lit: long clauses holding ~lit
  GrowTable<std::vector<Watch>> watches_bin; // by lit: binary clauses holding ~lit

  GrowTable<Value> vals; // by lit
  GrowTable<int> level;  // by var
  GrowTable<CRef> reason;
  std::vector<Lit> trail;
  std::vector<int> trail_lim;
  size_t qhead = 0;

  GrowTable<double> activity;
  double var_inc = 1.0, var_decay = 0.8, clause_inc = 1.0;
  VarHeap order_heap{activity};
  GrowTable<char> saved_negative; // phase saving; a new variable prefers false
  GrowTable<int8_t> forced_phase; // -1 none, 0 positive, 1 negative
  GrowTable<char> decision;
  double random_seed = 91648253.0;

  std::vector<Lit> static_lits;
  GrowTable<int> static_pos; // by var: index in static_lits, or -1
  size_t static_next = 0;
  bool static_enabled = true;

  // by var: 0, or SEEN_REDUNDANT (in the learnt clause, or follows from it), or
  // SEEN_FAILED (does not follow, during minimisation)
  GrowTable<char> analyze_seen;
  static constexpr char SEEN_REDUNDANT = 1, SEEN_FAILED = 3;
  std::vector<std::pair<uint32_t, Lit>> redundant_stack; // (reason index, literal) of lit_redundant
  std::vector<Lit> analyze_toclear, analyze_last_level, learnt_buffer;
  std::vector<Lit> clause_buffer; // the facade's conversions
  GrowTable<uint32_t> level_stamp; // by level, for LBD
  uint32_t stamp = 0;

  BoundedQueue lbd_queue, trail_queue;
  double sum_lbd = 0;
  uint64_t conflicts_for_restarts = 0;
  uint64_t luby_conflicts_left = 0;
  int luby_index = 0;

  uint64_t reduce_round = 1;       // Glucose's curRestart
  uint64_t conflicts_per_reduce = 2000;
  int64_t simplified_assigns = -1; // trail size at the last simplify

  std::vector<Lit> assumptions;
  std::vector<Lit> final_conflict; // negations of the core's assumptions
  bool incremental = false;

  std::vector<Value> model; // by var; empty when the last call found none
  Result last_result = Result::unknown;
  bool solved_once = false;

  int64_t conflict_budget = -1, propagation_budget = -1; // absolute limits
  InterruptFlag interrupt_flag;
  std::function<bool()> terminate;

  std::shared_ptr<Proof> proof; // not shared by clones
  size_t proof_root_units = 0;  // root trail literals already written as lemmas
};

// Parameters by name, in 'options.cpp'.
const std::vector<OptionInfo> &option_table();
void set_option(Internal &internal, const std::string &name, const OptionValue &value);
OptionValue get_option(const Internal &internal, const std::string &name);

} // namespace kelvane::sat
