// The signals pending for a process, as its /proc/PID/status lists them: SigPnd (its main
// thread's own) and ShdPnd (the whole process's), bit n-1 for signal n. Plain code without any
// library call, header only: a vforked child and kelvane-supervisor's early start read them.
#pragma once

namespace runsolver {

// Writes "/proc/PID/status" into `path`, which has room for 40 characters.
inline void status_path(long pid, char *path) {
    const char head[] = "/proc/";
    int at = 0;
    for (int i = 0; head[i] != '\0'; ++i) path[at++] = head[i];
    char digits[24];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + pid % 10);
        pid /= 10;
    } while (pid > 0 && count < 20);
    while (count > 0) path[at++] = digits[--count];
    const char tail[] = "/status";
    for (int i = 0; tail[i] != '\0'; ++i) path[at++] = tail[i];
    path[at] = '\0';
}

// The union of SigPnd and ShdPnd in the `length` characters of `text`; false unless both lines
// were there whole.
inline bool pending_in_status(const char *text, unsigned long length, unsigned long long &pending) {
    pending = 0;
    int found = 0;
    unsigned long at = 0;
    while (at < length) {
        const bool wanted = length - at > 7 && text[at] == 'S' &&
                            ((text[at + 1] == 'i' && text[at + 2] == 'g') || (text[at + 1] == 'h' && text[at + 2] == 'd')) &&
                            text[at + 3] == 'P' && text[at + 4] == 'n' && text[at + 5] == 'd' && text[at + 6] == ':';
        if (wanted) {
            at += 7;
            while (at < length && (text[at] == '\t' || text[at] == ' ')) ++at;
            unsigned long long bits = 0;
            int digits = 0;
            for (; at < length; ++at, ++digits) {
                const char c = text[at];
                const int value = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
                if (value < 0) break;
                bits = bits << 4 | static_cast<unsigned long long>(value);
            }
            if (digits == 0 || at >= length || text[at] != '\n') return false;
            pending |= bits;
            ++found;
        }
        while (at < length && text[at] != '\n') ++at;
        ++at;
    }
    return found == 2;
}

// The pending signals of process `pid`, read with the caller's own primitives (plain system calls
// in a vforked child or a freestanding start): `open_file(path)` gives a descriptor (negative on
// failure), `read_some(fd, buffer, size)` a count (0 at the end, negative on failure),
// `close_file(fd)` closes it.
template <typename Open, typename Read, typename Close>
bool read_pending(long pid, unsigned long long &pending, Open &&open_file, Read &&read_some, Close &&close_file) {
    char path[40];
    status_path(pid, path);
    const long fd = open_file(path);
    if (fd < 0) return false;
    char text[4096];
    unsigned long length = 0;
    long got;
    while (length < sizeof text && (got = read_some(fd, text + length, sizeof text - length)) > 0)
        length += static_cast<unsigned long>(got);
    close_file(fd);
    return pending_in_status(text, length, pending);
}

}  // namespace runsolver
