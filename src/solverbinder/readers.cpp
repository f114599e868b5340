#include "solverbinder/readers.hpp"

#include "kelvane/formulas/formula_access.hpp"
#include "solverbinder/convert.hpp"
#include "solverbinder/oracle.hpp"

namespace kelvane::solverbinder {

namespace fa = kelvane::formulas::access;

namespace {

std::string path_text(py::handle path) {
    return py::str(py::module_::import("os").attr("fsdecode")(path)).cast<std::string>();
}

py::list clause_lists(const std::vector<int> &flat, std::size_t count, fa::LiteralTable &table) {
    py::list clauses(count);
    std::size_t start = 0, index = 0;
    for (std::size_t i = 0; i < flat.size(); ++i) {
        if (flat[i] != 0) continue;
        py::object clause = fa::make_clause(flat.data() + start, i - start, table);
        PyList_SET_ITEM(clauses.ptr(), static_cast<Py_ssize_t>(index++), clause.release().ptr());
        start = i + 1;
    }
    return clauses;
}

py::list comment_list(const std::vector<std::string> &comments) {
    py::list out(comments.size());
    for (std::size_t i = 0; i < comments.size(); ++i) {
        PyObject *text = PyUnicode_DecodeUTF8(comments[i].data(), static_cast<Py_ssize_t>(comments[i].size()),
                                              "surrogateescape");
        if (text == nullptr) throw py::error_already_set();
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), text);
    }
    return out;
}

py::object weight_object(const Weight &weight, const WcnfFile &file) {
    PyObject *obj = nullptr;
    switch (weight.kind) {
    case Weight::integer: obj = PyLong_FromLongLong(weight.integer_value); break;
    case Weight::real: obj = PyFloat_FromDouble(weight.real_value); break;
    case Weight::big: obj = PyLong_FromString(file.big_weights[weight.integer_value].c_str(), nullptr, 10); break;
    }
    if (obj == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(obj);
}

bool is_binder_solver(py::handle solver);

// Hard clauses into `solver`: natively for the binder's own classes, through its
// add_clauses method for any other object.
void add_hard(py::handle solver, const WcnfFile &file, fa::LiteralTable &table);

}  // namespace

CnfFile read_cnf(py::handle path) {
    std::string text = path_text(path);
    py::gil_scoped_release release;
    return read_cnf_file(text);
}

WcnfFile read_wcnf(py::handle path) {
    std::string text = path_text(path);
    py::gil_scoped_release release;
    return read_wcnf_file(text);
}

py::object cnf_object(const CnfFile &file) {
    fa::LiteralTable table;
    py::list clauses = clause_lists(file.literals, file.num_clauses, table);
    long long vars = std::max<long long>(file.declared_vars, file.max_var);
    // The reader knows the largest variable: no second pass over the clause lists.
    py::object cnf = fa::detail::empty_formula("kelvane.formulas.cnf", "CNF", vars, comment_list(file.comments));
    py::setattr(cnf, "clauses", clauses);
    return cnf;
}

py::object wcnf_object(const WcnfFile &file, bool with_hard) {
    fa::LiteralTable table;
    py::list hard = with_hard ? clause_lists(file.hard, file.num_hard, table) : py::list();
    py::list soft(file.soft_weights.size());
    std::size_t start = 0, index = 0;
    for (std::size_t i = 0; i < file.soft.size(); ++i) {
        if (file.soft[i] != 0) continue;
        py::object clause = fa::make_clause(file.soft.data() + start, i - start, table);
        py::object pair = fa::make_soft(weight_object(file.soft_weights[index], file), clause);
        PyList_SET_ITEM(soft.ptr(), static_cast<Py_ssize_t>(index++), pair.release().ptr());
        start = i + 1;
    }
    long long vars = std::max<long long>(file.declared_vars, file.max_var);
    // The hard list goes in afterwards: `vars` already covers it, and new_wcnf would scan it again.
    py::object wcnf = fa::new_wcnf(py::list(), soft, vars, comment_list(file.comments), false);
    if (with_hard) py::setattr(wcnf, "hard_clauses", hard);
    return wcnf;
}

void bind_readers(py::module_ &m) {
    m.def(
        "load_cnf",
        [](py::object file_path, py::object solver) -> py::object {
            CnfFile file = read_cnf(file_path);
            if (!solver.is_none()) {
                if (is_binder_solver(solver)) {
                    Oracle &oracle = solver.cast<Oracle &>();
                    Exclusive hold(oracle);
                    py::gil_scoped_release release;
                    oracle.add_clauses(file.literals);
                } else {
                    py::object cnf = cnf_object(file);
                    solver.attr("add_clauses")(cnf.attr("clauses"));
                    return cnf;
                }
            }
            return cnf_object(file);
        },
        py::arg("file_path"), py::arg("solver") = py::none(),
        "Reads a DIMACS CNF file into a new CNF. With a solver, also adds the clauses to it.");
    m.def(
        "load_wcnf",
        [](py::object file_path, py::object solver, bool return_complete) -> py::object {
            WcnfFile file = read_wcnf(file_path);
            if (solver.is_none()) return wcnf_object(file, true);
            fa::LiteralTable table;
            add_hard(solver, file, table);
            return wcnf_object(file, return_complete);
        },
        py::arg("file_path"), py::arg("solver") = py::none(), py::arg("return_complete") = false,
        "Reads a DIMACS WCNF file (classic or simplified form) into a new WCNF. With a solver, adds the hard "
        "clauses to the solver instead, and returns them too only when return_complete is true.");
}

namespace {

bool is_binder_solver(py::handle solver) {
    // Exact binder classes only: a Python subclass may override add_clauses.
    py::handle type = py::type::handle_of(solver);
    py::module_ binder = py::module_::import("kelvane.solvers.sat.solverbinder");
    return type.is(binder.attr("Cadical")) || type.is(binder.attr("Glucose41"));
}

void add_hard(py::handle solver, const WcnfFile &file, fa::LiteralTable &table) {
    if (is_binder_solver(solver)) {
        Oracle &oracle = solver.cast<Oracle &>();
        Exclusive hold(oracle);
        py::gil_scoped_release release;
        oracle.add_clauses(file.hard);
        return;
    }
    solver.attr("add_clauses")(clause_lists(file.hard, file.num_hard, table));
}

}  // namespace

}  // namespace kelvane::solverbinder
