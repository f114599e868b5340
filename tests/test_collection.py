"""The suite's modules import their helpers whatever order pytest collects them in."""
import subprocess
import sys
from pathlib import Path

TESTS = Path(__file__).resolve().parent
sys.path.insert(0, str(TESTS))
from process_scan import live_processes  # noqa: E402


def test_collection_in_reverse_directory_order():
    folders = sorted((p for p in TESTS.iterdir() if p.is_dir() and any(p.glob("test_*.py"))), reverse=True)
    assert TESTS / "runsolver" in folders and TESTS / "blackbox" in folders
    args = [sys.executable, "-m", "pytest", "--collect-only", "-q", "-p", "no:cacheprovider", *map(str, folders)]
    done = subprocess.run(args, cwd=TESTS.parent, capture_output=True, text=True, timeout=300)
    errors = [line for line in (done.stdout + done.stderr).splitlines() if line.startswith(("E ", "ERROR"))]
    assert done.returncode == 0 and not errors, "\n".join(errors) or done.stderr[-4000:]

    def ours(arguments):
        return b"--collect-only" in arguments and str(TESTS / "runsolver").encode() in arguments

    assert live_processes(ours) == []
