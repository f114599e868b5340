// Process control shared by the black box runs: the signal handlers a run installs while it
// waits, saved and given back exactly, the kill of a failed run's whole process tree, and what a
// signalled run's program leaves behind.
#pragma once

#include "kelvane/blackbox/common.hpp"

#include <signal.h>
#include <sys/types.h>

#include <memory>
#include <unordered_set>
#include <utility>
#include <vector>

namespace kelvane::blackbox {

class ProgramTree;

// Kills `root` and all its descendants, found through /proc. The tree is stopped first, so
// that nothing in it forks, or is handed to init by a parent killed before it, while it is
// walked. `root` should be a child that is not reaped yet, so that its pid stays its own.
void kill_process_tree(pid_t root);

// The default action for signal `number`. Async-signal-safe.
void set_default_action(int number);

// Ends the calling process by signal `number`, as its default action does (a shell then sees
// 128 + number); returns only when that action does not end a process. Async-signal-safe.
void die_of_signal(int number);

// How a run's program starts (see ChildStart).
enum class StartMode {
    plain,       // as Popen starts it
    held,        // the forwarded signals are held back until the Popen object holds the pid
    supervised,  // held, and the program runs below a supervisor (see ChildStart)
};

// Asks the next start made in this thread, by the _spawn_subprocess that a run calls, for `mode`;
// the request is dropped when the object goes, taken or not.
class StartRequest {
public:
    explicit StartRequest(StartMode mode);
    ~StartRequest();
    StartRequest(const StartRequest &) = delete;
    StartRequest &operator=(const StartRequest &) = delete;
};

// The mode asked for by a StartRequest of this thread (plain without one); asking again gives plain.
StartMode take_start_request();

// One start of a program through Popen, made while the object lives, in the mode given.
//
// Held: from construction to release(), the forwarded signals are held back at C level, whichever
// thread receives them, and release() raises each held signal again, for the handler that was in
// place: an interrupt that lands inside Popen then comes once the Popen object holds the pid, and
// the caller can take the child down. The child gives back what it received itself before it
// starts the program (prepare_child).
//
// Supervised, for a caller with more threads, which cannot adopt what the program orphans: the
// child of Popen becomes a child subreaper and forks again; the new process starts the program,
// and the first stays as its supervisor, without Python. The supervisor adopts whatever the
// program's tree orphans, passes on to the program the forwarded signals that the caller sends it,
// and, once the program has ended after one of them reached it (from the caller or from a group
// signal), kills everything left below it; then it ends as the program ended (same status, or
// same signal). The Popen object's pid is the supervisor's.
class ChildStart {
public:
    explicit ChildStart(StartMode mode);
    ~ChildStart();
    ChildStart(const ChildStart &) = delete;
    ChildStart &operator=(const ChildStart &) = delete;

    // Gives back the handlers and raises the signals held meanwhile. Safe to call again.
    void release();

private:
    bool holding_ = false;
};

// The preexec work in a system black box's child, between fork and exec: no core files, the
// signals held for a ChildStart given back, and the supervisor forked when one was asked for.
// Only async-signal-safe calls, except in the supervisor's final clean-up.
void prepare_child();

// The six signals a waiting run passes on to its child.
std::vector<int> forwarded_signals();

// The handler a waiting run installs, a function named `qualname` of `module_name`: it tells
// `tree`, then passes the signal on to the child (`passed_on` in its place, when not 0), unless
// a C-level handler has sent it on already (SignalHandlers::install), or the child is reaped
// already (its pid may then belong to another process). A child that the wait has just reaped,
// before the process object has taken note, is gone as well: the same signal often reaches
// both, from the terminal or from a group kill, and the second must not turn into an error.
py::object forwarding_handler(py::object process, const char *qualname, const char *module_name,
                              std::shared_ptr<ProgramTree> tree, int passed_on = 0);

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
    // on to that process; Python's record of it then stays as it was. With `at_once`, signals
    // that Python handles are sent on at C level too, as they arrive, and then reach Python's
    // handler as usual, which sends them no second time (see forwarding_handler): Python runs
    // handlers only between bytecodes, and a wait that reads a stream of output runs none.
    void install(py::handle handler, pid_t forward_to = 0, bool at_once = false);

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

// What a run's program leaves behind. Once a signal has been passed on to the program and the
// program has ended, whatever is left of its tree is stopped and killed; without such a signal it
// is left to run, as subprocess.run leaves it.
//
// In a caller with one thread, the caller is a child subreaper from just before the program
// starts until the run is over (unless it is one already): whatever the program's tree orphans,
// a shell's background job or a grandchild in a session of its own, is adopted by the caller
// instead of init, and so stays within reach, also when a group signal has ended the program
// before the caller could look. The caller's children that were not there when the tree was made
// are those adopted; after a run without a signal they are reaped once they have ended, at the
// start or the end of a later run.
//
// With more threads, any of which may start children, the caller adopts nothing: the program
// starts supervised (ChildStart), and its supervisor, the child the caller sees, adopts and ends
// the leftovers. The caller itself still ends what that child had below it when the signal was
// passed on. A signal that only a C-level handler sent on (one that Python does not handle) does
// not count here; the supervisor counts every one.
class ProgramTree : public std::enable_shared_from_this<ProgramTree> {
public:
    // Made with std::make_shared, before the program starts.
    ProgramTree();
    ~ProgramTree();
    ProgramTree(const ProgramTree &) = delete;
    ProgramTree &operator=(const ProgramTree &) = delete;

    // Whether the caller adopts the orphans itself (it has one thread); else the program is to
    // start supervised (StartMode::supervised).
    bool adopting() const { return adopting_; }

    // The started program, a subprocess.Popen object.
    void started(py::object process);

    // A signal is about to be passed on to the program: what is left is ended at once when the
    // program has ended, else as soon as it ends (SIGCHLD is handled for that until `finish`).
    void signalled();

    // Ends what is left, when a signal has been passed on and the program has ended.
    void settle();

    // For a failed run: kills the program's tree, while the program is not reaped, and what is
    // left of it.
    void kill_all();

    // The run is over: settles, gives back the SIGCHLD handler and the subreaper setting. Later
    // calls do nothing.
    void finish();

private:
    bool program_ended() const;
    std::vector<pid_t> adopted() const;
    void end_leftovers();

    bool adopting_ = false;  // one thread: the caller adopts orphans
    bool became_subreaper_ = false;
    std::unordered_set<pid_t> before_;  // the caller's children when the tree was made
    std::vector<std::pair<pid_t, unsigned long long>> seen_;  // pid and start time of members seen
    py::object process_;
    pid_t program_ = 0;
    bool signalled_ = false;
    bool ended_ = false;
    bool finished_ = false;
    std::unique_ptr<SignalHandlers> child_handler_;
};

}  // namespace kelvane::blackbox
