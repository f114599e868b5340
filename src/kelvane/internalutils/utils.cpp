// kelvane.internalutils.utils: unit parsers, executable lookup, a strict bool parser
// and the argument parser with its own reaction to usage errors.
#include "kelvane/core/classbuilder.hpp"
#include "kelvane/core/docs.hpp"
#include "kelvane/core/errors.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace py = pybind11;
using kelvane::core::ClassBuilder;
using kelvane::core::def_function;
using kelvane::core::raise;

namespace kelvane {

namespace {

// parse_units finds the digits in group 1 of the pattern and the unit letter in group 2, so a new
// table must keep that grouping. The letters in the pattern and in factors must be in the case
// that upper selects, because the text is folded before it is matched and compared.
struct UnitParser {
    const char *pattern;
    bool upper;  // case-fold to upper (memory) or lower (time)
    // An initializer_list is only a view of an array. Here the array lives as long as the constant
    // it initialises, but a copy of the struct would not copy the elements.
    std::initializer_list<std::pair<const char *, long long>> factors;
    const char *type_message;
    const char *value_message;
};

// Factors are relative to one MB. "3 gb" is folded to "3 GB", group 2 captures "G" without the
// optional B, and 3 * 1024 gives 3072. Text without a unit, such as "512", does not match and is
// an error.
const UnitParser memory_units{
    R"(^\s*(\d+)\s*([MGT])B?\s*$)", true, {{"M", 1}, {"G", 1024}, {"T", 1048576}},
    "Expected memory size to be a string an integer or None",
    "Invalid human size. Accepted Units: {MB or M, GB or G, TB or T} without decimals. Example: '3 GB'"};

// Factors are in seconds: "2 H" is folded to "2 h" and gives 2 * 3600 = 7200.
const UnitParser time_units{
    R"(^\s*(\d+)\s*([smhdw])\s*$)", false, {{"s", 1}, {"m", 60}, {"h", 3600}, {"d", 86400}, {"w", 604800}},
    "Expected time unit to be a string an integer or None",
    "Invalid human size. Accepted Units: {s, m, h, d, w} without decimals. Example: '3 s', '10 m', '5 h' etc."};

py::object parse_units(const UnitParser &parser, py::object value) {
    if (value.is_none()) return value;
    // An int counts as already being in the base unit (MB or seconds) and gets no range check.
    // bool is a subclass of int, so True and False pass here too.
    if (PyLong_Check(value.ptr())) return value;
    if (!PyUnicode_Check(value.ptr())) raise(PyExc_TypeError, parser.type_message);
    py::object text = value.attr(parser.upper ? "upper" : "lower")();
    py::object match = py::module_::import("re").attr("match")(parser.pattern, text);
    if (match.is_none()) raise(PyExc_ValueError, parser.value_message);
    std::string unit = py::str(match.attr("group")(2));
    for (const auto &[letter, factor] : parser.factors)
        if (unit == letter) {
            // Calling Python's int and multiplying Python objects keeps the result exact for a
            // number of any length; a C++ integer could overflow.
            py::object number = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyLong_Type))(
                match.attr("group")(1));
            return number * py::int_(factor);
        }
    // Both tables list a factor for each letter their pattern accepts, so this is reached only if
    // a pattern and its factors drift apart.
    raise(PyExc_ValueError, parser.value_message);
}

// os.path.isfile(str(fpath)) and os.access(os.path.realpath(...), os.X_OK), without the Python
// code of either: a black box asks it at every start.
bool is_exe(py::handle fpath) {
    // Going through str lets a pathlib.Path be checked in the same way as text.
    py::str text = py::str(fpath);
    PyObject *encoded = nullptr;
    // On success the converter stores a new bytes reference in encoded; on failure it returns 0
    // with a Python exception set. UnicodeEncodeError is a subclass of ValueError, so the one test
    // below covers both kinds of bad path.
    if (PyUnicode_FSConverter(text.ptr(), &encoded) == 0) {
        // isfile's answer for a path that no file can have (a NUL, an unencodable character).
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
        // The pending exception must be cleared before a normal return, or Python would report it
        // at an unrelated place.
        PyErr_Clear();
        return false;
    }
    // Takes over the reference from the converter, so the bytes are released on each way out.
    py::bytes path = py::reinterpret_steal<py::bytes>(encoded);
    struct stat seen {};
    // stat follows symbolic links, so a link to a regular file passes and a dangling one fails.
    // The S_ISREG test keeps out directories, whose execute bit means search permission.
    if (::stat(PyBytes_AS_STRING(path.ptr()), &seen) != 0 || !S_ISREG(seen.st_mode)) return false;
    char *resolved = ::realpath(PyBytes_AS_STRING(path.ptr()), nullptr);
    // Python's realpath still returns a best-effort path in cases where the C function fails, so
    // the answer then comes from the Python functions to stay equal to theirs.
    if (resolved == nullptr) {
        py::module_ os = py::module_::import("os");
        return py::bool_(os.attr("access")(os.attr("path").attr("realpath")(text), os.attr("X_OK")));
    }
    // The answer is stored first because resolved, which realpath allocated, has to be freed
    // before returning. access checks with the real user and group ids, not the effective ones.
    const bool allowed = ::access(resolved, X_OK) == 0;
    std::free(resolved);
    return allowed;
}

py::object which(py::handle name) { return py::module_::import("shutil").attr("which")(name); }

bool exists(py::handle name) { return !which(name).is_none(); }

// A flag that is text or a Path decides alone: if it is not executable the call fails and never
// falls back to PATH. A flag of another type, such as None or True, means a lookup of name. The
// flag is returned as given, so a Path stays a Path.
py::object get_program(py::object name, py::object flag) {
    py::object path_type = py::module_::import("pathlib").attr("Path");
    if (PyUnicode_Check(flag.ptr()) || py::isinstance(flag, path_type)) {
        if (is_exe(flag)) return flag;
        raise(PyExc_ValueError, "Expected " + std::string(py::str(flag)) + " to be an executable");
    }
    if (exists(name)) return which(name);
    std::string program = py::str(name);
    raise(PyExc_ValueError, "Expected to find " + program + " in PATH.\nPlease add " + program +
                                " to the path or provide a path to it. You may also disable it entirely");
}

py::object path_or_err(py::object string) {
    if (py::bool_(py::module_::import("os").attr("path").attr("isdir")(string))) return string;
    // The exception carries the caller's object itself as its argument. argparse turns only
    // ArgumentTypeError, TypeError and ValueError from a type function into usage errors, so this
    // one leaves parse_args unchanged.
    PyErr_SetObject(PyExc_NotADirectoryError, string.ptr());
    throw py::error_already_set();
}

py::object build_error_handler_parser(py::module_ &m) {
    py::object base = py::module_::import("argparse").attr("ArgumentParser");
    // __init__ needs its own class for the super call, but the class does not exist until build
    // returns. The lambda therefore shares this holder, which is filled right after the build and
    // must be filled before the first instance is made.
    auto holder = std::make_shared<py::object>();
    ClassBuilder cls(m, "ErrorHandlerParser", py::make_tuple(base));
    py::object init = cls.function(
        "__init__", nullptr,
        [holder, base](py::object self, py::args args, py::kwargs kwargs) {
            py::object base_init = kelvane::core::super_of(*holder, self).attr("__init__");
            // allow_abbrev is fixed by this class, so passing it gets the error Python gives for a
            // repeated keyword. The function name in the message is read from the base __init__,
            // for example argparse.ArgumentParser.__init__().
            if (kwargs.contains("allow_abbrev")) {
                std::string where = py::str(py::getattr(base_init, "__module__", py::str("argparse"))).cast<std::string>() +
                                    "." + py::str(base_init.attr("__qualname__")).cast<std::string>() + "()";
                raise(PyExc_TypeError, where + " got multiple values for keyword argument 'allow_abbrev'");
            }
            // A new dict leaves the caller's keywords untouched. The update cannot override
            // allow_abbrev, since the check above has already refused that key.
            py::dict merged;
            merged["allow_abbrev"] = false;
            merged.attr("update")(kwargs);
            base_init(*args, **merged);
        },
        py::arg("self"));
    py::dict annotations;
    annotations["return"] = py::none();
    init.attr("__annotations__") = annotations;
    cls.attr("__init__", init);
    // argparse expects error not to return. sys.exit raises SystemExit, which travels out through
    // this lambda, so the message and the help must both be written before it.
    cls.def("error",
            [](py::object self, py::object message) {
                py::module_ sys = py::module_::import("sys");
                py::object text = py::reinterpret_steal<py::object>(
                    PyNumber_Remainder(py::str("error: %s\n").ptr(), message.ptr()));
                if (!text) throw py::error_already_set();
                sys.attr("stderr").attr("write")(text);
                self.attr("print_help")();
                sys.attr("exit")(2);
            },
            py::arg("self"), py::arg("message"));
    py::object built = cls.build();
    *holder = built;
    return built;
}

}  // namespace

// The functions here import what they need themselves and do not read the module attributes set
// first. Rebinding which on this module, for instance, does not change exists or get_program;
// rebinding shutil.which does.
void init_internalutils_utils(py::module_ &m) {
    m.attr("re") = py::module_::import("re");
    m.attr("os") = py::module_::import("os");
    m.attr("which") = py::module_::import("shutil").attr("which");
    m.attr("Path") = py::module_::import("pathlib").attr("Path");
    m.attr("argparse") = py::module_::import("argparse");
    m.attr("sys") = py::module_::import("sys");

    def_function(m, "none_parse_mem_units", [](py::object size) { return parse_units(memory_units, size); },
                 py::arg("size"));
    def_function(m, "none_parse_time_units", [](py::object t) { return parse_units(time_units, t); }, py::arg("t"));
    def_function(m, "is_exe", [](py::object fpath) { return is_exe(fpath); }, py::arg("fpath"));
    def_function(m, "exists", [](py::object name) { return exists(name); }, py::arg("name"));
    def_function(m, "get_program", &get_program, py::arg("name"), py::arg("flag"));
    def_function(m, "path_or_err", &path_or_err, py::arg("string"));
    m.attr("ErrorHandlerParser") = build_error_handler_parser(m);
    def_function(m, "parse_bool",
                 [](py::object val) -> bool {
                     // The comparison is exact and by text. "true" is refused, and so is the bool
                     // True, because it does not equal the string "True". argparse reports the
                     // ValueError as a usage error.
                     if (val.equal(py::str("True"))) return true;
                     if (val.equal(py::str("False"))) return false;
                     raise(PyExc_ValueError, "Unexpected boolean value: " + std::string(py::str(val)));
                 },
                 py::arg("val"));
    core::set_docs(m, {
        {"none_parse_mem_units",
         "A memory size in MB: \"3 GB\" gives 3072. Units M, G, T, each with an optional B, any case,\n"
         "whole numbers only. An int and None are returned as they are.\n\n"
         "Raises TypeError for another type and ValueError for text of another form."},
        {"none_parse_time_units",
         "A time in seconds: \"10 m\" gives 600. Units s, m, h, d, w, any case, whole numbers only.\n"
         "An int and None are returned as they are.\n\n"
         "Raises TypeError for another type and ValueError for text of another form."},
        {"is_exe", "True when fpath (a str or a path) is a file that this process may execute."},
        {"exists", "True when shutil.which finds the program name on PATH."},
        {"get_program",
         "The program to run for name: flag itself when it is a path (str or pathlib.Path) to an\n"
         "executable, else the full path of name on PATH.\n\n"
         "Raises ValueError when flag is a path that is no executable, or when name is not on PATH."},
        {"path_or_err",
         "Returns string when it names a directory; raises NotADirectoryError otherwise (a type for\n"
         "argparse arguments)."},
        {"parse_bool",
         "True for the text \"True\" and False for \"False\"; raises ValueError for anything else\n"
         "(a type for argparse arguments)."},
        {"ErrorHandlerParser",
         "An argparse.ArgumentParser that never abbreviates long options (allow_abbrev=False; passing\n"
         "allow_abbrev is a TypeError) and, on a usage error, writes the error to standard error and\n"
         "the whole help to standard output, then exits with status 2."},
        {"ErrorHandlerParser.error",
         "Writes \"error: MESSAGE\" to standard error and the help to standard output, then exits\n"
         "with status 2."},
    });
}

}  // namespace kelvane
