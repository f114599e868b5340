// Evaluation under an interpretation, the classes' operate, constant folding of n-ary
// nodes, and the rewritings of the comparison nodes (negate, to_less_than). Sums and
// products of ints accumulate in int64 while they fit and fall back to Python ints.
#include "kelvane/modelling/expressions/nodes.hpp"

#include "kelvane/core/errors.hpp"
#include "kelvane/core/recursion.hpp"

namespace kelvane::modelling {

using core::raise;
using core::RecursionGuard;

namespace {

using core::small_int;

// Starts from `start`, combines every operand's value with in-place + or *.
py::object accumulate(PyObject *self, PyObject *interpretation, bool product) {
    OperandView view(self);
    long long acc = product ? 1 : 0;
    py::object big;  // once set, the accumulator lives here
    for (PyObject *op : view) {
        py::object value = value_of(op, interpretation);
        if (!big) {
            long long v;
            long long result;
            // On overflow the result is dropped and acc still lacks this operand, which is then
            // applied once in Python ints. Summing 2**62 twice: the first fits, the second would
            // reach 2**63, so big starts at 2**62 and takes the second value below. A value that
            // small_int declines goes the same way.
            if (small_int(value.ptr(), v) &&
                !(product ? __builtin_mul_overflow(acc, v, &result) : __builtin_add_overflow(acc, v, &result))) {
                acc = result;
                continue;
            }
            big = steal(PyLong_FromLongLong(acc));
        }
        big = steal(product ? PyNumber_InPlaceMultiply(big.ptr(), value.ptr())
                            : PyNumber_InPlaceAdd(big.ptr(), value.ptr()));
    }
    // The test asks whether big was set, not for Python truth, so a Python 0 held there is
    // returned as it is.
    return big ? big : steal(PyLong_FromLongLong(acc));
}

py::object compare(PyObject *self, PyObject *interpretation, int op) {
    py::object left = value_of(get_attr(self, reg.s_left).ptr(), interpretation);
    py::object right = value_of(get_attr(self, reg.s_right).ptr(), interpretation);
    return steal(PyObject_RichCompare(left.ptr(), right.ptr(), op));
}

py::object bool_object(bool value) { return borrow(value ? Py_True : Py_False); }

}  // namespace

// Native nodes skip the Python call. A subclass written in Python has kind Foreign and goes
// through its evaluate, so an override runs; a value that is no expression stands for itself.
py::object value_of(PyObject *operand, PyObject *interpretation) {
    Kind k = kind_of(operand);
    if (k != Kind::Foreign) return evaluate_as(k, operand, interpretation);
    if (is_instance(operand, Kind::Expression)) return call_method1(operand, reg.s_evaluate, interpretation);
    return borrow(operand);
}

// owner names the class whose rule applies and may differ from the kind of self: an And subclass
// written in Python that inherits evaluate arrives with owner And while kind_of(self) is Foreign.
// Switching on kind_of here would miss that case.
py::object evaluate_as(Kind owner, PyObject *self, PyObject *interpretation) {
    switch (owner) {
    case Kind::Bool:
        // The constants are known by identity, ahead of the name lookup, so an interpretation
        // needs no entry for them.
        if (self == reg.true_) return bool_object(true);
        if (self == reg.false_) return bool_object(false);
        [[fallthrough]];
    case Kind::AtomVariable:
    case Kind::Int:
        return steal(PyObject_GetItem(interpretation, get_attr(self, reg.s_name).ptr()));
    case Kind::IntConstant:
        return get_attr(self, reg.s_constant);
    default:
        break;
    }
    RecursionGuard guard(" while evaluating an expression");
    switch (owner) {
    case Kind::Add:
        return accumulate(self, interpretation, false);
    case Kind::Multiply:
        return accumulate(self, interpretation, true);
    case Kind::And:
    case Kind::Or: {
        // Or stops at the first true operand, And at the first false one, and later operands are
        // not evaluated: with a False, a & b gives False even if the interpretation lacks b. When
        // nothing stops the loop the result is the opposite, so And without operands is true and
        // Or without operands false.
        bool stop_on = owner == Kind::Or;
        OperandView view(self);
        for (PyObject *op : view)
            if (truth(value_of(op, interpretation).ptr()) == stop_on) return bool_object(stop_on);
        return bool_object(!stop_on);
    }
    case Kind::Xor: {
        // The first two operands are fetched with a bounds check, so a node with fewer raises
        // IndexError. Further ones are folded in: for three True values the result goes from False
        // to True, the parity of the true operands.
        py::object operands = get_attr(self, reg.s_operands);
        py::object first = value_of(steal(PySequence_GetItem(operands.ptr(), 0)).ptr(), interpretation);
        py::object second = value_of(steal(PySequence_GetItem(operands.ptr(), 1)).ptr(), interpretation);
        py::object result = steal(PyNumber_Xor(first.ptr(), second.ptr()));
        OperandView view(self);
        for (Py_ssize_t i = 2; i < view.size(); ++i)
            result = steal(PyNumber_InPlaceXor(result.ptr(), value_of(view[i], interpretation).ptr()));
        return result;
    }
    case Kind::Iff: {
        // The fold compares the running result with the next value, starting from True. For bools
        // that is true when the number of false operands is even: three False values run False,
        // True, False, so operands that are all equal do not guarantee True.
        py::object result = bool_object(true);
        OperandView view(self);
        for (PyObject *op : view)
            result = steal(PyObject_RichCompare(result.ptr(), value_of(op, interpretation).ptr(), Py_EQ));
        return result;
    }
    case Kind::Not:
        return bool_object(!truth(value_of(get_attr(self, reg.s_operand).ptr(), interpretation).ptr()));
    case Kind::Minus:
        return steal(PyNumber_Negative(value_of(get_attr(self, reg.s_operand).ptr(), interpretation).ptr()));
    case Kind::Substract:
    case Kind::Power: {
        py::object left = value_of(get_attr(self, reg.s_left).ptr(), interpretation);
        py::object right = value_of(get_attr(self, reg.s_right).ptr(), interpretation);
        if (owner == Kind::Substract) return steal(PyNumber_Subtract(left.ptr(), right.ptr()));
        return steal(PyNumber_Power(left.ptr(), right.ptr(), Py_None));
    }
    case Kind::If: {
        py::object left = value_of(get_attr(self, reg.s_left).ptr(), interpretation);
        // A false left side settles the implication and leaves the right one unevaluated. With a
        // true left side the right value is returned as it is, not turned into a bool.
        if (!truth(left.ptr())) return bool_object(true);
        return value_of(get_attr(self, reg.s_right).ptr(), interpretation);
    }
    case Kind::Equality: return compare(self, interpretation, Py_EQ);
    case Kind::LessThan: return compare(self, interpretation, Py_LT);
    case Kind::LessOrEqual: return compare(self, interpretation, Py_LE);
    case Kind::GreaterThan: return compare(self, interpretation, Py_GT);
    case Kind::GreaterOrEqual: return compare(self, interpretation, Py_GE);
    default:
        // A class without an evaluate of its own: the attribute lookup raises.
        return call_method1(self, reg.s_evaluate, interpretation);
    }
}

// args must be a tuple, as its size and items are read with unchecked macros. The two-operand
// kinds read items 0 and 1, Not and Minus read item 0, so the caller has to supply that many; the
// n-ary kinds raise IndexError on an empty tuple.
py::object operate(Kind owner, PyObject *args) {
    Py_ssize_t n = PyTuple_GET_SIZE(args);
    switch (owner) {
    case Kind::Add: case Kind::Multiply: case Kind::And: case Kind::Or: case Kind::Xor: {
        py::object result = steal(PySequence_GetItem(args, 0));
        for (Py_ssize_t i = 1; i < n; ++i) {
            PyObject *v = PyTuple_GET_ITEM(args, i);
            PyObject *r = nullptr;
            switch (owner) {
            case Kind::Add: r = PyNumber_InPlaceAdd(result.ptr(), v); break;
            case Kind::Multiply: r = PyNumber_InPlaceMultiply(result.ptr(), v); break;
            case Kind::And: r = PyNumber_InPlaceAnd(result.ptr(), v); break;
            case Kind::Or: r = PyNumber_InPlaceOr(result.ptr(), v); break;
            default: r = PyNumber_InPlaceXor(result.ptr(), v); break;
            }
            result = steal(r);
        }
        return result;
    }
    case Kind::Iff: {
        PyObject *a = PyTuple_GET_ITEM(args, 0), *b = PyTuple_GET_ITEM(args, 1);
        // Works on truth values but hands back b itself when both are truthy: 2 and 3 give 3, 2
        // and 0 give False, 0 and 0 give True.
        bool ta = truth(a);
        if (ta && truth(b)) return borrow(b);
        if (ta) return bool_object(false);
        return bool_object(!truth(b));
    }
    case Kind::If: {
        PyObject *a = PyTuple_GET_ITEM(args, 0), *b = PyTuple_GET_ITEM(args, 1);
        if (!truth(a)) return bool_object(true);
        return borrow(b);
    }
    case Kind::Not: {
        PyObject *a = PyTuple_GET_ITEM(args, 0);
        // A plain bool is negated logically: ~True would be -2, which is truthy.
        if (PyBool_Check(a)) return bool_object(a == Py_False);
        return steal(PyNumber_Invert(a));
    }
    case Kind::Minus:
        return steal(PyNumber_Negative(PyTuple_GET_ITEM(args, 0)));
    case Kind::Substract:
        return steal(PyNumber_Subtract(PyTuple_GET_ITEM(args, 0), PyTuple_GET_ITEM(args, 1)));
    case Kind::Power:
        return steal(PyNumber_Power(PyTuple_GET_ITEM(args, 0), PyTuple_GET_ITEM(args, 1), Py_None));
    default:
        raise(PyExc_NotImplementedError, "On type " + std::string(py::str(type_of(owner))));
    }
}

namespace {

// The class's operate, natively for the library's classes.
py::object operate_of(PyObject *cls, PyObject *args) {
    // An exact library class takes the native path; for a subclass the attribute is looked up, so
    // its own operate is used if it has one.
    Kind k = kind_of_type(cls);
    switch (k) {
    case Kind::Add: case Kind::Multiply: case Kind::And: case Kind::Or: case Kind::Xor: case Kind::Iff:
    case Kind::If: case Kind::Not: case Kind::Minus: case Kind::Substract: case Kind::Power:
        return operate(k, args);
    default:
        return steal(PyObject_Call(get_attr(cls, reg.s_operate).ptr(), args, nullptr));
    }
}

}  // namespace

py::object try_simplify_constants(Kind owner, PyObject *self) {
    // Rebuilding with the class of self, not with that of owner, keeps an instance of a subclass
    // in its subclass.
    PyObject *cls = reinterpret_cast<PyObject *>(Py_TYPE(self));
    if (owner == Kind::Atom) return borrow(self);
    if (owner == Kind::AbelianSemiGroup) {
        py::object folded;
        py::list remaining;
        OperandView view(self);
        for (PyObject *op : view) {
            py::object value;
            // PyLong_Check also accepts bools, since bool is a subclass of int, so a plain True is
            // folded as a constant.
            if (is_instance(op, Kind::IntConstant))
                value = get_attr(op, reg.s_constant);
            else if (PyLong_Check(op))
                value = borrow(op);
            else {
                remaining.append(borrow(op));
                continue;
            }
            if (!folded)
                folded = value;
            else
                folded = operate_of(cls, py::make_tuple(folded, value).ptr());
        }
        if (!folded) return borrow(self);
        // The folded constant goes first and the rest keep their order, which commutativity
        // allows: Add(x, 2, y, 3) collects 2, then 5, and is rebuilt from 5, x, y.
        py::object constant = build_kind(Kind::IntConstant, &folded.ptr(), 1);
        // args holds bare pointers; constant and remaining own the objects and must live until
        // build_node returns.
        std::vector<PyObject *> args{constant.ptr()};
        for (py::handle item : remaining) args.push_back(item.ptr());
        return build_node(cls, args.data(), static_cast<Py_ssize_t>(args.size()));
    }
    // Expression's rule: the class's operate over the direct operands.
    py::object operands = steal(PySequence_Tuple(call_method0(self, reg.s_list_operands).ptr()));
    return operate_of(cls, operands.ptr());
}

py::object negate(Kind owner, PyObject *self) {
    if (owner == Kind::IntConstant) {
        py::object value = steal(PyNumber_Negative(get_attr(self, reg.s_constant).ptr()));
        return build_kind(Kind::IntConstant, &value.ptr(), 1);
    }
    py::object left = get_attr(self, reg.s_left);
    py::object right = get_attr(self, reg.s_right);
    PyObject *sides[2] = {left.ptr(), right.ptr()};
    switch (owner) {
    case Kind::Equality: {
        // The comparisons have no not-equal class, so the negation of x == 3 becomes (x < 3) | (x
        // > 3).
        py::object less = build_kind(Kind::LessThan, sides, 2);
        py::object greater = build_kind(Kind::GreaterThan, sides, 2);
        return steal(PyNumber_Or(less.ptr(), greater.ptr()));
    }
    case Kind::LessThan: return build_kind(Kind::GreaterOrEqual, sides, 2);
    case Kind::LessOrEqual: return build_kind(Kind::GreaterThan, sides, 2);
    case Kind::GreaterThan: return build_kind(Kind::LessOrEqual, sides, 2);
    case Kind::GreaterOrEqual: return build_kind(Kind::LessThan, sides, 2);
    default: raise(PyExc_NotImplementedError, "Not implemented in PseudoBooleanExpression base class.");
    }
}

py::object to_less_than(Kind owner, PyObject *self) {
    switch (owner) {
    case Kind::LessThan: return borrow(self);
    case Kind::Equality: raise(PyExc_ValueError, "Cannot convert to LessThan an instance of Equality.");
    case Kind::PseudoBooleanExpression:
        raise(PyExc_NotImplementedError, "Not implemented in PseudoBooleanExpression base class.");
    default: break;
    }
    py::object left = get_attr(self, reg.s_left);
    py::object right = get_attr(self, reg.s_right);
    py::object minus_one = steal(PyLong_FromLong(-1));
    if (owner == Kind::GreaterThan) {
        PyObject *sides[2] = {right.ptr(), left.ptr()};
        return build_kind(Kind::LessThan, sides, 2);
    }
    if (owner == Kind::LessOrEqual) {
        // Rests on integer operands: x <= 3 becomes x + -1 < 3. For x = 3.5 the first is false
        // while the second, 2.5 < 3, is true.
        py::object shifted = steal(PyNumber_Add(left.ptr(), minus_one.ptr()));
        PyObject *sides[2] = {shifted.ptr(), right.ptr()};
        return build_kind(Kind::LessThan, sides, 2);
    }
    // GreaterOrEqual is what remains: x >= 3 turns round into 3 + -1 < x, so x = 3 still passes as
    // 2 < 3.
    py::object shifted = steal(PyNumber_Add(right.ptr(), minus_one.ptr()));
    PyObject *sides[2] = {shifted.ptr(), left.ptr()};
    return build_kind(Kind::LessThan, sides, 2);
}

}  // namespace kelvane::modelling
