"""`kelvane-run DIR submit` stopped by a signal while a job runs: the jobs never handed to the submit
script give their claims back, so that the next submission takes them without --overwrite, and the
submission ends as the signal ends a program, without a traceback. Each run is time-bounded and
leaves no process behind."""
import os
import resource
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
    def prepare():
        signal.signal(signal.SIGINT, signal.SIG_DFL)
        for signum in ignored:
            signal.signal(signum, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))  # SIGQUIT would dump core
    return subprocess.Popen([*prefix, "kelvane-run", str(scen), "submit"], cwd=workdir, env=environment(),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True,
                            preexec_fn=prepare)


def logs_left(scen):
    return sorted((path.parent.name, path.name) for path in (scen / "logs").rglob("*.[oe]"))


def claims_of(jobs):
    return sorted((solver, f"{name}.{kind}") for name, solver in jobs for kind in "oe")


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
        assert wait_for(lambda: (workdir / "slow-started").exists(), 60), submission.stderr.read()
        if whole_group:
            os.killpg(submission.pid, signum)
        else:
            submission.send_signal(signum)
        out, err = submission.communicate(timeout=20)
    finally:
        if submission.poll() is None:
            submission.kill()
        if not whole_group:  # the first job still runs: it got no signal
            os.killpg(submission.pid, signal.SIGTERM)
    assert (submission.returncode, out, err) == (-signum, "", "")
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
        submission.communicate(timeout=20)
    finally:
        if submission.poll() is None:
            submission.kill()
    assert submission.returncode == -signal.SIGTERM
    assert logs_left(experiment) == claims_of(JOBS[:1])


def test_a_submission_stopped_by_timeout_is_resubmitted_without_overwrite(workdir, experiment):
    submission = start_submission(workdir, experiment, prefix=["timeout", "4"])
    out, err = submission.communicate(timeout=60)
    assert (submission.returncode, out, err) == (124, "", "")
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
