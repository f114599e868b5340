// The command that a process of ours runs through the unbuffer program, found through /proc: on
// the unbuffer program's own terminal, in a session of its own, where neither the caller's
// terminal nor a signal to the caller's group reaches it. Async-signal-safe (plain system calls,
// no allocation): a black box run's signal handler uses it, and so does runsolver.
#pragma once

#include <sys/types.h>

namespace runsolver {

// How the shell that runs an unbuffered command on unbuffer's terminal begins its script (after
// "/bin/sh -c"): it traps the six forwarded signals, and so outlives them, notes that one came,
// and reports a command ended by signal N as 128 + N.
inline constexpr char kReportingShellTraps[] = "trap g=1 ABRT FPE ILL INT SEGV TERM; ";

struct UnbufferedCommand {
    // The foreground group of the unbuffer program's terminal; 0 when none was found (yet).
    pid_t terminal_group = 0;
    // The command itself, once the reporting shell has executed it (a fork of the shell that has
    // not executed it yet does not count; a session led by anything but the reporting shell, a
    // bare unbuffer program's command, is its leader once that has been executed); 0 while it is
    // still to come.
    pid_t command = 0;
    // The reporting shell runs in this process's own session: an unbuffer program that executed
    // it in its own place, without a terminal. Nothing of it is out of this process's reach.
    bool in_own_session = false;
    // `root` has ended: nothing is to come.
    bool gone = false;
};

// Looks below `root` (breadth first, `root` included) for the reporting shell of an unbuffered
// command and the command it runs.
UnbufferedCommand unbuffered_command_below(pid_t root);

class ParentTable;
// The same, with the process table that the walk reads where the kernel keeps no children files.
UnbufferedCommand unbuffered_command_below(pid_t root, const ParentTable *table);

// What one look below a process did with a signal for its unbuffered command.
enum class Delivery {
    sent,
    to_come,    // the command is still to come (the unbuffer program starts, or its shell has not
                // executed the command yet), or no unbuffered command has been seen
    not_there,  // none is out of this process's reach: `root` ended, or the reporting shell runs
                // in this process's own session
};

// One look below `root`: once the unbuffered command has been executed, sends it `signal` as the
// unbuffer program's terminal would give it, to that terminal's foreground group; with
// `command_alone`, to the command alone, also where it runs in this process's session.
Delivery send_to_unbuffered_command(pid_t root, int signal, bool command_alone);

// Whether `pid` is the reporting shell of an unbuffered command (its command line begins so).
bool is_reporting_shell(pid_t pid);

// Whether process `pid` ignores `signal` (SigIgn of its status).
bool ignores_signal(pid_t pid, int signal);

// Whether `pid` has executed a program of its own, other than that of its parent `parent`: a
// fork that has not executed anything yet has its parent's command line.
bool executed_apart_from(pid_t pid, pid_t parent);

}  // namespace runsolver
