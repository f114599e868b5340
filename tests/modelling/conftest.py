import pytest

from kelvane.modelling.expressions import Bool, Int


@pytest.fixture
def v():
    """Bool variables a..e and Int variables x, y, z by name."""
    names = {n: Bool(n) for n in "abcde"}
    names.update({n: Int(n) for n in "xyz"})

    class Vars:
        pass

    ns = Vars()
    ns.__dict__.update(names)
    return ns
