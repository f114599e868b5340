// Shared natives of the formula modules: fields, literal conversion, model checks, copies.
#include "kelvane/core/errors.hpp"
#include "kelvane/core/numpy_scalars.hpp"
#include "kelvane/formulas/native.hpp"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unordered_map>

namespace kelvane::formulas {

// Backs the formula classes with native steps for reading fields, converting literals, summing
// soft weights, checking models and copying. A batch of clauses is staged: a ClauseConverter opens
// the variable manager, turns the clauses into plain int lists while holding new variables back,
// and commit() writes those to the manager just before the formula's list grows, so a refused
// clause changes neither. Soft weights pass through a NumberSum, which is loaded before and stored
// after the batch through a process-wide table keyed by formula. Objects outside the expected
// exact types go through ordinary Python calls, so that overrides run.
Registry &registry() {
    static Registry *instance = new Registry();
    return *instance;
}

// Builds the table on the first call and keeps it, with its references, for the life of the
// process. Interned strings let dict lookups match a key by pointer before comparing any text.
const Names &names() {
    static const Names *instance = [] {
        auto *n = new Names();
        auto intern = [](const char *text) { return PyUnicode_InternFromString(text); };
        n->max_var_field = intern("_max_var");
        n->mapping = intern("mapping");
        n->inverse_mapping = intern("inverse_mapping");
        n->var_manager = intern("var_manager");
        n->header = intern("_header");
        n->clauses = intern("clauses");
        n->hard_clauses = intern("hard_clauses");
        n->soft_clauses = intern("soft_clauses");
        n->sum_soft_weights_field = intern("_sum_soft_weights");
        n->matrix = intern("_matrix");
        n->free_vars = intern("free_vars");
        n->quants = intern("quants");
        n->name = intern("name");
        n->operand = intern("operand");
        n->get_lit = intern("get_lit");
        n->add_var = intern("add_var");
        n->new_var = intern("new_var");
        n->set_minimum_vars = intern("set_minimum_vars");
        n->max_var = intern("max_var");
        n->num_clauses = intern("num_clauses");
        n->top_weight = intern("top_weight");
        n->write_hook = intern("_write_dimacs");
        n->write_dimacs = intern("write_dimacs");
        n->add_clause = intern("add_clause");
        n->add_clause_raw = intern("_add_clause");
        n->get_lit_clause = intern("_get_lit_clause");
        n->extend_vars_literals = intern("_extend_vars_literals");
        n->stream = intern("stream");
        n->format = intern("format");
        n->write = intern("write");
        n->shuffle = intern("shuffle");
        n->choice = intern("choice");
        n->inf_weight = intern("INF_WEIGHT");
        n->copy = intern("copy");
        n->append = intern("append");
        n->add_comment = intern("add_comment");
        return n;
    }();
    return *instance;
}

namespace {

// Compares the type by pointer, so an instance of a subclass gives false. field(), fields() and
// set_field() rely on that: they reach into the instance dict for the exact classes, while a
// subclass may have properties or attribute hooks that have to run.
bool own_exact(py::handle obj) {
    const Registry &r = registry();
    PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(obj.ptr()));
    return type == r.var_manager || type == r.cnf || type == r.wcnf || type == r.qcnf;
}

}  // namespace

// Reads the instance dict straight when own_exact() allows it, and otherwise, or when the name is
// not in that dict, asks Python for the attribute. The direct read looks at the instance before
// the type, the reverse of Python's order for a property. The result owns its reference.
py::object field(py::handle obj, PyObject *name) {
    if (own_exact(obj)) {
        // The slot is null for a type without an instance dict and may point at null before a dict
        // exists; both cases drop to the attribute lookup below.
        PyObject **slot = _PyObject_GetDictPtr(obj.ptr());
        if (slot != nullptr && *slot != nullptr) {
            // The lookup gives a borrowed reference and null both for a missing key and for a
            // failure, hence the error test two lines down.
            PyObject *value = PyDict_GetItemWithError(*slot, name);
            if (value != nullptr) return py::reinterpret_borrow<py::object>(value);
            if (PyErr_Occurred()) throw py::error_already_set();
        }
    }
    PyObject *value = PyObject_GetAttr(obj.ptr(), name);
    if (value == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

// Reads two fields with one fetch of the dict. The fast path assigns both outputs or neither; if
// either key is missing, both are read again through field(), which can also find them on the
// type.
void fields(py::handle obj, PyObject *first, py::object &first_value, PyObject *second, py::object &second_value) {
    if (own_exact(obj)) {
        PyObject **slot = _PyObject_GetDictPtr(obj.ptr());
        if (slot != nullptr && *slot != nullptr) {
            PyObject *a = PyDict_GetItemWithError(*slot, first);
            // The second lookup is skipped when the first found nothing, so it never starts with
            // an error already set.
            PyObject *b = a ? PyDict_GetItemWithError(*slot, second) : nullptr;
            if (b != nullptr) {
                first_value = py::reinterpret_borrow<py::object>(a);
                second_value = py::reinterpret_borrow<py::object>(b);
                return;
            }
            // A plain miss sets no error, so this stops real lookup failures from being hidden by
            // the slower path.
            if (PyErr_Occurred()) throw py::error_already_set();
        }
    }
    first_value = field(obj, first);
    second_value = field(obj, second);
}

// For the exact classes the value goes right into the instance dict, past any __setattr__ or
// property. Without a dict the attribute protocol does the write. The dict takes its own
// reference, so the caller keeps the one it has.
void set_field(py::handle obj, PyObject *name, py::handle value) {
    if (own_exact(obj)) {
        PyObject **slot = _PyObject_GetDictPtr(obj.ptr());
        if (slot != nullptr && *slot != nullptr) {
            if (PyDict_SetItem(*slot, name, value.ptr()) < 0) throw py::error_already_set();
            return;
        }
    }
    if (PyObject_SetAttr(obj.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
}

// Tells whether the type still finds the very object `ours` under this name, by walking the method
// resolution order without binding anything. An override in a subclass gives another object and so
// false. Attributes set on the instance are not looked at. The null test keeps a missing name from
// matching an unset hook.
bool inherits(py::handle obj, PyObject *name, PyObject *ours) {
    return ours != nullptr && _PyType_Lookup(Py_TYPE(obj.ptr()), name) == ours;
}

void raise_cnf(const char *message) { core::raise(registry().cnf_exception, message); }

// Formats as an f-string without a format spec does, so a type's own __format__ decides the text,
// and then turns the result into UTF-8 bytes.
std::string printed(py::handle value) {
    py::object text = py::reinterpret_steal<py::object>(PyObject_Format(value.ptr(), nullptr));
    if (!text) throw py::error_already_set();
    return text_of(text);
}

std::string short_repr(py::handle value) {
    std::string text = text_of(py::repr(value));
    if (text.size() <= 80) return text;
    // 76 bytes plus the 4 of the ellipsis make 80, the longest result. The loop steps back while
    // the cut would fall on a UTF-8 continuation byte: with a three-byte character at bytes 75 to
    // 77, keep goes from 76 to 75 and the whole character is dropped.
    std::size_t keep = 76;
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xc0) == 0x80) --keep;
    return text.substr(0, keep) + " ...";
}

// Throws a ValueError for a comment that could not be written as one line and returns quietly
// otherwise. The argument has to be a str: the length call sets an error for anything else, which
// is thrown from here.
void check_comment_line(py::handle comment) {
    PyObject *text = comment.ptr();
    Py_ssize_t size = PyUnicode_GetLength(text);
    if (size < 0) throw py::error_already_set();
    // A carriage return is refused as well as a newline, because text readers with universal
    // newlines end a line at either.
    for (Py_UCS4 line_end : {Py_UCS4('\n'), Py_UCS4('\r')}) {
        Py_ssize_t at = PyUnicode_FindChar(text, line_end, 0, size, 1);
        // The search gives -1 for a character that is absent and -2 for a failure, so the two must
        // not be tested together as negative.
        if (at == -2) throw py::error_already_set();
        if (at >= 0)
            core::raise(PyExc_ValueError, "The comment " + short_repr(comment) +
                                              " holds a line break: a comment is one line of the DIMACS text, and "
                                              "this one would read back as several comments");
    }
    // A file holds a surrogate only as the byte it escapes (U+DC80..U+DCFF, how the readers keep
    // a byte that is not UTF-8); any other has no bytes to be written as.
    if (PyUnicode_KIND(text) == PyUnicode_1BYTE_KIND) return;
    // Strings stored with one byte a character have returned above, since they hold nothing past
    // U+00FF. In the wider ones a character such as U+D800 is refused, while U+DC80 passes as an
    // escaped byte.
    for (Py_ssize_t i = 0; i < size; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(text, i);
        if (c >= 0xd800 && c <= 0xdfff && !(c >= 0xdc80 && c <= 0xdcff)) {
            char code[16];
            std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
            core::raise(PyExc_ValueError, "The comment " + short_repr(comment) + " holds the surrogate " + code +
                                              ", which no file can hold: only U+DC80 to U+DCFF, the readers' escapes "
                                              "of bytes that are not UTF-8, are written (as those bytes)");
        }
    }
}

// A numpy scalar can print just like the Python number it holds, so its type name follows in
// parentheses to tell the reader what was really passed.
std::string printed_refused(py::handle value) {
    std::string text = printed(value);
    if (core::numpy_kind(value.ptr()) != core::NumpyKind::none)
        text += std::string(" (") + Py_TYPE(value.ptr())->tp_name + ")";
    return text;
}

// A clause takes no bool for a literal, as the solvers take none: True is no variable.
void refuse_bool_literal(PyObject *item) {
    // bool is a subclass of int, so without this test True would pass the int checks of the
    // callers and go on as the literal 1.
    if (PyBool_Check(item))
        core::raise(PyExc_ValueError, std::string("Unexpected literal ") + (item == Py_True ? "True" : "False") + " (bool)");
}

// Gives str(value) as UTF-8 bytes. The surrogatepass handler lets lone surrogates through, which
// would otherwise raise while an error message is being built; the bytes are then not strict
// UTF-8. The explicit size keeps embedded null characters.
std::string text_of(py::handle value) {
    py::object text = py::reinterpret_steal<py::object>(PyObject_Str(value.ptr()));
    if (!text) throw py::error_already_set();
    py::object bytes =
        py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
    if (!bytes) throw py::error_already_set();
    return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

// Strips an int subclass down to its value, so that True becomes 1. A plain int and anything that
// is not an int come back as the same object, so a caller that needs an int must check for one
// itself.
py::object exact_int(py::handle value) {
    if (PyLong_CheckExact(value.ptr()) || !PyLong_Check(value.ptr())) return py::reinterpret_borrow<py::object>(value);
    PyObject *exact = PyNumber_Index(value.ptr());
    if (exact == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(exact);
}

// Brings a weight down to a plain int or float where its type allows. A value it has no rule for,
// such as a Fraction, a Decimal or a string, is returned as it came and without an error, which
// leaves the decision to the caller: checked_weight() refuses what is no real number, NumberSum
// has branches for the rest.
py::object exact_weight(py::handle value) {
    PyObject *obj = value.ptr();
    if (PyLong_CheckExact(obj) || PyFloat_CheckExact(obj)) return py::reinterpret_borrow<py::object>(value);
    if (PyLong_Check(obj)) return exact_int(value);
    // numpy.float64 derives from Python's float, so it is settled here, before the numpy switch.
    if (PyFloat_Check(obj)) return py::reinterpret_steal<py::object>(PyFloat_FromDouble(PyFloat_AS_DOUBLE(obj)));
    PyObject *made = nullptr;
    switch (core::numpy_kind(obj)) {
    case core::NumpyKind::boolean: return int_object(core::truth(obj) ? 1 : 0);
    case core::NumpyKind::integer: made = PyNumber_Index(obj); break;
    case core::NumpyKind::floating: made = PyNumber_Float(obj); break;
    case core::NumpyKind::array: {
        // A 0-d array counts as the scalar it holds.
        py::object ndim = value.attr("ndim");
        // An array with one or more dimensions is no single number and is returned as it is.
        if (!PyLong_CheckExact(ndim.ptr()) || PyLong_AsLong(ndim.ptr()) != 0)
            return py::reinterpret_borrow<py::object>(value);
        // Indexing with an empty tuple takes the one element out of an array without dimensions.
        py::object scalar = py::reinterpret_steal<py::object>(PyObject_GetItem(obj, py::tuple().ptr()));
        if (!scalar) throw py::error_already_set();
        // If indexing gives an array again, the recursion below might not end, so the value is
        // handed back unchanged.
        if (core::numpy_kind(scalar.ptr()) == core::NumpyKind::array) return py::reinterpret_borrow<py::object>(value);
        return exact_weight(scalar);
    }
    case core::NumpyKind::none:
        // An object with __index__ counts as an int. Fraction and Decimal have no such method and
        // leave here unchanged.
        if (!PyIndex_Check(obj)) return py::reinterpret_borrow<py::object>(value);
        made = PyNumber_Index(obj);
        break;
    }
    // The cases that return directly never get here, so null means that a conversion call failed
    // and has set the error.
    if (made == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(made);
}

// Returns a borrowed reference, or null without an error when the value is outside -5 to 256. The
// table has 5 + 1 + 256 = 262 slots and is indexed by value + 5, so -5 lands in slot 0 and 256 in
// slot 261. It keeps its references for good, which is why callers may hold the pointer but must
// take a reference before giving it away.
PyObject *shared_literal(long long value) {
    if (value < -5 || value > 256) return nullptr;
    static PyObject *small_ints[262] = {};
    PyObject *&slot = small_ints[value + 5];
    if (slot == nullptr) {
        slot = PyLong_FromLongLong(value);  // CPython's own cached object
        if (slot == nullptr) throw py::error_already_set();
    }
    return slot;
}

// Fixes the items in a tuple that owns them, so a loop stays in range and its items stay alive
// even if Python code run by the loop changes the source list. A plain tuple is returned itself,
// as it cannot change.
py::object snapshot(py::handle iterable) {
    PyObject *items = PySequence_Tuple(iterable.ptr());
    if (items == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(items);
}

// ----- NumberSum -----

namespace {

struct ExactKinds {
    py::object decimal, fraction;
};

// Imports the two classes at the first use and keeps them for the life of the process, so no
// reference is dropped after the interpreter has shut down. If an import throws, the static stays
// unset and the next call tries again.
const ExactKinds &exact_kinds() {
    static ExactKinds *kinds = [] {
        auto *made = new ExactKinds;
        made->decimal = py::module_::import("decimal").attr("Decimal");
        made->fraction = py::module_::import("fractions").attr("Fraction");
        return made;
    }();
    return *kinds;
}

bool instance_of(PyObject *obj, const py::object &type) {
    int result = PyObject_IsInstance(obj, type.ptr());
    if (result < 0) throw py::error_already_set();
    return result != 0;
}

py::object python_add(py::handle a, py::handle b) {
    PyObject *sum = PyNumber_Add(a.ptr(), b.ptr());
    if (sum == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(sum);
}

// Adds `x` to the non-overlapping partials (increasing magnitude) of an exact float sum, as
// math.fsum does (Shewchuk). False, with `partials` unchanged, when a partial overflows.
bool add_partial(Partials &partials, double x) {
    // `x` must be finite. The copy is made only when the term or the largest partial exceeds
    // 1e300; below that the sum stays far from the double limit of about 1.8e308, so there is
    // nothing to restore.
    Partials saved;
    bool near_limit = std::fabs(x) > 1e300 || (!partials.empty() && std::fabs(partials.back()) > 1e300);
    if (near_limit) saved = partials;
    std::size_t used = 0;
    for (std::size_t k = 0; k < partials.size(); ++k) {
        double y = partials[k];
        // The rounding error below is exact only if x has the larger magnitude. With x = 1e16 and
        // y = 1, hi is 1e16, as doubles there are 2 apart, and lo = 1 - (1e16 - 1e16) = 1, so the
        // lost 1 is kept as a partial.
        if (std::fabs(x) < std::fabs(y)) std::swap(x, y);
        double hi = x + y;
        double lo = y - (hi - x);
        // `used` is at most k here, so the errors overwrite slots that were already read and the
        // list is compacted in place.
        if (lo != 0.0) partials[used++] = lo;
        x = hi;
    }
    // An overflow shows up as an infinity or a NaN in the running sum. The list has been partly
    // overwritten by then, so the saved copy goes back in.
    if (!std::isfinite(x)) {
        partials = std::move(saved);
        return false;
    }
    // The stale tail is cut before the largest part is appended, which keeps the order of
    // increasing magnitude. A zero is appended too, so after a success the list holds at least one
    // partial.
    partials.shrink(used);
    partials.push_back(x);
    return true;
}

// The exact sum of the partials, rounded once to the nearest double (ties to even), as the
// last step of math.fsum.
double round_partials(const Partials &partials) {
    std::size_t n = partials.size();
    if (n == 0) return 0.0;
    double hi = partials[--n], lo = 0.0;
    // Adds from the largest partial down and stops at the first addition that is not exact. The
    // partials below that point can matter only when the error is exactly half a unit, which the
    // next step settles.
    while (n > 0) {
        double x = hi, y = partials[--n];
        hi = x + y;
        double yr = hi - x;
        lo = y - yr;
        if (lo != 0.0) break;
    }
    // Corrects a tie that was broken the wrong way. For partials 0.001, 1 and 1e16 the loop leaves
    // hi = 1e16 and lo = 1, exactly halfway to the next double, and 0.001 shows that the true sum
    // lies above the half. Doubling lo gives 2, 1e16 + 2 is exact, and hi moves up to it. If lo is
    // not exactly half a unit, the equality fails and hi stays.
    if (n > 0 && ((lo < 0.0 && partials[n - 1] < 0.0) || (lo > 0.0 && partials[n - 1] > 0.0))) {
        double y = lo * 2.0, x = hi + y;
        if (y == x - hi) hi = x;
    }
    return hi;
}

// Exact for ints, finite floats and finite Decimals. An infinity or a NaN makes the Fraction
// constructor raise, so callers sort those out first.
py::object fraction_of(py::handle value) { return exact_kinds().fraction(value); }

// An exact Decimal for the int or Fraction `exact` whose denominator divides a power of ten,
// with an exponent no larger than `exponent`, as Python's `+` of Decimals chooses it.
py::object exact_decimal(py::handle exact, long exponent) {
    // int and Fraction both have these two attributes, so the code below needs no case for each.
    py::object numerator = exact.attr("numerator"), denominator = exact.attr("denominator");
    py::object ten = int_object(10), zero = int_object(0);
    long scale = 0;
    py::object scaled = numerator;
    for (;;) {
        // Multiplies by ten until the denominator divides the number; the count is the fewest
        // decimal places that hold it. For 5/4 the remainders are 1, 2 and 0, which gives a scale
        // of 2.
        py::object rest = py::reinterpret_steal<py::object>(PyNumber_Remainder(scaled.ptr(), denominator.ptr()));
        if (!rest) throw py::error_already_set();
        if (PyObject_RichCompareBool(rest.ptr(), zero.ptr(), Py_EQ) == 1) break;
        // A denominator with a prime factor other than 2 and 5, such as 3, never leaves remainder
        // 0, so the limit is what ends the loop.
        if (scale > 100000) core::raise(PyExc_ValueError, "no exact Decimal for " + text_of(exact));
        scaled = py::reinterpret_steal<py::object>(PyNumber_Multiply(scaled.ptr(), ten.ptr()));
        if (!scaled) throw py::error_already_set();
        ++scale;
    }
    // With 5/4 and an exponent of -1 this is min(-1, -2) = -2, the digits are 5 * 100 / 4 = 125
    // and the text is 125E-2, that is 1.25. The result is at most 0, so ten is raised to a
    // non-negative power and remains an int.
    long shown = std::min(exponent, -scale);
    py::object power = py::reinterpret_steal<py::object>(PyNumber_Power(ten.ptr(), int_object(-shown).ptr(), Py_None));
    if (!power) throw py::error_already_set();
    py::object digits = py::reinterpret_steal<py::object>(PyNumber_Multiply(numerator.ptr(), power.ptr()));
    if (!digits) throw py::error_already_set();
    // The division leaves no remainder, because the power of ten has at least `scale` zeros.
    digits = py::reinterpret_steal<py::object>(PyNumber_FloorDivide(digits.ptr(), denominator.ptr()));
    if (!digits) throw py::error_already_set();
    // Goes through text because the Decimal constructor keeps the digits it is given, whereas
    // Decimal arithmetic would round them to the precision of the current context.
    return exact_kinds().decimal(py::str(digits) + py::str("E") + py::str(int_object(shown)));
}

}  // namespace

namespace {

// Compares as Python numbers, so a value too large for a double need not be converted to one
// first. DBL_MAX itself is not beyond.
bool beyond_doubles(py::handle number) {
    static PyObject *largest = PyFloat_FromDouble(DBL_MAX);
    py::object magnitude = py::reinterpret_steal<py::object>(PyNumber_Absolute(number.ptr()));
    if (!magnitude) throw py::error_already_set();
    int beyond = PyObject_RichCompareBool(magnitude.ptr(), largest, Py_GT);
    if (beyond < 0) throw py::error_already_set();
    return beyond != 0;
}

}  // namespace

// first_ is set while the start value is added, so that a start without an exact form is taken as
// it is instead of being added to 0. The exponent starts at LONG_MAX so that the first Decimal
// sets it through min().
NumberSum::NumberSum(py::handle start) {
    flags_ = 0;
    decimal_exponent_ = LONG_MAX;
    first_ = true;
    add(start);
    first_ = false;
}

// Keeps the integer part in two pieces: small_ as long as the addition fits a long long, big_ for
// the terms that do not. If small_ is 2^63 - 1 and 1 is added, small_ stays and big_ takes the 1;
// exact() and compute_value() join them.
void NumberSum::add_int(py::handle exact) {
    flags_ |= had_int;
    long long v, sum;
    if (small_int(exact.ptr(), v) && !__builtin_add_overflow(small_, v, &sum)) {
        small_ = sum;
        return;
    }
    // An int of fewer than 1024 bits is below 2^1023 and so within the double range, which makes
    // the bit count a cheap filter before the Python comparison. The flag later keeps an overflow
    // from being turned into infinity.
    if (_PyLong_NumBits(exact.ptr()) >= 1024 && beyond_doubles(exact)) flags_ |= had_huge;
    big_ = python_add(big_ ? big_ : int_object(0), exact);
}

// An unset rational_ stands for no rational part. compute_value() looks at that to take its fast
// path, so no zero Fraction is stored up front.
void NumberSum::add_rational(py::handle fraction) {
    rational_ = rational_ ? python_add(rational_, fraction) : py::reinterpret_borrow<py::object>(fraction);
}


// Takes finite values only. Once the partials overflow, the sum goes on as a Fraction and can come
// back into range: 1e308 + 1e308 - 1e308 leaves the Fraction 2e308 and the partial -1e308, and
// value() gives 1e308. had_float stays set, so the result is still a float.
void NumberSum::add_float(double value) {
    flags_ |= had_float;
    if (add_partial(partials_, value)) return;
    // Past the double range: the partials and the term go on as a Fraction.
    for (double partial : partials_) add_rational(fraction_of(py::float_(partial)));
    // The partials now live in rational_ and would be counted twice if they stayed.
    partials_.clear();
    add_rational(fraction_of(py::float_(value)));
}

// Gives up the exact sum: the value so far plus the term, added by Python, becomes python_, and
// add() sends later terms there too. Infinities, NaNs and number types without an exact branch end
// up here.
void NumberSum::to_python(py::handle term) {
    python_ = first_ ? py::reinterpret_borrow<py::object>(term) : python_add(value(), term);
    // value() above has just filled the cache with the sum before this term, so it is cleared
    // again.
    value_ = py::object();
}

// Sorts a term into the part that can hold it exactly: ints, float partials, or the rational part
// for Fractions and Decimals. The flags remember which kinds came in, since these alone decide the
// type of the result in compute_value().
void NumberSum::add(py::handle given) {
    value_ = py::object();
    PyObject *t = given.ptr();
    py::object plain;
    if (!PyLong_CheckExact(t) && !PyFloat_CheckExact(t)) {
        plain = exact_weight(given);
        t = plain.ptr();
    }
    // After one term without an exact form there is no exact sum to go back to, so the rest is
    // plain Python addition in the order given.
    if (python_) {
        python_ = python_add(python_, t);
        return;
    }
    if (PyLong_CheckExact(t)) {
        long long v, sum;
        if (small_int(t, v) && !__builtin_add_overflow(small_, v, &sum)) {
            flags_ |= had_int;
            small_ = sum;
            return;
        }
        add_int(t);
        return;
    }
    if (PyFloat_CheckExact(t)) {
        double d = PyFloat_AS_DOUBLE(t);
        // An infinity or a NaN fails this test and falls through to to_python() at the end.
        if (std::isfinite(d)) {
            add_float(d);
            return;
        }
    } else if (instance_of(t, exact_kinds().fraction)) {
        flags_ |= had_fraction | (beyond_doubles(t) ? had_huge : 0);
        add_rational(t);
        return;
    } else if (instance_of(t, exact_kinds().decimal)) {
        py::handle term(t);
        // The exponent of a non-finite Decimal is a letter and not a number, so those go to
        // to_python() as well.
        if (core::truth(term.attr("is_finite")())) {
            py::object exponent = term.attr("as_tuple")().attr("exponent");
            long e = PyLong_AsLong(exponent.ptr());
            if (e == -1 && PyErr_Occurred()) throw py::error_already_set();
            flags_ |= had_decimal | (beyond_doubles(term) ? had_huge : 0);
            // Keeps the smallest exponent seen, as Decimal addition does: 1.5 has -1 and 0.25 has
            // -2, so the sum is shown with -2.
            decimal_exponent_ = std::min(decimal_exponent_, e);
            add_rational(fraction_of(term));
            return;
        }
    }
    to_python(py::handle(t));
}

// The unrounded total as an int or a Fraction, or None once python_ has taken over. The parts do
// not overlap, so they are simply added up.
py::object NumberSum::exact() const {
    if (python_) return py::none();
    py::object total = int_object(small_);
    if (big_) total = python_add(total, big_);
    for (double partial : partials_) total = python_add(total, fraction_of(py::float_(partial)));
    if (rational_) total = python_add(total, rational_);
    return total;
}

// Computes once and hands out the same object until the next add(). store_soft_sum() depends on
// that identity: the object in its table has to be the one written to the formula.
py::object NumberSum::value() const {
    if (!value_) value_ = compute_value();
    return value_;
}

// Chooses the type by the kinds that were added: a float makes the result a float, else a Fraction
// makes it a Fraction, else a Decimal makes it a Decimal, and ints alone give an int. The exact
// total is rounded once at the end, so ten terms of 0.1 give 1.0, where adding them one by one as
// floats gives 0.9999999999999999.
py::object NumberSum::compute_value() const {
    if (python_) return python_;
    if ((flags_ & (had_float | had_decimal | had_fraction)) == 0)
        return big_ ? python_add(big_, int_object(small_)) : int_object(small_);
    if (flags_ & had_float) {
        // An int of magnitude up to 2^53 converts to a double without rounding, so it can join the
        // partials exactly. A larger one takes the Fraction route below.
        constexpr long long exact_limit = 1LL << 53;
        if (!big_ && !rational_ && small_ <= exact_limit && small_ >= -exact_limit) {
            if (small_ == 0) return py::reinterpret_steal<py::object>(PyFloat_FromDouble(round_partials(partials_)));
            // Works on a copy, because small_ is still counted separately and the method must
            // leave the sum as it is.
            Partials partials = partials_;
            add_partial(partials, static_cast<double>(small_));
            return py::reinterpret_steal<py::object>(PyFloat_FromDouble(round_partials(partials)));
        }
        py::object total = exact();
        // The total is still exact at this point, so this is the single rounding.
        PyObject *rounded = PyNumber_Float(total.ptr());
        if (rounded == nullptr) {
            // Floats past the double range give inf, as float addition does.
            if ((flags_ & had_huge) || !PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
            // Reached only for an overflow without a huge int, Fraction or Decimal among the
            // terms; with one of those the OverflowError goes to the caller. The sign of the
            // infinity comes from the exact total.
            PyErr_Clear();
            int positive = PyObject_RichCompareBool(total.ptr(), int_object(0).ptr(), Py_GT);
            if (positive < 0) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(PyFloat_FromDouble(positive ? HUGE_VAL : -HUGE_VAL));
        }
        return py::reinterpret_steal<py::object>(rounded);
    }
    py::object total = exact();
    if (flags_ & had_fraction) return PyLong_Check(total.ptr()) ? fraction_of(total) : total;
    // An int counts as a Decimal of exponent 0, so 1E+3 plus the int 1 may not keep the exponent 3
    // and is limited to 0.
    return exact_decimal(total, (flags_ & had_int) ? std::min(decimal_exponent_, 0L) : decimal_exponent_);
}

// True when the float from value() may differ from the exact sum, so that the exact parts are
// worth keeping. 0.5 + 0.25 leaves the single partial 0.75 and gives false, while 0.1 + 0.2 leaves
// two partials and gives true. Any integer part beside a float counts as well, even where the
// result happens to be exact.
bool NumberSum::rounded() const {
    if (python_ || (flags_ & had_float) == 0) return false;
    return big_ || rational_ || small_ != 0 || partials_.size() > 1;
}

namespace {

// The exact soft-weight sums of the formulas whose float sums were rounded, by formula, each
// valid while the formula's `_sum_soft_weights` is the object stored with it. An entry goes
// when its formula does (a weak reference's callback); formulas without weak references keep
// none. Pickles and deep copies carry no entry: they go on from the rounded value.
struct SoftSum {
    // Holding this reference keeps the object alive, so its address cannot be reused by another
    // float and the pointer comparison in load_soft_sum() is reliable.
    py::object stored;
    NumberSum sum;
    py::object watch;  // the weak reference that drops the entry
};

// The key is a bare pointer without a reference, so the table does not keep a formula alive; the
// weak reference in the entry removes it in time. The map itself is not destroyed at exit, as it
// holds Python objects.
std::unordered_map<PyObject *, SoftSum> &soft_sums() {
    static auto *sums = new std::unordered_map<PyObject *, SoftSum>();
    return *sums;
}

}  // namespace

// Continues from the exact sum if the formula still holds the very object that was stored with it.
// When other code has assigned a new weight sum, the pointers differ and the sum starts afresh
// from the value found. Returns a copy, so adding to it changes nothing until store_soft_sum().
NumberSum load_soft_sum(py::handle wcnf) {
    py::object stored = field(wcnf, names().sum_soft_weights_field);
    // Entries exist only for rounded sums, and those are floats, so other types skip the table.
    if (PyFloat_CheckExact(stored.ptr()) && !soft_sums().empty()) {
        auto found = soft_sums().find(wcnf.ptr());
        if (found != soft_sums().end() && found->second.stored.ptr() == stored.ptr()) return found->second.sum;
    }
    return NumberSum(stored);
}

// Writes the value to the formula and brings its table entry in line: created or updated if the
// value was rounded, removed if it holds the whole sum.
void store_soft_sum(py::handle wcnf, const NumberSum &sum) {
    py::object value = sum.value();
    auto &sums = soft_sums();
    auto found = sums.empty() ? sums.end() : sums.find(wcnf.ptr());
    if (sum.rounded()) {
        if (found == sums.end()) {
            PyObject *key = wcnf.ptr();
            // Captures the address and not a reference, which would keep the formula alive for
            // ever. The callback runs as the formula goes away, before its address can be given to
            // a new one.
            py::cpp_function forget([key](py::handle) { soft_sums().erase(key); });
            // The entry owns the weak reference. Erasing the entry destroys it too, and a weak
            // reference that is gone no longer calls back.
            PyObject *watch = PyWeakref_NewRef(wcnf.ptr(), forget.ptr());
            if (watch != nullptr) {
                found = sums.emplace(key, SoftSum{py::object(), NumberSum(), py::reinterpret_steal<py::object>(watch)}).first;
            } else if (PyErr_ExceptionMatches(PyExc_TypeError)) {
                PyErr_Clear();  // no weak references: the rounded value only
            } else {
                throw py::error_already_set();
            }
        }
        if (found != sums.end()) {
            // Both parts change together: a new sum beside an old object would fail the identity
            // test when it is next loaded.
            found->second.stored = value;
            found->second.sum = sum;
        }
    } else if (found != sums.end()) {
        sums.erase(found);
    }
    // Stores the same object as the entry; an equal float created anew would not be recognised.
    set_field(wcnf, names().sum_soft_weights_field, value);
}

// ----- ClauseConverter -----

bool ClauseConverter::open(py::handle vm) {
    // False means that the caller has to take the attribute-call path. It is returned without a
    // Python error for a subclass, a missing field, a field of another type or a maximum out of
    // range; only a failed lookup or a dict that cannot be made throws. Call this before any other
    // method.
    if (reinterpret_cast<PyObject *>(Py_TYPE(vm.ptr())) != registry().var_manager) return false;
    PyObject **dict_slot = _PyObject_GetDictPtr(vm.ptr());
    if (dict_slot != nullptr && *dict_slot != nullptr) {
        vm_dict_ = py::reinterpret_borrow<py::object>(*dict_slot);
    } else {
        vm_dict_ = py::reinterpret_steal<py::object>(PyObject_GenericGetDict(vm.ptr(), nullptr));
        if (!vm_dict_) throw py::error_already_set();
    }
    const Names &n = names();
    PyObject *max_var = PyDict_GetItemWithError(vm_dict_.ptr(), n.max_var_field);
    // Each lookup depends on the one before, so `inverse` is null if any of the three fields is
    // missing and a single test below covers them.
    PyObject *mapping = max_var ? PyDict_GetItemWithError(vm_dict_.ptr(), n.mapping) : nullptr;
    PyObject *inverse = mapping ? PyDict_GetItemWithError(vm_dict_.ptr(), n.inverse_mapping) : nullptr;
    if (PyErr_Occurred()) throw py::error_already_set();
    if (inverse == nullptr || !PyLong_CheckExact(max_var) || !PyDict_CheckExact(mapping) || !PyDict_CheckExact(inverse))
        return false;
    // The bound of 2^62 leaves room to count new variables upwards in a long long; resolve() stops
    // at the same bound.
    if (!small_int(max_var, running_max_) || running_max_ < 0 || running_max_ >= (1LL << 62)) return false;
    // commit() compares against this to see whether the maximum has moved.
    opened_max_ = running_max_;
    vm_ = py::reinterpret_borrow<py::object>(vm);
    mapping_ = py::reinterpret_borrow<py::object>(mapping);
    inverse_ = py::reinterpret_borrow<py::object>(inverse);
    return true;
}

// Loads the two classes when the first literal that is not an int turns up, so batches of plain
// ints never pay for the import.
void ClauseConverter::load_modelling() {
    if (bool_class_) return;
    py::module_ modelling = py::module_::import("kelvane.modelling.modelling");
    bool_class_ = modelling.attr("Bool");
    not_class_ = modelling.attr("Not");
}

// Records the largest variable of the clause, as a long long where it fits and as a Python int in
// big_max_ where it does not. `value` has no meaning when `fits` is false and is not read then.
void ClauseConverter::note_literal(PyObject *exact, long long value, bool fits) {
    if (fits) {
        long long magnitude = value < 0 ? -value : value;
        if (magnitude > clause_max_abs_) clause_max_abs_ = magnitude;
        return;
    }
    py::object magnitude = py::reinterpret_steal<py::object>(PyNumber_Absolute(exact));
    if (!magnitude) throw py::error_already_set();
    if (!big_max_) {
        big_max_ = magnitude;
        return;
    }
    int greater = PyObject_RichCompareBool(magnitude.ptr(), big_max_.ptr(), Py_GT);
    if (greater < 0) throw py::error_already_set();
    if (greater) big_max_ = magnitude;
}

// Reduces a modelling literal to a signed id by peeling off Not layers and flipping the sign for
// each: with x as variable 7, Not(Not(Not(x))) gives -7. An int inside Not is accepted too. With
// `insert` an unknown name gets a new id that stays within the converter until commit(); without
// it a KeyError is raised.
long long ClauseConverter::resolve(PyObject *item, bool insert) {
    load_modelling();
    py::object current = py::reinterpret_borrow<py::object>(item);
    bool negate = false;
    int depth = 0;
    // The loop does not use the C stack, so the depth is counted by hand. A Not whose operand
    // leads back to itself ends here as a RecursionError.
    const int limit = Py_GetRecursionLimit();
    for (;;) {
        if (PyLong_Check(current.ptr())) {
            long long value;
            if (!small_int(current.ptr(), value))
                core::raise(PyExc_OverflowError, "Literal " + printed(current) + " is too large");
            return negate ? -value : value;
        }
        int is_bool = PyObject_IsInstance(current.ptr(), bool_class_.ptr());
        if (is_bool < 0) throw py::error_already_set();
        if (is_bool) {
            py::object name = current.attr(names().name);
            // Names first met in this batch are in pending_ and not yet in the manager's mapping,
            // so both have to be asked. Skipping pending_ would give a repeated new name a second
            // id.
            PyObject *found = pending_ ? PyDict_GetItemWithError(pending_.ptr(), name.ptr()) : nullptr;
            if (found == nullptr && !PyErr_Occurred()) found = PyDict_GetItemWithError(mapping_.ptr(), name.ptr());
            if (PyErr_Occurred()) throw py::error_already_set();
            long long id;
            if (found != nullptr) {
                // The mapping belongs to Python code and may hold other integer types, so the id
                // is taken through __index__.
                py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(found));
                if (!index) throw py::error_already_set();
                if (!small_int(index.ptr(), id))
                    core::raise(PyExc_OverflowError, "Variable " + printed(index) + " is too large");
            } else {
                if (!insert) {
                    PyErr_SetObject(PyExc_KeyError, py::str("Literal " + printed(current) + " not found").ptr());
                    throw py::error_already_set();
                }
                if (clause_base_ + clause_new_ >= (1LL << 62))
                    core::raise(PyExc_OverflowError, "Too many variables");
                // Ids continue from the maximum at the start of the clause: with a base of 10 the
                // first new name gets 11 and the second 12.
                id = clause_base_ + ++clause_new_;
                py::object id_object = int_object(id);
                if (!pending_) pending_ = py::dict();
                if (PyDict_SetItem(pending_.ptr(), name.ptr(), id_object.ptr()) < 0) throw py::error_already_set();
                // The list keeps the order of first use, in which commit() fills the manager's
                // dicts, and holds a reference to the name.
                order_.emplace_back(name, id);
            }
            return negate ? -id : id;
        }
        int is_not = PyObject_IsInstance(current.ptr(), not_class_.ptr());
        if (is_not < 0) throw py::error_already_set();
        if (!is_not) core::raise(PyExc_ValueError, "Unexpected literal " + printed_refused(current));
        if (++depth > limit) core::raise(PyExc_RecursionError, "maximum recursion depth exceeded while converting a literal");
        current = current.attr(names().operand);
        negate = !negate;
    }
}

// Returns a new list of plain ints and leaves the input alone. With `extend` the integer literals
// also raise the running maximum, and a 0 or an empty result is refused; without it only new names
// raise the maximum. The manager sees nothing of this before commit().
py::object ClauseConverter::convert(py::handle clause, bool extend) {
    // A plain list is judged by its length, anything else by its truth value, which may run Python
    // code and raise.
    int truth = PyList_CheckExact(clause.ptr()) ? PyList_GET_SIZE(clause.ptr()) != 0 : PyObject_IsTrue(clause.ptr());
    if (truth < 0) throw py::error_already_set();
    if (truth == 0) raise_cnf("Clause without literals.");
    py::object items;
    if (PyList_CheckExact(clause.ptr()) || PyTuple_CheckExact(clause.ptr()))
        items = py::reinterpret_borrow<py::object>(clause);
    else {
        items = py::reinterpret_steal<py::object>(PySequence_List(clause.ptr()));
        if (!items) throw py::error_already_set();
    }
    // New ids in this clause count from here, and the two counters cover this clause alone.
    clause_base_ = running_max_;
    clause_new_ = 0;
    clause_max_abs_ = 0;
    bool has_zero = false;
    Py_ssize_t count = PySequence_Fast_GET_SIZE(items.ptr());
    // The slots start as null and are filled in order. The list must not reach Python code while a
    // null is left in it.
    py::object result = py::reinterpret_steal<py::object>(PyList_New(count));
    if (!result) throw py::error_already_set();
    Py_ssize_t start = 0;
    // Plain ints: nothing can run Python code, so the items are read straight.
    for (; start < count; ++start) {
        PyObject *item = PySequence_Fast_GET_ITEM(items.ptr(), start);
        if (!PyLong_CheckExact(item)) break;
        int overflow = 0;
        long long value = PyLong_AsLongLongAndOverflow(item, &overflow);
        // The negation of LLONG_MIN does not fit a long long, so it goes to the general loop like
        // an int that is too large.
        if (overflow != 0 || value == LLONG_MIN) break;
        long long magnitude = value < 0 ? -value : value;
        if (magnitude == 0) has_zero = true;
        if (magnitude > clause_max_abs_) clause_max_abs_ = magnitude;
        PyObject *shared = shared_literal(value);
        PyObject *stored = shared ? shared : item;
        // Storing the item hands a reference over to the list, and both candidates are borrowed.
        Py_INCREF(stored);
        PyList_SET_ITEM(result.ptr(), start, stored);
    }
    for (Py_ssize_t i = start; i < count; ++i) {
        // Python code run by a modelling literal may resize a list: re-read it every time.
        if (i >= PySequence_Fast_GET_SIZE(items.ptr())) {
            // The source list became shorter while a literal was being resolved. The unfilled tail
            // of the result is cut off, so that no null slot remains.
            if (PyList_SetSlice(result.ptr(), i, count, nullptr) < 0) throw py::error_already_set();
            break;
        }
        PyObject *item = PySequence_Fast_GET_ITEM(items.ptr(), i);
        long long value = 0;
        py::object stored;
        if (PyLong_CheckExact(item)) {
            stored = py::reinterpret_borrow<py::object>(item);
        } else if (PyLong_Check(item)) {
            refuse_bool_literal(item);
            stored = exact_int(item);
        } else {
            // The list may lose this item while its attributes run Python code, so a reference of
            // its own keeps it alive.
            py::object keep = py::reinterpret_borrow<py::object>(item);
            value = resolve(item, true);
            stored = int_object(value);
        }
        bool fits = small_int(stored.ptr(), value);
        if (fits && value == 0) has_zero = true;
        if (fits)
            if (PyObject *shared = shared_literal(value)) stored = py::reinterpret_borrow<py::object>(shared);
        note_literal(stored.ptr(), value, fits);
        PyList_SET_ITEM(result.ptr(), i, stored.release().ptr());
    }
    if (extend) {
        // The check at the top saw a non-empty clause, but a truthy iterable can yield nothing and
        // a list can be emptied along the way.
        if (PyList_GET_SIZE(result.ptr()) == 0) raise_cnf("Clause without literals.");
        if (has_zero) raise_cnf("Clause cannot contain variable 0.");
        long long after = clause_base_ + clause_new_;
        // From a maximum of 10, the clause [x, 50] with a new x gives x = 11 and after = 11, and
        // the 50 raises the running maximum to 50. The next new name then gets 51.
        running_max_ = clause_max_abs_ > after ? clause_max_abs_ : after;
    } else {
        running_max_ = clause_base_ + clause_new_;
        // Without `extend` an oversized literal must not reach the manager's maximum through
        // commit().
        big_max_ = py::object();
    }
    return result;
}

// An int is returned as a plain int and leaves the maximum alone, even if it is larger. A
// modelling literal goes through resolve(), and the maximum moves by the one variable that may
// have been added.
py::object ClauseConverter::literal(py::handle lit, bool insert) {
    clause_base_ = running_max_;
    clause_new_ = 0;
    py::object result;
    if (PyLong_Check(lit.ptr()))
        result = exact_int(lit);
    else
        result = int_object(resolve(lit.ptr(), insert));
    running_max_ = clause_base_ + clause_new_;
    return result;
}

// The maximum to be written back. It is a Python object because literals beyond the long long
// range are allowed in clauses.
py::object ClauseConverter::largest() const {
    if (big_max_) {
        py::object small = int_object(running_max_);
        int greater = PyObject_RichCompareBool(big_max_.ptr(), small.ptr(), Py_GT);
        if (greater < 0) throw py::error_already_set();
        if (greater) return big_max_;
        return small;
    }
    return int_object(running_max_);
}

// Publishes the batch to the manager: name to id, id to name, then the maximum. Call it after all
// conversions have succeeded, since nothing is rolled back here. With no new names and an
// unchanged maximum it returns without touching the dicts.
void ClauseConverter::commit() {
    if (!big_max_ && order_.empty() && running_max_ == opened_max_) return;
    py::object largest_var = largest();
    for (const auto &[name, id] : order_) {
        py::object id_object = int_object(id);
        if (PyDict_SetItem(mapping_.ptr(), name.ptr(), id_object.ptr()) < 0 ||
            PyDict_SetItem(inverse_.ptr(), id_object.ptr(), name.ptr()) < 0)
            throw py::error_already_set();
    }
    // Cleared so that a second commit() does not write the same names again.
    order_.clear();
    pending_ = py::object();
    PyObject *current = PyDict_GetItem(vm_dict_.ptr(), names().max_var_field);
    if (current == nullptr || PyObject_RichCompareBool(largest_var.ptr(), current, Py_NE) == 1)
        if (PyDict_SetItem(vm_dict_.ptr(), names().max_var_field, largest_var.ptr()) < 0)
            throw py::error_already_set();
}

// The one definition of VarManager.get_lit: the native converter for our exact manager,
// otherwise step by step through attribute calls, so that a subclass's overrides run.
py::object manager_get_lit(py::handle vm, py::handle lit, py::handle insert) {
    // Ints need no manager at all, so the type of `vm` does not matter for them. A bool also
    // passes here and becomes 0 or 1; the clause paths refuse it before they come this far.
    if (PyLong_Check(lit.ptr())) return exact_int(lit);
    ClauseConverter converter;
    if (converter.open(vm)) {
        int truth = PyObject_IsTrue(insert.ptr());
        if (truth < 0) throw py::error_already_set();
        py::object result = converter.literal(lit, truth != 0);
        converter.commit();
        return result;
    }
    py::module_ modelling = py::module_::import("kelvane.modelling.modelling");
    py::object bool_class = modelling.attr("Bool"), not_class = modelling.attr("Not");
    if (py::isinstance(lit, bool_class)) {
        py::object mapping = vm.attr(names().mapping);
        py::object name = lit.attr(names().name);
        PyObject *found = PyObject_GetItem(mapping.ptr(), name.ptr());
        if (found != nullptr) return py::reinterpret_steal<py::object>(found);
        // Only a KeyError means that the variable is unknown; any other failure of the mapping
        // goes to the caller.
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
        PyErr_Clear();
        int truth = PyObject_IsTrue(insert.ptr());
        if (truth < 0) throw py::error_already_set();
        if (!truth) {
            PyErr_SetObject(PyExc_KeyError, py::str("Literal " + printed(lit) + " not found").ptr());
            throw py::error_already_set();
        }
        return vm.attr(names().add_var)(lit);
    }
    if (py::isinstance(lit, not_class)) {
        // The operand goes back through the manager's own get_lit, so an override applies to the
        // inner literal as well.
        py::object inner = vm.attr(names().get_lit)(lit.attr(names().operand), insert);
        PyObject *negated = PyNumber_Negative(inner.ptr());
        if (negated == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(negated);
    }
    core::raise(PyExc_ValueError, "Unexpected literal " + printed_refused(lit));
}

// ----- Model checks -----

namespace {

// Literal states of a model of ints: bit 1 positive seen, bit 2 negative seen.
class ModelTable {
public:
    // Fills the table and returns true if the whole model is made of ints that fit. On false the
    // table is incomplete and must not be asked; verify() then takes the general path.
    bool build(py::handle model_items) {
        Py_ssize_t count = PySequence_Fast_GET_SIZE(model_items.ptr());
        PyObject **items = PySequence_Fast_ITEMS(model_items.ptr());
        long long largest = 0;
        values_.reserve(static_cast<std::size_t>(count));
        for (Py_ssize_t i = 0; i < count; ++i) {
            long long v;
            if (!small_int(items[i], v)) return false;
            values_.push_back(v);
            long long m = v < 0 ? -v : v;
            if (m > largest) largest = m;
        }
        // Chooses a flat byte table as long as the largest variable is in proportion to the model.
        // With 100 literals the limit is 4 * 100 + 1024 = 1424; a model that names variable
        // 1000000000 uses the hash map instead of a gigabyte of zeros.
        dense_ = largest <= 4 * static_cast<long long>(count) + 1024;
        if (dense_) table_.assign(static_cast<std::size_t>(largest) + 1, 0);
        for (long long v : values_) {
            // Zero equals its own negation and has no sign bit to set, so it is kept in a flag of
            // its own.
            if (v == 0) {
                has_zero_ = true;
                continue;
            }
            unsigned char bit = v > 0 ? 1 : 2;
            long long var = v > 0 ? v : -v;
            unsigned char &slot = dense_ ? table_[static_cast<std::size_t>(var)] : sparse_[var];
            slot |= bit;
            // Both bits set means that the model holds a variable and its negation.
            if (slot == 3) contradictory_ = true;
        }
        return true;
    }
    bool contradictory() const { return contradictory_; }
    // Asks for the literal with its sign: for the model [1, -2], contains(2) is false and
    // contains(-2) is true. A variable past the end of the flat table is simply absent.
    bool contains(long long lit) const {
        if (lit == 0) return has_zero_;
        long long var = lit > 0 ? lit : -lit;
        unsigned char bit = lit > 0 ? 1 : 2;
        if (dense_) return var < static_cast<long long>(table_.size()) && (table_[static_cast<std::size_t>(var)] & bit);
        auto it = sparse_.find(var);
        return it != sparse_.end() && (it->second & bit);
    }

private:
    std::vector<long long> values_;
    std::vector<unsigned char> table_;
    std::unordered_map<long long, unsigned char> sparse_;
    bool dense_ = true, has_zero_ = false, contradictory_ = false;
};

// A list or tuple is returned itself and anything else is read into a new list, so loops over the
// result see later changes to a source list.
py::object fast_items(py::handle iterable) {
    PyObject *items = PySequence_Fast(iterable.ptr(), "expected an iterable");
    if (items == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(items);
}

// The check with a table; false when a literal of a clause is not a plain int.
bool verify_with_table(py::handle clauses, const ModelTable &model, py::object &answer) {
    py::object clause_items = fast_items(clauses);
    bool undecided = false;
    Py_ssize_t count = PySequence_Fast_GET_SIZE(clause_items.ptr());
    for (Py_ssize_t c = 0; c < count; ++c) {
        py::object lits = fast_items(PySequence_Fast_GET_ITEM(clause_items.ptr(), c));
        Py_ssize_t n = PySequence_Fast_GET_SIZE(lits.ptr());
        PyObject **items = PySequence_Fast_ITEMS(lits.ptr());
        int state = 0;  // 0 false, 1 true, 2 undecided
        for (Py_ssize_t i = 0; i < n; ++i) {
            long long lit;
            // Leaves `answer` unset; the caller starts over with the general path.
            if (!small_int(items[i], lit)) return false;
            if (model.contains(lit)) {
                state = 1;
                break;
            }
            // A literal whose negation is not in the model either is unassigned, so the clause may
            // still become true. For the model [1, -2], the clause [2, 3] is undecided because of
            // 3, while [2, -1] is false. An empty clause keeps state 0 and is false.
            if (!model.contains(-lit)) state = 2;
        }
        if (state == 0) {
            // One false clause settles the answer, whatever the clauses before it left undecided.
            answer = py::bool_(false);
            return true;
        }
        if (state == 2) undecided = true;
    }
    answer = undecided ? py::object(py::none()) : py::object(py::bool_(true));
    return true;
}

}  // namespace

// Answers True at the first literal found in the model, None if no literal is true but at least
// one is unassigned, and False if each literal is negated in the model, which includes an empty
// clause. Any model that supports `in` will do; verify() passes a set so that each test is quick.
py::object verify_clause(py::handle clause, py::handle model) {
    py::object answer = py::bool_(false);
    py::object iterator = py::reinterpret_steal<py::object>(PyObject_GetIter(clause.ptr()));
    if (!iterator) throw py::error_already_set();
    while (PyObject *raw = PyIter_Next(iterator.ptr())) {
        py::object lit = py::reinterpret_steal<py::object>(raw);
        int in = PySequence_Contains(model.ptr(), lit.ptr());
        if (in < 0) throw py::error_already_set();
        if (in) return py::bool_(true);
        py::object negated = py::reinterpret_steal<py::object>(PyNumber_Negative(lit.ptr()));
        if (!negated) throw py::error_already_set();
        int neg_in = PySequence_Contains(model.ptr(), negated.ptr());
        if (neg_in < 0) throw py::error_already_set();
        // The loop goes on after an unassigned literal, because a later one can still make the
        // clause true.
        if (!neg_in) answer = py::none();
    }
    // The iterator returns null at its end and on a failure alike.
    if (PyErr_Occurred()) throw py::error_already_set();
    return answer;
}

// Returns True if the model satisfies the clauses, False if a clause is false or the model
// contradicts itself, and None if some clause is still open. Models of ordinary ints go through
// the table; a literal that does not fit it, in the model or in a clause, leads to the set below.
py::object verify(py::handle clauses, py::handle model) {
    py::object items = fast_items(model);
    ModelTable table;
    if (table.build(items)) {
        if (table.contradictory()) return py::bool_(false);
        py::object answer;
        if (verify_with_table(clauses, table, answer)) return answer;
    }
    // General path: any hashable literals, through a set.
    items = snapshot(items);
    py::object model_set = py::reinterpret_steal<py::object>(PySet_New(items.ptr()));
    if (!model_set) throw py::error_already_set();
    Py_ssize_t count = PySequence_Fast_GET_SIZE(items.ptr());
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject *lit = PySequence_Fast_GET_ITEM(items.ptr(), i);
        // Other objects need not support negation, so only ints are searched for contradictions.
        if (!PyLong_Check(lit)) continue;
        py::object negated = py::reinterpret_steal<py::object>(PyNumber_Negative(lit));
        if (!negated) throw py::error_already_set();
        int zero = PyObject_RichCompareBool(negated.ptr(), lit, Py_EQ);
        if (zero < 0) throw py::error_already_set();
        // Zero would find itself in the set and look like a contradiction.
        if (zero) continue;
        int in = PySet_Contains(model_set.ptr(), negated.ptr());
        if (in < 0) throw py::error_already_set();
        if (in) return py::bool_(false);
    }
    bool undecided = false;
    py::object clause_items = snapshot(clauses);
    for (Py_ssize_t c = 0; c < PyTuple_GET_SIZE(clause_items.ptr()); ++c) {
        py::object answer = verify_clause(PyTuple_GET_ITEM(clause_items.ptr(), c), model_set);
        if (answer.ptr() == Py_False) return answer;
        if (answer.is_none()) undecided = true;
    }
    return undecided ? py::object(py::none()) : py::object(py::bool_(true));
}

// ----- Formula steps -----

bool native_add_path(py::handle self, PyObject *raw_hook) {
    const Registry &r = registry();
    PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(self.ptr()));
    // The exact classes need no look at their hooks.
    if (type == r.cnf || type == r.wcnf) return true;
    const Names &n = names();
    // A subclass may use the native path only if it inherits all four hooks unchanged. One
    // override is enough to send it through Python, where the override is called. `raw_hook` is
    // the `_add_clause` that the caller stands in for.
    return inherits(self, n.get_lit_clause, r.base_get_lit_clause) &&
           inherits(self, n.extend_vars_literals, r.base_extend_vars_literals) &&
           inherits(self, n.set_minimum_vars, r.base_set_minimum_vars) && inherits(self, n.add_clause_raw, raw_hook);
}

// Converts the literals but does not raise the maximum for integer ones; that is the part of
// extend_vars_literals(). A manager the converter cannot open is asked literal by literal through
// its get_lit.
py::object get_lit_clause(py::handle self, py::handle clause) {
    int truth = PyObject_IsTrue(clause.ptr());
    if (truth < 0) throw py::error_already_set();
    if (truth == 0) raise_cnf("Clause without literals.");
    py::object vm = field(self, names().var_manager);
    ClauseConverter converter;
    if (converter.open(vm)) {
        py::object result = converter.convert(clause, false);
        // Comes after the whole clause, so a bad literal at its end leaves no new variables in the
        // manager.
        converter.commit();
        return result;
    }
    py::object get_lit = vm.attr(names().get_lit);
    py::list result;
    for (py::handle lit : clause) {
        refuse_bool_literal(lit.ptr());
        // An overridden get_lit may return an int subclass, and the clause should hold plain ints.
        result.append(exact_int(get_lit(lit)));
    }
    return std::move(result);
}

// Works in two passes: the first computes the magnitudes and refuses a 0, the second raises the
// manager's maximum. [5, 0] therefore fails before the 5 has had any effect. The method is looked
// up on the formula, so an override is honoured.
void extend_vars_literals(py::handle self, py::handle clause) {
    int truth = PyObject_IsTrue(clause.ptr());
    if (truth < 0) throw py::error_already_set();
    if (truth == 0) raise_cnf("Clause without literals.");
    py::object items = snapshot(clause);
    Py_ssize_t count = PySequence_Fast_GET_SIZE(items.ptr());
    std::vector<py::object> magnitudes;
    magnitudes.reserve(static_cast<std::size_t>(count));
    py::object zero = int_object(0);
    for (Py_ssize_t i = 0; i < count; ++i) {
        py::object magnitude =
            py::reinterpret_steal<py::object>(PyNumber_Absolute(PySequence_Fast_GET_ITEM(items.ptr(), i)));
        if (!magnitude) throw py::error_already_set();
        int is_zero = PyObject_RichCompareBool(magnitude.ptr(), zero.ptr(), Py_EQ);
        if (is_zero < 0) throw py::error_already_set();
        if (is_zero) raise_cnf("Clause cannot contain variable 0.");
        magnitudes.push_back(std::move(magnitude));
    }
    py::object set_minimum = self.attr(names().set_minimum_vars);
    for (const py::object &magnitude : magnitudes) set_minimum(magnitude);
}

// ----- Copies -----

py::object deep_copy(py::handle value) { return py::module_::import("copy").attr("deepcopy")(value); }

namespace {

// Ints cannot change, so for a clause like this a shallow copy is as good as a deep one.
// Subclasses of list or int fail the test, as they may carry state of their own.
bool only_ints(PyObject *clause) {
    if (!PyList_CheckExact(clause)) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(clause); ++i)
        if (!PyLong_CheckExact(PyList_GET_ITEM(clause, i))) return false;
    return true;
}

}  // namespace

// Copies plain int clauses by slicing and hands the others to deepcopy one at a time. Each call
// has its own memo, so a list that occurs twice in the input becomes two separate lists.
py::object copy_clauses(py::handle clauses) {
    if (!PyList_CheckExact(clauses.ptr())) return deep_copy(clauses);
    // deepcopy may run Python code that changes the source, so the loop goes over a fixed tuple.
    py::object items = snapshot(clauses);
    Py_ssize_t count = PyTuple_GET_SIZE(items.ptr());
    py::object result = py::reinterpret_steal<py::object>(PyList_New(count));
    if (!result) throw py::error_already_set();
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject *clause = PyTuple_GET_ITEM(items.ptr(), i);
        PyObject *copy = nullptr;
        if (only_ints(clause)) {
            copy = PyList_GetSlice(clause, 0, PyList_GET_SIZE(clause));
        } else {
            copy = deep_copy(clause).release().ptr();
        }
        if (copy == nullptr) throw py::error_already_set();
        PyList_SET_ITEM(result.ptr(), i, copy);
    }
    return result;
}

// Does for (weight, clause) pairs what copy_clauses() does for clauses. A pair of the usual shape
// gets a new tuple and a new clause list with the same literal objects; any other shape goes to
// deepcopy.
py::object copy_soft_clauses(py::handle soft) {
    if (!PyList_CheckExact(soft.ptr())) return deep_copy(soft);
    py::object items = snapshot(soft);
    Py_ssize_t count = PyTuple_GET_SIZE(items.ptr());
    py::object result = py::reinterpret_steal<py::object>(PyList_New(count));
    if (!result) throw py::error_already_set();
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject *pair = PyTuple_GET_ITEM(items.ptr(), i);
        PyObject *copy = nullptr;
        if (PyTuple_CheckExact(pair) && PyTuple_GET_SIZE(pair) == 2 && PyList_CheckExact(PyTuple_GET_ITEM(pair, 1))) {
            PyObject *weight = PyTuple_GET_ITEM(pair, 0);
            PyObject *clause = PyTuple_GET_ITEM(pair, 1);
            py::object weight_copy = exact_weight(weight);
            // Weights such as a Fraction or a Decimal are not reduced to an int or float and are
            // copied deeply.
            if (!PyLong_CheckExact(weight_copy.ptr()) && !PyFloat_CheckExact(weight_copy.ptr()))
                weight_copy = deep_copy(weight_copy);
            py::object clause_copy =
                py::reinterpret_steal<py::object>(PyList_GetSlice(clause, 0, PyList_GET_SIZE(clause)));
            if (!clause_copy) throw py::error_already_set();
            // The tuple takes references of its own, so the two local objects can release theirs
            // as usual.
            copy = PyTuple_Pack(2, weight_copy.ptr(), clause_copy.ptr());
        } else {
            copy = deep_copy(pair).release().ptr();
        }
        if (copy == nullptr) throw py::error_already_set();
        PyList_SET_ITEM(result.ptr(), i, copy);
    }
    return result;
}

// Copies an exact manager by duplicating its two dicts, whose names and ids are shared with the
// original. A subclass or a manager in an unexpected state goes to deepcopy.
py::object copy_var_manager(py::handle vm) {
    const Names &n = names();
    if (reinterpret_cast<PyObject *>(Py_TYPE(vm.ptr())) == registry().var_manager) {
        py::object dict = py::reinterpret_steal<py::object>(PyObject_GenericGetDict(vm.ptr(), nullptr));
        if (!dict) throw py::error_already_set();
        PyObject *max_var = PyDict_GetItem(dict.ptr(), n.max_var_field);
        PyObject *mapping = PyDict_GetItem(dict.ptr(), n.mapping);
        PyObject *inverse = PyDict_GetItem(dict.ptr(), n.inverse_mapping);
        // Exactly three entries means that no further attribute has been set on the instance,
        // which this short way would lose.
        if (PyDict_GET_SIZE(dict.ptr()) == 3 && max_var && PyLong_CheckExact(max_var) && mapping &&
            PyDict_CheckExact(mapping) && inverse && PyDict_CheckExact(inverse)) {
            py::object copy = py::reinterpret_borrow<py::object>(registry().var_manager)();
            set_field(copy, n.max_var_field, max_var);
            set_field(copy, n.mapping, py::reinterpret_steal<py::object>(PyDict_Copy(mapping)));
            set_field(copy, n.inverse_mapping, py::reinterpret_steal<py::object>(PyDict_Copy(inverse)));
            return copy;
        }
    }
    return deep_copy(vm);
}

namespace {

// A clause for a message: its first literals, the rest elided.
std::string clause_text(py::handle literals) {
    // Twelve literals show as the first ten followed by an ellipsis, so a huge clause cannot flood
    // the message.
    constexpr Py_ssize_t shown = 10;
    py::object items = snapshot(literals);
    Py_ssize_t count = PyTuple_GET_SIZE(items.ptr());
    std::string text = "[";
    for (Py_ssize_t i = 0; i < count && i < shown; ++i) text += (i ? ", " : "") + printed(PyTuple_GET_ITEM(items.ptr(), i));
    if (count > shown) text += ", ...";
    return text + "]";
}

// isinstance(value, numbers.Number) and not a complex number without a real value.
bool real_number(py::handle value) {
    static PyObject *number = nullptr, *complex = nullptr, *real = nullptr;
    if (number == nullptr) {
        py::module_ numbers = py::module_::import("numbers");
        complex = keep(numbers.attr("Complex"));
        real = keep(numbers.attr("Real"));
        // Assigned last, because it is what the test above looks at: if an import or a lookup
        // throws halfway, the next call starts again.
        number = keep(numbers.attr("Number"));
    }
    auto is = [&](PyObject *type) {
        int found = PyObject_IsInstance(value.ptr(), type);
        if (found < 0) throw py::error_already_set();
        return found != 0;
    };
    // Real numbers also count as Complex, hence the second test. 1j is Complex but not Real and is
    // refused; Decimal is registered as a Number only and passes.
    return is(number) && (!is(complex) || is(real));
}

}  // namespace

// Returns the weight in the reduced form of exact_weight(), or throws a TypeError that names the
// clause. The message shows the weight as it was given, not the reduced form.
py::object checked_weight(py::handle weight, py::handle literals) {
    py::object stored = exact_weight(weight);
    if (PyLong_Check(stored.ptr()) || PyFloat_Check(stored.ptr()) || real_number(stored)) return stored;
    py::object shown = py::reinterpret_steal<py::object>(PyObject_Repr(weight.ptr()));
    if (!shown) throw py::error_already_set();
    core::raise(PyExc_TypeError, "Expected the weight of clause " + clause_text(literals) + " to be a number, found " +
                                     text_of(shown) + " (" + Py_TYPE(weight.ptr())->tp_name + ")");
}

// A weight neither hard nor positive: a NaN is named as such, anything else is negative.
[[noreturn]] void refuse_weight(py::handle weight) {
    // Not RichCompareBool: its identity shortcut makes a NaN equal to itself.
    PyObject *unequal = PyObject_RichCompare(weight.ptr(), weight.ptr(), Py_NE);
    // A comparison that fails gives -1. Its error is dropped, so that the caller gets the general
    // message about the weight instead of an unrelated exception.
    int nan = unequal == nullptr ? -1 : PyObject_IsTrue(unequal);
    Py_XDECREF(unequal);
    if (nan < 0) PyErr_Clear();
    if (nan == 1) core::raise(registry().wcnf_exception, "Unexpected NaN weight while adding clauses");
    core::raise(registry().wcnf_exception, "Unexpected negative weight while adding clauses");
}

// True for a weight equal to INF_WEIGHT, false for another positive one; for the rest it does not
// return but throws. The constant is read from the registered class itself, so a value set in a
// subclass is not seen.
bool is_hard_weight(py::handle weight) {
    PyObject *inf_found = _PyType_Lookup(reinterpret_cast<PyTypeObject *>(registry().wcnf), names().inf_weight);
    long long inf_value;
    // Plain numbers against the usual INF_WEIGHT 0: decided in C.
    if (inf_found != nullptr && PyLong_CheckExact(inf_found) && small_int(inf_found, inf_value) && inf_value == 0) {
        long long v;
        if (PyLong_CheckExact(weight.ptr()) && small_int(weight.ptr(), v)) {
            if (v == 0) return true;
            if (v > 0) return false;
            refuse_weight(weight);
        }
        if (PyFloat_CheckExact(weight.ptr())) {
            double d = PyFloat_AS_DOUBLE(weight.ptr());
            // Negative zero equals zero and is hard too. A NaN fails both comparisons and is
            // refused.
            if (d == 0.0) return true;
            if (d > 0.0) return false;
            refuse_weight(weight);
        }
    }
    // The general route, for weights such as Fraction or Decimal, for ints too large for the quick
    // test, and for an INF_WEIGHT other than 0. Equality comes before the sign test, so the
    // constant itself may have any sign.
    py::object inf = py::reinterpret_borrow<py::object>(registry().wcnf).attr(names().inf_weight);
    int equal = PyObject_RichCompareBool(weight.ptr(), inf.ptr(), Py_EQ);
    if (equal < 0) throw py::error_already_set();
    if (equal) return true;
    py::object zero = int_object(0);
    int positive = PyObject_RichCompareBool(weight.ptr(), zero.ptr(), Py_GT);
    if (positive < 0) throw py::error_already_set();
    if (positive) return false;
    refuse_weight(weight);
}

// Returns false, with the formula untouched, if the caller has to go through Python. Otherwise it
// adds the whole batch and returns true. The order matters: convert all clauses, compute the new
// weight sum, commit the variables, extend the list, store the sum. An exception in the first two
// steps leaves the formula and its manager as they were.
bool add_clauses_natively(py::handle self, py::handle clauses, PyObject *raw_hook, py::handle weight) {
    const Names &n = names();
    if (!native_add_path(self, raw_hook)) return false;
    py::object vm = field(self, n.var_manager);
    ClauseConverter converter;
    if (!converter.open(vm)) return false;
    py::list staged;
    // A null `weight` handle stands for a formula without weights.
    bool weighted = static_cast<bool>(weight), classified = false, hard = true;
    py::object stored_weight;
    std::size_t step = 0;
    auto take = [&](py::handle clause) {
        check_signals(step++);
        py::object lits = converter.convert(clause, true);
        // The weight is checked once, with the first clause, because the error message quotes that
        // clause. An empty batch therefore never looks at its weight.
        if (weighted && !classified) {
            stored_weight = checked_weight(weight, lits);
            hard = is_hard_weight(stored_weight);
            classified = true;
        }
        if (weighted && !hard) {
            py::object pair = py::reinterpret_steal<py::object>(PyTuple_Pack(2, stored_weight.ptr(), lits.ptr()));
            if (!pair) throw py::error_already_set();
            staged.append(pair);
        } else {
            staged.append(lits);
        }
    };
    if (PyList_CheckExact(clauses.ptr())) {
        // Staging makes adding a formula's own clause list to itself terminate.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(clauses.ptr()); ++i)
            take(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(clauses.ptr(), i)));
    } else {
        py::object iterator = py::reinterpret_steal<py::object>(PyObject_GetIter(clauses.ptr()));
        if (!iterator) throw py::error_already_set();
        while (PyObject *item = PyIter_Next(iterator.ptr())) take(py::reinterpret_steal<py::object>(item));
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    // Nothing was converted, so there are no variables to commit and no sum to change.
    if (PyList_GET_SIZE(staged.ptr()) == 0) return true;
    PyObject *target_name = !weighted ? n.clauses : (hard ? n.hard_clauses : n.soft_clauses);
    py::object target = field(self, target_name);
    NumberSum new_sum;
    bool soft = weighted && !hard;
    if (soft) {
        new_sum = load_soft_sum(self);
        // The one weight counts once for each clause of the batch.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(staged.ptr()); ++i) new_sum.add(stored_weight);
        new_sum.value();  // a float that overflows is refused here
    }
    // Looked up before the commit, so a target without this method fails while the manager is
    // still unchanged. A list, subclasses included, is extended in C further down and its own
    // extend is not called.
    py::object extend = PyList_Check(target.ptr()) ? py::object() : py::object(target.attr("extend"));
    converter.commit();
    if (extend) {
        extend(staged);
    } else {
        Py_ssize_t end = PyList_GET_SIZE(target.ptr());
        if (PyList_SetSlice(target.ptr(), end, end, staged.ptr()) < 0) throw py::error_already_set();
    }
    // Last, so that the sum changes only after the clauses are in the list.
    if (soft) store_soft_sum(self, new_sum);
    return true;
}

// Strings cannot change, so a list of plain strings is copied by slicing. One entry of another
// type, or a header that is not a plain list, sends the whole header to deepcopy.
py::object copy_header(py::handle header) {
    if (PyList_CheckExact(header.ptr())) {
        bool plain = true;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(header.ptr()) && plain; ++i)
            plain = PyUnicode_CheckExact(PyList_GET_ITEM(header.ptr(), i));
        if (plain) {
            PyObject *copy = PyList_GetSlice(header.ptr(), 0, PyList_GET_SIZE(header.ptr()));
            if (copy == nullptr) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(copy);
        }
    }
    return deep_copy(header);
}

}  // namespace kelvane::formulas
