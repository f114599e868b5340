import itertools

import pytest
from pysat.solvers import Minisat22


def assignments(literals, weights=None):
    """Every assignment of the literals' variables, as (assumptions, weighted sum); a variable
    that occurs twice, or beside its negation, takes one value."""
    weights = weights or [1] * len(literals)
    variables = list(dict.fromkeys(abs(lit) for lit in literals))
    for values in itertools.product([False, True], repeat=len(variables)):
        value = dict(zip(variables, values))
        assumptions = [var if value[var] else -var for var in variables]
        yield assumptions, sum(w for w, lit in zip(weights, literals) if value[abs(lit)] == (lit > 0))


def dense(clauses, literals):
    """A renaming of the variables of the literals and the clauses to 1, 2, ..., so that the
    solver sizes its tables by their number rather than by the largest variable."""
    ids = {}
    for lit in itertools.chain(literals, itertools.chain.from_iterable(clauses)):
        ids.setdefault(abs(lit), len(ids) + 1)
    return lambda lit: ids[abs(lit)] if lit > 0 else -ids[abs(lit)]


def mismatches(clauses, literals, weights, holds):
    """The sums of the assignments for which `clauses` (auxiliaries projected out by the
    solver) are satisfiable although `holds(sum)` is false, or the other way round."""
    wrong = []
    rename = dense(clauses, literals)
    with Minisat22(bootstrap_with=[[rename(lit) for lit in c] for c in clauses]) as solver:
        for assumptions, total in assignments(literals, weights):
            if solver.solve(assumptions=[rename(lit) for lit in assumptions]) != holds(total):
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


@pytest.fixture
def wrong_assignments():
    """mismatches(clauses, literals, weights, holds), for a test that reports them itself."""
    return mismatches
