// The direct start of direct_start.hpp. Popen.__init__ runs as usual, with the one step that
// spawns the child, its _execute_child, replaced for this object alone by the native start below.
#include "kelvane/blackbox/direct_start.hpp"

#include "kelvane/blackbox/process.hpp"

#include "runsolver/forwarded_signals.hpp"
#include "runsolver/status_pending.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/close_range.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

extern char **environ;

namespace kelvane::blackbox {

namespace {

constexpr auto &FORWARDED = runsolver::kForwardedSignals;
// The kernel's signal set, the first word of the C library's.
constexpr std::size_t KERNEL_SIGSET_SIZE = sizeof(unsigned long);

// Popen._execute_child's parameters after self, as this start reads them.
const char *const EXECUTE_CHILD_PARAMETERS[] = {
    "args",    "executable", "preexec_fn", "close_fds", "pass_fds",        "cwd",           "env",     "startupinfo",
    "creationflags", "shell", "p2cread",   "p2cwrite",  "c2pread",         "c2pwrite",      "errread", "errwrite",
    "restore_signals", "gid", "gids",      "uid",       "umask",           "start_new_session", "process_group"};
constexpr std::size_t PARAMETER_COUNT = std::size(EXECUTE_CHILD_PARAMETERS);
enum Parameter : std::size_t {
    ARGS = 0, EXECUTABLE, PREEXEC_FN, CLOSE_FDS, PASS_FDS, CWD, ENV, STARTUPINFO, CREATIONFLAGS, SHELL, P2CREAD,
    P2CWRITE, C2PREAD, C2PWRITE, ERRREAD, ERRWRITE, RESTORE_SIGNALS, GID, GIDS, UID, UMASK, START_NEW_SESSION,
    PROCESS_GROUP
};

// Whether this interpreter's Popen spawns through an _execute_child of that form; read when the
// module is made (prepare_direct_start), never during a run, where an interrupt must not be lost.
bool popen_fits = false;

// What the child is to do, and what it reports; it shares the caller's memory until its exec.
struct ChildPlan {
    char *const *argv = nullptr;
    const char *const *candidates = nullptr;  // the paths to try, in order, as Popen lists them
    int stream_fds[3] = {-1, -1, -1};         // the child's standard input, output and error
    sigset_t mask{};                          // the program's signal mask
    sigset_t ignored{};                       // signals the program gets ignored
    bool report_early = false;                // a hold takes the early signals; else they stay
    // Written by the child:
    int failure = 0;         // errno of the failed step
    bool before_exec = false;  // a step before the exec failed
    unsigned long long early = 0;  // bit n-1: forwarded signal n reached the child, for the caller
    bool saw_caller = false;       // early holds those the caller had pending once the child existed
};

[[noreturn]] void child_fails(ChildPlan &plan, bool before_exec, int error) {
    sigset_t all;
    sigfillset(&all);
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, nullptr, KERNEL_SIGSET_SIZE);
    plan.failure = error;
    plan.before_exec = before_exec;
    ::syscall(SYS_exit_group, 127);
    __builtin_unreachable();
}

// The child, with every signal blocked and the caller's memory shared: only async-signal-safe
// calls. To the C library it is still the caller's thread (the same errno, the same thread id),
// so it signals itself and sets its mask by system calls.
int child_main(void *argument) {
    ChildPlan &plan = *static_cast<ChildPlan *>(argument);
    // A handler left in place could run here, in the caller's memory, once the mask opens. The
    // kernel resets handled signals at the exec; the ignored ones stay ignored but for those
    // that Popen restores.
    struct sigaction by_default {};
    by_default.sa_handler = SIG_DFL;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    for (int number = 1; number < NSIG; ++number) {
        if (number == SIGKILL || number == SIGSTOP) continue;
        if (sigismember(&plan.ignored, number) == 1) {
            ::sigaction(number, &ignore, nullptr);
            continue;
        }
        if (number == SIGPIPE || number == SIGXFSZ) {
            ::sigaction(number, &by_default, nullptr);
            continue;
        }
        struct sigaction now {};
        if (::sigaction(number, nullptr, &now) != 0) continue;
        if ((now.sa_flags & SA_SIGINFO) || (now.sa_handler != SIG_DFL && now.sa_handler != SIG_IGN))
            ::sigaction(number, &by_default, nullptr);
    }
    // The streams onto 0, 1 and 2: each first above 2, so that no dup2 lands on another's source.
    int fds[3];
    for (int i = 0; i < 3; ++i) {
        fds[i] = plan.stream_fds[i];
        if (fds[i] >= 0 && fds[i] < 3) {
            fds[i] = ::fcntl(fds[i], F_DUPFD, 3);
            if (fds[i] < 0) child_fails(plan, true, errno);
        }
    }
    for (int i = 0; i < 3; ++i)
        if (fds[i] >= 0 && ::dup2(fds[i], i) < 0) child_fails(plan, true, errno);
    if (::syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
        struct rlimit files {};
        rlim_t limit = ::getrlimit(RLIMIT_NOFILE, &files) == 0 ? files.rlim_cur : 1024;
        if (limit > 65536) limit = 65536;
        for (rlim_t fd = 3; fd < limit; ++fd) ::close(static_cast<int>(fd));
    }
    struct rlimit none = {0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    // A forwarded signal that reached the child (a group's) is for the program: under a hold the
    // caller passes it on once the program runs; without one, or when the program's mask blocks
    // it, it stays pending here, as in Popen's child.
    sigset_t forwarded;
    sigemptyset(&forwarded);
    for (int number : FORWARDED)
        if (sigismember(&plan.ignored, number) != 1) sigaddset(&forwarded, number);
    const long self = ::syscall(SYS_getpid), thread = ::syscall(SYS_gettid);
    // What the caller holds pending now came before this child existed, or reached both of them:
    // the caller passes it on (once), and counts whatever it finds pending later as having
    // reached the program. Read before this child's own, so that nothing falls in between.
    unsigned long long caller_pending = 0;
    if (plan.report_early &&
        runsolver::read_pending(
            ::syscall(SYS_getppid), caller_pending,
            [](const char *path) { return ::syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC); },
            [](long fd, char *buffer, unsigned long size) { return ::syscall(SYS_read, fd, buffer, size); },
            [](long fd) { ::syscall(SYS_close, fd); })) {
        for (int number : FORWARDED)
            if ((caller_pending & (1ULL << (number - 1))) && sigismember(&forwarded, number) == 1 &&
                sigismember(&plan.mask, number) != 1)
                plan.early |= 1ULL << (number - 1);
        plan.saw_caller = true;
    }
    unsigned long long keep_pending = 0;
    for (;;) {
        siginfo_t info{};
        struct timespec now {0, 0};
        const long got = ::syscall(SYS_rt_sigtimedwait, &forwarded, &info, &now, KERNEL_SIGSET_SIZE);
        if (got <= 0) break;
        const int number = static_cast<int>(got);
        if (!plan.report_early || sigismember(&plan.mask, number) == 1)
            keep_pending |= 1ULL << (number - 1);
        else
            plan.early |= 1ULL << (number - 1);
    }
    for (int number : FORWARDED)
        if (keep_pending & (1ULL << (number - 1))) ::syscall(SYS_tgkill, self, thread, number);
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &plan.mask, nullptr, KERNEL_SIGSET_SIZE);
    int first = 0, last = ENOENT;
    for (const char *const *candidate = plan.candidates; *candidate != nullptr; ++candidate) {
        ::syscall(SYS_execve, *candidate, plan.argv, environ);
        last = errno;
        if (last != ENOENT && last != ENOTDIR && first == 0) first = last;
    }
    child_fails(plan, false, first != 0 ? first : last);
}

// The child's stack. The caller waits while its child runs; a start that keeps the interpreter
// meanwhile (a hold: the caller has one thread) uses the one made at its first start, any other
// a stack of its own, since another thread may start a program at the same time.
constexpr std::size_t CHILD_STACK_SIZE = 256 * 1024;

char *new_child_stack() {
    void *area = ::mmap(nullptr, CHILD_STACK_SIZE, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
    return area == MAP_FAILED ? nullptr : static_cast<char *>(area);
}

char *kept_child_stack() {
    static char *kept = new_child_stack();
    return kept;
}

py::bytes fs_encoded(py::handle value) {
    PyObject *bytes = nullptr;
    if (PyUnicode_FSConverter(value.ptr(), &bytes) == 0) throw py::error_already_set();
    return py::reinterpret_steal<py::bytes>(bytes);
}

// Popen's _execute_child for this start: the defaults it is made for, then the native spawn.
void execute_child(py::handle process, ChildStart &start, py::args given) {
    auto as_default = [&](Parameter index, py::handle expected) {
        int same = PyObject_RichCompareBool(given[index].ptr(), expected.ptr(), Py_EQ);
        if (same < 0) throw py::error_already_set();
        return same == 1;
    };
    bool defaults = given.size() == PARAMETER_COUNT;
    if (defaults) {
        py::object none = py::none(), yes = py::bool_(true), no = py::bool_(false);
        for (Parameter index : {EXECUTABLE, PREEXEC_FN, CWD, ENV, STARTUPINFO, GID, GIDS, UID})
            defaults = defaults && given[index].is_none();
        defaults = defaults && as_default(CLOSE_FDS, yes) && as_default(RESTORE_SIGNALS, yes) &&
                   as_default(SHELL, no) && as_default(START_NEW_SESSION, no) &&
                   as_default(UMASK, py::int_(-1)) && as_default(PROCESS_GROUP, py::int_(-1)) &&
                   as_default(CREATIONFLAGS, py::int_(0)) &&
                   py::len(given[PASS_FDS]) == 0;
    }
    py::object popen_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(Py_TYPE(process.ptr())));
    if (!defaults) {
        // Not what this start knows: Popen's own, with the core-file limit set in its child.
        py::list arguments = py::list(given);
        if (arguments.size() > PREEXEC_FN && arguments[PREEXEC_FN].is_none())
            arguments[PREEXEC_FN] = py::cpp_function([] { prepare_child(); });
        popen_type.attr("_execute_child")(process, *arguments);
        return;
    }
    py::list arguments = py::list(given[ARGS]);
    py::object executable = arguments[0];
    if (PySys_Audit("subprocess.Popen", "OOOO", executable.ptr(), arguments.ptr(), Py_None, Py_None) < 0)
        throw py::error_already_set();

    std::vector<py::bytes> kept;
    std::vector<char *> argv;
    for (py::handle item : arguments) {
        kept.push_back(fs_encoded(item));
        argv.push_back(PyBytes_AS_STRING(kept.back().ptr()));
    }
    argv.push_back(nullptr);
    const std::string name = PyBytes_AS_STRING(fs_encoded(executable).ptr());
    std::vector<std::string> paths;
    if (name.find('/') != std::string::npos) {
        paths.push_back(name);
    } else {
        // As Popen lists them: an empty entry names the working directory.
        for (py::handle dir : py::module_::import("os").attr("get_exec_path")()) {
            std::string text = PyBytes_AS_STRING(fs_encoded(dir).ptr());
            if (!text.empty() && text.back() != '/') text += '/';
            paths.push_back(text + name);
        }
    }
    std::vector<const char *> candidates;
    for (const std::string &path : paths) candidates.push_back(path.c_str());
    candidates.push_back(nullptr);

    ChildPlan plan;
    plan.argv = argv.data();
    plan.candidates = candidates.data();
    plan.stream_fds[0] = given[P2CREAD].cast<int>();
    plan.stream_fds[1] = given[C2PWRITE].cast<int>();
    plan.stream_fds[2] = given[ERRWRITE].cast<int>();
    plan.ignored = start.program_ignored_set();
    plan.report_early = start.holds();

    // With a hold the caller has one thread, and exec is quick: the interpreter is kept.
    const bool keep_interpreter = start.holds();
    char *stack = keep_interpreter ? kept_child_stack() : new_child_stack();
    if (stack == nullptr) {
        errno = ENOMEM;
        PyErr_SetFromErrno(PyExc_OSError);
        throw py::error_already_set();
    }
    sigset_t all, before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    plan.mask = start.program_mask_set(before);
    pid_t pid;
    int clone_errno;
    if (keep_interpreter) {
        pid = ::clone(child_main, stack + CHILD_STACK_SIZE, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
        clone_errno = errno;
    } else {
        py::gil_scoped_release unlocked;
        pid = ::clone(child_main, stack + CHILD_STACK_SIZE, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
        clone_errno = errno;
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (!keep_interpreter) ::munmap(stack, CHILD_STACK_SIZE);
    if (pid < 0) {
        errno = clone_errno;
        PyErr_SetFromErrno(PyExc_OSError);
        throw py::error_already_set();
    }
    process.attr("pid") = py::int_(pid);
    process.attr("_child_created") = py::bool_(true);
    for (int number : FORWARDED)
        if (plan.early & (1ULL << (number - 1))) start.hold_also(number);
    if (plan.failure == 0) start.program_runs(plan.saw_caller);
    process.attr("_close_pipe_fds")(given[P2CREAD], given[P2CWRITE], given[C2PREAD], given[C2PWRITE], given[ERRREAD],
                                    given[ERRWRITE]);
    if (plan.failure == 0) return;
    int status = 0;
    pid_t reaped;
    do {
        reaped = ::waitpid(pid, &status, 0);
    } while (reaped < 0 && errno == EINTR);
    if (reaped == pid) process.attr("_handle_exitstatus")(status);
    py::object os_error = py::reinterpret_borrow<py::object>(PyExc_OSError);
    py::object filename = plan.before_exec ? py::none() : executable;
    kelvane::core::raise_instance(os_error(plan.failure, py::str(std::strerror(plan.failure)), filename));
}

}  // namespace

void prepare_direct_start() {
    py::object method = py::module_::import("subprocess").attr("Popen").attr("_execute_child");
    py::list names = py::list(py::module_::import("inspect").attr("signature")(method).attr("parameters"));
    bool fits = names.size() == PARAMETER_COUNT + 1;
    for (std::size_t i = 0; fits && i < PARAMETER_COUNT; ++i)
        fits = py::str(names[i + 1]).cast<std::string>() == EXECUTE_CHILD_PARAMETERS[i];
    popen_fits = fits;
}

bool can_start_directly(const py::dict &keywords) {
    static const char *const known[] = {"stdin", "stdout", "stderr", "universal_newlines", "text",
                                        "errors", "encoding", "bufsize", "preexec_fn"};
    for (auto item : keywords) {
        std::string key = py::str(item.first);
        if (std::none_of(std::begin(known), std::end(known), [&](const char *name) { return key == name; }))
            return false;
    }
    return popen_fits;
}

void start_directly(py::object process, py::object command, const py::dict &keywords, ChildStart &start) {
    py::dict given;
    for (auto item : keywords)
        if (py::str(item.first).cast<std::string>() != "preexec_fn") given[item.first] = item.second;
    // Borrowed: the object holds the function only while its __init__ runs.
    PyObject *target = process.ptr();
    py::cpp_function hook([target, &start](py::args arguments) { execute_child(target, start, arguments); });
    py::setattr(process, "_execute_child", hook);
    try {
        process.attr("__init__")(command, **given);
    } catch (...) {
        if (PyObject_DelAttrString(target, "_execute_child") != 0) PyErr_Clear();
        throw;
    }
    if (PyObject_DelAttrString(target, "_execute_child") != 0) throw py::error_already_set();
}

}  // namespace kelvane::blackbox
