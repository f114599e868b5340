"""Black box runs: the cost that SystemBlackBox adds to starting a program.

Peers in the same run: subprocess.run with the same capture for a plain run, and a
direct call of runsolver (with a temporary watcher file, read back with the same
report filter) for a run under RunSolver limits. Each program prints a model of
--literals literals, which both sides parse with the same GeneralParser.
The "threads" row runs the plain pair while the caller has a second thread.
The "start" rows time the start alone (/bin/true, output captured) against subprocess.run:
from a caller with one thread, with a second thread (its runs start below a supervisor), with a
second thread that keeps running Python code ("start busy thread"), and
holding --hold-mb of written memory, with and without a second thread; "start child" keeps a child of
the caller's own meanwhile (a helper), and "start child +N" also N other processes sleeping on the
machine (--sleepers); "supervisor alone" is subprocess.run of kelvane-supervisor in front of the
same program, the part of a threaded caller's start that executing the supervisor takes. Prints the time per run
of each side and their ratio; then the resident memory of the supervisor that a threaded run
starts, while its program sleeps, beside the caller's own.

Measured on an 8-core machine shared with other work: a bare start 1.15 to 1.25 times
subprocess.run (0.77 to 0.96 ms against 0.64 to 0.83 ms; the start's child reads its caller's
pending signals, some 20 us of that); 1.2 to 1.3 with a child of the caller's own, also with 500
other processes on the machine; 1.2 for a caller holding 2 GB; 1.7 to 2 below the supervisor (a
threaded caller); about 1.7 with a second thread that keeps running Python (22 against 13 ms,
mostly waits for the interpreter lock); 1.0 to 1.3 with a model of 10^4 literals. The supervisor
holds about 0.2 MB resident while the program runs.

    python bench/blackbox.py              # 200 runs, 10^4 literals, a 2 GB caller
    python bench/blackbox.py --runs 1000 --literals 1000000 --hold-mb 0
"""

import argparse
import contextlib
import os
import shutil
import signal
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


def resident_mb(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def supervisor_memory(name):
    """A run from a threaded caller whose second thread keeps writing, as the issue's case: the
    resident memory of the supervisor (the caller's child) while the program sleeps."""
    box = SystemBlackBox(["/bin/sleep", "0.5"])
    found = []
    stop = threading.Event()

    def write_and_watch():
        scratch = bytearray(1 << 20)
        while not stop.is_set():
            scratch[::4096] = b"\2" * len(scratch[::4096])
            for task in os.listdir("/proc/self/task"):
                with open(f"/proc/self/task/{task}/children") as children:
                    for pid in children.read().split():
                        try:
                            with open(f"/proc/{pid}/comm") as comm:
                                if comm.read().strip() == "kelvane-supervi":  # cut to 15 characters
                                    found.append(resident_mb(int(pid)))
                        except OSError:
                            pass
            time.sleep(0.05)

    watcher = threading.Thread(target=write_and_watch)
    watcher.start()
    try:
        box.run("i")
    finally:
        stop.set()
        watcher.join()
    print(f"{'supervisor ' + name:26s} resident {max(found, default=0):7.1f} MB  "
          f"caller {resident_mb(os.getpid()):8.1f} MB")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=200)
    parser.add_argument("--literals", type=int, default=10_000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--hold-mb", type=int, default=2048, help="memory the caller holds in the last start rows")
    parser.add_argument("--sleepers", type=int, default=500, help="processes sleeping beside a caller with a child")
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

        def busy(run):
            # A second thread that keeps running Python code: each time a run gives the GIL up, it
            # waits for the switch interval to get it back.
            def with_busy_thread():
                stop = []

                def spin():
                    while not stop:
                        pass
                thread = threading.Thread(target=spin)
                thread.start()
                try:
                    run()
                finally:
                    stop.append(True)
                    thread.join()
            return with_busy_thread

        true = [shutil.which("true")]
        true_box = SystemBlackBox(true)

        def start_peer():
            for _ in range(options.runs):
                assert subprocess.run(true, stdout=subprocess.PIPE, stderr=subprocess.STDOUT).returncode == 0

        def start_box():
            for _ in range(options.runs):
                true_box.run("i")
                assert true_box.returncode == 0

        @contextlib.contextmanager
        def kept_child(sleepers=0):
            # A caller that keeps a child of its own (a helper, a server), and maybe many other
            # processes sleeping on the machine: the start must not read the process table.
            helper = subprocess.Popen(["/bin/sleep", "600"])
            # Not the caller's children: their shell ends at once, init adopts them.
            others = subprocess.run(["/bin/sh", "-c", f"for i in $(seq {sleepers}); do sleep 600 >/dev/null 2>&1 & "
                                     "echo $!; done"], stdout=subprocess.PIPE, text=True, check=True).stdout.split()
            time.sleep(0.5 + sleepers / 1000)  # all of them asleep
            try:
                yield
            finally:
                helper.kill()
                helper.wait()
                for pid in others:
                    os.kill(int(pid), signal.SIGKILL)

        # The supervisor alone, executed as a threaded caller's start executes it, in front of the same program.
        supervisor = os.path.join(os.path.dirname(sys.modules["kelvane"].__file__), "kelvane", "kelvane-supervisor")

        def start_supervisor():
            for _ in range(options.runs):
                assert subprocess.run([supervisor, "exec", "-1", "-", "0", "--", *true], stdout=subprocess.PIPE,
                                      stderr=subprocess.STDOUT).returncode == 0

        def compare(name, peer, ours):
            peer_time = best_of(options.repeat, peer) / options.runs
            our_time = best_of(options.repeat, ours) / options.runs
            print(f"{name:18s} peer {peer_time * 1e3:7.2f} ms/run  black box {our_time * 1e3:7.2f} ms/run  "
                  f"ratio {our_time / peer_time:5.2f}")

        print(f"{options.runs} runs, model of {options.literals} literals, best of {options.repeat}")
        for name, peer, ours in (("plain", plain_peer, plain_box), ("runsolver", runsolver_peer, runsolver_box),
                                 ("threads", threaded(plain_peer), threaded(plain_box)),
                                 ("start", start_peer, start_box),
                                 ("supervisor alone", start_peer, start_supervisor),
                                 ("start threads", threaded(start_peer), threaded(start_box)),
                                 ("start busy thread", busy(start_peer), busy(start_box))):
            compare(name, peer, ours)
        with kept_child():
            compare("start child", start_peer, start_box)
        with kept_child(options.sleepers):
            compare(f"start child +{options.sleepers}", start_peer, start_box)
        supervisor_memory("threads")
        if options.hold_mb > 0:
            held = bytearray(b"\1") * (options.hold_mb << 20)  # written, so resident
            compare(f"start {options.hold_mb} MB", start_peer, start_box)
            compare(f"threads {options.hold_mb} MB", threaded(start_peer), threaded(start_box))
            supervisor_memory(f"threads {options.hold_mb} MB")
            del held
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    sys.exit(main())
