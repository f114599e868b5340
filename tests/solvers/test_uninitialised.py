"""Solvers made by __new__ alone, whose __init__ never ran: every call raises TypeError.

The first probe runs in a child process, so that a call that crashes fails one test instead of
killing the run; the table then runs in this process.
"""
import subprocess
import sys

import pytest

from kelvane.solvers.sat import Cadical, Glucose41
from kelvane.solvers.sat.solverbinder import _Oracle


class DerivedGlucose(Glucose41):
    pass


CLASSES = [Glucose41, Cadical, _Oracle, DerivedGlucose]

CALLS = {
    "max_var": lambda s: s.max_var(),
    "new_var": lambda s: s.new_var(),
    "add_clause": lambda s: s.add_clause([1, -2]),
    "add_clause keyword": lambda s: s.add_clause(clause=[1]),
    "add_clause bad clause": lambda s: s.add_clause("x"),
    "add_clauses": lambda s: s.add_clauses([[1], [-1]]),
    "solve": lambda s: s.solve(),
    "solve_limited": lambda s: s.solve_limited([1]),
    "propagate": lambda s: s.propagate([1]),
    "model": lambda s: s.model(),
    "core": lambda s: s.core(),
    "clone": lambda s: s.clone(),
    "set": lambda s: s.set("no-such", 1),
    "get": lambda s: s.get("no-such"),
    "interrupt": lambda s: s.interrupt(),
    "set_conf_budget": lambda s: s.set_conf_budget(10),
}


def test_unconstructed_solver_call_does_not_crash_the_interpreter():
    code = ("from kelvane.solvers.sat import Cadical, Glucose41\n"
            "for cls in (Glucose41, Cadical):\n"
            "    s = cls.__new__(cls)\n"
            "    for call in (lambda: s.max_var(), lambda: s.add_clause([1]), lambda: s.solve()):\n"
            "        try:\n"
            "            call()\n"
            "        except TypeError as e:\n"
            "            print(e)\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, f"exit status {out.returncode}\n{out.stderr}"
    assert out.stdout.splitlines() == 3 * ["Glucose41 instance is not initialised: __init__ was not called"] + \
        3 * ["Cadical instance is not initialised: __init__ was not called"]


@pytest.mark.parametrize("name", CALLS)
@pytest.mark.parametrize("cls", CLASSES, ids=lambda cls: cls.__name__)
def test_unconstructed_solver_raises_type_error(cls, name):
    solver = cls.__new__(cls)
    with pytest.raises(TypeError, match=rf"^{cls.__name__} instance is not initialised: __init__ was not called$"):
        CALLS[name](solver)
    with pytest.raises(TypeError, match="not initialised"):  # refused again, nothing left behind
        CALLS[name](solver)


@pytest.mark.parametrize("cls", [Glucose41, Cadical, DerivedGlucose], ids=lambda cls: cls.__name__)
def test_late_init_makes_a_working_solver(cls):
    solver = cls.__new__(cls)
    with pytest.raises(KeyError):
        solver.__init__(no_such_parameter=1)
    with pytest.raises(TypeError, match="not initialised"):  # a failed __init__ leaves no engine
        solver.add_clause([1])
    solver.__init__()
    solver.add_clause([1, 2])
    solver.add_clause([-1])
    assert solver.solve() is True
    assert solver.model() == [-1, 2]
