// DIMACS writing glue: Python values into the plain C++ writer, and the three sinks
// (a text stream, a str, a file: replaced atomically where nobody can tell, else written in place).
#include "kelvane/core/errors.hpp"
#include "kelvane/core/numpy_scalars.hpp"
#include "kelvane/core/paths.hpp"
#include "kelvane/formulas/native.hpp"
#include "dimacs/reader.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace kelvane::formulas {

namespace {

// UTF-8 of `text`; surrogates as the bytes they escape (`escapes_as_bytes`), else encoded as
// they are (decoded back into a str with "surrogatepass" by the stream and string sinks).
std::string_view utf8_of(PyObject *text, bool escapes_as_bytes, py::object &keep) {
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(text, &size);
    if (data != nullptr) return std::string_view(data, static_cast<std::size_t>(size));
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
    PyErr_Clear();
    keep = py::reinterpret_steal<py::object>(
        PyUnicode_AsEncodedString(text, "utf-8", escapes_as_bytes ? "surrogateescape" : "surrogatepass"));
    if (!keep) throw py::error_already_set();
    return std::string_view(PyBytes_AS_STRING(keep.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(keep.ptr())));
}

void put_text(core::DimacsWriter &w, PyObject *text) {
    py::object keep;
    w.put(utf8_of(text, false, keep));
}

py::object fast_items(py::handle iterable) { return snapshot(iterable); }

// Clause lists lie scattered in memory: fetch the lists, their item arrays and their
// other literals a few steps ahead of the walk (a hint only; no object is read here).
inline void prefetch_ahead(PyObject *list, Py_ssize_t i) {
    Py_ssize_t size = PyList_GET_SIZE(list);
    PyObject **items = reinterpret_cast<PyListObject *>(list)->ob_item;
    if (i + 12 < size) __builtin_prefetch(items[i + 12]);
    if (i + 6 < size && Py_IS_TYPE(items[i + 6], &PyList_Type))
        __builtin_prefetch(reinterpret_cast<PyListObject *>(items[i + 6])->ob_item);
    if (i + 3 < size && Py_IS_TYPE(items[i + 3], &PyList_Type)) {
        PyListObject *ahead = reinterpret_cast<PyListObject *>(items[i + 3]);
        for (Py_ssize_t k = 0; k < Py_SIZE(ahead) && k < 4; ++k) __builtin_prefetch(ahead->ob_item[k]);
    }
}

// Calls `visit` on each item, in order. A list is walked live: its size is read again
// at every step and the item is held while visited, so Python code run meanwhile may
// change the list without pulling an item away. Other iterables are snapshot first.
template <typename Visit>
void for_each_item(py::handle iterable, Visit visit) {
    py::object items = PyList_Check(iterable.ptr()) ? py::reinterpret_borrow<py::object>(iterable) : snapshot(iterable);
    bool is_list = PyList_Check(items.ptr());
    for (Py_ssize_t i = 0; i < (is_list ? PyList_GET_SIZE(items.ptr()) : PyTuple_GET_SIZE(items.ptr())); ++i) {
        if (is_list) prefetch_ahead(items.ptr(), i);
        py::object item = py::reinterpret_borrow<py::object>(is_list ? PyList_GET_ITEM(items.ptr(), i)
                                                                     : PyTuple_GET_ITEM(items.ptr(), i));
        visit(item.ptr());
    }
}

bool only_exact_ints(PyObject *clause) {
    if (!PyList_CheckExact(clause)) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(clause); ++i) {
        if (!PyLong_CheckExact(PyList_GET_ITEM(clause, i))) return false;
    }
    return true;
}

py::object call_method(py::handle obj, PyObject *name) {
    PyObject *result = PyObject_CallMethodNoArgs(obj.ptr(), name);
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// Unpacks a (weight, clause) pair of the soft list.
std::pair<py::object, py::object> soft_pair(PyObject *pair) {
    if (PyTuple_CheckExact(pair) && PyTuple_GET_SIZE(pair) == 2)
        return {py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(pair, 0)),
                py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(pair, 1))};
    py::tuple items = core::unpack_exactly(pair, 2);
    return {items[0], items[1]};
}

void put_problem_line(core::DimacsWriter &w, const char *format, py::handle first, py::handle second) {
    py::object args = py::make_tuple(first, second);
    py::object line = py::reinterpret_steal<py::object>(PyUnicode_Format(py::str(format).ptr(), args.ptr()));
    if (!line) throw py::error_already_set();
    w.begin_line();
    put_text(w, line.ptr());
}

}  // namespace

void put_value(core::DimacsWriter &w, PyObject *value) {
    if (PyLong_CheckExact(value)) {
        long long v;
        if (small_int(value, v)) {
            w.put_int(v);
            return;
        }
    } else if (PyBool_Check(value)) {
        w.put(value == Py_True ? '1' : '0');
        return;
    } else if (PyLong_Check(value)) {
        put_value(w, exact_int(value).ptr());  // an int subclass as its value, not its str()
        return;
    } else if (PyFloat_CheckExact(value)) {
        // Weights repeat: a direct-mapped cache of their texts, keyed by the bits.
        struct Entry {
            std::uint64_t bits = ~std::uint64_t(0);
            unsigned char length = 0;
            char text[38];
        };
        static Entry *cache = new Entry[8192];
        double d = PyFloat_AS_DOUBLE(value);
        std::uint64_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        Entry &entry = cache[(bits ^ (bits >> 23) ^ (bits >> 41)) & 8191];
        if (entry.bits != bits || entry.length == 0) {
            entry.length = static_cast<unsigned char>(core::format_double(d, entry.text));
            entry.bits = bits;
        }
        w.put(std::string_view(entry.text, entry.length));
        return;
    } else if (PyUnicode_CheckExact(value)) {
        put_text(w, value);
        return;
    } else if (core::numpy_kind(value) != core::NumpyKind::none) {
        // A numpy number is written as the plain number it stands for (numpy's True as 1).
        py::object plain = exact_weight(value);
        if (plain.ptr() != value) {
            put_value(w, plain.ptr());
            return;
        }
    }
    py::object text = py::reinterpret_steal<py::object>(PyObject_Str(value));
    if (!text) throw py::error_already_set();
    put_text(w, text.ptr());
}

void put_literals(core::DimacsWriter &w, PyObject *clause) {
    // A list of exact ints runs no Python code while written; anything else is snapshot.
    py::object items = only_exact_ints(clause) ? py::reinterpret_borrow<py::object>(clause) : fast_items(clause);
    Py_ssize_t count = PySequence_Fast_GET_SIZE(items.ptr());
    PyObject **lits = PySequence_Fast_ITEMS(items.ptr());
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (i != 0) w.put(' ');
        PyObject *lit = lits[i];
        long long v;
        if (PyLong_CheckExact(lit) && small_int(lit, v))
            w.put_int(v);
        else
            put_value(w, lit);
    }
}

void put_comments(core::DimacsWriter &w, py::handle header, const WriteOptions &options) {
    for_each_item(header, [&](PyObject *entry) {
        py::object text = PyUnicode_Check(entry) ? py::reinterpret_borrow<py::object>(entry)
                                                 : py::reinterpret_steal<py::object>(PyObject_Str(entry));
        if (!text) throw py::error_already_set();
        py::object keep;
        w.comment(utf8_of(text.ptr(), options.escapes_as_bytes, keep));
    });
}

namespace {

// ----- What the readers would not read back as it is -----

// Raises what the adders raise for `clause` (a literal that is no int other than a bool, a 0,
// no literal at all), naming it as `what`; a clause that reads back as it is passes.
void check_written_clause(PyObject *clause, const char *what) {
    auto refuse = [&](PyObject *type, const std::string &problem) {
        core::raise(type, std::string("The ") + what + " " + short_repr(clause) + " cannot be written: " + problem);
    };
    py::object items = PyList_CheckExact(clause) ? py::reinterpret_borrow<py::object>(clause) : snapshot(clause);
    Py_ssize_t count = PySequence_Fast_GET_SIZE(items.ptr());
    if (count == 0) refuse(registry().cnf_exception, "Clause without literals.");
    PyObject **lits = PySequence_Fast_ITEMS(items.ptr());
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject *lit = lits[i];
        if (PyLong_CheckExact(lit)) {
            if (Py_SIZE(lit) == 0) refuse(registry().cnf_exception, "Clause cannot contain variable 0.");
            continue;
        }
        if (PyBool_Check(lit))
            refuse(PyExc_ValueError, std::string("Unexpected literal ") + (lit == Py_True ? "True" : "False") + " (bool)");
        if (!PyLong_Check(lit)) refuse(PyExc_ValueError, "Unexpected literal " + printed_refused(lit));
        int zero = PyObject_Not(lit);
        if (zero < 0) throw py::error_already_set();
        if (zero) refuse(registry().cnf_exception, "Clause cannot contain variable 0.");
    }
}

// True for a non-empty list of nonzero exact ints: a clause that reads back as it is, told
// without running any Python code.
inline bool plain_clause(PyObject *clause) {
    if (!PyList_CheckExact(clause) || PyList_GET_SIZE(clause) == 0) return false;
    PyObject **lits = reinterpret_cast<PyListObject *>(clause)->ob_item;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(clause); ++i) {
        if (!PyLong_CheckExact(lits[i]) || Py_SIZE(lits[i]) == 0) return false;
    }
    return true;
}

bool greater(py::handle a, py::handle b) {
    int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GT);
    if (result < 0) throw py::error_already_set();
    return result != 0;
}

// The largest variable that the literals name. The problem line declares it where it is above
// max_var(): a clause put into a list directly does not raise max_var(), and the readers refuse a
// literal past the declared count.
class LargestVariable {
public:
    void add(PyObject *lit) {
        if (PyLong_CheckExact(lit))
            note_exact(lit);
        else
            add_other(lit);
    }
    // Notes the literals of a clause that reads back as it is, told without running Python code
    // (a non-empty list of nonzero exact ints), and returns true; false for any other clause.
    bool add_plain(PyObject *clause) {
        if (!PyList_CheckExact(clause) || PyList_GET_SIZE(clause) == 0) return false;
        PyObject **lits = reinterpret_cast<PyListObject *>(clause)->ob_item;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(clause); ++i) {
            if (!PyLong_CheckExact(lits[i]) || Py_SIZE(lits[i]) == 0) return false;
            note_exact(lits[i]);
        }
        return true;
    }
    // Any clause, from a snapshot; an iterator is left alone, as walking it would use it up.
    void add_any(PyObject *clause) {
        if (add_plain(clause) || PyIter_Check(clause)) return;
        py::object items = snapshot(clause);
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.ptr()); ++i) add(PyTuple_GET_ITEM(items.ptr(), i));
    }
    // The count for the problem line: `max_var` itself unless a literal names a larger variable.
    py::object declared(py::object max_var) const {
        if (!big_ && small_ == 0) return max_var;
        py::object most = big_;
        if (!most) {
            most = py::reinterpret_steal<py::object>(PyLong_FromUnsignedLongLong(small_));
            if (!most) throw py::error_already_set();
        }
        return greater(most, max_var) ? most : max_var;
    }

private:
    // An exact int of at most two digits (below 2**60) is read from its digits, without a call.
    void note_exact(PyObject *lit) {
        Py_ssize_t size = Py_SIZE(lit);
        const digit *digits = reinterpret_cast<PyLongObject *>(lit)->ob_digit;
        unsigned long long magnitude;
        if (size == 1 || size == -1)
            magnitude = digits[0];
        else if (size == 2 || size == -2)
            magnitude = digits[0] | static_cast<unsigned long long>(digits[1]) << PyLong_SHIFT;
        else if (size == 0)
            return;
        else
            return add_other(lit);
        if (magnitude > small_) small_ = magnitude;
    }
    void note(long long v) {
        unsigned long long magnitude = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
        if (magnitude > small_) small_ = magnitude;
    }
    // Ints past 64 bits, bools and int subclasses as the int they equal, numpy integers as the
    // plain int (str() writes them so); anything else names no variable (the checks refuse it).
    void add_other(PyObject *lit) {
        py::object value;
        if (PyLong_Check(lit))
            value = exact_int(lit);
        else if (core::numpy_kind(lit) != core::NumpyKind::none)
            value = exact_weight(lit);
        if (!value || !PyLong_CheckExact(value.ptr())) return;
        long long v;
        if (small_int(value.ptr(), v)) {
            note(v);
            return;
        }
        PyObject *magnitude = PyNumber_Absolute(value.ptr());
        if (magnitude == nullptr) throw py::error_already_set();
        py::object held = py::reinterpret_steal<py::object>(magnitude);
        if (!big_ || greater(held, big_)) big_ = held;
    }

    unsigned long long small_ = 0;
    py::object big_;  // past 64 bits
};

// One walk over a clause list before anything is written: with `what`, a clause that would not
// read back as it is gets refused, named as `what`; with `largest`, the variables are noted.
void scan_clauses(py::handle clauses, const char *what, LargestVariable *largest) {
    auto visit = [&](PyObject *clause) {
        if (largest != nullptr ? largest->add_plain(clause) : plain_clause(clause)) return;
        if (what != nullptr) check_written_clause(clause, what);
        if (largest != nullptr) largest->add_any(clause);
    };
    if (!PyList_CheckExact(clauses.ptr())) {
        for_each_item(clauses, visit);
        return;
    }
    PyObject *list = clauses.ptr();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        prefetch_ahead(list, i);
        PyObject *item = PyList_GET_ITEM(list, i);
        if (largest != nullptr ? largest->add_plain(item) : plain_clause(item)) continue;
        py::object clause = py::reinterpret_borrow<py::object>(item);  // held while Python code runs
        visit(clause.ptr());
    }
}

void check_written_comments(py::handle header) {
    for_each_item(header, [&](PyObject *entry) {
        if (PyUnicode_Check(entry)) check_comment_line(entry);
    });
}

// The levels as load_qcnf reads them back: "e" and "a" alternating, each over at least one
// positive variable that no other level quantifies.
void check_written_levels(py::handle levels) {
    py::object quantified = py::reinterpret_steal<py::object>(PySet_New(nullptr));
    if (!quantified) throw py::error_already_set();
    py::object previous;
    py::object e = py::str("e"), a = py::str("a");
    for_each_item(levels, [&](PyObject *level) {
        auto [quantifier, variables] = soft_pair(level);
        auto refuse = [&](const std::string &problem) {
            core::raise(registry().qcnf_exception,
                        "The quantifier level " + short_repr(level) + " cannot be written: " + problem);
        };
        if (!PyUnicode_CheckExact(quantifier.ptr()) ||
            (PyUnicode_Compare(quantifier.ptr(), e.ptr()) != 0 && PyUnicode_Compare(quantifier.ptr(), a.ptr()) != 0)) {
            if (PyErr_Occurred()) throw py::error_already_set();
            refuse("Unexpected quantifier: " + text_of(quantifier));
        }
        if (previous && PyUnicode_Compare(previous.ptr(), quantifier.ptr()) == 0)
            refuse("Found two succeeding levels with the same quantifier: " + text_of(quantifier));
        previous = quantifier;
        py::object items = snapshot(variables);
        if (PyTuple_GET_SIZE(items.ptr()) == 0) refuse("the level quantifies no variable");
        py::object seen_here = py::reinterpret_steal<py::object>(PySet_New(nullptr));
        if (!seen_here) throw py::error_already_set();
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.ptr()); ++i) {
            PyObject *var = PyTuple_GET_ITEM(items.ptr(), i);
            if (!PyLong_Check(var) || PyBool_Check(var)) refuse("Unexpected variable " + printed_refused(var));
            int positive = PyObject_RichCompareBool(var, int_object(0).ptr(), Py_GT);
            if (positive < 0) throw py::error_already_set();
            if (!positive) refuse("Expected positive positively quantified variables");
            py::object exact = exact_int(var);
            int before = PySet_Contains(quantified.ptr(), exact.ptr());
            if (before < 0) throw py::error_already_set();
            if (before) refuse("Found variable " + text_of(exact) + " already quantified");
            if (PySet_Add(seen_here.ptr(), exact.ptr()) < 0) throw py::error_already_set();
        }
        if (_PySet_Update(quantified.ptr(), seen_here.ptr()) < 0) throw py::error_already_set();
    });
}

// A clause about to be written in the as_written mode: checked where options say so, and its
// variables counted into `largest` (if given).
void note_as_written(PyObject *clause, const char *what, const WriteOptions &options, LargestVariable *largest) {
    if (largest != nullptr ? largest->add_plain(clause) : plain_clause(clause)) return;
    if (options.checked) check_written_clause(clause, what);
    if (largest != nullptr) largest->add_any(clause);
}

// After writing in the as_written mode: asks for the text again where the clauses named a larger
// variable than the problem line declares (`written`).
void check_declared(const LargestVariable &largest, py::handle written, const WriteOptions &options) {
    if (largest.declared(py::reinterpret_borrow<py::object>(written)).ptr() != written.ptr() && options.rewrite)
        *options.rewrite = true;
}

}  // namespace

void write_cnf_text(py::handle self, core::DimacsWriter &w, const WriteOptions &options) {
    const Names &n = names();
    if (options.checked) check_written_comments(field(self, n.header));
    LargestVariable largest;
    if (!options.as_written) scan_clauses(field(self, n.clauses), options.checked ? "clause" : nullptr, &largest);
    put_comments(w, field(self, n.header), options);
    py::object max_var = largest.declared(call_method(self, n.max_var));
    py::object count = call_method(self, n.num_clauses);
    put_problem_line(w, "p cnf %d %d", max_var, count);
    for_each_item(field(self, n.clauses), [&](PyObject *clause) {
        if (options.as_written) note_as_written(clause, "clause", options, &largest);
        w.begin_line();
        put_literals(w, clause);
        w.end_clause();
    });
    if (options.as_written) check_declared(largest, max_var, options);
}

// The text put_value writes for `value`.
std::string written_text(PyObject *value) {
    core::DimacsWriter text(nullptr, 0);
    put_value(text, value);
    return text.buffer();
}

// What the WCNF readers take the weight `text` for: an int for digits (after an optional "+"),
// else the float nearest to it; null for a text that is no number.
py::object read_back(const std::string &text) {
    std::size_t digits = !text.empty() && text[0] == '+' ? 1 : 0;
    if (text.size() > digits && text.find_first_not_of("0123456789", digits) == std::string::npos) {
        PyObject *value = PyLong_FromString(text.c_str() + digits, nullptr, 10);
        if (value == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(value);
    }
    if (!dimacs::weight_text_problem(text).empty()) return py::object();
    PyObject *value = PyFloat_FromString(py::str(text).ptr());
    if (value == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

// The largest of numbers, in C while they are floats or ints within 64 bits.
class Largest {
public:
    void add(PyObject *value) {
        long long v;
        if (PyFloat_CheckExact(value)) {
            double d = PyFloat_AS_DOUBLE(value);
            if (!has_real_ || d > real_) real_ = d;
            has_real_ = true;
        } else if (PyLong_CheckExact(value) && small_int(value, v)) {
            if (!has_integer_ || v > integer_) integer_ = v;
            has_integer_ = true;
        } else if (!object_ || greater(value, object_)) {
            object_ = py::reinterpret_borrow<py::object>(value);
        }
    }
    // Null when nothing was added.
    py::object value() const {
        py::object most = object_;
        if (has_real_ && (!most || greater(py::float_(real_), most))) most = py::float_(real_);
        if (has_integer_ && (!most || greater(int_object(integer_), most))) most = int_object(integer_);
        return most;
    }

private:
    bool has_real_ = false, has_integer_ = false;
    double real_ = 0.0;
    long long integer_ = 0;
    py::object object_;
};

// The top weight as written, so that no soft clause reads back as hard and the file means what
// the format says: the readers must read it above the exact sum of the soft weights (which the
// lists changed directly may have left above top_weight()) and above every soft weight as they
// read it (ints and floats as they are, a Decimal rounded to a float). top_weight() where its text
// reads so, else the least int above it, the sum and those weights, which the readers read exactly
// (a Fraction's text, 15/2, reads as no number). A text that no reader reads and no int stands for
// (inf) is returned as it is, for check_written_top_weight to refuse.
struct SoftWeights {
    NumberSum sum;  // exact
    Largest most;   // as the readers read them
    void add(PyObject *given) {
        py::object weight = exact_weight(given);
        sum.add(weight);
        if (PyLong_CheckExact(weight.ptr()) || PyFloat_CheckExact(weight.ptr())) {
            most.add(weight.ptr());
        } else if (py::object read = read_back(written_text(weight.ptr()))) {
            most.add(read.ptr());
        }
    }
};

// A finite Fraction or Decimal.
bool is_fraction_or_decimal(py::handle value) {
    for (const char *module : {"fractions", "decimal"}) {
        py::object type = py::module_::import(module).attr(module[0] == 'f' ? "Fraction" : "Decimal");
        int is = PyObject_IsInstance(value.ptr(), type.ptr());
        if (is < 0) throw py::error_already_set();
        if (is) return module[0] == 'f' || core::truth(value.attr("is_finite")());
    }
    return false;
}

py::object written_top_weight(py::handle self, const SoftWeights &weights) {
    py::object top = call_method(self, names().top_weight);
    py::object exact = weights.sum.exact(), largest = weights.most.value();
    py::object bound = exact.is_none() ? weights.sum.value() : exact;
    py::object top_read = read_back(written_text(top.ptr()));
    if (top_read && greater(top_read, bound) && (!largest || greater(top_read, largest))) return top;
    bool finite_top = top_read || is_fraction_or_decimal(top);
    if (!finite_top) return top;
    if (exact.is_none()) {  // numbers of other kinds: their sum plus 1, as Python adds them
        NumberSum plus_one = weights.sum;
        plus_one.add(int_object(1));
        return plus_one.value();
    }
    py::object most = largest && greater(largest, exact) ? largest : exact;
    if (greater(top, most)) most = top;
    return py::module_::import("math").attr("floor")(most) + py::int_(1);
}

// What the WCNF reader finds wrong with the text that put_value writes for `weight`, or "".
std::string unreadable_weight(PyObject *weight) {
    if (PyLong_CheckExact(weight)) {
        int positive = PyObject_RichCompareBool(weight, int_object(0).ptr(), Py_GT);
        if (positive < 0) throw py::error_already_set();
        if (positive) return {};
    } else if (PyFloat_CheckExact(weight)) {
        double d = PyFloat_AS_DOUBLE(weight);
        if (std::isfinite(d) && d > 0) return {};
    } else if (core::numpy_kind(weight) != core::NumpyKind::none) {
        py::object plain = exact_weight(weight);
        if (plain.ptr() != weight) return unreadable_weight(plain.ptr());
    }
    return dimacs::weight_text_problem(written_text(weight));
}

// One walk over the soft clauses before anything is written: with `check`, each weight (and, with
// `with_clauses`, each clause) is refused unless it reads back as written; with `weights`, the
// weights are summed for the classic top weight; with `largest` and `with_clauses`, the variables
// are noted for its problem line.
void scan_soft(py::handle soft, bool check, SoftWeights *weights, LargestVariable *largest, bool with_clauses) {
    if (!with_clauses) largest = nullptr;
    if (!check && weights == nullptr && largest == nullptr) return;
    for_each_item(soft, [&](PyObject *pair) {
        auto [weight, clause] = soft_pair(pair);
        if (with_clauses && (largest != nullptr ? !largest->add_plain(clause.ptr()) : !plain_clause(clause.ptr()))) {
            if (check) check_written_clause(clause.ptr(), "soft clause");
            if (largest != nullptr) largest->add_any(clause.ptr());
        }
        if (check) {
            std::string problem = unreadable_weight(weight.ptr());
            if (!problem.empty())
                core::raise(registry().wcnf_exception, "The soft clause " + text_of(py::repr(clause)) +
                                                           " cannot be written: the WCNF readers refuse its weight " +
                                                           text_of(weight) + " (" + problem + ")");
        }
        if (weights != nullptr) weights->add(weight.ptr());
    });
}

void check_written_top_weight(py::handle top) {
    std::string problem = unreadable_weight(top.ptr());
    if (!problem.empty())
        core::raise(registry().wcnf_exception, "The top weight " + text_of(top) +
                                                   " (the soft weights' sum plus 1) cannot be written: the WCNF readers "
                                                   "refuse it (" + problem + "); the simplified format has no top weight");
}

void write_wcnf_text(py::handle self, core::DimacsWriter &w, const WriteOptions &options, bool classic) {
    const Names &n = names();
    py::object soft = field(self, n.soft_clauses);
    if (options.checked) check_written_comments(field(self, n.header));
    // The simplified form declares no variable count.
    LargestVariable largest;
    LargestVariable *counted = classic ? &largest : nullptr;
    if (!options.as_written && (options.checked || classic))
        scan_clauses(field(self, n.hard_clauses), options.checked ? "hard clause" : nullptr, counted);
    SoftWeights weights;
    scan_soft(soft, options.checked, classic ? &weights : nullptr, counted, !options.as_written);
    py::object top;
    if (classic) {
        top = written_top_weight(self, weights);
        if (options.checked) check_written_top_weight(top);
    }
    put_comments(w, field(self, n.header), options);
    core::DimacsWriter prefix_writer(nullptr, 0);
    py::object max_var;
    if (classic) {
        max_var = largest.declared(call_method(self, n.max_var));
        py::object count = call_method(self, n.num_clauses);
        w.begin_line();
        w.put("p wcnf ");
        put_value(w, max_var.ptr());
        w.put(' ');
        put_value(w, count.ptr());
        w.put(' ');
        put_value(w, top.ptr());
        put_value(prefix_writer, top.ptr());
    } else {
        prefix_writer.put('h');
    }
    const std::string prefix = prefix_writer.buffer();
    for_each_item(field(self, n.hard_clauses), [&](PyObject *clause) {
        if (options.as_written) note_as_written(clause, "hard clause", options, counted);
        w.begin_line();
        w.put(prefix);
        w.put(' ');
        put_literals(w, clause);
        w.end_clause();
    });
    for_each_item(soft, [&](PyObject *pair) {
        auto [weight, clause] = soft_pair(pair);
        if (options.as_written) note_as_written(clause.ptr(), "soft clause", options, counted);
        w.begin_line();
        put_value(w, weight.ptr());
        w.put(' ');
        put_literals(w, clause.ptr());
        w.end_clause();
    });
    if (options.as_written && classic) check_declared(largest, max_var, options);
}

void write_qcnf_text(py::handle self, core::DimacsWriter &w, const WriteOptions &options) {
    const Names &n = names();
    if (options.checked) {
        check_written_comments(field(self, n.header));
        check_written_levels(field(self, n.quants));
    }
    LargestVariable largest;
    if (!options.as_written) scan_clauses(field(self, n.clauses), options.checked ? "clause" : nullptr, &largest);
    for_each_item(field(self, n.quants), [&](PyObject *level) { largest.add_any(soft_pair(level).second.ptr()); });
    put_comments(w, field(self, n.header), options);
    py::object max_var = largest.declared(call_method(self, n.max_var));
    py::object count = call_method(field(self, n.matrix), n.num_clauses);
    put_problem_line(w, "p cnf %d %d", max_var, count);
    py::object levels = fast_items(field(self, n.quants));
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(levels.ptr()); ++i) {
        auto [quantifier, variables] = soft_pair(PySequence_Fast_GET_ITEM(levels.ptr(), i));
        w.begin_line();
        put_value(w, quantifier.ptr());
        w.put(' ');
        put_literals(w, variables.ptr());
        w.end_clause();
    }
    for_each_item(field(self, n.clauses), [&](PyObject *clause) {
        if (options.as_written) note_as_written(clause, "clause", options, &largest);
        w.begin_line();
        put_literals(w, clause);
        w.end_clause();
    });
    if (options.as_written) check_declared(largest, max_var, options);
}

bool check_wcnf_format(py::handle format) {
    for (const char *option : {"classic", "simplified"}) {
        int equal = PyObject_RichCompareBool(format.ptr(), py::str(option).ptr(), Py_EQ);
        if (equal < 0) throw py::error_already_set();
        if (equal) return option[0] == 'c';
    }
    py::list options;
    options.append("classic");
    options.append("simplified");
    core::raise(PyExc_ValueError, "Unexpected format for write_dimacs " + text_of(format) +
                                      ".Expected options are: " + text_of(options));
}

NativeWriter native_writer_of(py::handle self, py::handle format) {
    const Registry &r = registry();
    PyObject *hook = _PyType_Lookup(Py_TYPE(self.ptr()), names().write_hook);
    py::object target = py::reinterpret_borrow<py::object>(self);
    if (hook != nullptr && hook == r.cnf_write_hook)
        return [target](core::DimacsWriter &w, const WriteOptions &o) { write_cnf_text(target, w, o); };
    if (hook != nullptr && hook == r.qcnf_write_hook)
        return [target](core::DimacsWriter &w, const WriteOptions &o) { write_qcnf_text(target, w, o); };
    if (hook != nullptr && hook == r.wcnf_write_hook) {
        bool classic = format ? check_wcnf_format(format) : true;
        return [target, classic](core::DimacsWriter &w, const WriteOptions &o) {
            write_wcnf_text(target, w, o, classic);
        };
    }
    return {};
}

void write_to_stream(const NativeWriter &writer, py::handle stream, bool final_newline) {
    py::object write = stream.attr(names().write);
    core::DimacsWriter w([&write](std::string_view chunk) {
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        py::object text = py::reinterpret_steal<py::object>(
            PyUnicode_DecodeUTF8(chunk.data(), static_cast<Py_ssize_t>(chunk.size()), "surrogatepass"));
        if (!text) throw py::error_already_set();
        write(text);
    });
    writer(w, WriteOptions{});
    if (final_newline) w.put('\n');
    w.flush();
}

py::object write_to_string(const NativeWriter &writer) {
    // Chunks, then one copy into the str: no doubling buffer, no decoding of ASCII text.
    std::vector<std::string> chunks;
    std::size_t total = 0;
    bool ascii = true;
    auto write_chunks = [&](const WriteOptions &options) {
        chunks.clear();
        total = 0;
        ascii = true;
        core::DimacsWriter w([&](std::string_view chunk) {
            for (char c : chunk)
                if (static_cast<unsigned char>(c) >= 0x80) {
                    ascii = false;
                    break;
                }
            chunks.emplace_back(chunk);
            total += chunk.size();
        });
        writer(w, options);
        w.flush();
    };
    WriteOptions options;
    options.checked = false;
    bool rewrite = false;
    options.as_written = true;
    options.rewrite = &rewrite;
    write_chunks(options);
    if (rewrite) {  // clauses put into the lists name variables past max_var(): counted first
        options.as_written = false;
        write_chunks(options);
    }
    if (ascii) {
        PyObject *result = PyUnicode_New(static_cast<Py_ssize_t>(total), 127);
        if (result == nullptr) throw py::error_already_set();
        char *target = static_cast<char *>(PyUnicode_DATA(result));
        for (const std::string &chunk : chunks) {
            std::memcpy(target, chunk.data(), chunk.size());
            target += chunk.size();
        }
        return py::reinterpret_steal<py::object>(result);
    }
    std::string text;
    text.reserve(total);
    for (const std::string &chunk : chunks) text += chunk;
    PyObject *result = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogatepass");
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

void check_hook_arguments(py::handle hook, py::handle args, py::handle kwargs) {
    py::object signature;
    try {
        signature = py::module_::import("inspect").attr("signature")(hook);
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError)) return;  // no signature to check against
        throw;
    }
    py::dict keywords = py::reinterpret_borrow<py::dict>(kwargs);
    py::dict all;
    all["stream"] = py::none();
    for (auto item : keywords) {
        if (PyObject_RichCompareBool(item.first.ptr(), names().stream, Py_EQ) == 1)
            core::raise(PyExc_TypeError, "got multiple values for argument 'stream'");
        all[item.first] = item.second;
    }
    signature.attr("bind")(*py::reinterpret_borrow<py::tuple>(args), **all);
}

namespace {

[[noreturn]] void raise_os_error(int error, py::handle filename) {
    errno = error;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.ptr());
    throw py::error_already_set();
}

void write_all(int fd, std::string_view data, py::handle shown) {
    int error = 0;
    {
        py::gil_scoped_release release;
        while (!data.empty()) {
            ssize_t written = ::write(fd, data.data(), data.size());
            if (written < 0) {
                if (errno == EINTR) continue;
                error = errno;
                break;
            }
            data.remove_prefix(static_cast<std::size_t>(written));
        }
    }
    if (error != 0) raise_os_error(error, shown);
}

// An OSError of a write through a Python file over a descriptor carries no file name:
// raised again with the name of the file written. Errors of the caller's own classes stay.
void name_the_file(py::error_already_set &error, py::handle shown) {
    if (!error.matches(PyExc_OSError) || PyType_HasFeature(Py_TYPE(error.value().ptr()), Py_TPFLAGS_HEAPTYPE)) return;
    py::object number = error.value().attr("errno");
    if (!PyLong_Check(number.ptr()) || !error.value().attr("filename").is_none()) return;
    raise_os_error(number.cast<int>(), shown);
}

bool default_encoding_is_utf8() {
    py::module_ sys = py::module_::import("sys");
    if (py::bool_(sys.attr("flags").attr("utf8_mode"))) return true;
    py::object encoding = py::module_::import("locale").attr("getpreferredencoding")(false);
    py::object codec = py::module_::import("codecs").attr("lookup")(encoding);
    return py::str(codec.attr("name")).cast<std::string>() == "utf-8";
}

std::string random_suffix() {
    static std::mt19937_64 generator(static_cast<std::uint64_t>(
        std::chrono::steady_clock::now().time_since_epoch().count() ^ (static_cast<std::uint64_t>(::getpid()) << 32)));
    char text[24];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(generator()));
    return text;
}

}  // namespace

namespace {

// Where a formula file goes. A regular file or a new path: see write_regular_file; any other
// existing file (a FIFO, a device node) is opened and written in place; a path that names
// one of this process's descriptors (/dev/stdout, /dev/fd/N) is written through that
// descriptor, after the text already buffered for it, so nothing printed around it is lost.
struct FileTarget {
    enum Kind { replace, in_place, own_descriptor } kind = replace;
    std::string real;  // replace: the regular file or new path, all links followed
    int descriptor = -1;
};

std::string real_directory(const std::string &directory) {
    char resolved[PATH_MAX];
    if (::realpath(directory.empty() ? "." : directory.c_str(), resolved) == nullptr) return std::string();
    return resolved;
}

// The descriptor named by `base` in a descriptor directory of this process, or -1.
int own_descriptor(const std::string &directory, const std::string &base) {
    if (base.empty() || base.size() > 9 || base.find_first_not_of("0123456789") != std::string::npos) return -1;
    for (const char *own : {"/proc/self/fd", "/proc/thread-self/fd", "/dev/fd"})
        if (directory == real_directory(own)) return std::stoi(base);
    return -1;
}

bool is_process_fd_directory(const std::string &directory) {
    return directory.compare(0, 6, "/proc/") == 0 && directory.size() > 9 &&
           directory.compare(directory.size() - 3, 3, "/fd") == 0;
}

// Follows the links of the last component one at a time (the directories through
// realpath), so that a link into a descriptor directory is seen for what it is.
FileTarget locate(const std::string &given, py::handle shown) {
    if (given.empty()) raise_os_error(ENOENT, shown);
    std::string path = given;
    for (int hops = 0; hops < 40; ++hops) {
        std::size_t slash = path.find_last_of('/');
        std::string directory = slash == std::string::npos ? std::string() : path.substr(0, slash == 0 ? 1 : slash);
        std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
        if (base.empty() || base == "." || base == "..") raise_os_error(EISDIR, shown);
        std::string real_dir = real_directory(directory);
        if (real_dir.empty()) raise_os_error(errno, shown);
        FileTarget target;
        if ((target.descriptor = own_descriptor(real_dir, base)) >= 0) {
            target.kind = FileTarget::own_descriptor;
            return target;
        }
        target.real = real_dir + (real_dir == "/" ? "" : "/") + base;
        if (is_process_fd_directory(real_dir)) {
            target.kind = FileTarget::in_place;
            return target;
        }
        struct stat info {};
        if (::lstat(target.real.c_str(), &info) != 0) {
            if (errno != ENOENT) raise_os_error(errno, shown);
            return target;  // a new file
        }
        if (S_ISLNK(info.st_mode)) {
            char link[PATH_MAX];
            ssize_t length = ::readlink(target.real.c_str(), link, sizeof link - 1);
            if (length < 0) raise_os_error(errno, shown);
            std::string next(link, static_cast<std::size_t>(length));
            path = next[0] == '/' ? next : real_dir + "/" + next;
            continue;
        }
        if (S_ISDIR(info.st_mode)) raise_os_error(EISDIR, shown);
        if (!S_ISREG(info.st_mode)) target.kind = FileTarget::in_place;
        return target;
    }
    raise_os_error(ELOOP, shown);
}

// Python-level text already buffered for descriptor `fd` goes out before our bytes.
void flush_streams_of(int fd) {
    py::module_ sys = py::module_::import("sys");
    for (const char *name : {"stdout", "stderr", "__stdout__", "__stderr__"}) {
        py::object stream = py::getattr(sys, name, py::none());
        if (stream.is_none()) continue;
        PyObject *number = PyObject_CallMethod(stream.ptr(), "fileno", nullptr);
        if (number == nullptr) {
            PyErr_Clear();  // no descriptor behind this stream
            continue;
        }
        long value = PyLong_AsLong(number);
        Py_DECREF(number);
        if (value == -1 && PyErr_Occurred()) PyErr_Clear();
        if (value == fd) stream.attr("flush")();
    }
}

// openat(2) as open() does it: the GIL released (a FIFO waits here for its reader), EINTR
// retried once pending signals are handled. -1 with errno set on failure.
int open_waiting(int directory, const char *name, int flags, mode_t mode) {
    for (;;) {
        int fd;
        int error;
        {
            py::gil_scoped_release release;
            fd = ::openat(directory, name, flags | O_CLOEXEC, mode);
            error = errno;
        }
        if (fd >= 0) return fd;
        if (error != EINTR) {
            errno = error;
            return -1;
        }
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
}

// Opens an existing special file as open(path, "w") does.
int open_in_place(const std::string &path, py::handle shown) {
    int fd = open_waiting(AT_FDCWD, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) raise_os_error(errno, shown);
    return fd;
}

// Writes the whole text to `fd`, natively or through a text file over it (`mode`); the
// descriptor is closed in every case. Errors of the writes name the file.
void write_text_to(int fd, const char *mode, py::handle shown, const NativeWriter &writer,
                   const std::function<void(py::handle file)> &python_writer, bool scratch = false) {
    if (writer && default_encoding_is_utf8()) {
        try {
            auto write_file = [&](const WriteOptions &options) {
                core::DimacsWriter w([fd, shown](std::string_view chunk) {
                    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
                    write_all(fd, chunk, shown);
                });
                writer(w, options);
                w.put('\n');
                w.flush();
            };
            WriteOptions options;
            options.escapes_as_bytes = true;
            bool rewrite = false;
            options.as_written = scratch;
            options.rewrite = &rewrite;
            write_file(options);
            if (rewrite) {  // clauses put into the lists name variables past max_var(): counted first
                if (::lseek(fd, 0, SEEK_SET) != 0 || ::ftruncate(fd, 0) != 0) raise_os_error(errno, shown);
                options.as_written = false;
                write_file(options);
            }
        } catch (...) {
            ::close(fd);
            throw;
        }
        if (::close(fd) != 0) raise_os_error(errno, shown);
        return;
    }
    py::object file;
    try {
        // Surrogate escapes as the bytes they stand for, as the native writer writes them.
        file = py::module_::import("io").attr("open")(fd, mode, py::arg("errors") = "surrogateescape");
    } catch (...) {
        ::close(fd);
        throw;
    }
    try {
        python_writer(file);
    } catch (py::error_already_set &error) {
        try {
            file.attr("close")();
        } catch (py::error_already_set &) {
        }
        name_the_file(error, shown);
        throw;
    } catch (...) {
        try {
            file.attr("close")();
        } catch (py::error_already_set &) {
        }
        throw;
    }
    try {
        file.attr("close")();
    } catch (py::error_already_set &error) {
        name_the_file(error, shown);
        throw;
    }
}

struct Descriptor {
    int fd = -1;
    explicit Descriptor(int fd) : fd(fd) {}
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
    int release() { return std::exchange(fd, -1); }
};

// A hidden name beside `base` that fits where `base` fits: `base` is shortened (never
// inside a UTF-8 sequence) when the whole would pass the directory's name limit.
std::string temporary_name(const std::string &base, long name_max) {
    std::string suffix = "." + random_suffix() + ".tmp";
    long room = name_max - 1 - static_cast<long>(suffix.size());
    std::size_t keep = room > 0 ? std::min(base.size(), static_cast<std::size_t>(room)) : 0;
    while (keep > 0 && keep < base.size() && (static_cast<unsigned char>(base[keep]) & 0xc0) == 0x80) --keep;
    return "." + base.substr(0, keep) + suffix;
}

// The mount `fd` lies on, or 0 when the system cannot tell.
std::uint64_t mount_id(int fd) {
    struct statx info {};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_MNT_ID, &info) != 0) return 0;
    return (info.stx_mask & STATX_MNT_ID) != 0 ? info.stx_mnt_id : 0;
}

// Whether a new file renamed over `file` would look the same to everyone as `file`
// rewritten: its only name, owned by the writer, no set-id bit (a write may clear those),
// and on the very mount of its directory (a file mounted by itself cannot be renamed over).
bool replaceable(int directory, int file, const struct stat &info) {
    if (info.st_nlink != 1 || info.st_uid != ::geteuid() || (info.st_mode & (S_ISUID | S_ISGID)) != 0) return false;
    struct stat place {};
    if (::fstat(directory, &place) != 0 || place.st_dev != info.st_dev) return false;
    std::uint64_t mount = mount_id(file);
    return mount != 0 && mount == mount_id(directory);
}

// The names and values of the extended attributes of `fd` (ACLs among them), sorted;
// false when they cannot be read.
bool extended_attributes(int fd, std::vector<std::pair<std::string, std::string>> &out) {
    ssize_t size = ::flistxattr(fd, nullptr, 0);
    if (size < 0) return errno == ENOTSUP;
    std::string names(static_cast<std::size_t>(size), '\0');
    size = ::flistxattr(fd, names.data(), names.size());
    if (size < 0) return false;
    names.resize(static_cast<std::size_t>(size));
    for (std::size_t start = 0; start < names.size();) {
        std::string name(names.c_str() + start);
        start += name.size() + 1;
        ssize_t length = ::fgetxattr(fd, name.c_str(), nullptr, 0);
        if (length < 0) return false;
        std::string value(static_cast<std::size_t>(length), '\0');
        length = ::fgetxattr(fd, name.c_str(), value.data(), value.size());
        if (length < 0) return false;
        value.resize(static_cast<std::size_t>(length));
        out.emplace_back(std::move(name), std::move(value));
    }
    std::sort(out.begin(), out.end());
    return true;
}

// Gives the new file `temp` the group and mode of `existing`; true when it then matches it
// in owner, group, mode and extended attributes.
bool take_attributes(int temp, int original, const struct stat &existing) {
    struct stat made {};
    if (::fstat(temp, &made) != 0) return false;
    if (made.st_gid != existing.st_gid && ::fchown(temp, static_cast<uid_t>(-1), existing.st_gid) != 0) return false;
    if (::fchmod(temp, existing.st_mode & 07777) != 0 || ::fstat(temp, &made) != 0) return false;
    if (made.st_uid != existing.st_uid || made.st_gid != existing.st_gid || made.st_mode != existing.st_mode)
        return false;
    std::vector<std::pair<std::string, std::string>> wanted, got;
    return extended_attributes(original, wanted) && extended_attributes(temp, got) && wanted == got;
}

// Writes the text into a temporary file beside `base` and renames it over `base`. False,
// with nothing written, when no temporary file matching `existing` (if given) can be made.
bool replace_through_temporary(int directory, const std::string &base, int original, const struct stat *existing,
                               py::handle shown, const NativeWriter &writer,
                               const std::function<void(py::handle file)> &python_writer) {
    long name_max = ::fpathconf(directory, _PC_NAME_MAX);
    if (name_max <= 0) name_max = NAME_MAX;
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = temporary_name(base, name_max);
        fd = ::openat(directory, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, existing ? 0600 : 0666);
        if (fd < 0 && errno != EEXIST) return false;
    }
    if (fd < 0) return false;
    if (existing != nullptr && !take_attributes(fd, original, *existing)) {
        ::close(fd);
        ::unlinkat(directory, temp.c_str(), 0);
        return false;
    }
    try {
        write_text_to(fd, "w+", shown, writer, python_writer, true);
        if (::renameat(directory, temp.c_str(), directory, base.c_str()) != 0) raise_os_error(errno, shown);
    } catch (...) {
        ::unlinkat(directory, temp.c_str(), 0);
        throw;
    }
    return true;
}

// A regular file or a new path. Replaced atomically where that cannot be told apart from
// rewriting the file (a reader never sees half a text, a failed write keeps the old one);
// otherwise opened and rewritten as open(path, "w") does.
void write_regular_file(const std::string &real, py::handle shown, const NativeWriter &writer,
                        const std::function<void(py::handle file)> &python_writer) {
    std::size_t slash = real.find_last_of('/');
    std::string base = real.substr(slash + 1);
    Descriptor directory(::open(real.substr(0, slash == 0 ? 1 : slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (directory.fd < 0) raise_os_error(errno, shown);
    Descriptor file(open_waiting(directory.fd, base.c_str(), O_WRONLY, 0));
    if (file.fd < 0) {
        if (errno != ENOENT) raise_os_error(errno, shown);
        if (replace_through_temporary(directory.fd, base, -1, nullptr, shown, writer, python_writer)) return;
        file.fd = open_waiting(directory.fd, base.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (file.fd < 0) raise_os_error(errno, shown);
        write_text_to(file.release(), "w+", shown, writer, python_writer);
        return;
    }
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) raise_os_error(errno, shown);
    if (!S_ISREG(info.st_mode)) {  // became a special file meanwhile
        write_text_to(file.release(), "w", shown, writer, python_writer);
        return;
    }
    if (replaceable(directory.fd, file.fd, info) &&
        replace_through_temporary(directory.fd, base, file.fd, &info, shown, writer, python_writer))
        return;
    if (::ftruncate(file.fd, 0) != 0) raise_os_error(errno, shown);
    write_text_to(file.release(), "w+", shown, writer, python_writer);
}

}  // namespace

void write_formula_file(py::handle file_path, const NativeWriter &writer,
                        const std::function<void(py::handle file)> &python_writer) {
    std::string given = core::fs_path_bytes(file_path);
    py::object shown = py::module_::import("os").attr("fsdecode")(py::bytes(given));
    FileTarget target = locate(given, shown);
    switch (target.kind) {
    case FileTarget::replace: write_regular_file(target.real, shown, writer, python_writer); return;
    case FileTarget::in_place: write_text_to(open_in_place(given, shown), "w", shown, writer, python_writer); return;
    case FileTarget::own_descriptor: {
        flush_streams_of(target.descriptor);
        int fd = ::fcntl(target.descriptor, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) raise_os_error(errno == EBADF ? ENOENT : errno, shown);  // as opening it would
        write_text_to(fd, "w", shown, writer, python_writer);
        return;
    }
    }
}

}  // namespace kelvane::formulas
