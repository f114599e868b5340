// Printing (Representor): the text form of a tree with the parentheses that operator
// priorities, the user's own groups and the printing mode ask for, and its LaTeX form.
// The text is written into one UTF-8 buffer in a single walk. Where the plain priority
// rules would give a text that the expression parser reads as another tree, the
// parentheses are kept: a nested power on the left, a unary node or negative constant
// as the base of a power, a comparison directly inside a comparison, an equivalence on
// the left of an implication.
#include "kelvane/modelling/expressions/nodes.hpp"

#include "kelvane/core/errors.hpp"
#include "kelvane/core/recursion.hpp"

#include <string>

namespace kelvane::modelling {

using core::raise;
using core::RecursionGuard;

namespace {

// Appends the UTF-8 bytes of a Python string. The bytes come straight from the string's own cached
// encoding when there is one to be had; only a string that strict UTF-8 refuses takes the slower
// path through a temporary bytes object.
void append_text(std::string &out, PyObject *text) {
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(text, &size);
    if (data != nullptr) {
        out.append(data, static_cast<std::size_t>(size));
        return;
    }
    // A lone surrogate makes the strict encoding fail. That error has to be cleared before the
    // next Python call, and `surrogatepass` then writes the surrogate as three bytes.
    PyErr_Clear();
    py::object bytes = steal(PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass"));
    out.append(PyBytes_AS_STRING(bytes.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

// Needs the same error handler as append_text, so that a surrogate written there comes back as the
// same character.
py::object decode(const std::string &text) {
    return steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogatepass"));
}

// The plain text form of an atom or a plain value: format(value, "").
void append_plain(std::string &out, PyObject *value) {
    // Names and small constants skip the Python call to format(). Whatever the shortcuts can't
    // take, such as a name that is not a string, falls through to it.
    Kind k = kind_of(value);
    if (k == Kind::Bool || k == Kind::Int || k == Kind::AtomVariable) {
        py::object name = get_attr(value, reg.s_name);
        if (PyUnicode_Check(name.ptr())) {
            append_text(out, name.ptr());
            return;
        }
    } else if (k == Kind::IntConstant) {
        py::object constant = get_attr(value, reg.s_constant);
        // The exact check leaves bools and int subclasses to format(), since their text may differ
        // from the digits.
        if (PyLong_CheckExact(constant.ptr())) {
            int overflow = 0;
            long long v = PyLong_AsLongLongAndOverflow(constant.ptr(), &overflow);
            // A result of -1 is both a valid value and the error mark, so the error state tells
            // them apart. A constant beyond 64 bits sets `overflow` and is printed by format()
            // instead.
            if (overflow == 0 && !(v == -1 && PyErr_Occurred())) {
                out += std::to_string(v);
                return;
            }
            PyErr_Clear();
        }
    }
    py::object text = steal(PyObject_Format(value, nullptr));
    append_text(out, text.ptr());
}

bool is_atom_node(PyObject *node) {
    Kind k = kind_of(node);
    if (k != Kind::Foreign) return is_atom(k);
    return is_instance(node, Kind::Atom);
}

bool is_unitary(PyObject *node) {
    Kind k = kind_of(node);
    if (k == Kind::Foreign) return truth(call_method0(node, reg.s_is_unitary).ptr());
    return is_unary(k);
}

enum class Mode { None, Force, Simplify, List };

// Compares by identity: only the True and False objects select Force and Simplify, so an integer 1
// or 0 counts as None.
Mode mode_of(PyObject *parenthesis) {
    if (parenthesis == Py_None) return Mode::None;
    if (parenthesis == Py_True) return Mode::Force;
    if (parenthesis == Py_False) return Mode::Simplify;
    if (PyList_Check(parenthesis)) return Mode::List;
    return Mode::None;
}

// Identity, not equality: of two equal subtrees only the listed object matches, while one object
// used in several places matches in all of them.
bool listed(PyObject *list, PyObject *son) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i)
        if (PyList_GET_ITEM(list, i) == son) return true;
    return false;
}

// A father and son pair whose parentheses may be dropped although the priorities would ask for
// them; `primary` says whether the son must be the first operand or a later one. So a + (b - c)
// prints as a + b - c, but a - (b + c) matches no row.
struct Rule {
    Kind father, son;
    bool primary;
};
// Rows of Representor.associative_rules.
const Rule associative_rules[] = {
    {Kind::Add, Kind::Substract, false},
    {Kind::Substract, Kind::Add, true},
    {Kind::Iff, Kind::If, true},
};

// The comparison runs on Python objects, so a constant of any size works.
bool is_negative_constant(PyObject *node) {
    if (!is_instance(node, Kind::IntConstant)) return false;
    py::object constant = get_attr(node, reg.s_constant);
    int below = PyObject_RichCompareBool(constant.ptr(), py::int_(0).ptr(), Py_LT);
    if (below < 0) throw py::error_already_set();
    return below != 0;
}

// Collects the text in `out` over one walk. `mode_` is a borrowed pointer, so the caller must keep
// that object alive while printing.
class Printer {
public:
    explicit Printer(PyObject *mode) : mode_(mode) {}

    // `father` and `primary` (first operand or not) decide the parentheses of `root`. Atoms and
    // plain values leave before that test, so no mode, not even Force, encloses them here.
    void emit(PyObject *root, PyObject *father, bool primary) {
        if (!is_expression(root) || is_atom_node(root)) {
            append_plain(out, root);
            return;
        }
        RecursionGuard guard(" while printing an expression");
        OperandView view(root);
        bool parens = should_have_parens(father, root, primary, mode_);
        py::object symbol = get_attr(root, reg.s_symbol);
        std::string sym;
        append_text(sym, symbol.ptr());
        // Parentheses of a unary node normally go behind its symbol, around the operand. As an
        // exponent, -y gives x ** -(y); as the base, it gives (-x) ** y.
        if (is_instance(root, Kind::UnitaryExpression)) {
            // The base of a power is enclosed whole: '-(x) ** y' would read as -(x ** y).
            bool whole = parens && father != nullptr && father != Py_None && is_instance(father, Kind::Power) && primary;
            if (whole) out += '(';
            out += sym;
            if (parens && !whole) out += '(';
            if (view.size() > 0) emit(view[0], root, true);
            if (parens) out += ')';
            return;
        }
        bool power = is_instance(root, Kind::Power);
        if (parens) out += '(';
        for (Py_ssize_t i = 0; i < view.size(); ++i) {
            if (i > 0) {
                out += ' ';
                out += sym;
                out += ' ';
            }
            // A constant gets no parentheses from its own emit call, so the power adds them: (-2)
            // ** x, where -2 ** x would read as -(2 ** x).
            if (power && i == 0 && is_negative_constant(view[i])) {
                out += '(';
                emit(view[i], root, true);
                out += ')';
            } else {
                emit(view[i], root, i == 0);
            }
        }
        if (parens) out += ')';
    }

    std::string out;

private:
    PyObject *mode_;
};


// A unary node encloses an operand of two or more operands. A node of one operand prints as
// that operand's text, so the test looks through it, unless that text is enclosed already:
// ~And(a & b) prints as ~(a & b), not as ~a & b.
bool needs_parens_under_unary(PyObject *son, PyObject *parenthesis) {
    py::object held = borrow(son);
    for (;;) {
        py::object operands = call_method0(held.ptr(), reg.s_list_operands);
        Py_ssize_t n = PyObject_Length(operands.ptr());
        if (n < 0) throw py::error_already_set();
        if (n != 1 || is_unitary(held.ptr())) return n >= 2;
        py::object inner = steal(PySequence_GetItem(operands.ptr(), 0));
        if (!is_expression(inner.ptr()) || is_atom_node(inner.ptr())) return false;
        // The one-operand node already puts parentheses around this text. With And(a | b) under ~,
        // And (5) encloses Or (3), and a second pair would give ~((a | b)).
        if (should_have_parens(held.ptr(), inner.ptr(), true, parenthesis)) return false;
        held = inner;
    }
}

}  // namespace

// A higher number binds tighter. should_have_parens encloses a son whose number is not above its
// father's, so comparisons, at 0, are enclosed wherever priorities decide.
int get_priority(PyObject *op) {
    switch (kind_of(op)) {
    case Kind::PseudoBooleanExpression: case Kind::Equality: case Kind::LessThan: case Kind::LessOrEqual:
    case Kind::GreaterThan: case Kind::GreaterOrEqual:
        return 0;
    case Kind::Atom: case Kind::AtomVariable: case Kind::Bool: case Kind::Int: case Kind::IntConstant: return 1;
    case Kind::If: case Kind::Iff: return 2;
    case Kind::Or: return 3;
    case Kind::Xor: return 4;
    case Kind::And: return 5;
    case Kind::Add: case Kind::Substract: return 6;
    case Kind::Multiply: return 7;
    case Kind::Minus: case Kind::Not: return 8;
    case Kind::Power: return 9;
    // For a class without a kind of its own, the priority is the index of the first group in the
    // Python table that `op` is an instance of. The result is compared with the numbers above.
    case Kind::Foreign: {
        py::object groups = get_attr(reg.representor, reg.s_priorities);
        py::object outer = steal(PySequence_Tuple(groups.ptr()));
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(outer.ptr()); ++i) {
            py::object group = steal(PySequence_Tuple(PyTuple_GET_ITEM(outer.ptr(), i)));
            int inside = PyObject_IsInstance(op, group.ptr());
            if (inside < 0) throw py::error_already_set();
            if (inside) return static_cast<int>(i);
        }
        break;
    }
    default:
        break;
    }
    raise(PyExc_ValueError, "Unexpected type " + type_text(op));
}

// The order of the tests matters. Requests from the mode and the user's groups come before the
// father is looked at, so they can enclose the root too; Force, for instance, prints a lone sum as
// (a + b). Exceptions that drop parentheses come next, and priorities decide what is left.
bool should_have_parens(PyObject *father, PyObject *son, bool primary, PyObject *parenthesis) {
    Mode mode = mode_of(parenthesis);
    if (mode == Mode::Force && !is_unitary(son)) return true;
    if (mode == Mode::List && listed(parenthesis, son)) return true;
    // Simplify is the one mode that ignores the groups recorded on the node.
    if (mode != Mode::Simplify && is_expression(son)) {
        py::object record = get_attr(son, reg.s_properties);
        if (truth(get_attr(record.ptr(), reg.s_force_parenthesis).ptr())) return true;
    }
    if (father == nullptr || father == Py_None) return false;
    if (is_instance(father, Kind::UnitaryExpression)) return needs_parens_under_unary(son, parenthesis);
    if (Py_TYPE(father) == Py_TYPE(son)) {
        if (is_instance(son, Kind::AbelianSemiGroup)) return false;
        // Comparisons do not chain and powers group to the right: these keep their parentheses.
        if (primary && !is_instance(son, Kind::PseudoBooleanExpression) && !is_instance(son, Kind::Power)) return false;
    }
    Kind fk = kind_of(father), sk = kind_of(son);
    for (const Rule &rule : associative_rules)
        if (fk == rule.father && sk == rule.son && primary == rule.primary) return false;
    // Equal priorities also enclose: a - (b + c) has 6 against 6 and would change its value
    // without them. A product (7) encloses a sum (6), but a sum leaves a product bare.
    int father_priority = get_priority(father);
    return father_priority >= get_priority(son);
}

// Lists are passed on as the same object, since their members are later matched by identity.
py::object clean_parenthesis_param(PyObject *parenthesis) {
    if (parenthesis == Py_None || PyList_Check(parenthesis) || PyBool_Check(parenthesis)) return borrow(parenthesis);
    if (PyUnicode_Check(parenthesis)) {
        if (PyUnicode_CompareWithASCIIString(parenthesis, "simplify") == 0) return borrow(Py_False);
        if (PyUnicode_CompareWithASCIIString(parenthesis, "force") == 0) return borrow(Py_True);
    }
    raise(PyExc_ValueError, "Unexpected parenthesis param " + std::string(py::str(parenthesis)));
}

// The row order matters: `<->` must go before `->`, which would otherwise match its tail and leave
// a stray `<`. No replacement contains a pattern of a later row.
py::object to_latex(PyObject *text) {
    static const char *const table[][2] = {
        {"<->", "\\leftrightarrow"}, {"->", "\\rightarrow"}, {"<-", "\\leftarrow"}, {"~", "\\neg{}"},
        {"&", "\\wedge"},           {"|", "\\vee"},         {"^", "\\oplus"},
    };
    py::object current = borrow(text);
    for (const auto &row : table)
        current = steal(PyUnicode_Replace(current.ptr(), py::str(row[0]).ptr(), py::str(row[1]).ptr(), -1));
    return py::str("$") + current + py::str("$");
}

// Atoms and plain values return their format() text at once, so `parenthesis` and `latex` have no
// effect on them.
py::object represent(PyObject *root, PyObject *father, bool is_primary, PyObject *parenthesis, bool latex) {
    Kind k = kind_of(root);
    bool atom = k != Kind::Foreign ? is_atom(k) : is_instance(root, Kind::Atom);
    if (!is_expression(root) || atom) return steal(PyObject_Format(root, nullptr));
    // This local keeps the mode alive for the Printer, which only borrows it.
    py::object mode = clean_parenthesis_param(parenthesis);
    Printer printer(mode.ptr());
    printer.emit(root, father, is_primary);
    py::object text = decode(printer.out);
    if (latex) return to_latex(text.ptr());
    return text;
}

// A foreign class is printed through its Python `represent` method, so an override there takes
// effect.
py::object expression_str(PyObject *self) {
    if (kind_of(self) != Kind::Foreign) return represent(self, Py_None, true, Py_None, false);
    return py::reinterpret_borrow<py::object>(self).attr("represent")();
}

// Joins operand texts that are already made. The caller decides on parentheses; for a unary node
// they go behind the symbol.
py::object generate_str(PyObject *root, PyObject *operands, PyObject *parenthesis) {
    py::object symbol = get_attr(root, reg.s_symbol);
    bool parens = truth(parenthesis);
    if (is_instance(root, Kind::UnitaryExpression)) {
        py::object operand = steal(PySequence_GetItem(operands, 0));
        if (parens) return symbol + py::str("(") + operand + py::str(")");
        return symbol + operand;
    }
    py::object separator = py::str(" ") + symbol + py::str(" ");
    py::object joined = separator.attr("join")(borrow(operands));
    if (parens) return py::str("(") + joined + py::str(")");
    return joined;
}

// Prints the tree once for each subset of the listed nodes, with that subset enclosed, and keeps
// the distinct texts. For n nodes that is 2^n rounds, so the cost doubles with each node.
py::object represent_by_step(PyObject *root) {
    py::object all = steal(PySequence_Tuple(call_method0(root, reg.s_rec_list_operands).ptr()));
    Py_ssize_t n = PyTuple_GET_SIZE(all.ptr());
    py::set representations;
    std::vector<bool> chosen(static_cast<std::size_t>(n), false);
    for (unsigned long long round = 0;; ++round) {
        py::list force;
        for (Py_ssize_t i = 0; i < n; ++i)
            if (chosen[static_cast<std::size_t>(i)]) force.append(borrow(PyTuple_GET_ITEM(all.ptr(), i)));
        representations.add(represent(root, Py_None, true, force.ptr(), false));
        // Every 1024 rounds pending signals are handled, so that Ctrl-C can stop a long run.
        if ((round & 1023) == 1023 && PyErr_CheckSignals() < 0) throw py::error_already_set();
        // `chosen` is a binary counter, lowest digit first: clear the leading run of set flags,
        // then set the next one. Two nodes give {}, {0}, {1}, {0, 1}. When the run covers all
        // flags, every subset has been printed; with no nodes this happens after the first round.
        Py_ssize_t i = 0;
        while (i < n && chosen[static_cast<std::size_t>(i)]) chosen[static_cast<std::size_t>(i++)] = false;
        if (i == n) break;
        chosen[static_cast<std::size_t>(i)] = true;
    }
    // The texts come from a set, so their order is unspecified.
    return steal(PySequence_List(representations.ptr()));
}

}  // namespace kelvane::modelling
