// What a signalled run's program leaves behind (ProgramTree): the caller as a subreaper, the
// SIGCHLD watch that ends the leftovers at C level, their grace in a whole-tree run, and the kill
// of a failed run's whole tree.
#include "kelvane/blackbox/process.hpp"
#include "kelvane/blackbox/signal_state.hpp"

#include "runsolver/limits.hpp"
#include "runsolver/proc_tree.hpp"

#include <dirent.h>
#include <errno.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace kelvane::blackbox {

namespace {

// Processes adopted by runs that ended without a signal, still to be reaped once they end.
std::vector<pid_t> adopted_earlier;

std::size_t thread_count() {
    std::size_t count = 0;
    if (DIR *tasks = ::opendir("/proc/self/task")) {
        while (dirent *item = ::readdir(tasks)) count += item->d_name[0] != '.';
        ::closedir(tasks);
    }
    return count;
}

// Whether the caller has any child at all: most often it has none, and /proc need not be read.
bool has_children() {
    siginfo_t info{};
    return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT | __WALL) == 0 || errno != ECHILD;
}

// The children of this process, which has one thread, as its children file lists them (zombies
// included); false when the kernel keeps no such file.
bool own_children(std::vector<pid_t> &found) {
    found.clear();
    if (runsolver::walk_needs_table()) return false;
    runsolver::for_each_child(::getpid(), [&](pid_t pid) { found.push_back(pid); }, nullptr);
    return true;
}

void reap_adopted_earlier() {
    auto ended = [](pid_t pid) {
        int status = 0;
        pid_t got = ::waitpid(pid, &status, WNOHANG);
        return got == pid || (got < 0 && errno == ECHILD);
    };
    adopted_earlier.erase(std::remove_if(adopted_earlier.begin(), adopted_earlier.end(), ended), adopted_earlier.end());
}

// The process table of the SIGCHLD handler's look at the caller's children, where the kernel
// keeps no children files.
runsolver::ParentTable child_signal_table;

// --- What a signalled program leaves, ended at C level (a caller with one thread) ---
//
// Python runs its handlers only between bytecodes, and a wait that reads the program's output
// runs none until a read is interrupted: a SIGCHLD that lands between two reads would leave the
// run waiting for leftovers that hold the output. So, from the start of the wait to its end,
// SIGCHLD has a C-level handler of its own: once one of the forwarded signals has reached the
// caller and the program has ended, every adopted child (any child but the program and those
// the caller had before) is killed, at once and at each SIGCHLD after, as what the killed ones
// had below them comes to the caller. ProgramTree reaps them.

std::atomic<bool> leftover_watch{false};
std::atomic<bool> wait_signalled{false};
std::atomic<pid_t> watched_program{0};
struct sigaction child_action_before;

bool watched_program_ended() {
    const pid_t program = watched_program.load();
    if (program <= 0) return false;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(program), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
    return info.si_pid == program;
}

void kill_adopted_now() {
    const pid_t program = watched_program.load();
    for_each_own_child(
        [&](pid_t pid) {
            if (pid != program && !own_before_start(pid)) ::kill(pid, SIGKILL);
        },
        child_signal_table);
}

// With the whole tree signalled, what the program leaves got the signal too: it has its grace
// (ProgramTree::end_leftovers), and the wait holds no pipe of theirs.

}  // namespace

void end_leftovers_if_due() {
    if (!leftover_watch.load()) return;
    wait_signalled.store(true);
    if (!whole_tree.load() && watched_program_ended()) kill_adopted_now();
}

namespace {

void watch_child_signal(int number, siginfo_t *info, void *context) {
    const int saved_errno = errno;
    if (leftover_watch.load() && wait_signalled.load() && !whole_tree.load() && watched_program_ended())
        kill_adopted_now();
    const struct sigaction &before = child_action_before;
    if (before.sa_flags & SA_SIGINFO)
        before.sa_sigaction(number, info, context);
    else if (before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN)
        before.sa_handler(number);
    errno = saved_errno;
}

}  // namespace

void kill_process_tree(pid_t root) {
    if (root <= 0) return;
    py::gil_scoped_release unlocked;
    runsolver::kill_tree(root, true);
}

ProgramTree::ProgramTree() {
    reap_adopted_earlier();
    // With a child already, the caller tells its own from what it adopts by its children file;
    // without one, the supervisor adopts instead.
    adopting_ = thread_count() == 1;
    if (adopting_ && has_children() && !own_children(own_children_)) adopting_ = false;
    if (!adopting_) return;
    int already = 0;
    if (::prctl(PR_GET_CHILD_SUBREAPER, &already, 0, 0, 0) == 0 && already == 0)
        became_subreaper_ = ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
}

ProgramTree::~ProgramTree() {
    try {
        finish();
    } catch (...) {
    }
}

void ProgramTree::started(py::object process) {
    process_ = std::move(process);
    program_ = process_.attr("pid").cast<pid_t>();
    // The whole tree only where the wait reads no pipe that the leftovers may hold open.
    const bool whole = whole_tree_asked && py::getattr(process_, "stdout", py::none()).is_none() &&
                       py::getattr(process_, "stderr", py::none()).is_none();
    if (!adopting_) {
        // Below kelvane-supervisor, which has executed itself by now.
        char exe[4096];
        const ssize_t length = ::readlink(("/proc/" + std::to_string(program_) + "/exe").c_str(), exe, sizeof exe - 1);
        const std::string &supervisor = supervisor_path();
        char *resolved = supervisor.empty() ? nullptr : ::realpath(supervisor.c_str(), nullptr);
        const bool supervised = length > 0 && resolved != nullptr && std::string(exe, length) == resolved;
        std::free(resolved);
        whole_tree_ = whole;
        tree_root_apart.store(whole && supervised);
        tree_adopts.store(false);
        whole_tree.store(whole_tree_);
        return;
    }
    if (leftover_watch.load() || own_children_.size() > MAX_WATCHED_OWN) return;
    struct sigaction before {};
    if (::sigaction(SIGCHLD, nullptr, &before) != 0 || ignored_action(before)) return;
    std::copy(own_children_.begin(), own_children_.end(), watched_own);
    watched_own_count = own_children_.size();
    watched_program.store(program_);
    wait_signalled.store(false);
    child_action_before = before;
    struct sigaction action {};
    action.sa_sigaction = watch_child_signal;
    const bool handled = (before.sa_flags & SA_SIGINFO) || before.sa_handler != SIG_DFL;
    // Restarted reads, unless a handler of the caller's wants to see them interrupted.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | (handled ? before.sa_flags & SA_RESTART : SA_RESTART);
    sigemptyset(&action.sa_mask);
    leftover_watch.store(true);
    ::sigaction(SIGCHLD, &action, nullptr);
    watching_ = true;
    whole_tree_ = whole;
    tree_root_apart.store(false);
    tree_adopts.store(true);
    whole_tree.store(whole_tree_);
}

bool ProgramTree::program_ended() const {
    if (!process_ || !py::object(process_.attr("returncode")).is_none()) return true;
    // Not reaped here: the process object does that, and its pid stays the program's meanwhile.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(program_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
    return info.si_pid == program_;
}

std::vector<pid_t> ProgramTree::adopted() const {
    std::vector<pid_t> found;
    if (!adopting_ || !has_children()) return found;
    // Any child but the program and those the caller had before came from the program's tree.
    std::vector<pid_t> children;
    if (!own_children(children)) {
        for (const runsolver::ProcessState &child : runsolver::ProcessTree(::getpid()).children())
            children.push_back(child.pid);
    }
    for (pid_t pid : children)
        if (pid != program_ && std::find(own_children_.begin(), own_children_.end(), pid) == own_children_.end())
            found.push_back(pid);
    return found;
}

void ProgramTree::end_leftovers() {
    ended_ = true;
    if (whole_tree_) {
        // They got the signal with the program: they have the grace that runsolver gives its tree
        // to answer in, and are reaped as they end.
        py::gil_scoped_release unlocked;
        const double deadline = runsolver::monotonic_seconds() + runsolver::kGraceSeconds;
        for (;;) {
            bool left = false;
            for (pid_t pid : adopted()) {
                int status = 0;
                // One reaped now may have handed its children to the caller as it ended, after
                // the caller's children were read: they are looked for again.
                const pid_t got = ::waitpid(pid, &status, WNOHANG);
                if (got == 0 || got == pid) left = true;
            }
            for (const auto &[pid, start] : seen_) {
                std::optional<runsolver::ProcessState> now = runsolver::ProcessTree::state_of(pid);
                if (pid != program_ && now && now->start_ticks == start && now->state != 'Z' && now->state != 'X')
                    left = true;
            }
            if (!left || runsolver::monotonic_seconds() > deadline) break;
            timespec pause{0, 5 * 1000 * 1000};
            ::nanosleep(&pause, nullptr);
        }
    }
    for (const auto &[pid, start] : seen_) {
        std::optional<runsolver::ProcessState> now = runsolver::ProcessTree::state_of(pid);
        if (pid != program_ && now && now->start_ticks == start) kill_process_tree(pid);
    }
    if (!adopting_) return;
    for (pid_t root : adopted()) kill_process_tree(root);
    // What the killed processes had below them comes to the caller as they die: everything is
    // reaped, and whatever still runs is killed, until nothing is left (bounded, for a process
    // that cannot die).
    py::gil_scoped_release unlocked;
    const double deadline = runsolver::monotonic_seconds() + 5.0;
    for (;;) {
        std::vector<pid_t> left = adopted();
        if (left.empty() || runsolver::monotonic_seconds() > deadline) break;
        for (pid_t pid : left) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == 0) ::kill(pid, SIGKILL);
        }
        timespec pause{0, 1000 * 1000};
        ::nanosleep(&pause, nullptr);
    }
}

void ProgramTree::signalled() {
    signalled_ = true;
    if (ended_ || finished_) return;
    if (!program_ended()) {
        if (!adopting_) {
            for (const runsolver::ProcessState &member : runsolver::ProcessTree(program_).members())
                seen_.emplace_back(member.pid, member.start_ticks);
        }
        if (!child_handler_ && !watching_) {
            std::weak_ptr<ProgramTree> weak = weak_from_this();
            py::module_ signal = py::module_::import("signal");
            py::object previous = signal.attr("getsignal")(signal.attr("SIGCHLD"));
            py::object callable = builtin("callable");
            py::cpp_function impl(
                [weak, previous, callable](py::object signum, py::object frame) {
                    if (auto tree = weak.lock()) tree->settle();
                    if (truth(callable(previous))) previous(signum, frame);
                },
                py::name("handler"), py::arg("signum"), py::arg("frame"));
            auto handlers = std::make_unique<SignalHandlers>(signal, std::vector<int>{SIGCHLD});
            handlers->install(impl);
            child_handler_ = std::move(handlers);
        }
    }
    settle();
}

void ProgramTree::settle() {
    if (signalled_ && !ended_ && program_ended()) end_leftovers();
}

void ProgramTree::kill_all() {
    if (program_ > 0 && process_ && py::object(process_.attr("returncode")).is_none()) kill_process_tree(program_);
    end_leftovers();
}

void ProgramTree::finish() {
    if (finished_) return;
    finished_ = true;
    if (whole_tree_) {
        whole_tree.store(false);
        tree_root_apart.store(false);
    }
    if (watching_) {
        ::sigaction(SIGCHLD, &child_action_before, nullptr);
        leftover_watch.store(false);
        watched_program.store(0);
        if (wait_signalled.exchange(false)) signalled_ = true;
        watching_ = false;
    }
    py::object error;
    if (child_handler_) {
        try {
            child_handler_->restore();
        } catch (py::error_already_set &failure) {
            error = failure.value();
        }
        child_handler_.reset();
    }
    if (signalled_ && !ended_)
        end_leftovers();
    else if (!signalled_)
        for (pid_t pid : adopted()) adopted_earlier.push_back(pid);
    reap_adopted_earlier();
    if (became_subreaper_) ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
    became_subreaper_ = false;
    if (error) kelvane::core::raise_instance(error);
}


}  // namespace kelvane::blackbox
