"""A user who runs the printed command after every stop, however often and wherever in that command
the stop lands, ends with every job run once: the command a stopped submission prints covers the
jobs it gave back and those that an earlier stop left, also the later parts of a chain that never
started. The stops come from the submit script, at a chosen job, so each case is the same at any
load."""
import json
import os
import signal
import subprocess
import sys

import pytest

# Runs the job here, then, at the job numbered STOP_AT of this command, stops the submission (its
# parent) and waits for it to end: that job was handed over and ran.
STOPPING_SUBMIT = """\
#!/bin/sh
"$1" "$6" "$7" "$8" "$9" "${10}" >"$4" 2>"$5"
echo "$8 $9 $2" >> "$RECORD"
if [ "$(wc -l < "$RECORD")" -eq "${STOP_AT:-0}" ]; then
    kill -s "$STOP_SIGNAL" "$PPID"
    for i in $(seq 200); do
        [ -e "/proc/$PPID" ] && ! grep -qs '^State:[[:space:]]*Z' "/proc/$PPID/status" || break
        sleep 0.02
    done
fi
"""

# Each run of a solver appends a line to the ledger.
LEDGER_SOLVER = """\
#!/bin/sh
echo "{name} $1 $2" >> "$(dirname "$0")/ledger"
echo "s SATISFIABLE"
"""

EXPERIMENT = """\
import sys
from kelvane.blackbox import ExecutionConstraints, RunSolver
from kelvane.running import RunningScenario

if __name__ == "__main__":
    RunningScenario([f"inst/t{i}.cnf" for i in range(4)], "submit.sh", ExecutionConstraints(RunSolver()), {"sa": "sa.sh", "sb": "sb.sh"},
                    seeds=[1, 2], unbuffer=False).generate_scenario("scen", log=False)
"""

TASKS = ["t0.cnf", "t1.cnf", "t2.cnf", "t3.cnf"]
JOBS = [(task, seed, solver) for task in TASKS for seed in ("1", "2") for solver in ("sa", "sb")]
END = "\nc KELVANE END \n"


def environment(**variables):
    path = os.path.dirname(sys.executable) + os.pathsep + os.environ.get("PATH", "")
    return dict(os.environ, PATH=path, **variables)


@pytest.fixture
def folder(tmp_path, exe, runner):
    (tmp_path / "inst").mkdir()
    for task in TASKS:
        (tmp_path / "inst" / task).write_text("p cnf 1 1\n1 0\n")
    for name in ("sa", "sb"):
        exe(tmp_path / f"{name}.sh", LEDGER_SOLVER.format(name=name))
    exe(tmp_path / "submit.sh", STOPPING_SUBMIT)
    (tmp_path / "exp.py").write_text(EXPERIMENT)
    runner(["python3", "exp.py"], tmp_path)
    return tmp_path


def run_stopped(folder, command, stop_at, stop_signal, number):
    """Runs `command` (a shell line) with the stop at its job `stop_at` (None: no stop); returns its
    status and standard error."""
    env = environment(RECORD=str(folder / f"record{number}"), STOP_SIGNAL=stop_signal)
    if stop_at is not None:
        env["STOP_AT"] = str(stop_at)
    done = subprocess.run(["sh", "-c", command], cwd="/", env=env, capture_output=True, text=True, timeout=120)
    # The shell may tell the signal that ended its command.
    lines = done.stderr.splitlines(keepends=True)
    while lines and lines[-1].strip() in ("Terminated", "Hangup"):
        lines.pop()
    return done.returncode, "".join(lines)


def printed_command(stderr):
    lines = stderr.splitlines()
    assert lines[0].startswith("Submission stopped: "), stderr
    assert len(lines) == 2 and lines[1].startswith("  kelvane-run "), stderr
    return lines[1].strip()


def ledger(folder):
    path = folder / "ledger"
    return sorted(path.read_text().splitlines()) if path.exists() else []


def unfinished(folder, jobs):
    logs = [folder / "scen" / "logs" / "output" / solver / f"{task}_{seed}_{TASKS.index(task)}.o"
            for task, seed, solver in jobs]
    return [log.name for log in logs if not (log.exists() and log.read_text().endswith(END))]


def resume(folder, selection, stops, stop_signal):
    """Submits `selection`, stopped at each job of `stops` in turn, each time running the command that
    the last stop printed; then runs the last one unstopped. Returns the commands printed."""
    command = f"kelvane-run {folder / 'scen'} submit {' '.join(selection)}"
    printed = []
    for number, stop_at in enumerate([*stops, None]):
        status, stderr = run_stopped(folder, command, stop_at, stop_signal, number)
        if stop_at is None:
            assert (status, stderr) == (0, ""), (printed, stderr)
            return printed
        assert status != 0, stderr
        command = printed_command(stderr)
        printed.append(stderr)


# The first submission, stopped at its first job, prints a command of three parts: t0 seed 1 sb
# (1 job), t0 seed 2 (2 jobs), t1 to t3 (12 jobs). The jobs (from 1) of each later command at which
# it is stopped: within its first, second or third part, and again and again.
RESUMED = {
    "in the first part": ([1, 1], "TERM"),
    "in the second part": ([1, 2], "TERM"),
    "in the third part": ([1, 5], "INT"),
    "at the end of the second part": ([1, 3], "HUP"),
    "in every part, stop after stop": ([1, 1, 1, 2, 1, 6, 3], "TERM"),
    "by ctrl-c, over and over": ([1, 2, 2, 2, 2, 2, 2], "INT"),
}


@pytest.mark.parametrize("stops, stop_signal", RESUMED.values(), ids=RESUMED.keys())
def test_the_printed_command_resumed_after_every_stop_runs_every_job_once(folder, stops, stop_signal):
    printed = resume(folder, [], stops, stop_signal)
    assert ledger(folder) == sorted(f"{solver} {folder}/inst/{task} {seed}" for task, seed, solver in JOBS), printed
    assert unfinished(folder, JOBS) == [], printed
    assert not (folder / "scen" / "unsubmitted_jobs.json").exists()


def test_a_stop_in_the_first_part_names_the_later_parts(folder):
    scen = folder / "scen"
    status, stderr = run_stopped(folder, f"kelvane-run {scen} submit", 1, "TERM", 0)
    assert stderr == ("Submission stopped: 15 of 16 jobs were never handed to the submit script and gave back "
                      f"their logs. To submit them:\n  kelvane-run {scen} submit --tasks=t0.cnf --seeds=1 --solvers=sb"
                      f" && kelvane-run {scen} submit --tasks=t0.cnf --seeds=2 && kelvane-run {scen} submit "
                      "--tasks=t1.cnf,t2.cnf,t3.cnf\n")
    # Stopped at the only job of its first part: none of that part was given back, the rest is left.
    status, stderr = run_stopped(folder, printed_command(stderr), 1, "TERM", 1)
    assert stderr == ("Submission stopped: all 1 jobs were handed to the submit script, none was given back; 14 "
                      "jobs that an earlier stopped submission gave back are still to be submitted. To submit them:"
                      f"\n  kelvane-run {scen} submit --tasks=t0.cnf --seeds=2 && kelvane-run {scen} submit "
                      "--tasks=t1.cnf,t2.cnf,t3.cnf\n")
    # Stopped at the first job of the second part: its other job and the third part are left.
    status, stderr = run_stopped(folder, printed_command(stderr), 1, "TERM", 2)
    assert stderr == ("Submission stopped: 1 of 2 jobs were never handed to the submit script and gave back their "
                      "logs, and 12 jobs that an earlier stopped submission gave back are still to be submitted. To "
                      f"submit them:\n  kelvane-run {scen} submit --tasks=t0.cnf --seeds=2 --solvers=sb && "
                      f"kelvane-run {scen} submit --tasks=t1.cnf,t2.cnf,t3.cnf\n")
    recorded = json.loads((scen / "unsubmitted_jobs.json").read_text())
    assert recorded[0] == [0, 2, "sb"] and len(recorded) == 13


def test_a_stopped_selection_leaves_the_rest_of_the_experiment_alone(folder):
    # Only seed 1 was asked for: the commands printed after each stop never submit seed 2.
    resume(folder, ["--seeds=1"], [3, 1, 2], "TERM")
    seed_one = [job for job in JOBS if job[1] == "1"]
    assert ledger(folder) == sorted(f"{solver} {folder}/inst/{task} {seed}" for task, seed, solver in seed_one)
    assert unfinished(folder, seed_one) == []
    assert not list((folder / "scen" / "logs").rglob("*_2_*"))


def test_clean_forgets_the_jobs_left_by_a_stop(folder):
    scen = folder / "scen"
    status, stderr = run_stopped(folder, f"kelvane-run {scen} submit", 1, "TERM", 0)
    assert status == 128 + signal.SIGTERM, stderr
    assert (scen / "unsubmitted_jobs.json").exists()
    done = subprocess.run(["kelvane-run", str(scen), "clean"], env=environment(), capture_output=True, text=True,
                          timeout=60)
    assert (done.returncode, done.stderr) == (0, "")
    assert not (scen / "unsubmitted_jobs.json").exists()
    # A later stopped selection tells only its own jobs.
    status, stderr = run_stopped(folder, f"kelvane-run {scen} submit --tasks=t3.cnf", 2, "TERM", 1)
    assert stderr == ("Submission stopped: 2 of 4 jobs were never handed to the submit script and gave back their "
                      f"logs. To submit them:\n  kelvane-run {scen} submit --tasks=t3.cnf --seeds=2\n")


def test_a_command_stopped_while_it_loaded_is_told_again(folder):
    # A stop while a later part loads prints nothing: the printed command, run again, stops at the
    # logs of its first part and tells the command for the rest.
    scen = folder / "scen"
    _, stderr = run_stopped(folder, f"kelvane-run {scen} submit", 1, "TERM", 0)
    first_part = printed_command(stderr).split(" && ")[0]
    assert run_stopped(folder, first_part, None, "TERM", 1) == (0, "")
    status, stderr = run_stopped(folder, printed_command(stderr), None, "TERM", 2)
    exists = f"kelvane-run: error: Output already exists. Specify overwrite option or remove {scen}/logs/output/sb/"
    assert status == 1 and stderr.startswith(exists + "t0.cnf_1_0.o; 14 jobs that a stopped submission gave back are "
                                             "still to be submitted: kelvane-run "), stderr
    assert run_stopped(folder, stderr.split("still to be submitted: ", 1)[1], None, "TERM", 3) == (0, "")
    assert ledger(folder) == sorted(f"{solver} {folder}/inst/{task} {seed}" for task, seed, solver in JOBS)
    assert unfinished(folder, JOBS) == []


@pytest.mark.parametrize("record", ["not json", '{"jobs": 1}', '[[-1, 1, "sa"], [0, 9, "sa"], [0, 1, "nope"], "x", [9, 1]]',
                                    '[[99999999999999999999999, 1, "sa"], [true, 1.0, "sa"]]'])
def test_a_damaged_record_of_the_jobs_left_is_ignored(folder, record):
    scen = folder / "scen"
    (scen / "unsubmitted_jobs.json").write_text(record)
    _, stderr = run_stopped(folder, f"kelvane-run {scen} submit --tasks=t3.cnf", 2, "TERM", 0)
    assert stderr == ("Submission stopped: 2 of 4 jobs were never handed to the submit script and gave back their "
                      f"logs. To submit them:\n  kelvane-run {scen} submit --tasks=t3.cnf --seeds=2\n")
    assert json.loads((scen / "unsubmitted_jobs.json").read_text()) == [[3, 2, "sa"], [3, 2, "sb"]]
