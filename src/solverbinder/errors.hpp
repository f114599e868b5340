// The binder's error types, in plain C++. The module maps each once to a Python exception
// (module.cpp); the engines and the DIMACS reader throw them and know nothing of Python.
#pragma once

#include "dimacs/errors.hpp"

#include <cstddef>
#include <stdexcept>
#include <string>

namespace kelvane::solverbinder {

// NotImplementedError: a method that an engine cannot offer.
struct NotOffered : std::logic_error {
    using std::logic_error::logic_error;
};
// RuntimeError: a call in a state where the engine cannot take it.
struct WrongState : std::logic_error {
    using std::logic_error::logic_error;
};
// KeyError(key): a parameter name the engine does not have.
struct UnknownParameter : std::out_of_range {
    explicit UnknownParameter(const std::string &key) : std::out_of_range(key), key(key) {}
    std::string key;
};
// ValueError / TypeError: a parameter value outside its domain, or of the wrong type.
struct BadParameterValue : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};
struct BadParameterType : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};
// MemoryError: a variable whose tables the process cannot allocate, refused before the engine
// is touched; the message names the variable and the size.
struct CannotHold : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// OSError with errno and file name: a file that cannot be opened or read. ValueError: a
// malformed DIMACS file, naming the file and the line. Both come from the DIMACS library.
using dimacs::FileError;
using DimacsError = dimacs::ParseError;

}  // namespace kelvane::solverbinder
