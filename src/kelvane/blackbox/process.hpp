// Process control shared by the black box runs: how a program starts (directly or through
// kelvane-supervisor, with the signals of the start held: program_start.cpp), the signal handlers
// a run installs while it waits, saved and given back exactly (signal_handlers.cpp), how they pass
// a signal on (passing_on.cpp; to the whole tree: tree_signals.cpp), the kill of a failed run's
// whole process tree, and what a signalled run's program leaves behind (leftovers.cpp). The
// C-level state these share is in signal_state.hpp.
#pragma once

#include "kelvane/blackbox/common.hpp"

#include "runsolver/inner_terminal.hpp"

#include <signal.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kelvane::blackbox {

class ProgramTree;

// How the shell that runs an unbuffered command on unbuffer's terminal begins its script
// (bb/system.cpp); the run's handlers and runsolver find the command through it.
inline constexpr auto &REPORTING_SHELL_TRAPS = runsolver::kReportingShellTraps;

// Kills `root` and all its descendants, followed through their children files in /proc. The
// tree is stopped first, so that nothing in it forks, or is handed to init by a parent killed
// before it, while it is walked. `root` should be a child that is not reaped yet, so that its pid stays its own.
void kill_process_tree(pid_t root);

// Ends the calling process by signal `number`, as its default action does (a shell then sees
// 128 + number); returns only when that action does not end a process. Async-signal-safe.
void die_of_signal(int number);

// How a run's program starts. Every start that keeps the command line's own preexec function
// starts without a copy of the caller (vfork and exec), its child's core-file limit and signal
// state set in C: directly (direct_start.hpp, plain and held) or through kelvane-supervisor, which
// runs the program below itself (supervised) or, for keywords the direct start does not take, in
// its own place.
enum class StartMode {
    plain,       // as Popen starts it: the Popen object's pid is the program's
    held,        // plain, and the forwarded signals are held back until the run passes them on
    supervised,  // held, and the program runs below the supervisor, whose pid the Popen object has
};

class ChildStart;

// A run's first step: from its making, the forwarded signals are held back at C level, whichever
// thread receives them (nothing is blocked yet), until the run's start takes the hold over
// (ChildStart) and hands the signals to the run's handlers. Going while nobody took it over (the
// run failed before its start, or starts plainly), it gives them to the handlers that were in
// place. Main thread only; nothing is held when a hold is under way already.
class RunHold {
public:
    RunHold();
    ~RunHold();
    RunHold(const RunHold &) = delete;
    RunHold &operator=(const RunHold &) = delete;

private:
    bool opened_ = false;
};

// What a run asks of the next start made in this thread by the _spawn_subprocess it calls. The
// start, once made, stays with the request, holding the signals that came meanwhile, until the
// run has its handlers in place and hands them over; or until the request goes, when they go to
// the handlers that were in place before.
class StartRequest {
public:
    explicit StartRequest(StartMode mode);
    ~StartRequest();
    StartRequest(const StartRequest &) = delete;
    StartRequest &operator=(const StartRequest &) = delete;

    // The request of this thread, taken once (nullptr without one).
    static StartRequest *take();

    StartMode mode() const { return mode_; }

    // Keeps the start made for the request.
    void keep(std::unique_ptr<ChildStart> start);

    // The run's forwarding handlers are in place: the held signals go to them now.
    void hand_over();

private:
    StartMode mode_;
    StartRequest *previous_ = nullptr;
    bool taken_ = false;
    std::unique_ptr<ChildStart> start_;
};

// One start of a program, made while the object lives. Held (modes held and supervised, in the
// main thread): from construction (or from the run's RunHold, which it takes over) to release()
// or hand_over(), the forwarded signals are held back at C level, whichever thread receives
// them, and from construction blocked in this thread, so that the
// spawned child and kelvane-supervisor start with them blocked; a signal that reaches them before
// the program exists is passed on to the program once it runs (the supervisor does that itself;
// in its own place it reports them, see hold_also).
class ChildStart {
public:
    explicit ChildStart(StartMode mode);
    ~ChildStart();
    ChildStart(const ChildStart &) = delete;
    ChildStart &operator=(const ChildStart &) = delete;

    StartMode mode() const { return mode_; }

    // Whether the forwarded signals are held now.
    bool holds() const { return holding_; }

    // The signal mask the program is to get, as kelvane-supervisor reads it ("-": its own).
    std::string program_mask() const;

    // The held signals that were ignored before the hold, in the same form: the program
    // inherits them ignored, as it would without the hold.
    std::string program_ignored() const;

    // The same two as sets, for a start that sets up the child itself: the mask is `current`
    // when nothing is held.
    sigset_t program_mask_set(const sigset_t &current) const;
    sigset_t program_ignored_set() const;

    // Signal `number` reached the child before the program ran: it is raised with the held ones.
    void hold_also(int number);

    // The program runs below kelvane-supervisor `pid`, which takes no signal until it gets its
    // word on `word_fd` (a byte, or the end of the stream): until then, a terminal's signal that
    // is pending there has reached it, and what it lacks came to this process alone. Given with
    // the hold's end; the descriptor is the start's to close.
    void supervised_by(pid_t pid, int word_fd);

    // The program runs now (its exec is done): a terminal's signal that comes from now on has
    // reached it, when it is in the caller's group. With `child_saw_caller`, the child reported
    // what this process had pending once it existed (hold_also): whatever is pending here now
    // has reached the child or the program as well.
    void program_runs(bool child_saw_caller = false);

    // Gives back the handlers, raises the signals held meanwhile for them and unblocks. Safe to
    // call again.
    void release();

    // As release, but the handlers now in place (a run's forwarding ones, installed over the
    // holding ones) stay; SignalHandlers saved what was there before the hold.
    void hand_over();

private:
    void end(bool give_back);
    void give_word();

    StartMode mode_;
    bool holding_ = false;
    sigset_t thread_mask_{};  // this thread's mask before the hold
    pid_t supervisor_ = 0;
    int word_fd_ = -1;
    bool interrupted_before_ = false;  // Python had taken a SIGINT when the hold began
};

// The path of kelvane-supervisor, installed beside the extension in the package; empty when the
// extension's file is unknown.
const std::string &supervisor_path();

// How this process can execute kelvane-supervisor now: the path to give exec, and the
// descriptor that the child must keep for it (-1 for none). An empty path when it cannot; a start
// then takes the plain Popen road.
struct SupervisorStart {
    std::string path;
    int descriptor = -1;
};
SupervisorStart supervisor_start();

// Opens kelvane-supervisor once, for supervisor_start; again if the descriptor was lost.
void open_supervisor();

// `fd` moved above the standard descriptors (close-on-exec), so that a child's redirections onto
// 0, 1 and 2 never meet it; -1 (errno set) when that fails, the original closed either way.
int above_standard_descriptors(int fd);

// The preexec function's work, between fork and exec when Popen is given it directly: no core
// files. Async-signal-safe.
void prepare_child();

// Whether this thread may install signal handlers, as signal.signal asks: the main thread of the
// main interpreter. Under the GIL.
bool can_install_handlers();

// Raises ValueError in any other thread, before a run starts anything.
void refuse_outside_main_thread();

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
    // handlers only between bytecodes, and a wait that reads a stream of output runs none. With
    // `skip_terminal_reached`, a signal that the terminal sent (the kernel, not a process) is not
    // sent on while that process is in this one's group: the terminal's foreground group, which
    // the signal reached as a whole. Python's handler still runs for it.
    // With `inner_terminal`, the program runs below an unbuffer program, on a terminal of its own:
    // every signal sent on goes to that terminal's foreground group as well, once the command there
    // has been executed. At C level, a copy from this process's parent and one from elsewhere that
    // come within a second of each other are sent on once, and so are two copies from one sender
    // within a quarter of a second (runsolver/signal_route.hpp).
    void install(py::handle handler, pid_t forward_to = 0, bool at_once = false, bool skip_terminal_reached = false,
                 bool inner_terminal = false);

    // Gives back what install replaced, in order. Safe to call again.
    void restore();

private:
    struct Saved {
        int number;
        py::object python;  // None: not Python's
        struct sigaction action;
        bool forwarded;     // installed at C level
        bool kept;          // ignored: left as it was
    };
    py::object signal_;
    py::object set_;  // signal.signal's C function
    std::vector<Saved> saved_;
    std::size_t installed_ = 0;
    bool forwarding_ = false;
    pid_t previous_forward_ = 0;
    bool previous_skip_ = false;
    bool previous_inner_ = false;
};

// While it lives, the runs that this process makes, in its main thread with one thread, pass each
// signal on to their program's whole tree, every process the program started, once each, where
// the program's output streams are the caller's own: an experiment job's solver run, the process
// of ours nearest the solver, so that a solver behind a wrapper script or a parent that does not
// pass signals on is reached as runsolver reaches its tree at a limit. What the signalled program
// leaves behind then has the grace runsolver gives (1 s) to answer before it is killed.
class WholeTreeSignals {
public:
    WholeTreeSignals();
    ~WholeTreeSignals();
    WholeTreeSignals(const WholeTreeSignals &) = delete;
    WholeTreeSignals &operator=(const WholeTreeSignals &) = delete;

private:
    bool before_;
};

// What a run's program leaves behind. Once a signal has been passed on to the program and the
// program has ended, whatever is left of its tree is stopped and killed; without such a signal it
// is left to run, as subprocess.run leaves it.
//
// In a caller with one thread, the caller is a child subreaper from just before the program starts
// until the run is over (unless it is one already): whatever the program's tree orphans, a shell's
// background job or a grandchild in a session of its own, is adopted by the caller instead of
// init, and so stays within reach, also when a group signal has ended the program before the
// caller could look. Its children at the end, other than the program and those its children file
// listed before the start (a caller's own helpers), are those adopted; after a run without a
// signal they are reaped once they have ended, at the start or the end of a later run. (An orphan
// of one of the caller's own children's trees, made during the run, counts as adopted too.)
//
// With more threads, any of which may start children, the caller adopts nothing, and the start
// reads no process table: the program starts supervised (ChildStart), and its supervisor, the
// child the caller sees, adopts and ends the leftovers. The caller itself
// still ends what that child had below it when the signal was passed on. A signal that only a C-level handler sent on (one that Python does not handle) does
// not count here; the supervisor counts every one.
class ProgramTree : public std::enable_shared_from_this<ProgramTree> {
public:
    // Made with std::make_shared, before the program starts.
    ProgramTree();
    ~ProgramTree();
    ProgramTree(const ProgramTree &) = delete;
    ProgramTree &operator=(const ProgramTree &) = delete;

    // Whether the caller adopts the orphans itself (one thread); else the program is
    // to start supervised (StartMode::supervised).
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
    std::vector<pid_t> own_children_;  // the caller's children before the start
    bool became_subreaper_ = false;
    std::vector<std::pair<pid_t, unsigned long long>> seen_;  // pid and start time of members seen
    py::object process_;
    pid_t program_ = 0;
    bool signalled_ = false;
    bool ended_ = false;
    bool finished_ = false;
    bool watching_ = false;  // SIGCHLD's C-level handler ends the leftovers (one thread)
    bool whole_tree_ = false;  // signals go to the whole tree (WholeTreeSignals)
    std::unique_ptr<SignalHandlers> child_handler_;
};

}  // namespace kelvane::blackbox
