// Building nodes: the registry of node classes, the operand view, value conversion,
// the constructors' steps (run natively for the library's own classes), merging of
// n-ary nodes and flattening.
#include "kelvane/modelling/expressions/nodes.hpp"

#include "kelvane/core/errors.hpp"
#include "kelvane/core/recursion.hpp"

#include <vector>

namespace kelvane::modelling {

using core::raise;
using core::RecursionGuard;

// Creates expression nodes and joins them, following the same steps whether a node comes from a
// Python constructor or from native code. register_kind and init_names have to fill the shared
// registry first, because allocation, attribute access and class tests read it. The init_
// functions carry out the Python constructors, while build_node and build_kind allocate the
// library's own classes directly and call other classes. unify_or_instantiate decides whether two
// operands become one wider node or a new pair, and abelian_unify does the joining. Exact library
// classes take native shortcuts; user subclasses (Kind::Foreign) go through their own Python
// methods, so overrides count.
Registry reg;

void register_kind(Kind kind, py::handle type) {
    int index = static_cast<int>(kind);
    // The extra reference is kept by the registry, so the raw type pointers stored here and in the
    // slots stay valid after the caller's handle is gone.
    reg.types[index] = type.inc_ref().ptr();
    reg.type_hashes[index] = PyObject_Hash(type.ptr());
    auto *tp = reinterpret_cast<PyTypeObject *>(type.ptr());
    // Open addressing over 64 slots, keyed by the type's address. An address ending in 0x1230
    // gives 0x123 = 291, and 291 & 63 = 35; if slot 35 is taken, the probe goes on to 36 and wraps
    // from 63 to 0. A lookup has to use the same shift, mask and probe order, and the probe needs
    // a free slot to end.
    std::size_t h = (reinterpret_cast<std::uintptr_t>(tp) >> 4) & 63;
    while (reg.slots[h].type != nullptr) h = (h + 1) & 63;
    reg.slots[h] = {tp, kind};
}

void init_names() {
    auto intern = [](const char *text) { return PyUnicode_InternFromString(text); };
    reg.s_properties = intern("_properties");
    reg.s_operands = intern("operands");
    reg.s_operand = intern("operand");
    reg.s_left = intern("left");
    reg.s_right = intern("right");
    reg.s_name = intern("name");
    reg.s_constant = intern("constant");
    reg.s_force_parenthesis = intern("force_parenthesis");
    reg.s_obj = intern("obj");
    reg.s_symbol = intern("symbol");
    reg.s_evaluate = intern("evaluate");
    reg.s_list_operands = intern("list_operands");
    reg.s_is_fully_boolean = intern("is_fully_boolean");
    reg.s_is_literal = intern("is_literal");
    reg.s_is_unitary = intern("is_unitary");
    reg.s_exactly_equals = intern("exactly_equals");
    reg.s_exactly_equal_operands = intern("_exactly_equal_operands");
    reg.s_find_exactly_equals = intern("find_exactly_equals");
    reg.s_map_tree = intern("map_tree");
    reg.s_unify = intern("unify");
    reg.s_is_primary = intern("is_primary");
    reg.s_can_unify = intern("can_unify");
    reg.s_can_unify_not_expression = intern("can_unify_not_expression");
    // Interning returns the same string object as s_unify; the second field marks calls made on a
    // properties record rather than on a node.
    reg.s_unify_props = intern("unify");
    reg.s_unify_not_expression = intern("unify_not_expression");
    reg.s_unpack_args = intern("_unpack_args");
    reg.s_assert_boolean_operands = intern("assert_boolean_operands");
    reg.s_check_name = intern("_check_name");
    reg.s_rec_list_operands = intern("rec_list_operands");
    reg.s_priorities = intern("priorities");
    reg.s_operate = intern("operate");
    // Shared argument tuple for the direct tp_new calls, so it has to exist before the first node
    // or record is allocated.
    reg.empty_tuple = PyTuple_New(0);
}

// Tests the exact type first and then the C-level type hierarchy, so a user subclass of a library
// class also matches. Unlike PyObject_IsInstance, used in the merging code, it runs no Python
// __instancecheck__.
bool is_instance(PyObject *obj, Kind kind) {
    PyTypeObject *target = reinterpret_cast<PyTypeObject *>(type_of(kind));
    if (Py_TYPE(obj) == target) return true;
    return PyType_IsSubtype(Py_TYPE(obj), target) != 0;
}

py::object call_method0(PyObject *obj, PyObject *name) { return steal(PyObject_CallMethodNoArgs(obj, name)); }
py::object call_method1(PyObject *obj, PyObject *name, PyObject *arg) {
    return steal(PyObject_CallMethodOneArg(obj, name, arg));
}

std::string type_text(PyObject *obj) {
    return py::str(reinterpret_cast<PyObject *>(Py_TYPE(obj)));
}

void raise_on_type(PyObject *obj) { raise(PyExc_NotImplementedError, "On type " + type_text(obj)); }

// ---- Operand view ----

OperandView::OperandView(PyObject *node) {
    Kind k = kind_of(node);
    if (k == Kind::Foreign) {
        // A user class may override list_operands and return another kind of sequence; the tuple
        // made from it is owned by the view, which keeps the raw item pointers alive.
        seq_ = steal(PySequence_Tuple(call_method0(node, reg.s_list_operands).ptr()));
        items_ = &PyTuple_GET_ITEM(seq_.ptr(), 0);
        size_ = PyTuple_GET_SIZE(seq_.ptr());
        return;
    }
    if (is_nary(k)) {
        // Takes the operands straight from the node's storage where it can, and falls back to the
        // Python attribute when stored_operands gives nothing.
        seq_ = stored_operands(node);
        if (!seq_) seq_ = get_attr(node, reg.s_operands);
        ChainItems chain = chain_items(seq_.ptr());
        if (chain.size >= 0) {
            // items_ now points into the chain's own array instead of a private copy. The pin
            // lasts as long as the view, so pinned_ must be set with it for the destructor to give
            // it back.
            pin_chain(seq_.ptr(), 1);
            pinned_ = true;
            items_ = chain.items;
            size_ = chain.size;
            return;
        }
        if (!PyTuple_CheckExact(seq_.ptr())) seq_ = steal(PySequence_Tuple(seq_.ptr()));
        items_ = &PyTuple_GET_ITEM(seq_.ptr(), 0);
        size_ = PyTuple_GET_SIZE(seq_.ptr());
    } else if (is_unary(k)) {
        // pair_ owns the reference and inline_ holds the bare pointer, which gives a one-operand
        // node the same pointer-and-size form as a tuple without allocating one.
        pair_[0] = get_attr(node, reg.s_operand);
        inline_[0] = pair_[0].ptr();
        items_ = inline_;
        size_ = 1;
    } else if (is_binary(k)) {
        pair_[0] = get_attr(node, reg.s_left);
        pair_[1] = get_attr(node, reg.s_right);
        inline_[0] = pair_[0].ptr();
        inline_[1] = pair_[1].ptr();
        items_ = inline_;
        size_ = 2;
    } else if (is_leaf(k)) {
        items_ = inline_;
        size_ = 0;
    } else {
        raise_on_type(node);
    }
}

// Gives back the pin taken for a chain; the other forms need nothing beyond the release of their
// owned references.
OperandView::~OperandView() {
    if (pinned_) pin_chain(seq_.ptr(), -1);
}

// Chooses by the class that owns the method, not by the class of self. A user subclass calling the
// inherited list_operands therefore gets its parent's answer, where OperandView would call the
// override and come back here.
py::object list_operands_as(Kind owner, PyObject *self) {
    if (is_nary(owner)) return get_attr(self, reg.s_operands);
    if (is_unary(owner)) return steal(PyTuple_Pack(1, get_attr(self, reg.s_operand).ptr()));
    if (is_binary(owner))
        return steal(PyTuple_Pack(2, get_attr(self, reg.s_left).ptr(), get_attr(self, reg.s_right).ptr()));
    if (is_leaf(owner)) return steal(PyList_New(0));
    raise_on_type(self);
}

// ---- Conversion ----

namespace {

// Calls tp_new without __init__, so the node comes back without its fields set. The caller has to
// store the properties record and the operands, name or constant before handing it out.
py::object alloc_node(Kind kind) {
    auto *tp = reinterpret_cast<PyTypeObject *>(type_of(kind));
    return steal(tp->tp_new(tp, reg.empty_tuple, nullptr));
}

py::object make_int_constant(PyObject *value) {
    py::object node = alloc_node(Kind::IntConstant);
    set_attr(node.ptr(), reg.s_properties, new_properties().ptr());
    set_attr(node.ptr(), reg.s_constant, value);
    return node;
}

}  // namespace

// Skips the record's __init__ as well, which is why force_parenthesis is set by hand here.
py::object new_properties(PyObject *force_parenthesis) {
    auto *tp = reinterpret_cast<PyTypeObject *>(reg.properties_type);
    py::object record = steal(tp->tp_new(tp, reg.empty_tuple, nullptr));
    set_attr(record.ptr(), reg.s_force_parenthesis, force_parenthesis);
    return record;
}

py::object dispatch_element(PyObject *value) {
    if (is_expression(value)) return borrow(value);
    // Must come before the integer test: Python's bool is a subclass of int, so True would
    // otherwise become an integer constant instead of the shared true node.
    if (PyBool_Check(value)) return borrow(value == Py_True ? reg.true_ : reg.false_);
    if (PyLong_Check(value)) return make_int_constant(value);
    raise(PyExc_TypeError, "Cannot convert " + std::string(py::str(value)) + " to an expression");
}

// Splices list and tuple arguments into the operand row, one level deep. (a, [True, 3]) becomes
// (a, the true node, an IntConstant holding 3). Items from a list are converted, but direct
// arguments are kept as given; a list inside a list reaches dispatch_element and raises TypeError.
py::object unpack_args(PyObject *args) {
    Py_ssize_t n = PyTuple_GET_SIZE(args);
    bool splice = false;
    for (Py_ssize_t i = 0; i < n && !splice; ++i) {
        PyObject *arg = PyTuple_GET_ITEM(args, i);
        splice = PyList_Check(arg) || PyTuple_Check(arg);
    }
    // With nothing to splice the caller's own tuple is returned, not a copy, so the result may be
    // the same object as args.
    if (!splice) return borrow(args);
    py::list result;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *arg = PyTuple_GET_ITEM(args, i);
        if (PyList_Check(arg) || PyTuple_Check(arg)) {
            // The check above accepts subclasses of list and tuple too; going through a tuple
            // gives them one indexed form and keeps the items alive during conversion.
            py::object items = steal(PySequence_Tuple(arg));
            for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(items.ptr()); ++j)
                result.append(dispatch_element(PyTuple_GET_ITEM(items.ptr(), j)));
        } else {
            result.append(borrow(arg));
        }
    }
    return steal(PyList_AsTuple(result.ptr()));
}

// ---- Boolean check and shape answers ----

bool is_fully_boolean(PyObject *node) {
    // Library classes are answered by kind alone, without descending: comparisons are boolean even
    // though they may compare integers, and arithmetic nodes are not. A kind in neither list
    // raises NotImplementedError instead of counting as false, so a new node class needs a case
    // here.
    switch (kind_of(node)) {
    case Kind::And: case Kind::Xor: case Kind::Or: case Kind::Iff: case Kind::Not: case Kind::If:
    case Kind::PseudoBooleanExpression: case Kind::Equality: case Kind::LessThan: case Kind::LessOrEqual:
    case Kind::GreaterThan: case Kind::GreaterOrEqual: case Kind::Bool:
        return true;
    case Kind::Add: case Kind::Multiply: case Kind::Minus: case Kind::Power: case Kind::Int:
        return false;
    case Kind::Foreign:
        return truth(call_method0(node, reg.s_is_fully_boolean).ptr());
    default:
        raise_on_type(node);
    }
}

// Looks at direct operands only. That is enough for library nodes, since each boolean operator
// checks its own operands when it is constructed.
void assert_boolean_operands(PyObject *node) {
    OperandView view(node);
    for (PyObject *op : view)
        if (!is_fully_boolean(op)) raise(PyExc_TypeError, "Unexpected non boolean operand in a boolean expression");
}

bool is_literal(PyObject *node) {
    switch (kind_of(node)) {
    case Kind::Bool: return true;
    case Kind::Not: return not_is_literal(node);
    case Kind::Foreign: return truth(call_method0(node, reg.s_is_literal).ptr());
    default: return false;
    }
}

// The AtomVariable test keeps a double negation from counting as a literal: for ~~x the operand is
// ~x, which is_literal alone would accept. A negated integer variable passes the first test but
// fails the second.
bool not_is_literal(PyObject *self) {
    py::object operand = get_attr(self, reg.s_operand);
    return is_instance(operand.ptr(), Kind::AtomVariable) && is_literal(operand.ptr());
}

// True when each direct operand is a literal, so an empty operand row gives true. An exact Or is
// read through the view; a subclass is read through its operands attribute, which it may have
// overridden.
bool or_is_clause(PyObject *self) {
    if (kind_of(self) == Kind::Or) {
        OperandView view(self);
        for (PyObject *op : view)
            if (!is_literal(op)) return false;
        return true;
    }
    py::object operands = get_attr(self, reg.s_operands);
    py::object items = steal(PySequence_Tuple(operands.ptr()));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.ptr()); ++i)
        if (!is_literal(PyTuple_GET_ITEM(items.ptr(), i))) return false;
    return true;
}

// ---- Names ----

py::object check_name(PyObject *name) {
    // A missing name is replaced by 32 random hex digits. It returns before the character test, so
    // a generated name that starts with a digit is accepted, although the loop below would refuse
    // it.
    if (name == Py_None) return py::module_::import("uuid").attr("uuid4")().attr("hex");
    bool valid;
    // The scan needs an exact str; a str subclass goes to the class's pattern like other objects.
    if (PyUnicode_CheckExact(name)) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(name);
        int kind = PyUnicode_KIND(name);
        const void *data = PyUnicode_DATA(name);
        valid = n > 0;
        for (Py_ssize_t i = 0; i < n && valid; ++i) {
            Py_UCS4 c = PyUnicode_READ(kind, data, i);
            bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
            // Digits are allowed from the second character on, and letters are ASCII only: "x1"
            // and "_a" pass, while "1x", "é" and the empty string are refused.
            valid = letter || (i > 0 && c >= '0' && c <= '9');
        }
    } else {
        // The pattern itself refuses what is not text, with its own TypeError.
        py::object pattern = py::getattr(type_of(Kind::AtomVariable), "name_pattern");
        valid = !pattern.attr("fullmatch")(borrow(name)).is_none();
    }
    if (!valid) raise(PyExc_ValueError, "Invalid name " + std::string(py::str(name)));
    return borrow(name);
}

// ---- Constructors ----

namespace {

// Expression.__init__ takes no argument besides the node: extra ones fail in its call.
void base_init(PyObject *self, PyObject *args, PyObject *kwargs) {
    bool extra = (args != nullptr && PyTuple_GET_SIZE(args) > 0) || (kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0);
    if (extra) {
        py::object full = steal(PySequence_Concat(py::make_tuple(borrow(self)).ptr(), args ? args : reg.empty_tuple));
        steal(PyObject_Call(reg.expression_init, full.ptr(), kwargs));
    }
    // Each constructed node starts with a record of its own. Later steps, such as assigning
    // operands through a subclass's hooks, can then rely on the record being there.
    set_attr(self, reg.s_properties, new_properties().ptr());
}

bool exact(PyObject *self, Kind owner) { return kind_of(self) == owner; }

// The constructors' assignment of `operands`: straight into the storage unless a user
// subclass hooks attribute assignment or the attribute itself.
void assign_operands(PyObject *self, PyObject *operands) {
    PyTypeObject *type = Py_TYPE(self);
    // _PyType_Lookup searches the subclass and its bases, so an `operands` property defined at a
    // level below the library class is noticed and the assignment goes through it.
    bool plain = kind_of(self) != Kind::Foreign ||
                 (type->tp_setattro == PyObject_GenericSetAttr && _PyType_Lookup(type, reg.s_operands) == reg.operands_descr);
    if (plain)
        store_operands(self, operands);
    else
        set_attr(self, reg.s_operands, operands);
}

// An exact library class has no override to respect and is checked natively; a subclass is asked
// through its method, which may relax or tighten the rule.
void boolean_check(PyObject *self, Kind owner) {
    if (exact(self, owner))
        assert_boolean_operands(self);
    else
        call_method0(self, reg.s_assert_boolean_operands);
}

}  // namespace

void init_base(PyObject *self, PyObject *args, PyObject *kwargs) { base_init(self, args, kwargs); }

// The operands are stored before they are checked, because boolean_check reads them back from
// self. Add and Multiply leave early since they take arithmetic operands. For Xor and Iff the
// count is tested before the operand types, so a single integer operand is reported as a wrong
// count.
void init_nary(Kind owner, PyObject *self, PyObject *args) {
    base_init(self, nullptr, nullptr);
    py::object operands = exact(self, owner) ? unpack_args(args) : call_method1(self, reg.s_unpack_args, args);
    assign_operands(self, operands.ptr());
    if (owner == Kind::Add || owner == Kind::Multiply) return;
    if (owner == Kind::Xor || owner == Kind::Iff) {
        // The generic length call is needed because a subclass's _unpack_args may return something
        // other than a tuple.
        Py_ssize_t count = PyObject_Length(operands.ptr());
        if (count < 0) throw py::error_already_set();
        if (count < 2) {
            std::string n = std::to_string(count);
            if (owner == Kind::Xor) raise(PyExc_ValueError, "Expected at least two operands, found " + n);
            core::raise_exception("Iff requires at least 2 operands, but found " + n);
        }
    }
    boolean_check(self, owner);
}

void init_unary(Kind owner, PyObject *self, PyObject *operand) {
    base_init(self, nullptr, nullptr);
    if (owner == Kind::Minus) {
        // Minus stores its operand as given: no conversion to a node and no type check, unlike Not
        // below.
        set_attr(self, reg.s_operand, operand);
        return;
    }
    set_attr(self, reg.s_operand, dispatch_element(operand).ptr());
    boolean_check(self, owner);
}

// Both sides are converted before either is stored, so a failed conversion of the right side does
// not leave a node with just its left side set.
void init_binary(PyObject *self, PyObject *left, PyObject *right, PyObject *args, PyObject *kwargs) {
    base_init(self, args, kwargs);
    py::object l = dispatch_element(left);
    py::object r = dispatch_element(right);
    set_attr(self, reg.s_left, l.ptr());
    set_attr(self, reg.s_right, r.ptr());
}

// Runs BiExpression's Python-visible __init__, which stores both sides, and then adds the boolean
// check. The check has to come second because it reads the stored sides.
void init_if(PyObject *self, PyObject *args, PyObject *kwargs) {
    py::object init = py::getattr(type_of(Kind::BiExpression), "__init__");
    py::object full = steal(PySequence_Concat(py::make_tuple(borrow(self)).ptr(), args));
    steal(PyObject_Call(init.ptr(), full.ptr(), kwargs));
    boolean_check(self, Kind::If);
}

void init_atom_variable(PyObject *self, PyObject *name, PyObject *args, PyObject *kwargs) {
    base_init(self, args, kwargs);
    // The raw name is stored first because a subclass's _check_name gets no argument and has to
    // read it from self; the checked name then replaces it.
    set_attr(self, reg.s_name, name);
    Kind k = kind_of(self);
    py::object checked = k != Kind::Foreign ? check_name(name) : call_method0(self, reg.s_check_name);
    set_attr(self, reg.s_name, checked.ptr());
}

void init_int_constant(PyObject *self, PyObject *constant, PyObject *args, PyObject *kwargs) {
    base_init(self, args, kwargs);
    // PyLong_Check accepts Python bools as well, and the value is stored unchanged, whereas
    // dispatch_element turns a bool into a true or false node.
    if (!PyLong_Check(constant)) raise(PyExc_TypeError, "Expected an int, but found " + type_text(constant));
    set_attr(self, reg.s_constant, constant);
}

namespace {

// Argument counts the library's constructors accept, for the native path; anything
// else goes through the class so that the call fails with its own message.
bool native_arity(Kind kind, Py_ssize_t count) {
    switch (kind) {
    case Kind::Add: case Kind::And: case Kind::Xor: case Kind::Or: case Kind::Iff: case Kind::Multiply:
        // Any count passes here; the minimum of two for Xor and Iff is tested after unpacking,
        // since one list argument may bring several operands.
        return true;
    case Kind::Not: case Kind::Minus: case Kind::Bool: case Kind::Int: case Kind::IntConstant:
        return count == 1;
    case Kind::If: case Kind::Substract: case Kind::Power: case Kind::PseudoBooleanExpression:
    case Kind::Equality: case Kind::LessThan: case Kind::LessOrEqual: case Kind::GreaterThan:
    case Kind::GreaterOrEqual: case Kind::BiExpression:
        return count == 2;
    default:
        return false;
    }
}

}  // namespace

// Above zero, nodes built on this thread are taken out of the cyclic collector and abelian_unify
// makes no chains. Being a count and not a flag, it can cover nested scopes.
thread_local int untracked_building = 0;

namespace {

// Out of the cyclic collector: a node of the conversion, its record and its operand tuple
// hold nothing that refers back to them.
void untrack_object(PyObject *object) {
    if (PyObject_IS_GC(object) && PyObject_GC_IsTracked(object)) PyObject_GC_UnTrack(object);
}

py::object build_kind_tracked(Kind kind, PyObject *const *args, Py_ssize_t count, PyObject *properties);

}  // namespace

py::object build_kind(Kind kind, PyObject *const *args, Py_ssize_t count, PyObject *properties) {
    py::object node = build_kind_tracked(kind, args, count, properties);
    // Nodes made by calling the class keep their normal tracking, hence the same arity test that
    // chose the native path. A new kind of reference back from an operand to its node would form a
    // cycle that the collector could not free.
    if (untracked_building > 0 && native_arity(kind, count)) untrack_object(node.ptr());
    return node;
}

namespace {

py::object build_kind_tracked(Kind kind, PyObject *const *args, Py_ssize_t count, PyObject *properties) {
    if (!native_arity(kind, count)) {
        py::object node = steal(PyObject_Vectorcall(type_of(kind), args, count, nullptr));
        // The constructor has already stored a record of its own, so the given one has to be set
        // afterwards to take its place.
        if (properties != nullptr) set_attr(node.ptr(), reg.s_properties, properties);
        return node;
    }
    py::object node = alloc_node(kind);
    PyObject *self = node.ptr();
    const bool untrack = untracked_building > 0;
    // The given record is handed on without copying it here, which also avoids allocating a
    // default one just to replace it.
    if (properties != nullptr) {
        set_attr(self, reg.s_properties, properties);
    } else {
        py::object record = new_properties();
        if (untrack) untrack_object(record.ptr());
        set_attr(self, reg.s_properties, record.ptr());
    }
    switch (kind) {
    case Kind::Add: case Kind::And: case Kind::Xor: case Kind::Or: case Kind::Iff: case Kind::Multiply: {
        py::object tuple = steal(PyTuple_New(count));
        for (Py_ssize_t i = 0; i < count; ++i) {
            // PyTuple_SET_ITEM takes over a reference and args are borrowed, so each one needs a
            // reference of its own first.
            Py_INCREF(args[i]);
            PyTuple_SET_ITEM(tuple.ptr(), i, args[i]);
        }
        py::object operands = unpack_args(tuple.ptr());
        // unpack_args returns either the tuple filled just above or a new one, so untracking it
        // does not touch a tuple that belongs to the caller.
        if (untrack) untrack_object(operands.ptr());
        store_operands(self, operands.ptr());
        // From here on the checks repeat those of init_nary in the same order, so native building
        // and the Python constructor refuse the same input with the same errors; change both
        // together, and extend_merge with them.
        if (kind == Kind::Xor || kind == Kind::Iff) {
            Py_ssize_t n = PyTuple_GET_SIZE(operands.ptr());
            if (n < 2) {
                if (kind == Kind::Xor)
                    raise(PyExc_ValueError, "Expected at least two operands, found " + std::to_string(n));
                core::raise_exception("Iff requires at least 2 operands, but found " + std::to_string(n));
            }
        }
        if (kind != Kind::Add && kind != Kind::Multiply) {
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(operands.ptr()); ++i)
                if (!is_fully_boolean(PyTuple_GET_ITEM(operands.ptr(), i)))
                    raise(PyExc_TypeError, "Unexpected non boolean operand in a boolean expression");
        }
        return node;
    }
    case Kind::Not: {
        py::object operand = dispatch_element(args[0]);
        set_attr(self, reg.s_operand, operand.ptr());
        if (!is_fully_boolean(operand.ptr()))
            raise(PyExc_TypeError, "Unexpected non boolean operand in a boolean expression");
        return node;
    }
    case Kind::Minus:
        set_attr(self, reg.s_operand, args[0]);
        return node;
    case Kind::Bool: case Kind::Int:
        set_attr(self, reg.s_name, args[0]);
        // The raw name is written first and then replaced, in the same order as
        // init_atom_variable; for a None name the second write stores the generated one.
        set_attr(self, reg.s_name, check_name(args[0]).ptr());
        return node;
    case Kind::IntConstant:
        if (!PyLong_Check(args[0])) raise(PyExc_TypeError, "Expected an int, but found " + type_text(args[0]));
        set_attr(self, reg.s_constant, args[0]);
        return node;
    // native_arity has already let through exactly two arguments for these kinds, so both reads of
    // args are in range.
    default: {  // the two-operand classes
        py::object left = dispatch_element(args[0]);
        py::object right = dispatch_element(args[1]);
        set_attr(self, reg.s_left, left.ptr());
        set_attr(self, reg.s_right, right.ptr());
        if (kind == Kind::If && (!is_fully_boolean(left.ptr()) || !is_fully_boolean(right.ptr())))
            raise(PyExc_TypeError, "Unexpected non boolean operand in a boolean expression");
        return node;
    }
    }
}

}  // namespace

// cls may be any callable. An exact library class is built natively; a user subclass is Foreign
// and gets called, so its own __init__ runs, and the record is set on the result.
py::object build_node(PyObject *cls, PyObject *const *args, Py_ssize_t count, PyObject *properties) {
    if (PyType_Check(cls)) {
        Kind kind = kind_of_type(cls);
        if (kind != Kind::Foreign) return build_kind(kind, args, count, properties);
    }
    py::object node = steal(PyObject_Vectorcall(cls, args, count, nullptr));
    if (properties != nullptr) set_attr(node.ptr(), reg.s_properties, properties);
    return node;
}

// ---- Merging ----

namespace {

bool record_is_plain(PyObject *record) { return Py_TYPE(record) == reinterpret_cast<PyTypeObject *>(reg.properties_type); }

// A plain record blocks merging while force_parenthesis is set, which keeps the parentheses
// visible as a nested node. A custom record decides through its own method.
bool can_unify_not_expression(PyObject *record) {
    if (record_is_plain(record)) return !truth(get_attr(record, reg.s_force_parenthesis).ptr());
    return truth(call_method0(record, reg.s_can_unify_not_expression).ptr());
}

// Only the first operand's record is asked. With a plain record the two may merge when their
// force_parenthesis values are equal.
bool can_unify(PyObject *record, PyObject *other) {
    if (record_is_plain(record)) {
        py::object mine = get_attr(record, reg.s_force_parenthesis);
        py::object theirs = get_attr(other, reg.s_force_parenthesis);
        return truth(steal(PyObject_RichCompare(mine.ptr(), theirs.ptr(), Py_EQ)).ptr());
    }
    return truth(call_method1(record, reg.s_can_unify, other).ptr());
}

// Returns None when the node offers no merge, which tells the caller to try the other operand or
// to build a new node. is_primary is true for either operand, so the node whose hook runs has its
// operands placed first.
py::object unify_hook(PyObject *node, PyObject *other, PyObject *cls) {
    Kind k = kind_of(node);
    if (k == Kind::Foreign) {
        py::object method = get_attr(node, reg.s_unify);
        py::dict kwargs;
        kwargs[reg.s_is_primary] = py::bool_(true);
        return steal(PyObject_Call(method.ptr(), py::make_tuple(borrow(other), borrow(cls)).ptr(), kwargs.ptr()));
    }
    if (is_nary(k)) return abelian_unify(node, other, cls, true);
    return py::none();
}

}  // namespace

// Joins a and b under cls, widening an existing node where possible. For And, (x & y) with z gives
// And(x, y, z). For x with (y & z) the first hook gives None and the second puts its own operands
// first: And(y, z, x). If either record forces parentheses, the result is a plain pair such as
// And(And(x, y), z).
py::object unify_or_instantiate(PyObject *a, PyObject *b, PyObject *cls) {
    PyObject *pair[2] = {a, b};
    bool node[2] = {is_expression(a), is_expression(b)};
    py::object records[2];
    for (int i = 0; i < 2; ++i) {
        if (!node[i]) continue;
        records[i] = get_attr(pair[i], reg.s_properties);
        if (!can_unify_not_expression(records[i].ptr())) return build_node(cls, pair, 2);
    }
    if (node[0] && node[1] && !can_unify(records[0].ptr(), records[1].ptr())) return build_node(cls, pair, 2);
    for (int i = 0; i < 2; ++i) {
        // A value that is not a node, such as True or a list, has no record and no hook; the node
        // on the other side decides alone.
        if (!node[i]) continue;
        py::object merged = unify_hook(pair[i], pair[1 - i], cls);
        if (!merged.is_none()) return merged;
    }
    if (node[0] && node[1]) {
        // The new node takes over the first operand's record itself. A custom record instead
        // computes a combined one, which is set once the node exists.
        if (record_is_plain(records[0].ptr())) return build_node(cls, pair, 2, records[0].ptr());
        py::object e = build_node(cls, pair, 2);
        py::object record = call_method1(records[0].ptr(), reg.s_unify_props, records[1].ptr());
        set_attr(e.ptr(), reg.s_properties, record.ptr());
        return e;
    }
    for (int i = 0; i < 2; ++i) {
        if (!node[i]) continue;
        if (record_is_plain(records[i].ptr())) return build_node(cls, pair, 2, records[i].ptr());
        py::object e = build_node(cls, pair, 2);
        set_attr(e.ptr(), reg.s_properties, call_method0(records[i].ptr(), reg.s_unify_not_expression).ptr());
        return e;
    }
    return build_node(cls, pair, 2);
}

namespace {

// Below this length a merged node keeps a plain tuple: a chain costs two small objects more.
constexpr Py_ssize_t chain_threshold = 16;

// The operands `o` brings to a merge, unpacked as the constructors do (a list or tuple
// operand contributes its converted items).
std::vector<py::object> merged_operands(PyObject *o, bool other_inside) {
    py::object theirs;
    // An operand of another class is added whole. If it is a list, the loop below still splices
    // it, so merging with [x, True] adds x and the true node.
    if (!other_inside) {
        theirs = py::make_tuple(borrow(o));
    } else if (is_nary(kind_of(o))) {
        OperandView view(o);
        // The tuple holds its own references, so the operands stay alive after the view, and any
        // pin it has, ends with this block.
        theirs = steal(PyTuple_New(view.size()));
        for (Py_ssize_t i = 0; i < view.size(); ++i) {
            Py_INCREF(view[i]);
            PyTuple_SET_ITEM(theirs.ptr(), i, view[i]);
        }
    } else {
        theirs = steal(PySequence_Tuple(get_attr(o, reg.s_operands).ptr()));
    }
    std::vector<py::object> added;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(theirs.ptr()); ++i) {
        PyObject *arg = PyTuple_GET_ITEM(theirs.ptr(), i);
        if (PyList_Check(arg) || PyTuple_Check(arg)) {
            py::object items = steal(PySequence_Tuple(arg));
            for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(items.ptr()); ++j)
                added.push_back(dispatch_element(PyTuple_GET_ITEM(items.ptr(), j)));
        } else {
            added.push_back(borrow(arg));
        }
    }
    return added;
}

// One step of a chain: the node `self` of class `kind` holds a chain that its constructor
// checked; only the added operands need checking. Builds what the constructor would.
py::object extend_merge(Kind kind, PyObject *stored, PyObject *o, PyObject *cls) {
    int other_inside = PyObject_IsInstance(o, cls);
    if (other_inside < 0) throw py::error_already_set();
    // Gathering, counting and checking come before extend_chain, so a refused operand raises
    // without adding anything to the chain that the existing node uses.
    std::vector<py::object> added = merged_operands(o, other_inside != 0);
    if (kind == Kind::Xor || kind == Kind::Iff) {
        Py_ssize_t n = chain_items(stored).size + static_cast<Py_ssize_t>(added.size());
        if (n < 2) {
            if (kind == Kind::Xor) raise(PyExc_ValueError, "Expected at least two operands, found " + std::to_string(n));
            core::raise_exception("Iff requires at least 2 operands, but found " + std::to_string(n));
        }
    }
    if (kind != Kind::Add && kind != Kind::Multiply) {
        for (const py::object &op : added)
            if (!is_fully_boolean(op.ptr()))
                raise(PyExc_TypeError, "Unexpected non boolean operand in a boolean expression");
    }
    py::object node = alloc_node(kind);
    // The merged node starts with a default record, as a constructed one would; the record of the
    // extended node is not carried over.
    set_attr(node.ptr(), reg.s_properties, new_properties().ptr());
    store_operands(node.ptr(), extend_chain(stored, added).ptr());
    return node;
}

}  // namespace

// Merges o into self when self is an instance of cls, and returns None otherwise. An o of the same
// class contributes its operands, and another o is added as one operand.
py::object abelian_unify(PyObject *self, PyObject *o, PyObject *cls, bool is_primary) {
    int inside = PyObject_IsInstance(self, cls);
    if (inside < 0) throw py::error_already_set();
    if (!inside) return py::none();
    Kind kind = kind_of(self);
    // Chains grow at the end, so self has to come first. cls must be exactly self's library class,
    // because a subclass has to be built by its own constructor.
    bool chaining = is_primary && untracked_building == 0 && is_nary(kind) && kind != Kind::AbelianSemiGroup &&
                    type_of(kind) == cls;
    if (chaining) {
        py::object stored = stored_operands(self);
        if (stored && is_chain_of(stored.ptr(), kind)) return extend_merge(kind, stored.ptr(), o, cls);
    }
    py::object mine = steal(PySequence_Tuple(get_attr(self, reg.s_operands).ptr()));
    int other_inside = PyObject_IsInstance(o, cls);
    if (other_inside < 0) throw py::error_already_set();
    py::object theirs = other_inside ? steal(PySequence_Tuple(get_attr(o, reg.s_operands).ptr()))
                                     : py::make_tuple(borrow(o));
    // With self holding (a, b) and o = c, a primary self gives (a, b, c) and a secondary one gives
    // (c, a, b).
    py::object seq = is_primary ? steal(PySequence_Concat(mine.ptr(), theirs.ptr()))
                                : steal(PySequence_Concat(theirs.ptr(), mine.ptr()));
    py::object merged = build_node(cls, &PyTuple_GET_ITEM(seq.ptr(), 0), PyTuple_GET_SIZE(seq.ptr()));
    if (chaining && kind_of(merged.ptr()) == kind) {
        // Long enough to be extended again: later steps append to a shared chain.
        py::object stored = stored_operands(merged.ptr());
        // Adding one operand to a node of 15 reaches 16 and turns its tuple into a chain. The next
        // merge then goes through extend_merge and checks just the new operand, where each step
        // would otherwise copy and recheck the whole row.
        if (stored && PyTuple_CheckExact(stored.ptr()) && PyTuple_GET_SIZE(stored.ptr()) >= chain_threshold)
            store_operands(merged.ptr(), chain_from_tuple(kind, stored.ptr()).ptr());
    }
    return merged;
}

// Unnests operands of self's own class level by level, with a loop, so deep nesting does not use
// up the call stack. The order is by depth, not left to right: And(And(a, b), c) keeps c in the
// first round, then a and b, and gives And(c, a, b). Subclass instances of that class are opened
// too.
py::object flatten(PyObject *self) {
    PyObject *cls = reinterpret_cast<PyObject *>(Py_TYPE(self));
    std::vector<py::object> kept;
    std::vector<py::object> level;
    {
        OperandView view(self);
        for (PyObject *op : view) level.push_back(borrow(op));
    }
    while (!level.empty()) {
        std::vector<py::object> next;
        for (py::object &item : level) {
            int inside = PyObject_IsInstance(item.ptr(), cls);
            if (inside < 0) throw py::error_already_set();
            if (inside) {
                OperandView view(item.ptr());
                for (PyObject *op : view) next.push_back(borrow(op));
            } else {
                kept.push_back(item);
            }
        }
        // The nested operands found in this round become the next one; the loop ends once a round
        // finds no further node of the class.
        level.swap(next);
    }
    std::vector<PyObject *> args;
    for (py::object &item : kept) args.push_back(item.ptr());
    // A new node is built even if nothing was nested, and self's properties record is not passed
    // on.
    return build_node(cls, args.data(), static_cast<Py_ssize_t>(args.size()));
}

}  // namespace kelvane::modelling
