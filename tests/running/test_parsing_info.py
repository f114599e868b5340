import subprocess
import sys

import pytest

import kelvane.running
from kelvane.running.parsing import ModelTag, ParsingInfo, StandardTag

SAT = {"expression": r"^s\s+([A-Za-z]+)", "timestamp": True, "save_history": False, "casting_tag": None}
COST = {"expression": r"^o\s+(\d+)", "timestamp": True, "save_history": False, "casting_tag": "int"}

TEMPLATES = [
    (None, None, []),
    (None, "standard", ["model"]),
    (None, "auto", ["model"]),
    ("sat", None, ["sat"]),
    ("sat", "binary", ["sat", "model"]),
    ("maxsat", None, ["sat", "cost"]),
    ("maxsat", "auto", ["sat", "cost", "model"]),
]

TEMPLATE_ERRORS = [
    ("SAT", None, "Unknown output_format SAT"),
    ("sat", "bin", "Unknown model_format bin"),
    ("x", "y", "Unknown output_format x"),
]

BAD_FILTERS = [
    ("x", False, None, ValueError, "Regex must have at least one group"),
    ("(x)", False, bool, TypeError, "unexpected type <class 'bool'>"),
    ("(x)", "both", None, ValueError, "Unexpected timestamp both, expected True, False, 'cpu' or 'wall'"),
]


@pytest.mark.parametrize("output_format, model_format, names", TEMPLATES)
def test_from_template_filters(output_format, model_format, names):
    info = ParsingInfo.from_template(output_format, model_format)
    assert list(info.tags) == names
    for tag in info.tags.values():
        assert tag.timestamp is True and tag.save_history is False
    if "model" in names:
        assert info.tags["model"].model_format == model_format


def test_maxsat_binary_template_entries():
    entries = ParsingInfo.from_template("maxsat", "binary").serialize()
    model = {"_special_tag_imp": "model_tag", "model_format": "binary", "timestamp": True, "save_history": False}
    assert entries == {"sat": SAT, "cost": COST, "model": model}
    assert list(entries) == ["sat", "cost", "model"]
    assert [list(entry) for entry in entries.values()] == [list(SAT), list(COST), list(model)]


@pytest.mark.parametrize("output_format, model_format, message", TEMPLATE_ERRORS)
def test_from_template_errors(output_format, model_format, message):
    with pytest.raises(ValueError) as caught:
        ParsingInfo.from_template(output_format, model_format)
    assert str(caught.value) == message


def test_class_surface():
    assert ParsingInfo.__doc__.startswith("Creates a blank Parsing Info with no parsing tags.")
    assert ParsingInfo._FROM_TEMPLATE_OUTPUT_FORMATS == (None, "sat", "maxsat")
    assert ParsingInfo._FROM_TEMPLATE_MODEL_FORMATS == (None, "standard", "binary", "auto")
    assert ParsingInfo.from_template.__annotations__["return"] is ParsingInfo
    assert ParsingInfo().tags == {}
    assert kelvane.running.ParsingInfo is ParsingInfo


def test_add_filter_keeps_the_first_place():
    info = ParsingInfo()
    info.add_filter("a", r"(a)")
    info.add_filter("b", r"(b)", True, True, int)
    info.add_filter("a", r"(z)", "cpu")
    assert list(info.tags) == ["a", "b"]
    assert info.tags["a"]._expression == "(z)" and info.tags["a"].timestamp == "cpu"
    assert info.tags["b"]._type.type is int and info.tags["b"].save_history is True


@pytest.mark.parametrize("expression, timestamp, cast_to, error, message", BAD_FILTERS)
def test_bad_filter_leaves_the_set(expression, timestamp, cast_to, error, message):
    info = ParsingInfo()
    info.add_filter("keep", "(k)")
    before = info.serialize()
    with pytest.raises(error) as caught:
        info.add_filter("new", expression, timestamp, False, cast_to)
    assert str(caught.value) == message
    assert info.serialize() == before


def test_round_trip_and_copy_make_new_tags():
    info = ParsingInfo.from_template("maxsat", "standard")
    info.add_filter("time", r"time (\d+\.\d+)", "wall", True, float)
    info.tags["model"].match("v 1 2")
    for other in (ParsingInfo.deserialize(info.serialize()), info.copy()):
        assert other.serialize() == info.serialize()
        assert list(other.tags) == list(info.tags)
        assert all(other.tags[name] is not info.tags[name] for name in info.tags)
        assert other.tags["model"].model_carry is None
    assert info.tags["model"].model_carry == [1, 2]


def test_deserialize_failures():
    with pytest.raises(ValueError, match="^Unexpected tag other$"):
        ParsingInfo.deserialize({"a": {"_special_tag_imp": "other"}})
    with pytest.raises(ValueError, match="^Invalid regex$"):
        ParsingInfo.deserialize({"a": dict(SAT, expression="(")})


def test_merge_with():
    left = ParsingInfo()
    left.add_filter("a", "(a)")
    left.add_filter("b", "(b)")
    right = ParsingInfo()
    right.add_filter("b", "(B)")
    right._add_filter_obj("c", ModelTag("standard", False, False))
    merged = left.merge_with(right)
    assert list(merged.tags) == ["a", "b", "c"]
    assert merged.tags["a"] is not left.tags["a"] and merged.tags["a"].serialize() == left.tags["a"].serialize()
    assert merged.tags["b"] is right.tags["b"] and merged.tags["c"] is right.tags["c"]
    assert list(left.tags) == ["a", "b"] and left.tags["b"]._expression == "(b)"
    assert list(right.tags) == ["b", "c"]


def test_subclassed_add_filter_obj_is_used():
    seen = []

    class Logged(ParsingInfo):
        def _add_filter_obj(self, name, tag):
            seen.append((name, type(tag)))
            super()._add_filter_obj(name, tag)

    info = Logged()
    info.add_filter("x", "(x)")
    assert seen == [("x", StandardTag)]


def test_running_package_loads_the_parsing_module():
    code = (
        "import sys, kelvane.running as r\n"
        "assert 'kelvane.running.parsing' in sys.modules\n"
        "assert r.parsing.ParsingInfo is r.ParsingInfo\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True)


def test_filter_sets_pickle_into_a_fresh_interpreter(tmp_path):
    import copy
    import pickle

    info = ParsingInfo.from_template("maxsat", "auto")
    info.add_filter("time", r"time (\d+\.\d+)", "wall", True, float)
    info.tags["model"].match("v 1 2")
    clone = copy.deepcopy(info)
    assert clone.serialize() == info.serialize() and clone.tags["model"].model_carry == [1, 2]
    path = tmp_path / "info.pickle"
    path.write_bytes(pickle.dumps(info))
    code = (
        "import pickle, sys\n"
        "info = pickle.loads(open(sys.argv[1], 'rb').read())\n"
        "print(type(info).__module__, list(info.tags), info.tags['model'].model_carry,"
        " info.tags['cost'].match('o 5'), info.tags['time'].match('time 1.5'))\n"
    )
    out = subprocess.run([sys.executable, "-c", code, str(path)], check=True, capture_output=True, text=True).stdout
    assert out.split("\n")[0] == "kelvane.running.parsing ['sat', 'cost', 'model', 'time'] [1, 2] 5 1.5"
