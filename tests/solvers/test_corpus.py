"""The readers on a corpus of public CNF, WCNF and QDIMACS files (MANIFEST.tsv beside them):
every file under 1 MB is read, its clause count checked against a plain reference count,
and the small ones are solved by both solvers against the documented answers (WCNF: whether
the hard clauses are feasible)."""
import csv
import lzma
import os
import pathlib

import pytest

from kelvane.formulas.loaders import load_cnf, load_qcnf, load_wcnf
from kelvane.solvers.sat import Cadical, Glucose41


def corpus_root():
    here = pathlib.Path(__file__).resolve()
    candidates = [os.environ.get("KELVANE_CORPUS")] + [str(p / "shared" / "corpus") for p in here.parents]
    for candidate in candidates:
        if candidate and (pathlib.Path(candidate) / "MANIFEST.tsv").is_file():
            return pathlib.Path(candidate)
    return None


ROOT = corpus_root()
pytestmark = pytest.mark.skipif(ROOT is None, reason="the shared corpus is not here")
MANIFEST = list(csv.DictReader(open(ROOT / "MANIFEST.tsv", newline=""), delimiter="\t")) if ROOT else []
SMALL = [row for row in MANIFEST if int(row["bytes"]) < 1 << 20]
SOLVE_BELOW = 200_000  # bytes: solved by both solvers, each within a conflict budget
BUDGET = 3000

# Files that the readers refuse, on purpose: the formula model holds no empty clause.
REFUSED = {
    "satbench-misc/unsat2.cnf": (ValueError, "line 36: empty clause"),
    "pumpkin-cnf/trivially_false.cnf": (ValueError, "line 2: empty clause"),
    "wcnf-edge/emptyClause.wcnf": (ValueError, "line 1: empty clause"),
    "wcnf-edge/emptySoftClause.wcnf": (ValueError, "line 1: empty clause"),
    "wcnf-edge/emptySoftClauseWithNormalSoftClauseWithHardClauses.wcnf": (ValueError, "line 1: empty clause"),
    "wcnf-edge/emptySoftClauseWithUnsatHardClauses.wcnf": (ValueError, "line 1: empty clause"),
    "wcnf-edge/emptySoftClauses.wcnf": (ValueError, "line 1: empty clause"),
    "wcnf-edge/emptySoftClausesWithHardClauses.wcnf": (ValueError, "line 1: empty clause"),
}


def reference_count(data, form):
    """Clauses counted the plain way: one per closing 0 (CNF, WCNF) or per clause line (QDIMACS)."""
    count = 0
    for line in data.splitlines():
        tokens = line.split()
        if not tokens or tokens[0].startswith((b"c", b"p")):
            continue
        if tokens[0].startswith(b"%"):
            break
        if form == "qdimacs":
            count += tokens[0] not in (b"e", b"a")
        else:
            count += tokens.count(b"0")
    return count


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """Each small file's path (decompressed when stored as .xz) and bytes."""
    scratch = tmp_path_factory.mktemp("corpus")
    out = {}
    for row in SMALL:
        path = ROOT / row["file"]
        if path.suffix == ".xz":
            data = lzma.decompress(path.read_bytes())
            path = scratch / path.stem
            path.write_bytes(data)
        else:
            data = path.read_bytes()
        out[row["file"]] = (path, data)
    return out


READERS = {"cnf": load_cnf, "wcnf": load_wcnf, "qdimacs": load_qcnf}


def count_of(formula, form):
    if form == "cnf":
        return len(formula.clauses)
    if form == "wcnf":
        return len(formula.hard_clauses) + len(formula.soft_clauses)
    return formula.num_clauses()


def test_every_small_file_reads_with_its_clause_count(files):
    assert len(SMALL) > 600
    refused = set()
    for row in SMALL:
        name, form = row["file"], row["format"]
        path, data = files[name]
        if name in REFUSED:
            error, text = REFUSED[name]
            with pytest.raises(error) as caught:
                READERS[form](path)
            assert text in str(caught.value), name
            refused.add(name)
            continue
        formula = READERS[form](path)
        assert count_of(formula, form) == reference_count(data, form), name
        if form != "qdimacs":
            # The solvers' own readers take the same file.
            solver = Glucose41()
            (solver.load_cnf if form == "cnf" else solver.load_wcnf)(str(path))
    assert refused == set(REFUSED)


def answers():
    for row in SMALL:
        if row["file"] in REFUSED or int(row["bytes"]) >= SOLVE_BELOW:
            continue
        if row["format"] == "cnf" and row["answer_pysat"] in ("SAT", "UNSAT"):
            yield row["file"], row["answer_pysat"] == "SAT"
        elif row["format"] == "wcnf" and row["optimum_cost"]:
            yield row["file"], row["optimum_cost"] != "INFEASIBLE"


@pytest.mark.parametrize("solver_class", [Glucose41, Cadical])
def test_answers_of_small_files(files, solver_class):
    checked = 0
    for name, satisfiable in answers():
        path, _ = files[name]
        solver = solver_class()
        if name.endswith(".wcnf"):
            formula = solver.load_wcnf(str(path), return_complete=True)
            clauses = formula.hard_clauses
        else:
            formula = solver.load_cnf(str(path), return_complete=True)
            clauses = formula.clauses
        solver.set_conf_budget(BUDGET)
        answer = solver.solve_limited()
        if answer is None:
            continue  # too hard for the budget
        assert answer is satisfiable, name
        if answer:
            model = set(solver.model())
            assert all(any(lit in model for lit in clause) for clause in clauses), name
        checked += 1
    assert checked > 450


def sample(form, count=8):
    rows = [row for row in SMALL if row["format"] == form and row["file"] not in REFUSED]
    return rows[:: max(1, len(rows) // count)][:count]


def last_clause_line(lines):
    number = None
    for i, line in enumerate(lines):
        tokens = line.split()
        if tokens and tokens[0].startswith(b"%"):
            break
        if tokens and not tokens[0].startswith((b"c", b"p", b"e", b"a")):
            number = i
    return number


@pytest.mark.parametrize("form", ["cnf", "wcnf", "qdimacs"])
def test_corpus_files_with_other_line_ends_and_bad_bytes(files, tmp_path, form):
    reader = READERS[form]
    for row in sample(form):
        path, data = files[row["file"]]
        expected = reader(path)
        clauses = expected.hard_clauses + expected.soft_clauses if form == "wcnf" else expected.clauses
        lines = data.replace(b"\r\n", b"\n").split(b"\n")
        for ending in (b"\r", b"\r\n"):
            variant = tmp_path / "variant"
            variant.write_bytes(ending.join(lines))
            got = reader(variant)
            assert (got.hard_clauses + got.soft_clauses if form == "wcnf" else got.clauses) == clauses, row["file"]
        # A byte that is not UTF-8, or a NUL, inside the last token of a clause line.
        number = last_clause_line(lines)
        for bad in (b"\xff", b"\x00", b"\x89PNG\x1a"):
            broken = list(lines)
            broken[number] = broken[number].rstrip() + bad + b" 0"
            variant = tmp_path / "broken"
            variant.write_bytes(b"\n".join(broken))
            with pytest.raises(ValueError) as caught:
                reader(variant)
            text = str(caught.value) + "".join(getattr(caught.value, "__notes__", []))
            assert f"{variant}, line {number + 1}" in text, row["file"]
            assert ("\\x" in text or "\\udc" in text) and "\x00" not in text, row["file"]
