"""map_tree, the convergence loops, rec_list_operands and the shape tests."""
import pytest

from kelvane.modelling.expressions import And, Bool, ExpressionProperties, Int, Not, Or


def test_identity_map_rebuilds_operations(v):
    tree = (v.a & v.b).with_properties(ExpressionProperties(True)) | ~v.c
    mapped = tree.map_tree(lambda e: e)
    assert mapped.exactly_equals(tree) and mapped is not tree
    assert mapped.operands[0] is not tree.operands[0]
    assert mapped.operands[0]._properties.force_parenthesis is False
    assert mapped.operands[1].operand is tree.operands[1].operand


def test_post_order_sees_rebuilt_nodes(v):
    seen = []
    tree = v.a & ~v.b
    tree.map_tree(lambda e: seen.append(e) or e)
    assert [str(e) for e in seen] == ["a", "b", "~b", "a & ~b"]
    assert seen[-1] is not tree


def test_leaves_and_lists_of_callables(v):
    marker = Bool("m")
    assert v.a.map_tree(lambda e: marker) is marker
    result = v.a.map_tree([lambda e: v.b, lambda e: Not(e) if e is v.b else e])
    assert str(result) == "~b"
    collapse = (v.a & v.b).map_tree([lambda e: v.c if isinstance(e, And) else e, lambda e: Not(e)])
    assert str(collapse) == "~c"
    with pytest.raises(TypeError) as info:
        (v.a & v.b).map_tree(lambda e: Int(e.name) if isinstance(e, Bool) else e)
    assert str(info.value) == "Unexpected non boolean operand in a boolean expression"


def test_convergence_loops(v):
    calls = []

    def same(t):
        calls.append(t)
        return t

    tree = v.a & v.b
    assert tree.map_convergence(same) is tree and len(calls) == 1
    result = tree.map_tree_convergence(lambda e: e)
    assert result is not tree and result.exactly_equals(tree)


def test_rec_list_operands(v):
    assert v.a.rec_list_operands() == []
    inner = v.b | v.a
    listed = (v.a & inner).rec_list_operands()
    assert [str(e) for e in listed] == ["a", "b | a", "b", "a"]
    assert listed[1] is inner


SHAPES = [
    (lambda v: v.a, True, False),
    (lambda v: ~v.a, True, False),
    (lambda v: ~Bool.TRUE, True, False),
    (lambda v: ~~v.a, False, False),
    (lambda v: Not(v.x > 1), False, False),
    (lambda v: v.a | v.b, False, True),
    (lambda v: v.a | ~v.b, False, True),
    (lambda v: v.a | (v.b & v.c), False, False),
    (lambda v: Or(), False, True),
    (lambda v: v.x, False, False),
]


@pytest.mark.parametrize("build,literal,clause", SHAPES)
def test_shapes(v, build, literal, clause):
    node = build(v)
    assert node.is_literal() is literal and node.is_clause() is clause
