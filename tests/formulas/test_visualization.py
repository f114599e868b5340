"""kelvane.formulas.visualization: clauses printed with the literals of chosen sets coloured."""
import inspect
import io
import subprocess
import sys

import pytest

from kelvane.formulas import visualization
from kelvane.formulas.visualization import print_clauses_color
from kelvane.formulas.visualization import visualization as module
from kelvane.formulas.visualization.visualization import get_color_tuples_to_consider


@pytest.fixture
def tags(monkeypatch):
    """colored() replaced by a visible tag, so lines can be compared as text."""
    calls = []

    def colored(text, color=None, on_color=None, attrs=None):
        calls.append((text, color, on_color, attrs))
        return f"<{text}:{color}/{on_color}/{','.join(attrs)}>"

    monkeypatch.setattr(module, "colored", colored)
    return calls


def test_package_and_module_names():
    assert {k for k in vars(visualization) if not k.startswith("__")} - {"visualization"} == {"print_clauses_color"}
    assert module.colored.__module__ == "termcolor.termcolor"
    params = inspect.signature(print_clauses_color).parameters
    assert list(params) == ["sets_of_literals", "clauses", "colors", "filter_clauses"]
    assert params["colors"].default is None and params["filter_clauses"].default is True
    assert print_clauses_color.__doc__.splitlines()[0] == "Print clauses with literals colored according to the given colors."


def test_default_pairs_follow_termcolor_tables(monkeypatch):
    monkeypatch.setattr(module, "COLORS", dict.fromkeys(["black", "grey", "red", "cyan", "light_red", "white"], 0))
    monkeypatch.setattr(module, "HIGHLIGHTS",
                        dict.fromkeys(["on_black", "on_grey", "on_red", "on_cyan", "on_light_red", "on_white"], 0))
    assert get_color_tuples_to_consider() == [("red", "on_grey"), ("cyan", "on_grey"), ("white", "on_grey"),
                                              ("grey", "on_white"), ("red", "on_white"), ("grey", "on_red"),
                                              ("grey", "on_cyan")]
    assert "black" in module.COLORS  # tables are copied, never changed


def test_default_pairs_of_the_pinned_termcolor():
    pairs = get_color_tuples_to_consider()
    assert len(pairs) == 19 and pairs[0] == ("red", "on_grey") and pairs[-1] == ("grey", "on_cyan")
    assert pairs is not get_color_tuples_to_consider()


def test_printing(tags, capsys):
    print_clauses_color([[1, 3], [2], [3]], [[1, -2], [4], [3, 3, -3], (2, 5)], colors=[("red", "on_grey"),
                        ("blue", "on_white"), ("green", "on_grey"), ("white", "on_red")])
    assert capsys.readouterr().out == (
        "[<1:red/on_grey/bold>, -2]\n"
        "[<3:red/on_grey/bold>, <3:red/on_grey/bold>, -3]\n"
        "[<2:blue/on_white/bold>, 5]\n")
    print_clauses_color([[1]], [[1], [], [2]], colors="cyan", filter_clauses=False)
    assert capsys.readouterr().out == "[<1:cyan/on_grey/bold>]\n[]\n[2]\n"
    print_clauses_color([], [[1], []])
    assert capsys.readouterr().out == ""


def test_single_colour_for_many_sets(tags, capsys):
    print_clauses_color([[1], [2], [3]], [[1, 2, 3]], colors="magenta")
    assert capsys.readouterr().out == "[<1:magenta/on_grey/bold>, <2:magenta/on_grey/bold>, <3:magenta/on_grey/bold>]\n"


def test_colours_without_a_terminal_and_flush(capsys):
    print_clauses_color([[1]], [[1, 2]])
    assert capsys.readouterr().out == "[1, 2]\n"  # termcolor leaves text plain off a terminal

    class Stream(io.StringIO):
        flushes = 0

        def flush(self):
            Stream.flushes += 1

    stream = Stream()
    old = sys.stdout
    sys.stdout = stream
    try:
        print_clauses_color([[9]], [[1]])
    finally:
        sys.stdout = old
    assert stream.getvalue() == "" and Stream.flushes >= 1


def test_colours_on_a_forced_terminal():
    code = ("from kelvane.formulas.visualization import print_clauses_color\n"
            "print_clauses_color([[1]], [[1, -1]])\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                         env={"FORCE_COLOR": "1", "PATH": ""})
    assert out.stdout == "[\x1b[1m\x1b[40m\x1b[31m1\x1b[0m, -1]\n"


BAD = [
    ([[1]] * 20, None, "Not enough colors by default, specify a single color or a list of colors"),
    ([[1]], 5, "colors must be a string, list or tuple"),
    ([[1], [2]], [("red", "on_grey")], "Not enough colors for the given literals"),
    ([[1], [2]], [("red",)], "Not enough colors for the given literals"),
    ([[1]], ["red"], "colors must be a list of tuples"),
    ([[1]], [("red", "on_grey", "x")], "colors must be a list of tuples of length 2"),
    ([[1]], [("red", 1)], "colors must be a list of tuples of strings"),
    ([[1]], [("pink", "on_grey")], "Invalid color: pink"),
    ([[1]], [("red", "grey")], "Invalid color highlight: grey"),
    ([[1]], [("red", "on_grey"), ("red", "on_nothing")], "Invalid color highlight: on_nothing"),
    ("ab", "red", "sets_of_literals must be a list or tuple"),
    ([{1}], "red", "sets_of_literals must be a list of lists or tuples"),
    ([[1, "2"]], "red", "sets_of_literals must be a list of lists of integers"),
]


@pytest.mark.parametrize("sets,colors,message", BAD)
def test_refusals_print_nothing(capsys, sets, colors, message):
    with pytest.raises(ValueError) as caught:
        print_clauses_color(sets, [[1]], colors)
    assert str(caught.value) == message
    assert capsys.readouterr().out == ""


def test_tuple_of_lists_as_colours(tags, capsys):
    print_clauses_color(([1], [2]), [[2, 1]], colors=(["red", "on_grey"], ["red", "on_grey"]))
    assert capsys.readouterr().out == "[<2:red/on_grey/bold>, <1:red/on_grey/bold>]\n"
    with pytest.raises(TypeError):
        print_clauses_color(5, [[1]], "red")
