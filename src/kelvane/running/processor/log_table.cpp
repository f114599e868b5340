// parse_scenario: the job logs of an experiment into one table, a row per instance and
// seed and a column group per solver. The log directory is scanned once and the logs are
// bucketed by task index, in the order a glob "*/*_*_<index>.o" per task would give them;
// every log is streamed once through general_parser, its values go column by column into
// plain dicts, and the table is made by one DataFrame call at the end.
#include "kelvane/core/classbuilder.hpp"
#include "kelvane/core/errors.hpp"
#include "kelvane/core/function.hpp"
#include "kelvane/running/processor/processor.hpp"

#include <cerrno>
#include <limits>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace kelvane::running::processor {

namespace {

using core::raise;

// The accepted values named here are the ones the two `choices` checks at the head of
// parse_scenario let through, so both must change together. `time_scale` has no check there: it
// goes unchanged to general_parser.
const char *const DOCSTRING =
    ":param path: Path to execution scenario\n"
    ":param parsing_info: Parsing Information object to be used to parse the logs. In case of a multi solver "
    "scenario a dictionary is accepted with keys as solver names and values as their corresponding ParsingInfo\n"
    ":param trim_path: How instances are named: \"common\" or True for the path relative to the common prefix of "
    "all tasks, \"name\" for the file name alone, \"full\" or False for the full path\n"
    ":param add_logs: Add the column logs_path with the path to the output of the tasks: True or \"trimmed\" for "
    "the path relative to the common prefix of all logs, \"full\" for the full path, False for no such column\n"
    ":param simplify_index: With a single seed, show the seed as a column and not as an index level\n"
    ":param time_scale: Unit of the times: \"s\", \"sec\" or \"second\" for seconds, \"ms\", \"msec\" or "
    "\"millisecond\" for milliseconds\n"
    ":returns: DataFrame with the parsed information";

// Whether `value`, an int, lies within 2**53 of 0, where every int is a float too.
bool float_holds(py::handle value) {
    // An int past long long comes back as -1 with `overflow` set, and -1 alone would pass the
    // range test, so 2**70 is refused by the flag and 2**53 + 1 by the bounds.
    int overflow = 0;
    long long small = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    return overflow == 0 && small >= -(1LL << 53) && small <= (1LL << 53);
}

// A list rather than a set, so that membership can rest on equality and the argument need not be
// hashable. By Python's equality 1 and 0 count as True and False.
py::list choices(std::initializer_list<py::object> values) {
    py::list list;
    for (const py::object &value : values) list.append(value);
    return list;
}

// One found log: its path object, the seed text of its name and its solver directory.
struct Log {
    py::object path;
    // Kept as the text of the file name and not as a number: "7" and "07" are two seeds.
    py::object seed;
    py::object solver;
};

// The task index a log name stands for under the pattern "*_*_<index>.o", with its seed
// text, or -1 when the name matches no index below `task_count`.
std::int64_t index_of_name(py::handle name, std::int64_t task_count, py::object &seed) {
    // Reads the name from its end. For "a_b_12_3.o" the last "_" before ".o" is at 6, so the index
    // is 3; the "_" before that is at 3, so the seed is "12", and "a_b" is left to the first star.
    // `seed` is set only when an index is returned.
    PyObject *text = name.ptr();
    if (!PyUnicode_Check(text)) return -1;
    Py_ssize_t size = PyUnicode_GET_LENGTH(text);
    int kind = PyUnicode_KIND(text);
    const void *data = PyUnicode_DATA(text);
    auto at = [&](Py_ssize_t i) { return PyUnicode_READ(kind, data, i); };
    if (size < 2 || at(size - 1) != 'o' || at(size - 2) != '.') return -1;
    Py_ssize_t stem_end = size - 2;
    Py_ssize_t last = PyUnicode_FindChar(text, '_', 0, stem_end, -1);
    // PyUnicode_FindChar gives -1 for no match and -2 for an error, so only the pending exception
    // tells the two apart.
    if (last < 0) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return -1;
    }
    // The index as the decimal text of a task index: digits, no leading zero.
    Py_ssize_t digits = stem_end - last - 1;
    // At most 18 digits keep the sum below 10**18, which fits an int64 without an overflow check.
    // "x_1_03.o" is refused because the pattern for task 3 ends in "_3.o", while a lone "0" is the
    // valid first index.
    if (digits <= 0 || digits > 18 || (digits > 1 && at(last + 1) == '0')) return -1;
    std::int64_t index = 0;
    for (Py_ssize_t i = last + 1; i < stem_end; ++i) {
        Py_UCS4 c = at(i);
        // Only ASCII digits pass; digits of other scripts, which Python's int() would accept,
        // cannot come from the decimal text of an index.
        if (c < '0' || c > '9') return -1;
        index = index * 10 + static_cast<std::int64_t>(c - '0');
    }
    if (index >= task_count) return -1;
    // "*_*" before it: the seed follows the last "_" of what remains.
    Py_ssize_t before = last > 0 ? PyUnicode_FindChar(text, '_', 0, last, -1) : -1;
    // "x_3.o" ends here for want of a second "_". "_7_3.o" goes on with `before` at 0 and seed
    // "7", since the first star may match nothing.
    if (before < 0) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return -1;
    }
    PyObject *part = PyUnicode_Substring(text, before + 1, last);
    if (part == nullptr) throw py::error_already_set();
    seed = py::reinterpret_steal<py::object>(part);
    return index;
}

// Errors that a directory test of a glob passes over (a vanished or looping entry).
bool ignorable(py::error_already_set &error) {
    if (!error.matches(PyExc_OSError)) return false;
    py::object code = py::getattr(error.value(), "errno", py::none());
    // An OSError built without an error number has None here, which cannot be cast; it is treated
    // as a real error and thrown on by the caller.
    if (code.is_none()) return false;
    long value = py::int_(code).cast<long>();
    return value == ENOENT || value == ENOTDIR || value == EBADF || value == ELOOP;
}

py::list scan(py::handle directory) {
    // Draining the iterator at once makes errors met while reading the directory surface inside
    // the caller's try block, not later in its loop.
    return py::module_::import("builtins").attr("list")(py::module_::import("os").attr("scandir")(directory));
}

// The logs of each task index, in the order of the glob "*/*_*_<index>.o" under `output`.
std::vector<std::vector<Log>> discover(const py::object &output, std::int64_t task_count) {
    // Every task gets a bucket, also one without logs. index_of_name returns only -1 or an index
    // below `task_count`, so the push into `buckets[index]` needs no further bounds check.
    std::vector<std::vector<Log>> buckets(static_cast<std::size_t>(task_count));
    // A missing output directory is no error here: the empty buckets lead parse_scenario to its
    // "No logs found".
    if (!truth(output.attr("is_dir")())) return buckets;
    py::list solver_entries;
    try {
        solver_entries = scan(output);
    } catch (py::error_already_set &error) {
        if (error.matches(PyExc_PermissionError)) return buckets;
        throw;
    }
    for (py::handle entry : solver_entries) {
        try {
            // The test may have to ask the file system, for a symbolic link for instance, and so
            // can fail for an entry that vanished since the scan. Such an entry is skipped, other
            // failures end the call.
            if (!truth(entry.attr("is_dir")())) continue;
        } catch (py::error_already_set &error) {
            if (!ignorable(error)) throw;
            continue;
        }
        py::object solver = entry.attr("name");
        // A private pathlib method that appends one path component without parsing it; a directory
        // entry's name is always a single component.
        py::object directory = output.attr("_make_child_relpath")(solver);
        py::list log_entries;
        try {
            log_entries = scan(directory);
        } catch (py::error_already_set &error) {
            // An unreadable solver directory costs only its own logs; the remaining directories
            // are still scanned.
            if (error.matches(PyExc_PermissionError)) continue;
            throw;
        }
        for (py::handle log_entry : log_entries) {
            py::object name = log_entry.attr("name");
            py::object seed;
            std::int64_t index = index_of_name(name, task_count, seed);
            if (index < 0) continue;
            // Nothing is sorted: within a bucket the logs follow the scan order of the solver
            // directories, then that of the entries in each. This order later decides the order in
            // which seeds first appear as rows of an instance.
            buckets[index].push_back({directory.attr("_make_child_relpath")(name), seed, solver});
        }
    }
    return buckets;
}

// Solver names in the experiment's own order, then any other directories sorted.
py::list ordered_solvers(const py::object &runner, const py::set &found) {
    // `found` holds the solvers that have logs, so a solver of the experiment without any is left
    // out, and `taken` keeps a name listed twice from appearing twice.
    py::list ordered;
    py::set taken;
    for (py::handle name : runner.attr("solvers"))
        if (contains(found, name) && !contains(taken, name)) {
            ordered.append(name);
            taken.add(name);
        }
    py::list rest;
    for (py::handle name : found)
        if (!contains(taken, name)) rest.append(name);
    // Iterating a set of strings gives an order that can differ between interpreter runs; sorting
    // makes the column groups repeatable.
    rest.attr("sort")();
    for (py::handle name : rest) ordered.append(name);
    return ordered;
}

// The pairs are copied with references of their own, so the callers' loops can run Python code
// without holding an iterator over a live mapping.
std::vector<std::pair<py::object, py::object>> items_of(py::handle mapping) {
    std::vector<std::pair<py::object, py::object>> items;
    for (py::handle item : mapping.attr("items")()) {
        py::tuple pair = core::unpack_exactly(item, 2);
        items.emplace_back(pair[0], pair[1]);
    }
    return items;
}

py::object concat(py::handle a, py::handle b) {
    PyObject *result = PyNumber_Add(a.ptr(), b.ptr());
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// The registered columns of one solver: field name -> its cells (row key -> value).
struct SolverColumns {
    // A row without a value has no key in the inner dict. These same dict objects are later handed
    // to the DataFrame, which fills the gaps.
    py::dict cells_of_field;
};

// Arguments, parsing infos, columns and instance labels are all settled before the first log is
// parsed, so a bad argument or a label clash fails before the expensive part. The parsing loop
// then only fills cells of columns registered beforehand.
py::object parse_scenario(py::object path, py::object parsing_info, py::object trim_path, py::object add_logs,
                          py::object simplify_index, py::object time_scale) {
    if (!contains(choices({py::bool_(false), py::bool_(true), py::str("common"), py::str("full"), py::str("name")}),
                  trim_path))
        raise(PyExc_ValueError, "invalid trim_path value");
    if (!contains(choices({py::bool_(false), py::bool_(true), py::str("trimmed"), py::str("full")}), add_logs))
        raise(PyExc_ValueError, "invalid add_logs value");

    py::module_ module = py::module_::import("kelvane.running.processor");
    py::module_ os_path = py::module_::import("os.path");
    py::object pathlib_path = py::module_::import("pathlib").attr("Path");
    py::object runner = module.attr("RunningScenario").attr("load_from_path")(pathlib_path(path));
    py::object output = pathlib_path(runner.attr("logs")) / py::str("output");
    // The index in a log name is a position in this list, so its order must be the one the jobs
    // were numbered by.
    py::list tasks = py::module_::import("builtins").attr("list")(runner.attr("tasks"));
    std::int64_t task_count = static_cast<std::int64_t>(tasks.size());

    std::vector<std::vector<Log>> buckets = discover(output, task_count);
    py::set solvers, seeds;
    py::dict all_logs;  // task path -> index into `task_logs`, in order of the first log
    // The pointers lead into `buckets`, which must therefore stay alive and unchanged until the
    // parsing loop is done.
    std::vector<std::vector<const Log *>> task_logs;
    std::vector<py::object> task_paths;
    for (std::int64_t i = 0; i < task_count; ++i) {
        if (buckets[i].empty()) continue;
        py::object task = tasks[static_cast<std::size_t>(i)];
        // A task path listed twice gets one entry: with tasks a, b, a the logs of indices 0 and 2
        // both land in the entry of a. The lookup returns a borrowed reference, and null without
        // an exception means the path is new.
        PyObject *slot = PyDict_GetItemWithError(all_logs.ptr(), task.ptr());
        if (slot == nullptr && PyErr_Occurred()) throw py::error_already_set();
        std::size_t position;
        if (slot == nullptr) {
            position = task_logs.size();
            all_logs[task] = py::int_(position);
            task_logs.emplace_back();
            task_paths.push_back(task);
        } else {
            position = py::reinterpret_borrow<py::int_>(slot).cast<std::size_t>();
        }
        for (const Log &log : buckets[i]) {
            solvers.add(log.solver);
            seeds.add(log.seed);
            task_logs[position].push_back(&log);
        }
    }
    if (task_logs.empty()) raise(PyExc_ValueError, "No logs found");

    // The parsing info of each solver, in column-group order.
    py::object parsing_info_class = module.attr("ParsingInfo");
    py::list found = ordered_solvers(runner, solvers);
    std::vector<std::pair<py::object, py::object>> infos;
    if (PyDict_Check(parsing_info.ptr())) {
        for (py::handle name : found)
            if (!contains(parsing_info, name))
                raise(PyExc_ValueError, "No parsing info found for the solver " + py::str(name).cast<std::string>());
        // The dict's own order becomes the order of the column groups, not that of `found`.
        // Solvers in it without logs are kept too, and their columns stay empty.
        infos = items_of(parsing_info);
    } else {
        for (py::handle name : found) infos.emplace_back(py::reinterpret_borrow<py::object>(name), parsing_info);
    }
    for (auto &[name, info] : infos) {
        int is_info = PyObject_IsInstance(info.ptr(), parsing_info_class.ptr());
        if (is_info < 0) throw py::error_already_set();
        if (is_info == 0)
            raise(PyExc_TypeError, "unexpected instance of " + py::str(py::type::of(info)).cast<std::string>() +
                                       " in parsing_info");
    }

    py::dict info_of_solver;
    for (auto &[name, info] : infos) info_of_solver[name] = info;

    py::list time_types = runner.attr("_get_time_types")();
    bool simplify = truth(simplify_index);
    // Simplifying needs exactly one seed over all logs. With two seeds the request changes nothing
    // in the index, though a single solver still gets its column.
    bool seed_column = simplify && seeds.size() == 1;
    bool solver_column = simplify && solvers.size() == 1;
    bool with_logs = truth(add_logs);

    py::dict columns;  // (solver, field) -> None, in registration order
    py::dict columns_of_solver;  // solver -> SolverColumns index
    std::vector<SolverColumns> solver_columns;
    // Registering the same pair again is a no-op that keeps the first position and cells. A tag
    // called "seed" therefore shares the seed column when there is one.
    auto add_column = [&](const py::object &solver, const py::object &field) {
        py::tuple key = py::make_tuple(solver, field);
        if (contains(columns, key)) return;
        columns[key] = py::none();
        PyObject *slot = PyDict_GetItemWithError(columns_of_solver.ptr(), solver.ptr());
        if (slot == nullptr && PyErr_Occurred()) throw py::error_already_set();
        std::size_t position;
        if (slot == nullptr) {
            position = solver_columns.size();
            // An index and not a pointer, because a later emplace_back may move the elements of
            // `solver_columns`.
            columns_of_solver[solver] = py::int_(position);
            solver_columns.emplace_back();
        } else {
            position = py::reinterpret_borrow<py::int_>(slot).cast<std::size_t>();
        }
        solver_columns[position].cells_of_field[field] = py::dict();
    };
    py::str seed_field("seed"), solver_field("solver"), logs_field("logs_path"), time_infix("_time_");
    for (auto &[solver, info] : infos) {
        if (seed_column) add_column(solver, seed_field);
        if (solver_column) add_column(solver, solver_field);
        if (with_logs) add_column(solver, logs_field);
        for (auto &[name, tag] : items_of(info.attr("tags"))) {
            add_column(solver, name);
            // A tag with a timestamp also gets a column for each time type: type "x" and tag
            // "cost" give "x_time_cost". A tag that saves its history gets only the column of its
            // own name.
            if (!truth(tag.attr("save_history")) && truth(tag.attr("timestamp")))
                for (py::handle kind : time_types) add_column(solver, concat(concat(kind, time_infix), name));
        }
    }
    if (columns.size() == 0) raise(PyExc_ValueError, "Nothing to parse. Please expand ParsingInfo");

    // Instance labels, one per task with logs; two tasks never share one.
    std::vector<py::object> labels;
    py::dict task_of_label;
    bool by_name = equals(trim_path, "name");
    bool relative = !by_name && (equals(trim_path, "common") || equals(trim_path, py::bool_(true)));
    // The prefix is taken over all tasks, also those without logs, so the labels do not shift as
    // more logs arrive.
    py::object common_path = relative ? py::object(os_path.attr("commonprefix")(tasks)) : py::object();
    for (const py::object &task : task_paths) {
        py::object label = by_name ? py::object(pathlib_path(task).attr("name"))
                           : relative ? py::object(os_path.attr("relpath")(task, common_path))
                                      : py::object(py::str(task));
        // With "name", the tasks /a/x.cnf and /b/x.cnf would both be "x.cnf". Their row keys would
        // coincide and the values of one would overwrite those of the other, so the clash is an
        // error.
        PyObject *other = PyDict_GetItemWithError(task_of_label.ptr(), label.ptr());
        if (other == nullptr && PyErr_Occurred()) throw py::error_already_set();
        if (other != nullptr)
            raise(PyExc_ValueError, "Instance label " + py::str(label).cast<std::string>() + " is shared by tasks " +
                                        py::str(other).cast<std::string>() + " and " +
                                        py::str(task).cast<std::string>());
        task_of_label[label] = task;
        labels.push_back(label);
    }

    bool full_logs = equals(add_logs, "full");
    py::object common_log_path;
    if (with_logs && !full_logs) {
        py::list log_paths;
        for (const auto &logs : task_logs)
            for (const Log *log : logs) log_paths.append(log->path);
        common_log_path = os_path.attr("commonprefix")(log_paths);
    }

    py::object general_parser = module.attr("general_parser");
    py::object timestamp = runner.attr("timestamp");
    py::object get_time_types = runner.attr("_get_time_types");
    py::list index;
    py::set unique_index;
    // Identified by the address of the cell dict. That stays valid because `solver_columns` owns
    // the dicts to the end, and `data` refers to the same objects, so the check after the table is
    // built finds them.
    std::unordered_set<PyObject *> cells_with_wide_ints;  // columns holding an int no float holds
    for (std::size_t task = 0; task < task_logs.size(); ++task) {
        const py::object &instance = labels[task];
        for (const Log *log : task_logs[task]) {
            py::object info = get_item(info_of_solver, log->solver);
            py::object parsed = general_parser(log->path, info, timestamp, get_time_types(), time_scale);
            py::object row_key = seed_column ? instance : py::object(py::make_tuple(instance, log->seed));
            // Logs of several solvers for one instance and seed share a row, so the key enters the
            // index only once, at its first log.
            if (!contains(unique_index, row_key)) {
                index.append(row_key);
                unique_index.add(row_key);
            }
            PyObject *slot = PyDict_GetItemWithError(columns_of_solver.ptr(), log->solver.ptr());
            // A solver whose info registered no column has no slot. Its log still adds a row, left
            // empty unless another solver fills it.
            if (slot == nullptr) {
                if (PyErr_Occurred()) throw py::error_already_set();
                continue;
            }
            py::dict &fields = solver_columns[py::reinterpret_borrow<py::int_>(slot).cast<std::size_t>()].cells_of_field;
            auto store = [&](py::handle field, py::handle value) {
                PyObject *cells = PyDict_GetItemWithError(fields.ptr(), field.ptr());
                if (cells == nullptr) {
                    if (PyErr_Occurred()) throw py::error_already_set();
                    return;  // not a registered column
                }
                // A second log with the same solver, instance and seed, such as "a_1_0.o" beside
                // "b_1_0.o", overwrites field by field: fields that only the earlier log had
                // remain.
                if (PyDict_SetItem(cells, row_key.ptr(), value.ptr()) != 0) throw py::error_already_set();
                // This only marks the column. Whether digits were lost depends on the type pandas
                // picks for the whole column, which is known once the table exists.
                if (PyLong_CheckExact(value.ptr()) && !float_holds(value)) cells_with_wide_ints.insert(cells);
            };
            // The fixed fields go first, so a parsed field of the same name replaces them.
            if (seed_column) store(seed_field, log->seed);
            if (solver_column) store(solver_field, log->solver);
            if (with_logs) {
                py::object text = py::str(log->path);
                store(logs_field, full_logs ? text : py::object(os_path.attr("relpath")(text, common_log_path)));
            }
            // PyDict_Next hands out borrowed references and needs the dict to keep its size;
            // `store` writes only to cell dicts, never to `parsed`. Other mappings take the slower
            // way through items().
            if (PyDict_CheckExact(parsed.ptr())) {
                Py_ssize_t position = 0;
                PyObject *field = nullptr, *value = nullptr;
                while (PyDict_Next(parsed.ptr(), &position, &field, &value)) store(field, value);
            } else {
                for (auto &[field, value] : items_of(parsed)) store(field, value);
            }
        }
    }

    py::object pandas = py::module_::import("pandas");
    py::object multi_index = pandas.attr("MultiIndex");
    py::list keys = py::module_::import("builtins").attr("list")(columns);
    py::object column_index = multi_index.attr("from_tuples")(keys);
    py::object row_index = index;
    // With a seed column the row keys are bare labels and form a plain index; otherwise they are
    // (instance, seed) pairs and become two named levels.
    if (!seed_column) {
        py::list names;
        names.append("instance");
        names.append("seed");
        row_index = multi_index.attr("from_tuples")(index, py::arg("names") = names);
    }
    py::dict data;
    for (py::handle key : keys) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(key);
        std::size_t position = py::reinterpret_borrow<py::int_>(columns_of_solver[pair[0]]).cast<std::size_t>();
        // Each column is a dict from row key to value, which pandas aligns with `row_index`. The
        // keys stored in the parsing loop must therefore equal the index entries exactly.
        data[key] = solver_columns[position].cells_of_field[pair[1]];
    }
    py::object table = pandas.attr("DataFrame")(data, py::arg("index") = row_index, py::arg("columns") = column_index);
    for (py::handle key : keys) {
        py::object cells = data[key];
        if (cells_with_wide_ints.count(cells.ptr()) == 0) continue;
        // Only a float column has lost digits: 9007199254740993 beside a missing cell reads
        // 9007199254740992.0. An integer or object column still holds the exact ints and is left
        // alone.
        if (std::string(py::str(get_item(table, key).attr("dtype").attr("kind"))) != "f") continue;
        // Its cells as the logs gave them, in an object column, where a float column would
        // round (or turn into a float) an int past 2**53: pandas infers float for ints beside a
        // missing cell.
        py::list values;
        py::float_ missing(std::numeric_limits<double>::quiet_NaN());
        // Walks `index` and not the dict, so that the values line up with the table's rows and
        // each row without a cell gets a NaN.
        for (py::handle row_key : index) {
            PyObject *cell = PyDict_GetItemWithError(cells.ptr(), row_key.ptr());
            if (cell == nullptr && PyErr_Occurred()) throw py::error_already_set();
            values.append(cell != nullptr ? py::handle(cell) : py::handle(missing));
        }
        py::object column = pandas.attr("Series")(values, py::arg("index") = table.attr("index"),
                                                  py::arg("dtype") = "object");
        if (PyObject_SetItem(table.ptr(), key.ptr(), column.ptr()) != 0) throw py::error_already_set();
    }
    return table;
}

// The signature names pandas.DataFrame, so it is built at its first use: importing the
// module must not import pandas.
void set_parse_scenario_signature(py::object fn, py::object parsing_info) {
    py::object typing = py::module_::import("typing");
    py::object builtins = py::module_::import("builtins");
    py::object str_type = builtins.attr("str"), bool_type = builtins.attr("bool");
    // Reads as Union[ParsingInfo, Dict[str, ParsingInfo]], the two forms that parse_scenario tells
    // apart by its dict check.
    py::object info_type = get_item(typing.attr("Union"),
                                    py::make_tuple(parsing_info, get_item(typing.attr("Dict"),
                                                                          py::make_tuple(str_type, parsing_info))));
    py::object frame_type = py::module_::import("pandas").attr("DataFrame");

    py::module_ inspect = py::module_::import("inspect");
    py::object parameter = inspect.attr("Parameter");
    py::object kind = parameter.attr("POSITIONAL_OR_KEYWORD");
    py::object empty = parameter.attr("empty");
    struct Row {
        const char *name;
        py::object annotation, default_value;
    };
    // Names, order and defaults repeat the py::arg list in define_log_table. Nothing compares the
    // two, so a changed parameter must be edited in both places. `empty` marks a missing default
    // as well as a missing annotation.
    const Row rows[] = {
        {"path", str_type, empty},
        {"parsing_info", info_type, empty},
        {"trim_path", empty, py::str("common")},
        {"add_logs", bool_type, py::bool_(false)},
        {"simplify_index", bool_type, py::bool_(false)},
        {"time_scale", str_type, py::str("s")},
    };
    py::list parameters;
    py::dict annotations;
    for (const Row &row : rows) {
        parameters.append(parameter(row.name, kind, py::arg("default") = row.default_value,
                                    py::arg("annotation") = row.annotation));
        // `trim_path`, which takes strings and bools, carries no annotation and so gets no entry,
        // as for a Python function.
        if (!row.annotation.is(empty)) annotations[row.name] = row.annotation;
    }
    annotations["return"] = frame_type;
    py::setattr(fn, "__signature__",
                inspect.attr("Signature")(parameters, py::arg("return_annotation") = frame_type));
    py::setattr(fn, "__annotations__", annotations);
}

}  // namespace

void define_log_table(py::module_ &m) {
    py::cpp_function impl(parse_scenario, py::name("parse_scenario"), py::arg("path"), py::arg("parsing_info"),
                          py::arg("trim_path") = "common", py::arg("add_logs") = false,
                          py::arg("simplify_index") = false, py::arg("time_scale") = "s");
    py::object fn = core::make_function(impl, "parse_scenario", py::str(m.attr("__name__")), nullptr, DOCSTRING);
    // Read while the module is being set up, so ParsingInfo must be defined on `m` before this
    // function runs. The lambda below holds its own reference to the class.
    py::object parsing_info = m.attr("ParsingInfo");
    core::defer_attributes(fn, py::cpp_function([parsing_info](py::object self) {
                               set_parse_scenario_signature(self, parsing_info);
                           }));
    m.attr("parse_scenario") = fn;
}

}  // namespace kelvane::running::processor
