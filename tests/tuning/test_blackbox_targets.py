"""Black boxes as targets of the flattening and as classes of CfgCls and CfgObj."""
import pytest

from kelvane.blackbox import BlackBox, PythonBlackBox
from kelvane.tuning import Bool, CfgCls, CfgObj, Choice, Int, NamedChoice, ac, basis
from kelvane.tuning.basis import Condition

LEAF = {"type": "integer", "domain": [0, 9], "default": 3}


class Tunable(BlackBox):
    config = {"level": Int(0, 5, default=1), "fast": Bool(default=True)}

    def run(self, *args, **kwargs):
        return dict(self.configured)


class Chosen(BlackBox):
    # A choice has no default of its own at the top level, so only the class is used.
    config = {
        "level": Int(0, 5, default=1),
        "mode": NamedChoice({"fast": Bool(default=True), "deep": Int(1, 4, default=2)}, "fast"),
    }


class Described(BlackBox):
    config = {"plain": LEAF, "ignored": 5}


@pytest.mark.parametrize("target", [Tunable, Tunable()], ids=["class", "instance"])
def test_black_box_class_and_instance_flatten_alike(target):
    assert basis.config_flatten(target) == {"level": {"type": "integer", "domain": [0, 5], "default": 1},
                                            "fast": {"type": "bool", "domain": ["True", "False"], "default": True}}
    assert basis.constraints_flatten(target, "0") == []
    assert basis.get_params_target(target) == Tunable.get_config()
    assert basis.get_constraints_target(target) == {"level": {}, "fast": {}}


def test_black_box_choice_gives_conditions():
    assert list(basis.config_flatten(Chosen)) == [
        "level", "mode:SEP:named_choice", "mode:SEP:fast", "mode:SEP:deep"]
    assert basis.constraints_flatten(Chosen, "2") == [
        Condition("2:SEP:mode:SEP:fast", "2:SEP:mode:SEP:named_choice", "fast"),
        Condition("2:SEP:mode:SEP:deep", "2:SEP:mode:SEP:named_choice", "deep")]


def test_plain_description_leaves_are_the_class_objects():
    flat = basis.config_flatten(Described)
    assert list(flat) == ["plain"] and flat["plain"] is Described.config["plain"]


def test_black_boxes_without_configuration():
    class Bare(BlackBox):
        config = None

    with pytest.raises(TypeError, match="^Configuration not implemented on "):
        basis.config_flatten(Bare)
    with pytest.raises(TypeError, match="^Configuration not implemented$"):
        basis.constraints_flatten(Bare, "0")


def test_python_black_box_targets():
    @ac
    def solve(data, x: Int(0, 10) = 2, c: Choice(Int(0, 1, default=0), Bool(default=True)) = Int(0, 1, default=0)):
        return data, x, c

    box = PythonBlackBox(solve)
    assert basis.config_flatten(box) == basis.config_flatten(solve)
    assert basis.constraints_flatten(box, "0") == basis.constraints_flatten(solve, "0")
    with pytest.raises(TypeError):
        basis.config_flatten(PythonBlackBox)


def test_black_box_names_holding_the_separator_are_refused():
    class Clashing(BlackBox):
        config = {"a:SEP:b": LEAF, "a": {"b": LEAF}}

    with pytest.raises(ValueError, match="Parameter name a:SEP:b contains the namespace separator :SEP:"):
        basis.config_flatten(Clashing)


def test_cfg_cls_and_cfg_obj_over_a_black_box():
    chosen = CfgCls(Chosen)
    assert chosen.get_params() == Chosen.get_config()
    assert chosen.get_constraints() == Chosen.get_constraints()
    factory = CfgCls(Tunable).instantiate({"level": 4})
    made = factory()
    assert isinstance(made, Tunable) and made.configured == {"level": 4, "fast": True}
    assert factory() is not made

    @ac
    def run(box: CfgObj(Tunable)):
        return box

    first = run()
    assert first is run() and first.run() == {"level": 1, "fast": True}
    run._global_cnfg_fn.configure_default({"box": {"fast": False}})
    assert run() is not first and run().run() == {"level": 1, "fast": False}
    with pytest.raises(KeyError):
        CfgObj(Tunable).instantiate({"unknown": 1})
    assert CfgCls(Described).get_params() == {"plain": LEAF}
