/*
 * Builds a Python class from C++ by the steps of a class statement: the constructor settles the
 * metaclass and gets the namespace, later calls fill that namespace, and build() hands it to the
 * metaclass. No class exists before build(), so members go in first. Abstract methods take the
 * qualified name as it stands when they are defined, so nested_in() has to precede them.
 */
#include "kelvane/core/classbuilder.hpp"

#include "kelvane/core/errors.hpp"

namespace kelvane::core {

ClassBuilder::ClassBuilder(py::handle module, const char *name, py::tuple bases, py::object metaclass,
                           py::dict keywords)
    : module_(py::reinterpret_borrow<py::object>(module)),
      module_name_(py::str(module.attr("__name__"))),
      name_(name),
      qualname_(name),
      bases_(std::move(bases)),
      metaclass_(std::move(metaclass)),
      keywords_(std::move(keywords)) {
    // Only the first base decides the default metaclass; without bases it is `type`.
    if (!metaclass_) {
        metaclass_ = bases_.empty() ? py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyType_Type))
                                    : py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(Py_TYPE(bases_[0].ptr())));
    }
    py::object prepare = py::getattr(metaclass_, "__prepare__", py::none());
    // A metaclass may supply its own mapping here, so later code can't count on a plain dict.
    if (prepare.is_none())
        namespace_ = py::dict();
    else
        namespace_ = prepare(name_, bases_, **keywords_);
    namespace_["__module__"] = py::str(module_name_);
    namespace_["__qualname__"] = py::str(qualname_);
}

ClassBuilder &ClassBuilder::nested_in(const std::string &outer_qualname) {
    // Built from the bare name, so a second call replaces the prefix: "Inner" in "Outer" gives
    // "Outer.Inner".
    qualname_ = outer_qualname + "." + name_;
    namespace_["__qualname__"] = py::str(qualname_);
    return *this;
}

void ClassBuilder::set(const char *name, py::object value) { namespace_[py::str(name)] = std::move(value); }

ClassBuilder &ClassBuilder::attr(const char *name, py::object value) {
    set(name, std::move(value));
    return *this;
}

py::object ClassBuilder::wrap(const char *builtin, py::object fn) {
    return py::module_::import("builtins").attr(builtin)(fn);
}

py::object ClassBuilder::property(py::object getter, py::object setter) {
    return py::module_::import("builtins").attr("property")(getter, setter);
}

ClassBuilder &ClassBuilder::def_abstract(const char *name, const Params &signature) {
    std::string qualname = qualname_ + "." + name;
    // The lambda keeps its own copy of the name, since it runs long after this call has returned.
    py::cpp_function impl(
        [qualname](py::args, py::kwargs) -> py::object {
            PyErr_SetString(PyExc_NotImplementedError, qualname.c_str());
            throw py::error_already_set();
        },
        py::name(qualname.c_str()));
    py::object fn = make_function(std::move(impl), qualname, module_name_, &signature);
    mark_abstract(fn);
    set(name, fn);
    return *this;
}

py::object ClassBuilder::build() {
    py::object ns = namespace_;
    // Python sets __hash__ to None when a class body has __eq__ alone, which would quietly make
    // instances unhashable; an explicit __hash__ entry, even None, passes.
    bool has_eq = py::bool_(ns.attr("__contains__")("__eq__"));
    bool has_hash = py::bool_(ns.attr("__contains__")("__hash__"));
    if (has_eq && !has_hash)
        throw std::logic_error("class " + qualname_ + " defines __eq__ without __hash__");
    return metaclass_(name_, bases_, ns, **keywords_);
}

}  // namespace kelvane::core
