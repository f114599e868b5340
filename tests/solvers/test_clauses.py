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


# Every route that takes a literal or a variable, called with `value` in a literal's place.
LITERAL_ROUTES = {
    "add_clause": lambda s, v: s.add_clause([1, v]),
    "add_clauses": lambda s, v: s.add_clauses([[1], [2, v]]),
    "solve": lambda s, v: s.solve([1, v]),
    "solve_limited": lambda s, v: s.solve_limited([v]),
    "solve_hard_limited": lambda s, v: s.solve_hard_limited([v]),
    "propagate": lambda s, v: s.propagate([v]),
    "set_static_heuristic": lambda s, v: s.set_static_heuristic([v]),
    "set_decision_var": lambda s, v: s.set_decision_var(v, False),
    "set_polarity": lambda s, v: s.set_polarity(v, True),
    "unset_polarity": lambda s, v: s.unset_polarity(v),
    "get_polarity": lambda s, v: s.get_polarity(v),
    "value": lambda s, v: s.value(v),
}


@pytest.mark.parametrize("route", sorted(LITERAL_ROUTES))
def test_numpy_bools_are_refused_as_bools(solver_class, route):
    numpy = pytest.importorskip("numpy")
    call = LITERAL_ROUTES[route]
    messages = set()
    for value in (True, False, numpy.bool_(True), numpy.bool_(False)):
        solver = solver_class()
        solver.add_clause([-1, -2])
        with pytest.raises(TypeError, match="must be int, not bool$") as info:
            call(solver, value)
        messages.add(str(info.value))
        assert solver.max_var() == 2 and solver.num_clauses() == 1
        assert solver.solve([1]) is True and solver.value(2) is False
    assert len(messages) == 1  # numpy's bools get the very message of bool


def test_numpy_bool_arrays_are_refused(solver_class):
    numpy = pytest.importorskip("numpy")
    solver = solver_class()
    for clause in (numpy.array([True, True]), numpy.array([1, 0], dtype=bool)):
        with pytest.raises(TypeError, match="^a clause literal must be int, not bool$"):
            solver.add_clause(clause)
        with pytest.raises(TypeError, match="^a clause literal must be int, not bool$"):
            solver.add_clauses([[-1], clause])
        with pytest.raises(TypeError, match="^a clause literal must be int, not bool$"):
            solver.add_clauses(numpy.array([clause, clause]))
    with pytest.raises(TypeError, match="^an assumption must be int, not bool$"):
        solver.solve(numpy.array([True]))
    assert solver.max_var() == 0 and solver.num_clauses() == 0


@pytest.mark.parametrize("kind", ["int64", "int32", "uint32", "int8", "uint64"])
def test_numpy_integers_are_taken_everywhere(solver_class, kind):
    numpy = pytest.importorskip("numpy")
    one, two = numpy.array([1, 2], dtype=kind)
    solver = solver_class()
    solver.add_clauses(numpy.array([[1, 2], [-1, 2]], dtype="int64"))
    solver.add_clause([one, two])
    solver.set_polarity(one, False)
    solver.unset_polarity(one)
    solver.set_decision_var(two, True)
    assert solver.solve([one]) is True and solver.solve_limited([two]) is True
    assert solver.value(one) is True and solver.value(two) is True
    assert solver.solve([-1, -2]) is False


@pytest.mark.parametrize("call", ["positional", "keyword", "unbound", "subclass"])
def test_add_clause_call_forms(solver_class, call):
    class Sub(solver_class):
        pass

    solver = Sub() if call == "subclass" else solver_class()
    if call == "keyword":
        solver.add_clause(clause=(1, -2))
    elif call == "unbound":
        solver_class.add_clause(solver, iter([1, -2]))
    else:
        solver.add_clause([1, -2])
    assert solver.solve([-1]) is True and solver.solve([2, -1]) is False


@pytest.mark.parametrize("args,kwargs", [((), {}), (([1], [2]), {}), ((), {"claus": [1]}),
                                         (([1],), {"clause": [1]})])
def test_add_clause_wrong_arguments(solver_class, args, kwargs):
    solver = solver_class()
    with pytest.raises(TypeError, match=r"add_clause\(\): incompatible function arguments"):
        solver.add_clause(*args, **kwargs)
    assert solver.max_var() == 0


def test_add_clause_refuses_another_class_as_self(solver_class):
    from kelvane.solvers.sat import Cadical, Glucose41
    other = Cadical() if solver_class is Glucose41 else Glucose41()
    with pytest.raises(TypeError, match="incompatible function arguments"):
        solver_class.add_clause(other, [1])
    with pytest.raises(TypeError, match="incompatible function arguments"):
        solver_class.add_clause(object(), [1])
    assert other.max_var() == 0


def test_add_clause_help_text(solver_class):
    doc = solver_class.add_clause.__doc__
    assert doc.startswith(f"add_clause(self: kelvane.solvers.sat.solverbinder.{solver_class.__name__}, "
                          "clause: object) -> None\n")
    assert "Adds one clause" in doc
