// The C-level state that a black box run's signal code shares between its files: where the
// handlers send signals (passing_on.cpp), the whole-tree walk (tree_signals.cpp), the hold of a
// start (program_start.cpp) and the leftovers' watch (leftovers.cpp). Internal to the black
// boxes; every item is safe to use in a signal handler.
#pragma once

#include "runsolver/forwarded_signals.hpp"
#include "runsolver/signal_route.hpp"
#include "runsolver/tree_walk.hpp"

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>

namespace kelvane::blackbox {

inline constexpr auto &FORWARDED = runsolver::kForwardedSignals;

// A fault of this process itself, not a signal sent to it: passing it on would only
// return to the faulting instruction.
inline bool own_fault(int number, const siginfo_t *info) {
    return (number == SIGSEGV || number == SIGFPE || number == SIGILL) && info != nullptr && info->si_code > 0;
}

inline bool ignored_action(const struct sigaction &action) {
    return !(action.sa_flags & SA_SIGINFO) && action.sa_handler == SIG_IGN;
}

// Without the sender's details, a signal counts as sent by a process.
inline bool sent_by_process(const siginfo_t *info) {
    return info == nullptr || runsolver::sent_by_process(*info);
}

// Passing signals on, in passing_on.cpp.
// Where the C-level handler sends the signals it receives, and what it replaced.
extern std::atomic<pid_t> forward_pid;
extern struct sigaction replaced_actions[NSIG];
// Signals sent on at C level that Python handles as well: Python's own C-level handler, called
// after the signal was sent on, and how many were sent on that Python's handler has not seen.
extern std::atomic<bool> chained[NSIG];
extern struct sigaction python_actions[NSIG];
extern std::atomic<int> sent_at_once[NSIG];
// An interrupt raised in Python alone (PyErr_SetInterruptEx), which no C-level handler saw: the one
// copy that Python's handler passes on while the C-level one is chained in front of it.
extern std::atomic<bool> raised_in_python[NSIG];
// Whether a terminal's signal that reached the child as well is sent to it no second time
// (SignalHandlers::install), and the terminal's signals that the start's hand-over raises again.
extern std::atomic<bool> skip_reached;
extern std::atomic<bool> raised_for_terminal[NSIG];
// Whether the run's program runs below an unbuffer program, on a terminal of its own that no
// signal of the caller's terminal or group reaches (see unbuffered_command).
extern std::atomic<bool> to_inner_terminal;
// The copies from above (the caller's parent) and from elsewhere of the run under way.
extern runsolver::CopyPairs copy_pairs;
// Sends `number` to the foreground group of the unbuffer program's terminal below `root`, once
// the command there has been executed.
void send_to_inner_terminal(pid_t root, int number);
// The C-level handler that passes a signal on.
void forward_signal(int number, siginfo_t *info, void *context);

// The whole tree, in tree_signals.cpp.
// Asked for by WholeTreeSignals; in force for the run under way (ProgramTree::started): each signal
// goes to every process of the program's tree, and what the program leaves has its grace.
extern bool whole_tree_asked;
extern std::atomic<bool> whole_tree;
// The run's child is kelvane-supervisor, above the program (a caller with more threads): the walk
// starts below it, and it gets nothing (it would pass the signal on to the program again).
extern std::atomic<bool> tree_root_apart;
// The caller adopts the program's orphans (one thread): they are its children.
extern std::atomic<bool> tree_adopts;
// The caller's children from before the run's start (ProgramTree::started), not the program's.
inline constexpr std::size_t MAX_WATCHED_OWN = 1024;
extern pid_t watched_own[MAX_WATCHED_OWN];
extern std::size_t watched_own_count;
bool own_before_start(pid_t pid);
// Sends `number` to every process of the program's tree once (see tree_signals.cpp).
void signal_program_tree(pid_t program, int number, bool terminal_copy);

// The caller's own children (it has one thread, when it adopts), by the one walker; `table` is
// read here when the walk needs it.
template <typename F>
void for_each_own_child(F &&each, runsolver::ParentTable &table) {
    if (runsolver::walk_needs_table()) table.read();
    runsolver::for_each_child(::getpid(), each, &table);
}

// Leftovers, in leftovers.cpp: ends them at C level once the program has ended after a signal.
void end_leftovers_if_due();

// The hold of a start, in program_start.cpp: the action a signal had before the hold, while one
// is under way; else the current one.
void action_before_hold(int number, struct sigaction &action);

}  // namespace kelvane::blackbox
