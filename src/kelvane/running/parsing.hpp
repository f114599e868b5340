// Native halves of the log tags, shared with the log reader of kelvane.internalutils.parsing.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace kelvane::running {

namespace py = pybind11;

// Gives the line as a str, decoding it only when asked.
using LineAsStr = std::function<py::object()>;

// ModelTag.match of one line, given as UTF-8 bytes (`data`, `size`); `as_str` yields the
// same line as a str for the rare lines that are not plain ASCII. Reads and updates the
// tag's `model_format` and `model_carry`. Returns None for a line that is no model line.
py::object match_model_line(py::handle tag, const char *data, Py_ssize_t size, const LineAsStr &as_str);

// CastingTag.cast with the conversion `type` (int, float, str, None or anything callable).
py::object cast_value(py::handle type, py::handle value);

}  // namespace kelvane::running
