// Operand storage of the n-ary nodes. A node keeps its operands under a private instance
// key: an operand tuple, or a chain, a prefix of an append-only buffer shared by the
// nodes that `a + x + y ...` builds one after another. Extending the node that ends a
// buffer appends in place, so a chain of n steps costs O(n) instead of O(n^2). The
// `operands` attribute is a data descriptor that turns a chain into its tuple when first
// read; `__dict__` and `__getstate__` show the attribute under its own name, so copies,
// pickles and vars() look exactly as for a node that stores a plain tuple.
//
// Two places hold the operands: the private key (nodes built by the library), or the
// instance dict under `operands` once that dict has been handed out (vars(), copies,
// unpickled nodes); the private key is then absent.
#include "kelvane/modelling/expressions/nodes.hpp"

#include "kelvane/core/errors.hpp"

#include <cstring>

namespace kelvane::modelling {

namespace {

// Append-only: items below `size` never change; `pins` counts the views that read the
// items in place, and a pinned buffer is never grown (a growth may move the items).
struct OperandBuffer {
    PyObject_HEAD
    PyObject **items;
    Py_ssize_t size;
    Py_ssize_t capacity;
    Py_ssize_t pins;
    Kind kind;  // the class whose constructor checked the items
};

struct OperandChain {
    PyObject_HEAD
    OperandBuffer *buffer;
    Py_ssize_t length;
};

PyTypeObject buffer_type;
PyTypeObject chain_type;
PyTypeObject descriptor_type;

int buffer_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *b = reinterpret_cast<OperandBuffer *>(self);
    for (Py_ssize_t i = 0; i < b->size; ++i) Py_VISIT(b->items[i]);
    return 0;
}

int buffer_clear(PyObject *self) {
    auto *b = reinterpret_cast<OperandBuffer *>(self);
    PyObject **items = b->items;
    Py_ssize_t size = b->size;
    b->items = nullptr;
    b->size = b->capacity = 0;
    for (Py_ssize_t i = 0; i < size; ++i) Py_DECREF(items[i]);
    PyMem_Free(items);
    return 0;
}

void buffer_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    buffer_clear(self);
    PyObject_GC_Del(self);
}

int chain_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(reinterpret_cast<PyObject *>(reinterpret_cast<OperandChain *>(self)->buffer));
    return 0;
}

int chain_clear(PyObject *self) {
    auto *c = reinterpret_cast<OperandChain *>(self);
    Py_CLEAR(c->buffer);
    return 0;
}

void chain_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    chain_clear(self);
    PyObject_GC_Del(self);
}

// Capacity for `total` items: spare room of an eighth, as lists keep, so that a chain's
// storage stays close to the tuple it replaces.
Py_ssize_t spare_room(Py_ssize_t total) { return total + (total >> 3) + 8; }

OperandBuffer *new_buffer(Kind kind, Py_ssize_t capacity) {
    OperandBuffer *b = PyObject_GC_New(OperandBuffer, &buffer_type);
    if (b == nullptr) throw py::error_already_set();
    b->items = nullptr;
    b->size = b->capacity = b->pins = 0;
    b->kind = kind;
    if (capacity > 0) {
        b->items = PyMem_New(PyObject *, capacity);
        if (b->items == nullptr) {
            Py_DECREF(b);
            PyErr_NoMemory();
            throw py::error_already_set();
        }
        b->capacity = capacity;
    }
    PyObject_GC_Track(b);
    return b;
}

// Room for `total` items; a MemoryError leaves the buffer as it was.
void reserve(OperandBuffer *b, Py_ssize_t total) {
    if (total <= b->capacity) return;
    Py_ssize_t grown = spare_room(total);
    PyObject **items = b->items;
    PyMem_Resize(items, PyObject *, grown);
    if (items == nullptr) {
        PyErr_NoMemory();
        throw py::error_already_set();
    }
    b->items = items;
    b->capacity = grown;
}

py::object new_chain(OperandBuffer *buffer, Py_ssize_t length) {
    OperandChain *c = PyObject_GC_New(OperandChain, &chain_type);
    if (c == nullptr) throw py::error_already_set();
    Py_INCREF(buffer);
    c->buffer = buffer;
    c->length = length;
    PyObject_GC_Track(c);
    return steal(reinterpret_cast<PyObject *>(c));
}

// A chain that still has its buffer (the collector's clearing of a dead cycle takes it).
OperandChain *as_chain(PyObject *stored) {
    if (Py_TYPE(stored) != &chain_type) return nullptr;
    auto *chain = reinterpret_cast<OperandChain *>(stored);
    return chain->buffer != nullptr ? chain : nullptr;
}

py::object chain_tuple(OperandChain *c) {
    py::object tuple = steal(PyTuple_New(c->length));
    for (Py_ssize_t i = 0; i < c->length; ++i) {
        PyObject *item = c->buffer->items[i];
        Py_INCREF(item);
        PyTuple_SET_ITEM(tuple.ptr(), i, item);
    }
    return tuple;
}

PyObject *private_key = nullptr;  // the instance key of the stored operands

void raise_missing(PyObject *obj) {
    PyErr_Format(PyExc_AttributeError, "'%.50s' object has no attribute '%U'", Py_TYPE(obj)->tp_name, reg.s_operands);
    throw py::error_already_set();
}

// ---- The `operands` descriptor ----

PyObject *descriptor_get(PyObject *, PyObject *obj, PyObject *type) {
    if (obj == nullptr) {
        // Like a plain instance attribute: the classes themselves have none.
        PyErr_Format(PyExc_AttributeError, "type object '%.50s' has no attribute '%U'",
                     reinterpret_cast<PyTypeObject *>(type)->tp_name, reg.s_operands);
        return nullptr;
    }
    try {
        return operands_attribute(obj).release().ptr();
    } catch (py::error_already_set &e) {
        e.restore();
        return nullptr;
    }
}

int descriptor_set(PyObject *, PyObject *obj, PyObject *value) {
    try {
        py::object stored = stored_operands(obj);
        if (stored) return PyObject_GenericSetAttr(obj, private_key, value);
        py::object dict = steal(PyObject_GenericGetDict(obj, nullptr));
        if (value != nullptr) return PyDict_SetItem(dict.ptr(), reg.s_operands, value);
        if (PyDict_DelItem(dict.ptr(), reg.s_operands) == 0) return 0;
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) return -1;
        PyErr_Clear();
        raise_missing(obj);
    } catch (py::error_already_set &e) {
        e.restore();
        return -1;
    }
}

PyObject *dict_get(PyObject *obj, void *) {
    try {
        return visible_dict(obj).release().ptr();
    } catch (py::error_already_set &e) {
        e.restore();
        return nullptr;
    }
}

PyGetSetDef dict_getset = {"__dict__", dict_get, PyObject_GenericSetDict, nullptr, nullptr};

void ready(PyTypeObject &type, const char *name, Py_ssize_t size, unsigned long flags) {
    type.tp_name = name;
    type.tp_basicsize = size;
    type.tp_flags = Py_TPFLAGS_DEFAULT | flags;
    if (PyType_Ready(&type) < 0) throw py::error_already_set();
}

}  // namespace

void init_storage() {
    if (private_key != nullptr) return;
    private_key = PyUnicode_InternFromString("<operands>");

    buffer_type.tp_traverse = buffer_traverse;
    buffer_type.tp_clear = buffer_clear;
    buffer_type.tp_dealloc = buffer_dealloc;
    ready(buffer_type, "kelvane.modelling.expressions.OperandBuffer", sizeof(OperandBuffer), Py_TPFLAGS_HAVE_GC);

    chain_type.tp_traverse = chain_traverse;
    chain_type.tp_clear = chain_clear;
    chain_type.tp_dealloc = chain_dealloc;
    ready(chain_type, "kelvane.modelling.expressions.OperandChain", sizeof(OperandChain), Py_TPFLAGS_HAVE_GC);

    descriptor_type.tp_descr_get = descriptor_get;
    descriptor_type.tp_descr_set = descriptor_set;
    ready(descriptor_type, "kelvane.modelling.expressions.OperandsAttribute", sizeof(PyObject), 0);
}

py::object operands_descriptor() {
    return steal(descriptor_type.tp_alloc(&descriptor_type, 0));
}

void install_dict_descriptor(py::handle cls) {
    auto *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
    py::object descr = steal(PyDescr_NewGetSet(type, &dict_getset));
    if (PyDict_SetItemString(type->tp_dict, "__dict__", descr.ptr()) < 0) throw py::error_already_set();
    PyType_Modified(type);
}

py::object stored_operands(PyObject *node) {
    PyObject *value = nullptr;
    if (_PyObject_LookupAttr(node, private_key, &value) < 0) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

void store_operands(PyObject *node, PyObject *value) {
    if (PyObject_GenericSetAttr(node, private_key, value) < 0) throw py::error_already_set();
}

py::object operands_attribute(PyObject *node) {
    py::object stored = stored_operands(node);
    if (!stored) {
        py::object dict = steal(PyObject_GenericGetDict(node, nullptr));
        PyObject *value = PyDict_GetItemWithError(dict.ptr(), reg.s_operands);
        if (value == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            raise_missing(node);
        }
        return borrow(value);
    }
    OperandChain *chain = as_chain(stored.ptr());
    if (chain == nullptr) return stored;
    // Read once as a tuple: from then on the node holds that tuple.
    py::object tuple = chain_tuple(chain);
    if (PyObject_GenericSetAttr(node, private_key, tuple.ptr()) < 0) PyErr_Clear();
    return tuple;
}

py::object visible_dict(PyObject *node) {
    py::object dict = steal(PyObject_GenericGetDict(node, nullptr));
    PyObject *found = PyDict_GetItemWithError(dict.ptr(), private_key);
    if (found == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return dict;
    }
    py::object value = borrow(found);
    if (OperandChain *chain = as_chain(value.ptr())) value = chain_tuple(chain);
    int has_plain = PyDict_Contains(dict.ptr(), reg.s_operands);
    if (has_plain < 0) throw py::error_already_set();
    if (has_plain) {
        if (PyDict_DelItem(dict.ptr(), private_key) < 0) throw py::error_already_set();
        return dict;
    }
    // Put `operands` where the private key was, keeping the insertion order.
    py::object items = steal(PyDict_Items(dict.ptr()));
    PyDict_Clear(dict.ptr());
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        PyObject *pair = PyList_GET_ITEM(items.ptr(), i);
        PyObject *key = PyTuple_GET_ITEM(pair, 0);
        PyObject *item = key == private_key ? value.ptr() : PyTuple_GET_ITEM(pair, 1);
        if (PyDict_SetItem(dict.ptr(), key == private_key ? reg.s_operands : key, item) < 0)
            throw py::error_already_set();
    }
    return dict;
}

py::object nary_getstate(PyObject *node) {
    visible_dict(node);
    static PyObject *base = nullptr;
    if (base == nullptr)
        base = PyObject_GetAttrString(reinterpret_cast<PyObject *>(&PyBaseObject_Type), "__getstate__");
    if (base == nullptr) throw py::error_already_set();
    return steal(PyObject_CallOneArg(base, node));
}

// ---- Chains ----

bool is_chain_of(PyObject *stored, Kind kind) {
    OperandChain *chain = as_chain(stored);
    return chain != nullptr && chain->buffer->kind == kind;
}

ChainItems chain_items(PyObject *stored) {
    OperandChain *chain = as_chain(stored);
    if (chain == nullptr) return {};
    return {chain->buffer->items, chain->length};
}

void pin_chain(PyObject *stored, int delta) {
    if (OperandChain *chain = as_chain(stored)) chain->buffer->pins += delta;
}

py::object chain_from_tuple(Kind kind, PyObject *tuple) {
    Py_ssize_t n = PyTuple_GET_SIZE(tuple);
    OperandBuffer *b = new_buffer(kind, spare_room(n));
    py::object owner = steal(reinterpret_cast<PyObject *>(b));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *item = PyTuple_GET_ITEM(tuple, i);
        Py_INCREF(item);
        b->items[i] = item;
    }
    b->size = n;
    return new_chain(b, n);
}

py::object extend_chain(PyObject *stored, const std::vector<py::object> &added) {
    OperandChain *chain = as_chain(stored);
    OperandBuffer *b = chain->buffer;
    Py_ssize_t total = chain->length + static_cast<Py_ssize_t>(added.size());
    py::object owner;
    if (chain->length != b->size || b->pins > 0) {
        // Another node ends this buffer (or a view reads it): the new node gets its own.
        b = new_buffer(chain->buffer->kind, spare_room(total));
        owner = steal(reinterpret_cast<PyObject *>(b));
        for (Py_ssize_t i = 0; i < chain->length; ++i) {
            PyObject *item = chain->buffer->items[i];
            Py_INCREF(item);
            b->items[i] = item;
        }
        b->size = chain->length;
    } else {
        reserve(b, total);
    }
    py::object result = new_chain(b, total);
    for (const py::object &item : added) b->items[b->size++] = item.inc_ref().ptr();
    return result;
}

}  // namespace kelvane::modelling
