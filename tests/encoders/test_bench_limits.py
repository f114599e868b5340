"""The encoder benches set an address-space limit on each child; under a lower hard limit of their
own (which no process can raise) they say so in one line and stop, instead of reporting every case
as a crash."""
import pathlib
import resource
import subprocess
import sys

import pytest

BENCH = pathlib.Path(__file__).resolve().parents[2] / "bench"
HARD = 2_000_000_000


def below_hard_limit():
    resource.setrlimit(resource.RLIMIT_AS, (HARD, HARD))


@pytest.mark.parametrize("script, wanted", [("encoder_limits.py", 3 * 2**30), ("encoders.py", 4 * 2**30)])
def test_a_bench_that_cannot_limit_its_children_says_so(script, wanted):
    done = subprocess.run([sys.executable, str(BENCH / script)], capture_output=True, text=True, timeout=120,
                          preexec_fn=below_hard_limit)
    assert done.returncode == 1 and done.stdout == "", (done.returncode, done.stdout[-500:], done.stderr[-2000:])
    assert done.stderr == (f"{script}: cannot raise the address-space limit of its children to {wanted} bytes: "
                           f"this process's hard limit is {HARD} bytes\n")
