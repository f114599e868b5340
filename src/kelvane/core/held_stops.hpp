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

// A command of ours (kelvane-run, an experiment directory's script) that Ctrl-C stops while it
// imports kelvane or loads its experiment ends as the signal ends a program, without the
// KeyboardInterrupt traceback of an import: SIGINT is left to the system (SIG_DFL) until
// resume_interrupts. Only where the interpreter's own handler is in place (an ignored SIGINT
// stays ignored). Returns whether it did.
bool defer_interrupts();

// Once a command of ours (one that defer_interrupts took over) has done its work: a Ctrl-C
// from now on ends it as the signal does, not with a traceback out of the interpreter's exit.
// Returns false with a Python error set.
bool end_interrupts_quietly();

// A Ctrl-C that the interpreter has noted but not yet raised ends the process by SIGINT; false
// with a Python error set when another pending handler raised.
bool surface_noted_interrupt();

// Ends the process by SIGINT, as the system's default action does.
[[noreturn]] void end_by_interrupt();

// Gives the interpreter back its SIGINT handler, unless someone set another meanwhile.
void resume_interrupts();

}  // namespace kelvane::core
