"""write_dimacs_file replaces a regular file atomically, but writes a FIFO, a device node or
a descriptor of the process (/dev/stdout) in place, leaving the file itself as it was."""
import os
import stat
import subprocess
import sys
import threading

import pytest

from kelvane.formulas import CNF

from formula_samples import small_qcnf, small_wcnf


def big_cnf():
    cnf = CNF()
    cnf.add_comment("more than a pipe holds")
    cnf.add_clauses([[i, -(i + 1), i + 2] for i in range(1, 20000)])
    return cnf


class Shouting(CNF):
    """A formula whose own write_dimacs is used: the text goes through a Python file."""

    def write_dimacs(self, stream=sys.stdout, *args, **kwargs):
        stream.write("c shouting\n")
        super().write_dimacs(stream, *args, **kwargs)


def shouting():
    formula = Shouting()
    formula.add_clauses([[1, 2]] * 5000)
    return formula


# formula factory, extra arguments, expected text
WRITES = [
    ("cnf", big_cnf, (), lambda f: str(f) + "\n"),
    ("wcnf classic", small_wcnf, ("classic",), lambda f: "p wcnf 2 2 4\n4 1 -2 0\n3 2 0\n"),
    ("wcnf simplified", small_wcnf, ("simplified",), lambda f: "h 1 -2 0\n3 2 0\n"),
    ("qcnf", small_qcnf, (), lambda f: str(f) + "\n"),
    ("python writer", shouting, (), lambda f: "c shouting\n" + str(f) + "\n"),
]


@pytest.mark.parametrize("make,args,text", [w[1:] for w in WRITES], ids=[w[0] for w in WRITES])
def test_a_fifo_is_written_while_its_reader_drains_it(tmp_path, make, args, text):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    received = []

    def drain():
        with open(fifo, "rb") as reader:
            received.append(reader.read())

    reader = threading.Thread(target=drain, daemon=True)
    reader.start()
    formula = make()
    formula.write_dimacs_file(str(fifo), *args)
    reader.join(timeout=30)
    assert not reader.is_alive(), "the reader never saw the end of the text"
    assert received[0].decode() == text(formula)
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["fifo"]


def test_a_device_node_is_written_in_place(tmp_path):
    node = tmp_path / "null"
    try:
        os.mknod(node, stat.S_IFCHR | 0o666, os.makedev(1, 3))
    except PermissionError:
        pytest.skip("device nodes need privileges here")
    link = tmp_path / "link"
    link.symlink_to(node)
    for target in (node, link):
        big_cnf().write_dimacs_file(str(target))
        small_wcnf().write_dimacs_file(str(target), "simplified")
        assert stat.S_ISCHR(os.stat(target).st_mode)
    assert link.is_symlink() and sorted(p.name for p in tmp_path.iterdir()) == ["link", "null"]


CHILD = """\
import sys
from kelvane.formulas import CNF, QCNF, WCNF
cnf = CNF()
cnf.add_clauses([[1, -2], [2]])
wcnf = WCNF()
wcnf.add_clause([1], weight=2)
qcnf = QCNF()
qcnf.append_quant_set("a", [1])
qcnf.add_clause([1])
print("before")
cnf.write_dimacs_file(sys.argv[1])
print("between")
wcnf.write_dimacs_file(sys.argv[1], "simplified")
qcnf.write_dimacs_file(sys.argv[1])
print("after")
"""
EXPECTED = "before\np cnf 2 2\n1 -2 0\n2 0\nbetween\n2 1 0\np cnf 1 1\na 1 0\n1 0\nafter\n"


@pytest.mark.parametrize("target", ["/dev/stdout", "/dev/fd/1"])
def test_dev_stdout_redirected_to_a_file_keeps_everything_printed(tmp_path, target):
    out = tmp_path / "out.txt"
    with open(out, "w") as sink:
        subprocess.run([sys.executable, "-c", CHILD, target], stdout=sink, check=True, timeout=60)
    assert out.read_text() == EXPECTED
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out.txt"]


@pytest.mark.parametrize("target", ["/dev/stdout", "/dev/fd/1"])
def test_dev_stdout_through_a_pipe(target):
    done = subprocess.run([sys.executable, "-c", CHILD, target], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout == EXPECTED


def test_dev_stderr_keeps_its_own_stream(tmp_path):
    err = tmp_path / "err.txt"
    with open(err, "w") as sink:
        done = subprocess.run([sys.executable, "-c", CHILD, "/dev/stderr"], stdout=subprocess.PIPE, stderr=sink,
                              text=True, timeout=60)
    assert done.returncode == 0
    assert done.stdout == "before\nbetween\nafter\n"
    assert err.read_text() == "p cnf 2 2\n1 -2 0\n2 0\n2 1 0\np cnf 1 1\na 1 0\n1 0\n"


def test_regular_files_and_links_to_them_are_still_replaced(tmp_path):
    real = tmp_path / "real.cnf"
    real.write_text("old")
    inode = os.stat(real).st_ino
    link = tmp_path / "link.cnf"
    link.symlink_to(real)
    small_qcnf().write_dimacs_file(str(link))
    assert link.is_symlink() and real.read_text() == str(small_qcnf()) + "\n"
    assert os.stat(real).st_ino != inode  # a new file renamed over the old one
