"""numpy values in the formula model: weights count as the plain numbers they stand for,
numpy literals are refused with messages that name their type, and weights that are no
numbers (arrays, complex numbers, ...) are refused naming their clause."""
import io
from decimal import Decimal
from fractions import Fraction

import pytest

from kelvane.formulas import CNF, CNFException, VarManager, WCNF, WCNFException
from kelvane.formulas.loaders import load_wcnf

np = pytest.importorskip("numpy")

BIG = 2 ** 62
INT_KINDS = [np.int64, np.int32, np.uint32, np.uint64, np.int8, np.uint8]


class RoutedWCNF(WCNF):
    """Overrides a step of add_clause, so clauses are added through the Python-level steps."""

    def _get_lit_clause(self, clause):
        return super()._get_lit_clause(clause)


def add_one_by_one(formula, clauses, weight):
    for clause in clauses:
        formula.add_clause(clause, weight)


def add_at_once(formula, clauses, weight):
    formula.add_clauses(clauses, weight)


ROUTES = {
    "add_clause": (WCNF, add_one_by_one),
    "add_clauses": (WCNF, add_at_once),
    "subclass add_clause": (RoutedWCNF, add_one_by_one),
    "subclass add_clauses": (RoutedWCNF, add_at_once),
}


@pytest.fixture(params=sorted(ROUTES))
def route(request):
    """(formula class, adder): every way a weight gets stored."""
    return ROUTES[request.param]


def soft_weights(formula):
    return [weight for weight, _ in formula.soft_clauses]


def exactly(value, expected):
    """Equal, and of the same plain type (a numpy value equals its plain number too)."""
    return type(value) is type(expected) and value == expected


@pytest.mark.parametrize("kind", INT_KINDS, ids=lambda kind: kind.__name__)
def test_mixed_weights_sum_exactly_and_the_file_loads_back(route, kind, tmp_path):
    cls, add = route
    formula = cls()
    add(formula, [[1, 2]], 0)
    add(formula, [[-1]], kind(1))
    add(formula, [[-2]], BIG)
    add(formula, [[-1, -2]], BIG)
    add(formula, [[2]], kind(3))
    total = 1 + BIG + BIG + 3
    assert [type(w) for w in soft_weights(formula)] == [int] * 4
    assert exactly(formula.sum_soft_weights(), total) and exactly(formula.top_weight(), total + 1)
    assert exactly(formula.cost([1, 2]), BIG + BIG + 1) and exactly(formula.cost([1, 2], inverse=True), 3)
    path = tmp_path / "mixed.wcnf"
    formula.write_dimacs_file(str(path))
    text = path.read_text()
    assert text.splitlines()[:2] == ["p wcnf 2 5 %d" % (total + 1), "%d 1 2 0" % (total + 1)]
    loaded = load_wcnf(str(path))
    assert loaded.soft_clauses == formula.soft_clauses and loaded.hard_clauses == formula.hard_clauses
    assert loaded.top_weight() == formula.top_weight()
    formula.write_dimacs_file(str(path), "simplified")
    assert load_wcnf(str(path)).soft_clauses == formula.soft_clauses


def test_uint64_weights_stay_integers():
    formula = WCNF()
    formula.add_clause([1], np.uint64(3))
    formula.add_clause([-1], np.uint64(3))
    assert exactly(formula.sum_soft_weights(), 6) and str(formula).splitlines()[0] == "p wcnf 1 2 7"
    formula.add_clauses([[1], [-1]], np.uint64(2 ** 63 - 1))
    formula.add_clause([1], np.uint64(2 ** 64 - 1))
    total = 6 + 2 * (2 ** 63 - 1) + 2 ** 64 - 1
    assert exactly(formula.sum_soft_weights(), total) and exactly(formula.top_weight(), total + 1)
    assert str(formula).splitlines()[0] == "p wcnf 1 5 %d" % (total + 1)
    assert soft_weights(formula)[-1] == 2 ** 64 - 1 and exactly(formula.cost([]), total)


@pytest.mark.parametrize("true, false", [(True, False), (np.bool_(True), np.bool_(False)),
                                         (np.array(True), np.array(False))],
                         ids=["bool", "numpy.bool_", "0-d array"])
def test_bool_weights_count_as_their_int(route, true, false):
    cls, add = route
    formula = cls()
    add(formula, [[-1], [-2]], true)
    add(formula, [[1, 2]], false)
    assert formula.soft_clauses == [(1, [-1]), (1, [-2])] and formula.hard_clauses == [[1, 2]]
    assert [type(w) for w in soft_weights(formula)] == [int, int]
    assert exactly(formula.sum_soft_weights(), 2) and exactly(formula.top_weight(), 3)
    text = "p wcnf 2 3 3\n3 1 2 0\n1 -1 0\n1 -2 0"
    assert str(formula) == text and str(formula.copy()) == text
    stream = io.StringIO()
    formula.copy().write_dimacs(stream, "simplified")
    assert stream.getvalue() == "h 1 2 0\n1 -1 0\n1 -2 0\n"


@pytest.mark.parametrize("weight", [np.float32(0.1), np.float16(2.5), np.longdouble(0.75), np.float64(1.5),
                                    np.array(0.25, dtype=np.float32)], ids=repr)
def test_numpy_float_weights_count_as_floats(route, weight):
    cls, add = route
    formula = cls()
    add(formula, [[1]], weight)
    add(formula, [[-1]], 2)
    plain = float(weight)
    assert formula.soft_clauses == [(plain, [1]), (2, [-1])] and type(soft_weights(formula)[0]) is float
    assert exactly(formula.sum_soft_weights(), plain + 2) and exactly(formula.top_weight(), plain + 3)
    assert exactly(formula.cost([-1]), plain)
    assert str(formula).splitlines()[:2] == ["p wcnf 1 2 %r" % (plain + 3), "%r 1 0" % plain]


def test_integer_array_and_index_objects_count_as_ints():
    class Weight:
        def __init__(self, value):
            self.value = value

        def __index__(self):
            return self.value

        def __eq__(self, other):
            return self.value == other

        def __gt__(self, other):
            return self.value > other

    formula = WCNF()
    formula.add_clause([1], np.array(5, dtype=np.int16))
    formula.add_clause([2], Weight(BIG))
    formula.add_clause([3], Weight(0))
    assert formula.soft_clauses == [(5, [1]), (BIG, [2])] and formula.hard_clauses == [[3]]
    assert [type(w) for w in soft_weights(formula)] == [int, int]


@pytest.mark.parametrize("weight", [np.int64(-1), np.float32("nan"), np.float64(-0.5), np.array(-3)], ids=repr)
def test_refused_numpy_weights_change_nothing(route, weight):
    cls, add = route
    formula = cls()
    add(formula, [[1]], 4)
    refused = "NaN" if np.isnan(weight) else "negative"
    with pytest.raises(WCNFException, match=f"^Unexpected {refused} weight while adding clauses$"):
        add(formula, [[2]], weight)
    assert formula.soft_clauses == [(4, [1])] and exactly(formula.sum_soft_weights(), 4)


NO_NUMBERS = [
    (np.array([5]), "array([5]) (numpy.ndarray)"),
    (np.array([True]), "array([ True]) (numpy.ndarray)"),
    (np.array([0]), "array([0]) (numpy.ndarray)"),
    (np.array([]), "array([], dtype=float64) (numpy.ndarray)"),
    (np.array([1, 2]), "array([1, 2]) (numpy.ndarray)"),
    (np.array([[3]]), "array([[3]]) (numpy.ndarray)"),
    (np.complex128(3), "(3+0j) (numpy.complex128)"),
    (np.array(2 + 0j), "array(2.+0.j) (numpy.ndarray)"),
    (3j, "3j (complex)"),
    (complex(0), "0j (complex)"),
    ([5], "[5] (list)"),
    (None, "None (NoneType)"),
    ("3", "'3' (str)"),
    (np.str_("4"), "'4' (numpy.str_)"),
]


@pytest.mark.parametrize("weight, shown", NO_NUMBERS, ids=[shown for _, shown in NO_NUMBERS])
def test_weights_that_are_no_numbers_are_refused(route, weight, shown):
    cls, add = route
    formula = cls()
    add(formula, [[1, 2]], 0)
    add(formula, [[-1]], 4)
    before = (formula.hard_clauses, formula.soft_clauses, formula.sum_soft_weights(), formula.max_var())
    message = "Expected the weight of clause [-2, 3] to be a number, found " + shown
    with pytest.raises(TypeError) as caught:
        add(formula, [[-2, 3], [2]], weight)
    assert str(caught.value) == message
    with pytest.raises(TypeError, match="^Expected the weight of clause "):
        formula.add_clauses(iter([[-2, 3], [2]]), weight)
    # Every route looks at the weight before it makes a variable.
    after = (formula.hard_clauses, formula.soft_clauses, formula.sum_soft_weights(), formula.max_var())
    assert after == before
    assert str(formula).splitlines()[1:] == ["5 1 2 0", "4 -1 0"]


def test_a_long_clause_is_named_by_its_first_literals():
    with pytest.raises(TypeError, match=r"^Expected the weight of clause \[1, 2, 3, 4, 5, 6, 7, 8, 9, 10, \.\.\.\] "):
        WCNF().add_clause(range(1, 100), np.array([1]))


@pytest.mark.parametrize("weight", [np.array(5), np.array([[5]])[0, 0], np.int16(5), np.uint64(5), Fraction(5),
                                    Decimal(5), 5.0, np.float32(5)], ids=repr)
def test_numbers_of_other_kinds_stay_weights(route, weight):
    cls, add = route
    formula = cls()
    add(formula, [[1], [2]], weight)
    assert formula.soft_clauses == [(5, [1]), (5, [2])] and formula.sum_soft_weights() == 10
    stored = formula.soft_clauses[0][0]
    assert str(formula).splitlines()[-2:] == [f"{stored} 1 0", f"{stored} 2 0"]


def test_numpy_weights_put_into_the_lists_directly():
    # Filled past add_clause: sums, costs, copies and the text still take the plain numbers.
    formula = WCNF()
    formula.add_clause([1, 2])
    formula.soft_clauses.extend([(np.int64(BIG), [-1]), (np.int64(BIG), [-2]), (np.bool_(True), [-1, -2])])
    assert exactly(formula.cost([1, 2]), 2 * BIG + 1) and exactly(formula.cost([-1, 2]), BIG)
    lines = str(formula).splitlines()
    assert lines == ["p wcnf 2 4 %d" % (2 * BIG + 2), "%d 1 2 0" % (2 * BIG + 2),
                     "%d -1 0" % BIG, "%d -2 0" % BIG, "1 -1 -2 0"]
    copy = formula.copy()
    assert [type(w) for w in soft_weights(copy)] == [int, int, int] and str(copy) == str(formula)


@pytest.mark.parametrize("kind", [np.int64, np.int32, np.int16, np.int8, lambda x: np.array([x])[0], np.array],
                         ids=["int64", "int32", "int16", "int8", "array element", "array"])
def test_numpy_literals_put_into_soft_clauses_count_as_their_ints(kind):
    # Clauses appended to soft_clauses, where add_clause would refuse them: cost reads each literal as
    # the int it stands for, whatever the assignment, as it reads the same clauses of ints.
    plain = WCNF()
    plain.add_clause([1, 2, 3])
    plain.soft_clauses.extend([(3, [-1]), (2, [1, -3]), (4, [2, 3]), (1, [-2, -3, 7])])
    formula = plain.copy()
    if kind is np.array:
        formula.soft_clauses[:] = [(weight, np.array(clause)) for weight, clause in plain.soft_clauses]
    else:
        formula.soft_clauses[:] = [(weight, [kind(x) for x in clause]) for weight, clause in plain.soft_clauses]
    for assignment in ([], [1], [-1, 2], [1, -2, 3], [-1, -2, -3], [1, 2, 3]):
        assert formula.cost(assignment) == plain.cost(assignment), assignment
        assert formula.cost(assignment, inverse=True) == plain.cost(assignment, inverse=True), assignment


@pytest.mark.parametrize("lit, type_name", [(np.int64(5), "numpy.int64"), (np.bool_(True), "numpy.bool_"),
                                            (np.uint32(2), "numpy.uint32")])
def test_numpy_literals_are_refused_naming_their_type(lit, type_name):
    message = "^Unexpected literal %s \\(%s\\)$" % (lit, type_name)
    with pytest.raises(ValueError, match=message):
        VarManager().get_lit(lit)
    for formula in (CNF(), WCNF(), RoutedWCNF()):
        with pytest.raises(ValueError, match=message):
            formula.add_clause([1, lit])
        assert formula.max_var() == 0
    with pytest.raises(TypeError, match="found %s \\(%s\\)$" % (lit, type_name)):
        VarManager().extend_vars(lit)
    # Plain values keep their messages.
    with pytest.raises(ValueError, match="^Unexpected literal 2.0$"):
        VarManager().get_lit(2.0)
    with pytest.raises(CNFException, match="^Clause without literals.$"):
        WCNF().add_clause([], lit)


def test_numpy_values_in_clause_lists_are_named_in_refusals():
    # Clauses filled past add_clause, and a renumbering of numpy ints.
    formula = CNF()
    formula.add_clauses([[1, 2], [-1, 3]])
    formula.clauses[1][0] = np.int64(-1)
    with pytest.raises(TypeError, match="^Expected integer literals, found -1 \\(numpy.int64\\)$"):
        formula.statistics()
    with pytest.raises(ValueError, match="^Clause literal -1 \\(numpy.int64\\) is not a literal"):
        formula.shuffle(vars=[2, 1, 3], polarity=False, seed=1)
    formula.clauses[1][0] = -1
    with pytest.raises(ValueError, match="permutation of 1..3, found 2 \\(numpy.int64\\)$"):
        formula.shuffle(vars=[np.int64(2), 1, 3], polarity=False, seed=1)
    assert formula.clauses == [[1, 2], [-1, 3]]
