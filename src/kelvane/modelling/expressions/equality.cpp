// Structural equality (exactly_equals), the matching hash, the search for an equal
// sub-tree, copies with other properties, and the reduction that keeps Bool.TRUE and
// Bool.FALSE themselves through copies and pickles.
#include "kelvane/modelling/expressions/nodes.hpp"

#include "kelvane/core/errors.hpp"
#include "kelvane/core/recursion.hpp"

namespace kelvane::modelling {

using core::raise;
using core::RecursionGuard;

namespace {

// Compares, hashes, searches and copies expression trees by their structure, since Python's == on
// a node builds another node. Comparison and hashing choose a rule by kind: the name for
// variables, the constant for int constants, the operands one by one for the rest. Nodes of
// foreign classes go through their Python methods, so overrides there take part. Trees that
// exactly_equals calls equal must hash alike, so a change to one rule has to be matched in the
// other.
bool plain_equal(PyObject *a, PyObject *b) { return truth(steal(PyObject_RichCompare(a, b, Py_EQ)).ptr()); }

}  // namespace

bool exactly_equal_constant(PyObject *a, PyObject *b) {
    bool a_node = is_expression(a);
    bool b_node = is_expression(b);
    // A node does not match a plain value: IntConstant 3 against the int 3 is unequal. Two plain
    // values follow Python's ==, so 1 and True match.
    if (a_node != b_node) return false;
    if (a_node) return exactly_equals(a, b);
    return plain_equal(a, b);
}

bool exactly_equal_operands(PyObject *self, PyObject *o) {
    RecursionGuard guard(" while comparing expressions");
    OperandView mine(self);
    OperandView theirs(o);
    if (mine.size() != theirs.size()) return false;
    for (Py_ssize_t i = 0; i < mine.size(); ++i)
        if (!exactly_equal_constant(mine[i], theirs[i])) return false;
    return true;
}

bool exactly_equals_as(Kind owner, PyObject *self, PyObject *o) {
    // Exact type, not isinstance: Bool x and Int x share a name and still differ.
    if (Py_TYPE(self) != Py_TYPE(o)) return false;
    if (owner == Kind::AtomVariable)
        return plain_equal(get_attr(self, reg.s_name).ptr(), get_attr(o, reg.s_name).ptr());
    if (owner == Kind::IntConstant)
        return plain_equal(get_attr(self, reg.s_constant).ptr(), get_attr(o, reg.s_constant).ptr());
    if (self == o) return true;
    if (kind_of(self) != Kind::Foreign) return exactly_equal_operands(self, o);
    // Called by name, so a Python subclass that overrides the operand comparison has its version
    // used.
    return truth(call_method1(self, reg.s_exactly_equal_operands, o).ptr());
}

bool exactly_equals(PyObject *a, PyObject *b) {
    Kind k = kind_of(a);
    switch (k) {
    case Kind::Foreign: return truth(call_method1(a, reg.s_exactly_equals, b).ptr());
    case Kind::AtomVariable: case Kind::Bool: case Kind::Int: return exactly_equals_as(Kind::AtomVariable, a, b);
    case Kind::IntConstant: return exactly_equals_as(Kind::IntConstant, a, b);
    default: return exactly_equals_as(Kind::Expression, a, b);
    }
}

namespace {

// What hash() gives for an operand.
Py_hash_t operand_hash(PyObject *op) {
    Kind k = kind_of(op);
    if (k == Kind::Foreign) {
        Py_hash_t h = PyObject_Hash(op);
        if (h == -1 && PyErr_Occurred()) throw py::error_already_set();
        return h;
    }
    Kind owner = is_variable(k) ? Kind::AtomVariable : k == Kind::IntConstant ? Kind::IntConstant : Kind::Expression;
    Py_hash_t h = hash_as(owner, op);
    // CPython reserves -1 for a failed hash, and hash() turns it into -2. Doing the same here
    // gives a parent one hash whether the operand is hashed natively or through Python.
    return h == -1 ? -2 : h;
}

Py_hash_t class_hash(PyObject *self) {
    Kind k = kind_of(self);
    if (k != Kind::Foreign) return reg.type_hashes[static_cast<int>(k)];
    return PyObject_Hash(reinterpret_cast<PyObject *>(Py_TYPE(self)));
}

}  // namespace

Py_hash_t hash_as(Kind owner, PyObject *self) {
    Py_hash_t h = class_hash(self);
    if (owner == Kind::AtomVariable || owner == Kind::IntConstant) {
        py::object field = get_attr(self, owner == Kind::AtomVariable ? reg.s_name : reg.s_constant);
        Py_hash_t f = PyObject_Hash(field.ptr());
        if (f == -1 && PyErr_Occurred()) throw py::error_already_set();
        return h ^ f;
    }
    RecursionGuard guard(" while hashing an expression");
    OperandView view(self);
    // XOR ignores order, so a & b and b & a hash alike though they are not exactly equal, and a
    // repeated operand cancels itself out. exactly_equals has to settle such collisions.
    for (PyObject *op : view) h ^= operand_hash(op);
    return h;
}

py::object find_exactly_equals(PyObject *self, PyObject *o) {
    if (!is_expression(o)) raise(PyExc_TypeError, "Expected an Expression but found " + type_text(o));
    RecursionGuard guard(" while searching an expression");
    if (exactly_equals(self, o)) return borrow(self);
    OperandView view(self);
    for (PyObject *op : view) {
        if (!is_expression(op)) continue;
        py::object found = kind_of(op) != Kind::Foreign ? find_exactly_equals(op, o)
                                                        : call_method1(op, reg.s_find_exactly_equals, o);
        // The match itself serves as a mere yes: searching ~(a & b) for a returns the operand a &
        // b, one level below the start, not a.
        if (!found.is_none()) return borrow(op);
    }
    return py::none();
}

py::object with_properties(PyObject *self, PyObject *properties) {
    py::object copy = py::module_::import("copy").attr("deepcopy")(borrow(self));
    // The two constants stay themselves; their shared record is never changed.
    if (copy.ptr() == reg.true_ || copy.ptr() == reg.false_) return copy;
    // The root of the copy takes the new properties; the nodes below it keep what deepcopy gave
    // them.
    set_attr(copy.ptr(), reg.s_properties, properties);
    return copy;
}

py::object bool_reduce(PyObject *self, PyObject *protocol) {
    // A string reduction names a global: copies and unpickled copies are the constant itself.
    if (self == reg.true_) return py::str("Bool.TRUE");
    if (self == reg.false_) return py::str("Bool.FALSE");
    // The method of object is fetched directly; looked up through self it would be this function
    // again, without end.
    py::object base = py::module_::import("builtins").attr("object").attr("__reduce_ex__");
    return base(borrow(self), borrow(protocol));
}

}  // namespace kelvane::modelling
