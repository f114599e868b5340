#include "kelvane/core/held_stops.hpp"

#include <atomic>
#include <csignal>

namespace kelvane::core {

namespace {

std::atomic<int> first_stop{0};
bool holding = false;
struct sigaction saved_actions[NSIG];
bool saved[NSIG];

// A second stop ends the process as it would have: a load that hangs still ends.
void note_stop(int number) {
    int none = 0;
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
            if (::sigaction(number, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
            struct sigaction noting {};
            noting.sa_handler = note_stop;
            noting.sa_flags = SA_RESTART;
            sigemptyset(&noting.sa_mask);
            if (::sigaction(number, &noting, &saved_actions[number]) == 0) saved[number] = true;
        }
    }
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

}  // namespace kelvane::core
