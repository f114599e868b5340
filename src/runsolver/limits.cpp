// Limit checks and signalling of the tree; see limits.hpp.
#include "limits.hpp"

#include "watcher_labels.hpp"

#include <signal.h>
#include <string.h>

#include <algorithm>
#include <cstdio>

namespace runsolver {

namespace {

constexpr double kBytesPerMib = 1024.0 * 1024.0;

std::string format(const char *pattern, double first, double second) {
    char text[160];
    std::snprintf(text, sizeof text, pattern, first, second);
    return text;
}

// The division drops the part below one KiB, so a tree one byte over a 1 MiB limit is reported as
// "1024 KiB of VSize > limit 1 MiB".
std::string memory_detail(std::uint64_t bytes, double limit_mib, const char *what) {
    char text[160];
    std::snprintf(text, sizeof text, "%llu KiB of %s > limit %g MiB",
                  static_cast<unsigned long long>(bytes / 1024), what, limit_mib);
    return text;
}

}  // namespace

std::optional<Breach> wall_breach(const Options &options, double wall_seconds) {
    // The first test asks whether a limit was given, so a limit of 0 is a real limit. Reaching it
    // exactly counts as a breach here, while sample_breach wants the figure above its limit.
    if (options.wall_limit_seconds && wall_seconds >= *options.wall_limit_seconds) {
        return Breach{Limit::Wall, labels::kWallExceeded,
                      format("%.3f s > limit %g s", wall_seconds, *options.wall_limit_seconds)};
    }
    return std::nullopt;
}

std::optional<Breach> sample_breach(const Options &options, const TreeSample &sample,
                                    double cpu_seconds) {
    // The tests run in a fixed order and the first breach is returned, so a sample over both its
    // CPU and its memory limit is reported as a CPU breach.
    if (options.cpu_limit_seconds && cpu_seconds > *options.cpu_limit_seconds) {
        return Breach{Limit::Cpu, labels::kCpuExceeded,
                      format("%.3f s > limit %g s", cpu_seconds, *options.cpu_limit_seconds)};
    }
    if (options.vsize_limit_mib &&
        static_cast<double>(sample.vsize_bytes) > *options.vsize_limit_mib * kBytesPerMib) {
        return Breach{Limit::VSize, labels::kVSizeExceeded,
                      memory_detail(sample.vsize_bytes, *options.vsize_limit_mib, "VSize")};
    }
    // The sample must have been taken with with_rss_swap set; otherwise its figure stays 0 and
    // this limit cannot be broken.
    if (options.rss_swap_limit_mib &&
        static_cast<double>(sample.rss_swap_bytes) > *options.rss_swap_limit_mib * kBytesPerMib) {
        return Breach{Limit::RssSwap, labels::kVSizeExceeded,
                      memory_detail(sample.rss_swap_bytes, *options.rss_swap_limit_mib, "RSS+swap")};
    }
    return std::nullopt;
}

double seconds_to_next_check(const Options &options, double cpu_seconds, unsigned cpus) {
    double interval = options.delay_seconds;
    if (options.cpu_limit_seconds) {
        double remaining = *options.cpu_limit_seconds - cpu_seconds;
        // The worst case is all processors busy for the tree. With a limit of 10 s, 9.8 s used and
        // 4 processors, the limit could be passed in 0.05 s, which beats a delay of 0.1 s. Past
        // the limit the result is negative and kMinCheckSeconds takes over; a count of 0
        // processors is taken as 1.
        double earliest = remaining / static_cast<double>(std::max(cpus, 1u));
        interval = std::min(interval, std::max(earliest, kMinCheckSeconds));
    }
    return interval;
}

std::size_t signal_processes(const std::vector<pid_t> &pids, int signal) {
    std::size_t reached = 0;
    for (pid_t pid : pids) {
        // A process that ended since the list was made fails here and is left out of the count;
        // the loop goes on to the rest.
        if (::kill(pid, signal) == 0) ++reached;
    }
    return reached;
}

std::string signal_name(int signal) {
    const char *abbreviation = ::sigabbrev_np(signal);
    if (abbreviation) return std::string("SIG") + abbreviation;
    if (signal >= SIGRTMIN && signal <= SIGRTMAX) return "SIGRTMIN+" + std::to_string(signal - SIGRTMIN);
    return std::to_string(signal);
}

}  // namespace runsolver
