// Process-tree accounting from /proc, and the kill of a tree; see proc_tree.hpp.
#include "proc_tree.hpp"

#include "tree_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <unordered_set>

namespace runsolver {

namespace {

// The fields of one /proc/<pid>/stat line that the accounting and the terminal checks need. Times
// stay in clock ticks and resident memory in pages until sample() converts them.
struct StatEntry {
    pid_t pid = 0;
    pid_t ppid = 0;
    char state = '?';
    unsigned long long utime = 0, stime = 0;   // clock ticks
    unsigned long long cutime = 0, cstime = 0; // clock ticks, reaped children
    unsigned long long start_ticks = 0;        // clock ticks after boot
    long long tty = 0;                         // controlling terminal, 0 for none
    pid_t group = 0;                           // process group
    pid_t terminal_group = 0;                  // foreground group of the controlling terminal
    unsigned long long vsize = 0;              // bytes
    unsigned long long rss_pages = 0;
};

// Reads a small /proc file into `buffer`; returns its length or -1.
ssize_t read_small_file(const char *path, char *buffer, std::size_t size) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    ssize_t total = 0;
    // A read may return less than was asked for, so reading goes on until end of file or a full
    // buffer. One byte is kept for the terminator, which lets callers use string functions; a
    // longer file is cut off without an error.
    while (static_cast<std::size_t>(total) + 1 < size) {
        ssize_t got = ::read(fd, buffer + total, size - 1 - static_cast<std::size_t>(total));
        if (got < 0) {
            total = -1;
            break;
        }
        if (got == 0) break;
        total += got;
    }
    ::close(fd);
    if (total >= 0) buffer[total] = '\0';
    return total;
}

// /proc/<pid>/stat: "pid (comm) state ppid ...". The command name may hold
// blanks and parentheses, so the fields are counted from its last ')'.
bool read_stat(pid_t pid, StatEntry &entry) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    char buffer[1024];
    if (read_small_file(path, buffer, sizeof buffer) <= 0) return false;
    char *close_paren = std::strrchr(buffer, ')');
    // A character after the parenthesis is required, because the cursor skips the blank there to
    // reach the state letter. For "42 (a) b) S 1 ..." the last parenthesis leads to "S".
    if (!close_paren || close_paren[1] == '\0') return false;
    char *cursor = close_paren + 2;
    entry.pid = pid;
    entry.state = *cursor++;
    // Field numbers as in proc(5): the state is field 3, the start time 22, the RSS field 24.
    for (int field = 4; field <= 24; ++field) {
        char *end = nullptr;
        // The foreground group can be -1 when there is no terminal. strtoull accepts the sign and
        // wraps, and the cast to pid_t turns the value back into -1, which state_from then
        // rejects. A line that ends before field 24 makes the whole read fail.
        unsigned long long value = std::strtoull(cursor, &end, 10);
        if (end == cursor) return false;
        cursor = end;
        switch (field) {
            case 4: entry.ppid = static_cast<pid_t>(value); break;
            case 5: entry.group = static_cast<pid_t>(value); break;
            case 7: entry.tty = static_cast<long long>(value); break;
            case 8: entry.terminal_group = static_cast<pid_t>(value); break;
            case 14: entry.utime = value; break;
            case 15: entry.stime = value; break;
            case 16: entry.cutime = value; break;
            case 17: entry.cstime = value; break;
            case 22: entry.start_ticks = value; break;
            case 23: entry.vsize = value; break;
            case 24: entry.rss_pages = value; break;
            default: break;
        }
    }
    return true;
}

std::uint64_t swap_bytes(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    char buffer[4096];
    if (read_small_file(path, buffer, sizeof buffer) <= 0) return 0;
    // The leading newline ties the match to the start of a line, and the 8 skipped below is the
    // length of this pattern. The figure is in KiB, so 512 becomes 524288 bytes. A process without
    // the line, such as a kernel thread, counts as 0.
    const char *line = std::strstr(buffer, "\nVmSwap:");
    if (!line) return 0;
    return std::strtoull(line + 8, nullptr, 10) * 1024ULL;
}

ProcessState state_from(const StatEntry &entry) {
    return {entry.pid, entry.state, entry.start_ticks,
            entry.tty != 0 && entry.terminal_group > 0 && entry.terminal_group == entry.group};
}

// Lists the processes of the whole system, not just the tree, for questions about groups and
// terminals that reach outside it. A process that ends between the listing and its read is left
// out, and a /proc that cannot be opened gives an empty list.
std::vector<StatEntry> all_entries() {
    std::vector<StatEntry> all;
    DIR *proc = ::opendir("/proc");
    if (!proc) return all;
    while (dirent *item = ::readdir(proc)) {
        const char *name = item->d_name;
        if (name[0] < '1' || name[0] > '9') continue;
        char *end = nullptr;
        long pid = std::strtol(name, &end, 10);
        if (*end != '\0') continue;
        StatEntry entry;
        if (read_stat(static_cast<pid_t>(pid), entry)) all.push_back(entry);
    }
    ::closedir(proc);
    return all;
}

// The tree below `root`, by the one walker (tree_walk.hpp). Read while the tree runs, it may miss
// a process that forks or ends meanwhile; kill_tree stops the tree first. A member that ends during
// the walk hands its children up after the list they join may have been read: a walk that finds a
// member ended that the walk before did not is walked again.
std::vector<StatEntry> tree_entries(pid_t root) {
    // walk_below writes each slot it returns and reads the table again on each walk.
    std::unique_ptr<pid_t[]> pids(new pid_t[ParentTable::kMaxProcesses]);
    std::unique_ptr<ParentTable> table = walk_needs_table() ? std::make_unique<ParentTable>() : nullptr;
    std::vector<pid_t> ended, ended_before;
    std::vector<StatEntry> tree;
    // If the first walk finds nothing ended, it is also the last. If it finds zombie 50, a second
    // walk follows, and that one settles the matter when 50 is still the sole ended process. Four
    // walks are the bound for a tree whose processes keep ending; the last walk's list is returned
    // even then.
    for (int walk = 0; walk < 4; ++walk) {
        const std::size_t count = walk_below(root, pids.get(), ParentTable::kMaxProcesses, table.get());
        tree.clear();
        ended.clear();
        for (std::size_t i = 0; i < count; ++i) {
            StatEntry entry;
            const bool there = read_stat(pids[i], entry);
            if (there) tree.push_back(entry);
            // A zombie goes into both lists: its CPU time still has to be counted, and its
            // children may have moved. A process that has vanished has no entry to return, so just
            // its pid is noted.
            if (!there || entry.state == 'Z' || entry.state == 'X') ended.push_back(pids[i]);
        }
        const bool newly_ended = std::any_of(ended.begin(), ended.end(), [&](pid_t pid) {
            return std::find(ended_before.begin(), ended_before.end(), pid) == ended_before.end();
        });
        if (!newly_ended) break;
        ended_before.swap(ended);
    }
    return tree;
}

// The system value is asked for once and kept. If it is not available, 100 ticks per second is
// assumed, so 250 ticks would be 2.5 s.
double ticks_per_second() {
    static const double ticks = [] {
        long value = ::sysconf(_SC_CLK_TCK);
        return value > 0 ? static_cast<double>(value) : 100.0;
    }();
    return ticks;
}

std::uint64_t page_size() {
    static const std::uint64_t size = [] {
        long value = ::sysconf(_SC_PAGESIZE);
        return value > 0 ? static_cast<std::uint64_t>(value) : 4096ULL;
    }();
    return size;
}

double seconds_of(const timeval &time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

}  // namespace

double monotonic_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

long long monotonic_nanoseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

ProcessTree::ProcessTree(pid_t root) : root_(root) {}

// getrusage speaks for the calling process, whatever root_ is. sample() adds this figure to the
// tree's, so its totals make sense when root_ is the calling process.
CpuTimes ProcessTree::reaped_times() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    return {seconds_of(usage.ru_utime), seconds_of(usage.ru_stime)};
}

TreeSample ProcessTree::sample(bool with_rss_swap) const {
    TreeSample result;
    const double ticks = ticks_per_second();
    for (const StatEntry &entry : tree_entries(root_)) {
        // A process's own time and that of the children it has reaped are added. A child that has
        // ended but is not yet reaped appears as its own zombie entry; once its parent reaps it,
        // its time moves into the parent's cutime and cstime, so the total keeps it.
        result.cpu.user_seconds += static_cast<double>(entry.utime + entry.cutime) / ticks;
        result.cpu.system_seconds += static_cast<double>(entry.stime + entry.cstime) / ticks;
        // This test comes after the CPU sums on purpose: a zombie's time counts, but it holds no
        // memory and needs no signal, so it stays out of live_pids.
        if (entry.state == 'Z' || entry.state == 'X') continue;
        result.live_pids.push_back(entry.pid);
        result.vsize_bytes += entry.vsize;
        if (with_rss_swap) {
            result.rss_swap_bytes += entry.rss_pages * page_size() + swap_bytes(entry.pid);
        }
    }
    CpuTimes reaped = reaped_times();
    result.cpu.user_seconds += reaped.user_seconds;
    result.cpu.system_seconds += reaped.system_seconds;
    return result;
}

std::vector<pid_t> ProcessTree::live_descendants() const {
    std::vector<pid_t> pids;
    for (const StatEntry &entry : tree_entries(root_)) {
        if (entry.state != 'Z' && entry.state != 'X') pids.push_back(entry.pid);
    }
    return pids;
}

std::vector<ProcessState> ProcessTree::live_descendant_states() const {
    std::vector<ProcessState> found;
    for (const StatEntry &entry : tree_entries(root_)) {
        if (entry.state != 'Z' && entry.state != 'X')
            found.push_back(state_from(entry));
    }
    return found;
}

std::optional<ProcessState> ProcessTree::state_of(pid_t pid) {
    StatEntry entry;
    if (!read_stat(pid, entry)) return std::nullopt;
    return state_from(entry);
}

std::vector<ProcessState> ProcessTree::children() const {
    std::vector<ProcessState> found;
    std::unique_ptr<ParentTable> table;
    if (walk_needs_table()) {
        table = std::make_unique<ParentTable>();
        table->read();
    }
    // When the walk needs a table it must be read first, as above; otherwise a null pointer is
    // passed. The entries built here and in members() leave in_terminal_foreground at false,
    // because state_from is what works it out.
    for_each_child(
        root_,
        [&](pid_t pid) {
            StatEntry entry;
            if (pid != root_ && read_stat(pid, entry)) found.push_back({entry.pid, entry.state, entry.start_ticks});
        },
        table.get());
    return found;
}

std::vector<ProcessState> ProcessTree::members() const {
    std::vector<ProcessState> found;
    StatEntry root;
    if (read_stat(root_, root)) found.push_back({root.pid, root.state, root.start_ticks});
    for (const StatEntry &entry : tree_entries(root_)) found.push_back({entry.pid, entry.state, entry.start_ticks});
    return found;
}

// The scan covers the whole of /proc, since a process group can include processes outside the
// runner's tree, such as the other commands of a shell pipeline.
bool group_has_others(pid_t self) {
    const pid_t group = ::getpgid(self);
    for (const StatEntry &entry : all_entries())
        if (entry.pid != self && entry.group == group && entry.state != 'Z' && entry.state != 'X') return true;
    return false;
}

// The result is 0 both for a process without a terminal and for one that can no longer be read.
// terminal_holders takes 0 to mean that there is nothing to look for.
long long controlling_terminal(pid_t pid) {
    StatEntry entry;
    return read_stat(pid, entry) ? entry.tty : 0;
}

namespace {

// Whether one of `pid`'s open files is the character device `device`.
bool has_open(pid_t pid, dev_t device) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/fd", static_cast<int>(pid));
    const int fds = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fds < 0) return false;
    // From here the listing owns the descriptor and closedir closes it, so an explicit close is
    // needed only when fdopendir fails. The number remains usable for fstatat while the listing is
    // open.
    DIR *listing = ::fdopendir(fds);
    if (!listing) {
        ::close(fds);
        return false;
    }
    bool found = false;
    while (dirent *item = ::readdir(listing)) {
        if (item->d_name[0] < '0' || item->d_name[0] > '9') continue;
        struct stat file {};
        // The entries are links, and with flags 0 fstatat follows them, so the open file itself is
        // examined. The device number is compared rather than a path, which finds the terminal
        // under whatever name it was opened.
        if (::fstatat(fds, item->d_name, &file, 0) == 0 && S_ISCHR(file.st_mode) && file.st_rdev == device) {
            found = true;
            break;
        }
    }
    ::closedir(listing);
    return found;
}

}  // namespace

std::vector<pid_t> terminal_holders(pid_t self, long long terminal, bool open_files) {
    std::vector<pid_t> found;
    // Processes without a terminal also carry 0, so going on would report them all as holders.
    if (terminal == 0) return found;
    const std::vector<StatEntry> all = all_entries();
    std::unordered_set<pid_t> ancestors{self};
    std::unordered_map<pid_t, pid_t> parent_of;
    for (const StatEntry &entry : all) parent_of[entry.pid] = entry.ppid;
    // The walk up uses the parents from the one snapshot and ends at pid 1, at a parent of 0, or
    // where a parent is not in the list.
    for (pid_t at = self; at > 1;) {
        auto up = parent_of.find(at);
        if (up == parent_of.end()) break;
        at = up->second;
        ancestors.insert(at);
    }
    // tty_nr packs the device number as the kernel's new_encode_dev does.
    const unsigned long long code = static_cast<unsigned long long>(terminal);
    // The major number sits in bits 8 to 19; the minor has its low byte in bits 0 to 7 and the
    // rest from bit 20 up. A value of 34819 is 0x8803, which gives major 136 and minor 3, the
    // terminal /dev/pts/3.
    const dev_t device = makedev(static_cast<unsigned>((code >> 8) & 0xfff),
                                 static_cast<unsigned>((code & 0xff) | ((code >> 12) & 0xfff00)));
    for (const StatEntry &entry : all) {
        // The cheap tests come first, so the descriptors of a process are listed only if it is
        // alive, is not an ancestor and does not already match by its controlling terminal.
        if (ancestors.count(entry.pid) != 0 || entry.state == 'Z' || entry.state == 'X') continue;
        if (entry.tty == terminal || (open_files && has_open(entry.pid, device))) found.push_back(entry.pid);
    }
    return found;
}

void kill_tree(pid_t root, bool with_root) {
    ProcessTree tree(root);
    std::vector<pid_t> stopped, unreachable;
    auto among = [](const std::vector<pid_t> &pids, pid_t pid) {
        return std::find(pids.begin(), pids.end(), pid) != pids.end();
    };
    // Stop every member until a walk finds nothing new and all are stopped: a stopped
    // process forks no more, so that walk saw the whole tree. Bounded, for a member that
    // cannot stop (uninterruptible sleep) or cannot be signalled.
    const double deadline = monotonic_seconds() + 2.0;
    // For root 100 with child 101, the first round sends SIGSTOP to both and counts as unsettled.
    // The next round finds no new pid and, if both show as stopped, ends the loop; if 101 still
    // shows "R", another round follows.
    for (;;) {
        bool settled = true;
        for (const ProcessState &member : tree.members()) {
            if (member.state == 'Z' || member.state == 'X' || among(unreachable, member.pid)) continue;
            if (!with_root && member.pid == root) continue;
            if (!among(stopped, member.pid)) {
                if (::kill(member.pid, SIGSTOP) == 0)
                    stopped.push_back(member.pid);
                else
                    unreachable.push_back(member.pid);
                // Sending the signal is not enough to settle: the process may have forked after
                // the walk that found it, so one more walk must look for its children.
                settled = false;
            } else if (member.state != 'T' && member.state != 't') {
                settled = false;
            }
        }
        if (settled || monotonic_seconds() > deadline) break;
        timespec pause{0, 200 * 1000};
        ::nanosleep(&pause, nullptr);
    }
    // SIGKILL also ends a stopped process, so no SIGCONT is sent, which would let the tree run and
    // fork again.
    for (pid_t pid : stopped) ::kill(pid, SIGKILL);
    // This covers a root that could not be stopped or was not seen by a walk; otherwise it was
    // already killed in the loop above.
    if (with_root && !among(stopped, root)) ::kill(root, SIGKILL);
}

void die_of_signal(int number) {
    // The default action is restored before the signal is unblocked. In the reverse order, an
    // instance already pending would run the old handler instead of ending the process.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(number, &action, nullptr);
    // A blocked signal would stay pending and raise would return with the process still running,
    // so this one signal is unblocked; the rest of the mask is left as it was.
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, number);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(number);
}

}  // namespace runsolver
