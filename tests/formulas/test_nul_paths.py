"""A path holding a NUL byte is refused as open() refuses it, never cut short at the NUL
(which would read or replace another file)."""
import os

import pytest

from kelvane.formulas import CNF, QCNF, WCNF
from kelvane.formulas.loaders import load_cnf, load_qcnf, load_wcnf

TEXT = {"cnf": "p cnf 1 1\n1 0\n", "wcnf": "h 1 0\n", "qdimacs": "p cnf 1 1\n1 0\n"}
READERS = [(load_cnf, "cnf"), (load_wcnf, "wcnf"), (load_qcnf, "qdimacs")]


def nul_paths(prefix):
    """The same name with a NUL, as str and as bytes."""
    return [str(prefix) + "\0.bogus", os.fsencode(prefix) + b"\0zz"]


def test_open_refuses_such_paths_with_this_error(tmp_path):
    with pytest.raises(ValueError, match="^embedded null byte$"):
        open(str(tmp_path / "a") + "\0b")


@pytest.mark.parametrize("reader,form", READERS, ids=[r[1] for r in READERS])
def test_readers_refuse_a_nul_in_the_path(tmp_path, reader, form):
    target = tmp_path / "a"
    target.write_text(TEXT[form])  # the file a cut path would read
    for path in nul_paths(target):
        with pytest.raises(ValueError, match="^embedded null byte$"):
            reader(path)
    assert reader(target) is not None


@pytest.mark.parametrize("make,args", [(CNF, ()), (WCNF, ("simplified",)), (QCNF, ())], ids=["cnf", "wcnf", "qcnf"])
def test_writers_refuse_a_nul_in_the_path(tmp_path, make, args):
    target = tmp_path / "a"
    target.write_text("keep")
    for path in nul_paths(target):
        with pytest.raises(ValueError, match="^embedded null byte$"):
            make().write_dimacs_file(path, *args)
    assert target.read_text() == "keep" and sorted(p.name for p in tmp_path.iterdir()) == ["a"]


def test_other_path_types_keep_their_errors(tmp_path):
    with pytest.raises(TypeError):
        load_qcnf(3)
    with pytest.raises(TypeError):
        CNF().write_dimacs_file(3)
