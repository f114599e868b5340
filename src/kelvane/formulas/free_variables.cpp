// The free variables of a QCNF: a mutable set of ints (collections.abc.MutableSet) held as
// sorted, disjoint, non-adjacent half-open ranges, so that a formula whose largest variable
// is 2**31 - 1 keeps two numbers, not two billion set entries. The ranges are the flat list
// [start, stop, start, stop, ...] under "_ranges" in the instance dict, so copies and pickles
// need nothing of their own.
#include "kelvane/formulas/free_variables.hpp"

#include "kelvane/core/classbuilder.hpp"
#include "kelvane/core/errors.hpp"
#include "kelvane/formulas/fastcall.hpp"
#include "kelvane/formulas/native.hpp"

#include <algorithm>
#include <climits>
#include <vector>

namespace kelvane::formulas {

namespace {

using core::ClassBuilder;
using core::var_args;
using core::with_default;

// Null until define_free_variables stores the built class here. The fast paths compare an object's
// exact type with this pointer, so an instance of a subclass takes the general route through its
// own methods.
PyObject *free_variables_class = nullptr;

PyObject *ranges_name() {
    static PyObject *name = PyUnicode_InternFromString("_ranges");
    return name;
}

// Bounds are compared as Python ints, so they may be of any size. A comparison that raises becomes
// a C++ exception here, which lets callers treat the result as a plain bool.
bool less(PyObject *a, PyObject *b) {
    int result = PyObject_RichCompareBool(a, b, Py_LT);
    if (result < 0) throw py::error_already_set();
    return result != 0;
}

// Hands back the live list, not a copy: add_range and remove_range splice it in place. The exact
// type check is what permits the unchecked PyList macros used on the result elsewhere.
py::list ranges_of(py::handle self) {
    py::object ranges = field(self, ranges_name());
    if (!PyList_CheckExact(ranges.ptr())) core::raise(PyExc_TypeError, "free variables hold no range list");
    return py::reinterpret_borrow<py::list>(ranges);
}

// First position whose bound is >= value (left) or > value (right).
Py_ssize_t bisect(PyObject *list, PyObject *value, bool right) {
    // The parity of the result tells where a value lies, because starts sit at even positions and
    // stops at odd ones. In [1, 4, 6, 9], searching right for 3 gives 1, which is odd and so
    // inside 1..3; searching right for 4 gives 2, which is even and so in the gap, as a stop is
    // exclusive.
    Py_ssize_t lo = 0, hi = PyList_GET_SIZE(list);
    while (lo < hi) {
        Py_ssize_t mid = lo + (hi - lo) / 2;
        PyObject *bound = PyList_GET_ITEM(list, mid);
        if (right ? !less(value, bound) : less(bound, value))
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// The new items may be fewer or more than the slots they replace, and an empty list simply deletes
// the slice.
void replace(PyObject *list, Py_ssize_t start, Py_ssize_t stop, py::list items) {
    if (PyList_SetSlice(list, start, stop, items.ptr()) < 0) throw py::error_already_set();
}

// Adds [start, stop), start < stop.
void add_range(py::handle self, py::object start, py::object stop) {
    py::list ranges = ranges_of(self);
    PyObject *list = ranges.ptr();
    // Searching left for start and right for stop makes ranges that merely touch the new one count
    // as overlapping, which keeps neighbours from ending up adjacent. Adding [4, 6) to [1, 4, 6,
    // 9] gives first = 1 and last = 3; both are odd, so they widen to 0 and 4 and the whole list
    // becomes [1, 9].
    Py_ssize_t first = bisect(list, start.ptr(), false), last = bisect(list, stop.ptr(), true);
    py::object low = start, high = stop;
    // An odd position means that start falls inside a range or at its end, so the merged range
    // begins where that one does. The matching step for stop takes over the end of the range it
    // falls in and moves last past it.
    if (first % 2 == 1) low = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(list, --first));
    if (last % 2 == 1) high = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(list, last++));
    py::list merged;
    merged.append(low);
    merged.append(high);
    replace(list, first, last, merged);
}

// Removes [start, stop), start < stop.
void remove_range(py::handle self, py::object start, py::object stop) {
    py::list ranges = ranges_of(self);
    PyObject *list = ranges.ptr();
    // The search sides are the reverse of those in add_range, so a range that only touches the
    // removed span is left alone. Removing [4, 5) from [1, 9] gives first = last = 1; the pieces
    // [1, 4) and [5, 9) are kept and the list becomes [1, 4, 5, 9].
    Py_ssize_t first = bisect(list, start.ptr(), true), last = bisect(list, stop.ptr(), false);
    py::list kept;
    if (first % 2 == 1) {
        PyObject *low = PyList_GET_ITEM(list, --first);
        // When the removal begins exactly at the range's start, nothing remains on the left, and
        // keeping the pair would store an empty range. The test on the right-hand piece does the
        // same for a removal that ends at the range's stop.
        if (less(low, start.ptr())) {
            kept.append(py::reinterpret_borrow<py::object>(low));
            kept.append(start);
        }
    }
    if (last % 2 == 1) {
        PyObject *high = PyList_GET_ITEM(list, last++);
        if (less(stop.ptr(), high)) {
            kept.append(stop);
            kept.append(py::reinterpret_borrow<py::object>(high));
        }
    }
    replace(list, first, last, kept);
}

// Python arithmetic, so the stop after a very large variable does not overflow.
py::object plus_one(py::handle value) { return py::reinterpret_borrow<py::object>(value) + py::int_(1); }

// The int that `value` stands for as a member: an int or an object with __index__.
py::object member(py::handle value) {
    // Floats and strings have no __index__ and raise TypeError here, which is how add and update
    // refuse them.
    PyObject *index = PyNumber_Index(value.ptr());
    if (index == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(index);
}

bool contains(py::handle self, py::handle value) {
    py::object number;
    if (PyLong_Check(value.ptr()) || PyIndex_Check(value.ptr())) {
        number = member(value);
    } else if (PyFloat_Check(value.ptr())) {
        // As in a set of ints: 3.0 is a member where 3 is.
        double d = PyFloat_AS_DOUBLE(value.ptr());
        if (!(d == d) || d != static_cast<double>(static_cast<long long>(d))) return false;
        number = py::reinterpret_steal<py::object>(PyLong_FromDouble(d));
    } else {
        // Anything else, such as a string, is reported as absent rather than raising.
        return false;
    }
    py::list ranges = ranges_of(self);
    // Searching right puts a value equal to a start at an odd position (inside) and one equal to a
    // stop at an even position (outside).
    return bisect(ranges.ptr(), number.ptr(), true) % 2 == 1;
}

py::object count(py::handle self) {
    py::list ranges = ranges_of(self);
    // The sum is a Python int because a few ranges can cover more values than a C integer holds.
    py::object total = py::int_(0);
    for (Py_ssize_t i = 0; i + 1 < PyList_GET_SIZE(ranges.ptr()); i += 2)
        total = total + (py::reinterpret_borrow<py::object>(PyList_GET_ITEM(ranges.ptr(), i + 1)) -
                         py::reinterpret_borrow<py::object>(PyList_GET_ITEM(ranges.ptr(), i)));
    return total;
}

void update_from(py::handle self, py::handle iterable) {
    if (PyRange_Check(iterable.ptr())) {
        py::object step = iterable.attr("step");
        if (step.equal(py::int_(1))) {
            py::object start = iterable.attr("start"), stop = iterable.attr("stop");
            // add_range requires start < stop, so an empty range such as range(5, 5) is dropped
            // here.
            if (less(start.ptr(), stop.ptr())) add_range(self, start, stop);
            return;
        }
    }
    // Other iterables, including ranges with another step, cost one splice per item. If an item is
    // refused, those before it have already been added.
    for (py::handle item : iterable) {
        py::object value = member(item);
        add_range(self, value, plus_one(value));
    }
}

std::string repr_of(py::handle self) {
    py::list ranges = ranges_of(self);
    Py_ssize_t n = PyList_GET_SIZE(ranges.ptr());
    if (n == 0) return "set()";
    py::object total = count(self);
    // Up to 64 members are written out like a plain set, for example {1, 2, 3}. With more, the
    // ranges are shown, so 1..65 reads _FreeVariables(range(1, 66)) and the text does not grow
    // with the size of each range.
    bool small = !less(py::int_(64).ptr(), total.ptr());
    std::string text = small ? "{" : "_FreeVariables(";
    for (Py_ssize_t i = 0; i + 1 < n; i += 2) {
        py::object start = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(ranges.ptr(), i));
        py::object stop = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(ranges.ptr(), i + 1));
        if (i > 0) text += ", ";
        if (small) {
            bool first = true;
            for (py::handle v : py::module_::import("builtins").attr("range")(start, stop)) {
                if (!first) text += ", ";
                text += py::str(v).cast<std::string>();
                first = false;
            }
        } else if ((stop - start).equal(py::int_(1))) {
            text += py::str(start).cast<std::string>();
        } else {
            text += "range(" + py::str(start).cast<std::string>() + ", " + py::str(stop).cast<std::string>() + ")";
        }
    }
    return text + (small ? "}" : ")");
}

}  // namespace

py::object new_free_variables() {
    // The class exists once define_free_variables has run for the module named in the message;
    // calling earlier raises ImportError instead of using a null pointer.
    if (free_variables_class == nullptr) core::raise(PyExc_ImportError, "kelvane.formulas.qcnf is not loaded");
    return py::reinterpret_borrow<py::object>(free_variables_class)();
}

void add_free_range(py::handle free_vars, py::handle start, py::handle stop) {
    py::object low = py::reinterpret_borrow<py::object>(start), high = py::reinterpret_borrow<py::object>(stop);
    // An empty or reversed span adds nothing, and add_range below relies on start < stop.
    if (!less(low.ptr(), high.ptr())) return;
    if (Py_TYPE(free_vars.ptr()) == reinterpret_cast<PyTypeObject *>(free_variables_class)) {
        add_range(free_vars, low, high);
        return;
    }
    // The span is passed on as one range object, so the other set's update decides how to take it
    // in.
    free_vars.attr("update")(py::module_::import("builtins").attr("range")(low, high));
}

namespace {

bool is_free_variables(py::handle obj) {
    return free_variables_class != nullptr && Py_TYPE(obj.ptr()) == reinterpret_cast<PyTypeObject *>(free_variables_class);
}

bool as_long(PyObject *value, long long &out) {
    // The exact check turns away bool and other int subclasses; discard_free then leaves its
    // native path.
    if (!PyLong_CheckExact(value)) return false;
    int overflow = 0;
    out = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (out == -1 && PyErr_Occurred()) throw py::error_already_set();
    // Limiting values to half the long long range leaves room for the later removed[r] + 1, which
    // therefore cannot overflow.
    return overflow == 0 && out > LLONG_MIN / 2 && out < LLONG_MAX / 2;
}

// The ranges as C numbers, or false when one does not fit.
bool ranges_as_longs(py::handle list, std::vector<long long> &bounds) {
    // When false is returned, bounds is only partly filled and must not be used.
    Py_ssize_t n = PyList_GET_SIZE(list.ptr());
    bounds.resize(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!as_long(PyList_GET_ITEM(list.ptr(), i), bounds[static_cast<std::size_t>(i)])) return false;
    return true;
}

}  // namespace

bool free_contains(py::handle free_vars, py::handle value) {
    if (is_free_variables(free_vars)) return contains(free_vars, value);
    int found = PySequence_Contains(free_vars.ptr(), value.ptr());
    if (found < 0) throw py::error_already_set();
    return found != 0;
}

void discard_free(py::handle free_vars, py::handle values) {
    if (is_free_variables(free_vars)) {
        // Many values at once: one merge over the ranges instead of one splice per value.
        py::list ranges = ranges_of(free_vars);
        std::vector<long long> bounds, removed;
        bool native = ranges_as_longs(ranges, bounds);
        for (py::handle value : values) {
            long long v;
            // One bound or value that does not fit as a C number ends the native path. Nothing has
            // been changed in the set by then, since the new list is stored only at the end of the
            // merge.
            if (!native || !PyLong_CheckExact(value.ptr()) || !as_long(value.ptr(), v)) {
                native = false;
                break;
            }
            removed.push_back(v);
        }
        if (native) {
            // Sorted values let the merge walk ranges and removals side by side, with r moving
            // only forward.
            std::sort(removed.begin(), removed.end());
            removed.erase(std::unique(removed.begin(), removed.end()), removed.end());
            std::vector<long long> kept;
            // An upper bound: each removed value can split at most one range in two, which adds
            // two bounds.
            kept.reserve(bounds.size() + 2 * removed.size());
            std::size_t r = 0;
            for (std::size_t i = 0; i + 1 < bounds.size(); i += 2) {
                long long start = bounds[i], stop = bounds[i + 1];
                while (r < removed.size() && removed[r] < start) ++r;
                // Each removed value closes the piece before it and restarts the range just after
                // it. Taking 3 and 4 out of [1, 10) keeps [1, 3), moves start to 4 and then to 5
                // without an empty piece between, and finally keeps [5, 10).
                while (r < removed.size() && removed[r] < stop) {
                    if (removed[r] > start) {
                        kept.push_back(start);
                        kept.push_back(removed[r]);
                    }
                    start = removed[r] + 1;
                    ++r;
                }
                // start has reached stop when the last value of the range was removed, and then no
                // piece is left.
                if (start < stop) {
                    kept.push_back(start);
                    kept.push_back(stop);
                }
            }
            // The list is created at full length, and PyList_SET_ITEM takes over a reference for
            // each slot, hence the release() on every new int.
            py::list fresh(kept.size());
            for (std::size_t i = 0; i < kept.size(); ++i)
                PyList_SET_ITEM(fresh.ptr(), static_cast<Py_ssize_t>(i), int_object(kept[i]).release().ptr());
            set_field(free_vars, ranges_name(), fresh);
            return;
        }
    }
    py::object discard = free_vars.attr("discard");
    for (py::handle value : values) discard(value);
}

void define_free_variables(py::module_ &m) {
    py::object mutable_set = py::module_::import("collections.abc").attr("MutableSet");
    // MutableSet supplies the remaining set operations, such as remove, pop and the operators |, &
    // and -, on top of the methods defined below. Its operators build their result by calling the
    // class with an iterable, so __init__ must keep accepting one.
    ClassBuilder cls(m, "_FreeVariables", py::make_tuple(mutable_set));
    FastClass fast{cls, m.attr("__name__").cast<std::string>()};
    cls.attr("__doc__", py::str("The free variables of a QCNF: a set of ints kept as ranges, so that its size does not "
                                "grow with the largest variable."));
    fast.def("__init__", {"self", with_default("iterable", py::tuple())}, [](Slots a) {
        // The empty list has to be stored first, because update_from reaches the ranges through
        // ranges_of. Calling __init__ again therefore starts from an empty set.
        set_field(h(a[0]), ranges_name(), py::list());
        update_from(h(a[0]), h(a[1]));
        return none();
    });
    fast.def("__contains__", {"self", "value"}, [](Slots a) { return py::object(py::bool_(contains(h(a[0]), h(a[1])))); });
    fast.def("__iter__", {"self"}, [](Slots a) {
        py::list ranges = ranges_of(h(a[0]));
        py::object range = py::module_::import("builtins").attr("range");
        // The range objects are all built before iteration begins, so changing the set during a
        // loop does not disturb that loop.
        py::list parts;
        for (Py_ssize_t i = 0; i + 1 < PyList_GET_SIZE(ranges.ptr()); i += 2)
            parts.append(range(py::handle(PyList_GET_ITEM(ranges.ptr(), i)), py::handle(PyList_GET_ITEM(ranges.ptr(), i + 1))));
        return py::object(py::module_::import("itertools").attr("chain").attr("from_iterable")(parts));
    });
    // len() itself raises OverflowError when the count exceeds the index range, although count()
    // returns the exact number; __eq__ uses count() directly for its own side.
    fast.def("__len__", {"self"}, [](Slots a) { return count(h(a[0])); });
    // Emptiness without the count, which may pass the index range (variables past 2**63).
    fast.def("__bool__", {"self"}, [](Slots a) { return py::object(py::bool_(PyList_GET_SIZE(ranges_of(h(a[0])).ptr()) != 0)); });
    fast.def("add", {"self", "value"}, [](Slots a) {
        py::object value = member(h(a[1]));
        add_range(h(a[0]), value, plus_one(value));
        return none();
    }, "Adds the variable `value`.");
    fast.def("discard", {"self", "value"}, [](Slots a) {
        // A value of an unrelated type, such as a string, returns here as absent, where member()
        // would raise TypeError.
        if (!contains(h(a[0]), h(a[1]))) return none();
        py::object value = member(h(a[1]));
        remove_range(h(a[0]), value, plus_one(value));
        return none();
    }, "Removes the variable `value` if it is present.");
    fast.def("update", {"self", var_args("iterables")}, [](Slots a) {
        for (py::handle iterable : py::reinterpret_borrow<py::tuple>(a[1])) update_from(h(a[0]), iterable);
        return none();
    }, "Adds the variables of each iterable (a range of step 1 in one step).");
    fast.def("clear", {"self"}, [](Slots a) {
        set_field(h(a[0]), ranges_name(), py::list());
        return none();
    }, "Removes every variable.");
    fast.def("copy", {"self"}, [](Slots a) {
        py::object copy = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(Py_TYPE(h(a[0]).ptr())))();
        set_field(copy, ranges_name(), py::list(ranges_of(h(a[0]))));
        return copy;
    }, "A shallow copy.");
    fast.def("__eq__", {"self", "other"}, [](Slots a) -> py::object {
        py::handle self = h(a[0]), other = h(a[1]);
        // Because ranges are sorted, disjoint and non-adjacent, equal sets have equal lists: 1, 2
        // and 3 added in any order give [1, 4]. Code that stored [1, 2, 2, 4] instead would break
        // this comparison.
        if (Py_TYPE(other.ptr()) == Py_TYPE(self.ptr())) return py::bool_(ranges_of(self).equal(ranges_of(other)));
        // Sizes first: a set of other size is unequal without a walk.
        py::object set_type = py::module_::import("collections.abc").attr("Set");
        // NotImplemented lets Python ask the other operand before it falls back to identity.
        if (!py::isinstance(other, set_type)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        if (!count(self).equal(py::int_(py::len(other)))) return py::bool_(false);
        // With equal sizes, finding each item of the other set here is enough; no walk in the
        // other direction is needed.
        for (py::handle item : other)
            if (!contains(self, item)) return py::bool_(false);
        return py::bool_(true);
    });
    // The set is mutable and compares by value, so it is made unhashable like the built-in set.
    cls.attr("__hash__", py::none());
    fast.def("__repr__", {"self"}, [](Slots a) { return py::object(py::str(repr_of(h(a[0])))); });
    py::object klass = cls.build();
    // From here on new_free_variables works and the fast paths recognise instances.
    free_variables_class = keep(klass);
    m.attr("_FreeVariables") = klass;
}

}  // namespace kelvane::formulas
