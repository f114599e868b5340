"""Structural equality, hashing, the dict wrapper, search and copies."""
import copy
import pickle

import pytest

from kelvane.modelling.expressions import (
    And, Bool, ExactDictionaryComparator, Expression, ExpressionProperties, Int, IntConstant, Minus, Not, Or,
)

EQUAL_PAIRS = [
    (lambda v: (Bool("a"), Bool("a")), True, True),
    (lambda v: (Bool("a"), Int("a")), False, None),
    (lambda v: (And(v.a, v.b), And(v.b, v.a)), False, True),
    (lambda v: (And(v.a, v.b), And(v.a, v.b, v.c)), False, None),
    (lambda v: (And(v.a, v.b), Or(v.a, v.b)), False, None),
    (lambda v: (IntConstant(1), IntConstant(True)), True, True),
    (lambda v: (Minus(3), Minus(3)), True, True),
    (lambda v: (Minus(3), Minus(IntConstant(3))), False, None),
    (lambda v: (Not(Not(v.a)), v.a), False, True),
    (lambda v: (And(v.a, v.a), And()), False, True),
    (lambda v: (v.a & v.b, Bool("a") & Bool("b")), True, True),
]


@pytest.mark.parametrize("build,equal,same_hash", EQUAL_PAIRS)
def test_exactly_equals_and_hash(v, build, equal, same_hash):
    left, right = build(v)
    assert left.exactly_equals(right) is equal
    if same_hash is not None:
        assert (hash(left) == hash(right)) is same_hash


def test_plain_values(v):
    assert IntConstant(3).exactly_equals(3) is False
    assert v.a.exactly_equals(None) is False
    assert Expression._exactly_equal_constant(1, True) is True
    nan = float("nan")
    assert not Minus(nan).exactly_equals(Minus(nan))


def test_identity_short_cut():
    node = Expression()
    assert node.exactly_equals(node)
    with pytest.raises(NotImplementedError):
        node.exactly_equals(Expression())
    with pytest.raises(NotImplementedError):
        hash(node)


def test_parenthesis_flag_plays_no_part(v):
    node = v.a & v.b
    marked = node.with_properties(ExpressionProperties(True))
    assert marked.exactly_equals(node) and hash(marked) == hash(node)


def test_unhashable_plain_operand():
    node = Minus([1])
    assert node.exactly_equals(Minus([1]))
    with pytest.raises(TypeError):
        hash(node)


def test_comparator_as_dict_key(v):
    table = {ExactDictionaryComparator(v.a & ~v.b): 1}
    assert table[ExactDictionaryComparator(Bool("a") & ~Bool("b"))] == 1
    assert len({ExactDictionaryComparator(v.a): 1, ExactDictionaryComparator(Bool("a")): 2}) == 1
    with pytest.raises(TypeError) as info:
        ExactDictionaryComparator(v.a) == v.a
    assert str(info.value) == "ExactDictionaryComparator is only intended to be used as a dict wrapper"
    assert ExactDictionaryComparator.__doc__.startswith("A class to compare two dictionaries")


def test_find_exactly_equals(v):
    inner = Or(v.b, v.c)
    tree = And(v.a, inner)
    assert tree.find_exactly_equals(And(Bool("a"), Or(Bool("b"), Bool("c")))) is tree
    assert tree.find_exactly_equals(Or(Bool("b"), Bool("c"))) is inner
    assert tree.find_exactly_equals(Bool("b")) is inner
    assert tree.find_exactly_equals(Bool("q")) is None
    with pytest.raises(TypeError) as info:
        tree.find_exactly_equals(3)
    assert str(info.value) == "Expected an Expression but found <class 'int'>"


def test_with_properties(v):
    record = ExpressionProperties(True)
    node = v.a & ~v.b
    copied = node.with_properties(record)
    assert copied is not node and copied._properties is record
    assert node._properties is not record and node._properties.force_parenthesis is False
    assert copied.exactly_equals(node) and hash(copied) == hash(node)
    assert copied.operands[0] is not v.a
    assert node.with_properties(None)._properties is None


def test_constants_survive_copies(v):
    tree = v.a & Bool.TRUE | Bool.FALSE
    copied = tree.with_properties(ExpressionProperties(True))
    assert copied.operands[0].operands[1] is Bool.TRUE and copied.operands[1] is Bool.FALSE
    assert copy.deepcopy(Bool.TRUE) is Bool.TRUE and copy.copy(Bool.FALSE) is Bool.FALSE
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(Bool.TRUE, protocol)) is Bool.TRUE
    record = Bool.TRUE._properties
    assert Bool.TRUE.with_properties(ExpressionProperties(True)) is Bool.TRUE
    assert Bool.TRUE._properties is record and record.force_parenthesis is False
    plain = copy.deepcopy(v.a)
    assert plain is not v.a and plain.name == "a" and plain._properties is not v.a._properties
    shared = v.a & v.b
    doubled = copy.deepcopy(shared | shared)
    assert doubled.operands[0] is doubled.operands[1]
