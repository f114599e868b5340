import os
import shutil
import subprocess
import sys
import sysconfig
from dataclasses import dataclass
from pathlib import Path

import pytest

# The helper modules beside this file, whatever pytest's import mode.
sys.path.insert(0, str(Path(__file__).resolve().parent))

from runsolver_helpers import python  # noqa: E402
from watcher_format import parse_watcher  # noqa: E402


@pytest.fixture(scope="session")
def runsolver():
    """The program under test: KELVANE_RUNSOLVER, else runsolver on PATH,
    looked up first in this interpreter's scripts directory (where the package
    installs it), so that a version manager's wrapper script is skipped."""
    search = os.pathsep.join([sysconfig.get_path("scripts"), os.environ.get("PATH", os.defpath)])
    path = os.environ.get("KELVANE_RUNSOLVER") or shutil.which("runsolver", path=search)
    if not path:
        pytest.fail("runsolver not found: install the package or set KELVANE_RUNSOLVER")
    return path


@dataclass
class Outcome:
    returncode: int
    stdout: str
    stderr: str
    watcher: Path

    @property
    def report(self):
        return parse_watcher(self.watcher)

    @property
    def watcher_text(self):
        return self.watcher.read_text()


@pytest.fixture
def run(runsolver, tmp_path):
    """run(options, command) runs runsolver with a fresh watcher file and
    returns its Outcome."""
    counter = iter(range(1000))

    def run_it(options, command, timeout=60, **popen_args):
        watcher = tmp_path / f"watcher-{next(counter)}.txt"
        args = [runsolver, *options, "-w", str(watcher), *command]
        popen_args.setdefault("capture_output", True)
        popen_args.setdefault("text", True)
        done = subprocess.run(args, timeout=timeout, **popen_args)
        return Outcome(done.returncode, done.stdout, done.stderr, watcher)

    return run_it
