import sys
import types
from pathlib import Path

import pytest

# The helper modules beside this file, whatever pytest's import mode.
sys.path.insert(0, str(Path(__file__).resolve().parent))


class _Expression:
    pass


class _Bool(_Expression):
    def __init__(self, name):
        self.name = name

    def __str__(self):
        return self.name

    __format__ = lambda self, format_spec: format(str(self), format_spec)


class _Not(_Expression):
    def __init__(self, operand):
        self.operand = operand

    def __str__(self):
        return "~" + str(self.operand)

    __format__ = lambda self, format_spec: format(str(self), format_spec)


class _And(_Expression):
    def __init__(self, *operands):
        self.operands = operands

    def __str__(self):
        return " & ".join(map(str, self.operands))

    __format__ = lambda self, format_spec: format(str(self), format_spec)


@pytest.fixture
def modelling(monkeypatch):
    """Stand-in modelling classes, served where the formula model looks them up.

    The real classes come from the modelling package; these have just the fields the
    formula model reads (name, operand) so the conversion paths can be tested alone.
    """
    package = types.ModuleType("kelvane.modelling")
    module = types.ModuleType("kelvane.modelling.modelling")
    for target in (package, module):
        target.Expression, target.Bool, target.Not, target.And = _Expression, _Bool, _Not, _And
    package.modelling = module
    monkeypatch.setitem(sys.modules, "kelvane.modelling", package)
    monkeypatch.setitem(sys.modules, "kelvane.modelling.modelling", module)
    return module
