"""kelvane.solvers.sat.utils: SAT and MaxSAT solver logs into records, and their verification."""
import pickle
import subprocess
import sys

import pytest

from kelvane.formulas import CNF, WCNF
from kelvane.solvers.sat import utils
from kelvane.solvers.sat.utils import loaders
from kelvane.solvers.sat.utils.loaders import MaxSatSolverOutput, SatSolverOutput, _verify
from kelvane.solvers.sat.utils import load_maxsat_output, load_sat_output


def cnf(clauses):
    formula = CNF()
    formula.add_clauses(clauses)
    return formula


def wcnf(hard, soft):
    formula = WCNF()
    for clause in hard:
        formula.add_clause(clause)
    for weight, clause in soft:
        formula.add_clause(clause, weight)
    return formula


@pytest.fixture
def log(tmp_path):
    def log(text):
        path = tmp_path / "run.log"
        path.write_text(text)
        return str(path)
    return log


def test_package_exports():
    names = {k for k in vars(utils) if not k.startswith("__")} - {"loaders"}
    assert names == {"load_sat_output", "load_maxsat_output", "general_parser"}
    from kelvane.internalutils import general_parser
    assert utils.general_parser is general_parser


def test_records_are_named_tuples():
    record = SatSolverOutput([1, -2], "SATISFIABLE")
    assert record == ([1, -2], "SATISFIABLE") and record.model == [1, -2] and record.sat == "SATISFIABLE"
    model, sat = record
    assert MaxSatSolverOutput._fields == ("model", "sat", "cost")
    with pytest.raises(AttributeError):
        record.sat = "UNSATISFIABLE"
    with pytest.raises(TypeError):
        SatSolverOutput([1])
    assert pickle.loads(pickle.dumps(record)) == record
    assert SatSolverOutput.__module__ == "kelvane.solvers.sat.utils.loaders"
    assert SatSolverOutput.verify_on.__qualname__ == "SatSolverOutput.verify_on"


# log text, model format -> record
SAT_LOGS = [
    ("c hi\ns SATISFIABLE\nv 1 -2\nv 3 0\n", "standard", ([1, -2, 3], "SATISFIABLE")),
    ("s UNKNOWN\ns UNSATISFIABLE\n", "standard", (None, "UNSATISFIABLE")),
    ("c nothing\n", "standard", (None, None)),
    ("s SATISFIABLE\nv 101\n", "binary", ([1, -2, 3], "SATISFIABLE")),
    ("s SATISFIABLE\nv 1 -2 0\n", None, (None, "SATISFIABLE")),  # no model filter: no model
]


@pytest.mark.parametrize("text,model_format,expected", SAT_LOGS)
def test_load_sat_output(log, text, model_format, expected):
    record = load_sat_output(log(text), model_format)
    assert type(record) is SatSolverOutput and record == expected


def test_load_maxsat_output(log):
    path = log("o 9\ns SATISFIABLE\no 4\ns OPTIMUM FOUND\nv -1 2 0\n")
    assert load_maxsat_output(path, "standard") == ([-1, 2], "OPTIMUM", 4)
    assert load_maxsat_output(log("o 7\n"), "auto") == (None, None, 7)
    assert load_maxsat_output(log("o 7\nv 1\n"), None) == (None, None, 7)


def test_reader_failures(log, tmp_path):
    with pytest.raises(ValueError, match="^Unknown model_format weird$"):
        load_sat_output(str(tmp_path / "missing"), "weird")
    with pytest.raises(FileNotFoundError):
        load_maxsat_output(str(tmp_path / "missing"), "standard")


def test_verify_cnf():
    formula = cnf([[1, 2], [-2, 3]])
    assert _verify([1, -2, 3], formula) is True
    assert _verify([-1, -2, 3], formula) is False
    assert _verify([1], formula) is False  # [-2, 3] undecided
    assert _verify(None, formula) is True and _verify(None, formula, 3) is False
    with pytest.raises(AttributeError):
        _verify([1, -2, 3], formula, 0)


def test_verify_wcnf():
    formula = wcnf([[1, 2]], [(3, [-1]), (4, [2]), (5, [3])])
    assert _verify([1, -2, 3], formula, 7) is True
    assert _verify([1, -2], formula, 12) is True  # [3] undecided counts
    assert _verify([1, -2, 3], formula, 6) is False
    assert _verify([-1, -2, 3], formula, 4) is False  # hard clause falsified
    assert _verify([1, -2, 3], formula) is True
    with pytest.raises(ValueError, match="Unexpected variable 0"):
        _verify([1, 0], formula, 1)


def test_verify_on(log):
    formula = cnf([[1, 2], [-2, 3]])
    assert load_sat_output(log("s SATISFIABLE\nv 1 -2 3 0\n"), "standard").verify_on(formula) is True
    assert load_sat_output(log("s SATISFIABLE\nv -1 -2 3 0\n"), "standard").verify_on(formula) is False
    assert load_sat_output(log("s UNSATISFIABLE\n"), "standard").verify_on(formula) is True
    assert load_sat_output(log("c crashed\n"), "standard").verify_on(formula) is True
    weighted = wcnf([[1, 2]], [(3, [-1]), (4, [2])])
    assert load_maxsat_output(log("o 9\ns OPTIMUM FOUND\no 7\nv 1 -2\n"), "standard").verify_on(weighted) is True
    assert load_maxsat_output(log("o 3\ns OPTIMUM FOUND\nv 1 -2\n"), "standard").verify_on(weighted) is False
    assert load_maxsat_output(log("o 4\n"), "standard").verify_on(weighted) is False


@pytest.mark.parametrize("reader,text", [
    (load_sat_output, "s SATISFIABLE\n"),
    (load_maxsat_output, "s OPTIMUM FOUND\n"),
    (load_maxsat_output, "s SATISFIABLE\n"),
])
def test_a_claimed_solution_without_a_model_does_not_verify(log, reader, text):
    record = reader(log(text), "standard")
    assert record.model is None
    assert record.verify_on(cnf([[1]]) if reader is load_sat_output else wcnf([[1]], [(1, [2])])) is False


def test_parsing_info_is_taken_when_a_reader_runs():
    code = (
        "import sys\n"
        "import kelvane.solvers.sat.utils.loaders\n"
        "print('kelvane.running' in sys.modules, 'kelvane.solvers.sat' in sys.modules)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["False", "True"]


def test_readers_use_the_module_general_parser(log, monkeypatch):
    calls = []

    def fake(path, parsing_info):
        calls.append(path)
        return {"sat": "SATISFIABLE", "model": [1], "cost": 0}

    monkeypatch.setattr(loaders, "general_parser", fake)
    assert load_maxsat_output("somewhere", "standard") == ([1], "SATISFIABLE", 0)
    assert calls == ["somewhere"]
