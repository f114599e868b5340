import math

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
    assert bulk.sum_soft_weights() == single.sum_soft_weights() == sum([0.1] * 10, 0)
    assert bulk.soft_clauses == single.soft_clauses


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
