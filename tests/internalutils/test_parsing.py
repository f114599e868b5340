import os
import random
import re
import subprocess
import sys
import warnings

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import kelvane.internalutils as iu
import kelvane.internalutils.parsing as parsing
from kelvane.running import ParsingInfo
from kelvane.running.parsing import ModelTag, StandardTag, Tag

SCALES = [("s", 1), ("sec", 1), ("second", 1), ("ms", 1000), ("msec", 1000), ("millisecond", 1000)]

# stamp mode, log bytes, the (text, cpu, wall) each line hands to the tags
FIXTURES = [
    ("plain", b"a\nb\r\nc\rd", [("a\n", None, None), ("b\n", None, None), ("c\n", None, None), ("d", None, None)]),
    ("plain", b"\r\r\n\n", [("\n", None, None), ("\n", None, None), ("\n", None, None)]),
    ("plain", b"OUT/5 x\n0.1/0.2 y\n", [("OUT/5 x\n", None, None), ("0.1/0.2 y\n", None, None)]),
    ("plain", b"ok \xff\xfe end\n\xc3\n", [("ok \ufffd\ufffd end\n", None, None), ("\ufffd\n", None, None)]),
    ("plain", b"", []),
    (
        "kelvane",
        b"header line\nOUT/2500 s SATISFIABLE\r\nOUT/7  x\rOUT/0 a b c\nend marker\nOUT/31",
        [("s SATISFIABLE\n", None, 2.5), (" x\n", None, 0.007), ("a b c\n", None, 0.0)],
    ),
    # cut short or malformed stamps carry no stamp and are left out
    ("kelvane", b"OUT/12\nOUT/1/2 x\nOUT/1.5 x\nOUT/ x\nOUT/9 ok\n", [("ok\n", None, 0.009)]),
    # whatever int() takes is a stamp
    ("kelvane", b"OUT/1_000 a\nOUT/+20 b", [("a\n", None, 1.0), ("b", None, 0.02)]),
    ("kelvane", b"OUT/5 \xff\n", [("\ufffd\n", None, 0.005)]),
    (
        "runsolver",
        b"0.50/1.25 s OPTIMUM FOUND\nno stamp\n3/4 o 17\n0.25/1.50\to 17\r\n1.0/2.0\n0.5/1.",
        [("s OPTIMUM FOUND", 0.5, 1.25), ("o 17", 0.25, 1.5), ("", 1.0, 2.0)],
    ),
    # other digits and white space are read as the pattern reads them
    ("runsolver", "0.\u0665/1.0\u00a0 x y\n".encode(), [("x y", 0.5, 1.0)]),
    ("runsolver", b"0.1/0.2\xff z\n", [("\ufffd z", 0.1, 0.2)]),
]


class Recorder(Tag):
    """Takes every line and records what the reader hands over."""

    def __init__(self):
        self.timestamp = True
        self.save_history = True

    def serialize(self):
        return {}

    def match(self, line):
        return line


def seen_lines(tmp_path, mode, data, scale=None):
    log = tmp_path / "job.log"
    log.write_bytes(data)
    info = ParsingInfo()
    info._add_filter_obj("all", Recorder())
    types = {"kelvane": ["wall"], "runsolver": ["cpu", "wall"]}.get(mode, [])
    found = iu.general_parser(log, info, mode, types, scale)["all"]
    lines = []
    for time, text in found:
        cpu, wall = time if isinstance(time, tuple) else (None, time)
        lines.append((text, cpu, wall))
    return lines


@pytest.mark.parametrize("mode, data, lines", FIXTURES)
def test_fixture_logs(tmp_path, mode, data, lines):
    if mode == "plain":
        info = ParsingInfo()
        tag = StandardTag(r"(.*\n?)", False, True, None)
        info._add_filter_obj("all", tag)
        log = tmp_path / "job.log"
        log.write_bytes(data)
        assert iu.general_parser(log, info) == {"all": [text for text, _, _ in lines]}
    else:
        assert seen_lines(tmp_path, mode, data) == lines


def test_module_surface():
    assert [name for name in vars(parsing) if not name.startswith("__")] == [
        "re", "GeneralParser", "TimeConverter", "general_parser"]
    for name in ("GeneralParser", "general_parser", "TimeConverter"):
        assert getattr(iu, name) is getattr(parsing, name)
    assert list(vars(iu))[-3:] == ["GeneralParser", "general_parser", "TimeConverter"]


def test_internalutils_does_not_load_running():
    code = "import sys, kelvane.internalutils\nassert 'kelvane.running' not in sys.modules, sorted(sys.modules)\n"
    subprocess.run([sys.executable, "-c", code], check=True)


@pytest.mark.parametrize("word, scale", SCALES)
def test_time_converter(word, scale):
    converter = iu.TimeConverter(word)
    assert converter.scale == scale
    assert converter.convert(1.5) == 1.5 * scale


def test_time_converter_refuses_other_words():
    message = ("Unexpected time_scale min, expected one of "
               "['s', 'sec', 'second', 'ms', 'msec', 'millisecond']")
    with pytest.raises(ValueError) as caught:
        iu.TimeConverter("min")
    assert str(caught.value) == message


def template(history=False, timestamp=True):
    info = ParsingInfo()
    info.add_filter("cost", r"^o\s+(\d+)", timestamp, history, int)
    return info


CONSTRUCTIONS = [
    # timestamp of the tag, history, timestamp_types, keys
    (True, False, ["wall"], ["wall_time_cost", "cost"]),
    (True, False, ["cpu", "wall"], ["cpu_time_cost", "wall_time_cost", "cost"]),
    ("cpu", False, ["wall"], ["cost"]),
    ("cpu", False, ["wall", "cpu"], ["cpu_time_cost", "cost"]),
    ("wall", False, ["cpu", "wall"], ["wall_time_cost", "cost"]),
    (True, False, None, ["cost"]),
    (True, False, [], ["cost"]),
    (False, False, ["cpu", "wall"], ["cost"]),
    (True, True, ["cpu", "wall"], ["cost"]),
]


@pytest.mark.parametrize("timestamp, history, types, keys", CONSTRUCTIONS)
def test_general_parser_construction(timestamp, history, types, keys):
    parser = iu.GeneralParser(template(history, timestamp), types)
    assert list(parser.parsed) == keys
    assert parser.parsed["cost"] == ([] if history else None)
    assert all(parser.parsed[key] is None for key in keys if key != "cost")


HISTORY_ELEMENTS = [
    # tag timestamp, cpu, wall, element
    (True, 0.5, 1.25, ((0.5, 1.25), 7)),
    (True, None, 1.25, (1.25, 7)),
    (False, 0.5, 1.25, 7),
    ("cpu", 0.5, 1.25, (0.5, 7)),
    ("cpu", None, 1.25, (None, 7)),
    ("wall", 0.5, None, (None, 7)),
    (1, 0.5, 1.25, (1.25, 7)),
]


@pytest.mark.parametrize("timestamp, cpu, wall, element", HISTORY_ELEMENTS)
def test_history_elements(timestamp, cpu, wall, element):
    parser = iu.GeneralParser(template(True, timestamp), ["cpu", "wall"])
    parser.process_line("o 7", cpu, wall)
    parser.process_line("c 8", cpu, wall)
    assert parser.parsed == {"cost": [element]}


def test_history_with_timestamp_true_needs_a_wall_time():
    parser = iu.GeneralParser(template(True, True), None)
    with pytest.raises(ValueError, match="^No wall time provided$"):
        parser.process_line("o 7")
    parser.process_line("s none")


def test_time_entries_keep_the_last_known_time():
    parser = iu.GeneralParser(template(False, True), ["wall"])
    parser.process_line("o 1", 0.1, 0.2)
    parser.process_line("o 2", None, None)
    parser.process_line("o 3", None, 0.7)
    assert parser.parsed == {"wall_time_cost": 0.7, "cost": 3, "cpu_time_cost": 0.1}
    assert list(parser.parsed) == ["wall_time_cost", "cost", "cpu_time_cost"]


def test_values_that_are_false_still_count():
    info = ParsingInfo()
    info.add_filter("text", r"^t (.*)$")
    info.add_filter("zero", r"^z (\d+)", cast_to=int)
    parser = iu.GeneralParser(info, None)
    parser.process_line("t ")
    parser.process_line("z 0")
    assert parser.parsed == {"text": "", "zero": 0}


def log_with(tmp_path, text, name="job.log"):
    path = tmp_path / name
    path.write_text(text)
    return path


def test_kelvane_mode_with_templates(tmp_path):
    path = log_with(tmp_path, "start\nOUT/1000 o 9\nOUT/2500 s OPTIMUM FOUND\nOUT/3000 o 4\nOUT/3500 v 1 -2 0\nend\n")
    info = ParsingInfo.from_template("maxsat", "standard")
    parsed = iu.general_parser(str(path), info, "kelvane", ["wall"], "ms")
    assert parsed == {"wall_time_sat": 2500.0, "sat": "OPTIMUM", "wall_time_cost": 3000.0, "cost": 4,
                      "wall_time_model": 3500.0, "model": [1, -2]}
    assert list(parsed)[:2] == ["wall_time_sat", "sat"]


def test_runsolver_mode_history(tmp_path):
    path = log_with(tmp_path, "0.50/1.25 o 17\n0.75/2.00 o 12\n")
    parsed = iu.general_parser(path, template(True, True), "runsolver", ["cpu", "wall"])
    assert parsed == {"cost": [((0.5, 1.25), 17), ((0.75, 2.0), 12)]}


@pytest.mark.parametrize("mode", [True, None, False, "plain", "KELVANE"])
def test_other_modes_read_plain_text(tmp_path, mode):
    path = log_with(tmp_path, "OUT/5 o 3\no 4\n")
    parsed = iu.general_parser(path, template(False, True), mode, ["wall"])
    assert parsed == {"wall_time_cost": None, "cost": 4}


@pytest.mark.parametrize("scale", [None, "", "s", "second"])
def test_scales_in_seconds(tmp_path, scale):
    path = log_with(tmp_path, "OUT/1500 o 3\n")
    assert iu.general_parser(path, template(), "kelvane", ["wall"], scale) == {"wall_time_cost": 1.5, "cost": 3}


def test_bad_scale_fails_before_opening(tmp_path):
    with pytest.raises(ValueError, match="^Unexpected time_scale min"):
        iu.general_parser(tmp_path / "missing.log", template(), "kelvane", ["wall"], "min")


def test_file_errors_pass_through(tmp_path):
    with pytest.raises(FileNotFoundError) as caught:
        iu.general_parser(tmp_path / "missing.log", template())
    assert caught.value.filename == str(tmp_path / "missing.log")
    with pytest.raises(IsADirectoryError):
        iu.general_parser(tmp_path, template())
    with pytest.raises(TypeError):
        iu.general_parser(None, template())


def test_tags_without_matches_keep_their_entries(tmp_path):
    path = log_with(tmp_path, "nothing here\n")
    info = ParsingInfo.from_template("maxsat", "binary")
    info.add_filter("all", r"(x)", False, True)
    assert iu.general_parser(path, info) == {"sat": None, "cost": None, "model": None, "all": []}


def test_two_tags_read_the_same_line(tmp_path):
    path = log_with(tmp_path, "o 12\no 5\n")
    info = ParsingInfo()
    info.add_filter("cost", r"^o (\d+)", cast_to=int)
    info.add_filter("text", r"^(o) ")
    info.add_filter("again", r"(\d+)$", cast_to=float)
    assert iu.general_parser(path, info) == {"cost": 5, "text": "o", "again": 5.0}


# Anchored patterns are skipped on lines that cannot match: flags must keep their meaning.
PATTERNS = [
    r"^o (\d+)", r"(?i)^o (\d+)", r"(?m)^o (\d+)", r"\Ao (\d+)", r"^o|(\d+)", r"^(?:o|x) (\d+)", r"^ob?(.)",
    r"^o*(\d+)", r"(?x) ^ o \s (\d+)", r"^\u00e9(.)", r"^\ufffd(.)", r"o (\d+)$",
]
PATTERN_LINES = ["o 1", "O 2", "x 3", "c\no 4", "4", "ob5", "\u00e9z", "\ufffd6", "oo 7", "o 8 9"]


@pytest.mark.parametrize("pattern", PATTERNS)
def test_patterns_behave_as_re(tmp_path, pattern):
    path = tmp_path / "job.log"
    path.write_bytes("\n".join(PATTERN_LINES).encode() + b"\n\xff7\n")
    info = ParsingInfo()
    info.add_filter("v", pattern, False, True)
    expected = []
    with open(path, encoding="utf-8", errors="replace") as lines:
        for line in lines:
            found = re.search(pattern, line)
            if found and found.group(1) is not None:  # a group outside the match counts as no match
                expected.append(found.group(1))
    assert iu.general_parser(path, info) == {"v": expected}


# Patterns of the templates' shape (prefix, white space, one group of digits or letters),
# which are matched on the line's bytes: every line must give what re gives, Unicode white
# space and digits, re.ASCII and undecodable bytes included.
SHAPED_PATTERNS = [
    (r"^o\s+(\d+)", int), (r"^o\s+(\d+)", None), (r"(?a)^o\s+(\d+)", int), (r"^o\s*(\d+)", float),
    (r"\Acost\s+(\d+)", int), (r"^s\s+([A-Za-z]+)", None), (r"(?a)^s\s*([a-zA-Z]+)", None),
    (r"^s\s+([A-Z]+)", None), (r"^o\s+(\d+)$", int),
]
SHAPED_LINES = [
    "o 1", "o  0042", "o\t7 tail", "o", "o ", "o x", "o12", "oo 3", "o 123456789012345678901234", "o 999999999999999999",
    "o \u00a0 5", "o\u2003 6", "o \u0663", "o 1\u0663", "o\x1c8", "o\x1f 9", "o\x0b\x0c 10", "o 4\u00e9", "cost 11",
    "cost\u00a012", "s SATISFIABLE", "s  UNSAT ISFIABLE", "s 5", "s \u00e9t", "s UNK\u00e9", "s\x0bOPT", "s\x1cX",
    "s\u00a0Y", "s OPTIMUM FOUND", "so SAT",
]


@pytest.mark.parametrize("pattern, cast", SHAPED_PATTERNS)
def test_template_shaped_patterns_behave_as_re(tmp_path, pattern, cast):
    path = tmp_path / "job.log"
    path.write_bytes("\n".join(SHAPED_LINES).encode() + b"\no 12\xff\no \xff3\ns AB\xffC\no 5\r\no 6\ro 7")
    info = ParsingInfo()
    info.add_filter("v", pattern, False, True, cast)
    expected = []
    with open(path, encoding="utf-8", errors="replace") as lines:
        for line in lines:
            found = re.search(pattern, line)
            if found:
                expected.append(found.group(1) if cast is None else cast(found.group(1)))
    parsed = iu.general_parser(path, info)["v"]
    assert parsed == expected
    assert [type(value) for value in parsed] == [type(value) for value in expected]


# --- faults mended ----------------------------------------------------------------------


def test_a_model_left_open_does_not_reach_the_next_log(tmp_path):
    first = log_with(tmp_path, "v 1 -2\nv 3\n", "first.log")
    second = log_with(tmp_path, "v 4 5\nv 6 0\n", "second.log")
    info = ParsingInfo.from_template(None, "standard")
    one = iu.general_parser(first, info)
    assert one == {"model": [1, -2, 3]}
    assert info.tags["model"].model_carry is None
    two = iu.general_parser(second, info)
    assert two == {"model": [4, 5, 6]}
    assert one == {"model": [1, -2, 3]}
    again = iu.general_parser(first, info)
    assert again == one and again["model"] is not one["model"]


def test_a_new_parser_starts_with_no_model_open():
    info = ParsingInfo.from_template(None, "standard")
    first = iu.GeneralParser(info, None)
    first.process_line("v 1 2")
    model = first.parsed["model"]
    second = iu.GeneralParser(info, None)
    second.process_line("v 3 0")
    assert model == [1, 2] and second.parsed["model"] == [3]


def test_model_history_within_one_log(tmp_path):
    path = log_with(tmp_path, "OUT/1 v 1 -2\nOUT/2 v 3 0\nOUT/3 v 4 0\n")
    info = ParsingInfo()
    info._add_filter_obj("model", ModelTag("standard", "wall", True))
    parsed = iu.general_parser(path, info, "kelvane", ["wall"])
    assert parsed == {"model": [(0.001, [1, -2, 3]), (0.002, [1, -2, 3]), (0.003, [4])]}
    assert parsed["model"][0][1] is parsed["model"][1][1]


def test_a_failing_log_closes_its_file_and_model(tmp_path):
    path = log_with(tmp_path, "v 1 2\nv 3 x 0\n")
    info = ParsingInfo.from_template(None, "standard")
    with pytest.warns(UserWarning, match="invalid literal"):
        assert iu.general_parser(path, info) == {"model": None}
    assert info.tags["model"].model_carry is None
    # a warning made an error fails the read, which still closes its file and model
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="^" + re.escape(f"{path}, line 2: unreadable model line")):
            iu.general_parser(path, info)
    assert info.tags["model"].model_carry is None


# A model line that cannot be read: (log text, time-stamp mode, number of the line, the
# conversion's message). The other filters read the log as usual.
UNREADABLE_MODELS = [
    ("o 4\ns SATISFIABLE\nv 1 -2 3 -", None, 3, "'-'"),
    ("o 4\nv 1 x 2 0\ns SATISFIABLE\n", None, 2, "'x'"),
    ("v 1 2.5 0\no 4\ns SATISFIABLE\n", None, 1, "'2.5'"),
    ("s SATISFIABLE\nv 1 \x00 2 0\no 4\n", None, 2, "'\\x00'"),
    # a model over lines, cut in its second line; a later model line keeps it unread
    ("v 1 2\nv 3 -\nv 4 0\ns SATISFIABLE\no 4\n", None, 2, "'-'"),
    # line numbers count every line of the file, the unstamped header and CRLF ends too
    ("c header\r\nc more\r\nOUT/10 o 4\r\nOUT/20 s SATISFIABLE\r\nOUT/30 v 1 -2 3 -\r\nc end\r\n",
     "kelvane", 5, "'-'"),
    ("0.10/0.20 o 4\nno stamp\n0.30/0.40 v 1 x 0\n0.50/0.60 s SATISFIABLE\n", "runsolver", 3, "'x'"),
]


@pytest.mark.parametrize("text, mode, line, literal", UNREADABLE_MODELS)
def test_an_unreadable_model_line_leaves_the_log_without_a_model(tmp_path, text, mode, line, literal):
    path = tmp_path / "job.log"
    path.write_bytes(text.encode())
    info = ParsingInfo.from_template("maxsat", "standard")
    types = {"kelvane": ["wall"], "runsolver": ["cpu", "wall"]}.get(mode, [])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        parsed = iu.general_parser(path, info, mode, types)
    assert [str(w.message) for w in caught] == [
        f"{path}, line {line}: unreadable model line (invalid literal for int() with base 10: {literal}); "
        "the log is read without a model"]
    assert caught[0].category is UserWarning
    assert parsed["model"] is None and info.tags["model"].model_carry is None
    assert parsed["sat"] == "SATISFIABLE" and parsed["cost"] == 4
    assert all(parsed[f"{kind}_time_model"] is None for kind in types)
    assert all(parsed[f"{kind}_time_cost"] is not None for kind in types)
    # the filter's own match, and a parser fed by hand, still raise the conversion's error
    bad = [raw for raw in text.replace("\r\n", "\n").split("\n")][line - 1]
    bad = bad.split(" ", 1)[1] if mode == "kelvane" else re.sub(r"^\S+/\S+ ", "", bad)
    with pytest.raises(ValueError, match="^invalid literal for int"):
        ModelTag("standard", False, False).match(bad)
    with pytest.raises(ValueError, match="^invalid literal for int"):
        iu.GeneralParser(ParsingInfo.from_template(None, "standard"), None).process_line(bad)


def test_an_unreadable_model_line_in_a_log_whose_path_is_not_utf8(tmp_path):
    path = os.fsencode(tmp_path) + b"/caf\xe9.log"
    with open(path, "wb") as log:
        log.write(b"s SATISFIABLE\nv 1 -\n")
    with pytest.warns(UserWarning) as caught:
        assert iu.general_parser(path, ParsingInfo.from_template("sat", "standard")) == {
            "sat": "SATISFIABLE", "model": None}
    assert str(caught[0].message).startswith(f"{os.fsdecode(path)}, line 2: unreadable model line")


def test_an_unreadable_model_line_with_history_and_two_model_filters(tmp_path):
    path = log_with(tmp_path, "v 1 2 0\nv 3 -\nv 10 0\n")
    info = ParsingInfo.from_template(None, "standard")
    info._add_filter_obj("models", ModelTag("standard", False, True))
    info._add_filter_obj("binary", ModelTag("binary", False, False))
    with pytest.warns(UserWarning) as caught:
        parsed = iu.general_parser(path, info)
    assert parsed == {"model": None, "models": None, "binary": [1, -2]}
    assert [str(w.message).split(":")[0] for w in caught] == [f"{path}, line 2"] * 2


DIGIT_LIMIT = ("Exceeds the limit (4300 digits) for integer string conversion: value has 5000 digits; use "
               "sys.set_int_max_str_digits() to increase the limit")

# A line that a filter other than the model cannot convert: (log lines, extra filter as
# add_filter's arguments or None, the filter, the number of the line, the conversion's message).
UNCONVERTIBLE_LINES = [
    # a cost past int()'s digit limit, between readable ones: the log keeps no cost at all
    (["o 7", "o " + "9" * 5000, "o 3"], None, "cost", 5, DIGIT_LIMIT),
    (["c gap 1.5"], ("gap", r"^c gap (\S+)", True, False, int), "gap", 4, "invalid literal for int() with base 10: '1.5'"),
    (["c t 2.5", "c t abc", "c t 4.0"], ("t", r"^c t (\S+)", "wall", False, float), "t", 5,
     "could not convert string to float: 'abc'"),
    # a filter with history loses its whole list
    (["c n 1", "c n 2x", "c n 3"], ("n", r"^c n (\S+)", False, True, int), "n", 5,
     "invalid literal for int() with base 10: '2x'"),
]


@pytest.mark.parametrize("lines, extra, name, line, message", UNCONVERTIBLE_LINES)
def test_a_line_that_a_filter_cannot_convert_leaves_the_log_without_its_value(tmp_path, lines, extra, name, line,
                                                                              message):
    body = ["c header", "OUT/10 s OPTIMUM FOUND", "OUT/20 v 1 -2 0"] + [f"OUT/{30 + k} {text}"
                                                                       for k, text in enumerate(lines)]
    path = log_with(tmp_path, "\n".join(body + ["OUT/90 o 2" if name != "cost" else "c end"]) + "\n")
    info = ParsingInfo.from_template("maxsat", "standard")
    if extra:
        info.add_filter(*extra)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        parsed = iu.general_parser(path, info, "kelvane", ["wall"])
    assert [(w.category, str(w.message)) for w in caught] == [
        (UserWarning, f"{path}, line {line}: unreadable {name} line ({message}); the log is read without a value "
                      f"for {name}")]
    assert parsed[name] is None and parsed.get(f"wall_time_{name}") is None
    # the other filters read the whole log
    assert parsed["sat"] == "OPTIMUM" and parsed["model"] == [1, -2] and parsed["wall_time_model"] == 0.02
    if name != "cost":
        assert parsed["cost"] == 2 and parsed["wall_time_cost"] == 0.09
    # a parser fed by hand still raises the conversion's error
    with pytest.raises(ValueError) as raised:
        iu.GeneralParser(info, None).process_line(body[line - 1].split(" ", 1)[1])
    assert str(raised.value) == message


def test_a_cost_past_the_digit_limit_in_a_maxsat_record(tmp_path):
    from kelvane.solvers.sat.utils import load_maxsat_output
    path = log_with(tmp_path, "o " + "9" * 5000 + "\ns OPTIMUM FOUND\nv 1 -2\n")
    with pytest.warns(UserWarning) as caught:
        record = load_maxsat_output(path, "standard")
    assert tuple(record) == ([1, -2], "OPTIMUM", None)
    assert [str(w.message) for w in caught] == [
        f"{path}, line 1: unreadable cost line ({DIGIT_LIMIT}); the log is read without a value for cost"]


def test_a_literal_past_the_digit_limit_leaves_the_log_without_a_model(tmp_path):
    path = log_with(tmp_path, "s SATISFIABLE\nv 1 -" + "3" * 5000 + " 0\n")
    with pytest.warns(UserWarning) as caught:
        assert iu.general_parser(path, ParsingInfo.from_template("sat", "standard")) == {
            "sat": "SATISFIABLE", "model": None}
    assert [str(w.message) for w in caught] == [
        f"{path}, line 2: unreadable model line ({DIGIT_LIMIT}); the log is read without a model"]


OPEN_AT_END = "unreadable model line (the model has no terminating 0 at the end of the log)"

# A log whose last model may still be open at its end: (log text, output format, model
# format, the model read, the line named by the warning or None for no warning).
MODELS_AT_THE_END = [
    ("s SATISFIABLE\nv 1 -2\n", "sat", "standard", None, 2),
    ("s SATISFIABLE\nv 1 -2", "sat", "standard", None, 2),
    ("s SATISFIABLE\nv 1 -2\nv 3\nc done\n", "sat", "standard", None, 3),
    ("s SATISFIABLE\nv 1 -2 0\nv 4\n", "sat", "standard", None, 3),
    ("s SATISFIABLE\nv \n", "sat", "standard", None, 2),
    ("s SATISFIABLE\nv 1 -2 3\n", "sat", "auto", None, 2),
    ("s SATISFIABLE\nv 1 -2 3 0\n", "sat", "standard", [1, -2, 3], None),
    ("s SATISFIABLE\nv 1 -2\nv 3 0\nc done\n", "sat", "standard", [1, -2, 3], None),
    # a binary line opens no model
    ("s SATISFIABLE\nv 1010\n", "sat", "auto", [1, -2, 3, -4], None),
    # a MaxSAT model line has no terminating 0: nothing tells a cut one from a whole one
    ("s OPTIMUM FOUND\nv 1 -2\n", "maxsat", "standard", [1, -2], None),
    ("v 1 -2\n", None, "standard", [1, -2], None),
]


@pytest.mark.parametrize("text, output_format, model_format, model, line", MODELS_AT_THE_END)
def test_a_sat_model_still_open_at_the_end_of_the_log(tmp_path, text, output_format, model_format, model, line):
    path = log_with(tmp_path, text)
    info = ParsingInfo.from_template(output_format, model_format)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        parsed = iu.general_parser(path, info)
    assert parsed["model"] == model and info.tags["model"].model_carry is None
    expected = [] if line is None else [f"{path}, line {line}: {OPEN_AT_END}; the log is read without a model"]
    assert [str(w.message) for w in caught] == expected
    if output_format == "sat":
        from kelvane.solvers.sat.utils import load_sat_output
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            assert load_sat_output(path, model_format).model == model
        assert [str(w.message) for w in caught] == expected


def test_a_sat_model_line_cut_anywhere_gives_the_whole_model_or_none(tmp_path):
    literals = [(-1) ** k * (k + 1) for k in range(3000)]
    line = "v " + " ".join(map(str, literals)) + " 0"
    cuts = sorted(random.Random(80).sample(range(len(line) + 1), 150) + [0, 1, 2, len(line) - 1, len(line)])
    info = ParsingInfo.from_template("sat", "standard")
    for cut in cuts:
        path = log_with(tmp_path, "OUT/5 s SATISFIABLE\nOUT/9 " + line[:cut])
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            parsed = iu.general_parser(path, info, "kelvane", ["wall"])
        if cut == len(line):
            assert parsed["model"] == literals and caught == []
            continue
        assert parsed["model"] is None and parsed["wall_time_model"] is None, cut
        # before "v " the log simply has no model line
        assert len(caught) == (cut >= 2), cut
        assert all(str(w.message).startswith(f"{path}, line 2: unreadable model line") for w in caught)


@pytest.mark.parametrize("line", ["v 1  -2\t\t3 0\n", "v\t1 2 3 0\n", "v  1 -2 3   0  \n", "v 1 -2 3\t0\r\n"])
def test_padded_model_lines(tmp_path, line):
    if line.startswith("v\t"):
        expected = None  # "v" and a tab is no model line
    else:
        expected = [1, -2, 3]
    path = tmp_path / "job.log"
    path.write_bytes(line.encode())
    assert iu.general_parser(path, ParsingInfo.from_template(None, "standard")) == {"model": expected}


def test_undecodable_bytes_and_cut_short_stamps(tmp_path):
    path = tmp_path / "job.log"
    path.write_bytes(b"OUT/10 s SATIS\xffFIABLE\nOUT/20 o \xe2\x82\nOUT/30 o 5\nOUT/4")
    info = ParsingInfo.from_template("maxsat", None)
    info.add_filter("raw", r"^s (.*)")
    parsed = iu.general_parser(path, info, "kelvane", ["wall"])
    assert parsed["raw"] == "SATIS\ufffdFIABLE"
    assert parsed["cost"] == 5 and parsed["wall_time_cost"] == 0.03


# --- the native reader against the plain reading --------------------------------------


def reference(path, info, mode, types, scale):
    """The reader written plainly: Python's text reading, re, and each tag's own match."""
    factor = iu.TimeConverter(scale).scale if scale else None
    parser = iu.GeneralParser(info, types)
    rx = re.compile(r"^(\d+\.\d+)/(\d+\.\d+)\s*(.*)$")
    unreadable = set()
    with open(path, encoding="utf-8", errors="replace") as lines:
        for line in lines:
            cpu = wall = None
            if mode == "kelvane":
                if not line.startswith("OUT/"):
                    continue
                parts = line.split(" ", 1)
                if len(parts) != 2:
                    continue
                stamp = parts[0].split("/")
                if len(stamp) != 2:
                    continue
                try:
                    wall = int(stamp[1]) / 1000
                except ValueError:
                    continue
                line = parts[1]
            elif mode == "runsolver":
                found = rx.match(line)
                if not found:
                    continue
                cpu, wall, line = float(found.group(1)), float(found.group(2)), found.group(3)
            if factor:
                cpu = None if cpu is None else cpu * factor
                wall = None if wall is None else wall * factor
            for name, tag in info.tags.items():
                if name in unreadable:
                    continue
                try:
                    value = tag.match(line)
                except (ValueError, ArithmeticError):
                    # the log is read without that filter: value and times None
                    unreadable.add(name)
                    if isinstance(tag, ModelTag):
                        tag.model_carry = None
                    for kind in ("cpu", "wall"):
                        if not tag.save_history and f"{kind}_time_{name}" in parser.parsed:
                            parser.parsed[f"{kind}_time_{name}"] = None
                    parser.parsed[name] = None
                    continue
                if value is None:
                    continue
                if tag.save_history:
                    if tag.timestamp is True:
                        if cpu is not None and wall is not None:
                            time = (cpu, wall)
                        elif wall is not None:
                            time = wall
                        else:
                            raise ValueError("No wall time provided")
                        parser.parsed[name].append((time, value))
                    elif tag.timestamp is False:
                        parser.parsed[name].append(value)
                    else:
                        parser.parsed[name].append((cpu if tag.timestamp == "cpu" else wall, value))
                else:
                    if tag.timestamp in ("cpu", True) and cpu is not None:
                        parser.parsed["cpu_time_" + name] = cpu
                    if tag.timestamp in ("wall", True) and wall is not None:
                        parser.parsed["wall_time_" + name] = wall
                    parser.parsed[name] = value
    for tag in info.tags.values():
        if isinstance(tag, ModelTag):
            tag.model_carry = None
    return parser.parsed


BODIES = ["s SATISFIABLE", "s OPTIMUM FOUND", "o 17", "o  3", "c comment", "v 1 -2 3 0", "v 4 -5", "v 0",
          "v 1010", "v 12  13\t0", "x o 5", "", " ", "\u00e9t\u00e9", "o 9\u0660"]
RAW_BYTES = [b"\xff", b"\xc3", b"\r", b"\r\n", b"\n", b"\t"]
STAMPS = ["", "OUT/{ms} ", "OUT/{ms}", "OUT/x ", "{cpu}/{wall} ", "{cpu}/{wall}\t", "{cpu}/", "3/4 "]


@st.composite
def logs(draw):
    pieces = []
    for _ in range(draw(st.integers(0, 25))):
        stamp = draw(st.sampled_from(STAMPS)).format(
            ms=draw(st.integers(0, 10**7)), cpu=draw(st.sampled_from(["0.25", "1.5", "10.125"])),
            wall=draw(st.sampled_from(["0.5", "2.75", "3.0"])))
        body = draw(st.sampled_from(BODIES))
        pieces.append(stamp.encode() + body.encode())
        pieces.append(draw(st.sampled_from(RAW_BYTES + [b"\n"] * 6)))
    return b"".join(pieces)


def filter_set(model_format, history):
    info = ParsingInfo.from_template("maxsat", model_format)
    info.add_filter("ts", r"(\d+)", "cpu", history, int)
    info.add_filter("wall_text", r"^(.)", "wall", False)
    if history:
        info.tags["model"].save_history = True
    return info


@settings(max_examples=150, deadline=None)
@given(data=logs(), mode=st.sampled_from([None, "kelvane", "runsolver"]),
       model_format=st.sampled_from(["standard", "binary", "auto"]), history=st.booleans(),
       scale=st.sampled_from([None, "ms"]))
def test_matches_the_plain_reading(tmp_path_factory, data, mode, model_format, history, scale):
    path = tmp_path_factory.mktemp("log") / "job.log"
    path.write_bytes(data)
    types = {"kelvane": ["wall"], "runsolver": ["cpu", "wall"]}.get(mode, [])
    info = filter_set(model_format, history)
    try:
        expected = reference(path, info, mode, types, scale)
    except ValueError as error:
        expected = error
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # an unreadable line warns; the rows above check that
            got = iu.general_parser(path, filter_set(model_format, history), mode, types, scale)
    except ValueError as error:
        got = error
    if isinstance(expected, Exception):
        assert type(got) is type(expected) and str(got) == str(expected)
    else:
        assert got == expected
        assert list(got) == list(expected)


@pytest.mark.parametrize("offset", [-1, 0, 1])
def test_line_ends_across_read_chunks(tmp_path, offset):
    # a "\r\n" split between two reads, a lone "\r" at the end of a read, and one line
    # longer than the read buffer
    chunk = 1 << 20
    head = b"x" * (chunk - 1 + offset) + b"\r\n"
    data = head + b"o 1\r" + b"y" * (3 * chunk) + b"\no 2\r\ro 3\r"
    path = tmp_path / "big.log"
    path.write_bytes(data)
    info = ParsingInfo()
    info.add_filter("all", r"(.*\n?)", False, True)
    with open(path, encoding="utf-8", errors="replace") as lines:
        expected = list(lines)
    assert len(expected) == 6
    assert iu.general_parser(path, info) == {"all": expected}


class Doubled(StandardTag):
    def match(self, line):
        value = super().match(line)
        return None if value is None else value * 2


def replace_compiled(tag):
    tag._compiled = re.compile(r"^x (\d+)")


def replace_type(tag):
    tag._type.type = float


def replace_casting(tag):
    class Negate:
        def cast(self, e):
            return -int(e)

    tag._type = Negate()


# how the filter is changed after construction, what the reader then finds in "o 4\nx 5\n"
CHANGED_FILTERS = [
    (lambda tag: None, 4),
    (replace_compiled, 5),
    (replace_type, 4.0),
    (replace_casting, -4),
]


@pytest.mark.parametrize("change, value", CHANGED_FILTERS)
def test_changed_filters_are_honoured(tmp_path, change, value):
    path = log_with(tmp_path, "o 4\nx 5\n")
    info = template(False, False)
    change(info.tags["cost"])
    assert iu.general_parser(path, info) == {"cost": value}


def test_subclassed_tags_are_called(tmp_path):
    path = log_with(tmp_path, "o 4\nv 1 0\n")
    info = ParsingInfo.from_template(None, "standard")
    info._add_filter_obj("cost", Doubled(r"^o (\d+)", False, False, int))
    assert iu.general_parser(path, info) == {"model": [1], "cost": 8}
