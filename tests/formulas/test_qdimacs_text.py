"""load_qcnf reads its file as text, one line at a time: bytes that are not UTF-8 raise the
UnicodeDecodeError that Python's own line-by-line reading of the file raises, when the line
that needs them is read (after the errors of the lines before it, before those of that line)."""
import random

import pytest

from kelvane.formulas import QCNFException
from kelvane.formulas.loaders import load_qcnf

CHUNK = 8192  # what Python's text files hand to the decoder at a time


def bad_byte_line(data):
    """The number of the line holding the first bytes that are not UTF-8."""
    try:
        data.decode()
    except UnicodeDecodeError as error:
        before = data[:error.start].replace(b"\r\n", b"\n").replace(b"\r", b"\n")
        return before.count(b"\n") + 1
    raise AssertionError("the data decodes")


def python_reading(path):
    """(line, error) of Python's reading of a file holding comments, blank lines and at
    most one other line ("Clause found before preamble"), or None when it reads; a
    UnicodeDecodeError comes with the line of its bad bytes."""
    lnum = 0
    try:
        with open(path) as text:
            for line in text:
                lnum += 1
                stripped = line.strip()
                if stripped and not stripped.startswith("c"):
                    return lnum, QCNFException("Clause found before preamble")
    except UnicodeDecodeError as error:
        return bad_byte_line(path.read_bytes()), error
    return None


def assert_reads_as_python(path):
    expected = python_reading(path)
    if expected is None:
        return load_qcnf(path)
    line, error = expected
    with pytest.raises(type(error)) as caught:
        load_qcnf(path)
    got = caught.value
    assert type(got) is type(error) and str(got) == str(error)
    if isinstance(error, UnicodeDecodeError):
        assert (got.encoding, got.object, got.start, got.end, got.reason) == (
            error.encoding, error.object, error.start, error.end, error.reason)
    assert got.__notes__ == [f"{path}, line {line}"]
    return None


def filler(size, end=b"\n"):
    """Comment lines of exactly `size` bytes."""
    out = bytearray()
    while len(out) < size:
        out += b"c " + b"x" * 40 + end
    out = out[:size]
    if out and out[0:1] != b"c":
        out[0:1] = b"c"
    return bytes(out)


CASES = [
    # name: bytes
    ("latin-1 comment", b"c caf\xe9\n"),
    ("latin-1 comment after the header", b"p cnf 1 1\nc caf\xe9\n1 0\n"),
    ("valid UTF-8 comments", "c café ∀x\n\nc ü\n".encode()),
    ("cut at the end of the file", b"c \xe2\x82"),
    ("cut after the last line", b"c ok\n\xe2"),
    ("surrogate bytes", b"c \xed\xa0\x80\n"),
    ("bad byte in a later chunk, an earlier line malformed", filler(100) + b"1 2 0\n" + filler(CHUNK) + b"\xff\n"),
    ("bad byte in the first chunk, a later line malformed", b"c \xff\n" + filler(100) + b"1 2 0\n"),
    ("bad byte in the chunk of a later malformed line", filler(CHUNK + 50) + b"1 0\n" + b"c \xff\n"),
    ("bad byte on line 40 of the first chunk", filler(39 * 43) + b"c caf\xe9\n"),
    ("bad byte on line 4 after carriage returns", b"c a\r\nc b\rc c\nc \xff\n"),
    ("line running into the bad chunk", filler(CHUNK - 3)[:-1] + b"c long comment\n" + b"\xff\n"),
    ("character split by a chunk end", filler(CHUNK - 1) + "é\n".encode() + b"c \n"),
    ("bad continuation after a chunk end", filler(CHUNK - 1) + b"\xc3(\n"),
    ("surrogate start at a chunk end", filler(CHUNK - 2) + b"\xed\xa0\x80\n"),
    ("surrogate start ending the file", filler(CHUNK - 2) + b"\xed\xa0"),
    ("carriage return held at a chunk end", filler(CHUNK - 1, b"\r") + b"\r\xff\n"),
    ("CRLF split by a chunk end", filler(CHUNK - 1, b"\r\n") + b"\r\n\xff\n"),
]


@pytest.mark.parametrize("data", [c[1] for c in CASES], ids=[c[0] for c in CASES])
def test_reading_fails_where_python_reading_fails(tmp_path, data):
    path = tmp_path / "f.qdimacs"
    path.write_bytes(data)
    assert_reads_as_python(path)


def test_the_comment_of_undecodable_bytes_is_an_error_not_text(tmp_path):
    path = tmp_path / "f.qdimacs"
    path.write_bytes(b"c caf\xe9\np cnf 1 1\n1 0\n")
    with pytest.raises(UnicodeDecodeError) as caught:
        load_qcnf(path)
    assert str(caught.value) == "'utf-8' codec can't decode byte 0xe9 in position 5: invalid continuation byte"
    path.write_bytes(b"c caf\xe9")
    with pytest.raises(UnicodeDecodeError) as caught:
        load_qcnf(path)
    assert str(caught.value) == "'utf-8' codec can't decode byte 0xe9 in position 0: unexpected end of data"
    path.write_bytes("c café\n".encode())
    assert load_qcnf(path)._header == ["café"]


def test_random_files_fail_where_python_reading_fails(tmp_path):
    rng = random.Random(28)
    pieces = [b"\xe9", b"\xff", b"\x80", b"\xc3", b"\xc3\xa9", b"\xe2\x82", b"\xe2\x82\xac", b"\xed\xa0", b"\xed\x9f\xbf",
              b"\xf0\x90\x80", b"\xf0\x90\x80\x80", b"\xf4\x90", b"\xe0\x80", b"\r", b"\n", b"\r\n", b"1 0\n"]
    path = tmp_path / "f.qdimacs"
    for _ in range(400):
        size = rng.choice([20, 300, CHUNK - 2, CHUNK, CHUNK + 3, 3 * CHUNK])
        lines = bytearray()
        while len(lines) < size:
            lines += b"c " + bytes(rng.choice(b"ab z") for _ in range(rng.randint(0, 70))) + rng.choice([b"\n", b"\r", b"\r\n"])
        data = bytearray(lines[:size])
        for _ in range(rng.randint(0, 3)):
            at = rng.choice([rng.randrange(len(data) + 1), CHUNK - rng.randint(0, 4), CHUNK + rng.randint(0, 3)])
            at = max(0, min(at, len(data)))
            data[at:at] = rng.choice(pieces)
        path.write_bytes(bytes(data))
        assert_reads_as_python(path)
