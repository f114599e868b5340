// Model verification: LazyVerify loads one instance's formula on its first check and
// keeps it; verify checks every row's model with one LazyVerify per instance, in order
// of the instances' first appearance, and keeps each verdict at its row's position.
#include "kelvane/core/classbuilder.hpp"
#include "kelvane/core/errors.hpp"
#include "kelvane/running/processor/processor.hpp"

namespace py = pybind11;

namespace kelvane::running::processor {

namespace {

using core::ClassBuilder;
using core::def_function;

// Builds the Python class LazyVerify and the function verify, and binds both to the module. verify
// groups the table's rows by instance, creates one verifier for each group and hands it the rows'
// models and costs, while the verifier passes the actual check on to the SAT loaders module. The
// only state kept between checks is the verifier's formula attribute. A group in which no model is
// a list never triggers a load, so its file is not read.
py::object build_lazy_verify(py::module_ &m) {
    ClassBuilder cls(m, "LazyVerify");
    cls.def("__init__",
            [](py::object self, py::object input, py::object formula_type) {
                self.attr("input") = input;
                self.attr("formula_type") = formula_type;
                // None means not loaded yet; constructing a verifier therefore reads no file.
                self.attr("formula") = py::none();
            },
            py::arg("self"), py::arg("input"), py::arg("formula_type"));
    cls.def("verify",
            [](py::object self, py::object model, py::object cost) {
                py::object check = py::module_::import("kelvane.solvers.sat.utils.loaders").attr("_verify");
                // If loading throws, formula is still None and the next check tries again.
                if (py::object(self.attr("formula")).is_none()) self.attr("_load_formula")();
                return check(model, self.attr("formula"), cost);
            },
            py::arg("self"), py::arg("model"), py::arg("cost"));
    cls.def("_load_formula",
            [](py::object self) {
                py::module_ loaders = py::module_::import("kelvane.formulas.loaders");
                py::object load_cnf = loaders.attr("load_cnf"), load_wcnf = loaders.attr("load_wcnf");
                py::object input = self.attr("input");
                self.attr("formula") = equals(self.attr("formula_type"), "sat") ? load_cnf(input) : load_wcnf(input);
            },
            py::arg("self"));
    return cls.build();
}

py::object verify(py::object df) {
    // The caller's table stays unchanged, since all later work uses this copy.
    py::object copy = df.attr("copy")();
    if (!contains(copy.attr("columns"), py::str("model")))
        core::raise(PyExc_KeyError, "df does not have a \"model\" column");
    Factorized instances = factorize(get_item(copy, "instance"));
    bool has_cost = contains(copy.attr("columns"), py::str("cost"));
    py::str formula_type(has_cost ? "maxsat" : "sat");

    std::size_t rows = instances.codes.size();
    py::list models = get_item(copy, "model").attr("tolist")();
    py::list costs;
    if (has_cost) costs = get_item(copy, "cost").attr("tolist")();

    // Rows of each instance in table order; a row without an instance stays unverified.
    std::vector<std::vector<std::size_t>> rows_of(static_cast<std::size_t>(instances.count));
    // Codes 0, 1, -1, 0 give the groups {0, 3} and {1}; row 2 is in none.
    for (std::size_t row = 0; row < rows; ++row)
        if (instances.codes[row] >= 0) rows_of[instances.codes[row]].push_back(row);

    // Starting from False settles each row the loop below skips or whose check overflows.
    std::vector<py::object> verdicts(rows, py::bool_(false));
    py::object lazy_verify = py::module_::import("kelvane.running.processor").attr("LazyVerify");
    for (std::int64_t code = 0; code < instances.count; ++code) {
        // The code is also the position of the instance in uniques. The verifier goes out of scope
        // after its group, so this loop holds one formula at a time.
        py::object verifier = lazy_verify(get_item(instances.uniques, py::int_(code)), formula_type);
        for (std::size_t row : rows_of[code]) {
            py::handle model = models[row];
            // A missing model, None or NaN, is no list and keeps its False.
            if (!PyList_Check(model.ptr())) continue;
            py::object cost = has_cost ? py::reinterpret_borrow<py::object>(costs[row]) : py::none();
            try {
                verdicts[row] = verifier.attr("verify")(model, cost);
            } catch (py::error_already_set &error) {
                // An OverflowError costs only this row its verdict; any other Python error ends
                // the whole call.
                if (!error.matches(PyExc_OverflowError)) throw;
            }
        }
    }
    py::list column;
    for (py::object &verdict : verdicts) column.append(verdict);
    // A plain list is assigned by position, so the verdicts match their rows whatever the index
    // labels; an existing "verified" column is replaced.
    return copy.attr("assign")(py::arg("verified") = column);
}

}  // namespace

void define_verification(py::module_ &m) {
    // verify looks the class up on the module at each call, so it uses whatever is bound under
    // this name.
    m.attr("LazyVerify") = build_lazy_verify(m);
    def_function(m, "verify", verify, py::arg("df"));
}

}  // namespace kelvane::running::processor
