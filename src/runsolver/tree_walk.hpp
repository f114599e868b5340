// The one walker of a process tree that every process of ours uses: runsolver's accounting and
// kills, a black box run's signal handlers and leftovers, the search for an unbuffered command.
// It follows the children files of /proc (/proc/PID/task/TID/children) and, where the kernel keeps
// none, the parents that the whole process table gives. Async-signal-safe: plain system calls, no
// allocation, the table kept in storage that the caller owns. Plain C++, header only.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>

namespace runsolver {

namespace walk_detail {

// "/proc/" + number + tail pieces, without the C library's formatting.
inline char *append_text(char *at, const char *text) {
    while (*text != '\0') *at++ = *text++;
    return at;
}
inline char *append_number(char *at, long value) {
    char digits[24];
    int count = 0;
    do digits[count++] = static_cast<char>('0' + value % 10);
    while ((value /= 10) > 0);
    while (count > 0) *at++ = digits[--count];
    return at;
}

// Calls `each` with the name of every entry of directory `path` that begins with a digit.
template <typename F>
bool for_each_numbered_entry(const char *path, F &&each) {
    const int directory = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) return false;
    alignas(8) char entries[4096];
    long got;
    while ((got = ::syscall(SYS_getdents64, directory, entries, sizeof entries)) > 0) {
        for (long offset = 0; offset < got;) {
            const char *entry = entries + offset;
            const unsigned short length = *reinterpret_cast<const unsigned short *>(entry + 16);
            const char *name = entry + 19;
            if (name[0] >= '0' && name[0] <= '9') each(name);
            offset += length;
        }
    }
    ::close(directory);
    return true;
}

inline long number_of(const char *text) {
    long value = 0;
    while (*text >= '0' && *text <= '9') value = value * 10 + (*text++ - '0');
    return value;
}

}  // namespace walk_detail

// Calls `each` with every decimal number in the file at `path`; false when it cannot be opened.
template <typename F>
bool for_each_number_in(const char *path, F &&each) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[4096];
    long number = 0;
    bool in_number = false;
    ssize_t got;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)) {
        for (ssize_t i = 0; i < got; ++i) {
            if (buffer[i] >= '0' && buffer[i] <= '9') {
                number = number * 10 + (buffer[i] - '0');
                in_number = true;
            } else if (in_number) {
                each(static_cast<pid_t>(number));
                number = 0;
                in_number = false;
            }
        }
    }
    if (in_number) each(static_cast<pid_t>(number));
    ::close(fd);
    return true;
}

// Whether the kernel keeps children files (decided once).
inline bool children_files_kept() {
    static std::atomic<int> kept{-1};
    int known = kept.load();
    if (known < 0) {
        char path[96];
        char *at = walk_detail::append_text(path, "/proc/");
        at = walk_detail::append_number(at, ::getpid());
        at = walk_detail::append_text(at, "/task/");
        at = walk_detail::append_number(at, ::getpid());
        *walk_detail::append_text(at, "/children") = '\0';
        known = ::access(path, R_OK) == 0 ? 1 : 0;
        kept.store(known);
    }
    return known == 1;
}

// The process table as pairs of pid and parent, for a kernel without children files: read once
// for a walk. Large (it holds up to kMaxProcesses pairs): static storage, not a handler's stack.
class ParentTable {
public:
    static constexpr std::size_t kMaxProcesses = 32768;

    // Reads /proc/PID/stat of every process.
    void read() {
        count_ = 0;
        walk_detail::for_each_numbered_entry("/proc", [&](const char *name) {
            if (count_ >= kMaxProcesses) return;
            char path[64];
            char *at = walk_detail::append_text(path, "/proc/");
            *walk_detail::append_text(walk_detail::append_text(at, name), "/stat") = '\0';
            const long parent = parent_in(path);
            if (parent < 0) return;
            pid_[count_] = static_cast<pid_t>(walk_detail::number_of(name));
            parent_[count_] = static_cast<pid_t>(parent);
            ++count_;
        });
    }

    template <typename F>
    void for_each_child(pid_t pid, F &&each) const {
        for (std::size_t i = 0; i < count_; ++i)
            if (parent_[i] == pid && pid_[i] != pid) each(pid_[i]);
    }

private:
    // The parent field of a stat file: after the name's last ')', the state, then the parent.
    static long parent_in(const char *path) {
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return -1;
        char text[1024];
        ssize_t got;
        do got = ::read(fd, text, sizeof text - 1);
        while (got < 0 && errno == EINTR);
        ::close(fd);
        if (got <= 0) return -1;
        text[got] = '\0';
        const char *close = nullptr;
        for (const char *c = text; *c != '\0'; ++c)
            if (*c == ')') close = c;
        if (close == nullptr || close[1] != ' ' || close[2] == '\0' || close[3] != ' ') return -1;
        return walk_detail::number_of(close + 4);
    }

    pid_t pid_[kMaxProcesses];
    pid_t parent_[kMaxProcesses];
    std::size_t count_ = 0;
};

// Calls `each` with every child of `pid` (of all its threads), zombies included: from the
// children files, or, where the kernel keeps none, from `table` (read by the caller for its walk;
// nullptr finds nothing there).
template <typename F>
void for_each_child(pid_t pid, F &&each, const ParentTable *table) {
    if (!children_files_kept()) {
        if (table != nullptr) table->for_each_child(pid, each);
        return;
    }
    char path[96];
    char *at = walk_detail::append_text(path, "/proc/");
    at = walk_detail::append_number(at, pid);
    *walk_detail::append_text(at, "/task") = '\0';
    char *tasks_end = at + 5;
    walk_detail::for_each_numbered_entry(path, [&](const char *thread) {
        // The directory is open: its name may be extended for each thread's file.
        char file[96];
        char *to = file;
        for (const char *from = path; from != tasks_end;) *to++ = *from++;
        *to++ = '/';
        *walk_detail::append_text(walk_detail::append_text(to, thread), "/children") = '\0';
        for_each_number_in(file, each);
    });
}

// Whether a walk needs the process table: the kernel keeps no children files.
inline bool walk_needs_table() { return !children_files_kept(); }

// The processes below `root` (`root` aside), breadth first, into `found` (room for `capacity`):
// their number. `table` is read here when the walk needs it (see walk_needs_table).
inline std::size_t walk_below(pid_t root, pid_t *found, std::size_t capacity, ParentTable *table) {
    if (table != nullptr && walk_needs_table()) table->read();
    std::size_t count = 0;
    auto add = [&](pid_t pid) {
        if (pid <= 0 || pid == root || count >= capacity) return;
        for (std::size_t i = 0; i < count; ++i)
            if (found[i] == pid) return;
        found[count++] = pid;
    };
    for_each_child(root, add, table);
    for (std::size_t i = 0; i < count; ++i) for_each_child(found[i], add, table);
    return count;
}

}  // namespace runsolver
