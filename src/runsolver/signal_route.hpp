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
// are one signal. Lock-free: a signal handler of any thread uses it.
class CopyPairs {
public:
    static constexpr long long window_nanoseconds = 1000000000LL;

    // Notes a copy of `signal` (1 to 64) that came at `now` (monotonic nanoseconds, above 0);
    // true when it is the second of a pair, whose first was passed on.
    bool second_copy(int signal, Came came, long long now) {
        if (signal < 1 || signal > 64 || (came != Came::from_above && came != Came::from_elsewhere)) return false;
        std::atomic<long long> &mine = (came == Came::from_above ? above_ : elsewhere_)[signal];
        std::atomic<long long> &other = (came == Came::from_above ? elsewhere_ : above_)[signal];
        long long first = other.load();
        while (first != 0 && now - first <= window_nanoseconds)
            if (other.compare_exchange_weak(first, 0)) return true;
        mine.store(now);
        return false;
    }

    void clear() {
        for (int signal = 0; signal <= 64; ++signal) {
            above_[signal].store(0);
            elsewhere_[signal].store(0);
        }
    }

private:
    std::atomic<long long> above_[65] = {};
    std::atomic<long long> elsewhere_[65] = {};
};

}  // namespace runsolver
