// Small helpers shared by the configurator modules.
#pragma once

#include "kelvane/core/errors.hpp"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace kelvane::configurators {

namespace py = pybind11;

inline py::module_ mod(const char *name) { return py::module_::import(name); }
inline std::string text(py::handle value) { return py::str(value).cast<std::string>(); }

// Names the file into which an "args" run under the wrapper writes once its entry point starts.
inline const char *const RUN_MARK_VARIABLE = "KELVANE_WRAPPER_RUN_MARK";

// Writes `content` into the text file `path`, created anew, closed also on error.
inline void write_text_file(py::handle path, const std::string &content) {
    py::object file = mod("builtins").attr("open")(path, "w");
    try {
        file.attr("write")(content);
    } catch (...) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
}

// Whether the instances file holds `name` as written and a configurator reads it back: not
// empty, no character at which str.split() splits (Unicode white space too), and encodable
// in the file's encoding (a name with surrogate escapes is not).
inline bool instance_name_readable(py::handle name, py::handle encoding) {
    Py_ssize_t length = PyUnicode_GET_LENGTH(name.ptr());
    if (length == 0) return false;
    for (Py_ssize_t i = 0; i < length; ++i)
        if (Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(name.ptr(), i))) return false;
    PyObject *encoded = PyUnicode_AsEncodedString(name.ptr(), py::str(encoding).cast<std::string>().c_str(), "strict");
    if (encoded == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    Py_DECREF(encoded);
    return true;
}

// Refuses an instance that an instances file cannot hold as written: the configurators
// read one instance per line and split it at white space.
inline void check_instance_names(py::handle instances, const std::string &configurator) {
    // The encoding in which write_text_file writes.
    py::object encoding = mod("locale").attr("getpreferredencoding")(false);
    for (py::handle instance : instances) {
        py::str name(instance);
        if (instance_name_readable(name, encoding)) continue;
        py::object message = py::str("{} cannot read the instance {!r}: instances must be non-empty and hold no "
                                     "white space")
                                 .format(configurator, instance);
        PyErr_SetObject(PyExc_ValueError, message.ptr());
        throw py::error_already_set();
    }
}

inline PyObject *checked(PyObject *made) {
    if (made == nullptr) throw py::error_already_set();
    return made;
}

inline py::object int_of(double whole) { return py::reinterpret_steal<py::object>(checked(PyLong_FromDouble(whole))); }

// The text forms of a domain's values, each once, in the order they first occur.
inline std::vector<std::string> distinct_texts(py::handle domain) {
    std::vector<std::string> seen;
    for (py::handle value : domain) {
        std::string t = text(value);
        if (std::find(seen.begin(), seen.end(), t) == seen.end()) seen.push_back(t);
    }
    return seen;
}

// A bound or default of a numeric leaf as a plain Python number: an int (a bool is its int,
// an integer of another kind its index) or a float; None for anything else.
inline py::object leaf_number(py::handle value) {
    PyObject *v = value.ptr();
    if (PyBool_Check(v)) return py::int_(v == Py_True ? 1 : 0);
    if (PyFloat_Check(v)) return py::float_(PyFloat_AsDouble(v));
    if (PyIndex_Check(v)) return py::reinterpret_steal<py::object>(checked(PyNumber_Index(v)));
    return py::none();
}

// The text of a numeric leaf's value: a bool as the number it stands for, and with `whole`
// a whole float in decimal digits.
inline std::string number_text(py::handle value, bool whole = false) {
    py::object number = leaf_number(value);
    if (number.is_none()) return text(value);
    if (whole && PyFloat_Check(number.ptr())) {
        double v = PyFloat_AsDouble(number.ptr());
        if (std::isfinite(v) && v == std::floor(v)) number = int_of(v);
    }
    return text(number);
}

inline bool compare(py::handle a, py::handle b, int op) {
    int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

// The value of a number as a double, false when it has none (an int too large).
inline bool as_double(py::handle number, double &out) {
    out = PyFloat_AsDouble(number.ptr());
    if (out == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    return true;
}

// The bounds and default of an "integer" or "real" leaf as plain numbers (ints for
// "integer"), or the reason why no configurator can take them: a domain of other than two
// bounds, a value that is no (whole) number, a bound that is not finite, an empty range, a
// default outside the range.
struct NumericLeaf {
    py::object lower, upper, default_value;
    std::string fault;
};

inline NumericLeaf numeric_leaf(py::handle leaf, bool whole) {
    NumericLeaf result;
    py::list domain = py::list(leaf["domain"]);
    if (domain.size() != 2) {
        result.fault = "its domain must hold two bounds, not " + std::to_string(domain.size()) + " values";
        return result;
    }
    const char *names[] = {"lower bound", "upper bound", "default"};
    py::object values[] = {domain[0], domain[1], leaf["default"]};
    for (int i = 0; i < 3; ++i) {
        py::object number = leaf_number(values[i]);
        std::string shown = "the " + std::string(names[i]) + " " + text(py::repr(values[i]));
        double value = 0.0;
        if (number.is_none()) {
            result.fault = shown + (whole ? " is not a whole number" : " is not a number");
        } else if (PyFloat_Check(number.ptr())) {
            value = PyFloat_AsDouble(number.ptr());
            if (!std::isfinite(value)) {
                result.fault = shown + " is not a finite number";
            } else if (whole) {
                if (value != std::floor(value)) result.fault = shown + " is not a whole number";
                else number = int_of(value);
            }
        } else if (!whole) {
            if (!as_double(number, value)) result.fault = shown + " is too large for a floating-point number";
            else if (!compare(py::float_(value), number, Py_EQ))
                result.fault = shown + " is no floating-point number exactly";
        }
        if (!result.fault.empty()) return result;
        values[i] = number;
    }
    result.lower = values[0];
    result.upper = values[1];
    result.default_value = values[2];
    if (compare(result.lower, result.upper, Py_GT))
        result.fault = "its lower bound " + text(py::repr(result.lower)) + " is above its upper bound " +
                       text(py::repr(result.upper));
    else if (compare(result.default_value, result.lower, Py_LT) || compare(result.default_value, result.upper, Py_GT))
        result.fault = "the default " + text(py::repr(result.default_value)) + " is outside [" +
                       text(py::repr(result.lower)) + ", " + text(py::repr(result.upper)) + "]";
    return result;
}

// A parser's save_configs: its configurations through save_configs_generic.
inline void save_parsed_configs(py::object self, py::object output_path, py::object scenario_path, py::object name) {
    py::object configs = self.attr("get_configs")();
    mod("kelvane.tuning.configurators.utils.generic")
        .attr("save_configs_generic")(configs, output_path, scenario_path, name);
}

}  // namespace kelvane::configurators
