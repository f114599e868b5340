"""Names the callers see: the comparison intake's parameter, the term listing as a generator,
and the truth table's constructor."""
import inspect

import pytest

from kelvane.modelling import Problem, TruthTable
from kelvane.modelling.expressions import Add, Bool, IntConstant, LessOrEqual, LessThan
from kelvane.modelling.translators import CNFPlusTranslator, _list_pb_operands

x, y = Bool("x"), Bool("y")


@pytest.mark.parametrize("name", ["_process_pb", "_pb_normalization"])
def test_comparison_intake_takes_pb_expr(name):
    method = getattr(CNFPlusTranslator, name)
    assert list(inspect.signature(method).parameters) == ["self", "pb_expr"]
    translator = CNFPlusTranslator([])
    comparison = LessOrEqual(Add(x, y), IntConstant(1))
    processed = translator._process_pb(pb_expr=comparison)
    assert type(processed) is LessOrEqual
    assert type(translator._pb_normalization(pb_expr=processed)) is LessThan


def test_list_pb_operands_is_a_generator_that_reads_the_side_when_consumed():
    terms = _list_pb_operands(Add(x, y))
    assert inspect.isgenerator(terms)
    assert list(terms) == [x, y] and list(terms) == []

    class Side:
        reads = 0

        def list_operands(self):
            Side.reads += 1
            return [x]

    lazy = _list_pb_operands(Side())
    assert Side.reads == 0
    assert next(lazy) is x and Side.reads == 1
    broken = _list_pb_operands(42)  # no error until it is consumed
    with pytest.raises(AttributeError):
        next(broken)


def test_truth_table_takes_problems_positionally():
    assert str(inspect.signature(TruthTable)) == "(*problems)"
    first, second = Problem(x), Problem(y)
    assert TruthTable(first, second).problems == [first, second]
    with pytest.raises(TypeError):
        TruthTable(problems=[first])
