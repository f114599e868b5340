"""The ac decorator, its record, signature reading, injected calls and the configurable callables."""
import functools
import inspect
import pickle
import subprocess
import sys
import textwrap
import types

import pytest

from kelvane.tuning import CfgCall, CfgCls, CfgObj, Dict, Int, Real, ac, basis

MISSING = ("Detected error while calling configurable function {}.\n"
           "This error happened because the configurable function is missing parameters.\n"
           "This maybe because you forgot to add the function to the list of configurable functions or you "
           "forgot to consider other non configurable parameters.")


def make_fn():
    def fn(data, seed, p: Int(-10, 10) = 0):
        """Runs fn."""
        return data, seed, p
    return fn


# --- ac and GlobalConfigurableFn -----------------------------------------------------

def test_wrapper_is_a_plain_function_carrying_the_record():
    fn = make_fn()
    wrapper = ac(fn)
    assert isinstance(wrapper, types.FunctionType)
    assert (wrapper.__name__, wrapper.__doc__, wrapper.__qualname__) == ("fn", "Runs fn.", fn.__qualname__)
    assert inspect.signature(wrapper) == inspect.signature(fn)
    assert wrapper.__wrapped__ is fn
    record = wrapper._global_cnfg_fn
    assert isinstance(record, basis.GlobalConfigurableFn)
    assert record.get_original_fn() is fn
    assert (record._injectable, record._external_configuration, record._keyword) == ({"p": 0}, False, None)
    assert record._constraints == [] and record._dt == {"p": Int(-10, 10, default=0)}
    assert record.get_params() == {"p": {"type": "integer", "domain": [-10, 10], "default": 0}}


def test_calls_take_the_current_configuration_and_callers_win():
    wrapper = ac(make_fn())
    assert wrapper("d", 1) == ("d", 1, 0)
    assert wrapper("d", 1, 7) == ("d", 1, 7)
    assert wrapper("d", 1, p=7) == ("d", 1, 7)
    assert wrapper("d", 1, 7, p=8) == ("d", 1, 7)  # the positional value drops the keyword
    wrapper._global_cnfg_fn.configure_default({"p": 4, "unknown": 1})
    assert wrapper._global_cnfg_fn._external_configuration is True
    assert wrapper("d", 1) == ("d", 1, 4) and wrapper("d", 1, p=-1) == ("d", 1, -1)


def test_failed_configuration_changes_nothing():
    wrapper = ac(make_fn())
    with pytest.raises(KeyError, match="p"):
        wrapper._global_cnfg_fn.configure_default({})
    assert wrapper._global_cnfg_fn._injectable == {"p": 0}
    assert wrapper._global_cnfg_fn._external_configuration is False


def test_two_decorations_have_their_own_records():
    fn = make_fn()
    first, second = ac(fn), ac(fn)
    first._global_cnfg_fn.configure_default({"p": 3})
    assert second("d", 1) == ("d", 1, 0) and first("d", 1) == ("d", 1, 3)


def test_decorator_with_constraints_copies_the_list():
    constraints = ["c1"]
    decorator = ac(constraints=constraints)
    one, two = decorator(make_fn()), decorator(make_fn())
    constraints.append("c2")
    assert one._global_cnfg_fn._constraints == ["c1"]
    assert one._global_cnfg_fn._constraints is not two._global_cnfg_fn._constraints
    fn = make_fn()
    assert not hasattr(ac(fn, constraints=[]), "_global_cnfg_fn")


@pytest.mark.parametrize("call, tail", [
    (lambda: ac()(make_fn()), "<class 'NoneType'>"),
    (lambda: ac(1), "<class 'NoneType'>"),
    (lambda: ac(make_fn(), make_fn()), "<class 'NoneType'>"),
    (lambda: ac(constraints=())(make_fn()), "<class 'tuple'>"),
])
def test_ac_refuses_constraints_that_are_not_a_list(call, tail):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == "constraints expected to be a list, but found " + tail


def test_function_without_tunable_parameters_passes_calls_through():
    @ac
    def plain(a, b=2, **rest):
        return a, b, rest
    record = plain._global_cnfg_fn
    assert (record._dt, record._injectable, record._keyword) == ({}, {}, None)
    assert plain(1, x=3) == (1, 2, {"x": 3})


def test_keyword_group_is_spread_as_keyword_arguments():
    @ac
    def shape(height=0, **kw: Dict({"height": Int(3, 10, default=7), "width": Int(1, 8, default=6)})):
        return height, kw
    assert shape._global_cnfg_fn._keyword == "kw"
    assert shape._global_cnfg_fn._injectable == {"kw": {"height": 7, "width": 6}}
    for _ in range(2):
        assert shape() == (7, {"width": 6})
    assert shape._global_cnfg_fn._injectable == {"kw": {"height": 7, "width": 6}}


@pytest.mark.parametrize("define, error, message", [
    ("def f(a: Int(0, 9)): pass", ValueError, "Parameter: Int should have a default value"),
    ("def f(a: Int(0, 9) = None): pass", ValueError, "Default Parameter value can never be None"),
    ("def f(a: Int(0, 9) = 12): pass", ValueError,
     "Default parameter value: 12 is not in the accepted domain for Int"),
    ("def f(a: Int(0, 9, default=1), /): pass", TypeError,
     "Parameter cannot be defined on a positional only variable or *args"),
    ("def f(*a: Int(0, 9, default=1)): pass", TypeError,
     "Parameter cannot be defined on a positional only variable or *args"),
    ("def f(**kw: Int(0, 9, default=1)): pass", TypeError, "**kw can only be of type Dict"),
    ("def f(a: Dict({})): pass", KeyError, "'a'"),
    ("def f(a: Dict({'x': Int(0, 1, default=0)}) = {}): pass", ValueError,
     "Parameter: Dict should not have a default value"),
    ("def f(a: Dict({'x': Int(0, 1, default=0)}) = 5): pass", ValueError,
     "Default parameter value: 5 is not in the accepted domain for Dict"),
])
def test_decoration_errors(define, error, message):
    scope = {"Int": Int, "Dict": Dict}
    exec(define, scope)
    with pytest.raises(error) as info:
        ac(scope["f"])
    assert str(info.value) == message


def test_keyword_only_annotation_is_accepted():
    @ac
    def f(*, a: Int(0, 9) = 4):
        return a
    assert f() == 4


def test_missing_positional_arguments_are_reworded():
    wrapper = ac(make_fn())
    with pytest.raises(TypeError) as info:
        wrapper()
    assert str(info.value) == MISSING.format("fn")
    assert isinstance(info.value.__cause__, TypeError)
    assert "missing 2 required positional arguments" in str(info.value.__cause__)

    @ac
    def raises(x=1):
        raise TypeError("something else")
    with pytest.raises(TypeError, match="^something else$"):
        raises()

    @ac
    def keyword_only(*, k):
        return k
    with pytest.raises(TypeError, match="required keyword-only argument"):
        keyword_only()


# --- signature reading and injected calls ---------------------------------------------

def test_get_params_obj_fn_returns_the_annotation_objects():
    fn = make_fn()
    found, keyword = basis.get_params_obj_fn(fn)
    annotation = inspect.signature(fn).parameters["p"].annotation
    assert found == {"p": annotation} and found["p"] is annotation and keyword is None
    assert annotation.default == 0
    assert basis.get_params_obj_fn(ac(fn))[0]["p"] is annotation


def test_get_fn_provided_args():
    def f(a, b, *rest, c, **kw):
        pass
    assert basis.get_fn_provided_args(f, (1,)) == ["a"]
    assert basis.get_fn_provided_args(f, (1, 2, 3, 4, 5)) == ["a", "b", "rest"]
    assert basis.get_fn_provided_args(f, ()) == []


def _only_positional(a, /, b, *rest, c, **kw):
    pass


def _keyword_only(a, b=1, *, c):
    pass


def _renamed(a, b):
    pass


_renamed.__signature__ = inspect.Signature([inspect.Parameter("z", inspect.Parameter.POSITIONAL_OR_KEYWORD)])


@pytest.mark.parametrize("fn", [_only_positional, _keyword_only, _renamed, functools.wraps(_only_positional)(
    lambda *a, **k: None), lambda *a: None, ac(make_fn()), functools.partial(_keyword_only, 1)])
def test_get_fn_provided_args_follows_the_signature(fn):
    positional = [name for name, p in inspect.signature(fn).parameters.items()
                  if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD, p.VAR_POSITIONAL)]
    for count in range(6):
        assert basis.get_fn_provided_args(fn, (0,) * count) == positional[:count]


def test_call_with_injectable():
    def f(a, p=None, **kw):
        return a, p, kw
    injectable = {"p": 3}
    assert basis.call_with_injectable(f, injectable, None, 1, p=5) == (1, 5, {})
    assert basis.call_with_injectable(f, injectable, None, 1, 2) == (1, 2, {})
    grouped = {"kw": {"height": 7, "width": 6}, "p": 1}
    assert basis.call_with_injectable(f, grouped, "kw", 0) == (0, 1, {"height": 7, "width": 6})
    assert grouped == {"kw": {"height": 7, "width": 6}, "p": 1}
    with pytest.raises(KeyError):
        basis.call_with_injectable(f, {}, "kw", 0)
    with pytest.raises(TypeError, match="merge_dict_rec expects dictionaries"):
        basis.call_with_injectable(f, {"kw": {"p": 1}, "p": 2}, "kw", 0)
    assert basis.call_with_injectable(f, {}, None, 9) == (9, None, {})
    with pytest.raises(TypeError):
        basis.call_with_injectable(f, {}, None, fn=1)


# --- CfgCall -------------------------------------------------------------------------

@ac
def helper(a: Int(0, 9) = 3, b: Real(0, 1) = 0.5):
    return a, b


@ac
def empty_helper(x=1):
    return x


def test_cfg_call_describes_and_configures():
    call = CfgCall(helper)
    assert call.get_params() == {"a": {"type": "integer", "domain": [0, 9], "default": 3},
                                 "b": {"type": "real", "domain": [0, 1], "default": 0.5}}
    assert call.get_constraints() == {"a": {}, "b": {}}
    configured = call.instantiate({"a": 7})
    assert configured._configured is True and configured.__name__ == "helper"
    assert inspect.signature(configured) == inspect.signature(helper)
    assert configured._global_cnfg_fn is helper._global_cnfg_fn
    assert configured() == (7, 0.5) and configured() == (7, 0.5)
    assert configured(a=1) == (1, 0.5) and configured() == (7, 0.5)
    assert CfgCall(empty_helper).instantiate({})() == 1
    assert [call.in_domain(v) for v in (5, {}, {"z": 1}, {"a": 10}, {"a": 1})] == [False, True, False, False, True]


def test_cfg_call_equality_and_refusals():
    assert CfgCall(helper) == CfgCall(helper)
    assert CfgCall(helper) != CfgCall(empty_helper) and CfgCall(helper) != helper
    with pytest.raises(ValueError, match="CfgCall expects a function with the @ac decorator"):
        CfgCall(helper.__wrapped__)
    with pytest.raises(TypeError, match="CfgCall object type hint is not really callable"):
        CfgCall(helper)(1)
    with pytest.raises(TypeError):
        hash(CfgCall(helper))


def test_cfg_call_as_annotation_nests_the_configuration():
    @ac
    def outer(first: CfgCall(helper), second: CfgCall(helper)):
        return first(), second()
    flat = basis.config_flatten(outer)
    assert list(flat) == ["first:SEP:a", "first:SEP:b", "second:SEP:a", "second:SEP:b"]
    assert outer() == ((3, 0.5), (3, 0.5))
    outer._global_cnfg_fn.configure_default({"first": {"a": 1}, "second": {"b": 0.25}})
    assert outer() == ((1, 0.5), (3, 0.25))

    def no_leaves(c: CfgCall(empty_helper)):
        pass
    with pytest.raises(KeyError, match="c"):
        ac(no_leaves)


# --- CfgCls and CfgObj ---------------------------------------------------------------

class Configurable:
    """A configurable class."""
    made = 0

    def __init__(self, seed=0):
        Configurable.made += 1
        self.seed = seed
        self.calls = []

    @staticmethod
    def get_config():
        return {"params": {"seed": {"type": "integer", "domain": [0, 9], "default": 0},
                           "fast": {"type": "bool", "domain": [True, False], "default": False}}}

    def set(self, key, value):
        if key not in ("seed", "fast"):
            raise KeyError(key)
        self.calls.append((key, value))
        setattr(self, key, value)


def test_cfg_cls_factory_configures_what_the_caller_leaves_out():
    cls_param = CfgCls(Configurable)
    assert list(cls_param.get_params()) == ["seed", "fast"]
    factory = cls_param.instantiate({"seed": 2, "fast": True})
    assert factory._configured is True and factory.__name__ == "Configurable"
    assert factory.__doc__ == "A configurable class."
    assert inspect.signature(factory) == inspect.signature(Configurable)
    # the caller's keyword argument keeps its value; the other configured values are set
    made = factory(seed=1)
    assert made.seed == 1 and made.calls == [("fast", True)]
    assert factory().calls == [("seed", 2), ("fast", True)]
    assert factory(5).calls == [("seed", 2), ("fast", True)]  # positional: the configuration wins
    assert factory() is not factory()


def test_cfg_obj_builds_one_object_per_configuration():
    @ac
    def run(solver: CfgObj(Configurable)):
        return solver
    first = run()
    # The nested defaults list a level's names last first (see config_str_to_dict).
    assert first is run() and first.calls == [("fast", False), ("seed", 0)]
    run._global_cnfg_fn.configure_default({"solver": {"fast": True}})
    assert run() is not first and run().calls == [("fast", True)]


def test_cfg_cls_and_cfg_obj_equality_and_errors():
    assert CfgCls(Configurable) == CfgCls(Configurable) and CfgObj(Configurable) == CfgObj(Configurable)
    assert CfgCls(Configurable) != CfgObj(Configurable) and CfgObj(Configurable) != CfgCls(Configurable)
    for param, name in ((CfgCls(Configurable), "CfgCls"), (CfgObj(Configurable), "CfgObj")):
        with pytest.raises(TypeError, match=name + " object type hint is not really callable"):
            param()
    with pytest.raises(AttributeError):
        CfgCls(int)
    with pytest.raises(KeyError):
        CfgCls(Configurable).instantiate({"other": 1})

    class NeedsArgs(Configurable):
        def __init__(self, required):
            super().__init__()
    with pytest.raises(TypeError):
        CfgObj(NeedsArgs).instantiate({"seed": 1})


def test_cfg_cls_over_a_solver_class():
    sat = pytest.importorskip("kelvane.solvers.sat")
    if getattr(sat, "solverbinder", None) is None:
        pytest.skip("no solver binder")
    param = CfgObj(sat.Glucose41)
    assert "gc-frac" in param.get_params()
    solver = param.instantiate({"rinc": 3})
    assert isinstance(solver, sat.Glucose41) and solver.get("rinc") == 3
    with pytest.raises(KeyError):
        CfgCls(sat.Glucose41).instantiate({"no-such-option": 1})


@pytest.mark.parametrize("solver_name, seeds, other, value",
                         [("Glucose41", [1.0, 3.0, 7.5], "szLBDQueue", 60), ("Cadical", [1, 3, 7], "arenatype", 1)])
def test_a_configured_solver_factory_keeps_the_seed_of_each_run(solver_name, seeds, other, value):
    sat = pytest.importorskip("kelvane.solvers.sat")
    if getattr(sat, "solverbinder", None) is None:
        pytest.skip("no solver binder")
    cls = getattr(sat, solver_name)
    params = cls.get_config()["params"]

    @ac
    def run(seed, make: CfgCls(cls)):
        solver = make() if seed is None else make(seed=seed)
        return solver.get("seed"), solver.get(other)

    defaults = (params["seed"]["default"], params[other]["default"])
    assert [run(seed) for seed in seeds] == [(seed, defaults[1]) for seed in seeds]
    assert run(None) == defaults
    # a configuration of the seed and another parameter: the seed a run passes still wins
    run._global_cnfg_fn.configure_default({"make": {"seed": 11, other: value}})
    assert [run(seed) for seed in seeds] == [(seed, value) for seed in seeds]
    assert run(None) == (11, value)


# --- pickling in a fresh process -----------------------------------------------------

def test_decorated_function_pickles_by_name_and_runs_in_a_fresh_process(tmp_path):
    script = tmp_path / "configured_script.py"
    script.write_text(textwrap.dedent("""
        from kelvane.tuning import Int, ac

        @ac
        def solve(data, p: Int(-10, 10) = 0):
            return data * 100 + p
    """))
    run = functools.partial(subprocess.run, capture_output=True, text=True, timeout=120, cwd=tmp_path)
    dumped = run([sys.executable, "-c", textwrap.dedent("""
        import pickle, sys, types
        import configured_script
        assert isinstance(configured_script.solve, types.FunctionType)
        configured_script.solve._global_cnfg_fn.configure_default({"p": 7})
        sys.stdout.buffer.write(pickle.dumps(configured_script.solve).hex().encode())
    """)])
    assert dumped.returncode == 0, dumped.stderr
    loaded = run([sys.executable, "-c", textwrap.dedent(f"""
        import pickle
        solve = pickle.loads(bytes.fromhex("{dumped.stdout}"))
        print(solve.__module__, solve(2))
    """)])
    assert loaded.returncode == 0, loaded.stderr
    assert loaded.stdout.split() == ["configured_script", "200"]


def test_cfg_call_spreads_the_keyword_group_of_its_function():
    @ac
    def shape(**kw: Dict({"height": Int(3, 10, default=7), "width": Int(1, 8, default=6)})):
        return kw

    call = CfgCall(shape)
    assert call.keyword == "kw" and list(call.get_params()) == ["kw"]
    configured = call.instantiate({"kw": {"width": 2}})
    assert configured() == {"width": 2, "height": 7}
    assert configured(width=5) == {"width": 5, "height": 7}
