"""`python -m kelvane.applications.linear` on the public corpus: every WCNF file under 1 MB
with a known optimum, its last "o" line, status line and model checked against MANIFEST.tsv."""
import ast
import csv
import lzma
import pathlib
import subprocess
import sys

import pytest

from kelvane.formulas.loaders import load_wcnf

from .conftest import feasible

ROOT = pathlib.Path(__file__).resolve().parents[2].parent / "shared" / "corpus"
MANIFEST = ROOT / "MANIFEST.tsv"
pytestmark = pytest.mark.skipif(not MANIFEST.is_file(), reason="no corpus at ../shared/corpus beside the repository")

ROWS = [row for row in csv.DictReader(open(MANIFEST, newline=""), delimiter="\t")
        if row["format"] == "wcnf" and row["optimum_cost"] and int(row["bytes"]) < 1 << 20] if MANIFEST.is_file() else []

# Beyond the search in any reasonable time: run under --timeout, the answer must stay sound.
HARD = {"wcnf-classic/brock200_4.clq.wcnf", "wcnf-mse/414.wcsp.dir.wcnf", "wcnf-mse/archlinux.dimacs.wcnf",
        "wcnf-mse/f49-DC_TotalLoss.seq-A-2-2-EDCBAir.wcnf.xz"}
HARD_SECONDS = 3
# The formula model holds no empty clause, so the reader refuses these files (one line on stderr).
EMPTY_CLAUSE = {"wcnf-edge/emptyClause.wcnf", "wcnf-edge/emptySoftClause.wcnf",
                "wcnf-edge/emptySoftClauseWithNormalSoftClauseWithHardClauses.wcnf",
                "wcnf-edge/emptySoftClauseWithUnsatHardClauses.wcnf", "wcnf-edge/emptySoftClauses.wcnf",
                "wcnf-edge/emptySoftClausesWithHardClauses.wcnf"}


def plain_file(row, scratch):
    path = ROOT / row["file"]
    if path.suffix != ".xz":
        return path
    plain = scratch / path.stem
    plain.write_bytes(lzma.decompress(path.read_bytes()))
    return plain


@pytest.mark.parametrize("row", ROWS, ids=[row["file"] for row in ROWS])
def test_command_line_on_corpus_file(tmp_path, row):
    name, optimum = row["file"], row["optimum_cost"]
    path = plain_file(row, tmp_path)
    options = ["--timeout", str(HARD_SECONDS)] if name in HARD else []
    run = subprocess.run([sys.executable, "-m", "kelvane.applications.linear", str(path), *options],
                         capture_output=True, text=True, timeout=600)
    if name in EMPTY_CLAUSE:
        # Refused on one line, before the search prints anything.
        assert (run.returncode, run.stdout) == (1, "")
        last = run.stderr.splitlines()[-1]
        assert run.stderr == last + "\n" and last.startswith("linear.py: error: ")
        assert last.endswith(", line 1: empty clause")
        return
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    costs = [int(line[2:]) for line in lines if line.startswith("o ")]
    status, model = lines[-2], ast.literal_eval(lines[-1])
    assert costs == sorted(costs, reverse=True) and len(set(costs)) == len(costs)
    if optimum == "INFEASIBLE":
        assert (status, costs, model) == ("s UNSATISFIABLE", [], [])
        return
    if name in HARD and status == "s UNKNOWN":
        assert not costs or costs[-1] >= int(optimum)
    else:
        assert status == "s OPTIMUM FOUND" and costs[-1] == int(optimum)
    if costs:
        formula = load_wcnf(str(path))
        assert len(model) == formula.max_var() and feasible(formula, model)
        assert formula.cost(model) == costs[-1]
