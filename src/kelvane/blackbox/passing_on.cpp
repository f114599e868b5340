// Passing a signal on to a waiting run's program, at C level: who sent the copy, whether the
// program has it already (the terminal's, the other copy of a pair: runsolver/signal_route.hpp),
// and where it goes (the program, unbuffer's terminal, or the whole tree: tree_signals.cpp).
#include "kelvane/blackbox/signal_state.hpp"

#include "runsolver/inner_terminal.hpp"
#include "runsolver/proc_tree.hpp"

#include <errno.h>
#include <time.h>

namespace kelvane::blackbox {

std::atomic<pid_t> forward_pid{0};
struct sigaction replaced_actions[NSIG];
std::atomic<bool> chained[NSIG];
struct sigaction python_actions[NSIG];
std::atomic<int> sent_at_once[NSIG];
std::atomic<bool> raised_in_python[NSIG];
std::atomic<bool> skip_reached{false};
std::atomic<bool> raised_for_terminal[NSIG];
std::atomic<bool> to_inner_terminal{false};
runsolver::CopyPairs copy_pairs;

namespace {

// How a copy reached the caller: a terminal's that the start's hand-over raised again counts as
// the terminal's.
runsolver::Came came_to_caller(int number, const siginfo_t *info) {
    if (info == nullptr) return runsolver::Came::from_elsewhere;
    if (info->si_code == SI_TKILL && info->si_pid == ::getpid() && raised_for_terminal[number].exchange(false))
        return runsolver::Came::from_terminal;
    return runsolver::came_by(info->si_code, info->si_pid, ::getppid());
}

}  // namespace

// Sends `number` to the foreground group of the unbuffer program's terminal below `root`, as that
// terminal would give it, once the command there has been executed: until then (the unbuffer
// program still starts, or its shell has not executed the command yet) it waits, 5 s at most, for
// a signal that came meanwhile is the program's all the same. Async-signal-safe.
void send_to_inner_terminal(pid_t root, int number) {
    const double deadline = runsolver::monotonic_seconds() + 5.0;
    for (;;) {
        if (runsolver::send_to_unbuffered_command(root, number, false) != runsolver::Delivery::to_come) return;
        if (runsolver::monotonic_seconds() > deadline) {
            const runsolver::UnbufferedCommand late = runsolver::unbuffered_command_below(root);
            if (late.terminal_group > 0) ::kill(-late.terminal_group, number);
            return;
        }
        timespec pause{0, 1000 * 1000};
        ::nanosleep(&pause, nullptr);
    }
}

void forward_signal(int number, siginfo_t *info, void *context) {
    int saved_errno = errno;
    if (own_fault(number, info)) {
        // The instruction runs again, now under the handler that was there before.
        ::sigaction(number, &replaced_actions[number], nullptr);
    } else {
        const bool to_python = chained[number].load();
        pid_t pid = forward_pid.load();
        if (pid > 0) {
            if (to_python) sent_at_once[number].fetch_add(1);
            const runsolver::Came came = came_to_caller(number, info);
            // The child has the terminal's copy when it is in this process's group, the terminal's
            // foreground group; the program on an unbuffer program's terminal has none.
            const bool child_reached = came == runsolver::Came::from_terminal && skip_reached.load() &&
                                       ::getpgid(pid) == ::getpgrp();
            const bool inner = to_inner_terminal.load();
            runsolver::Below below;
            below.second_of_a_pair = copy_pairs.second_copy(number, came, runsolver::monotonic_nanoseconds(),
                                                            info != nullptr ? info->si_pid : 0);
            if (whole_tree.load() && !inner) {
                // Each member is judged by its own group.
                if (runsolver::passes_on(came, below))
                    signal_program_tree(pid, number, came == runsolver::Came::from_terminal && skip_reached.load());
            } else {
                below.has_terminal_copy = child_reached && !inner;
                if (runsolver::passes_on(came, below)) {
                    if (!child_reached) ::kill(pid, number);
                    if (inner) send_to_inner_terminal(pid, number);
                }
            }
        }
        if (to_python) {
            const struct sigaction &python = python_actions[number];
            if (python.sa_flags & SA_SIGINFO)
                python.sa_sigaction(number, info, context);
            else if (python.sa_handler != SIG_DFL && python.sa_handler != SIG_IGN)
                python.sa_handler(number);
        }
        end_leftovers_if_due();
    }
    errno = saved_errno;
}

}  // namespace kelvane::blackbox
