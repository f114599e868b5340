"""kelvane.formulas.loaders: load_qcnf (our QDIMACS reader) and the binder-backed wrappers."""
import os
import pathlib
import subprocess
import sys

import pytest

from kelvane.formulas import CNF, CNFException, QCNF, QCNFException, WCNF
from kelvane.formulas.loaders import load_cnf, load_qcnf, load_wcnf
from kelvane.formulas.loaders import loaders as loaders_module


def write(tmp_path, text, name="f.qdimacs"):
    path = tmp_path / name
    path.write_bytes(text.encode() if isinstance(text, str) else text)
    return path


def levels(qcnf):
    return [(q, list(v)) for q, v in qcnf.quants]


# text -> (levels, clauses, max_var, free variables, comments)
GOOD = [
    ("", ([], [], 0, set(), [])),
    ("c one\n\nc two\n", ([], [], 0, set(), ["one", "two"])),
    ("p cnf 10 1\n1 -3 0\n", ([], [[1, -3]], 3, {1, 2, 3}, [])),
    ("  p \t cnf\t3  1 \n1 0\n", ([], [[1]], 1, {1}, [])),
    ("c hello\nchello\nc\ncnf 1 2 0\np cnf 2 1\n1 2 0\n", ([], [[1, 2]], 2, {1, 2}, ["hello", "ello", "", "f 1 2 0"])),
    ("p cnf 3 2\ne 1 2 0\na 3 0\n1 -3 0\n2 3 0\n", ([("e", [1, 2]), ("a", [3])], [[1, -3], [2, 3]], 3, set(), [])),
    ("p cnf 3 1\ne 1 1 0\n1 0\n", ([("e", [1, 1])], [[1]], 1, set(), [])),
    ("p cnf 5 1\na 2 0\n-5 1 0\n", ([("a", [2])], [[-5, 1]], 5, {1, 3, 4, 5}, [])),
    # CRLF, bare CR, tabs and trailing blanks read like plain line feeds.
    ("c x\r\np cnf 3 2\r\ne\t1 0 \r\n1  2 0\t\r\n-3 0\r\n", ([("e", [1])], [[1, 2], [-3]], 3, {2, 3}, ["x"])),
    ("c x\rp cnf 3 2\re 1 0\r1 2 0\r-3 0\r", ([("e", [1])], [[1, 2], [-3]], 3, {2, 3}, ["x"])),
    # The header's counts are neither compared with the content nor applied.
    ("p cnf 3 2\n1 0\n", ([], [[1]], 1, {1}, [])),
    ("p cnf 3 2\n", ([], [], 0, set(), [])),
    ("c only\np cnf 7 9\ne 1 0\n", ([("e", [1])], [], 1, set(), ["only"])),
    ("p cnf 0 0\n1 -2 0\n3 0\n", ([], [[1, -2], [3]], 3, {1, 2, 3}, [])),
    ("p cnf 2 1\n+1 -2 0", ([], [[1, -2]], 2, {1, 2}, [])),
    # Numbers of any size, as int() reads them, and a free range that is not stored one by one.
    ("p cnf 2 1\n1 3000000000 0\n", ([], [[1, 3000000000]], 3000000000, range(1, 3000000001), [])),
    ("p cnf 1 1\ne +0003000000000 0\n-3000000000 " + "0" * 2**20 + "7 0\n",
     ([("e", [3000000000])], [[-3000000000, 7]], 3000000000, range(1, 3000000000), [])),
]


@pytest.mark.parametrize("text,expected", GOOD)
def test_load_qcnf_reads(tmp_path, text, expected):
    qcnf = load_qcnf(write(tmp_path, text))
    assert type(qcnf) is QCNF
    want_levels, clauses, max_var, free, comments = expected
    assert levels(qcnf) == want_levels
    assert qcnf.clauses == clauses
    assert qcnf.max_var() == max_var
    # A range stands for its set, compared without building it.
    assert qcnf.free_vars == (type(qcnf.free_vars)(free) if isinstance(free, range) else free)
    assert qcnf._header == comments
    assert qcnf.num_clauses() == len(clauses)


L = "{path}, line {line}"


def int_error(text):
    try:
        int(text)
    except ValueError as error:
        return str(error)
    raise AssertionError(f"int() converts {text[:20]}...")


TOO_LONG = int_error("7" * 5000)
# text -> (exception type, message, line of the note)
BAD = [
    ("p cnf 1 1\np cnf 1 1\n1 0\n", QCNFException, "Found two headers in QCNF", 2),
    ("p cnf 2 1\n1 2 0\np cnf 2 1\n", QCNFException, "Found two headers in QCNF", 3),
    ("p cnf 3 2 0\n", QCNFException, "Invalid number of elements at line 1", 1),
    ("p cnf 3 2x\n", ValueError, "invalid literal for int() with base 10: '2x'", 1),
    ("p qcnf 3 2\n", QCNFException, "Clause found before preamble", 1),
    ("p cnf 3\n", QCNFException, "Clause found before preamble", 1),
    ("p cnf -3 2\n", QCNFException, "Clause found before preamble", 1),
    ("p cnf 1 1\np cnf 3\n", ValueError, "invalid literal for int() with base 10: 'p'", 2),
    ("e 1 0\n", QCNFException, "Clause found before preamble", 1),
    ("p cnf 2 2\n1 0\ne x 0\n", QCNFException, "Found quantifier after starting clauses", 3),
    ("p cnf 2 1\ne 0\n", QCNFException, "Empty clause or missing 0 at the end at line 2", 2),
    ("p cnf 2 1\ne\n", QCNFException, "Empty clause or missing 0 at the end at line 2", 2),
    ("p cnf 2 1\ne 1 2\n", QCNFException, "Expected 0 at the end of line 2", 2),
    ("p cnf 2 1\n0\n", QCNFException, "Empty clause or missing 0 at the end at line 2", 2),
    ("p cnf 5 1\n5\n", QCNFException, "Empty clause or missing 0 at the end at line 2", 2),
    ("p cnf 2 1\nc\n\n1 2\n", QCNFException, "Expected 0 at the end of line 4", 4),
    ("p cnf 2 1\n1 x 0\n", ValueError, "invalid literal for int() with base 10: 'x'", 2),
    ("p cnf 2 1\n1 0 2 0\n", CNFException, "Clause cannot contain variable 0.", 2),
    ("p cnf 2 2\ne 1 0\ne 2 0\n", QCNFException, "Found two succeeding levels with the same quantifier: e", 3),
    ("p cnf 2 2\ne 1 0\na 1 0\n", QCNFException, "Found variable 1 already quantified", 3),
    ("p cnf 2 2\na -1 0\n", QCNFException, "Expected positive positively quantified variables", 2),
    ("p cnf 2 2\nE 1 0\n", ValueError, "invalid literal for int() with base 10: 'E'", 2),
    ("p cnf 2 2\nex 1 0\n", ValueError, "invalid literal for int() with base 10: 'ex'", 2),
    ("p cnf 2 2\ne 3000000000 0\na 3000000000 0\n", QCNFException, "Found variable 3000000000 already quantified", 3),
    ("p cnf 2 2\ne -3000000000 0\n", QCNFException, "Expected positive positively quantified variables", 2),
    # "%" is a clause line like any other: no end marker in QDIMACS.
    ("p cnf 2 1\n1 2 0\n%\n0\n", ValueError, "invalid literal for int() with base 10: '%'", 3),
    ("p cnf 2 1\n1 2 0\n% 1 0\n", ValueError, "invalid literal for int() with base 10: '%'", 3),
    ("%\n0\n", QCNFException, "Clause found before preamble", 1),
    ("c x\n%\np cnf 1 1\n", QCNFException, "Clause found before preamble", 2),
    # Bytes that are not UTF-8 read as surrogate escapes, as with open(..., errors="surrogateescape").
    (b"p cnf 2 1\n1 \xff2 0\n", ValueError, "invalid literal for int() with base 10: '\\udcff2'", 2),
    (b"p cnf 2 1\nc \xe9\n\xe9 1 0\n", ValueError, "invalid literal for int() with base 10: '\\udce9'", 3),
    # Integers past int()'s digit limit: its own message.
    ("p cnf 1 1\n-" + "7" * 5000 + " 0\n", ValueError, TOO_LONG, 2),
    ("p cnf 1 1\n\ne 1 +" + "0" * 10 + "7" * 5000 + " 0\n", ValueError, TOO_LONG, 3),
    ("p cnf " + "7" * 5000 + " 1\n", ValueError, TOO_LONG, 1),
    ("p cnf 1 " + "7" * 5000 + "\n", ValueError, TOO_LONG, 1),
    # NUL bytes inside a token are shown escaped.
    (b"p cnf 2 1\n1 2\x000 0\n", ValueError, "invalid literal for int() with base 10: '2\\x000'", 2),
    (b"p cnf 2 1\r1 x 0\r", ValueError, "invalid literal for int() with base 10: 'x'", 2),
]


@pytest.mark.parametrize("text,error,message,line", BAD)
def test_load_qcnf_refuses(tmp_path, text, error, message, line):
    path = write(tmp_path, text)
    with pytest.raises(error) as caught:
        load_qcnf(path)
    assert type(caught.value) is error
    assert str(caught.value) == message
    assert caught.value.__notes__ == [L.format(path=path, line=line)]


def test_load_qcnf_round_trip_with_the_writer(tmp_path):
    qcnf = QCNF()
    qcnf.add_comment("first  ")
    qcnf.add_comment("")
    qcnf.append_quant_set("a", [1, 4])
    qcnf.append_quant_set("e", [2, 3])
    qcnf.add_clauses([[1, -2], [3, 4, -1], [5]])
    path = tmp_path / "w.qdimacs"
    qcnf.write_dimacs_file(str(path))
    back = load_qcnf(path)
    assert levels(back) == levels(qcnf)
    assert back.clauses == qcnf.clauses
    assert back._header == ["first", ""]
    assert back.free_vars == qcnf.free_vars == {5}
    assert back.max_var() == 5


def test_load_qcnf_takes_str_path_and_bytes_names(tmp_path):
    text = "p cnf 2 1\n1 2 0\n"
    plain = write(tmp_path, text)
    odd = os.fsencode(tmp_path) + b"/odd-\xff.qdimacs"
    with open(odd, "wb") as f:
        f.write(text.encode())
    for name in (str(plain), plain, os.fsencode(plain), odd, os.fsdecode(odd)):
        assert load_qcnf(name).clauses == [[1, 2]]
    with pytest.raises(FileNotFoundError) as caught:
        load_qcnf(tmp_path / "missing")
    assert caught.value.filename == tmp_path / "missing"
    with open(odd, "wb") as f:
        f.write(b"p cnf 2 1\n1 y 0\n")
    with pytest.raises(ValueError) as caught:
        load_qcnf(odd)
    assert caught.value.__notes__ == [os.fsdecode(odd) + ", line 2"]


def test_load_qcnf_reads_across_chunks(tmp_path):
    clauses = [[i, -(i + 1), i + 2] for i in range(1, 200000)]
    lines = ["p cnf %d %d" % (200001, len(clauses)), "e 1 2 0"]
    lines += [" ".join(map(str, c)) + " 0" for c in clauses]
    qcnf = load_qcnf(write(tmp_path, "\r\n".join(lines) + "\r\n"))
    assert qcnf.clauses == clauses
    assert qcnf.max_var() == 200001
    assert len(qcnf.free_vars) == 200001 - 2


@pytest.mark.parametrize("values,lnum,message,after", [
    ([1, 0], 3, None, [1]),
    ([0], 3, "Empty clause or missing 0 at the end at line 3", [0]),
    ([], 4, "Empty clause or missing 0 at the end at line 4", []),
    ([1, 2], 5, "Expected 0 at the end of line 5", [1, 2]),
])
def test_clean_zero(values, lnum, message, after):
    if message is None:
        assert loaders_module._clean_zero(values, lnum) is None
    else:
        with pytest.raises(QCNFException, match="^" + message.replace("(", r"\(") + "$"):
            loaders_module._clean_zero(values, lnum)
    assert values == after


def test_wrappers_forward_to_the_binder(tmp_path):
    cnf_path = write(tmp_path, "c hi\np cnf 4 2\n1 -2 0\n3 0\n", "f.cnf")
    cnf = load_cnf(str(cnf_path))
    assert type(cnf) is CNF and cnf.clauses == [[1, -2], [3]] and cnf.max_var() == 4
    wcnf_path = write(tmp_path, "h 1 2 0\n3 -1 0\n", "f.wcnf")
    wcnf = load_wcnf(wcnf_path)
    assert type(wcnf) is WCNF and wcnf.hard_clauses == [[1, 2]] and wcnf.soft_clauses == [(3, [-1])]
    from kelvane.solvers.sat import Glucose41
    solver = Glucose41()
    soft_only = load_wcnf(wcnf_path, solver)
    assert soft_only.hard_clauses == [] and solver.max_var() == 2
    assert load_wcnf(wcnf_path, solver=Glucose41(), return_complete=True).hard_clauses == [[1, 2]]
    with pytest.raises(TypeError):
        load_cnf(cnf_path, no_such_argument=1)


def test_wrappers_need_the_binder_only_when_called():
    code = (
        "import sys\n"
        "sys.modules['kelvane.solvers.sat.solverbinder'] = None\n"
        "import kelvane.formulas.loaders as loaders\n"
        "for fn in (loaders.load_cnf, loaders.load_wcnf):\n"
        "    try:\n"
        "        fn('x')\n"
        "    except ImportError:\n"
        "        pass\n"
        "    else:\n"
        "        raise SystemExit('no ImportError')\n"
        "print('ok', 'kelvane.formulas.loaders.wrapper' in sys.modules)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["ok", "True"]


def test_importing_the_loaders_loads_no_binder():
    code = (
        "import sys, kelvane.formulas.loaders\n"
        "print(sorted(m for m in sys.modules if m.startswith('kelvane.solvers')))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[]"
