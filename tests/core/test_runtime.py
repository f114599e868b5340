"""The shared class runtime, seen from Python."""
import abc
import copy
import functools
import inspect
import pickle
import subprocess
import sys

import pytest

from kelvane import _testing as t


def test_methods_bind_like_functions():
    s = t.Sample(3)
    assert s.describe() == "<3>"
    assert t.Sample.describe(s) == "<3>"
    assert s.scaled() == 6 and s.scaled(factor=3) == 9
    bound = s.scaled
    assert bound.__self__ is s and bound.__func__ is t.Sample.__dict__["scaled"]


def test_function_metadata():
    fn = t.Sample.__dict__["scaled"]
    assert fn.__name__ == "scaled"
    assert fn.__qualname__ == "Sample.scaled"
    assert fn.__module__ == "kelvane._testing"
    fn.custom = 1
    assert fn.custom == 1
    assert t.Sample.__module__ == "kelvane._testing" and t.Sample.__qualname__ == "Sample"


def test_signature_and_wraps():
    assert str(inspect.signature(t.Sample.scaled)) == "(self, factor=2)"
    assert str(inspect.signature(t.Sample(1).scaled)) == "(factor=2)"
    assert str(inspect.signature(t.nesting_depth)) == "(obj)"

    @functools.wraps(t.Sample.scaled)
    def wrapper(*args, **kwargs):
        return t.Sample.scaled(*args, **kwargs)

    assert str(inspect.signature(wrapper)) == "(self, factor=2)"
    assert wrapper.__wrapped__ is t.Sample.__dict__["scaled"]
    assert wrapper(t.Sample(2)) == 4


def test_python_subclass_overrides_a_method_called_from_cpp():
    class Loud(t.Sample):
        def render(self):
            return "loud"

    assert Loud(1).describe() == "<loud>"


def test_abc_refuses_a_class_with_an_abstract_method():
    assert isinstance(t.Shape, abc.ABCMeta)
    with pytest.raises(TypeError, match="abstract method area"):
        t.Shape()

    class Square(t.Shape):
        def area(self):
            return 4

    assert Square().twice() == 8


def test_eq_and_hash():
    assert t.Sample(3) == t.Sample(3)
    assert t.Sample(3) != t.Sample(4)
    assert len({t.Sample(3), t.Sample(3)}) == 1


def test_deepcopy_and_pickle_of_instances_and_functions():
    s = t.Sample([1, 2])
    c = copy.deepcopy(s)
    assert c.value == [1, 2] and c.value is not s.value
    assert pickle.loads(pickle.dumps(s)).value == [1, 2]
    assert pickle.loads(pickle.dumps(t.Sample.describe)) is t.Sample.__dict__["describe"]
    assert copy.deepcopy(t.Sample.describe) is t.Sample.__dict__["describe"]


def test_pickle_round_trip_in_a_fresh_process():
    data = pickle.dumps([t.Sample({"k": (1, 2)}), t.nesting_depth])
    code = ("import pickle, sys; s, f = pickle.loads(sys.stdin.buffer.read()); "
            "print(type(s).__module__, s.value, f([[1]]))")
    out = subprocess.run([sys.executable, "-c", code], input=data, capture_output=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.decode().strip() == "kelvane._testing {'k': (1, 2)} 2"


def test_deep_structure_raises_recursion_error():
    nested = []
    for _ in range(100000):
        nested = [nested]
    with pytest.raises(RecursionError):
        t.nesting_depth(nested)
    assert t.nesting_depth([[1], [[2]]]) == 3


@pytest.mark.parametrize("key", ["name", ("a", 1), 0])
def test_key_error_carries_its_key(key):
    with pytest.raises(KeyError) as info:
        t.raise_key_error(key)
    assert info.value.args == (key,)


def test_plain_exception():
    with pytest.raises(Exception) as info:
        t.raise_exception("boom")
    assert type(info.value) is Exception and str(info.value) == "boom"


def test_raise_with_context_only():
    with pytest.raises(ValueError) as info:
        t.raise_with_context("outer")
    err = info.value
    assert isinstance(err.__context__, KeyError) and err.__cause__ is None and not err.__suppress_context__


def test_cpython_messages_come_from_cpython():
    with pytest.raises(ValueError) as ours:
        t.largest([])
    with pytest.raises(ValueError) as theirs:
        max([])
    assert str(ours.value) == str(theirs.value)


@pytest.mark.parametrize("items", [[1], [1, 2, 3], []])
def test_unpack_messages_match_cpython(items):
    with pytest.raises(ValueError) as ours:
        t.unpack_pair(items)
    with pytest.raises(ValueError) as theirs:
        a, b = items
    assert str(ours.value) == str(theirs.value)
    assert t.unpack_pair(iter("xy")) == ("x", "y")
