// Time stamping of the command's output lines; see stamper.hpp.
#include "stamper.hpp"

#include "watcher_labels.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace runsolver {

LineStamper::LineStamper(int out_fd, std::function<Stamp()> stamp_source)
    : out_fd_(out_fd), stamp_source_(std::move(stamp_source)) {}

// The line state outlives a call, so a line or a "\r\n" split over two reads is still treated as
// one. The queue's limit is not checked here: the caller asks queue_full() before it reads more.
void LineStamper::feed(const char *data, std::size_t size) {
    bool stamp_taken = false;
    Stamp stamp{0, 0};
    for (std::size_t i = 0; i < size; ++i) {
        char c = data[i];
        if (after_cr_) {
            after_cr_ = false;
            if (c == '\n') continue;  // "\r\n" is one line end
        }
        if (at_line_start_) {
            // Lines that arrive together share one stamp.
            if (!stamp_taken) {
                // Asked for only when a line starts in this data, since the runner's source may
                // sample the process tree.
                stamp = stamp_source_();
                stamp_taken = true;
            }
            char prefix[96];
            int length = std::snprintf(prefix, sizeof prefix, labels::kTimestampFormat,
                                       stamp.cpu_seconds, stamp.wall_seconds);
            pending_.append(prefix, static_cast<std::size_t>(length));
            at_line_start_ = false;
        }
        // "a\r\n\nb" gives the three lines "a", "" and "b", and the empty one is stamped too.
        if (c == '\n' || c == '\r') {
            pending_ += '\n';
            at_line_start_ = true;
            after_cr_ = (c == '\r');
        } else {
            pending_ += c;
        }
    }
}

void LineStamper::finish() {
    if (!at_line_start_) {
        pending_ += '\n';
        at_line_start_ = true;
    }
}

// With kChunk it returns after one successful write; a different limit keeps it writing until the
// queue is empty, the descriptor would block or an error sets broken_.
void LineStamper::write_chunk(std::size_t limit) {
    while (has_pending() && !broken_) {
        std::size_t left = pending_.size() - written_;
        if (left > limit) left = limit;
        ssize_t count = ::write(out_fd_, pending_.data() + written_, left);
        if (count < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            broken_ = true;  // EPIPE and the like: nobody reads any more
            break;
        }
        written_ += static_cast<std::size_t>(count);
        if (limit == kChunk) break;
    }
    // Once broken_ is set, later calls only empty the queue, so it cannot stay full and stop the
    // reading.
    if (broken_ || written_ == pending_.size()) {
        pending_.clear();
        written_ = 0;
    } else if (written_ > kQueueLimit) {
        // Dropping the written part only after more than kQueueLimit bytes avoids moving the rest
        // at every write.
        pending_.erase(0, written_);
        written_ = 0;
    }
}

void LineStamper::write_some() { write_chunk(kChunk); }

void LineStamper::flush_all() {
    while (has_pending() && !broken_) {
        pollfd out{out_fd_, POLLOUT, 0};
        if (::poll(&out, 1, -1) < 0 && errno != EINTR) break;
        write_chunk(pending_.size());
    }
    // Text is left here only if poll() failed, and is dropped.
    pending_.clear();
    written_ = 0;
}

}  // namespace runsolver
