// The binder's error types, in plain C++. The module maps each once to a Python exception
// (module.cpp); the engines and the DIMACS reader throw them and know nothing of Python.
#pragma once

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
// OSError with errno and file name: a file that cannot be opened or read.
struct FileError : std::runtime_error {
    FileError(int error, std::string path)
        : std::runtime_error(path), error(error), path(std::move(path)) {}
    int error;
    std::string path;
};
// ValueError: a malformed DIMACS file; the message names the file and the line.
struct DimacsError : std::runtime_error {
    DimacsError(const std::string &path, std::size_t line, const std::string &problem)
        : std::runtime_error(path + ", line " + std::to_string(line) + ": " + problem), line(line) {}
    std::size_t line;
};

}  // namespace kelvane::solverbinder
