// matchctl's command line: the options every command shares, the
// "--name VALUE" pairs of each command, numbers and HOST:PORT addresses.
#include "args.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

// Strict decimal reader: strtoll stops at the first character it can't use, so "12x" fails on the
// leftover "x", and an overflow fails through errno. `out` is written on success alone, which lets
// callers preload it with a default.
bool parse_number(const std::string& text, long long lo, long long hi, long long& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    out = v;
    return true;
}

namespace {

// Splits "--name=value"; the value stays empty for "--name".
bool split_option(const std::string& arg, std::string& name, std::string& value, bool& has_value) {
    // The first "=" splits, so "--reason=a=b" gives the value "a=b". `has_value` tells "--name="
    // from "--name", since both leave `value` empty.
    if (arg.rfind("--", 0) != 0) return false;
    size_t eq = arg.find('=');
    has_value = eq != std::string::npos;
    name = has_value ? arg.substr(0, eq) : arg;
    value = has_value ? arg.substr(eq + 1) : "";
    return true;
}

}  // namespace

// Options may stand before or after the command: "ping --count 5 --port=7000" sets command "ping"
// and port 7000 and leaves {"--count", "5"} in o.args for command_options. On failure `o` may be
// partly filled.
bool parse_args(int argc, char** argv, ctl_options& o, std::string& problem) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i], name, value;
        bool has_value = false;
        if (arg == "-h") arg = "--help";
        if (!split_option(arg, name, value, has_value)) {
            if (o.command.empty())
                o.command = arg;
            else
                o.args.push_back(arg);
            continue;
        }
        if (name == CTL_READY_SWITCH) {  // a command's switch, checked by its command
            if (has_value) return problem = name + " takes no value", false;
            o.args.push_back(name);
            continue;
        }
        if (name == "--help" || name == "--json") {
            if (has_value) return problem = name + " takes no value", false;
            (name == "--help" ? o.help : o.json) = true;
            continue;
        }
        if (!has_value) {
            if (i + 1 >= argc) return problem = name + " needs a value", false;
            // The next word is taken as the value even when it begins with "--", so "--reason
            // --json" stores "--json" as the reason.
            value = argv[++i];
        }
        long long n = 0;
        if (name == "--host") {
            if (value.empty()) return problem = "--host needs a value", false;
            o.host = value;
        } else if (name == "--port") {
            if (!parse_number(value, 1, 65535, n)) return problem = "--port must be 1 to 65535", false;
            o.port = static_cast<uint16_t>(n);
        } else if (name == "--timeout") {
            if (!parse_number(value, 1, 600000, n))
                return problem = "--timeout must be 1 to 600000 ms", false;
            o.timeout_ms = static_cast<int>(n);
        } else {
            // Command options are checked by their command.
            o.args.push_back(name);
            o.args.push_back(value);
        }
    }
    return true;
}

// Appends in command-line order and keeps duplicates, so a caller that loops over `opts` ends with
// the last value.
bool command_options(const ctl_options& o, const std::vector<std::string>& allowed,
                     std::vector<std::pair<std::string, std::string>>& opts, std::vector<std::string>& words,
                     std::string& problem) {
    for (size_t i = 0; i < o.args.size(); ++i) {
        const std::string& a = o.args[i];
        if (a.rfind("--", 0) != 0) {
            words.push_back(a);
            continue;
        }
        // This test also guards the read of args[i + 1]: CTL_READY_SWITCH is stored without a
        // value, so it must not be in `allowed`. run_health removes it first.
        if (std::find(allowed.begin(), allowed.end(), a) == allowed.end())
            return problem = "unknown option " + a + " for " + o.command, false;
        opts.emplace_back(a, o.args[i + 1]);  // parse_args always stores a value behind it
        ++i;
    }
    return true;
}

bool parse_metrics_address(const std::string& text, std::string& host, uint16_t& port) {
    size_t colon = text.rfind(':');
    long long n = 0;
    if (colon == std::string::npos || colon == 0 || !parse_number(text.substr(colon + 1), 1, 65535, n))
        return false;
    host = text.substr(0, colon);
    port = static_cast<uint16_t>(n);
    return true;
}
