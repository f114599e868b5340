// The Glucose41 oracle: the contract of oracle.hpp on kelvane's own engine (src/sat/), which
// offers every method; this adapter only forwards and converts.
#pragma once

#include "solverbinder/oracle.hpp"

#include "sat/solver.hpp"

namespace kelvane::solverbinder {

// Owns its solver by value. It can be neither copied nor moved, since the Oracle base holds
// atomics; clone() is the way to get a second one.
class GlucoseOracle final : public Oracle {
public:
    GlucoseOracle() { hook(); }
    // Takes over a ready solver, as clone() needs; hook() must run here too, or the solver would
    // not poll this object.
    explicit GlucoseOracle(sat::Solver solver) : solver_(std::move(solver)) { hook(); }

    static const ParamTable &param_table();

    const char *name() const override { return "Glucose41"; }

    int new_var() override { return solver_.new_var(); }
    void add_clauses(const std::vector<int> &flat) override;
    int max_var() const override { return solver_.max_var(); }
    long long num_clauses() const override { return static_cast<long long>(solver_.num_clauses()); }

    void set_conf_budget(long long budget) override { solver_.set_conf_budget(budget); }
    void set_prop_budget(long long budget) override { solver_.set_prop_budget(budget); }
    Outcome solve(const std::vector<int> &assumptions, Limits limits) override;
    bool propagate(const std::vector<int> &assumptions, bool remove_assumptions, std::vector<int> &out) override;

    // A partial result counts as a model, so callers that need every variable assigned must ask
    // is_full_model() as well.
    bool has_model() const override { return last_ == Outcome::sat || last_ == Outcome::partial; }
    // Forwards without a look at last_, as core() does; has_model() and has_core() are the tests
    // to make first.
    std::vector<int> model() const override { return solver_.model(); }
    // After unsat or unknown the first test already gives false, and the solver is not asked.
    bool is_full_model() const override { return has_model() && solver_.is_full_model(); }
    bool has_core() const override { return last_ == Outcome::unsat; }
    std::vector<int> core() const override { return solver_.core(); }
    int value(int var) const override;
    bool unsat_state() const override { return solver_.unsat_state(); }
    long long num_conflicts() const override { return static_cast<long long>(solver_.num_conflicts()); }

    bool get_polarity(int var) const override { return solver_.get_polarity(var); }
    void set_polarity(int var, bool polarity) override { solver_.set_polarity(var, polarity); }
    void unset_polarity(int var) override { solver_.unset_polarity(var); }
    void set_decision_var(int var, bool decision) override { solver_.set_decision_var(var, decision); }
    void set_static_heuristic(const std::vector<int> &literals) override { solver_.set_static_heuristic(literals); }
    void enable_static_heuristic(bool enable) override { solver_.enable_static_heuristic(enable); }
    void set_incremental() override { solver_.set_incremental(); }

    void trace_proof(const std::string &path) override { solver_.trace_proof(path); }
    std::vector<std::vector<int>> learnt_clauses() const override { return solver_.learnt_clauses(); }
    std::vector<int> trail(int level) const override { return solver_.get_trail(level); }
    std::unique_ptr<Oracle> clone() const override;

    const ParamTable &params() const override { return param_table(); }
    void set_param(const std::string &key, const ParamValue &value) override;
    ParamValue get_param(const std::string &key) const override;

    // These three go together: they use the solver's own flag in place of the base's, and
    // overriding only some would set one flag and read another.
    void interrupt() override { solver_.interrupt(); }
    void clear_interrupt() override { solver_.clear_interrupt(); }
    bool interrupted() const override { return solver_.interrupted(); }

private:
    void hook() {
        // Captures this, which holds because the object never moves. poll() looks up the callback
        // at each call, so a set_poll() made after construction still takes effect; with none set
        // it returns false.
        solver_.set_terminate([this] { return poll(); });
    }

    sat::Solver solver_;
    // Written by solve() and clone() only. Starts as unknown, so there is neither model nor core
    // before the first solve.
    Outcome last_ = Outcome::unknown;
};

}  // namespace kelvane::solverbinder
