// The Cadical oracle: the contract of oracle.hpp on Debian's CaDiCaL 1.5.3 library.
// CaDiCaL aborts the process when its API is used in the wrong state, so every entry point
// first asks one table of states and the calls each allows (require(), cadical_oracle.cpp),
// and a refused call raises instead; what CaDiCaL has no call for is kept by this adapter
// (budgets, cached results) or refused with NotOffered.
#pragma once

#include "solverbinder/oracle.hpp"

#include <cstdint>
#include <cstdio>
#include <string>
#include <memory>
#include <vector>

namespace CaDiCaL {
class Solver;
}

namespace kelvane::solverbinder {

struct ProofSink;

class CadicalOracle final : public Oracle {
public:
    CadicalOracle();
    ~CadicalOracle() override;

    static const ParamTable &param_table();

    const char *name() const override { return "Cadical"; }
    unsigned poll_stride() const override { return 16; }  // CaDiCaL asks its terminator very often

    int new_var() override;
    void add_clauses(const std::vector<int> &flat) override;
    int max_var() const override { return max_var_; }
    long long num_clauses() const override;

    void set_conf_budget(long long budget) override;
    void set_prop_budget(long long budget) override;
    Outcome solve(const std::vector<int> &assumptions, Limits limits) override;

    bool has_model() const override { return has_model_; }
    // CaDiCaL assigns every variable, so a model is full; only variables reserved after the
    // solve are unassigned in it.
    std::vector<int> model() const override;
    bool is_full_model() const override;
    bool has_core() const override { return has_core_; }
    std::vector<int> core() const override { return core_; }
    int value(int var) const override;
    bool unsat_state() const override { return unsat_state_; }
    long long num_conflicts() const override { return conflicts_; }

    bool get_polarity(int var) const override;
    void set_polarity(int var, bool polarity) override;
    void unset_polarity(int var) override;
    void set_decision_var(int var, bool decision) override;

    void trace_proof(const std::string &path) override;
    std::unique_ptr<Oracle> clone() const override;

    const ParamTable &params() const override { return param_table(); }
    void set_param(const std::string &key, const ParamValue &value) override;
    ParamValue get_param(const std::string &key) const override;

    // The adapter's states, one bit each; CaDiCaL's own state and the proof decide them.
    enum State : unsigned {
        configuring = 1,  // nothing added or solved yet, no proof
        tracing = 2,      // as configuring, with a proof being written
        ready = 4,        // clauses added or solved: options and proofs are fixed
        broken = 8,       // CaDiCaL threw (out of memory) and its state is unknown
    };
    // Every kind of call the adapter makes of CaDiCaL or of its own state.
    enum class Call { reserve_var, add, count, budget, solve, result, phase, trace_proof, set_param, get_param, copy };

private:
    class Hooks;

    State state() const;
    // Throws WrongState unless the table allows `call` in the present state.
    void require(Call call) const;
    // Runs a call into CaDiCaL; an exception out of it leaves the adapter broken.
    template <typename F>
    auto guarded(F &&work) -> decltype(work());
    void check_proof_file();
    bool should_stop() const;
    void grow(int var);
    // Refuses, before CaDiCaL is touched, a variable whose tables this process cannot allocate:
    // CaDiCaL cannot recover from a failed allocation.
    void make_room(int var);
    void apply_phases();

    std::unique_ptr<CaDiCaL::Solver> solver_;
    std::unique_ptr<Hooks> hooks_;
    int max_var_ = 0;
    int room_for_ = 0;             // variables whose tables the process was found to have memory for
    long long conflicts_ = 0;      // clauses CaDiCaL reported learning
    long long conf_limit_ = -1;    // value of conflicts_ at which limited calls stop; -1 none
    long long active_limit_ = -1;  // the limit of the running call
    std::vector<int8_t> forced_phase_;  // 1 true, -1 false, 0 free
    std::vector<int> phase_changes_;    // variables whose forced phase changed since the last solve
    std::FILE *proof_file_ = nullptr;  // ours: CaDiCaL writes to it, we check it and close it
    std::string proof_path_;
    ProofSink *proof_sink_ = nullptr;
    bool broken_ = false;

    // Results of the last solve-like call, cached because CaDiCaL forgets them on the next add.
    // The model is read from CaDiCaL on first use, and at the latest before the next call that
    // changes CaDiCaL's state (fetch_model), so that a loop of solves does not pay for it.
    void fetch_model() const;
    bool has_model_ = false;
    int model_vars_ = 0;
    mutable bool model_fetched_ = false;
    mutable std::vector<int8_t> model_values_;  // index var: 1 true, -1 false; up to CaDiCaL's vars
    // After fetch_model: 1 true, -1 false; false beyond the variables CaDiCaL knows, 0 for those
    // reserved after the solve.
    int model_value(int var) const {
        if (var > model_vars_) return 0;
        return var < static_cast<int>(model_values_.size()) ? model_values_[var] : -1;
    }
    bool has_core_ = false;
    std::vector<int> core_;
    bool unsat_state_ = false;
};

}  // namespace kelvane::solverbinder
