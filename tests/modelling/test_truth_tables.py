"""TruthTable and resolve (kelvane.modelling.modelling)."""
import pytest

from kelvane.modelling import And, Bool, Int, Not, Problem, TruthTable, resolve

x, y, z = (Bool(n) for n in "xyz")


def lines(text):
    return [line.split("|")[1:-1] for line in text.split("\n")]


def cells(text):
    rows = lines(text)
    return [[cell.strip() for cell in row] for row in rows[:1] + rows[2:]]


def test_one_problem():
    text = TruthTable(Problem(x & ~y))._truth_table()
    assert text.split("\n")[0] == "| x | y | x & ~y |"
    assert text.split("\n")[1] == "+---+---+--------+"
    assert cells(text) == [["x", "y", "x & ~y"], ["0", "0", "0"], ["0", "1", "0"], ["1", "0", "1"], ["1", "1", "0"]]


def test_variable_order_and_extra_columns():
    table = TruthTable(Problem(x & ~y))
    assert [row[:2] for row in cells(table._truth_table([y]))] == [["y", "x"], ["0", "0"], ["0", "1"], ["1", "0"],
                                                                  ["1", "1"]]
    rows = cells(table._truth_table(variable_order=[z]))
    assert rows[0] == ["z", "x", "y", "x & ~y"] and len(rows) == 9
    assert [r[3] for r in rows[1:5]] == [r[3] for r in rows[5:]]
    rows = cells(table._truth_table([Int("i")]))
    assert rows[0][0] == "i" and len(rows) == 9


def test_shared_variables_and_constants():
    table = TruthTable(Problem(x | y, name="x or y"), Problem(And(x, z, Bool.TRUE)))
    rows = cells(table._truth_table())
    assert rows[0] == ["x", "y", "z", "__CONSTANT_TRUE__", "x or y", "x & z & __CONSTANT_TRUE__"]
    assert len(rows) == 17
    assert all(r[5] == ("1" if r[0] == r[2] == "1" else "0") for r in rows[1:])


def test_print_writes_the_table(capsys):
    table = TruthTable(Problem(x))
    expected = table._truth_table() + "\n"
    for args in ((), (None,), ([],)):
        table.print(*args)
        assert capsys.readouterr().out == expected
    TruthTable().print([x])
    assert cells(capsys.readouterr().out.rstrip("\n")) == [["x"], ["0"], ["1"]]


@pytest.mark.parametrize("order, message", [
    ([x, x], "Repeated variable x found in variable_order"),
    ([x, Bool("x")], "Repeated variable x found in variable_order"),
    ([x & y], "Expected Variable not type <class 'kelvane.modelling.expressions.And'>"),
])
def test_bad_variable_order(order, message):
    with pytest.raises(ValueError) as info:
        TruthTable(Problem(x))._truth_table(order)
    assert str(info.value) == message


def test_different_variables_under_one_name():
    p = Problem(y)
    p.mapping["y"] = Int("y")
    with pytest.raises(ValueError, match="^Internal Error. Expected formula manipulation to be exactly equal$"):
        TruthTable(Problem(y), p)._truth_table()


def test_type_checks():
    with pytest.raises(ValueError, match="^Unexpected type <class 'list'>$"):
        TruthTable([Problem(x)])
    table = TruthTable(Problem(x))
    with pytest.raises(ValueError, match="^Unexpected type <class 'int'>$"):
        table.add_problem(5)
    assert len(table.problems) == 1  # refused before it is kept
    table.add_problem(Problem(y))
    assert len(table.problems) == 2 and cells(table._truth_table())[0] == ["x", "y", "x", "y"]


X, Y, Z = x, y, z
nx, ny = Not(x), Not(y)


@pytest.mark.parametrize("c1, c2, expected", [
    ([], [], []),
    ([X], [nx], []),
    ([X, Y], [nx, Z], [Y, Z]),
    ([nx, Y], [X, Z], [Y, Z]),
    ([X, Y], [nx, Y], [Y]),
    ([X, Y], [nx, ny], None),
    ([X, X], [nx], None),
    ([X], [Y], [X, Y]),
    ([X], [ny], [X, ny]),
    ([Y, Y], [Z], [Y, Y, Z]),
    ([Z], [Y, Y], [Z, Y]),
    ([X, Y], [nx, nx], [Y, nx]),
    ([X], [Bool("x")], [X]),
    ([Bool.TRUE], [Bool.FALSE], [Bool.TRUE, Bool.FALSE]),
    ([Bool.TRUE], [Not(Bool.TRUE)], []),
])
def test_resolve(c1, c2, expected):
    result = resolve(c1, c2)
    if expected is None:
        assert result is None
    else:
        assert len(result) == len(expected) and all(r is e for r, e in zip(result, expected))


@pytest.mark.parametrize("c1, c2, error, message", [
    ([X, nx], [Y], ValueError, "Tautologies are not allowed as clauses"),
    ([Y], [X, nx], ValueError, "Tautologies are not allowed as clauses"),
    ((X,), [Y], ValueError, "Not a clause (not a list)"),
    ([X & Y], [Z], ValueError, "Not in clausal form"),
    ([Not(nx)], [Z], ValueError, "Not in clausal form"),
    ([1], [Y], AttributeError, None),
    ([1, 2], [-1], AttributeError, None),  # ints are no expressions: no is_literal
])
def test_resolve_refusals(c1, c2, error, message):
    with pytest.raises(error) as info:
        resolve(c1, c2)
    if message:
        assert str(info.value) == message
