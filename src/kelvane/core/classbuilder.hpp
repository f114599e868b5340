// Builds the library's classes as real Python heap types: the namespace comes from the
// metaclass's __prepare__, is filled in order with library functions, and the class is
// made by calling the metaclass, so Python bases, ABCMeta, enum and user subclassing
// all behave as for a class statement.
#pragma once

#include "kelvane/core/function.hpp"

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

namespace kelvane::core {

class ClassBuilder {
public:
    // `bases` may be empty (object); `metaclass` defaults to type(bases[0]) or type.
    ClassBuilder(py::handle module, const char *name, py::tuple bases = py::tuple(),
                 py::object metaclass = py::object(), py::dict keywords = py::dict());
    // For a class nested in another: `outer_qualname` is prefixed to the qualname.
    ClassBuilder &nested_in(const std::string &outer_qualname);

    // An instance method; pass py::arg extras for pybind11's argument binding.
    template <typename F, typename... Extra>
    ClassBuilder &def(const char *name, F &&f, const Extra &...extra) {
        return def_with_signature(name, nullptr, std::forward<F>(f), extra...);
    }
    template <typename F, typename... Extra>
    ClassBuilder &def_with_signature(const char *name, const Params *signature, F &&f, const Extra &...extra) {
        set(name, function(name, signature, std::forward<F>(f), extra...));
        return *this;
    }
    template <typename F, typename... Extra>
    ClassBuilder &def_static(const char *name, F &&f, const Extra &...extra) {
        set(name, wrap("staticmethod", function(name, nullptr, std::forward<F>(f), extra...)));
        return *this;
    }
    template <typename F, typename... Extra>
    ClassBuilder &def_classmethod(const char *name, F &&f, const Extra &...extra) {
        set(name, wrap("classmethod", function(name, nullptr, std::forward<F>(f), extra...)));
        return *this;
    }
    template <typename G>
    ClassBuilder &def_property(const char *name, G &&getter) {
        set(name, property(function(name, nullptr, std::forward<G>(getter), py::arg("self")), py::none()));
        return *this;
    }
    template <typename G, typename S>
    ClassBuilder &def_property(const char *name, G &&getter, S &&setter) {
        set(name, property(function(name, nullptr, std::forward<G>(getter), py::arg("self")),
                           function(name, nullptr, std::forward<S>(setter), py::arg("self"), py::arg("value"))));
        return *this;
    }
    // An abstract method: raises NotImplementedError if ever called, and abc sees it.
    ClassBuilder &def_abstract(const char *name, const Params &signature);

    // A class attribute, or any prepared object (staticmethod, property, nested class...).
    ClassBuilder &attr(const char *name, py::object value);

    // A library function carrying this class's qualname, not yet placed in the namespace.
    template <typename F, typename... Extra>
    py::object function(const char *name, const Params *signature, F &&f, const Extra &...extra) {
        std::optional<Params> derived;
        if (signature == nullptr) {
            derived = signature_of<F>(extra...);
            if (derived) signature = &*derived;
        }
        // pybind11 treats a record named exactly __init__ as its own constructor: name it by qualname.
        std::string qualname = qualname_ + "." + name;
        py::cpp_function impl(std::forward<F>(f), py::name(qualname.c_str()), extra...);
        return make_function(std::move(impl), qualname, module_name_, signature);
    }

    const std::string &qualname() const { return qualname_; }

    // Makes the class. Refuses a namespace with __eq__ but no __hash__.
    py::object build();

private:
    void set(const char *name, py::object value);
    static py::object wrap(const char *builtin, py::object fn);
    static py::object property(py::object getter, py::object setter);

    py::object module_;
    std::string module_name_;
    std::string name_;
    std::string qualname_;
    py::tuple bases_;
    py::object metaclass_;
    py::dict keywords_;
    py::object namespace_;
};

// A module-level library function, bound as `name` in module `m`.
template <typename F, typename... Extra>
py::object def_function(py::module_ &m, const char *name, F &&f, const Extra &...extra) {
    std::optional<Params> signature = signature_of<F>(extra...);
    py::cpp_function impl(std::forward<F>(f), py::name(name), extra...);
    py::object fn = make_function(std::move(impl), name, py::str(m.attr("__name__")),
                                  signature ? &*signature : nullptr);
    m.attr(name) = fn;
    return fn;
}

template <typename F, typename... Extra>
py::object def_function_with_signature(py::module_ &m, const char *name, const Params &signature, F &&f,
                                       const Extra &...extra) {
    py::cpp_function impl(std::forward<F>(f), py::name(name), extra...);
    py::object fn = make_function(std::move(impl), name, py::str(m.attr("__name__")), &signature);
    m.attr(name) = fn;
    return fn;
}

// super(cls, self). The name is interned: a fresh one per call would stay in the type
// attribute cache and hold the memory around it (a formula's, when one was just built).
inline py::object super_of(py::handle cls, py::handle self) {
    static PyObject *super_name = PyUnicode_InternFromString("super");
    return py::module_::import("builtins").attr(py::handle(super_name))(cls, self);
}

}  // namespace kelvane::core
