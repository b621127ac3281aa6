// matchctl: the operator's command line beside a match server. It speaks only
// the game protocol (through the client library), so it works against any
// server: a health check, the room list, one room in detail, and round-trip
// times of TCP requests and UDP registration echoes. Every network step has a
// time-out; text for people by default, --json for scripts.
#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "client/client.h"

namespace {

// Parses the command line, runs one command against a match server and turns the outcome into one
// of these exit codes. Options are read in two passes: parse_args handles the general ones and
// stores the rest, and the chosen command checks what was stored. Each command then opens a
// session, meaning a TCP connection followed by a hello, before it asks for anything. UDP echoes
// also need the address and token from the hello reply, and the UDP socket is opened first so that
// its port can go into the hello. Results go to standard output and errors to standard error.
constexpr int EXIT_HEALTHY = 0;
constexpr int EXIT_FAILED = 1;  // unhealthy (status) or a request that failed
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_UNREACHABLE = 3;
constexpr int EXIT_HELLO_REFUSED = 4;

constexpr uint16_t CTL_DEFAULT_PORT = 7788;
constexpr int CTL_DEFAULT_TIMEOUT_MS = 3000;
// The first size tried for each page; search_page halves it when no answer comes.
constexpr uint32_t CTL_PAGE_SIZE = 32;
constexpr int CTL_MAX_PAGES = 64;  // far above 256 rooms / 32, bounds a server that keeps paging
constexpr int CTL_DEFAULT_PINGS = 10;
constexpr int CTL_MAX_PINGS = 100000;

const char* const CTL_USAGE =
    "Usage: matchctl [options] COMMAND [arguments]\n"
    "\n"
    "Commands:\n"
    "  status               hello, world summary and a UDP registration round trip;\n"
    "                       exit 0 when TCP and UDP both answer, 1 otherwise\n"
    "  rooms [--world N]    every room (paged search): id, world, members/slots,\n"
    "                       flags, password, owner\n"
    "  room ID              one room with its members and attributes\n"
    "  ping [--count N]     round trips of a TCP request and a UDP echo:\n"
    "                       min/p50/p99/max in milliseconds (N: 1 to 100000, default 10)\n"
    "\n"
    "Options:\n"
    "  --host HOST          server host (default 127.0.0.1)\n"
    "  --port N             server port, TCP and UDP (default 7788)\n"
    "  --timeout MS         time-out of every network step (default 3000)\n"
    "  --json               machine-readable output on standard output\n"
    "  --help               this text\n"
    "\n"
    "Exit codes:\n"
    "  0  success (status: healthy)\n"
    "  1  status: not healthy; other commands: a request failed or a reply was malformed\n"
    "  2  usage error\n"
    "  3  the server cannot be reached over TCP (rooms, room, ping)\n"
    "  4  the server refused the hello (rooms, room, ping)\n";

// The command is the first word that is no option. In args, a "--name" entry is always followed by
// its value, which command_options relies on.
struct ctl_options {
    std::string host = "127.0.0.1";
    uint16_t port = CTL_DEFAULT_PORT;
    int timeout_ms = CTL_DEFAULT_TIMEOUT_MS;
    bool json = false;
    bool help = false;
    std::string command;
    std::vector<std::string> args;
};

// ---------------------------------------------------------------- output helpers

void print_error(const char* fmt, ...) {
    std::va_list ap;
    va_start(ap, fmt);
    // Errors stay off standard output, so they cannot mix with the JSON a script is reading.
    std::fputs("matchctl: ", stderr);
    std::vfprintf(stderr, fmt, ap);
    std::fputc('\n', stderr);
    va_end(ap);
}

std::string json_string(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            // An escape is six characters and a NUL, so eight bytes are enough.
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string hex_bytes(const uint8_t* p, size_t n) {
    std::string out;
    // Two digits and the terminator for one byte at a time.
    char two[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02x", p[i]);
        out += two;
    }
    return out;
}

// Accepts ASCII from space to tilde. An empty value counts as printable, so show_value prints it
// as an empty pair of quotes.
bool is_printable(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] < 0x20 || p[i] >= 0x7f) return false;
    return true;
}

// An attribute value as text when it is printable, else as hex.
std::string show_value(const uint8_t* p, size_t n, bool json) {
    // For example the bytes 61 62 print as "ab" in quotes, and 01 ff as 0x01ff. In JSON both forms
    // are strings.
    if (is_printable(p, n)) {
        std::string text(reinterpret_cast<const char*>(p), n);
        return json ? json_string(text) : "\"" + text + "\"";
    }
    return json ? json_string("0x" + hex_bytes(p, n)) : "0x" + hex_bytes(p, n);
}

// Known bits become names in a fixed order, joined by commas; whatever bits remain are added as
// one hex number, so an unknown flag is still seen. No bits at all give "-".
std::string flag_names(uint32_t flags) {
    std::string out;
    auto add = [&out](const std::string& s) { out += (out.empty() ? "" : ",") + s; };
    if (flags & ROOM_FLAG_HANDOVER) add("handover");
    if (flags & ROOM_FLAG_CLOSED) add("closed");
    if (flags & ROOM_FLAG_FULL) add("full");
    uint32_t other = flags & ~(ROOM_FLAG_HANDOVER | ROOM_FLAG_CLOSED | ROOM_FLAG_FULL);
    if (other != 0) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%#x", other);
        add(hex);
    }
    return out.empty() ? "-" : out;
}

// The high byte becomes the third number and the low byte the fourth: 0x0102 is 10.77.1.2.
std::string virtual_address_text(uint16_t a) {
    return "10.77." + std::to_string(a >> 8) + "." + std::to_string(a & 0xFF);
}

// A member name from a decoded record, which need not carry its NUL.
std::string member_name(const member_info& m) {
    return std::string(m.name, strnlen(m.name, sizeof m.name));
}

// Returns null when no listed member has the owner's id; callers then show an empty name. The
// count comes from a reply, so it is limited to the size of the array before the loop.
const member_info* find_owner(const room_info& room) {
    uint16_t count = std::min<uint16_t>(room.member_count, ROOM_MAX_MEMBERS);
    for (uint16_t i = 0; i < count; ++i)
        if (room.members[i].member_id == room.owner_id) return &room.members[i];
    return nullptr;
}

// ---------------------------------------------------------------- argument parsing

bool parse_number(const std::string& text, long long lo, long long hi, long long& out) {
    // An empty text must be refused here, because strtoll would return 0 for it and leave end on
    // the terminator, just as for a valid number.
    if (text.empty()) return false;
    char* end = nullptr;
    // strtoll sets errno on overflow but never clears it, so a value left by an earlier call would
    // look like an error.
    errno = 0;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    // Written only on success, so a refused text leaves the caller's default in place.
    out = v;
    return true;
}

// Splits "--name=value"; the value stays empty for "--name".
bool split_option(const std::string& arg, std::string& name, std::string& value, bool& has_value) {
    // A single dash is not an option here: "-5" counts as an ordinary word. "--port=80" splits at
    // the first equals sign, so a value may contain further ones.
    if (arg.rfind("--", 0) != 0) return false;
    size_t eq = arg.find('=');
    has_value = eq != std::string::npos;
    name = has_value ? arg.substr(0, eq) : arg;
    value = has_value ? arg.substr(eq + 1) : "";
    return true;
}

// Options may stand before or after the command. Returns false with the problem set at the first
// mistake. In the returns below, the comma operator assigns the text and then yields false.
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
        // These two are plain switches and take no value, so the word after them is not consumed.
        if (name == "--help" || name == "--json") {
            if (has_value) return problem = name + " takes no value", false;
            (name == "--help" ? o.help : o.json) = true;
            continue;
        }
        // Every other option needs a value, either behind the equals sign or as the next argument.
        // That next argument is taken whatever it looks like, even if it starts with dashes.
        if (!has_value) {
            if (i + 1 >= argc) return problem = name + " needs a value", false;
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

// Reads "--name VALUE" pairs of a command; other words go to `words`.
bool command_options(const ctl_options& o, const std::vector<std::string>& allowed,
                     std::vector<std::pair<std::string, std::string>>& opts, std::vector<std::string>& words,
                     std::string& problem) {
    // Each command passes the option names it knows. Options and plain words are sorted apart
    // here, but values are left unchecked for the command to parse.
    for (size_t i = 0; i < o.args.size(); ++i) {
        const std::string& a = o.args[i];
        if (a.rfind("--", 0) != 0) {
            words.push_back(a);
            continue;
        }
        if (std::find(allowed.begin(), allowed.end(), a) == allowed.end())
            return problem = "unknown option " + a + " for " + o.command, false;
        opts.emplace_back(a, o.args[i + 1]);  // parse_args always stores a value behind it
        // Steps over the value, so one that begins with dashes is not mistaken for another option.
        ++i;
    }
    return true;
}

// ---------------------------------------------------------------- session

uint64_t random_key() {
    std::random_device rd;
    // Two draws fill the upper and lower halves of the key. Zero is replaced by 1, so the key is
    // never 0.
    uint64_t k = (static_cast<uint64_t>(rd()) << 32) ^ rd();
    return k == 0 ? 1 : k;
}

// One connection with what its hello returned. The reply must be filled by open_session before the
// relay token or virtual address in it is used.
struct session {
    match_client tcp;
    hello_reply hello;
    double hello_ms = 0;
};

// Uses the steady clock, so a change of the system time during a measurement does not distort it.
double elapsed_ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

// Connects and says hello under a random probe key. Returns an exit code and,
// on failure, the reason in `reason`.
int open_session(const ctl_options& o, session& s, uint16_t game_port, std::string& reason) {
    // The time-out is handed to connect directly and then set on the client for the requests that
    // follow.
    auto r = s.tcp.connect(o.host, o.port, o.timeout_ms);
    if (!r) {
        reason = "cannot reach " + o.host + ":" + std::to_string(o.port) + ": " + client_describe(r);
        return EXIT_UNREACHABLE;
    }
    s.tcp.set_timeout(o.timeout_ms);
    hello_params p;
    p.player_key = random_key();
    p.name = "matchctl";
    p.game_port = game_port;
    // Started after the connect, so hello_ms covers the hello request alone.
    auto start = std::chrono::steady_clock::now();
    r = s.tcp.hello(p, s.hello);
    s.hello_ms = elapsed_ms(start);
    if (r) return EXIT_HEALTHY;
    // A server that answers with an error was reached and refused, which gets its own exit code. A
    // malformed reply counts as a failed request, and any other failure as unreachable.
    if (r.status == client_status::server_error) {
        reason = "hello refused: " + client_describe(r);
        return EXIT_HELLO_REFUSED;
    }
    reason = "hello failed: " + client_describe(r);
    return r.status == client_status::bad_reply ? EXIT_FAILED : EXIT_UNREACHABLE;
}

// open_session for the commands that stop at the first failure.
int open_or_report(const ctl_options& o, session& s, uint16_t game_port) {
    std::string reason;
    int rc = open_session(o, s, game_port, reason);
    if (rc != EXIT_HEALTHY) print_error("%s", reason.c_str());
    return rc;
}

// ---------------------------------------------------------------- status

struct status_report {
    // Both stay false until their check has succeeded, so a check that was never reached counts as
    // failed.
    bool tcp = false;
    bool udp = false;
    std::string tcp_error;
    std::string udp_error;
    double hello_ms = 0;
    double udp_ms = 0;
    std::vector<world_entry> worlds;
};

// Prints the same report as one JSON object or as lines of text. Healthy means that TCP and UDP
// both answered.
void print_status(const ctl_options& o, const session& s, const status_report& st) {
    bool healthy = st.tcp && st.udp;
    if (o.json) {
        std::printf("{\"host\":%s,\"port\":%u,\"healthy\":%s,\"tcp\":%s,\"udp\":%s",
                    json_string(o.host).c_str(), o.port, healthy ? "true" : "false",
                    st.tcp ? "true" : "false", st.udp ? "true" : "false");
        // The error, name and timing members appear only when they apply, so a script must allow
        // for their absence; healthy, tcp, udp and worlds are always there.
        if (!st.tcp_error.empty()) std::printf(",\"tcp_error\":%s", json_string(st.tcp_error).c_str());
        if (!st.udp_error.empty()) std::printf(",\"udp_error\":%s", json_string(st.udp_error).c_str());
        if (st.tcp) {
            std::printf(",\"server_name\":%s,\"server_port\":%u,\"hello_ms\":%.3f",
                        json_string(s.hello.server_name).c_str(), s.hello.server_port, st.hello_ms);
        }
        if (st.udp) std::printf(",\"udp_echo_ms\":%.3f", st.udp_ms);
        std::printf(",\"worlds\":[");
        for (size_t i = 0; i < st.worlds.size(); ++i) {
            const auto& w = st.worlds[i];
            std::printf("%s{\"world\":%u,\"rooms\":%u,\"players\":%u}", i ? "," : "", w.world, w.rooms,
                        w.players);
        }
        std::printf("]}\n");
        return;
    }
    std::printf("server  %s:%u", o.host.c_str(), o.port);
    if (st.tcp) std::printf("  \"%s\"", s.hello.server_name.c_str());
    std::printf("\n");
    if (st.tcp)
        std::printf("tcp     ok (hello %.3f ms)\n", st.hello_ms);
    else
        std::printf("tcp     FAILED: %s\n", st.tcp_error.c_str());
    if (st.udp)
        std::printf("udp     ok (echo %.3f ms)\n", st.udp_ms);
    else
        std::printf("udp     FAILED: %s\n", st.udp_error.c_str());
    if (!st.worlds.empty()) {
        // The sums are 64 bits wide, so adding up many worlds does not overflow the counters.
        uint64_t rooms = 0, players = 0;
        std::printf("world   rooms  players\n");
        for (const auto& w : st.worlds) {
            std::printf("%5u  %6u  %7u\n", w.world, w.rooms, w.players);
            rooms += w.rooms;
            players += w.players;
        }
        std::printf("total  %6llu  %7llu\n", static_cast<unsigned long long>(rooms),
                    static_cast<unsigned long long>(players));
    }
    std::printf("%s\n", healthy ? "healthy" : "NOT healthy");
}

int run_status(const ctl_options& o) {
    session s;
    status_report st;
    relay_client udp;
    // Opened before the hello, which carries the local port. A failure here is only noted, so the
    // TCP side is still checked and reported.
    auto opened = udp.open(o.host, o.port);
    if (!opened) st.udp_error = client_describe(opened);
    int rc = open_session(o, s, udp.local_port(), st.tcp_error);
    if (rc == EXIT_HEALTHY) {
        st.hello_ms = s.hello_ms;
        // TCP counts as working only when a real request succeeds after the hello. If the summary
        // fails, the UDP check below still runs, since it needs only the hello reply.
        auto r = s.tcp.world_summary(st.worlds);
        st.tcp = static_cast<bool>(r);
        if (!r) st.tcp_error = "world summary: " + client_describe(r);
    }
    if (rc == EXIT_HEALTHY && udp.is_open()) {
        auto start = std::chrono::steady_clock::now();
        // Registration uses the address and token that the hello reply gave, which is why it
        // cannot come earlier.
        auto r = udp.register_endpoint(s.hello.virtual_address, s.hello.relay_token, udp.local_port(),
                                       std::nullopt, o.timeout_ms);
        st.udp_ms = elapsed_ms(start);
        st.udp = static_cast<bool>(r);
        if (!r) st.udp_error = "registration echo: " + client_describe(r);
    } else if (st.udp_error.empty()) {
        // Reached with no text only when the socket opened but the hello failed; an error from
        // opening it is kept.
        st.udp_error = "not tried: no relay token without a hello";
    }
    print_status(o, s, st);
    // An unreachable server or a refused hello also ends as 1 here, not as 3 or 4, because for
    // this command they are findings and not errors.
    return st.tcp && st.udp ? EXIT_HEALTHY : EXIT_FAILED;
}

// ---------------------------------------------------------------- rooms

// One page of the search; halves the page when the server sends nothing,
// since a page of large rooms can be too big for one message.
client_result search_page(session& s, uint32_t world, uint32_t start, room_list_reply& page) {
    room_search q{};
    q.world = world;
    q.start = start;
    client_result r;
    // Tries 32, 16, 8, 4, 2 and 1, then 1 / 2 gives 0 and ends the loop. Only a time-out leads to
    // a smaller page; success and other errors return at once. Each attempt can cost a full
    // time-out.
    for (uint32_t size = CTL_PAGE_SIZE; size >= 1; size /= 2) {
        q.max_results = size;
        r = s.tcp.search_rooms(q, page);
        if (r.status != client_status::timeout) return r;
    }
    return r;
}

// In JSON the comma goes before every row but the first, so no trailing comma needs removing. Text
// rows ignore that argument.
void print_room_row(const room_info& room, bool json, bool first) {
    const member_info* owner = find_owner(room);
    std::string owner_name = owner ? member_name(*owner) : "";
    if (json) {
        std::printf(
            "%s{\"room_id\":%llu,\"world\":%u,\"members\":%u,\"slots\":%u,\"flags\":%u,"
            "\"flag_names\":%s,\"password\":%s,\"owner\":%s}",
            first ? "" : ",", static_cast<unsigned long long>(room.room_id), room.world, room.member_count,
            room.slots, room.flags, json_string(flag_names(room.flags)).c_str(),
            room.has_password ? "true" : "false", json_string(owner_name).c_str());
        return;
    }
    std::string members = std::to_string(room.member_count) + "/" + std::to_string(room.slots);
    std::printf("%-10llu %5u  %-7s  %-24s  %-8s  %s\n", static_cast<unsigned long long>(room.room_id),
                room.world, members.c_str(), flag_names(room.flags).c_str(), room.has_password ? "yes" : "no",
                owner_name.c_str());
}

int run_rooms(const ctl_options& o) {
    std::vector<std::pair<std::string, std::string>> opts;
    std::vector<std::string> words;
    std::string problem;
    // An unknown option leaves a problem text behind, while a stray word does not and gets the
    // general message.
    if (!command_options(o, {"--world"}, opts, words, problem) || !words.empty()) {
        print_error("%s", problem.empty() ? "rooms takes no arguments besides --world N" : problem.c_str());
        return EXIT_USAGE;
    }
    // World 0 is sent when the option is absent. If it is given more than once, each value is
    // checked and the last one counts.
    long long world = 0;
    for (const auto& [name, value] : opts) {
        if (!parse_number(value, 0, 0xFFFFFFFFll, world)) {
            print_error("--world must be a number from 0 to 4294967295");
            return EXIT_USAGE;
        }
    }
    session s;
    // The hello gets game port 0, as this command opens no UDP socket.
    if (int rc = open_or_report(o, s, 0); rc != EXIT_HEALTHY) return rc;

    if (o.json) std::printf("{\"rooms\":[");
    if (!o.json)
        std::printf("%-10s %5s  %-7s  %-24s  %-8s  %s\n", "room", "world", "members", "flags", "password",
                    "owner");
    uint32_t start = 0, listed = 0;
    for (int pages = 0; pages < CTL_MAX_PAGES; ++pages) {
        room_list_reply page;
        auto r = search_page(s, static_cast<uint32_t>(world), start, page);
        if (!r) {
            // The array is already open, so it is closed to keep the output valid JSON. The count
            // member is left out, and the exit code tells of the failure.
            if (o.json) std::printf("]}\n");
            // Pushes out the rows already printed before the message appears on the other stream.
            std::fflush(stdout);
            print_error("search failed: %s", client_describe(r).c_str());
            return EXIT_FAILED;
        }
        for (const auto& room : page.rooms)
            print_room_row(*room, o.json, listed++ == 0);
        // Moves on by what the server says it returned, not by the size asked for, since the page
        // may have been halved. With start 32 and 16 rooms the next page begins at 48.
        start = page.start + page.count;
        // An empty page ends the loop even when the total claims more, so the same start is not
        // asked for again.
        if (page.count == 0 || start >= page.total) break;
    }
    if (o.json)
        std::printf("],\"count\":%u}\n", listed);
    else
        std::printf("%u room%s\n", listed, listed == 1 ? "" : "s");
    return EXIT_HEALTHY;
}

// ---------------------------------------------------------------- room

void print_bin_list(const char* title, const bin_list& list, bool json, const char* indent) {
    // Count and lengths come from a decoded reply, so both are limited to the array sizes before
    // they are used as bounds.
    uint16_t count = std::min<uint16_t>(list.count, LIST_MAX_ENTRIES);
    if (json) {
        // JSON keeps an empty list as an empty array, whereas text leaves the title out
        // altogether. Commas between lists are the caller's job.
        std::printf("\"%s\":[", title);
        for (uint16_t i = 0; i < count; ++i) {
            const auto& e = list.entries[i];
            uint32_t len = std::min<uint32_t>(e.len, ATTR_VALUE_MAX);
            std::printf("%s{\"key\":%u,\"value\":%s}", i ? "," : "", e.key,
                        show_value(e.value.data(), len, true).c_str());
        }
        std::printf("]");
        return;
    }
    if (count == 0) return;
    std::printf("%s%s:\n", indent, title);
    for (uint16_t i = 0; i < count; ++i) {
        const auto& e = list.entries[i];
        uint32_t len = std::min<uint32_t>(e.len, ATTR_VALUE_MAX);
        std::printf("%s  %5u = %s\n", indent, e.key, show_value(e.value.data(), len, false).c_str());
    }
}

void print_int_list(const char* title, const int_list& list, bool json) {
    uint16_t count = std::min<uint16_t>(list.count, LIST_MAX_ENTRIES);
    if (json) {
        std::printf("\"%s\":[", title);
        for (uint16_t i = 0; i < count; ++i)
            std::printf("%s{\"key\":%u,\"value\":%u}", i ? "," : "", list.entries[i].key,
                        list.entries[i].value);
        std::printf("]");
        return;
    }
    if (count == 0) return;
    std::printf("%s:\n", title);
    for (uint16_t i = 0; i < count; ++i)
        std::printf("  %5u = %u\n", list.entries[i].key, list.entries[i].value);
}

void print_member(const member_info& m, bool json, bool first) {
    // Taken from the member's own flag, while print_room names the owner by comparing ids, so the
    // two can be compared in the output.
    bool owner = (m.member_flags & MEMBER_FLAG_OWNER) != 0;
    if (json) {
        std::printf(
            "%s{\"member_id\":%u,\"name\":%s,\"address\":\"%s\",\"game_port\":%u,\"team\":%u,"
            "\"owner\":%s,\"member_flags\":%u,\"player_kind\":%u,\"latency\":%u,\"player_key\":%llu,"
            "\"join_time\":%llu,",
            first ? "" : ",", m.member_id, json_string(member_name(m)).c_str(),
            virtual_address_text(m.virtual_address).c_str(), m.game_port, m.team, owner ? "true" : "false",
            m.member_flags, m.player_kind, m.latency, static_cast<unsigned long long>(m.player_key),
            static_cast<unsigned long long>(m.join_time));
        // The object's text above ends in a comma because this list always follows, even when it
        // is empty.
        print_bin_list("attributes", m.member_attrs, true, "");
        std::printf("}");
        return;
    }
    std::printf("  %5u  %-16s  %-15s  %5u  %4u  %7u  %s\n", m.member_id, member_name(m).c_str(),
                virtual_address_text(m.virtual_address).c_str(), m.game_port, m.team, m.latency,
                owner ? "owner" : "");
    print_bin_list("attributes", m.member_attrs, false, "         ");
}

void print_room(const room_info& room, bool json) {
    // Limits the loops over the member array; the number printed is still the one the server sent.
    uint16_t count = std::min<uint16_t>(room.member_count, ROOM_MAX_MEMBERS);
    const member_info* owner = find_owner(room);
    std::string owner_name = owner ? member_name(*owner) : "";
    if (json) {
        std::printf(
            "{\"room_id\":%llu,\"world\":%u,\"members\":%u,\"slots\":%u,\"flags\":%u,\"flag_names\":%s,"
            "\"password\":%s,\"owner_id\":%u,\"owner\":%s,\"creator_value\":%llu,\"room_value\":%llu,"
            "\"param1\":%u,\"param2\":%u,\"param3\":%u,",
            static_cast<unsigned long long>(room.room_id), room.world, room.member_count, room.slots,
            room.flags, json_string(flag_names(room.flags)).c_str(), room.has_password ? "true" : "false",
            room.owner_id, json_string(owner_name).c_str(),
            static_cast<unsigned long long>(room.creator_value),
            static_cast<unsigned long long>(room.room_value), room.param1, room.param2, room.param3);
        // The lists print no commas of their own, so one is written between each pair here.
        print_bin_list("room_attrs", room.room_attrs, true, "");
        std::printf(",");
        print_bin_list("extra_attrs", room.extra_attrs, true, "");
        std::printf(",");
        print_bin_list("search_attrs", room.search_attrs, true, "");
        std::printf(",");
        print_int_list("search_ints", room.search_ints, true);
        std::printf(",\"member_list\":[");
        for (uint16_t i = 0; i < count; ++i)
            print_member(room.members[i], true, i == 0);
        std::printf("]}\n");
        return;
    }
    std::printf("room      %llu\n", static_cast<unsigned long long>(room.room_id));
    std::printf("world     %u\n", room.world);
    std::printf("members   %u/%u\n", room.member_count, room.slots);
    std::printf("flags     %s (%#x)\n", flag_names(room.flags).c_str(), room.flags);
    std::printf("password  %s\n", room.has_password ? "yes" : "no");
    std::printf("owner     %u %s\n", room.owner_id, owner_name.c_str());
    std::printf("values    creator %llu, room %llu\n", static_cast<unsigned long long>(room.creator_value),
                static_cast<unsigned long long>(room.room_value));
    std::printf("params    %u %u %u\n", room.param1, room.param2, room.param3);
    print_bin_list("room attributes", room.room_attrs, false, "");
    print_bin_list("extra attributes", room.extra_attrs, false, "");
    print_bin_list("search attributes", room.search_attrs, false, "");
    print_int_list("search numbers", room.search_ints, false);
    std::printf("members:\n  %5s  %-16s  %-15s  %5s  %4s  %7s\n", "id", "name", "address", "port", "team",
                "latency");
    for (uint16_t i = 0; i < count; ++i)
        print_member(room.members[i], false, i == 0);
}

int run_room(const ctl_options& o) {
    std::vector<std::pair<std::string, std::string>> opts;
    std::vector<std::string> words;
    std::string problem;
    // Passing no allowed names refuses every option that parse_args did not take itself.
    if (!command_options(o, {}, opts, words, problem) || words.size() != 1) {
        print_error("%s", problem.empty() ? "room needs exactly one room ID" : problem.c_str());
        return EXIT_USAGE;
    }
    char* end = nullptr;
    errno = 0;
    unsigned long long id = std::strtoull(words[0].c_str(), &end, 10);
    // strtoull would accept "-5" and wrap it to a huge number, so a minus sign is refused first.
    // The other tests catch an empty word, trailing letters as in "12x", and numbers beyond 64
    // bits.
    if (words[0].empty() || words[0][0] == '-' || *end != '\0' || errno != 0) {
        print_error("room ID must be a number, not \"%s\"", words[0].c_str());
        return EXIT_USAGE;
    }
    session s;
    if (int rc = open_or_report(o, s, 0); rc != EXIT_HEALTHY) return rc;
    std::unique_ptr<room_info> room;
    auto r = s.tcp.get_room(id, room);
    if (!r) {
        print_error("room %llu: %s", id, client_describe(r).c_str());
        return EXIT_FAILED;
    }
    // The pointer is followed only after the request has succeeded.
    print_room(*room, o.json);
    return EXIT_HEALTHY;
}

// ---------------------------------------------------------------- ping

struct ping_figures {
    double min = 0, p50 = 0, p99 = 0, max = 0;
};

// Takes a copy to sort, so the caller's samples keep their order. No samples give all zeros.
ping_figures summarise(std::vector<double> samples) {
    ping_figures f;
    if (samples.empty()) return f;
    std::sort(samples.begin(), samples.end());
    auto at = [&samples](double q) {
        // Picks the nearest rank without interpolating. With 10 samples the median is 0.5 * 9 +
        // 0.5 = 5, the sixth smallest, and p99 is 9.41, cut to 9, the largest. So p99 equals the
        // maximum for small counts.
        size_t i = static_cast<size_t>(q * static_cast<double>(samples.size() - 1) + 0.5);
        return samples[std::min(i, samples.size() - 1)];
    };
    f.min = samples.front();
    f.p50 = at(0.50);
    f.p99 = at(0.99);
    f.max = samples.back();
    return f;
}

// Prints one row or one JSON member; the surrounding braces and the table heading come from
// run_ping.
void print_figures(const char* name, const ping_figures& f, size_t n, bool json, bool first) {
    if (json) {
        std::printf(
            "%s\"%s\":{\"count\":%zu,\"min_ms\":%.3f,\"p50_ms\":%.3f,\"p99_ms\":%.3f,\"max_ms\":%.3f}",
            first ? "" : ",", name, n, f.min, f.p50, f.p99, f.max);
        return;
    }
    std::printf("%-4s %6zu  %9.3f  %9.3f  %9.3f  %9.3f\n", name, n, f.min, f.p50, f.p99, f.max);
}

int run_ping(const ctl_options& o) {
    std::vector<std::pair<std::string, std::string>> opts;
    std::vector<std::string> words;
    std::string problem;
    if (!command_options(o, {"--count"}, opts, words, problem) || !words.empty()) {
        print_error("%s", problem.empty() ? "ping takes no arguments besides --count N" : problem.c_str());
        return EXIT_USAGE;
    }
    // parse_number leaves this default alone unless an option supplies a valid value.
    long long count = CTL_DEFAULT_PINGS;
    for (const auto& [name, value] : opts) {
        if (!parse_number(value, 1, CTL_MAX_PINGS, count)) {
            print_error("--count must be 1 to %d", CTL_MAX_PINGS);
            return EXIT_USAGE;
        }
    }
    // Opened before the session because its local port goes into the hello. Here, unlike in the
    // status command, a failure ends the run.
    relay_client udp;
    if (auto r = udp.open(o.host, o.port); !r) {
        print_error("udp: %s", client_describe(r).c_str());
        return EXIT_FAILED;
    }
    session s;
    if (int rc = open_or_report(o, s, udp.local_port()); rc != EXIT_HEALTHY) return rc;

    std::vector<double> tcp_ms, udp_ms;
    for (long long i = 0; i < count; ++i) {
        auto start = std::chrono::steady_clock::now();
        uint32_t reported = 0;
        // Latency 0 keeps the stored value: the probe changes nothing.
        auto r = s.tcp.latency_update(0, reported);
        // A single failed round trip ends the command without any figures, so printed figures
        // always cover the full count.
        if (!r) {
            print_error("tcp ping %lld: %s", i + 1, client_describe(r).c_str());
            return EXIT_FAILED;
        }
        tcp_ms.push_back(elapsed_ms(start));
    }
    // Runs after the TCP loop, one request at a time, so the two kinds of round trip do not
    // overlap. Each echo reuses the address and token from the one hello.
    for (long long i = 0; i < count; ++i) {
        auto start = std::chrono::steady_clock::now();
        // Game port 0 keeps the stored port.
        auto r = udp.register_endpoint(s.hello.virtual_address, s.hello.relay_token, 0, std::nullopt,
                                       o.timeout_ms);
        if (!r) {
            print_error("udp ping %lld: %s", i + 1, client_describe(r).c_str());
            return EXIT_FAILED;
        }
        udp_ms.push_back(elapsed_ms(start));
    }
    if (o.json) {
        std::printf("{");
        // The second call passes false for first, which puts the comma between the two members.
        print_figures("tcp", summarise(tcp_ms), tcp_ms.size(), true, true);
        print_figures("udp", summarise(udp_ms), udp_ms.size(), true, false);
        std::printf("}\n");
    } else {
        std::printf("%-4s %6s  %9s  %9s  %9s  %9s   (ms)\n", "", "count", "min", "p50", "p99", "max");
        print_figures("tcp", summarise(tcp_ms), tcp_ms.size(), false, true);
        print_figures("udp", summarise(udp_ms), udp_ms.size(), false, false);
    }
    return EXIT_HEALTHY;
}

}  // namespace

int main(int argc, char** argv) {
    ctl_options o;
    std::string problem;
    // Parsing comes before the help check, so a faulty option is reported even when --help is
    // given as well.
    if (!parse_args(argc, argv, o, problem)) {
        print_error("%s (see matchctl --help)", problem.c_str());
        return EXIT_USAGE;
    }
    if (o.help) {
        std::fputs(CTL_USAGE, stdout);
        return EXIT_HEALTHY;
    }
    if (o.command == "status") {
        // Checked here because run_status does not look at the arguments; the other commands check
        // theirs themselves.
        if (!o.args.empty()) {
            print_error("status takes no arguments");
            return EXIT_USAGE;
        }
        return run_status(o);
    }
    if (o.command == "rooms") return run_rooms(o);
    if (o.command == "room") return run_room(o);
    if (o.command == "ping") return run_ping(o);
    // The first format has no conversion, so the extra argument is simply ignored, as printf
    // formatting allows.
    print_error(o.command.empty() ? "no command given (see matchctl --help)"
                                  : "unknown command \"%s\" (see matchctl --help)",
                o.command.c_str());
    return EXIT_USAGE;
}
