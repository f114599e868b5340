// Pass 1: implications and equivalences become negations, disjunctions and conjunctions;
// every other node is rebuilt around its rewritten operands, leaves pass through.
#include "kelvane/modelling/translators/translators.hpp"

#include "kelvane/core/recursion.hpp"

namespace kelvane::modelling::translate {

namespace {

// Removes implications and equivalences by recursion over the tree. implication_encode selects a
// rule by the node's type: the general rule encodes the operands and rebuilds the node, while the
// rules for If and Iff construct a replacement from the raw operands and encode that, so
// implications nested inside them are handled by the same recursion. An Iff is first expressed
// through If nodes, which the If rule then removes. Recursive calls go through encode_via, which
// uses the Python method on ctx.self unless ctx.native is set.
py::object encode_via(const ImplicationContext &ctx, PyObject *expr) {
    if (ctx.native) return implication_encode(ctx, expr);
    return call_method1(ctx.self, treg.s_encode_expression, expr);
}

}  // namespace

py::object implication_encode(const ImplicationContext &ctx, PyObject *expr) {
    core::RecursionGuard guard(" while removing implications");
    // If and Iff are listed beside Expression so that their own rules win over the general one, as
    // the nearest type in the MRO decides.
    switch (dispatch_kind(expr, {Kind::Expression, Kind::Atom, Kind::If, Kind::Iff})) {
    case Kind::Expression: return implication_general(ctx, expr);
    case Kind::If: return implication_if(ctx, expr);
    case Kind::Iff: return implication_iff(ctx, expr);
    default: return borrow(expr);  // atoms, and values that are not expressions
    }
}

// The new node has the same Python type as the old one, which must accept its operands as
// positional arguments.
py::object implication_general(const ImplicationContext &ctx, PyObject *expr) {
    OperandView view(expr);
    std::vector<py::object> rewritten;
    rewritten.reserve(static_cast<std::size_t>(view.size()));
    for (PyObject *op : view) rewritten.push_back(encode_via(ctx, op));
    std::vector<PyObject *> args;
    args.reserve(rewritten.size());
    // args only borrows; rewritten owns the new operands and must outlive the build_node call.
    for (py::object &op : rewritten) args.push_back(op.ptr());
    return build_node(reinterpret_cast<PyObject *>(Py_TYPE(expr)), args.data(), static_cast<Py_ssize_t>(args.size()));
}

// Turns l -> r into Not(l) | r. Neither side is encoded beforehand; encoding the disjunction
// reaches both.
py::object implication_if(const ImplicationContext &ctx, PyObject *expr) {
    py::object left = get_attr(expr, reg.s_left);
    py::object right = get_attr(expr, reg.s_right);
    py::object negated = build(Kind::Not, {left.ptr()});
    py::object disjunction = steal(PyNumber_Or(negated.ptr(), right.ptr()));
    return encode_via(ctx, disjunction.ptr());
}

// Two operands become (a -> b) and (b -> a). Longer lists peel off the first operand and leave a
// shorter Iff on each side, so the expansion doubles with every further operand: 2 implications
// for two operands, 6 for three, 14 for four.
py::object implication_iff(const ImplicationContext &ctx, PyObject *expr) {
    py::object operands = steal(PySequence_Tuple(operands_of(expr).ptr()));
    Py_ssize_t n = PyTuple_GET_SIZE(operands.ptr());
    py::object head = steal(PySequence_GetItem(operands.ptr(), 0));  // IndexError for none
    PyObject *first = head.ptr();
    if (n == 2) {
        PyObject *second = PyTuple_GET_ITEM(operands.ptr(), 1);
        py::object forward = build(Kind::If, {first, second});
        py::object backward = build(Kind::If, {second, first});
        py::object conjunction = build(Kind::And, {forward.ptr(), backward.ptr()});
        return encode_via(ctx, conjunction.ptr());
    }
    // a <-> (rest): the rest twice, as two separate equivalences.
    PyObject *const *rest = &PyTuple_GET_ITEM(operands.ptr(), 1);
    // rest points into the operands tuple, which therefore has to stay alive until both nodes are
    // built.
    py::object inner_forward = build_kind(Kind::Iff, rest, n - 1);
    py::object inner_backward = build_kind(Kind::Iff, rest, n - 1);
    py::object forward = build(Kind::If, {first, inner_forward.ptr()});
    py::object backward = build(Kind::If, {inner_backward.ptr(), first});
    py::object conjunction = build(Kind::And, {forward.ptr(), backward.ptr()});
    return encode_via(ctx, conjunction.ptr());
}

}  // namespace kelvane::modelling::translate
