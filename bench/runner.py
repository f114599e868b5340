"""Experiment runner benchmarks, each against a plain-Python peer in the same run.

1. Construction by glob (10^4 tasks, 2 solvers, 3 seeds) plus generate_scenario, against a loop
   doing the same file work (glob, resolve, duplicate and file tests, pickle, the directory).
2. submit with a no-op submit script, against a plain subprocess.run loop over the same jobs
   (--jobs N of them; --full submits all 6*10^4).
3. One job relaying 10^6 lines ("kelvane" time stamps), against a Python readline/write/flush
   loop over the same child; the job's CPU time while its solver sleeps (no spin) and peak memory.

Run: python bench/runner.py [--full] [--jobs N] [--lines N]
"""
import argparse
import glob
import json
import os
import pickle
import resource
import shutil
import stat
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from kelvane.blackbox import ExecutionConstraints, RunSolver
from kelvane.running import RunningScenario

NOOP = "#!/bin/sh\nexit 0\n"
PEER_RELAY = r"""
import subprocess, sys, time
child = subprocess.Popen(sys.argv[1:], stdout=subprocess.PIPE)
out = sys.stdout.buffer
start = int(time.time() * 1000)
for line in iter(child.stdout.readline, b""):
    out.write(b"OUT/%d " % (int(time.time() * 1000) - start))
    out.write(line)
    out.flush()
child.wait()
"""
EXPERIMENT = """\
import sys
from kelvane.blackbox import ExecutionConstraints, RunSolver
from kelvane.running import RunningScenario
if __name__ == "__main__":
    solvers = {"chatty": "chatty.sh", "sleepy": "sleepy.sh"} if sys.argv[4] == "-" else sys.argv[4]
    timestamp = {"False": False}.get(sys.argv[5], sys.argv[5])
    RunningScenario(sys.argv[2], sys.argv[3], ExecutionConstraints(RunSolver()), solvers, seeds=[1, 2, 3],
                    timestamp=timestamp, unbuffer=False).generate_scenario(sys.argv[1], log=False)
"""


def executable(path, text):
    Path(path).write_text(text)
    os.chmod(path, os.stat(path).st_mode | stat.S_IEXEC)


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def peer_construction(pattern, target):
    tasks, seen = [], set()
    for entry in [m for m in glob.glob(pattern, recursive=True) if os.path.isfile(m)]:
        resolved = str(Path(entry).resolve())
        if resolved in seen or not Path(entry).is_file():
            raise ValueError(entry)
        seen.add(resolved)
        tasks.append(resolved)
    record = {"tasks": tasks, "seeds": [1, 2, 3], "solvers": {"a": str(Path("solvers/a").resolve()),
                                                              "b": str(Path("solvers/b").resolve())}}
    data = pickle.dumps(record)
    os.makedirs(target)
    Path(target, "abstract_scenario.json").write_text(json.dumps({"module_path": __file__}, indent=4))
    Path(target, "abstract_scenario.pkl").write_bytes(data)


def run_tree(command, stdout):
    """Runs command; returns (wall seconds, CPU seconds of the process tree, peak RSS in MiB)."""
    start = time.perf_counter()
    process = subprocess.Popen(command, stdout=stdout)
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    assert process.returncode == 0, command
    return time.perf_counter() - start, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024


def main():
    options = argparse.ArgumentParser()
    options.add_argument("--full", action="store_true")
    options.add_argument("--jobs", type=int, default=3000)
    options.add_argument("--lines", type=int, default=10**6)
    options.add_argument("--tasks", type=int, default=10**4)
    args = options.parse_args()
    work = Path(tempfile.mkdtemp(prefix="kelvane-bench-"))
    os.chdir(work)
    try:
        (work / "inst").mkdir()
        for i in range(args.tasks):
            (work / "inst" / f"task-{i:05d}.cnf").write_text("p cnf 1 1\n1 0\n")
        (work / "solvers").mkdir()
        for name in ("a", "b"):
            executable(work / "solvers" / name, "#!/bin/sh\nexit 0\n")
        executable(work / "noop.sh", NOOP)
        (work / "exp.py").write_text(EXPERIMENT)

        # 1. construction and generation
        counter = iter(range(10**6))

        def ours():
            RunningScenario("inst/*.cnf", "noop.sh", ExecutionConstraints(RunSolver()), "solvers/*", seeds=[1, 2, 3],
                            unbuffer=False).generate_scenario(f"ours-{next(counter)}", log=False)

        def peer():
            peer_construction("inst/*.cnf", f"peer-{next(counter)}")

        t_ours, t_peer = best(ours, 3), best(peer, 3)
        print(f"construction + generate, {args.tasks} tasks x 2 solvers x 3 seeds: kelvane {t_ours:.3f} s, "
              f"plain loop {t_peer:.3f} s, ratio {t_peer / t_ours:.2f}")

        # 2. submission
        subprocess.run([sys.executable, "exp.py", "scen", "inst/*.cnf", "noop.sh", "solvers/*", "False"], check=True)
        jobs = 6 * args.tasks if args.full else args.jobs
        tasks = max(1, jobs // 6)
        selection = ",".join(f"task-{i:05d}.cnf" for i in range(tasks))
        entry = str(work / "scen" / "python_entrypoint.py")
        start = time.perf_counter()
        subprocess.run([entry, "scen", "submit"] + ([] if args.full else ["--tasks", selection]), check=True)
        t_submit = time.perf_counter() - start
        start = time.perf_counter()
        for i in range(tasks):
            for seed in (1, 2, 3):
                for solver in ("a", "b"):
                    subprocess.run([str(work / "noop.sh"), entry, solver, "1", "o", "e", "scen", "execute",
                                    f"inst/task-{i:05d}.cnf", str(seed), solver])
        t_loop = time.perf_counter() - start
        print(f"submit, {tasks * 6} jobs with a no-op script: kelvane {t_submit:.2f} s (loading included), "
              f"subprocess.run loop {t_loop:.2f} s, ratio {t_loop / t_submit:.2f}")

        # 3. one job relaying many lines
        executable(work / "chatty.sh", f"#!/bin/sh\nyes kelvane | head -n {args.lines}\n")
        executable(work / "sleepy.sh", "#!/bin/sh\nsleep 2\n")
        subprocess.run([sys.executable, "exp.py", "relay", "inst/task-00000.cnf", "noop.sh", "-", "kelvane"],
                       check=True)
        relay_entry = str(work / "relay" / "python_entrypoint.py")
        task = str(work / "inst" / "task-00000.cnf")
        with open(os.devnull, "wb") as sink:
            job = run_tree([relay_entry, "relay", "execute", task, "1", "chatty"], sink)
            child = [relay_entry, "relay", "execute-raw", task, "1", "chatty"]
            loop = run_tree([sys.executable, "-c", PEER_RELAY] + child, sink)
            alone = run_tree(child, sink)
            quiet = run_tree([relay_entry, "relay", "execute", task, "1", "sleepy"], sink)
        print(f"job relaying {args.lines} lines: kelvane {job[0]:.2f} s wall, Python loop {loop[0]:.2f} s, "
              f"ratio {loop[0] / job[0]:.2f}; relay CPU beyond the child alone: kelvane {job[1] - alone[1]:.2f} s, "
              f"loop {loop[1] - alone[1]:.2f} s")
        print(f"job of a solver sleeping 2 s: {quiet[0]:.2f} s wall, {quiet[1]:.2f} s CPU for the whole tree "
              f"(two interpreters starting); peak RSS {job[2]:.1f} MiB (kelvane), {loop[2]:.1f} MiB (loop)")
    finally:
        os.chdir("/")
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
