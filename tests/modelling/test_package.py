"""The package surface, and what loading the modules does (in fresh interpreters)."""
import subprocess
import sys

import pytest

import kelvane.modelling as modelling
import kelvane.modelling.expressions as expressions

REEXPORTED = ["Equality", "LessThan", "GreaterThan", "LessOrEqual", "GreaterOrEqual", "Bool", "Int", "Add", "Substract",
              "And", "Xor", "Or", "Not", "Minus", "If", "Iff", "Multiply", "Power", "Representor"]


@pytest.mark.parametrize("name", REEXPORTED)
def test_reexports_are_the_same_objects(name):
    assert getattr(modelling, name) is getattr(expressions, name)


@pytest.mark.parametrize("name", ["Expression", "IntConstant", "Operation", "AtomVariable", "ExpressionProperties",
                                  "ExactDictionaryComparator", "DistributiveCNF"])
def test_not_reexported(name):
    assert not hasattr(modelling, name)


@pytest.mark.parametrize("name, module", [("Problem", "problem"), ("TruthTable", "modelling"),
                                          ("resolve", "modelling")])
def test_problem_and_tables_are_reexported(name, module):
    import importlib
    assert getattr(modelling, name) is getattr(importlib.import_module(f"kelvane.modelling.{module}"), name)


def test_parsing_exception_and_modelling_module():
    from kelvane.modelling import ParsingException
    from kelvane.modelling.calc import ParsingException as original
    import kelvane.modelling.modelling as mm
    assert ParsingException is original
    for name in ["Expression", "Bool", "Not", "ExpressionProperties", "gcd", "reduce", "parse_boolean_environment"]:
        assert getattr(mm, name) is getattr(expressions, name)
    assert not hasattr(mm, "_dispatch_element")


def test_parse_returns_nodes():
    b = modelling.Bool.parse("a")
    assert type(b) is modelling.Bool and b.name == "a"
    assert type(modelling.Bool.parse("a & b")) is modelling.And


def run(code):
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_loading_order_in_a_fresh_interpreter():
    out = run("import sys, kelvane\n"
              "assert 'kelvane.modelling' not in sys.modules\n"
              "import kelvane.modelling.expressions\n"
              "print(sorted(m for m in sys.modules if m.startswith('kelvane.modelling')))\n")
    assert out.strip() == str(sorted(["kelvane.modelling", "kelvane.modelling.calc", "kelvane.modelling.expressions",
                                      "kelvane.modelling.modelling", "kelvane.modelling.problem",
                                      "kelvane.modelling.translators"]))


@pytest.mark.parametrize("module", ["kelvane.modelling.calc", "kelvane.modelling.utils", "kelvane.modelling.modelling",
                                    "kelvane.modelling", "kelvane.modelling.problem", "kelvane.modelling.translators",
                                    "kelvane.formulas"])
def test_each_module_imports_first_in_a_fresh_interpreter(module):
    out = run(f"import {module}\n"
              "from kelvane.modelling import Bool\n"
              "print(Bool.parse('a & (b | c)'))\n")
    assert out.strip() == "a & (b | c)"


def test_module_loads_quietly():
    result = subprocess.run([sys.executable, "-c", "import kelvane.modelling"], capture_output=True, text=True)
    assert result.returncode == 0 and result.stdout == "" and result.stderr == ""


def test_expressions_pickle_and_deepcopy_across_processes():
    out = run("import pickle, copy\n"
              "from kelvane.modelling import Bool, Int\n"
              "t = (Bool('a') & ~Bool('b') | Bool.TRUE) & (Int('x') + 2 <= 3)\n"
              "c = copy.deepcopy(t)\n"
              "assert c.exactly_equals(t) and hash(c) == hash(t)\n"
              "print(pickle.dumps(t).hex())\n")
    data = bytes.fromhex(out.strip())
    import pickle
    tree = pickle.loads(data)
    assert str(tree) == "(a & ~b | __CONSTANT_TRUE__) & (x + 2 <= 3)"
    # The constant comes back as the constant itself, so it still evaluates as one.
    assert tree.operands[0].operands[1] is modelling.Bool.TRUE
    assert tree.evaluate({"a": False, "b": True, "x": 1}) is True
