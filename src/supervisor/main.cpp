// kelvane-supervisor: starts a system black box's program for the extension, which spawns it the
// way subprocess does (vfork and exec, no copy of the caller). Where fast_start.cpp is built in,
// it does all of the work below before main() runs, with plain system calls; main() then only
// ends what a signalled program left (or does it all, for a command line the early start did not
// take):
//
//     kelvane-supervisor MODE REPORT_FD MASK IGNORED -- PROGRAM ARGUMENT...
//
// It starts with every signal blocked, sets the core-file limit to 0 and runs PROGRAM with the
// signal mask MASK (hexadecimal, bit n-1 for signal n; "-" keeps the mask it was started with),
// the signals of IGNORED (the same form) ignored, and the other dispositions it was started with.
// REPORT_FD is a socket to the caller. What it carries: "E" and the errno when PROGRAM could not
// be executed; in exec mode, "S" and the number of each forwarded signal that reached this
// process before PROGRAM existed, for the caller to pass on, and then the end of the stream as
// PROGRAM runs; in supervise mode, "R" once PROGRAM runs, after which this process waits for the
// caller's word (a byte, or the end of the stream) before it takes any forwarded signal: until
// then the caller can see which of them reached this process (its /proc/PID/status).
// Forwarded signals that IGNORED holds are left alone, as the program inherits them.
//
// MODE exec: PROGRAM replaces this process.
// MODE supervise: this process becomes a child subreaper and runs PROGRAM as its child (where no
// second process can start, under RLIMIT_NPROC, PROGRAM replaces it as in exec mode). It passes
// on to PROGRAM the forwarded signals that the caller sends it, and those that reached it before
// PROGRAM existed, and a terminal's signal when PROGRAM made a group of its own, out of the
// terminal's reach; it adopts and reaps PROGRAM's tree; once PROGRAM has ended after one of the
// forwarded signals reached it (from the caller, or a group signal), it kills everything left
// below it. Then it ends as PROGRAM ended: with its exit status, or by its signal, without core.
#include "child_exec.hpp"
#include "fast_start.hpp"
#include "forwarded_signals.hpp"
#include "limits.hpp"
#include "proc_tree.hpp"
#include "signal_route.hpp"
#include "status_pending.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using runsolver::came_before_this_child;
using runsolver::monotonic_seconds;
using runsolver::take_pending;
constexpr auto &FORWARDED = runsolver::kForwardedSignals;

void report(int fd, char kind, int value) {
    if (fd < 0) return;
    char line[32];
    int length = std::snprintf(line, sizeof line, "%c%d\n", kind, value);
    ssize_t written;
    do {
        written = ::write(fd, line, static_cast<std::size_t>(length));
    } while (written < 0 && errno == EINTR);
}

bool parse_set(const char *text, sigset_t &mask) {
    char *end = nullptr;
    errno = 0;
    unsigned long long bits = std::strtoull(text, &end, 16);
    if (errno != 0 || end == text || *end != '\0') return false;
    sigemptyset(&mask);
    for (int number = 1; number <= 64 && number < NSIG; ++number)
        if (bits & (1ULL << (number - 1))) sigaddset(&mask, number);
    return true;
}

// The descriptors beside the standard ones (the report pipe, the one this program was executed
// through) are not the program's.
void keep_descriptors_from_program() {
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
    long limit = ::sysconf(_SC_OPEN_MAX);
    if (limit < 0 || limit > 65536) limit = 65536;
    for (int fd = 3; fd < limit; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

void close_descriptors() {
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, 0U, ~0U, 0U) == 0) return;
#endif
    long limit = ::sysconf(_SC_OPEN_MAX);
    if (limit < 0 || limit > 65536) limit = 65536;
    for (int fd = 0; fd < limit; ++fd) ::close(fd);
}

// Kills everything below this process, a subreaper: what a killed process had below it comes
// here, and is killed in turn, until no child is left (bounded, for one that cannot die).
void end_descendants() {
    const double deadline = monotonic_seconds() + 5.0;
    for (;;) {
        runsolver::kill_tree(::getpid(), false);
        int status = 0;
        pid_t got;
        while ((got = ::waitpid(-1, &status, WNOHANG)) > 0) {
        }
        if ((got < 0 && errno == ECHILD) || monotonic_seconds() > deadline) return;
        timespec pause{0, 1000 * 1000};
        ::nanosleep(&pause, nullptr);
    }
}

[[noreturn]] void end_as(int status) {
    if (WIFSIGNALED(status)) {
        const int number = WTERMSIG(status);
        ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
        runsolver::die_of_signal(number);
        ::_exit(128 + number);
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 255);
}

// Whether a forwarded signal that reached this process goes on to the program (signal_route.hpp):
// the caller passes every copy it gets on to this process, so one from elsewhere (a group's) is
// left to the caller's; one that came before the program existed (`before_program`, bit n-1 for
// signal n) is the program's, once.
bool pass_on(const siginfo_t &info, pid_t program, pid_t caller, unsigned long long &before_program) {
    const unsigned long long bit = 1ULL << (info.si_signo - 1);
    runsolver::Came came = runsolver::came_by(info.si_code, info.si_pid, caller);
    if (before_program & bit) {
        before_program &= ~bit;
        came = runsolver::Came::before_next;
    }
    runsolver::Below below;
    below.has_terminal_copy = ::getpgid(program) == ::getpgrp();
    below.above_passes_every_copy = true;
    return runsolver::passes_on(came, below);
}

// Every signal stays blocked; the forwarded ones (but those of `left`) and SIGCHLD are taken with
// sigwaitinfo, all others stay pending, so that nothing but the program's end (and SIGKILL) ends
// this process.
[[noreturn]] void supervise(pid_t program, pid_t caller, unsigned long long before_program, const sigset_t &left) {
    bool signalled = false;
    take_pending(
        [&](const siginfo_t &info) {
            signalled = true;
            if (pass_on(info, program, caller, before_program)) ::kill(program, info.si_signo);
        },
        &left);
    sigset_t waited;
    sigemptyset(&waited);
    for (int number : FORWARDED)
        if (sigismember(&left, number) != 1) sigaddset(&waited, number);
    sigaddset(&waited, SIGCHLD);
    int status = W_EXITCODE(255, 0);
    for (;;) {
        int got_status = 0;
        pid_t got;
        bool ended = false;
        while ((got = ::waitpid(-1, &got_status, WNOHANG)) > 0) {
            if (got == program) {
                status = got_status;
                ended = true;
            }
        }
        if (ended || (got < 0 && errno == ECHILD)) break;
        siginfo_t info{};
        if (::sigwaitinfo(&waited, &info) > 0 && info.si_signo != SIGCHLD) {
            signalled = true;
            if (pass_on(info, program, caller, before_program)) ::kill(program, info.si_signo);
        }
    }
    // A signal that came as the program ended counts too.
    take_pending([&](const siginfo_t &) { signalled = true; }, &left);
    if (signalled) end_descendants();
    end_as(status);
}

// Blocks until the caller's word: a byte, or the end of the stream.
void wait_for_word(int fd) {
    if (fd < 0) return;
    char byte;
    while (::read(fd, &byte, 1) < 0 && errno == EINTR) {
    }
}

// Linger mode: the reporting shell of an unbuffered command becomes this once a forwarded signal
// reached it and the command has ended. As the leader of the unbuffer program's terminal it stays
// while others hold that terminal (the command's tree, which got the same signal, in any group),
// for the grace that runsolver gives its tree at most, so that the terminal does not hang up on
// them before they answer; then it kills those left, also those that left for a session of their
// own with the terminal open (the unbuffer program waits for every holder to close it, and the run
// for the unbuffer program), and ends with STATUS.
[[noreturn]] void linger(const char *status_text) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (int number : FORWARDED) ::sigaction(number, &ignore, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const long status = std::strtol(status_text, nullptr, 10);
    const double deadline = monotonic_seconds() + runsolver::kGraceSeconds;
    const pid_t self = ::getpid();
    const long long terminal = runsolver::controlling_terminal(self);
    auto others_left = [&] {
        return terminal != 0 ? !runsolver::terminal_holders(self, terminal, true).empty()
                             : runsolver::group_has_others(self);
    };
    while (others_left() && monotonic_seconds() < deadline) {
        timespec pause{0, 10 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
    }
    for (pid_t left : runsolver::terminal_holders(self, terminal, true)) ::kill(left, SIGKILL);
    ::_exit(static_cast<int>(status & 0xff));
}

[[noreturn]] void usage() {
    static const char text[] =
        "usage: kelvane-supervisor exec|supervise REPORT_FD MASK IGNORED -- PROGRAM ARGUMENT...\n";
    ssize_t ignored = ::write(2, text, sizeof text - 1);
    (void)ignored;
    ::_exit(127);
}

}  // namespace

int main(int argc, char **argv) {
    sigset_t all, entry;
    sigfillset(&all);
    if (fast_start_state.supervising) {
        // The early start (fast_start.cpp) has run the program below this process, which ended
        // after a forwarded signal: what is left goes.
        end_descendants();
        end_as(fast_start_state.program_status);
    }
    ::sigprocmask(SIG_SETMASK, &all, &entry);
    if (fast_start_state.ran) {
        // It blocked every signal first: the mask this process was started with is its record.
        sigemptyset(&entry);
        for (int number = 1; number <= 64 && number < NSIG; ++number)
            if (fast_start_state.entry_mask & (1ULL << (number - 1))) sigaddset(&entry, number);
    }
    if (argc == 3 && std::strcmp(argv[1], "linger") == 0) linger(argv[2]);
    if (argc < 7 || std::strcmp(argv[5], "--") != 0) usage();
    const bool supervising = std::strcmp(argv[1], "supervise") == 0;
    if (!supervising && std::strcmp(argv[1], "exec") != 0) usage();
    char *end = nullptr;
    long report_fd = std::strtol(argv[2], &end, 10);
    if (end == argv[2] || *end != '\0' || report_fd > 1 << 20) usage();
    sigset_t mask = entry;
    if (std::strcmp(argv[3], "-") != 0 && !parse_set(argv[3], mask)) usage();
    sigset_t ignored;
    if (!parse_set(argv[4], ignored)) usage();
    // The forwarded signals the caller ignores: neither taken nor passed on.
    sigset_t left;
    sigemptyset(&left);
    for (int number : FORWARDED) {
        struct sigaction now {};
        ::sigaction(number, nullptr, &now);
        if (sigismember(&ignored, number) == 1 || (!(now.sa_flags & SA_SIGINFO) && now.sa_handler == SIG_IGN))
            sigaddset(&left, number);
    }
    char **command = argv + 6;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    const int report_to = report_fd >= 0 ? static_cast<int>(report_fd) : -1;
    keep_descriptors_from_program();
    // Executed through a descriptor, its name would be that number.
    ::prctl(PR_SET_NAME, "kelvane-supervisor", 0, 0, 0);

    struct rlimit none = {0, 0};
    ::setrlimit(RLIMIT_CORE, &none);

    // Exec mode: the forwarded signals that came meanwhile go to the caller, which passes them on
    // once the program runs; one that the program's mask blocks stays pending for it. So do those
    // the caller held pending once this process existed, read first ("C" says they were read): a
    // caller with one thread keeps them pending, and counts what it finds later as the program's.
    auto execute_in_place = [&]() {
        for (int number = 1; number < NSIG; ++number)
            if (sigismember(&ignored, number) == 1) ::sigaction(number, &ignore, nullptr);
        unsigned long long callers = 0;
        if (runsolver::pending_of_process(::getppid(), callers)) {
            for (int number : FORWARDED)
                if ((callers & (1ULL << (number - 1))) && sigismember(&left, number) != 1 &&
                    sigismember(&mask, number) != 1)
                    report(report_to, 'S', number);
            report(report_to, 'C', 0);
        }
        take_pending([&](const siginfo_t &info) {
            if (sigismember(&mask, info.si_signo) == 1) {
                ::raise(info.si_signo);
                return;
            }
            report(report_to, 'S', info.si_signo);
        }, &left);
        ::sigprocmask(SIG_SETMASK, &mask, nullptr);
        const int failure = runsolver::execute_command(command);
        ::sigprocmask(SIG_SETMASK, &all, nullptr);
        report(report_to, 'E', failure);
        ::_exit(127);
    };
    if (!supervising || ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) execute_in_place();

    const pid_t caller = ::getppid();
    // The program gets the dispositions this process was started with; here the forwarded
    // signals and SIGCHLD must be queued, not ignored (an ignored SIGCHLD would reap the program
    // unseen).
    struct sigaction given[NSIG];
    struct sigaction by_default {};
    by_default.sa_handler = SIG_DFL;
    sigemptyset(&by_default.sa_mask);
    int changed[sizeof FORWARDED / sizeof FORWARDED[0] + 1];
    std::size_t count = 0;
    for (int number : FORWARDED) changed[count++] = number;
    changed[count++] = SIGCHLD;
    for (std::size_t i = 0; i < count; ++i) ::sigaction(changed[i], &by_default, &given[changed[i]]);

    // vfork: this process has one thread and every signal blocked, and the child only sets its
    // own signal state before exec; it tells a failed exec through `failure`, and which of the
    // forwarded signals came before it existed through `before_program`, which it shares.
    static volatile int failure = 0;
    static volatile unsigned long long before_program = 0;
    const pid_t supervisor = ::getpid();
    const pid_t program = ::vfork();
    if (program < 0 && errno == EAGAIN) {
        // No room for a second process: the program runs in this one's place.
        for (std::size_t i = 0; i < count; ++i) ::sigaction(changed[i], &given[changed[i]], nullptr);
        ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
        execute_in_place();
    }
    if (program < 0) {
        report(report_to, 'E', errno);
        ::_exit(127);
    }
    if (program == 0) {
        before_program = came_before_this_child(supervisor, left);
        for (std::size_t i = 0; i < count; ++i)
            if (given[changed[i]].sa_handler == SIG_IGN) ::sigaction(changed[i], &given[changed[i]], nullptr);
        for (int number = 1; number < NSIG; ++number)
            if (sigismember(&ignored, number) == 1) ::sigaction(number, &ignore, nullptr);
        ::sigprocmask(SIG_SETMASK, &mask, nullptr);
        failure = runsolver::execute_command(command);
        ::_exit(127);
    }
    if (failure != 0) {
        int status = 0;
        while (::waitpid(program, &status, 0) < 0 && errno == EINTR) {
        }
        report(report_to, 'E', failure);
        ::_exit(127);
    }
    // The program runs. Nothing is taken until the caller has looked at what reached this process.
    report(report_to, 'R', 0);
    wait_for_word(report_to);
    // The pipes of the caller and the report stay with the program alone.
    close_descriptors();
    supervise(program, caller, before_program, left);
}
