// What the passes share: the dispatch along a node's MRO, operand access, node building
// and the texts of their messages.
#include "kelvane/modelling/translators/translators.hpp"

#include "kelvane/core/errors.hpp"

namespace kelvane::modelling::translate {

// Holds the helpers the translation passes have in common and the table of Python names they look
// up. init_translator_names has to fill treg before a pass uses one of its names. A pass then
// finds the case for a node with dispatch_kind, reads its children through operands_of and creates
// replacements with build or int_constant; not_supported ends the translation of a node that no
// case covers.
Registry treg;

// The interned strings are new references that treg keeps. Interning lets attribute lookups
// usually match a name by identity instead of comparing characters.
void init_translator_names() {
    auto intern = [](const char *text) { return PyUnicode_InternFromString(text); };
    treg.s_encode_expression = intern("_encode_expression");
    treg.s_exprs = intern("exprs");
    treg.s_cnf = intern("cnf");
    treg.s_lits = intern("lits");
    treg.s_clauses = intern("clauses");
    treg.s_var_manager = intern("var_manager");
    treg.s_get_lit = intern("get_lit");
    treg.s_insert = intern("insert");
    treg.s_new_var = intern("new_var");
    treg.s_max_var = intern("max_var");
    treg.s_add_clause = intern("add_clause");
    treg.s_add_clauses = intern("add_clauses");
    treg.s_set_minimum_vars = intern("set_minimum_vars");
    treg.s_at_most_k = intern("at_most_k");
    treg.s_literals = intern("literals");
    treg.s_bound = intern("bound");
    treg.s_weights = intern("weights");
    // Same text as s_max_var, so both fields refer to the same interned object.
    treg.s_max_var_kw = intern("max_var");
    treg.s_process_pb = intern("_process_pb");
    treg.s_pb_normalization = intern("_pb_normalization");
    treg.s_get_lit_method = intern("_get_lit");
    treg.s_full_reify = intern("_full_reify");
    treg.s_half_reify = intern("_half_reify");
    treg.s_reify_clause = intern("_reify_clause");
    treg.s_negate = intern("negate");
    treg.s_to_less_than = intern("to_less_than");
    treg.s_is_negative = intern("is_negative");
    treg.s_to_reify = intern("_to_reify");
    treg.s_pb_expressions = intern("_pb_expressions");
}

// Walks the type's MRO from the type itself towards its bases and returns the first kind that is
// registered, whatever the order of the list. With Expression and Atom both registered, a type
// that has Atom earlier in its MRO gives Atom. Foreign means that nothing matched.
Kind dispatch_kind(PyObject *obj, std::initializer_list<Kind> registered) {
    PyObject *mro = Py_TYPE(obj)->tp_mro;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        Kind k = kind_of_type(PyTuple_GET_ITEM(mro, i));
        // Types without a kind of their own are passed over, so a Python subclass resolves to a
        // known base.
        if (k == Kind::Foreign) continue;
        for (Kind r : registered)
            if (r == k) return k;
    }
    return Kind::Foreign;
}

// Foreign nodes are asked through their Python method, so callers that need tuple access convert
// the result first.
py::object operands_of(PyObject *node) {
    Kind k = kind_of(node);
    if (k == Kind::Foreign) return call_method0(node, reg.s_list_operands);
    return list_operands_as(k, node);
}

// The pointers are borrowed. Temporaries in the braces live until the end of the caller's full
// expression, which covers this call.
py::object build(Kind kind, std::initializer_list<PyObject *> args) {
    return build_kind(kind, args.begin(), static_cast<Py_ssize_t>(args.size()));
}

py::object build(Kind kind, const std::vector<py::object> &args) {
    std::vector<PyObject *> raw;
    raw.reserve(args.size());
    for (const py::object &a : args) raw.push_back(a.ptr());
    return build_kind(kind, raw.data(), static_cast<Py_ssize_t>(raw.size()));
}

py::object int_constant(py::handle value) {
    PyObject *arg = value.ptr();
    return build_kind(Kind::IntConstant, &arg, 1);
}

std::string text(PyObject *obj) { return py::str(obj); }

// Has to throw: the default case of plus_run returns nothing after calling it.
void not_supported(PyObject *expr) {
    core::raise(PyExc_NotImplementedError, "Expression " + type_text(expr) + " not supported");
}

}  // namespace kelvane::modelling::translate
