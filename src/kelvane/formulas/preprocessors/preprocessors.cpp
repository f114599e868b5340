// kelvane.formulas.preprocessors.preprocessors: PreProcessor, a queue of steps run one
// after another on a formula, and propagate, unit propagation under assumptions on a
// Glucose41 solver with the reduction of the clauses done natively.
#include "kelvane/core/classbuilder.hpp"
#include "kelvane/core/errors.hpp"
#define KELVANE_FORMULAS_INTERNAL
#include "kelvane/formulas/construction.hpp"
#include "kelvane/formulas/fastcall.hpp"

#include <climits>
#include <vector>

namespace py = pybind11;
using kelvane::core::ClassBuilder;

namespace kelvane {

namespace {

using formulas::Slots;

py::handle h(PyObject *p) { return py::handle(p); }

// `from <module> import <name>`, with that statement's ImportError for a missing name.
py::object import_name(const char *module, const char *name) {
    // Used while the module is being initialized, so a missing module or name makes the import of
    // this module fail, not a later call.
    py::module_ source = py::module_::import(module);
    PyObject *value = PyObject_GetAttrString(source.ptr(), name);
    if (value != nullptr) return py::reinterpret_steal<py::object>(value);
    // Only a missing attribute becomes an ImportError; other failures of the lookup keep their
    // type. The pending error is then cleared, since formatting the message calls into Python.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    py::str message = py::str("cannot import name '{}' from '{}'").format(name, module);
    py::object error = py::reinterpret_borrow<py::object>(PyExc_ImportError)(message, py::arg("name") = module);
    core::raise_instance(error);
}

// The C call answers 1, 0 or -1, and -1 means that a Python error is pending, for instance for an
// unhashable item looked up in a set. Without the check, -1 would count as found.
bool contains(py::handle container, py::handle item) {
    int found = PySequence_Contains(container.ptr(), item.ptr());
    if (found < 0) throw py::error_already_set();
    return found != 0;
}

// The clause without the literals `propagated` falsifies, or None when it satisfies one.
py::object propagate_clause(py::handle clause, py::handle propagated) {
    // With propagated = {2}, the clause [1, -2, 3] becomes [1, 3]: 2, the negation of -2, is in
    // the set, so -2 is dropped. With {3} the result is None. A clause whose literals are all
    // falsified gives an empty list, not None, so the caller can tell it from a satisfied one.
    py::list reduced;
    for (py::handle lit : py::reinterpret_borrow<py::object>(clause)) {
        if (contains(propagated, lit)) return py::none();
        py::object negation = py::reinterpret_steal<py::object>(PyNumber_Negative(lit.ptr()));
        if (!negation) throw py::error_already_set();
        if (contains(propagated, negation)) continue;
        reduced.append(lit);
    }
    return std::move(reduced);
}

// Values of the propagated literals by variable, for clauses of plain ints.
class Assignment {
public:
    // The vector is indexed by variable and grows on demand; 0 means unassigned. The bits are
    // or-ed in, so assigning -3 after 3 leaves both set in values_[3].
    void assign(long long lit) {
        std::size_t var = static_cast<std::size_t>(lit < 0 ? -lit : lit);
        if (var >= values_.size()) values_.resize(var + 1, 0);
        values_[var] |= lit < 0 ? kFalse : kTrue;
    }
    // +1: lit is assigned true, -1: false, 0: unassigned (a variable assigned both ways,
    // which a conflict-free propagation never gives, counts as true both ways).
    int value(long long lit) const {
        // After assign(3), value(3) is 1 and value(-3) is -1, because only the kTrue bit is set. A
        // variable beyond the end of the vector was never assigned and gives 0. lit must not be 0,
        // which is no literal; the callers rule it out first.
        std::size_t var = static_cast<std::size_t>(lit < 0 ? -lit : lit);
        if (var >= values_.size() || values_[var] == 0) return 0;
        return (values_[var] & (lit > 0 ? kTrue : kFalse)) ? 1 : -1;
    }

private:
    static constexpr unsigned char kTrue = 1, kFalse = 2;
    std::vector<unsigned char> values_;
};

// An exact int within the solvers' literal range.
bool plain_literal(PyObject *item, int &value) {
    // The exact check keeps out bools and other int subclasses, whose operators may be Python
    // code, and leaves them to the general path.
    if (!PyLong_CheckExact(item)) return false;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(item, &overflow);
    // -1 is both a valid literal and the error result, so only a pending exception tells them
    // apart.
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    // INT_MIN is refused as well, so the negation of an accepted literal still fits an int.
    if (overflow != 0 || v > INT_MAX || v < -INT_MAX) return false;
    value = static_cast<int>(v);
    return true;
}

// Reduces every clause natively into `flat` (each reduced clause closed by a 0); false,
// leaving the work to the general path, when a clause is not a list of plain literals.
// No Python code runs in here, so the lists cannot change under the loop.
bool reduce_all(py::handle clauses, const Assignment &assignment, std::vector<int> &flat, std::size_t &count) {
    // For the clauses [[1, -2], [2, 3], [-2, 4]] and the propagated literal 2, the first gives 1
    // 0, the second is satisfied and leaves nothing, and the third gives 4 0. So flat is 1 0 4 0
    // and count is 2. On false, flat and count may hold part of the work and must not be used.
    if (!PyList_CheckExact(clauses.ptr())) return false;
    for (Py_ssize_t c = 0; c < PyList_GET_SIZE(clauses.ptr()); ++c) {
        PyObject *clause = PyList_GET_ITEM(clauses.ptr(), c);
        if (!PyList_CheckExact(clause)) return false;
        // Literals are written before it is known whether a later one satisfies the clause, so the
        // start is kept to cut them off again.
        std::size_t start = flat.size();
        bool satisfied = false;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(clause); ++i) {
            int lit;
            // A 0 inside a clause would read as its end in flat, so it sends the whole formula to
            // the general path.
            if (!plain_literal(PyList_GET_ITEM(clause, i), lit) || lit == 0) return false;
            int value = assignment.value(lit);
            if (value > 0) {
                satisfied = true;
                break;
            }
            if (value == 0) flat.push_back(lit);
        }
        if (satisfied) {
            flat.resize(start);
            continue;
        }
        // Every literal was falsified, or the clause was empty from the start. This raises a bare
        // AssertionError, as the general path does, and never stores an empty clause.
        if (flat.size() == start) {
            PyErr_SetNone(PyExc_AssertionError);
            throw py::error_already_set();
        }
        flat.push_back(0);
        ++count;
    }
    return true;
}

// Solver class and CNF class are looked up in the module at each call, so a replacement set there
// takes effect. The formula is only read: the result is a bool or a new CNF.
py::object propagate(const py::module_ &module, py::handle formula, py::handle assumptions) {
    py::object solver = module.attr("Glucose41")();
    py::object clauses = formula.attr("clauses");
    solver.attr("add_clauses")(clauses);
    py::tuple outcome = core::unpack_exactly(solver.attr("propagate")(assumptions), 2);
    if (!PyObject_IsTrue(outcome[0].ptr())) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::bool_(false);
    }
    // Only the literals the solver propagated reduce the clauses: the assumptions stay in
    // the clauses that hold them, for the result is solved under the same assumptions.
    py::set propagated;
    // The literals are kept twice: the set serves propagate_clause, which handles any Python
    // objects, and the assignment serves reduce_all. One literal that is not plain rules out the
    // native path, but the set must still be completed for the general one.
    Assignment assignment;
    bool plain = true;
    for (py::handle lit : outcome[1]) {
        if (PySet_Add(propagated.ptr(), lit.ptr()) < 0) throw py::error_already_set();
        int value;
        if (plain_literal(lit.ptr(), value) && value != 0)
            assignment.assign(value);
        else
            plain = false;
    }

    std::vector<int> flat;
    std::size_t count = 0;
    // When reduce_all gives up, the loop below starts again from the first clause and ignores flat
    // and count.
    if (plain && reduce_all(clauses, assignment, flat, count)) {
        // No clause is left, either because all were satisfied or because the formula had none.
        if (count == 0) return py::bool_(true);
        PyObject *result = formulas::construction().new_cnf(flat.data(), flat.size(), count, 0, nullptr);
        if (result == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(result);
    }

    py::object result;
    py::object add_clause;
    std::size_t step = 0;
    // General path, with the same outcomes as above but through Python calls, which may run user
    // code. Pending signals are handled at every 65536th clause, so that Ctrl-C can stop a long
    // run.
    for (py::handle clause : clauses) {
        if ((++step & 0xffff) == 0 && PyErr_CheckSignals() != 0) throw py::error_already_set();
        py::object reduced = propagate_clause(clause, propagated);
        if (reduced.is_none()) continue;
        if (PyObject_Length(reduced.ptr()) == 0) {
            PyErr_SetNone(PyExc_AssertionError);
            throw py::error_already_set();
        }
        // The CNF is made only when a first clause survives, so a result still unset after the
        // loop means that none did, and the answer is True.
        if (!result) {
            result = module.attr("CNF")();
            add_clause = result.attr("add_clause");
        }
        add_clause(reduced);
    }
    if (!result) return py::bool_(true);
    return result;
}

// The methods are added to the builder first, and build() then makes the class from them. In each
// lambda, the slots hold the arguments in the order of the names listed beside it.
py::object build_preprocessor(py::module_ &m) {
    ClassBuilder cls(m, "PreProcessor");
    cls.attr("__doc__", py::str("A queue of preprocessing steps that run one after another on a formula, each on the "
                                "result of the one before.\n\n"
                                ":param formula: The formula every run starts from; it is not copied."));
    formulas::FastClass fast{cls, py::str(m.attr("__name__"))};
    // The lambda of the propagate method outlives this call, so it captures a handle of its own
    // and not the reference m.
    py::module_ module = m;
    fast.def("__init__", {"self", "formula"}, [](Slots a) {
        py::setattr(h(a[0]), "formula", h(a[1]));
        py::setattr(h(a[0]), "steps", py::list());
        return py::object(py::none());
    });
    fast.def("add_call", {"self", "fn", "args", "kwargs"}, [](Slots a) {
        // The tuple has the three parts that call_step unpacks. It refers to the caller's args and
        // kwargs without copying them, so changes made to them before process() reach the step.
        h(a[0]).attr("steps").attr("append")(py::make_tuple(h(a[1]), h(a[2]), h(a[3])));
        return py::object(py::none());
    }, "Queues the step fn(formula, *args, **kwargs).");
    fast.def_static("call_step", {"step", "formula"}, [](Slots a) {
        py::tuple step = core::unpack_exactly(h(a[0]), 3);
        py::object fn = step[0];
        // Any iterable is accepted for the positional arguments, such as the list that the
        // propagate method queues. The formula goes in front: the step (fn, [x], {"k": 1}) runs as
        // fn(formula, x, k=1).
        py::tuple rest = py::reinterpret_steal<py::tuple>(PySequence_Tuple(step[1].ptr()));
        if (!rest) throw py::error_already_set();
        py::tuple args(1 + rest.size());
        args[0] = h(a[1]);
        for (std::size_t i = 0; i < rest.size(); ++i) args[i + 1] = rest[i];
        // The keywords are merged into a new dict, so any mapping will do and the queued one is
        // not handed to the call itself.
        py::dict kwargs;
        PyObject *mapping = step[2].ptr();
        if (PyDict_Merge(kwargs.ptr(), mapping, 1) < 0) throw py::error_already_set();
        PyObject *result = PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr());
        if (result == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(result);
    }, "Runs one step on the formula and returns what the step returns.");
    fast.def("propagate", {"self", "assumptions"}, [module](Slots a) {
        // The assumptions are wrapped in a list to count as one argument: propagate([1, 2]) queues
        // args [[1, 2]], which later runs as propagate(formula, [1, 2]). The function is looked up
        // when the step is queued, not when it runs, and going through the add_call attribute lets
        // a subclass override take part.
        h(a[0]).attr("add_call")(module.attr("propagate"), py::list(py::make_tuple(h(a[1]))), py::dict());
        return py::object(py::none());
    }, "Queues unit propagation under the assumptions.");
    fast.def("process", {"self"}, [](Slots a) {
        py::handle self = h(a[0]);
        // The attribute `formula` is read but not replaced by the result, so another process()
        // starts from the same object and runs the queue again. With no steps, that object itself
        // is returned.
        py::object current = self.attr("formula");
        py::object steps = self.attr("steps");
        for (py::handle step : steps) {
            current = self.attr("call_step")(step, current);
            // A bool is no formula that a further step could work on: propagate gives False for a
            // conflict and True when no clause is left. Any other result, even None, is passed on
            // to the next step.
            if (PyBool_Check(current.ptr())) return current;
        }
        return current;
    }, "Runs the queued steps in order, each on the result of the one before; a bool result ends the run.");
    return cls.build();
}

}  // namespace

void init_formulas_preprocessors_preprocessors(py::module_ &m) {
    m.attr("Glucose41") = import_name("kelvane.solvers.sat", "Glucose41");
    // The package must already hold CNF when this initializer runs. Both classes are stored under
    // the names that propagate looks up later.
    m.attr("CNF") = py::module_::import("kelvane.formulas").attr("CNF");
    py::module_ module = m;
    m.attr("_propagate_clause") = formulas::fast_function(
        "_propagate_clause", py::str(m.attr("__name__")), {"clause", "propagated"},
        [](Slots a) { return propagate_clause(h(a[0]), h(a[1])); },
        "The clause without the literals whose negation is propagated, or None when a propagated literal "
        "satisfies it.");
    m.attr("propagate") = formulas::fast_function(
        "propagate", py::str(m.attr("__name__")), {"formula", "assumptions"},
        [module](Slots a) { return propagate(module, h(a[0]), h(a[1])); },
        "Simplifies a CNF by unit propagation under the assumptions.\n\n"
        "The assumptions themselves are not among the propagated literals: a clause that only an assumption "
        "satisfies stays whole, and the negation of an assumption stays in its clauses. The result is therefore "
        "the formula under those assumptions only: solve it under the same assumptions "
        "(solver.solve(assumptions)); solved without them it may give another answer.\n\n"
        ":return: False on a conflict, True when the propagated literals satisfy every clause, otherwise a new CNF "
        "(same variable numbers, no comments) of the clauses that no propagated literal satisfies, without the "
        "literals that propagation falsified.");
    m.attr("PreProcessor") = build_preprocessor(m);
}

}  // namespace kelvane
