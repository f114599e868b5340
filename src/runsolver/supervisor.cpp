// The runner's event loop; see supervisor.hpp. Relies on proc_tree.cpp for
// the figures, limits.cpp for the decisions and stamper.cpp for the output.
#include "supervisor.hpp"

#include "child_exec.hpp"
#include "forwarded_signals.hpp"
#include "inner_terminal.hpp"
#include "limits.hpp"
#include "signal_route.hpp"
#include "watcher_labels.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace runsolver {

namespace {

// The other catchable signals whose default action would end the runner at once, leaving the tree
// running without limits and the report unwritten (a closed terminal's SIGHUP, Ctrl-\'s SIGQUIT, a
// batch system's SIGUSR1), plus the real-time signals, added at run time. Each asks the run to
// end, so the tree gets SIGTERM in its place: a shell and its background jobs ignore SIGQUIT, and
// many programs SIGHUP. SIGPIPE stays ignored: a reader of the output that goes away does not end
// the run.
const int kEndingSignals[] = {SIGHUP,  SIGQUIT, SIGTRAP, SIGBUS,    SIGUSR1, SIGUSR2, SIGALRM, SIGSTKFLT,
                              SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSYS};

bool forwarded_as_is(int signal) {
    return std::find(std::begin(kForwardedSignals), std::end(kForwardedSignals), signal) != std::end(kForwardedSignals);
}

// How long a signal stays owed to an unbuffered command that is still to come (receivers), and
// how often the loop looks for it meanwhile.
constexpr double kOwedSeconds = 5.0;
constexpr double kOwedLookSeconds = 0.002;
// Longest sleep of the loop when nothing is due.
constexpr double kIdleWakeSeconds = 3600;
// CPU figure of a time stamp may be this old before the tree is read again.
constexpr double kStampRefreshSeconds = 0.01;
constexpr std::size_t kReadChunk = 1 << 16;

unsigned usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<unsigned>(count);
    }
    long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1u;
}

std::string error_text(const std::string &what, int error) {
    return what + ": " + std::strerror(error);
}

std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// Writes or reads `size` bytes whole, across interruptions; returns what was read.
void write_all(int fd, const void *data, std::size_t size) {
    const char *at = static_cast<const char *>(data);
    while (size > 0) {
        ssize_t done = ::write(fd, at, size);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return;
        at += done;
        size -= static_cast<std::size_t>(done);
    }
}

std::size_t read_all(int fd, void *data, std::size_t size) {
    char *at = static_cast<char *>(data);
    std::size_t got = 0;
    while (got < size) {
        ssize_t done = ::read(fd, at + got, size - got);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) break;
        got += static_cast<std::size_t>(done);
    }
    return got;
}

void close_fd(int &fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

Supervisor::Supervisor(const Options &options, Watcher &watcher)
    : options_(options), watcher_(watcher), tree_(::getpid()), cpus_(usable_cpus()) {}

Supervisor::~Supervisor() {
    close_fd(signal_fd_);
    close_fd(output_fd_);
}

int Supervisor::run() {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
        throw RunnerError(error_text("cannot become a subreaper", errno));
    }
    install_signal_handling();
    reaped_before_ = ProcessTree::reaped_times();
    start_child();
    // The early ones are pending here now: passed on at once, and no later signal counts as one.
    read_signals();
    early_signals_ = 0;
    event_loop();
    // The report does not wait for a slow reader of the time-stamped output.
    write_report();
    watcher_.close();
    finish_output();
    return *child_status_;
}

// A signal that the runner's caller ignores (nohup, `trap '' INT`, a batch system's wrapper) stays
// ignored, for the runner and the command alike: it is neither caught nor passed on.
static bool inherited_as_ignored(int signal) {
    struct sigaction now {};
    return ::sigaction(signal, nullptr, &now) == 0 && !(now.sa_flags & SA_SIGINFO) && now.sa_handler == SIG_IGN;
}

void Supervisor::install_signal_handling() {
    sigemptyset(&handled_);
    sigaddset(&handled_, SIGCHLD);
    auto handle = [&](int signal) {
        if (!inherited_as_ignored(signal)) sigaddset(&handled_, signal);
    };
    for (int signal : kForwardedSignals) handle(signal);
    for (int signal : kEndingSignals) handle(signal);
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) handle(signal);
    if (::sigprocmask(SIG_BLOCK, &handled_, &original_mask_) != 0) {
        throw RunnerError(error_text("cannot block signals", errno));
    }
    signal_fd_ = ::signalfd(-1, &handled_, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signal_fd_ < 0) throw RunnerError(error_text("cannot create a signalfd", errno));
    // A reader of our stdout that goes away must not kill the runner before
    // it has reaped the tree and written the report.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, &original_sigpipe_);
    // An inherited SIG_IGN for SIGCHLD would have the kernel discard the
    // children's statuses; the command gets the caller's setting back.
    struct sigaction by_default {};
    by_default.sa_handler = SIG_DFL;
    sigemptyset(&by_default.sa_mask);
    ::sigaction(SIGCHLD, &by_default, &original_sigchld_);
}

void Supervisor::start_child() {
    int exec_error_pipe[2];
    if (::pipe2(exec_error_pipe, O_CLOEXEC) != 0) throw RunnerError(error_text("cannot create a pipe", errno));
    int output_pipe[2] = {-1, -1};
    if (options_.timestamp && ::pipe2(output_pipe, O_CLOEXEC) != 0) {
        throw RunnerError(error_text("cannot create a pipe", errno));
    }
    std::vector<char *> argv;
    for (const std::string &word : options_.command) argv.push_back(const_cast<char *>(word.c_str()));
    argv.push_back(nullptr);
    const pid_t runner = ::getpid();
    // The forwarded signals this runner does not take (the caller ignores them): nobody's.
    sigset_t not_taken;
    sigemptyset(&not_taken);
    for (int signal : kForwardedSignals)
        if (sigismember(&handled_, signal) != 1) sigaddset(&not_taken, signal);

    start_time_ = monotonic_seconds();
    pid_t pid = ::fork();
    if (pid < 0) throw RunnerError(error_text("cannot fork", errno));
    if (pid == 0) {
        // The child dies with the runner, even when the runner is SIGKILLed.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
        if (::getppid() != runner) ::_exit(127);
        ::sigaction(SIGPIPE, &original_sigpipe_, nullptr);
        ::sigaction(SIGCHLD, &original_sigchld_, nullptr);
        if (output_pipe[1] >= 0) {
            // Moved above 2 first, so that dup2 never meets itself.
            int merged = ::fcntl(output_pipe[1], F_DUPFD_CLOEXEC, 3);
            ::dup2(merged, STDOUT_FILENO);
            ::dup2(merged, STDERR_FILENO);
        }
        // Still blocked here: which of the forwarded signals came before this child, for the
        // runner to pass on once the command runs; and those that reached it since, taken off so
        // that they do not end it before the command runs, passed on the same way. One that the
        // command's mask blocks stays pending for it.
        unsigned long long early = came_before_this_child(runner, not_taken);
        sigset_t left = not_taken;
        for (int signal : kForwardedSignals)
            if (sigismember(&original_mask_, signal) == 1) sigaddset(&left, signal);
        take_pending([&](const siginfo_t &info) { early |= 1ULL << (info.si_signo - 1); }, &left);
        write_all(exec_error_pipe[1], &early, sizeof early);
        ::sigprocmask(SIG_SETMASK, &original_mask_, nullptr);
        int error = execute_command(argv.data());
        write_all(exec_error_pipe[1], &error, sizeof error);
        ::_exit(error == ENOENT ? 127 : 126);
    }
    child_ = pid;
    ::close(exec_error_pipe[1]);
    if (output_pipe[1] >= 0) {
        ::close(output_pipe[1]);
        output_fd_ = output_pipe[0];
        ::fcntl(output_fd_, F_SETFL, ::fcntl(output_fd_, F_GETFL) | O_NONBLOCK);
        stamper_ = std::make_unique<LineStamper>(STDOUT_FILENO, [this] { return stamp_now(); });
    }
    // The child's word: the early signals, then an errno when the command could not be executed;
    // nothing more once the command runs.
    struct {
        unsigned long long early;
        int exec_error;
    } word{0, 0};
    const std::size_t got = read_all(exec_error_pipe[0], &word.early, sizeof word.early);
    const std::size_t got_error = got == sizeof word.early ? read_all(exec_error_pipe[0], &word.exec_error, sizeof word.exec_error) : 0;
    ::close(exec_error_pipe[0]);
    if (got == sizeof word.early) early_signals_ = word.early;
    if (got_error == sizeof word.exec_error) {
        std::fprintf(stderr, "runsolver: cannot run '%s': %s\n", argv[0], std::strerror(word.exec_error));
    }
}

double Supervisor::elapsed() const { return monotonic_seconds() - start_time_; }

void Supervisor::event_loop() {
    next_check_ = seconds_to_next_check(options_, 0, cpus_);
    while (!(child_status_ && no_children_left_)) {
        double now = elapsed();
        double wait = std::max(0.0, next_wake(now) - now);
        timespec timeout{static_cast<time_t>(wait),
                         static_cast<long>((wait - static_cast<double>(static_cast<time_t>(wait))) * 1e9)};

        pollfd fds[3];
        fds[0] = {signal_fd_, POLLIN, 0};
        bool reading = output_fd_ >= 0 && !stamper_->queue_full();
        fds[1] = {reading ? output_fd_ : -1, POLLIN, 0};
        bool writing = stamper_ && stamper_->has_pending();
        fds[2] = {writing ? STDOUT_FILENO : -1, POLLOUT, 0};
        if (::ppoll(fds, 3, &timeout, nullptr) < 0 && errno != EINTR) {
            throw RunnerError(error_text("poll failed", errno));
        }
        if (fds[0].revents & POLLIN) read_signals();
        reap_children();
        if (fds[1].revents) read_output();
        if (fds[2].revents) stamper_->write_some();
        now = elapsed();
        check_limits(now);
        advance_termination(now);
        pay_owed_signals(monotonic_seconds());
    }
}

double Supervisor::next_wake(double now) const {
    double wake = now + kIdleWakeSeconds;
    if (!child_status_ && !limit_fired_) {
        wake = std::min(wake, next_check_);
        if (options_.wall_limit_seconds) wake = std::min(wake, *options_.wall_limit_seconds);
    }
    if (terminating_) wake = std::min(wake, kill_sent_ ? next_kill_round_ : kill_at_);
    for (int signal = 1; signal < NSIG; ++signal)
        if (owed_until_[signal] != 0) wake = std::min(wake, now + kOwedLookSeconds);
    return wake;
}

std::vector<pid_t> Supervisor::receivers(const signalfd_siginfo &info, const std::vector<ProcessState> &live) {
    const int signal = static_cast<int>(info.ssi_signo);
    const unsigned long long bit = 1ULL << (signal - 1);
    // One that came before the command existed is its own.
    Came came = came_by(info.ssi_code, static_cast<long>(info.ssi_pid), ::getppid());
    if (early_signals_ & bit) {
        early_signals_ &= ~bit;
        came = Came::before_next;
    }
    // A signal sent to the whole group of a parent that passes signals on (a black box run, an
    // experiment job) comes twice: directly, and from the parent.
    Below below;
    below.second_of_a_pair =
        copy_pairs_.second_copy(signal, came, monotonic_nanoseconds(), static_cast<long>(info.ssi_pid));
    auto reach_below = [&] {
        if (deliver_below(signal) == Delivery::to_come) owed_until_[signal] = monotonic_seconds() + kOwedSeconds;
    };
    const pid_t group = ::getpgrp(), session = ::getsid(0);
    if (options_.command_passes_signals) {
        // The command is ours and passes the signal on to its own tree: it alone is next. It has
        // a terminal's copy when it is the child, in this process's group.
        below.has_terminal_copy = ::getpgid(child_) == group && !ignores_signal(child_, signal);
        if (passes_on(came, below)) reach_below();
        return {};
    }
    // This process is the one of ours nearest the program: each member of the tree gets it, and
    // what runs on an unbuffer program's terminal of its own (reach_below) as that terminal would
    // give it. A terminal's copy reached every member in this process's group already.
    // A member on a terminal of another session is on the unbuffer program's: the terminal's
    // foreground group gets it from reach_below; one in a group of its own there, and one of
    // another session without a terminal (a daemon), are reached directly.
    std::vector<pid_t> members;
    for (const ProcessState &member : live) {
        if (::getsid(member.pid) != session && member.in_terminal_foreground) continue;
        below.has_terminal_copy = ::getpgid(member.pid) == group;
        if (passes_on(came, below)) members.push_back(member.pid);
    }
    below.has_terminal_copy = false;
    if (passes_on(came, below)) reach_below();
    return members;
}

pid_t Supervisor::passing_command(int signal) const {
    // No unbuffer program: the child is the command, unless it is the shell that starts one (it
    // ignores the forwarded signals). Nothing below the command is looked at: it is the command's.
    if (!ignores_signal(child_, signal)) return executed_apart_from(child_, ::getpid()) ? child_ : 0;
    return unbuffered_command_below(child_).command;
}

Delivery Supervisor::deliver_below(int signal) {
    // A reaped child's pid may be another process's by now.
    if (child_status_) return Delivery::not_there;
    if (options_.command_passes_signals) {
        const pid_t command = passing_command(signal);
        if (command > 0) {
            ::kill(command, signal);
            // The reporting shell on unbuffer's terminal takes it in its trap, and so keeps the
            // terminal up for the rest of the command's tree should the command end first.
            const pid_t leader = ::getsid(command);
            if (leader > 0 && leader != command && leader != ::getsid(0) && is_reporting_shell(leader))
                ::kill(leader, signal);
            return Delivery::sent;
        }
        return Delivery::to_come;
    }
    const Delivery done = send_to_unbuffered_command(child_, signal, false);
    // A child that does not ignore the signal is no shell that starts an unbuffer program.
    if (done == Delivery::to_come && !ignores_signal(child_, signal)) return Delivery::not_there;
    return done;
}

void Supervisor::signal_the_tree(int signal) {
    if (!options_.command_passes_signals) {
        signal_processes(tree_.live_descendants(), signal);
        return;
    }
    if (deliver_below(signal) == Delivery::to_come) owed_until_[signal] = monotonic_seconds() + kOwedSeconds;
}

void Supervisor::terminate_in_place() {
    const std::vector<ProcessState> live = tree_.live_descendant_states();
    if (options_.command_passes_signals) {
        // The command passes it to its tree; it alone is noted.
        const pid_t command = child_status_ ? 0 : passing_command(SIGTERM);
        if (command > 0) {
            std::optional<ProcessState> state = ProcessTree::state_of(command);
            if (state && was_given(*state, true)) return;
        }
        signal_the_tree(SIGTERM);
        note_given(live, true);
        return;
    }
    std::vector<pid_t> receivers;
    for (const ProcessState &member : live)
        if (!was_given(member, true)) receivers.push_back(member.pid);
    signal_processes(receivers, SIGTERM);
    note_given(live, true);
}

void Supervisor::note_given(const std::vector<ProcessState> &members, bool in_place) {
    for (const ProcessState &member : members) {
        bool found = false;
        for (Given &given : given_) {
            if (given.pid != member.pid) continue;
            if (given.start_ticks != member.start_ticks) {
                given = {member.pid, member.start_ticks, false};
            }
            given.in_place = given.in_place || in_place;
            found = true;
            break;
        }
        if (!found) given_.push_back({member.pid, member.start_ticks, in_place});
    }
}

bool Supervisor::was_given(const ProcessState &member, bool in_place) const {
    for (const Given &given : given_)
        if (given.pid == member.pid && given.start_ticks == member.start_ticks) return !in_place || given.in_place;
    return false;
}

void Supervisor::pay_owed_signals(double now) {
    for (int signal = 1; signal < NSIG; ++signal) {
        if (owed_until_[signal] == 0) continue;
        if (child_status_ || now > owed_until_[signal]) {
            owed_until_[signal] = 0;
        } else {
            const std::vector<ProcessState> live = tree_.live_descendant_states();
            if (deliver_below(signal) != Delivery::to_come) {
                owed_until_[signal] = 0;
                note_given(live, false);
            }
        }
    }
}

void Supervisor::read_signals() {
    signalfd_siginfo info;
    while (::read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        int signal = static_cast<int>(info.ssi_signo);
        if (signal == SIGCHLD) continue;  // reaped right after
        if (forwarded_as_is(signal)) {
            const std::vector<ProcessState> live = tree_.live_descendant_states();
            signal_processes(receivers(info, live), signal);
            note_given(live, false);
            watcher_.line(labels::kSignalForwarded, signal_name(signal));
        } else {
            // A job passes SIGTERM for it too (the job's group got it, or the job's terminal): the
            // two are one stop, paired as a SIGTERM from elsewhere and one from above.
            if (options_.command_passes_signals) {
                Came came = came_by(info.ssi_code, static_cast<long>(info.ssi_pid), ::getppid());
                if (came == Came::from_terminal) came = Came::from_elsewhere;
                if (copy_pairs_.second_copy(SIGTERM, came, monotonic_nanoseconds(), static_cast<long>(info.ssi_pid)))
                    continue;
            }
            terminate_in_place();
            watcher_.line(labels::kSignalForwarded, signal_name(SIGTERM) + " for " + signal_name(signal));
        }
    }
}

void Supervisor::reap_children() {
    bool child_ended = false;
    while (true) {
        int status = 0;
        pid_t pid = ::waitpid(-1, &status, WNOHANG);
        if (pid > 0) {
            if (pid == child_) {
                child_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                child_ended = true;
            }
            continue;
        }
        if (pid < 0 && errno == EINTR) continue;
        if (pid < 0 && errno == ECHILD && child_status_) {
            no_children_left_ = true;
            end_time_ = elapsed();
        }
        break;
    }
    // What the direct child leaves behind does not outlive it. A signal that ended the child (a
    // terminal's) is pending here by now, though the poll may have returned before it came: it is
    // taken first, so that a member it reached is not sent the stop as well.
    if (child_ended && !no_children_left_ && !terminating_) {
        read_signals();
        start_termination(SIGTERM, elapsed());
    }
}

void Supervisor::read_output() {
    char buffer[kReadChunk];
    ssize_t got = ::read(output_fd_, buffer, sizeof buffer);
    if (got > 0) {
        stamper_->feed(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        close_fd(output_fd_);
    }
}

void Supervisor::finish_output() {
    if (!stamper_) return;
    // Nobody is left to write, so whatever the pipe holds is all there is.
    while (output_fd_ >= 0) {
        char buffer[kReadChunk];
        ssize_t got = ::read(output_fd_, buffer, sizeof buffer);
        if (got > 0) {
            stamper_->feed(buffer, static_cast<std::size_t>(got));
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            close_fd(output_fd_);
        }
    }
    stamper_->finish();
    stamper_->flush_all();
}

CpuTimes Supervisor::own_reaped_times() const {
    CpuTimes reaped = ProcessTree::reaped_times();
    return {std::max(0.0, reaped.user_seconds - reaped_before_.user_seconds),
            std::max(0.0, reaped.system_seconds - reaped_before_.system_seconds)};
}

TreeSample Supervisor::sample_tree(bool with_rss_swap) const {
    TreeSample sample = tree_.sample(with_rss_swap);
    sample.cpu.user_seconds = std::max(0.0, sample.cpu.user_seconds - reaped_before_.user_seconds);
    sample.cpu.system_seconds = std::max(0.0, sample.cpu.system_seconds - reaped_before_.system_seconds);
    return sample;
}

void Supervisor::note_sample(const TreeSample &sample) {
    highest_cpu_.user_seconds = std::max(highest_cpu_.user_seconds, sample.cpu.user_seconds);
    highest_cpu_.system_seconds = std::max(highest_cpu_.system_seconds, sample.cpu.system_seconds);
    peak_vsize_ = std::max(peak_vsize_, sample.vsize_bytes);
    peak_rss_swap_ = std::max(peak_rss_swap_, sample.rss_swap_bytes);
}

void Supervisor::check_limits(double now) {
    // Once the direct child is gone its leftovers are being killed anyway.
    if (child_status_ || limit_fired_) return;
    if (auto breach = wall_breach(options_, now)) {
        fire(breach->label, breach->detail, now);
        return;
    }
    if (now < next_check_) return;
    TreeSample sample = sample_tree(options_.rss_swap_limit_mib.has_value());
    note_sample(sample);
    if (auto breach = sample_breach(options_, sample, highest_cpu_.total())) {
        fire(breach->label, breach->detail, now);
        return;
    }
    next_check_ = now + seconds_to_next_check(options_, highest_cpu_.total(), cpus_);
}

void Supervisor::fire(const char *label, const std::string &detail, double now) {
    limit_fired_ = true;
    watcher_.line(label, detail);
    start_termination(options_.limit_signal, now);
}

void Supervisor::start_termination(int signal, double now) {
    terminating_ = true;
    // While the command runs, it is the tree's way in (signal_the_tree); what it leaves once it
    // has ended gets the signal directly, but none that was given a stop already: that one has
    // its grace to answer in.
    const std::vector<ProcessState> live = tree_.live_descendant_states();
    if (signal == SIGKILL) {
        signal_processes(tree_.live_descendants(), signal);
    } else if (child_status_) {
        std::vector<pid_t> receivers;
        for (const ProcessState &member : live)
            if (!was_given(member, false)) receivers.push_back(member.pid);
        signal_processes(receivers, signal);
        note_given(live, false);
    } else {
        signal_the_tree(signal);
        note_given(live, false);
    }
    kill_at_ = now + kGraceSeconds;
    kill_sent_ = signal == SIGKILL;
    next_kill_round_ = now + kKillRoundSeconds;
}

void Supervisor::advance_termination(double now) {
    if (!terminating_ || no_children_left_) return;
    if (!kill_sent_ && now >= kill_at_) {
        kill_sent_ = true;
    } else if (!(kill_sent_ && now >= next_kill_round_)) {
        return;
    }
    signal_processes(tree_.live_descendants(), SIGKILL);
    next_kill_round_ = now + kKillRoundSeconds;
}

Stamp Supervisor::stamp_now() {
    double now = elapsed();
    if (stamp_sampled_at_ < 0 || now - stamp_sampled_at_ >= kStampRefreshSeconds) {
        note_sample(sample_tree(false));
        stamp_sampled_at_ = now;
    }
    return {highest_cpu_.total(), now};
}

void Supervisor::write_report() {
    // Everything is reaped now, so the runner's own account of its children
    // is complete; a sample can still be higher when a process was
    // discarded unwaited (its parent ignored SIGCHLD).
    CpuTimes reaped = own_reaped_times();
    double user = std::max(reaped.user_seconds, highest_cpu_.user_seconds);
    double system = std::max(reaped.system_seconds, highest_cpu_.system_seconds);
    watcher_.line(labels::kChildStatus, std::to_string(*child_status_));
    watcher_.line(labels::kRealTime, fixed(end_time_, 6));
    watcher_.line(labels::kCpuTime, fixed(user + system, 6));
    watcher_.line(labels::kCpuUserTime, fixed(user, 6));
    watcher_.line(labels::kCpuSystemTime, fixed(system, 6));
    watcher_.line(labels::kMaxVSizeSeen, std::to_string(peak_vsize_ / 1024));
    if (options_.rss_swap_limit_mib) watcher_.line(labels::kMaxRssSwapSeen, std::to_string(peak_rss_swap_ / 1024));
}

}  // namespace runsolver
