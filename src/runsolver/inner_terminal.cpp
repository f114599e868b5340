// The command run through the unbuffer program, found through /proc; see inner_terminal.hpp.
// Only plain system calls: a signal handler runs this.
#include "inner_terminal.hpp"

#include "tree_walk.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>

namespace runsolver {

namespace {

// Reads the small /proc file `path` into `buffer` (NUL-ended, at most size - 1 bytes); the
// number of bytes read, 0 when it cannot.
std::size_t read_small_file(const char *path, char *buffer, std::size_t size) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    std::size_t got = 0;
    while (got + 1 < size) {
        const ssize_t done = ::read(fd, buffer + got, size - 1 - got);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) break;
        got += static_cast<std::size_t>(done);
    }
    ::close(fd);
    buffer[got] = '\0';
    return got;
}

// "/proc/PID/task/PID/" + tail, in `path` (room for 64 bytes).
void format_proc_path(char *path, pid_t pid, const char *tail) {
    char digits[16];
    int count = 0;
    for (unsigned long value = static_cast<unsigned long>(pid); count == 0 || value != 0; value /= 10)
        digits[count++] = static_cast<char>('0' + value % 10);
    std::size_t at = 0;
    auto put = [&](const char *text) {
        while (*text != '\0' && at < 63) path[at++] = *text++;
    };
    auto put_number = [&] {
        for (int i = count - 1; i >= 0 && at < 63; --i) path[at++] = digits[i];
    };
    put("/proc/");
    put_number();
    put("/task/");
    put_number();
    put("/");
    put(tail);
    path[at] = '\0';
}

// The next decimal number in `text` from `at` on (blanks skipped), or false.
bool next_number(const char *&at, long &value) {
    while (*at == ' ') ++at;
    const bool negative = *at == '-';
    if (negative) ++at;
    if (*at < '0' || *at > '9') return false;
    value = 0;
    for (; *at >= '0' && *at <= '9'; ++at) value = value * 10 + (*at - '0');
    if (negative) value = -value;
    return true;
}

// The fields of /proc/PID/stat after the name that a search needs.
struct Stat {
    char state = '?';
    long parent = 0, group = 0, session = 0, terminal = 0, foreground = 0;
};

bool read_stat(pid_t pid, Stat &stat) {
    char path[64];
    char text[1024];
    format_proc_path(path, pid, "stat");
    if (read_small_file(path, text, sizeof text) == 0) return false;
    const char *at = text;
    for (const char *c = text; *c != '\0'; ++c)
        if (*c == ')') at = c;
    if (*at != ')' || at[1] != ' ' || at[2] == '\0') return false;
    stat.state = at[2];
    at += 3;
    return next_number(at, stat.parent) && next_number(at, stat.group) && next_number(at, stat.session) &&
           next_number(at, stat.terminal) && next_number(at, stat.foreground);
}

// The bits of signal set `label` ("SigIgn:", say) in /proc/PID/status text `status`.
unsigned long long status_set(const char *status, const char *label) {
    std::size_t length = 0;
    while (label[length] != '\0') ++length;
    for (const char *at = status; *at != '\0'; ++at) {
        std::size_t same = 0;
        while (same < length && at[same] == label[same]) ++same;
        if (same < length) continue;
        at += length;
        while (*at == ' ' || *at == '\t') ++at;
        unsigned long long bits = 0;
        for (;; ++at) {
            const char c = *at;
            const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (digit < 0) return bits;
            bits = bits << 4 | static_cast<unsigned>(digit);
        }
    }
    return 0;
}

// The command line of `pid` (its words NUL-ended), at most `size` - 1 bytes of it.
std::size_t command_line(pid_t pid, char *buffer, std::size_t size) {
    char path[64];
    format_proc_path(path, pid, "cmdline");
    return read_small_file(path, buffer, size);
}

// The process table of a search, where the kernel keeps no children files; a search that starts
// within another (a handler's, interrupting) goes without it.
ParentTable search_table;
std::atomic<bool> search_table_busy{false};

// The child of `shell` that has executed the command, or 0.
pid_t executed_child_of(pid_t shell, const ParentTable *table) {
    pid_t found = 0;
    for_each_child(
        shell,
        [&](pid_t child) {
            if (found == 0 && child > 0 && executed_apart_from(child, shell)) found = child;
        },
        table);
    return found;
}

}  // namespace

bool is_reporting_shell(pid_t pid) {
    static constexpr char shell[] = "/bin/sh\0-c";  // and its NUL
    char text[256];
    const std::size_t length = command_line(pid, text, sizeof text);
    if (length < sizeof shell + sizeof kReportingShellTraps - 1) return false;
    for (std::size_t i = 0; i < sizeof shell; ++i)
        if (text[i] != shell[i]) return false;
    for (std::size_t i = 0; i + 1 < sizeof kReportingShellTraps; ++i)
        if (text[sizeof shell + i] != kReportingShellTraps[i]) return false;
    return true;
}

bool ignores_signal(pid_t pid, int signal) {
    char path[64];
    char status[4096];
    format_proc_path(path, pid, "status");
    if (read_small_file(path, status, sizeof status) == 0) return false;
    return (status_set(status, "SigIgn:") >> (signal - 1) & 1ULL) != 0;
}

bool executed_apart_from(pid_t pid, pid_t parent) {
    char own[1024], theirs[1024];
    const std::size_t length = command_line(pid, own, sizeof own);
    if (length == 0) return false;  // ended, or no command line yet
    if (command_line(parent, theirs, sizeof theirs) != length) return true;
    for (std::size_t i = 0; i < length; ++i)
        if (own[i] != theirs[i]) return true;
    return false;
}

UnbufferedCommand unbuffered_command_below(pid_t root) {
    const ParentTable *table = nullptr;
    const bool took_table = walk_needs_table() && !search_table_busy.exchange(true);
    if (took_table) {
        search_table.read();
        table = &search_table;
    }
    const UnbufferedCommand found = unbuffered_command_below(root, table);
    if (took_table) search_table_busy.store(false);
    return found;
}

UnbufferedCommand unbuffered_command_below(pid_t root, const ParentTable *table) {
    UnbufferedCommand found;
    constexpr std::size_t MAX_SEEN = 64;
    pid_t queue[MAX_SEEN];
    std::size_t head = 0, tail = 0;
    queue[tail++] = root;
    const pid_t own_session = ::getsid(0);
    while (head < tail) {
        const pid_t pid = queue[head++];
        Stat stat;
        if (!read_stat(pid, stat)) continue;
        const bool ended = stat.state == 'Z' || stat.state == 'X';
        if (pid == root && ended) {
            found.gone = true;
            return found;
        }
        if (ended) continue;
        if (stat.session != own_session && stat.terminal != 0 && stat.foreground > 0) {
            found.terminal_group = static_cast<pid_t>(stat.foreground);
            const pid_t leader = static_cast<pid_t>(stat.session);
            if (is_reporting_shell(leader))
                found.command = executed_child_of(leader, table);
            else if (read_stat(leader, stat) && executed_apart_from(leader, static_cast<pid_t>(stat.parent)))
                found.command = leader;
            return found;
        }
        if (is_reporting_shell(pid)) {
            found.in_own_session = true;
            found.command = executed_child_of(pid, table);
            return found;
        }
        for_each_child(
            pid,
            [&](pid_t child) {
                if (child > 0 && tail < MAX_SEEN) queue[tail++] = child;
            },
            table);
    }
    return found;
}

Delivery send_to_unbuffered_command(pid_t root, int signal, bool command_alone) {
    const UnbufferedCommand found = unbuffered_command_below(root);
    if (found.gone || (found.in_own_session && !command_alone)) return Delivery::not_there;
    if (found.command <= 0) return Delivery::to_come;
    ::kill(command_alone || found.terminal_group <= 0 ? found.command : -found.terminal_group, signal);
    return Delivery::sent;
}

}  // namespace runsolver
