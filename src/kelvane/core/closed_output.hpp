// The end of a command line whose reader went away (`... | head -1`, `... | true`): the rest of
// its output would go nowhere, so it ends quietly, with the status a shell shows for a program
// ended by SIGPIPE.
#pragma once

#include <csignal>

namespace kelvane::core {

constexpr int CLOSED_OUTPUT_STATUS = 128 + SIGPIPE;

// Raises SystemExit(CLOSED_OUTPUT_STATUS), with standard output on /dev/null so that the
// interpreter's last flush does not fail again. Call it on a BrokenPipeError.
[[noreturn]] void end_on_closed_output();

}  // namespace kelvane::core
