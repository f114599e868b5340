"""kelvane.formulas.preprocessors: the step queue and unit propagation under assumptions."""
import itertools
import random
import subprocess
import sys

import pytest

from kelvane.formulas import CNF
from kelvane.formulas.preprocessors import PreProcessor
from kelvane.formulas.preprocessors import preprocessors
from kelvane.formulas.preprocessors.preprocessors import _propagate_clause, propagate
from kelvane.solvers.sat import Glucose41


def cnf(clauses, comment=None):
    formula = CNF()
    formula.add_clauses(clauses)
    if comment:
        formula.add_comment(comment)
    return formula


# clauses, assumptions -> False, True, or the clauses of the result. The assumptions are not
# propagated literals: they stay in the clauses that hold them, and no unit clause is added.
PROPAGATION = [
    ([[1], [-1]], [], False),
    ([[1], [1, 2], [-2, 1]], [], True),
    ([], [], True),
    ([[1, 2], [-1, 3], [-3, 4, 5]], [1], [[1, 2], [4, 5]]),
    ([[1], [-1, 2], [2, 3], [-2, 4, 5]], [], [[4, 5]]),
    ([[1, 2], [3, 4]], [], [[1, 2], [3, 4]]),
    ([[1, 2], [-2, 3]], [-1], True),
    ([[1, 2], [-2, 3], [3, 4, 5]], [-1, 4], True),
    ([[1, 2], [-2, 3, 6], [4, 5]], [-1], [[3, 6], [4, 5]]),
    ([[1, 2]], [1, 2], [[1, 2]]),
    ([[-1, 2], [-2, 3]], [1, -3], False),
    ([[1, -2, 4], [2, 5]], [-1, 3], [[1, -2, 4], [2, 5]]),
    ([[-1, 2, 3], [1, 4]], [1], [[-1, 2, 3], [1, 4]]),
]


@pytest.mark.parametrize("clauses,assumptions,expected", PROPAGATION)
def test_propagate(clauses, assumptions, expected):
    formula = cnf(clauses, "kept apart")
    before = [list(c) for c in formula.clauses]
    result = propagate(formula, assumptions)
    assert formula.clauses == before and formula.header() == ["kept apart"]
    if isinstance(expected, bool):
        assert result is expected
        return
    assert type(result) is CNF and result is not formula
    assert result.clauses == expected and result.header() == []
    assert result.max_var() == max(abs(l) for c in expected for l in c)


def models(clauses, variables):
    for bits in itertools.product([False, True], repeat=variables):
        model = [v if bits[v - 1] else -v for v in range(1, variables + 1)]
        if all(any(l in model for l in c) for c in clauses):
            yield model


def test_result_solved_under_the_assumptions_is_equisatisfiable():
    # Every model of formula + assumptions is one of result + assumptions, and result +
    # assumptions is satisfiable exactly when formula + assumptions is.
    rng = random.Random(7)
    for _ in range(300):
        n = rng.randint(2, 6)
        clauses = [[rng.choice([-1, 1]) * rng.randint(1, n) for _ in range(rng.randint(1, 3))]
                   for _ in range(rng.randint(1, 8))]
        assumptions = rng.sample([v * rng.choice([-1, 1]) for v in range(1, n + 1)], rng.randint(0, 2))
        units = [[a] for a in assumptions]
        wanted = {tuple(m) for m in models(clauses + units, n)}
        result = propagate(cnf(clauses), assumptions)
        if result is False:
            assert not wanted
        elif result is True:
            assert wanted
        else:
            got = {tuple(m) for m in models(result.clauses + units, n)}
            assert wanted <= got and bool(wanted) == bool(got)


def test_any_formula_with_clauses_takes_the_general_path():
    class Plain:
        clauses = [(1, 2), [-1, 3], [-3, 4, 5]]

    result = propagate(Plain(), [1])
    assert type(result) is CNF and result.clauses == [[1, 2], [4, 5]]


def test_propagate_clause():
    assert _propagate_clause([1, -2, 3], {2}) == [1, 3]
    assert _propagate_clause([1, -2, 3], {-2, 5}) is None
    assert _propagate_clause([1, -2, 3], {-3, 5}) == [1, -2]
    assert _propagate_clause([4], []) == [4]
    assert _propagate_clause([1, 2], (-1, -2)) == []


def test_an_empty_reduced_clause_is_an_assertion_error(monkeypatch):
    class Silent:
        def add_clauses(self, clauses):
            pass

        def propagate(self, assumptions):
            return True, [-1]

    monkeypatch.setattr(preprocessors, "Glucose41", Silent)
    with pytest.raises(AssertionError):
        propagate(cnf([[1]]), [])


def test_solver_result_is_unpacked_into_two_values(monkeypatch):
    class Odd:
        def add_clauses(self, clauses):
            pass

        def propagate(self, assumptions):
            return True, [], 1

    monkeypatch.setattr(preprocessors, "Glucose41", Odd)
    with pytest.raises(ValueError, match=r"too many values to unpack \(expected 2\)"):
        propagate(cnf([[1]]), [])


def test_queue():
    formula = cnf([[1, 2], [-1, 3], [-3, 4, 5]])
    queue = PreProcessor(formula)
    assert queue.formula is formula and queue.steps == []
    assert queue.process() is formula
    seen = []

    def step(current, tag, *, scale):
        seen.append((current, tag, scale))
        return current

    args, kwargs = ["t"], {"scale": 2}
    assert queue.add_call(step, args, kwargs) is None
    assert queue.steps == [(step, args, kwargs)] and queue.steps[0][1] is args
    queue.propagate([1])
    assert queue.steps[1][0] is preprocessors.propagate and queue.steps[1][1] == [[1]] and queue.steps[1][2] == {}
    result = queue.process()
    assert result.clauses == [[1, 2], [4, 5]] and seen == [(formula, "t", 2)]
    assert queue.process().clauses == result.clauses  # runs again from the same formula
    queue.propagate([-1])  # works on the first propagation's result
    assert queue.process().clauses == [[4, 5]]
    units = PreProcessor(cnf([[1], [-1, 2], [2, 3]]))
    units.propagate([])
    units.add_call(lambda f: pytest.fail("runs after a bool"), [], {})
    assert units.process() is True


def test_queue_steps():
    assert PreProcessor.call_step((lambda f, a, b=0: (f, a, b), (1,), {"b": 2}), "F") == ("F", 1, 2)
    with pytest.raises(ValueError, match=r"too many values to unpack \(expected 3\)"):
        PreProcessor.call_step((len, [], {}, 1), "F")
    queue = PreProcessor(cnf([[1], [-1]]))
    queue.propagate([])
    assert queue.process() is False
    none_queue = PreProcessor(cnf([[1]]))
    none_queue.add_call(lambda f: None, [], {})
    assert none_queue.process() is None


def test_a_subclass_may_override_call_step():
    class Logged(PreProcessor):
        calls = 0

        def call_step(self, step, formula):
            Logged.calls += 1
            return PreProcessor.call_step(step, formula)

    queue = Logged(cnf([[1, 2]]))
    queue.add_call(lambda f: f, [], {})
    queue.add_call(lambda f: f, [], {})
    queue.process()
    assert Logged.calls == 2


def test_importing_needs_the_binder():
    code = (
        "import sys\n"
        "sys.modules['kelvane.solvers.sat.solverbinder'] = None\n"
        "try:\n"
        "    import kelvane.formulas.preprocessors\n"
        "except ImportError as e:\n"
        "    print('ImportError', 'Glucose41' in str(e))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["ImportError", "True"]
