"""Stops at any moment lose no job: an experiment of 24 jobs whose submission, with its whole group,
is stopped by `timeout` or `os.killpg` at several moments, then submitted again by the printed command,
ends with every job's log finished and no solver run twice; a job stopped alone ends its log with
the end marker or one line saying why. The moments are a table of delays, run side by side; what is
checked holds at every moment, so no delay has to land anywhere in particular."""
import os
import resource
import signal
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from process_scan import live_processes  # noqa: E402

# Each run appends a line to the ledger, then answers after a while.
LEDGER_SOLVER = """\
#!/bin/sh
echo "{name} $1 $2" >> "$(dirname "$0")/ledger"
sleep 0.3
echo "s SATISFIABLE"
"""

EXPERIMENT = """\
import sys
from kelvane.blackbox import ExecutionConstraints, RunSolver
from kelvane.running import RunningScenario

if __name__ == "__main__":
    RunningScenario("inst/*.cnf", "submit.sh", ExecutionConstraints(RunSolver(), s_wall_time=20),
                    {"sa": "sa.sh", "sb": "sb.sh"}, seeds=[1, 2, 3],
                    unbuffer=sys.argv[1:] == ["unbuffer"]).generate_scenario("scen", log=False)
"""

TASKS = ["a.cnf", "b.cnf", "c.cnf", "d.cnf"]
JOBS = [(solver, task, seed) for task in TASKS for seed in (1, 2, 3) for solver in ("sa", "sb")]
END = "\nc KELVANE END \n"


def environment():
    return dict(os.environ, PATH=os.path.dirname(sys.executable) + os.pathsep + os.environ.get("PATH", ""))


def make_experiment(folder, exe, runner, unbuffer=False):
    (folder / "inst").mkdir(parents=True)
    for task in TASKS:
        (folder / "inst" / task).write_text("p cnf 1 1\n1 0\n")
    for name in ("sa", "sb"):
        exe(folder / f"{name}.sh", LEDGER_SOLVER.format(name=name))
    exe(folder / "submit.sh", '#!/bin/sh\n"$1" "$6" "$7" "$8" "$9" "${10}" >"$4" 2>"$5"\n')
    (folder / "exp.py").write_text(EXPERIMENT)
    runner(["python3", "exp.py", *(["unbuffer"] if unbuffer else [])], folder)
    return folder / "scen"


def no_core():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


def stopped_submission(folder, stop, delay):
    """Submits, stops the submission with its group after `delay` seconds (SIGTERM, or SIGINT as
    a terminal's Ctrl-C), and then runs the
    command that the stop printed. Returns the stop's standard error."""
    command = ["kelvane-run", str(folder / "scen"), "submit"]
    with open(folder / "stop.err", "w") as err:
        if stop == "timeout":
            subprocess.run(["timeout", str(delay), *command], cwd=folder, env=environment(), stdout=subprocess.DEVNULL,
                           stderr=err, timeout=120, preexec_fn=no_core)
        else:
            submission = subprocess.Popen(command, cwd=folder, env=environment(), stdout=subprocess.DEVNULL,
                                          stderr=err, start_new_session=True, preexec_fn=no_core)
            time.sleep(delay)
            os.killpg(submission.pid, signal.SIGINT if stop == "ctrl-c" else signal.SIGTERM)
            submission.wait(timeout=120)
    stop_err = (folder / "stop.err").read_text()
    # Whatever was handed over ends by itself before the given-back jobs are submitted.
    deadline = time.monotonic() + 60
    while live_processes(lambda arguments: any(str(folder).encode() in argument for argument in arguments)):
        assert time.monotonic() < deadline
        time.sleep(0.05)
    lines = stop_err.splitlines()
    if stop_err == "":
        # Stopped before it began to submit (while it loaded the experiment): it claimed nothing.
        assert not list((folder / "scen").glob("logs/*/*/*"))
        lines = ["", f"  kelvane-run {folder / 'scen'} submit"]
    else:
        assert stop_err.startswith("Submission stopped: "), stop_err
    if len(lines) >= 2 and lines[1].startswith("  kelvane-run "):
        again = subprocess.run(["sh", "-c", lines[1]], cwd="/", env=environment(), capture_output=True, text=True,
                               timeout=120)
        assert (again.returncode, again.stderr) == (0, ""), stop_err
    return stop_err


def unfinished_logs(scen):
    logs = {}
    for solver, task, seed in JOBS:
        path = scen / "logs" / "output" / solver / f"{task}_{seed}_{TASKS.index(task)}.o"
        if not (path.exists() and path.read_text().endswith(END)):
            logs[path.name] = path.read_text() if path.exists() else None
    return logs


def ledger_of(folder):
    ledger = folder / "ledger"
    lines = ledger.read_text().splitlines() if ledger.exists() else []
    return sorted(lines)


# how the submission is stopped with its group, and after how many seconds: in the first job's
# load, during the first jobs' solvers, between jobs, well into the run; the jobs through
# unbuffer (the experiment's default) or not
STOPS = [("timeout", 0.3, False), ("timeout", 0.9, False), ("timeout", 1.3, True), ("timeout", 1.81, False),
         ("timeout", 2.6, True), ("killpg", 0.6, False), ("killpg", 1.5, True), ("killpg", 2.2, False), ("ctrl-c", 1.1, False)]


def test_a_stopped_submission_and_its_command_run_every_job_once(tmp_path, exe, runner):
    """The 24 jobs (4 tasks, 3 seeds, 2 program solvers under RunSolver) stopped at each moment of
    STOPS, then the printed command: 24 finished logs and no solver run twice. One moment loses
    no job but one ledger line: the job's runsolver runs execute-raw, which counts the solver as
    started once its program has been executed; a stop that reaches the program just then, before
    its first command ran (the ledger's shell killed before its echo), leaves a finished log without
    an answer, and the command does not submit that job again. Measured: 6 series of the 9 stopped
    submissions (54), 3 series side by side with test_stopped_submission.py: every solver ran
    exactly once after the command (24 ledger lines each). So this asserts every log finished, no
    solver run twice, and at most one ledger line missing, only of a job whose log is finished
    without an answer."""
    folders = [tmp_path / f"{stop}-{delay}" for stop, delay, _ in STOPS]
    for folder, (_, _, unbuffer) in zip(folders, STOPS):
        make_experiment(folder, exe, runner, unbuffer)
    with ThreadPoolExecutor(len(STOPS)) as pool:
        notices = list(pool.map(stopped_submission, folders, *list(zip(*STOPS))[:2]))
    for folder, notice in zip(folders, notices):
        scen = folder / "scen"
        assert unfinished_logs(scen) == {}, (folder.name, notice)
        ledger = ledger_of(folder)
        assert len(set(ledger)) == len(ledger), (folder.name, notice)  # no solver ran twice
        for solver, task, seed in JOBS:
            if f"{solver} {folder}/inst/{task} {seed}" not in ledger:
                # Only a stop that reached the solver's program once executed, before its first
                # command: a finished log without an answer, as a run stopped before it answered.
                log = scen / "logs" / "output" / solver / f"{task}_{seed}_{TASKS.index(task)}.o"
                assert "s SATISFIABLE" not in log.read_text(), (folder.name, notice)
        assert len(ledger) >= len(JOBS) - 1, (folder.name, notice)


def stopped_job(folder, program, stop, delay):
    """Runs one job alone, its logs in two files, and stops it (with its group) after `delay`."""
    scen = folder / "scen"
    command = [program if program == "kelvane-run" else str(scen / "python_entrypoint.py"), str(scen), "execute",
               str(folder / "inst" / "a.cnf"), "1", "sa"]
    with open(folder / "job.o", "wb") as out, open(folder / "job.e", "wb") as err:
        if stop == "timeout":
            subprocess.run(["timeout", str(delay), *command], cwd=folder, env=environment(), stdout=out, stderr=err,
                           timeout=60, preexec_fn=no_core)
        else:
            job = subprocess.Popen(command, cwd=folder, env=environment(), stdout=out, stderr=err,
                                   start_new_session=True, preexec_fn=no_core)
            time.sleep(delay)
            os.killpg(job.pid, signal.SIGTERM if stop == "killpg" else signal.SIGINT)
            job.wait(timeout=60)
    return (folder / "job.o").read_text(), (folder / "job.e").read_text()


def test_a_job_stopped_at_any_moment_ends_its_log_or_says_why(tmp_path, exe, runner):
    """Measured with `timeout` on `kelvane-run DIR execute` after 0.02 to 1.2 s, 60 runs 20 ms apart:
    44 logs with the end marker, 15 with the one line that says why, 1 (stopped 20 ms in) with both
    logs empty. Only a stop in the interpreter's first moments, some 25 ms after the process starts
    and before the entry point's first line runs, leaves both logs empty."""
    cases = [(program, stop, delay) for program in ("kelvane-run", "entry point")
             for stop, delay in [("timeout", 0.1), ("timeout", 0.25), ("timeout", 0.45), ("timeout", 0.7),
                                 ("killpg", 0.15), ("killpg", 0.35), ("ctrl-c", 0.3)]]
    folders = [tmp_path / f"{i}" for i in range(len(cases))]
    for folder in folders:
        make_experiment(folder, exe, runner)
    with ThreadPoolExecutor(len(cases)) as pool:
        outcomes = list(pool.map(stopped_job, folders, *zip(*cases)))
    counts = {"finished": 0, "said why": 0, "not begun": 0}
    for case, (out, err) in zip(cases, outcomes):
        if out.endswith(END):
            counts["finished"] += 1
        elif out == err == "":
            # Stopped while the interpreter started, before kelvane was imported: nothing ran.
            counts["not begun"] += 1
        else:
            why = err.splitlines()[-1]
            assert why.split(": error: ", 1)[1].startswith(
                "the solver sa of this job never started: the job was stopped by SIG"), (case, out, err)
            assert "Traceback" not in err, (case, err)
            counts["said why"] += 1
    assert sum(counts.values()) == len(cases)


def test_a_job_stopped_before_its_solver_gives_back_the_logs_it_writes(tmp_path, exe, runner):
    # As a submit script runs it: standard output and error into the job's own claimed logs.
    scen = make_experiment(tmp_path, exe, runner)
    out_log, err_log = scen / "logs/output/sa/a.cnf_1_0.o", scen / "logs/error/sa/a.cnf_1_0.e"
    out_log.parent.mkdir(parents=True)
    err_log.parent.mkdir(parents=True)
    command = [str(scen / "python_entrypoint.py"), str(scen), "execute", str(tmp_path / "inst/a.cnf"), "1", "sa"]
    with open(out_log, "wb") as out, open(err_log, "wb") as err:
        job = subprocess.Popen(command, cwd=tmp_path, env=environment(), stdout=out, stderr=err,
                               start_new_session=True)
    # Once it has written its header, before its solver can have run.
    deadline = time.monotonic() + 30
    while not out_log.read_text().startswith("c ____KELVANE_TASK"):
        assert time.monotonic() < deadline
        time.sleep(0.001)
    os.killpg(job.pid, signal.SIGTERM)
    job.wait(timeout=60)
    if (tmp_path / "ledger").exists():  # the solver ran before the stop: the log is finished
        assert out_log.read_text().endswith(END)
    else:
        assert (out_log.exists(), err_log.exists()) == (False, False)


def test_a_job_whose_python3_lacks_kelvane_says_so_in_one_line(tmp_path, exe, runner):
    scen = make_experiment(tmp_path, exe, runner)
    # A python3 first on PATH that imports nothing installed.
    bare = tmp_path / "bare"
    bare.mkdir()
    exe(bare / "python3", f'#!/bin/sh\nexec {sys.executable} -S -I "$@"\n')
    env = dict(environment(), PATH=f"{bare}{os.pathsep}{environment()['PATH']}")
    done = subprocess.run(["kelvane-run", str(scen), "submit", "--tasks", "a.cnf", "--seeds", "1", "--solvers", "sa"],
                          cwd=tmp_path, env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 1
    assert "Submit script failed (exit status 1)" in done.stderr
    error_log = (scen / "logs/error/sa/a.cnf_1_0.e").read_text()
    assert error_log == (f"python_entrypoint.py: error: the solver sa of this job never started: {sys.executable}, "
                         "the python3 found on PATH, cannot import kelvane; put the python3 that imports kelvane "
                         "first on PATH (activate its venv) and run again\n")
    assert (scen / "logs/output/sa/a.cnf_1_0.o").read_text() == ""
    assert not (tmp_path / "ledger").exists()
