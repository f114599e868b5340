"""Evaluation, operate and constant folding."""
import pytest

from kelvane.modelling.expressions import (
    Add, And, Bool, Equality, Expression, If, Iff, Int, IntConstant, Minus, Multiply, Not, Or, Power, Substract, Xor,
)

EVALUATIONS = [
    (lambda v: And(), {}, True),
    (lambda v: Or(), {}, False),
    (lambda v: Add(), {}, 0),
    (lambda v: Multiply(), {}, 1),
    (lambda v: v.a & v.b, {"a": False}, False),
    (lambda v: v.a | v.b, {"a": True}, True),
    (lambda v: If(v.a, v.b), {"a": False}, True),
    (lambda v: If(v.a, v.x > 0), {"a": True, "x": 5}, True),
    (lambda v: Not(v.a), {"a": True}, False),
    (lambda v: Not(v.a), {"a": False}, True),
    (lambda v: Iff(v.a, v.b), {"a": False, "b": False}, True),
    (lambda v: Iff(v.a, v.b, v.c), {"a": False, "b": False, "c": False}, False),
    (lambda v: Iff(v.a, v.b, v.c), {"a": True, "b": True, "c": True}, True),
    (lambda v: Xor(v.a, v.b, v.c), {"a": True, "b": True, "c": True}, True),
    (lambda v: Bool.TRUE, {}, True),
    (lambda v: Bool.FALSE, {}, False),
    (lambda v: Not(True), {}, False),
    (lambda v: Bool("__CONSTANT_TRUE__"), {"__CONSTANT_TRUE__": False}, False),
    (lambda v: 2 * v.x + 3 * v.y - v.z, {"x": 1, "y": 2, "z": 3}, 5),
    (lambda v: -v.x ** 2, {"x": 3}, -9),
    (lambda v: Minus(3), {}, -3),
    (lambda v: v.x + v.y <= 3, {"x": 1, "y": 2}, True),
    (lambda v: v.x == v.y, {"x": 1, "y": 2}, False),
    (lambda v: v.x > 2, {"x": 3}, True),
    (lambda v: v.x >= 4, {"x": 3}, False),
    (lambda v: v.x < v.y, {"x": 3, "y": 4}, True),
    (lambda v: Add(v.x, v.a), {"x": 1, "a": True}, 2),
]


@pytest.mark.parametrize("build,interpretation,expected", EVALUATIONS)
def test_evaluate(v, build, interpretation, expected):
    result = build(v).evaluate(interpretation)
    assert result == expected and type(result) is type(expected)


def test_if_returns_right_value_unconverted():
    a, y = Bool("a"), Bool("y")
    assert If(a, y).evaluate({"a": True, "y": 5}) == 5


def test_missing_variable_and_bad_values(v):
    with pytest.raises(KeyError) as info:
        (v.a & v.b).evaluate({"a": True})
    assert info.value.args == ("b",)
    with pytest.raises(TypeError):
        Xor(v.a, v.b).evaluate({"a": None, "b": 1})
    with pytest.raises(AttributeError):
        Expression().evaluate({})


def test_evaluate_constant():
    assert Expression._evaluate_constant(5, {}) == 5
    assert Expression._evaluate_constant(Bool("q"), {"q": True}) is True


OPERATES = [
    (Add.operate, (1, 2, 3), 6),
    (Multiply.operate, (2, 3), 6),
    (And.operate, (True, False), False),
    (Or.operate, (True, False), True),
    (Xor.operate, (True, True), False),
    (Iff.operate, (5, 6), 6),
    (Iff.operate, (0, 0), True),
    (Iff.operate, (1, 0), False),
    (If.operate, (0, 7), True),
    (If.operate, (1, 7), 7),
    (Minus.operate, (3,), -3),
    (Substract.operate, (5, 3), 2),
    (Power.operate, (2, 5), 32),
    (Add.operate, (4,), 4),
    (Not.operate, (5,), -6),
    # A plain bool is negated logically, not bitwise.
    (Not.operate, (True,), False),
    (Not.operate, (False,), True),
]


@pytest.mark.parametrize("fn,args,expected", OPERATES)
def test_operate(fn, args, expected):
    result = fn(*args)
    assert result == expected and type(result) is type(expected)


def test_operate_errors(v):
    with pytest.raises(IndexError):
        Add.operate()
    with pytest.raises(NotImplementedError) as info:
        Equality.operate(1, 2)
    assert str(info.value) == "On type <class 'kelvane.modelling.expressions.Equality'>"
    assert type(Not.operate(v.a)) is Not


def test_fold_constants(v):
    folded = Add(v.x, IntConstant(2), IntConstant(3)).try_simplify_constants()
    assert type(folded) is Add and folded.operands[0].constant == 5 and folded.operands[1] is v.x
    alone = Add(IntConstant(2), IntConstant(3)).try_simplify_constants()
    assert len(alone.operands) == 1 and alone.operands[0].constant == 5
    untouched = Add(v.x, v.y)
    assert untouched.try_simplify_constants() is untouched
    zero = Multiply(v.x, IntConstant(0)).try_simplify_constants()
    assert zero.operands[0].constant == 0 and zero.operands[1] is v.x
    conj = v.a & Bool.TRUE
    assert conj.try_simplify_constants() is conj
    plain = Add(v.x, 2, 3).try_simplify_constants()
    assert plain.operands[0].constant == 5
    negation = Not(v.a)
    again = negation.try_simplify_constants()
    assert again is not negation and again.exactly_equals(negation)
    assert Minus(3).try_simplify_constants() == -3
    with pytest.raises(ValueError):
        If(v.a, v.b).try_simplify_constants()
    with pytest.raises(NotImplementedError) as info:
        Equality(v.x, v.y).try_simplify_constants()
    assert "Equality" in str(info.value)
    assert v.x.try_simplify_constants() is v.x


def test_is_negative():
    assert IntConstant(-1).is_negative() and not IntConstant(0).is_negative()
