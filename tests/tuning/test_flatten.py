"""Flattening of descriptions, nesting of flat values, merging, and rebuilding parameters."""
import pytest

from kelvane.tuning import Bool, Categorical, CfgCls, Choice, Dict, Int, NamedChoice, Real, ac, basis, config_str_to_dict
from kelvane.tuning import get_params_as_obj
from kelvane.tuning.basis import Condition, merge_dict_rec

LEAF = {"type": "integer", "domain": [0, 9], "default": 3}


@ac
def nested_choice(c: Choice(Choice(Int(0, 1, default=0), Int(0, 2, default=1), default=Int(0, 1, default=0)),
                            Bool(default=True)) = Choice(Int(0, 1, default=0), Int(0, 2, default=1))):
    return c


@ac
def named(x, n: NamedChoice({"A": Int(-7, 8, default=3), "B": Real(0.1, 4.8, default=1.0)}) = "A"):
    return n


def test_nested_choice_example():
    assert list(basis.config_flatten(nested_choice)) == [
        "c:SEP:choice", "c:SEP:option0:SEP:choice", "c:SEP:option0:SEP:option0", "c:SEP:option0:SEP:option1",
        "c:SEP:option1"]
    assert basis.constraints_flatten(nested_choice, "0") == [
        Condition("0:SEP:c:SEP:option0:SEP:choice", "0:SEP:c:SEP:choice", "0"),
        Condition("0:SEP:c:SEP:option0:SEP:option0", "0:SEP:c:SEP:choice", "0"),
        Condition("0:SEP:c:SEP:option0:SEP:option1", "0:SEP:c:SEP:choice", "0"),
        Condition("0:SEP:c:SEP:option0:SEP:option0", "0:SEP:c:SEP:option0:SEP:choice", "0"),
        Condition("0:SEP:c:SEP:option0:SEP:option1", "0:SEP:c:SEP:option0:SEP:choice", "1"),
        Condition("0:SEP:c:SEP:option1", "0:SEP:c:SEP:choice", "1"),
    ]
    assert nested_choice() == 0
    chosen = config_str_to_dict({"c:SEP:choice": "1", "c:SEP:option1": False})
    nested_choice._global_cnfg_fn.configure_default(chosen)
    try:
        assert nested_choice() is False
    finally:
        nested_choice._global_cnfg_fn.configure_default(
            config_str_to_dict({k: v["default"] for k, v in basis.config_flatten(nested_choice).items()}))


def test_named_choice_example():
    assert basis.get_params_target(named) == {"n": {
        "named_choice": {"type": "categorical", "domain": ["A", "B"], "default": "A"},
        "A": {"type": "integer", "domain": [-7, 8], "default": 3},
        "B": {"type": "real", "domain": [0.1, 4.8], "default": 1.0}}}
    assert basis.get_constraints_target(named) == {"n": {
        "___self": [Condition("A", "named_choice", "A"), Condition("B", "named_choice", "B")], "A": {}, "B": {}}}
    assert basis.constraints_flatten(named, "1") == [
        Condition("1:SEP:n:SEP:A", "1:SEP:n:SEP:named_choice", "A"),
        Condition("1:SEP:n:SEP:B", "1:SEP:n:SEP:named_choice", "B")]
    assert named(0) == {"A": 3}
    assert basis.get_params_target(named.__wrapped__) == basis.get_params_target(named)


def test_targets_without_annotations_and_groups():
    def plain(a, b=1):
        pass
    assert basis.config_flatten(plain) == {} and basis.constraints_flatten(plain, "0") == []

    def grouped(d: Dict({"height": Int(3, 10, default=7), "e": Dict({})})):
        pass
    assert list(basis.config_flatten(grouped)) == ["d:SEP:height"]
    with pytest.raises(TypeError):
        basis.config_flatten({"not": "a target"})


def test_config_flatten_shares_the_leaves():
    description = {"a": LEAF, "g": {"x": LEAF}}
    stack = ["top"]
    flat = basis._config_flatten(description, stack)
    assert list(flat) == ["top:SEP:a", "top:SEP:g:SEP:x"] and flat["top:SEP:a"] is LEAF
    assert stack == ["top"]
    assert basis._config_flatten(LEAF, []) == {"": LEAF}


@pytest.mark.parametrize("value, terminal", [
    (LEAF, True),
    ({"type": "integer", "domain": (0, 1), "default": None}, True),
    ({"type": "integer", "domain": {0, 1}, "default": 0}, False),
    ({"type": 1, "domain": [0, 1], "default": 0}, False),
    ({"type": "integer", "domain": [0, 1], "default": 0, "extra": 1}, False),
    ({"a": 1, "b": 2, "c": 3}, False),
])
def test_leaf_test(value, terminal):
    assert basis._check_if_terminal(value) is terminal


def test_malformed_descriptions():
    with pytest.raises(AttributeError):
        basis._config_flatten({"p": {"type": "integer", "domain": [0, 1], "default": 0, "x": 1}}, [])
    with pytest.raises(TypeError):
        basis._config_flatten({"p": 5}, [])


def test_constraint_walk():
    params = {"c": {"choice": LEAF, "option0": LEAF}}
    good = {"c": {"___self": [Condition("option0", "choice", "0"), Condition("gone", "choice", "9")],
                  "choice": {}, "option0": {}}}
    assert basis._constraints_flatten(good, params, ["0"]) == [Condition("0:SEP:c:SEP:option0", "0:SEP:c:SEP:choice", "0")]
    assert basis._constraints_flatten({}, None, ["0"]) == []
    assert basis._constraints_flatten({"c": {"___self": [], "choice": {}}}, params, ["0"]) == []
    with pytest.raises(ValueError) as info:
        basis._constraints_flatten({"c": {"x": {}}}, params, ["0"])
    assert str(info.value) == ("Got namespace constraint for x, but it was not available in the parameters. "
                               "Stack: ['0', 'c']")
    with pytest.raises(ValueError):
        basis._constraints_flatten({"c": {"___self": [("option0", "choice")], "option0": {}}}, params, ["0"])


def test_names_holding_the_separator_are_refused_when_flattened():
    with pytest.raises(ValueError, match="Parameter name a:SEP:b contains the namespace separator :SEP:"):
        basis._config_flatten({"a:SEP:b": LEAF, "a": {"b": LEAF}}, [])


# --- config_str_to_dict and merge_dict_rec ------------------------------------------

@pytest.mark.parametrize("config, nested", [
    ({}, {}),
    ({"a:SEP:b:SEP:c": 1}, {"a": {"b": {"c": 1}}}),
    ({"x": 1, "y": 2}, {"x": 1, "y": 2}),
    ({":SEP:x": 1}, {"": {"x": 1}}),
    ({"x:SEP:": 1}, {"x": {"": 1}}),
    ({":SEP:": 1}, {"": {"": 1}}),
    ({"a:SEP::SEP:b": 1}, {"a": {"": {"b": 1}}}),
    ({"a": {"x": 1}, "a:SEP:b": 2}, {"a": {"b": 2, "x": 1}}),
    ({"a": {"b:SEP:c": 1}}, {"a": {"b:SEP:c": 1}}),
])
def test_config_str_to_dict(config, nested):
    assert config_str_to_dict(config) == nested


def test_config_str_to_dict_orders_and_leaves_its_input():
    assert list(config_str_to_dict({"d:SEP:x": 7, "d:SEP:y": 6})["d"]) == ["y", "x"]
    level = {"x": 1}
    assert config_str_to_dict({"a": level})["a"] is level
    config_str_to_dict({"a": level, "a:SEP:b": 2})
    assert level == {"x": 1}


@pytest.mark.parametrize("config, error, message", [
    ({"a:SEP:b": 1, "a": 2}, ValueError, "Unexpected nested configuration"),
    ({"a": 2, "a:SEP:b": 1}, TypeError, "(<class 'dict'>, <class 'int'>)"),
    ({"a": {"b": 1}, "a:SEP:b": 2}, TypeError, "(<class 'int'>, <class 'int'>)"),
    ({"a:SEP:b": 1, "a:SEP:b:SEP:c": 2}, TypeError, "(<class 'dict'>, <class 'int'>)"),
    ({"a:SEP:b:SEP:c": 2, "a:SEP:b": 1}, TypeError, "(<class 'int'>, <class 'dict'>)"),
    ([("a", 1)], TypeError, "Argument config should be a dict"),
    (None, TypeError, "Argument config should be a dict"),
])
def test_config_str_to_dict_conflicts(config, error, message):
    with pytest.raises(error) as info:
        config_str_to_dict(config)
    assert str(info.value).endswith(message)


def test_merge_dict_rec():
    a, b = {"x": {"p": 1}}, {"x": {"q": 2}, "y": 3}
    assert merge_dict_rec(a, b) == {"x": {"p": 1, "q": 2}, "y": 3}
    assert a == {"x": {"p": 1}} and b == {"x": {"q": 2}, "y": 3}
    assert merge_dict_rec({}, {}) == {}
    for left, right, tail in (({"x": 1}, {"x": 1}, "(<class 'int'>, <class 'int'>)"),
                              (5, {}, "(<class 'int'>, <class 'dict'>)"),
                              ({}, None, "(<class 'dict'>, <class 'NoneType'>)")):
        with pytest.raises(TypeError) as info:
            merge_dict_rec(left, right)
        assert str(info.value) == "merge_dict_rec expects dictionaries, but found " + tail


# --- get_params_as_obj -----------------------------------------------------------------

def test_get_params_as_obj_cases():
    assert get_params_as_obj({}) == {}
    assert get_params_as_obj({"params": {"a": LEAF}}) == {"a": Int(0, 9, default=3)}
    assert get_params_as_obj({"params": {}}) == {}
    mixed = get_params_as_obj({"a": LEAF, "params": {"b": LEAF}})
    assert mixed == {"a": Int(0, 9, default=3), "params": Dict({"b": Int(0, 9, default=3)})}
    assert get_params_as_obj({"g": {"x": LEAF}}) == {"g": Dict({"x": Int(0, 9, default=3)})}
    obj = Bool(default=True)
    assert get_params_as_obj({"a": LEAF, "b": obj})["b"] is obj
    cat = {"type": "categorical", "domain": ["x", "y"], "default": "y"}
    assert get_params_as_obj({"c": cat})["c"] == Categorical("x", "y", default="y")


INT3 = Int(0, 9, default=3)


@pytest.mark.parametrize("description, expected", [
    # "params" first: a solver's description; whatever follows it describes the solver.
    ({"params": {"a": LEAF}, "version": "1.0"}, {"a": INT3}),
    ({"params": {"a": LEAF}, "version": 2, "x": LEAF}, {"a": INT3}),
    ({"params": {}, "name": "S"}, {}),
    # "params" further down is an ordinary group, and every group before it is kept.
    ({"g": {"x": LEAF}, "params": {"b": LEAF}}, {"g": Dict({"x": INT3}), "params": Dict({"b": INT3})}),
    ({"a": LEAF, "params": {"b": LEAF}, "h": {"y": LEAF}},
     {"a": INT3, "params": Dict({"b": INT3}), "h": Dict({"y": INT3})}),
    # A leaf named "params" is a parameter, not a wrapper.
    ({"params": LEAF, "b": LEAF}, {"params": INT3, "b": INT3}),
])
def test_get_params_as_obj_params_key(description, expected):
    assert get_params_as_obj(description) == expected


def test_cfgcls_of_a_solver_whose_description_has_more_keys():
    class Solver:
        def __init__(self, **config):
            self.config = dict(config)

        @staticmethod
        def get_config():
            return {"params": {"a": LEAF, "flag": {"type": "bool", "domain": [True, False], "default": False}},
                    "version": "1.0"}

        def set(self, key, value):
            self.config[key] = value

    param = CfgCls(Solver)
    assert list(param.get_params()) == ["a", "flag"]
    assert param.instantiate({"a": 7, "flag": True})().config == {"a": 7, "flag": True}


def test_get_params_as_obj_errors():
    description = {"g": {"x": LEAF}, "bad": [1, 2]}
    with pytest.raises(ValueError) as info:
        get_params_as_obj(description)
    assert str(info.value) == "Cannot unserialize description to parameter\nDescription: " + str(description) + " on g"
    with pytest.raises(KeyError):
        get_params_as_obj({"x": {"type": "ordinal", "domain": [0, 1], "default": 0}})
    with pytest.raises(TypeError):
        get_params_as_obj({"x": 5})
    with pytest.raises(ValueError, match="Categorical can only have strings as options"):
        get_params_as_obj({"x": {"type": "categorical", "domain": [1], "default": None}})
