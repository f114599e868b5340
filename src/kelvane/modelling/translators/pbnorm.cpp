// The normalisation steps of a strict comparison sum < k (PBNorm) and the listing of
// the terms and weights of a side. Each step builds new LessThan and Add nodes and
// shares the unchanged terms; none changes a node it is given.
#include "kelvane/modelling/translators/translators.hpp"

#include "kelvane/core/errors.hpp"

#include <algorithm>
#include <unordered_map>

namespace kelvane::modelling::translate {

using core::raise;

namespace {

// Rewrites `left < right` by splitting the sides into terms, computing weights and bound as
// Integer values and building a new Add under a LessThan. The steps rely on each other's effect:
// order_sides leaves a constant on the right, and remove_neg_coeffs makes the weights
// non-negative, which group_coeffs, trim_coeffs and the two trivial tests count on. pb_terms and
// pb_weights are the shared readers, and a term without a written weight counts as 1. For example
// 2*x + 1 < y + 3 becomes 2*x + -1*y < 2 and then 2*x + 1*~y < 3.
bool is(PyObject *obj, Kind kind) { return is_instance(obj, kind); }

Integer constant_of(PyObject *node) { return Integer::of_object(get_attr(node, reg.s_constant)); }

// Asks for an Add even with one term or none, so the left side keeps one shape for the next step.
py::object less_than(const std::vector<py::object> &terms, py::handle bound) {
    py::object sum = build(Kind::Add, terms);
    return build(Kind::LessThan, {sum.ptr(), bound.ptr()});
}

py::object less_than(const std::vector<py::object> &terms, const Integer &bound) {
    return less_than(terms, int_constant(bound.object()));
}

// Goes through Python's `*`, so the node classes decide what the product looks like.
py::object product(PyObject *coefficient, PyObject *literal) {
    return steal(PyNumber_Multiply(coefficient, literal));
}

// The two operands of a weighted term, with the unpacking errors of `c, x = ...`.
py::tuple weighted_parts(PyObject *term) { return core::unpack_exactly(operands_of(term), 2); }

// Literals keyed as ExactDictionaryComparator keys would be: by hash, then exactly_equals.
class CoefficientTable {
public:
    struct Entry {
        py::object literal;
        Integer coefficient;
    };

    // Adds to the weight already held for an equal literal, or starts a new entry at 0. Entries
    // keep the order of first appearance, which becomes the term order of group_coeffs.
    std::size_t add(PyObject *literal, const Integer &amount) {
        std::size_t index = find_or_insert(literal);
        entries_[index].coefficient = entries_[index].coefficient + amount;
        return index;
    }
    // Index of the entry of `literal`, or npos.
    std::size_t find(PyObject *literal) const {
        Py_hash_t h = hash_of(literal);
        // Different literals can share a hash, so each candidate with this hash is compared in
        // full.
        auto range = index_.equal_range(h);
        for (auto it = range.first; it != range.second; ++it)
            if (exactly_equals(entries_[it->second].literal.ptr(), literal)) return it->second;
        return npos;
    }
    std::vector<Entry> &entries() { return entries_; }
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

private:
    static Py_hash_t hash_of(PyObject *literal) {
        Py_hash_t h = PyObject_Hash(literal);
        // -1 is the error value of PyObject_Hash; the Python exception is passed on as a C++ one.
        if (h == -1 && PyErr_Occurred()) throw py::error_already_set();
        return h;
    }
    std::size_t find_or_insert(PyObject *literal) {
        std::size_t found = find(literal);
        if (found != npos) return found;
        // The index stores a position, not a pointer, because entries_ may move its elements when
        // it grows.
        index_.emplace(hash_of(literal), entries_.size());
        entries_.push_back({borrow(literal), Integer(0)});
        return entries_.size() - 1;
    }
    std::vector<Entry> entries_;
    std::unordered_multimap<Py_hash_t, std::size_t> index_;
};

}  // namespace

// Terms that carry no written weight and count as 0 or 1. Multiply and IntConstant are excluded,
// as they hold a number of their own.
bool is_plain_term(PyObject *term) {
    return is(term, Kind::Bool) || is(term, Kind::Not) || is(term, Kind::And) || is(term, Kind::Or) ||
           is(term, Kind::PseudoBooleanExpression);
}

std::vector<py::object> pb_terms(PyObject *side) {
    std::vector<py::object> terms;
    // These kinds are one term as a whole. Without this test an And used as a summand would be
    // split into its operands, and 3*x into 3 and x.
    if (is(side, Kind::Not) || is(side, Kind::Bool) || is(side, Kind::IntConstant) || is(side, Kind::And) ||
        is(side, Kind::Or) || is(side, Kind::PseudoBooleanExpression) || is(side, Kind::Multiply)) {
        terms.push_back(borrow(side));
        return terms;
    }
    py::object items = steal(PySequence_Tuple(operands_of(side).ptr()));
    terms.reserve(static_cast<std::size_t>(PyTuple_GET_SIZE(items.ptr())));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.ptr()); ++i) terms.push_back(borrow(PyTuple_GET_ITEM(items.ptr(), i)));
    return terms;
}

// Weights follow the order of pb_terms. A term that is neither plain nor a Multiply, such as a
// constant, adds no entry, so the two lists match by index only after constants have left the
// side.
std::vector<Integer> pb_weights(PyObject *pb_expr) {
    std::vector<Integer> weights;
    for (py::object &term : pb_terms(get_attr(pb_expr, reg.s_left).ptr())) {
        if (is_plain_term(term.ptr()))
            weights.emplace_back(1);
        else if (is(term.ptr(), Kind::Multiply))
            weights.push_back(constant_of(weighted_parts(term.ptr())[0].ptr()));
    }
    return weights;
}

// Constants from the left change sign and go to the bound, those from the right are added to it,
// and other right-hand terms move left times -1. So x + 2 < y + 5 gives bound -2 + 5 = 3 and x +
// -1*y < 3.
py::object order_sides(PyObject *pb_expr) {
    std::vector<py::object> left;
    Integer bound(0);
    for (py::object &op : pb_terms(get_attr(pb_expr, reg.s_left).ptr())) {
        if (is(op.ptr(), Kind::IntConstant))
            bound = bound + -constant_of(op.ptr());
        else
            left.push_back(op);
    }
    py::object minus_one;
    for (py::object &op : pb_terms(get_attr(pb_expr, reg.s_right).ptr())) {
        if (is(op.ptr(), Kind::IntConstant)) {
            bound = bound + constant_of(op.ptr());
        } else {
            minus_one = int_constant(steal(PyLong_FromLong(-1)));
            left.push_back(product(minus_one.ptr(), op.ptr()));
        }
    }
    return less_than(left, bound);
}

// Uses x = 1 - ~x: -3*x equals 3*~x - 3, so -3*x < 2 becomes 3*~x < 5. The right side must already
// be a constant.
py::object remove_neg_coeffs(PyObject *pb_expr) {
    Integer bound = constant_of(get_attr(pb_expr, reg.s_right).ptr());
    std::vector<py::object> left;
    for (py::object &op : pb_terms(get_attr(pb_expr, reg.s_left).ptr())) {
        if (is(op.ptr(), Kind::Multiply)) {
            py::object first = steal(PySequence_GetItem(operands_of(op.ptr()).ptr(), 0));
            if (truth(call_method0(first.ptr(), treg.s_is_negative).ptr())) {
                py::tuple parts = weighted_parts(op.ptr());
                py::object flipped_coefficient = call_method0(parts[0].ptr(), treg.s_negate);
                py::object complement = steal(PyNumber_Invert(parts[1].ptr()));
                left.push_back(build(Kind::Multiply, {flipped_coefficient.ptr(), complement.ptr()}));
                bound = bound + constant_of(parts[0].ptr()).abs();
                continue;
            }
        }
        left.push_back(op);
    }
    return less_than(left, bound);
}

// Merges equal literals, then cancels opposite ones. For 3*x + 2*~x < 5 the common part is 2,
// which leaves x < 3.
py::object group_coeffs(PyObject *pb_expr) {
    CoefficientTable table;
    for (py::object &op : pb_terms(get_attr(pb_expr, reg.s_left).ptr())) {
        if (is(op.ptr(), Kind::Bool) || is(op.ptr(), Kind::And) || is(op.ptr(), Kind::Or) ||
            is(op.ptr(), Kind::PseudoBooleanExpression) || is(op.ptr(), Kind::Not)) {
            table.add(op.ptr(), Integer(1));
        } else if (is(op.ptr(), Kind::Multiply)) {
            py::tuple parts = weighted_parts(op.ptr());
            table.add(parts[1].ptr(), constant_of(parts[0].ptr()));
        } else {
            raise(PyExc_ValueError, "Unknown operand of type " + type_text(op.ptr()) + " '" + text(op.ptr()) +
                                        "' when normalizing the expression '" + text(pb_expr) + "'.");
        }
    }
    // Cancel complementary literals: l + ~l = 1, so their common part moves to the bound.
    Integer free_coeffs(0);
    // The loop below only looks entries up and inserts none, so this reference and the borrowed
    // `expr` stay valid.
    auto &entries = table.entries();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        PyObject *expr = entries[i].literal.ptr();
        std::size_t pos = CoefficientTable::npos, neg = CoefficientTable::npos;
        if (is(expr, Kind::Not)) {
            std::size_t operand = table.find(get_attr(expr, reg.s_operand).ptr());
            if (operand != CoefficientTable::npos) pos = operand, neg = i;
        }
        if (pos == CoefficientTable::npos) {
            py::object negation = build(Kind::Not, {expr});
            std::size_t other = table.find(negation.ptr());
            if (other != CoefficientTable::npos) pos = i, neg = other;
        }
        if (pos == CoefficientTable::npos) continue;
        // std::min returns a reference into the table, so the value is copied before the next
        // lines overwrite it. When the loop later reaches the partner, one weight is already 0 and
        // nothing more is taken.
        Integer common = std::min(entries[pos].coefficient, entries[neg].coefficient);
        entries[pos].coefficient = entries[pos].coefficient - common;
        entries[neg].coefficient = entries[neg].coefficient - common;
        free_coeffs = free_coeffs + common;
    }
    std::vector<py::object> terms;
    for (auto &entry : entries) {
        // Drops literals that cancelled to 0. A lone negative weight would be dropped as well, so
        // negative weights must be removed beforehand.
        if (!(entry.coefficient > Integer(0))) continue;
        if (entry.coefficient == Integer(1))
            terms.push_back(entry.literal);
        else
            terms.push_back(product(int_constant(entry.coefficient.object()).ptr(), entry.literal.ptr()));
    }
    return less_than(terms, constant_of(get_attr(pb_expr, reg.s_right).ptr()) - free_coeffs);
}

py::object sort_coeffs(PyObject *pb_expr) {
    std::vector<Integer> weights = pb_weights(pb_expr);
    std::vector<py::object> terms = pb_terms(get_attr(pb_expr, reg.s_left).ptr());
    std::size_t n = std::min(weights.size(), terms.size());  // pairs as zip() makes them
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    // Sorts positions by descending weight, so that terms move with their weights; the stable sort
    // keeps equal weights in their earlier order.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return weights[a] > weights[b]; });
    std::vector<py::object> sorted;
    sorted.reserve(n);
    for (std::size_t i : order) sorted.push_back(terms[i]);
    return less_than(sorted, get_attr(pb_expr, reg.s_right));
}

py::object trim_coeffs(PyObject *pb_expr) {
    py::object right = get_attr(pb_expr, reg.s_right);
    std::vector<py::object> terms;
    for (py::object &op : pb_terms(get_attr(pb_expr, reg.s_left).ptr())) {
        if (is_plain_term(op.ptr())) {
            terms.push_back(op);
        } else if (is(op.ptr(), Kind::Multiply)) {
            py::tuple parts = weighted_parts(op.ptr());
            py::object coefficient = parts[0];
            // With a positive bound, a literal whose weight reaches the bound breaks the
            // constraint alone, so a larger weight says nothing more: 7*x + 2*y < 4 becomes 4*x +
            // 2*y < 4.
            if (constant_of(coefficient.ptr()) > constant_of(right.ptr())) coefficient = right;
            terms.push_back(product(coefficient.ptr(), parts[1].ptr()));
        }
    }
    return less_than(terms, right);
}

py::object simplify_coeffs(PyObject *pb_expr) {
    std::vector<Integer> weights = pb_weights(pb_expr);
    Integer bound = constant_of(get_attr(pb_expr, reg.s_right).ptr());
    // The bound takes part in the divisor, so the division is exact: 4*x + 6*y < 10 becomes 2*x +
    // 3*y < 5, while a bound of 9 gives divisor 1 and no change. It also keeps `weights` non-empty
    // when there are no terms.
    weights.push_back(bound);
    Integer g = weights[0];
    for (std::size_t i = 1; i < weights.size(); ++i) g = Integer::gcd(g, weights[i]);
    // Also covers a divisor of 0, when weights and bound are all 0, so floordiv never divides by
    // zero.
    if (g <= Integer(1)) return borrow(pb_expr);
    std::vector<py::object> terms;
    for (py::object &op : pb_terms(get_attr(pb_expr, reg.s_left).ptr())) {
        if (is_plain_term(op.ptr())) {
            terms.push_back(op);
        } else if (is(op.ptr(), Kind::Multiply)) {
            py::tuple parts = weighted_parts(op.ptr());
            py::object divided = int_constant(constant_of(parts[0].ptr()).floordiv(g).object());
            terms.push_back(product(divided.ptr(), parts[1].ptr()));
        }
    }
    return less_than(terms, bound.floordiv(g));
}

// With non-negative weights the sum is at least 0, so it cannot be below a bound of 0 or less.
bool is_trivially_false(PyObject *pb_expr) {
    return constant_of(get_attr(pb_expr, reg.s_right).ptr()) <= Integer(0);
}

// The largest possible sum has every literal true. For 2*x + 3*y that is 5, so a bound of 6 always
// holds and a bound of 5 does not, the comparison being strict.
bool is_trivially_true(PyObject *pb_expr) {
    Integer sum(0);
    for (const Integer &w : pb_weights(pb_expr)) sum = sum + w;
    return constant_of(get_attr(pb_expr, reg.s_right).ptr()) > sum;
}

}  // namespace kelvane::modelling::translate
