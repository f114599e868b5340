// The one rule by which a process of ours that runs another below it passes a forwarded signal
// on: a black box run (to its program, or to kelvane-supervisor), kelvane-supervisor (to the
// program), runsolver (to its command's tree, or to the next process of ours alone) and an
// experiment job (to its runsolver). Each signal reaches the program by one route: only the
// process of ours nearest the program passes it on to the program; each of the others passes it
// to the next process of ours alone, or leaves it to the copy that process already got.
//
// Plain code without any library call, header only: kelvane-supervisor's freestanding early start
// uses it too.
#pragma once

#include <atomic>

namespace runsolver {

// Set to "1" in runsolver's environment by an experiment job, whose runsolver's command (the job's
// solver run) is a process of ours that passes signals on itself: runsolver then passes them to
// that command alone.
inline constexpr char kCommandPassesSignalsVariable[] = "KELVANE_COMMAND_PASSES_SIGNALS";

// How a copy of a forwarded signal reached a process of ours.
enum class Came {
    before_next,     // before the next process existed (its start found it pending here)
    from_terminal,   // from the kernel: a terminal's, sent to its whole foreground group
    from_above,      // sent by the process above, which may pass signals on to this one
    from_elsewhere,  // sent by any other process: to this one alone or to its whole group, which
                     // the kernel does not tell apart
};

// The copy's `code` and `sender` (si_code, si_pid); `above` is the process above, 0 for none.
inline Came came_by(int code, long sender, long above) {
    const bool by_process = code == 0 /* SI_USER */ || code == -1 /* SI_QUEUE */ || code == -6 /* SI_TKILL */;
    if (!by_process) return Came::from_terminal;
    return above > 0 && sender == above ? Came::from_above : Came::from_elsewhere;
}

// Whether a terminal sends `signal` to its whole foreground group (Ctrl-C, Ctrl-\): a hang-up
// reaches the session's leader alone.
inline bool terminal_sends_to_its_group(int signal) { return signal == 2 /* SIGINT */ || signal == 3 /* SIGQUIT */; }

// What a process knows of the next one below it when a copy comes.
struct Below {
    // The next process is in this one's process group, on the same terminal: a terminal's copy
    // reached it too.
    bool has_terminal_copy = false;
    // The process above is ours and passes every copy it gets on to this one (kelvane-supervisor's
    // caller): a copy from elsewhere came to the group of both, and the one from above follows.
    bool above_passes_every_copy = false;
    // This copy and one from the other side came as one signal (CopyPairs): the other was passed.
    bool second_of_a_pair = false;
};

// The rule: whether the copy goes on to the next process (the program, or the next of ours).
inline bool passes_on(Came came, const Below &below) {
    switch (came) {
    case Came::before_next:
        return true;
    case Came::from_terminal:
        return !below.has_terminal_copy;
    case Came::from_above:
        return !below.second_of_a_pair;
    case Came::from_elsewhere:
        return !below.above_passes_every_copy && !below.second_of_a_pair;
    }
    return true;
}

// A signal sent to the whole group of a process above that passes signals on comes twice: from
// elsewhere, as it reached every member of the group, and from above. The kernel gives both the
// same code, so a copy from above and one from elsewhere that come within a second of each other
// are one signal. So are two copies from one sender within a quarter of a second: `timeout` signals
// its command, then its own group, and a process in that group gets both (a terminal's copy, a
// second Ctrl-C, is never paired). A signal handler of any thread uses it: the two copies of a
// group signal may come to two threads at once, so each signal's record has a lock of its own,
// which a thread takes only in that signal's handler, where the signal is blocked.
class CopyPairs {
public:
    static constexpr long long window_nanoseconds = 1000000000LL;
    static constexpr long long same_sender_nanoseconds = 250000000LL;

    // Notes a copy of `signal` (1 to 64) that came at `now` (monotonic nanoseconds, above 0) from
    // `sender` (its pid, 0 when unknown); true when it is the second of a pair, whose first was
    // passed on.
    bool second_copy(int signal, Came came, long long now, long sender = 0) {
        if (signal < 1 || signal > 64 || (came != Came::from_above && came != Came::from_elsewhere)) return false;
        Record &record = records_[signal];
        while (record.busy.exchange(true, std::memory_order_acquire)) {
        }
        long long &mine = came == Came::from_above ? record.above : record.elsewhere;
        long long &other = came == Came::from_above ? record.elsewhere : record.above;
        bool second = false;
        if (other != 0 && now - other <= window_nanoseconds) {
            other = 0;
            second = true;
        } else if (sender > 0 && record.sender == sender && mine != 0 && now - mine <= same_sender_nanoseconds) {
            mine = 0;
            second = true;
        } else {
            record.sender = sender;
            mine = now;
        }
        record.busy.store(false, std::memory_order_release);
        return second;
    }

    // Not while a handler may use it.
    void clear() {
        for (Record &record : records_) {
            record.above = record.elsewhere = 0;
            record.sender = 0;
        }
    }

private:
    struct Record {
        std::atomic<bool> busy{false};
        long long above = 0;      // when the last unpaired copy from above came, or 0
        long long elsewhere = 0;  // the same from elsewhere
        long sender = 0;          // the sender of the last unpaired copy, of either side
    };
    Record records_[65];
};

}  // namespace runsolver
