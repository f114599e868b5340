"""One job ("execute") in a fresh process: relayed bytes, a failing log stream, interrupts, watcher files."""
import os
import shutil
import signal
import subprocess
import sys
from pathlib import Path

import pytest

SCRIPT = """\
import sys
from kelvane.running import RunningScenario
from kelvane.blackbox import ExecutionConstraints, RunSolver

if __name__ == "__main__":
    watcher = sys.argv[3] if len(sys.argv) > 3 else None
    constraints = ExecutionConstraints(RunSolver(watcher_path=watcher), s_wall_time=30)
    RunningScenario("inst/*.cnf", "submit.sh", constraints, {"s": sys.argv[2]}, timestamp="kelvane",
                    unbuffer=False).generate_scenario("scen", log=False)
"""


@pytest.fixture
def job(workdir, exe, runner):
    def make(solver_text, watcher=None):
        exe(workdir / "job_solver.sh", solver_text)
        (workdir / "job.py").write_text(SCRIPT)
        runner(["python3", "job.py", "scen", "job_solver.sh"] + ([watcher] if watcher else []), workdir)
        return [str(workdir / "scen" / "python_entrypoint.py"), str(workdir / "scen"), "execute", "inst/a.cnf", "1",
                "s"]
    return make


def solver_section(output):
    body = output.split(b" \n", 2)[2]  # after the start line and the solver line
    assert body.endswith(b"\nc KELVANE END \n")
    return body[: -len(b"\nc KELVANE END \n")]


@pytest.mark.parametrize("printed, relayed", [
    (rb"printf 'a\377b\nlast'", [b"a\xffb\n", b"last"]),
    (rb"printf ''", []),
    (rb"printf 'x\r\ny\n'", [b"x\r\n", b"y\n"]),
])
def test_relayed_bytes(job, workdir, runner, printed, relayed):
    command = job("#!/bin/sh\n" + printed.decode("latin-1") + "\n")
    done = subprocess.run(command, cwd=workdir, capture_output=True, timeout=60)
    assert done.returncode == 0, done.stderr
    lines = solver_section(done.stdout).splitlines(keepends=True)
    assert len(lines) == len(relayed)
    for line, text in zip(lines, relayed):
        prefix, _, rest = line.partition(b" ")
        assert prefix.startswith(b"OUT/") and prefix[4:].isdigit() and rest == text


def test_failed_write_waits_for_the_child_then_raises(job, workdir):
    marker = workdir / "finished"
    command = job(f"#!/bin/sh\nfor i in $(seq 2000); do echo line $i; done\nsleep 0.5\ntouch {marker}\n")
    process = subprocess.Popen(command, cwd=workdir, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    while not process.stdout.readline().startswith(b"c KELVANE SOLVER OBJ"):
        pass
    process.stdout.close()
    _, err = process.communicate(timeout=60)
    # A reader that went away ends the job quietly, as SIGPIPE ends a program.
    assert (process.returncode, err) == (141, b"")
    assert marker.exists()  # the job drained the pipe and waited for the child before it ended


def test_an_interrupt_is_waited_out(job, workdir):
    # The solver runs on until the test lets it go, which it does only once the interrupt
    # has been sent: the job is interrupted while its child certainly runs.
    go = workdir / "go"
    command = job(f"#!/bin/sh\necho started\nwhile [ ! -e {go} ]; do sleep 0.02; done\necho done\n")
    process = subprocess.Popen(command, cwd=workdir, stdout=subprocess.PIPE, stderr=subprocess.PIPE, bufsize=0)
    head = []
    while not head or not head[-1].endswith(b" started\n"):
        line = process.stdout.readline()  # unbuffered: what follows stays for communicate()
        assert line, process.communicate(timeout=60)[1]
        head.append(line)
    process.send_signal(signal.SIGINT)  # to the job alone, not to its child
    go.touch()
    out, err = process.communicate(timeout=60)
    assert process.returncode == 0, err
    out = b"".join(head) + out
    assert [line.partition(b" ")[2] for line in solver_section(out).splitlines()] == [b"started", b"done"]


def test_each_job_gets_a_private_watcher(job, workdir, runner):
    # A watcher path named in the pickled RunSolver is never used by a job: here it could not
    # even be created, and concurrent jobs would share it.
    shared = workdir / "no-such-dir" / "watcher.txt"
    command = job("#!/bin/sh\necho hi\n", watcher=str(shared))
    jobs = [subprocess.Popen(command, cwd=workdir, stdout=subprocess.PIPE) for _ in range(3)]
    for process in jobs:
        out, _ = process.communicate(timeout=60)
        assert process.returncode == 0
        assert [line.partition(b" ")[2] for line in solver_section(out).splitlines()] == [b"hi"]
    assert not shared.parent.exists()


def test_annotations_of_the_job_methods():
    import inspect
    from kelvane.running.runner import RunningScenario, _RunEntrypoint
    expected = [
        (RunningScenario._output_files, {"task_id": int, "seed": int, "solver": str}),
        (_RunEntrypoint._print, {"message": str}),
        (_RunEntrypoint._print_header, {"name": str, "slots": int, "seed": int}),
        (_RunEntrypoint.run, {"seed": int, "solver": str}),
    ]
    for method, annotations in expected:
        assert method.__annotations__ == annotations
        parameters = inspect.signature(method).parameters
        assert {name: p.annotation for name, p in parameters.items() if name in annotations} == annotations
        assert all(p.annotation is inspect.Parameter.empty for name, p in parameters.items() if name not in annotations)


# An experiment with a program solver "prog" that the test breaks after generation, and one,
# "ran", that runs and fails; under runsolver or under an enforcer that wraps nothing.
BREAKABLE = """\
import sys
from kelvane.blackbox import ExecutionConstraints, RunSolver
from kelvane.running import RunningScenario
from plain_enforcer import PlainEnforcer

if __name__ == "__main__":
    enforcer = RunSolver() if sys.argv[1] == "runsolver" else PlainEnforcer()
    RunningScenario(["inst/a.cnf"], "submit.sh", ExecutionConstraints(enforcer, s_wall_time=30),
                    {"prog": "breakable.sh", "ran": "fails.sh"}, unbuffer=sys.argv[2] == "unbuffer",
                    ).generate_scenario("scen", log=False)
"""

BREAKS = {
    "not executable": lambda path: path.chmod(0o644),
    "deleted": lambda path: path.unlink(),
    "no interpreter": lambda path: path.write_text("#!/nonexistent/python3\nprint('s SATISFIABLE')\n"),
}


@pytest.mark.parametrize("enforcer", ["runsolver", "plain"])
@pytest.mark.parametrize("unbuffer", ["unbuffer", "no unbuffer"])
@pytest.mark.parametrize("broken", BREAKS)
def test_a_solver_program_that_cannot_be_executed_never_started(workdir, exe, runner, enforcer, unbuffer, broken):
    if unbuffer == "unbuffer" and shutil.which("unbuffer") is None:
        pytest.skip("no unbuffer (Debian package expect)")
    exe(workdir / "breakable.sh", "#!/bin/sh\necho s SATISFIABLE\n")
    exe(workdir / "fails.sh", "#!/bin/sh\necho s UNKNOWN\nexit 3\n")
    (workdir / "breakable.py").write_text(BREAKABLE)
    shutil.copy(Path(__file__).resolve().parent / "plain_enforcer.py", workdir)
    runner(["python3", "breakable.py", enforcer, unbuffer], workdir)
    BREAKS[broken](workdir / "breakable.sh")
    done = runner(["kelvane-run", "scen", "submit"], workdir, check=False)
    assert done.returncode == 1
    assert done.stderr.splitlines()[-1] == "kelvane-run: error: 1 of 2 job submissions failed"
    logs = workdir / "scen" / "logs"
    output = (logs / "output" / "prog" / "a.cnf_1_0.o").read_text()
    error = (logs / "error" / "prog" / "a.cnf_1_0.e").read_text()
    assert "KELVANE END" not in output and "Traceback" not in output + error
    # The solver's process says why (in whichever log its stream went to), then the job.
    assert "python_entrypoint.py: error: the solver prog cannot be started: " in output + error
    assert error.endswith("python_entrypoint.py: error: the solver prog of this job never started: its process "
                          "ended with exit status 1 before it ran the solver (see the job's logs)\n")
    # A solver that started and then failed is a finished run.
    assert (logs / "output" / "ran" / "a.cnf_1_0.o").read_text().endswith("\nc KELVANE END \n")
    assert (logs / "error" / "ran" / "a.cnf_1_0.e").read_text() == ""
