// Choosing the next decision: the static heuristic while it has unassigned
// variables, then (rarely, with rnd-freq) a random variable, then the most
// active variable of the VSIDS heap. Its value is the forced polarity, else
// the saved phase (false for a new variable). Relies on 'heap.hpp'.
// After MiniSat (Een & Sorensson, SAT 2003) and phase saving (Pipatsrisawat
// & Darwiche, SAT 2007).

#include <cmath>

#include "sat/internal.hpp"

namespace kelvane::sat {

void Internal::rebuild_order_heap() {
  order_heap.build(num_vars(), [&](Var v) { return decision[v] && value(make_lit(v, false)) == UNASSIGNED; });
}

// A multiplicative congruential generator (modulus 2^31 - 1). fmod is exact, so every
// seed of the option's domain stays in [0, modulus), however large.
double Internal::random_double() {
  random_seed = std::fmod(random_seed * 1389796, 2147483647.0);
  return random_seed / 2147483647;
}

Lit Internal::pick_branch_lit() {
  if (static_enabled) {
    while (static_next < static_lits.size()) {
      const Lit l = static_lits[static_next];
      if (value(l) == UNASSIGNED && decision[l.var()])
        return l;
      static_next++;
    }
  }

  Var next = VAR_NONE;
  if (opts.random_var_freq > 0 && !order_heap.empty() && random_double() < opts.random_var_freq) {
    next = order_heap.at(size_t(random_int(int(order_heap.size()))));
    if (value(make_lit(next, false)) != UNASSIGNED || !decision[next])
      next = VAR_NONE;
  }
  while (next == VAR_NONE) {
    if (order_heap.empty())
      return LIT_NONE;
    const Var v = order_heap.pop();
    if (value(make_lit(v, false)) == UNASSIGNED && decision[v])
      next = v;
  }
  const bool negative = forced_phase[next] >= 0 ? forced_phase[next] != 0 : saved_negative[next] != 0;
  return make_lit(next, negative);
}

} // namespace kelvane::sat
