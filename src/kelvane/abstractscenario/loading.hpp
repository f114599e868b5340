// The guard against a creating script that runs its experiment when a load imports it.
#pragma once

#include <string>

namespace kelvane::scenario {

// Raises RuntimeError, naming the script, while a scenario is being loaded in this process or
// in one of its ancestors. `what` says what happened ("generate_scenario was called"): started
// from the script's top level, it would repeat in every job, without end.
void refuse_while_loading(const std::string &what);

// In a job's process (the command `execute`): notes the stops from now on, for its run to take
// over (core::hold_stops), instead of letting one end the load silently.
void hold_stops_of_a_job();

}  // namespace kelvane::scenario
