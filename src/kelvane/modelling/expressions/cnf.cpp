// DistributiveCNF: conversion to clausal form by the distributive laws, in three
// steps applied through map_tree: (1) rewrite ->, <-> and ^ with ~, & and |;
// (2) push negations down to the variables; (3) splice nested nodes of one class and
// distribute | over &. Steps 2 and 3 repeat until a pass changes nothing.
#include "kelvane/modelling/expressions/nodes.hpp"

#include "kelvane/core/errors.hpp"
#include "kelvane/modelling/utils.hpp"

#include <vector>

namespace kelvane::modelling {

using core::raise;

namespace {

// Rewrites a boolean expression into an And of Ors by small rules that each look at one node and
// are carried over the tree by map_pass or map_pass_reusing. A rule hands back its input when it
// has nothing to change, which lets fixed_point recognise the end. The order of the steps matters:
// second_step knows only negations of variables, Not, And and Or, so the arrows must be gone, and
// third_step recognises literals, so negations must already sit on variables. distributive_cnf is
// the entry that refuses non-boolean input before to_cnf runs the steps.
[[noreturn]] void cannot_express(PyObject *c, PyObject *type) {
    std::string text = py::str(c);
    raise(type, "Cannot express " + text + " as a distributive cnf");
}

py::object build(Kind kind, const std::vector<py::object> &items) {
    std::vector<PyObject *> args;
    args.reserve(items.size());
    for (const py::object &item : items) args.push_back(item.ptr());
    return build_kind(kind, args.data(), static_cast<Py_ssize_t>(args.size()));
}

py::object build2(Kind kind, PyObject *a, PyObject *b) {
    PyObject *args[2] = {a, b};
    return build_kind(kind, args, 2);
}

py::object negation(PyObject *a) { return build_kind(Kind::Not, &a, 1); }

}  // namespace

py::object first_step(PyObject *c) {
    if (is_instance(c, Kind::If)) {
        py::object left = get_attr(c, reg.s_left);
        py::object right = get_attr(c, reg.s_right);
        return build2(Kind::Or, negation(left.ptr()).ptr(), right.ptr());
    }
    if (is_instance(c, Kind::Iff)) {
        OperandView view(c);
        py::object left = borrow(view[0]);
        // More than two operands are read as nested: Iff(a, b, c) becomes a <-> (b <-> c).
        py::object right = view.size() == 2 ? borrow(view[1]) : build_kind(Kind::Iff, view.begin() + 1, view.size() - 1);
        py::object both = build2(Kind::And, build2(Kind::If, left.ptr(), right.ptr()).ptr(),
                                 build2(Kind::If, right.ptr(), left.ptr()).ptr());
        // The result holds new If nodes and perhaps a shorter Iff, so the step runs over it again.
        // Each round drops one operand from the Iff, so this comes to an end.
        return map_pass(both.ptr(), reg.first_step, first_step);
    }
    if (is_instance(c, Kind::Xor)) {
        py::object operands = get_attr(c, reg.s_operands);
        py::object tree = as_complete_tree(operands.ptr(), type_of(Kind::Xor));
        OperandView top(tree.ptr());
        if (top.size() != 2) raise(PyExc_ValueError, "Internal Error. Expected formula to only have two operands.");
        // Uses a ^ b = ~(a <-> b) on the top pair; Xor nodes left inside the two halves are
        // rewritten by the pass below.
        py::object result = negation(build2(Kind::Iff, top[0], top[1]).ptr());
        return map_pass(result.ptr(), reg.first_step, first_step);
    }
    if (is_instance(c, Kind::And) || is_instance(c, Kind::Or) || is_instance(c, Kind::Not) ||
        is_instance(c, Kind::AtomVariable))
        return borrow(c);
    // Comparisons such as Equality end here: they count as boolean and so pass distributive_cnf,
    // but have no clausal rewrite.
    cannot_express(c, PyExc_TypeError);
}

py::object second_step(PyObject *c) {
    if (!is_instance(c, Kind::Not)) return borrow(c);
    py::object operand = get_attr(c, reg.s_operand);
    PyObject *op = operand.ptr();
    if (is_instance(op, Kind::AtomVariable)) return borrow(c);
    if (is_instance(op, Kind::Not)) return get_attr(op, reg.s_operand);
    bool conjunction = is_instance(op, Kind::And);
    if (!conjunction && !is_instance(op, Kind::Or)) return borrow(c);
    OperandView view(op);
    std::vector<py::object> negated;
    negated.reserve(static_cast<std::size_t>(view.size()));
    for (PyObject *item : view) negated.push_back(negation(item));
    // One level of De Morgan: ~(a & ~b) becomes ~a | ~~b, and a later visit reduces ~~b to b.
    return build(conjunction ? Kind::Or : Kind::And, negated);
}

py::object third_step(PyObject *c) {
    bool conjunction = is_instance(c, Kind::And);
    if (!conjunction && !is_instance(c, Kind::Or)) return borrow(c);
    PyObject *cls = reinterpret_cast<PyObject *>(Py_TYPE(c));
    OperandView view(c);
    std::vector<Py_ssize_t> same_cls;
    PyObject *first_and = nullptr;
    std::vector<py::object> distributive;
    for (Py_ssize_t i = 0; i < view.size(); ++i) {
        PyObject *op = view[i];
        int inside = PyObject_IsInstance(op, cls);
        if (inside < 0) throw py::error_already_set();
        if (inside) same_cls.push_back(i);
        bool is_and = is_instance(op, Kind::And);
        // One And is picked to be distributed; further Ands wait among the other operands for a
        // later pass.
        if (is_and && first_and == nullptr)
            first_and = op;
        else if (is_and || is_literal(op))
            distributive.push_back(borrow(op));
    }
    if (!same_cls.empty()) {
        std::vector<py::object> rest;
        for (PyObject *op : view) rest.push_back(borrow(op));
        std::vector<py::object> merged;
        // Goes from the last position to the first so that erasing does not shift the positions
        // still to come. Or(Or(a, b), c, Or(d, e)) has positions 0 and 2 and gives Or(d, e, a, b,
        // c).
        for (auto it = same_cls.rbegin(); it != same_cls.rend(); ++it) {
            OperandView nested(view[*it]);
            for (PyObject *op : nested) merged.push_back(borrow(op));
            rest.erase(rest.begin() + *it);
        }
        merged.insert(merged.end(), rest.begin(), rest.end());
        std::vector<PyObject *> args;
        for (py::object &item : merged) args.push_back(item.ptr());
        return build_node(cls, args.data(), static_cast<Py_ssize_t>(args.size()));
    }
    if (conjunction || first_and == nullptr) return borrow(c);
    OperandView factors(first_and);
    std::vector<py::object> clauses;
    clauses.reserve(static_cast<std::size_t>(factors.size()));
    // For (a & b) | c | (d & e) this gives (c | (d & e) | a) & (c | (d & e) | b). Later passes
    // split d & e as well, ending with 2 * 2 = 4 clauses, so the size can grow as the product of
    // the Ands.
    for (PyObject *x : factors) {
        std::vector<py::object> items(distributive);
        items.push_back(borrow(x));
        clauses.push_back(build(Kind::Or, items));
    }
    return build(Kind::And, clauses);
}

namespace {

py::object fixed_point(py::object tree, PyObject *fn, NativeStep step, bool debug, const char *middle, const char *last) {
    py::object print = py::module_::import("builtins").attr("print");
    StableNodes stable;
    py::object previous = tree;
    py::object current = map_pass_reusing(tree.ptr(), fn, step, stable);
    // The last pass is the one that changes nothing; it is needed to prove that the tree is
    // finished.
    while (!exactly_equals(previous.ptr(), current.ptr())) {
        if (debug) print(middle, current);
        previous = current;
        current = map_pass_reusing(current.ptr(), fn, step, stable);
        // Lets Ctrl-C interrupt a long conversion, since native code would otherwise not notice
        // the signal.
        if (PyErr_CheckSignals() < 0) throw py::error_already_set();
    }
    if (debug) print(last, current);
    return current;
}

}  // namespace

// The conversion allocates many nodes and no cycles: the nodes it makes stay out of the
// cyclic collector, which would otherwise run over the growing tree again and again.
py::object to_cnf(PyObject *c, PyObject *debug) {
    bool show = truth(debug);
    UntrackedBuilding untracked;
    py::object first = map_pass(c, reg.first_step, first_step);
    if (show) py::module_::import("builtins").attr("print")("First step\t", first);
    py::object second = fixed_point(first, reg.second_step, second_step, show, "Mid Second step\t", "Second step\t");
    return fixed_point(second, reg.third_step, third_step, show, "Mid Third step\t", "Third step\t");
}

py::object distributive_cnf(PyObject *self, PyObject *debug) {
    // A non-boolean node such as a sum raises a plain Exception here, while an unsupported boolean
    // node raises TypeError from first_step.
    if (!is_fully_boolean(self)) cannot_express(self, PyExc_Exception);
    return to_cnf(self, debug);
}

}  // namespace kelvane::modelling
