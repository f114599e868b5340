// kelvane.running.processor: the module body and the helpers its three files share.
#include "kelvane/running/processor/processor.hpp"

#include <pybind11/numpy.h>

#include <cstring>

namespace py = pybind11;

namespace kelvane {

namespace running::processor {

bool truth(py::handle value) {
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

bool equals(py::handle a, py::handle b) {
    int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

bool equals(py::handle a, const char *text) { return equals(a, py::str(text)); }

bool contains(py::handle container, py::handle value) {
    int result = PySequence_Contains(container.ptr(), value.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

py::object get_item(py::handle container, py::handle key) {
    PyObject *item = PyObject_GetItem(container.ptr(), key.ptr());
    if (item == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(item);
}

py::object get_item(py::handle container, const char *key) { return get_item(container, py::str(key)); }

Py_ssize_t length(py::handle sized) {
    Py_ssize_t size = PyObject_Length(sized.ptr());
    if (size < 0) throw py::error_already_set();
    return size;
}

Factorized factorize(py::handle values) {
    py::tuple pair = py::module_::import("pandas").attr("factorize")(values, py::arg("sort") = false);
    using Codes = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
    Codes codes = Codes::ensure(pair[0]);
    if (!codes) throw py::error_already_set();
    Factorized result;
    result.codes.resize(static_cast<std::size_t>(codes.size()));
    if (codes.size() > 0) std::memcpy(result.codes.data(), codes.data(), result.codes.size() * sizeof(std::int64_t));
    result.uniques = pair[1];
    result.count = length(result.uniques);
    return result;
}

py::object positions_array(const std::vector<std::int64_t> &positions) {
    py::array_t<std::int64_t> array(static_cast<py::ssize_t>(positions.size()));
    if (!positions.empty()) std::memcpy(array.mutable_data(), positions.data(), positions.size() * sizeof(std::int64_t));
    return std::move(array);
}

py::object column_at(py::handle series, const std::vector<std::int64_t> &positions) {
    py::object taken = series.attr("take")(positions_array(positions));
    py::object array = taken.attr("to_numpy")();
    std::string kind = py::str(array.attr("dtype").attr("kind"));
    if (kind.size() == 1 && std::strchr("biuf", kind[0]) != nullptr) return array;
    return taken.attr("tolist")();
}

py::object empty_frame(std::initializer_list<py::object> labels) {
    py::list columns;
    for (const py::object &label : labels) columns.append(label);
    return py::module_::import("pandas").attr("DataFrame")(py::arg("columns") = columns);
}

}  // namespace running::processor

void init_running_processor(py::module_ &m) {
    // Bound here so that the functions find them as module globals at call time.
    for (const char *name : {"os", "pathlib"}) m.attr(name) = py::module_::import(name);
    m.attr("np") = py::module_::import("numpy");
    m.attr("pd") = py::module_::import("pandas");
    // The package body is still running: the runner it loaded first is already there.
    m.attr("RunningScenario") = py::module_::import("kelvane.running").attr("RunningScenario");
    m.attr("ParsingInfo") = py::module_::import("kelvane.running.parsing").attr("ParsingInfo");
    m.attr("general_parser") = py::module_::import("kelvane.internalutils.parsing").attr("general_parser");
    running::processor::define_log_table(m);
    running::processor::define_verification(m);
    running::processor::define_analysis(m);
}

}  // namespace kelvane
