// A program's start: the signals held back from the run's first step to its handlers (RunHold,
// StartRequest, ChildStart), and kelvane-supervisor, through which a start may run the program.
#include "kelvane/blackbox/process.hpp"
#include "kelvane/blackbox/signal_state.hpp"

#include "runsolver/limits.hpp"
#include "runsolver/proc_tree.hpp"
#include "runsolver/status_pending.hpp"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>

namespace kelvane::blackbox {

namespace {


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

thread_local StartRequest *active_request = nullptr;

}  // namespace

void action_before_hold(int number, struct sigaction &action) {
    if (holding.load() && number > 0 && number < NSIG && held_now[number])
        action = held_replaced[number];
    else
        ::sigaction(number, nullptr, &action);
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

}  // namespace kelvane::blackbox
