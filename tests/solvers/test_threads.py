"""Interrupting from another thread, Ctrl-C during a solve, and calls refused while one runs."""
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from .conftest import pigeonhole

HARD = pigeonhole(11)


def test_interrupt_from_a_timer_returns_quickly(solver_class):
    solver = solver_class()
    solver.add_clauses(HARD)
    fired = {}

    def interrupt():
        fired["at"] = time.perf_counter()
        solver.interrupt()

    timer = threading.Timer(0.3, interrupt)
    timer.start()
    result = solver.solve()
    returned = time.perf_counter()
    timer.join()
    assert result is None  # unsatisfiable clauses: only an interruption gives None this soon
    assert returned - fired["at"] < 0.1
    assert solver.solve() is None  # the interruption stays
    solver.clear_interrupt()
    solver.set_conf_budget(50)
    assert solver.solve_limited() is None  # no interruption now: stopped by the budget


def test_solving_releases_the_interpreter(solver_class):
    solver = solver_class()
    solver.add_clauses(HARD)
    ticks = []
    stop = threading.Event()

    def count():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.005)

    counter = threading.Thread(target=count)
    counter.start()
    threading.Timer(0.3, solver.interrupt).start()
    solver.solve()
    stop.set()
    counter.join()
    assert len(ticks) > 20


def test_other_calls_are_refused_while_solving(solver_class):
    solver = solver_class()
    solver.add_clauses(HARD)
    errors = []

    def meddle():
        time.sleep(0.1)
        for call in (lambda: solver.add_clause([1]), solver.model, lambda: solver.solve([1])):
            try:
                call()
            except RuntimeError as error:
                errors.append(str(error))
        solver.interrupt()

    thread = threading.Thread(target=meddle)
    thread.start()
    solver.solve()
    thread.join()
    assert len(errors) == 3 and all("busy" in text for text in errors)
    solver.clear_interrupt()
    solver.add_clause([1, 2])  # usable again


@pytest.mark.parametrize("name", ["Glucose41", "Cadical"])
def test_ctrl_c_stops_a_solve_with_keyboard_interrupt(name):
    code = textwrap.dedent(f"""
        import os, signal, threading, time, sys
        sys.path.insert(0, {os.path.dirname(__file__)!r})
        from conftest import pigeonhole
        from kelvane.solvers.sat import {name} as Solver
        solver = Solver()
        solver.add_clauses(pigeonhole(11))
        threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
        start = time.perf_counter()
        try:
            solver.solve()
        except KeyboardInterrupt:
            print("KeyboardInterrupt", round(time.perf_counter() - start, 2))
        solver.add_clause([1, 2])
        solver.set_conf_budget(10)
        print("usable", solver.solve_limited([1]) is None)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    lines = out.stdout.split("\n")
    assert lines[0].startswith("KeyboardInterrupt"), out.stderr
    assert float(lines[0].split()[1]) < 1.0
    assert lines[1] == "usable True"


def test_a_signal_handler_may_interrupt_the_solve(solver_class):
    # As the MaxSAT command line stops its search: the handler runs inside the solve's signal poll,
    # raises nothing, and interrupts the solver that is solving.
    budget = 2_000_000
    solver = solver_class()
    solver.add_clauses(HARD)
    calls = []

    def handler(signum, frame):
        calls.append(signum)
        solver.interrupt()

    previous = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        solver.set_conf_budget(budget)
        result = solver.solve_limited()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert result is None and calls == [signal.SIGALRM]
    assert solver.num_conflicts() < budget  # stopped by the interruption, not by the budget
    solver.clear_interrupt()
    solver.add_clause([1, 2])
    solver.set_conf_budget(10)
    assert solver.solve_limited([1]) is None  # usable again, stopped by its budget
