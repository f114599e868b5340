// Command line of the runner: limits, polling delay, signal, time stamps,
// watcher file, then the command. Parsing stops at the first word that is not
// an option (or after "--"), so the command's own options are left alone.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace runsolver {

inline constexpr double kDefaultDelaySeconds = 0.1;
// A smaller delay is raised to this, so that a zero delay does not spin.
inline constexpr double kMinDelaySeconds = 0.001;

struct Options {
    std::optional<double> cpu_limit_seconds;    // -C
    std::optional<double> wall_limit_seconds;   // -W
    std::optional<double> vsize_limit_mib;      // -M
    std::optional<double> rss_swap_limit_mib;   // --rss-swap-limit
    double delay_seconds = kDefaultDelaySeconds;  // -d
    int limit_signal;                           // --signal, SIGTERM by default
    bool timestamp = false;                     // --timestamp
    std::optional<std::string> watcher_path;    // -w
    bool help = false;                          // -h, --help
    std::vector<std::string> command;
    // The command is a process of ours that passes the forwarded signals on to its own tree
    // itself (an experiment job's solver run), named in the environment, not on the command line
    // (command_passes_signals_from_environment).
    bool command_passes_signals = false;

    Options();
};

// A refused command line; what() is the message for the user.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads the words after the program name. Throws UsageError.
Options parse_options(const std::vector<std::string> &words);

// "SIGTERM", "TERM", "term" or "15"; nullopt when no such signal exists.
std::optional<int> signal_from_name(const std::string &name);

std::string usage_text();

// Whether the environment says that the command passes signals on itself
// (kCommandPassesSignalsVariable); the variable is taken out of it, so that the command does not
// inherit it.
bool command_passes_signals_from_environment();

}  // namespace runsolver
