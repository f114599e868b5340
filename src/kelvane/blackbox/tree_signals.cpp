// Signals to the whole tree of a run's program (a job's solver run, WholeTreeSignals): every
// process the program started gets each signal once, as runsolver reaches its tree at a limit;
// and a job's hang-up and quit reach this run as the job's SIGTERM. Walks with
// runsolver/tree_walk.hpp.
#include "kelvane/blackbox/process.hpp"
#include "kelvane/blackbox/signal_state.hpp"

#include <errno.h>

namespace kelvane::blackbox {

bool whole_tree_asked = false;
std::atomic<bool> whole_tree{false};
std::atomic<bool> tree_root_apart{false};
std::atomic<bool> tree_adopts{false};
pid_t watched_own[MAX_WATCHED_OWN];
std::size_t watched_own_count = 0;

bool own_before_start(pid_t pid) {
    for (std::size_t i = 0; i < watched_own_count; ++i)
        if (watched_own[i] == pid) return true;
    return false;
}

namespace {

constexpr std::size_t MAX_TREE = 4096;
pid_t tree_found[MAX_TREE];
pid_t tree_sent[MAX_TREE];
// The process table of a walk, where the kernel keeps no children files: one for the walk, one
// for the SIGCHLD handler, which may run within it.
runsolver::ParentTable walk_table;
std::atomic<bool> tree_walking{false};

}  // namespace


// Sends `number` to every process of the program's tree once: `program` and all below it, and
// what the caller adopted from it (its children but the program and its own from before), as
// runsolver reaches its tree at a limit. A member in this process's group has the terminal's copy
// when `terminal_copy`. Walked again until a walk finds nobody new: a member that forked
// meanwhile, or whose parent died of the signal. Async-signal-safe.
void signal_program_tree(pid_t program, int number, bool terminal_copy) {
    if (tree_walking.exchange(true)) {
        if (!(terminal_copy && ::getpgid(program) == ::getpgrp())) ::kill(program, number);
        return;
    }
    const pid_t group = ::getpgrp();
    const bool apart = tree_root_apart.load();
    // The program first, at once, as a run passes a signal to its program alone: the walk takes a
    // while.
    std::size_t sent = 0;
    tree_sent[sent++] = program;
    if (!apart && !(terminal_copy && ::getpgid(program) == group)) ::kill(program, number);
    for (int walk = 0; walk < 8; ++walk) {
        std::size_t found = 0;
        auto add = [&](pid_t pid) {
            if (pid <= 0 || found >= MAX_TREE) return;
            for (std::size_t i = 0; i < found; ++i)
                if (tree_found[i] == pid) return;
            tree_found[found++] = pid;
        };
        add(program);
        if (tree_adopts.load())
            for_each_own_child(
                [&](pid_t pid) {
                    if (!own_before_start(pid)) add(pid);
                },
                walk_table);
        else if (runsolver::walk_needs_table())
            walk_table.read();
        for (std::size_t i = 0; i < found; ++i) runsolver::for_each_child(tree_found[i], add, &walk_table);
        bool anybody_new = false;
        for (std::size_t i = 0; i < found; ++i) {
            const pid_t pid = tree_found[i];
            bool already = false;
            for (std::size_t j = 0; j < sent && !already; ++j) already = tree_sent[j] == pid;
            if (already || sent >= MAX_TREE) continue;
            tree_sent[sent++] = pid;
            anybody_new = true;
            if (terminal_copy && ::getpgid(pid) == group) continue;
            ::kill(pid, number);
        }
        if (!anybody_new) break;
    }
    tree_walking.store(false);
}

namespace {

// A job's SIGHUP and SIGQUIT (a closed terminal, Ctrl-\\, a kill of its group) reach this run too
// when it shares the job's group; the job passes them down as SIGTERM. Each is taken as a copy of
// that SIGTERM, raised here, so that it goes the SIGTERM's one route: the whole tree gets SIGTERM
// once, the job's copy from above paired with it, and this run is not ended by the signal.
constexpr int STOPS_AS_SIGTERM[] = {SIGHUP, SIGQUIT};
struct sigaction stop_actions_before[NSIG];
bool stop_replaced[NSIG];

void stop_as_sigterm(int, siginfo_t *, void *) {
    const int saved_errno = errno;
    ::raise(SIGTERM);
    errno = saved_errno;
}

}  // namespace

WholeTreeSignals::WholeTreeSignals() : before_(whole_tree_asked) {
    whole_tree_asked = true;
    if (before_ || !can_install_handlers()) return;
    struct sigaction action {};
    action.sa_sigaction = stop_as_sigterm;
    // Not restarted: the wait sees EINTR and runs the SIGTERM's Python handler.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int number : STOPS_AS_SIGTERM) {
        struct sigaction now {};
        // What the caller ignores (nohup) stays ignored.
        stop_replaced[number] = ::sigaction(number, nullptr, &now) == 0 && !ignored_action(now) &&
                                ::sigaction(number, &action, &stop_actions_before[number]) == 0;
    }
}

WholeTreeSignals::~WholeTreeSignals() {
    whole_tree_asked = before_;
    if (before_) return;
    for (int number : STOPS_AS_SIGTERM)
        if (stop_replaced[number]) ::sigaction(number, &stop_actions_before[number], nullptr);
    for (int number : STOPS_AS_SIGTERM) stop_replaced[number] = false;
}

}  // namespace kelvane::blackbox
