// A program's start, the signal handlers of a waiting run, the kill of a process tree and the
// leftovers of a signalled run; see process.hpp. Trees are walked by runsolver/tree_walk.hpp.
#include "kelvane/blackbox/process.hpp"

#include "kelvane/core/function.hpp"

#include "runsolver/forwarded_signals.hpp"
#include "runsolver/inner_terminal.hpp"
#include "runsolver/limits.hpp"
#include "runsolver/proc_tree.hpp"
#include "runsolver/signal_route.hpp"
#include "runsolver/status_pending.hpp"
#include "runsolver/tree_walk.hpp"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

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

constexpr auto &FORWARDED = runsolver::kForwardedSignals;

// Where the C-level handler sends the signals it receives, and what it replaced.
std::atomic<pid_t> forward_pid{0};
struct sigaction replaced_actions[NSIG];
// Signals sent on at C level that Python handles as well: Python's own C-level handler, called
// after the signal was sent on, and how many were sent on that Python's handler has not seen.
std::atomic<bool> chained[NSIG];
struct sigaction python_actions[NSIG];
std::atomic<int> sent_at_once[NSIG];
// An interrupt raised in Python alone (PyErr_SetInterruptEx), which no C-level handler saw: the one
// copy that Python's handler passes on while the C-level one is chained in front of it.
std::atomic<bool> raised_in_python[NSIG];

// A fault of this process itself, not a signal sent to it: passing it on would only
// return to the faulting instruction.
bool own_fault(int number, const siginfo_t *info) {
    return (number == SIGSEGV || number == SIGFPE || number == SIGILL) && info != nullptr && info->si_code > 0;
}

bool ignored_action(const struct sigaction &action) {
    return !(action.sa_flags & SA_SIGINFO) && action.sa_handler == SIG_IGN;
}

// Without the sender's details, a signal counts as sent by a process.
bool sent_by_process(const siginfo_t *info) {
    return info == nullptr || runsolver::sent_by_process(*info);
}

// Whether a terminal's signal that reached the child as well is sent to it no second time
// (SignalHandlers::install), and the terminal's signals that the start's hand-over raises again.
std::atomic<bool> skip_reached{false};
std::atomic<bool> raised_for_terminal[NSIG];

// Whether the run's program runs below an unbuffer program, on a terminal of its own that no
// signal of the caller's terminal or group reaches (see unbuffered_command).
std::atomic<bool> to_inner_terminal{false};

// The copies from above (the caller's parent) and from elsewhere of the run under way.
runsolver::CopyPairs copy_pairs;

// How a copy reached the caller: a terminal's that the start's hand-over raised again counts as
// the terminal's.
runsolver::Came came_to_caller(int number, const siginfo_t *info) {
    if (info == nullptr) return runsolver::Came::from_elsewhere;
    if (info->si_code == SI_TKILL && info->si_pid == ::getpid() && raised_for_terminal[number].exchange(false))
        return runsolver::Came::from_terminal;
    return runsolver::came_by(info->si_code, info->si_pid, ::getppid());
}

// Sends `number` to the foreground group of the unbuffer program's terminal below `root`, as that
// terminal would give it, once the command there has been executed: until then (the unbuffer
// program still starts, or its shell has not executed the command yet) it waits, 5 s at most, for
// a signal that came meanwhile is the program's all the same. Async-signal-safe.
void send_to_inner_terminal(pid_t root, int number) {
    const double deadline = runsolver::monotonic_seconds() + 5.0;
    for (;;) {
        if (runsolver::send_to_unbuffered_command(root, number, false) != runsolver::Delivery::to_come) return;
        if (runsolver::monotonic_seconds() > deadline) {
            const runsolver::UnbufferedCommand late = runsolver::unbuffered_command_below(root);
            if (late.terminal_group > 0) ::kill(-late.terminal_group, number);
            return;
        }
        timespec pause{0, 1000 * 1000};
        ::nanosleep(&pause, nullptr);
    }
}

void end_leftovers_if_due();

// Asked for by WholeTreeSignals; in force for the run under way (ProgramTree::started): each signal
// goes to every process of the program's tree, and what the program leaves has its grace.
bool whole_tree_asked = false;
std::atomic<bool> whole_tree{false};
// The run's child is kelvane-supervisor, above the program (a caller with more threads): the walk
// starts below it, and it gets nothing (it would pass the signal on to the program again).
std::atomic<bool> tree_root_apart{false};
// The caller adopts the program's orphans (one thread): they are its children.
std::atomic<bool> tree_adopts{false};

// The caller's children from before the run's start (ProgramTree::started), not the program's.
constexpr std::size_t MAX_WATCHED_OWN = 1024;
pid_t watched_own[MAX_WATCHED_OWN];
std::size_t watched_own_count = 0;

bool own_before_start(pid_t pid) {
    for (std::size_t i = 0; i < watched_own_count; ++i)
        if (watched_own[i] == pid) return true;
    return false;
}

// The caller's own children (it has one thread, when it adopts), by the one walker; `table` is
// read here when the walk needs it. Async-signal-safe.
template <typename F>
void for_each_own_child(F &&each, runsolver::ParentTable &table) {
    if (runsolver::walk_needs_table()) table.read();
    runsolver::for_each_child(::getpid(), each, &table);
}

// Members of the program's tree, gathered and signalled by signal_program_tree: one walk at a
// time (a signal that comes during a walk is passed to the program alone).
constexpr std::size_t MAX_TREE = 4096;
pid_t tree_found[MAX_TREE];
pid_t tree_sent[MAX_TREE];
// The process table of a walk, where the kernel keeps no children files: one for the walk, one
// for the SIGCHLD handler, which may run within it.
runsolver::ParentTable walk_table;
runsolver::ParentTable child_signal_table;
std::atomic<bool> tree_walking{false};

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
            const runsolver::Came came = came_to_caller(number, info);
            // The child has the terminal's copy when it is in this process's group, the terminal's
            // foreground group; the program on an unbuffer program's terminal has none.
            const bool child_reached = came == runsolver::Came::from_terminal && skip_reached.load() &&
                                       ::getpgid(pid) == ::getpgrp();
            const bool inner = to_inner_terminal.load();
            runsolver::Below below;
            below.second_of_a_pair = copy_pairs.second_copy(number, came, runsolver::monotonic_nanoseconds(),
                                                            info != nullptr ? info->si_pid : 0);
            if (whole_tree.load() && !inner) {
                // Each member is judged by its own group.
                if (runsolver::passes_on(came, below))
                    signal_program_tree(pid, number, came == runsolver::Came::from_terminal && skip_reached.load());
            } else {
                below.has_terminal_copy = child_reached && !inner;
                if (runsolver::passes_on(came, below)) {
                    if (!child_reached) ::kill(pid, number);
                    if (inner) send_to_inner_terminal(pid, number);
                }
            }
        }
        if (to_python) {
            const struct sigaction &python = python_actions[number];
            if (python.sa_flags & SA_SIGINFO)
                python.sa_sigaction(number, info, context);
            else if (python.sa_handler != SIG_DFL && python.sa_handler != SIG_IGN)
                python.sa_handler(number);
        }
        end_leftovers_if_due();
    }
    errno = saved_errno;
}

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
void end_leftovers_if_due() {
    if (!leftover_watch.load()) return;
    wait_signalled.store(true);
    if (!whole_tree.load() && watched_program_ended()) kill_adopted_now();
}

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

// --- Signals held back while a program starts (ChildStart) ---

// One start holds at a time, in the main thread; its record is read by SignalHandlers.
std::atomic<bool> holding{false};
struct sigaction held_replaced[NSIG];
// Which of the forwarded signals the hold under way holds: not those the caller ignores, which
// stay ignored, for the caller and the program alike.
bool held_now[NSIG];
// What the hold received, in one word that the end of the hold takes and closes at once: a handler
// that another thread entered just before the hold ended cannot note a signal that nobody reads.
// For the forwarded signal of index i: bit i when it came from a process (or the child reported
// it, to be passed on), bit 8 + i when it came from the terminal before the program ran (it may
// not have reached the program), bit 16 + i after (it has).
enum HeldKind : unsigned { HELD_SENT = 0, HELD_EARLY = 8, HELD_LATE = 16 };
constexpr std::uint32_t HOLD_OPEN = 1u << 31;
std::atomic<std::uint32_t> hold_record{0};
std::atomic<bool> program_running{false};

int forwarded_index(int number) {
    for (std::size_t i = 0; i < std::size(FORWARDED); ++i)
        if (FORWARDED[i] == number) return static_cast<int>(i);
    return -1;
}

// Notes `number` in the open record; false when the hold is over.
bool note_in_record(int number, HeldKind kind) {
    const int index = forwarded_index(number);
    if (index < 0) return true;
    const std::uint32_t bit = 1u << (kind + static_cast<unsigned>(index));
    std::uint32_t seen = hold_record.load();
    while (seen & HOLD_OPEN)
        if (hold_record.compare_exchange_weak(seen, seen | bit)) return true;
    return false;
}

// The signals pending for process `pid` (bit n-1 for signal n); false when it cannot be read.
// Async-signal-safe.
bool pending_of(pid_t pid, unsigned long long &pending) {
    return runsolver::read_pending(
        pid, pending, [](const char *path) { return static_cast<long>(::open(path, O_RDONLY | O_CLOEXEC)); },
        [](long fd, char *buffer, unsigned long size) { return static_cast<long>(::read(static_cast<int>(fd), buffer, size)); },
        [](long fd) { ::close(static_cast<int>(fd)); });
}

// The supervisor of the start under way, from the program's start to the supervisor's word: until
// then it takes no signal, and a terminal's signal that it lacks came to this process alone.
std::atomic<pid_t> unheard_supervisor{0};
// Hold handlers running in other threads: the hold's end waits for them.
std::atomic<int> in_hold_handler{0};

void note_held(int number, const siginfo_t *info) {
    const bool from_terminal = !sent_by_process(info);
    const HeldKind kind = !from_terminal ? HELD_SENT : program_running.load() ? HELD_LATE : HELD_EARLY;
    if (note_in_record(number, kind)) return;
    // The hold ended meanwhile and its handlers are replaced: raised again, the signal goes to
    // those now in place (as the terminal's, when it reached the program), once this handler
    // returns. A thread that the kernel gave the signal to may run this handler long after, on a
    // loaded machine: a terminal's signal that the supervisor lacks came before the supervisor
    // existed, and is passed on.
    if (from_terminal) {
        const pid_t supervisor = unheard_supervisor.load();
        unsigned long long pending = 0;
        if (supervisor <= 0 || !pending_of(supervisor, pending) || (pending >> (number - 1) & 1u) != 0)
            raised_for_terminal[number].store(true);
    }
    ::raise(number);
}

void hold_signal(int number, siginfo_t *info, void *) {
    in_hold_handler.fetch_add(1);
    int saved_errno = errno;
    if (own_fault(number, info))
        ::sigaction(number, &held_replaced[number], nullptr);
    else
        note_held(number, info);
    errno = saved_errno;
    in_hold_handler.fetch_sub(1);
}

// Waits, a while at most, until no hold handler runs in another thread.
void wait_for_hold_handlers() {
    const double deadline = runsolver::monotonic_seconds() + 0.2;
    while (in_hold_handler.load() > 0 && runsolver::monotonic_seconds() < deadline) {
        timespec pause{0, 50 * 1000};
        ::nanosleep(&pause, nullptr);
    }
}

// The forwarded signals pending for this thread (it blocks them), taken off and noted as held.
void take_pending_held() {
    sigset_t not_held;
    sigemptyset(&not_held);
    for (int number : FORWARDED)
        if (!held_now[number]) sigaddset(&not_held, number);
    runsolver::take_pending([](siginfo_t &info) { note_held(info.si_signo, &info); }, &not_held);
}

// The action a signal had before the hold, while one is under way; else the current one.
void action_before_hold(int number, struct sigaction &action) {
    if (holding.load() && number > 0 && number < NSIG && held_now[number])
        action = held_replaced[number];
    else
        ::sigaction(number, nullptr, &action);
}

thread_local StartRequest *active_request = nullptr;

}  // namespace

void die_of_signal(int number) { runsolver::die_of_signal(number); }

void kill_process_tree(pid_t root) {
    if (root <= 0) return;
    py::gil_scoped_release unlocked;
    runsolver::kill_tree(root, true);
}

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

StartRequest::StartRequest(StartMode mode) : mode_(mode) {
    previous_ = active_request;
    active_request = this;
}

StartRequest::~StartRequest() {
    if (active_request == this) active_request = previous_;
    start_.reset();
}

StartRequest *StartRequest::take() {
    StartRequest *request = active_request;
    if (request == nullptr || request->taken_) return nullptr;
    request->taken_ = true;
    return request;
}

void StartRequest::keep(std::unique_ptr<ChildStart> start) { start_ = std::move(start); }

void StartRequest::hand_over() {
    if (start_) start_->hand_over();
}

namespace {

// The hold under way was opened by a run before its start (RunHold), with nothing blocked: the
// start's ChildStart takes it over. Main thread only.
bool hold_unblocked = false;
// Python had taken a SIGINT when the hold under way began.
bool interrupted_before_hold = false;

// Opens a hold: the hold handlers in place of the forwarded signals (but those ignored, which stay
// ignored), the record open. Main thread, no hold under way.
void open_hold() {
    for (int number : FORWARDED) {
        ::sigaction(number, nullptr, &held_replaced[number]);
        held_now[number] = !ignored_action(held_replaced[number]);
    }
    struct sigaction action {};
    action.sa_sigaction = hold_signal;
    action.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    program_running.store(false);
    hold_record.store(HOLD_OPEN);
    for (int number : FORWARDED)
        if (held_now[number]) ::sigaction(number, &action, &held_replaced[number]);
    holding.store(true);
    // An interrupt that Python took before the hold goes to the handlers its end leaves, as one
    // held; from here on, Python's flag is raised only in the moment between signal.signal and the
    // run's own handler (see close_hold).
    interrupted_before_hold = PyOS_InterruptOccurred() != 0;
}

// Closes the hold under way: gives back the handlers it replaced (`give_back`), or leaves those
// now in place (the run's), and raises once each signal that came meanwhile for them, to come as
// this thread's mask allows. `supervisor` is the kelvane-supervisor of the start, or 0. Returns
// whether Python's interrupt is to be raised once the mask is given back.
bool close_hold(bool give_back, pid_t supervisor, bool interrupted_before) {
    if (give_back)
        for (int number : FORWARDED)
            if (held_now[number]) ::sigaction(number, &held_replaced[number], nullptr);
    // One thread: everything that came is pending here still.
    take_pending_held();
    const std::uint32_t record = hold_record.exchange(0);
    holding.store(false);
    // A handler that another thread entered before the record closed has decided by now.
    wait_for_hold_handlers();
    // A SIGINT that neither the hold nor the run's C-level handler saw reached Python's handler
    // alone, in another thread, while SignalHandlers::install put the run's handler over the one
    // signal.signal had just installed. It came from the terminal, and reached the program, when
    // the supervisor has it pending; else it is passed on, as one held.
    bool interrupt = interrupted_before;
    if (PyOS_InterruptOccurred() != 0) {
        unsigned long long at_supervisor = 0;
        const bool unseen = sent_at_once[SIGINT].load() == 0;
        interrupt = interrupt || !unseen || supervisor <= 0 || !pending_of(supervisor, at_supervisor) ||
                    (at_supervisor >> (SIGINT - 1) & 1u) == 0;
    }
    // Below the supervisor, a terminal's signal reached the program too if the supervisor has it
    // pending, whenever this process noted it (a thread may run its handler late); else it came
    // before the supervisor existed.
    unsigned long long at_supervisor = 0;
    const bool supervisor_seen = supervisor > 0 && (record & (0xffu << HELD_EARLY | 0xffu << HELD_LATE)) != 0 &&
                                 pending_of(supervisor, at_supervisor);
    // Raised once each. The run's handlers pass on what came from a process, and what the terminal
    // sent before the program (or its supervisor) existed; a terminal's signal that reached the
    // program goes to them as the terminal's, which they do not pass on again.
    for (std::size_t index = 0; index < std::size(FORWARDED); ++index) {
        const int number = FORWARDED[index];
        auto has = [&](HeldKind kind) { return (record >> (kind + index) & 1u) != 0; };
        const bool sent = has(HELD_SENT);
        bool early = has(HELD_EARLY), late = has(HELD_LATE);
        if (supervisor_seen && (early || late)) {
            const bool reached = (at_supervisor >> (number - 1) & 1u) != 0;
            early = !reached;
            late = reached;
        }
        if (give_back ? sent || early || late : sent || early) {
            ::raise(number);
        } else if (late) {
            raised_for_terminal[number].store(true);
            ::raise(number);
        }
    }
    return interrupt;
}

}  // namespace

RunHold::RunHold() {
    if (holding.load() || !can_install_handlers()) return;
    open_hold();
    hold_unblocked = true;
    opened_ = true;
}

RunHold::~RunHold() {
    if (!opened_ || !hold_unblocked) return;
    // No start took it over: the signals go to the handlers that were in place.
    hold_unblocked = false;
    if (close_hold(true, 0, interrupted_before_hold)) PyErr_SetInterruptEx(SIGINT);
}

ChildStart::ChildStart(StartMode mode) : mode_(mode) {
    if (!can_install_handlers()) return;
    if (mode == StartMode::plain) {
        // A plain start holds nothing: what came before it goes to the handlers in place.
        if (hold_unblocked) {
            hold_unblocked = false;
            if (close_hold(true, 0, interrupted_before_hold)) PyErr_SetInterruptEx(SIGINT);
        }
        return;
    }
    if (holding.load() && !hold_unblocked) return;
    if (!hold_unblocked) open_hold();
    hold_unblocked = false;
    // Blocked in this thread from here on, so that the child and kelvane-supervisor start with them
    // blocked. An ignored signal is neither held nor blocked: blocked, it would be queued, not
    // discarded.
    sigset_t held;
    sigemptyset(&held);
    for (int number : FORWARDED)
        if (held_now[number]) sigaddset(&held, number);
    if (::pthread_sigmask(SIG_BLOCK, &held, &thread_mask_) != 0) {
        if (close_hold(true, 0, interrupted_before_hold)) PyErr_SetInterruptEx(SIGINT);
        return;
    }
    holding_ = true;
    interrupted_before_ = interrupted_before_hold;
}

ChildStart::~ChildStart() { release(); }

namespace {

// A signal set as kelvane-supervisor reads it: bit n-1 for signal n, in hexadecimal.
std::string hexadecimal(const sigset_t &set) {
    unsigned long long bits = 0;
    for (int number = 1; number <= 64 && number < NSIG; ++number)
        if (sigismember(&set, number) == 1) bits |= 1ULL << (number - 1);
    char text[24];
    std::snprintf(text, sizeof text, "%llx", bits);
    return text;
}

}  // namespace

sigset_t ChildStart::program_mask_set(const sigset_t &current) const { return holding_ ? thread_mask_ : current; }

sigset_t ChildStart::program_ignored_set() const {
    sigset_t ignored;
    sigemptyset(&ignored);
    if (holding_)
        for (int number : FORWARDED)
            if (ignored_action(held_replaced[number])) sigaddset(&ignored, number);
    return ignored;
}

std::string ChildStart::program_mask() const { return holding_ ? hexadecimal(thread_mask_) : "-"; }

std::string ChildStart::program_ignored() const { return hexadecimal(program_ignored_set()); }

void ChildStart::hold_also(int number) {
    if (holding_) note_in_record(number, HELD_SENT);
}

void ChildStart::supervised_by(pid_t pid, int word_fd) {
    supervisor_ = pid;
    word_fd_ = word_fd;
    if (holding_) unheard_supervisor.store(pid);
}


void ChildStart::program_runs(bool child_saw_caller) {
    if (!holding_) return;
    if (child_saw_caller) {
        program_running.store(true);
        take_pending_held();
        return;
    }
    // What came before is early, whether it arrived before the child existed or not.
    take_pending_held();
    program_running.store(true);
}

void ChildStart::release() { end(true); }

void ChildStart::hand_over() { end(false); }

void ChildStart::end(bool give_back) {
    if (!holding_) {
        give_word();
        return;
    }
    holding_ = false;
    // Raised while still blocked here: they come as the mask is given back.
    const bool interrupt = close_hold(give_back, supervisor_, interrupted_before_);
    ::pthread_sigmask(SIG_SETMASK, &thread_mask_, nullptr);
    // The supervisor may take its signals now: those sent on by the handlers have reached it.
    give_word();
    if (interrupt) {
        if (!give_back) raised_in_python[SIGINT].store(true);
        PyErr_SetInterruptEx(SIGINT);
    }
}

void ChildStart::give_word() {
    unheard_supervisor.store(0);
    if (word_fd_ < 0) return;
    const char word = 'g';
    ssize_t written;
    // Without SIGPIPE for a supervisor that has gone: a caller may have set it to its default.
    do {
        written = ::send(word_fd_, &word, 1, MSG_NOSIGNAL);
    } while (written < 0 && errno == EINTR);
    ::close(word_fd_);
    word_fd_ = -1;
}

const std::string &supervisor_path() {
    static const std::string path = [] {
        Dl_info info{};
        if (::dladdr(reinterpret_cast<void *>(&die_of_signal), &info) == 0 || info.dli_fname == nullptr)
            return std::string();
        std::string library = info.dli_fname;
        std::size_t slash = library.rfind('/');
        return (slash == std::string::npos ? std::string(".") : library.substr(0, slash)) +
               "/kelvane/kelvane-supervisor";
    }();
    return path;
}

namespace {

// kelvane-supervisor opened once (O_PATH), so that it is still found through /proc/self/fd after
// the caller dropped privileges that let it reach the package's directory. Under the GIL.
struct SupervisorImage {
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
};
SupervisorImage supervisor_image;

bool executable(const std::string &path) { return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0; }

}  // namespace

void open_supervisor() {
    struct stat seen {};
    if (supervisor_image.fd >= 0) {
        if (::fstat(supervisor_image.fd, &seen) == 0 && seen.st_dev == supervisor_image.device &&
            seen.st_ino == supervisor_image.inode)
            return;
        // Closed by the caller, its number maybe reused: not ours to close.
        supervisor_image.fd = -1;
    }
    const std::string &path = supervisor_path();
    if (path.empty()) return;
    const int fd = above_standard_descriptors(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (fd < 0) return;
    if (::fstat(fd, &seen) != 0) {
        ::close(fd);
        return;
    }
    supervisor_image = {fd, seen.st_dev, seen.st_ino};
}

int above_standard_descriptors(int fd) {
    if (fd < 0 || fd > 2) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int saved_errno = errno;
    ::close(fd);
    errno = saved_errno;
    return moved;
}

SupervisorStart supervisor_start() {
    // Asked at every start, with the effective ids: a caller may drop its privileges after its
    // first run and no longer reach the package's directory.
    open_supervisor();
    if (supervisor_image.fd >= 0) {
        std::string through_descriptor = "/proc/self/fd/" + std::to_string(supervisor_image.fd);
        if (executable(through_descriptor)) return {through_descriptor, supervisor_image.fd};
    }
    const std::string &path = supervisor_path();
    if (!path.empty() && executable(path)) return {path, -1};
    return {};
}

void prepare_child() {
    struct rlimit none = {0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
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
