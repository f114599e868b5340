// Solver parameters: one table per engine, each row a name, a kind, a default and a
// domain. The table checks names and values, and describes itself for get_config().
#pragma once

#include "solverbinder/errors.hpp"

#include <string>
#include <variant>
#include <vector>

namespace kelvane::solverbinder {

using ParamValue = std::variant<bool, long long, double, std::string>;

enum class ParamKind { integer, real, boolean, categorical };

struct ParamSpec {
    std::string name;
    ParamKind kind;
    ParamValue default_value;
    double lowest = 0;  // integer and real
    double highest = 0;
    std::vector<std::string> choices;  // categorical
    std::string help;
};

class ParamTable {
public:
    explicit ParamTable(std::vector<ParamSpec> rows) : rows_(std::move(rows)) {}

    const std::vector<ParamSpec> &rows() const { return rows_; }
    const ParamSpec *find(const std::string &key) const {
        for (const ParamSpec &row : rows_)
            if (row.name == key) return &row;
        return nullptr;
    }
    const ParamSpec &at(const std::string &key) const {
        const ParamSpec *row = find(key);
        if (row == nullptr) throw UnknownParameter(key);
        return *row;
    }
    // The value as the row's kind holds it; throws on a wrong type or a value outside the domain.
    ParamValue checked(const std::string &key, const ParamValue &value) const;

private:
    std::vector<ParamSpec> rows_;
};

}  // namespace kelvane::solverbinder
