"""Programs that cannot be executed: the black box's own check first, then what Popen raises."""
import os
import shutil
import subprocess
import sys
import tempfile

import pytest

from kelvane.blackbox import ExecutionConstraints, RunSolver, SystemBlackBox

CHECK = "First parameter of blackbox argument should be an executable.\n"


def make(tmp_path, kind):
    path = tmp_path / kind
    if kind == "directory":
        path.mkdir()
    elif kind == "not-executable":
        path.write_text("#!/bin/sh\n")
        path.chmod(0o644)
    elif kind == "unknown-format":
        path.write_bytes(b"\x7fELF nothing\n")
        path.chmod(0o755)
    elif kind == "missing-interpreter":
        path.write_text(f"#!{tmp_path}/no-interpreter\n")
        path.chmod(0o755)
    elif kind == "no-interpreter-line":
        # A shell would run it; nothing else does.
        path.write_text(f"touch {tmp_path}/ran\n")
        path.chmod(0o755)
    return str(path)


CASES = [
    # first argument, what the run raises, the start of its message
    ("missing", PermissionError, CHECK),
    ("no-such-name-on-path", PermissionError, CHECK),
    ("directory", PermissionError, CHECK),
    ("not-executable", PermissionError, CHECK),
    ("unknown-format", OSError, "[Errno 8] Exec format error"),
    ("missing-interpreter", FileNotFoundError, "[Errno 2] No such file or directory"),
    ("no-interpreter-line", OSError, "[Errno 8] Exec format error"),
]


@pytest.mark.parametrize("kind, error, message", CASES)
def test_program_that_cannot_be_executed(tmp_path, kind, error, message):
    program = kind if kind == "no-such-name-on-path" else make(tmp_path, kind)
    with pytest.raises(error) as raised:
        SystemBlackBox([program]).run("i")
    assert type(raised.value) is error and str(raised.value).startswith(message)
    if error is PermissionError:
        assert str(raised.value).endswith(": " + program)


@pytest.mark.parametrize("kind, status, message", [
    ("unknown-format", 126, "Exec format error"),
    ("missing-interpreter", 127, "No such file or directory"),
    ("no-interpreter-line", 126, "Exec format error"),
])
def test_under_runsolver_a_program_that_cannot_be_executed_never_starts(tmp_path, kind, status, message):
    # runsolver's start fails as Popen's does: its report has the status a shell gives, and its
    # message names the program; no shell runs a file without an interpreter line.
    program = make(tmp_path, kind)
    box = SystemBlackBox([program], constraints=ExecutionConstraints(RunSolver(), s_wall_time=60))
    box.run("i")
    assert (box.returncode, box.completed_enforcer["solver_status"]) == (status, status)
    assert f"runsolver: cannot run '{program}': {message}\n" in box.stdout
    assert not (tmp_path / "ran").exists()


def test_a_name_on_path_is_run_by_its_full_path():
    box = SystemBlackBox(["sh", "-c", "exit 3"])
    box.run("i")
    assert box.returncode == 3 and os.path.isabs(box.arguments[0])


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to drop to another user")
def test_a_file_only_its_owner_may_execute_is_refused_for_another_user():
    scratch = tempfile.mkdtemp()  # pytest's own directories are closed to other users
    try:
        os.chmod(scratch, 0o755)
        program = os.path.join(scratch, "owner-only")
        with open(program, "w") as text:
            text.write("#!/bin/sh\nexit 0\n")
        os.chmod(program, 0o700)
        box = SystemBlackBox([program])
        box.run("i")
        assert box.returncode == 0
        code = (f"import os\nfrom kelvane.blackbox import SystemBlackBox\n"
                f"os.setgid(65534); os.setuid(65534)\n"
                f"try:\n    SystemBlackBox([{program!r}]).run('i')\n"
                f"except PermissionError as error:\n    print(str(error).startswith({CHECK!r}))\n")
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, cwd="/")
        assert done.stdout == "True\n", done.stderr
    finally:
        shutil.rmtree(scratch)


BARE_NAME_IN_FOLDER = """\
import sys
from kelvane.blackbox import SystemBlackBox
box = SystemBlackBox(["myprog", SystemBlackBox.Instance])
try:
    box.run("x")
    print("ran", box.returncode, repr(box.stdout))
except OSError as error:
    print(type(error).__name__, error.errno, error.filename, box.arguments[0])
"""


@pytest.mark.parametrize("path, outcome", [
    # The name passes the check (a file of the working folder), and Popen looks for it on PATH,
    # /bin:/usr/bin when PATH is unset.
    (None, "FileNotFoundError 2 myprog myprog\n"),
    ("/usr/bin:/bin", "FileNotFoundError 2 myprog myprog\n"),
    # An empty entry names the working folder.
    ("/usr/bin::/bin", "ran 0 'ran\\n'\n"),
])
def test_a_bare_name_of_a_program_in_the_working_folder(tmp_path, path, outcome):
    program = tmp_path / "myprog"
    program.write_text("#!/bin/sh\necho ran\n")
    program.chmod(0o755)
    env = {key: value for key, value in os.environ.items() if key != "PATH"}
    if path is not None:
        env["PATH"] = path
    done = subprocess.run([sys.executable, "-c", BARE_NAME_IN_FOLDER], cwd=tmp_path, env=env, capture_output=True,
                          text=True, timeout=60)
    assert done.stdout == outcome, done.stderr
