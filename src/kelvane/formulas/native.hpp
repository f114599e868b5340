// What the formula modules share inside the extension: the classes once built, interned
// field names, the native clause conversion, the model checks, the DIMACS writing glue
// and shuffling. The Python-facing bodies live in absformula/cnf/wcnf/qcnf.cpp.
#pragma once

#include "kelvane/core/dimacs_writer.hpp"
#include "kelvane/formulas/fastcall.hpp"
#include "kelvane/core/values.hpp"

#include <pybind11/pybind11.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kelvane::formulas {

namespace py = pybind11;

// Classes and the library's own hook functions, filled by the module bodies. Borrowed
// from the class objects, which the modules keep alive.
struct Registry {
    PyObject *var_manager = nullptr, *abs_formula = nullptr, *cnf = nullptr, *wcnf = nullptr, *qcnf = nullptr;
    PyObject *cnf_exception = nullptr, *wcnf_exception = nullptr, *qcnf_exception = nullptr;
    PyObject *new_line_streamer = nullptr;
    PyObject *default_stdout = nullptr;
    // The functions as placed in the classes, to tell whether a subclass overrides them.
    PyObject *base_get_lit_clause = nullptr, *base_extend_vars_literals = nullptr, *base_set_minimum_vars = nullptr;
    PyObject *base_write_dimacs = nullptr, *base_write_dimacs_file = nullptr;
    PyObject *cnf_add_clause = nullptr, *cnf_add_clause_raw = nullptr, *cnf_write_hook = nullptr;
    PyObject *wcnf_add_clause = nullptr, *wcnf_add_clause_raw = nullptr, *wcnf_write_hook = nullptr;
    PyObject *wcnf_write_dimacs = nullptr;
    PyObject *qcnf_write_hook = nullptr;
    PyObject *vm_get_lit = nullptr;
};
Registry &registry();
// Short forms used by the method tables of every formula module.
inline py::handle h(PyObject *p) { return py::handle(p); }
inline py::object none() { return py::none(); }

// Keeps `obj` alive for good and returns it, for the registry's entries.
inline PyObject *keep(py::handle obj) { return obj.inc_ref().ptr(); }

// WCNF weight classification: true for a hard clause, false for a soft one; raises
// WCNFException for a weight neither equal to INF_WEIGHT nor greater than 0.
bool is_hard_weight(py::handle weight);

// Interned attribute names.
struct Names {
    PyObject *max_var_field, *mapping, *inverse_mapping, *var_manager, *header, *clauses, *hard_clauses,
        *soft_clauses, *sum_soft_weights_field, *matrix, *free_vars, *quants, *name, *operand, *get_lit, *add_var,
        *new_var, *set_minimum_vars, *max_var, *num_clauses, *top_weight, *write_hook, *write_dimacs, *add_clause,
        *add_clause_raw, *get_lit_clause, *extend_vars_literals, *stream, *format, *write, *shuffle, *choice,
        *inf_weight, *copy, *append, *add_comment;
};
const Names &names();

// Reads or sets an instance field: straight from the instance dict for the library's
// exact classes, by attribute access otherwise.
py::object field(py::handle obj, PyObject *name);
// Two fields at once (one dict fetch for the library's exact classes).
void fields(py::handle obj, PyObject *first, py::object &first_value, PyObject *second, py::object &second_value);
void set_field(py::handle obj, PyObject *name, py::handle value);
// True when type(obj).<name> is the library's function `ours` (not overridden).
bool inherits(py::handle obj, PyObject *name, PyObject *ours);

[[noreturn]] void raise_cnf(const char *message);
// format(value, ""), the printed form used in messages.
std::string printed(py::handle value);
// printed(value), followed by the type's name in brackets for a numpy value, whose printed
// form alone reads like an int or a bool: for messages refusing a value.
std::string printed_refused(py::handle value);
// str(value) as UTF-8.
std::string text_of(py::handle value);
// repr(value) as UTF-8, cut to about 80 characters.
std::string short_repr(py::handle value);
// Refuses with ValueError a comment holding a line break ("\n" or "\r", where the readers end a
// line): it would read back as several comments; and one holding a surrogate that is no
// escape of a byte (outside U+DC80..U+DCFF), which no file can hold.
void check_comment_line(py::handle comment);

// An int as stored in a clause: exact ints stay, bools and other int subclasses become
// the exact int they equal; anything else is returned unchanged.
py::object exact_int(py::handle value);
// A weight as stored: the plain number it stands for. Bools, int subclasses, numpy integers
// and other objects with __index__ become exact ints (numpy's bool too), float subclasses and
// numpy floats exact floats, a 0-d numpy array what its scalar becomes; anything else unchanged.
py::object exact_weight(py::handle value);
// exact_weight of the weight given for the clause `literals` (already translated), refused
// with a TypeError naming the clause unless it is a real number: an int, a float, or a
// numbers.Number that is not a complex one (Fraction, Decimal). Arrays (other than 0-d),
// complex numbers, None and strings are refused.
py::object checked_weight(py::handle weight, py::handle literals);

// CPython's own small int for `value` (-5..256), so that clauses share those objects as
// Python's own lists do; nullptr beyond. Borrowed, alive for the process.
PyObject *shared_literal(long long value);

// An immutable snapshot of an iterable: loops that may run Python code (str(), ==,
// abs() of user objects) walk it, so a list changed meanwhile cannot pull items away.
py::object snapshot(py::handle iterable);

// Lets a long native loop notice Ctrl-C: every 65536 steps, Python's signal handlers run.
inline void check_signals(std::size_t step) {
    if ((step & 0xffff) == 0xffff && PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// Python int from long long.
inline py::object int_object(long long value) { return py::reinterpret_steal<py::object>(PyLong_FromLongLong(value)); }

using core::small_int;

// The partial sums of an exact float sum: a few inline, more on the heap.
class Partials {
public:
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    double &operator[](std::size_t i) { return data()[i]; }
    double operator[](std::size_t i) const { return data()[i]; }
    double back() const { return data()[size_ - 1]; }
    const double *begin() const { return data(); }
    const double *end() const { return data() + size_; }
    void shrink(std::size_t size) {
        size_ = size;
        if (on_heap_) heap_.resize(size);
    }
    void push_back(double value) {
        if (!on_heap_ && size_ == inline_size) {
            heap_.assign(inline_, inline_ + size_);
            on_heap_ = true;
        }
        if (on_heap_)
            heap_.push_back(value);
        else
            inline_[size_] = value;
        ++size_;
    }
    void clear() { shrink(0); }

private:
    static constexpr std::size_t inline_size = 8;
    double *data() { return on_heap_ ? heap_.data() : inline_; }
    const double *data() const { return on_heap_ ? heap_.data() : inline_; }
    double inline_[inline_size] = {};
    std::vector<double> heap_;
    std::size_t size_ = 0;
    bool on_heap_ = false;
};

// Exact sum of numbers, starting from the int 0. Ints, floats, Decimals and Fractions are
// added without rounding (ints in C while they fit 64 bits, floats as exact partial sums, the
// others as a Fraction); value() rounds once, to a float if a float took part, else a Fraction
// if one did, else a Decimal (exact, whatever its context's precision) if one did, else an int.
// Python's `+` gives the same types, and refuses a Decimal with a float or a Fraction, which
// give a float and a Fraction here. Other numbers, and infinities and NaNs, are added with
// Python's `+` from there on. Each term counts as exact_weight of it.
class NumberSum {
public:
    NumberSum() = default;  // from the int 0
    // Starts from `start` (not 0 + start).
    explicit NumberSum(py::handle start);
    void add(py::handle term);
    py::object value() const;
    // True when value() may be a float that differs from the exact sum.
    bool rounded() const;
    // The exact value: an int or a Fraction; None past the exact kinds.
    py::object exact() const;

private:
    void add_float(double value);
    void add_int(py::handle exact_int);
    void add_rational(py::handle fraction);
    void to_python(py::handle term);
    py::object compute_value() const;

    // had_huge: a term past the double range that a float cannot take (Python's `+` of a float
    // and such an int or Fraction raises OverflowError; floats alone overflow to inf).
    enum Flag { had_int = 1, had_float = 2, had_decimal = 4, had_fraction = 8, had_huge = 16 };
    int flags_ = 1;                    // had_int: the int 0 it starts from
    bool first_ = false;               // the start is being added
    long long small_ = 0;              // ints within 64 bits
    py::object big_;                   // ints beyond (a Python int), or null
    Partials partials_;                // floats: non-overlapping, increasing magnitude
    py::object rational_;              // Decimals, Fractions and floats past the double range
    long decimal_exponent_ = LONG_MAX; // smallest exponent of the Decimals
    py::object python_;                // set once a term is no exact kind: Python's `+` from there on
    mutable py::object value_;         // value() since the last change
};

// The sum of the soft weights of a WCNF, exactly as added: the exact sum that store_soft_sum
// keeps aside while `_sum_soft_weights` holds the value it stored, else that field's value.
NumberSum load_soft_sum(py::handle wcnf);
void store_soft_sum(py::handle wcnf, const NumberSum &sum);

// ----- Variable manager, natively for the library's own exact VarManager -----

// Two-phase conversion of clauses: literals are converted and checked first, nothing
// changes in the manager until commit(). Usable only on an exact VarManager whose
// fields are in their ordinary shape (see usable()).
class ClauseConverter {
public:
    static bool usable(py::handle var_manager) { return ClauseConverter().open(var_manager); }
    ClauseConverter() = default;
    // Takes the manager's fields; false when the manager is not in the shape the
    // native path needs (then the converter must not be used).
    bool open(py::handle var_manager);

    // The converted clause as a new list of exact ints. With `extend` (the formula's
    // step 2) also refuses an empty result and a 0, and counts the literals into the
    // largest variable.
    py::object convert(py::handle clause, bool extend);
    // One literal: as VarManager.get_lit.
    py::object literal(py::handle lit, bool insert);
    // Registers the new names and raises the largest variable.
    void commit();
    // Largest variable after commit.
    py::object largest() const;

private:
    long long resolve(PyObject *item, bool insert);
    void note_literal(PyObject *exact, long long value, bool fits);
    void load_modelling();

    py::object vm_, vm_dict_, mapping_, inverse_;
    long long running_max_ = 0;      // as it will be after the clauses converted so far
    long long opened_max_ = 0;       // the manager's value when opened
    long long clause_base_ = 0;      // running max at the start of the clause being converted
    long long clause_max_abs_ = 0;
    long long clause_new_ = 0;
    py::object big_max_;             // a literal beyond int64 met: the largest such absolute value
    py::object pending_;             // name -> id, names new in this conversion (made on first use)
    std::vector<std::pair<py::object, long long>> order_;
    py::object bool_class_, not_class_;
};

// VarManager.get_lit for any manager: natively on our own exact type, through attribute
// calls on a subclass (whose overrides must run); both read Bool and Not from
// kelvane.modelling.modelling.
py::object manager_get_lit(py::handle var_manager, py::handle lit, py::handle insert);

// ----- Formula operations shared by the classes -----

// Three-valued check; a model holding a literal and its negation is no model: False.
py::object verify(py::handle clauses, py::handle model);
py::object verify_clause(py::handle clause, py::handle model);

// The base's _get_lit_clause, _extend_vars_literals.
py::object get_lit_clause(py::handle self, py::handle clause);
void extend_vars_literals(py::handle self, py::handle clause);
// True when add_clause of `self` may run fully natively.
bool native_add_path(py::handle self, PyObject *raw_hook);

// Deep copies of the usual field shapes (lists of lists of ints, lists of strings, ...).
py::object copy_clauses(py::handle clauses);
py::object copy_soft_clauses(py::handle soft);
py::object deep_copy(py::handle value);
py::object copy_var_manager(py::handle var_manager);
py::object copy_header(py::handle header);

// Adds the clauses of `clauses` (any iterable) to the formula atomically when it can
// run natively; false when the caller must go clause by clause.
bool add_clauses_natively(py::handle self, py::handle clauses, PyObject *raw_hook, py::handle weight);

// ----- Writing -----

struct WriteOptions {
    // Files: a surrogate escape (U+DC80..U+DCFF, as the readers keep a byte that is not UTF-8)
    // is written as the byte it stands for. Streams and str() keep every surrogate as it is.
    bool escapes_as_bytes = false;
    // What no reader would read back as it is (weights, clauses and quantifier levels the adders
    // refuse, comments holding a line break) is refused before anything is written (files,
    // streams); str() and repr() show the formula as it is.
    bool checked = true;
    // For a sink that can start again (a temporary file, a string): clauses are checked (with
    // `checked`) and their variables counted as they are written, not in a walk before, where a
    // failure discards everything written. A problem line found to declare too few variables sets
    // `*rewrite`: the text is then to be written again without this option.
    bool as_written = false;
    bool *rewrite = nullptr;
};

// One native text writer: fills `w` with the formula's text (no final line end).
using NativeWriter = std::function<void(core::DimacsWriter &w, const WriteOptions &)>;

void put_value(core::DimacsWriter &w, PyObject *value);
void put_literals(core::DimacsWriter &w, PyObject *clause);
void put_comments(core::DimacsWriter &w, py::handle header, const WriteOptions &options);

// The native writer of `self` when its hook is the library's own, else empty.
// `format` is used for a WCNF ("classic"/"simplified", already checked).
NativeWriter native_writer_of(py::handle self, py::handle format);

void write_to_stream(const NativeWriter &writer, py::handle stream, bool final_newline);
py::object write_to_string(const NativeWriter &writer);
// Writes a formula file with what open(path, "w") keeps. A new path, or a regular file that
// only its owner's rename could replace unseen (one link, the writer's own, writable, no
// set-id bit, on its directory's mount, group, mode and extended attributes copied), gets a
// temporary file beside it, renamed over it when complete. Any other file (other links, other
// owners, read-only directories, files mounted by themselves, FIFOs, devices) is rewritten in
// place; a descriptor of this process (/dev/stdout) is written through. Either `writer`
// (native, UTF-8) or `python_writer` (gets an open text file).
void write_formula_file(py::handle file_path, const NativeWriter &writer,
                           const std::function<void(py::handle file)> &python_writer);
// Raises the TypeError that calling `hook(*args, stream=..., **kwargs)` would raise.
void check_hook_arguments(py::handle hook, py::handle args, py::handle kwargs);

// WCNF format check ("classic" or "simplified"); raises ValueError otherwise. True for classic.
bool check_wcnf_format(py::handle format);

// The CNF writer over `self` (CNF and the clause part of others).
void write_cnf_text(py::handle self, core::DimacsWriter &w, const WriteOptions &options);
void write_wcnf_text(py::handle self, core::DimacsWriter &w, const WriteOptions &options, bool classic);
void write_qcnf_text(py::handle self, core::DimacsWriter &w, const WriteOptions &options);

// ----- Shuffling -----

struct ClauseListOrder {
    PyObject *field;   // interned field name
    py::handle order;  // the shuffle argument for that list
    bool soft;         // entries are (weight, clause) pairs
};
void shuffle_formula(py::handle self, py::handle vars, py::handle polarity, py::handle literals, py::handle seed,
                     const std::vector<ClauseListOrder> &lists);
py::object gen_rnd(py::handle seed);
py::object gen_shuffle_vars(py::handle self, py::handle mapping_list, py::handle polarity, py::handle rnd);
py::object shuffle_clauses(py::handle clauses, py::handle mapping_list, py::handle rnd);
void shuffle_vars(py::handle clause, py::handle shuffle, py::handle literals, py::handle rnd);

// ----- Help texts -----

// What the constructor of formula class `name` takes; `empty` says what a new formula holds.
inline std::string constructor_doc(const std::string &name, const std::string &empty) {
    return name + "(var_manager=None): var_manager is the VarManager that numbers the formula's variables, shared "
           "with the caller and not copied; None gives the formula a new one. The formula starts with " + empty +
           "; any other argument raises TypeError.";
}

}  // namespace kelvane::formulas
