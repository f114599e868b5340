// Signal handlers of a waiting run and the kill of a process tree; see process.hpp. The
// tree is read with runsolver's /proc walker.
#include "kelvane/blackbox/process.hpp"

#include "kelvane/core/function.hpp"

#include "runsolver/proc_tree.hpp"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace kelvane::blackbox {

namespace {

// Where the C-level handler sends the signals it receives, and what it replaced.
std::atomic<pid_t> forward_pid{0};
struct sigaction replaced_actions[NSIG];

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

void forward_signal(int number, siginfo_t *info, void *) {
    int saved_errno = errno;
    if (own_fault(number, info)) {
        // The instruction runs again, now under the handler that was there before.
        ::sigaction(number, &replaced_actions[number], nullptr);
    } else {
        pid_t pid = forward_pid.load();
        if (pid > 0) ::kill(pid, number);
    }
    errno = saved_errno;
}

}  // namespace

void kill_process_tree(pid_t root) {
    if (root <= 0) return;
    py::gil_scoped_release unlocked;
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
    if (!among(stopped, root)) ::kill(root, SIGKILL);
}

SignalHandlers::SignalHandlers(py::object signal_module, std::vector<int> numbers) : signal_(std::move(signal_module)) {
    for (int number : numbers) {
        py::object signum = signal_.attr("Signals")(number);
        Saved saved{number, signal_.attr("getsignal")(signum), {}, false};
        ::sigaction(number, nullptr, &saved.action);
        saved_.push_back(std::move(saved));
    }
}

void SignalHandlers::install(py::handle handler, pid_t forward_to) {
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
    }
    installed_ = 0;
    if (forwarding_) {
        forward_pid.store(previous_forward_);
        forwarding_ = false;
    }
    if (first_error) kelvane::core::raise_instance(first_error);
}

std::vector<int> forwarded_signals() { return {SIGABRT, SIGFPE, SIGILL, SIGINT, SIGSEGV, SIGTERM}; }

py::object forwarding_handler(py::object process, const char *qualname, const char *module_name) {
    py::cpp_function impl(
        [process](py::object signum, py::object) {
            if (!py::object(process.attr("returncode")).is_none()) return;
            py::module_ signal = py::module_::import("signal");
            try {
                py::module_::import("os").attr("kill")(process.attr("pid"), signal.attr("Signals")(signum));
            } catch (py::error_already_set &error) {
                if (!error.matches(PyExc_ProcessLookupError)) throw;
            }
        },
        py::name("handler"), py::arg("signum"), py::arg("frame"));
    const kelvane::core::Params params{"signum", "frame"};
    return kelvane::core::make_function(std::move(impl), qualname, module_name, &params);
}

}  // namespace kelvane::blackbox
