/*
 * Checks a parameter value against its table row and returns it in the type that the row's kind
 * calls for. ParamTable::checked() finds the row, converts by kind and tests the domain; the
 * helpers above it word the errors. Nothing is stored, so a refused value leaves no trace.
 */
#include "solverbinder/params.hpp"

#include <cmath>
#include <cstdio>

namespace kelvane::solverbinder {

namespace {

const char *type_name(const ParamValue &value) {
    // Must keep the order of the alternatives in ParamValue, because index() selects the name.
    static const char *const names[] = {"bool", "int", "float", "str"};
    return names[value.index()];
}

std::string number_text(double x, ParamKind kind) {
    char buffer[64];
    if (kind == ParamKind::integer)
        std::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(x));
    else
        std::snprintf(buffer, sizeof buffer, "%.17g", x);
    return buffer;
}

[[noreturn]] void wrong_type(const ParamSpec &row, const char *wanted, const ParamValue &value) {
    throw BadParameterType("parameter '" + row.name + "' takes " + wanted + ", not " + type_name(value));
}

void check_range(const ParamSpec &row, double x) {
    // Written as a negation so that NaN, which fails both comparisons, is refused.
    if (!(x >= row.lowest && x <= row.highest))
        throw BadParameterValue("parameter '" + row.name + "' must lie in [" + number_text(row.lowest, row.kind) +
                                ", " + number_text(row.highest, row.kind) + "], not " +
                                number_text(x, row.kind == ParamKind::integer ? ParamKind::real : row.kind));
}

}  // namespace

ParamValue ParamTable::checked(const std::string &key, const ParamValue &value) const {
    const ParamSpec &row = at(key);
    switch (row.kind) {
    case ParamKind::boolean:
        if (const bool *b = std::get_if<bool>(&value)) return *b;
        // An int 0 or 1 passes as a bool; 2 falls through to the type error.
        if (const long long *i = std::get_if<long long>(&value); i && (*i == 0 || *i == 1)) return *i == 1;
        wrong_type(row, "a bool", value);
    case ParamKind::integer: {
        // Only an int will do: true and 3.0 are other alternatives of the variant and are refused.
        const long long *i = std::get_if<long long>(&value);
        if (i == nullptr) wrong_type(row, "an int", value);
        if (!(*i >= row.lowest && *i <= row.highest))
            throw BadParameterValue("parameter '" + row.name + "' must lie in [" +
                                    number_text(row.lowest, row.kind) + ", " + number_text(row.highest, row.kind) +
                                    "], not " + std::to_string(*i));
        return *i;
    }
    case ParamKind::real: {
        double x;
        if (const double *d = std::get_if<double>(&value))
            x = *d;
        else if (const long long *i = std::get_if<long long>(&value))
            x = static_cast<double>(*i);
        else
            wrong_type(row, "a float", value);
        check_range(row, x);
        return x;
    }
    case ParamKind::categorical: {
        const std::string *s = std::get_if<std::string>(&value);
        if (s == nullptr) wrong_type(row, "a str", value);
        for (const std::string &choice : row.choices)
            if (choice == *s) return *s;
        std::string allowed;
        // Choices a and b give 'a', 'b' in the message.
        for (const std::string &choice : row.choices) allowed += (allowed.empty() ? "'" : ", '") + choice + "'";
        throw BadParameterValue("parameter '" + row.name + "' must be one of " + allowed + ", not '" + *s + "'");
    }
    }
    // Reached only when kind holds none of the enumerators, as each case returns or throws.
    throw BadParameterType("parameter '" + row.name + "' has no kind");
}

}  // namespace kelvane::solverbinder
