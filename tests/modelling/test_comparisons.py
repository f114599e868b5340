"""negate and to_less_than of the comparison nodes, IntConstant.negate."""
import pytest

from kelvane.modelling.expressions import (
    Equality, ExpressionProperties, GreaterOrEqual, GreaterThan, IntConstant, LessOrEqual, LessThan, Or,
    PseudoBooleanExpression,
)

CASES = [
    (LessThan, "x >= y", "x < y"),
    (LessOrEqual, "x > y", "x + -1 < y"),
    (GreaterThan, "x <= y", "y < x"),
    (GreaterOrEqual, "x < y", "y + -1 < x"),
]


@pytest.mark.parametrize("cls,negated,strict", CASES)
def test_rewritings(v, cls, negated, strict):
    node = cls(v.x, v.y)
    assert str(node.negate()) == negated and str(node.to_less_than()) == strict
    back = node.negate().negate()
    assert type(back) is cls and back.exactly_equals(node) and back is not node
    assert node.negate().left is v.x and node.negate().right is v.y


def test_equality(v):
    negated = Equality(v.x, v.y).negate()
    assert type(negated) is Or and len(negated.operands) == 2 and str(negated) == "(x < y) | (x > y)"
    with pytest.raises(ValueError) as info:
        Equality(v.x, v.y).to_less_than()
    assert str(info.value) == "Cannot convert to LessThan an instance of Equality."


def test_constants_are_not_folded(v):
    assert str(LessOrEqual(v.x, 3).to_less_than()) == "x + -1 < 3"
    assert str(GreaterOrEqual(v.x, 3).to_less_than()) == "3 + -1 < x"
    node = LessThan(v.x, v.y)
    assert node.to_less_than() is node


def test_base_class(v):
    for method in ("negate", "to_less_than"):
        with pytest.raises(NotImplementedError) as info:
            getattr(PseudoBooleanExpression(v.x, v.y), method)()
        assert str(info.value) == "Not implemented in PseudoBooleanExpression base class."


def test_parenthesis_is_not_carried(v):
    node = LessThan(v.x, v.y).with_properties(ExpressionProperties(True))
    assert str(node) == "(x < y)" and str(node.negate()) == "x >= y"


@pytest.mark.parametrize("value,text", [(5, "-5"), (-5, "5"), (0, "0")])
def test_constant_negate(value, text):
    constant = IntConstant(value)
    negated = constant.negate()
    assert str(negated) == text and negated is not constant
