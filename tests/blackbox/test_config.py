import inspect
import pickle

import pytest

from kelvane.blackbox import BlackBox, PythonBlackBox, SystemBlackBox
from kelvane.blackbox.bb import ClassOrInstanceMethod, ParsingBlackBox

A_ENTRY = {"type": "integer", "domain": [0, 9], "default": 3}


def make_class(config, name="Box"):
    return type(name, (BlackBox,), {"config": config})


def test_class_without_configuration():
    for cls in (BlackBox, make_class(None)):
        box = cls()
        assert box.configured == {}
        for target in (cls, box):
            with pytest.raises(TypeError) as caught:
                target.get_config()
            assert str(caught.value) == f"Configuration not implemented on {target}"
            with pytest.raises(TypeError, match="^Configuration not implemented$"):
                target.get_constraints()
        with pytest.raises(TypeError, match="^Configuration not implemented on "):
            box.set("x", 1)
        with pytest.raises(TypeError, match="^Configuration not implemented on "):
            box.get("x")
        box.set("x", 1, check_domain=False)
        assert box.configured == {"x": 1}
    with pytest.raises(TypeError, match="^Run not implemented$"):
        BlackBox().run()


def test_configuration_by_name():
    entry = dict(A_ENTRY)
    cls = make_class({"a": entry, "skip": 5})
    assert cls.get_config() == {"a": A_ENTRY}
    assert cls.get_config()["a"] is entry
    box = cls()
    assert box.get_config() == {"a": A_ENTRY} and box.configured == {"a": 3} and box.get("a") == 3
    box.set("a", 42)
    assert box.get("a") == 42
    with pytest.raises(KeyError) as caught:
        box.set("b", 1)
    assert caught.value.args == ("Cannot configure parameter b",)
    box.set("b", 1, check_domain=False)
    with pytest.raises(KeyError, match="Cannot configure parameter b"):
        box.get("b")
    with pytest.raises(KeyError, match="Cannot configure parameter skip"):
        box.set("skip", 1)
    del box.configured["a"]
    assert box.get("a") == 3


def test_recorded_defaults_belong_to_their_class():
    cls = make_class({"a": dict(A_ENTRY)})
    sub = type("Sub", (cls,), {})
    other = make_class({"b": {"default": 1}}, "Other")
    before = cls()
    cls.set_default("a", 5)
    assert "_DEFAULT_CONFIG" in vars(cls) and BlackBox._DEFAULT_CONFIG == {}
    assert cls().configured == {"a": 5} and before.configured == {"a": 3}
    assert sub().configured == {"a": 5} and other().configured == {"b": 1}
    sub.configure_default({"a": 6})
    assert vars(sub)["_DEFAULT_CONFIG"] == {"a": 6} and cls._DEFAULT_CONFIG == {"a": 5}
    box = cls()
    box.set_default("a", 7)
    assert box.configured == {"a": 7} and cls._DEFAULT_CONFIG == {"a": 5}
    box.set_default("b", 1, check_domain=False)
    assert box.configured == {"a": 7, "b": 1}
    with pytest.raises(KeyError, match="Cannot configure parameter zz"):
        cls.set_default("zz", 1)
    cls.set_default("zz", 1, check_domain=False)
    with pytest.raises(KeyError, match="Cannot configure parameter zz"):
        cls()
    with pytest.raises(TypeError, match="^Configuration not implemented on "):
        type("Plain", (BlackBox,), {}).set_default("x", 1)


def test_configure_stops_at_the_first_failure():
    box = make_class({"a": dict(A_ENTRY)})()
    with pytest.raises(KeyError, match="Cannot configure parameter zz"):
        box.configure({"a": 1, "zz": 2})
    assert box.configured == {"a": 1}
    box.configure({})
    assert box.configured == {"a": 1}


def test_entries_without_default_and_non_parameters():
    with pytest.raises(KeyError) as caught:
        make_class({"a": {"type": "choice"}})()
    assert caught.value.args == ("default",)


def test_class_or_instance_method_binds_to_either():
    def who(cls):
        return cls

    descriptor = ClassOrInstanceMethod(who)
    assert descriptor.wrapped is who
    holder = type("Holder", (), {"who": descriptor})
    assert holder.who() is holder
    obj = holder()
    assert obj.who() is obj
    sub = type("SubHolder", (holder,), {})
    assert sub.who() is sub
    assert isinstance(vars(BlackBox)["get_config"], ClassOrInstanceMethod)


def test_signatures():
    assert str(inspect.signature(BlackBox.set)) == "(self, key: str, value, check_domain: bool = True)"
    assert str(inspect.signature(vars(BlackBox)["set_default"].wrapped)) == \
        "(cls, key: str, value, check_domain: bool = True)"
    assert inspect.signature(vars(BlackBox)["get_config"].wrapped).return_annotation is not inspect.Signature.empty


class Parsing(ParsingBlackBox):
    calls = 0

    def get_parsing_info(self):
        type(self).calls += 1
        return None

    stdout = property(lambda self: "")
    stderr = property(lambda self: "")


def test_parsing_black_box_is_abstract_and_special_names_skip_parsing():
    with pytest.raises(TypeError):
        ParsingBlackBox()
    box = Parsing()
    assert box._parsed is None and box.parsed is None
    before = Parsing.calls
    for name in ("__deepcopy__", "__no_such_hook__", "config"):
        with pytest.raises(AttributeError) as caught:
            getattr(box, name)
        assert caught.value.args == ()
    assert Parsing.calls == before
    for name in ("__half", "half__"):
        with pytest.raises(AttributeError):
            getattr(box, name)
    assert Parsing.calls == before + 2
    assert pickle.loads(pickle.dumps(box)).configured == {}


def test_python_black_box_runs_a_plain_function():
    calls = []

    def fn(*args, **kwargs):
        calls.append((args, kwargs))
        return "result"

    box = PythonBlackBox(fn)
    assert box.fn is fn and box._lazy_cfg_call is None and box.configured == {}
    assert box.run(1, 2) == "result" and calls == [((1, 2), {})]
    box.set("x", 3, check_domain=False)
    box.run(1, x=5)
    assert calls[-1] == ((1,), {"x": 5}) and box.configured == {"x": 3}
    box.run(1)
    assert calls[-1] == ((1,), {"x": 3})
    with pytest.raises(ValueError, match="^CfgCall expects a function with the @ac decorator$"):
        box.get_config()
    assert box._lazy_cfg_call is None


# --- with the tuning parameters -------------------------------------------------------------

from kelvane.tuning import CfgCall, Choice, Int, ac  # noqa: E402


def test_tuning_parameters_describe_the_configuration(capsys):
    class Box(BlackBox):
        config = {"a": Int(0, 9, default=3)}

    assert Box.get_config() == Box().get_config() == {"a": {"type": "integer", "domain": [0, 9], "default": 3}}
    assert Box().configured == {"a": 3} and Box.get_constraints() == {"a": {}}
    first = Int(0, 9, default=1)

    class Chosen(BlackBox):
        config = {"a": Choice(first, Int(0, 3, default=2), default=first)}

    assert set(Chosen.get_config()["a"]) == {"choice", "option0", "option1"}
    with pytest.raises(KeyError) as caught:
        Chosen()
    assert caught.value.args == ("default",)
    for value in (5, dict(A_ENTRY)):
        odd = make_class({"a": value})
        with pytest.raises(ValueError) as caught:
            odd.get_constraints()
        assert str(caught.value) == "Value in Dict is expected to be a Configurable Parameter\nFailed on key: a"
    capsys.readouterr()


def test_python_black_box_over_a_configurable_function():
    @ac
    def solve(y, x: Int(0, 10, default=2) = 2, z: Int(0, 10, default=4) = 4):
        return (y, x, z)

    box = PythonBlackBox(solve)
    assert box._cfg_call is box._cfg_call
    assert box.get_config() == CfgCall(solve).get_params_dict()
    assert box.get_constraints() == {"x": {}, "z": {}}
    box.set("x", 3)
    assert box.run(1) == (1, 3, 4)
    assert box.run(1, x=5) == (1, 5, 4) and box.configured == {"x": 3}
    with pytest.raises(KeyError, match="Cannot configure parameter w"):
        box.set("w", 1)
