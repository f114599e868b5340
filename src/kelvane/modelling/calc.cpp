// kelvane.modelling.calc: the text language of expressions. CalcLexer and CalcParser are
// subclasses of sly's Lexer and Parser, made through sly's metaclasses (their
// __prepare__ namespaces), so sly builds the scanner and the LALR tables from the
// declarations exactly as for a class statement. Rule actions take the expression
// classes when they run: the expressions module loads this module while it loads.
#include "kelvane/core/docs.hpp"
#include "kelvane/core/classbuilder.hpp"
#include "kelvane/core/codeinfo.hpp"
#include "kelvane/core/errors.hpp"

namespace py = pybind11;

namespace kelvane {

using core::ClassBuilder;
using core::raise;

namespace {

// Folding plain numbers: a power whose result would need more bits than this is refused
// at once instead of being computed ('9**9**9').
constexpr long long max_power_bits = 8192;

// Takes ownership of a new reference and turns a null result into the pending Python exception. A
// borrowed reference must not be passed, as its count would drop once too often.
py::object steal(PyObject *obj) {
    if (obj == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(obj);
}

py::object from_modelling(const char *module, const char *name) { return py::module_::import(module).attr(name); }

// Folding can leave a plain Python number as an operand, and a number has no _iff method. This
// wraps such a value and passes an expression through.
py::object as_expression(py::object value) {
    py::object expression = from_modelling("kelvane.modelling.expressions", "Expression");
    if (py::isinstance(value, expression)) return value;
    return expression.attr("_dispatch_element")(value);
}

// Folds int powers under a size limit and leaves other operands to their own power operator.
// '9**9**9' groups from the right: 9**9 is estimated at 3 * 9 = 27 bits and computed, then
// 9**387420489 is refused because its exponent alone is above 8192.
py::object power(py::object a, py::object b) {
    if (PyLong_Check(a.ptr()) && PyLong_Check(b.ptr())) {
        py::object magnitude = steal(PyNumber_Absolute(a.ptr()));
        // Bases 0, 1 and -1 never grow, and an exponent of zero or less gives no large integer, so
        // only the remaining cases are measured. The absolute value makes -9 count like 9.
        bool grows = PyObject_RichCompareBool(magnitude.ptr(), py::int_(2).ptr(), Py_GE) == 1 &&
                     PyObject_RichCompareBool(b.ptr(), py::int_(0).ptr(), Py_GT) == 1;
        if (grows) {
            // The bit length less one is the base-2 logarithm rounded down. For 10**3000 that is 4
            // - 1 = 3, and 3 * 3000 = 9000 is over the limit.
            long long base_bits = static_cast<long long>(_PyLong_NumBits(magnitude.ptr())) - 1;
            // The exponent is compared first so that the conversion to long long runs only for
            // values up to 8192. A larger exponent is too big for any base that gets here, since
            // each contributes at least one bit.
            bool too_big = PyObject_RichCompareBool(b.ptr(), py::int_(max_power_bits).ptr(), Py_GT) == 1 ||
                           base_bits * PyLong_AsLongLong(b.ptr()) > max_power_bits;
            if (too_big)
                raise(PyExc_OverflowError, "Power too large to fold while parsing: " + std::string(py::str(a)) +
                                               " ** " + std::string(py::str(b)) + " would exceed " +
                                               std::to_string(max_power_bits) + " bits");
        }
    }
    return steal(PyNumber_Power(a.ptr(), b.ptr(), Py_None));
}

// The text has no float literals, yet folding can produce floats: 1 / 2 becomes 0.5.
bool plain_number(PyObject *value) { return PyLong_Check(value) || PyFloat_Check(value); }

py::object divide(py::object a, py::object b) {
    // The truth test comes last, so an expression object is never asked for its truth value here.
    // Division by an expression goes to the operator below.
    if (plain_number(a.ptr()) && plain_number(b.ptr()) && !PyObject_IsTrue(b.ptr()))
        raise(PyExc_ZeroDivisionError, "Division by zero while parsing: " + std::string(py::str(a)) + " / " +
                                           std::string(py::str(b)));
    return steal(PyNumber_TrueDivide(a.ptr(), b.ptr()));
}

py::object build_lexer(py::module_ &m) {
    py::object base = m.attr("Lexer");
    py::object meta = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(Py_TYPE(base.ptr())));
    // sly supplies its rule decorator as the name _ inside the namespace that __prepare__ returns.
    // This namespace is made only to fetch it.
    py::object decorator = meta.attr("__prepare__")("CalcLexer", py::make_tuple(base))["_"];
    ClassBuilder cls(m, "CalcLexer", py::make_tuple(base), meta);
    cls.attr("__doc__", py::str("Lexer for boolean expressions."));
    // The order matters, because sly tries the patterns in the order they are defined and takes
    // the first that matches. Keywords stand before NAME, "->" before "-", "<->" and "<=" before
    // "<", ">=" before ">", and "**" before "*"; with "*" first, a power would be read as two
    // TIMES tokens.
    static const char *const patterns[][2] = {
        {"ANDAL", "AND"},   {"ORAL", "OR"},     {"TRUE", "True"},  {"FALSE", "False"},   {"IMPLIES", "IMPLIES"},
        {"NAME", "[a-zA-Z][_a-zA-Z0-9]*"},      {"NUMBER", "\\d+"}, {"NOT", "\\~"},       {"AND", "&"},
        {"XOR", "\\^"},     {"OR", "\\|"},      {"IF", "->"},      {"IFF", "<->"},       {"EQUALS", "=="},
        {"LTEQ", "<="},     {"LT", "<"},        {"GTEQ", ">="},    {"GT", ">"},          {"PLUS", "\\+"},
        {"MINUS", "-"},     {"POWER", "\\*\\*"}, {"TIMES", "\\*"},  {"DIVIDE", "/"},      {"LPAREN", "\\("},
        {"RPAREN", "\\)"},
    };
    // sly wants the token names as a set, which has no order. The matching order comes from the
    // attribute assignments below.
    py::set tokens;
    for (const auto &row : patterns) tokens.add(py::str(row[0]));
    cls.attr("tokens", tokens);
    for (const auto &row : patterns) cls.attr(row[0], py::str(row[1]));
    // A newline is left out on purpose so that ignore_newline sees it and can count lines.
    cls.attr("ignore", py::str(" \t"));
    // One match may span several newlines: a run of three adds 3 to lineno. That number later
    // appears in ParsingException messages.
    py::object newline = cls.function("ignore_newline", nullptr, [](py::object self, py::object t) {
        py::object count = t.attr("value").attr("count")("\n");
        self.attr("lineno") = steal(PyNumber_Add(self.attr("lineno").ptr(), count.ptr()));
    }, py::arg("self"), py::arg("t"));
    cls.attr("ignore_newline", decorator("\\n+")(newline));
    // sly passes the rest of the text as the token value, so its first character is the illegal
    // one. Moving index on by one is what lets scanning proceed. The character is printed and
    // skipped, not raised, so "a $& b" still parses as "a & b".
    cls.def("error", [](py::object self, py::object t) {
        py::object character = steal(PySequence_GetItem(t.attr("value").ptr(), 0));
        py::module_::import("builtins").attr("print")(py::str("Illegal character '%s'").attr("__mod__")(character));
        self.attr("index") = steal(PyNumber_Add(self.attr("index").ptr(), py::int_(1).ptr()));
    }, py::arg("self"), py::arg("t"));
    return cls.build();
}

py::object build_exception(py::module_ &m) {
    ClassBuilder cls(m, "ParsingException",
                     py::make_tuple(py::reinterpret_borrow<py::object>(PyExc_Exception)));
    cls.attr("__doc__", py::str("A syntax error in expression text."));
    cls.def("__init__", [](py::object self, py::object lineno, py::object token) {
        self.attr("lineno") = lineno;
        self.attr("token") = token;
        std::string message;
        // No token means the text ended too early. A lineno of None or 0 means the line is
        // unknown, and the message then leaves it out.
        if (token.is_none())
            message = "sly: Parse error in input. EOF";
        else if (!lineno.is_none() && PyObject_IsTrue(lineno.ptr()))
            message = "sly: Syntax error at line " + std::string(py::str(lineno)) + ", token=" +
                      std::string(py::str(token.attr("type")));
        else
            message = "sly: Syntax error, token=" + std::string(py::str(token.attr("type")));
        py::reinterpret_borrow<py::object>(PyExc_Exception).attr("__init__")(self, message);
    }, py::arg("self"), py::arg("lineno"), py::arg("token"));
    // The base exception's pickling would call __init__ with the message alone.
    cls.def("__reduce__", [](py::object self) {
        // Rebuilds with the two arguments __init__ takes. Using the type of self keeps a subclass,
        // and the __dict__ restores attributes added later.
        return py::make_tuple(py::type::of(self), py::make_tuple(self.attr("lineno"), self.attr("token")),
                              self.attr("__dict__"));
    }, py::arg("self"));
    return cls.build();
}

using Action = py::object (*)(py::object self, py::object p);

py::object build_parser(py::module_ &m, py::object lexer) {
    py::object base = m.attr("Parser");
    py::object meta = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(Py_TYPE(base.ptr())));
    py::object decorator = meta.attr("__prepare__")("CalcParser", py::make_tuple(base))["_"];
    std::string file = py::str(m.attr("__file__"));
    ClassBuilder cls(m, "CalcParser", py::make_tuple(base), meta);
    cls.attr("__doc__", py::str("Parser of expression text into expression trees."));
    cls.attr("tokens", lexer.attr("tokens"));
    // Levels run from loosest to tightest. Unlike in Python, | and & bind tighter than +, so "a +
    // b | c" reads as a + (b | c). The comparisons are nonassoc, which makes "a < b < c" a syntax
    // error. UMINUS is no token, only a level for the %prec rule below.
    cls.attr("precedence", py::make_tuple(py::make_tuple("nonassoc", "EQUALS", "LTEQ", "LT", "GTEQ", "GT"),
                                          py::make_tuple("left", "IFF"), py::make_tuple("left", "IF", "IMPLIES"),
                                          py::make_tuple("left", "PLUS", "MINUS"), py::make_tuple("left", "TIMES", "DIVIDE"),
                                          py::make_tuple("left", "OR", "ORAL"), py::make_tuple("left", "XOR"),
                                          py::make_tuple("left", "AND", "ANDAL"), py::make_tuple("right", "UMINUS"),
                                          py::make_tuple("right", "NOT"), py::make_tuple("right", "POWER")));
    cls.def("__init__", [](py::object self) { self.attr("expression") = py::none(); }, py::arg("self"));

    int line = 0;
    // Actions are plain function pointers, so they cannot capture anything and must reach state
    // through self or p.
    auto rule = [&](const char *name, const char *text, Action action) {
        py::object fn = cls.function(name, nullptr, [action](py::object self, py::object p) { return action(self, p); },
                                     py::arg("self"), py::arg("p"));
        // sly reads a file and line from the __code__ of each rule function. The rising counter
        // gives each rule a line of its own, starting with 1 for statement.
        core::attach_code_location(fn, file, ++line);
        // Nearly all rules share the name expr. sly's class namespace chains functions with the
        // same name where an ordinary one would keep only the last.
        cls.attr(name, decorator(text)(fn));
    };
    // sly takes the first rule as the start symbol, so this must stay ahead of the expr rules. It
    // stores the result that parse_boolean_environment reads afterwards.
    rule("statement", "expr", [](py::object self, py::object p) -> py::object {
        py::object a = p.attr("expr");
        self.attr("expression") = a;
        return a;
    });
// sly numbers a symbol that occurs twice in a rule, hence expr0 and expr1. EXPR can use the
// operands as a and b.
#define KELVANE_BINARY(TEXT, EXPR)                                                   \
    rule("expr", TEXT, [](py::object, py::object p) -> py::object {                  \
        py::object a = p.attr("expr0"), b = p.attr("expr1");                         \
        return EXPR;                                                                 \
    })
    // Going through Python's operators serves both cases: two numbers fold at once, so "1 + 2"
    // becomes the int 3, while expression operands build a node through their own overloads.
    KELVANE_BINARY("expr PLUS expr", steal(PyNumber_Add(a.ptr(), b.ptr())));
    KELVANE_BINARY("expr AND expr", steal(PyNumber_And(a.ptr(), b.ptr())));
    KELVANE_BINARY("expr XOR expr", steal(PyNumber_Xor(a.ptr(), b.ptr())));
    KELVANE_BINARY("expr OR expr", steal(PyNumber_Or(a.ptr(), b.ptr())));
    KELVANE_BINARY("expr ANDAL expr", steal(PyNumber_And(a.ptr(), b.ptr())));
    KELVANE_BINARY("expr ORAL expr", steal(PyNumber_Or(a.ptr(), b.ptr())));
    KELVANE_BINARY("expr MINUS expr", steal(PyNumber_Subtract(a.ptr(), b.ptr())));
    rule("expr", "NOT expr", [](py::object, py::object p) -> py::object {
        py::object a = p.attr("expr");
        // A plain truth value is negated logically: ~True is -2, which is true.
        if (PyBool_Check(a.ptr())) return py::bool_(a.ptr() == Py_False);
        // Other plain numbers are inverted bitwise, so ~5 folds to -6.
        return steal(PyNumber_Invert(a.ptr()));
    });
    KELVANE_BINARY("expr TIMES expr", steal(PyNumber_Multiply(a.ptr(), b.ptr())));
    KELVANE_BINARY("expr DIVIDE expr", divide(a, b));
    KELVANE_BINARY("expr POWER expr", power(a, b));
    // The comparison keeps whatever object the operands return, which need not be a bool.
    KELVANE_BINARY("expr EQUALS expr", steal(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ)));
    KELVANE_BINARY("expr LTEQ expr", steal(PyObject_RichCompare(a.ptr(), b.ptr(), Py_LE)));
    KELVANE_BINARY("expr LT expr", steal(PyObject_RichCompare(a.ptr(), b.ptr(), Py_LT)));
    KELVANE_BINARY("expr GTEQ expr", steal(PyObject_RichCompare(a.ptr(), b.ptr(), Py_GE)));
    KELVANE_BINARY("expr GT expr", steal(PyObject_RichCompare(a.ptr(), b.ptr(), Py_GT)));
    // "->" and IMPLIES share one left-associative level, so "a -> b -> c" becomes If(If(a, b), c).
    KELVANE_BINARY("expr IF expr", from_modelling("kelvane.modelling", "If")(a, b));
    KELVANE_BINARY("expr IMPLIES expr", from_modelling("kelvane.modelling", "If")(a, b));
    KELVANE_BINARY("expr IFF expr", as_expression(a).attr("_iff")(b));
#undef KELVANE_BINARY
    // Without %prec the rule would take the low level of MINUS, and "-a & b" would read as -(a &
    // b). With UMINUS it reads as (-a) & b. POWER is tighter still, so "-2 ** 2" is -4.
    rule("expr", "MINUS expr %prec UMINUS", [](py::object, py::object p) -> py::object {
        return steal(PyNumber_Negative(p.attr("expr").ptr()));
    });
    // The parentheses are recorded on the node as a property. A plain number has no place for
    // that, so it is wrapped first: in "(1 + 2) * 3" the sum folds to 3 and is then turned into an
    // expression.
    rule("expr", "LPAREN expr RPAREN", [](py::object, py::object p) -> py::object {
        py::object properties = from_modelling("kelvane.modelling.modelling", "ExpressionProperties")(
            py::arg("force_parenthesis") = true);
        py::object expression = from_modelling("kelvane.modelling.modelling", "Expression");
        py::object a = p.attr("expr");
        py::object e = py::isinstance(a, expression) ? a : expression.attr("_dispatch_element")(a);
        return e.attr("with_properties")(properties);
    });
    rule("expr", "NUMBER", [](py::object, py::object p) -> py::object {
        return steal(PyNumber_Long(p.attr("NUMBER").ptr()));
    });
    rule("expr", "TRUE", [](py::object, py::object) -> py::object {
        return from_modelling("kelvane.modelling", "Bool").attr("TRUE");
    });
    rule("expr", "FALSE", [](py::object, py::object) -> py::object {
        return from_modelling("kelvane.modelling", "Bool").attr("FALSE");
    });
    rule("expr", "NAME", [](py::object, py::object p) -> py::object {
        return from_modelling("kelvane.modelling", "Bool")(py::arg("name") = p.attr("NAME"));
    });
    py::object module = m;
    // Raising ends the parse at the first error, where returning would start sly's recovery. sly
    // passes None for the token at the end of the input. A token without a lineno gets 0, which
    // the exception treats as unknown.
    cls.def("error", [module](py::object, py::object token) {
        py::object exception = module.attr("ParsingException");
        if (token.is_none()) core::raise_instance(exception(py::none(), py::none()));
        py::object lineno = py::getattr(token, "lineno", py::int_(0));
        core::raise_instance(exception(lineno, token));
    }, py::arg("self"), py::arg("token"));
    return cls.build();
}

}  // namespace

// The order is needed: the builders read Lexer and Parser from the module, and the parser takes
// its token set from the finished lexer class.
void init_modelling_calc(py::module_ &m) {
    py::module_ sly = py::module_::import("sly");
    m.attr("Lexer") = sly.attr("Lexer");
    m.attr("Parser") = sly.attr("Parser");
    py::object lexer = build_lexer(m);
    m.attr("CalcLexer") = lexer;
    m.attr("ParsingException") = build_exception(m);
    m.attr("CalcParser") = build_parser(m, lexer);
    py::object module = m;
    // Each call makes a new lexer and parser, so no line count or earlier expression carries over.
    // tokenize is a generator, so scanning happens while parse pulls tokens, and illegal
    // characters are reported during the parse.
    core::def_function(m, "parse_boolean_environment", [module](py::object txt) {
        py::object lexer_object = module.attr("CalcLexer")();
        py::object parser = module.attr("CalcParser")();
        parser.attr("parse")(lexer_object.attr("tokenize")(txt));
        return py::object(parser.attr("expression"));
    }, py::arg("txt"));
    core::set_docs(m, {
        {"parse_boolean_environment",
         "The expression that the text txt writes, in the operators the expressions print with:\n"
         "parse_boolean_environment(\"a & (b | ~c)\") gives the tree that a & (b | ~c) builds from\n"
         "Bool variables. Raises ParsingException for text that does not parse."},
    });
}

}  // namespace kelvane
