// Help texts set after a module's body has made its names: one table per module, each row a
// dotted path below the module ("par_score", "GeneralParser", "GeneralParser.process_line") and
// the text that help() shows for it.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>

namespace kelvane::core {

namespace py = pybind11;

struct DocRow {
    const char *path;
    const char *doc;
};

// Sets __doc__ on each named object. A method is found in its class's own namespace, so that a
// staticmethod, classmethod or property gets the text on the function it wraps (property: on
// the property itself). A name that is not there is a programming error of the table.
inline void set_docs(py::handle module, std::initializer_list<DocRow> rows) {
    for (const DocRow &row : rows) {
        std::string path = row.path;
        auto dot = path.find('.');
        py::object owner = py::reinterpret_borrow<py::object>(module);
        py::object target = owner.attr(path.substr(0, dot).c_str());
        if (dot != std::string::npos) {
            owner = target;
            py::object member = owner.attr("__dict__")[py::str(path.substr(dot + 1))];
            py::object builtins = py::module_::import("builtins");
            if (py::isinstance(member, builtins.attr("staticmethod")) ||
                py::isinstance(member, builtins.attr("classmethod")))
                member = member.attr("__func__");
            target = member;
        }
        py::setattr(target, "__doc__", py::str(row.doc));
    }
}

// Gives each method of the module's classes that has no help text the text of the method it
// overrides, from the nearest base class that has one: an override keeps its base's contract.
// `by_name` gives a text to the methods of that name that neither have one nor inherit one.
inline void inherit_docs(py::handle module, std::initializer_list<DocRow> by_name = {}) {
    py::object builtins = py::module_::import("builtins");
    py::object static_type = builtins.attr("staticmethod"), class_type = builtins.attr("classmethod");
    auto function_of = [&](py::object member) -> py::object {
        if (py::isinstance(member, static_type) || py::isinstance(member, class_type)) return member.attr("__func__");
        return member;
    };
    auto has_doc = [](py::handle fn) {
        py::object doc = py::getattr(fn, "__doc__", py::none());
        return PyUnicode_Check(doc.ptr()) && PyUnicode_GET_LENGTH(doc.ptr()) > 0;
    };
    std::string name = py::str(module.attr("__name__"));
    for (auto item : py::reinterpret_borrow<py::dict>(module.attr("__dict__"))) {
        py::handle cls = item.second;
        if (!PyType_Check(cls.ptr()) || std::string(py::str(cls.attr("__module__"))) != name) continue;
        py::tuple mro = cls.attr("__mro__");
        for (auto member_item : py::dict(cls.attr("__dict__"))) {
            std::string member_name = py::str(member_item.first);
            if (member_name.empty() || member_name[0] == '_') continue;
            py::object fn = function_of(py::reinterpret_borrow<py::object>(member_item.second));
            if (!PyCallable_Check(fn.ptr()) || has_doc(fn)) continue;
            for (std::size_t i = 1; i < mro.size(); ++i) {
                py::dict base_members(mro[i].attr("__dict__"));
                if (!base_members.contains(member_item.first)) continue;
                py::object base_fn = function_of(base_members[member_item.first]);
                if (!has_doc(base_fn)) continue;
                py::setattr(fn, "__doc__", base_fn.attr("__doc__"));
                break;
            }
            if (has_doc(fn)) continue;
            for (const DocRow &row : by_name)
                if (member_name == row.path) py::setattr(fn, "__doc__", py::str(row.doc));
        }
    }
}

}  // namespace kelvane::core
