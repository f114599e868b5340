// Time-stamped output (--timestamp): the command's merged stdout and stderr
// come in through one pipe, and every line goes out on the runner's stdout as
// "<cpu>/<wall>\t<line>\n". A line ends at "\n", "\r\n" or a lone "\r" (the
// same line ends that a text-mode reader of the log splits at), and a last
// line without an end gets one. A line's stamp is taken when its first byte
// arrives, so a long line streams through without being held in memory.
//
// Writing never blocks the runner: output is queued and written when stdout
// can take it, and the caller stops reading the pipe while the queue is
// full, which holds the command back instead of the limit checks.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace runsolver {

struct Stamp {
    double cpu_seconds;
    double wall_seconds;
};

class LineStamper {
public:
    LineStamper(int out_fd, std::function<Stamp()> stamp_source);

    void feed(const char *data, std::size_t size);
    // Ends a partial last line.
    void finish();

    bool has_pending() const { return written_ < pending_.size(); }
    bool queue_full() const { return pending_.size() - written_ >= kQueueLimit; }
    // Writes what stdout takes now without blocking for long (call when
    // poll() reports it writable).
    void write_some();
    // Writes everything, waiting for stdout as long as needed.
    void flush_all();

private:
    static constexpr std::size_t kQueueLimit = 1 << 20;
    static constexpr std::size_t kChunk = 4096;  // one pipe slot: never blocks

    void write_chunk(std::size_t limit);

    int out_fd_;
    std::function<Stamp()> stamp_source_;
    bool at_line_start_ = true;
    bool after_cr_ = false;
    bool broken_ = false;  // stdout is gone: output is dropped
    std::string pending_;
    std::size_t written_ = 0;
};

}  // namespace runsolver
