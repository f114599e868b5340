/*
 * Swaps signal actions and keeps the replaced ones so they can be put back. For a job, hold_stops
 * installs note_stop, which records the first stop in first_stop, and release_held_stops restores
 * the old handlers and hands that stop over. For a command, defer_interrupts and resume_interrupts
 * bracket the loading, and end_interrupts_quietly follows the work. While stops are held,
 * defer_interrupts declines, since SIGINT then belongs to note_stop.
 */
#include "kelvane/core/held_stops.hpp"

#include "runsolver/proc_tree.hpp"

#include <Python.h>

#include <atomic>
#include <csignal>

#include <unistd.h>

namespace kelvane::core {

namespace {

// Atomic because note_stop writes it from a signal handler; 0 means no stop yet.
std::atomic<int> first_stop{0};
bool holding = false;
struct sigaction saved_actions[NSIG];
bool saved[NSIG];
struct sigaction interpreter_interrupt;
bool interrupts_deferred = false;
bool quiet_command = false;  // a command of ours, whose Ctrl-C never shows a traceback

// A second stop ends the process as it would have: a load that hangs still ends.
void note_stop(int number) {
    int none = 0;
    // A signal is blocked while its own handler runs, so the raise below takes effect once the
    // handler returns.
    if (first_stop.compare_exchange_strong(none, number)) return;
    ::signal(number, SIG_DFL);
    ::raise(number);
}

sigset_t stop_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int number : stop_signals()) sigaddset(&set, number);
    return set;
}

}  // namespace

const std::vector<int> &stop_signals() {
    static const std::vector<int> numbers{SIGTERM, SIGHUP, SIGQUIT, SIGINT};
    return numbers;
}

void hold_stops() {
    if (!holding) {
        holding = true;
        for (int number : stop_signals()) {
            struct sigaction current {};
            // Skipping an ignored signal leaves saved[number] false, so release_held_stops does
            // not touch it either.
            if (::sigaction(number, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
            struct sigaction noting {};
            noting.sa_handler = note_stop;
            noting.sa_flags = SA_RESTART;
            sigemptyset(&noting.sa_mask);
            if (::sigaction(number, &noting, &saved_actions[number]) == 0) saved[number] = true;
        }
    }
    // Unblocking comes after the handlers are in place: a stop left pending is delivered here, and
    // must find note_stop.
    sigset_t set = stop_set();
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

int release_held_stops() {
    if (!holding) return 0;
    holding = false;
    for (int number : stop_signals())
        if (saved[number]) {
            ::sigaction(number, &saved_actions[number], nullptr);
            saved[number] = false;
        }
    return first_stop.exchange(0);
}

bool defer_interrupts() {
    if (interrupts_deferred || holding) return false;
    struct sigaction current {};
    if (::sigaction(SIGINT, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) != 0 ||
        current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN)
        return false;
    struct sigaction system_default {};
    system_default.sa_handler = SIG_DFL;
    sigemptyset(&system_default.sa_mask);
    // quiet_command outlives resume_interrupts, which clears only interrupts_deferred;
    // end_interrupts_quietly relies on it later.
    if (::sigaction(SIGINT, &system_default, &interpreter_interrupt) == 0) interrupts_deferred = quiet_command = true;
    return interrupts_deferred;
}

void end_by_interrupt() {
    runsolver::die_of_signal(SIGINT);
    ::_exit(128 + SIGINT);
}

bool end_interrupts_quietly() {
    struct sigaction current {};
    if (!quiet_command || ::sigaction(SIGINT, nullptr, &current) != 0 ||
        ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN))
        return true;
    struct sigaction system_default {};
    system_default.sa_handler = SIG_DFL;
    sigemptyset(&system_default.sa_mask);
    ::sigaction(SIGINT, &system_default, nullptr);
    interrupts_deferred = false;
    // A new Ctrl-C now meets the default action; this catches one the interpreter had noted before
    // the switch.
    return surface_noted_interrupt();
}

bool surface_noted_interrupt() {
    if (PyErr_CheckSignals() == 0) return true;
    if (!PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) return false;
    PyErr_Clear();
    end_by_interrupt();
}

void resume_interrupts() {
    if (!interrupts_deferred) return;
    interrupts_deferred = false;
    struct sigaction current {};
    // A handler installed since the deferral wins: only an untouched SIG_DFL is replaced.
    if (::sigaction(SIGINT, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
        current.sa_handler == SIG_DFL)
        ::sigaction(SIGINT, &interpreter_interrupt, nullptr);
}

}  // namespace kelvane::core
