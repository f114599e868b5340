import pytest

from kelvane.solvers.sat import Cadical, Glucose41

SOLVER_CLASSES = [Glucose41, Cadical]


@pytest.fixture(params=SOLVER_CLASSES, ids=lambda cls: cls.__name__)
def solver_class(request):
    return request.param


def pigeonhole(holes):
    """Clauses putting holes + 1 pigeons into `holes` holes: unsatisfiable, hard from 9 holes up."""
    var = lambda pigeon, hole: pigeon * holes + hole + 1  # noqa: E731
    clauses = [[var(p, h) for h in range(holes)] for p in range(holes + 1)]
    for h in range(holes):
        for p in range(holes + 1):
            for q in range(p + 1, holes + 1):
                clauses.append([-var(p, h), -var(q, h)])
    return clauses


def satisfies(clauses, model):
    true = set(model)
    return all(any(lit in true for lit in clause) for clause in clauses)
