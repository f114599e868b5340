import io
from decimal import Decimal
from fractions import Fraction
import math
import os
import random
import stat
import subprocess
import sys

import pytest

from kelvane.formulas import CNF, QCNF, WCNF
from kelvane.formulas.absformula import NewLineStreamer
from kelvane.formulas.loaders import load_cnf, load_wcnf


def reference_lines(formula, form="classic"):
    """The text the formulas must write, line by line, computed in plain Python."""
    lines = []
    for comment in formula._header:
        pieces = comment.replace("\r\n", "\n").replace("\r", "\n")  # where the readers end lines
        lines += ["c " + piece for piece in pieces.split("\n")]
    text = lambda v: str(int(v)) if isinstance(v, bool) else str(v)
    clause = lambda c: " ".join(map(text, c)) + " 0"
    # The variable count: max_var(), or the largest variable the clauses name where that is above it.
    count = lambda clauses: max([formula.max_var()] + [abs(int(lit)) for c in clauses for lit in c])
    if isinstance(formula, WCNF):
        # The top weight must read above the exact sum of the soft weights and above each as the
        # readers read it (an int as it is, a decimal text as the nearest float, a Fraction's
        # "15/2" as no number): top_weight() where it reads so, else the least int above it,
        # the sum and the weights.
        weights = [w for w, _ in formula.soft_clauses]
        exact = sum((Fraction(w) for w in weights), Fraction(0))
        read = lambda v: v if isinstance(v, int) else float(v)
        top = formula.top_weight()
        fits = not isinstance(top, Fraction) and read(top) > exact and all(read(top) > read(w) for w in weights)
        if not fits:
            top = math.floor(max([exact, top] + [read(w) for w in weights])) + 1
        prefix = text(top) if form == "classic" else "h"
        if form == "classic":
            variables = count(formula.hard_clauses + [c for _, c in formula.soft_clauses])
            lines.append(f"p wcnf {variables} {formula.num_clauses()} {text(top)}")
        lines += [prefix + " " + clause(c) for c in formula.hard_clauses]
        lines += [text(w) + " " + clause(c) for w, c in formula.soft_clauses]
    elif isinstance(formula, QCNF):
        lines.append("p cnf %d %d" % (count(formula.clauses + [vs for _, vs in formula.quants]),
                                      formula.num_clauses()))
        lines += [q + " " + clause(vs) for q, vs in formula.quants]
        lines += [clause(c) for c in formula.clauses]
    else:
        lines.append("p cnf %d %d" % (count(formula.clauses), formula.num_clauses()))
        lines += [clause(c) for c in formula.clauses]
    return lines


def written(formula, *args, **kwargs):
    stream = io.StringIO()
    formula.write_dimacs(stream, *args, **kwargs)
    return stream.getvalue()


def test_worked_cnf_example():
    cnf = CNF()
    cnf.add_comment("a simple test formula")
    cnf.add_clauses([[1, -2], [2, 3]])
    expected = "c a simple test formula\np cnf 3 2\n1 -2 0\n2 3 0"
    assert str(cnf) == repr(cnf) == expected
    assert written(cnf) == expected + "\n"


@pytest.mark.parametrize("build, text", [
    (lambda f: None, "p cnf 0 0"),
    (lambda f: (f.new_var(), f.new_var()), "p cnf 2 0"),
    (lambda f: f.add_comment(""), "c \np cnf 0 0"),
    (lambda f: (f.add_clause([3, 3, -1]), f.add_comment("late")), "c late\np cnf 3 1\n3 3 -1 0"),
])
def test_cnf_text_forms(build, text):
    cnf = CNF()
    build(cnf)
    assert str(cnf) == text


@pytest.mark.parametrize("comment, lines", [
    ("a\nb", ["c a", "c b"]),
    ("a\r\nb\rc", ["c a", "c b", "c c"]),
    ("p cnf 1 1\n1 0", ["c p cnf 1 1", "c 1 0"]),
    ("x\u2028y\x0bz\x0c", ["c x\u2028y\x0bz\x0c"]),  # no line end for the readers
    ("end\n", ["c end", "c "]),
    ("é ünï", ["c é ünï"]),
])
def test_comments_with_line_breaks_stay_comments(comment, lines):
    cnf = CNF()
    cnf.add_clause([1])
    breaks = "\n" in comment or "\r" in comment
    if breaks:  # refused: it would read back as several comments
        with pytest.raises(ValueError, match="holds a line break"):
            cnf.add_comment(comment)
        with pytest.raises(ValueError, match="holds a line break"):
            cnf.add_comment(["fine", comment])
        assert cnf.header() == []
        cnf._header.append(comment)  # put in directly: str() shows it as comment lines
    else:
        cnf.add_comment(comment)
    assert str(cnf).split("\n") == lines + ["p cnf 1 1", "1 0"]
    assert cnf.header() == [comment]


def test_two_writes_on_one_stream_follow_each_other():
    cnf = CNF()
    cnf.add_clause([1])
    stream = io.StringIO()
    cnf.write_dimacs(stream)
    cnf.write_dimacs(stream=stream)
    assert stream.getvalue() == "p cnf 1 1\n1 0\np cnf 1 1\n1 0\n"


def test_default_stream_is_stdout_bound_at_import():
    code = ("import sys, io\nimport kelvane.formulas as f\nreal = sys.stdout\nsys.stdout = io.StringIO()\n"
            "f.CNF().write_dimacs()\nf.WCNF().write_dimacs()\nsys.stdout = real\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out == "p cnf 0 0\np wcnf 0 0 1\n"


def random_formula(kind, seed):
    rng = random.Random(seed)
    formula = kind()
    formula.add_comment("random formula %d" % seed)
    for _ in range(200):
        clause = [rng.choice((-1, 1)) * rng.randint(1, 40) for _ in range(rng.randint(1, 5))]
        if kind is WCNF:
            formula.add_clause(clause, rng.choice([0, 1, 3, 0.5, 2.25, 1e-7, 10**20]))
        else:
            formula.add_clause(clause)
    return formula


@pytest.mark.parametrize("kind", [CNF, WCNF])
@pytest.mark.parametrize("seed", [1, 2])
def test_native_text_matches_the_reference(kind, seed):
    formula = random_formula(kind, seed)
    assert str(formula).split("\n") == reference_lines(formula)
    # Literals of odd kinds, written directly, take the general path with the same text.
    odd = [10**30, -(2**64), True, -5]
    (formula.clauses if kind is CNF else formula.hard_clauses).append(odd)
    assert str(formula).split("\n") == reference_lines(formula)
    if kind is WCNF:
        # The writers refuse the bool, which the adders refuse; str() shows it as it is.
        with pytest.raises(ValueError, match=r"^The hard clause \[.*True, -5\] cannot be written: Unexpected literal True"):
            written(formula, "simplified")
        odd.remove(True)
        assert written(formula, "simplified").split("\n")[:-1] == reference_lines(formula, "simplified")


def test_worked_wcnf_example_both_forms():
    wcnf = WCNF()
    wcnf.add_clauses([[1, 2], [2, 3]])
    wcnf.add_clauses([[-1], [-2], [-3]], 1)
    classic = "p wcnf 3 5 4\n4 1 2 0\n4 2 3 0\n1 -1 0\n1 -2 0\n1 -3 0"
    simplified = "h 1 2 0\nh 2 3 0\n1 -1 0\n1 -2 0\n1 -3 0"
    assert str(wcnf) == repr(wcnf) == classic
    assert written(wcnf) == written(wcnf, format="classic") == classic + "\n"
    assert written(wcnf, "simplified") == written(wcnf, format="simplified") == simplified + "\n"


def test_wcnf_edge_texts():
    wcnf = WCNF()
    assert str(wcnf) == "p wcnf 0 0 1"
    assert written(wcnf, "simplified") == "\n"
    wcnf.add_clause([1, 2])
    assert str(wcnf) == "p wcnf 2 1 1\n1 1 2 0"
    wcnf.add_clause([-1], 1.5)
    wcnf.add_clause([-2], 2)
    wcnf.add_clause([2, 1])
    wcnf.add_comment("last")
    assert str(wcnf) == "c last\np wcnf 2 4 4.5\n4.5 1 2 0\n4.5 2 1 0\n1.5 -1 0\n2 -2 0"


@pytest.mark.parametrize("weight, text", [(0.1, "0.1"), (1e-20, "1e-20"), (1e22, "1e+22"), (3.0, "3.0"),
                                          (True, "1"), (10**25, str(10**25))])
def test_weights_are_written_as_python_writes_numbers(weight, text):
    wcnf = WCNF()
    wcnf.add_clause([1], weight)
    assert str(wcnf).split("\n")[-1] == text + " 1 0"
    assert type(wcnf.soft_clauses[0][0]) in (int, float)


def test_bad_format_is_refused_before_writing(tmp_path):
    wcnf = WCNF()
    message = "Unexpected format for write_dimacs xml.Expected options are: ['classic', 'simplified']"
    stream = io.StringIO()
    with pytest.raises(ValueError) as info:
        wcnf.write_dimacs(stream, "xml")
    assert str(info.value) == message and stream.getvalue() == ""
    target = tmp_path / "out.wcnf"
    with pytest.raises(ValueError):
        wcnf.write_dimacs_file(str(target), format="xml")
    assert not target.exists() and list(tmp_path.iterdir()) == []
    with pytest.raises(ValueError):
        wcnf.write_dimacs(stream, "Classic")


def test_top_weight_covers_soft_clauses_changed_directly():
    wcnf = WCNF()
    wcnf.add_clause([1, 2])
    wcnf.add_clause([-1], 2)
    wcnf.soft_clauses.append((5, [-2]))
    assert wcnf.top_weight() == 3
    lines = str(wcnf).split("\n")
    assert lines[0] == "p wcnf 2 3 8" and lines[1] == "8 1 2 0"
    filled = WCNF()
    filled.hard_clauses = [[1]]
    filled.soft_clauses = [(2.5, [1]), (1, [-1])]
    assert str(filled).split("\n")[:2] == ["p wcnf 1 3 4", "4 1 0"]  # top_weight() is 1: the least int above 3.5
    huge = WCNF()
    huge.soft_clauses = [(1e300, [1]), (1e300, [2])]
    top = int(str(huge).split("\n")[0].split()[-1])
    assert top == int(2 * Fraction(1e300)) + 1


def read_as_the_readers(text):
    return int(text) if text.isdigit() else float(text)


# (soft weights, the classic top as written): above the exact sum of the soft weights, as the
# readers read it; top_weight() where its text reads so, else the least int above the sum.
CLASSIC_TOPS = [
    ([2**60, 2**60, 0.5], "2305843009213693953"),  # top_weight() 2.305843009213694e+18 reads as 2**61
    ([2**62, 2**62, 0.25, 0.25], str(2**63 + 1)),
    ([2**100, 0.5], str(2**100 + 1)),
    ([2**53, 1.0, 1], "9007199254740996.0"),
    ([1.5, 2], "4.5"),
    ([3, 4], "8"),
    ([Decimal("2.5"), 1022252642924199931852104787646], "1022252642924199931852104787650"),
    ([Decimal("2.5"), Fraction(4)], "8"),  # top_weight() 15/2 reads as no number
    ([Fraction(6, 3), Decimal("1.5")], "5"),  # top_weight() 9/2
    ([Fraction(8, 2), Decimal("0.5"), 2**70], str(2**70 + 6)),
    ([Decimal("0.25"), Fraction(3), 0.5], "4.75"),  # a float takes part: top_weight() is the float 4.75
]


@pytest.mark.parametrize("weights, top", CLASSIC_TOPS, ids=range(len(CLASSIC_TOPS)))
def test_classic_top_is_above_the_exact_sum(tmp_path, weights, top):
    wcnf = WCNF()
    wcnf.add_clause([1, 2])
    for i, weight in enumerate(weights):
        wcnf.add_clause([i + 3], weight)
    path = tmp_path / "f.wcnf"
    wcnf.write_dimacs_file(path)
    lines = path.read_text().split("\n")
    assert lines[0] == f"p wcnf {wcnf.max_var()} {wcnf.num_clauses()} {top}" and lines[1] == f"{top} 1 2 0"
    assert read_as_the_readers(top) > sum(Fraction(w) for w in weights)
    back = load_wcnf(path)
    assert back.hard_clauses == [[1, 2]] and [c for _, c in back.soft_clauses] == [[i + 3] for i in range(len(weights))]


def test_random_classic_tops_are_above_the_exact_sum(tmp_path):
    rng = random.Random(61)
    kinds = [lambda: rng.randint(1, 9), lambda: 2 ** rng.randint(50, 70), lambda: rng.randint(1, 2**64),
             lambda: rng.choice([0.5, 0.25, 0.1]), lambda: rng.random() * 10 ** rng.randint(0, 20)]
    least_ints = 0
    for _ in range(300):
        weights = [rng.choice(kinds)() for _ in range(rng.randint(1, 6))]
        wcnf = WCNF()
        for i, weight in enumerate(weights):
            wcnf.add_clause([i + 1], weight)
        text = str(wcnf).split("\n")[0].split()[-1]
        exact = sum(Fraction(w) for w in weights)
        own = read_as_the_readers(str(wcnf.top_weight()))
        expected = str(wcnf.top_weight()) if own > exact else str(math.floor(exact) + 1)
        assert text == expected and read_as_the_readers(text) > exact, weights
        least_ints += text != str(wcnf.top_weight())
        wcnf.write_dimacs_file(tmp_path / "f.wcnf")
        assert len(load_wcnf(tmp_path / "f.wcnf").soft_clauses) == len(weights)
    assert least_ints > 20


def test_qcnf_texts():
    qcnf = QCNF()
    qcnf.add_comment("example")
    qcnf.append_quant_set("e", [1, 2])
    qcnf.append_quant_set("a", [3])
    qcnf.add_clauses([[1, -3], [2, 3]])
    assert str(qcnf) == "c example\np cnf 3 2\ne 1 2 0\na 3 0\n1 -3 0\n2 3 0"
    assert str(qcnf).split("\n") == reference_lines(qcnf)
    lone = QCNF()
    lone.new_var()
    assert str(lone) == "p cnf 1 0"
    free = QCNF()
    free.add_clause([1, 2])
    assert str(free) == "p cnf 2 1\n1 2 0"


def test_new_line_streamer():
    stream = io.StringIO()
    printer = NewLineStreamer(stream)
    assert printer.stream is stream and printer.printed_before is False
    printer.print("c", "x")
    printer.print()
    printer.print(1, 2.5, "0")
    assert stream.getvalue() == "c x\n\n1 2.5 0" and printer.printed_before is True


def test_a_subclass_hook_is_used_by_every_entry_point(tmp_path):
    class Custom(CNF):
        def _write_dimacs(self, stream=sys.stdout, shout=False):
            printer = NewLineStreamer(stream)
            printer.print("HELLO" if shout else "hello")

    cnf = Custom()
    assert str(cnf) == "hello"
    assert written(cnf, shout=True) == "HELLO\n"
    target = tmp_path / "x.cnf"
    cnf.write_dimacs_file(str(target), shout=True)
    assert target.read_text() == "HELLO\n"


class BadLiteral(int):
    def __str__(self):
        raise RuntimeError("cannot write")


class BadComment:
    def __str__(self):
        raise RuntimeError("cannot write")


def test_write_file_replaces_only_when_complete(tmp_path):
    target = tmp_path / "f.cnf"
    target.write_text("old content\n")
    os.chmod(target, 0o640)
    cnf = CNF()
    cnf.add_clause([1, -2])
    cnf.write_dimacs_file(str(target))
    assert target.read_text() == "p cnf 2 1\n1 -2 0\n"
    assert stat.S_IMODE(os.stat(target).st_mode) == 0o640
    cnf.clauses.append([1, BadLiteral(2)])  # an int subclass is written as the int it equals
    cnf.write_dimacs_file(target)
    assert target.read_text() == "p cnf 2 2\n1 -2 0\n1 2 0\n"
    cnf._header.append(BadComment())
    with pytest.raises(RuntimeError, match="cannot write"):
        cnf.write_dimacs_file(target)
    assert target.read_text() == "p cnf 2 2\n1 -2 0\n1 2 0\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["f.cnf"]


def test_write_file_checks_arguments_before_opening(tmp_path):
    target = tmp_path / "f.cnf"
    cnf = CNF()
    with pytest.raises(TypeError):
        cnf.write_dimacs_file(str(target), "extra")
    with pytest.raises(TypeError):
        cnf.write_dimacs_file(str(target), colour="red")
    assert not target.exists()
    target.write_text("keep")
    with pytest.raises(TypeError):
        QCNF().write_dimacs_file(str(target), "extra")
    assert target.read_text() == "keep"
    # A WCNF's format given to a CNF or QCNF says what is wrong.
    for formula, kind in [(CNF(), "CNF"), (QCNF(), "QCNF")]:
        with pytest.raises(TypeError) as refused:
            formula.write_dimacs_file(str(target), "classic")
        assert str(refused.value) == (f"write_dimacs_file() of a {kind} takes no argument after the file path, got "
                                      "'classic' (a format such as 'classic' is a WCNF's only)")
        with pytest.raises(TypeError, match=r"^write_dimacs\(\) of a .* after the stream, got 'simplified'"):
            formula.write_dimacs(io.StringIO(), "simplified")
    assert target.read_text() == "keep"


def test_write_file_path_errors_and_symlinks(tmp_path):
    cnf = CNF()
    with pytest.raises(FileNotFoundError):
        cnf.write_dimacs_file(str(tmp_path / "missing" / "f.cnf"))
    with pytest.raises(IsADirectoryError):
        cnf.write_dimacs_file(str(tmp_path))
    real = tmp_path / "real.cnf"
    real.write_text("x")
    link = tmp_path / "link.cnf"
    link.symlink_to(real)
    cnf.write_dimacs_file(link)
    assert link.is_symlink() and real.read_text() == "p cnf 0 0\n"
    WCNF().write_dimacs_file(str(real), "simplified")
    assert real.read_text() == "\n"


@pytest.mark.parametrize("make", [CNF, WCNF, QCNF])
def test_comment_that_no_file_can_hold_is_refused(tmp_path, make):
    target = tmp_path / "f"
    target.write_text("keep")
    formula = make()
    refusal = r"^The comment 'bad \\ud800' holds the surrogate U\+D800, which no file can hold: only U\+DC80 to U\+DCFF"
    for comment in ["bad \ud800", ["fine", "bad \ud800"]]:  # a surrogate that escapes no byte
        with pytest.raises(ValueError, match=refusal):
            formula.add_comment(comment)
    with pytest.raises(ValueError, match="U\\+DFFF"):
        formula.add_comment("\U0001f600 \udfff")
    assert formula.header() == []
    formula.add_comment(["\udc80\udcff", "\U0001f600"])  # escapes of bytes, and what UTF-8 holds
    formula._header.append("bad \ud800")  # put there directly: str() shows it, the writers refuse it
    assert str(formula).split("\n")[2] == "c bad \ud800"
    for write in [lambda: formula.write_dimacs_file(str(target)), lambda: formula.write_dimacs(io.StringIO())]:
        with pytest.raises(ValueError, match=refusal):
            write()
    assert target.read_text() == "keep" and len(list(tmp_path.iterdir())) == 1


def test_stream_errors_propagate_and_writing_changes_nothing():
    class Closed(io.StringIO):
        def write(self, text):
            raise OSError("closed")

    cnf = CNF()
    cnf.add_clause([1])
    with pytest.raises(OSError, match="closed"):
        cnf.write_dimacs(Closed())
    assert cnf.clauses == [[1]] and cnf.max_var() == 1


def test_float_weights_read_as_python_writes_them():
    rng = random.Random(5)
    values = [rng.uniform(0, 10) for _ in range(3000)] + [rng.random() * 10.0 ** rng.randint(-30, 30)
                                                           for _ in range(3000)]
    values += [math.ldexp(rng.random(), rng.randint(-1074, 1023)) for _ in range(3000)]
    values += [5e-324, 1e16, 1e15, 9999999999999998.0, 1e-4, 1e-5, 0.0001234, 123456789012345680.0, 0.5,
               2.0 ** 60, 1.7976931348623157e308, float("inf"), 0.1 + 0.2]
    wcnf = WCNF()
    for value in values:
        wcnf.soft_clauses.append((value, [1]))
        wcnf.soft_clauses.append((-value, [1]))
    # str() shows every weight as it is; the files refuse those no reader reads (below).
    lines = str(wcnf).split("\n")[1:]
    assert [line[:-4] for line in lines] == [repr(w) for w, _ in wcnf.soft_clauses]


# Values on both sides of the edges of the library's shared literal objects: CPython's own
# small ints, the pages the shared ones are made in, and the end of the shared range.
EDGE_LITERALS = [-(2**20) - 1, -(2**20), -(2**20) + 1, -(2**19) - 1, -257, -6, -5, -1, 1, 127, 128, 256, 257,
                 383, 384, 2**19, 2**20 - 1, 2**20, 2**20 + 1]


@pytest.mark.parametrize("kind", [CNF, WCNF])
def test_literals_across_the_shared_range_keep_their_values(kind, tmp_path):
    clauses = [[lit] for lit in EDGE_LITERALS] + [EDGE_LITERALS, EDGE_LITERALS[::-1]]
    formula = kind()
    formula.add_clauses(clauses)
    for clause in clauses:
        if kind is WCNF:
            formula.add_clause(clause, 3)
        else:
            formula.add_clause(clause)
    stored = formula.clauses if kind is CNF else formula.hard_clauses + [c for _, c in formula.soft_clauses]
    assert stored == clauses + clauses
    assert all(type(lit) is int for clause in stored for lit in clause)
    assert [[-lit for lit in clause] for clause in stored] == [[-lit for lit in clause] for clause in clauses * 2]
    assert {hash(lit) for lit in stored[-1]} == {hash(lit) for lit in EDGE_LITERALS}
    assert formula.max_var() == 2**20 + 1
    assert str(formula).split("\n") == reference_lines(formula)

    path = tmp_path / "edges.txt"
    formula.write_dimacs_file(str(path))
    reloaded = (load_cnf if kind is CNF else load_wcnf)(str(path))
    again = reloaded.clauses if kind is CNF else reloaded.hard_clauses + [c for _, c in reloaded.soft_clauses]
    assert again == stored
    assert str(reloaded) == str(formula)


def test_shared_literals_outlive_the_formulas_that_held_them():
    # Many formulas built and dropped over the same literals: the values stay intact.
    for _ in range(200):
        formula = CNF()
        formula.add_clauses([[1000, -1000, 2**20], [-(2**20), 300]])
        del formula
    formula = CNF()
    formula.add_clause([1000, -1000, 2**20, -(2**20), 300])
    assert formula.clauses == [[1000, -1000, 2**20, -(2**20), 300]]
    assert str(formula) == "p cnf 1048576 1\n1000 -1000 1048576 -1048576 300 0"
