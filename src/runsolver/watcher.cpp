// Writing of the watcher file; see watcher.hpp.
#include "watcher.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace runsolver {

// Without a path `fd_` stays -1, so line() drops its text and close() still returns true.
Watcher::Watcher(const std::optional<std::string> &path) {
    if (!path) return;
    fd_ = ::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) {
        throw std::system_error(errno, std::generic_category(),
                                "cannot open the watcher file '" + *path + "'");
    }
}

Watcher::~Watcher() { close(); }

void Watcher::line(const char *label, const std::string &text) {
    if (fd_ < 0) return;
    // Joined first so that the whole line is offered to a single write().
    std::string whole = std::string(label) + text + "\n";
    const char *data = whole.data();
    std::size_t left = whole.size();
    while (left > 0) {
        ssize_t written = ::write(fd_, data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            // Kept until close() returns it; line() itself tells its caller nothing.
            failed_ = true;
            return;
        }
        // After a short write, say 10 of 30 bytes, the loop goes on with the remaining 20.
        data += written;
        left -= static_cast<std::size_t>(written);
    }
}

bool Watcher::close() {
    if (fd_ >= 0) {
        if (::close(fd_) != 0) failed_ = true;
        // Lets the destructor run after an explicit close() without closing a reused descriptor
        // number.
        fd_ = -1;
    }
    return !failed_;
}

}  // namespace runsolver
