// The stops of a job's process (SIGTERM, SIGHUP, SIGQUIT, SIGINT) from its start until its run
// takes them over: a stop that comes while the process loads its experiment is noted instead of
// ending it silently, so that the run can say why it never ran its solver.
#pragma once

#include <csignal>
#include <vector>

namespace kelvane::core {

// The four stop signals.
const std::vector<int> &stop_signals();

// Notes the stops from now on with a C-level handler (those ignored stay ignored), then
// unblocks them: the entry point of an experiment directory blocks them first thing for a job.
// Once per process; later calls only unblock.
void hold_stops();

// With the stops blocked by the caller: gives back the handlers that hold_stops replaced and
// returns the first stop that came meanwhile (0 for none, also when nothing held them).
int release_held_stops();

}  // namespace kelvane::core
