"""Experiment jobs signalled as a user or a batch system signals them: each job runs at a
pseudo-terminal of its own, with its output log as its standard output, as a submit script gives
it. Its solver, a small C program (counting_tree.py), counts the SIGINTs and SIGTERMs it gets,
then answers: it must get the signal once (a group's may reach it directly as well without
unbuffer: twice at most), and the log must hold its answer and then the end marker. Through the
unbuffer program (the experiment's default) and without it, under runsolver's limits and with
none; the solver alone, and as a process tree (a wrapper script without exec, a parent with
workers), whose every process must get the signal once and keep its answer."""
import fcntl
import os
import random
import re
import select
import shutil
import signal
import subprocess
import sys
import termios
import time

from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
import counting_tree  # noqa: E402

EXPERIMENT = """\
import os, sys, threading, time
from kelvane.blackbox import ExecutionConstraints, RunSolver
from kelvane.running import RunningScenario

# A job that loads this script with a thread of its own (as numpy starts some) runs its solver
# below kelvane-supervisor.
if os.environ.get("JOB_WITH_A_THREAD"):
    threading.Thread(target=time.sleep, args=(600,), daemon=True).start()

if __name__ == "__main__":
    folder, unbuffer, wall = sys.argv[1], sys.argv[2] == "unbuffer", int(sys.argv[3])
    RunningScenario(["t.cnf"], "submit.sh", ExecutionConstraints(RunSolver(), s_wall_time=wall or None),
                    {name: name for name in ("counter", "wrapped", "portfolio", "daemonised", "grouped",
                                                     "slow-wrapped-thrice")}, seeds=[1, 2, 3],
                    unbuffer=unbuffer).generate_scenario(folder, log=False)
"""

def beside_this_python():
    return os.path.dirname(sys.executable) + os.pathsep + os.environ.get("PATH", "")


@pytest.fixture(scope="module")
def experiments(tmp_path_factory):
    """Scenario folders by (unbuffer, wall-time limit in seconds, 0 for none)."""
    if shutil.which("kelvane-run", path=beside_this_python()) is None:
        pytest.skip("kelvane-run is not installed beside this interpreter")
    if counting_tree.compiler() is None:
        pytest.skip("needs a C compiler")
    folder = tmp_path_factory.mktemp("signalled-jobs")
    (folder / "t.cnf").write_text("p cnf 1 1\n1 0\n")
    (folder / "submit.sh").write_text('#!/bin/sh\nexec "$@"\n')
    (folder / "submit.sh").chmod(0o755)
    counting_tree.build(folder)
    (folder / "make.py").write_text(EXPERIMENT)
    made = {}
    for unbuffer in (True, False):
        if unbuffer and shutil.which("unbuffer") is None:
            continue
        for wall in (60, 0, 1):
            name = f"scen-{'unbuffer' if unbuffer else 'plain'}-{wall}"
            subprocess.run([sys.executable, "make.py", name, "unbuffer" if unbuffer else "plain", str(wall)],
                           cwd=folder, check=True, timeout=60, env=dict(os.environ, PATH=beside_this_python()))
            made[unbuffer, wall] = folder / name
    return made


def run_job(scenario, seed, how, delay, solver="counter", threaded=False):
    """Runs one job of `solver` at a pseudo-terminal and signals it `delay` seconds after its
    solver started (`how`: "ctrl-c", "term-job", "term-group", "hup-group", "quit-group"; None
    sends nothing); returns its
    log. A `threaded` job has a thread of its own."""
    folder = scenario.parent
    log = folder / f"{scenario.name}-{seed}-{how}-{solver}.log"
    master, slave = os.openpty()

    def on_the_terminal():
        os.setsid()
        fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
        for number in (signal.SIGINT, signal.SIGQUIT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(number, signal.SIG_DFL)

    command = [shutil.which("kelvane-run", path=beside_this_python()), str(scenario), "execute",
               str(folder / "t.cnf"), str(seed), solver]
    with open(log, "wb") as out:
        environment = dict(os.environ, PATH=beside_this_python())
        if threaded:
            environment["JOB_WITH_A_THREAD"] = "1"
        job = subprocess.Popen(command, cwd=folder, stdin=slave, stdout=out, stderr=slave, preexec_fn=on_the_terminal,
                               env=environment)
    os.close(slave)
    try:
        deadline = time.monotonic() + 30
        while b"c started" not in log.read_bytes():
            assert time.monotonic() < deadline and job.poll() is None, log.read_bytes()
            time.sleep(0.002)
        time.sleep(delay)
        if how == "ctrl-c":
            os.write(master, b"\x03")
        elif how == "term-job":
            job.send_signal(signal.SIGTERM)
        elif how in GROUP_SIGNALS:
            os.killpg(job.pid, GROUP_SIGNALS[how])
        terminal = b""
        while select.select([master], [], [], 30)[0]:
            try:
                chunk = os.read(master, 4096)
            except OSError:  # the job's session ended
                break
            if not chunk:
                break
            terminal += chunk
        assert job.wait(timeout=30) == 0, terminal
    finally:
        job.kill()
        job.wait()
        os.close(master)
    return log.read_text(errors="replace")


def run_batch_job(scenario, seed, solver):
    """Runs one job of `solver` as a batch system does, without a terminal, in a session of its
    own, and returns its log once it has ended by itself (its wall limit)."""
    folder = scenario.parent
    log = folder / f"{scenario.name}-{seed}-batch-{solver}-{time.monotonic_ns()}.log"
    command = [shutil.which("kelvane-run", path=beside_this_python()), str(scenario), "execute",
               str(folder / "t.cnf"), str(seed), solver]
    with open(log, "wb") as out:
        job = subprocess.run(command, cwd=folder, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.PIPE,
                             start_new_session=True, env=dict(os.environ, PATH=beside_this_python()), timeout=60)
    assert job.returncode == 0, job.stderr
    return log.read_text(errors="replace")


GROUP_SIGNALS = {"term-group": signal.SIGTERM, "hup-group": signal.SIGHUP, "quit-group": signal.SIGQUIT}


def signals_got(text):
    got = re.search(r"c leaf sigint (\d+) sigterm (\d+)", text)
    assert got, text
    return int(got.group(1)) + int(got.group(2))


def answered(text):
    return "s ANSWER 42" in text and text.endswith("\nc KELVANE END \n")


@pytest.mark.parametrize("unbuffer", [True, False], ids=["unbuffer", "no-unbuffer"])
@pytest.mark.parametrize("how", ["ctrl-c", "term-job", "term-group"])
def test_a_signal_that_reaches_a_job_reaches_its_solver_once(experiments, unbuffer, how):
    """Measured with the counter alone, the signal 0.2 to 2 s after the solver started, 20 runs
    each: through unbuffer, Ctrl-C, `kill -TERM` of the job and SIGTERM to its group 20 of 20 once
    each; without unbuffer, Ctrl-C and `kill -TERM` 20 of 20 once, SIGTERM to the group 17 of 20
    twice and 3 once."""
    # Through unbuffer the solver runs on unbuffer's terminal, which neither the job's terminal
    # nor a signal to the job's group reaches: the job's runsolver passes the signal to the
    # solver's run alone, which passes it on to the solver. Without unbuffer a group's signal
    # reaches the solver directly as well.
    if (unbuffer, 60) not in experiments:
        pytest.skip("no unbuffer (Debian package expect)")
    most = 2 if how == "term-group" and not unbuffer else 1
    for wall, seed in [(60, 1), (0, 2), (60, 3)]:
        text = run_job(experiments[unbuffer, wall], seed, how, random.uniform(0.05, 0.4))
        assert 1 <= signals_got(text) <= most and answered(text), (wall, seed, text)


@pytest.mark.parametrize("unbuffer", [True, False], ids=["unbuffer", "no-unbuffer"])
def test_a_jobs_wall_time_limit_reaches_its_solver_once(experiments, unbuffer):
    """Measured: a 1 s wall limit reached the counter once in 4 of 4 runs, with and without
    unbuffer."""
    # runsolver's SIGTERM at the limit: a solver that prints its best answer on the first and dies
    # of a second keeps its answer.
    if (unbuffer, 1) not in experiments:
        pytest.skip("no unbuffer (Debian package expect)")
    text = run_job(experiments[unbuffer, 1], 1, None, 0)
    assert "c leaf sigint 0 sigterm 1" in text and answered(text), text


@pytest.mark.parametrize("unbuffer", [True, False], ids=["unbuffer", "no-unbuffer"])
@pytest.mark.parametrize("how", ["wall-limit", "term-job", "ctrl-c"])
@pytest.mark.parametrize("solver", ["wrapped", "portfolio", "daemonised"])
@pytest.mark.parametrize("threaded", [False, True], ids=["", "threaded"])
def test_every_process_of_a_solver_tree_gets_a_jobs_signal_once(experiments, unbuffer, how, solver, threaded):
    """Measured over every cell of this table, 3 to 4 runs a cell, 126 runs, one series beside 16
    busy loops at load 43: every process got one signal, and its answer and the end marker are in
    the log, in every run but the case marked xfail below (its daemon killed before it answered in
    1 of 3)."""
    # A shell without exec does not pass SIGTERM to its foreground child, nor a parent to its
    # workers, and no terminal or group signal reaches a daemon: each process of the tree is
    # reached as runsolver reaches it at a limit, by the solver's run in the job, and what a
    # process prints after the signal is in the log.
    if (unbuffer, 1) not in experiments:
        pytest.skip("no unbuffer (Debian package expect)")
    if threaded and solver == "daemonised" and how == "ctrl-c" and not unbuffer:
        # The terminal's copy reaches kelvane-supervisor too, which kills what its program leaves
        # (the daemon) as soon as the program has ended, without a grace.
        pytest.xfail("below kelvane-supervisor, a daemon outliving the program after a Ctrl-C is killed at once")
    if how == "wall-limit":
        text = run_job(experiments[unbuffer, 1], 1, None, 0, solver, threaded)
    else:
        text = run_job(experiments[unbuffer, 60], 2, how, random.uniform(0.05, 0.4), solver, threaded)
    assert counting_tree.each_got_one(text, solver) and answered(text), text


@pytest.mark.parametrize("unbuffer", [True, False], ids=["unbuffer", "no-unbuffer"])
@pytest.mark.parametrize("how", ["hup-group", "quit-group"])
@pytest.mark.parametrize("wall", [60, 0], ids=["runsolver", "no-limits"])
@pytest.mark.parametrize("threaded", [False, True], ids=["", "threaded"])
def test_a_hang_up_or_quit_of_a_jobs_group_reaches_every_member_as_sigterm(experiments, unbuffer, how, wall,
                                                                           threaded):
    # A closed terminal or Ctrl-\ signals the job's whole group: the job passes SIGTERM down, and
    # every process of the solver's tree, also those in groups and sessions of their own, gets
    # SIGTERM once and keeps its answer (below kelvane-supervisor too, in a job with a thread).
    # Without unbuffer, the members in the job's group get the group's own signal as well.
    if (unbuffer, wall) not in experiments:
        pytest.skip("no unbuffer (Debian package expect)")
    text = run_job(experiments[unbuffer, wall], 1, how, random.uniform(0.1, 0.4), "grouped", threaded)
    members = re.findall(r"c (parent|worker) sigint (\d+) sigterm (\d+) other (\d+)", text)
    assert len(members) == 7 and answered(text), text
    assert all(ints == "0" and terms == "1" for _, ints, terms, _ in members), text
    in_group = 0 if unbuffer else 3  # the parent and its two plain workers
    assert sorted(other for *_, other in members) == ["0"] * (7 - in_group) + ["1"] * in_group, text


@pytest.mark.parametrize("unbuffer", [True, False], ids=["unbuffer", "no-unbuffer"])
def test_a_wall_limit_keeps_the_answer_of_a_leaf_behind_three_wrappers(experiments, unbuffer):
    """At the wall limit a leaf behind three shell scripts without exec, in a job without a
    terminal, gets SIGTERM once and keeps its answer. The grace once read the program's children
    and reaped one that ended meanwhile, so that the leaf it handed over unseen was killed before
    its answer: 2 of 43 runs through unbuffer, 3 s limit. bench/wrapped_wall_limit.py runs the case
    120 times through unbuffer with a 3 s limit, 4 jobs at once on 16 cores: 0 lost at load 8
    (the jobs and other work), jobs of 3.48 to 3.64 s; 0 lost beside 2 busy loops a core (load
    36), 3.52 to 3.80 s."""
    if (unbuffer, 1) not in experiments:
        pytest.skip("no unbuffer (Debian package expect)")
    for seed in (1, 2, 3):
        text = run_batch_job(experiments[unbuffer, 1], seed, "slow-wrapped-thrice")
        assert counting_tree.each_got_one(text, "slow-wrapped-thrice") and answered(text), text
