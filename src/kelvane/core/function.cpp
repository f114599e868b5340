/*
 * Defines a Python heap type whose instances forward calls to a wrapped callable and keep their
 * metadata in an instance dict. make_function creates the type if needed, fills the object and
 * sets its name, module, doc and signature as ordinary attributes. A setter stored by
 * defer_attributes waits in the object until an attribute lookup fails or __dict__ is read, then
 * runs and is dropped if it succeeds. The type pointer is shared by all functions and lives for
 * the rest of the process.
 */
#include "kelvane/core/function.hpp"

#include <structmember.h>

namespace kelvane::core {

namespace {

// The object owns impl, dict and deferred, which is why traverse, clear and dealloc must all cover
// the same three; a new owned field belongs in each of them. dict stays null until the first
// attribute is set.
struct FunctionObject {
    PyObject_HEAD
    PyObject *impl;
    PyObject *dict;
    vectorcallfunc vectorcall;
    PyObject *deferred;  // sets the costly attributes on first need; null once done
};

PyObject *function_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    // nargsf goes through whole, with its flag bit, so the callee may still use the slot before
    // args when the caller offers it.
    return PyObject_Vectorcall(reinterpret_cast<FunctionObject *>(self)->impl, args, nargsf, kwnames);
}

void function_dealloc(PyObject *self) {
    auto *fn = reinterpret_cast<FunctionObject *>(self);
    PyTypeObject *type = Py_TYPE(self);
    // Untracking comes first: dropping the fields can run other Python code and start a
    // collection, which must not traverse a half-cleared object.
    PyObject_GC_UnTrack(self);
    Py_CLEAR(fn->impl);
    Py_CLEAR(fn->dict);
    Py_CLEAR(fn->deferred);
    type->tp_free(self);
    Py_DECREF(type);  // each instance of a heap type holds a reference to it
}

int function_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *fn = reinterpret_cast<FunctionObject *>(self);
    Py_VISIT(fn->impl);
    Py_VISIT(fn->dict);
    Py_VISIT(fn->deferred);
    return 0;
}

int function_clear(PyObject *self) {
    auto *fn = reinterpret_cast<FunctionObject *>(self);
    Py_CLEAR(fn->impl);
    Py_CLEAR(fn->dict);
    Py_CLEAR(fn->deferred);
    return 0;
}

// Runs the deferred setter once. It is detached while it runs, so its own lookups on the
// function cannot re-enter it; a failed run is kept, to be tried again at the next need.
int run_deferred(PyObject *self) {
    auto *fn = reinterpret_cast<FunctionObject *>(self);
    PyObject *setter = fn->deferred;
    if (setter == nullptr) return 0;
    // From here the local pointer owns the setter's reference, and each path below either gives it
    // back to the field or drops it.
    fn->deferred = nullptr;
    PyObject *result = PyObject_CallOneArg(setter, self);
    if (result == nullptr) {
        // The setter may have had a new one deferred on this function before failing; the newer
        // one is then kept and the old one released.
        if (fn->deferred == nullptr)
            fn->deferred = setter;
        else
            Py_DECREF(setter);
        return -1;
    }
    Py_DECREF(result);
    Py_DECREF(setter);
    return 0;
}

// A missing attribute may be one that the deferred setter provides.
PyObject *function_getattro(PyObject *self, PyObject *name) {
    PyObject *value = PyObject_GenericGetAttr(self, name);
    // Only a plain AttributeError with a setter still waiting leads to a second lookup. An
    // attribute that exists, even as None, is returned at once, so __name__ does not trigger the
    // setter while a missing __signature__ does.
    if (value != nullptr || reinterpret_cast<FunctionObject *>(self)->deferred == nullptr ||
        !PyErr_ExceptionMatches(PyExc_AttributeError))
        return value;
    // The first error is discarded before more Python code runs; if the name is still missing
    // afterwards, the second lookup raises its own.
    PyErr_Clear();
    if (run_deferred(self) < 0) return nullptr;
    return PyObject_GenericGetAttr(self, name);
}

PyObject *function_get_dict(PyObject *self, void *context) {
    // Code that inspects the dict directly would not cause a failed lookup, so the deferred
    // attributes are filled in before it is handed out.
    if (run_deferred(self) < 0) return nullptr;
    return PyObject_GenericGetDict(self, context);
}

// Binds like a Python function: looked up on an instance it gives a bound method.
PyObject *function_descr_get(PyObject *self, PyObject *obj, PyObject * /*type*/) {
    // Access through the class passes no instance and yields the function itself.
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

PyObject *function_repr(PyObject *self) {
    PyObject *qualname = PyObject_GetAttrString(self, "__qualname__");
    if (qualname == nullptr) {
        // repr must still work without a __qualname__, for instance after it was deleted, so the
        // error is dropped and only the address shown.
        PyErr_Clear();
        return PyUnicode_FromFormat("<function at %p>", self);
    }
    PyObject *text = PyUnicode_FromFormat("<function %U at %p>", qualname, self);
    Py_DECREF(qualname);
    return text;
}

// Functions pickle by reference, like Python's own.
PyObject *function_reduce(PyObject *self, PyObject *) { return PyObject_GetAttrString(self, "__qualname__"); }

PyObject *function_identity(PyObject *self, PyObject *) {
    Py_INCREF(self);
    return self;
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {"__copy__", function_identity, METH_NOARGS, nullptr},
    {"__deepcopy__", function_identity, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// These two special names are read by PyType_FromSpec, which takes from them the offsets of the
// vectorcall pointer and of the instance dict.
PyMemberDef function_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {"__dict__", function_get_dict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject *function_type = nullptr;

PyTypeObject *create_function_type() {
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void *>(function_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void *>(function_traverse)},
        {Py_tp_clear, reinterpret_cast<void *>(function_clear)},
        {Py_tp_call, reinterpret_cast<void *>(PyVectorcall_Call)},
        {Py_tp_descr_get, reinterpret_cast<void *>(function_descr_get)},
        {Py_tp_repr, reinterpret_cast<void *>(function_repr)},
        {Py_tp_getattro, reinterpret_cast<void *>(function_getattro)},
        {Py_tp_methods, function_methods},
        {Py_tp_members, function_members},
        {Py_tp_getset, function_getset},
        {0, nullptr},
    };
    // The method-descriptor flag lets obj.f(x) call f(obj, x) without making a bound method, which
    // holds because function_descr_get binds in just that way. Instantiation from Python is
    // disallowed since only make_function fills in impl and vectorcall.
    static PyType_Spec type_spec = {
        "kelvane.function",
        sizeof(FunctionObject),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
            Py_TPFLAGS_DISALLOW_INSTANTIATION,
        slots,
    };
    PyObject *type = PyType_FromSpec(&type_spec);
    if (type == nullptr) throw py::error_already_set();
    return reinterpret_cast<PyTypeObject *>(type);
}

}  // namespace

py::object make_signature(const Params &params) {
    py::module_ inspect = py::module_::import("inspect");
    py::object parameter = inspect.attr("Parameter");
    py::list items;
    for (const Param &p : params) {
        const char *kind = "POSITIONAL_OR_KEYWORD";
        switch (p.kind) {
            case Param::positional_or_keyword: break;
            case Param::var_positional: kind = "VAR_POSITIONAL"; break;
            case Param::keyword_only: kind = "KEYWORD_ONLY"; break;
            case Param::var_keyword: kind = "VAR_KEYWORD"; break;
        }
        // A null handle means no default, so a default of None is still passed on as a real
        // default.
        if (p.default_value)
            items.append(parameter(p.name, parameter.attr(kind), py::arg("default") = p.default_value));
        else
            items.append(parameter(p.name, parameter.attr(kind)));
    }
    return inspect.attr("Signature")(items);
}

py::object make_function(py::object impl, const std::string &qualname, const std::string &module,
                         const Params *signature, const char *doc) {
    if (function_type == nullptr) function_type = create_function_type();
    auto *fn = PyObject_GC_New(FunctionObject, function_type);
    if (fn == nullptr) throw py::error_already_set();
    // PyObject_GC_New leaves these fields uninitialised, so each one must be set before the object
    // is tracked and the collector can visit it.
    fn->impl = impl.release().ptr();
    fn->dict = nullptr;
    fn->vectorcall = function_vectorcall;
    fn->deferred = nullptr;
    PyObject_GC_Track(fn);
    py::object result = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(fn));

    auto dot = qualname.rfind('.');
    // The name is the part after the last dot: "Outer.Inner.run" gives "run", and a qualname
    // without a dot is used whole.
    std::string name = dot == std::string::npos ? qualname : qualname.substr(dot + 1);
    py::setattr(result, "__name__", py::str(name));
    py::setattr(result, "__qualname__", py::str(qualname));
    py::setattr(result, "__module__", py::str(module));
    py::setattr(result, "__doc__", doc ? py::object(py::str(doc)) : py::object(py::none()));
    // Without a signature the attribute is left unset, so a deferred setter can still supply it on
    // the first failed lookup.
    if (signature != nullptr) py::setattr(result, "__signature__", make_signature(*signature));
    return result;
}

void defer_attributes(py::handle fn, py::object setter) {
    if (!is_native_function(fn)) throw py::type_error("defer_attributes needs a library function");
    auto *object = reinterpret_cast<FunctionObject *>(fn.ptr());
    // The function takes over the setter's reference, and a setter still waiting from an earlier
    // call is replaced without having run.
    Py_XSETREF(object->deferred, setter.release().ptr());
}

bool is_native_function(py::handle obj) {
    // An exact type test is enough, as the type lacks the base-type flag and cannot be subclassed.
    // Before the type exists the answer is false.
    return function_type != nullptr && Py_IS_TYPE(obj.ptr(), function_type);
}

void init_function_type(py::module_ & /*root*/) {
    // Repeated calls keep the existing type; a second one would make is_native_function reject
    // functions created earlier.
    if (function_type == nullptr) function_type = create_function_type();
}

}  // namespace kelvane::core
