// kelvane.formulas.visualization.visualization: clauses printed one per line, with the
// literals of chosen sets in bold and in the colours of their set (termcolor's colored).
#include "kelvane/core/errors.hpp"
#include "kelvane/core/function.hpp"
#include "kelvane/formulas/fastcall.hpp"

namespace py = pybind11;
using kelvane::core::with_default;

namespace kelvane {

namespace {

using formulas::Slots;

// Wraps a raw slot pointer as a borrowed handle: no reference is taken, so the slot's owner must
// outlive the use.
py::handle h(PyObject *p) { return py::handle(p); }

[[noreturn]] void value_error(const std::string &message) { core::raise(PyExc_ValueError, message); }

// Case-sensitive substring test. A name that is not a str counts as having no such part instead of
// raising.
bool has_part(py::handle name, const char *part) {
    if (!PyUnicode_Check(name.ptr())) return false;
    return PyUnicode_Find(name.ptr(), py::str(part).ptr(), 0, PY_SSIZE_T_MAX, 1) >= 0;
}

bool list_or_tuple(py::handle value) { return PyList_Check(value.ptr()) || PyTuple_Check(value.ptr()); }

// Python's `in`, so items match by equality. The C call returns -1 when a comparison or hash
// raises, and that error is passed on rather than read as "not found".
bool contains(py::handle container, py::handle item) {
    int found = PySequence_Contains(container.ptr(), item.ptr());
    if (found < 0) throw py::error_already_set();
    return found != 0;
}

Py_ssize_t length(py::handle value) {
    Py_ssize_t size = PyObject_Length(value.ptr());
    if (size < 0) throw py::error_already_set();
    return size;
}

// Deletes in place, so the caller must hand over a table of its own.
void remove_light_variants(py::handle table) {
    // The names come from a copy because deleting from a dict while iterating over it raises
    // RuntimeError.
    py::object names = table.attr("copy")();
    for (py::handle name : names)
        if (has_part(name, "light_") || has_part(name, "dark_")) PyObject_DelItem(table.ptr(), name.ptr()) < 0
                                                                    ? throw py::error_already_set()
                                                                    : void();
}

// Builds the pairs in three runs, in this order: each kept colour on grey, each kept colour on
// white, then grey text on each kept background. So "red" gives ("red", "on_grey") and later
// ("red", "on_white"), and "on_red" gives ("grey", "on_red"). The order matters because
// print_clauses gives the i-th set the i-th pair.
py::object color_tuples(const py::module_ &module) {
    // Both tables are copied because entries are deleted below; module.COLORS and
    // module.HIGHLIGHTS must stay whole for the membership tests in check_pairs.
    py::object colors = module.attr("COLORS").attr("copy")();
    py::object highlights = module.attr("HIGHLIGHTS").attr("copy")();
    py::str black("black"), on_black("on_black"), on_grey("on_grey"), on_white("on_white"), grey("grey");
    // The test comes first because deleting a key the table does not hold would raise KeyError.
    if (contains(colors, black)) colors.attr("__delitem__")(black);
    if (contains(highlights, on_black)) highlights.attr("__delitem__")(on_black);
    // The local helper, made on each call as the function's own.
    py::object remove = formulas::fast_function(
        "get_color_tuples_to_consider.<locals>.remove_light_variants", py::str(module.attr("__name__")), {"d"},
        [](Slots a) {
            // Changes the dict passed as `d` and returns None, so the calls below are made for
            // their effect alone.
            remove_light_variants(h(a[0]));
            return py::object(py::none());
        });
    remove(colors);
    remove(highlights);
    py::list pairs;
    // Names containing "grey" are left out, since grey text on a grey background could not be
    // read.
    for (py::handle name : colors)
        if (!has_part(name, "grey")) pairs.append(py::make_tuple(name, on_grey));
    // White would vanish on white, and cyan is dropped from this run too; both can still appear in
    // the grey run above.
    for (py::handle name : colors)
        if (!has_part(name, "white") && !has_part(name, "cyan")) pairs.append(py::make_tuple(name, on_white));
    // The text is grey here, so backgrounds with "grey" in their name are skipped. Those with
    // "white" are skipped as well, so ("grey", "on_white") is not produced.
    for (py::handle name : highlights)
        if (!has_part(name, "grey") && !has_part(name, "white")) pairs.append(py::make_tuple(grey, name));
    return std::move(pairs);
}

// Raises ValueError at the first bad entry and changes nothing. Every entry is checked, including
// those beyond the number of sets, which print_clauses would not use.
void check_pairs(const py::module_ &module, py::handle colors) {
    py::object color_table = module.attr("COLORS"), highlight_table = module.attr("HIGHLIGHTS");
    for (py::handle entry : py::reinterpret_borrow<py::object>(colors)) {
        // A plain string is refused here; otherwise a two-character one such as "ab" would pass
        // the length test as a pair.
        if (!list_or_tuple(entry)) value_error("colors must be a list of tuples");
        if (length(entry) != 2) value_error("colors must be a list of tuples of length 2");
        py::object color = entry[py::int_(0)], highlight = entry[py::int_(1)];
        // The type test precedes the table lookups, so an unhashable item such as a list gets this
        // message and not a TypeError from the dict.
        if (!PyUnicode_Check(color.ptr()) || !PyUnicode_Check(highlight.ptr()))
            value_error("colors must be a list of tuples of strings");
        if (!contains(color_table, color)) value_error("Invalid color: " + std::string(py::str(color)));
        if (!contains(highlight_table, highlight))
            value_error("Invalid color highlight: " + std::string(py::str(highlight)));
    }
}

// Requires real lists or tuples because the sets are walked more than once: here, and again for
// each literal printed. A generator would be used up after the first pass. Empty sets are accepted
// and match nothing.
void check_sets(py::handle sets) {
    if (!list_or_tuple(sets)) value_error("sets_of_literals must be a list or tuple");
    for (py::handle set : py::reinterpret_borrow<py::object>(sets)) {
        if (!list_or_tuple(set)) value_error("sets_of_literals must be a list of lists or tuples");
        // bool is a subclass of int, so True and False pass this test.
        for (py::handle item : py::reinterpret_borrow<py::object>(set))
            if (!PyLong_Check(item.ptr())) value_error("sets_of_literals must be a list of lists of integers");
    }
}

// Settles the colours first, then checks the sets, then prints. Nothing is printed until both
// arguments have been accepted, so a ValueError from these checks leaves the output untouched.
py::object print_clauses(const py::module_ &module, py::handle sets, py::handle clauses, py::handle colors_arg,
                         py::handle filter_clauses) {
    py::object colors = py::reinterpret_borrow<py::object>(colors_arg);
    bool validate_pairs = true;
    if (colors.is_none()) {
        // Looked up on the module at call time, so a replacement assigned to that attribute takes
        // effect.
        py::object defaults = module.attr("get_color_tuples_to_consider")();
        if (length(sets) > length(defaults))
            value_error("Not enough colors by default, specify a single color or a list of colors");
        colors = defaults;
    } else if (PyUnicode_Check(colors.ptr())) {
        // A single colour name is expanded to one pair per set, all sharing the same immutable
        // tuple. With three sets, "red" becomes three times ("red", "on_grey").
        py::list repeated;
        py::tuple pair = py::make_tuple(colors, py::str("on_grey"));
        for (Py_ssize_t i = 0, n = length(sets); i < n; ++i) repeated.append(pair);
        colors = repeated;
        // The list just built has the right length and shape, so the pair checks are skipped; the
        // colour name itself goes on to colored as given.
        validate_pairs = false;
    }
    if (validate_pairs) {
        if (!list_or_tuple(colors)) value_error("colors must be a string, list or tuple");
        // Surplus pairs are allowed and stay unused. Too few must stop here, because the loop
        // below indexes the pair list by set position.
        if (length(sets) > length(colors)) value_error("Not enough colors for the given literals");
        check_pairs(module, colors);
    }
    check_sets(sets);

    // The colour assignment: each set with the pair at its position.
    std::vector<std::pair<py::object, py::object>> assignment;
    {
        // Both arguments may be tuples, so they are turned into lists to be indexed alike. The
        // vector holds its own references to the sets and pairs.
        py::list set_list = py::list(py::reinterpret_borrow<py::object>(sets));
        py::list pair_list = py::list(colors);
        for (std::size_t i = 0; i < set_list.size(); ++i)
            assignment.emplace_back(set_list[i], py::object(pair_list[i]));
    }
    // PyObject_IsTrue returns -1 on error, which `!= 0` turns into true, so the pending exception
    // has to be looked for separately.
    bool filter = PyObject_IsTrue(filter_clauses.ptr()) != 0;
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object colored = module.attr("colored");
    py::object print = py::module_::import("builtins").attr("print");
    py::str separator(", ");
    // The clauses are walked once, so an iterator works as well as a list.
    for (py::handle clause : py::reinterpret_borrow<py::object>(clauses)) {
        py::list rendered;
        bool coloured = false;
        for (py::handle lit : py::reinterpret_borrow<py::object>(clause)) {
            py::object text = py::str(lit);
            // The first set holding the literal wins, and the sign counts. With sets [[1, 2], [2,
            // -3]] and the clause [2, -3, 3], 2 takes the first pair, -3 the second, and 3 stays
            // plain.
            for (const auto &[set, pair] : assignment) {
                if (!contains(set, lit)) continue;
                text = colored(text, py::arg("color") = pair[py::int_(0)], py::arg("on_color") = pair[py::int_(1)],
                               py::arg("attrs") = py::list(py::make_tuple(py::str("bold"))));
                coloured = true;
                break;
            }
            rendered.append(text);
        }
        // An empty clause has no coloured literal, so it is skipped when filtering and printed as
        // "[]" otherwise.
        if (!coloured && filter) continue;
        print(py::str("[") + separator.attr("join")(rendered) + py::str("]"));
    }
    // Prints no characters; it is there to flush what the lines above may have left in the
    // stream's buffer.
    print(py::str(""), py::arg("end") = py::str(""), py::arg("flush") = true);
    return py::none();
}

}  // namespace

void init_formulas_visualization_visualization(py::module_ &m) {
    py::module_ termcolor = py::module_::import("termcolor");
    // color_tuples and print_clauses read these names back from the module and not from termcolor,
    // so they must be set before either function is called.
    for (const char *name : {"colored", "COLORS", "HIGHLIGHTS"}) m.attr(name) = termcolor.attr(name);
    py::module_ typing = py::module_::import("typing");
    for (const char *name : {"List", "Optional", "Union"}) m.attr(name) = typing.attr(name);
    // The lambdas below capture this copy, which holds its own reference to the module; `m` is a
    // reference parameter that ends with this call.
    py::module_ module = m;
    const std::string name = py::str(m.attr("__name__"));
    m.attr("get_color_tuples_to_consider") = formulas::fast_function(
        "get_color_tuples_to_consider", name, {}, [module](Slots) { return color_tuples(module); },
        "The default colour pairs (text colour, background) built from termcolor's tables.");
    py::object int_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyLong_Type));
    py::object str_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyUnicode_Type));
    py::object bool_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyBool_Type));
    py::object list_type = typing.attr("List");
    py::object clause_lists = list_type[list_type[int_type]];
    // The slots a[0] to a[3] follow the order of this parameter list, so a parameter moved here
    // must be moved in the lambda too.
    py::object function = formulas::fast_function(
        "print_clauses_color", name,
        {"sets_of_literals", "clauses", with_default("colors", py::none()), with_default("filter_clauses", py::bool_(true))},
        [module](Slots a) { return print_clauses(module, h(a[0]), h(a[1]), h(a[2]), h(a[3])); },
        "Print clauses with literals colored according to the given colors.\n\n"
        ":param sets_of_literals: The sets of literals to colour; the literals of the i-th set take the i-th colour.\n"
        ":param clauses: The clauses to print, one per line.\n"
        ":param colors: None for the default colours; a single text colour for every set (on grey); or one "
        "(text colour, background) pair per set.\n"
        ":param filter_clauses: When true, only clauses holding a coloured literal are printed.");
    formulas::annotate(function, {{"sets_of_literals", clause_lists},
                                  {"clauses", clause_lists},
                                  {"colors", typing.attr("Union")[py::make_tuple(str_type, list_type[str_type])]},
                                  {"filter_clauses", bool_type}});
    m.attr("print_clauses_color") = function;
}

}  // namespace kelvane
