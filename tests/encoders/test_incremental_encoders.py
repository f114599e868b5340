import typing

import numpy
import pytest
from pysat.card import ITotalizer

from kelvane.encoders.pb import Encoder, IncrementalEncoder
from kelvane.encoders.pb.encoder import PBIncrementalContext
from kelvane.encoders.pb.incremental_encoder import FullIncrEncoder

UNWEIGHTED = [[1, -2, 3], [-1, 2, 3, -4, 5], [1, 2, -3, 4, 5, -6, 7, 8]]
WEIGHTED = [([1, -2, 3], [2, 1, 3]), ([-1, 2, 3, -4, 5], [1, 4, 2, 2, 3]), ([1, 2, -3, 4, 5, 6], [3, 1, 4, 1, 5, 2])]


def tightening_cases():
    for literals in UNWEIGHTED:
        yield "totalizer", literals, None, len(literals)
        for name in Encoder.amoenc:
            yield name, literals, None, 1
        for name in Encoder.amkenc:
            yield name, literals, None, len(literals)
            yield name, literals, [1] * len(literals), len(literals) - 1
    for literals, weights in WEIGHTED:
        for name in Encoder.inc_pbenc:
            yield name, literals, weights, sum(weights)


@pytest.mark.parametrize("name, literals, weights, bound", list(tightening_cases()))
def test_each_extend_removes_exactly_the_assignments_above_it(name, literals, weights, bound, check_encoding,
                                                               auxiliaries_above):
    max_var = max(abs(lit) for lit in literals) + 1
    encoder = IncrementalEncoder(literals, bound, weights=weights, max_var=max_var, encoding=name)
    top, clauses = encoder.get_init_clauses()
    check_encoding(clauses, literals, weights, lambda total: total <= bound)
    auxiliaries_above(clauses, literals, max_var, top)
    clauses = list(clauses)
    for new_bound in range(bound - 1, -1, -1):
        new_top, new_clauses = encoder.extend(new_bound)
        assert new_top >= top
        auxiliaries_above(new_clauses, literals, max_var, new_top)
        top = new_top
        clauses += new_clauses
        check_encoding(clauses, literals, weights, lambda total: total <= new_bound)


def test_documented_incremental_results():
    expected = (6, [[-3, 4], [-2, 4], [-3, -2, 5], [-1, 4], [-3, -1, 5], [-2, -1, 5], [-3, -2, -1, 6]])
    encoder = IncrementalEncoder([1, 2, 3], 3)
    assert encoder.get_init_clauses() == expected
    assert encoder.extend(2) == (6, [[-6]])
    made, top, clauses = IncrementalEncoder.init([1, 2, 3], 3)
    assert type(made) is IncrementalEncoder and (top, clauses) == expected
    assert made.extend(2) == (6, [[-6]])
    # A second initial encoding numbers its auxiliaries from the same first variable.
    assert encoder.get_init_clauses() == expected


def test_totalizer_context_is_the_totalizer():
    top, clauses, context = Encoder.init_inc_at_most_k([1, 2, 3], 1, encoding="totalizer")
    assert isinstance(context, ITotalizer)
    assert clauses is context.cnf.clauses and clauses[-1] == [-context.rhs[1]] and top == context.cnf.nv
    _, clauses, context = Encoder.init_inc_at_most_k([1, 2, 3], 3, encoding="totalizer")
    assert [-context.rhs[-1]] not in clauses


@pytest.mark.parametrize("encoding", ["totalizer", "best"])
def test_negative_initial_bound_is_unsatisfiable(encoding, check_encoding):
    top, clauses, context = Encoder.init_inc_at_most_k([1, 2, 3], -1, encoding=encoding)
    check_encoding(clauses, [1, 2, 3], None, lambda total: False)


def test_totalizer_extensions_leave_the_context_alone():
    top, clauses, context = Encoder.init_inc_at_most_k([1, 2, 3], 3, encoding="totalizer")
    count = len(context.cnf.clauses)
    first = Encoder.extend_inc_at_most_k(context, 2)
    assert first == (top, [[-context.rhs[2]]]) == Encoder.extend_inc_at_most_k(context, 2)
    assert len(context.cnf.clauses) == count and context.cnf.nv == top


def test_pblib_extensions_return_only_their_own_clauses():
    top, clauses, context = Encoder.init_inc_at_most_k([1, 2, 3, 4], 4, weights=[3, 1, 2, 2])
    assert isinstance(context, PBIncrementalContext)
    assert context.init_bound == 4 and context.config is not None
    first_top, first = Encoder.extend_inc_at_most_k(context, 3)
    second_top, second = Encoder.extend_inc_at_most_k(context, 1)
    assert not any(clause in first for clause in second)
    assert top <= first_top <= second_top
    assert context.init_bound == 4


@pytest.mark.parametrize("max_var", [None, 0])
def test_missing_max_var_numbers_auxiliaries_above_the_literals(max_var):
    top, clauses, _ = Encoder.init_inc_at_most_k([-5, 2, 4], 2, max_var=max_var)
    aux = {abs(lit) for clause in clauses for lit in clause} - {5, 2, 4}
    assert min(aux) == 6 and top == max(aux)


INIT_ERRORS = [
    (dict(literals=[]), ValueError, None),
    (dict(literals=["a"]), TypeError, None),
    (dict(literals=[], max_var=3), ValueError, "No literals are provided"),
    (dict(literals=[1, 2.0], max_var=3), ValueError, "Literals must be an integers list."),
    (dict(literals=[1, 2, 3], weights=[2, 1, 1], encoding="totalizer"), ValueError,
     "Incremental Totalizer not supported for pseudo boolean encodings."),
    (dict(literals=[1, 2, 3], bound=1, encoding="card"), ValueError, 'Not such "card" AMO incremental encoding available.'),
    (dict(literals=[1, 2, 3], bound=2, encoding="nested"), ValueError,
     'Not such "nested" AMK incremental encoding available.'),
    (dict(literals=[1, 2, 3], bound=1, weights=[2, 1, 1], encoding="nested"), ValueError,
     'Not such "nested" pseudo-boolean incremental encoding available.'),
    (dict(literals=[1, 2, 3], bound=2, weights=[2, 1]), ValueError,
     "Same nunber of weights and literals must be provided."),
    (dict(literals=[1, 2, 3], bound=2, weights=[2, "1", 1]), TypeError, "Weights must be an integers list."),
    (dict(literals=[1, 2, 3], bound=2, encoding={"PB": "best", "AMO": "best", "AMK": "best"}), TypeError, None),
    # Mended: all-ones weights are counted too, literal 0 and a small max_var are refused.
    (dict(literals=[1, 2, 3], bound=2, weights=[1, 1]), ValueError,
     "Same nunber of weights and literals must be provided."),
    (dict(literals=[1, 2, 3], bound=2, weights=[1, 1], encoding="totalizer"), ValueError,
     "Same nunber of weights and literals must be provided."),
    (dict(literals=[1, 0, 3], bound=2), ValueError, "Literals cannot contain variable 0."),
    (dict(literals=[1, 0, 3], bound=2, encoding="totalizer"), ValueError, "Literals cannot contain variable 0."),
    (dict(literals=[1, 2, -7], bound=2, max_var=6), ValueError,
     "max_var 6 is below the largest variable of the literals (7)."),
    (dict(literals=[1, 2, -7], bound=2, max_var=6, encoding="totalizer"), ValueError,
     "max_var 6 is below the largest variable of the literals (7)."),
]


@pytest.mark.parametrize("kwargs, exception, message", INIT_ERRORS)
def test_initial_encoding_refusals(kwargs, exception, message):
    with pytest.raises(exception) as raised:
        Encoder.init_inc_at_most_k(**kwargs)
    if message is not None:
        assert str(raised.value) == message
    encoder = IncrementalEncoder(**kwargs)  # made without complaint
    with pytest.raises(exception):
        encoder.get_init_clauses()
    assert encoder._context is None


@pytest.mark.parametrize("weights", [None, [1, 1, 1]])
def test_totalizer_takes_all_ones_weights(weights):
    assert isinstance(Encoder.init_inc_at_most_k([1, 2, 3], 2, weights=weights, encoding="totalizer")[2], ITotalizer)


@pytest.mark.parametrize("bound, shown", [(3, 2), (-1, 2)])
def test_totalizer_bound_out_of_range(bound, shown):
    encoder = IncrementalEncoder([1, 2, 3], 3, encoding="totalizer")
    top, _ = encoder.get_init_clauses()
    with pytest.raises(ValueError) as raised:
        encoder.extend(bound)
    assert str(raised.value) == f"Wrong bound: '{bound}'. Supported bounds are within '0' and '{shown}'."
    assert encoder.bound == 3
    new_top, clauses = encoder.extend(1)
    assert new_top == top and len(clauses) == 1 and len(clauses[0]) == 1


@pytest.mark.parametrize("context", [None, 3, "ctx"])
def test_extend_needs_a_context(context):
    with pytest.raises(TypeError) as raised:
        Encoder.extend_inc_at_most_k(context, 2)
    assert str(raised.value) == f"{context} is not an incremental context."


def test_extend_before_initial_encoding():
    with pytest.raises(TypeError) as raised:
        IncrementalEncoder([1, 2, 3], 3).extend(2)
    assert str(raised.value) == "None is not an incremental context."


def test_incremental_encoder_keeps_its_arguments():
    literals = [1, 2, 3]
    encoder = IncrementalEncoder(literals, 3, max_var=None)
    encoder.get_init_clauses()
    encoder.extend(1)
    assert encoder.literals is literals and encoder.bound == 3 and encoder.max_var is None
    assert encoder.encoding == "best" and isinstance(encoder._context, PBIncrementalContext)


def test_incremental_listings():
    assert IncrementalEncoder.pb_encodings() == ["best", "seqcounter", "adder"]
    assert len(Encoder.pb_encodings()) == 6
    assert IncrementalEncoder.get_amo_encodings() == Encoder.get_incremental_amo_encodings()
    assert IncrementalEncoder.card_encodings() == ["best", "bdd", "card", "totalizer"]
    assert not hasattr(Encoder, "get_amo_encodings")


def test_incremental_encoder_annotations():
    List, Tuple = typing.List, typing.Tuple
    assert IncrementalEncoder.init.__annotations__["return"] == Tuple["IncrementalEncoder", int, List[List[int]]]
    assert IncrementalEncoder.extend.__annotations__ == {"new_bound": int, "return": Tuple[int, List[List[int]]]}
    assert Encoder.extend_inc_at_most_k.__annotations__["context"] == typing.Union[ITotalizer, PBIncrementalContext]


# Two-sided encoder.

FULL_CASES = [
    ([2, -1], None, 2),
    ([1, -2, 3], None, 3),
    ([1, -2, 3], None, 1),
    ([1, 2, -3, 4], None, 0),
    ([-1, 2, 3, -4, 5], None, 5),
    ([1, -2, 3], [2, 1, 3], 6),
    ([1, -2, 3], [2, 1, 3], 4),
    ([-1, 2, 3, -4], [1, 3, 2, 2], 8),
    ([1, 2, -3, 4, 5, 6], [3, 1, 4, 1, 5, 2], 9),
    ([1, -2, 3, 4], [2, -1, 3, 0], 4),
]
QUERIES = {
    "leq": lambda total, k: total <= k,
    "geq": lambda total, k: total >= k,
    "lt": lambda total, k: total < k,
    "gt": lambda total, k: total > k,
    "eq": lambda total, k: total == k,
    "diff": lambda total, k: total != k,
}


@pytest.mark.parametrize("literals, weights, bound", FULL_CASES)
def test_full_encoder_queries_hold_exactly(literals, weights, bound, check_encoding, auxiliaries_above):
    encoder = FullIncrEncoder(literals, bound, weights=weights)
    top, initial = encoder.get_init_clauses()
    within = lambda total: 0 <= total <= bound  # noqa: E731
    check_encoding(initial, literals, weights, within)
    for name, holds in QUERIES.items():
        for k in range(-2, bound + 3):
            clauses = getattr(encoder, name)(k)
            auxiliaries_above(clauses, literals, encoder.max_var, top)
            check_encoding(initial + clauses, literals, weights,
                           lambda total: within(total) and holds(total, k))


def test_full_encoder_out_of_range_bounds():
    encoder = FullIncrEncoder([1, 2, 3], 2)
    encoder.get_init_clauses()
    assert encoder.leq(-1) == [[]] and encoder.lt(0) == [[]]
    assert encoder.geq(0) == [] and encoder.geq(-3) == []
    assert encoder.leq(5) == [] and encoder.geq(5) == [[]] and encoder.eq(5) == [[]] and encoder.gt(2) == [[]]
    assert encoder.diff(5) == [list(c) for c in encoder.lt(5)]
    assert encoder.diff(-1) == []


def test_full_encoder_before_initial_encoding():
    encoder = FullIncrEncoder([1, 2, 3], 3)
    assert encoder.leq(1) == [] and encoder.geq(1) == [[]] and encoder.eq(1) == [[]]
    assert encoder.leq_out_vars() == [] and encoder.geq_out_vars() == []
    assert encoder.already_init is False


def test_full_encoder_encodes_once():
    encoder = FullIncrEncoder([1, 2, 3], 3)
    encoder.get_init_clauses()
    stored = dict(encoder.leq_clauses_dict)
    with pytest.raises(RuntimeError) as raised:
        encoder.get_init_clauses()
    assert str(raised.value) == "Cannot call get_init_clauses twice in IncrEncoder class"
    assert encoder.leq_clauses_dict == stored and encoder.already_init is True


def test_full_encoder_hands_out_its_stored_lists():
    encoder = FullIncrEncoder([1, 2, 3], 3)
    encoder.get_init_clauses()
    assert [k for k, _ in encoder.leq_out_vars()] == [0, 1, 2, 3] == [k for k, _ in encoder.geq_out_vars()]
    assert list(encoder.leq_clauses_dict) == [0, 1, 2, 3]
    first = encoder.leq(2)
    assert first is encoder.leq(2) is encoder.lt(3)
    first.append([99])
    assert [99] in encoder.eq(2) and dict(encoder.leq_out_vars())[2] is first


def test_full_encoder_bound_zero():
    encoder = FullIncrEncoder([1, 2], 0)
    encoder.get_init_clauses()
    assert list(encoder.leq_clauses_dict) == [0] == list(encoder.geq_clauses_dict)
    assert encoder.leq(1) == [] and encoder.geq(1) == [[]]


@pytest.mark.parametrize("max_var", [None, 0])
def test_full_encoder_default_max_var(max_var):
    encoder = FullIncrEncoder([3, -7], 2, max_var=max_var)
    assert encoder.max_var == 7
    top, clauses = encoder.get_init_clauses()
    aux = {abs(lit) for clause in clauses for lit in clause} - {3, 7}
    assert min(aux) == 8


FULL_ERRORS = [
    (dict(literals=[]), ValueError, None),
    (dict(literals=[1, 2], weights=[1, 1, 2]), ValueError, "Same nunber of weights and literals must be provided."),
    (dict(literals=[1, 2, 3], weights=[2, 1]), ValueError, "Same nunber of weights and literals must be provided."),
    (dict(literals=[1, 0, 2]), ValueError, "Literals cannot contain variable 0."),
    (dict(literals=[1, 5, 2], max_var=4), ValueError, "max_var 4 is below the largest variable of the literals (5)."),
]


@pytest.mark.parametrize("kwargs, exception, message", FULL_ERRORS)
def test_full_encoder_refusals(kwargs, exception, message):
    with pytest.raises(exception) as raised:
        FullIncrEncoder(**kwargs)
    if message is not None:
        assert str(raised.value) == message


def test_full_encoder_empty_weights_mean_all_ones(check_encoding):
    encoder = FullIncrEncoder([1, 2], 2, weights=[])
    _, initial = encoder.get_init_clauses()
    check_encoding(initial + encoder.eq(1), [1, 2], None, lambda total: total == 1)


def test_full_encoder_calls_go_through_the_instance():
    class Shifted(FullIncrEncoder):
        def leq(self, new_bound):
            return [["leq", new_bound]]

    encoder = Shifted([1, 2], 2)
    assert encoder.lt(2) == [["leq", 1]]
    assert encoder.eq(1)[0] == ["leq", 1]


FULL_DOCS = [
    (FullIncrEncoder, ["Full incremental encoder.", "This encoder can be used to enforce bounds to a set of variables.",
                       "Changes in variables' values are also reflected into out vars."]),
    (FullIncrEncoder.get_init_clauses, ["Get initial clauses.", ":raises RuntimeError: when called twice.",
                                        ":returns: maximum variable used and set of initial clauses."]),
    (FullIncrEncoder.geq, ["Encode (>= new_bound)", ":param new_bound: new_bound to be encoded",
                           ":returns: list of clauses."]),
    (FullIncrEncoder.diff, ["Encode (!= new_bound)", ":param new_bound: new_bound to be encoded",
                            "returns list of clauses."]),
    (FullIncrEncoder.leq_out_vars, ["Return all out vars/clauses related with leq encoding.", "Lower level function.",
                                    "returns list of (bound, clauses)"]),
    (FullIncrEncoder._extend_inc_geq,
     ["Private low level function to encode geq. Used internally, DO NOT USE DIRECTLY!"]),
]


@pytest.mark.parametrize("holder, lines", FULL_DOCS)
def test_full_encoder_documentation(holder, lines):
    assert holder.__doc__.splitlines() == lines


def test_full_encoder_annotations():
    List, Optional, Tuple = typing.List, typing.Optional, typing.Tuple
    assert FullIncrEncoder.__init__.__annotations__ == {
        "literals": List[int], "bound": int, "weights": Optional[List[int]], "max_var": Optional[int]}
    assert FullIncrEncoder.leq.__annotations__ == {"new_bound": int, "return": List[List[int]]}
    assert FullIncrEncoder.geq_out_vars.__annotations__ == {"return": List[Tuple[int, List[List[int]]]]}
    assert FullIncrEncoder._extend_inc_leq.__annotations__ == {}


@pytest.mark.parametrize("new_bound, clauses", [(4, []), (3, []), (2, "unit")])
def test_a_totalizer_extended_past_its_literals_answers_like_card(new_bound, clauses):
    encoder = IncrementalEncoder([1, 2, 3], 5, encoding="totalizer")
    top, _ = encoder.get_init_clauses()
    got_top, got = encoder.extend(new_bound)
    assert got_top == top
    assert got == clauses if clauses != "unit" else len(got) == 1 and len(got[0]) == 1
    with pytest.raises(ValueError, match="Supported bounds are within '0' and '4'"):
        encoder.extend(5)


@pytest.mark.parametrize("make", [lambda ws: [numpy.int64(w) for w in ws], numpy.array,
                                  lambda ws: [numpy.int32(ws[0])] + ws[1:]])
def test_numpy_integer_weights_are_taken_as_ints(make):
    weights = [2, 1, 3]
    assert Encoder.at_most_k([1, -2, 3], 3, weights=make(weights)) == Encoder.at_most_k([1, -2, 3], 3, weights=weights)
    assert Encoder.range_k1_k2([1, -2, 3], 4, 2, weights=make(weights), encoding="bdd") == \
        Encoder.range_k1_k2([1, -2, 3], 4, 2, weights=weights, encoding="bdd")
    ours = IncrementalEncoder([1, -2, 3], 5, weights=make(weights))
    assert ours.get_init_clauses() == IncrementalEncoder([1, -2, 3], 5, weights=weights).get_init_clauses()
    assert FullIncrEncoder([1, -2, 3], 4, weights=make(weights)).get_init_clauses() == \
        FullIncrEncoder([1, -2, 3], 4, weights=weights).get_init_clauses()
