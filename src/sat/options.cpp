// Parameters by name: the description table, and set/get, all generated
// from the rows of 'options.hpp'. Values are checked against type and range.

#include <cmath>
#include <cstring>

#include "sat/internal.hpp"

namespace kelvane::sat {

// Reads and writes the engine's typed option fields by their text names. Both calls first look the
// name up in the table, which is built on first use and lives until the program ends. The same row
// list then expands into a chain of name tests, one per field. On a write, the row's type token
// picks the converter, which either returns a value of the field's type within its bounds or
// throws.
const std::vector<OptionInfo> &option_table() {
  static const std::vector<OptionInfo> table = {
#define KELVANE_SAT_ROW(field, name, type, def, lo, hi, help)                                                         \
  OptionInfo{name, OptionType::type, OptionValue(KELVANE_SAT_CTYPE_##type(def)), double(lo), double(hi), help},
      KELVANE_SAT_OPTIONS(KELVANE_SAT_ROW)
#undef KELVANE_SAT_ROW
  };
  return table;
}

namespace {

[[noreturn]] void bad_value(const char *name, const char *why) {
  throw Error(Error::Kind::argument, std::string("parameter '") + name + "' " + why);
}

void check_range(const OptionInfo &info, double x) {
  // Written as a negated "inside" test so that NaN, for which both comparisons are false, is
  // refused too.
  if (!(x >= info.lowest && x <= info.highest))
    bad_value(info.name, "is out of its domain");
}

int64_t as_integer(const OptionInfo &info, const OptionValue &value) {
  if (const int64_t *i = std::get_if<int64_t>(&value)) {
    check_range(info, double(*i));
    return *i;
  }
  if (const double *d = std::get_if<double>(&value)) {
    // A real is taken when it is whole: 50.0 passes, 50.5 does not. NaN fails here because it
    // differs from itself.
    if (std::floor(*d) != *d)
      bad_value(info.name, "takes an integer");
    // Must come before the cast: infinity equals its own floor, and only the bounds keep it from
    // an undefined conversion.
    check_range(info, *d);
    return int64_t(*d);
  }
  bad_value(info.name, "takes an integer");
}

double as_real(const OptionInfo &info, const OptionValue &value) {
  double x;
  if (const double *d = std::get_if<double>(&value))
    x = *d;
  else if (const int64_t *i = std::get_if<int64_t>(&value))
    x = double(*i);
  else
    bad_value(info.name, "takes a real number");
  check_range(info, x);
  return x;
}

bool as_boolean(const OptionInfo &info, const OptionValue &value) {
  if (const bool *b = std::get_if<bool>(&value))
    return *b;
  if (const int64_t *i = std::get_if<int64_t>(&value)) {
    // Other integers, such as 2, fall through to the error, and so does a real 1.0.
    if (*i == 0 || *i == 1)
      return *i == 1;
  }
  bad_value(info.name, "takes a boolean");
}

const OptionInfo &find(const std::string &name) {
  for (const OptionInfo &info : option_table())
    if (name == info.name)
      return info;
  throw Error(Error::Kind::unknown_option, name);
}

#define KELVANE_SAT_CONVERT_integer as_integer
#define KELVANE_SAT_CONVERT_real as_real
#define KELVANE_SAT_CONVERT_boolean as_boolean

} // namespace

void set_option(Internal &in, const std::string &name, const OptionValue &value) {
  const OptionInfo &info = find(name);
// The converter throws before the assignment happens, so a refused value leaves the field as it
// was.
#define KELVANE_SAT_SET(field, oname, type, def, lo, hi, help)                                                        \
  if (std::strcmp(info.name, oname) == 0) {                                                                            \
    in.opts.field = KELVANE_SAT_CONVERT_##type(info, value);                                                           \
    return;                                                                                                            \
  }
  KELVANE_SAT_OPTIONS(KELVANE_SAT_SET)
#undef KELVANE_SAT_SET
}

OptionValue get_option(const Internal &in, const std::string &name) {
  const OptionInfo &info = find(name);
#define KELVANE_SAT_GET(field, oname, type, def, lo, hi, help)                                                        \
  if (std::strcmp(info.name, oname) == 0)                                                                              \
    return OptionValue(in.opts.field);
  KELVANE_SAT_OPTIONS(KELVANE_SAT_GET)
#undef KELVANE_SAT_GET
  return OptionValue(false);
}

} // namespace kelvane::sat
