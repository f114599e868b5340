"""System black box runs whose program is a process tree (counting_tree.py: a wrapper script
without exec, `solver & wait`), stopped by `kill -TERM` of the caller: under runsolver, and
through the unbuffer program, every process of the tree gets the signal once and what it prints
afterwards, 0.3 s later, is in the run's output."""
import os
import random
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
import counting_tree  # noqa: E402

CALLER = """\
import sys
from kelvane.blackbox import ExecutionConstraints, RunSolver, SystemBlackBox
program, unbuffer, enforced = sys.argv[1], sys.argv[2] == "unbuffer", sys.argv[3] == "runsolver"
constraints = ExecutionConstraints(RunSolver(), s_wall_time=20) if enforced else None
box = SystemBlackBox([program], constraints=constraints, unbuffer=unbuffer)
box.run("i")
sys.stdout.write(box.stdout)
print("RUN-RETURNED", box.returncode, flush=True)
"""


@pytest.fixture(scope="module")
def programs(tmp_path_factory):
    if counting_tree.compiler() is None:
        pytest.skip("needs a C compiler")
    folder = tmp_path_factory.mktemp("program-trees")
    counting_tree.build(folder)
    (folder / "caller.py").write_text(CALLER)
    return folder


def stopped_run(folder, shape, unbuffer, enforced, tmp_path):
    """The caller's output after a SIGTERM to the caller alone, once the program's processes run."""
    ready = tmp_path / "ready"
    ready.mkdir()
    caller = subprocess.Popen([sys.executable, str(folder / "caller.py"), str(folder / shape),
                               "unbuffer" if unbuffer else "plain", "runsolver" if enforced else "plain"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, process_group=0,
                              env=dict(os.environ, COUNTER_READY=str(ready)))
    try:
        deadline = time.monotonic() + 60
        while len(os.listdir(ready)) < len(counting_tree.ROLES[shape]):
            assert time.monotonic() < deadline and caller.poll() is None, caller.communicate()
            time.sleep(0.005)
        time.sleep(random.uniform(0.05, 0.3))
        caller.send_signal(signal.SIGTERM)
        out, err = caller.communicate(timeout=60)
    finally:
        caller.kill()
        caller.wait()
    assert caller.returncode == 0 and "RUN-RETURNED" in out, out + err
    return out


@pytest.mark.parametrize("shape, unbuffer, enforced", [
    # The terminal of unbuffer's that the shell's end would hang up stays until the solver answers.
    ("wrapped", True, False),
    ("wrapped", True, True),
    # runsolver signals its whole tree: the shell's end leaves the solver its grace, not a second copy.
    ("wrapped", False, True),
    ("waiting", False, True),
    ("waiting", True, True),
    ("daemonised", False, True),
], ids=["wrapped-unbuffer", "wrapped-unbuffer-runsolver", "wrapped-runsolver", "waiting-runsolver",
        "waiting-unbuffer-runsolver", "daemonised-runsolver"])
def test_sigterm_to_the_caller_reaches_each_process_of_the_program_once(programs, tmp_path, shape, unbuffer,
                                                                         enforced):
    if unbuffer and shutil.which("unbuffer") is None:
        pytest.skip("no unbuffer (Debian package expect)")
    out = stopped_run(programs, shape, unbuffer, enforced, tmp_path)
    assert counting_tree.each_got_one(out, shape), out
