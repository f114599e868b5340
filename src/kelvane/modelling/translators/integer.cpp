// Unbounded integers for coefficients and bounds: int64 arithmetic with overflow checks,
// falling back to Python ints, and back to int64 as soon as a result fits again.
#include "kelvane/modelling/translators/translators.hpp"

#include <climits>

namespace kelvane::modelling::translate {

namespace {

// Implements exact integer arithmetic with a fast int64 path. A value is held in small_ when it
// fits, and otherwise as a Python int in big_; LLONG_MIN also goes to big_, so small_ can be
// negated without overflow. Each operator tries the int64 path first and otherwise computes with
// Python objects, passing the result through Integer::of, which picks the form again.
py::object python_gcd() {
    static PyObject *fn = py::object(py::module_::import("math").attr("gcd")).inc_ref().ptr();
    return borrow(fn);
}

}  // namespace

Integer Integer::of(PyObject *value) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
    // On overflow the call also returns -1 but sets no exception, so only a pending exception
    // marks a real failure.
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow == 0 && v != LLONG_MIN) return Integer(v);
    Integer big;
    // An int subclass (bool) is stored as the exact int it equals.
    big.big_ = PyLong_CheckExact(value) ? borrow(value) : steal(PyNumber_Index(value));
    return big;
}

// Checks the type first and raises TypeError for anything but an int; a bool passes, being a
// subclass of int.
Integer Integer::of_object(py::object value) {
    if (!PyLong_Check(value.ptr())) throw py::type_error("expected an int");
    return of(value.ptr());
}

py::object Integer::object() const {
    if (big_) return big_;
    return steal(PyLong_FromLongLong(small_));
}

// LLONG_MAX + 1 overflows and is computed by Python. -LLONG_MAX + -1 does not overflow but equals
// LLONG_MIN, so it takes the same route to keep the rule for small_.
Integer Integer::operator+(const Integer &o) const {
    long long r;
    if (!big_ && !o.big_ && !__builtin_add_overflow(small_, o.small_, &r) && r != LLONG_MIN) return Integer(r);
    return of(steal(PyNumber_Add(object().ptr(), o.object().ptr())).ptr());
}

Integer Integer::operator-(const Integer &o) const {
    long long r;
    if (!big_ && !o.big_ && !__builtin_sub_overflow(small_, o.small_, &r) && r != LLONG_MIN) return Integer(r);
    return of(steal(PyNumber_Subtract(object().ptr(), o.object().ptr())).ptr());
}

Integer Integer::operator*(const Integer &o) const {
    long long r;
    if (!big_ && !o.big_ && !__builtin_mul_overflow(small_, o.small_, &r) && r != LLONG_MIN) return Integer(r);
    return of(steal(PyNumber_Multiply(object().ptr(), o.object().ptr())).ptr());
}

Integer Integer::operator-() const {
    if (!big_) return Integer(-small_);  // small_ is never LLONG_MIN
    return of(steal(PyNumber_Negative(big_.ptr())).ptr());
}

Integer Integer::abs() const { return compare(Integer(0)) < 0 ? -*this : *this; }

// Rounds towards minus infinity as Python does, whereas C++ division truncates. For -7 and 2 the
// quotient is -3 with remainder -1; the signs differ, so q drops to -4.
Integer Integer::floordiv(const Integer &o) const {
    if (!big_ && !o.big_ && o.small_ != 0) {
        long long q = small_ / o.small_;
        if ((small_ % o.small_ != 0) && ((small_ < 0) != (o.small_ < 0))) --q;
        return Integer(q);
    }
    // A zero divisor also ends up here, so Python raises its ZeroDivisionError.
    return of(steal(PyNumber_FloorDivide(object().ptr(), o.object().ptr())).ptr());
}

// Euclid's algorithm on the magnitudes, so the result is not negative: 12 and 18 give 6. If one
// argument is 0 the result is the magnitude of the other, and two zeros give 0.
Integer Integer::gcd(const Integer &a, const Integer &b) {
    if (!a.big_ && !b.big_) {
        unsigned long long x = a.small_ < 0 ? -static_cast<unsigned long long>(a.small_) : a.small_;
        unsigned long long y = b.small_ < 0 ? -static_cast<unsigned long long>(b.small_) : b.small_;
        while (y != 0) {
            unsigned long long t = x % y;
            x = y;
            y = t;
        }
        if (x <= static_cast<unsigned long long>(LLONG_MAX)) return Integer(static_cast<long long>(x));
    }
    return of(python_gcd()(a.object(), b.object()).ptr());
}

// Returns -1, 0 or 1. If either value is a Python int, both are compared as Python objects, and a
// failed comparison is rethrown.
int Integer::compare(const Integer &o) const {
    if (!big_ && !o.big_) return small_ < o.small_ ? -1 : small_ > o.small_ ? 1 : 0;
    py::object x = object(), y = o.object();
    int lt = PyObject_RichCompareBool(x.ptr(), y.ptr(), Py_LT);
    if (lt < 0) throw py::error_already_set();
    if (lt) return -1;
    int gt = PyObject_RichCompareBool(x.ptr(), y.ptr(), Py_GT);
    if (gt < 0) throw py::error_already_set();
    return gt ? 1 : 0;
}

}  // namespace kelvane::modelling::translate
