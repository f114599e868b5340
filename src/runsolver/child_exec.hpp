// What runsolver's child and kelvane-supervisor's program child do between their fork and the
// program: tell which forwarded signals came before the child existed, and execute the command as
// subprocess does. Plain C++, header only; async-signal-safe calls only (a vforked child runs it).
#pragma once

#include "forwarded_signals.hpp"
#include "status_pending.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

namespace runsolver {

// The signals `pid` holds pending, bit n-1 for signal n; false when they cannot be read.
inline bool pending_of_process(pid_t pid, unsigned long long &pending) {
    return read_pending(
        pid, pending, [](const char *path) { return static_cast<long>(::open(path, O_RDONLY | O_CLOEXEC)); },
        [](long fd, char *buffer, unsigned long size) { return static_cast<long>(::read(static_cast<int>(fd), buffer, size)); },
        [](long fd) { ::close(static_cast<int>(fd)); });
}

// Run in the child, before it takes any signal (it blocks them all): the forwarded signals (but
// those of `left`) that `parent` holds pending and this child does not. They came before the
// child existed, or to the parent alone: a signal sent to the group later reaches both. Its own
// are read second, so that none falls in between.
inline unsigned long long came_before_this_child(pid_t parent, const sigset_t &left) {
    unsigned long long parents = 0;
    if (!pending_of_process(parent, parents)) return 0;
    sigset_t own;
    sigemptyset(&own);
    ::sigpending(&own);
    unsigned long long before = 0;
    for (int number : kForwardedSignals)
        if ((parents & (1ULL << (number - 1))) && sigismember(&own, number) != 1 && sigismember(&left, number) != 1)
            before |= 1ULL << (number - 1);
    return before;
}

// Executes `command` as subprocess does: a name without a slash is looked for in the directories
// of PATH (or /bin:/usr/bin when PATH is unset; an empty PATH, like an empty entry, names the
// current directory), each tried in turn; a file that is no executable format is an error, not a
// shell script (execvp would run it with /bin/sh). Returns the first error other than ENOENT and
// ENOTDIR, else the last.
inline int execute_command(char **command) {
    const char *name = command[0];
    if (::strchr(name, '/') != nullptr) {
        ::execv(name, command);
        return errno;
    }
    const char *path = ::getenv("PATH");
    if (path == nullptr) path = "/bin:/usr/bin";
    const size_t length = ::strlen(name);
    int first = 0, last = ENOENT;
    for (const char *dir = path;; ++dir) {
        const char *end = ::strchr(dir, ':');
        if (end == nullptr) end = dir + ::strlen(dir);
        const size_t size = static_cast<size_t>(end - dir);
        char candidate[4096];
        if (size + length + 2 <= sizeof candidate) {
            ::memcpy(candidate, dir, size);
            size_t at = size;
            if (size > 0) candidate[at++] = '/';
            ::memcpy(candidate + at, name, length + 1);
            ::execv(candidate, command);
            last = errno;
            if (last != ENOENT && last != ENOTDIR && first == 0) first = last;
        }
        if (*end == '\0') break;
        dir = end;
    }
    return first != 0 ? first : last;
}

}  // namespace runsolver
