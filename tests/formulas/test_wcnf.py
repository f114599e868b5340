import math
import random
from decimal import Decimal, localcontext
from fractions import Fraction

import numpy
import pytest

from kelvane.formulas import CNFException, VarManager, WCNF, WCNFException
from kelvane.formulas import wcnf as wcnf_module


@pytest.fixture
def small():
    wcnf = WCNF()
    wcnf.add_clause([1, 2, 3])
    wcnf.add_clauses([[-1], [-2], [-3]], 1)
    return wcnf


def test_new_wcnf():
    wcnf = WCNF()
    assert (wcnf.hard_clauses, wcnf.soft_clauses) == ([], [])
    assert (wcnf.num_clauses(), wcnf.sum_soft_weights(), wcnf.top_weight(), wcnf.max_var()) == (0, 0, 1, 0)
    assert wcnf.feasible([]) is True and wcnf.cost([1]) == 0
    assert WCNF.INF_WEIGHT == 0
    for name in ("AbsFormula", "CNFException", "NewLineStreamer"):
        assert hasattr(wcnf_module, name)


def test_clauses_and_weights(small):
    assert small.hard_clauses == [[1, 2, 3]]
    assert small.soft_clauses == [(1, [-1]), (1, [-2]), (1, [-3])]
    assert (small.num_clauses(), small.sum_soft_weights(), small.top_weight()) == (4, 3, 4)


@pytest.mark.parametrize("assignment, cost, inverse", [
    ([1, 2], 3, 0), ([1, -2], 2, 1), ([], 3, 0), (None, 3, 0), ([7, -7], 3, 0), ([-1, -2, -3], 0, 3),
])
def test_cost(small, assignment, cost, inverse):
    assert small.cost(assignment) == cost
    assert small.cost(assignment, inverse=True) == inverse


@pytest.mark.parametrize("assignment, message", [
    ([1, -1], "Found literals -1 and 1 while getting the cost"),
    ([2, 2], "Found literals 2 and 2 while getting the cost"),
    ([0], "Unexpected variable 0 in model while getting the cost"),
])
def test_cost_refuses_bad_assignments(small, assignment, message):
    with pytest.raises(ValueError) as info:
        small.cost(assignment)
    assert str(info.value) == message
    assert small.sum_soft_weights() == 3
    with pytest.raises(ValueError, match="^Unexpected variable 0 in model while getting the cost$"):
        WCNF().cost([0])


def test_float_weights_and_hard_zero():
    wcnf = WCNF()
    wcnf.add_clause([4], 0.5)
    assert wcnf.soft_clauses == [(0.5, [4])]
    assert isinstance(wcnf.sum_soft_weights(), float) and wcnf.top_weight() == 1.5
    wcnf.add_clause([4], 0.0)
    wcnf.add_clause([5], False)
    assert wcnf.hard_clauses == [[4], [5]]
    wcnf.add_clause([1], True)
    assert wcnf.soft_clauses[-1] == (1, [1]) and type(wcnf.soft_clauses[-1][0]) is int


@pytest.mark.parametrize("weight, error, message", [
    (-1, WCNFException, "Unexpected negative weight while adding clauses"),
    (float("nan"), WCNFException, "Unexpected NaN weight while adding clauses"),
    (None, TypeError, None),
    ("3", TypeError, None),
])
def test_refused_weight_changes_nothing(weight, error, message):
    wcnf = WCNF()
    with pytest.raises(error) as info:
        wcnf.add_clause([6], weight)
    if message:
        assert str(info.value) == message
    assert (wcnf.hard_clauses, wcnf.soft_clauses, wcnf.sum_soft_weights(), wcnf.max_var()) == ([], [], 0, 0)
    with pytest.raises(error):
        wcnf.add_clauses([[6], [7]], weight)
    assert (wcnf.soft_clauses, wcnf.max_var()) == ([], 0)


def test_clause_errors_come_before_weight_errors():
    wcnf = WCNF()
    with pytest.raises(CNFException, match="^Clause without literals.$"):
        wcnf.add_clause([], 5)
    with pytest.raises(CNFException, match="^Clause cannot contain variable 0.$"):
        wcnf.add_clause([0], -1)
    with pytest.raises(CNFException, match="^Clause without literals.$"):
        wcnf.add_clauses([[1], [], [2]], 3)
    assert (wcnf.soft_clauses, wcnf.sum_soft_weights(), wcnf.max_var()) == ([], 0, 0)
    wcnf.add_clauses([], -1)  # nothing to add: the weight is not looked at


def test_add_clauses_sums_like_repeated_adding():
    bulk, single = WCNF(), WCNF()
    bulk.add_clauses([[i] for i in range(1, 11)], 0.1)
    for i in range(1, 11):
        single.add_clause([i], 0.1)
    # The exact sum of the ten floats, rounded once (adding them one by one gives 0.9999999999999999).
    assert bulk.sum_soft_weights() == single.sum_soft_weights() == float(10 * Fraction(0.1)) == 1.0
    assert bulk.soft_clauses == single.soft_clauses


# (weights, exact sum as sum_soft_weights() gives it): exact whatever the mix, rounded once to
# the result's type (float > Fraction > Decimal > int).
SUMS = [
    ([2**53, 1.0, 1], 9007199254740994.0),
    ([2**100, 0.5], float(2**100)),  # no float lies between: the classic file writes an int top weight
    ([Decimal("2.5"), 1022252642924199931852104787646], Decimal("1022252642924199931852104787648.5")),
    ([Decimal("0.1"), 0.2], float(Fraction(Decimal("0.1")) + Fraction(0.2))),
    ([Fraction(1, 3), Decimal("0.5")], Fraction(5, 6)),
    ([Decimal("2.50"), 1], Decimal("3.50")),
    ([numpy.int64(2**62), numpy.int64(2**62), numpy.uint64(2**64 - 1)], 2**63 + 2**64 - 1),
    ([numpy.float64(0.5), 2**53, numpy.float32(0.5)], float(2**53 + 1)),
    ([1e308, 1e308], math.inf),
    ([3, 4], 7),
]


@pytest.mark.parametrize("weights, total", SUMS, ids=range(len(SUMS)))
def test_sums_are_exact_and_rounded_once(weights, total):
    wcnf = WCNF()
    for i, weight in enumerate(weights):
        wcnf.add_clause([i + 1], weight)
    for got, expected in [(wcnf.sum_soft_weights(), total), (wcnf.cost([-(i + 1) for i in range(len(weights))]), total),
                          (wcnf.cost([]), total), (wcnf.copy().sum_soft_weights(), total)]:
        assert type(got) is type(expected) and got == expected and str(got) == str(expected)
    if not isinstance(total, float):
        assert Fraction(wcnf.top_weight()) == Fraction(total) + 1 and type(wcnf.top_weight()) is type(total)
    assert wcnf.cost([i + 1 for i in range(len(weights))], inverse=True) == total


def test_random_mixed_sums_equal_the_exact_sum_rounded_once():
    rng = random.Random(5)
    kinds = [lambda: rng.randint(1, 2**70), lambda: rng.random() * 10 ** rng.randint(-5, 20), lambda: 0.1,
             lambda: rng.randint(1, 9), lambda: Decimal(rng.randint(1, 10**30)).scaleb(-rng.randint(0, 12))]
    for _ in range(300):
        weights = [rng.choice(kinds)() for _ in range(rng.randint(1, 12))]
        bulk, single = WCNF(), WCNF()
        for i, weight in enumerate(weights):
            single.add_clause([i + 1], weight)
        bulk.add_clauses([[1]], weights[0])
        for weight in weights[1:]:
            bulk.add_clauses([[2], [3]][:1], weight)
        exact = sum(Fraction(w) for w in weights)
        if any(isinstance(w, float) for w in weights):
            expected = float(exact)
        elif any(isinstance(w, Decimal) for w in weights):
            expected = Decimal(exact.numerator) / Decimal(exact.denominator)
        else:
            expected = int(exact)
        with localcontext() as context:
            context.prec = 200
            if isinstance(expected, Decimal):
                expected = Decimal(exact.numerator) / Decimal(exact.denominator)
            for got in (single.sum_soft_weights(), bulk.sum_soft_weights(), single.cost([])):
                assert type(got) is type(expected) and got == expected, weights
        # The cost and its inverse: each the exact sum of its own weights, typed by them.
        model = [-(i + 1) if i % 2 else i + 1 for i in range(len(weights))]
        for inverse, part in [(False, [w for i, w in enumerate(weights) if i % 2]),
                              (True, [w for i, w in enumerate(weights) if not i % 2])]:
            got, expected = single.cost(model, inverse=inverse), exact_sum(part)
            assert type(got) is type(expected) and got == expected, (weights, inverse)


def exact_sum(weights):
    """The exact sum of `weights`, rounded once to a float if one took part, else a Fraction if
    one did, else a Decimal if one did, else an int."""
    exact = sum((Fraction(w) for w in weights), Fraction(0))
    kinds = {type(w) for w in weights}
    if float in kinds or numpy.float32 in kinds or numpy.float64 in kinds:
        return float(exact)
    if Fraction in kinds:
        return exact
    if Decimal in kinds:
        with localcontext() as context:
            context.prec = 200
            return Decimal(exact.numerator) / Decimal(exact.denominator)
    return int(exact)


# (weights of the soft clauses [1], [2], ..., assignment, weight of the satisfied ones)
INVERSE_COSTS = [
    ([2**53, 1.0, 1], [1, -2, 3], 9007199254740993),  # the float is not satisfied: an int
    ([2**53, 1.0, 1], [1, 2, 3], 9007199254740994.0),
    ([2**53, 1.0, 1], [-1, 2, -3], 1.0),
    ([1e16, 1.0, 1.0], [1, 2, 3], 1.0000000000000002e16),  # one by one: 1e16
    ([0.1, 0.2, 0.3], [1, 2, -3], 0.30000000000000004),
    ([3, Decimal("0.5")], [1, -2], 3),
    ([3, Decimal("0.5")], [-1, 2], Decimal("0.5")),
    ([3, Decimal("0.50")], [1, 2], Decimal("3.50")),
    ([Decimal("2.5"), 1022252642924199931852104787646], [1, 2], Decimal("1022252642924199931852104787648.5")),
    ([Fraction(1, 3), 2, Decimal("0.5")], [1, 2, -3], Fraction(7, 3)),
    ([numpy.int64(2**62), numpy.uint64(2**64 - 1), numpy.float32(0.5)], [1, 2, -3], 2**62 + 2**64 - 1),
    ([numpy.float64(0.5), 2**53, numpy.float32(0.5)], [1, 2, 3], float(2**53 + 1)),
    ([numpy.bool_(True), 2], [1, -2], 1),
    ([5, 7.5], [-1, -2], 0),  # nothing satisfied: the int 0
    ([5, 7.5], [], 0),
    ([0.0, 2], [1, 2], 2),  # a weight of zero makes a hard clause, which has no part in the cost
]


@pytest.mark.parametrize("weights, assignment, expected", INVERSE_COSTS, ids=range(len(INVERSE_COSTS)))
def test_inverse_cost_is_the_exact_sum_of_the_satisfied_weights(weights, assignment, expected):
    wcnf = WCNF()
    for i, weight in enumerate(weights):
        wcnf.add_clause([i + 1], weight)
    got = wcnf.cost(assignment, inverse=True)
    assert type(got) is type(expected) and got == expected and str(got) == str(expected)
    plain = [w.item() if isinstance(w, numpy.generic) else w for w in weights]
    satisfied = [w for i, w in enumerate(plain) if i + 1 in assignment and w != 0]
    exact = sum((Fraction(w) for w in satisfied), Fraction(0))
    assert (got == float(exact)) if isinstance(got, float) else (Fraction(got) == exact)
    # The two parts together are the whole, where no float rounds.
    if not any(isinstance(w, (float, numpy.floating)) for w in weights):
        assert Fraction(got) + Fraction(wcnf.cost(assignment)) == Fraction(wcnf.sum_soft_weights())


@pytest.mark.parametrize("hard, model, expected", [
    ([[1, 2, 3], [-1, -2], [-1, -3], [-2, -3]], [-1, 2, 3], False),
    ([[1, 2, 3], [-1, -2], [-1, -3], [-2, -3]], [-1, -2, 3], True),
    ([[1, 2, 3], [-1, -2]], [3], None),
    ([], [-1, -2], True),
    ([], [1, -1], False),          # a literal and its negation: not a model
    ([[1, 2, 3]], [1, -1], False),
])
def test_feasible(hard, model, expected):
    wcnf = WCNF()
    wcnf.add_clauses(hard)
    wcnf.add_clauses([[-1], [-2]], 1)
    assert wcnf.feasible(model) is expected


def test_copy_shares_nothing():
    class Mine(WCNF):
        pass

    src = Mine()
    src.add_clauses([[1, 2]])
    src.add_clause([-1], 2.5)
    src.add_comment("c")
    manager = src.var_manager
    dup = src.copy()
    assert type(dup) is WCNF
    assert dup.hard_clauses == src.hard_clauses and dup.soft_clauses == src.soft_clauses
    assert dup.hard_clauses[0] is not src.hard_clauses[0] and dup.soft_clauses[0][1] is not src.soft_clauses[0][1]
    assert (dup.sum_soft_weights(), dup.max_var(), dup.header()) == (2.5, 2, ["c"])
    assert dup.var_manager is not manager and src.var_manager is manager
    dup.add_clause([3], 1)
    dup.soft_clauses[0][1].append(5)
    assert src.soft_clauses == [(2.5, [-1])] and src.sum_soft_weights() == 2.5 and src.max_var() == 2


def test_private_helpers(small):
    assert small._get_ordered_interpretation([2, -1, 9]) == [-1, 2, None]
    with pytest.raises(ValueError, match="^Found literals 1 and -1 while getting the cost$"):
        small._get_ordered_interpretation([-1, 1])
    assert small._cost_full_interpretation([-1, 2, None]) == 2
    assert small._satisfied_clause([-1, 3], [-1, 2, None]) is True
    assert small._satisfied_clause([3], [-1, 2, None]) is False
    with pytest.raises(CNFException, match="^Soft clause weight can not be under 1.$"):
        small._check_weight(0)
    assert small._check_weight(0.5) is None


def test_shared_manager_and_positional_weight():
    vm = VarManager()
    wcnf = WCNF(vm)
    wcnf.add_clause([3], 2)
    assert vm.max_var() == 3 and wcnf.soft_clauses == [(2, [3])]
    assert math.isclose(wcnf.cost([-3]), 2)
