// When to restart: Glucose's dynamic restarts (the recent LBD average against
// the global one) with restart blocking on a long trail, or, as an option,
// the Luby sequence. Fed by the conflicts of 'search.cpp'.
// After Audemard & Simon, IJCAI 2009 and CP 2012; Luby, Sinclair & Zuckerman 1993.

#include <cmath>

#include "sat/internal.hpp"

namespace kelvane::sat {

namespace {
// Blocking starts after this many conflicts, as in Glucose.
constexpr uint64_t BLOCKING_START_CONFLICTS = 10000;

// rfirst * luby(rinc, i) conflicts; a product beyond 2^64 saturates.
uint64_t luby_steps(double first, double term) {
  const double steps = first * term;
  return steps >= 18446744073709551615.0 ? UINT64_MAX : uint64_t(steps);
}
} // namespace

void Internal::init_restarts() {
  lbd_queue.init(size_t(opts.lbd_queue_size));
  trail_queue.init(size_t(opts.trail_queue_size));
  luby_index = 0;
  luby_conflicts_left = luby_steps(double(opts.restart_first), luby(double(opts.restart_inc), 0));
}

// Called once per conflict, before backtracking; 'lbd' is that of the learnt
// clause and the trail still holds the conflict's assignment.
void Internal::restart_on_conflict(unsigned lbd) {
  conflicts_for_restarts++;
  if (opts.luby_restart) {
    if (luby_conflicts_left > 0)
      luby_conflicts_left--;
    return;
  }
  trail_queue.push(uint32_t(trail.size()));
  if (stats.conflicts > BLOCKING_START_CONFLICTS && lbd_queue.full() &&
      double(trail.size()) > opts.restart_r * trail_queue.average()) {
    lbd_queue.clear();
    stats.blocked_restarts++;
  }
  lbd_queue.push(lbd);
  sum_lbd += lbd;
}

bool Internal::should_restart() const {
  if (opts.luby_restart)
    return luby_conflicts_left == 0;
  return lbd_queue.full() && lbd_queue.average() * opts.restart_k > sum_lbd / double(conflicts_for_restarts);
}

void Internal::after_restart() {
  stats.restarts++;
  lbd_queue.clear();
  if (opts.luby_restart) {
    luby_index++;
    luby_conflicts_left = luby_steps(double(opts.restart_first), luby(double(opts.restart_inc), luby_index));
  }
}

// The x-th term of the Luby sequence with base y: 1 1 2 1 1 2 4 ... for y = 2.
double Internal::luby(double y, int index) {
  int64_t x = index, size = 1, seq = 0; // 64 bits: 2 * size + 1 passes INT_MAX near index 2^30
  while (size < x + 1) {
    seq++;
    size = 2 * size + 1;
  }
  while (size - 1 != x) {
    size = (size - 1) >> 1;
    seq--;
    x = x % size;
  }
  return std::pow(y, seq);
}

} // namespace kelvane::sat
