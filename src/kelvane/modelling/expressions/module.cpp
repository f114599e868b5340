// kelvane.modelling.expressions: the module body. Imports first, then the classes in
// their creation order, each with its members in definition order; the method bodies
// live in the other files of this folder (see nodes.hpp).
#include "kelvane/core/docs.hpp"
#include "kelvane/core/classbuilder.hpp"
#include "kelvane/core/errors.hpp"
#include "kelvane/modelling/expressions/nodes.hpp"

namespace py = pybind11;

namespace kelvane {

using core::ClassBuilder;
using core::Params;
using core::raise;
using namespace modelling;

namespace {

// Builds the Python classes of the expression module and binds their methods to the native
// functions of the modelling namespace. init_modelling_expressions runs the build_ functions in an
// order that has a base class on the module before a subclass looks it up there. The def_ helpers
// store a kind in the methods they define, so an inherited method keeps the rule of the class that
// defined it. Classes, the two Bool constants and the CNF steps that native code needs again are
// kept as bare pointers in the shared reg. Docstrings are attached last, once the classes exist.
py::object staticmethod(py::object fn) { return py::module_::import("builtins").attr("staticmethod")(fn); }
py::object classmethod(py::object fn) { return py::module_::import("builtins").attr("classmethod")(fn); }

// Binds a method, not an attribute, so callers write node.is_clause(). The lambda holds its own
// reference to value and returns that same object on every call.
void def_constant(ClassBuilder &cls, const char *name, py::object value) {
    cls.def(name, [value](py::object) { return value; }, py::arg("self"));
}

// A static method taking any number of positional values, named `param`.
template <typename F>
void def_variadic_static(ClassBuilder &cls, const char *name, const char *param, F &&f) {
    Params params{core::var_args(param)};
    // Wrapped as a staticmethod so that a call through an instance passes no self; the parameter
    // list names nothing but the values.
    cls.attr(name, staticmethod(cls.function(name, &params, std::forward<F>(f))));
}

// Ends a class. Setting it on the module has to happen before a subclass is begun, since
// subclasses fetch their bases with m.attr. With the default kind Foreign the registration is
// skipped, as for Representor or ExpressionProperties, which are not nodes.
py::object finish(py::module_ &m, ClassBuilder &cls, const char *name, Kind kind = Kind::Foreign) {
    py::object klass = cls.build();
    m.attr(name) = klass;
    if (kind != Kind::Foreign) register_kind(kind, klass);
    return klass;
}

// Expression itself gets no evaluate, and neither do Operation, BiExpression or
// PseudoBooleanExpression. A node of a class without one fails at the attribute lookup, which the
// default branch of evaluate_as counts on.
void def_evaluate(ClassBuilder &cls, Kind kind) {
    cls.def("evaluate", [kind](py::object self, py::object interpretation) {
        return evaluate_as(kind, self.ptr(), interpretation.ptr());
    }, py::arg("self"), py::arg("interpretation"));
}

// py::args is a tuple, as operate requires, and may be empty; the n-ary branch of operate then
// raises IndexError.
void def_operate_variadic(ClassBuilder &cls, Kind kind) {
    def_variadic_static(cls, "operate", "ops", [kind](py::args ops) { return operate(kind, ops.ptr()); });
}

// The fixed signature turns a wrong number of values into a TypeError before operate reads items 0
// and 1 unchecked.
void def_operate_pair(ClassBuilder &cls, Kind kind) {
    cls.def_static("operate", [kind](py::object a, py::object b) {
        return operate(kind, py::make_tuple(a, b).ptr());
    }, py::arg("a"), py::arg("b"));
}

// One named parameter, packed into a tuple of one because operate reads its values from a tuple.
void def_operate_one(ClassBuilder &cls, Kind kind) {
    cls.def_static("operate", [kind](py::object a) { return operate(kind, py::make_tuple(a).ptr()); }, py::arg("a"));
}

// args holds the operands without self, which has a parameter of its own. The kind is fixed when
// the class is defined, so a Python subclass of And that calls super().__init__ is still set up by
// the And rule.
void def_nary_init(ClassBuilder &cls, Kind kind) {
    cls.def("__init__", [kind](py::object self, py::args args) { init_nary(kind, self.ptr(), args.ptr()); },
            py::arg("self"));
}

// Used for the base PseudoBooleanExpression too, whose kind makes both functions raise
// NotImplementedError. The comparison classes bind their own pair over it, with the kind that
// picks the rewriting.
void def_comparison_rewrites(ClassBuilder &cls, Kind kind) {
    cls.def("negate", [kind](py::object self) { return negate(kind, self.ptr()); }, py::arg("self"));
    cls.def("to_less_than", [kind](py::object self) { return to_less_than(kind, self.ptr()); }, py::arg("self"));
}

// Binary operator methods: convert the other operand, then merge or build.
void def_operators(ClassBuilder &cls) {
    // The outer lambda may hold cls by reference because it runs only inside this function. The
    // method it defines outlives the call and therefore captures kind and reflected by value.
    auto merging = [&cls](const char *name, Kind kind, bool reflected) {
        cls.def(name, [kind, reflected](py::object self, py::object o) {
            // Conversion comes first, so that a plain True or an int on the other side is a node
            // by the time the two operands are combined.
            py::object other = dispatch_element(o.ptr());
            // Python calls x.__rsub__(3) for 3 - x, so self is the right operand and the two are
            // swapped back. For Substract and Power the order changes the value; for And or Add it
            // keeps the order as written, which exactly_equals compares.
            if (reflected) return unify_or_instantiate(other.ptr(), self.ptr(), type_of(kind));
            // May merge instead of nesting: in a & b & c the And on the left can take c in and
            // become one node of three operands.
            return unify_or_instantiate(self.ptr(), other.ptr(), type_of(kind));
        }, py::arg("self"), py::arg("o"));
    };
    // Builds a new node without an attempt to merge. Comparisons are not associative, so (a < b) <
    // c must not turn into one node of three operands.
    auto direct = [&cls](const char *name, Kind kind) {
        cls.def(name, [kind](py::object self, py::object o) {
            py::object other = dispatch_element(o.ptr());
            PyObject *args[2] = {self.ptr(), other.ptr()};
            return build_kind(kind, args, 2);
        }, py::arg("self"), py::arg("o"));
    };
    // == yields an Equality node and no truth value. Code that needs to know whether two trees are
    // the same has to use exactly_equals.
    direct("__eq__", Kind::Equality);
    merging("_iff", Kind::Iff, false);
    merging("__and__", Kind::And, false);
    merging("__rand__", Kind::And, true);
    merging("__or__", Kind::Or, false);
    merging("__ror__", Kind::Or, true);
    // The comparisons need no reflected forms: Python answers 3 < x by calling x.__gt__(3), which
    // gives x > 3, the same constraint with its sides exchanged.
    direct("__lt__", Kind::LessThan);
    direct("__le__", Kind::LessOrEqual);
    direct("__gt__", Kind::GreaterThan);
    direct("__ge__", Kind::GreaterOrEqual);
    merging("__add__", Kind::Add, false);
    merging("__radd__", Kind::Add, true);
    merging("__xor__", Kind::Xor, false);
    merging("__rxor__", Kind::Xor, true);
    merging("__sub__", Kind::Substract, false);
    merging("__rsub__", Kind::Substract, true);
    // self.ptr() returns a reference to the stored pointer, so its address serves as an argument
    // array of length one.
    cls.def("__invert__", [](py::object self) { return build_kind(Kind::Not, &self.ptr(), 1); }, py::arg("self"));
    cls.def("__neg__", [](py::object self) { return build_kind(Kind::Minus, &self.ptr(), 1); }, py::arg("self"));
    merging("__mul__", Kind::Multiply, false);
    merging("__rmul__", Kind::Multiply, true);
    merging("__pow__", Kind::Power, false);
    merging("__rpow__", Kind::Power, true);
}

// Base of the nodes. list_operands, is_fully_boolean and operate have no general answer and raise
// here; the other methods give a default or a rule over the operands, which subclasses replace
// where theirs differs.
void build_expression(py::module_ &m) {
    ClassBuilder cls(m, "Expression");
    cls.attr("__doc__", py::str("The most general expression: a constant, a variable, a constraint or an operation."));
    cls.def("__init__", [](py::object self) { init_base(self.ptr(), nullptr, nullptr); }, py::arg("self"));
    // Without this a node would count as true, as Python objects do by default, and a and b or if
    // x == 3 would run silently with the wrong meaning. It also makes a search with in raise on a
    // list of nodes, once == has built a node for an element that is not the same object.
    cls.def("__bool__", [](py::object) -> bool {
        raise(PyExc_ValueError, "Expression should not be evaluted to a Python boolean expression");
    }, py::arg("self"));
    cls.def_static("_exactly_equal_constant", [](py::object a, py::object b) -> py::object {
        // Two plain values return the raw result of ==, whatever its type. As soon as one side is
        // a node, the native comparison decides and the answer is a bool.
        if (!is_expression(a.ptr()) && !is_expression(b.ptr()))
            return steal(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ));
        return py::bool_(exactly_equal_constant(a.ptr(), b.ptr()));
    }, py::arg("a"), py::arg("b"));
    cls.def("_exactly_equal_operands", [](py::object self, py::object o) {
        return exactly_equal_operands(self.ptr(), o.ptr());
    }, py::arg("self"), py::arg("o"));
    // Must call exactly_equals_as and not exactly_equals: for a Python subclass exactly_equals
    // calls this very method, and the two would call each other without end.
    cls.def("exactly_equals", [](py::object self, py::object o) {
        return exactly_equals_as(Kind::Expression, self.ptr(), o.ptr());
    }, py::arg("self"), py::arg("o"));
    cls.def("find_exactly_equals", [](py::object self, py::object o) {
        return find_exactly_equals(self.ptr(), o.ptr());
    }, py::arg("self"), py::arg("o"));
    cls.def("with_properties", [](py::object self, py::object properties) {
        return with_properties(self.ptr(), properties.ptr());
    }, py::arg("self"), py::arg("properties"));
    cls.def_static("_dispatch_element", [](py::object value) { return dispatch_element(value.ptr()); }, py::arg("value"));
    def_variadic_static(cls, "_dispatch_elements", "values", [](py::args values) {
        // The result is a lazy map: values are converted while the caller walks it, a failed
        // conversion shows up only then, and a second walk finds nothing.
        py::object convert = py::getattr(type_of(Kind::Expression), "_dispatch_element");
        return py::module_::import("builtins").attr("map")(convert, values);
    });
    cls.def_static("_evaluate_constant", [](py::object a, py::object interpretation) {
        return value_of(a.ptr(), interpretation.ptr());
    }, py::arg("a"), py::arg("interpretation"));
    cls.def_static("_dispatch_equality", [](py::object a, py::object b) {
        PyObject *args[2] = {a.ptr(), b.ptr()};
        // Chooses by the operands, where __eq__ does not: two Bool variables give an Iff, two Int
        // variables an Equality. b is not asked when a is not Boolean.
        if (is_fully_boolean(a.ptr()) && is_fully_boolean(b.ptr())) return build_kind(Kind::Iff, args, 2);
        return build_kind(Kind::Equality, args, 2);
    }, py::arg("a"), py::arg("b"));
    def_operators(cls);
    cls.def_static("_unify_or_instantiate", [](py::object a, py::object b, py::object klass) {
        return unify_or_instantiate(a.ptr(), b.ptr(), klass.ptr());
    }, py::arg("a"), py::arg("b"), py::arg("cls"));
    // None means that nothing was merged. AbelianSemiGroup replaces this default; Substract and
    // Power keep it, so a - b - c stays a nest of two-operand nodes.
    cls.def("unify", [](py::object, py::object, py::object, py::object) { return py::none(); }, py::arg("self"),
            py::arg("o"), py::arg("cls"), py::arg("is_primary"));
    cls.def("list_operands", [](py::object self) -> py::object { raise_on_type(self.ptr()); }, py::arg("self"));
    cls.def("map_tree", [](py::object self, py::object fn) { return map_tree_as(Kind::Expression, self.ptr(), fn.ptr()); },
            py::arg("self"), py::arg("fn"));
    cls.def("map_tree_convergence", [](py::object self, py::object fn) { return map_tree_convergence(self.ptr(), fn.ptr()); },
            py::arg("self"), py::arg("fn"));
    cls.def("map_convergence", [](py::object self, py::object fn) { return map_convergence(self.ptr(), fn.ptr()); },
            py::arg("self"), py::arg("fn"));
    // A Python class that defines __eq__ without __hash__ becomes unhashable, so the two belong in
    // the same class body. AtomVariable and IntConstant bind hashes of their own, by name and by
    // constant.
    cls.def("__hash__", [](py::object self) { return py::int_(hash_as(Kind::Expression, self.ptr())); }, py::arg("self"));
    cls.def("rec_list_operands", [](py::object self) { return rec_list_operands(self.ptr()); }, py::arg("self"));
    // IntConstant and Substract define no answer of their own, so asking them ends here and
    // raises.
    cls.def("is_fully_boolean", [](py::object self) -> bool { raise_on_type(self.ptr()); }, py::arg("self"));
    cls.def("distributive_cnf", [](py::object self, py::object debug) { return distributive_cnf(self.ptr(), debug.ptr()); },
            py::arg("self"), py::arg("debug") = false);
    cls.def("assert_boolean_operands", [](py::object self) { assert_boolean_operands(self.ptr()); }, py::arg("self"));
    cls.def("__repr__", [](py::object self) {
        // A node still inside its constructor (an argument error reports it) has no text yet.
        if (!PyObject_HasAttr(self.ptr(), reg.s_properties))
            return steal(PyBaseObject_Type.tp_repr(self.ptr()));
        // Going through str() lets classes with a __str__ of their own, the variables and the int
        // constants, show the same text in repr.
        return steal(PyObject_Str(self.ptr()));
    }, py::arg("self"));
    cls.def("__str__", [](py::object self) { return expression_str(self.ptr()); }, py::arg("self"));
    // Shows the node as a root: None for the father and true for the primary flag mean that no
    // operation surrounds it. parenthesis is passed on unconverted, while latex is reduced to its
    // truth value.
    cls.def("represent", [](py::object self, py::object parenthesis, py::object latex) {
        return represent(self.ptr(), Py_None, true, parenthesis.ptr(), truth(latex.ptr()));
    }, py::arg("self"), py::arg("parenthesis") = py::none(), py::arg("latex") = false);
    cls.def("represent_by_step", [](py::object self) { return represent_by_step(self.ptr()); }, py::arg("self"));
    // Defaults for the whole hierarchy: Or replaces is_clause, Not and Bool replace is_literal,
    // and UnitaryExpression replaces is_unitary. A lone Bool therefore answers False to is_clause,
    // although it is a literal.
    def_constant(cls, "is_clause", py::bool_(false));
    def_constant(cls, "is_literal", py::bool_(false));
    def_constant(cls, "is_unitary", py::bool_(false));
    // The unary and binary nodes inherit this one. Atom replaces it because a leaf has no working
    // operate, AbelianSemiGroup because it folds the constants it finds among other operands.
    cls.def("try_simplify_constants", [](py::object self) {
        return try_simplify_constants(Kind::Expression, self.ptr());
    }, py::arg("self"));
    // Returning self lets callers ask any node to flatten without checking its class first.
    cls.def("try_flatten", [](py::object self) { return self; }, py::arg("self"));
    // A classmethod, unlike the static versions in the operation classes, because the message
    // needs cls to say which class lacks the operation.
    Params operate_params{"cls", core::var_args("ops")};
    cls.attr("operate", classmethod(cls.function("operate", &operate_params, [](py::object klass, py::args) -> py::object {
        raise(PyExc_NotImplementedError, "On type " + std::string(py::str(klass)));
    })));
    py::object klass = finish(m, cls, "Expression", Kind::Expression);
    // The temporary gives up its own reference at the end of the line; inc_ref leaves one for reg,
    // which stores a bare pointer and would otherwise not keep the function alive.
    reg.expression_init = py::object(klass.attr("__dict__")["__init__"]).inc_ref().ptr();
}

void build_properties(py::module_ &m) {
    ClassBuilder cls(m, "ExpressionProperties");
    cls.attr("__doc__", py::str("Properties of one expression; at present only whether it is parenthesised."));
    cls.def("__init__", [](py::object self, py::object force_parenthesis) {
        set_attr(self.ptr(), reg.s_force_parenthesis, force_parenthesis.ptr());
    }, py::arg("self"), py::arg("force_parenthesis") = false);
    // The flags have to agree: two nodes with forced parentheses may merge, one with and one
    // without may not, so parentheses the user wrote do not vanish into a longer node.
    cls.def("can_unify", [](py::object self, py::object o) {
        py::object mine = get_attr(self.ptr(), reg.s_force_parenthesis);
        py::object theirs = get_attr(o.ptr(), reg.s_force_parenthesis);
        return truth(steal(PyObject_RichCompare(mine.ptr(), theirs.ptr(), Py_EQ)).ptr());
    }, py::arg("self"), py::arg("o"));
    // A plain value has no properties to compare, so it counts as unparenthesised and may merge
    // only where this side forces nothing.
    cls.def("can_unify_not_expression", [](py::object self) {
        return !truth(get_attr(self.ptr(), reg.s_force_parenthesis).ptr());
    }, py::arg("self"));
    cls.def("unify", [](py::object self, py::object o) -> py::object {
        // can_unify is called through the object, so an override in a subclass decides. As the
        // flags agree, the properties of either side suit the merged node; self is returned and
        // nothing new is built.
        if (truth(self.attr("can_unify")(o).ptr())) return self;
        raise(PyExc_ValueError, "Cannot unify " + std::string(py::str(o)));
    }, py::arg("self"), py::arg("o"));
    cls.def("unify_not_expression", [](py::object self) { return self; }, py::arg("self"));
    py::object klass = finish(m, cls, "ExpressionProperties");
    reg.properties_type = klass.inc_ref().ptr();
}

void build_nary(py::module_ &m) {
    // Declared outside the block because AbelianSemiGroup needs it as a base after the first
    // builder is gone.
    py::object operation;
    {
        ClassBuilder cls(m, "Operation", py::make_tuple(m.attr("Expression")));
        operation = finish(m, cls, "Operation", Kind::Operation);
    }
    {
        ClassBuilder cls(m, "AbelianSemiGroup", py::make_tuple(operation));
        cls.attr("__doc__", py::str("Node of an associative and commutative operation with any number of operands."));
        // Takes any operands and keywords and leaves them to init_base. The six operation classes
        // below bind constructors with their own kind instead.
        cls.def("__init__", [](py::object self, py::args args, py::kwargs kwargs) {
            init_base(self.ptr(), args.ptr(), kwargs.ptr());
        }, py::arg("self"));
        cls.def("_unpack_args", [](py::object, py::object args) {
            // PySequence_Tuple accepts any iterable, so a list or a generator works here while the
            // native function receives a tuple.
            return unpack_args(steal(PySequence_Tuple(args.ptr())).ptr());
        }, py::arg("self"), py::arg("args"));
        // Calls flatten by attribute, so a subclass that replaces flatten also changes
        // try_flatten.
        cls.def("try_flatten", [](py::object self) { return self.attr("flatten")(); }, py::arg("self"));
        cls.def("flatten", [](py::object self) { return flatten(self.ptr()); }, py::arg("self"));
        cls.def("try_simplify_constants", [](py::object self) {
            return try_simplify_constants(Kind::AbelianSemiGroup, self.ptr());
        }, py::arg("self"));
        cls.def("list_operands", [](py::object self) { return list_operands_as(Kind::AbelianSemiGroup, self.ptr()); },
                py::arg("self"));
        cls.def("unify", [](py::object self, py::object o, py::object klass, py::object is_primary) {
            return abelian_unify(self.ptr(), o.ptr(), klass.ptr(), truth(is_primary.ptr()));
        }, py::arg("self"), py::arg("o"), py::arg("cls"), py::arg("is_primary"));
        // The operands live in a private storage (see storage.cpp); these three show them
        // as the plain instance attribute `operands`.
        init_storage();
        py::object operands = operands_descriptor();
        // A borrowed pointer for the moment: the local operands keeps the descriptor alive until
        // inc_ref at the end of the block gives the registry a reference of its own.
        reg.operands_descr = operands.ptr();
        cls.attr("operands", operands);
        // copy and pickle ask this hook for the state of a node, operands included, as these are
        // not kept in the instance dict. with_properties depends on it through deepcopy.
        cls.def("__getstate__", [](py::object self) { return nary_getstate(self.ptr()); }, py::arg("self"));
        py::object klass = finish(m, cls, "AbelianSemiGroup", Kind::AbelianSemiGroup);
        // Takes the finished class, so it has to come after finish.
        install_dict_descriptor(klass);
        operands.inc_ref();
    }
    py::object base = m.attr("AbelianSemiGroup");
    {
        ClassBuilder cls(m, "Add", py::make_tuple(base));
        cls.attr("__doc__", py::str("Addition."));
        cls.attr("symbol", py::str("+"));
        def_nary_init(cls, Kind::Add);
        def_evaluate(cls, Kind::Add);
        def_constant(cls, "is_fully_boolean", py::bool_(false));
        def_operate_variadic(cls, Kind::Add);
        finish(m, cls, "Add", Kind::Add);
    }
    {
        ClassBuilder cls(m, "And", py::make_tuple(base));
        cls.attr("__doc__", py::str("Conjunction."));
        cls.attr("symbol", py::str("&"));
        def_nary_init(cls, Kind::And);
        // And answers True without walking through its operands; whether those are Boolean is a
        // question for assert_boolean_operands.
        def_constant(cls, "is_fully_boolean", py::bool_(true));
        def_evaluate(cls, Kind::And);
        def_operate_variadic(cls, Kind::And);
        finish(m, cls, "And", Kind::And);
    }
    {
        ClassBuilder cls(m, "Xor", py::make_tuple(base));
        cls.attr("__doc__", py::str("Exclusive disjunction."));
        cls.attr("symbol", py::str("^"));
        def_nary_init(cls, Kind::Xor);
        def_constant(cls, "is_fully_boolean", py::bool_(true));
        def_evaluate(cls, Kind::Xor);
        def_operate_variadic(cls, Kind::Xor);
        finish(m, cls, "Xor", Kind::Xor);
    }
    {
        ClassBuilder cls(m, "Or", py::make_tuple(base));
        cls.attr("__doc__", py::str("Disjunction."));
        cls.attr("symbol", py::str("|"));
        def_nary_init(cls, Kind::Or);
        def_evaluate(cls, Kind::Or);
        // The answer depends on the operands, so Or needs a function where other classes keep the
        // constant False from Expression.
        cls.def("is_clause", [](py::object self) { return or_is_clause(self.ptr()); }, py::arg("self"));
        def_constant(cls, "is_fully_boolean", py::bool_(true));
        def_operate_variadic(cls, Kind::Or);
        finish(m, cls, "Or", Kind::Or);
    }
    {
        ClassBuilder cls(m, "Iff", py::make_tuple(base));
        cls.attr("__doc__", py::str("Equivalence; an n-operand node, not a two-operand one."));
        cls.attr("symbol", py::str("<->"));
        def_nary_init(cls, Kind::Iff);
        def_evaluate(cls, Kind::Iff);
        def_constant(cls, "is_fully_boolean", py::bool_(true));
        // Two values, although a node may have more operands: try_simplify_constants folds
        // constants pair by pair, so a pair is enough. Calling operate with three values is a
        // TypeError.
        def_operate_pair(cls, Kind::Iff);
        finish(m, cls, "Iff", Kind::Iff);
    }
    {
        ClassBuilder cls(m, "Multiply", py::make_tuple(base));
        cls.attr("__doc__", py::str("Multiplication."));
        cls.attr("symbol", py::str("*"));
        def_nary_init(cls, Kind::Multiply);
        def_evaluate(cls, Kind::Multiply);
        def_operate_variadic(cls, Kind::Multiply);
        def_constant(cls, "is_fully_boolean", py::bool_(false));
        finish(m, cls, "Multiply", Kind::Multiply);
    }
}

void build_unary(py::module_ &m) {
    {
        ClassBuilder cls(m, "UnitaryExpression", py::make_tuple(m.attr("Operation")));
        cls.attr("__doc__", py::str("Node with exactly one operand."));
        // General constructor for subclasses; Not and Minus replace it with one that takes exactly
        // one operand.
        cls.def("__init__", [](py::object self, py::args args, py::kwargs kwargs) {
            init_base(self.ptr(), args.ptr(), kwargs.ptr());
        }, py::arg("self"));
        def_constant(cls, "is_unitary", py::bool_(true));
        cls.def("list_operands", [](py::object self) { return list_operands_as(Kind::UnitaryExpression, self.ptr()); },
                py::arg("self"));
        finish(m, cls, "UnitaryExpression", Kind::UnitaryExpression);
    }
    py::object base = m.attr("UnitaryExpression");
    {
        ClassBuilder cls(m, "Not", py::make_tuple(base));
        cls.attr("__doc__", py::str("Logical negation."));
        cls.attr("symbol", py::str("~"));
        cls.def("__init__", [](py::object self, py::object operand) { init_unary(Kind::Not, self.ptr(), operand.ptr()); },
                py::arg("self"), py::arg("operand"));
        cls.def("is_literal", [](py::object self) { return not_is_literal(self.ptr()); }, py::arg("self"));
        def_constant(cls, "is_fully_boolean", py::bool_(true));
        def_evaluate(cls, Kind::Not);
        def_operate_one(cls, Kind::Not);
        finish(m, cls, "Not", Kind::Not);
    }
    {
        ClassBuilder cls(m, "Minus", py::make_tuple(base));
        cls.attr("__doc__", py::str("Arithmetic negation."));
        cls.attr("symbol", py::str("-"));
        cls.def("__init__", [](py::object self, py::object operand) { init_unary(Kind::Minus, self.ptr(), operand.ptr()); },
                py::arg("self"), py::arg("operand"));
        def_evaluate(cls, Kind::Minus);
        def_operate_one(cls, Kind::Minus);
        def_constant(cls, "is_fully_boolean", py::bool_(false));
        finish(m, cls, "Minus", Kind::Minus);
    }
}

void build_binary(py::module_ &m) {
    {
        ClassBuilder cls(m, "BiExpression", py::make_tuple(m.attr("Operation")));
        cls.attr("__doc__", py::str("Node with two operands, for operations that are not abelian semigroups."));
        // left and right are required, and anything further is handed on to init_binary.
        // Substract, Power and the comparisons use this constructor as it is; If binds its own.
        cls.def("__init__", [](py::object self, py::object left, py::object right, py::args args, py::kwargs kwargs) {
            init_binary(self.ptr(), left.ptr(), right.ptr(), args.ptr(), kwargs.ptr());
        }, py::arg("self"), py::arg("left"), py::arg("right"));
        cls.def("list_operands", [](py::object self) { return list_operands_as(Kind::BiExpression, self.ptr()); },
                py::arg("self"));
        finish(m, cls, "BiExpression", Kind::BiExpression);
    }
    py::object base = m.attr("BiExpression");
    {
        ClassBuilder cls(m, "Substract", py::make_tuple(base));
        cls.attr("__doc__", py::str("Subtraction."));
        cls.attr("symbol", py::str("-"));
        def_evaluate(cls, Kind::Substract);
        def_operate_pair(cls, Kind::Substract);
        finish(m, cls, "Substract", Kind::Substract);
    }
    {
        ClassBuilder cls(m, "If", py::make_tuple(base));
        cls.attr("__doc__", py::str("Implication: If(left, right) is left -> right, false only when left is true and "
                                    "right is false. Both operands are Boolean expressions; True and False become "
                                    "the constants Bool.TRUE and Bool.FALSE. An operand that is not Boolean (an "
                                    "Int, a sum) raises TypeError, and an int, which becomes an IntConstant, "
                                    "NotImplementedError."));
        cls.attr("symbol", py::str("->"));
        // The signature stays open, without names for left and right, and init_if receives the
        // tuple and the keywords as they were passed.
        cls.def("__init__", [](py::object self, py::args args, py::kwargs kwargs) {
            init_if(self.ptr(), args.ptr(), kwargs.ptr());
        }, py::arg("self"));
        def_evaluate(cls, Kind::If);
        def_constant(cls, "is_fully_boolean", py::bool_(true));
        def_operate_pair(cls, Kind::If);
        finish(m, cls, "If", Kind::If);
    }
    {
        ClassBuilder cls(m, "Power", py::make_tuple(base));
        cls.attr("__doc__", py::str("Power."));
        cls.attr("symbol", py::str("**"));
        def_evaluate(cls, Kind::Power);
        def_operate_pair(cls, Kind::Power);
        def_constant(cls, "is_fully_boolean", py::bool_(false));
        finish(m, cls, "Power", Kind::Power);
    }
    {
        ClassBuilder cls(m, "PseudoBooleanExpression", py::make_tuple(base));
        cls.attr("__doc__", py::str("Base of the pseudo-Boolean constraints (the comparisons)."));
        // A comparison is Boolean as a whole even though its operands are numbers, so x < 3 can be
        // an operand of a Boolean node.
        def_constant(cls, "is_fully_boolean", py::bool_(true));
        def_comparison_rewrites(cls, Kind::PseudoBooleanExpression);
        finish(m, cls, "PseudoBooleanExpression", Kind::PseudoBooleanExpression);
    }
    py::object comparison = m.attr("PseudoBooleanExpression");
    // The five comparisons differ in these four values, so one loop builds them. Another
    // comparison would also need its cases in evaluate_as, negate and to_less_than.
    struct Row {
        const char *name, *symbol, *doc;
        Kind kind;
    };
    const Row rows[] = {
        {"Equality", "==", "Equality constraint.", Kind::Equality},
        {"LessThan", "<", "Less-than constraint.", Kind::LessThan},
        {"LessOrEqual", "<=", "Less-or-equal constraint.", Kind::LessOrEqual},
        {"GreaterThan", ">", "Greater-than constraint.", Kind::GreaterThan},
        {"GreaterOrEqual", ">=", "Greater-or-equal constraint.", Kind::GreaterOrEqual},
    };
    for (const Row &row : rows) {
        ClassBuilder cls(m, row.name, py::make_tuple(comparison));
        cls.attr("__doc__", py::str(row.doc));
        cls.attr("symbol", py::str(row.symbol));
        // The kind is passed by value, so the methods do not refer to the local table after this
        // function has returned.
        def_evaluate(cls, row.kind);
        def_comparison_rewrites(cls, row.kind);
        finish(m, cls, row.name, row.kind);
    }
}

void build_atoms(py::module_ &m) {
    {
        ClassBuilder cls(m, "Atom", py::make_tuple(m.attr("Expression")));
        cls.attr("__doc__", py::str("Leaf: a variable or a constant."));
        // The version in Expression would end in operate, which raises for a leaf. A leaf has
        // nothing to fold, so it returns itself.
        cls.def("try_simplify_constants", [](py::object self) { return self; }, py::arg("self"));
        finish(m, cls, "Atom", Kind::Atom);
    }
    {
        ClassBuilder cls(m, "AtomVariable", py::make_tuple(m.attr("Atom")));
        cls.attr("__doc__", py::str("A named variable of the problem."));
        // A letter or underscore, then letters, digits or underscores: x_1 fits, 1x does not. The
        // pattern has no end anchor, so match() would accept x-1 on the strength of its x; testing
        // a whole name takes fullmatch().
        cls.attr("name_pattern", py::module_::import("re").attr("compile")("[_a-zA-Z][A-Za-z0-9_]*"));
        cls.def("__init__", [](py::object self, py::object name, py::args args, py::kwargs kwargs) {
            init_atom_variable(self.ptr(), name.ptr(), args.ptr(), kwargs.ptr());
        }, py::arg("self"), py::arg("name"));
        cls.def("exactly_equals", [](py::object self, py::object o) {
            return exactly_equals_as(Kind::AtomVariable, self.ptr(), o.ptr());
        }, py::arg("self"), py::arg("o"));
        cls.def("_check_name", [](py::object self) { return check_name(get_attr(self.ptr(), reg.s_name).ptr()); },
                py::arg("self"));
        def_evaluate(cls, Kind::AtomVariable);
        // Returns the stored object itself; Python demands a str from __str__, so name has to be
        // one.
        cls.def("__str__", [](py::object self) { return get_attr(self.ptr(), reg.s_name); }, py::arg("self"));
        cls.def("__hash__", [](py::object self) { return py::int_(hash_as(Kind::AtomVariable, self.ptr())); },
                py::arg("self"));
        cls.def("list_operands", [](py::object self) { return list_operands_as(Kind::AtomVariable, self.ptr()); },
                py::arg("self"));
        cls.def("map_tree", [](py::object self, py::object fn) {
            return map_tree_as(Kind::AtomVariable, self.ptr(), fn.ptr());
        }, py::arg("self"), py::arg("fn"));
        finish(m, cls, "AtomVariable", Kind::AtomVariable);
    }
    py::object variable = m.attr("AtomVariable");
    // The lambda in Bool.parse copies this object and so holds a reference to the module for as
    // long as the method exists.
    py::object module = m;
    {
        ClassBuilder cls(m, "Bool", py::make_tuple(variable));
        cls.attr("__doc__", py::str("Boolean variable."));
        // Takes a name and nothing else: the empty tuple and the null keywords fill the places of
        // the extra arguments that the constructor of AtomVariable accepts.
        cls.def("__init__", [](py::object self, py::object name) {
            init_atom_variable(self.ptr(), name.ptr(), reg.empty_tuple, nullptr);
        }, py::arg("self"), py::arg("name"));
        cls.def_static("parse", [module](py::object txt) {
            // The parser is looked up on the module at call time, so a replacement set there is
            // used.
            return module.attr("parse_boolean_environment")(txt);
        }, py::arg("txt"));
        def_constant(cls, "is_literal", py::bool_(true));
        def_constant(cls, "is_fully_boolean", py::bool_(true));
        cls.def_static("get_constant", [](py::object value) {
            // A real bool is demanded: 1 is refused although 1 == True. The check also makes the
            // choice below complete, as True and False are the only two bool objects.
            if (!PyBool_Check(value.ptr()))
                raise(PyExc_TypeError, "Expected a bool, but found " + type_text(value.ptr()));
            // reg.true_ and reg.false_ are read when the method is called; they are filled in
            // further down, after the class exists.
            return borrow(value.ptr() == Py_True ? reg.true_ : reg.false_);
        }, py::arg("value"));
        // Bool needs an evaluate of its own because its rule looks for the two constants first.
        // Int binds none and inherits that of AtomVariable, which goes straight to the name.
        def_evaluate(cls, Kind::Bool);
        // The two constants stay themselves through copy, deepcopy and pickle.
        cls.def("__reduce_ex__", [](py::object self, py::object protocol) { return bool_reduce(self.ptr(), protocol.ptr()); },
                py::arg("self"), py::arg("protocol"));
        finish(m, cls, "Bool", Kind::Bool);
    }
    {
        ClassBuilder cls(m, "Int", py::make_tuple(variable));
        cls.attr("__doc__", py::str("Integer variable (no bounds, no domain)."));
        cls.def("__init__", [](py::object self, py::object name) {
            init_atom_variable(self.ptr(), name.ptr(), reg.empty_tuple, nullptr);
        }, py::arg("self"), py::arg("name"));
        def_constant(cls, "is_fully_boolean", py::bool_(false));
        finish(m, cls, "Int", Kind::Int);
    }
    // The constants are Bool instances, so they can be made only after the class is built.
    // Identity with reg.true_ and reg.false_ sets them apart, not their names: another Bool of the
    // same name is looked up in the interpretation like any variable.
    py::object bool_class = m.attr("Bool");
    py::object constant_true = bool_class(py::str("__CONSTANT_TRUE__"));
    // The extra reference belongs to reg, so its pointer stays valid even if the class attribute
    // is replaced.
    reg.true_ = constant_true.inc_ref().ptr();
    // The attribute has to match the text Bool.TRUE that bool_reduce returns, because unpickling
    // finds the constant by that path. The same holds for FALSE below.
    bool_class.attr("TRUE") = constant_true;
    py::object constant_false = bool_class(py::str("__CONSTANT_FALSE__"));
    reg.false_ = constant_false.inc_ref().ptr();
    bool_class.attr("FALSE") = constant_false;
    {
        // Derives from Atom and not from AtomVariable: it has a constant in place of a name, so it
        // brings its own equality, hash, text and tree methods.
        ClassBuilder cls(m, "IntConstant", py::make_tuple(m.attr("Atom")));
        cls.attr("__doc__", py::str("Integer constant."));
        cls.def("__init__", [](py::object self, py::object constant, py::args args, py::kwargs kwargs) {
            init_int_constant(self.ptr(), constant.ptr(), args.ptr(), kwargs.ptr());
        }, py::arg("self"), py::arg("constant"));
        cls.def("exactly_equals", [](py::object self, py::object o) {
            return exactly_equals_as(Kind::IntConstant, self.ptr(), o.ptr());
        }, py::arg("self"), py::arg("o"));
        def_evaluate(cls, Kind::IntConstant);
        cls.def("__str__", [](py::object self) { return steal(PyObject_Str(get_attr(self.ptr(), reg.s_constant).ptr())); },
                py::arg("self"));
        cls.def("list_operands", [](py::object self) { return list_operands_as(Kind::IntConstant, self.ptr()); },
                py::arg("self"));
        cls.def("map_tree", [](py::object self, py::object fn) {
            return map_tree_as(Kind::IntConstant, self.ptr(), fn.ptr());
        }, py::arg("self"), py::arg("fn"));
        cls.def("is_negative", [](py::object self) {
            // The comparison gives -1 with a Python error set when it fails, so failure is sorted
            // out before the number is read as yes or no.
            int below = PyObject_RichCompareBool(get_attr(self.ptr(), reg.s_constant).ptr(), py::int_(0).ptr(), Py_LT);
            if (below < 0) throw py::error_already_set();
            return below != 0;
        }, py::arg("self"));
        cls.def("negate", [](py::object self) { return negate(Kind::IntConstant, self.ptr()); }, py::arg("self"));
        cls.def("__hash__", [](py::object self) { return py::int_(hash_as(Kind::IntConstant, self.ptr())); },
                py::arg("self"));
        finish(m, cls, "IntConstant", Kind::IntConstant);
    }
}

void build_comparator(py::module_ &m) {
    ClassBuilder cls(m, "ExactDictionaryComparator");
    cls.attr("__doc__", py::str("A class to compare two dictionaries for exact matching of the objects.\n\n"
                                "Used to implement the translation cache."));
    cls.def("__init__", [](py::object self, py::object obj) { set_attr(self.ptr(), reg.s_obj, obj.ptr()); },
            py::arg("self"), py::arg("obj"));
    // Gives a dict the bool it needs: with a bare node as key, == would build an Equality whose
    // truth value raises. As another type raises here instead of comparing unequal, such a dict
    // should hold wrapped keys only; a different key with the same hash would stop the lookup.
    cls.def("__eq__", [](py::object self, py::object o) {
        if (Py_TYPE(self.ptr()) != Py_TYPE(o.ptr()))
            raise(PyExc_TypeError, "ExactDictionaryComparator is only intended to be used as a dict wrapper");
        return exactly_equals(get_attr(self.ptr(), reg.s_obj).ptr(), get_attr(o.ptr(), reg.s_obj).ptr());
    }, py::arg("self"), py::arg("o"));
    // Uses the hash of obj, which agrees with exactly_equals. The wrapped expression must not
    // change while it serves as a key, or its entry can no longer be found.
    cls.def("__hash__", [](py::object self) { return py::hash(get_attr(self.ptr(), reg.s_obj)); }, py::arg("self"));
    reg.comparator_type = finish(m, cls, "ExactDictionaryComparator").inc_ref().ptr();
}

void build_representor(py::module_ &m) {
    ClassBuilder cls(m, "Representor");
    cls.attr("__doc__", py::str("Prints expressions and constraints in readable form: operator priorities, the "
                                "user's own parentheses, and options for the most and the fewest parentheses."));
    // Classes are fetched by name from the module, so a name that is misspelt or not yet built
    // fails while the module loads.
    auto group = [&m](std::initializer_list<const char *> names) {
        py::list classes;
        for (const char *name : names) classes.append(m.attr(name));
        return classes;
    };
    // The order is the information: classes in one group rank alike, and from If down to Power a
    // later group binds tighter. Multiply comes after Add, so a + b * c needs no parentheses.
    py::list priorities;
    // The five comparisons are listed through their common base, as the variables and int
    // constants are through Atom in the next group.
    priorities.append(group({"PseudoBooleanExpression"}));
    priorities.append(group({"Atom"}));
    priorities.append(group({"If", "Iff"}));
    priorities.append(group({"Or"}));
    priorities.append(group({"Xor"}));
    priorities.append(group({"And"}));
    priorities.append(group({"Add", "Substract"}));
    priorities.append(group({"Multiply"}));
    priorities.append(group({"Minus", "Not"}));
    priorities.append(group({"Power"}));
    cls.attr("priorities", priorities);
    // An equivalence on the left of an implication keeps its parentheses: the parser
    // reads 'a <-> b -> c' as a <-> (b -> c).
    py::list rules;
    // A rule holds two classes and a flag. The pairs share a priority group, Add with Substract
    // and Iff with If, so rank alone cannot settle their parentheses.
    rules.append(py::list(py::make_tuple(m.attr("Add"), m.attr("Substract"), false)));
    rules.append(py::list(py::make_tuple(m.attr("Substract"), m.attr("Add"), true)));
    rules.append(py::list(py::make_tuple(m.attr("Iff"), m.attr("If"), true)));
    cls.attr("associative_rules", rules);
    cls.def_static("get_priority", [](py::object op) { return get_priority(op.ptr()); }, py::arg("op"));
    cls.def_static("should_have_parens", [](py::object father, py::object son, py::object primary, py::object parenthesis) {
        return should_have_parens(father.ptr(), son.ptr(), truth(primary.ptr()), parenthesis.ptr());
    }, py::arg("father"), py::arg("son"), py::arg("is_primary_operand"), py::arg("parenthesis"));
    cls.def_static("_clean_parenthesis_param", [](py::object parenthesis) {
        return clean_parenthesis_param(parenthesis.ptr());
    }, py::arg("parenthesis"));
    cls.def_static("represent", [](py::object root, py::object father, py::object primary, py::object parenthesis,
                                   py::object latex) {
        return represent(root.ptr(), father.ptr(), truth(primary.ptr()), parenthesis.ptr(), truth(latex.ptr()));
    }, py::arg("root"), py::arg("father") = py::none(), py::arg("is_primary_operand") = true,
       py::arg("parenthesis") = py::none(), py::arg("latex") = false);
    cls.def_static("to_latex", [](py::object text) { return to_latex(text.ptr()); }, py::arg("str_repr"));
    cls.def_static("represent_by_step", [](py::object root) { return represent_by_step(root.ptr()); }, py::arg("root"));
    cls.def_static("generate_str", [](py::object root, py::object operands, py::object parenthesis) {
        return generate_str(root.ptr(), operands.ptr(), parenthesis.ptr());
    }, py::arg("root"), py::arg("operands"), py::arg("parenthesis"));
    reg.representor = finish(m, cls, "Representor").inc_ref().ptr();
}

void build_distributive(py::module_ &m) {
    ClassBuilder cls(m, "DistributiveCNF");
    cls.attr("__doc__", py::str("Conversion to CNF by the distributive laws, the way it is done by hand."));
    // body is a plain function pointer, so one lambda serves all three steps and captures nothing
    // but that pointer.
    auto step = [&cls](const char *name, py::object (*body)(PyObject *)) {
        py::object fn = cls.function(name, nullptr, [body](py::object c) { return body(c.ptr()); }, py::arg("c"));
        // The class gets a staticmethod, while reg gets the function inside it, which can be
        // called directly; older Pythons cannot call a staticmethod object itself. The reference
        // added on return belongs to reg.
        cls.attr(name, staticmethod(fn));
        return fn.inc_ref().ptr();
    };
    reg.first_step = step("first_step", first_step);
    reg.second_step = step("second_step", second_step);
    reg.third_step = step("third_step", third_step);
    cls.def_static("to_cnf", [](py::object c, py::object debug) { return to_cnf(c.ptr(), debug.ptr()); }, py::arg("c"),
                   py::arg("debug") = false);
    reg.distributive = finish(m, cls, "DistributiveCNF").inc_ref().ptr();
}

}  // namespace

void init_modelling_expressions(py::module_ &m) {
    // A second load (after its removal from sys.modules) registers the new classes; nodes
    // of the earlier ones are then walked through their methods.
    for (auto &slot : reg.slots) slot = Registry::Slot{};
    // The attribute names in reg are needed as soon as build_atoms creates the Bool constants, so
    // they are set up before the builders run.
    init_names();
    // Stored without a new reference; the pointer is good for as long as the module object lives.
    reg.module = m.ptr();
    for (const char *name : {"collections", "copy", "itertools", "re", "uuid"}) m.attr(name) = py::module_::import(name);
    m.attr("gcd") = py::module_::import("math").attr("gcd");
    m.attr("reduce") = py::module_::import("functools").attr("reduce");
    // Runs before any class is set on m, so nothing in that import may need the classes of this
    // module while it is loading. Bool.parse finds the function later through this attribute.
    m.attr("parse_boolean_environment") = py::module_::import("kelvane.modelling.calc").attr("parse_boolean_environment");

    // The order of the builders matters: build_nary makes Operation, the base used in build_unary
    // and build_binary; build_atoms needs Expression; and build_representor looks up classes from
    // the n-ary, unary, binary and atom builders.
    build_properties(m);
    build_expression(m);
    build_nary(m);
    build_unary(m);
    build_binary(m);
    build_atoms(m);
    build_comparator(m);
    build_representor(m);
    build_distributive(m);
    // Runs after the builders because the keys name finished classes. They are a class or a class
    // with a method here, and bare method names in the table that follows; represent occurs in
    // both, and the text for Expression is applied first.
    core::set_docs(m, {
        {"Operation", "Node of an operation over operands: the base of the n-ary, unary and binary nodes."},
        {"Expression.exactly_equals",
         "True when o is the same tree: the same classes, operands in the same order and equal leaves."},
        {"Expression.find_exactly_equals",
         "This node when it exactly_equals o; else the first direct operand whose tree holds a node\n"
         "that exactly_equals o; else None. TypeError when o is not an expression."},
        {"Expression.list_operands", "The expression's direct operands, as a tuple; () for a leaf."},
        {"Expression.rec_list_operands", "Every node below the expression, level by level from the top, as a list."},
        {"Expression.map_tree", "A copy of the tree with fn applied to every node, from the leaves up."},
        {"Expression.is_fully_boolean", "True when every node of the expression is Boolean (no integers or sums)."},
        {"Expression.distributive_cnf",
         "The expression in conjunctive normal form by the distributive laws, as by hand (the size\n"
         "can grow exponentially); debug prints each step."},
        {"Expression.represent",
         "The expression's text, with the parentheses its operators' priorities need; latex=True\n"
         "gives LaTeX."},
        {"Expression.is_clause", "True for a disjunction of literals."},
        {"Expression.is_literal", "True for a Boolean variable or the negation of one."},
        {"Expression.is_unitary", "True for a node of one operand (a negation)."},
    });
    // One text under a bare name such as evaluate or operate serves the many classes that define
    // that method.
    core::inherit_docs(m, {
        {"evaluate",
         "The value of the expression under interpretation, a dict from variable name to value (a\n"
         "bool for a Bool, an int for an Int). Raises KeyError for a variable it does not give."},
        {"operate", "The node's operation applied to plain values: And.operate(True, False) is False."},
        {"negate", "The negated node: (x < 3).negate() is x >= 3; an IntConstant gives its opposite."},
        {"to_less_than",
         "The comparison rewritten as a LessThan (x > 3 is 3 < x). Raises ValueError for an\n"
         "Equality."},
        {"unify", "Part of building a node: when this node is of class cls, a node of cls with o added to its\n"
         "operands; else None."},
        {"try_simplify_constants", "The node with its constant operands folded where the operation allows it."},
        {"try_flatten", "The node with nested nodes of its own class spliced into it, when it is n-ary."},
        {"flatten", "The node with nested nodes of its own class spliced into it: Or(a, Or(b, c)) is a | b | c."},
        {"represent_by_step", "Every distinct text of the expression that forcing parentheses on some of its nodes gives,\n"
         "as a list."},
        {"can_unify", "True when both properties force parentheses alike."},
        {"can_unify_not_expression", "True when these properties force no parentheses."},
        {"unify_not_expression", "These properties, for a node merged with a plain value."},
        {"with_properties", "A copy of the node with the ExpressionProperties given (forced parentheses)."},
        {"map_tree_convergence", "map_tree(fn) repeated until the tree no longer changes."},
        {"map_convergence", "fn applied to the expression, then to its result, until the result no longer changes."},
        {"assert_boolean_operands", "Raises TypeError when an operand of this Boolean node is not Boolean."},
        {"parse", "The expression that the text txt writes, as parse_boolean_environment reads it."},
        {"get_constant", "The Bool constant for a truth value: get_constant(True) is the constant true."},
        {"is_negative", "True for a constant below 0."},
        {"get_priority", "The printing priority of the operation of node op; ValueError for a non-node."},
        {"should_have_parens", "True when son, an operand of father, is printed in parentheses."},
        {"represent", "The text of root, parenthesised as its place below father needs."},
        {"to_latex", "The LaTeX of an expression's text: operators as \\vee, \\wedge, \\neg{}."},
        {"generate_str", "The text of root from the texts of its operands."},
        {"first_step", "Rewrites ->, <-> and ^ of the node with ~, & and |."},
        {"second_step", "A negation of a conjunction, a disjunction or a negation rewritten one level down (De\n"
         "Morgan, double negation); any other node as it is."},
        {"third_step", "Splices nested nodes of one class and distributes | over &."},
        {"to_cnf",
         "The CNF of c by the distributive laws: the first step, then the second and third until\n"
         "nothing changes; debug prints each pass."},
    });
}

}  // namespace kelvane
