// The six signals that runsolver, a black box's start and its supervisor pass on to the program as
// they are; who sent one, and which are pending. Plain C++, header only.
#pragma once

#include <signal.h>
#include <time.h>

namespace runsolver {

inline constexpr int kForwardedSignals[] = {SIGABRT, SIGFPE, SIGILL, SIGINT, SIGSEGV, SIGTERM};

// Sent by a process (kill, sigqueue, tgkill, raise). Of the six, the others come from the
// kernel: a terminal's interrupt, sent to its whole foreground group at once.
inline bool sent_by_process(const siginfo_t &info) {
    return info.si_code == SI_USER || info.si_code == SI_QUEUE || info.si_code == SI_TKILL;
}

// The forwarded signals pending for this thread (it blocks them), taken off one by one; those of
// `left` (signals the caller ignores, say) stay.
template <typename F>
void take_pending(F &&each, const sigset_t *left = nullptr) {
    sigset_t forwarded;
    sigemptyset(&forwarded);
    for (int number : kForwardedSignals)
        if (left == nullptr || sigismember(left, number) != 1) sigaddset(&forwarded, number);
    if (sigisemptyset(&forwarded)) return;
    for (;;) {
        siginfo_t info{};
        timespec now{0, 0};
        if (::sigtimedwait(&forwarded, &info, &now) <= 0) return;
        each(info);
    }
}

}  // namespace runsolver
