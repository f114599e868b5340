// kelvane.running.parsing: the log tags (what one filter reads from a line) and
// ParsingInfo, the named set of filters applied by the log reader.
#include "kelvane/running/parsing.hpp"

#include "kelvane/core/docs.hpp"
#include "kelvane/core/classbuilder.hpp"
#include "kelvane/core/errors.hpp"
#include "kelvane/core/values.hpp"

#include <memory>
#include <string>
#include <vector>

namespace py = pybind11;
using kelvane::core::ClassBuilder;
using kelvane::core::raise;
using kelvane::core::raise_with_context;

namespace kelvane::running {

namespace {

// The group takes letters only, so it ends at the first space, digit or underscore. The expression
// is used with search, and the ^ ties it to the start of the line.
const char *const SAT_EXPRESSION = R"(^s\s+([A-Za-z]+))";
// Digits only: "o 42" gives "42", while "o -3" does not match at all.
const char *const COST_EXPRESSION = R"(^o\s+(\d+))";

// Gives a borrowed pointer for identity tests; no reference is taken, so it must not be released.
PyObject *type_ptr(PyTypeObject *type) { return reinterpret_cast<PyObject *>(type); }

// Python's ==, so the value may be of another type: None compared with "maxsat" is just false. An
// exception raised by the value's own __eq__ is passed on.
bool equals(py::handle a, const char *text) {
    py::str other(text);
    int result = PyObject_RichCompareBool(a.ptr(), other.ptr(), Py_EQ);
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

using core::truth;

// str() of the value, used for error messages; it can itself raise if the object's __str__ does.
std::string text_of(py::handle value) { return py::str(value).cast<std::string>(); }

// Like mapping[key] in Python: it works for mappings other than dict, and a missing key raises
// KeyError to the caller.
py::object get_item(py::handle mapping, const char *key) {
    PyObject *item = PyObject_GetItem(mapping.ptr(), py::str(key).ptr());
    if (item == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(item);
}

// --- model lines -------------------------------------------------------------------

enum class ModelFormat { standard, binary, automatic };

// Runs for each "v" line, because model_format is an ordinary attribute that Python code may
// change after the constructor checked it.
ModelFormat model_format_of(py::handle format) {
    if (equals(format, "standard")) return ModelFormat::standard;
    if (equals(format, "binary")) return ModelFormat::binary;
    if (equals(format, "auto")) return ModelFormat::automatic;
    raise(PyExc_ValueError, "Unexpected model_format " + text_of(format));
}

// White space as str.strip() and str.split() see it, for ASCII characters.
bool is_ascii_space(unsigned char c) { return (c >= 9 && c <= 13) || (c >= 28 && c <= 32); }

// "auto": a model already open continues in the standard form. Otherwise one word that
// begins with "0" or "1" and holds no other digit and no sign is a binary model (read up
// to its first other character), except a lone "0", the standard empty model; an empty
// text is an empty binary model. Everything else is standard.
template <typename CharAt>
bool auto_reads_binary(bool model_open, Py_ssize_t length, CharAt char_at) {
    // Without this test a continuation such as "v 1", meant as literal 1 of an open model, would
    // be taken for a binary model.
    if (model_open) return false;
    // The binary reading returns an empty list and leaves model_carry at None. Read as standard,
    // the empty line would open a model, and a following "v 101" would be forced into the standard
    // form.
    if (length == 0) return true;
    if (char_at(0) != '0' && char_at(0) != '1') return false;
    // "1" alone is the binary model of one true variable; "0" alone is the standard terminator.
    if (length == 1) return char_at(0) == '1';
    // "1010" is binary and so is "10", which means [1, -2] and not literal 10. "12" has another
    // digit and "1 -2 0" has a space, so both are standard.
    for (Py_ssize_t i = 0; i < length; ++i) {
        Py_UCS4 c = char_at(i);
        if ((c >= '2' && c <= '9') || c == '-' || c == '+' || Py_UNICODE_ISSPACE(c)) return false;
    }
    return true;
}

// Only an exact list takes the C shortcut; a subclass or other container goes through its own
// append method, so an override still runs.
void append(py::handle model, py::handle literal) {
    if (PyList_CheckExact(model.ptr())) {
        if (PyList_Append(model.ptr(), literal.ptr()) != 0) throw py::error_already_set();
    } else {
        model.attr("append")(literal);
    }
}

// Returns an owned reference; a failed allocation becomes a C++ exception.
py::object new_int(long long v) {
    PyObject *obj = PyLong_FromLongLong(v);
    if (obj == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(obj);
}

// Follows int() on a str: digits of other scripts and forms like "1_000" are accepted, and a token
// that is no number raises ValueError.
py::object int_of_text(py::handle text) {
    PyObject *obj = PyNumber_Long(text.ptr());
    if (obj == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(obj);
}

// Uses truth value, so "0", "-0" and "00" all count as the end of a model once converted.
bool is_zero(py::handle number) {
    int result = PyObject_Not(number.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

// Returns the carried object itself, not a copy, so a model returned for an earlier line grows as
// later lines are read. A new list is not stored on the tag here; the caller decides whether the
// model stays open.
py::object open_model(py::handle carry) {
    if (!carry.is_none()) return py::reinterpret_borrow<py::object>(carry);
    return py::list();
}

// Lines holding characters beyond ASCII: the same reading through str operations.
py::object match_model_text(py::handle tag, ModelFormat format, py::handle carry, py::handle line) {
    // Lengths and indexes here count characters, not UTF-8 bytes as in match_model_line.
    Py_ssize_t length = PyUnicode_GET_LENGTH(line.ptr());
    // Drops the "v " prefix, which both callers have checked before coming here.
    py::object rest = py::reinterpret_steal<py::object>(PyUnicode_Substring(line.ptr(), 2, length));
    if (!rest) throw py::error_already_set();
    py::object text = rest.attr("strip")();
    Py_ssize_t text_length = PyUnicode_GET_LENGTH(text.ptr());
    auto char_at = [&](Py_ssize_t i) { return PyUnicode_READ_CHAR(text.ptr(), i); };
    // The open model matters only for "auto"; a fixed "binary" never asks.
    bool binary = format == ModelFormat::binary ||
                  (format == ModelFormat::automatic && auto_reads_binary(!carry.is_none(), text_length, char_at));
    py::object model = open_model(carry);
    if (binary) {
        // The position gives the variable, counted from 1: "1010" becomes [1, -2, 3, -4]. The
        // first other character ends the model.
        for (Py_ssize_t i = 0; i < text_length; ++i) {
            Py_UCS4 c = char_at(i);
            if (c != '1' && c != '0') break;
            append(model, new_int(c == '1' ? i + 1 : -(i + 1)));
        }
        return model;
    }
    py::object pieces = text.attr("split")();
    // Literals go into the model one by one, so if a later token raises ValueError those before it
    // have already been added.
    for (py::handle piece : pieces) {
        py::object literal = int_of_text(piece);
        if (is_zero(literal)) {
            // The 0 closes the model: it is not stored, the rest of the line is ignored, and the
            // next "v" line starts a new list.
            py::setattr(tag, "model_carry", py::none());
            return model;
        }
        append(model, literal);
    }
    // No 0 on this line, so the same list is kept for the next one: "v 1 -2" and then "v 3 0"
    // yield one list that ends as [1, -2, 3].
    py::setattr(tag, "model_carry", model);
    return model;
}

// Attribute names of ModelTag, made once.
struct ModelTagNames {
    py::str model_format{"model_format"}, model_carry{"model_carry"};
};

// Made on first use, when the interpreter is running, and not at load time. The object is never
// deleted, so no Python reference is dropped during static destruction, after the interpreter may
// have ended.
const ModelTagNames &names() {
    static const ModelTagNames *made = [] {
        auto *n = new ModelTagNames();  // kept for the life of the interpreter
        // Interning may swap the pointer for an equal string that already exists, hence the
        // address of the handle's own pointer. Attribute lookups with interned names can usually
        // succeed on pointer identity.
        PyUnicode_InternInPlace(&n->model_format.ptr());
        PyUnicode_InternInPlace(&n->model_carry.ptr());
        return n;
    }();
    return *made;
}

// Appends `literals` to `model` and empties them.
void add_literals(py::handle model, std::vector<long long> &literals) {
    // Leaves without creating a list, which is the usual case when a line ends right after an odd
    // token.
    if (literals.empty()) return;
    Py_ssize_t count = static_cast<Py_ssize_t>(literals.size());
    py::object batch = py::reinterpret_steal<py::object>(PyList_New(count));
    if (!batch) throw py::error_already_set();
    for (Py_ssize_t i = 0; i < count; ++i) {
        // The batch is filled slot by slot; if a number cannot be made, the list is released with
        // its remaining slots still null, which list deallocation allows.
        PyObject *literal = PyLong_FromLongLong(literals[static_cast<std::size_t>(i)]);
        if (literal == nullptr) throw py::error_already_set();
        // Takes over the reference to the number, so it must not be released here.
        PyList_SET_ITEM(batch.ptr(), i, literal);
    }
    // Cleared before the model is touched, so the literals are not added twice if the insertion
    // raises. The vector keeps its capacity for the next line.
    literals.clear();
    if (PyList_CheckExact(model.ptr())) {
        Py_ssize_t at = PyList_GET_SIZE(model.ptr());
        // Replacing the empty slice at the end extends the list in one step: with 3 elements,
        // slice 3 to 3 puts the batch after them.
        if (PyList_SetSlice(model.ptr(), at, at, batch.ptr()) != 0) throw py::error_already_set();
    } else {
        // Another container gets the whole batch through its own extend method.
        model.attr("extend")(batch);
    }
}

// The cast is needed because char may be signed, which would make such bytes negative.
bool is_high(char c) { return static_cast<unsigned char>(c) >= 0x80; }

// Scans the half-open range from p to end; an empty range counts as ASCII.
bool all_ascii(const char *p, const char *end) {
    for (; p < end; ++p)
        if (static_cast<unsigned char>(*p) >= 0x80) return false;
    return true;
}

}  // namespace

// Reads one log line given as UTF-8 bytes and returns the model so far, or None if it does not
// begin with "v ". The byte path handles ordinary solver output without creating a str; as_str is
// called only when match_model_text must take over. Both paths must give the same result for the
// same line, including what they leave in model_carry.
py::object match_model_line(py::handle tag, const char *data, Py_ssize_t size, const LineAsStr &as_str) {
    // The size test comes first because the data may be shorter than two bytes. "v" alone gives
    // None, but "v " is a line with an empty text.
    if (size < 2 || data[0] != 'v' || data[1] != ' ') return py::none();
    const char *p = data + 2;
    const char *end = data + size;
    // Read after the prefix test, so lines of other kinds cost no attribute lookup.
    ModelFormat format = model_format_of(tag.attr(names().model_format));
    py::object carry = tag.attr(names().model_carry);
    // In "auto", an open model settles the question before the text is looked at.
    bool standard = format == ModelFormat::standard || (format == ModelFormat::automatic && !carry.is_none());
    // Beyond ASCII the str reading decides (other white space, other digits). A standard
    // line only needs the test where a character is not a plain literal or separator.
    bool ascii_known = false;
    // For the other forms the choice depends on the characters, so the ASCII test covers the whole
    // text before anything is decided.
    if (!standard) {
        if (!all_ascii(p, end)) return match_model_text(tag, format, carry, as_str());
        ascii_known = true;
    }

    while (p < end && is_ascii_space(static_cast<unsigned char>(*p))) ++p;
    while (end > p && is_ascii_space(static_cast<unsigned char>(end[-1]))) --end;
    Py_ssize_t length = end - p;
    // A high byte at either end may belong to white space that str.strip() would remove, such as a
    // no-break space, which the byte loops above do not know.
    if (!ascii_known && length > 0 && (is_high(*p) || is_high(end[-1])))
        return match_model_text(tag, format, carry, as_str());
    // False is passed for the open model because an open model under "auto" has already made
    // standard true.
    bool binary = !standard && (format == ModelFormat::binary ||
                                auto_reads_binary(false, length, [p](Py_ssize_t i) { return Py_UCS4(p[i]); }));
    py::object model = open_model(carry);
    if (binary) {
        // The same numbering as in the str reading: "v 0110" gives [-1, 2, 3]. model_carry is left
        // alone, since a binary model is complete on its line.
        for (Py_ssize_t i = 0; i < length && (p[i] == '1' || p[i] == '0'); ++i)
            append(model, new_int(p[i] == '1' ? i + 1 : -(i + 1)));
        return model;
    }
    // Literals are separated by runs of white space, so padded solver output reads as well.
    // Plain literals (a sign and up to 18 digits) are gathered and added in one step.
    static std::vector<long long> pending_storage;  // the GIL is held: one reader at a time
    // The storage is kept between calls so that its capacity is reused for the next line.
    std::vector<long long> &pending = pending_storage;
    // An exception in an earlier call may have left literals behind; they must not leak into this
    // model.
    pending.clear();
    bool closed = false;
    // Each round starts with p on the first character of a token, since the end was trimmed and
    // white space is skipped at the bottom.
    while (p < end) {
        const char *q = p;
        bool negative = false;
        // Steps over one sign and remembers it: "-7" sets negative, "+7" does not. A second sign
        // would leave no digits, so the token is not plain.
        if (*q == '-' || *q == '+') negative = *q++ == '-';
        const char *digits = q;
        // 18 digits give at most 999999999999999999, which fits a long long, and so does its
        // negation.
        long long value = 0;
        // Only the first 18 digits are accumulated (no overflow); longer tokens are read by int().
        for (; q < end && static_cast<unsigned char>(*q - '0') < 10; ++q)
            if (q - digits < 18) value = value * 10 + (*q - '0');
        // Plain also means that the token ends here: "12" followed by a space is plain; "12a", a
        // lone "-" and a number of 19 digits are not.
        bool plain = q > digits && q - digits <= 18 && (q == end || is_ascii_space(static_cast<unsigned char>(*q)));
        if (plain) {
            // Also true for "-0" and "000". Whatever follows on the line is not read.
            if (value == 0) {
                closed = true;
                break;
            }
            // Only gathered for now; the model itself stays untouched until add_literals.
            pending.push_back(negative ? -value : value);
        } else {
            while (q < end && !is_ascii_space(static_cast<unsigned char>(*q))) ++q;
            // First odd token on this line. Everything before p was plain and thus ASCII, so
            // testing from p to the end is enough, and one test covers the whole line.
            if (!ascii_known) {
                if (!all_ascii(p, end)) {
                    pending.clear();  // nothing has been added yet
                    // The str reading starts again from the beginning of the line; this works
                    // because the model has not been changed by this call.
                    return match_model_text(tag, format, carry, as_str());
                }
                // Later odd tokens on the line skip the scan.
                ascii_known = true;
            }
            // The gathered literals must go in before this one to keep the order of the line. If
            // int() then raises, they are in the model, just as in the str reading.
            add_literals(model, pending);
            // int() decides about the odd token: a number of 19 or more digits is read at full
            // size, "1_000" gives 1000, and "x" raises ValueError.
            py::object literal = int_of_text(py::str(p, static_cast<std::size_t>(q - p)));
            if (is_zero(literal)) {
                closed = true;
                break;
            }
            append(model, literal);
        }
        // Moves past the token, then past the run of white space after it.
        p = q;
        while (p < end && is_ascii_space(static_cast<unsigned char>(*p))) ++p;
    }
    // Adds what is left; after a break on an odd zero the vector is already empty.
    add_literals(model, pending);
    // Without a 0 the list object itself is stored, so the next "v" line extends it; with one, the
    // tag is ready for a new model.
    py::setattr(tag, names().model_carry, closed ? py::none() : model);
    return model;
}

// Gives the result of type(value), with shortcuts for the text that log filters mostly produce.
// With None as type the value comes back unchanged, even if it is None itself.
py::object cast_value(py::handle type, py::handle value) {
    if (type.is_none()) return py::reinterpret_borrow<py::object>(value);
    // Only an exact str: a subclass may define its own conversion, so it goes to the call at the
    // end.
    if (PyUnicode_CheckExact(value.ptr())) {
        PyObject *result = nullptr;
        if (type.ptr() == type_ptr(&PyLong_Type)) {
            // Plain decimal digits need none of int()'s text handling.
            Py_ssize_t length = PyUnicode_GET_LENGTH(value.ptr());
            // Up to 18 digits cannot overflow a long long. An ASCII str stores one byte for each
            // character, which makes the byte access below valid.
            if (PyUnicode_IS_ASCII(value.ptr()) && length > 0 && length <= 18) {
                const Py_UCS1 *digits = PyUnicode_1BYTE_DATA(value.ptr());
                long long number = 0;
                Py_ssize_t i = 0;
                for (; i < length && digits[i] >= '0' && digits[i] <= '9'; ++i) number = number * 10 + (digits[i] - '0');
                // Only if each character was a digit. "-5", " 5" and "1_0" stop the loop early and
                // go to int().
                if (i == length) return new_int(number);
            }
            result = PyNumber_Long(value.ptr());
        } else if (type.ptr() == type_ptr(&PyFloat_Type)) {
            result = PyFloat_FromString(value.ptr());
        } else if (type.ptr() == type_ptr(&PyUnicode_Type)) {
            return py::reinterpret_borrow<py::object>(value);
        }
        if (result != nullptr) return py::reinterpret_steal<py::object>(result);
        // Two cases reach this point with a null result: a conversion that failed, whose error is
        // thrown here, and a type without a shortcut, which has set no error and falls through to
        // the call.
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    // Also the path for a regex group that took no part in the match: the value is None, and
    // int(None) raises TypeError.
    return type(value);
}

namespace {

// --- classes -------------------------------------------------------------------------

struct Classes {
    // References to the finished classes. init_running_parsing fills them in dependency order: the
    // builders of StandardTag and ModelTag read tag, so it has to be set before they run.
    py::object casting_tag, tag, standard_tag, model_tag, parsing_info;
};

// Without this wrapper, a call through an instance would pass the instance as first argument.
py::object static_method(py::object fn) { return py::module_::import("builtins").attr("staticmethod")(fn); }

// Builds the class that holds the target type of a filter in its attribute "type". Types are
// compared by identity throughout, so bool is refused although it is a subclass of int.
py::object build_casting_tag(py::module_ &m) {
    ClassBuilder cls(m, "CastingTag");
    cls.def("__init__",
            [](py::object self, py::object type) {
                PyObject *t = type.ptr();
                if (t != type_ptr(&PyLong_Type) && t != type_ptr(&PyFloat_Type) && t != type_ptr(&PyUnicode_Type) &&
                    t != Py_None)
                    raise(PyExc_TypeError, "unexpected type " + text_of(type));
                self.attr("type") = type;
            },
            py::arg("self"), py::arg("type_"));
    cls.def("serialize",
            [](py::object self) -> py::object {
                // The pointer is borrowed from the instance's attribute and is only compared,
                // never used as an object.
                PyObject *t = py::object(self.attr("type")).ptr();
                if (t == type_ptr(&PyLong_Type)) return py::str("int");
                if (t == type_ptr(&PyFloat_Type)) return py::str("float");
                if (t == type_ptr(&PyUnicode_Type)) return py::str("str");
                // None stands for "keep the text"; casting_tag_from_entry turns it back into a tag
                // without a type.
                return py::none();
            },
            py::arg("self"));
    cls.def("numpy_type",
            [](py::object self) -> py::object {
                // numpy is imported only when a column type is asked for, so reading logs does not
                // need it.
                py::object dtype = py::module_::import("numpy").attr("dtype");
                PyObject *t = py::object(self.attr("type")).ptr();
                if (t == type_ptr(&PyLong_Type)) return dtype("int64");
                if (t == type_ptr(&PyFloat_Type)) return dtype("float64");
                // Both str and None end here: text columns hold Python objects.
                return dtype("O");
            },
            py::arg("self"));
    cls.def("cast", [](py::object self, py::object e) { return cast_value(self.attr("type"), e); }, py::arg("self"),
            py::arg("e"));
    return cls.build();
}

// The inverse of CastingTag.serialize: "int" gives CastingTag(int). A name outside the three is
// not an error; it gives a tag that keeps the text.
py::object casting_tag_from_entry(const py::object &casting_tag_class, py::handle type) {
    for (const char *name : {"int", "float", "str"})
        if (equals(type, name)) return casting_tag_class(py::module_::import("builtins").attr(name));
    return casting_tag_class(py::none());
}

// The abstract base with serialize and match left to subclasses. Its numpy_type is the default
// that ModelTag inherits, as its values are lists.
py::object build_tag(py::module_ &m) {
    ClassBuilder cls(m, "Tag", py::make_tuple(py::module_::import("abc").attr("ABC")));
    cls.def_abstract("serialize", {"self"});
    cls.def_abstract("match", {"self", "line"});
    cls.def("numpy_type", [](py::object) { return py::module_::import("numpy").attr("dtype")("O"); },
            py::arg("self"));
    return cls.build();
}

// Accepts by ==, not identity, so 1 and 0 pass as True and False. The value is stored by the
// caller as given, not normalised.
void check_timestamp(py::handle timestamp) {
    static const char *const words[] = {"cpu", "wall"};
    for (PyObject *accepted : {Py_True, Py_False}) {
        int result = PyObject_RichCompareBool(timestamp.ptr(), accepted, Py_EQ);
        if (result < 0) throw py::error_already_set();
        if (result == 1) return;
    }
    for (const char *word : words)
        if (equals(timestamp, word)) return;
    raise(PyExc_ValueError,
          "Unexpected timestamp " + text_of(timestamp) + ", expected True, False, 'cpu' or 'wall'");
}

// Needs classes.casting_tag and classes.tag to be set. The constructor does the checking, so match
// can rely on a compiled expression with at least one group.
py::object build_standard_tag(py::module_ &m, const Classes &classes) {
    // A copy of the handle for the lambda to own, since the Classes object goes away when the
    // module body returns.
    py::object casting_tag = classes.casting_tag;
    ClassBuilder cls(m, "StandardTag", py::make_tuple(classes.tag));
    cls.def("__init__",
            [casting_tag](py::object self, py::object expression, py::object timestamp, py::object save_history,
                          py::object type) {
                self.attr("_expression") = expression;
                py::object compiled;
                try {
                    // Compiled once here, then reused for each line by match.
                    compiled = py::module_::import("re").attr("compile")(expression);
                } catch (py::error_already_set &error) {
                    // Only subclasses of Exception become ValueError; a KeyboardInterrupt during
                    // compilation passes through unchanged.
                    if (!error.matches(PyExc_Exception)) throw;
                    // Keeps the original regex error as the context of the new one, so the
                    // traceback shows what was wrong with the expression.
                    py::object context = error.value();
                    raise_with_context(py::reinterpret_borrow<py::object>(PyExc_ValueError)("Invalid regex"),
                                       context);
                }
                self.attr("_compiled") = compiled;
                // match reads group 1, which would raise IndexError on each hit if the expression
                // had none.
                if (py::int_(compiled.attr("groups")).cast<long long>() < 1)
                    raise(PyExc_ValueError, "Regex must have at least one group");
                // The CastingTag constructor checks the type, so an unsupported one raises
                // TypeError before the timestamp is looked at.
                self.attr("_type") = casting_tag(type);
                check_timestamp(timestamp);
                self.attr("timestamp") = timestamp;
                self.attr("save_history") = save_history;
            },
            py::arg("self"), py::arg("expression"), py::arg("timestamp"), py::arg("save_history"), py::arg("type"));
    cls.def("numpy_type", [](py::object self) -> py::object { return self.attr("_type").attr("numpy_type")(); },
            py::arg("self"));
    // The compiled expression is left out, since it can be made again from the text; the entry
    // then holds only plain values when the arguments were plain.
    cls.def("serialize",
            [](py::object self) {
                py::dict entry;
                entry["expression"] = self.attr("_expression");
                entry["timestamp"] = self.attr("timestamp");
                entry["save_history"] = self.attr("save_history");
                entry["casting_tag"] = self.attr("_type").attr("serialize")();
                return entry;
            },
            py::arg("self"));
    cls.def("match",
            [](py::object self, py::object line) -> py::object {
                // search, not match: an expression without ^ may hit anywhere in the line, and the
                // first hit counts.
                py::object found = self.attr("_compiled").attr("search")(line);
                if (found.is_none()) return found;
                return self.attr("_type").attr("cast")(found.attr("group")(1));
            },
            py::arg("self"), py::arg("line"));
    return cls.build();
}

// Unlike StandardTag this filter has state: model_carry holds the model still open between lines.
// One tag should therefore see the lines of one log in order, as two interleaved logs would run
// into one list.
py::object build_model_tag(py::module_ &m, const Classes &classes) {
    ClassBuilder cls(m, "ModelTag", py::make_tuple(classes.tag));
    cls.def("__init__",
            [](py::object self, py::object model_format, py::object timestamp, py::object save_history) {
                // The same three words as model_format_of, tested here so that a wrong format
                // fails at construction and not at the first "v" line.
                if (!equals(model_format, "standard") && !equals(model_format, "binary") &&
                    !equals(model_format, "auto"))
                    raise(PyExc_ValueError, "Unexpected model_format " + text_of(model_format));
                self.attr("timestamp") = timestamp;
                self.attr("save_history") = save_history;
                self.attr("model_format") = model_format;
                // None means that no model is open.
                self.attr("model_carry") = py::none();
            },
            py::arg("self"), py::arg("model_format"), py::arg("timestamp"), py::arg("save_history"));
    cls.def("match",
            [](py::object self, py::object line) -> py::object {
                // Checked first because the functions below expect a str object; bytes, for
                // example, give TypeError here.
                if (!PyUnicode_Check(line.ptr()))
                    raise(PyExc_TypeError, "expected a str line, got " +
                                               std::string(Py_TYPE(line.ptr())->tp_name));
                Py_ssize_t size = 0;
                // The buffer belongs to the str and lives as long as it does, so nothing is copied
                // or freed here.
                const char *data = PyUnicode_AsUTF8AndSize(line.ptr(), &size);
                if (data == nullptr) {
                    // Lone surrogates have no UTF-8 form: read the line through str operations.
                    PyErr_Clear();
                    // Compares the first two characters with "v " (-1 asks for a prefix match),
                    // the same test that match_model_line makes on bytes.
                    if (PyUnicode_Tailmatch(line.ptr(), py::str("v ").ptr(), 0, 2, -1) != 1) return py::none();
                    ModelFormat format = model_format_of(self.attr("model_format"));
                    return match_model_text(self, format, self.attr("model_carry"), line);
                }
                // The line is already a str, so as_str just hands it back.
                return match_model_line(self, data, size, [&line]() { return line; });
            },
            py::arg("self"), py::arg("line"));
    // model_carry is not written, so a tag made from this entry starts without an open model.
    cls.def("serialize",
            [](py::object self) {
                py::dict entry;
                // The key that Tag.deserialize looks at to choose ModelTag; StandardTag entries do
                // not have it.
                entry["_special_tag_imp"] = "model_tag";
                entry["model_format"] = self.attr("model_format");
                entry["timestamp"] = self.attr("timestamp");
                entry["save_history"] = self.attr("save_history");
                return entry;
            },
            py::arg("self"));
    return cls.build();
}

const char *const PARSING_INFO_DOC =
    "Creates a blank Parsing Info with no parsing tags.\n"
    "\n"
    "Filters are added by name with add_filter, or taken from the SAT and MaxSAT\n"
    "templates with from_template. Each name becomes a key of the values that\n"
    "general_parser returns and a column of an experiment's result table.";

const char *const FROM_TEMPLATE_DOC =
    "Builds a ParsingInfo holding the filters of solver output lines.\n"
    "\n"
    "output_format: None, \"sat\" or \"maxsat\". \"sat\" adds the filter \"sat\", the status\n"
    "word of an \"s \" line (\"s OPTIMUM FOUND\" gives \"OPTIMUM\"); \"maxsat\" adds it and\n"
    "the filter \"cost\", the number of an \"o \" line as an int.\n"
    "model_format: None, \"standard\", \"binary\" or \"auto\". A format adds the filter\n"
    "\"model\", the model read from the \"v \" lines: standard lines list literals and\n"
    "end with 0 (\"v 1 -2 3 -4 0\"), a binary line gives one digit per variable\n"
    "(\"v 1010\"), \"auto\" chooses per line. Leaving the model format None skips model\n"
    "parsing.\n"
    "\n"
    "Every filter gets a time stamp (timestamp True) and keeps no history.";

const char *const ADD_FILTER_DOC =
    "Adds a filter reading one value from each matching line.\n"
    "\n"
    "name: the key of the value, and the column of the result table.\n"
    "expression: a regular expression with at least one group; the first group\n"
    "is the value.\n"
    "timestamp: False, True, \"cpu\" or \"wall\": which times of the matching line are\n"
    "recorded beside the value.\n"
    "save_history: keep every match, in order, instead of only the last one.\n"
    "cast_to: int or float to convert the match, None to keep the text.";

// __signature__ and __annotations__ for a function: (name, default or null, annotation).
struct AnnotatedParam {
    const char *name;
    py::object default_value;
    py::object annotation;
};

// Gives a native function the metadata that inspect.signature and help() read, built from the same
// list for both attributes so they agree.
void annotate(py::object fn, const std::vector<AnnotatedParam> &params, py::object return_annotation) {
    py::module_ inspect = py::module_::import("inspect");
    py::object parameter = inspect.attr("Parameter");
    py::list items;
    py::dict annotations;
    for (const AnnotatedParam &p : params) {
        py::dict keywords;
        // Tests for a null handle, not for None: a default of None is an object and is shown,
        // while {} means that the parameter is required.
        if (p.default_value) keywords["default"] = p.default_value;
        if (p.annotation) {
            keywords["annotation"] = p.annotation;
            annotations[p.name] = p.annotation;
        }
        items.append(parameter(p.name, parameter.attr("POSITIONAL_OR_KEYWORD"), **keywords));
    }
    py::dict signature_keywords;
    // A null handle leaves the return annotation out of both the signature and the annotations.
    if (return_annotation) {
        annotations["return"] = return_annotation;
        signature_keywords["return_annotation"] = return_annotation;
    }
    fn.attr("__signature__") = inspect.attr("Signature")(items, **signature_keywords);
    fn.attr("__annotations__") = annotations;
}

// Builds ParsingInfo, whose only state is the dict "tags" from filter name to tag. It also hands
// back the plain from_template function, because its return annotation is the class itself and can
// only be set once this has returned.
py::object build_parsing_info(py::module_ &m, const Classes &classes, py::object &from_template_fn) {
    // A shared slot for the class. The static functions need it but are created before it exists;
    // it is filled after build(), and they read it only when called.
    auto self_class = std::make_shared<py::object>();
    py::object model_tag = classes.model_tag;
    py::object standard_tag = classes.standard_tag;
    py::object tag = classes.tag;
    py::object str_type = py::module_::import("builtins").attr("str");

    ClassBuilder cls(m, "ParsingInfo");
    cls.attr("__doc__", py::str(PARSING_INFO_DOC));
    // Kept on the class and looked up at each call of from_template, so the check follows the
    // attribute's current value.
    cls.attr("_FROM_TEMPLATE_OUTPUT_FORMATS", py::make_tuple(py::none(), "sat", "maxsat"));
    cls.attr("_FROM_TEMPLATE_MODEL_FORMATS", py::make_tuple(py::none(), "standard", "binary", "auto"));
    // A new dict for each instance; one shared on the class would mix the filters of all of them.
    cls.def("__init__", [](py::object self) { self.attr("tags") = py::dict(); }, py::arg("self"));

    from_template_fn = cls.function(
        "from_template", nullptr,
        [self_class, model_tag](py::object output_format, py::object model_format) {
            // Always ParsingInfo itself: a static method does not learn through which subclass it
            // was called.
            py::object klass = *self_class;
            if (!klass.attr("_FROM_TEMPLATE_OUTPUT_FORMATS").contains(output_format))
                raise(PyExc_ValueError, "Unknown output_format " + text_of(output_format));
            if (!klass.attr("_FROM_TEMPLATE_MODEL_FORMATS").contains(model_format))
                raise(PyExc_ValueError, "Unknown model_format " + text_of(model_format));
            py::object info = klass();
            // Both "sat" and "maxsat" add the status filter; only the second goes on to add
            // "cost".
            if (!output_format.is_none())
                info.attr("add_filter")("sat", SAT_EXPRESSION, true, false);
            if (equals(output_format, "maxsat"))
                info.attr("add_filter")("cost", COST_EXPRESSION, true, false,
                                        py::reinterpret_borrow<py::object>(type_ptr(&PyLong_Type)));
            // Goes in through _add_filter_obj because add_filter makes a StandardTag from an
            // expression, and a model filter has none.
            if (!model_format.is_none())
                info.attr("_add_filter_obj")("model", model_tag(model_format, true, false));
            return info;
        },
        py::arg("output_format") = py::none(), py::arg("model_format") = py::none());
    from_template_fn.attr("__doc__") = py::str(FROM_TEMPLATE_DOC);
    cls.attr("from_template", static_method(from_template_fn));

    cls.def("_add_filter_obj",
            [](py::object self, py::object name, py::object tag_object) {
                py::object tags = self.attr("tags");
                // An existing name is overwritten and keeps its place in the dict's order.
                if (PyObject_SetItem(tags.ptr(), name.ptr(), tag_object.ptr()) != 0) throw py::error_already_set();
            },
            py::arg("self"), py::arg("name"), py::arg("tag"));

    py::object add_filter = cls.function(
        "add_filter", nullptr,
        [standard_tag](py::object self, py::object name, py::object expression, py::object timestamp,
                       py::object save_history, py::object cast_to) {
            // The tag is made first, so invalid arguments raise before the filters are changed.
            py::object made = standard_tag(expression, timestamp, save_history, cast_to);
            // Called through self, so a subclass that overrides _add_filter_obj also sees filters
            // added here.
            self.attr("_add_filter_obj")(name, made);
        },
        py::arg("self"), py::arg("name"), py::arg("expression"), py::arg("timestamp") = false,
        py::arg("save_history") = false, py::arg("cast_to") = py::none());
    add_filter.attr("__doc__") = py::str(ADD_FILTER_DOC);
    {
        py::module_ typing = py::module_::import("typing");
        py::object bool_type = py::module_::import("builtins").attr("bool");
        // Builds Optional[Union[Type[int], Type[float]]]: the argument is a class, not a number.
        py::object cast_annotation = typing.attr("Optional")[typing.attr("Union")[py::make_tuple(
            typing.attr("Type")[py::module_::import("builtins").attr("int")],
            typing.attr("Type")[py::module_::import("builtins").attr("float")])]];
        // The defaults are written a second time here for display and must be kept equal to those
        // given to cls.function above.
        annotate(add_filter,
                 {{"self", {}, {}},
                  {"name", {}, str_type},
                  {"expression", {}, str_type},
                  {"timestamp", py::bool_(false), bool_type},
                  {"save_history", py::bool_(false), bool_type},
                  {"cast_to", py::none(), cast_annotation}},
                 py::object());
    }
    cls.attr("add_filter", add_filter);

    cls.def("serialize",
            [](py::object self) {
                py::dict entries;
                py::object tags = self.attr("tags");
                for (py::handle item : tags.attr("items")()) {
                    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
                    // Each tag describes itself, so a new kind of tag needs its own serialize and
                    // a branch in Tag.deserialize.
                    entries[pair[0]] = pair[1].attr("serialize")();
                }
                return entries;
            },
            py::arg("self"));

    cls.attr("deserialize",
             static_method(cls.function(
                 "deserialize", nullptr,
                 [self_class, tag](py::object d) {
                     py::object info = (*self_class)();
                     py::object tags = info.attr("tags");
                     // Looked up once for the call; Tag.deserialize then picks the class for each
                     // entry.
                     py::object read_tag = tag.attr("deserialize");
                     for (py::handle item : d.attr("items")()) {
                         py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
                         py::object made = read_tag(pair[1]);
                         // Written straight into the dict, so an overridden _add_filter_obj is not
                         // involved here.
                         if (PyObject_SetItem(tags.ptr(), pair[0].ptr(), made.ptr()) != 0)
                             throw py::error_already_set();
                     }
                     return info;
                 },
                 py::arg("d"))));

    cls.def("copy",
            [self_class](py::object self) -> py::object {
                // Going through the entries gives new tag objects, so an open model is not shared
                // with the copy. The result is a plain ParsingInfo, also when self is an instance
                // of a subclass.
                return self_class->attr("deserialize")(self.attr("serialize")());
            },
            py::arg("self"));
    cls.def("merge_with",
            [](py::object self, py::object other) {
                // The copy keeps self unchanged by the merge.
                py::object base = self.attr("copy")();
                py::object tags = base.attr("tags");
                for (py::handle item : other.attr("tags").attr("items")()) {
                    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
                    // The filters of other go in as the same tag objects, not as copies. On an
                    // equal name they replace the copied one, in its old position.
                    if (PyObject_SetItem(tags.ptr(), pair[0].ptr(), pair[1].ptr()) != 0)
                        throw py::error_already_set();
                }
                return base;
            },
            py::arg("self"), py::arg("other"));
    py::object built = cls.build();
    *self_class = built;
    return built;
}

}  // namespace

}  // namespace kelvane::running

namespace kelvane {

using namespace kelvane::running;

// Builds the classes in the order of their dependencies, adds the deserialize methods, which refer
// to several finished classes, and then builds ParsingInfo on top of them. Docs come last, when
// the functions they name exist.
void init_running_parsing(py::module_ &m) {
    Classes classes;
    classes.casting_tag = build_casting_tag(m);
    m.attr("CastingTag") = classes.casting_tag;
    classes.tag = build_tag(m);
    m.attr("Tag") = classes.tag;
    classes.standard_tag = build_standard_tag(m, classes);
    m.attr("StandardTag") = classes.standard_tag;
    classes.model_tag = build_model_tag(m, classes);
    m.attr("ModelTag") = classes.model_tag;

    // The static deserialize methods come last in each class; they need the classes built.
    py::object casting_tag = classes.casting_tag;
    py::object standard_tag = classes.standard_tag;
    py::object model_tag = classes.model_tag;
    // Turns a C++ callable into a static method "deserialize" on a class. The qualified name is
    // passed on so that the function reports itself as, for example, "Tag.deserialize".
    auto place = [&](py::object klass, const char *qualname, auto &&body) {
        py::cpp_function impl(body, py::name((std::string(qualname) + ".deserialize").c_str()));
        // CastingTag takes a type name and the others a dict, which shows in the parameter's name.
        std::string arg_name = klass.is(casting_tag) ? "type" : "d";
        kelvane::core::Params params{kelvane::core::Param(arg_name)};
        py::object fn = kelvane::core::make_function(std::move(impl), std::string(qualname) + ".deserialize",
                                                     py::str(m.attr("__name__")), &params);
        klass.attr("deserialize") = static_method(fn);
    };
    place(casting_tag, "CastingTag", [casting_tag](py::object type) { return casting_tag_from_entry(casting_tag, type); });
    // Chooses the class by the "_special_tag_imp" entry: "model_tag" gives a ModelTag, no entry or
    // None gives a StandardTag, and another value raises ValueError.
    place(classes.tag, "Tag", [standard_tag, model_tag](py::object d) -> py::object {
        py::object kind;
        if (PyDict_Check(d.ptr())) {
            // Returns a borrowed reference, and null both for a missing key and for an error,
            // hence the check of PyErr_Occurred.
            PyObject *found = PyDict_GetItemWithError(d.ptr(), py::str("_special_tag_imp").ptr());
            if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
            kind = found ? py::reinterpret_borrow<py::object>(found) : py::none();
        } else {
            kind = d.attr("get")("_special_tag_imp", py::none());
        }
        // Both subclasses must have a deserialize of their own: otherwise this lookup would find
        // the one inherited from Tag and call itself without end.
        if (equals(kind, "model_tag")) return model_tag.attr("deserialize")(d);
        if (!kind.is_none()) raise(PyExc_ValueError, "Unexpected tag " + text_of(kind));
        return standard_tag.attr("deserialize")(d);
    });
    // The constructor runs again on the stored values, so a damaged entry fails with the same
    // errors as a direct call, and a missing key raises KeyError.
    place(standard_tag, "StandardTag", [standard_tag, casting_tag](py::object d) {
        py::object expression = get_item(d, "expression");
        py::object timestamp = get_item(d, "timestamp");
        py::object save_history = get_item(d, "save_history");
        // The type is left at None because the entry holds a name such as "int", which the
        // constructor would refuse.
        py::object made = standard_tag(expression, timestamp, save_history, py::none());
        // Puts the real conversion in place of the provisional one.
        made.attr("_type") = casting_tag_from_entry(casting_tag, get_item(d, "casting_tag"));
        return made;
    });
    // The "_special_tag_imp" mark is not read here, so a direct call also accepts a dict without
    // it.
    place(model_tag, "ModelTag", [model_tag](py::object d) {
        py::object model_format = get_item(d, "model_format");
        py::object timestamp = get_item(d, "timestamp");
        py::object save_history = get_item(d, "save_history");
        return model_tag(model_format, timestamp, save_history);
    });

    py::object from_template;
    classes.parsing_info = build_parsing_info(m, classes, from_template);
    // Only possible now, as the return annotation is the finished ParsingInfo class.
    annotate(from_template,
             {{"output_format", py::none(), py::module_::import("builtins").attr("str")},
              {"model_format", py::none(), py::module_::import("builtins").attr("str")}},
             classes.parsing_info);
    m.attr("ParsingInfo") = classes.parsing_info;
    // ParsingInfo itself, from_template and add_filter are not in this list, because
    // build_parsing_info has already set their docs.
    core::set_docs(m, {
        {"CastingTag",
         "The conversion of a matched text: int, float, str, or None to keep the text. Raises\n"
         "TypeError for any other type_."},
        {"CastingTag.serialize", "The type's name, \"int\", \"float\" or \"str\", or None."},
        {"CastingTag.numpy_type", "The numpy dtype of a column of such values: int64, float64 or object."},
        {"CastingTag.cast", "Returns e converted to the type (e itself without one); int() or float() errors pass."},
        {"CastingTag.deserialize", "The CastingTag of a serialized name; None or another name keeps the text."},
        {"Tag", "Base of the filters of a ParsingInfo: match reads a value from a line, serialize describes it."},
        {"Tag.numpy_type", "The numpy dtype of a column of the values: object."},
        {"Tag.serialize", "A description of the filter, from which deserialize makes it again."},
        {"Tag.match", "The value that the filter reads from line, or None when the line holds none."},
        {"Tag.deserialize",
         "The filter of a serialized description: a ModelTag for a model filter, else a StandardTag.\n"
         "Raises ValueError for an unknown special kind."},
        {"StandardTag",
         "StandardTag(expression, timestamp, save_history, type): a filter that reads the first\n"
         "group of the regular expression, converted to type (int, float, str or None). Raises\n"
         "ValueError for an invalid expression, one without a group, or a timestamp other than True,\n"
         "False, \"cpu\" or \"wall\"."},
        {"StandardTag.match", "The converted first group of the first match in line, or None."},
        {"StandardTag.serialize", "A dict of the expression, timestamp, save_history and the type's name."},
        {"StandardTag.numpy_type", "The numpy dtype of the filter's values, from its type."},
        {"StandardTag.deserialize", "The StandardTag of a dict made by serialize."},
        {"ModelTag",
         "ModelTag(model_format, timestamp, save_history): a filter that reads a model from the \"v\"\n"
         "lines of a solver's output, in the format \"standard\", \"binary\" or \"auto\" (ValueError\n"
         "for another)."},
        {"ModelTag.match",
         "For a \"v\" line, the model read so far as a list of literals: the \"v\" lines of one model\n"
         "extend the same list until a 0 ends it. None for any other line. Raises TypeError when\n"
         "line is not a str."},
        {"ModelTag.serialize", "A dict of the model format, timestamp and save_history, marked as a model filter."},
        {"ModelTag.deserialize", "The ModelTag of a dict made by serialize."},
        {"ParsingInfo.serialize", "A dict from each filter's name to its serialized description."},
        {"ParsingInfo.deserialize", "The ParsingInfo of a dict made by serialize."},
        {"ParsingInfo.copy", "A new ParsingInfo with the same filters, through serialize."},
        {"ParsingInfo.merge_with",
         "A copy of this ParsingInfo with the filters of other added; other's filter wins where both\n"
         "have a name."},
    });
}

}  // namespace kelvane
