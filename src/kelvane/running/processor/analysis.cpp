// The run-table analysis: solved counts, PAR scores, the virtual best solver and scores.
// Runs are grouped once by pandas.factorize (hash groups in order of first appearance,
// as groupby(sort=False) forms them); each group is then walked in table order in C++,
// with the comparisons and sums of a plain Python loop, and every result is built in one
// DataFrame call, so its column types come from its values. Rows whose "instance" or
// "solver" is missing belong to no group.
#include "kelvane/core/classbuilder.hpp"
#include "kelvane/core/errors.hpp"
#include "kelvane/running/processor/processor.hpp"

#include <pybind11/numpy.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <unordered_map>

namespace py = pybind11;

namespace kelvane::running::processor {

namespace {

using core::def_function;

py::object pandas() { return py::module_::import("pandas"); }

// The functions call each other through the module, as module globals are called.
py::object module() { return py::module_::import("kelvane.running.processor"); }

py::object frame(py::dict columns, py::list labels, py::object index = py::none()) {
    if (index.is_none()) return pandas().attr("DataFrame")(columns, py::arg("columns") = labels);
    return pandas().attr("DataFrame")(columns, py::arg("index") = index, py::arg("columns") = labels);
}

// Groups of rows by the pair of codes (a, b), numbered in order of first appearance;
// a row with a missing code gets -1.
struct PairGroups {
    std::vector<std::int64_t> group_of_row;
    std::vector<std::int64_t> first_code;  // code `a` of each group
    std::vector<std::int64_t> second_code;  // code `b` of each group
};

PairGroups group_pairs(const Factorized &a, const Factorized &b) {
    PairGroups groups;
    std::size_t rows = a.codes.size();
    groups.group_of_row.assign(rows, -1);
    std::unordered_map<std::uint64_t, std::int64_t> ids;
    std::uint64_t width = static_cast<std::uint64_t>(b.count) + 1;
    for (std::size_t row = 0; row < rows; ++row) {
        std::int64_t ca = a.codes[row], cb = b.codes[row];
        if (ca < 0 || cb < 0) continue;
        std::uint64_t key = static_cast<std::uint64_t>(ca) * width + static_cast<std::uint64_t>(cb);
        auto [slot, fresh] = ids.emplace(key, static_cast<std::int64_t>(groups.first_code.size()));
        if (fresh) {
            groups.first_code.push_back(ca);
            groups.second_code.push_back(cb);
        }
        groups.group_of_row[row] = slot->second;
    }
    return groups;
}

std::vector<bool> bool_values(py::handle array) {
    py::array_t<bool, py::array::c_style | py::array::forcecast> flags =
        py::array_t<bool, py::array::c_style | py::array::forcecast>::ensure(array);
    if (!flags) throw py::error_already_set();
    std::vector<bool> result(static_cast<std::size_t>(flags.size()));
    const bool *data = flags.data();
    for (std::size_t i = 0; i < result.size(); ++i) result[i] = data[i];
    return result;
}

std::vector<double> double_values(py::handle array) {
    using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;
    Doubles values = Doubles::ensure(array);
    if (!values) throw py::error_already_set();
    return std::vector<double>(values.data(), values.data() + values.size());
}

std::string dtype_kind(py::handle array_like) { return py::str(array_like.attr("dtype").attr("kind")); }

py::object numpy_isnan() { return py::module_::import("numpy").attr("isnan"); }

// --- average_over_seeds, num_solved -----------------------------------------------------

py::object average_over_seeds(py::object df, py::object column) {
    // One label: a list is refused as a dict key refuses it, with or without rows.
    if (PyObject_Hash(column.ptr()) == -1) throw py::error_already_set();
    py::object solver = get_item(df, "solver");
    if (length(df) == 0) return empty_frame({column});
    py::object instance = get_item(df, "instance");
    py::object values = get_item(df, column);
    py::object absent = values.attr("isna")();
    // A label naming several columns selects a frame: a run lacks a value if any is missing.
    if (py::int_(absent.attr("ndim")).cast<int>() == 2) absent = absent.attr("any")(py::arg("axis") = 1);
    std::vector<bool> missing = bool_values(absent.attr("to_numpy")());
    Factorized solvers = factorize(solver), instances = factorize(instance);
    PairGroups groups = group_pairs(solvers, instances);

    std::size_t count = groups.first_code.size();
    std::vector<std::int64_t> runs(count, 0), present(count, 0);
    for (std::size_t row = 0; row < groups.group_of_row.size(); ++row) {
        std::int64_t group = groups.group_of_row[row];
        if (group < 0) continue;
        ++runs[group];
        if (!missing[row]) ++present[group];
    }
    // The shares k / n summed exactly, numerators by denominator, and rounded once: a float sum
    // of thirds can miss a whole count (2/3 + 1 + 1/3 gives 1.9999999999999998).
    std::vector<std::map<std::int64_t, std::int64_t>> numerators(static_cast<std::size_t>(solvers.count));
    for (std::size_t group = 0; group < count; ++group)
        numerators[groups.first_code[group]][runs[group]] += present[group];
    std::vector<double> shares;
    shares.reserve(numerators.size());
    py::object fraction;
    for (const auto &by_denominator : numerators) {
        if (by_denominator.size() <= 1) {
            // One division of two exact ints is the exact sum, correctly rounded.
            shares.push_back(by_denominator.empty() ? 0.0
                                                    : static_cast<double>(by_denominator.begin()->second) /
                                                          static_cast<double>(by_denominator.begin()->first));
            continue;
        }
        if (!fraction) fraction = py::module_::import("fractions").attr("Fraction");
        py::object sum = fraction(0);
        for (const auto &[denominator, numerator] : by_denominator)
            sum = sum + fraction(numerator, denominator);
        shares.push_back(py::float_(sum).cast<double>());
    }

    py::list result;
    for (double share : shares) result.append(share);
    py::dict columns;
    columns[column] = result;
    py::list labels;
    labels.append(column);
    return frame(columns, labels, solvers.uniques);
}

// --- par_score ----------------------------------------------------------------------------

// The tests of the penalty, in their order: None, numpy's isnan, above the limit.
bool penalised(py::handle value, py::handle max_value, const py::object &isnan) {
    if (value.is_none()) return true;
    if (PyFloat_CheckExact(value.ptr())) {
        if (std::isnan(PyFloat_AS_DOUBLE(value.ptr()))) return true;
    } else if (PyLong_CheckExact(value.ptr()) || PyBool_Check(value.ptr())) {
        int overflow = 0;
        PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        if (overflow != 0 && truth(isnan(value))) return true;
    } else if (truth(isnan(value))) {
        return true;
    }
    int above = PyObject_RichCompareBool(value.ptr(), max_value.ptr(), Py_GT);
    if (above < 0) throw py::error_already_set();
    return above == 1;
}

// The values a row-by-row walk (iterrows) sees in `objective`: its column converted to
// the frame's common type, as the walk's rows are. Null when only that walk itself gives
// them (labels that are not one column, dates and other boxed data).
py::object walked_values(py::handle df, py::handle objective) {
    py::object position;
    try {
        position = df.attr("columns").attr("get_loc")(objective);
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_KeyError) && !error.matches(PyExc_TypeError)) throw;
        return py::object();
    }
    if (!PyLong_CheckExact(position.ptr())) return py::object();
    py::module_ numpy = py::module_::import("numpy");
    py::object numpy_dtype = numpy.attr("dtype");
    py::list dtypes = df.attr("dtypes").attr("tolist")();
    bool all_equal = true, any_object = false, any_bool = false, any_number = false;
    for (py::handle dtype : dtypes) {
        if (!py::isinstance(dtype, numpy_dtype)) return py::object();
        std::string kind = py::str(dtype.attr("kind"));
        if (kind == "O") any_object = true;
        else if (kind == "b") any_bool = true;
        else if (kind == "i" || kind == "u" || kind == "f") any_number = true;
        else return py::object();
        all_equal = all_equal && equals(dtype, dtypes[0]);
    }
    // pandas' rule for the common type: bools never mix with numbers.
    py::object common;
    if (all_equal)
        common = dtypes[0];
    else if (any_object || (any_bool && any_number))
        common = numpy_dtype("O");
    else
        common = numpy.attr("result_type")(*dtypes);
    py::object column = df.attr("iloc").attr("__getitem__")(
        py::make_tuple(py::slice(py::none(), py::none(), py::none()), position));
    return column.attr("to_numpy")(py::arg("dtype") = common).attr("tolist")();
}

// iterrows builds a common array of the frame, which pandas 1.5 does through a numpy
// call that numpy 1.25 and later deprecate: the walk hides that warning.
class QuietDeprecations {
public:
    QuietDeprecations() {
        py::module_ warnings = py::module_::import("warnings");
        context_ = warnings.attr("catch_warnings")();
        context_.attr("__enter__")();
        warnings.attr("simplefilter")("ignore", py::handle(PyExc_DeprecationWarning));
    }
    ~QuietDeprecations() {
        PyObject *type, *value, *trace;
        PyErr_Fetch(&type, &value, &trace);
        PyObject *result = PyObject_CallMethod(context_.ptr(), "__exit__", "OOO", Py_None, Py_None, Py_None);
        Py_XDECREF(result);
        if (result == nullptr) PyErr_Clear();
        PyErr_Restore(type, value, trace);
    }

private:
    py::object context_;
};

py::object par_score(py::object df, py::object objective, py::object par, py::object max_value) {
    py::object copy = df.attr("copy")();
    py::object label = py::str("par_") + py::str(objective);
    py::list values;
    if (length(df) > 0) {
        PyObject *product = PyNumber_Multiply(par.ptr(), max_value.ptr());
        if (product == nullptr) throw py::error_already_set();
        py::object penalty = py::reinterpret_steal<py::object>(product);
        py::object isnan = numpy_isnan();
        py::object walked = walked_values(df, objective);
        if (walked) {
            for (py::handle value : walked) values.append(penalised(value, max_value, isnan) ? penalty : value);
        } else {
            QuietDeprecations quiet;
            for (py::handle pair : df.attr("iterrows")()) {
                py::object value = get_item(py::reinterpret_borrow<py::tuple>(pair)[1], objective);
                values.append(penalised(value, max_value, isnan) ? penalty : value);
            }
        }
    }
    if (PyObject_SetItem(copy.ptr(), label.ptr(), values.ptr()) != 0) throw py::error_already_set();
    return copy;
}

// --- virtual_best_solver -----------------------------------------------------------------

// The costs as integers, truncated toward zero as astype(int) truncates them, but never wrapped:
// int64 where every cost fits, else the exact Python ints.
struct IntegerCosts {
    std::vector<std::int64_t> narrow;
    std::vector<py::object> wide;  // used when not empty

    // <0, 0, >0 as the cost of row a is below, equal to or above that of row b.
    int order(std::size_t a, std::size_t b) const {
        if (wide.empty()) return narrow[a] < narrow[b] ? -1 : (narrow[a] == narrow[b] ? 0 : 1);
        if (rich_compare(wide[a], wide[b], Py_LT)) return -1;
        return rich_compare(wide[a], wide[b], Py_EQ) ? 0 : 1;
    }

    // The costs of `rows`, for a result column: int64 where they fit, else Python ints (object).
    py::object at(const std::vector<std::int64_t> &rows) const {
        py::module_ numpy = py::module_::import("numpy");
        if (wide.empty()) {
            std::vector<std::int64_t> values;
            for (std::int64_t row : rows) values.push_back(narrow[static_cast<std::size_t>(row)]);
            return positions_array(values);
        }
        py::list values;
        bool fit = true;
        for (std::int64_t row : rows) {
            const py::object &value = wide[static_cast<std::size_t>(row)];
            int overflow = 0;
            PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
            fit = fit && overflow == 0;
            values.append(value);
        }
        return numpy.attr("array")(values, py::arg("dtype") = fit ? numpy.attr("int64") : py::object(py::str("O")));
    }

private:
    static bool rich_compare(const py::object &a, const py::object &b, int op) {
        int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
        if (result < 0) throw py::error_already_set();
        return result == 1;
    }
};

// 2**63 as a double: every double below it in magnitude truncates into an int64.
constexpr double kInt64Bound = 9223372036854775808.0;

IntegerCosts integer_costs(py::handle costs) {
    IntegerCosts result;
    py::object builtin_int = py::module_::import("builtins").attr("int");
    auto narrow = [&](py::handle converted) {
        using Ints = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
        Ints array = Ints::ensure(converted.attr("to_numpy")());
        if (!array) throw py::error_already_set();
        result.narrow.assign(array.data(), array.data() + array.size());
    };
    std::string kind = dtype_kind(costs);
    if (kind == "f") {
        std::vector<double> values = double_values(costs.attr("to_numpy")());
        bool finite = true, fits = true;
        for (double value : values) {
            finite = finite && std::isfinite(value);
            fits = fits && value > -kInt64Bound && value < kInt64Bound;
        }
        // pandas' own error for a cost it cannot convert, an infinite one.
        if (!finite) costs.attr("astype")(builtin_int);
        if (fits) {
            for (double value : values) result.narrow.push_back(static_cast<std::int64_t>(value));
        } else {
            for (double value : values) {
                PyObject *exact = PyLong_FromDouble(value);
                if (exact == nullptr) throw py::error_already_set();
                result.wide.push_back(py::reinterpret_steal<py::object>(exact));
            }
        }
        return result;
    }
    if (kind == "u") {
        py::list values = costs.attr("tolist")();
        bool fits = true;
        for (py::handle value : values) {
            int overflow = 0;
            PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
            fits = fits && overflow == 0;
        }
        if (!fits) {
            for (py::handle value : values) result.wide.push_back(py::reinterpret_borrow<py::object>(value));
            return result;
        }
    }
    if (kind == "i" || kind == "u" || kind == "b") {
        narrow(costs.attr("astype")(builtin_int));
        return result;
    }
    try {
        narrow(costs.attr("astype")(builtin_int));
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_OverflowError)) throw;
        // Past int64: int() of each, as the conversion would give it with room.
        for (py::handle value : py::list(costs.attr("tolist")())) result.wide.push_back(builtin_int(value));
    }
    return result;
}

py::object virtual_best_solver(py::object df) {
    if (!contains(df.attr("columns"), py::str("cost"))) core::raise(PyExc_KeyError, "df does not have a \"cost\" column");
    py::list subset;
    subset.append("cost");
    py::object runs = df.attr("dropna")(py::arg("subset") = subset);
    py::object instance = get_item(runs, "instance");
    if (length(runs) == 0) return empty_frame({py::str("cost"), py::str("time_cost"), py::str("solver")});

    IntegerCosts cost = integer_costs(get_item(runs, "cost"));
    py::object times = get_item(runs, "time_cost");
    py::object solver = get_item(runs, "solver");

    bool float_times = dtype_kind(times) == "f";
    std::vector<double> time_doubles;
    py::list time_objects;
    if (float_times)
        time_doubles = double_values(times.attr("to_numpy")());
    else
        time_objects = times.attr("astype")("object").attr("tolist")();

    Factorized instances = factorize(instance);
    std::size_t groups = static_cast<std::size_t>(instances.count);
    std::vector<std::int64_t> best_row(groups, -1);
    for (std::size_t row = 0; row < instances.codes.size(); ++row) {
        std::int64_t group = instances.codes[row];
        if (group < 0) continue;
        std::int64_t &best = best_row[group];
        // Every cost is below the starting infinity: the first run is always taken.
        int order = best < 0 ? -1 : cost.order(row, static_cast<std::size_t>(best));
        bool better = order < 0;
        if (order == 0) {
            if (float_times) {
                better = time_doubles[row] < time_doubles[best];
            } else {
                int below = PyObject_RichCompareBool(time_objects[row].ptr(), time_objects[best].ptr(), Py_LT);
                if (below < 0) throw py::error_already_set();
                better = below == 1;
            }
        }
        if (better) best = static_cast<std::int64_t>(row);
    }

    py::dict columns;
    columns["cost"] = cost.at(best_row);
    columns["time_cost"] = column_at(times, best_row);
    columns["solver"] = column_at(solver, best_row);
    py::list labels;
    for (const char *name : {"cost", "time_cost", "solver"}) labels.append(name);
    return frame(columns, labels, instances.uniques);
}

// --- get_scores, get_scores_solvers ------------------------------------------------------

// A score: a number when both sides of it were plain numbers, else the Python object.
struct Score {
    double number = 0;
    py::object object;
};

bool is_plain_number(PyObject *value, double &number) {
    if (PyFloat_CheckExact(value)) {
        number = PyFloat_AS_DOUBLE(value);
        return true;
    }
    if (PyLong_CheckExact(value)) {
        int overflow = 0;
        long long integer = PyLong_AsLongLongAndOverflow(value, &overflow);
        if (overflow != 0 || integer > (1LL << 53) || integer < -(1LL << 53)) return false;
        number = static_cast<double>(integer);
        return true;
    }
    return false;
}

bool is_missing(py::handle value, const py::object &checknull) {
    if (value.is_none()) return true;
    if (PyFloat_CheckExact(value.ptr())) return std::isnan(PyFloat_AS_DOUBLE(value.ptr()));
    if (PyLong_CheckExact(value.ptr())) return false;
    return truth(checknull(value));
}

py::object get_scores(py::object df) {
    py::object best_table = module().attr("virtual_best_solver")(df);
    py::object instance = get_item(df, "instance");
    if (length(df) == 0) return empty_frame({py::str("score"), py::str("solver"), py::str("instance")});
    py::object solver = get_item(df, "solver");
    py::list costs = get_item(df, "cost").attr("tolist")();

    Factorized instances = factorize(instance), solvers = factorize(solver);
    PairGroups groups = group_pairs(instances, solvers);
    std::size_t group_count = groups.first_code.size();

    // Per instance: whether it has a best cost, and that cost as a number (when it is a
    // plain one) and as the table's object.
    enum Best { none, as_object, plain_number };
    std::vector<Best> has_best(static_cast<std::size_t>(instances.count), none);
    std::vector<double> best_number(static_cast<std::size_t>(instances.count), 0);
    std::vector<py::object> best_object(static_cast<std::size_t>(instances.count));
    if (instances.count > 0) {
        py::object best_costs = get_item(best_table, "cost").attr("to_numpy")();
        std::string kind = dtype_kind(best_costs);
        bool numeric = kind == "i" || kind == "u" || kind == "f";
        using Codes = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
        Codes found = Codes::ensure(best_table.attr("index").attr("get_indexer")(instances.uniques));
        if (!found) throw py::error_already_set();
        for (std::int64_t code = 0; code < instances.count; ++code) {
            std::int64_t position = found.data()[code];
            if (position < 0) continue;
            py::object best = get_item(best_costs, py::int_(position));
            double number = 0;
            py::object plain = numeric ? py::object(best.attr("item")()) : best;
            has_best[code] = is_plain_number(plain.ptr(), number) ? plain_number : as_object;
            best_number[code] = number;
            best_object[code] = best;
        }
    }

    py::object checknull = py::module_::import("pandas._libs.missing").attr("checknull");
    py::object zero = py::int_(0);
    std::vector<std::vector<Score>> scores(group_count);
    for (std::size_t row = 0; row < groups.group_of_row.size(); ++row) {
        std::int64_t group = groups.group_of_row[row];
        if (group < 0) continue;
        std::int64_t code = groups.first_code[group];
        py::handle cost = costs[row];
        Score score;
        double number = 0;
        bool plain = is_plain_number(cost.ptr(), number);
        // A missing cost, None or NaN, is a failed run.
        if (is_missing(cost, checknull)) {
            score.number = 0;
        } else if (plain ? number == 0 : equals(cost, zero)) {
            score.number = 1;
        } else if (has_best[code] == none) {
            score.number = 1;
        } else if (plain && has_best[code] == plain_number) {
            score.number = best_number[code] / number;
        } else {
            PyObject *ratio = PyNumber_TrueDivide(best_object[code].ptr(), cost.ptr());
            if (ratio == nullptr) throw py::error_already_set();
            score.object = py::reinterpret_steal<py::object>(ratio);
        }
        scores[group].push_back(std::move(score));
    }

    // Rows by instance in order of first appearance, then by solver within it.
    std::vector<std::vector<std::int64_t>> groups_of_instance(static_cast<std::size_t>(instances.count));
    for (std::size_t group = 0; group < group_count; ++group)
        groups_of_instance[groups.first_code[group]].push_back(static_cast<std::int64_t>(group));

    py::list averages;
    std::vector<std::int64_t> solver_codes, instance_codes;
    for (const auto &members : groups_of_instance)
        for (std::int64_t group : members) {
            const std::vector<Score> &runs = scores[group];
            bool all_numbers = true;
            for (const Score &score : runs) all_numbers = all_numbers && !score.object;
            if (all_numbers) {
                double sum = 0;
                for (const Score &score : runs) sum += score.number;
                averages.append(sum / static_cast<double>(runs.size()));
            } else {
                py::object sum = py::int_(0);
                for (const Score &score : runs) {
                    py::object term = score.object ? score.object : py::object(py::float_(score.number));
                    PyObject *next = PyNumber_Add(sum.ptr(), term.ptr());
                    if (next == nullptr) throw py::error_already_set();
                    sum = py::reinterpret_steal<py::object>(next);
                }
                PyObject *average = PyNumber_TrueDivide(sum.ptr(), py::int_(runs.size()).ptr());
                if (average == nullptr) throw py::error_already_set();
                averages.append(py::reinterpret_steal<py::object>(average));
            }
            solver_codes.push_back(groups.second_code[group]);
            instance_codes.push_back(groups.first_code[group]);
        }

    py::dict columns;
    columns["score"] = averages;
    columns["solver"] = column_at(solvers.uniques, solver_codes);
    columns["instance"] = column_at(instances.uniques, instance_codes);
    py::list labels;
    for (const char *name : {"score", "solver", "instance"}) labels.append(name);
    return frame(columns, labels);
}

py::object get_scores_solvers(py::object df) {
    py::object scores = module().attr("get_scores")(df);
    py::object solver = get_item(scores, "solver");
    if (length(scores) == 0) return empty_frame({py::str("score")});
    py::object score = get_item(scores, "score");
    Factorized solvers = factorize(solver);
    std::vector<std::vector<std::int64_t>> rows(static_cast<std::size_t>(solvers.count));
    for (std::size_t row = 0; row < solvers.codes.size(); ++row)
        if (solvers.codes[row] >= 0) rows[solvers.codes[row]].push_back(static_cast<std::int64_t>(row));
    // pandas' own mean of each solver's scores, one selection per solver.
    py::list means;
    for (const auto &positions : rows) means.append(score.attr("take")(positions_array(positions)).attr("mean")());
    py::dict columns;
    columns["score"] = means;
    py::list labels;
    labels.append("score");
    return frame(columns, labels, solvers.uniques);
}

}  // namespace

void define_analysis(py::module_ &m) {
    def_function(m, "average_over_seeds", average_over_seeds, py::arg("df"), py::arg("column"));
    def_function(
        m, "num_solved", [](py::object df) { return module().attr("average_over_seeds")(df, "sat"); }, py::arg("df"));
    def_function(m, "par_score", par_score, py::arg("df"), py::arg("objective"), py::arg("par"),
                 py::arg("max_value"));
    def_function(m, "virtual_best_solver", virtual_best_solver, py::arg("df"));
    def_function(m, "get_scores", get_scores, py::arg("df"));
    def_function(m, "get_scores_solvers", get_scores_solvers, py::arg("df"));
}

}  // namespace kelvane::running::processor
