// The watcher file: the report of one run, one line per fact. It is opened by
// path (created or emptied; a /proc/<pid>/fd/<n> path of a file that the
// parent holds open works too) before the command starts, and each line is
// written with one write() so that a reader never sees half a line.
#pragma once

#include <optional>
#include <string>

namespace runsolver {

class Watcher {
public:
    // No path: the report is dropped. Throws std::system_error when the
    // file cannot be opened.
    explicit Watcher(const std::optional<std::string> &path);
    ~Watcher();
    Watcher(const Watcher &) = delete;
    Watcher &operator=(const Watcher &) = delete;

    // Writes `label` followed by `text` and a line end.
    void line(const char *label, const std::string &text);
    // Closes the file; returns false when the report could not be written
    // in full (a write or the close failed).
    bool close();

private:
    int fd_ = -1;
    bool failed_ = false;
};

}  // namespace runsolver
