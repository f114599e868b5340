// Runs the command and watches it: starts the child, waits in one event loop
// for signals, output and check times, enforces the limits, passes signals
// on to the tree, and reaps every descendant before it reports.
//
// Loop invariants: every signal that the runner handles is blocked and read
// from a signalfd; every descendant is below the runner (it is a subreaper);
// the run is over when the direct child is reaped and waitpid() reports no
// children left.
#pragma once

#include "inner_terminal.hpp"
#include "options.hpp"
#include "proc_tree.hpp"
#include "signal_route.hpp"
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
    // Who of the tree is to get a forwarded signal that reached this runner directly; what runs
    // out of its reach (below an unbuffer program), or all of it when the command passes signals
    // on itself, gets it through deliver_below.
    std::vector<pid_t> receivers(const signalfd_siginfo &info, const std::vector<ProcessState> &members);
    // With command_passes_signals: the command, once it runs (through the unbuffer program or
    // not); 0 while it is still to come, or when it has ended.
    pid_t passing_command(int signal) const;
    // Sends `signal` where this runner's direct signals do not reach: to the command alone when
    // it passes signals on itself, else to the foreground group of an unbuffer program's terminal
    // once the command there runs.
    Delivery deliver_below(int signal);
    // Sends `signal` to the whole tree: through the command when it passes signals on itself.
    void signal_the_tree(int signal);
    // SIGTERM in place of an ending signal, to each member that has not had one in place yet.
    void terminate_in_place();
    // Each of `members`, the tree's live members as read before the stop went out, has now been
    // given a stop (by `in_place`: a SIGTERM in place of an ending signal), by whichever route it
    // takes. Read before: a member whose parent dies of the stop may be missed by a later read
    // while it is handed to this runner.
    void note_given(const std::vector<ProcessState> &members, bool in_place);
    bool was_given(const ProcessState &member, bool in_place) const;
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
    // The copies from the parent and from elsewhere that are one signal (receivers).
    CopyPairs copy_pairs_;
    // Members that were given a stop, with their start times: the sweep of what the command
    // leaves sends none of them a second one, and an ending signal's SIGTERM reaches each once.
    struct Given {
        pid_t pid;
        unsigned long long start_ticks;
        bool in_place;
    };
    std::vector<Given> given_;
    // Signals owed to a command still to come (deliver_below): until when (0: none).
    double owed_until_[NSIG] = {};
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
