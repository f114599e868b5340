// Signal handlers of a waiting run, the kill of a process tree and the leftovers of a signalled
// run; see process.hpp. Trees are read with runsolver's /proc walker.
#include "kelvane/blackbox/process.hpp"

#include "kelvane/core/function.hpp"

#include "runsolver/proc_tree.hpp"

#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>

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

void reap_adopted_earlier() {
    auto ended = [](pid_t pid) {
        int status = 0;
        pid_t got = ::waitpid(pid, &status, WNOHANG);
        return got == pid || (got < 0 && errno == ECHILD);
    };
    adopted_earlier.erase(std::remove_if(adopted_earlier.begin(), adopted_earlier.end(), ended), adopted_earlier.end());
}

const int FORWARDED[] = {SIGABRT, SIGFPE, SIGILL, SIGINT, SIGSEGV, SIGTERM};

// Where the C-level handler sends the signals it receives, and what it replaced.
std::atomic<pid_t> forward_pid{0};
struct sigaction replaced_actions[NSIG];
// Signals sent on at C level that Python handles as well: Python's own C-level handler, called
// after the signal was sent on, and how many were sent on that Python's handler has not seen.
std::atomic<bool> chained[NSIG];
struct sigaction python_actions[NSIG];
std::atomic<int> sent_at_once[NSIG];

double monotonic_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// A fault of this process itself, not a signal sent to it: passing it on would only
// return to the faulting instruction.
bool own_fault(int number, const siginfo_t *info) {
    return (number == SIGSEGV || number == SIGFPE || number == SIGILL) && info != nullptr && info->si_code > 0;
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
            ::kill(pid, number);
        }
        if (to_python) {
            const struct sigaction &python = python_actions[number];
            if (python.sa_flags & SA_SIGINFO)
                python.sa_sigaction(number, info, context);
            else if (python.sa_handler != SIG_DFL && python.sa_handler != SIG_IGN)
                python.sa_handler(number);
        }
    }
    errno = saved_errno;
}

// Stops, then kills `root`'s descendants (and `root`, `with_root`). Runs no Python.
void kill_tree(pid_t root, bool with_root) {
    runsolver::ProcessTree tree(root);
    std::vector<pid_t> stopped, unreachable;
    auto among = [](const std::vector<pid_t> &pids, pid_t pid) {
        return std::find(pids.begin(), pids.end(), pid) != pids.end();
    };
    // Stop every member until a walk finds nothing new and all are stopped: a stopped
    // process forks no more, so that walk saw the whole tree. Bounded, for a member that
    // cannot stop (uninterruptible sleep) or cannot be signalled.
    const double deadline = monotonic_seconds() + 2.0;
    for (;;) {
        bool settled = true;
        for (const runsolver::ProcessState &member : tree.members()) {
            if (member.state == 'Z' || member.state == 'X' || among(unreachable, member.pid)) continue;
            if (!with_root && member.pid == root) continue;
            if (!among(stopped, member.pid)) {
                if (::kill(member.pid, SIGSTOP) == 0)
                    stopped.push_back(member.pid);
                else
                    unreachable.push_back(member.pid);
                settled = false;
            } else if (member.state != 'T' && member.state != 't') {
                settled = false;
            }
        }
        if (settled || monotonic_seconds() > deadline) break;
        timespec pause{0, 200 * 1000};
        ::nanosleep(&pause, nullptr);
    }
    for (pid_t pid : stopped) ::kill(pid, SIGKILL);
    if (with_root && !among(stopped, root)) ::kill(root, SIGKILL);
}

// --- Signals held back while a program starts (ChildStart) ---

std::mutex held_mutex;
int held_users = 0;  // starts under way, in any thread
struct sigaction held_replaced[NSIG];
volatile sig_atomic_t holding = 0;  // copied into a child forked meanwhile
std::atomic<pid_t> held_for[NSIG];  // the process that received the signal meanwhile

void hold_signal(int number, siginfo_t *info, void *) {
    int saved_errno = errno;
    if (own_fault(number, info))
        ::sigaction(number, &held_replaced[number], nullptr);
    else
        held_for[number].store(::getpid());
    errno = saved_errno;
}

// Gives back the replaced handlers and raises again what this process received meanwhile (a
// child forked meanwhile also holds the parent's record, which it leaves alone).
void give_back_held() {
    for (int number : FORWARDED) ::sigaction(number, &held_replaced[number], nullptr);
    holding = 0;
    const pid_t self = ::getpid();
    for (int number : FORWARDED) {
        pid_t expected = self;
        if (held_for[number].compare_exchange_strong(expected, 0)) ::raise(number);
    }
}

thread_local StartMode requested_start = StartMode::plain;
// The mode of the start under way in this thread; read by prepare_child in the forked child.
thread_local StartMode current_start = StartMode::plain;

// --- The supervisor (StartMode::supervised), a copy of the caller that runs no Python ---

void close_descriptors() {
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, 0U, ~0U, 0U) == 0) return;
#endif
    long limit = ::sysconf(_SC_OPEN_MAX);
    if (limit < 0 || limit > 65536) limit = 65536;
    for (int fd = 0; fd < limit; ++fd) ::close(fd);
}

// Kills everything below this process, which is a subreaper: what a killed process had below it
// comes here, and is killed in turn, until no child is left (bounded, for one that cannot die).
void end_descendants() {
    const double deadline = monotonic_seconds() + 5.0;
    for (;;) {
        kill_tree(::getpid(), false);
        int status = 0;
        pid_t got;
        while ((got = ::waitpid(-1, &status, WNOHANG)) > 0) {
        }
        if ((got < 0 && errno == ECHILD) || monotonic_seconds() > deadline) return;
        timespec pause{0, 1000 * 1000};
        ::nanosleep(&pause, nullptr);
    }
}

// Ends this process as the program ended: with its exit status, or by its signal.
[[noreturn]] void end_as(int status) {
    if (WIFSIGNALED(status)) {
        const int number = WTERMSIG(status);
        ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);  // no core of this copy of the caller
        die_of_signal(number);
        ::_exit(128 + number);
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 255);
}

// Every signal is blocked; the forwarded ones and SIGCHLD are taken with sigwaitinfo, all others
// stay pending, so that nothing but the program's end (and SIGKILL) ends this process.
[[noreturn]] void supervise(pid_t program) {
    const pid_t caller = ::getppid();
    // The pipes and the exec report of Popen stay with the program alone.
    close_descriptors();
    sigset_t waited;
    sigemptyset(&waited);
    for (int number : FORWARDED) sigaddset(&waited, number);
    sigaddset(&waited, SIGCHLD);
    // Not the caller's handlers, nor an ignored SIGCHLD, which would reap the program unseen.
    for (int number : FORWARDED) set_default_action(number);
    set_default_action(SIGCHLD);

    bool signalled = false;
    int status = W_EXITCODE(255, 0);
    auto take = [&](const siginfo_t &info) {
        if (info.si_signo == SIGCHLD) return;
        signalled = true;
        // What the caller sends on is for the program; a group signal has reached it already.
        if (info.si_code == SI_USER && info.si_pid == caller) ::kill(program, info.si_signo);
    };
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
        if (::sigwaitinfo(&waited, &info) > 0) take(info);
    }
    // A signal that came as the program ended counts too.
    for (;;) {
        siginfo_t info{};
        timespec now{0, 0};
        if (::sigtimedwait(&waited, &info, &now) <= 0) break;
        if (info.si_signo != SIGCHLD) signalled = true;
    }
    if (signalled) end_descendants();
    end_as(status);
}

// In the child of Popen: forks the program's process, which returns, and stays as its supervisor.
// Without a subreaper or a fork, the program just runs unsupervised.
void start_supervisor() {
    sigset_t all, previous;
    sigfillset(&all);
    if (::sigprocmask(SIG_SETMASK, &all, &previous) != 0) return;
    pid_t program = -1;
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0) {
        // No fork handlers: this process has one thread, and libraries' handlers expect more.
        program = ::_Fork();
        if (program < 0) ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
    }
    if (program > 0) supervise(program);
    ::sigprocmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace

void set_default_action(int number) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(number, &action, nullptr);
}

void die_of_signal(int number) {
    set_default_action(number);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, number);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(number);
}

void kill_process_tree(pid_t root) {
    if (root <= 0) return;
    py::gil_scoped_release unlocked;
    kill_tree(root, true);
}

SignalHandlers::SignalHandlers(py::object signal_module, std::vector<int> numbers) : signal_(std::move(signal_module)) {
    for (int number : numbers) {
        py::object signum = signal_.attr("Signals")(number);
        Saved saved{number, signal_.attr("getsignal")(signum), {}, false};
        ::sigaction(number, nullptr, &saved.action);
        saved_.push_back(std::move(saved));
    }
}

StartRequest::StartRequest(StartMode mode) { requested_start = mode; }

StartRequest::~StartRequest() { requested_start = StartMode::plain; }

StartMode take_start_request() {
    StartMode mode = requested_start;
    requested_start = StartMode::plain;
    return mode;
}

ChildStart::ChildStart(StartMode mode) {
    if (mode == StartMode::plain) return;
    std::lock_guard<std::mutex> lock(held_mutex);
    if (held_users++ == 0) {
        struct sigaction action {};
        action.sa_sigaction = hold_signal;
        action.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        for (int number : FORWARDED) ::sigaction(number, &action, &held_replaced[number]);
        holding = 1;
    }
    holding_ = true;
    current_start = mode;
}

ChildStart::~ChildStart() { release(); }

void ChildStart::release() {
    if (!holding_) return;
    holding_ = false;
    current_start = StartMode::plain;
    std::lock_guard<std::mutex> lock(held_mutex);
    if (--held_users == 0) give_back_held();
}

void prepare_child() {
    struct rlimit none = {0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    if (holding) give_back_held();
    if (current_start == StartMode::supervised) start_supervisor();
}

bool take_sent_at_once(int number) { return number > 0 && number < NSIG && sent_at_once[number].exchange(0) > 0; }

void SignalHandlers::install(py::handle handler, pid_t forward_to, bool at_once) {
    if (forward_to > 0 && !forwarding_) {
        previous_forward_ = forward_pid.exchange(forward_to);
        forwarding_ = true;
    }
    for (; installed_ < saved_.size(); ++installed_) {
        Saved &saved = saved_[installed_];
        saved.forwarded = forward_to > 0 && saved.python.is_none();
        if (saved.forwarded) {
            struct sigaction action {};
            action.sa_sigaction = forward_signal;
            action.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
            sigemptyset(&action.sa_mask);
            replaced_actions[saved.number] = saved.action;
            ::sigaction(saved.number, &action, nullptr);
        } else {
            signal_.attr("signal")(signal_.attr("Signals")(saved.number), handler);
            if (at_once && forward_to > 0) {
                struct sigaction python {};
                ::sigaction(saved.number, nullptr, &python);
                python_actions[saved.number] = python;
                replaced_actions[saved.number] = saved.action;
                sent_at_once[saved.number].store(0);
                chained[saved.number].store(true);
                // Python's mask and flags: a wait still sees EINTR and checks for signals.
                struct sigaction action = python;
                action.sa_sigaction = forward_signal;
                action.sa_flags = python.sa_flags | SA_SIGINFO;
                ::sigaction(saved.number, &action, nullptr);
            }
        }
    }
}

void SignalHandlers::restore() {
    py::object first_error;
    for (std::size_t i = 0; i < installed_; ++i) {
        Saved &saved = saved_[i];
        if (!saved.forwarded && !saved.python.is_none()) {
            try {
                signal_.attr("signal")(signal_.attr("Signals")(saved.number), saved.python);
            } catch (py::error_already_set &error) {
                if (!first_error) first_error = error.value();
            }
        }
        // Python's signal.signal sets flags of its own, and cannot set a handler it did not make.
        ::sigaction(saved.number, &saved.action, nullptr);
        chained[saved.number].store(false);
        sent_at_once[saved.number].store(0);
    }
    installed_ = 0;
    if (forwarding_) {
        forward_pid.store(previous_forward_);
        forwarding_ = false;
    }
    if (first_error) kelvane::core::raise_instance(first_error);
}

std::vector<int> forwarded_signals() { return std::vector<int>(std::begin(FORWARDED), std::end(FORWARDED)); }

py::object forwarding_handler(py::object process, const char *qualname, const char *module_name,
                              std::shared_ptr<ProgramTree> tree, int passed_on) {
    py::cpp_function impl(
        [process, tree, passed_on](py::object signum, py::object) {
            // First, while the program's tree is still whole (unless sent on at C level already).
            if (tree) tree->signalled();
            if (take_sent_at_once(signum.cast<int>())) return;
            if (py::object(process.attr("returncode")).is_none()) {
                py::module_ signal = py::module_::import("signal");
                py::object sent = passed_on != 0 ? py::object(py::int_(passed_on)) : signum;
                try {
                    py::module_::import("os").attr("kill")(process.attr("pid"), signal.attr("Signals")(sent));
                } catch (py::error_already_set &error) {
                    if (!error.matches(PyExc_ProcessLookupError)) throw;
                }
            }
        },
        py::name("handler"), py::arg("signum"), py::arg("frame"));
    const kelvane::core::Params params{"signum", "frame"};
    return kelvane::core::make_function(std::move(impl), qualname, module_name, &params);
}

ProgramTree::ProgramTree() {
    reap_adopted_earlier();
    adopting_ = thread_count() == 1;
    if (!adopting_) return;
    if (has_children())
        for (const runsolver::ProcessState &child : runsolver::ProcessTree(::getpid()).children()) before_.insert(child.pid);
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
    for (const runsolver::ProcessState &child : runsolver::ProcessTree(::getpid()).children()) {
        if (child.pid != program_ && before_.count(child.pid) == 0) found.push_back(child.pid);
    }
    return found;
}

void ProgramTree::end_leftovers() {
    ended_ = true;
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
    const double deadline = monotonic_seconds() + 5.0;
    for (;;) {
        std::vector<pid_t> left = adopted();
        if (left.empty() || monotonic_seconds() > deadline) break;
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
        if (!child_handler_) {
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
