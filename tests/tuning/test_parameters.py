"""The parameter types: domains, defaults, descriptions, constraints, equality."""
import copy
import inspect

import pytest

import kelvane.tuning as tuning
from kelvane.tuning import basis
from kelvane.tuning import Bool, Categorical, Choice, Dict, Int, NamedChoice, Parameter, Real

NO_DEFAULT = "Parameter: {} should have a default value"
OUT_OF_DOMAIN = "Default parameter value: {} is not in the accepted domain for {}"


def test_package_exports_exactly_the_fourteen_names_in_order():
    # submodules bind themselves on the package once imported, as in CPython
    names = [n for n, v in vars(tuning).items() if not n.startswith("__") and not inspect.ismodule(v)]
    assert names == ["config_str_to_dict", "ac", "get_params_as_obj", "Int", "Real", "Bool", "Choice",
                     "NamedChoice", "Parameter", "Dict", "CfgCall", "CfgObj", "CfgCls", "Categorical"]
    for name in names:
        assert getattr(tuning, name) is getattr(basis, name)


def test_module_constants_and_class_tree():
    assert basis.NAMESPACE_SEPARATOR == ":SEP:"
    assert basis.RESERVERD_WORDS == {"choice", "type", "named_choice"}
    assert basis._PARAMS_TO_OBJ == {"integer": Int, "categorical": Categorical, "bool": Bool, "real": Real}
    assert list(basis._PARAMS_TO_OBJ) == ["integer", "categorical", "bool", "real"]
    for cls in (Int, Categorical, Dict, Choice, NamedChoice, Bool, Real, tuning.CfgCall, tuning.CfgCls):
        assert cls.__bases__ == (Parameter,)
        assert cls.__module__ == "kelvane.tuning.basis"
    assert tuning.CfgObj.__bases__ == (tuning.CfgCls,)
    assert basis.GlobalConfigurableFn.__bases__ == (object,)
    assert {c: c.has_default for c in (Int, Real, Bool, Categorical, Choice, NamedChoice)} == dict.fromkeys(
        (Int, Real, Bool, Categorical, Choice, NamedChoice), True)
    assert not Dict.has_default and not tuning.CfgCall.has_default and not tuning.CfgObj.has_default
    assert "has_default" not in vars(tuning.CfgObj)
    assert NamedChoice.__doc__ == (
        "Annotates a disjunctive parameter (enum-union like, or also known as algebraic data types)\n"
        "Each parameter is associated with a name, which allows to distinguish which disjunction is selected")


def test_declared_signatures():
    sig = {cls: str(inspect.signature(cls.__init__)) for cls in (Int, Real, Bool, Dict)}
    assert sig[Int] == "(self, start: int, end: int, default: int = None)"
    assert sig[Real] == "(self, start: float, end: float, default: float = None)"
    assert sig[Bool] == "(self, default: bool = None)"
    assert sig[Dict] == "(self, dt: Dict[str, kelvane.tuning.basis.Parameter])"
    params = inspect.signature(Categorical.__init__).parameters
    assert params["args"].kind is inspect.Parameter.VAR_POSITIONAL
    assert params["default"].kind is inspect.Parameter.KEYWORD_ONLY
    assert inspect.signature(basis.ac).parameters["constraints"].kind is inspect.Parameter.KEYWORD_ONLY
    assert str(inspect.signature(basis.constraints_flatten)) == "(o, namespace)"


def test_parameter_is_abstract_and_an_incomplete_subclass_too():
    with pytest.raises(TypeError):
        Parameter()

    class Half(Parameter):
        has_default = True

        def in_domain(self, item):
            return True

    with pytest.raises(TypeError):
        Half()


def test_user_subclass_completes_the_base():
    class Even(Parameter):
        has_default = True

        def __init__(self, default=None):
            self.default = default
            super().__init__()

        def get_params_dict(self):
            return {"type": "integer", "domain": [0, 8], "default": self.default}

        def in_domain(self, item):
            return isinstance(item, int) and item % 2 == 0

        def instantiate(self, cfg):
            return cfg

        def __eq__(self, o):
            return isinstance(o, Even)

    with pytest.raises(ValueError, match=OUT_OF_DOMAIN.format(3, "Even")):
        Even(3)
    with pytest.raises(ValueError, match=NO_DEFAULT.format("Even")):
        Even().get_params()
    assert Even(4).get_params()["default"] == 4


@pytest.mark.parametrize("param, item, expected", [
    (Int(0, 10), 10, True), (Int(0, 10), 0, True), (Int(0, 10), 3.0, False), (Int(0, 1), True, True),
    (Int(0, 10), 11, False), (Int(0, 10), "3", False),
    (Real(0, 1), 1, True), (Real(0, 1), 0.5, True), (Real(0, 1), float("nan"), False), (Real(0, 1), "0.5", False),
    (Bool(), True, True), (Bool(), 1, False), (Bool(), "True", False),
    (Categorical("A", "B"), "A", True), (Categorical("A", "B"), 1, False), (Categorical("A", "B"), "C", False),
])
def test_scalar_domains(param, item, expected):
    assert param.in_domain(item) is expected


@pytest.mark.parametrize("make, value, name", [
    (lambda d: Int(-10, 10, default=d), 11, "Int"),
    (lambda d: Real(0.0, 1.0, default=d), "0.5", "Real"),
    (lambda d: Bool(default=d), 1, "Bool"),
    (lambda d: Categorical("A", "B", default=d), "C", "Categorical"),
    (lambda d: Choice(Int(0, 1, default=0), default=d), Int(0, 2, default=0), "Choice"),
    (lambda d: NamedChoice({"a": Int(0, 1, default=0)}, d), "b", "NamedChoice"),
])
def test_defaults_outside_the_domain_fail_construction(make, value, name):
    with pytest.raises(ValueError) as info:
        make(value)
    assert str(info.value) == OUT_OF_DOMAIN.format(value, name)
    make(None)  # None is never tested


def test_bounds_are_stored_as_given_and_comparisons_may_raise():
    empty = Int(5, 1)
    assert (empty.start, empty.end, empty.default) == (5, 1, None)
    with pytest.raises(ValueError):
        Int(5, 1, default=3)
    with pytest.raises(TypeError):
        Int(None, 1).in_domain(0)


@pytest.mark.parametrize("param, leaf", [
    (Int(2, 5, default=3), {"type": "integer", "domain": [2, 5], "default": 3}),
    (Real(0.1, 4.8, default=1.0), {"type": "real", "domain": [0.1, 4.8], "default": 1.0}),
    (Bool(default=True), {"type": "bool", "domain": ["True", "False"], "default": True}),
    (Categorical("B", "A", default="A"), {"type": "categorical", "domain": ["B", "A"], "default": "A"}),
])
def test_scalar_leaves_and_their_rebuilding(param, leaf):
    described = param.get_params()
    assert described == leaf and list(described) == ["type", "domain", "default"]
    assert param.get_constraints() == {} and param.get_constraints() is not param.get_constraints()
    rebuilt = type(param).from_params_dict(described)
    assert rebuilt == param and type(rebuilt) is type(param)
    assert param.instantiate(7) == 7


def test_categorical_domain_is_a_copy_and_construction_errors():
    c = Categorical("A", "B")
    c.get_params_dict()["domain"].append("C")
    assert c.options == ["A", "B"]
    with pytest.raises(ValueError, match="Categoricals are not allowed without options"):
        Categorical()
    with pytest.raises(ValueError, match="Categorical can only have strings as options"):
        Categorical("A", 1, default="Z")
    assert Bool.from_params_dict({"default": False}) == Bool(default=False)
    with pytest.raises(KeyError):
        Int.from_params_dict({"domain": [0, 1]})
    with pytest.raises(IndexError):
        Real.from_params_dict({"domain": [0], "default": 0})


@pytest.mark.parametrize("a, b, equal", [
    (Categorical("A", "B"), Categorical("B", "A", "A"), True),
    (Int(0, 1), Real(0, 1), False),
    (Int(0, 1, default=0), Int(0, 1, default=1), False),
    (Int(0, 1), 0, False),
    (Bool(default=True), Bool(default=True), True),
    (Dict({"a": Int(0, 1), "b": Bool()}), Dict({"b": Bool(), "a": Int(0, 1)}), True),
    (Dict({"a": Int(0, 1)}), {"a": Int(0, 1)}, False),
    (Choice(Int(0, 1, default=0), Bool(default=True), default=Bool(default=True)),
     Choice(Int(0, 1, default=0), Bool(default=True)), True),
    (NamedChoice({"a": Int(0, 1, default=0), "b": Bool(default=True)}, "a"),
     NamedChoice({"b": Bool(default=True), "a": Int(0, 1, default=0)}, "a"), True),
    (NamedChoice({"a": Int(0, 1, default=0)}, "a"), NamedChoice({"a": Int(0, 1, default=0)}), False),
])
def test_equality(a, b, equal):
    assert (a == b) is equal and (a != b) is not equal
    with pytest.raises(TypeError):
        hash(a)


# --- inject and the base checks ------------------------------------------------------

def test_inject():
    p = Int(0, 9, default=3)
    p.inject(5)
    assert p.default == 5
    with pytest.raises(ValueError, match=OUT_OF_DOMAIN.format(12, "Int")):
        p.inject(12)
    assert p.default == 5
    with pytest.raises(ValueError, match="Default Parameter value can never be None"):
        p.inject(None)
    group = Dict({"a": Int(0, 1)})
    with pytest.raises(ValueError, match="Default Parameter value can never be None"):
        group.inject(None)
    group.inject({})
    with pytest.raises(ValueError, match="Parameter: Dict should not have a default value"):
        group.inject({})


# --- Dict ----------------------------------------------------------------------------

SIZE = {"height": Int(3, 10, default=7), "width": Int(1, 8, default=6)}


def test_dict_group_describes_instantiates_and_checks():
    d = Dict(SIZE)
    assert d.get_params() == {"height": {"type": "integer", "domain": [3, 10], "default": 7},
                              "width": {"type": "integer", "domain": [1, 8], "default": 6}}
    assert d.get_constraints() == {"height": {}, "width": {}}
    assert d.instantiate({"height": 9}) == {"height": 9}
    assert [d.in_domain(v) for v in (5, {"x": 1}, {"height": 11}, {"height": 4}, {})] == [
        False, False, False, True, True]
    with pytest.raises(KeyError):
        d.instantiate({"depth": 1})
    empty = Dict({})
    assert (empty.get_params(), empty.get_constraints(), empty.instantiate({}), empty.in_domain({})) == ({}, {}, {}, True)


def test_dict_owns_a_deep_copy():
    members = {"a": Int(0, 9, default=1)}
    d = Dict(members)
    members["a"].inject(5)
    members["b"] = Bool(default=True)
    assert d.get_params() == {"a": {"type": "integer", "domain": [0, 9], "default": 1}}


def test_dict_construction_errors_and_what_is_printed(capsys):
    with pytest.raises(TypeError, match="Dict argument is expected to be a dict"):
        Dict([("a", Int(0, 1))])
    with pytest.raises(ValueError) as info:
        Dict({"a": 5, 1: Int(0, 1)})
    assert str(info.value) == "Value in Dict is expected to be a Configurable Parameter\nFailed on key: a"
    assert capsys.readouterr().out == "5\n"
    with pytest.raises(ValueError, match="Key in Dict is expected to be a string"):
        Dict({1: 5})
    assert capsys.readouterr().out == ""


def test_dict_reserved_names_fail_only_when_instantiated():
    d = Dict({"type": Int(0, 1, default=0), "x": Int(0, 1, default=0)})
    assert list(d.get_params()) == ["type", "x"]
    assert d.instantiate({"x": 1}) == {"x": 1}
    with pytest.raises(ValueError, match="Word type is reserved. Give your parameter a new name"):
        d.instantiate({"type": 1})


def test_dict_member_without_default():
    d = Dict({"a": Int(0, 9)})
    with pytest.raises(ValueError, match=NO_DEFAULT.format("Int")):
        d.get_params_dict()
    assert d.get_constraints() == {"a": {}} and d.instantiate({"a": 4}) == {"a": 4}


def test_dict_members_that_are_not_parameters_are_constants():
    d = Dict({"a": Int(0, 9, default=1)})
    d.dt["k"] = 42
    assert d.in_domain({"k": "anything"})
    assert d.instantiate({"a": 2}) == {"a": 2, "k": 42}
    assert d.get_params() == {"a": {"type": "integer", "domain": [0, 9], "default": 1}}
    with pytest.raises(ValueError, match="Provided instation value for a non parameterizable key"):
        d.instantiate({"k": 1})


# --- Choice and NamedChoice ----------------------------------------------------------

LEAF_INT = {"type": "integer", "domain": [-7, 8], "default": 3}
LEAF_REAL = {"type": "real", "domain": [0.1, 4.8], "default": 1.0}


def test_choice_level():
    c = Choice(Int(-7, 8, default=3), Real(0.1, 4.8, default=1.0), default=Int(-7, 8, default=3))
    assert c.get_params() == {"choice": {"type": "categorical", "domain": ["0", "1"], "default": "0"},
                              "option0": LEAF_INT, "option1": LEAF_REAL}
    assert list(c.get_params()) == ["choice", "option0", "option1"]
    assert c.get_constraints() == {"___self": [("option0", "choice", "0"), ("option1", "choice", "1")],
                                   "option0": {}, "option1": {}}
    assert c.instantiate({"choice": "1", "option1": 2.5}) == 2.5
    assert c.instantiate({"choice": 1, "option1": 2.5}) == 2.5
    assert c.instantiate({"choice": "0"}) == {}
    with pytest.raises(IndexError):
        c.instantiate({"choice": "2"})
    with pytest.raises(KeyError):
        c.instantiate({})
    rebuilt = basis.get_params_as_obj({"c": c.get_params()})["c"]
    assert rebuilt == c and rebuilt.default is rebuilt.choices[0]


def test_named_choice_level():
    n = NamedChoice({"first": Int(-7, 8, default=3), "second": Real(0.1, 4.8, default=1.0)}, "first")
    assert n.get_params() == {"named_choice": {"type": "categorical", "domain": ["first", "second"],
                                               "default": "first"},
                              "first": LEAF_INT, "second": LEAF_REAL}
    conditions = n.get_constraints()["___self"]
    assert conditions == [basis.Condition("first", "named_choice", "first"),
                          basis.Condition(child="second", param="named_choice", value="second")]
    assert n.instantiate({"named_choice": "second", "second": 2.5}) == {"second": 2.5}
    with pytest.raises(KeyError):
        n.instantiate({"named_choice": "third"})
    assert basis.get_params_as_obj({"n": n.get_params()})["n"] == n
    with pytest.raises(TypeError):
        NamedChoice({"a": Int(0, 1, default=0)}, Int(0, 1))


def test_many_options_are_ordered_by_position():
    c = Choice(*[Int(0, i, default=0) for i in range(11)], default=Int(0, 0, default=0))
    params = c.get_params()
    assert list(params)[-2:] == ["option9", "option10"]
    assert params["choice"]["domain"] == [str(i) for i in range(11)]


def test_choice_defaults_and_options_without_defaults():
    c = Choice(Int(0, 1, default=0), Int(0, 1, default=0), Bool(default=True))
    assert len(c.choices) == 3 and c.default is None
    with pytest.raises(ValueError, match=NO_DEFAULT.format("Choice")):
        c.get_params()
    assert len(c.get_constraints()["___self"]) == 3
    c.inject(Int(0, 1, default=0))
    assert c.get_params()["choice"]["default"] == "0"  # the first of two equal options
    needs_default = Choice(Int(0, 1, default=0), Int(0, 1), default=Int(0, 1, default=0))
    with pytest.raises(ValueError, match=NO_DEFAULT.format("Int")):
        needs_default.get_params()
    group_option = Choice(Int(0, 1, default=0), Dict({}), default=Int(0, 1, default=0))
    assert group_option.get_params()["option1"] == {}


@pytest.mark.parametrize("make, error, message", [
    (lambda: Choice(Int(0, 1), 3), TypeError, "Expected Choices to be Parameters"),
    (lambda: Choice(), ValueError, "Categoricals are not allowed without options"),
    (lambda: NamedChoice([("a", Int(0, 1))]), ValueError, "Expected choices to be dict in NamedChoice"),
    (lambda: NamedChoice({1: 2}), TypeError, "Expected Choices Keys to be strings"),
    (lambda: NamedChoice({"a": 2}), TypeError, "Expected Choices Values to be Parameters"),
    (lambda: NamedChoice({}), ValueError, "Categoricals are not allowed without options"),
])
def test_choice_construction_errors(make, error, message):
    with pytest.raises(error) as info:
        make()
    assert str(info.value) == message


def test_choice_rebuilding_takes_the_selector_out_of_the_callers_level():
    level = {"choice": Categorical("0", "1", default="1"), "option0": Int(0, 1, default=0),
             "option1": Bool(default=True)}
    made = Choice.from_params_dict(level)
    assert "choice" not in level and made.default is level["option1"]
    extra = {"choice": Categorical("0", default="0"), "option0": Int(0, 1, default=0), "x": Bool(default=True)}
    with pytest.raises(KeyError, match="option1"):
        Choice.from_params_dict(extra)
    assert "choice" not in extra


def test_parameters_deep_copy_and_pickle_by_reference():
    import pickle
    c = Choice(Int(0, 1, default=0), NamedChoice({"a": Bool(default=True)}, "a"), default=Int(0, 1, default=0))
    for clone in (copy.deepcopy(c), pickle.loads(pickle.dumps(c))):
        assert clone == c and clone is not c and clone.get_params() == c.get_params()


# --- the name separator (mend) -------------------------------------------------------

@pytest.mark.parametrize("make", [
    lambda: Dict({"a:SEP:b": Int(0, 1, default=0)}),
    lambda: NamedChoice({"a:SEP:b": Int(0, 1, default=0)}),
])
def test_names_holding_the_separator_are_refused(make):
    with pytest.raises(ValueError, match="Parameter name a:SEP:b contains the namespace separator :SEP:"):
        make()


def test_deep_nesting_raises_recursion_error():
    d = Int(0, 1, default=0)
    for _ in range(100000):
        d = Choice(d, default=d)
    with pytest.raises(RecursionError):
        d.get_constraints()
