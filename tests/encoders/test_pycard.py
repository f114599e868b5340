import subprocess
import sys
import textwrap

import pytest

ORDERS = [
    "import kelvane.pycard as served\nimport pycard as real",
    "import pycard as real\nimport kelvane.pycard as served",
    "import importlib\nserved = importlib.import_module('kelvane.pycard')\nimport pycard as real",
    "from kelvane import pycard as served\nimport pycard as real",
]


@pytest.mark.parametrize("imports", ORDERS)
def test_pycard_is_the_installed_native_module(imports):
    code = imports + textwrap.dedent("""
        import sys, kelvane, pysat.card
        assert served is real
        assert sys.modules["kelvane.pycard"] is real is sys.modules["pycard"]
        assert kelvane.pycard is real
        # PySAT's own module is left as PySAT made it.
        assert real.__name__ == "pycard" and real.__spec__.name == "pycard"
        assert real.__spec__.loader is not sys.meta_path[0]
        assert real.__file__.endswith(".so") and "site-packages" in real.__file__
        print(hasattr(real, "encode_atmost"))
    """)
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd="/")
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "True"


def test_pycard_is_not_loaded_by_the_root():
    code = "import sys, kelvane\nprint('kelvane.pycard' in sys.modules)"
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd="/")
    assert result.stdout.strip() == "False", result.stderr
