// Runs the command and watches it: starts the child, waits in one event loop
// for signals, output and check times, enforces the limits, passes signals
// on to the tree, and reaps every descendant before it reports.
//
// Loop invariants: every signal that the runner handles is blocked and read
// from a signalfd; every descendant is below the runner (it is a subreaper);
// the run is over when the direct child is reaped and waitpid() reports no
// children left.
#pragma once

#include "options.hpp"
#include "proc_tree.hpp"
#include "stamper.hpp"
#include "watcher.hpp"

#include <signal.h>
#include <sys/signalfd.h>
#include <sys/types.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace runsolver {

// A failure of the runner itself (not of the command).
class RunnerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Supervisor {
public:
    Supervisor(const Options &options, Watcher &watcher);
    ~Supervisor();
    Supervisor(const Supervisor &) = delete;
    Supervisor &operator=(const Supervisor &) = delete;

    // Runs the command to its end and writes the report; returns the child
    // status (exit code, or 128 plus the signal number). Throws RunnerError
    // when the command could not be started at all.
    int run();

private:
    void install_signal_handling();
    void start_child();
    void event_loop();
    void read_signals();
    // Who of the tree is to get a forwarded signal that reached this runner.
    std::vector<pid_t> receivers(const signalfd_siginfo &info);
    // Sends a terminal's `signal` to the foreground group of a terminal of the tree's own (an
    // unbuffer program's) once its session has a handler for it; false when there is none yet.
    bool send_to_inner_terminal(int signal);
    void pay_owed_signals(double now);
    void reap_children();
    void read_output();
    void finish_output();
    void check_limits(double now);
    void fire(const char *label, const std::string &detail, double now);
    void start_termination(int signal, double now);
    void advance_termination(double now);
    double next_wake(double now) const;
    double elapsed() const;
    TreeSample sample_tree(bool with_rss_swap) const;
    CpuTimes own_reaped_times() const;
    void note_sample(const TreeSample &sample);
    Stamp stamp_now();
    void write_report();

    const Options &options_;
    Watcher &watcher_;
    ProcessTree tree_;
    unsigned cpus_;

    sigset_t handled_{};
    sigset_t original_mask_{};
    struct sigaction original_sigpipe_ {};
    struct sigaction original_sigchld_ {};
    int signal_fd_ = -1;

    int output_fd_ = -1;  // read end of the merged output pipe
    std::unique_ptr<LineStamper> stamper_;

    pid_t child_ = -1;
    // Forwarded signals that came before the child existed (bit n-1 for signal n), as the child
    // found them: passed on to the command once each.
    unsigned long long early_signals_ = 0;
    // The last process-sent copy of each signal from the parent and from any other process, while
    // it has no counterpart from the other side (receivers).
    struct PassedCopy {
        bool pending = false;
        double at = 0;
    };
    PassedCopy from_parent_[NSIG];
    // Terminal's signals owed to an unbuffer program's terminal still to come: until when (0: none).
    double owed_until_[NSIG] = {};
    PassedCopy from_others_[NSIG];
    double start_time_ = 0;  // monotonic clock at fork
    double end_time_ = 0;
    std::optional<int> child_status_;
    bool no_children_left_ = false;

    double next_check_ = 0;
    bool limit_fired_ = false;

    bool terminating_ = false;
    bool kill_sent_ = false;
    double kill_at_ = 0;
    double next_kill_round_ = 0;

    // What the process had reaped before it became the runner (a wrapper's
    // own children): not the command's, so taken away from every figure.
    CpuTimes reaped_before_;
    CpuTimes highest_cpu_;  // largest figures sampled so far
    std::uint64_t peak_vsize_ = 0;
    std::uint64_t peak_rss_swap_ = 0;
    double stamp_sampled_at_ = -1;
};

}  // namespace runsolver
