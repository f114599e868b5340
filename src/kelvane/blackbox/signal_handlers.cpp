// The signal handlers of a waiting run: saved and given back exactly (SignalHandlers), the
// forwarding handler at Python level, and what they may be installed by; see process.hpp.
#include "kelvane/blackbox/process.hpp"
#include "kelvane/blackbox/signal_state.hpp"

#include "kelvane/core/function.hpp"

#include "runsolver/proc_tree.hpp"

#include <errno.h>

#include <iterator>

namespace kelvane::blackbox {

void die_of_signal(int number) { runsolver::die_of_signal(number); }

SignalHandlers::SignalHandlers(py::object signal_module, std::vector<int> numbers) : signal_(std::move(signal_module)) {
    // Handlers are read and changed through the module's C functions, on plain numbers: the enum
    // conversions of signal.getsignal and signal.signal cost more than the rest of the change.
    const bool native = py::hasattr(signal_, "_signal");
    set_ = native ? signal_.attr("_signal").attr("signal") : signal_.attr("signal");
    py::object get = native ? signal_.attr("_signal").attr("getsignal") : signal_.attr("getsignal");
    for (int number : numbers) {
        py::object python = get(number);
        // SIG_DFL and SIG_IGN as the plain numbers that the C function takes.
        if (PyLong_Check(python.ptr())) python = py::int_(python.cast<long>());
        Saved saved{number, python, {}, false, false};
        action_before_hold(number, saved.action);
        saved_.push_back(std::move(saved));
    }
}

bool take_sent_at_once(int number) {
    if (number <= 0 || number >= NSIG || raised_in_python[number].exchange(false)) return false;
    // One copy sent on at C level per run of Python's handler: Python may run it once for two
    // copies, or, its flag cleared just before the second copy came, twice.
    int seen = sent_at_once[number].load();
    while (seen > 0)
        if (sent_at_once[number].compare_exchange_weak(seen, seen - 1)) return true;
    return false;
}

void SignalHandlers::install(py::handle handler, pid_t forward_to, bool at_once, bool skip_terminal_reached,
                             bool inner_terminal) {
    if (forward_to > 0 && !forwarding_) {
        previous_forward_ = forward_pid.exchange(forward_to);
        previous_skip_ = skip_reached.exchange(skip_terminal_reached);
        previous_inner_ = to_inner_terminal.exchange(inner_terminal);
        copy_pairs.clear();
        forwarding_ = true;
    }
    for (; installed_ < saved_.size(); ++installed_) {
        Saved &saved = saved_[installed_];
        saved.forwarded = forward_to > 0 && saved.python.is_none();
        raised_for_terminal[saved.number].store(false);
        // What the caller ignores stays ignored, as the program inherits it: nothing is caught.
        saved.kept = ignored_action(saved.action);
        if (saved.kept) {
            saved.forwarded = false;
        } else if (saved.forwarded) {
            struct sigaction action {};
            action.sa_sigaction = forward_signal;
            action.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
            sigemptyset(&action.sa_mask);
            replaced_actions[saved.number] = saved.action;
            ::sigaction(saved.number, &action, nullptr);
        } else {
            set_(saved.number, handler);
            if (at_once && forward_to > 0) {
                struct sigaction python {};
                ::sigaction(saved.number, nullptr, &python);
                python_actions[saved.number] = python;
                replaced_actions[saved.number] = saved.action;
                sent_at_once[saved.number].store(0);
                raised_in_python[saved.number].store(false);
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
        if (saved.kept) continue;
        if (!saved.forwarded && !saved.python.is_none()) {
            try {
                set_(saved.number, saved.python);
            } catch (py::error_already_set &error) {
                if (!first_error) first_error = error.value();
            }
        }
        // Python's signal.signal sets flags of its own, and cannot set a handler it did not make.
        ::sigaction(saved.number, &saved.action, nullptr);
        chained[saved.number].store(false);
        sent_at_once[saved.number].store(0);
        raised_in_python[saved.number].store(false);
        raised_for_terminal[saved.number].store(false);
    }
    installed_ = 0;
    if (forwarding_) {
        forward_pid.store(previous_forward_);
        skip_reached.store(previous_skip_);
        to_inner_terminal.store(previous_inner_);
        forwarding_ = false;
    }
    if (first_error) kelvane::core::raise_instance(first_error);
}

bool can_install_handlers() { return _PyOS_IsMainThread() != 0; }

void refuse_outside_main_thread() {
    if (!can_install_handlers())
        kelvane::core::raise(PyExc_ValueError,
                             "SystemBlackBox runs are made from the main thread of the main interpreter: a run "
                             "passes signals on to its program, and only that thread can handle them");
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
                if (whole_tree.load() && !to_inner_terminal.load() && forward_pid.load() == process.attr("pid").cast<pid_t>()) {
                    const int number = sent.cast<int>();
                    const pid_t pid = forward_pid.load();
                    py::gil_scoped_release unlocked;
                    signal_program_tree(pid, number, false);
                    return;
                }
                try {
                    py::module_::import("os").attr("kill")(process.attr("pid"), signal.attr("Signals")(sent));
                } catch (py::error_already_set &error) {
                    if (!error.matches(PyExc_ProcessLookupError)) throw;
                }
                // As the C-level handler does: nothing of the caller's reaches an unbuffer
                // program's terminal.
                const pid_t pid = process.attr("pid").cast<pid_t>();
                if (to_inner_terminal.load() && forward_pid.load() == pid) {
                    const int number = sent.cast<int>();
                    py::gil_scoped_release unlocked;
                    send_to_inner_terminal(pid, number);
                }
            }
        },
        py::name("handler"), py::arg("signum"), py::arg("frame"));
    // The signature once: inspect builds it slowly, and a run makes a handler each time. Kept
    // for the interpreter's life.
    static py::object *signature = [] {
        const kelvane::core::Params params{"signum", "frame"};
        return new py::object(kelvane::core::make_signature(params));
    }();
    py::object function = kelvane::core::make_function(std::move(impl), qualname, module_name, nullptr);
    py::setattr(function, "__signature__", *signature);
    return function;
}

}  // namespace kelvane::blackbox
