"""The binder's DIMACS readers: module functions and the solvers' own load methods."""
import errno
import os
import pathlib
import random

import pytest

from kelvane.formulas import CNF, WCNF
from kelvane.formulas.loaders import load_wcnf as loaders_load_wcnf
from kelvane.solvers.sat import Cadical, Glucose41
from kelvane.solvers.sat.solverbinder import load_cnf, load_wcnf

CNF_TEXT = "c first\nc\np cnf 6 3\n1 -2 0\n2 3\n -4 0 5 0\n"

# classic and simplified forms of the same formula; the writer of the formula model makes both
CLASSIC = "c w\np wcnf 4 5 7\n7 1 2 0\n7 -3 0\n3 -1 0\n2 -2 4 0\n1 3 0\n"
SIMPLIFIED = "c w\nh 1 2 0\nh -3 0\n3 -1 0\n2 -2 4 0\n1 3 0\n"
HARD = [[1, 2], [-3]]
SOFT = [(3, [-1]), (2, [-2, 4]), (1, [3])]

BAD_CNF = [
    ("p cnf 3\n1 0\n", 1, "bad problem line"),
    ("p cnf x 2\n1 0\n", 1, "bad problem line"),
    ("p dnf 3 2\n1 0\n", 1, "bad problem line"),
    ("1 2 0\np cnf 2 1\n", 1, "clause before the problem line"),
    ("c c\n\n1 2 0\n", 3, "clause before the problem line"),
    ("p cnf 3 1\np cnf 3 1\n", 2, "second problem line"),
    ("p cnf 3 2\n1 2 0\n-4 1 0\n", 3, "beyond the declared 3 variables"),
    ("p cnf 3 2\n1 2 0\n1 x 0\n", 3, "'x' is not an integer"),
    ("p cnf 3 2\n1 2 0\n1 2a 0\n", 3, "'2a' is not an integer"),
    ("p cnf 3 2\n1 2 0\n1 -\n", 3, "'-' is not an integer"),
    ("p cnf 3 2\n1 2 0\n\n1 3\n", 4, "without its final 0"),
    ("p cnf 3 2\n1 2 0\n0\n", 3, "empty clause"),
    ("p cnf 3 2\n1 99999999999 0\n", 2, "literal 99999999999 is beyond the declared 3 variables"),
    ("p cnf 3 3\n1 2 0 c 3 0\n-1 0\n3 0\n", 2, "'c' is not an integer"),
]

BAD_WCNF = [
    ("p wcnf 3 2 10\n-1 1 0\n", 2, "negative weight -1"),
    ("h 1 0\n-5 2 0\n", 2, "negative weight -5"),
    ("p wcnf 3 2 10\nx 1 0\n", 2, "weight 'x' is not a number"),
    ("3 1 0\nnan 2 0\n", 2, "weight 'nan' is not a number"),
    ("p wcnf 3 2 10\n0 1 0\n", 2, "weight 0 is not positive"),
    ("p wcnf 3 2 10\n10 1 0\nh 2 0\n", 3, "hard clause marked 'h'"),
    ("h 1 0\np wcnf 3 2 10\n", 2, "problem line after the first clause"),
    ("p wcnf 3 2 10\n10 1 4 0\n", 2, "beyond the declared 3 variables"),
    ("p wcnf 3 2 10\n10 1 0\n2 1 2\n", 3, "without its final 0"),
    ("p wcnf 3 2 10\n10 1 y 0\n", 2, "'y' is not an integer"),
    ("p wcnf 3 2 -10\n", 1, "negative weight -10"),
    ("p cnf 3 2\n1 0\n", 1, "bad problem line"),
    ("h 0\n", 1, "empty clause"),
]


@pytest.fixture
def write(tmp_path):
    def write(text, name="f"):
        path = tmp_path / name
        path.write_text(text)
        return path
    return write


def test_load_cnf(write):
    cnf = load_cnf(write(CNF_TEXT))
    assert type(cnf) is CNF
    assert cnf.clauses == [[1, -2], [2, 3, -4], [5]]
    assert cnf.max_var() == 6  # the declared count
    assert cnf.header() == ["first", ""]
    cnf.add_clause([-6, 7])
    assert cnf.max_var() == 7


def test_load_cnf_shares_one_int_per_literal(write):
    cnf = load_cnf(write("p cnf 1000 2\n1000 -999 0\n-999 1000 0\n"))
    first, second = cnf.clauses
    assert first[0] is second[1] and first[1] is second[0]


def test_load_cnf_takes_str_path_and_bytes(write):
    path = write("p cnf 2 1\n1 2 0\n")
    for form in (path, str(path), str(path).encode()):
        assert load_cnf(form).clauses == [[1, 2]]


@pytest.mark.parametrize("text", ["", "c only\n\n", "p cnf 0 0\n", "p cnf 2 1\r\n1\t-2  0\r\n%\n0\n"])
def test_load_cnf_small_forms(write, text):
    cnf = load_cnf(write(text))
    assert cnf.clauses == ([[1, -2]] if "1\t" in text else [])


@pytest.mark.parametrize("text", [CLASSIC, SIMPLIFIED], ids=["classic", "simplified"])
def test_load_wcnf_both_forms(write, text):
    wcnf = load_wcnf(write(text))
    assert type(wcnf) is WCNF
    assert wcnf.hard_clauses == HARD and wcnf.soft_clauses == SOFT
    assert wcnf.sum_soft_weights() == 6 and wcnf.max_var() == 4
    assert wcnf.header() == ["w"]


def test_load_wcnf_reads_what_the_writer_writes(tmp_path):
    wcnf = WCNF()
    for clause in HARD:
        wcnf.add_clause(clause)
    for weight, clause in SOFT + [(2.5, [1, -4])]:
        wcnf.add_clause(clause, weight)
    for form in ("classic", "simplified"):
        path = tmp_path / form
        wcnf.write_dimacs_file(str(path), form)
        back = load_wcnf(path)
        assert back.hard_clauses == wcnf.hard_clauses and back.soft_clauses == wcnf.soft_clauses
        assert back.sum_soft_weights() == wcnf.sum_soft_weights() and back.top_weight() == wcnf.top_weight()


def test_load_wcnf_weights(write):
    wcnf = load_wcnf(write("h 1 0\n2.5 -1 0\n18446744073709551617 2 0\n4 -2 0\n"))
    assert wcnf.soft_clauses == [(2.5, [-1]), (18446744073709551617, [2]), (4, [-2])]
    assert wcnf.sum_soft_weights() == 2.5 + 18446744073709551617 + 4


def test_classic_without_top_weight_is_all_soft(write):
    wcnf = load_wcnf(write("p wcnf 2 2\n5 1 0\n9 2 0\n"))
    assert wcnf.hard_clauses == [] and wcnf.soft_clauses == [(5, [1]), (9, [2])]


@pytest.mark.parametrize("text,line,problem", BAD_CNF)
def test_malformed_cnf(write, text, line, problem):
    path = write(text)
    with pytest.raises(ValueError, match=f"line {line}: .*{problem}"):
        load_cnf(path)
    solver = Glucose41()
    with pytest.raises(ValueError, match=f"line {line}: "):
        solver.load_cnf(path)
    assert solver.max_var() == 0 and solver.num_clauses() == 0


@pytest.mark.parametrize("text,line,problem", BAD_WCNF)
def test_malformed_wcnf(write, text, line, problem, solver_class):
    path = write(text)
    with pytest.raises(ValueError, match=f"line {line}: .*{problem}"):
        load_wcnf(path)
    solver = solver_class()
    with pytest.raises(ValueError, match=f"line {line}: "):
        load_wcnf(path, solver)
    with pytest.raises(ValueError, match=f"line {line}: "):
        solver.load_wcnf(path)
    assert solver.max_var() == 0 and solver.num_clauses() == 0
    assert str(path) in str(pytest.raises(ValueError, load_wcnf, path).value)


def test_declared_variables_reach_the_formula_only(write, solver_class):
    path = write("p cnf 2000000000 1\n1 -2 0\n")
    solver = solver_class()
    assert solver.load_cnf(path, return_complete=True).max_var() == 2000000000
    assert solver.max_var() == 2 and solver.solve() is True and len(solver.model()) == 2


def test_missing_file(tmp_path, solver_class):
    with pytest.raises(FileNotFoundError):
        load_cnf(tmp_path / "nope.cnf")
    with pytest.raises(FileNotFoundError):
        solver_class().load_wcnf(str(tmp_path / "nope.wcnf"))


def test_solver_load_cnf(write, solver_class):
    path = write(CNF_TEXT)
    solver = solver_class()
    assert solver.load_cnf(path) is None
    # the solver holds the variables its clauses use (a header may declare 2e9 of them)
    assert solver.max_var() == 5 and solver.solve([2, -1]) is False
    cnf = solver_class().load_cnf(str(path), return_complete=True)
    assert cnf.clauses == [[1, -2], [2, 3, -4], [5]]


@pytest.mark.parametrize("text", [CLASSIC, SIMPLIFIED], ids=["classic", "simplified"])
def test_solver_load_wcnf_keeps_hard_clauses_in_the_solver(write, solver_class, text):
    path = write(text)
    solver = solver_class()
    wcnf = solver.load_wcnf(path)
    assert wcnf.hard_clauses == [] and wcnf.soft_clauses == SOFT
    assert wcnf.max_var() == 4 and wcnf.new_var() == 5  # new variables never collide with the hard ones
    assert solver.solve([-1, -2]) is False and solver.solve([3]) is False and solver.solve() is True
    complete = solver_class().load_wcnf(path, return_complete=True)
    assert complete.hard_clauses == HARD and complete.soft_clauses == SOFT


def test_module_load_wcnf_with_a_solver(write, solver_class):
    path = write(SIMPLIFIED)
    solver = solver_class()
    wcnf = load_wcnf(path, solver)
    assert wcnf.hard_clauses == [] and wcnf.soft_clauses == SOFT and wcnf.max_var() == 4
    assert solver.max_var() == 3 and solver.solve([3]) is False
    assert load_wcnf(path, solver_class(), return_complete=True).hard_clauses == HARD


def test_module_load_wcnf_with_any_solver_object(write):
    class Recorder:
        def __init__(self):
            self.clauses = []

        def add_clauses(self, clauses):
            self.clauses.extend(clauses)

    recorder = Recorder()
    wcnf = load_wcnf(write(CLASSIC), recorder)
    assert recorder.clauses == HARD and wcnf.hard_clauses == [] and wcnf.max_var() == 4


def test_load_cnf_with_a_solver(write, solver_class):
    solver = solver_class()
    cnf = load_cnf(write(CNF_TEXT), solver)
    assert cnf.clauses == [[1, -2], [2, 3, -4], [5]] and cnf.max_var() == 6 and solver.max_var() == 5
    assert solver.solve([-5]) is False


def test_wcnf_weight_sum_never_wraps(write, solver_class):
    # Two weights of 5 * 10**18 overflow a 64-bit sum: the formula model's sum stays exact.
    path = write("p wcnf 2 3 20000000000000000000\n5000000000000000000 1 0\n5000000000000000000 2 0\n"
                 "20000000000000000000 1 2 0\n")
    for wcnf in (load_wcnf(path), load_wcnf(path, solver_class()), solver_class().load_wcnf(path)):
        assert wcnf.sum_soft_weights() == 10**19
        assert wcnf.top_weight() == 10**19 + 1
        assert wcnf.cost([-1, -2]) == 10**19
    mixed = load_wcnf(write("h 1 0\n9223372036854775807 1 0\n1 2 0\n0.5 -2 0\n"))
    assert mixed.sum_soft_weights() == 9223372036854775807 + 1 + 0.5


def big_weight_formula(seed):
    """Hard clauses over 1..6 and soft units, one weight past 2**64 close to the top weight
    (which a comparison in floating point takes for the top), the others from 1 to 2**70."""
    rng = random.Random(seed)
    formula = WCNF()
    for _ in range(rng.randint(0, 4)):
        formula.add_clause(rng.sample([1, 2, 3, 4, 5, 6, -1, -2, -3, -4, -5, -6], 3))
    weights = [rng.choice([1, 7, 2 ** 63 - 1, 2 ** 63, 2 ** 64 - 1, 2 ** 64 + 1, rng.randrange(1, 2 ** 70)])
               for _ in range(rng.randint(0, 3))]
    weights.insert(rng.randint(0, len(weights)), rng.randrange(2 ** 64, 2 ** 100))
    for weight in weights:
        formula.add_clause([rng.choice([1, -1]) * rng.randint(1, 6)], weight)
    return formula


@pytest.mark.parametrize("form", ["classic", "simplified"])
def test_weights_past_64_bits_read_back_through_every_route(tmp_path, solver_class, form):
    for seed in range(40):
        formula = big_weight_formula(seed)
        path = tmp_path / f"{seed}.wcnf"
        formula.write_dimacs_file(str(path), form)
        solver = solver_class()
        read = [loaders_load_wcnf(path), load_wcnf(path), load_wcnf(path, solver_class(), return_complete=True),
                solver_class().load_wcnf(path, return_complete=True)]
        for back in read + [load_wcnf(path, solver), solver_class().load_wcnf(path)]:
            assert back.soft_clauses == formula.soft_clauses, seed
            assert (back.sum_soft_weights(), back.top_weight()) == (formula.sum_soft_weights(), formula.top_weight())
        for back in read:
            assert back.hard_clauses == formula.hard_clauses, seed
        # The solver holds the hard clauses and no soft one.
        reference = solver_class()
        reference.add_clauses(formula.hard_clauses)
        for _, (lit,) in formula.soft_clauses:
            assert solver.solve([-lit]) == reference.solve([-lit]), seed


def odd_name(tmp_path, text, suffix=b".cnf"):
    name = os.fsencode(tmp_path) + b"/odd-\xff\xfe" + suffix
    with open(name, "wb") as f:
        f.write(text.encode() if isinstance(text, str) else text)
    return name


def test_paths_that_are_not_utf8(tmp_path, solver_class):
    name = odd_name(tmp_path, "p cnf 2 1\n1 2 0\n")
    weighted = odd_name(tmp_path, "h 1 2 0\n4 -1 0\n", b".wcnf")
    for form, wform in ((name, weighted), (os.fsdecode(name), os.fsdecode(weighted)),
                        (pathlib.Path(os.fsdecode(name)), pathlib.Path(os.fsdecode(weighted)))):
        assert load_cnf(form).clauses == [[1, 2]]
        assert load_wcnf(wform).hard_clauses == [[1, 2]]
        solver = solver_class()
        solver.load_cnf(form)
        assert solver.load_wcnf(wform).soft_clauses == [(4, [-1])]
        assert solver.max_var() == 2
    missing = os.fsencode(tmp_path) + b"/missing-\xff.cnf"
    for form in (missing, os.fsdecode(missing)):
        with pytest.raises(FileNotFoundError) as caught:
            load_cnf(form)
        assert caught.value.filename == form and caught.value.errno == errno.ENOENT
    bad = odd_name(tmp_path, "p cnf 2 1\n1 x 0\n")
    with pytest.raises(ValueError) as caught:
        load_cnf(bad)
    assert str(caught.value) == os.fsdecode(bad) + ", line 2: 'x' is not an integer"


# Files as found in public collections (see test_corpus.py for the collection itself).
REAL_WORLD = [
    # lines ended by a bare CR, with a comment first: the comment ends at its CR
    (load_cnf, b"c made on a Mac\rp cnf 3 2\r1 -2 0\r2 3 0\r", [[1, -2], [2, 3]], None),
    (load_wcnf, b"c w\rp wcnf 2 2 9\r9 1 0\r3 -2 0\r", [[1]], None),
    (load_cnf, b"c x\r\n\rp cnf 2 1\r\n1 2\r0\r", [[1, 2]], None),
    # bytes that are not UTF-8 in a token, binary garbage, NUL bytes: ValueError, escaped token
    (load_cnf, b"p cnf 3 1\n1 \xe92 0\n", None, "2: '\\xe92' is not an integer"),
    (load_cnf, b"c\np cnf 3 1\n1 2\x00 0\n", None, "3: '2\\x00' is not an integer"),
    (load_wcnf, b"p wcnf 2 1 5\n\x89PNG\x00\x1a\xff 1 0\n", None, "2: weight '\\x89PNG\\x00\\x1a\\xff' is not a number"),
    (load_wcnf, b"h 1 0\n3\x00 1 0\n", None, "2: weight '3\\x00' is not a number"),
    (load_wcnf, b"h 1 0\r\x00\x00\x00\r", None, "2: weight '\\x00\\x00\\x00' is not a number"),
    (load_cnf, b"p cnf \xff 1\n", None, "1: bad problem line 'p cnf \\xff 1', expected 'p cnf <variables> <clauses>'"),
    (load_cnf, b"p cnf 1 1\n" + b"\xff" * 5000 + b" 0\n", None, "2: '" + "\\xff" * 60 + "...' is not an integer"),
]


@pytest.mark.parametrize("reader,data,clauses,problem", REAL_WORLD)
def test_real_world_bytes(tmp_path, reader, data, clauses, problem):
    path = tmp_path / "f"
    path.write_bytes(data)
    if clauses is not None:
        formula = reader(path)
        assert (formula.clauses if reader is load_cnf else formula.hard_clauses) == clauses
        assert formula.header()
        return
    with pytest.raises(ValueError) as caught:
        reader(path)
    assert str(caught.value) == f"{path}, line {problem}"
