import random
import threading

import pytest

from kelvane.formulas import WCNF


def random_wcnf(seed, num_vars=12, num_hard=20, num_soft=25, max_weight=1, hard_width=3, soft_width=2):
    """A seeded random WCNF; weights in 1..max_weight, soft clauses of 1..soft_width literals."""
    rng = random.Random(seed)
    formula = WCNF()
    lit = lambda: rng.choice((-1, 1)) * rng.randint(1, num_vars)  # noqa: E731
    for _ in range(num_hard):
        formula.add_clause([lit() for _ in range(hard_width)])
    for _ in range(num_soft):
        formula.add_clause([lit() for _ in range(rng.randint(1, soft_width))], weight=rng.randint(1, max_weight))
    formula.extend_vars(num_vars - formula.max_var())
    return formula


def feasible(formula, model):
    true = set(model)
    return all(any(literal in true for literal in clause) for clause in formula.hard_clauses)


def timer_threads():
    return [t for t in threading.enumerate() if isinstance(t, threading.Timer) and t.is_alive()]


@pytest.fixture
def no_timer_left():
    yield
    assert timer_threads() == []


class ScriptedSolver:
    """Answers `solve` from a script of (result, model) pairs and records every call."""

    def __init__(self, script):
        self.script = list(script)
        self.calls = []
        self.last_model = None

    def add_clauses(self, clauses):
        self.calls.append(("add_clauses", [list(c) for c in clauses]))

    def add_clause(self, clause):
        self.calls.append(("add_clause", list(clause)))

    def set_decision_var(self, variable, dec):
        self.calls.append(("set_decision_var", variable, dec))

    def set(self, key, value):
        self.calls.append(("set", key, value))

    def solve(self, assumptions):
        self.calls.append(("solve", assumptions))
        result, self.last_model = self.script.pop(0)
        return result

    def model(self):
        return self.last_model

    def interrupt(self):
        self.calls.append(("interrupt",))

    def clear_interrupt(self):
        self.calls.append(("clear_interrupt",))

    def named(self, name):
        return [call for call in self.calls if call[0] == name]


class BlockingSolver(ScriptedSolver):
    """Answers from its script until it runs out, then blocks in `solve` until `interrupt()`."""

    def __init__(self, script=()):
        super().__init__(script)
        self.interrupted = threading.Event()

    def solve(self, assumptions):
        if self.script and not self.interrupted.is_set():
            return super().solve(assumptions)
        self.calls.append(("solve", assumptions))
        assert self.interrupted.wait(30), "nobody interrupted the solver"
        self.last_model = None
        return None

    def interrupt(self):
        super().interrupt()
        self.interrupted.set()

    def clear_interrupt(self):
        super().clear_interrupt()
        self.interrupted.clear()


class ProxySolver:
    """Passes every call to a real solver and keeps each model it hands out."""

    def __init__(self, solver, none_for_true=False):
        self._solver = solver
        self._none_for_true = none_for_true
        self.models = []

    def solve(self, assumptions):
        result = self._solver.solve(assumptions)
        return None if (result is True and self._none_for_true) else result

    def model(self):
        model = self._solver.model()
        self.models.append(model)
        return model

    def __getattr__(self, name):
        return getattr(self._solver, name)


def pigeonhole(holes):
    """holes + 1 pigeons in `holes` holes: unsatisfiable, and hard for CDCL from 10 holes up."""
    var = lambda pigeon, hole: pigeon * holes + hole + 1  # noqa: E731
    clauses = [[var(p, h) for h in range(holes)] for p in range(holes + 1)]
    for h in range(holes):
        for p in range(holes + 1):
            for q in range(p + 1, holes + 1):
                clauses.append([-var(p, h), -var(q, h)])
    return clauses
