// Parsing of the runner's command line; see options.hpp.
#include "options.hpp"

#include "signal_route.hpp"

#include <csignal>
#include <cctype>
#include <cmath>
#include <cstdlib>

namespace runsolver {

namespace {

struct SignalName {
    const char *name;
    int number;
};

// Some numbers appear under two names, as SIGABRT and SIGIOT do; the lookup goes from name to
// number, so this does no harm. The real-time signals are handled in signal_from_name, because the
// C library fixes their range at run time.
const SignalName kSignalNames[] = {
    {"SIGHUP", SIGHUP},       {"SIGINT", SIGINT},       {"SIGQUIT", SIGQUIT},
    {"SIGILL", SIGILL},       {"SIGTRAP", SIGTRAP},     {"SIGABRT", SIGABRT},
    {"SIGIOT", SIGIOT},       {"SIGBUS", SIGBUS},       {"SIGFPE", SIGFPE},
    {"SIGKILL", SIGKILL},     {"SIGUSR1", SIGUSR1},     {"SIGSEGV", SIGSEGV},
    {"SIGUSR2", SIGUSR2},     {"SIGPIPE", SIGPIPE},     {"SIGALRM", SIGALRM},
    {"SIGTERM", SIGTERM},     {"SIGSTKFLT", SIGSTKFLT}, {"SIGCHLD", SIGCHLD},
    {"SIGCONT", SIGCONT},     {"SIGSTOP", SIGSTOP},     {"SIGTSTP", SIGTSTP},
    {"SIGTTIN", SIGTTIN},     {"SIGTTOU", SIGTTOU},     {"SIGURG", SIGURG},
    {"SIGXCPU", SIGXCPU},     {"SIGXFSZ", SIGXFSZ},     {"SIGVTALRM", SIGVTALRM},
    {"SIGPROF", SIGPROF},     {"SIGWINCH", SIGWINCH},   {"SIGIO", SIGIO},
    {"SIGPOLL", SIGPOLL},     {"SIGPWR", SIGPWR},       {"SIGSYS", SIGSYS},
};

// Non-negative decimal: digits with an optional fraction (".5" and "2."
// too). Signs, exponents, "inf" and "nan" are refused.
std::optional<double> parse_non_negative(const std::string &text) {
    // A second point falls through to the refusal, so "1.2.3" is rejected, and a lone "." passes
    // the loop but fails for want of a digit. Empty text fails the same way.
    bool digit_seen = false, point_seen = false;
    for (char c : text) {
        if (std::isdigit(static_cast<unsigned char>(c))) {
            digit_seen = true;
        } else if (c == '.' && !point_seen) {
            point_seen = true;
        } else {
            return std::nullopt;
        }
    }
    if (!digit_seen) return std::nullopt;
    double value = std::strtod(text.c_str(), nullptr);
    // A run of digits too large for a double, such as four hundred nines, comes back from strtod
    // as infinity and is refused here.
    if (!std::isfinite(value)) return std::nullopt;
    return value;
}

// A cursor over the command line. It keeps a reference, so the vector must outlive the reader, and
// peek() and take() may be called only while done() is false.
class WordReader {
public:
    explicit WordReader(const std::vector<std::string> &words) : words_(words) {}
    bool done() const { return next_ >= words_.size(); }
    const std::string &peek() const { return words_[next_]; }
    std::string take() { return words_[next_++]; }
    // The next word is taken as the value whatever it looks like: in "-w -C 5" the watcher path is
    // "-C", and "5" is then read as the start of the command.
    std::string take_value(const std::string &option) {
        if (done()) throw UsageError("option " + option + " needs a value");
        return take();
    }
    std::vector<std::string> rest() const {
        return {words_.begin() + static_cast<std::ptrdiff_t>(next_), words_.end()};
    }

private:
    const std::vector<std::string> &words_;
    std::size_t next_ = 0;
};

double number_value(WordReader &reader, const std::string &option, const char *unit) {
    std::string text = reader.take_value(option);
    auto value = parse_non_negative(text);
    if (!value) {
        throw UsageError("invalid value for " + option + ": '" + text +
                         "' (expected a non-negative number of " + unit + ")");
    }
    return *value;
}

}  // namespace

Options::Options() : limit_signal(SIGTERM) {}

std::optional<int> signal_from_name(const std::string &name) {
    if (name.empty()) return std::nullopt;
    bool all_digits = true;
    for (char c : name) all_digits = all_digits && std::isdigit(static_cast<unsigned char>(c));
    if (all_digits) {
        // Three digits are enough for the signal numbers in range and keep atoi far from overflow.
        // Leading zeros count towards the length: "015" gives 15, "0015" is refused.
        if (name.size() > 3) return std::nullopt;
        int number = std::atoi(name.c_str());
        if (number < 1 || number > SIGRTMAX) return std::nullopt;
        return number;
    }
    std::string upper;
    for (char c : name) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The prefix is added only when it is missing, so "term" becomes "TERM" and then "SIGTERM",
    // while "sigterm" is just raised to upper case. A bare "SIG" stays as it is and matches no
    // entry.
    if (upper.rfind("SIG", 0) != 0) upper = "SIG" + upper;
    if (upper == "SIGRTMIN") return SIGRTMIN;
    if (upper == "SIGRTMAX") return SIGRTMAX;
    for (const auto &entry : kSignalNames) {
        if (upper == entry.name) return entry.number;
    }
    return std::nullopt;
}

// Options are consumed from the left until the command begins. A limit given twice keeps its last
// value, and the first bad word ends the parse with a UsageError.
Options parse_options(const std::vector<std::string> &words) {
    Options options;
    WordReader reader(words);
    while (!reader.done()) {
        // The reference points into the caller's vector, not into the reader, so it stays valid
        // when take() moves the cursor.
        const std::string &word = reader.peek();
        // The separator is consumed, so it does not become part of the command. Just the first one
        // is dropped: "-- -- x" runs a command named "--".
        if (word == "--") {
            reader.take();
            break;
        }
        // The word that ends the options is left in the reader, so rest() returns it as the
        // command's name. A lone "-" and an empty word count as command names too.
        if (word.empty() || word[0] != '-' || word == "-") break;
        std::string option = reader.take();
        if (option == "-C") {
            options.cpu_limit_seconds = number_value(reader, option, "seconds");
        } else if (option == "-W") {
            options.wall_limit_seconds = number_value(reader, option, "seconds");
        } else if (option == "-M") {
            options.vsize_limit_mib = number_value(reader, option, "megabytes");
        } else if (option == "--rss-swap-limit") {
            options.rss_swap_limit_mib = number_value(reader, option, "megabytes");
        } else if (option == "-d") {
            double delay = number_value(reader, option, "seconds");
            options.delay_seconds = delay < kMinDelaySeconds ? kMinDelaySeconds : delay;
        } else if (option == "--signal") {
            std::string name = reader.take_value(option);
            auto number = signal_from_name(name);
            if (!number) throw UsageError("invalid value for --signal: '" + name + "' (expected a signal name such as SIGTERM)");
            options.limit_signal = *number;
        } else if (option == "--timestamp") {
            options.timestamp = true;
        } else if (option == "-w") {
            std::string path = reader.take_value(option);
            if (path.empty()) throw UsageError("invalid value for -w: the watcher path is empty");
            options.watcher_path = path;
        } else if (option == "-h" || option == "--help") {
            // Returning at once skips the check for a command and leaves later words unread. A
            // mistake before this word has already thrown.
            options.help = true;
            return options;
        } else {
            throw UsageError("unknown option '" + option + "'");
        }
    }
    options.command = reader.rest();
    if (options.command.empty()) throw UsageError("no command given");
    return options;
}

std::string usage_text() {
    return "usage: runsolver [options] [--] command [argument ...]\n"
           "Runs the command and watches its whole process tree.\n"
           "  -C SECONDS              CPU time limit of the tree\n"
           "  -W SECONDS              wall clock time limit\n"
           "  -M MEGABYTES            virtual memory limit of the tree\n"
           "  --rss-swap-limit MB     resident plus swapped memory limit of the tree\n"
           "  -d SECONDS              delay between two checks of the limits (default 0.1)\n"
           "  --signal NAME           signal sent first when a limit is hit (default SIGTERM);\n"
           "                          SIGKILL follows after a short grace period\n"
           "  --timestamp             merge the command's stdout and stderr and prefix every\n"
           "                          line with CPU/wall seconds\n"
           "  -w FILE                 write the report of the run into FILE\n";
}

bool command_passes_signals_from_environment() {
    const char *value = std::getenv(kCommandPassesSignalsVariable);
    // The value is compared before unsetenv, which may invalidate the pointer from getenv. Exactly
    // "1" means yes; with another value the answer is false, but the variable is removed all the
    // same.
    const bool passes = value != nullptr && std::string(value) == "1";
    if (value != nullptr) ::unsetenv(kCommandPassesSignalsVariable);
    return passes;
}

}  // namespace runsolver
