import re

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from kelvane.running.parsing import CastingTag, ModelTag, StandardTag, Tag

CASTING_TYPES = [
    (int, "int", np.dtype("int64")),
    (float, "float", np.dtype("float64")),
    (str, "str", np.dtype("O")),
    (None, None, np.dtype("O")),
]

DESERIALIZED_CASTS = [("int", int), ("float", float), ("str", str), (None, None), ("bool", None), (3, None)]

STANDARD_MATCHES = [
    # expression, conversion, line, value
    (r"^o\s+(\d+)", int, "o 13", 13),
    (r"^o\s+(\d+)", int, "c o 13", None),
    (r"o\s+(\d+)", int, "c o 13", 13),
    (r"^s\s+([A-Za-z]+)", None, "s OPTIMUM FOUND", "OPTIMUM"),
    (r"time (\d+\.\d+) (\d+)", float, "cpu time 1.5 7", 1.5),
    (r"(a)?b", None, "b", None),
    (r"(a)?b", str, "b", "None"),
    (r"(x)", str, "yy", None),
]

STANDARD_ERRORS = [
    # expression, timestamp, conversion, exception, message
    ("x", True, None, ValueError, "Regex must have at least one group"),
    ("(x", True, None, ValueError, "Invalid regex"),
    (12, True, None, ValueError, "Invalid regex"),
    ("(x)", None, None, ValueError, "Unexpected timestamp None, expected True, False, 'cpu' or 'wall'"),
    ("(x)", "both", None, ValueError, "Unexpected timestamp both, expected True, False, 'cpu' or 'wall'"),
    ("(x)", True, bool, TypeError, "unexpected type <class 'bool'>"),
    # the checks run in order: groups, then the conversion, then the timestamp
    ("x", "both", bool, ValueError, "Regex must have at least one group"),
    ("(x)", "both", bool, TypeError, "unexpected type <class 'bool'>"),
]

# format, lines, what each line returns, the open model afterwards
MODEL_READINGS = [
    ("standard", ["v 1 -2 3 0"], [[1, -2, 3]], None),
    ("standard", ["v 1 -2 0 4"], [[1, -2]], None),
    ("standard", ["v 0"], [[]], None),
    ("standard", ["v 1 -2", "v 3 0"], [[1, -2, 3], [1, -2, 3]], None),
    ("standard", ["v 1 -2", "c v 5 0", "v1 2 0", "V 1 0", "v 3"], [[1, -2, 3], None, None, None, [1, -2, 3]],
     [1, -2, 3]),
    ("standard", ["v 1 -2 3 0\n"], [[1, -2, 3]], None),
    ("standard", ["v +4 -0 9"], [[4]], None),
    ("standard", ["v 1_0 0"], [[10]], None),
    ("standard", ["v 123456789012345678901234567890 0"], [[123456789012345678901234567890]], None),
    # padded output: runs of blanks and tabs separate literals like one space
    ("standard", ["v 1  -2\t\t3 0"], [[1, -2, 3]], None),
    ("standard", ["v   1 \t 2   0  "], [[1, 2]], None),
    ("standard", ["v \t "], [[]], []),
    # characters beyond ASCII take the str path
    ("standard", ["v 1\u00a02 0"], [[1, 2]], None),
    ("standard", ["v \uff11\uff12 0"], [[12]], None),
    ("binary", ["v 1010"], [[1, -2, 3, -4]], None),
    ("binary", ["v 10x1"], [[1, -2]], None),
    ("binary", ["v    "], [[]], None),
    ("binary", ["v 1\u00e91"], [[1]], None),
    ("auto", ["v 1010"], [[1, -2, 3, -4]], None),
    ("auto", ["v 1"], [[1]], None),
    ("auto", ["v 0"], [[]], None),
    ("auto", ["v 1 -2 3 0"], [[1, -2, 3]], None),
    ("auto", ["v 12"], [[12]], [12]),
    ("auto", ["v 10x1"], [[1, -2]], None),
    ("auto", ["v 1 2", "v 10", "v 0"], [[1, 2, 10], [1, 2, 10], [1, 2, 10]], None),
    ("auto", ["v "], [[]], None),
]


@pytest.mark.parametrize("type_, entry, dtype", CASTING_TYPES)
def test_casting_tag_types(type_, entry, dtype):
    tag = CastingTag(type_)
    assert tag.type is type_
    assert tag.serialize() == entry
    assert tag.numpy_type() == dtype
    assert CastingTag.deserialize(entry).type is type_


@pytest.mark.parametrize("text, type_", DESERIALIZED_CASTS)
def test_casting_tag_deserialize(text, type_):
    assert CastingTag.deserialize(text).type is type_


def test_casting_tag_refuses_other_types():
    with pytest.raises(TypeError, match=r"^unexpected type <class 'bool'>$"):
        CastingTag(bool)
    with pytest.raises(TypeError, match=r"^unexpected type int$"):
        CastingTag("int")


@pytest.mark.parametrize("text", ["0", "007", "123456789012345678", "1234567890123456789012", "1_0", " 5 ", "+3",
                                  "-4", "\u0663", "\uff17"])
def test_int_cast_is_int(text):
    assert CastingTag(int).cast(text) == int(text)


def test_casting_tag_cast_passes_conversion_errors():
    assert CastingTag(None).cast("x") == "x"
    assert CastingTag(float).cast("2.5") == 2.5
    with pytest.raises(ValueError, match="invalid literal for int"):
        CastingTag(int).cast("x")


@pytest.mark.parametrize("expression, type_, line, value", STANDARD_MATCHES)
def test_standard_tag_match(expression, type_, line, value):
    tag = StandardTag(expression, True, False, type_)
    result = tag.match(line)
    assert result == value and type(result) is type(value)


def test_standard_tag_conversion_of_missing_group_fails():
    with pytest.raises(TypeError):
        StandardTag(r"(a)?b", False, False, int).match("b")


@pytest.mark.parametrize("expression, timestamp, type_, error, message", STANDARD_ERRORS)
def test_standard_tag_errors(expression, timestamp, type_, error, message):
    with pytest.raises(error) as caught:
        StandardTag(expression, timestamp, False, type_)
    assert str(caught.value) == message


@pytest.mark.parametrize("expression, context", [("(x", re.error), (12, TypeError)])
def test_invalid_regex_keeps_the_compile_error_as_context(expression, context):
    with pytest.raises(ValueError) as caught:
        StandardTag(expression, True, False, None)
    assert isinstance(caught.value.__context__, context)
    assert caught.value.__cause__ is None


def test_standard_tag_fields():
    tag = StandardTag(r"^o (\d+)", 1, "yes", int)
    assert tag.timestamp == 1 and tag.save_history == "yes"
    assert tag._expression == r"^o (\d+)"
    assert tag._compiled is re.compile(r"^o (\d+)")
    assert tag.numpy_type() == np.dtype("int64")
    assert list(vars(tag)) == ["_expression", "_compiled", "_type", "timestamp", "save_history"]


@pytest.mark.parametrize("model_format, lines, returns, carry", MODEL_READINGS)
def test_model_tag_readings(model_format, lines, returns, carry):
    tag = ModelTag(model_format, True, False)
    got = [tag.match(line) for line in lines]
    assert got == returns
    assert tag.model_carry == carry


def test_model_over_lines_is_one_growing_list():
    tag = ModelTag("standard", False, False)
    first = tag.match("v 1 -2")
    assert tag.model_carry is first
    second = tag.match("v 3 0")
    assert second is first and first == [1, -2, 3]
    assert tag.model_carry is None


def test_model_tag_failure_keeps_numbers_read_before_it():
    tag = ModelTag("standard", False, False)
    tag.match("v 1")
    with pytest.raises(ValueError, match=r"invalid literal for int\(\) with base 10: 'x'"):
        tag.match("v 2 x 0")
    assert tag.model_carry == [1, 2]
    fresh = ModelTag("standard", False, False)
    with pytest.raises(ValueError):
        fresh.match("v 2 3x")
    assert fresh.model_carry is None


def test_model_tag_constructor():
    tag = ModelTag("binary", "anything", 0)
    assert list(vars(tag)) == ["timestamp", "save_history", "model_format", "model_carry"]
    assert tag.timestamp == "anything" and tag.model_carry is None
    assert tag.numpy_type() == np.dtype("O")
    with pytest.raises(ValueError, match=r"^Unexpected model_format bin$"):
        ModelTag("bin", True, False)


def test_tag_is_abstract():
    with pytest.raises(TypeError):
        Tag()

    class Half(Tag):
        def serialize(self):
            return {}

    with pytest.raises(TypeError):
        Half()

    class Whole(Half):
        def match(self, line):
            return line

    assert Whole().numpy_type() == np.dtype("O")


@pytest.mark.parametrize(
    "tag",
    [
        StandardTag(r"^o\s+(\d+)", True, False, int),
        StandardTag(r"(x)", "cpu", True, None),
        StandardTag(r"(x)", "wall", False, float),
        ModelTag("auto", True, False),
        ModelTag("standard", False, True),
    ],
)
def test_tag_round_trip(tag):
    entry = tag.serialize()
    rebuilt = Tag.deserialize(entry)
    assert type(rebuilt) is type(tag) and rebuilt is not tag
    assert rebuilt.serialize() == entry
    assert list(rebuilt.serialize()) == list(entry)


def test_tag_deserialize_kinds():
    with pytest.raises(ValueError, match=r"^Unexpected tag other$"):
        Tag.deserialize({"_special_tag_imp": "other"})
    entry = {"_special_tag_imp": None, "expression": "(x)", "timestamp": False, "save_history": False,
             "casting_tag": "int"}
    tag = Tag.deserialize(entry)
    assert type(tag) is StandardTag and tag._type.type is int
    with pytest.raises(KeyError):
        Tag.deserialize({"expression": "(x)", "timestamp": False, "save_history": False})
    with pytest.raises(KeyError):
        Tag.deserialize({"_special_tag_imp": "model_tag", "timestamp": False, "save_history": False})


def test_model_tag_comes_back_closed():
    tag = ModelTag("standard", True, False)
    tag.match("v 1 2")
    assert ModelTag.deserialize(tag.serialize()).model_carry is None


def reference_model_match(state, model_format, line):
    """The model reading written with str operations; `state` holds the open model."""
    if not line.startswith("v "):
        return None
    text = line[2:].strip()
    carry = state.get("carry")
    model = carry if carry is not None else []
    binary = model_format == "binary"
    if model_format == "auto" and carry is None:
        binary = text == "" or (
            text[0] in "01" and text != "0"
            and not any(c in "23456789+-" or c.isspace() for c in text))
    if binary:
        for position, char in enumerate(text, 1):
            if char not in "01":
                break
            model.append(position if char == "1" else -position)
        return model
    for piece in text.split():
        literal = int(piece)
        if literal == 0:
            state["carry"] = None
            return model
        model.append(literal)
    state["carry"] = model
    return model


MODEL_ALPHABET = ["v ", "v", " ", "  ", "\t", "0", "1", "7", "-", "+", "12", "_", "x", "\u00a0", "\u0662",
                  "\u00e9", "\ufffd", "\x0c", "\n", "99999999999999999999"]


@settings(max_examples=400, deadline=None)
@given(model_format=st.sampled_from(["standard", "binary", "auto"]),
       lines=st.lists(st.lists(st.sampled_from(MODEL_ALPHABET), max_size=8).map(lambda parts: "v " + "".join(parts)),
                      max_size=6))
def test_model_reading_matches_str_reading(model_format, lines):
    tag = ModelTag(model_format, False, False)
    state = {}
    for line in lines:
        try:
            expected = reference_model_match(state, model_format, line)
        except ValueError as error:
            with pytest.raises(ValueError) as caught:
                tag.match(line)
            assert str(caught.value) == str(error)
        else:
            assert tag.match(line) == expected
        assert tag.model_carry == state.get("carry")
