"""A solver that is a process tree, for the tests of signals: a small C program that counts the
SIGINTs and SIGTERMs (and, as "other", the SIGHUPs and SIGQUITs) each of its processes gets, each as it comes (a shell's trap or Python's
handler would take two that come close together as one), and answers 0.3 s after the first
signal (3 s at most, 6 s when started as "slow-*"), so slowly that whatever ends its tree early
loses the answer.

Its shapes, by the name it is started under, all beside the compiled program:
- "counter": the program alone;
- "wrapped": a shell script that runs it without exec, as a wrapper that sets flags does;
- "portfolio": a parent that starts three workers and passes them no signal;
- "grouped": a parent of six workers, two in its group, two in groups of their own and two in
  sessions of their own;
- "waiting": a shell script that runs it with `counter & wait`;
- "slow-wrapped": "wrapped", running 6 s when no signal comes;
- "wrapped-twice": "wrapped" behind a second such script; "slow-wrapped-thrice" behind a third,
  running 6 s when no signal comes;
- "daemonised": the program, and a second copy of it in a session of its own (no terminal, no
  group signal reaches it), whose parent has ended.

Each process prints "c started ROLE" first and "c ROLE sigint N sigterm M other K" at its end (ROLE:
leaf, parent, worker); the leaf or the parent then prints "s ANSWER 42". With COUNTER_READY set
in its environment, each process first makes an empty file named by its pid in that directory,
and writes its last line but the answer there too.
"""
import os
import re
import shutil
import subprocess

SOURCE = r"""
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
static volatile sig_atomic_t ints, terms, others;
static void count(int number) { if (number == SIGINT) ints++; else if (number == SIGTERM) terms++; else others++; }
static double now(void) { struct timespec t; clock_gettime(CLOCK_MONOTONIC, &t); return t.tv_sec + t.tv_nsec / 1e9; }
int main(int argc, char **argv) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = count;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, 0);
    sigaction(SIGTERM, &action, 0);
    sigaction(SIGHUP, &action, 0);
    sigaction(SIGQUIT, &action, 0);
    const char *name = strrchr(argv[0], '/');
    name = name ? name + 1 : argv[0];
    int grouped = strcmp(name, "grouped") == 0;
    int workers = strcmp(name, "portfolio") == 0 ? 3 : grouped ? 6 : 0;
    double most = strncmp(name, "slow-", 5) == 0 || getenv("COUNTER_SLOW") ? 6 : 3;
    const char *role = workers ? "parent" : "leaf";
    for (int i = 0; i < workers; ++i) {
        if (fork() == 0) {
            role = "worker";
            workers = 0;
            if (grouped && i >= 4) setsid();
            else if (grouped && i >= 2) setpgid(0, 0);
            break;
        }
    }
    const char *ready = getenv("COUNTER_READY");
    if (ready) {
        char path[4096];
        snprintf(path, sizeof path, "%s/%d", ready, (int)getpid());
        close(open(path, O_WRONLY | O_CREAT, 0644));
    }
    printf("c started %s\n", role);
    fflush(stdout);
    double start = now(), first = -1;
    while (now() - start < most && (first < 0 || now() - first < 0.3)) {
        if ((ints || terms) && first < 0) first = now();
        struct timespec pause = {0, 10000000};
        nanosleep(&pause, 0);
    }
    if (workers) while (wait(0) > 0 || errno == EINTR) {}
    if (ready) {
        char path[4096];
        snprintf(path, sizeof path, "%s/%d", ready, (int)getpid());
        FILE *file = fopen(path, "w");
        if (file) fprintf(file, "c %s sigint %d sigterm %d other %d\n", role, (int)ints, (int)terms, (int)others), fclose(file);
    }
    printf("c %s sigint %d sigterm %d other %d\n", role, (int)ints, (int)terms, (int)others);
    if (strcmp(role, "worker") != 0) printf("s ANSWER 42\n");
    fflush(stdout);
    return 0;
}
"""

SCRIPTS = {
    "wrapped": '#!/bin/sh\n"$(dirname "$0")/counter" "$@"\n',
    "slow-wrapped": '#!/bin/sh\nCOUNTER_SLOW=1 "$(dirname "$0")/counter" "$@"\n',
    "waiting": '#!/bin/sh\n"$(dirname "$0")/counter" "$@" &\nwait\n',
    "daemonised": '#!/bin/sh\n(setsid "$(dirname "$0")/counter" "$@" &)\nexec "$(dirname "$0")/counter" "$@"\n',
    "wrapped-twice": '#!/bin/sh\n"$(dirname "$0")/wrapped" "$@"\n',
    "slow-wrapped-thrice": '#!/bin/sh\nCOUNTER_SLOW=1 "$(dirname "$0")/wrapped-twice" "$@"\n',
}

# The roles whose lines each shape prints.
ROLES = {"counter": ["leaf"], "wrapped": ["leaf"], "slow-wrapped": ["leaf"], "waiting": ["leaf"],
         "wrapped-twice": ["leaf"], "slow-wrapped-thrice": ["leaf"],
         "daemonised": ["leaf", "leaf"],
         "portfolio": ["parent", "worker", "worker", "worker"],
         "grouped": ["parent"] + ["worker"] * 6}


def compiler():
    return shutil.which("cc") or shutil.which("gcc") or shutil.which("g++")


def build(folder):
    """Compiles the program into `folder` and makes its shapes there."""
    subprocess.run([compiler(), "-x", "c", "-O2", "-o", str(folder / "counter"), "-"], input=SOURCE.encode(),
                   check=True, timeout=60)
    for copy in ("portfolio", "grouped"):
        shutil.copy(folder / "counter", folder / copy)  # a link would be resolved to "counter"
    for name, text in SCRIPTS.items():
        (folder / name).write_text(text)
        (folder / name).chmod(0o755)


def counts(text):
    """(role, signals got) of each process that answered, in role order."""
    return sorted((role, int(ints) + int(terms)) for role, ints, terms in
                  re.findall(r"c (leaf|parent|worker) sigint (\d+) sigterm (\d+)", text))


def each_got_one(text, shape):
    """Whether every process of `shape` answered, each having got exactly one signal."""
    return counts(text) == [(role, 1) for role in sorted(ROLES[shape])] and "s ANSWER 42" in text
