// kelvane.modelling.utils: the balanced-tree builder used to split n-ary nodes into
// two-operand ones.
#include "kelvane/modelling/utils.hpp"

#include "kelvane/core/classbuilder.hpp"
#include "kelvane/modelling/expressions/nodes.hpp"

#include <utility>
#include <vector>

namespace py = pybind11;

namespace kelvane::modelling {

namespace {

using Pair = std::pair<py::object, py::object>;  // second is None for an unpaired last element

// Takes neighbours two at a time: five items a to e give (a, b), (c, d), (e, None), and no items
// give no pairs.
std::vector<Pair> group_pairs(const std::vector<py::object> &items) {
    std::vector<Pair> pairs;
    for (std::size_t i = 0; i < items.size(); i += 2)
        pairs.emplace_back(items[i], i + 1 < items.size() ? items[i + 1] : py::none());
    return pairs;
}

}  // namespace

// Halves the operands level by level so depth grows with the logarithm of their number. For a to e
// the levels are (a, b), (c, d), (e), then (ab, cd), (e), then (abcd, e), so e joins only at the
// root.
py::object as_complete_tree(PyObject *operands, PyObject *cls) {
    std::vector<py::object> items;
    for (py::handle item : py::reinterpret_borrow<py::iterable>(operands)) items.push_back(py::reinterpret_borrow<py::object>(item));
    std::vector<Pair> pairs = group_pairs(items);
    // The loop stops at one pair, not one node, because the root is built after it.
    while (pairs.size() > 1) {
        std::vector<py::object> level;
        for (Pair &pair : pairs) {
            if (!pair.second.is_none()) {
                PyObject *args[2] = {pair.first.ptr(), pair.second.ptr()};
                level.push_back(build_node(cls, args, 2));
            } else {
                level.push_back(pair.first);
            }
        }
        pairs = group_pairs(level);
    }
    // Without operands there is no pairs[0] to read below.
    if (pairs.empty()) steal(PySequence_GetItem(py::list().ptr(), 0));  // the list's own IndexError
    // A single operand arrives here as (a, None), so cls is still called with two arguments.
    PyObject *args[2] = {pairs[0].first.ptr(), pairs[0].second.ptr()};
    return build_node(cls, args, 2);
}

}  // namespace kelvane::modelling

namespace kelvane {

void init_modelling_utils(py::module_ &m) {
    m.attr("itertools") = py::module_::import("itertools");
    core::def_function(
        m, "_as_complete_tree",
        [](py::object operands, py::object cls) { return modelling::as_complete_tree(operands.ptr(), cls.ptr()); },
        py::arg("operands"), py::arg("cls"));
}

}  // namespace kelvane
