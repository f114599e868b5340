// Pass 2: CNF+. Conjunctions and disjunctions are flattened, negations pushed down to the
// variables, equalities split in two comparisons, integer sides brought into term form
// (a flat sum of constants, Boolean nodes and weighted Boolean nodes) and every
// comparison normalised by the PBNorm steps of 'pbnorm.cpp'.
#include "kelvane/modelling/translators/translators.hpp"

#include "kelvane/core/errors.hpp"
#include "kelvane/core/recursion.hpp"

namespace kelvane::modelling::translate {

using core::raise;

namespace {

// Rewrites an expression tree for the CNF+ pass. plus_encode lets plus_handler pick a case and
// plus_run carry it out. Some cases encode the operands and assemble a node from the results;
// others first rewrite the node into another shape and send that back through the encoder.
// Comparisons take a longer path: both sides are encoded, then the comparison as a whole is
// normalised. Recursive steps go through the _via helpers, which call the C++ functions directly
// when ctx.native is set and the Python methods on ctx.self otherwise, so a Python override takes
// part at each level.
py::object encode_via(const PlusContext &ctx, PyObject *expr) {
    if (ctx.native) return plus_encode(ctx, expr);
    return call_method1(ctx.self, treg.s_encode_expression, expr);
}

py::object process_via(const PlusContext &ctx, PyObject *pb_expr) {
    if (ctx.native) return plus_process_pb(ctx, pb_expr);
    return call_method1(ctx.self, treg.s_process_pb, pb_expr);
}

py::object normalize_via(const PlusContext &ctx, PyObject *pb_expr) {
    if (ctx.native) return plus_pb_normalization(ctx, pb_expr);
    return call_method1(ctx.self, treg.s_pb_normalization, pb_expr);
}

bool is(PyObject *obj, Kind kind) { return is_instance(obj, kind); }

// Bool, Not, Add, And, Or or a comparison: what a product may hold besides constants.
bool is_factor_node(PyObject *e) {
    // Multiply is left out on purpose: encode_multiply unpacks an encoded product into its
    // constant and its factor instead of taking it as a factor whole.
    return is(e, Kind::Bool) || is(e, Kind::Not) || is(e, Kind::Add) || is(e, Kind::And) || is(e, Kind::Or) ||
           is(e, Kind::PseudoBooleanExpression);
}

// Encodes the operands in order and merges nested conjunctions, so And(a, And(b, c)) becomes
// And(a, b, c). One level of merging is enough because an operand that comes back as an And was
// flattened by its own encoding.
py::object encode_and(const PlusContext &ctx, PyObject *expr) {
    std::vector<py::object> kept;
    OperandView view(expr);
    for (PyObject *op : view) {
        py::object r = encode_via(ctx, op);
        // True is the neutral element of a conjunction, so it is dropped. Comparisons that
        // normalise to a trivial truth end here.
        if (exactly_equals(r.ptr(), reg.true_)) continue;
        // One False decides the whole conjunction; the remaining operands are not even encoded, so
        // an unsupported node among them raises no error.
        if (exactly_equals(r.ptr(), reg.false_)) return borrow(reg.false_);
        if (is(r.ptr(), Kind::And)) {
            OperandView inner(r.ptr());
            for (PyObject *item : inner) kept.push_back(borrow(item));
        } else {
            kept.push_back(std::move(r));
        }
    }
    return build(Kind::And, kept);
}

// Mirrors encode_and for nested disjunctions, but without its shortcuts: True and False operands
// stay in the result.
py::object encode_or(const PlusContext &ctx, PyObject *expr) {
    std::vector<py::object> kept;
    OperandView view(expr);
    for (PyObject *op : view) {
        py::object r = encode_via(ctx, op);
        if (is(r.ptr(), Kind::Or)) {
            OperandView inner(r.ptr());
            for (PyObject *item : inner) kept.push_back(borrow(item));
        } else {
            kept.push_back(std::move(r));
        }
    }
    return build(Kind::Or, kept);
}

// The connective `kind` over the negations of the operands of `node`.
py::object negated_operands(Kind kind, PyObject *node) {
    std::vector<py::object> negations;
    OperandView view(node);
    // The operands are wrapped unencoded; the caller encodes the new connective, which pushes each
    // Not one level further down.
    for (PyObject *op : view) negations.push_back(build(Kind::Not, {op}));
    return build(kind, negations);
}

// Decides by the raw operand, before it is encoded. Not(And(a, Not(b))) turns into Or(Not(a),
// Not(Not(b))), which encodes to Or(a negated, b). A negated comparison is replaced by what its
// own negate method returns, so no Not is left around it.
py::object encode_not(const PlusContext &ctx, PyObject *expr) {
    py::object operand = get_attr(expr, reg.s_operand);
    PyObject *op = operand.ptr();
    if (is(op, Kind::Not)) return encode_via(ctx, get_attr(op, reg.s_operand).ptr());
    if (is(op, Kind::And)) return encode_via(ctx, negated_operands(Kind::Or, op).ptr());
    if (is(op, Kind::Or)) return encode_via(ctx, negated_operands(Kind::And, op).ptr());
    if (is(op, Kind::PseudoBooleanExpression)) return encode_via(ctx, call_method0(op, treg.s_negate).ptr());
    // A negated variable is already a literal, so the node itself is returned and the recursion
    // ends.
    if (is(op, Kind::Bool)) return borrow(expr);
    raise(PyExc_ValueError, "Unknown expression to apply negation: " + text(expr));
}

// Turns l = r into (l <= r) & (l >= r). The sides are encoded once and shared by both comparisons,
// and encoding the conjunction then normalises each comparison separately.
py::object encode_equality(const PlusContext &ctx, PyObject *expr) {
    py::object left = encode_via(ctx, get_attr(expr, reg.s_left).ptr());
    py::object right = encode_via(ctx, get_attr(expr, reg.s_right).ptr());
    py::object at_most = build(Kind::LessOrEqual, {left.ptr(), right.ptr()});
    py::object at_least = build(Kind::GreaterOrEqual, {left.ptr(), right.ptr()});
    py::object both = steal(PyNumber_And(at_most.ptr(), at_least.ptr()));
    return encode_via(ctx, both.ptr());
}

// Flattens nested sums like encode_and does conjunctions. Constants and repeated variables are not
// merged here; within a comparison that is left to the normalisation.
py::object encode_add(const PlusContext &ctx, PyObject *expr) {
    std::vector<py::object> terms;
    OperandView view(expr);
    terms.reserve(static_cast<std::size_t>(view.size()));
    for (PyObject *op : view) {
        py::object r = encode_via(ctx, op);
        if (is(r.ptr(), Kind::Add)) {
            OperandView inner(r.ptr());
            for (PyObject *item : inner) terms.push_back(borrow(item));
        } else {
            terms.push_back(std::move(r));
        }
    }
    return build(Kind::Add, terms);
}

// Treats l - r as the sum of l and the Python negation of r. Encoding that sum resolves the
// negation and flattens whatever sums the two sides contain.
py::object encode_substract(const PlusContext &ctx, PyObject *expr) {
    py::object left = get_attr(expr, reg.s_left);
    py::object negated = steal(PyNumber_Negative(get_attr(expr, reg.s_right).ptr()));
    return encode_via(ctx, build(Kind::Add, {left.ptr(), negated.ptr()}).ptr());
}

[[noreturn]] void only_one_literal(PyObject *expr) {
    raise(PyExc_ValueError, "Only one boolean literal is valid in the expression " + text(expr));
}

// Folds all constants into one coefficient and allows at most one other factor, which keeps terms
// linear. For 2 * 3 * x the coefficient goes 1, 2, 6 and the result is Multiply(6, x).
py::object encode_multiply(const PlusContext &ctx, PyObject *expr) {
    Integer coefficient(1);
    py::object factor;  // the one non-constant factor
    OperandView view(expr);
    for (PyObject *op : view) {
        py::object e = encode_via(ctx, op);
        if (is(e.ptr(), Kind::IntConstant)) {
            coefficient = coefficient * Integer::of(get_attr(e.ptr(), reg.s_constant).ptr());
        } else if (is_factor_node(e.ptr())) {
            if (factor) only_one_literal(expr);
            factor = std::move(e);
        } else if (is(e.ptr(), Kind::Multiply)) {
            // An encoded product is a pair with the constant first, the order used by the return
            // at the end of this function. Its constant joins the coefficient: 2 * (3 * x) gives 6
            // and x.
            py::tuple pair = core::unpack_exactly(operands_of(e.ptr()), 2);
            if (factor) only_one_literal(expr);
            coefficient = coefficient * Integer::of(get_attr(pair[0].ptr(), reg.s_constant).ptr());
            factor = pair[1];
        } else {
            raise(PyExc_ValueError, "Unknown Multiply expression: " + text(expr));
        }
    }
    // Without a factor the product is a plain constant; an empty operand list gives 1, the
    // starting value.
    if (!factor) return int_constant(coefficient.object());
    // A coefficient of 1 is not written out, so callers may get a bare node or a sum instead of a
    // Multiply.
    if (coefficient == Integer(1)) return factor;
    py::object c = coefficient.object();
    // Distributes the coefficient over the sum, since a weighted sum is not a flat term. The new
    // products are encoded again to fold nested coefficients: 2 * (3 * x + y) becomes 6 * x + 2 *
    // y.
    if (is(factor.ptr(), Kind::Add)) {
        std::vector<py::object> products;
        OperandView terms(factor.ptr());
        for (PyObject *t : terms) products.push_back(build(Kind::Multiply, {int_constant(c).ptr(), t}));
        return encode_via(ctx, build(Kind::Add, products).ptr());
    }
    return build(Kind::Multiply, {int_constant(c).ptr(), factor.ptr()});
}

// Removes a unary minus by moving the sign into a constant or a coefficient. Like encode_not, it
// looks at the operand before encoding it.
py::object encode_minus(const PlusContext &ctx, PyObject *expr) {
    py::object operand = get_attr(expr, reg.s_operand);
    PyObject *op = operand.ptr();
    if (is(op, Kind::Minus)) return encode_via(ctx, get_attr(op, reg.s_operand).ptr());
    if (is(op, Kind::IntConstant))
        return int_constant(steal(PyNumber_Negative(get_attr(op, reg.s_constant).ptr())));
    if (is_plain_term(op)) {
        py::object e = encode_via(ctx, op);
        py::object minus_one = int_constant(steal(PyLong_FromLong(-1)));
        return steal(PyNumber_Multiply(minus_one.ptr(), e.ptr()));
    }
    if (is(op, Kind::Multiply)) {
        py::object factors = steal(PySequence_Tuple(operands_of(op).ptr()));
        std::vector<py::object> args;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(factors.ptr()); ++i) {
            PyObject *f = PyTuple_GET_ITEM(factors.ptr(), i);
            // The sign goes to the first factor alone, as negating each one would cancel out in
            // pairs: -(3 * x) becomes (-3) * x.
            args.push_back(i == 0 ? steal(PyNumber_Negative(f)) : borrow(f));
        }
        if (args.empty()) steal(PySequence_GetItem(factors.ptr(), 0));  // IndexError, as indexing would
        return encode_via(ctx, build(Kind::Multiply, args).ptr());
    }
    raise(PyExc_ValueError, "Unknown expression to apply Minus: " + text(expr));
}

}  // namespace

// The order of the kinds in the list has no influence, because dispatch_kind follows the MRO of
// the node's type. A subclass therefore gets the handler of its nearest listed base.
PlusHandler plus_handler(PyObject *expr) {
    switch (dispatch_kind(expr, {Kind::And, Kind::Or, Kind::Not, Kind::Equality, Kind::PseudoBooleanExpression,
                                 Kind::Add, Kind::Substract, Kind::Multiply, Kind::Minus, Kind::Atom})) {
    case Kind::And: return PlusHandler::And;
    case Kind::Or: return PlusHandler::Or;
    case Kind::Not: return PlusHandler::Not;
    case Kind::Equality: return PlusHandler::Equality;
    case Kind::PseudoBooleanExpression: return PlusHandler::Pb;
    case Kind::Add: return PlusHandler::Add;
    case Kind::Substract: return PlusHandler::Substract;
    case Kind::Multiply: return PlusHandler::Multiply;
    case Kind::Minus: return PlusHandler::Minus;
    case Kind::Atom: return PlusHandler::AsIs;
    default: return PlusHandler::Default;
    }
}

py::object plus_run(const PlusContext &ctx, PlusHandler handler, PyObject *expr) {
    switch (handler) {
    case PlusHandler::And: return encode_and(ctx, expr);
    case PlusHandler::Or: return encode_or(ctx, expr);
    case PlusHandler::Not: return encode_not(ctx, expr);
    case PlusHandler::Equality: return encode_equality(ctx, expr);
    // The sides must be in term form before normalisation starts, so processing comes first.
    case PlusHandler::Pb: return normalize_via(ctx, process_via(ctx, expr).ptr());
    case PlusHandler::Add: return encode_add(ctx, expr);
    case PlusHandler::Substract: return encode_substract(ctx, expr);
    case PlusHandler::Multiply: return encode_multiply(ctx, expr);
    case PlusHandler::Minus: return encode_minus(ctx, expr);
    case PlusHandler::AsIs: return borrow(expr);
    default: not_supported(expr);
    }
}

py::object plus_encode(const PlusContext &ctx, PyObject *expr) {
    // The guard lives until the call returns, so a deep tree holds one guard for each nested level
    // of encoding.
    core::RecursionGuard guard(" while translating to CNF+");
    return plus_run(ctx, plus_handler(expr), expr);
}

py::object plus_process_pb(const PlusContext &ctx, PyObject *pb_expr) {
    py::object left = encode_via(ctx, get_attr(pb_expr, reg.s_left).ptr());
    py::object right = encode_via(ctx, get_attr(pb_expr, reg.s_right).ptr());
    PyObject *sides[2] = {left.ptr(), right.ptr()};
    // Rebuilds with the node's own Python type, so the comparison operator is preserved while the
    // sides change.
    return build_node(reinterpret_cast<PyObject *>(Py_TYPE(pb_expr)), sides, 2);
}

// The order matters. The comparison is first brought to one direction, its sides are ordered and
// negative coefficients removed, with the sides encoded again after each of these steps to restore
// term form. Grouping, sorting, trimming and simplifying then work on the result of the step
// before.
py::object plus_pb_normalization(const PlusContext &ctx, PyObject *pb_expr) {
    py::object e = process_via(ctx, call_method0(pb_expr, treg.s_to_less_than).ptr());
    e = process_via(ctx, order_sides(e.ptr()).ptr());
    e = process_via(ctx, remove_neg_coeffs(e.ptr()).ptr());
    e = group_coeffs(e.ptr());
    e = sort_coeffs(e.ptr());
    e = trim_coeffs(e.ptr());
    e = simplify_coeffs(e.ptr());
    // Tested last, on the simplified comparison. Returning the shared constants lets encode_and
    // drop the comparison or stop at it.
    if (is_trivially_false(e.ptr())) return borrow(reg.false_);
    if (is_trivially_true(e.ptr())) return borrow(reg.true_);
    return e;
}

}  // namespace kelvane::modelling::translate
