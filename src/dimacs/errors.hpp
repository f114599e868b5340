// The errors of the DIMACS library. Callers map them to their own error types: a FileError
// carries errno and the path, a ParseError the line and a plain-ASCII description in which
// file bytes appear escaped (so a message is never cut at a NUL nor fails to decode).
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace kelvane::dimacs {

// A file that cannot be opened or read.
struct FileError : std::runtime_error {
    FileError(int error, std::string path) : std::runtime_error(path), error(error), path(std::move(path)) {}
    int error;
    std::string path;
};

// Malformed input. `problem` names what is wrong; what() is "<path>, line <n>: <problem>".
struct ParseError : std::runtime_error {
    ParseError(const std::string &path, std::size_t line, const std::string &problem)
        : std::runtime_error(path + ", line " + std::to_string(line) + ": " + problem), line(line), problem(problem) {}
    std::size_t line;
    std::string problem;
};

// An integer with more significant digits than the caller's limit (ReadOptions); `digits`
// holds them, so that a caller can give the message its own conversion gives.
struct DigitLimitError : ParseError {
    DigitLimitError(const std::string &path, std::size_t line, std::string digits, std::size_t limit)
        : ParseError(path, line,
                     "integer of " + std::to_string(digits.size()) + " digits, past the limit of " +
                         std::to_string(limit) + " digits"),
          digits(std::move(digits)) {}
    std::string digits;
};

}  // namespace kelvane::dimacs
