// The start of kelvane-supervisor up to its program's exec, before the C library has started
// (on x86-64, where the executable's entry point is supervisor_entry): a static C library spends
// most of this program's time before main() on its own start. Everything up to the exec (exec
// mode), or up to the program's start below this process (supervise mode), is done here with
// plain system calls; the C library's start then runs only to supervise, or for a command line
// this code does not take (main() then does all of it). Nothing here may call the C library, nor
// use the thread pointer (no errno, no stack protector): this file is built freestanding.
#include "fast_start.hpp"
#include "signal_route.hpp"
#include "status_pending.hpp"

FastStart fast_start_state;

#if defined(__x86_64__) && defined(KELVANE_FAST_START)

#include <asm/unistd.h>
#include <linux/close_range.h>
#include <linux/prctl.h>
#include <linux/sched.h>
#include <linux/wait.h>

namespace {

long sys(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
    register long r10 asm("r10") = d;
    register long r8 asm("r8") = e;
    long result;
    asm volatile("syscall"
                 : "=a"(result)
                 : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8)
                 : "rcx", "r11", "memory");
    return result;
}

// The kernel's signal mask and action, bit n-1 for signal n.
using Mask = unsigned long;
struct KernelAction {
    unsigned long handler;
    unsigned long flags;
    unsigned long restorer;
    Mask mask;
};
constexpr unsigned long DEFAULT_ACTION = 0, IGNORE_ACTION = 1;
constexpr int SETMASK = 2;
constexpr int FORWARDED[] = {6, 8, 4, 2, 11, 15};  // SIGABRT, SIGFPE, SIGILL, SIGINT, SIGSEGV, SIGTERM
constexpr int CHILD_SIGNAL = 17;
constexpr int SIGNALS = 64;

Mask bit(int number) { return 1UL << (number - 1); }

void set_mask(Mask mask) { sys(__NR_rt_sigprocmask, SETMASK, reinterpret_cast<long>(&mask), 0, sizeof(Mask)); }

void set_action(int number, unsigned long handler, KernelAction *previous = nullptr) {
    KernelAction action{handler, 0, 0, 0};
    sys(__NR_rt_sigaction, number, reinterpret_cast<long>(&action), reinterpret_cast<long>(previous), sizeof(Mask));
}

bool same(const char *a, const char *b) {
    while (*a != '\0' && *a == *b) ++a, ++b;
    return *a == *b;
}

bool has_slash(const char *text) {
    for (; *text != '\0'; ++text)
        if (*text == '/') return true;
    return false;
}

unsigned long length(const char *text) {
    unsigned long count = 0;
    while (text[count] != '\0') ++count;
    return count;
}

bool parse_hex(const char *text, Mask &bits) {
    if (*text == '\0') return false;
    bits = 0;
    for (int digits = 0; *text != '\0'; ++text, ++digits) {
        const char c = *text;
        int value = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (value < 0 || digits >= 16) return false;
        bits = bits << 4 | static_cast<Mask>(value);
    }
    return true;
}

bool parse_descriptor(const char *text, long &fd) {
    bool negative = *text == '-';
    if (negative) ++text;
    if (*text == '\0') return false;
    fd = 0;
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9' || fd > 1 << 20) return false;
        fd = fd * 10 + (*text - '0');
    }
    if (negative) fd = -fd;
    return fd <= 1 << 20;
}

void report(long fd, char kind, int value) {
    if (fd < 0) return;
    char line[16];
    char digits[12];
    int count = 0, at = 0;
    unsigned magnitude = value < 0 ? -static_cast<unsigned>(value) : static_cast<unsigned>(value);
    do {
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    line[at++] = kind;
    if (value < 0) line[at++] = '-';
    while (count > 0) line[at++] = digits[--count];
    line[at++] = '\n';
    long written;
    do {
        written = sys(__NR_write, fd, reinterpret_cast<long>(line), at);
    } while (written == -4);  // EINTR
}

// The forwarded signals pending here but those of `left`, taken off one by one:
// each(number, info), info a siginfo_t as ints (number, errno, code, then the sender's pid).
template <typename F>
void take_pending(F &&each, Mask left) {
    Mask forwarded = 0;
    for (int number : FORWARDED)
        if (!(left & bit(number))) forwarded |= bit(number);
    if (forwarded == 0) return;
    for (;;) {
        int info[32];  // a siginfo_t: number, errno, code, ...
        long zero[2] = {0, 0};
        const long got = sys(__NR_rt_sigtimedwait, reinterpret_cast<long>(&forwarded), reinterpret_cast<long>(info),
                             reinterpret_cast<long>(zero), sizeof(Mask));
        if (got <= 0) return;
        each(static_cast<int>(got), info);
    }
}

const char *environment_value(char **environment, const char *name) {
    const unsigned long size = length(name);
    for (; *environment != nullptr; ++environment) {
        const char *entry = *environment;
        unsigned long i = 0;
        while (i < size && entry[i] == name[i]) ++i;
        if (i == size && entry[i] == '=') return entry + size + 1;
    }
    return nullptr;
}

// As execute() in main.cpp: a name without a slash is looked for in PATH (or /bin:/usr/bin when
// PATH is unset; an empty PATH, like an empty entry, names the current directory), each directory
// tried in turn; the first error other than ENOENT and ENOTDIR, else the last.
int execute(char **command, char **environment) {
    const char *name = command[0];
    auto exec = [&](const char *file) {
        return static_cast<int>(-sys(__NR_execve, reinterpret_cast<long>(file), reinterpret_cast<long>(command),
                                     reinterpret_cast<long>(environment)));
    };
    if (has_slash(name)) return exec(name);
    const char *path = environment_value(environment, "PATH");
    if (path == nullptr) path = "/bin:/usr/bin";
    const unsigned long name_length = length(name);
    int first = 0, last = 2;  // ENOENT
    for (const char *dir = path;; ++dir) {
        const char *end = dir;
        while (*end != '\0' && *end != ':') ++end;
        const unsigned long size = static_cast<unsigned long>(end - dir);
        char candidate[4096];
        if (size + name_length + 2 <= sizeof candidate) {
            unsigned long at = 0;
            for (unsigned long i = 0; i < size; ++i) candidate[at++] = dir[i];
            if (size > 0) candidate[at++] = '/';
            for (unsigned long i = 0; i <= name_length; ++i) candidate[at++] = name[i];
            last = exec(candidate);
            if (last != 2 && last != 20 && first == 0) first = last;  // ENOENT, ENOTDIR
        }
        if (*end == '\0') break;
        dir = end;
    }
    return first != 0 ? first : last;
}

// The signals `pid` holds pending; false when they cannot be read.
bool pending_of(long pid, unsigned long long &pending) {
    return runsolver::read_pending(
        pid, pending,
        [](const char *path) {
            return sys(__NR_openat, -100 /* AT_FDCWD */, reinterpret_cast<long>(path), 0x80000 /* O_CLOEXEC */);
        },
        [](long fd, char *buffer, unsigned long size) {
            return sys(__NR_read, fd, reinterpret_cast<long>(buffer), static_cast<long>(size));
        },
        [](long fd) { sys(__NR_close, fd); });
}

void supervise_until_the_program_ends(Mask before_program, Mask left);

[[noreturn]] void leave(int status);

// Exec mode: the program replaces this process, with the signals of `ignored` ignored and the
// mask `mask`; the forwarded signals that came meanwhile are reported for the caller to pass on
// (one that the mask blocks stays pending for the program).
[[noreturn]] void execute_in_place(char **command, char **environment, Mask mask, Mask ignored, long report_to) {
    for (int number = 1; number <= SIGNALS; ++number)
        if (ignored & bit(number)) set_action(number, IGNORE_ACTION);
    // As in main.cpp: what the caller held pending once this process existed, read first.
    unsigned long long callers = 0;
    if (pending_of(sys(__NR_getppid), callers)) {
        for (int number : FORWARDED)
            if ((callers & bit(number)) && !(ignored & bit(number)) && !(mask & bit(number))) report(report_to, 'S', number);
        report(report_to, 'C', 0);
    }
    const long self = sys(__NR_getpid);
    take_pending(
        [&](int number, const int *) {
            if (mask & bit(number))
                sys(__NR_kill, self, number);
            else
                report(report_to, 'S', number);
        },
        ignored);
    set_mask(mask);
    const int failure = execute(command, environment);
    set_mask(~0UL);
    report(report_to, 'E', failure);
    leave(127);
}

[[noreturn]] void leave(int status) {
    for (;;) sys(__NR_exit_group, status);
}

// What the program's child needs: it runs on a stack of its own, sharing this process's memory
// until it executes the program (vfork semantics).
struct ProgramStart {
    char **command;
    char **environment;
    Mask mask;
    Mask ignored;
    const KernelAction *given;  // indexed by signal number
    long supervisor;            // this process
    volatile int failure;
    volatile Mask before_program;  // forwarded signals that came before the child existed
};

// As came_before_this_child in main.cpp: the forwarded signals (but those of `left`) that
// `parent` holds pending and this child does not; its own are read second.
Mask came_before_this_child(long parent, Mask left) {
    unsigned long long parents = 0;
    if (!pending_of(parent, parents)) return 0;
    Mask own = 0;
    sys(__NR_rt_sigpending, reinterpret_cast<long>(&own), sizeof(Mask));
    Mask before = 0;
    for (int number : FORWARDED)
        if ((parents & bit(number)) && !(own & bit(number)) && !(left & bit(number))) before |= bit(number);
    return before;
}

alignas(16) char program_stack[64 * 1024];

[[noreturn]] void start_program(ProgramStart *start) {
    start->before_program = came_before_this_child(start->supervisor, start->ignored);
    for (int number : FORWARDED)
        if (start->given[number].handler == IGNORE_ACTION) set_action(number, IGNORE_ACTION);
    if (start->given[CHILD_SIGNAL].handler == IGNORE_ACTION) set_action(CHILD_SIGNAL, IGNORE_ACTION);
    for (int number = 1; number <= SIGNALS; ++number)
        if (start->ignored & bit(number)) set_action(number, IGNORE_ACTION);
    set_mask(start->mask);
    start->failure = execute(start->command, start->environment);
    sys(__NR_exit, 127);
    __builtin_unreachable();
}

// clone(CLONE_VM | CLONE_VFORK): returns in this process once the child has executed the program
// or ended; the child runs start_program on program_stack.
long clone_program(ProgramStart *start) {
    long result;
    register long r10 asm("r10") = 0;
    register long r8 asm("r8") = 0;
    register ProgramStart *argument asm("r12") = start;
    register void (*entry)(ProgramStart *) asm("r13") = start_program;
    asm volatile(
        "syscall\n\t"
        "test %%rax, %%rax\n\t"
        "jnz 1f\n\t"
        "xor %%ebp, %%ebp\n\t"
        "mov %%r12, %%rdi\n\t"
        "call *%%r13\n\t"
        "hlt\n"
        "1:"
        : "=a"(result)
        : "a"(__NR_clone), "D"(CLONE_VM | CLONE_VFORK | CHILD_SIGNAL), "S"(program_stack + sizeof program_stack),
          "d"(0), "r"(r10), "r"(r8), "r"(argument), "r"(entry)
        : "rcx", "r11", "memory");
    return result;
}

// As supervise() in main.cpp, up to the program's end; the C library starts only when a forwarded
// signal came, for main() to end what is left below this process.
// As pass_on in main.cpp.
bool pass_on(int number, const int *info, Mask &before_program) {
    const FastStart &state = fast_start_state;
    runsolver::Came came = runsolver::came_by(info[2], info[4], state.caller);
    if (before_program & bit(number)) {
        before_program &= ~bit(number);
        came = runsolver::Came::before_next;
    }
    runsolver::Below below;
    below.has_terminal_copy = sys(__NR_getpgid, state.program) == sys(__NR_getpgid, 0);
    below.above_passes_every_copy = true;
    return runsolver::passes_on(came, below);
}

void supervise_until_the_program_ends(Mask before_program, Mask left) {
    FastStart &state = fast_start_state;
    take_pending(
        [&](int number, const int *info) {
            state.signalled = true;
            if (pass_on(number, info, before_program)) sys(__NR_kill, state.program, number);
        },
        left);
    Mask waited = bit(CHILD_SIGNAL);
    for (int number : FORWARDED)
        if (!(left & bit(number))) waited |= bit(number);
    int status = 255 << 8;
    for (;;) {
        int got_status = 0;
        long got;
        bool ended = false;
        while ((got = sys(__NR_wait4, -1, reinterpret_cast<long>(&got_status), WNOHANG, 0)) > 0) {
            if (got == state.program) {
                status = got_status;
                ended = true;
            }
        }
        if (ended || got == -10) break;  // ECHILD
        int info[32];  // a siginfo_t: number, errno, code, then the sender's pid
        const long number = sys(__NR_rt_sigtimedwait, reinterpret_cast<long>(&waited), reinterpret_cast<long>(info), 0,
                                sizeof(Mask));
        if (number > 0 && number != CHILD_SIGNAL) {
            state.signalled = true;
            if (pass_on(static_cast<int>(number), info, before_program)) sys(__NR_kill, state.program, number);
        }
    }
    // A signal that came as the program ended counts too.
    take_pending([&](int, const int *) { state.signalled = true; }, left);
    state.program_status = status;
    if (state.signalled) return;
    const int signal_number = status & 0x7f;
    if (signal_number != 0 && signal_number != 0x7f) {
        sys(__NR_prctl, PR_SET_DUMPABLE, 0);
        set_action(signal_number, DEFAULT_ACTION);
        set_mask(~bit(signal_number));
        sys(__NR_kill, sys(__NR_getpid), signal_number);
        leave(128 + signal_number);
    }
    leave(signal_number == 0 ? (status >> 8) & 0xff : 255);
}

}  // namespace

// Returns to the entry point, which then enters the C library's start and main().
extern "C" void fast_start(long *stack) {
    const long argc = stack[0];
    char **argv = reinterpret_cast<char **>(stack + 1);
    char **environment = argv + argc + 1;
    Mask all = ~0UL, entry = 0;
    sys(__NR_rt_sigprocmask, SETMASK, reinterpret_cast<long>(&all), reinterpret_cast<long>(&entry), sizeof(Mask));
    fast_start_state.ran = true;
    fast_start_state.entry_mask = entry;
    if (argc < 7 || !same(argv[5], "--")) return;
    const bool supervising = same(argv[1], "supervise");
    if (!supervising && !same(argv[1], "exec")) return;
    long report_to = 0;
    Mask mask = entry, ignored = 0;
    if (!parse_descriptor(argv[2], report_to)) return;
    if (!same(argv[3], "-") && !parse_hex(argv[3], mask)) return;
    if (!parse_hex(argv[4], ignored)) return;
    // The descriptors beside the standard ones are not the program's; main() has a fallback.
    if (sys(__NR_close_range, 3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) return;
    char **command = argv + 6;
    long no_core[2] = {0, 0};
    sys(__NR_prlimit64, 0, 4 /* RLIMIT_CORE */, reinterpret_cast<long>(no_core), 0);

    if (!supervising || sys(__NR_prctl, PR_SET_CHILD_SUBREAPER, 1) != 0)
        execute_in_place(command, environment, mask, ignored, report_to);

    static const char name[] = "kelvane-supervisor";
    sys(__NR_prctl, PR_SET_NAME, reinterpret_cast<long>(name));
    const long caller = sys(__NR_getppid);
    static KernelAction given[SIGNALS + 1];
    for (int number : FORWARDED) set_action(number, DEFAULT_ACTION, &given[number]);
    set_action(CHILD_SIGNAL, DEFAULT_ACTION, &given[CHILD_SIGNAL]);
    static ProgramStart start;
    start.command = command;
    start.environment = environment;
    start.mask = mask;
    start.ignored = ignored;
    start.given = given;
    start.supervisor = sys(__NR_getpid);
    start.failure = 0;
    start.before_program = 0;
    Mask left = 0;
    for (int number : FORWARDED)
        if ((ignored & bit(number)) || given[number].handler == IGNORE_ACTION) left |= bit(number);
    start.ignored = ignored | left;
    const long program = clone_program(&start);
    if (program == -11) {  // EAGAIN: no room for a second process; the program runs in this one's place
        for (int number : FORWARDED) set_action(number, given[number].handler);
        set_action(CHILD_SIGNAL, given[CHILD_SIGNAL].handler);
        sys(__NR_prctl, PR_SET_CHILD_SUBREAPER, 0);
        execute_in_place(command, environment, mask, ignored, report_to);
    }
    if (program < 0) {
        report(report_to, 'E', static_cast<int>(-program));
        leave(127);
    }
    if (start.failure != 0) {
        int status = 0;
        while (sys(__NR_wait4, program, reinterpret_cast<long>(&status), 0, 0) == -4) {
        }
        report(report_to, 'E', start.failure);
        leave(127);
    }
    // The program runs. Nothing is taken until the caller has looked at what reached this
    // process: its word is a byte, or the end of the stream.
    report(report_to, 'R', 0);
    if (report_to >= 0) {
        char word;
        while (sys(__NR_read, report_to, reinterpret_cast<long>(&word), 1) == -4) {  // EINTR
        }
    }
    // The pipes of the caller and the report stay with the program alone.
    sys(__NR_close_range, 0, ~0U, 0);
    fast_start_state.supervising = true;
    fast_start_state.program = static_cast<pid_t>(program);
    fast_start_state.caller = static_cast<pid_t>(caller);
    fast_start_state.signalled = false;
    supervise_until_the_program_ends(start.before_program, left);
}

// The executable's entry point: the early start on the kernel's stack, then the C library's
// start on that same stack, as the kernel left it.
asm(".text\n"
    ".globl supervisor_entry\n"
    ".type supervisor_entry, @function\n"
    "supervisor_entry:\n"
    "    mov %rsp, %r12\n"
    "    mov %rsp, %rdi\n"
    "    and $-16, %rsp\n"
    "    call fast_start\n"
    "    mov %r12, %rsp\n"
    "    xor %edx, %edx\n"
    "    jmp _start\n"
    ".size supervisor_entry, .-supervisor_entry\n");

#endif
