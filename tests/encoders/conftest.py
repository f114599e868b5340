import itertools

import pytest
from pysat.solvers import Minisat22


def assignments(literals, weights=None):
    """Every assignment of the literals' variables, as (assumptions, weighted sum)."""
    weights = weights or [1] * len(literals)
    for values in itertools.product([False, True], repeat=len(literals)):
        assumptions = [lit if value else -lit for lit, value in zip(literals, values)]
        yield assumptions, sum(w for w, value in zip(weights, values) if value)


def mismatches(clauses, literals, weights, holds):
    """The sums of the assignments for which `clauses` (auxiliaries projected out by the
    solver) are satisfiable although `holds(sum)` is false, or the other way round."""
    wrong = []
    with Minisat22(bootstrap_with=[list(c) for c in clauses]) as solver:
        for assumptions, total in assignments(literals, weights):
            if solver.solve(assumptions=assumptions) != holds(total):
                wrong.append((assumptions, total))
    return wrong


@pytest.fixture
def check_encoding():
    def check(clauses, literals, weights, holds):
        wrong = mismatches(clauses, literals, weights, holds)
        assert not wrong, f"{len(wrong)} wrong assignments, first {wrong[0]}"

    return check


@pytest.fixture
def auxiliaries_above():
    def check(clauses, literals, max_var, top):
        inputs = {abs(lit) for lit in literals}
        assert top >= max_var, (top, max_var)
        for clause in clauses:
            for lit in clause:
                var = abs(lit)
                assert var in inputs or max_var < var <= top, (clause, max_var, top)

    return check
