"""Long chains of operators (a + b + c + ..., reduce(or_, ...)): every node of a chain,
kept or branched off, stays exactly the node that one n-ary call of the same operands builds."""
import copy
import functools
import gc
import operator
import pickle
import subprocess
import sys
import weakref

import pytest

from kelvane.modelling.expressions import AbelianSemiGroup, Add, And, Bool, Int, Iff, Multiply, Or, Xor

LENGTH = 60  # well past the length where merged nodes start sharing their storage

INTS = [Int(f"x{i}") for i in range(LENGTH)]
BOOLS = [Bool(f"b{i}") for i in range(LENGTH)]

CHAINS = [
    ("sum", INTS, operator.add, Add),
    ("product", INTS, operator.mul, Multiply),
    ("conjunction", BOOLS, operator.and_, And),
    ("disjunction", BOOLS, operator.or_, Or),
    ("exclusive or", BOOLS, operator.xor, Xor),
    ("equivalence", BOOLS, lambda a, b: a._iff(b), Iff),
]
CHAIN_IDS = [c[0] for c in CHAINS]


def assert_same_node(node, operands, cls):
    """`node` is what `cls(*operands)` builds: class, operands, text, equality, hash, pickle."""
    expected = cls(*operands)
    assert type(node) is cls
    assert str(node) == str(expected)
    assert node.exactly_equals(expected) and expected.exactly_equals(node)
    assert hash(node) == hash(expected)
    assert pickle.dumps(node) == pickle.dumps(expected)
    assert type(node.operands) is tuple and len(node.operands) == len(operands)
    assert all(a is b for a, b in zip(node.operands, operands))


@pytest.mark.parametrize("name, items, combine, cls", CHAINS, ids=CHAIN_IDS)
def test_every_node_of_a_chain_and_its_branches(name, items, combine, cls):
    extra = items[0]
    nodes, branches = [], []
    acc = items[0]
    for i, item in enumerate(items[1:], start=2):
        acc = combine(acc, item)
        nodes.append(acc)
        # Branch off earlier nodes while later ones keep growing the chain.
        if i % 7 == 0:
            branches.append((len(nodes) - 3, combine(nodes[-3], extra)))
    for count, node in enumerate(nodes, start=2):
        # The first node takes its first operand's properties record (merging rule): its
        # pickle differs from a fresh n-ary node's.
        if count > 2:
            assert_same_node(node, items[:count], cls)
    for index, branch in branches:
        assert_same_node(branch, list(items[:index + 2]) + [extra], cls)
    # The last node, read once, goes on growing.
    longer = combine(nodes[-1], extra)
    assert_same_node(longer, list(items) + [extra], cls)
    assert_same_node(nodes[-1], items, cls)


def test_chains_with_constants_and_mixed_merges():
    x, y = INTS[0], INTS[1]
    total = sum(INTS)
    assert_same_node(total, [total.operands[0]] + INTS, Add)
    assert total.operands[0].constant == 0
    with_constants = total + 5
    assert str(with_constants).endswith(f"+ {INTS[-1]} + 5")
    assert str(3 + total).endswith(f"+ {INTS[-1]} + 3")
    doubled = total + total
    assert len(doubled.operands) == 2 * len(total.operands)
    assert all(a is b for a, b in zip(doubled.operands, total.operands * 2))
    merged = total + (x + y)
    assert merged.operands[-2:] == (x, y)  # identical items compare equal without building nodes
    weighted = functools.reduce(operator.add, (w * v for w, v in zip(range(1, LENGTH + 1), INTS)))
    assert str(weighted) == " + ".join(f"{w} * {v}" for w, v in zip(range(1, LENGTH + 1), INTS))
    assert weighted.evaluate({v.name: 1 for v in INTS}) == LENGTH * (LENGTH + 1) // 2
    clause = functools.reduce(operator.or_, [~b if i % 2 else b for i, b in enumerate(BOOLS)])
    assert clause.is_clause()
    assert not (clause | (BOOLS[0] & BOOLS[1])).is_clause()
    assert clause.is_clause()


@pytest.mark.parametrize("name, items, combine, cls", CHAINS[2:], ids=CHAIN_IDS[2:])
def test_a_refused_step_leaves_the_chain_as_it_was(name, items, combine, cls):
    chain = functools.reduce(combine, items)
    with pytest.raises(TypeError, match="Unexpected non boolean operand in a boolean expression"):
        combine(chain, INTS[0])
    with pytest.raises(TypeError, match="Unexpected non boolean operand in a boolean expression"):
        chain.unify(Int("n"), cls, True)
    assert_same_node(combine(chain, items[0]), list(items) + [items[0]], cls)
    assert_same_node(chain, items, cls)


def long_chain():
    return functools.reduce(operator.and_, BOOLS)


def long_call():
    return And(*BOOLS)


@pytest.mark.parametrize("build", [long_chain, long_call], ids=["chain", "call"])
def test_vars_copies_and_pickles_show_a_plain_attribute(build):
    node = build()
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        back = pickle.loads(pickle.dumps(node, protocol))
        assert back.exactly_equals(node) and str(back) == str(node)
    assert list(vars(build())) == ["_properties", "operands"]
    node = build()
    shallow = copy.copy(node)
    assert shallow.operands is node.operands
    deep = copy.deepcopy(node)
    assert deep.exactly_equals(node) and deep.operands[0] is not node.operands[0]
    node = build()
    assert vars(node)["operands"] == tuple(BOOLS)
    assert list(vars(node)) == ["_properties", "operands"]
    # Copies and unpickled nodes merge on like the originals.
    extra = Bool("extra")
    for other in (node, shallow, deep, pickle.loads(pickle.dumps(build()))):
        grown = other & extra
        assert str(grown) == str(And(*BOOLS, extra))
        assert [str(op) for op in (grown & extra).operands[-3:]] == [BOOLS[-1].name, "extra", "extra"]


@pytest.mark.parametrize("build", [long_chain, long_call], ids=["chain", "call"])
def test_assigning_and_deleting_operands(build):
    a, b, c = BOOLS[:3]
    node = build()
    node.operands = (a, b)
    assert node.operands == (a, b)
    assert str(node) == "b0 & b1"
    assert str(node & c) == "b0 & b1 & b2"
    assert list(vars(node)) == ["_properties", "operands"]
    del node.operands
    assert not hasattr(node, "operands")
    with pytest.raises(AttributeError, match="'And' object has no attribute 'operands'"):
        node.operands
    with pytest.raises(AttributeError, match="'And' object has no attribute 'operands'"):
        del node.operands
    node.operands = [c]
    assert node.operands == [c]
    assert str(node) == "b2"
    node = build()
    vars(node)["operands"] = (c,)
    assert node.operands == (c,)
    node.__dict__ = {"_properties": node._properties, "operands": (a,)}
    assert str(node) == "b0" and list(vars(node)) == ["_properties", "operands"]


def test_classes_have_no_operands_attribute():
    assert not hasattr(Add, "operands") and not hasattr(AbelianSemiGroup, "operands")
    with pytest.raises(AttributeError, match="'AbelianSemiGroup' object has no attribute 'operands'"):
        AbelianSemiGroup().operands


def test_a_walk_that_grows_the_chain_it_reads():
    grown = []

    class Watching(Bool):
        # A literal that, when asked, extends the clause being walked by many operands.
        def is_literal(self):
            grown.append(clause | big)
            return True

    big = Or(*[Bool(f"v{i}") for i in range(5000)])
    # The walk asks the first operand, then reads on: the growth must not move what it reads.
    clause = functools.reduce(operator.or_, [Watching("w")] + BOOLS)
    assert clause.is_clause()
    assert len(grown) == 1
    names = [str(op) for op in grown[0].operands]
    assert names == ["w"] + [b.name for b in BOOLS] + [f"v{i}" for i in range(5000)]
    assert [str(op) for op in clause.operands] == ["w"] + [b.name for b in BOOLS]


def test_chains_of_a_cycle_are_collected():
    class Holder(Bool):
        pass

    holder = Holder("h")
    chain = functools.reduce(operator.and_, BOOLS + [holder])
    holder.back = chain  # operand -> node: a reference cycle through the shared storage
    grown = chain & BOOLS[0]
    ref = weakref.ref(chain)
    del chain, holder, grown
    gc.collect()
    assert ref() is None


def test_subclasses_keep_their_hooks():
    seen = []

    class Logged(Add):
        def __setattr__(self, name, value):
            seen.append(name)
            super().__setattr__(name, value)

    node = Logged(*INTS)
    assert "operands" in seen
    assert node.operands[5] is INTS[5] and list(vars(node)) == ["_properties", "operands"]
    merged = node + INTS[0]
    assert type(merged) is Add and str(merged) == str(Add(*INTS, INTS[0]))

    class Plain(And):
        pass

    plain = Plain(*BOOLS)
    assert list(vars(plain)) == ["_properties", "operands"]
    assert str(plain & BOOLS[0]) == str(And(*BOOLS, BOOLS[0]))


def test_chain_pickles_across_processes():
    code = ("import functools, operator, pickle\n"
            "from kelvane.modelling.expressions import Int\n"
            "xs = [Int(f'x{i}') for i in range(100)]\n"
            "print(pickle.dumps(sum(3 * x for x in xs)).hex())\n")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    total = pickle.loads(bytes.fromhex(result.stdout.strip()))
    assert str(total) == "0 + " + " + ".join(f"3 * x{i}" for i in range(100))
    assert str(total + INTS[0]).endswith("3 * x99 + x0")
