// Process control shared by the black box runs: the signal handlers a run installs while it
// waits, saved and given back exactly, and the kill of a failed run's whole process tree.
#pragma once

#include "kelvane/blackbox/common.hpp"

#include <signal.h>
#include <sys/types.h>

#include <vector>

namespace kelvane::blackbox {

// Kills `root` and all its descendants, found through /proc. The tree is stopped first, so
// that nothing in it forks, or is handed to init by a parent killed before it, while it is
// walked. `root` should be a child that is not reaped yet, so that its pid stays its own.
void kill_process_tree(pid_t root);

// The six signals a waiting run passes on to its child.
std::vector<int> forwarded_signals();

// The handler a waiting run installs, a function named `qualname` of `module_name`: it passes
// the signal on to the child, unless the child is reaped already (its pid may then belong to
// another process). A child that the wait has just reaped, before the process object has taken
// note, is gone as well: the same signal often reaches both, from the terminal or from a group
// kill, and the second must not turn into an error.
py::object forwarding_handler(py::object process, const char *qualname, const char *module_name);

// The handlers of some signals, saved when made. Each is given back exactly: Python's handler
// where Python has one, and the C-level action in every case, also one that Python did not
// install (faulthandler's, an embedding's), for which signal.getsignal gives None.
class SignalHandlers {
public:
    // Saves the handlers through `signal_module.getsignal`, in the order of `numbers`.
    SignalHandlers(py::object signal_module, std::vector<int> numbers);
    SignalHandlers(const SignalHandlers &) = delete;
    SignalHandlers &operator=(const SignalHandlers &) = delete;

    // Installs `handler` for each signal, in order, with signal.signal. When `forward_to` is a
    // pid, a signal that Python does not handle gets a C-level handler instead, which sends it
    // on to that process; Python's record of it then stays as it was.
    void install(py::handle handler, pid_t forward_to = 0);

    // Gives back what install replaced, in order. Safe to call again.
    void restore();

private:
    struct Saved {
        int number;
        py::object python;  // None: not Python's
        struct sigaction action;
        bool forwarded;     // installed at C level
    };
    py::object signal_;
    std::vector<Saved> saved_;
    std::size_t installed_ = 0;
    bool forwarding_ = false;
    pid_t previous_forward_ = 0;
};

}  // namespace kelvane::blackbox
