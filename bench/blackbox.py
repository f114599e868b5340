"""Black box runs: the cost that SystemBlackBox adds to starting a program.

Peers in the same run: subprocess.run with the same capture for a plain run, and a
direct call of runsolver (with a temporary watcher file, read back with the same
report filter) for a run under RunSolver limits. Each program prints a model of
--literals literals, which both sides parse with the same GeneralParser.
The "threads" row runs the plain pair while the caller has a second thread.
Prints the time per run of each side and their ratio.

    python bench/blackbox.py              # 200 runs, 10^4 literals
    python bench/blackbox.py --runs 1000 --literals 1000000
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from kelvane.blackbox import ExecutionConstraints, RunSolver, SystemBlackBox
from kelvane.internalutils import GeneralParser, general_parser
from kelvane.running import ParsingInfo


def best_of(repeat, fn):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=200)
    parser.add_argument("--literals", type=int, default=10_000)
    parser.add_argument("--repeat", type=int, default=3)
    options = parser.parse_args()

    work = tempfile.mkdtemp()
    try:
        log = os.path.join(work, "out.txt")
        with open(log, "w") as out:
            out.write("s SATISFIABLE\n")
            out.write("v " + " ".join(str(v if v % 2 else -v) for v in range(1, options.literals + 1)) + " 0\n")
        command = [shutil.which("cat"), log]
        info = ParsingInfo.from_template(output_format="sat", model_format="auto")

        def parse(text):
            reader = GeneralParser(info, None)
            for line in text.splitlines():
                reader.process_line(line)
            return reader.parsed

        def plain_peer():
            for _ in range(options.runs):
                done = subprocess.run(command, capture_output=True, text=True)
                assert parse(done.stdout)["sat"] == "SATISFIABLE"

        box = SystemBlackBox(command, parsing_info=info)

        def plain_box():
            for _ in range(options.runs):
                box.run("i")
                assert box.sat == "SATISFIABLE"

        runsolver = RunSolver()
        report_info = ParsingInfo()
        report_info.add_filter("solver_status", r"Child status: (\d+)", cast_to=int)

        def runsolver_peer():
            for _ in range(options.runs):
                with tempfile.NamedTemporaryFile() as watcher:
                    done = subprocess.run([runsolver.path, "-W", "60", "-w", watcher.name, *command],
                                          capture_output=True, text=True)
                    assert general_parser(watcher.name, report_info)["solver_status"] == 0
                    assert parse(done.stdout)["sat"] == "SATISFIABLE"

        limited = SystemBlackBox(command, constraints=ExecutionConstraints(runsolver, s_wall_time=60), parsing_info=info)

        def runsolver_box():
            for _ in range(options.runs):
                limited.run("i")
                assert limited.returncode == 0 and limited.sat == "SATISFIABLE"

        def threaded(run):
            # A caller with a second thread (numpy starts some): its runs start below a supervisor.
            def with_thread():
                stop = threading.Event()
                thread = threading.Thread(target=stop.wait)
                thread.start()
                try:
                    run()
                finally:
                    stop.set()
                    thread.join()
            return with_thread

        print(f"{options.runs} runs, model of {options.literals} literals, best of {options.repeat}")
        for name, peer, ours in (("plain", plain_peer, plain_box), ("runsolver", runsolver_peer, runsolver_box),
                                 ("threads", threaded(plain_peer), threaded(plain_box))):
            peer_time = best_of(options.repeat, peer) / options.runs
            our_time = best_of(options.repeat, ours) / options.runs
            print(f"{name:10s} peer {peer_time * 1e3:7.2f} ms/run  black box {our_time * 1e3:7.2f} ms/run  "
                  f"ratio {our_time / peer_time:5.2f}")
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    sys.exit(main())
