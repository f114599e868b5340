// kelvane.running.processor: the module body and the helpers its three files share.
#include "kelvane/running/processor/processor.hpp"

#include "kelvane/core/docs.hpp"
#include "kelvane/core/function.hpp"

#include <pybind11/numpy.h>

#include <cstring>
#include <string>

namespace py = pybind11;

namespace kelvane {

namespace running::processor {

// Wraps parts of the Python C API and pandas for the module's table code, and sets up the module
// itself. The small wrappers turn a C-level failure code into a C++ exception carrying the pending
// Python error, so callers need not test return values. The pandas helpers carry data both ways:
// group codes come out of a column into a C++ vector, and chosen row positions go back in to pick
// values for a result column. Initialisation binds the module's globals, installs hooks that
// import numpy and pandas on demand, runs the three definers, and last attaches the docs to what
// they defined.
bool truth(py::handle value) {
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

// The C call takes identical objects as equal without asking `__eq__`, so one NaN object equals
// itself here, unlike with == in Python. An `__eq__` result that has no single truth value, such
// as a longer numpy array, ends in an exception.
bool equals(py::handle a, py::handle b) {
    int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

bool equals(py::handle a, const char *text) { return equals(a, py::str(text)); }

// The container's own `__contains__` decides what counts as a member: for a DataFrame's columns
// Index that is its labels, for a list its elements.
bool contains(py::handle container, py::handle value) {
    int result = PySequence_Contains(container.ptr(), value.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

py::object get_item(py::handle container, py::handle key) {
    PyObject *item = PyObject_GetItem(container.ptr(), key.ptr());
    if (item == nullptr) throw py::error_already_set();
    // PyObject_GetItem hands over a new reference, so it is stolen; borrowing it would raise the
    // count once more and leak the item.
    return py::reinterpret_steal<py::object>(item);
}

py::object get_item(py::handle container, const char *key) { return get_item(container, py::str(key)); }

Py_ssize_t length(py::handle sized) {
    // Only a negative size marks a failure; 0 is the valid length of an empty container.
    Py_ssize_t size = PyObject_Length(sized.ptr());
    if (size < 0) throw py::error_already_set();
    return size;
}

// For the values b, a, None, b the codes are 0, 1, -1, 0, the uniques are b, a and count is 2.
// Codes of present values thus run from 0 to count - 1 and can index a vector of count groups, but
// -1 must be filtered out first.
Factorized factorize(py::handle values) {
    py::tuple pair = py::module_::import("pandas").attr("factorize")(values, py::arg("sort") = false);
    using Codes = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
    // The array flags ask for contiguous 64-bit codes, converting if pandas used another integer
    // width. The raw byte copy below depends on both properties.
    Codes codes = Codes::ensure(pair[0]);
    if (!codes) throw py::error_already_set();
    Factorized result;
    result.codes.resize(static_cast<std::size_t>(codes.size()));
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (codes.size() > 0) std::memcpy(result.codes.data(), codes.data(), result.codes.size() * sizeof(std::int64_t));
    result.uniques = pair[1];
    result.count = length(result.uniques);
    return result;
}

// The numpy array gets its own buffer, so the vector may change or go away afterwards.
py::object positions_array(const std::vector<std::int64_t> &positions) {
    py::array_t<std::int64_t> array(static_cast<py::ssize_t>(positions.size()));
    if (!positions.empty()) std::memcpy(array.mutable_data(), positions.data(), positions.size() * sizeof(std::int64_t));
    return std::move(array);
}

py::object column_at(py::handle series, const std::vector<std::int64_t> &positions) {
    // take works by row offset, not by index label, so repeated or unsorted labels in the series
    // do no harm.
    py::object taken = series.attr("take")(positions_array(positions));
    py::object array = taken.attr("to_numpy")();
    std::string kind = py::str(array.attr("dtype").attr("kind"));
    // The letters are numpy's kinds for bool, signed, unsigned and float. The size test matters
    // because strchr also finds the terminating zero, so an empty kind would otherwise count as
    // numeric. Object data (kind O) or datetimes (kind M) go on to the list.
    if (kind.size() == 1 && std::strchr("biuf", kind[0]) != nullptr) return array;
    return taken.attr("tolist")();
}

// The columns keep the order of the labels. They are Python objects rather than C strings, so a
// caller's column label need not be a string.
py::object empty_frame(std::initializer_list<py::object> labels) {
    py::list columns;
    for (const py::object &label : labels) columns.append(label);
    return py::module_::import("pandas").attr("DataFrame")(py::arg("columns") = columns);
}

namespace {

// Module globals bound at their first lookup: importing numpy and pandas costs more than
// the rest of the package, and runs that only parse solver output never need them.
struct LazyGlobal {
    // name is the attribute this module offers, module what is imported to supply it.
    const char *name, *module;
};
constexpr LazyGlobal LAZY_GLOBALS[] = {{"np", "numpy"}, {"pd", "pandas"}};

// Once the attribute is set, ordinary lookup finds it and the `__getattr__` hook is no longer
// called for that name. The import comes first, so if it fails nothing is bound and the next
// lookup tries again.
py::object bind_lazy_global(py::module_ &m, const LazyGlobal &global) {
    py::object value = py::module_::import(global.module);
    m.attr(global.name) = value;
    return value;
}

// Python calls a module's `__getattr__` only after normal attribute lookup has failed, so names
// already bound never pass through these hooks.
void define_lazy_globals(py::module_ &m) {
    std::string module_name = py::str(m.attr("__name__"));
    // The lambda holds its own reference to the module and is mutable because binding a global
    // needs a non-const module.
    py::cpp_function getattr_impl(
        [m](py::str name) mutable -> py::object {
            std::string text = name;
            for (const LazyGlobal &global : LAZY_GLOBALS)
                if (text == global.name) return bind_lazy_global(m, global);
            // A star import asks for __all__ first and then takes every public global.
            if (text == "__all__")
                for (const LazyGlobal &global : LAZY_GLOBALS)
                    if (!py::hasattr(m, global.name)) bind_lazy_global(m, global);
            // A request for `__all__` also ends here, after np and pd are bound. The
            // AttributeError is what makes a star import fall back to the names in the module's
            // `__dict__` without a leading underscore, which by then include both.
            PyErr_Format(PyExc_AttributeError, "module '%U' has no attribute '%U'", m.attr("__name__").ptr(),
                         name.ptr());
            throw py::error_already_set();
        },
        py::name("__getattr__"), py::arg("name"));
    m.attr("__getattr__") = core::make_function(getattr_impl, "__getattr__", module_name);
    py::cpp_function dir_impl(
        [m]() {
            // Building a list from the keys makes a copy, so appending below leaves the module's
            // dict alone.
            py::list names(m.attr("__dict__").attr("keys")());
            // Lists np and pd even before they are bound, without importing them; the membership
            // test prevents a second entry once they are.
            for (const LazyGlobal &global : LAZY_GLOBALS)
                if (!names.contains(global.name)) names.append(global.name);
            return names;
        },
        py::name("__dir__"));
    m.attr("__dir__") = core::make_function(dir_impl, "__dir__", module_name);
}

}  // namespace

}  // namespace running::processor

void init_running_processor(py::module_ &m) {
    // Bound here so that the functions find them as module globals at call time.
    for (const char *name : {"os", "pathlib"}) m.attr(name) = py::module_::import(name);
    // This step installs the hooks only; it imports neither numpy nor pandas.
    running::processor::define_lazy_globals(m);
    // The package body is still running: the runner it loaded first is already there.
    m.attr("RunningScenario") = py::module_::import("kelvane.running").attr("RunningScenario");
    m.attr("ParsingInfo") = py::module_::import("kelvane.running.parsing").attr("ParsingInfo");
    m.attr("general_parser") = py::module_::import("kelvane.internalutils.parsing").attr("general_parser");
    running::processor::define_log_table(m);
    running::processor::define_verification(m);
    running::processor::define_analysis(m);
    // Comes after the three definers because the entries describe attributes they create; the
    // dotted key stands for a method of the class.
    core::set_docs(m, {
        {"average_over_seeds",
         "For each solver of a table of runs, the sum over its instances of the share of runs (one per\n"
         "seed) that have a value in column; the shares are summed exactly and rounded once.\n\n"
         "column is one column label; a list raises TypeError. A label that names several columns (a\n"
         "repeated label) counts a run when it has a value in each of them. df needs the columns\n"
         "\"instance\", \"solver\" and column; rows without an instance or a solver belong to no group.\n"
         "Returns a DataFrame with one row per solver, in order of first appearance, and the one\n"
         "column. Raises KeyError naming a missing column."},
        {"num_solved",
         "average_over_seeds(df, \"sat\"): for each solver, the instances solved, averaged over the\n"
         "seeds (2.5 where the seeds disagree). df needs \"instance\", \"solver\" and \"sat\".\n\n"
         "Every status present counts: first make the status of the runs that must not count\n"
         "missing, for example with Series.where. Returns a DataFrame with one row per solver."},
        {"par_score",
         "Returns a copy of df with a column \"par_<objective>\": each run's value of objective where\n"
         "it is at most max_value, else par * max_value (also for None and NaN).\n\n"
         "The PAR score of each solver is then the mean of that column per solver:\n"
         "par_score(runs, \"time\", 2, limit).groupby(\"solver\")[\"par_time\"].mean()."},
        {"virtual_best_solver",
         "For each instance, the run of lowest \"cost\", ties broken by the lower \"time_cost\"; runs\n"
         "without a cost are left out. Costs are read as ints, truncated toward zero (3.7 is 3), exactly\n"
         "at any size.\n\n"
         "df needs the columns \"instance\", \"solver\", \"cost\" and \"time_cost\". Returns a DataFrame\n"
         "indexed by instance, in order of first appearance, with the columns \"cost\", \"time_cost\" and\n"
         "\"solver\"; \"cost\" is int64, or Python ints (object) where a best cost does not fit int64.\n"
         "Raises KeyError naming a missing column (without \"cost\": 'df does not have a \"cost\" column')."},
        {"get_scores",
         "For each instance and solver, the mean over its runs of best cost / run cost, the best\n"
         "cost being that of virtual_best_solver(df); ints of any size divide as Python's / does.\n\n"
         "A run of cost 0 scores 1. A run without a cost (None, NaN) scores 0, so on an instance\n"
         "where no run has a cost (and virtual_best_solver has no row) every run scores 0.\n"
         "df needs the columns \"instance\", \"solver\", \"cost\" and \"time_cost\" (KeyError naming a\n"
         "missing one). Returns a DataFrame with the columns \"score\", \"solver\" and \"instance\"."},
        {"get_scores_solvers",
         "For each solver, the mean of its get_scores(df) over the instances; df needs the columns\n"
         "get_scores needs. Returns a DataFrame with one column, \"score\", and one row per solver in\n"
         "order of first appearance."},
        {"verify",
         "Returns a copy of df with a column \"verified\": whether each row's \"model\" satisfies the\n"
         "formula in its \"instance\" file.\n\n"
         "The file is read as a CNF or, when df has a \"cost\" column, as a WCNF whose cost for the\n"
         "model must be the row's cost. Each file is read once; a row without an instance is False.\n"
         "Raises KeyError when df has no \"model\" column."},
        {"LazyVerify",
         "Checks models against one instance file, read at the\n"
         "first check and kept. formula_type \"sat\" reads it as a CNF, any other as a WCNF."},
        {"LazyVerify.verify",
         "True when model satisfies the formula (for a WCNF: its hard clauses) and, when cost is\n"
         "given, the model's cost is cost."},
    });
}

}  // namespace kelvane
