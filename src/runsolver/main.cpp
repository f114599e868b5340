// runsolver: runs a command under CPU, wall clock and memory limits that
// hold for its whole process tree, and writes a report of the run.
#include "options.hpp"
#include "supervisor.hpp"
#include "watcher.hpp"

#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

namespace {

constexpr int kUsageStatus = 2;
constexpr int kRunnerFailureStatus = 2;

}  // namespace

int main(int argc, char **argv) {
    using namespace runsolver;
    Options options;
    try {
        options = parse_options(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const UsageError &error) {
        std::fprintf(stderr, "runsolver: %s\nTry 'runsolver --help'.\n", error.what());
        return kUsageStatus;
    }
    // Help is answered before the watcher is constructed, so asking for it needs neither a command
    // nor a usable watcher path.
    if (options.help) {
        std::fputs(usage_text().c_str(), stdout);
        return 0;
    }
    // This also removes the variable from the environment, so it has to happen before the
    // supervisor runs the command.
    options.command_passes_signals = command_passes_signals_from_environment();
    try {
        Watcher watcher(options.watcher_path);
        int status;
        {
            // The inner block ends the supervisor's life before the watcher is closed, since the
            // supervisor was given the watcher to use. A failed close is reported on stderr but
            // leaves the status of the run unchanged.
            Supervisor supervisor(options, watcher);
            status = supervisor.run();
        }
        if (!watcher.close()) std::fprintf(stderr, "runsolver: the watcher file could not be written in full\n");
        return status;
    } catch (const std::system_error &error) {
        std::fprintf(stderr, "runsolver: %s\n", error.what());
    } catch (const RunnerError &error) {
        std::fprintf(stderr, "runsolver: %s\n", error.what());
    }
    return kRunnerFailureStatus;
}
