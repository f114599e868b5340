// Limits and signalling: which limit a sample of the tree breaks, the
// watcher line that reports it, when to look again, and sending a signal to
// every process of the tree.
#pragma once

#include "options.hpp"
#include "proc_tree.hpp"

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace runsolver {

// After the limit signal, the tree gets this long before SIGKILL.
inline constexpr double kGraceSeconds = 1.0;
// SIGKILL rounds repeat at this pace until every process is reaped, so that
// a process forked during a round is caught by the next one.
inline constexpr double kKillRoundSeconds = 0.01;
// Near the CPU limit, checks come more often than the delay, but not more
// often than this.
inline constexpr double kMinCheckSeconds = 0.005;

enum class Limit { Cpu, Wall, VSize, RssSwap };

struct Breach {
    Limit limit;
    const char *label;   // watcher label (watcher_labels.hpp)
    std::string detail;  // text after the label, starting with the figure
};

std::optional<Breach> wall_breach(const Options &options, double wall_seconds);
std::optional<Breach> sample_breach(const Options &options, const TreeSample &sample,
                                    double cpu_seconds);

// Seconds until the next check: the delay, or less when the CPU limit is
// close enough that `cpus` busy processors could pass it before then.
double seconds_to_next_check(const Options &options, double cpu_seconds, unsigned cpus);

// Sends `signal` to each process; returns how many received it.
std::size_t signal_processes(const std::vector<pid_t> &pids, int signal);

std::string signal_name(int signal);

}  // namespace runsolver
