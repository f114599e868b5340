"""One configurator evaluation: wrapper.sh on a trivial function, as SMAC calls it.

The peer is the floor of any such evaluation: two bare interpreter starts (the wrapper
and the run it supervises), the second under runsolver. Prints milliseconds per
evaluation of each and their ratio.

    python bench/configurators.py
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

CREATOR = """\
import sys
from kelvane.blackbox import ExecutionConstraints, RunSolver
from kelvane.tuning import Int, ac
from kelvane.tuning.configurators import SMACScenario


@ac
def trivial(x: Int(0, 9) = 1):
    return x


if __name__ == "__main__":
    SMACScenario(trivial, ExecutionConstraints(RunSolver(), s_wall_time=10), "runtime").generate_scenario(sys.argv[1])
"""

EVALUATIONS = 50


def per_call(command, cwd):
    start = time.perf_counter()
    for _ in range(EVALUATIONS):
        subprocess.run(command, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return (time.perf_counter() - start) / EVALUATIONS * 1000


def main():
    work = tempfile.mkdtemp()
    try:
        with open(os.path.join(work, "make.py"), "w") as f:
            f.write(CREATOR)
        subprocess.run([sys.executable, "make.py", "scen"], cwd=work, check=True, stdout=subprocess.DEVNULL)
        wrapper = [os.path.join(work, "scen", "wrapper.sh"), "i1", "0", "10", "0", "0", "-_0_0__x", "3"]
        runsolver = shutil.which("runsolver")
        bare = f"import subprocess; subprocess.run([{runsolver!r}, '-W', '10', {sys.executable!r}, '-c', 'pass'], " \
               "stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)"
        peer = [sys.executable, "-c", bare]
        ours = per_call(wrapper, "/")
        floor = per_call(peer, "/")
        print(f"wrapper.sh evaluation: {ours:8.1f} ms")
        print(f"two bare starts      : {floor:8.1f} ms")
        print(f"ratio                : {ours / floor:8.2f}")
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
