"""Literals at the solver's edge: refused clauses raise and leave the solver unchanged."""
import pytest

BAD_CLAUSES = [
    ([1, 0, 2], ValueError, "0 is not a literal"),
    ([0], ValueError, "0 is not a literal"),
    ([1, True], TypeError, "not bool"),
    ([False], TypeError, "not bool"),
    ([1, 2.0], TypeError, "not float"),
    (["1"], TypeError, "not str"),
    ([None], TypeError, "not NoneType"),
    ([2 ** 31], ValueError, "outside the range"),
    ([-(2 ** 31)], ValueError, "outside the range"),
    ([2 ** 70], ValueError, "outside the range"),
    (5, TypeError, "iterable"),
]


@pytest.mark.parametrize("clause,error,text", BAD_CLAUSES)
def test_bad_clause_changes_nothing(solver_class, clause, error, text):
    solver = solver_class()
    solver.add_clause([1, -2])
    with pytest.raises(error, match=text):
        solver.add_clause(clause)
    with pytest.raises(error, match=text):
        solver.add_clauses([[3, 4], clause])
    assert solver.max_var() == 2
    assert solver.num_clauses() == 1
    assert solver.solve([-3, -4]) is True  # [3, 4] was not added either


@pytest.mark.parametrize("assumptions,error", [([1, 0], ValueError), ([True], TypeError), ([2 ** 40], ValueError),
                                               (3, TypeError)])
def test_bad_assumptions(solver_class, assumptions, error):
    solver = solver_class()
    solver.add_clause([1, 2])
    with pytest.raises(error):
        solver.solve(assumptions)
    assert solver.solve() is True


@pytest.mark.parametrize("variable,error", [(0, ValueError), (-3, ValueError), (True, TypeError), (1.5, TypeError),
                                            (2 ** 40, ValueError)])
def test_bad_variables(solver_class, variable, error):
    solver = solver_class()
    for method, args in [("value", ()), ("set_decision_var", (False,)), ("set_polarity", (True,))]:
        with pytest.raises(error):
            getattr(solver, method)(variable, *args)


def test_int_like_literals_are_taken(solver_class):
    numpy = pytest.importorskip("numpy")
    solver = solver_class()
    solver.add_clause(numpy.array([1, -2], dtype=numpy.int64))
    solver.add_clauses(((3,), iter([-1, 2])))
    assert solver.max_var() == 3 and solver.solve([-1, -3]) is False


def test_largest_literal(solver_class):
    solver = solver_class()
    solver.add_clause([-100000, 1])
    assert solver.max_var() == 100000
    assert solver.solve([100000]) is True and solver.value(1) is True


def test_empty_clause_makes_the_solver_unsatisfiable(solver_class):
    solver = solver_class()
    solver.add_clause([1])
    solver.add_clause([])
    assert solver.solve() is False and solver.unsat_state() is True
