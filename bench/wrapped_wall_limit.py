"""Experiment jobs that reach their wall limit with a solver behind three shell scripts without
exec, run as a batch system runs them: without a terminal, each in a session of its own. The
solver (tests/counting_tree.py, "slow-wrapped-thrice") answers 0.3 s after its first SIGTERM;
a run is lost when the log lacks its answer, its count of one signal or the end marker. Prints
the losses, the spread of the jobs' wall times and the machine's load average.

    python bench/wrapped_wall_limit.py                     # 120 runs through unbuffer, 3 s limit
    python bench/wrapped_wall_limit.py --busy 2            # with 2 busy loops per core beside
    python bench/wrapped_wall_limit.py --no-unbuffer --runs 200 --parallel 8
"""

import argparse
import concurrent.futures
import multiprocessing
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
import counting_tree  # noqa: E402

EXPERIMENT = """\
import sys
from kelvane.blackbox import ExecutionConstraints, RunSolver
from kelvane.running import RunningScenario
if __name__ == "__main__":
    folder, unbuffer, wall = sys.argv[1], sys.argv[2] == "unbuffer", int(sys.argv[3])
    RunningScenario(["t.cnf"], "submit.sh", ExecutionConstraints(RunSolver(), s_wall_time=wall),
                    {"leaf": "slow-wrapped-thrice"}, seeds=[1], unbuffer=unbuffer).generate_scenario(folder, log=False)
"""


def busy_loop():
    while True:
        pass


def one_job(folder, scenario, index):
    log = folder / f"job-{index}.log"
    started = time.monotonic()
    with open(log, "wb") as out:
        subprocess.run([shutil.which("kelvane-run"), str(scenario), "execute", str(folder / "t.cnf"), "1", "leaf"],
                       cwd=folder, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.DEVNULL,
                       start_new_session=True, timeout=120)
    took = time.monotonic() - started
    text = log.read_text(errors="replace")
    kept = counting_tree.each_got_one(text, "slow-wrapped-thrice") and text.endswith("\nc KELVANE END \n")
    return kept, took


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=120)
    parser.add_argument("--wall", type=int, default=3)
    parser.add_argument("--parallel", type=int, default=4)
    parser.add_argument("--busy", type=int, default=0, help="busy loops per core")
    parser.add_argument("--no-unbuffer", action="store_true")
    options = parser.parse_args()
    folder = Path(tempfile.mkdtemp(prefix="wrapped-wall-"))
    (folder / "t.cnf").write_text("p cnf 1 1\n1 0\n")
    (folder / "submit.sh").write_text('#!/bin/sh\nexec "$@"\n')
    (folder / "submit.sh").chmod(0o755)
    counting_tree.build(folder)
    (folder / "make.py").write_text(EXPERIMENT)
    subprocess.run([sys.executable, "make.py", "scen", "plain" if options.no_unbuffer else "unbuffer",
                    str(options.wall)], cwd=folder, check=True)
    loops = [multiprocessing.Process(target=busy_loop, daemon=True)
             for _ in range(options.busy * (os.cpu_count() or 1))]
    for loop in loops:
        loop.start()
    try:
        with concurrent.futures.ThreadPoolExecutor(options.parallel) as pool:
            outcomes = list(pool.map(lambda index: one_job(folder, folder / "scen", index), range(options.runs)))
        load = os.getloadavg()[0]
    finally:
        for loop in loops:
            loop.kill()
    lost = sum(not kept for kept, _ in outcomes)
    times = sorted(took for _, took in outcomes)
    print(f"{'plain' if options.no_unbuffer else 'unbuffer'} wall {options.wall} s, busy {options.busy}/core, "
          f"load {load:.0f}: lost {lost} of {len(outcomes)}; job seconds min {times[0]:.2f} "
          f"median {times[len(times) // 2]:.2f} max {times[-1]:.2f}")
    shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
