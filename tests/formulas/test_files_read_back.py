"""What the writers write, the loaders read back; what the readers cannot take whole they refuse
with the file and line. Variables and counts of any size, weights of every kind, long tokens."""
import copy
import gzip
import io
import lzma
import pickle
import random
import sys
from decimal import Decimal
from fractions import Fraction

import numpy
import pytest

from kelvane.formulas import CNF, QCNF, WCNF, CNFException, QCNFException, WCNFException, VarManager
from kelvane.formulas.loaders import load_cnf, load_qcnf, load_wcnf
from kelvane.solvers.sat import Cadical, Glucose41
from kelvane.solvers.sat import solverbinder

BIG = 2**31  # one past the largest literal of the solvers
LONG = "0" * (2**20 + 10)  # leading zeros past the reader's 1 MiB chunk


def cnf_of(clauses, extend=0):
    cnf = CNF()
    cnf.extend_vars(extend)
    cnf.add_clauses(clauses)
    return cnf


def wcnf_of(hard, soft):
    wcnf = WCNF()
    wcnf.add_clauses(hard)
    for weight, clause in soft:
        wcnf.add_clause(clause, weight)
    return wcnf


# Formulas past the solvers' range: the writer writes them and the loader reads them back.
CNF_ROUND_TRIPS = [
    cnf_of([[1, -BIG]]),
    cnf_of([], extend=BIG),
    cnf_of([[3, -(10**30)], [BIG + 1]], extend=5),
    cnf_of([[1, -2]], extend=2**40),
]


@pytest.mark.parametrize("formula", CNF_ROUND_TRIPS, ids=lambda f: str(f).split("\n")[0])
def test_cnf_past_two_to_the_31_reads_back(tmp_path, formula):
    path = tmp_path / "f.cnf"
    formula.write_dimacs_file(path)
    back = load_cnf(path)
    assert (back.max_var(), back.clauses) == (formula.max_var(), formula.clauses)
    assert all(type(lit) is int for clause in back.clauses for lit in clause)


WCNF_ROUND_TRIPS = [
    wcnf_of([[1, BIG]], [(2**70, [-BIG]), (1.5, [5])]),
    wcnf_of([[-(2**40)]], [(1, [2**40]), (2**64 + 1, [1])]),
    wcnf_of([], [(Fraction(6, 2), [1]), (Fraction(10, 5), [2])]),
    wcnf_of([], [(Decimal("2.5"), [2]), (Decimal("3"), [1])]),
    wcnf_of([], [(1e-300, [3]), (5e-324, [1])]),
    wcnf_of([[1]], [(1e308, [2]), (1e308, [3])]),  # simplified only: the classic top weight is inf
    # Sums that one float or a 28-digit Decimal cannot hold: the classic top weight stays above them.
    wcnf_of([[3]], [(Decimal("2.5"), [1]), (1022252642924199931852104787646, [2])]),
    wcnf_of([[3]], [(2**100, [1]), (0.5, [2])]),
    wcnf_of([[4]], [(2**53, [1]), (1.0, [2]), (1, [3])]),
    wcnf_of([[3]], [(Decimal("0.5"), [1]), (2**60 + 1, [2]), (Decimal("0.25"), [4])]),
]


@pytest.mark.parametrize("formula", WCNF_ROUND_TRIPS, ids=range(len(WCNF_ROUND_TRIPS)))
@pytest.mark.parametrize("form", ["classic", "simplified"])
def test_wcnf_reads_back_exactly(tmp_path, formula, form):
    path = tmp_path / "f.wcnf"
    try:
        formula.write_dimacs_file(path, form)
    except WCNFException as refused:
        assert form == "classic" and str(refused).startswith("The top weight inf ")
        return
    back = load_wcnf(path)
    assert back.max_var() == formula.max_var() and back.hard_clauses == formula.hard_clauses
    assert back.soft_clauses == formula.soft_clauses
    assert [type(w) for w, _ in back.soft_clauses] == [type(float(w) if isinstance(w, float) else w)
                                                        for w, _ in back.soft_clauses]


def classic_routes(formula, tmp_path):
    """The classic text of each route: file, stream, format=, str() and repr()."""
    path, stream = tmp_path / "routes.wcnf", io.StringIO()
    formula.write_dimacs_file(path)
    yield path.read_text()
    formula.write_dimacs(stream)
    yield stream.getvalue()
    formula.write_dimacs_file(path, format="classic")
    yield path.read_text()
    yield str(formula) + "\n"
    yield repr(formula) + "\n"


def test_no_soft_clause_reads_back_hard_on_any_classic_route(tmp_path):
    rng = random.Random(13)
    kinds = [lambda: Decimal(rng.randint(1, 999)) / 4, lambda: rng.randint(1, 2**110), lambda: rng.uniform(0.1, 1e3),
             lambda: 2.0 ** rng.randint(60, 120), lambda: rng.randint(1, 9), lambda: numpy.int64(rng.randint(1, 2**62)),
             lambda: Fraction(rng.randint(1, 2**70))]
    for round_ in range(60):
        soft = [(rng.choice(kinds)(), [i + 2]) for i in range(rng.randint(1, 5))]
        formula = wcnf_of([[1]], soft)
        for text in classic_routes(formula, tmp_path):
            path = tmp_path / f"back{round_}.wcnf"
            path.write_text(text)
            back = load_wcnf(path)
            assert back.hard_clauses == [[1]], text
            assert [clause for _, clause in back.soft_clauses] == [clause for _, clause in soft], text


def test_random_formulas_with_big_numbers_read_back(tmp_path):
    rng = random.Random(7)
    for round_ in range(40):
        lit = lambda: rng.choice([-1, 1]) * rng.choice([rng.randint(1, 50), rng.randint(1, 2**70)])
        clauses = [[lit() for _ in range(rng.randint(1, 4))] for _ in range(rng.randint(0, 6))]
        weights = [rng.choice([rng.randint(1, 2**70), rng.uniform(0.001, 1e6), rng.randint(1, 9)]) for _ in clauses]
        cnf, wcnf, qcnf = cnf_of(clauses), wcnf_of(clauses[:2], list(zip(weights[2:], clauses[2:]))), QCNF()
        qcnf.add_clauses(clauses)
        for formula, load in [(cnf, load_cnf), (wcnf, load_wcnf), (qcnf, load_qcnf)]:
            path = tmp_path / f"r{round_}"
            formula.write_dimacs_file(path)
            assert str(load(path)) == str(formula)


# Weights that no reader reads: refused when written, before anything is written.
UNWRITABLE = [
    ([(float("inf"), [1])], "classic", "The soft clause [1] cannot be written: the WCNF readers refuse its weight inf "
                                       "(weight 'inf' is not a number)"),
    ([(float("inf"), [1])], "simplified", "The soft clause [1] cannot be written: the WCNF readers refuse its weight "
                                          "inf (weight 'inf' is not a number)"),
    ([(Fraction(1, 3), [2])], "simplified", "The soft clause [2] cannot be written: the WCNF readers refuse its weight "
                                            "1/3 (weight '1/3' is not a number)"),
    ([(1, [1]), (Decimal("1E+400"), [2])], "simplified", "The soft clause [2] cannot be written: the WCNF readers "
                                                         "refuse its weight 1E+400 (weight '1E+400' is not a number)"),
    ([(1e308, [1]), (1e308, [2])], "classic", "The top weight inf (the soft weights' sum plus 1) cannot be written: "
                                              "the WCNF readers refuse it (weight 'inf' is not a number); the "
                                              "simplified format has no top weight"),
]


@pytest.mark.parametrize("soft, form, message", UNWRITABLE)
def test_unreadable_weights_are_refused_when_written(tmp_path, soft, form, message):
    formula = wcnf_of([[1, 2]], soft)
    path = tmp_path / "f.wcnf"
    path.write_text("old")
    with pytest.raises(WCNFException) as refused:
        formula.write_dimacs_file(path, form)
    assert str(refused.value) == message
    assert path.read_text() in ("", "old")
    # str() shows the formula as it is.
    assert str(formula).startswith("p wcnf ")


def written(formula, write):
    """What `write` ("file" or "stream") leaves, and what it raised."""
    if write == "stream":
        stream = io.StringIO()
        try:
            formula.write_dimacs(stream)
        except Exception as error:
            return stream.getvalue(), error
        return stream.getvalue(), None
    import tempfile
    with tempfile.TemporaryDirectory() as directory:
        path = f"{directory}/f"
        with open(path, "w") as old:
            old.write("old")
        try:
            formula.write_dimacs_file(path)
        except Exception as error:
            return open(path).read(), error
        return open(path).read(), None


def with_direct(make, change):
    formula = make()
    change(formula)
    return formula


# Formulas whose lists were changed directly, as the adders would refuse them: no writer writes
# them (which reader would refuse them or read something else), and str() shows them as they are.
DIRECT = [
    (lambda: with_direct(CNF, lambda f: f.clauses.append([2, 0, 3])), CNFException,
     "The clause [2, 0, 3] cannot be written: Clause cannot contain variable 0."),
    (lambda: with_direct(CNF, lambda f: (f.add_clause([1]), f.clauses.append([]))), CNFException,
     "The clause [] cannot be written: Clause without literals."),
    (lambda: with_direct(CNF, lambda f: f.clauses.append([1, True])), ValueError,
     "The clause [1, True] cannot be written: Unexpected literal True (bool)"),
    (lambda: with_direct(CNF, lambda f: f.clauses.append([1, "2"])), ValueError,
     "The clause [1, '2'] cannot be written: Unexpected literal 2"),
    (lambda: with_direct(CNF, lambda f: f.clauses.append([numpy.int64(3)])), ValueError,
     "The clause [3] cannot be written: Unexpected literal 3 (numpy.int64)"),
    (lambda: with_direct(WCNF, lambda f: f.hard_clauses.append([0])), CNFException,
     "The hard clause [0] cannot be written: Clause cannot contain variable 0."),
    (lambda: with_direct(WCNF, lambda f: f.soft_clauses.append((3, []))), CNFException,
     "The soft clause [] cannot be written: Clause without literals."),
    (lambda: with_direct(QCNF, lambda f: f.clauses.append([1, 0])), CNFException,
     "The clause [1, 0] cannot be written: Clause cannot contain variable 0."),
    (lambda: with_direct(QCNF, lambda f: f.quants.append(("e", []))), QCNFException,
     "The quantifier level ('e', []) cannot be written: the level quantifies no variable"),
    (lambda: with_direct(QCNF, lambda f: f.quants.append(("a", [0]))), QCNFException,
     "The quantifier level ('a', [0]) cannot be written: Expected positive positively quantified variables"),
    (lambda: with_direct(QCNF, lambda f: f.quants.extend([("e", [1]), ("e", [2])])), QCNFException,
     "The quantifier level ('e', [2]) cannot be written: Found two succeeding levels with the same quantifier: e"),
    (lambda: with_direct(QCNF, lambda f: f.quants.extend([("e", [1]), ("a", [2, 1])])), QCNFException,
     "The quantifier level ('a', [2, 1]) cannot be written: Found variable 1 already quantified"),
    (lambda: with_direct(QCNF, lambda f: f.quants.append(("x", [1]))), QCNFException,
     "The quantifier level ('x', [1]) cannot be written: Unexpected quantifier: x"),
    (lambda: with_direct(CNF, lambda f: f._header.append("a\n2 0")), ValueError,
     "The comment 'a\\n2 0' holds a line break: a comment is one line of the DIMACS text, and this one would "
     "read back as several comments"),
]


@pytest.mark.parametrize("make, error, message", DIRECT, ids=range(len(DIRECT)))
@pytest.mark.parametrize("write", ["file", "stream"])
def test_writers_check_what_was_put_into_the_lists(make, error, message, write):
    formula = make()
    shown = str(formula)
    left, raised = written(formula, write)
    assert type(raised) is error and str(raised) == message
    assert left == ("old" if write == "file" else "")
    assert str(formula) == shown


def test_what_is_put_into_the_lists_directly_reads_back_equal(tmp_path):
    cnf, wcnf, qcnf = CNF(), WCNF(), QCNF()
    cnf.clauses.append([2, -7])
    wcnf.hard_clauses.append([-3])
    wcnf.soft_clauses.append((2, [1, 4]))
    qcnf.quants.extend([("e", [2, 2]), ("a", [1])])
    qcnf.clauses.append([1, -2])
    cnf.set_minimum_vars(7)
    wcnf.set_minimum_vars(4)
    for formula, load, parts in [(cnf, load_cnf, lambda f: (f.max_var(), f.clauses)),
                                 (wcnf, load_wcnf, lambda f: (f.max_var(), f.hard_clauses, f.soft_clauses)),
                                 (qcnf, load_qcnf, lambda f: (f.quants, f.clauses))]:
        formula.write_dimacs_file(tmp_path / "f")
        assert parts(load(tmp_path / "f")) == parts(formula)


# Comments that read back as they were, but for trailing whitespace, which the readers drop.
COMMENTS = [
    ("  a  ", "  a"),
    ("", ""),
    ("x\x0cy\u2028z", "x\x0cy\u2028z"),
    ("\tp cnf 1 1", "\tp cnf 1 1"),
    ("é ünï", "é ünï"),
    ("auteur: Fran\udce7ois", "auteur: Fran\udce7ois"),  # a Latin-1 byte as a reader keeps it
]


@pytest.mark.parametrize("make, load", [(CNF, load_cnf), (WCNF, load_wcnf), (QCNF, load_qcnf)])
def test_comments_read_back_as_they_were(tmp_path, make, load):
    formula = make()
    for comment, _ in COMMENTS:
        formula.add_comment(comment)
    formula.write_dimacs_file(tmp_path / "f")
    assert load(tmp_path / "f").header() == [back for comment, back in COMMENTS if comment in formula.header()]


# Files with bytes that are not UTF-8 in their comments: written back byte for byte.
LATIN_1 = [
    (load_cnf, b"c auteur: Fran\xe7ois\nc \xff\xfe end\np cnf 2 1\n1 -2 0\n"),
    (load_wcnf, b"c Fran\xe7ois\np wcnf 2 2 3\n3 1 0\n2 -2 0\n"),
    (load_wcnf, b"c Fran\xe7ois\nh 1 0\n2 -2 0\n"),
    (load_qcnf, b"c auteur: Fran\xe7ois\nc \xff\xfe end\nc \xed\xa0\x80 \xc3\np cnf 3 1\ne 1 2 0\na 3 0\n1 -3 0\n"),
]


@pytest.mark.parametrize("load, data", LATIN_1)
def test_a_loaded_file_is_written_back_byte_for_byte(tmp_path, load, data):
    source = write(tmp_path, data, "in")
    formula = load(source)
    form = {"format": "simplified"} if b"\nh " in data else {}
    formula.write_dimacs_file(tmp_path / "out", **form)
    assert (tmp_path / "out").read_bytes() == data


def test_a_qcnf_with_a_comment_from_a_latin_1_file_reads_back(tmp_path):
    source = write(tmp_path, b"c auteur: Fran\xe7ois\np cnf 2 1\n1 2 0\n", "c.cnf")
    qcnf = QCNF()
    qcnf.append_quant_set("e", [1, 2])
    qcnf.add_clause([1, 2])
    qcnf.add_comment(load_cnf(source).header()[0])
    qcnf.write_dimacs_file(tmp_path / "q.qdimacs")
    back = load_qcnf(tmp_path / "q.qdimacs")
    assert back.header() == ["auteur: Fran\udce7ois"]
    assert (back.quants, back.clauses) == ([("e", [1, 2])], [[1, 2]])
    # Streams and str() keep the surrogate escape as it is; only a file holds the byte.
    assert str(back).split("\n")[0] == "c auteur: Fran\udce7ois"


@pytest.mark.parametrize("make", [CNF, WCNF, QCNF])
@pytest.mark.parametrize("given, shown", [([[1, 2]], "[[1, 2]] (list)"), (5, "5 (int)"), ("x.wcnf", "'x.wcnf' (str)"),
                                          (object, "<class 'object'> (type)")])
def test_constructors_refuse_what_is_no_var_manager(make, given, shown):
    with pytest.raises(TypeError) as refused:
        make(given)
    assert str(refused.value) == f"Expected var_manager to be a VarManager or None, found {shown}"
    with pytest.raises(TypeError):
        make(var_manager=given)
    own = type("Own", (VarManager,), {})()
    assert make(own).var_manager is own and type(make(None).var_manager) is VarManager


def test_a_weight_put_into_the_list_directly_is_checked_too(tmp_path):
    formula = wcnf_of([], [(2, [1])])
    formula.soft_clauses.append((-1, [2]))
    with pytest.raises(WCNFException, match=r"refuse its weight -1 \(negative weight -1\)$"):
        formula.write_dimacs_file(tmp_path / "f.wcnf", "simplified")


def write(tmp_path, data, name="f"):
    path = tmp_path / name
    path.write_bytes(data.encode() if isinstance(data, str) else data)
    return path


# (reader, text, clauses of the result) for texts the readers take whole.
READ = [
    (load_cnf, "p cnf 5 1\n1 " + LONG + "5 0\n", [[1, 5]]),
    (load_cnf, "p cnf 5 2\n1 -" + LONG + "2\n" + LONG + "\n3 0\n", [[1, -2], [3]]),
    (load_wcnf, "p wcnf 5 1 10\n" + LONG + "3 1 " + LONG + "4 0\n", [(3, [1, 4])]),
    (load_qcnf, "p cnf 5 1\n1 " + LONG + "5 0\n", [[1, 5]]),
    (load_cnf, "p cnf 3 2\n1 2 0\nc 3 0\n-1 0\n", [[1, 2], [-1]]),
    (load_cnf, "p cnf 3 2\n1 2\nc inside a clause\n3 0\n-1 0\n%\n0\n", [[1, 2, 3], [-1]]),
    (load_cnf, "p cnf 4000000000 1\n-4000000000 0\n", [[-4000000000]]),
    (load_wcnf, "h 1 0\n2.5e0 -3000000000 0\n", [(2.5, [-3000000000])]),
]


@pytest.mark.parametrize("load, text, clauses", READ, ids=range(len(READ)))
def test_readers_take_tokens_whole(tmp_path, load, text, clauses):
    formula = load(write(tmp_path, text))
    assert (formula.soft_clauses if load is load_wcnf else formula.clauses) == clauses
    if load is load_cnf:
        solver = Glucose41()
        if formula.max_var() <= 2**31 - 1:
            solver.load_cnf(write(tmp_path, text))
            assert solver.max_var() == max(abs(lit) for c in clauses for lit in c)


# (reader, text, line, problem) for texts the CNF and WCNF readers refuse.
REFUSED = [
    (load_cnf, "p cnf 3 3\n1 2 0 c 3 0\n-1 0\n3 0\n", 2, "'c' is not an integer"),
    (load_cnf, "p cnf 3 2\n1 2 0 % 3 0\n", 2, "'%' is not an integer"),
    (load_cnf, "p cnf 3 2\n1 2 0 p cnf 3 2\n", 2, "'p' is not an integer"),
    (load_cnf, "p cnf 3 1\n1 " + LONG + "x 0\n", 2, "'" + "0" * 60 + "...' is not an integer"),
    (load_cnf, "p cnf 3 1\n1 " + LONG + "4 0\n", 2, "literal 4 is beyond the declared 3 variables"),
    (load_cnf, "p cnf 3 1\n1 -3000000000 0\n", 2, "literal -3000000000 is beyond the declared 3 variables"),
    (load_wcnf, "h 1 0\n3 1 0 c 2 0\n", 2, "weight 'c' is not a number"),
    (load_wcnf, "p wcnf 1 2 100\n0x10 1 0\n", 2, "weight '0x10' is not a number"),
    (load_wcnf, "h 1 0\n0x1p3 -1 0\n", 2, "weight '0x1p3' is not a number"),
    (load_wcnf, "h 1 0\ninf -1 0\n", 2, "weight 'inf' is not a number"),
    (load_wcnf, "h 1 0\n1_000 -1 0\n", 2, "weight '1_000' is not a number"),
    (load_wcnf, "p wcnf 1 1 1/3\n", 1, "weight '1/3' is not a number"),
    # Integers past int()'s digit limit (sys.get_int_max_str_digits()), leading zeros not counted.
    (load_cnf, "p cnf 00" + "7" * 5000 + " 1\n1 0\n", 1, "TOO_LONG 5000"),
    (load_wcnf, "h 1 0\n" + "7" * 4301 + " -1 0\n", 2, "TOO_LONG 4301"),
    (load_wcnf, "c\n2 -" + "7" * 5000 + " 0\n", 2, "TOO_LONG 5000"),
    (load_wcnf, "p wcnf 1 2 " + "9" * 5000 + "\n" + "9" * 5000 + " 1 0\n" + "7" * 4400 + " -1 0\n", 3,
     "TOO_LONG 4400"),
]


@pytest.mark.parametrize("load, text, line, problem", REFUSED, ids=range(len(REFUSED)))
def test_readers_refuse_with_file_and_line(tmp_path, load, text, line, problem):
    if problem.startswith("TOO_LONG"):
        problem = int_error("7" * int(problem.split()[1]))
    path = write(tmp_path, text)
    with pytest.raises(ValueError) as refused:
        load(path)
    assert str(refused.value) == f"{path}, line {line}: {problem}"


def int_error(text):
    with pytest.raises(ValueError) as refused:
        int(text)
    return str(refused.value)


def test_numbers_past_the_digit_limit_read_where_they_need_no_conversion_or_once_it_is_lifted(tmp_path):
    # The top weight and the weight of a hard clause are only compared: any size.
    top = "9" * 5000
    back = load_wcnf(write(tmp_path, f"p wcnf 1 2 {top}\n{top} 1 0\n3 -1 0\n"))
    assert (back.hard_clauses, back.soft_clauses) == ([[1]], [(3, [-1])])
    digits = "7" + "0" * 4998 + "1"
    big = 7 * 10**4999 + 1
    files = [(load_cnf, f"p cnf {digits} 1\n-{digits} 0\n"), (load_wcnf, f"h 1 0\n{digits} -{digits} 0\n"),
             (load_qcnf, f"p cnf 1 1\ne {digits} 0\n-{digits} 0\n")]
    limit = sys.get_int_max_str_digits()
    sys.set_int_max_str_digits(0)
    try:
        for load, text in files:
            formula = load(write(tmp_path, text))
            clauses = formula.soft_clauses if load is load_wcnf else formula.clauses
            assert clauses == ([(big, [-big])] if load is load_wcnf else [[-big]]) and formula.max_var() == big
    finally:
        sys.set_int_max_str_digits(limit)
    for load, text in files:
        with pytest.raises(ValueError, match="Exceeds the limit"):
            load(write(tmp_path, text))


@pytest.mark.parametrize("compress, name", [(gzip.compress, "gzip"), (lzma.compress, "xz")])
@pytest.mark.parametrize("load", [load_cnf, load_wcnf, load_qcnf])
def test_a_compressed_file_is_named_as_such(tmp_path, compress, name, load):
    path = write(tmp_path, compress(b"p cnf 1 1\n1 0\n"), "f.cnf.gz")
    # load_qcnf keeps its own error (its first line is no comment, header or clause) with a note.
    with pytest.raises(QCNFException if load is load_qcnf else ValueError) as refused:
        load(path)
    said = str(refused.value) + " ".join(getattr(refused.value, "__notes__", []))
    assert f"the file is {name}-compressed: decompress it first" in said


@pytest.mark.parametrize("load", [
    lambda path: Glucose41().load_cnf(path),
    lambda path: Cadical().load_cnf(path, True),
    lambda path: solverbinder.load_cnf(path, Glucose41()),
    lambda path: Cadical().load_wcnf(path),
    lambda path: solverbinder.load_wcnf(path, Cadical()),
], ids=["Glucose41.load_cnf", "Cadical.load_cnf", "load_cnf+solver", "Cadical.load_wcnf", "load_wcnf+solver"])
def test_solvers_refuse_literals_past_their_range(tmp_path, load):
    path = write(tmp_path, "p cnf 3000000000 2\n1 2 0\n-1 3000000000 0\n")
    if "wcnf" in repr(load.__code__.co_names):
        path = write(tmp_path, "p wcnf 3000000000 2 9\n9 1 2 0\n9 -1 3000000000 0\n")
    solver_name = "Glucose41" if "Glucose41" in load.__code__.co_names else "Cadical"
    with pytest.raises(ValueError) as refused:
        load(path)
    assert str(refused.value) == (f"{path}, line 3: literal 3000000000 is outside the range of {solver_name} "
                                  "(|literal| <= 2147483647)")



# A big literal in a soft clause is refused as one in a hard clause is: a solver gets the soft
# clauses later (relaxed), so nothing reaches it; the first such literal of the file is named.
SOFT_PAST_THE_RANGE = [
    ("p wcnf 3000000000 2 9\n9 1 2 0\n5 3000000000 0\n", 3, "3000000000"),
    ("h 1 2 0\n5 1 -3000000000 0\n", 2, "-3000000000"),
    ("p wcnf 3000000001 3 9\n9 1 2 0\n5 -3000000000 0\n9 3000000001 0\n", 3, "-3000000000"),
    ("p wcnf 3000000001 3 9\n9 1 2 0\n9 3000000001 0\n5 -3000000000 0\n", 3, "3000000001"),
]


@pytest.mark.parametrize("make, load", [
    (Cadical, lambda solver, path: solver.load_wcnf(path)),
    (Glucose41, lambda solver, path: solver.load_wcnf(path, True)),
    (Cadical, lambda solver, path: solverbinder.load_wcnf(path, solver)),
    (Glucose41, lambda solver, path: load_wcnf(path, solver)),
], ids=["Cadical.load_wcnf", "Glucose41.load_wcnf", "binder load_wcnf+solver", "load_wcnf+solver"])
@pytest.mark.parametrize("text, line, literal", SOFT_PAST_THE_RANGE, ids=range(len(SOFT_PAST_THE_RANGE)))
def test_solvers_refuse_soft_literals_past_their_range(tmp_path, make, load, text, line, literal):
    path = write(tmp_path, text)
    solver = make()
    with pytest.raises(ValueError) as refused:
        load(solver, path)
    assert str(refused.value) == (f"{path}, line {line}: literal {literal} is outside the range of "
                                  f"{make.__name__} (|literal| <= 2147483647)")
    solver.add_clauses([[-1], [-2]])
    assert solver.solve() is True  # the hard clause [1, 2] never reached it
    assert any(abs(lit) >= BIG for _, c in load_wcnf(path).soft_clauses for lit in c)  # read alone, it stays


class Literal(int):
    pass


# Clauses put into each kind of list directly, or edited there, name variables past max_var():
# the problem line declares the largest, so the file reads back as the same formula.
APPENDED = [
    (CNF, lambda f: f.clauses.append([-2, -1]), 2),
    (CNF, lambda f: f.clauses[0].append(-9), 9),
    (CNF, lambda f: f.clauses.append([2**20 + 3, -1]), 2**20 + 3),
    (CNF, lambda f: f.clauses.append([-(2**64 + 5), 3000000000]), 2**64 + 5),
    (CNF, lambda f: f.clauses.append([Literal(12), 3]), 12),
    (CNF, lambda f: f.clauses.append((4, -6)), 6),
    (CNF, lambda f: (f.set_minimum_vars(30), f.clauses.append([5])), 30),
    (WCNF, lambda f: f.hard_clauses.append([-7, 2]), 7),
    (WCNF, lambda f: f.soft_clauses.append((5, [3, -(2**40)])), 2**40),
    (WCNF, lambda f: f.soft_clauses[0][1].append(11), 11),
    (WCNF, lambda f: f.hard_clauses[0].extend([2**70, -(2**70 + 1)]), 2**70 + 1),
    (QCNF, lambda f: f.clauses.append([-4, 1]), 4),
    (QCNF, lambda f: f.quants.append(("a", [8])), 8),
]


def started(kind):
    formula = kind()
    formula.add_clause([1])
    if kind is WCNF:
        formula.add_clause([-1], 2)
    return formula


def parts(formula):
    lists = lambda clauses: [list(c) for c in clauses]
    if isinstance(formula, WCNF):
        return lists(formula.hard_clauses), [(w, list(c)) for w, c in formula.soft_clauses]
    if isinstance(formula, QCNF):
        return [(q, list(vs)) for q, vs in formula.quants], lists(formula.clauses)
    return lists(formula.clauses)


@pytest.mark.parametrize("kind, change, count", APPENDED, ids=range(len(APPENDED)))
def test_clauses_put_into_the_lists_are_declared_and_read_back(tmp_path, kind, change, count):
    formula = started(kind)
    change(formula)
    load = {CNF: load_cnf, WCNF: load_wcnf, QCNF: load_qcnf}[kind]
    stream = io.StringIO()
    formula.write_dimacs(stream)
    path = tmp_path / "f"
    formula.write_dimacs_file(path)
    text = path.read_text()
    assert text == stream.getvalue() == str(formula) + "\n"
    assert [p.name for p in tmp_path.iterdir()] == ["f"]  # the text written again left nothing beside it
    problem = [line for line in text.split("\n") if line.startswith("p ")]
    assert problem[0].split()[2] == str(count)
    back = load(path)
    assert parts(back) == parts(formula) and back.max_var() == count
    if kind is WCNF:
        formula.write_dimacs_file(path, "simplified")
        back = load(path)
        assert parts(back) == parts(formula) and back.max_var() == count


def test_str_counts_the_variables_that_it_shows():
    cnf = started(CNF)
    cnf.clauses.append([numpy.int64(-5), 2])  # the writers refuse it; str() shows it as it is
    cnf.clauses.append([True])
    assert str(cnf) == "p cnf 5 3\n1 0\n-5 2 0\n1 0"
    cnf.clauses.append([2.5, "x"])  # no variable
    assert str(cnf).split("\n")[0] == "p cnf 5 4"

def test_qcnf_free_variables_grow_with_the_clauses_not_the_largest_variable(tmp_path):
    qcnf = QCNF()
    qcnf.add_clause([2147483647])
    assert len(qcnf.free_vars) == 2147483647 and 2147483647 in qcnf.free_vars and 0 not in qcnf.free_vars
    qcnf.append_quant_set("e", [5, 2147483647])
    assert len(qcnf.free_vars) == 2147483645 and 5 not in qcnf.free_vars and 4 in qcnf.free_vars
    assert not qcnf.is_fully_quantified()
    twin = qcnf.copy()
    assert twin.free_vars == qcnf.free_vars and twin.free_vars is not qcnf.free_vars
    twin.free_vars.discard(4)
    assert 4 in qcnf.free_vars
    assert pickle.loads(pickle.dumps(qcnf)).free_vars == qcnf.free_vars
    twin.free_vars.clear()
    assert twin.is_fully_quantified() and len(qcnf.free_vars) == 2147483645
    path = write(tmp_path, "p cnf 2147483647 1\n1 -2147483647 0\n")
    loaded = load_qcnf(path)
    assert loaded.max_var() == 2147483647 and len(loaded.free_vars) == 2147483647


def test_qcnf_free_variables_behave_as_a_set():
    qcnf = QCNF()
    qcnf.add_clause([1, -6])
    qcnf.append_quant_set("a", [3])
    free = qcnf.free_vars
    assert free == {1, 2, 4, 5, 6} and {1, 2, 4, 5, 6} == free and free != {1, 2} and {2, 4} <= free
    assert list(free) == [1, 2, 4, 5, 6] and set(free) == {1, 2, 4, 5, 6} and repr(free) == "{1, 2, 4, 5, 6}"
    assert 2.0 in free and "x" not in free and None not in free
    assert free - {1, 2} == {4, 5, 6} and free | {9} == {1, 2, 4, 5, 6, 9}
    free.update([9, 8], range(20, 23))
    free.remove(1)
    free.add(3)
    assert sorted(free) == [2, 3, 4, 5, 6, 8, 9, 20, 21, 22]
    deep = copy.deepcopy(free)
    deep.clear()
    assert not deep and len(free) == 10 and repr(deep) == "set()"
    with pytest.raises(KeyError):
        deep.remove(1)
    with pytest.raises(TypeError):
        hash(free)


# An empty soft clause is unsatisfied by every assignment, also the empty one.
@pytest.mark.parametrize("assignment, cost, inverse", [([], 9, 0), (None, 9, 0), ([1], 8, 1), ([-1], 9, 0)])
def test_cost_counts_an_empty_soft_clause(assignment, cost, inverse):
    formula = wcnf_of([], [(1, [1])])
    formula.soft_clauses.append((8, []))
    assert formula.cost(assignment) == cost
    formula._sum_soft_weights = 9  # the inverse subtracts from the running sum
    assert formula.cost(assignment, inverse=True) == inverse


def test_the_search_reports_the_weight_of_an_empty_soft_clause(capsys):
    from kelvane.applications.linear import LinearMaxSat

    formula = WCNF()
    formula.soft_clauses.append((8, []))
    assert LinearMaxSat(formula).solve() == 8
    assert "o 8" in capsys.readouterr().out


# Clauses take bools as the solvers do: not at all.
@pytest.mark.parametrize("make", [CNF, WCNF, QCNF, lambda: CNF(var_manager=type("Own", (VarManager,), {})())])
@pytest.mark.parametrize("clause, shown", [([1, True], "True"), ([False, 2], "False")])
def test_bool_literals_are_refused(make, clause, shown):
    formula = make()
    with pytest.raises(ValueError, match=rf"^Unexpected literal {shown} \(bool\)$"):
        formula.add_clause(clause)
    assert formula.max_var() == 0
    with pytest.raises(TypeError, match="bool"):
        Glucose41().add_clause(clause)


@pytest.mark.parametrize("make", [WCNF, lambda: WCNF(var_manager=type("Own", (VarManager,), {})())])
@pytest.mark.parametrize("first, second", [(0.5, 2**1100), (2**1100, 0.5)])
def test_a_weight_sum_that_fails_changes_nothing(make, first, second):
    formula = make()
    formula.add_clause([1], first)
    with pytest.raises(OverflowError):
        formula.add_clause([5], second)
    assert (formula.max_var(), formula.soft_clauses, formula.sum_soft_weights()) == (1, [(first, [1])], first)


@pytest.mark.parametrize("weight", [float("nan"), -float("nan")])
def test_nan_weight_is_refused_as_nan(weight):
    with pytest.raises(WCNFException, match="^Unexpected NaN weight while adding clauses$"):
        WCNF().add_clause([1], weight)


def test_qcnf_free_variables_unpickle_in_a_new_interpreter(tmp_path):
    import subprocess
    import sys

    qcnf = QCNF()
    qcnf.add_clause([1, -(2**40)])
    qcnf.append_quant_set("e", [7])
    path = tmp_path / "q.pickle"
    path.write_bytes(pickle.dumps(qcnf))
    code = ("import pickle, sys; q = pickle.load(open(sys.argv[1], 'rb')); "
            "print(len(q.free_vars), 7 in q.free_vars, 8 in q.free_vars, type(q.free_vars).__qualname__)")
    out = subprocess.run([sys.executable, "-c", code, str(path)], capture_output=True, text=True, check=True).stdout
    assert out.split() == [str(2**40 - 1), "False", "True", "_FreeVariables"]
