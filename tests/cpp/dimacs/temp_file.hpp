// A scratch file in a fresh mkdtemp directory, removed with the object.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include <unistd.h>

// Holds a reader's input as a real file, since the readers take a path: it lives in a directory of
// its own under TMPDIR, or /tmp when that is unset or empty, and the destructor removes the file
// first because rmdir takes only an empty directory.
class TempFile {
public:
    explicit TempFile(const std::string &content) {
        const char *base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/dimacs-test-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        path_ = dir_ + "/input";
        // The unnamed stream closes at the end of this statement, so the bytes are written out
        // before a reader opens the path.
        std::ofstream(path_, std::ios::binary) << content;
    }
    ~TempFile() {
        std::remove(path_.c_str());
        rmdir(dir_.c_str());
    }
    const std::string &path() const { return path_; }
    std::string dir() const { return dir_; }

private:
    std::string dir_, path_;
};
