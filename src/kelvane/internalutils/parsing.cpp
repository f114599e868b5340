// kelvane.internalutils.parsing: the log reader. general_parser streams a log file
// through its own buffered reader, strips the time stamps and hands each line to the
// tags of a ParsingInfo; GeneralParser holds the values found. The library's own tags
// take native paths here (model lines are read from the bytes, anchored patterns are
// skipped on lines that cannot match); any other tag is called through `match`.
#include "kelvane/core/classbuilder.hpp"
#include "kelvane/core/docs.hpp"
#include "kelvane/core/errors.hpp"
#include "kelvane/running/parsing.hpp"
#include "kelvane/core/values.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace py = pybind11;
using kelvane::core::ClassBuilder;
using kelvane::core::def_function;
using kelvane::core::raise;

namespace kelvane {

namespace {

const char *const RUNSOLVER_STAMP = R"(^(\d+\.\d+)/(\d+\.\d+)\s*(.*)$)";

bool equals(py::handle a, py::handle b) {
    PyObject *result = PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ);
    if (result == nullptr) throw py::error_already_set();
    int truth = PyObject_IsTrue(result);
    Py_DECREF(result);
    if (truth < 0) throw py::error_already_set();
    return truth == 1;
}

bool equals(py::handle a, const char *text) { return equals(a, py::str(text)); }

using core::truth;

py::object concat(py::handle a, py::handle b) {
    PyObject *result = PyNumber_Add(a.ptr(), b.ptr());
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

void set_item(py::handle mapping, py::handle key, py::handle value) {
    if (PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
}

py::object get_item(py::handle mapping, py::handle key) {
    PyObject *item = PyObject_GetItem(mapping.ptr(), key.ptr());
    if (item == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(item);
}

// Name and tag pairs of a tags mapping, in its order.
std::vector<std::pair<py::object, py::object>> items_of(py::handle tags) {
    std::vector<std::pair<py::object, py::object>> items;
    if (PyDict_CheckExact(tags.ptr())) {
        Py_ssize_t pos = 0;
        PyObject *key = nullptr, *value = nullptr;
        while (PyDict_Next(tags.ptr(), &pos, &key, &value))
            items.emplace_back(py::reinterpret_borrow<py::object>(key), py::reinterpret_borrow<py::object>(value));
        return items;
    }
    for (py::handle item : tags.attr("items")()) {
        py::tuple pair = kelvane::core::unpack_exactly(item, 2);
        items.emplace_back(pair[0], pair[1]);
    }
    return items;
}

// --- one line as the tags see it ------------------------------------------------------

// The text handed to the tags: a UTF-8 (or raw log) byte view, with the str made on demand.
class Line {
public:
    // Bytes of a log line; decoded with replacement characters when a tag needs the str.
    Line(const char *data, Py_ssize_t size) : data_(data), size_(size) {}
    // A str; `has_view` is false when it has no UTF-8 form (lone surrogates).
    explicit Line(py::object text) : text_(std::move(text)) {
        Py_ssize_t size = 0;
        const char *data = PyUnicode_AsUTF8AndSize(text_.ptr(), &size);
        if (data == nullptr) {
            PyErr_Clear();
            return;
        }
        data_ = data;
        size_ = size;
    }

    bool has_view() const { return data_ != nullptr; }
    const char *data() const { return data_; }
    Py_ssize_t size() const { return size_; }

    const py::object &text() {
        if (!text_) {
            PyObject *decoded = PyUnicode_DecodeUTF8(data_, size_, "replace");
            if (decoded == nullptr) throw py::error_already_set();
            text_ = py::reinterpret_steal<py::object>(decoded);
        }
        return text_;
    }

    bool starts_with(const std::string &prefix) const {
        return static_cast<std::size_t>(size_) >= prefix.size() && data_[0] == prefix[0] &&
               std::memcmp(data_, prefix.data(), prefix.size()) == 0;
    }

private:
    const char *data_ = nullptr;
    Py_ssize_t size_ = 0;
    py::object text_;
};

// The two times of a line: numbers from a stamp (made into floats on demand) or objects.
class Times {
public:
    Times() = default;
    Times(py::object cpu, py::object wall) {
        if (!cpu.is_none()) cpu_ = std::move(cpu);
        if (!wall.is_none()) wall_ = std::move(wall);
    }
    void set_cpu(double v) { has_cpu_value_ = true, cpu_value_ = v; }
    void set_wall(double v) { has_wall_value_ = true, wall_value_ = v; }

    // Borrowed time, or nullptr when the line has none.
    PyObject *cpu() { return get(cpu_, has_cpu_value_, cpu_value_); }
    PyObject *wall() { return get(wall_, has_wall_value_, wall_value_); }

private:
    static PyObject *get(py::object &obj, bool has_value, double value) {
        if (!obj && has_value) {
            PyObject *made = PyFloat_FromDouble(value);
            if (made == nullptr) throw py::error_already_set();
            obj = py::reinterpret_steal<py::object>(made);
        }
        return obj ? obj.ptr() : nullptr;
    }
    py::object cpu_, wall_;
    bool has_cpu_value_ = false, has_wall_value_ = false;
    double cpu_value_ = 0, wall_value_ = 0;
};

// --- the filters of a set, prepared once ----------------------------------------------

struct LibraryTypes {
    py::object standard_tag, model_tag, casting_tag, pattern;
};

// The library's tag classes, when their module is loaded (otherwise no tag can be one).
LibraryTypes library_types() {
    LibraryTypes types;
    PyObject *module = PyImport_GetModule(py::str("kelvane.running.parsing").ptr());
    if (module == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return types;
    }
    py::object parsing = py::reinterpret_steal<py::object>(module);
    types.standard_tag = py::getattr(parsing, "StandardTag", py::none());
    types.model_tag = py::getattr(parsing, "ModelTag", py::none());
    types.casting_tag = py::getattr(parsing, "CastingTag", py::none());
    types.pattern = py::module_::import("re").attr("Pattern");
    return types;
}

bool is_exactly(py::handle obj, const py::object &type) { return type && Py_TYPE(obj.ptr()) == reinterpret_cast<PyTypeObject *>(type.ptr()); }

// What is known of a pattern before any line is read. `prefix`: the literal text every
// match begins with, when the pattern is anchored at the start ("^" without MULTILINE, or
// "\A") and followed by plain characters without IGNORECASE; a line that does not begin
// with it cannot match, whatever follows. Empty otherwise.
// `native`: the whole pattern is that prefix, a run of white space and one group of
// digits or of ASCII letters (as the library's own "s" and "o" filters), which the
// reader then matches on the line's bytes.
struct PatternShape {
    enum Group { digits, letters };
    std::string prefix;
    bool native = false;
    bool ascii = false;          // re.ASCII: \s and \d stay within ASCII
    bool space_required = true;  // \s+ rather than \s*
    Group group = digits;
};

namespace {

// True when `item` is (MAX_REPEAT, (minimum, MAXREPEAT, [(IN, members)])), with `minimum`
// among 0 and 1; gives the members and the minimum.
bool greedy_run(py::handle item, const py::module_ &constants, py::object &members, long &minimum) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    if (py::object(pair[0]).ptr() != constants.attr("MAX_REPEAT").ptr()) return false;
    py::tuple repeat = pair[1];
    minimum = py::int_(repeat[0]).cast<long>();
    if ((minimum != 0 && minimum != 1) || !py::object(repeat[1]).equal(constants.attr("MAXREPEAT"))) return false;
    py::list body = repeat[2];
    if (py::len(body) != 1) return false;
    py::tuple in = body[0];
    if (py::object(in[0]).ptr() != constants.attr("IN").ptr()) return false;
    members = in[1];
    return true;
}

bool is_category(py::handle members, const py::module_ &constants, const char *category) {
    py::list list = py::reinterpret_borrow<py::list>(members);
    if (py::len(list) != 1) return false;
    py::tuple member = list[0];
    return py::object(member[0]).ptr() == constants.attr("CATEGORY").ptr() &&
           py::object(member[1]).ptr() == constants.attr(category).ptr();
}

bool is_ascii_letters(py::handle members, const py::module_ &constants) {
    py::list list = py::reinterpret_borrow<py::list>(members);
    if (py::len(list) != 2) return false;
    bool upper = false, lower = false;
    for (py::handle entry : list) {
        py::tuple member = py::reinterpret_borrow<py::tuple>(entry);
        if (py::object(member[0]).ptr() != constants.attr("RANGE").ptr()) return false;
        py::tuple bounds = member[1];
        long low = py::int_(bounds[0]).cast<long>(), high = py::int_(bounds[1]).cast<long>();
        if (low == 'A' && high == 'Z') upper = true;
        else if (low == 'a' && high == 'z') lower = true;
        else return false;
    }
    return upper && lower;
}

// The rest of the pattern after its prefix (items `from` on): white space, then the group.
void read_native_tail(py::list data, std::size_t from, long flags, const py::module_ &re,
                      const py::module_ &constants, PatternShape &shape) {
    if (py::len(data) != from + 2) return;
    py::object members;
    long minimum = 0;
    if (!greedy_run(data[from], constants, members, minimum) || !is_category(members, constants, "CATEGORY_SPACE"))
        return;
    shape.space_required = minimum == 1;
    py::tuple group = data[from + 1];
    if (py::object(group[0]).ptr() != constants.attr("SUBPATTERN").ptr()) return;
    py::tuple sub = group[1];
    if (py::int_(sub[0]).cast<long>() != 1 || py::int_(sub[1]).cast<long>() != 0 || py::int_(sub[2]).cast<long>() != 0)
        return;
    py::list body = sub[3];
    if (py::len(body) != 1 || !greedy_run(body[0], constants, members, minimum) || minimum != 1) return;
    if (is_category(members, constants, "CATEGORY_DIGIT"))
        shape.group = PatternShape::digits;
    else if (is_ascii_letters(members, constants))
        shape.group = PatternShape::letters;
    else
        return;
    shape.ascii = (flags & py::int_(re.attr("ASCII")).cast<long>()) != 0;
    shape.native = true;
}

}  // namespace

PatternShape pattern_shape(py::handle compiled) {
    PatternShape shape;
    try {
        py::object pattern = compiled.attr("pattern");
        if (!PyUnicode_Check(pattern.ptr())) return shape;
        py::module_ re = py::module_::import("re");
        py::object parsed = py::module_::import("re._parser").attr("parse")(pattern, compiled.attr("flags"));
        long flags = py::int_(parsed.attr("state").attr("flags")).cast<long>();
        long excluded = py::int_(re.attr("IGNORECASE")).cast<long>() | py::int_(re.attr("MULTILINE")).cast<long>();
        if (flags & excluded) return shape;
        py::module_ constants = py::module_::import("re._constants");
        py::object at = constants.attr("AT"), literal = constants.attr("LITERAL");
        py::object at_beginning = constants.attr("AT_BEGINNING"),
                   at_beginning_string = constants.attr("AT_BEGINNING_STRING");
        py::list data = parsed.attr("data");
        if (py::len(data) == 0) return shape;
        py::tuple first = data[0];
        PyObject *op = py::object(first[0]).ptr(), *argument = py::object(first[1]).ptr();
        if (op != at.ptr() || (argument != at_beginning.ptr() && argument != at_beginning_string.ptr())) return shape;
        std::u32string chars;
        std::size_t i = 1;
        for (; i < py::len(data); ++i) {
            py::tuple item = data[i];
            if (py::object(item[0]).ptr() != literal.ptr()) break;
            chars.push_back(static_cast<char32_t>(py::int_(item[1]).cast<long>()));
        }
        if (chars.empty()) return shape;
        py::str text = py::reinterpret_steal<py::str>(
            PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, chars.data(), static_cast<Py_ssize_t>(chars.size())));
        // U+FFFD also stands for undecodable bytes of the log, which the raw bytes do not show.
        if (chars.find(U'\uFFFD') != std::u32string::npos) return shape;
        Py_ssize_t size = 0;
        const char *utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
        if (utf8 == nullptr) {
            PyErr_Clear();
            return shape;
        }
        shape.prefix.assign(utf8, static_cast<std::size_t>(size));
        read_native_tail(data, i, flags, re, constants, shape);
        return shape;
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_Exception)) throw;
        return PatternShape();
    }
}

// Shapes already worked out, by compiled pattern, kept across calls: a result table reads
// thousands of logs with the same filters, and working a shape out runs re's own parser.
// The cache holds each pattern, so its address names it while cached.
class PrefixCache {
public:
    const PatternShape &get(py::handle compiled) {
        auto found = cache_.find(compiled.ptr());
        if (found != cache_.end()) return found->second.second;
        // Worked out before touching the map: re's parser is Python code, during which
        // another thread may use this cache.
        PatternShape shape = pattern_shape(compiled);
        if (cache_.size() >= max_entries) cache_.clear();
        auto &slot = cache_[compiled.ptr()];
        slot.first = py::reinterpret_borrow<py::object>(compiled);
        slot.second = std::move(shape);
        return slot.second;
    }

    // One for the process; never destroyed, so no Python object is released at exit.
    static PrefixCache &shared() {
        static PrefixCache *cache = new PrefixCache();
        return *cache;
    }

private:
    static constexpr std::size_t max_entries = 1024;
    std::map<PyObject *, std::pair<py::object, PatternShape>> cache_;
};

struct TagPlan {
    enum Kind { standard, model, generic };
    py::object name, tag;
    Kind kind = generic;
    bool history = false;
    bool reads_models = false;  // a ModelTag, the library's own or a subclass
    bool stamp_is_true = false, stamp_is_false = false, stamp_is_cpu = false, stamp_is_wall = false;
    py::object cpu_key, wall_key;  // made on first use

    // standard tags
    py::object search, cast_type;
    PatternShape shape;
};

struct Plan {
    std::vector<TagPlan> tags;
    bool has_generic = false;
};

Plan make_plan(py::handle info_parser, const LibraryTypes &types, PrefixCache *prefixes) {
    Plan plan;
    for (auto &[name, tag] : items_of(info_parser.attr("tags"))) {
        TagPlan entry;
        entry.name = name;
        entry.tag = tag;
        entry.history = truth(tag.attr("save_history"));
        py::object stamp = tag.attr("timestamp");
        entry.stamp_is_true = stamp.ptr() == Py_True;
        entry.stamp_is_false = stamp.ptr() == Py_False;
        entry.stamp_is_cpu = equals(stamp, "cpu");
        entry.stamp_is_wall = equals(stamp, "wall");
        if (is_exactly(tag, types.model_tag)) {
            entry.kind = TagPlan::model;
            entry.reads_models = true;
        } else if (is_exactly(tag, types.standard_tag)) {
            py::object compiled = py::getattr(tag, "_compiled", py::none());
            py::object casting = py::getattr(tag, "_type", py::none());
            if (is_exactly(compiled, types.pattern) && is_exactly(casting, types.casting_tag) &&
                py::hasattr(casting, "type")) {
                entry.kind = TagPlan::standard;
                entry.search = compiled.attr("search");
                entry.cast_type = casting.attr("type");
                if (prefixes) entry.shape = prefixes->get(compiled);
            }
        }
        if (entry.kind == TagPlan::generic) {
            plan.has_generic = true;
            if (types.model_tag && !types.model_tag.is_none()) {
                int is_model = PyObject_IsInstance(tag.ptr(), types.model_tag.ptr());
                if (is_model < 0) throw py::error_already_set();
                entry.reads_models = is_model == 1;
            }
        }
        plan.tags.push_back(std::move(entry));
    }
    return plan;
}

bool is_pattern_space(unsigned char c, bool ascii_only) {
    // \s of str patterns; re.ASCII leaves out the separators 0x1c..0x1f.
    return c == ' ' || (c >= '\t' && c <= '\r') || (!ascii_only && c >= 0x1c && c <= 0x1f);
}

// A line that begins with the shape's prefix, matched on its bytes. False when a character
// beyond ASCII borders a run (Unicode white space or digits may go on there): re decides.
bool match_natively(const PatternShape &shape, const py::object &cast_type, const Line &line, py::object &value) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(line.data()) + shape.prefix.size();
    const unsigned char *end = reinterpret_cast<const unsigned char *>(line.data()) + line.size();
    const unsigned char *spaces = p;
    while (p < end && is_pattern_space(*p, shape.ascii)) ++p;
    if (p < end && *p >= 0x80 && !shape.ascii) return false;
    const unsigned char *group = p;
    if (shape.group == PatternShape::digits) {
        while (p < end && *p >= '0' && *p <= '9') ++p;
        if (p < end && *p >= 0x80 && !shape.ascii) return false;
    } else {
        while (p < end && ((*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z'))) ++p;
    }
    if ((shape.space_required && group == spaces) || p == group) {
        value = py::none();
        return true;
    }
    Py_ssize_t length = p - group;
    if (shape.group == PatternShape::digits && cast_type.ptr() == reinterpret_cast<PyObject *>(&PyLong_Type) &&
        length <= 18) {
        long long number = 0;
        for (const unsigned char *q = group; q < p; ++q) number = number * 10 + (*q - '0');
        PyObject *made = PyLong_FromLongLong(number);
        if (made == nullptr) throw py::error_already_set();
        value = py::reinterpret_steal<py::object>(made);
        return true;
    }
    PyObject *text = PyUnicode_FromStringAndSize(reinterpret_cast<const char *>(group), length);
    if (text == nullptr) throw py::error_already_set();
    value = running::cast_value(cast_type, py::reinterpret_steal<py::object>(text));
    return true;
}

py::object match(TagPlan &entry, Line &line) {
    if (line.has_view()) {
        if (entry.kind == TagPlan::model)
            return running::match_model_line(entry.tag, line.data(), line.size(), [&line]() { return line.text(); });
        if (entry.kind == TagPlan::standard) {
            const PatternShape &shape = entry.shape;
            if (!shape.prefix.empty() && !line.starts_with(shape.prefix)) return py::none();
            if (shape.native) {
                py::object value;
                if (match_natively(shape, entry.cast_type, line, value)) return value;
            }
            PyObject *found = PyObject_CallOneArg(entry.search.ptr(), line.text().ptr());
            if (found == nullptr) throw py::error_already_set();
            py::object match_object = py::reinterpret_steal<py::object>(found);
            if (match_object.is_none()) return match_object;
            static PyObject *const first_group = PyLong_FromLong(1);
            PyObject *group = PyObject_GetItem(match_object.ptr(), first_group);
            if (group == nullptr) throw py::error_already_set();
            return running::cast_value(entry.cast_type, py::reinterpret_steal<py::object>(group));
        }
    }
    return entry.tag.attr("match")(line.text());
}

void record(TagPlan &entry, py::handle parsed, py::handle value, Times &times) {
    if (entry.history) {
        py::object item;
        if (entry.stamp_is_true) {
            PyObject *cpu = times.cpu(), *wall = times.wall();
            py::object time;
            if (cpu != nullptr && wall != nullptr)
                time = py::make_tuple(py::handle(cpu), py::handle(wall));
            else if (wall != nullptr)
                time = py::reinterpret_borrow<py::object>(wall);
            else
                raise(PyExc_ValueError, "No wall time provided");
            item = py::make_tuple(time, value);
        } else if (entry.stamp_is_false) {
            item = py::reinterpret_borrow<py::object>(value);
        } else {
            PyObject *time = entry.stamp_is_cpu ? times.cpu() : times.wall();
            item = py::make_tuple(py::handle(time ? time : Py_None), value);
        }
        py::object values = get_item(parsed, entry.name);
        if (PyList_CheckExact(values.ptr())) {
            if (PyList_Append(values.ptr(), item.ptr()) != 0) throw py::error_already_set();
        } else {
            values.attr("append")(item);
        }
        return;
    }
    if (entry.stamp_is_cpu || entry.stamp_is_true) {
        if (PyObject *cpu = times.cpu()) {
            if (!entry.cpu_key) entry.cpu_key = concat(py::str("cpu_time_"), entry.name);
            set_item(parsed, entry.cpu_key, cpu);
        }
    }
    if (entry.stamp_is_wall || entry.stamp_is_true) {
        if (PyObject *wall = times.wall()) {
            if (!entry.wall_key) entry.wall_key = concat(py::str("wall_time_"), entry.name);
            set_item(parsed, entry.wall_key, wall);
        }
    }
    set_item(parsed, entry.name, value);
}

void process(Plan &plan, py::handle parsed, Line &line, Times &times) {
    for (TagPlan &entry : plan.tags) {
        py::object value = match(entry, line);
        if (value.is_none()) continue;
        record(entry, parsed, value, times);
    }
}

// A log file being read: a line that a filter cannot read (a model line cut short by a
// time limit or holding a stray character, a number past int()'s digit limit) leaves that
// log without the filter's value instead of failing the whole read. The filter is given
// up for the rest of the log, its value and times are None, and one warning names the
// file and the line. So does a model of SAT output still open at the end of the log.
class LogFile {
public:
    explicit LogFile(py::object path) : path_(std::move(path)) {}

    void next_line() { ++line_number_; }

    void process(Plan &plan, py::handle parsed, Line &line, Times &times) {
        for (TagPlan &entry : plan.tags) {
            if (!given_up_.empty() && given_up(entry.name)) continue;
            py::object value;
            try {
                value = match(entry, line);
            } catch (py::error_already_set &error) {
                if (!error.matches(PyExc_ValueError) && !error.matches(PyExc_ArithmeticError)) throw;
                give_up(entry, parsed, line_number_,
                        py::str("unreadable {} line ({})").format(kind_of(entry), py::str(error.value())));
                continue;
            }
            if (value.is_none()) continue;
            if (entry.reads_models) note_model_line(entry.name);
            record(entry, parsed, value, times);
        }
    }

    // At the end of the log: a standard model of SAT output ends with 0, so one still open
    // was cut short and is not handed out. (MaxSAT model lines have no end mark.)
    void finish(Plan &plan, py::handle parsed, bool sat_output) {
        if (!sat_output) return;
        for (TagPlan &entry : plan.tags) {
            if (!entry.reads_models || given_up(entry.name)) continue;
            if (py::object(entry.tag.attr("model_carry")).is_none()) continue;
            give_up(entry, parsed, last_model_line(entry.name),
                    py::str("unreadable model line (the model has no terminating 0 at the end of the log)"));
        }
    }

private:
    // The filter named in a warning: "model" for every model filter, else its name.
    static py::object kind_of(const TagPlan &entry) {
        return entry.reads_models ? py::str("model") : py::str(entry.name);
    }

    static bool same_name(const py::object &a, const py::object &b) { return a.is(b) || equals(a, b); }

    bool given_up(const py::object &name) const {
        for (const py::object &other : given_up_)
            if (same_name(other, name)) return true;
        return false;
    }

    void note_model_line(const py::object &name) {
        for (auto &[other, line] : model_lines_)
            if (same_name(other, name)) {
                line = line_number_;
                return;
            }
        model_lines_.emplace_back(name, line_number_);
    }

    std::size_t last_model_line(const py::object &name) const {
        for (const auto &[other, line] : model_lines_)
            if (same_name(other, name)) return line;
        return line_number_;
    }

    void give_up(TagPlan &entry, py::handle parsed, std::size_t line_number, const py::object &reason) {
        given_up_.push_back(entry.name);
        if (entry.reads_models) py::setattr(entry.tag, "model_carry", py::none());
        if (!entry.history) {
            if (entry.stamp_is_cpu || entry.stamp_is_true) forget(parsed, concat(py::str("cpu_time_"), entry.name));
            if (entry.stamp_is_wall || entry.stamp_is_true) forget(parsed, concat(py::str("wall_time_"), entry.name));
        }
        set_item(parsed, entry.name, py::none());
        // Made as a str: a path that is not UTF-8 keeps its surrogate escapes.
        py::object shown_path;
        try {
            shown_path = py::module_::import("os").attr("fsdecode")(path_);
        } catch (py::error_already_set &not_a_path) {  // a file descriptor
            if (!not_a_path.matches(PyExc_TypeError)) throw;
            shown_path = py::str(path_);
        }
        py::object without = entry.reads_models ? py::str("a model") : py::str("a value for {}").format(kind_of(entry));
        py::object message =
            py::str("{}, line {}: {}; the log is read without {}").format(shown_path, line_number, reason, without);
        py::module_::import("warnings").attr("warn")(message, py::handle(PyExc_UserWarning));
    }

    static void forget(py::handle parsed, const py::object &key) {
        int present = PySequence_Contains(parsed.ptr(), key.ptr());
        if (present < 0) throw py::error_already_set();
        if (present == 1) set_item(parsed, key, py::none());
    }

    py::object path_;
    std::size_t line_number_ = 0;
    std::vector<py::object> given_up_;
    std::vector<std::pair<py::object, std::size_t>> model_lines_;  // filter -> its last model line
};

// A new log starts with no model open, so a model cut short in one log never grows
// into the next, and a model already handed out is never appended to again.
void close_open_models(py::handle tags, const LibraryTypes &types) {
    if (!types.model_tag || types.model_tag.is_none()) return;
    for (auto &[name, tag] : items_of(tags))
        if (PyObject_IsInstance(tag.ptr(), types.model_tag.ptr()) == 1) py::setattr(tag, "model_carry", py::none());
    if (PyErr_Occurred()) throw py::error_already_set();
}

// --- the log file ------------------------------------------------------------------------

// Reads a file descriptor in large chunks and yields its lines with universal line ends:
// "\n", "\r\n" and a lone "\r" all end a line and are handed over as "\n".
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd), buffer_(1 << 20) {}

    // The next line, its line end already made "\n"; false at the end of the file.
    bool next(const char *&data, Py_ssize_t &size) {
        for (;;) {
            char *start = buffer_.data() + begin_;
            char *stop = buffer_.data() + end_;
            char *newline = static_cast<char *>(std::memchr(start, '\n', stop - start));
            std::size_t cr_index = next_cr();
            char *cr = cr_index == npos ? nullptr : buffer_.data() + cr_index;
            if (cr != nullptr && (newline == nullptr || cr < newline)) {
                if (cr + 1 == stop && !eof_) {  // "\r\n" may straddle two reads
                    fill();
                    continue;
                }
                scratch_.assign(start, cr);
                scratch_.push_back('\n');
                begin_ = cr_index + ((cr + 1 < stop && cr[1] == '\n') ? 2 : 1);
                data = scratch_.data();
                size = static_cast<Py_ssize_t>(scratch_.size());
                return true;
            }
            if (newline != nullptr) {
                data = start;
                size = newline + 1 - start;
                begin_ += static_cast<std::size_t>(size);
                return true;
            }
            if (eof_) {
                if (begin_ == end_) return false;
                data = start;
                size = stop - start;
                begin_ = end_;
                return true;
            }
            fill();
        }
    }

private:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    // Index of the first "\r" at or after begin_, or npos when the data read has none.
    std::size_t next_cr() {
        if (cr_index_ != npos && cr_index_ >= begin_) return cr_index_;
        std::size_t from = std::max(begin_, cr_scanned_to_);
        if (from >= end_) return npos;
        auto *found = static_cast<char *>(std::memchr(buffer_.data() + from, '\r', end_ - from));
        if (found == nullptr) {
            cr_index_ = npos;
            cr_scanned_to_ = end_;
            return npos;
        }
        cr_index_ = static_cast<std::size_t>(found - buffer_.data());
        cr_scanned_to_ = cr_index_ + 1;
        return cr_index_;
    }

    void fill() {
        if (begin_ > 0) {
            std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        if (end_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);  // one very long line
        cr_index_ = npos;
        cr_scanned_to_ = 0;
        for (;;) {
            ssize_t got;
            int error;
            {
                py::gil_scoped_release release;
                got = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
                error = errno;
            }
            if (got >= 0) {
                if (got == 0) eof_ = true;
                end_ += static_cast<std::size_t>(got);
                break;
            }
            if (error != EINTR) {
                errno = error;
                PyErr_SetFromErrno(PyExc_OSError);
                throw py::error_already_set();
            }
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        }
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }

    int fd_;
    std::vector<char> buffer_;
    std::size_t begin_ = 0, end_ = 0;
    bool eof_ = false;
    std::size_t cr_index_ = npos;
    std::size_t cr_scanned_to_ = 0;
    std::string scratch_;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_high(char c) { return static_cast<unsigned char>(c) >= 0x80; }
bool is_stamp_space(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return (u >= 9 && u <= 13) || (u >= 28 && u <= 32);
}

enum class Stamp { taken, skipped, undecided };

// "OUT/<milliseconds> <text>": the text and the wall time in seconds. A line without this
// form, or cut short, carries no stamp and is skipped.
Stamp read_kelvane_stamp(const char *data, Py_ssize_t size, const char *&text, double &wall) {
    if (size < 4 || std::memcmp(data, "OUT/", 4) != 0) return Stamp::skipped;
    const char *space = static_cast<const char *>(std::memchr(data, ' ', size));
    if (space == nullptr) return Stamp::skipped;
    const char *number = data + 4;
    if (std::memchr(number, '/', space - number) != nullptr) return Stamp::skipped;
    text = space + 1;
    Py_ssize_t digits = space - number;
    bool plain = digits > 0 && digits <= 15;
    for (const char *p = number; plain && p < space; ++p) plain = is_digit(*p);
    if (plain) {
        long long milliseconds = 0;
        for (const char *p = number; p < space; ++p) milliseconds = milliseconds * 10 + (*p - '0');
        wall = static_cast<double>(milliseconds) / 1000.0;
        return Stamp::taken;
    }
    // Anything int() may still take (signs, underscores, other digits, long numbers).
    PyObject *decoded = PyUnicode_DecodeUTF8(number, digits, "replace");
    if (decoded == nullptr) throw py::error_already_set();
    py::object number_text = py::reinterpret_steal<py::object>(decoded);
    PyObject *value = PyNumber_Long(number_text.ptr());
    if (value == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
        PyErr_Clear();
        return Stamp::skipped;
    }
    py::object integer = py::reinterpret_steal<py::object>(value);
    PyObject *seconds = PyNumber_TrueDivide(integer.ptr(), py::int_(1000).ptr());
    if (seconds == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        PyErr_Clear();
        return Stamp::skipped;
    }
    wall = PyFloat_AsDouble(seconds);
    Py_DECREF(seconds);
    return Stamp::taken;
}

// "<cpu>/<wall> <text>" with both times as digits, a point and digits. Undecided when a
// character beyond ASCII matters (other digits or white space): the pattern decides then.
Stamp read_runsolver_stamp(const char *data, Py_ssize_t size, const char *&text, Py_ssize_t &text_size,
                           double &cpu, double &wall) {
    const char *p = data, *end = data + size;
    auto number = [&](double &out, char after) -> Stamp {
        const char *start = p;
        while (p < end && is_digit(*p)) ++p;
        if (p < end && is_high(*p)) return Stamp::undecided;
        if (p == start || p == end || *p != '.') return Stamp::skipped;
        ++p;
        const char *fraction = p;
        while (p < end && is_digit(*p)) ++p;
        if (p < end && is_high(*p)) return Stamp::undecided;
        if (p == fraction) return Stamp::skipped;
        if (after != 0) {
            if (p == end || *p != after) return Stamp::skipped;
        }
        std::string digits(start, p);
        char *parsed_end = nullptr;
        out = PyOS_string_to_double(digits.c_str(), &parsed_end, nullptr);
        if (out == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        if (after != 0) ++p;
        return Stamp::taken;
    };
    Stamp state = number(cpu, '/');
    if (state != Stamp::taken) return state;
    state = number(wall, 0);
    if (state != Stamp::taken) return state;
    while (p < end && is_stamp_space(*p)) ++p;
    if (p < end && is_high(*p)) return Stamp::undecided;
    const char *text_end = end;
    if (text_end > p && text_end[-1] == '\n') --text_end;
    text = p;
    text_size = text_end - p;
    return Stamp::taken;
}

enum class Mode { plain, kelvane, runsolver };

// Filters of the "sat" output format (from_template("sat", ...), load_sat_output): a status
// filter "sat" and no cost filter "cost", which the "maxsat" format adds.
bool reads_sat_output(py::handle tags) {
    int with_sat = PySequence_Contains(tags.ptr(), py::str("sat").ptr());
    if (with_sat < 0) throw py::error_already_set();
    if (with_sat == 0) return false;
    int with_cost = PySequence_Contains(tags.ptr(), py::str("cost").ptr());
    if (with_cost < 0) throw py::error_already_set();
    return with_cost == 0;
}

py::object build_time_converter(py::module_ &m) {
    ClassBuilder cls(m, "TimeConverter");
    cls.def("__init__",
            [](py::object self, py::object time_scale) {
                for (const char *word : {"s", "sec", "second"})
                    if (equals(time_scale, word)) {
                        self.attr("scale") = 1;
                        return;
                    }
                for (const char *word : {"ms", "msec", "millisecond"})
                    if (equals(time_scale, word)) {
                        self.attr("scale") = 1000;
                        return;
                    }
                py::list words;
                for (const char *word : {"s", "sec", "second", "ms", "msec", "millisecond"}) words.append(word);
                raise(PyExc_ValueError, "Unexpected time_scale " + py::str(time_scale).cast<std::string>() +
                                            ", expected one of " + py::str(words).cast<std::string>());
            },
            py::arg("self"), py::arg("time_scale"));
    cls.def("convert",
            [](py::object self, py::object time) {
                PyObject *result = PyNumber_Multiply(time.ptr(), py::object(self.attr("scale")).ptr());
                if (result == nullptr) throw py::error_already_set();
                return py::reinterpret_steal<py::object>(result);
            },
            py::arg("self"), py::arg("time"));
    return cls.build();
}

py::object build_general_parser(py::module_ &m) {
    ClassBuilder cls(m, "GeneralParser");
    cls.def("__init__",
            [](py::object self, py::object info_parser, py::object timestamp_types) {
                self.attr("info_parser") = info_parser;
                py::dict parsed;
                self.attr("parsed") = parsed;
                py::object tags = info_parser.attr("tags");
                bool with_types = truth(timestamp_types);
                for (auto &[name, tag] : items_of(tags)) {
                    if (truth(tag.attr("save_history"))) {
                        parsed[name] = py::list();
                        continue;
                    }
                    py::object stamp = tag.attr("timestamp");
                    if (truth(stamp) && with_types) {
                        for (py::handle kind : timestamp_types)
                            if (equals(stamp, kind) || stamp.ptr() == Py_True)
                                parsed[concat(concat(kind, py::str("_time_")), name)] = py::none();
                    }
                    parsed[name] = py::none();
                }
                close_open_models(tags, library_types());
            },
            py::arg("self"), py::arg("info_parser"), py::arg("timestamp_types"));
    cls.def("process_line",
            [](py::object self, py::object line, py::object cpu_time_mili, py::object wall_time_mili) {
                LibraryTypes types = library_types();
                Plan plan = make_plan(self.attr("info_parser"), types, nullptr);
                py::object parsed = self.attr("parsed");
                Times times(cpu_time_mili, wall_time_mili);
                if (PyUnicode_CheckExact(line.ptr())) {
                    Line text(line);
                    process(plan, parsed, text, times);
                    return;
                }
                // Any other object goes to each tag's own match.
                for (TagPlan &entry : plan.tags) {
                    py::object value = entry.tag.attr("match")(line);
                    if (value.is_none()) continue;
                    record(entry, parsed, value, times);
                }
            },
            py::arg("self"), py::arg("line"), py::arg("cpu_time_mili") = py::none(),
            py::arg("wall_time_mili") = py::none());
    return cls.build();
}

py::object read_log(py::object general_parser_class, py::object time_converter_class, py::object path,
                    py::object parsing_info, py::object timestamp, py::object timestamp_types,
                    py::object time_scale) {
    py::object runsolver_stamp = py::module_::import("re").attr("compile")(RUNSOLVER_STAMP);
    Mode mode = equals(timestamp, "kelvane") ? Mode::kelvane
                : equals(timestamp, "runsolver") ? Mode::runsolver
                                                 : Mode::plain;
    py::object parser = general_parser_class(parsing_info, timestamp_types);
    bool scaled = truth(time_scale);
    double scale = 1;
    if (scaled) scale = py::float_(time_converter_class(time_scale).attr("scale")).cast<double>();
    py::object parsed = parser.attr("parsed");
    py::object tags = parsing_info.attr("tags");
    LibraryTypes types = library_types();
    PrefixCache &prefixes = PrefixCache::shared();
    Plan plan = make_plan(parsing_info, types, &prefixes);

    py::object file = py::module_::import("builtins").attr("open")(path, "rb", py::arg("buffering") = 0);
    try {
        LineReader reader(py::int_(file.attr("fileno")()).cast<int>());
        const char *data = nullptr;
        Py_ssize_t size = 0;
        LogFile log(path);
        while (reader.next(data, size)) {
            log.next_line();
            Times times;
            const char *text = data;
            Py_ssize_t text_size = size;
            py::object fallback_text;
            if (mode == Mode::kelvane) {
                double wall = 0;
                if (read_kelvane_stamp(data, size, text, wall) != Stamp::taken) continue;
                text_size = data + size - text;
                times.set_wall(scaled ? wall * scale : wall);
            } else if (mode == Mode::runsolver) {
                double cpu = 0, wall = 0;
                Stamp state = read_runsolver_stamp(data, size, text, text_size, cpu, wall);
                if (state == Stamp::skipped) continue;
                if (state == Stamp::undecided) {
                    PyObject *decoded = PyUnicode_DecodeUTF8(data, size, "replace");
                    if (decoded == nullptr) throw py::error_already_set();
                    py::object found = runsolver_stamp.attr("match")(py::reinterpret_steal<py::object>(decoded));
                    if (found.is_none()) continue;
                    cpu = py::float_(found.attr("group")(1)).cast<double>();
                    wall = py::float_(found.attr("group")(2)).cast<double>();
                    fallback_text = found.attr("group")(3);
                }
                times.set_cpu(scaled ? cpu * scale : cpu);
                times.set_wall(scaled ? wall * scale : wall);
            }
            if (plan.has_generic) plan = make_plan(parsing_info, types, &prefixes);
            if (fallback_text) {
                Line line(fallback_text);
                log.process(plan, parsed, line, times);
            } else {
                Line line(text, text_size);
                log.process(plan, parsed, line, times);
            }
        }
        log.finish(plan, parsed, reads_sat_output(tags));
    } catch (...) {
        // The failure that is leaving wins over any failure of the clean-up.
        PyObject *type, *value, *trace;
        PyErr_Fetch(&type, &value, &trace);
        try {
            file.attr("close")();
            close_open_models(tags, types);
        } catch (py::error_already_set &) {
        }
        PyErr_Restore(type, value, trace);
        throw;
    }
    file.attr("close")();
    close_open_models(tags, types);
    return parsed;
}

}  // namespace

void init_internalutils_parsing(py::module_ &m) {
    m.attr("re") = py::module_::import("re");
    py::object general_parser_class = build_general_parser(m);
    m.attr("GeneralParser") = general_parser_class;
    py::object time_converter_class = build_time_converter(m);
    m.attr("TimeConverter") = time_converter_class;
    def_function(
        m, "general_parser",
        [general_parser_class, time_converter_class](py::object path, py::object parsing_info, py::object timestamp,
                                                     py::object timestamp_types, py::object time_scale) {
            return read_log(general_parser_class, time_converter_class, path, parsing_info, timestamp,
                            timestamp_types, time_scale);
        },
        py::arg("path"), py::arg("parsing_info"), py::arg("timestamp") = py::none(),
        py::arg("timestamp_types") = py::none(), py::arg("time_scale") = py::none());
    core::set_docs(m, {
        {"general_parser",
         "Reads the log file at path once and returns a dict of what the filters of parsing_info\n"
         "(a ParsingInfo) found: for each filter its last value (None when no line matched), or\n"
         "the list of every value with save_history.\n\n"
         "timestamp: None for plain lines; \"kelvane\" for lines \"OUT/<milliseconds> text\" (other\n"
         "lines are skipped); \"runsolver\" for lines \"<cpu>/<wall> text\" as runsolver's\n"
         "--timestamp writes them. timestamp_types: the times (\"cpu\", \"wall\") recorded for a\n"
         "filter with a timestamp, as \"<type>_time_<name>\". time_scale: \"s\" or \"ms\" (and their\n"
         "long names) for the unit of the recorded times. Raises OSError when the file cannot be\n"
         "read and ValueError for an unknown time_scale.\n\n"
         "A line that a filter cannot read (a model line cut short, as \"v 1 -2 3 -\", or holding\n"
         "a stray character; a number past int()'s digit limit) gives that filter the value None\n"
         "for this log, its times None too, and a UserWarning \"PATH, line N: unreadable model\n"
         "line (...)\" (\"unreadable cost line\" for the filter cost); the other filters read the\n"
         "log as usual. With the filters of the \"sat\" output format (a filter \"sat\", none\n"
         "\"cost\"), a model still open at the end of the log, without its terminating 0, is\n"
         "cut short too."},
        {"GeneralParser",
         "The values that the filters of a ParsingInfo\n"
         "find in the lines given to process_line, in the dict parsed (names as general_parser\n"
         "gives them)."},
        {"GeneralParser.process_line",
         "Hands one line (without its time stamp) to every filter and records what matches,\n"
         "with the line's CPU and wall times for the filters that keep them."},
        {"TimeConverter",
         "Converts seconds to the unit time_scale names: \"s\", \"sec\",\n"
         "\"second\" (scale 1) or \"ms\", \"msec\", \"millisecond\" (scale 1000). Raises ValueError\n"
         "for any other."},
        {"TimeConverter.convert", "Returns time multiplied by the scale."},
    });
}

}  // namespace kelvane
