import itertools
import operator
import re

import pytest
from pysat.solvers import Minisat22

from kelvane.encoders.pb import Encoder

COMPARISONS = {"<": operator.le, ">": operator.ge, "=": operator.eq}
PUBLIC_K = {"<": Encoder.at_most_k, ">": Encoder.at_least_k, "=": Encoder.exactly_k}
PUBLIC_ONE = {"<": Encoder.at_most_one, ">": Encoder.at_least_one, "=": Encoder.exactly_one}
# Encodings that serve only bound 1, except for at-least constraints.
ONLY_BOUND_ONE = {"pairwise", "bitwise", "ladder"}

LITERAL_SETS = [[4], [1, -2], [3, -1, 2], [-1, 2, -3, 4, 5], [1, -2, 3, -4, 5, 6, -7, 8]]
WEIGHTED_SETS = [
    ([2], [3]),
    ([1, -2, 3], [2, 1, 3]),
    ([-1, 2, 3, -4], [1, 2, 2, 5]),
    ([1, 2, -3, 4, -5, 6], [3, 1, 4, 1, 5, 2]),
    ([1, -2, 3, 4, -5, 6, 7, -8], [2, 7, 1, 8, 2, 8, 1, 8]),
]

DOCUMENTED = [
    (lambda: Encoder.at_least_one([1, 2, 3]), (3, [[1, 2, 3]])),
    (lambda: Encoder.at_most_k([1, 2, 3], 2), (3, [[-1, -2, -3]])),
    (lambda: Encoder.at_most_one([1, 2, 3]), (5, [[4, -1], [-2, 5], [-4, 5], [-2, -4], [-3, -5]])),
    (lambda: Encoder.at_most_one([1, 2, 3], weights=[1, 2, 1]), (3, [[-2], [-3, -1]])),
    (lambda: Encoder.exactly_one([1, 2, 3], weights=[2, 1, 1]), (3, [[-1], [3, 2], [-3, -2]])),
    (lambda: Encoder.range_k1_k2([1, 2, 3], 2, 1), (3, [[1, 2, 3], [-1, -2, -3]])),
    # never below the max_var given, so that chained encodings do not reuse variables
    (lambda: Encoder.at_most_k([], 2, max_var=4), (4, [])),
    (lambda: Encoder.at_most_k([1, 2, 3], 3, max_var=10), (10, [])),
    (lambda: Encoder.at_least_k([1, 2, 3], 0, max_var=10), (10, [])),
]


@pytest.mark.parametrize("call, expected", DOCUMENTED)
def test_documented_results(call, expected):
    assert call() == expected


def card_cases():
    for name in Encoder.card_encodings():
        for comparator in COMPARISONS:
            for literals in LITERAL_SETS:
                for bound in range(-1, len(literals) + 2):
                    if name in ONLY_BOUND_ONE and bound != 1:
                        if comparator != ">" or 1 < bound <= len(literals) and bound != len(literals) - 1:
                            continue
                    yield name, comparator, literals, bound


@pytest.mark.parametrize("name, comparator, literals, bound", list(card_cases()))
def test_cardinality_encodings_hold_exactly(name, comparator, literals, bound, check_encoding, auxiliaries_above):
    max_var = max(abs(lit) for lit in literals) + 2
    top, clauses = PUBLIC_K[comparator](literals, bound, max_var=max_var, encoding=name)
    check_encoding(clauses, literals, None, lambda total: COMPARISONS[comparator](total, bound))
    auxiliaries_above(clauses, literals, max_var, top)


def pb_cases():
    for name in Encoder.pb_encodings():
        for comparator in COMPARISONS:
            for literals, weights in WEIGHTED_SETS:
                for bound in range(-1, sum(weights) + 2):
                    yield name, comparator, literals, weights, bound


@pytest.mark.parametrize("name, comparator, literals, weights, bound", list(pb_cases()))
def test_pseudo_boolean_encodings_hold_exactly(name, comparator, literals, weights, bound, check_encoding,
                                               auxiliaries_above):
    top, clauses = PUBLIC_K[comparator](literals, bound, weights=weights, encoding=name)
    check_encoding(clauses, literals, weights, lambda total: COMPARISONS[comparator](total, bound))
    auxiliaries_above(clauses, literals, max(abs(lit) for lit in literals), top)


@pytest.mark.parametrize("comparator", COMPARISONS)
@pytest.mark.parametrize("weights", [None, [2, 1, 3]])
def test_bound_one_calls_are_bound_one_of_k_calls(comparator, weights):
    literals = [1, -2, 3]
    assert PUBLIC_ONE[comparator](literals, weights=weights) == PUBLIC_K[comparator](literals, 1, weights=weights)


def range_cases():
    for name in Encoder.card_encodings():
        for literals in LITERAL_SETS[1:4]:
            for lower in range(-1, len(literals) + 2):
                for upper in range(-1, len(literals) + 2):
                    if name in ONLY_BOUND_ONE and (upper != 1 or 1 < lower <= len(literals) and
                                                   lower != len(literals) - 1):
                        continue
                    yield name, literals, None, upper, lower
    for name in Encoder.pb_encodings():
        for literals, weights in WEIGHTED_SETS[1:4]:
            for lower in range(-1, sum(weights) + 2, 2):
                for upper in range(-1, sum(weights) + 2, 2):
                    yield name, literals, weights, upper, lower


@pytest.mark.parametrize("name, literals, weights, upper, lower", list(range_cases()))
def test_range_holds_exactly(name, literals, weights, upper, lower, check_encoding, auxiliaries_above):
    top, clauses = Encoder.range_k1_k2(literals, upper, lower, weights=weights, encoding=name)
    check_encoding(clauses, literals, weights, lambda total: lower <= total <= upper)
    auxiliaries_above(clauses, literals, max(abs(lit) for lit in literals), top)


def test_range_on_cardinality_route_puts_at_least_first_and_numbers_above_it():
    literals = [1, 2, 3, 4]
    geq = Encoder.at_least_k(literals, 2, encoding="totalizer")
    top, clauses = Encoder.range_k1_k2(literals, 3, 2, encoding="totalizer")
    assert clauses[: len(geq[1])] == geq[1]
    assert top > geq[0]
    leq_vars = {abs(lit) for clause in clauses[len(geq[1]):] for lit in clause} - set(literals)
    assert min(leq_vars) > geq[0]


@pytest.mark.parametrize(
    "weights, route",
    [(None, "card"), ([], "card"), ([1, 1, 1], "card"), ([1.0, True, 1], "card"), ([1, 2, 1], "pb")],
)
def test_route_follows_the_weights(weights, route):
    # "totalizer" exists only as a cardinality name, "adder" only as a weighted one.
    name, other = ("totalizer", "adder") if route == "card" else ("adder", "totalizer")
    Encoder.at_most_k([1, 2, 3], 2, weights=weights, encoding=name)
    with pytest.raises(ValueError):
        Encoder.at_most_k([1, 2, 3], 2, weights=weights, encoding=other)


@pytest.mark.parametrize("max_var", [None, 0])
@pytest.mark.parametrize("weights", [None, [2, 1, 3]])
def test_missing_max_var_is_the_largest_variable(max_var, weights):
    top, clauses = Encoder.at_most_k([-5, 2, 3], 1 if weights is None else 3, weights=weights, max_var=max_var,
                                     encoding="seqcounter")
    aux = {abs(lit) for clause in clauses for lit in clause} - {5, 2, 3}
    assert aux and min(aux) == 6 and top == max(aux)


def test_clause_lists_are_the_librarys_own():
    from pysat.card import CardEnc

    class Spy:
        calls = []

        @classmethod
        def atmost(cls, **kwargs):
            result = CardEnc.atmost(**kwargs)
            cls.calls.append((kwargs, result))
            return result

    saved = Encoder.card_at_k_method["<"]
    Encoder.card_at_k_method["<"] = Spy.atmost
    try:
        top, clauses = Encoder.at_most_k([1, 2, 3], 1, max_var=7, encoding="ladder")
    finally:
        Encoder.card_at_k_method["<"] = saved
    (kwargs, result), = Spy.calls
    assert kwargs == {"lits": [1, 2, 3], "bound": 1, "top_id": 7, "encoding": Encoder.cardenc["ladder"]}
    assert clauses is result.clauses and top == result.nv


ERRORS = [
    # (call, exception, message or None for the platform's own)
    (lambda: Encoder.at_most_k([], 2), ValueError, None),
    (lambda: Encoder.at_most_k([], 2, encoding="nothing"), ValueError, None),
    (lambda: Encoder.at_most_k(["a"], 2), TypeError, None),
    (lambda: Encoder.at_most_k([], 2, weights=[2], max_var=4), ValueError, "No literals are provided"),
    (lambda: Encoder.at_most_k([1, 2, 3], 2, encoding="pairwise"), ValueError,
     "pairwise encoding not supported for AMK."),
    (lambda: Encoder.at_most_k([1, 2, 3], 0, encoding="pairwise"), ValueError,
     "pairwise encoding not supported for AMK."),
    (lambda: Encoder.exactly_k([1, 2, 3], 2, encoding="ladder"), ValueError,
     "ladder encoding not supported for EQUAL if bound greater than 1."),
    (lambda: Encoder.range_k1_k2([1, 2, 3], 2, 1, encoding="bitwise"), ValueError,
     "bitwise encoding not supported for RANGE if leq bound greater than 1."),
    (lambda: Encoder.at_most_k([1, 2, 3], 2, weights=[2, 1, 1], encoding="totalizer"), ValueError,
     'Not such "totalizer" pseudo-boolean encoding available for at most one.'),
    (lambda: Encoder.at_most_k([1, 2, 3], 2, encoding="adder"), ValueError,
     'Not such "adder" encoding available for Encoder.at_most_k: with no weights, or every weight 1, '
     'the constraint is a cardinality one, encoded by the names of Encoder.card_encodings().'),
    # A weighted name with every weight 1: the refusal names the call.
    (lambda: Encoder.exactly_k([1, 2, 3], 2, weights=[1, 1, 1], encoding="binarymerge"), ValueError,
     'Not such "binarymerge" encoding available for Encoder.exactly_k: with no weights, or every '
     'weight 1, the constraint is a cardinality one, encoded by the names of Encoder.card_encodings().'),
    (lambda: Encoder.at_least_k([1, 2, 3], 2, encoding="adder"), ValueError,
     'Not such "adder" encoding available for Encoder.at_least_k: with no weights, or every weight 1, '
     'the constraint is a cardinality one, encoded by the names of Encoder.card_encodings().'),
    (lambda: Encoder.at_least_one([1, 2, 3], weights=[1, 1, 1], encoding="bdd"), ValueError,
     'Not such "bdd" encoding available for Encoder.at_least_one: with no weights, or every weight 1, '
     'the constraint is a cardinality one, encoded by the names of Encoder.card_encodings().'),
    (lambda: Encoder.range_k1_k2([1, 2, 3], 2, 1, encoding="bdd"), ValueError,
     'Not such "bdd" encoding available for Encoder.range_k1_k2: with no weights, or every '
     'weight 1, the constraint is a cardinality one, encoded by the names of Encoder.card_encodings().'),
    (lambda: Encoder.at_most_k([1, 2, 3], 2, encoding="nested"), ValueError,
     'Not such "nested" encoding available for at most one.'),
    (lambda: Encoder.at_most_k([1, 2, 3], 2, weights=[2]), ValueError,
     "Same nunber of weights and literals must be provided."),
    (lambda: Encoder.at_most_k([1, 2, 3], 2, weights=[2, "1", 1]), TypeError, "Weights must be an integers list."),
    (lambda: Encoder.at_most_k([1, 2, 3], 2, weights=5), TypeError, None),
    # Mended: weights never pair up silently with fewer or more literals.
    (lambda: Encoder.at_most_k([1, 2, 3], 2, weights=[1]), ValueError,
     "Same nunber of weights and literals must be provided."),
    (lambda: Encoder.range_k1_k2([1, 2, 3], 2, 1, weights=[1, 1]), ValueError,
     "Same nunber of weights and literals must be provided."),
    (lambda: Encoder.range_k1_k2([1, 2, 3], 2, 1, weights=[2, 1]), ValueError,
     "Same nunber of weights and literals must be provided."),
    (lambda: Encoder.range_k1_k2([1, 2.0, 3], 2, 1, weights=[2, 1, 1]), ValueError,
     "Literals must be an integers list."),
    # Mended: literal 0 and a max_var below the literals' variables.
    (lambda: Encoder.at_most_k([1, 0, 3], 2), ValueError, "Literals cannot contain variable 0."),
    (lambda: Encoder.at_most_k([1, 0, 3], 2, weights=[1, 2, 1]), ValueError, "Literals cannot contain variable 0."),
    (lambda: Encoder.range_k1_k2([0, 2], 1, 0), ValueError, "Literals cannot contain variable 0."),
    (lambda: Encoder.range_k1_k2([0, 2], 1, 0, weights=[2, 1]), ValueError, "Literals cannot contain variable 0."),
    (lambda: Encoder.at_most_k([1, -5, 3], 2, max_var=4), ValueError,
     "max_var 4 is below the largest variable of the literals (5)."),
    (lambda: Encoder.at_least_k([1, 2, 3], 2, weights=[1, 2, 1], max_var=2), ValueError,
     "max_var 2 is below the largest variable of the literals (3)."),
    (lambda: Encoder.range_k1_k2([1, 2, 3], 2, 1, max_var=1), ValueError,
     "max_var 1 is below the largest variable of the literals (3)."),
    (lambda: Encoder.range_k1_k2([1, 2, 3], 2, 1, weights=[1, 2, 1], max_var=1), ValueError,
     "max_var 1 is below the largest variable of the literals (3)."),
]


@pytest.mark.parametrize("call, exception, message", ERRORS)
def test_refusals(call, exception, message):
    with pytest.raises(exception) as raised:
        call()
    if message is not None:
        assert str(raised.value) == message


def test_platform_messages_are_the_platforms():
    with pytest.raises(ValueError) as ours:
        Encoder.at_most_k([], 2)
    with pytest.raises(ValueError) as theirs:
        max([])
    assert str(ours.value) == str(theirs.value)


@pytest.mark.parametrize("name", sorted(ONLY_BOUND_ONE))
@pytest.mark.parametrize("literals, bound", [([1, 2, 3, 4], 2), ([1, 2, 3], 3), ([1, 2, 3, 4, 5], 3)])
def test_at_least_that_the_library_cannot_encode_is_refused(name, literals, bound):
    message = f"{name} encoding not supported for ALK if bound greater than 1, unless it is the number of literals minus 1."
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        Encoder.at_least_k(literals, bound, encoding=name)
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        Encoder.range_k1_k2(literals, 1, bound, encoding=name)


@pytest.mark.parametrize(
    "call",
    [lambda: Encoder.at_most_k([1, 2, 3], -1, max_var=6, encoding="cardnetwrk"),
     lambda: Encoder.at_least_k([1, 2, 3], 4, max_var=6, encoding="cardnetwrk"),
     lambda: Encoder.exactly_k([1, 2, 3], 4, max_var=6, encoding="seqcounter"),
     lambda: Encoder.range_k1_k2([1, 2, 3], -1, 0, max_var=6, encoding="cardnetwrk"),
     lambda: Encoder.range_k1_k2([1, 2, 3], 3, 4, max_var=6, encoding="totalizer")],
)
def test_counts_no_assignment_meets_are_the_empty_clause(call):
    assert call() == (6, [[]])


@pytest.mark.parametrize("call, holds", [
    (lambda: Encoder.exactly_one([1, 2, 3], encoding="ladder"), lambda total: total == 1),
    (lambda: Encoder.at_least_k([1, 2, 3], 2, encoding="pairwise"), lambda total: total >= 2),
    (lambda: Encoder.range_k1_k2([1, 2, 3], 1, 0, encoding="bitwise"), lambda total: 0 <= total <= 1),
])
def test_accepted_edge_names(call, holds, check_encoding, auxiliaries_above):
    top, clauses = call()
    check_encoding(clauses, [1, 2, 3], None, holds)
    auxiliaries_above(clauses, [1, 2, 3], 3, top)


def test_max_var_equal_to_largest_variable_is_accepted():
    assert Encoder.at_most_k([1, 2, 3], 1, max_var=3, encoding="seqcounter")[0] == 5


# The caller's own variables between the literals and max_var, held at fixed values: an
# auxiliary variable numbered among them would change the constraint.
CALLER_LITERALS = [1, -2, 3, 4]
CALLER_MAX_VAR = 10
CALLER_UNITS = [[-5], [6], [-7], [8], [-9], [10]]


def constrained_cases():
    n = len(CALLER_LITERALS)
    for name in ["best", "totalizer", "sortnetwrk", "kmtotalizer"]:
        for comparator in COMPARISONS:
            for bound in range(-1, n + 2):
                yield PUBLIC_K[comparator], (bound,), None, name, lambda t, c=comparator, k=bound: COMPARISONS[c](t, k)
        for upper, lower in [(1, 0), (n, 0), (n + 1, -1), (2, 1), (3, 3), (1, 2)]:
            yield Encoder.range_k1_k2, (upper, lower), None, name, lambda t, u=upper, l=lower: l <= t <= u
    weights = [2, 1, 3, 1]
    for name in ["best", "bdd", "adder"]:
        for comparator in COMPARISONS:
            for bound in [-1, 0, 3, 7, 8]:
                yield PUBLIC_K[comparator], (bound,), weights, name, lambda t, c=comparator, k=bound: COMPARISONS[c](t, k)
        for upper, lower in [(7, 0), (8, -1), (4, 2), (7, 7)]:
            yield Encoder.range_k1_k2, (upper, lower), weights, name, lambda t, u=upper, l=lower: l <= t <= u


@pytest.mark.parametrize("call, bounds, weights, name, holds", list(constrained_cases()))
def test_encodings_leave_the_callers_variables_alone(call, bounds, weights, name, holds, check_encoding,
                                                    auxiliaries_above):
    top, clauses = call(CALLER_LITERALS, *bounds, weights=weights, max_var=CALLER_MAX_VAR, encoding=name)
    auxiliaries_above(clauses, CALLER_LITERALS, CALLER_MAX_VAR, top)
    check_encoding(list(clauses) + CALLER_UNITS, CALLER_LITERALS, weights, holds)


def test_range_with_trivial_lower_bound_and_callers_units():
    top, clauses = Encoder.range_k1_k2([1, 2, 3, 4], 1, 0, max_var=10)
    assert top > 10 and min({abs(lit) for c in clauses for lit in c} - {1, 2, 3, 4}) == 11
    with Minisat22(bootstrap_with=clauses + [[-5], [-6], [-7]]) as solver:
        assert solver.solve(assumptions=[1, -2, -3, -4])


def count(values, literals, weights=None):
    weights = weights or [1] * len(literals)
    return sum(w for lit, w in zip(literals, weights) if values[abs(lit) - 1] == (lit > 0))


# Two encodings chained through the returned top, over the variables 1..6, with the
# caller's own variables 7 and 8 held by unit clauses.
CHAINS = [
    (lambda top: Encoder.at_most_k([1, 2, 3], 3, max_var=top),
     lambda top: Encoder.at_most_one([4, 5, 6], max_var=top),
     lambda v: count(v, [4, 5, 6]) <= 1),
    (lambda top: Encoder.at_least_k([1, 2, 3], 0, max_var=top),
     lambda top: Encoder.exactly_k([-1, 4, 5, 6], 2, max_var=top),
     lambda v: count(v, [-1, 4, 5, 6]) == 2),
    (lambda top: Encoder.at_most_k([1, 2, 3], 1, max_var=top),
     lambda top: Encoder.range_k1_k2([3, 4, 5, 6], 3, 1, max_var=top, encoding="totalizer"),
     lambda v: count(v, [1, 2, 3]) <= 1 and 1 <= count(v, [3, 4, 5, 6]) <= 3),
    (lambda top: Encoder.at_least_k([1, 2, 3], 2, weights=[1, 2, 1], max_var=top),
     lambda top: Encoder.range_k1_k2([4, 5, 6], 1, 0, max_var=top),
     lambda v: count(v, [1, 2, 3], [1, 2, 1]) >= 2 and count(v, [4, 5, 6]) <= 1),
]


@pytest.mark.parametrize("first, second, holds", CHAINS)
def test_chained_encodings_take_fresh_variables(first, second, holds):
    top1, clauses1 = first(8)
    top2, clauses2 = second(top1)
    assert 8 <= top1 <= top2
    aux1 = {abs(lit) for c in clauses1 for lit in c} - set(range(1, 7))
    aux2 = {abs(lit) for c in clauses2 for lit in c} - set(range(1, 7))
    assert all(8 < v <= top1 for v in aux1) and all(top1 < v <= top2 for v in aux2)
    with Minisat22(bootstrap_with=[list(c) for c in clauses1 + clauses2] + [[-7], [8]]) as solver:
        for values in itertools.product([False, True], repeat=6):
            assumptions = [v if on else -v for v, on in zip(range(1, 7), values)]
            assert solver.solve(assumptions=assumptions) == holds(values), values
