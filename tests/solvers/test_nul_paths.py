"""The binder refuses a path holding a NUL byte as open() does, for its readers and proofs."""
import os

import pytest

from kelvane.solvers.sat import Cadical, Glucose41


@pytest.mark.parametrize("solver_class", [Glucose41, Cadical])
def test_proof_and_reader_paths_with_a_nul_are_refused(tmp_path, solver_class):
    cut = tmp_path / "a"
    cut.write_text("p cnf 1 1\n1 0\n")
    for path in (str(cut) + "\0proof", os.fsencode(cut) + b"\0proof"):
        solver = solver_class()
        with pytest.raises(ValueError, match="^embedded null byte$"):
            solver.trace_proof(path)
        with pytest.raises(ValueError, match="^embedded null byte$"):
            solver.load_cnf(path)
        with pytest.raises(ValueError, match="^embedded null byte$"):
            solver.load_wcnf(path)
    assert cut.read_text() == "p cnf 1 1\n1 0\n"
    solver = solver_class()
    solver.trace_proof(str(tmp_path / "proof"))  # a plain path still works
    assert solver.solve([]) is True
