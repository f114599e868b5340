// Tree mappings: map_tree (bottom-up rebuild through a callable), the two convergence
// loops and the breadth-first listing of sub-expressions. The steps of the clausal
// conversion are recognised and called natively.
#include "kelvane/modelling/expressions/nodes.hpp"

#include "kelvane/core/recursion.hpp"

#include <unordered_map>
#include <vector>

namespace kelvane::modelling {

using core::RecursionGuard;

namespace {

// A non-null step replaces the Python call entirely, so fn then serves just to pick the step and
// is not called.
py::object apply(PyObject *fn, NativeStep step, PyObject *value) {
    if (step != nullptr) return step(value);
    return steal(PyObject_CallOneArg(fn, value));
}

// A pass over a node that walks as an operation: operands first, then the rebuilt node.
py::object operation_pass(PyObject *node, PyObject *fn, NativeStep step) {
    RecursionGuard guard(" while mapping an expression");
    OperandView view(node);
    std::vector<py::object> mapped;
    mapped.reserve(static_cast<std::size_t>(view.size()));
    // Nested expressions recurse through map_pass; plain values in operand position go straight to
    // the callable, because they have no operands to visit.
    for (PyObject *item : view)
        mapped.push_back(is_expression(item) ? map_pass(item, fn, step) : apply(fn, step, item));
    std::vector<PyObject *> args;
    args.reserve(mapped.size());
    // These are borrowed pointers. The vector mapped owns the operands and has to outlive the
    // build_node call below.
    for (py::object &m : mapped) args.push_back(m.ptr());
    // Rebuilding with the node's own Python type keeps the class of the operation, whatever its
    // operands have turned into.
    py::object rebuilt = build_node(reinterpret_cast<PyObject *>(Py_TYPE(node)), args.data(),
                                    static_cast<Py_ssize_t>(args.size()));
    return apply(fn, step, rebuilt.ptr());
}

// Steps are recognised by object identity. A lambda or wrapper around one of them yields nullptr
// and takes the ordinary Python call.
NativeStep native_step_of(PyObject *fn) {
    if (fn == reg.first_step) return first_step;
    if (fn == reg.second_step) return second_step;
    if (fn == reg.third_step) return third_step;
    return nullptr;
}

// A list or tuple gives its items in order and anything else counts as one callable. The items are
// copied with their own references, so changing the list during a pass has no effect on it. An
// empty list gives no callables, and map_tree_as then returns self.
std::vector<py::object> callables(PyObject *fn) {
    std::vector<py::object> fns;
    if (PyList_Check(fn) || PyTuple_Check(fn)) {
        py::object items = steal(PySequence_Tuple(fn));
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.ptr()); ++i) fns.push_back(borrow(PyTuple_GET_ITEM(items.ptr(), i)));
    } else {
        fns.push_back(borrow(fn));
    }
    return fns;
}

}  // namespace

py::object map_pass(PyObject *node, PyObject *fn, NativeStep step) {
    Kind k = kind_of(node);
    if (k == Kind::Foreign) {
        if (!is_instance(node, Kind::Expression)) return apply(fn, step, node);
        // An expression of a kind not known here maps itself through its own map_tree, so an
        // override of that method is honoured.
        return call_method1(node, reg.s_map_tree, fn);
    }
    if (is_leaf(k)) return apply(fn, step, node);
    return operation_pass(node, fn, step);
}

namespace {

using PassMemo = std::unordered_map<PyObject *, py::object>;

// Same result order as operation_pass, but a node whose operands all come back as the same objects
// is handed to the callable itself instead of a rebuilt copy. The memo makes a sub-tree shared by
// several parents go through the callable once per pass.
py::object reusing_pass(PyObject *node, PyObject *fn, NativeStep step, PassMemo &memo, StableNodes &stable) {
    Kind k = kind_of(node);
    if (k == Kind::Foreign || is_leaf(k)) return map_pass(node, fn, step);
    if (stable.count(node) != 0) return borrow(node);
    auto found = memo.find(node);
    if (found != memo.end()) return found->second;
    RecursionGuard guard(" while mapping an expression");
    OperandView view(node);
    std::vector<py::object> mapped;
    mapped.reserve(static_cast<std::size_t>(view.size()));
    bool changed = false;
    for (PyObject *item : view) {
        mapped.push_back(is_expression(item) ? reusing_pass(item, fn, step, memo, stable) : apply(fn, step, item));
        // Identity is compared, not equality: an equal but newly built operand still counts as a
        // change and forces a rebuild.
        changed = changed || mapped.back().ptr() != item;
    }
    py::object result;
    if (!changed) {
        result = apply(fn, step, node);
        // Its whole sub-tree maps to itself: later passes of the same step keep it too.
        if (result.ptr() == node) stable.emplace(node, result);
    } else {
        std::vector<PyObject *> args;
        args.reserve(mapped.size());
        for (py::object &m : mapped) args.push_back(m.ptr());
        py::object rebuilt = build_node(reinterpret_cast<PyObject *>(Py_TYPE(node)), args.data(),
                                        static_cast<Py_ssize_t>(args.size()));
        result = apply(fn, step, rebuilt.ptr());
    }
    memo.emplace(node, result);
    return result;
}

}  // namespace

// The memo holds results of this one pass and ends with it, while stable belongs to the caller and
// carries over. A given stable set must therefore be used with a single callable, since a node
// that one step leaves alone may be changed by another.
py::object map_pass_reusing(PyObject *node, PyObject *fn, NativeStep step, StableNodes &stable) {
    PassMemo memo;  // the tree keeps its nodes alive for the whole pass
    return reusing_pass(node, fn, step, memo, stable);
}

py::object map_tree_as(Kind owner, PyObject *self, PyObject *fn) {
    std::vector<py::object> fns = callables(fn);
    py::object current = borrow(self);
    bool first = true;
    // Each callable makes a complete pass before the next starts, so with [f, g] g sees the tree
    // that f has finished.
    for (py::object &f : fns) {
        NativeStep step = native_step_of(f.ptr());
        // The first pass must not go through map_pass: for a node of foreign kind that would call
        // its map_tree again, which may be the very call being served. Later passes can, because
        // they work on whatever the previous pass returned.
        if (first)
            current = (owner == Kind::AtomVariable || owner == Kind::IntConstant)
                          ? apply(f.ptr(), step, current.ptr())
                          : operation_pass(current.ptr(), f.ptr(), step);
        else
            current = map_pass(current.ptr(), f.ptr(), step);
        first = false;
    }
    return current;
}

// Repeats whole passes until one returns a tree exactly equal to its input, so the last pass
// merely confirms the result. If fn turns a into b and b into c, the passes give b, c, c: three in
// all.
py::object map_tree_convergence(PyObject *self, PyObject *fn) {
    py::object previous = borrow(self);
    py::object result = call_method1(self, reg.s_map_tree, fn);
    while (!truth(call_method1(result.ptr(), reg.s_exactly_equals, previous.ptr()).ptr())) {
        previous = result;
        result = call_method1(result.ptr(), reg.s_map_tree, fn);
        // Gives Python's signal handlers a chance to run, so a keyboard interrupt can end a loop
        // that does not settle.
        if (PyErr_CheckSignals() < 0) throw py::error_already_set();
    }
    return result;
}

// Unlike map_tree_convergence, fn receives the whole expression each time and does its own
// descent, so it has to be one callable and not a list.
py::object map_convergence(PyObject *self, PyObject *fn) {
    py::object previous = borrow(self);
    py::object result = steal(PyObject_CallOneArg(fn, self));
    while (!truth(call_method1(result.ptr(), reg.s_exactly_equals, previous.ptr()).ptr())) {
        previous = result;
        result = steal(PyObject_CallOneArg(fn, result.ptr()));
        if (PyErr_CheckSignals() < 0) throw py::error_already_set();
    }
    return result;
}

// Lists level by level without self, and repeats an operand as often as it occurs. For And(Or(a,
// b), c) the result is Or(a, b), c, a, b.
py::object rec_list_operands(PyObject *self) {
    py::list found;
    std::vector<py::object> level;
    {
        OperandView view(self);
        for (PyObject *op : view) level.push_back(borrow(op));
    }
    while (!level.empty()) {
        std::vector<py::object> next;
        for (py::object &item : level) {
            found.append(item);
        }
        for (py::object &item : level) {
            if (!is_expression(item.ptr())) continue;
            OperandView view(item.ptr());
            for (PyObject *op : view) next.push_back(borrow(op));
        }
        level.swap(next);
    }
    return std::move(found);
}

}  // namespace kelvane::modelling
