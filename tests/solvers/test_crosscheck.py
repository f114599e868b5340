"""Small random formulas: both binder classes agree with PySAT's Glucose4 and Cadical153 (or its older Cadical), and
every model satisfies its formula."""
import random

import pytest

from kelvane.solvers.sat import Cadical, Glucose41

pysat_solvers = pytest.importorskip("pysat.solvers")
# Cadical153 where the installed python-sat has it, its older Cadical otherwise
PYSAT_CADICAL = getattr(pysat_solvers, "Cadical153", None) or pysat_solvers.Cadical


def random_formula(rng):
    num_vars = rng.randint(3, 30)
    num_clauses = rng.randint(1, int(num_vars * 4.5))
    clauses = []
    for _ in range(num_clauses):
        width = rng.randint(1, 4)
        clauses.append([rng.choice((-1, 1)) * rng.randint(1, num_vars) for _ in range(width)])
    assumptions = [rng.choice((-1, 1)) * rng.randint(1, num_vars) for _ in range(rng.randint(0, 3))]
    return clauses, assumptions


def satisfies(clauses, model):
    true = set(model)
    return all(any(lit in true for lit in clause) for clause in clauses)


@pytest.mark.parametrize("seed", range(8))
def test_agrees_with_pysat(seed):
    rng = random.Random(seed)
    for _ in range(40):
        clauses, assumptions = random_formula(rng)
        answers = {}
        for name, make in [("Glucose4", lambda: pysat_solvers.Glucose4(bootstrap_with=clauses)),
                           ("PySAT Cadical", lambda: PYSAT_CADICAL(bootstrap_with=clauses))]:
            with make() as peer:
                answers[name] = peer.solve(assumptions=assumptions)
        for cls in (Glucose41, Cadical):
            solver = cls()
            solver.add_clauses(clauses)
            answer = solver.solve(assumptions)
            answers[cls.__name__] = answer
            if answer:
                model = solver.model()
                assert satisfies(clauses, model) and set(assumptions) <= set(model)
            else:
                assert set(solver.core()) <= set(assumptions)
        assert len(set(answers.values())) == 1, (clauses, assumptions, answers)
