"""`kelvane-run DIR submit` stopped by a signal while a job runs: the jobs never handed to the submit
script give their claims back, so that the next submission takes them without --overwrite, and the
submission ends as the signal ends a program, without a traceback. Each run is time-bounded and
leaves no process behind."""
import os
import pathlib
import random
import re
import resource
import shutil
import signal
import subprocess
import sys
import time

import pytest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from process_scan import live_processes  # noqa: E402

SLOW_SOLVER = """\
#!/bin/sh
touch "$(dirname "$0")/slow-started"
exec sleep 30
"""

EXPERIMENT = """\
import sys
from kelvane.blackbox import ExecutionConstraints, RunSolver
from kelvane.running import RunningScenario

if __name__ == "__main__":
    constraints = ExecutionConstraints(RunSolver(), s_wall_time=20)
    RunningScenario("inst/*.cnf", "submit.sh", constraints, {"slow": "slow.sh", "fast": "solver.sh"},
                    seeds=[1], unbuffer=False).generate_scenario(sys.argv[1], log=False)
"""

# The jobs in submission order: the first one is slow.
JOBS = [("a.cnf_1_0", "slow"), ("a.cnf_1_0", "fast"), ("b.cnf_1_1", "slow"), ("b.cnf_1_1", "fast")]


def wait_for(predicate, seconds):
    deadline = time.monotonic() + seconds
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


def left_in(folder):
    return live_processes(lambda arguments: any(str(folder).encode() in argument for argument in arguments))


@pytest.fixture
def experiment(workdir, exe, runner):
    exe(workdir / "slow.sh", SLOW_SOLVER)
    (workdir / "stop.py").write_text(EXPERIMENT)
    runner(["python3", "stop.py", "scen"], workdir)
    yield workdir / "scen"
    # Whatever the test did, nothing of the experiment runs on.
    if not wait_for(lambda: not left_in(workdir), 20):
        for pid, _ in left_in(workdir):
            os.kill(pid, signal.SIGKILL)
        pytest.fail(f"processes left running: {left_in(workdir)}")


def environment():
    return dict(os.environ, PATH=os.path.dirname(sys.executable) + os.pathsep + os.environ.get("PATH", ""))


def start_submission(workdir, scen, ignored=(), prefix=()):
    """The submission, its streams in files: the local submit script that runs a job holds them
    until the job ends, so pipes would not tell when the submission itself ended."""
    def prepare():
        signal.signal(signal.SIGINT, signal.SIG_DFL)
        for signum in ignored:
            signal.signal(signum, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))  # SIGQUIT would dump core
    with open(workdir / "submission.out", "w") as out, open(workdir / "submission.err", "w") as err:
        return subprocess.Popen([*prefix, "kelvane-run", str(scen), "submit"], cwd=workdir, env=environment(),
                                stdout=out, stderr=err, start_new_session=True, preexec_fn=prepare)


def outcome(workdir, submission, timeout):
    """The submission's standard output and error once it has ended."""
    submission.wait(timeout=timeout)
    return (workdir / "submission.out").read_text(), (workdir / "submission.err").read_text()


def logs_left(scen):
    return sorted((path.parent.name, path.name) for path in (scen / "logs").rglob("*.[oe]"))


def claims_of(jobs):
    return sorted((solver, f"{name}.{kind}") for name, solver in jobs for kind in "oe")


def notice_of_the_first_job_handed_over(scen):
    return ("Submission stopped: 3 of 4 jobs were never handed to the submit script and gave back their logs. "
            f"To submit them:\n  kelvane-run {scen} submit --tasks=a.cnf --solvers=fast && "
            f"kelvane-run {scen} submit --tasks=b.cnf\n")


# signal, sent to the whole group (a terminal, `timeout`, a batch system) or to the submission alone
STOPS = {
    "term to the group": (signal.SIGTERM, True),
    "hang-up of the terminal": (signal.SIGHUP, True),
    "ctrl-backslash": (signal.SIGQUIT, True),
    "ctrl-c": (signal.SIGINT, True),
    "kill -TERM of the submission": (signal.SIGTERM, False),
    "kill -HUP of the submission": (signal.SIGHUP, False),
}


@pytest.mark.parametrize("signum, whole_group", STOPS.values(), ids=STOPS.keys())
def test_a_stopped_submission_gives_back_the_jobs_it_never_started(workdir, experiment, signum, whole_group):
    submission = start_submission(workdir, experiment)
    try:
        assert wait_for(lambda: (workdir / "slow-started").exists(), 60), (workdir / "submission.err").read_text()
        if whole_group:
            os.killpg(submission.pid, signum)
        else:
            submission.send_signal(signum)
        out, err = outcome(workdir, submission, 20)
    finally:
        if submission.poll() is None:
            submission.kill()
        if not whole_group:  # the first job still runs: it got no signal
            os.killpg(submission.pid, signal.SIGTERM)
    assert (submission.returncode, out, err) == (-signum, "", notice_of_the_first_job_handed_over(experiment))
    # Only the job that was handed over keeps its logs.
    assert logs_left(experiment) == claims_of(JOBS[:1])


def test_an_ignored_hang_up_stays_ignored(workdir, experiment):
    # As under nohup: the submission goes on.
    submission = start_submission(workdir, experiment, ignored=[signal.SIGHUP])
    try:
        assert wait_for(lambda: (workdir / "slow-started").exists(), 60)
        submission.send_signal(signal.SIGHUP)
        with pytest.raises(subprocess.TimeoutExpired):
            submission.wait(timeout=0.5)
        os.killpg(submission.pid, signal.SIGTERM)
        submission.wait(timeout=20)
    finally:
        if submission.poll() is None:
            submission.kill()
    assert submission.returncode == -signal.SIGTERM
    assert logs_left(experiment) == claims_of(JOBS[:1])


def test_a_submission_stopped_by_timeout_is_resubmitted_without_overwrite(workdir, experiment):
    submission = start_submission(workdir, experiment, prefix=["timeout", "4"])
    out, err = outcome(workdir, submission, 60)
    assert (submission.returncode, out, err) == (124, "", notice_of_the_first_job_handed_over(experiment))
    # The slow job got the signal too and was stopped as a job is: its log closes with the end marker.
    assert wait_for(lambda: not left_in(workdir), 20)
    slow_log = experiment / "logs" / "output" / "slow" / "a.cnf_1_0.o"
    assert slow_log.read_text().endswith("c KELVANE END \n")
    again = subprocess.run(["kelvane-run", str(experiment), "submit", "--solvers", "fast"], cwd=workdir,
                           env=environment(), capture_output=True, text=True, timeout=60)
    assert (again.returncode, again.stderr) == (0, "")
    for name, solver in JOBS:
        if solver == "fast":
            assert "s SATISFIABLE" in (experiment / "logs" / "output" / "fast" / f"{name}.o").read_text()
    assert logs_left(experiment) == claims_of([job for job in JOBS if job != JOBS[2]])


# The notice of a stopped submission: how many jobs it gave back and a command that submits exactly
# them. A submit script that records each job and, at the job numbered STOP_AT, signals the
# submission and waits for it to end, or for a while: the submission, which waits for the script
# that runs at its stop, then takes the job as handed over (its script returned 0), whichever of
# the two processes runs first.
RECORDING_SUBMIT = """\
#!/bin/sh
echo "$8 $9 $2" >> "$RECORD"
if [ "$(wc -l < "$RECORD")" -eq "${STOP_AT:-0}" ]; then
    kill -s "$STOP_SIGNAL" "$PPID"
    for i in $(seq 100); do
        [ -e "/proc/$PPID" ] && ! grep -qs '^State:[[:space:]]*Z' "/proc/$PPID/status" || break
        sleep 0.02
    done
fi
"""

# Four tasks: two of one name (so that a.cnf names neither), in a directory with a quote and a space,
# and one with a comma, which --tasks splits at.
RECORDED_EXPERIMENT = """\
import sys
from kelvane.blackbox import ExecutionConstraints, RunSolver
from kelvane.running import RunningScenario

if __name__ == "__main__":
    RunningScenario(sys.argv[2].split(":"), "record.sh", ExecutionConstraints(RunSolver()),
                    {"x": "solver.sh", "y": "solver.sh"}, seeds=[1, 2]).generate_scenario(sys.argv[1], log=False)
"""

RECORDED_TASKS = ["inst/a.cnf", "inst/b.cnf", "it's here/a.cnf", "it's here/c,d.cnf"]


def recorded_jobs(tasks=RECORDED_TASKS, seeds=(1, 2), solvers=("x", "y")):
    return [(task, str(seed), solver) for task in tasks for seed in seeds for solver in solvers]


# selection of the stopped submission, its jobs, the job (from 1) whose script stops it, the signal
GIVE_BACK = {
    "at the first job": ([], recorded_jobs(), 1, "TERM"),
    "after the first solver": ([], recorded_jobs(), 3, "TERM"),
    "after the first seed": ([], recorded_jobs(), 2, "HUP"),
    "after a whole task": ([], recorded_jobs(), 4, "TERM"),
    "before the ambiguous task": ([], recorded_jobs(), 8, "QUIT"),
    "within the ambiguous task": ([], recorded_jobs(), 9, "TERM"),
    "before the task with a comma": ([], recorded_jobs(), 12, "TERM"),
    "by ctrl-c": ([], recorded_jobs(), 5, "INT"),
    "of a selection": (["--seeds", "2", "--solvers", "y"], recorded_jobs(seeds=[2], solvers=["y"]), 1, "TERM"),
    "of tasks by name": (["--tasks", "b.cnf,inst/a.cnf"], recorded_jobs(RECORDED_TASKS[1::-1]), 2, "TERM"),
}


def generate_recorded(workdir, exe, runner, tasks):
    exe(workdir / "record.sh", RECORDING_SUBMIT)
    for task in tasks:
        (workdir / task).parent.mkdir(exist_ok=True)
        (workdir / task).write_text("p cnf 1 1\n1 0\n")
    (workdir / "record.py").write_text(RECORDED_EXPERIMENT)
    runner(["python3", "record.py", "rec", ":".join(tasks)], workdir)
    return workdir / "rec"


@pytest.fixture
def recorded(workdir, exe, runner):
    return generate_recorded(workdir, exe, runner, RECORDED_TASKS)


def read_record(workdir, name):
    path = workdir / name
    lines = path.read_text().splitlines() if path.exists() else []
    return [(os.path.relpath(task, workdir), seed, solver) for task, seed, solver in
            (line.rsplit(" ", 2) for line in lines)]


@pytest.mark.parametrize("selection, jobs, stop_at, stop", GIVE_BACK.values(), ids=GIVE_BACK.keys())
def test_a_stopped_submission_tells_what_it_gave_back_and_how_to_submit_it(workdir, recorded, selection, jobs,
                                                                           stop_at, stop):
    env = dict(environment(), RECORD=str(workdir / "first"), STOP_AT=str(stop_at), STOP_SIGNAL=stop)
    signum = getattr(signal, "SIG" + stop)
    first = subprocess.run(["kelvane-run", str(recorded), "submit", *selection], cwd=workdir, env=env,
                           capture_output=True, text=True, timeout=60,
                           preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_CORE, (0, 0)))
    assert first.returncode == -signum, first.stderr
    assert read_record(workdir, "first") == jobs[:stop_at]
    head, command = first.stderr.split("\n")[:2]
    assert head == (f"Submission stopped: {len(jobs) - stop_at} of {len(jobs)} jobs were never handed to the "
                    "submit script and gave back their logs. To submit them:")
    assert first.stderr == f"{head}\n{command}\n" and command.startswith(f"  kelvane-run {recorded} submit")

    # The command, run from anywhere, submits exactly the given-back jobs, in order, without --overwrite.
    again = subprocess.run(["sh", "-c", command], cwd="/", env=dict(environment(), RECORD=str(workdir / "again")),
                           capture_output=True, text=True, timeout=60)
    assert (again.returncode, again.stderr) == (0, "")
    assert read_record(workdir, "again") == jobs[stop_at:]


def test_a_submission_stopped_at_its_last_job_gives_back_nothing(workdir, recorded):
    env = dict(environment(), RECORD=str(workdir / "first"), STOP_AT="16", STOP_SIGNAL="TERM")
    first = subprocess.run(["kelvane-run", str(recorded), "submit"], cwd=workdir, env=env, capture_output=True,
                           text=True, timeout=60)
    assert (first.returncode, first.stderr) == (-signal.SIGTERM, "Submission stopped: all 16 jobs were handed to "
                                                "the submit script, none was given back.\n")
    assert read_record(workdir, "first") == recorded_jobs()


def test_a_task_that_no_selection_names_is_told(workdir, exe, runner):
    # "a.cnf", after the comma, ends the other task too.
    scen = generate_recorded(workdir, exe, runner, ["inst/a.cnf", "odd/e,a.cnf"])
    env = dict(environment(), RECORD=str(workdir / "first"), STOP_AT="1", STOP_SIGNAL="TERM")
    first = subprocess.run(["kelvane-run", str(scen), "submit"], cwd=workdir, env=env, capture_output=True,
                           text=True, timeout=60)
    assert (first.returncode, first.stderr) == (
        -signal.SIGTERM, "Submission stopped: 7 of 8 jobs were never handed to the submit script and gave back "
        f"their logs. No --tasks selection names them: the task {workdir}/odd/e,a.cnf holds a comma.\n")


# Ctrl-C at any moment of a submission, from the start of its interpreter on: it ends as the signal
# ends a program (status -SIGINT), with the notice once it claimed logs and without a word before,
# never with a traceback. Only the interpreter's own first moments, before kelvane's own code runs,
# are the interpreter's (a KeyboardInterrupt of site, of the script's first imports or of the
# import machinery on its way into kelvane).
def before_kelvane(stderr, script):
    if re.search(r"^Fatal Python error: init_\w+: ", stderr, re.M):
        return True
    lines = script.read_text().splitlines()
    first_kelvane = next(number for number, line in enumerate(lines, 1)
                         if line.lstrip().startswith(("from kelvane", "import kelvane")))
    frames = re.findall(r'File "([^"]*)", line (\d+)', stderr)
    script_lines = [int(line) for path, line in frames if path == str(script)]
    if not script_lines or max(script_lines) < first_kelvane:
        return all("kelvane" not in path for path, _ in frames if path != str(script))
    # At the import of kelvane: only while the import machinery finds it, before its own code runs.
    inner = frames[[path for path, _ in frames].index(str(script)) + 1:]
    return max(script_lines) == first_kelvane and all(path.startswith("<frozen importlib") for path, _ in inner)


# The logs of recorded_jobs(), in the same order.
RECORDED_LOGS = [(f"{os.path.basename(task)}_{seed}_{index}", solver) for index, task in enumerate(RECORDED_TASKS)
                 for seed in (1, 2) for solver in ("x", "y")]


def recorded_lines(workdir):
    path = workdir / "first"
    return path.read_text().splitlines() if path.exists() else []


@pytest.mark.parametrize("through_the_directory_script", [False, True], ids=["kelvane-run", "python_entrypoint.py"])
def test_ctrl_c_at_any_moment_of_a_submission_ends_it_without_a_traceback(workdir, recorded,
                                                                           through_the_directory_script):
    """Only the interpreter's own first moments keep its KeyboardInterrupt traceback: its `site`,
    the `import re` of the console script that pip writes and the import machinery's first step
    into kelvane (the directory's script holds Ctrl-C back from its first line). Measured at load
    40 on 16 cores, Ctrl-C to the group spread over the first 100 ms: 21 of 60 `kelvane-run DIR
    submit` runs, all within 80 ms of the start, and 10 of 60 runs of the directory's script, all
    within 45 ms; none later."""
    env = dict(environment(), RECORD=str(workdir / "first"))
    command = [str(recorded / "python_entrypoint.py")] if through_the_directory_script else ["kelvane-run"]
    script = recorded / "python_entrypoint.py" if through_the_directory_script else \
        pathlib.Path(shutil.which("kelvane-run", path=env["PATH"]))
    command += [str(recorded), "submit"]

    def submit(delay):
        (workdir / "first").unlink(missing_ok=True)
        shutil.rmtree(recorded / "logs", ignore_errors=True)
        started = time.monotonic()
        submission = subprocess.Popen(command, cwd=workdir, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      text=True, start_new_session=True,
                                      preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        if delay is not None:
            time.sleep(delay)
            try:
                os.killpg(submission.pid, signal.SIGINT)
            except ProcessLookupError:
                pass
        out, err = submission.communicate(timeout=60)
        return submission.returncode, out, err, time.monotonic() - started

    status, _, err, whole = submit(None)
    assert (status, err, len(recorded_lines(workdir))) == (0, "", 16)
    early = [0, 0.002, 0.005, 0.01, 0.02, 0.03, 0.05, 0.07, 0.1, 0.15]
    moments = early + sorted(random.uniform(0, whole * 1.2) for _ in range(16))
    for delay in moments:
        status, out, err, _ = submit(delay)
        kept = logs_left(recorded)
        lines = recorded_lines(workdir)
        context = f"Ctrl-C {delay * 1000:.0f} ms in: status {status}, {len(lines)} jobs handed, logs {kept}\n{err}"
        if status == 0:  # it had ended
            assert (err, len(lines)) == ("", 16), context
            continue
        assert out == "", context
        if "Traceback" in err or "Fatal" in err:
            # The interpreter's: it ends the process, or it loses the Ctrl-C in a callback.
            assert before_kelvane(err, script), context
            continue
        assert status == -signal.SIGINT, context
        if err == "":
            # Stopped before it claimed a log, or after its last job was handed over.
            assert (len(lines), kept) in [(0, []), (16, claims_of(RECORDED_LOGS))], context
            continue
        # Every job that keeps its logs was handed to the script; the job whose script the
        # Ctrl-C ended may have been recorded and still given back.
        head = err.splitlines()[0]
        assert head.startswith("Submission stopped: "), context
        assert read_record(workdir, "first") == recorded_jobs()[:len(lines)], context
        handed = len(kept) // 2
        assert len(lines) - 1 <= handed <= len(lines), context
        assert kept == claims_of(RECORDED_LOGS[:handed]), context
        if handed == 16:
            assert err == "Submission stopped: all 16 jobs were handed to the submit script, none was given back.\n"
        else:
            assert head.startswith(f"Submission stopped: {16 - handed} of 16 jobs were never handed"), context
