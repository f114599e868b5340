// Smaller equivalents and refusals of weighted constraints (see weighted_fit.hpp).
#include "kelvane/encoders/pb/weighted_fit.hpp"

#include "kelvane/core/errors.hpp"
#include "kelvane/encoders/pb/checks.hpp"
#include "kelvane/encoders/pb/encoding_size.hpp"

#include <algorithm>
#include <cstdlib>
#include <unordered_map>
#include <vector>

namespace kelvane::encoders {

namespace {

thread_local const char *current_method = nullptr;  // the innermost public call of this thread

py::object index_of(py::handle value) {
    PyObject *index = PyNumber_Index(value.ptr());
    if (index == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(index);
}

py::object smaller(py::object a, py::object b) { return compares(a, b, Py_LT) ? a : b; }
py::object larger(py::object a, py::object b) { return compares(a, b, Py_GT) ? a : b; }

}  // namespace

CalledMethod::CalledMethod(const char *name) : previous_(current_method) { current_method = name; }
CalledMethod::~CalledMethod() { current_method = previous_; }
std::string CalledMethod::name(const char *fallback) {
    return current_method != nullptr ? current_method : fallback;
}

bool int_valued(py::handle weights, std::initializer_list<py::handle> bounds) {
    for (py::handle w : py::iter(weights))
        if (!PyLong_Check(w.ptr())) return false;
    for (py::handle bound : bounds)
        if (!bound.is_none() && (PyFloat_Check(bound.ptr()) || !PyIndex_Check(bound.ptr()))) return false;
    return true;
}

Reduced reduce(Sides sides, py::handle literals, py::handle weights, py::handle leq, py::handle geq, bool tighten,
               bool divide_first) {
    // One coefficient per variable: sum(c_v * x_v) + base, as PBLib joins repeated literals.
    std::unordered_map<long long, std::size_t> position;
    std::vector<long long> variables;
    std::vector<py::object> coefficients;
    py::object zero = py::int_(0), one = py::int_(1);
    py::object base = zero;
    py::iterator weight = py::iter(weights);
    for (py::handle literal : py::iter(literals)) {
        if (weight == py::iterator::sentinel()) break;
        long long lit = py::cast<long long>(literal);
        py::object w = index_of(*weight);
        ++weight;
        long long var = lit < 0 ? -lit : lit;
        auto [it, added] = position.emplace(var, variables.size());
        if (added) {
            variables.push_back(var);
            coefficients.push_back(zero);
        }
        py::object &c = coefficients[it->second];
        if (lit > 0) {
            c = c + w;
        } else {
            c = c - w;
            base = base + w;
        }
    }
    // Over y_v = x_v for c_v > 0 and not x_v for c_v < 0: sum(|c_v| * y_v) + base + sum(c_v < 0).
    Reduced reduced;
    std::vector<py::object> magnitudes;
    for (std::size_t i = 0; i < variables.size(); ++i) {
        py::object c = coefficients[i];
        if (compares(c, zero, Py_EQ)) continue;
        bool negative = compares(c, zero, Py_LT);
        if (negative) base = base + c;
        reduced.literals.append(py::int_(negative ? -variables[i] : variables[i]));
        magnitudes.push_back(negative ? zero - c : c);
    }
    // The weights' common divisor g, taken out before the weights are cut (a cut weight would share it
    // no more): at most k as at most floor(k / g), at least k as at least ceil(k / g).
    py::object divisor = one;
    if (divide_first) {
        py::object gcd = py::module_::import("math").attr("gcd");
        py::object common = zero;
        for (const py::object &w : magnitudes) common = gcd(common, w);
        if (compares(common, one, Py_GT)) {
            divisor = common;
            for (py::object &w : magnitudes) w = w.attr("__floordiv__")(divisor);
            reduced.divisor = divisor;
        }
    }
    auto down = [&](py::object k) { return py::object(k.attr("__floordiv__")(divisor)); };
    auto up = [&](py::object k) { return py::object(zero - py::object((zero - k).attr("__floordiv__")(divisor))); };
    py::object upper = sides == Sides::at_least ? up(index_of(leq) - base) : down(index_of(leq) - base);
    auto total = [&]() {
        py::object sum = zero;
        for (const py::object &w : magnitudes) sum = sum + w;
        return sum;
    };
    auto cut_to = [&](py::object cap) {
        for (py::object &w : magnitudes) w = smaller(w, cap);
    };
    auto finish = [&]() {
        for (const py::object &w : magnitudes) reduced.weights.append(w);
        return reduced;
    };
    // The weights within the at-most bound; each other one forces its literal false, whatever
    // its size past the bound, and so does it past the bound once that is cut to their sum.
    auto cut_past_bound = [&]() {
        py::object within = zero;
        for (const py::object &w : magnitudes)
            if (!compares(w, upper, Py_GT)) within = within + w;
        upper = smaller(upper, within);
        cut_to(upper + one);
    };
    // A weight whose literal, when false, leaves every other sum within the at-most bound is lowered
    // together with the bound by that slack: the same models, smaller numbers.
    auto lower_slack = [&](py::object &sum) {
        if (!tighten) return;
        for (py::object &w : magnitudes) {
            py::object slack = upper - (sum - w);
            if (!compares(slack, zero, Py_GT)) continue;
            w = w - slack;
            upper = upper - slack;
            sum = sum - slack;
        }
    };
    if (sides == Sides::at_least) {
        // sum >= upper: a weight at the bound meets it alone.
        if (!compares(upper, zero, Py_GT)) return reduced.outcome = Reduced::always, reduced;
        cut_to(upper);
        if (compares(upper, total(), Py_GT)) return reduced.outcome = Reduced::never, reduced;
        // As at most over the negated literals (their weights sum to at most sum - upper), made
        // smaller as an at-most constraint is, and turned back: at least the same constraint
        // written at most gets.
        upper = total() - upper;
        cut_past_bound();
        py::object sum = total();
        lower_slack(sum);
        reduced.leq = sum - upper;
        return finish();
    }
    if (sides == Sides::incremental) {
        // Later bounds are moved as this one: k - base; they never pass it.
        reduced.shift = zero - base;
        if (compares(upper, zero, Py_LT)) upper = py::int_(-1);
        cut_past_bound();
        reduced.leq = upper;
        return finish();
    }
    if (compares(upper, zero, Py_LT)) return reduced.outcome = Reduced::never, reduced;
    cut_past_bound();
    py::object sum = total();
    if (sides == Sides::at_most) {
        if (!compares(upper, sum, Py_LT)) return reduced.outcome = Reduced::always, reduced;
        lower_slack(sum);
        reduced.leq = upper;
        return finish();
    }
    py::object lower = larger(up(index_of(geq) - base), zero);
    upper = smaller(upper, sum);
    if (compares(lower, upper, Py_GT)) return reduced.outcome = Reduced::never, reduced;
    if (compares(lower, zero, Py_EQ) && compares(upper, sum, Py_EQ)) return reduced.outcome = Reduced::always, reduced;
    reduced.leq = upper;
    reduced.geq = lower;
    return finish();
}

std::optional<py::list> at_least_clause(py::handle literals, py::handle weights, py::handle bound) {
    Reduced reduced = reduce(Sides::at_least, literals, weights, bound, py::none());
    if (reduced.outcome != Reduced::constraint) return std::nullopt;
    for (py::handle w : reduced.weights)
        if (!compares(w, reduced.leq, Py_EQ)) return std::nullopt;
    std::vector<long long> lits;
    for (py::handle lit : reduced.literals) lits.push_back(py::cast<long long>(lit));
    std::sort(lits.begin(), lits.end(), [](long long a, long long b) { return std::llabs(a) > std::llabs(b); });
    py::list clause;
    for (long long lit : lits) clause.append(py::int_(lit));
    return clause;
}

bool take_out_divisor(Reduced &reduced, Sides sides) {
    if (reduced.outcome != Reduced::constraint) return false;
    py::object gcd = py::module_::import("math").attr("gcd");
    py::object divisor = py::int_(0);
    for (py::handle w : reduced.weights) divisor = gcd(divisor, w);
    if (!compares(divisor, py::int_(1), Py_GT)) return false;
    py::object earlier = reduced.divisor;  // one taken out before the weights were cut
    auto rounded_up = [&](py::object k) { return py::object(-py::object((-k).attr("__floordiv__")(divisor))); };
    py::list weights;
    for (py::handle w : reduced.weights) weights.append(w.attr("__floordiv__")(divisor));
    reduced.weights = weights;
    reduced.leq = sides == Sides::at_least ? rounded_up(reduced.leq) : py::object(reduced.leq.attr("__floordiv__")(divisor));
    if (!reduced.geq.is_none()) reduced.geq = rounded_up(reduced.geq);
    if (sides == Sides::both && compares(reduced.geq, reduced.leq, Py_GT)) reduced.outcome = Reduced::never;
    reduced.divisor = earlier.is_none() ? divisor : py::object(earlier * divisor);
    return true;
}

void refuse_unfit(const std::string &method, py::handle encoding, const pblib_calls::Unfit &unfit,
                  py::handle max_var) {
    using Unfit = pblib_calls::Unfit;
    std::string name = py::str(encoding), value = unfit.value.is_none() ? "" : std::string(py::str(unfit.value));
    switch (unfit.reason) {
        case Unfit::variables:
            refuse_beyond_limit(max_var);
        case Unfit::memory:
            refuse_memory(unfit.value, unfit.working);
        case Unfit::slow_base:
            core::raise(PyExc_ValueError,
                        method + ": the \"" + name + "\" encoding's sorting networks search a number base for the "
                        "weights that takes too long for these (the largest is " + value + "): the \"adder\" and \"bdd\" "
                        "encodings take them.");
        case Unfit::merge_bound:
            core::raise(PyExc_ValueError,
                        method + ": the \"" + name + "\" encoding is exact only for weighted constraints whose bound, "
                        "once every weight is made positive, is at most 1073741823 (2^30 - 1); this one's is " + value +
                            ".");
        case Unfit::networks_no_bound:
            core::raise(PyExc_ValueError,
                        method + ": the \"" + name + "\" encoding's sorting networks read the bound 2147483647 "
                        "(2^31 - 1), which this constraint has once every weight is made positive, as no bound at "
                        "all.");
        case Unfit::sum:
            break;
    }
    std::string what = unfit.value.is_none()        ? std::string("one of them is past 64 bits")
                       : unfit.weight_sum.is_none() ? "here they sum to " + value
                                                    : "here they sum to " + std::string(py::str(unfit.weight_sum)) +
                                                          ", and with the bound's to " + value;
    core::raise(PyExc_OverflowError,
                method + ": weighted constraints are encoded exactly only while the absolute values of their "
                         "weights sum to at most 4611686018427387904 (2^62), and with each bound's to at most "
                         "9223372036854775807 (2^63 - 1); " + what +
                    ", also once the constraint is made as small as it can be.");
}

}  // namespace kelvane::encoders
