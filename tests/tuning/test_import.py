"""Importing the tuning package in a fresh interpreter."""
import subprocess
import sys


def test_tuning_loads_only_its_module():
    code = ("import sys, kelvane.tuning, kelvane.tuning.basis as b; "
            "print(sorted(m for m in sys.modules if m.startswith('kelvane.')), b.__doc__)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "['kelvane.tuning', 'kelvane.tuning.basis'] None"
