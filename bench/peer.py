"""The peer users install today: python-sat 1.9 in a virtual environment of the benchmarks' own
(build/bench-peer/, made on first use), beside the pinned python-sat that kelvane needs.

    from peer import peer_python, PEER_PYSAT
    subprocess.run([peer_python(), "-c", CHILD], ...)

The stamp file is written only after pip succeeded and names the pin, so a half-made venv or a
change of pin makes it anew.
"""
import pathlib
import shutil
import subprocess
import sys

PEER_PYSAT = "python-sat==1.9.dev24"
PEER_ENV = pathlib.Path(__file__).resolve().parents[1] / "build" / "bench-peer"


def peer_python():
    """The peer venv's interpreter, making the venv first where it is missing or stale."""
    python = PEER_ENV / "bin" / "python"
    stamp = PEER_ENV / ".kelvane-complete"
    if not stamp.exists() or stamp.read_text().strip() != PEER_PYSAT:
        shutil.rmtree(PEER_ENV, ignore_errors=True)
        subprocess.run([sys.executable, "-m", "venv", str(PEER_ENV)], check=True)
        subprocess.run([str(python), "-m", "pip", "install", "-q", "--disable-pip-version-check",
                        PEER_PYSAT], check=True)
        stamp.write_text(PEER_PYSAT + "\n")
    return str(python)
