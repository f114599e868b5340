"""load_qcnf reads its file as a text file opened with errors="surrogateescape" reads it, one
line at a time: valid UTF-8 as it is, and each byte that is not UTF-8 as the surrogate escape
that stands for it, so a comment keeps it (as the CNF and WCNF readers keep it) and a token
holding one is no integer. Checked against that reading of the file, line by line, in Python."""
import random
import re

import pytest

from kelvane.formulas import QCNF, QCNFException
from kelvane.formulas.loaders import load_qcnf

HEADER = re.compile(r"^p(\s|\t)+cnf(\s|\t)+\d+(\s|\t)+\d+")


def clean_zero(values, lnum):
    if len(values) <= 1:
        raise QCNFException("Empty clause or missing 0 at the end at line " + str(lnum))
    if values[-1] != 0:
        raise QCNFException("Expected 0 at the end of line " + str(lnum))
    values.pop()


def python_reading(path):
    """The formula, or (line, error), of the reading of the file that load_qcnf does."""
    qcnf = QCNF()
    header_seen = False
    lnum = 0
    try:
        with open(path, errors="surrogateescape") as text:
            for lnum, line in enumerate(text, 1):
                line = line.strip()
                if not line:
                    continue
                if line.startswith("c"):
                    qcnf.add_comment(line[2:])
                    continue
                if HEADER.match(line):
                    if header_seen:
                        raise QCNFException("Found two headers in QCNF")
                    tokens = line.split()
                    if len(tokens) != 4:
                        raise QCNFException("Invalid number of elements at line " + str(lnum))
                    int(tokens[2]), int(tokens[3])
                    header_seen = True
                    continue
                if not header_seen:
                    raise QCNFException("Clause found before preamble")
                tokens = line.split()
                if tokens[0] in QCNF.QUANTIFIERS:
                    if qcnf.num_clauses() > 0:
                        raise QCNFException("Found quantifier after starting clauses")
                    values = [int(token) for token in tokens[1:]]
                    clean_zero(values, lnum)
                    qcnf.append_quant_set(tokens[0], values)
                else:
                    values = [int(token) for token in tokens]
                    clean_zero(values, lnum)
                    qcnf.add_clause(values)
    except Exception as error:  # noqa: BLE001 - the reading's outcome, whatever it is
        return lnum, error
    return qcnf


def assert_reads_as_python(path):
    expected = python_reading(path)
    if isinstance(expected, QCNF):
        got = load_qcnf(path)
        assert (got.header(), got.quants, got.clauses, got.max_var(), got.free_vars) == (
            expected.header(), expected.quants, expected.clauses, expected.max_var(), expected.free_vars)
        return got
    line, error = expected
    with pytest.raises(type(error)) as caught:
        load_qcnf(path)
    assert type(caught.value) is type(error) and str(caught.value) == str(error)
    assert caught.value.__notes__ == [f"{path}, line {line}"]
    return None


CASES = [
    # name: bytes
    ("latin-1 comment", b"c caf\xe9\n"),
    ("latin-1 comment after the header", b"p cnf 1 1\nc caf\xe9\n1 0\n"),
    ("valid UTF-8 comments", "c café ∀x\n\nc ü\n".encode()),
    ("cut at the end of the file", b"c \xe2\x82"),
    ("cut after the last line", b"c ok\n\xe2"),
    ("surrogate bytes", b"c \xed\xa0\x80\n"),
    ("second character not UTF-8", b"c\xe9ab\nc\xe7\x80z\nc\xf0\x90\x80\x80x\nc\xed\x9f\xbfy\n"),
    ("bad byte in a token", b"p cnf 2 1\n1 \xff2 0\n"),
    ("bad byte as a token", b"p cnf 2 1\nc \xe9\n\xe9 1 0\n"),
    ("bad byte after a quantifier letter", b"p cnf 2 1\ne\xe9 1 0\n"),
    ("bad byte before the header", b"\xff\np cnf 1 1\n"),
    ("bad byte in the header", b"p cnf 1 1\xff\n"),
    ("bad bytes after carriage returns", b"c a\r\nc b\rc \xffc\np cnf 1 1\r1 \xfe 0\r"),
]


@pytest.mark.parametrize("data", [c[1] for c in CASES], ids=[c[0] for c in CASES])
def test_reading_is_python_reading_with_surrogate_escapes(tmp_path, data):
    path = tmp_path / "f.qdimacs"
    path.write_bytes(data)
    assert_reads_as_python(path)


def test_comments_keep_bytes_that_are_not_utf8(tmp_path):
    path = tmp_path / "f.qdimacs"
    path.write_bytes(b"c caf\xe9\nc\xe9ab\np cnf 1 1\nc \xed\xa0\x80 \xc3\n1 0\n")
    assert load_qcnf(path).header() == ["caf\udce9", "ab", "\udced\udca0\udc80 \udcc3"]
    path.write_bytes("c café\n".encode())
    assert load_qcnf(path).header() == ["café"]


def test_random_files_read_as_python_reads_them(tmp_path):
    rng = random.Random(28)
    pieces = [b"\xe9", b"\xff", b"\x80", b"\xc3", b"\xc3\xa9", b"\xe2\x82", b"\xe2\x82\xac", b"\xed\xa0", b"\xed\x9f\xbf",
              b"\xf0\x90\x80", b"\xf0\x90\x80\x80", b"\xf4\x90", b"\xe0\x80", b"\r", b"\n", b"\r\n"]
    path = tmp_path / "f.qdimacs"
    outcomes = {"read": 0, "refused": 0}
    for _ in range(400):
        # Mostly well-formed: header, alternating levels over new variables, clauses; comments anywhere.
        lines = [b"p cnf %d %d" % (rng.randint(0, 9), rng.randint(0, 9))] if rng.random() < 0.9 else []
        quantifier, variable = rng.choice([b"e", b"a"]), 0
        for _ in range(rng.randint(0, 3)):
            level = range(variable + 1, variable + rng.randint(2, 4))
            lines.append(quantifier + b"".join(b" %d" % v for v in level) + b" 0")
            quantifier, variable = (b"a" if quantifier == b"e" else b"e"), level[-1]
        for _ in range(rng.randint(0, 4)):
            lines.append(b" ".join(b"%d" % (rng.choice([-1, 1]) * rng.randint(1, 8)) for _ in range(rng.randint(1, 3)))
                         + b" 0")
        for _ in range(rng.randint(0, 4)):
            comment = b"c" + bytes(rng.choice(b"ab z") for _ in range(rng.randint(0, 20)))
            lines.insert(rng.randint(0, len(lines)), comment)
        data = bytearray(rng.choice([b"\n", b"\r", b"\r\n"]).join(lines))
        for _ in range(rng.choice([0, 0, 1, 2])):
            at = rng.randrange(len(data) + 1)
            data[at:at] = rng.choice(pieces)
        path.write_bytes(bytes(data))
        outcomes["read" if assert_reads_as_python(path) is not None else "refused"] += 1
    assert min(outcomes.values()) > 50, outcomes
