// Accounting of the runner's process tree from /proc (walked by tree_walk.hpp): CPU time of the live
// descendants and of those already reaped, virtual memory, and resident plus
// swapped memory. The runner is a subreaper, so every descendant stays below
// it in the tree, whatever session or process group it moved to.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace runsolver {

struct CpuTimes {
    double user_seconds = 0;
    double system_seconds = 0;
    double total() const { return user_seconds + system_seconds; }
};

struct TreeSample {
    CpuTimes cpu;                     // live descendants plus reaped ones
    std::uint64_t vsize_bytes = 0;    // summed over the live descendants
    std::uint64_t rss_swap_bytes = 0; // summed; only when asked for
    std::vector<pid_t> live_pids;     // descendants that are not zombies
};

struct ProcessState {
    pid_t pid = 0;
    char state = '?';  // the state letter of proc(5): 'R', 'S', 'T', 'Z', ...
    unsigned long long start_ticks = 0;  // start time; with the pid, tells a process from a later one
    bool in_terminal_foreground = false;  // it is in that terminal's foreground group
};

class ProcessTree {
public:
    // The tree below `root` (the runner itself); `root` is not part of it.
    explicit ProcessTree(pid_t root);

    // Reads /proc once. The RSS+swap figure costs one more read per process,
    // so it is only gathered when `with_rss_swap` is set.
    TreeSample sample(bool with_rss_swap) const;

    // Live descendants only, cheaper than a full sample.
    std::vector<pid_t> live_descendants() const;

    // The same, each with its state.
    std::vector<ProcessState> live_descendant_states() const;

    // The direct children of `root`, zombies included, each with its state.
    std::vector<ProcessState> children() const;

    // `root` itself, while it exists, then every descendant, each with its state.
    std::vector<ProcessState> members() const;

    // One process, while it exists.
    static std::optional<ProcessState> state_of(pid_t pid);

    // CPU time of the children that the runner has reaped, with everything
    // that they had reaped themselves.
    static CpuTimes reaped_times();

private:
    pid_t root_;
};

// Seconds, and nanoseconds, on the monotonic clock. Async-signal-safe.
double monotonic_seconds();
long long monotonic_nanoseconds();

// Whether a live process other than `self` is in the process group of `self`.
bool group_has_others(pid_t self);

// The live processes, `self` and its ancestors aside, that hold the terminal `terminal` (a device
// number, as /proc's tty_nr gives it): as their controlling terminal, and, with `open_files`, also
// as an open file (a member that left the session for one of its own keeps its descriptors).
std::vector<pid_t> terminal_holders(pid_t self, long long terminal, bool open_files);

// The controlling terminal of `pid`, as /proc's tty_nr gives it; 0 for none.
long long controlling_terminal(pid_t pid);

// Stops, then kills `root`'s descendants (and `root` with `with_root`). The tree is stopped
// first, so that nothing in it forks, or is handed to init by a parent killed before it, while it
// is walked; bounded (two seconds) for a member that cannot stop.
void kill_tree(pid_t root, bool with_root);

// Ends the calling process by signal `number`, as its default action does (a shell then sees
// 128 + number); returns only when that action does not end a process. Async-signal-safe.
void die_of_signal(int number);

}  // namespace runsolver
