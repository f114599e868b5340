/*
 * Puts the oracle contract on top of sat::Solver by converting option values, results and assigned
 * values between the two sides. The parameter table is built once from the solver's own option
 * list, and both parameter methods consult it before they touch the solver. solve() records its
 * result in last_, from which the header's has_model() and has_core() answer and which clone()
 * carries over.
 */
#include "solverbinder/glucose_oracle.hpp"

#include <algorithm>
#include <cstdlib>

namespace kelvane::solverbinder {

namespace {

ParamValue to_param(const sat::OptionValue &value) {
    if (const bool *b = std::get_if<bool>(&value)) return *b;
    // The cast picks the long long alternative of ParamValue whatever type int64_t is on the
    // platform.
    if (const int64_t *i = std::get_if<int64_t>(&value)) return static_cast<long long>(*i);
    return std::get<double>(value);
}

std::vector<ParamSpec> glucose_rows() {
    std::vector<ParamSpec> rows;
    for (const sat::OptionInfo &info : sat::Solver::options()) {
        // Whatever is neither boolean nor integer becomes real; no row is categorical, so the
        // choices stay empty.
        ParamKind kind = info.type == sat::OptionType::boolean   ? ParamKind::boolean
                         : info.type == sat::OptionType::integer ? ParamKind::integer
                                                                 : ParamKind::real;
        rows.push_back(ParamSpec{info.name, kind, to_param(info.default_value), info.lowest, info.highest, {},
                                 info.help});
    }
    return rows;
}

Outcome outcome_of(sat::Result result) {
    switch (result) {
    case sat::Result::sat: return Outcome::sat;
    case sat::Result::unsat: return Outcome::unsat;
    case sat::Result::partial: return Outcome::partial;
    case sat::Result::unknown: return Outcome::unknown;
    }
    return Outcome::unknown;
}

}  // namespace

const ParamTable &GlucoseOracle::param_table() {
    // Built on the first call and shared by all instances; the reference stays valid while the
    // program runs.
    static const ParamTable table(glucose_rows());
    return table;
}

void GlucoseOracle::add_clauses(const std::vector<int> &flat) {
    // Every variable first, taken back should memory run out before a clause holds them.
    solver_.add_clauses(flat.data(), flat.size());
}

Outcome GlucoseOracle::solve(const std::vector<int> &assumptions, Limits limits) {
    // The variables of the assumptions first: one the solver cannot hold is refused with the
    // last result kept.
    int largest = 0;
    // Assumptions {3, -7} give 7; an empty list gives 0.
    for (int lit : assumptions) largest = std::max(largest, std::abs(lit));
    solver_.reserve_vars(largest);
    last_ = Outcome::unknown;  // a call that throws leaves no result
    sat::Result result = limits == Limits::none          ? solver_.solve(assumptions)
                         : limits == Limits::at_restarts ? solver_.solve_limited(assumptions)
                                                         : solver_.solve_hard_limited(assumptions);
    last_ = outcome_of(result);
    return last_;
}

bool GlucoseOracle::propagate(const std::vector<int> &assumptions, bool remove_assumptions, std::vector<int> &out) {
    auto [ok, literals] = solver_.propagate(assumptions, remove_assumptions);
    // Replaces what out held, on a conflict too.
    out = std::move(literals);
    return ok;
}

int GlucoseOracle::value(int var) const {
    std::optional<bool> v = solver_.value(var);
    return v ? (*v ? 1 : -1) : 0;
}

std::unique_ptr<Oracle> GlucoseOracle::clone() const {
    // The constructor hooks the copy's solver to the copy itself. The poll callback and the busy
    // flag are not carried over.
    auto copy = std::make_unique<GlucoseOracle>(solver_.clone());
    copy->last_ = last_;
    return copy;
}

void GlucoseOracle::set_param(const std::string &key, const ParamValue &value) {
    // Throws before the solver changes. The branches below follow the row's kind, not the caller's
    // type: an int 1 for a boolean row arrives here as true.
    ParamValue checked = param_table().checked(key, value);
    if (const bool *b = std::get_if<bool>(&checked))
        solver_.set_option(key, *b);
    else if (const long long *i = std::get_if<long long>(&checked))
        solver_.set_option(key, static_cast<int64_t>(*i));
    else
        solver_.set_option(key, std::get<double>(checked));
}

ParamValue GlucoseOracle::get_param(const std::string &key) const {
    // Called only for its throw: an unknown name ends as UnknownParameter before the solver is
    // asked.
    param_table().at(key);
    return to_param(solver_.get_option(key));
}

}  // namespace kelvane::solverbinder
