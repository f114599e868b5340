"""The expression text language: lexer tokens, parse results and errors."""
import pytest

from kelvane.modelling import Bool, ParsingException
from kelvane.modelling.calc import CalcLexer, CalcParser, parse_boolean_environment
from kelvane.modelling.expressions import (
    Add, And, Equality, ExpressionProperties, If, Iff, IntConstant, Minus, Not, Or, Power, Substract,
)

LEX = [
    ("", []),
    (" \t\n", []),
    ("ORDER", [("ORAL", "OR"), ("NAME", "DER")]),
    ("Trueish", [("TRUE", "True"), ("NAME", "ish")]),
    ("ANDROID", [("ANDAL", "AND"), ("NAME", "ROID")]),
    ("IMPLIESx", [("IMPLIES", "IMPLIES"), ("NAME", "x")]),
    ("ANDOR", [("ANDAL", "AND"), ("ORAL", "OR")]),
    ("xAND NOR", [("NAME", "xAND"), ("NAME", "NOR")]),
    ("a == b", [("NAME", "a"), ("EQUALS", "=="), ("NAME", "b")]),
    ("x_1", [("NAME", "x_1")]),
    ("007", [("NUMBER", "007")]),
    ("1x", [("NUMBER", "1"), ("NAME", "x")]),
    ("a<-b", [("NAME", "a"), ("LT", "<"), ("MINUS", "-"), ("NAME", "b")]),
    ("a<=>b", [("NAME", "a"), ("LTEQ", "<="), ("GT", ">"), ("NAME", "b")]),
    ("a<->b->c", [("NAME", "a"), ("IFF", "<->"), ("NAME", "b"), ("IF", "->"), ("NAME", "c")]),
    ("x**y*z", [("NAME", "x"), ("POWER", "**"), ("NAME", "y"), ("TIMES", "*"), ("NAME", "z")]),
    ("TRUE false And or NOT XOR IF", [("NAME", w) for w in "TRUE false And or NOT XOR IF".split()]),
    ("~a^b|c/d+(e)>=f>g", [("NOT", "~"), ("NAME", "a"), ("XOR", "^"), ("NAME", "b"), ("OR", "|"), ("NAME", "c"),
                          ("DIVIDE", "/"), ("NAME", "d"), ("PLUS", "+"), ("LPAREN", "("), ("NAME", "e"),
                          ("RPAREN", ")"), ("GTEQ", ">="), ("NAME", "f"), ("GT", ">"), ("NAME", "g")]),
]


@pytest.mark.parametrize("text,tokens", LEX)
def test_tokens(text, tokens):
    assert [(t.type, t.value) for t in CalcLexer().tokenize(text)] == tokens


ILLEGAL = [
    ("x\r\ny", [("NAME", "x", 1), ("NAME", "y", 2)], ["\r"]),
    ("x\n\n\ny", [("NAME", "x", 1), ("NAME", "y", 4)], []),
    ("a = b", [("NAME", "a", 1), ("NAME", "b", 1)], ["="]),
    ("_x", [("NAME", "x", 1)], ["_"]),
    ("a$b", [("NAME", "a", 1), ("NAME", "b", 1)], ["$"]),
    ("1.5", [("NUMBER", "1", 1), ("NUMBER", "5", 1)], ["."]),
]


@pytest.mark.parametrize("text,tokens,illegal", ILLEGAL)
def test_lines_and_illegal_characters(capsys, text, tokens, illegal):
    assert [(t.type, t.value, t.lineno) for t in CalcLexer().tokenize(text)] == tokens
    assert capsys.readouterr().out.split("\n")[:-1] == ["Illegal character '%s'" % ch for ch in illegal]


def test_class_declarations():
    assert CalcLexer.__doc__ == "Lexer for boolean expressions."
    assert len(CalcLexer.tokens) == 25 and CalcParser.tokens == CalcLexer.tokens
    assert CalcLexer.ignore == " \t" and CalcLexer.ANDAL == "AND" and CalcLexer.OR == "\\|"
    import sly
    assert issubclass(CalcLexer, sly.Lexer) and issubclass(CalcParser, sly.Parser)
    assert type(CalcParser) is type(sly.Parser)
    assert [p[0] for p in CalcParser.precedence] == ["nonassoc"] + ["left"] * 7 + ["right"] * 3
    assert CalcParser().expression is None


def tree_of(e):
    if isinstance(e, IntConstant):
        return e.constant
    if isinstance(e, Bool):
        return e.name
    return (type(e).__name__,) + tuple(tree_of(o) for o in e.list_operands())


PARSES = [
    ("x", "x"),
    ("a + b & c", ("Add", "a", ("And", "b", "c"))),
    ("a & b | c", ("Or", ("And", "a", "b"), "c")),
    ("a AND b OR c", ("Or", ("And", "a", "b"), "c")),
    ("a & b & c", ("And", "a", "b", "c")),
    ("a AND b & c", ("And", "a", "b", "c")),
    ("(a & b) & c", ("And", ("And", "a", "b"), "c")),
    ("a & b & (c)", ("And", ("And", "a", "b"), "c")),
    ("a <-> b <-> c", ("Iff", "a", "b", "c")),
    ("a IMPLIES b", ("If", "a", "b")),
    ("-a - b", ("Substract", ("Minus", "a"), "b")),
    ("x == 1", ("Equality", "x", 1)),
    ("-x ** 2", ("Minus", ("Power", "x", 2))),
    ("~x & y", ("And", ("Not", "x"), "y")),
    ("x ** y ** z", ("Power", "x", ("Power", "y", "z"))),
    ("a -> b -> c", ("If", ("If", "a", "b"), "c")),
    ("a <-> b -> c", ("Iff", "a", ("If", "b", "c"))),
    ("x & x", ("And", "x", "x")),
    ("a ^ b ^ c", ("Xor", "a", "b", "c")),
    ("2 * x + 3 <= 4", ("LessOrEqual", ("Add", ("Multiply", 2, "x"), 3), 4)),
    ("a >= b", ("GreaterOrEqual", "a", "b")),
    ("a > b", ("GreaterThan", "a", "b")),
    ("a < b", ("LessThan", "a", "b")),
]


@pytest.mark.parametrize("text,expected", PARSES)
def test_parse(text, expected):
    assert tree_of(Bool.parse(text)) == expected


def test_parse_values():
    assert parse_boolean_environment("2 + 3") == 5 and parse_boolean_environment("007") == 7
    assert Bool.parse("True") is Bool.TRUE and Bool.parse("False") is Bool.FALSE
    assert Bool.parse("4 / 2") == 2.0 and Bool.parse("2 < 3") is True and Bool.parse("-2") == -2
    assert Bool.parse("~2") == -3
    two = Bool.parse("(2)")
    assert type(two) is IntConstant and two.constant == 2 and two._properties.force_parenthesis
    conj = Bool.parse("x & x")
    assert conj.operands[0] is not conj.operands[1]
    grouped = Bool.parse("(a & b) & c")
    assert grouped.operands[0]._properties.force_parenthesis
    assert type(Bool.parse("(a & b)")) is And and str(Bool.parse("(a & b)")) == "(a & b)"


def test_constants_stay_constants_in_parentheses():
    assert Bool.parse("(True)") is Bool.TRUE and Bool.parse("((False))") is Bool.FALSE
    assert Bool.parse("(True) & a").evaluate({"a": True}) is True
    assert Bool.parse("~(False)").evaluate({}) is True


def test_negation_of_plain_truth_values():
    assert Bool.parse("~(1 < 2)").evaluate({}) is False and Bool.parse("~(2 < 1)").evaluate({}) is True
    assert Bool.parse("~True").evaluate({}) is False


SYNTAX_ERRORS = [
    ("", None, None, "sly: Parse error in input. EOF"),
    ("  \n ", None, None, "sly: Parse error in input. EOF"),
    ("(x", None, None, "sly: Parse error in input. EOF"),
    ("x y", 1, "NAME", "sly: Syntax error at line 1, token=NAME"),
    ("x\ny", 2, "NAME", "sly: Syntax error at line 2, token=NAME"),
    ("x)", 1, "RPAREN", "sly: Syntax error at line 1, token=RPAREN"),
    ("NOT x", 1, "NAME", "sly: Syntax error at line 1, token=NAME"),
    ("a < b < c", 1, "LT", "sly: Syntax error at line 1, token=LT"),
    ("a == b <= c", 1, "LTEQ", "sly: Syntax error at line 1, token=LTEQ"),
]


@pytest.mark.parametrize("text,lineno,token_type,message", SYNTAX_ERRORS)
def test_syntax_errors(text, lineno, token_type, message):
    with pytest.raises(ParsingException) as info:
        Bool.parse(text)
    error = info.value
    assert error.lineno == lineno and error.args == (message,)
    if token_type is None:
        assert error.token is None
    else:
        assert error.token.type == token_type and error.token.lineno == lineno


def test_illegal_character_then_syntax_error(capsys):
    with pytest.raises(ParsingException) as info:
        Bool.parse("x = y")
    assert info.value.token.value == "y"
    assert capsys.readouterr().out == "Illegal character '='\n"


def test_exception_messages_without_line():
    class Tok:
        type = "NAME"

    assert str(ParsingException(0, Tok())) == "sly: Syntax error, token=NAME"
    assert str(ParsingException(None, Tok())) == "sly: Syntax error, token=NAME"
    assert issubclass(ParsingException, Exception)


def test_action_errors_pass_through():
    with pytest.raises(NotImplementedError):
        Bool.parse("1 <-> a")
    assert tree_of(Bool.parse("True <-> a")) == ("Iff", "__CONSTANT_TRUE__", "a")
    with pytest.raises(TypeError):
        Bool.parse("x / y")
    with pytest.raises(TypeError):
        Bool.parse("x + 2 / 4")


@pytest.mark.parametrize("text", ["9**9**9", "9**9**9**9", "2 ** 100000", "4 ** 5000", "-7 ** 99999"])
def test_huge_powers_are_refused_at_once(text):
    with pytest.raises(OverflowError) as info:
        Bool.parse(text)
    assert "Power too large to fold while parsing" in str(info.value)


@pytest.mark.parametrize("text,value", [("2 ** 8192", 2 ** 8192), ("1 ** 99999999999", 1), ("0 ** 999999999", 0),
                                        ("-1 ** 99999999999", -1), ("2 ** -1", 0.5), ("x ** 99999999", None)])
def test_powers_within_bound(text, value):
    result = Bool.parse(text)
    if value is None:
        assert type(result) is Power
    else:
        assert result == value


@pytest.mark.parametrize("text", ["1/0", "2 * 3 / 0", "1 / 2 / 0"])
def test_division_by_zero(text):
    with pytest.raises(ZeroDivisionError) as info:
        Bool.parse(text)
    assert str(info.value).startswith("Division by zero while parsing: ")


@pytest.mark.parametrize("text", ["a &", "a b"])
def test_syntax_error_survives_pickling(text):
    import pickle

    with pytest.raises(ParsingException) as info:
        Bool.parse(text)
    copy = pickle.loads(pickle.dumps(info.value))
    assert type(copy) is ParsingException and copy.args == info.value.args
    assert copy.lineno == info.value.lineno
    assert (copy.token is None) == (info.value.token is None)
    if copy.token is not None:
        assert (copy.token.type, copy.token.value) == (info.value.token.type, info.value.token.value)
