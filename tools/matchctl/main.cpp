// matchctl: the operator's command line beside a match server. It speaks
// the game protocol (through the client library), so it works against any
// server: a health check, the room list, one room in detail, and round-trip
// times of TCP requests and UDP registration echoes. `top` alone reads the
// server's metrics listener instead, for each player's link and relay
// figures. Every network step has a time-out; text for people by default,
// --json for scripts.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "client/client.h"
#include "http_get.h"
#include "json_read.h"

namespace {

constexpr int EXIT_HEALTHY = 0;
constexpr int EXIT_FAILED = 1;  // unhealthy (status) or a request that failed
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_UNREACHABLE = 3;
constexpr int EXIT_HELLO_REFUSED = 4;

constexpr uint16_t CTL_DEFAULT_PORT = 7788;
constexpr int CTL_DEFAULT_TIMEOUT_MS = 3000;
constexpr uint32_t CTL_PAGE_SIZE = 32;
constexpr int CTL_MAX_PAGES = 64;  // far above 256 rooms / 32, bounds a server that keeps paging
constexpr int CTL_DEFAULT_PINGS = 10;
constexpr int CTL_MAX_PINGS = 100000;
constexpr const char* CTL_READY_SWITCH = "--ready";

const char* const CTL_USAGE =
    "Usage: matchctl [options] COMMAND [arguments]\n"
    "\n"
    "Commands:\n"
    "  status               hello, world summary, room list and a UDP registration\n"
    "                       round trip; rooms and their members per world, and the\n"
    "                       total of every room in use; exit 0 when TCP and UDP\n"
    "                       both answer, 1 otherwise\n"
    "  rooms [--world N]    every room (paged search): id, world, members/slots,\n"
    "                       flags, password, owner\n"
    "  room ID              one room with its members and attributes\n"
    "  ping [--count N]     round trips of N TCP requests and N UDP datagrams relayed\n"
    "                       back to matchctl after one registration (the server takes\n"
    "                       10 registrations a second): min/p50/p99/max in\n"
    "                       milliseconds and datagrams lost (N: 1 to 100000, default 10)\n"
    "  top [--metrics HOST:PORT] [--interval S] [--count N]\n"
    "                       each room and player with RTT, resends, drops and queue,\n"
    "                       the bad ones marked, from the server's metrics listener\n"
    "                       (default 127.0.0.1:9188), every S seconds (default 2)\n"
    "                       until Ctrl+C or N refreshes; with --json one reading\n"
    "  health [--metrics HOST:PORT] [--ready]\n"
    "                       asks the metrics listener's /healthz (every server thread\n"
    "                       turning) and /readyz (not draining); exit 0 when alive\n"
    "                       (with --ready: and ready), 1 otherwise; no hello, so\n"
    "                       nothing on the server's console\n"
    "\n"
    "Admin commands, through the server's admin channel (its metrics listener,\n"
    "--metrics HOST:PORT, default 127.0.0.1:9188) with the token in\n"
    "--token-file PATH (or $MATCHCTL_TOKEN_FILE); --by NAME goes into the record\n"
    "(default $USER):\n"
    "  kick PLAYER [--reason TEXT]\n"
    "                       take a player out of its room and close its connection;\n"
    "                       PLAYER: a name, 0xKEY, 10.77.X.Y or id:N (the status page's id)\n"
    "  ban TARGET [--for 30m|2h|7d] [--reason TEXT]\n"
    "                       ban a key (0xKEY), an address or a block (A.B.C.D/N),\n"
    "                       for good or for a while; whoever it matches is kicked;\n"
    "                       --player PLAYER in place of TARGET bans that player's key\n"
    "  unban TARGET         lift a ban\n"
    "  bans                 the ban list with who, when, until and why\n"
    "  allow add|remove TARGET [--reason TEXT], allow list\n"
    "                       the allow-list (a server started with --allow-list)\n"
    "  end-room ID [--reason TEXT]\n"
    "                       take every member out of a room; the room goes\n"
    "  reload               read the ban list and the allow-list files again\n"
    "\n"
    "Options:\n"
    "  --host HOST          server host (default 127.0.0.1)\n"
    "  --port N             server port, TCP and UDP (default 7788)\n"
    "  --timeout MS         time-out of every network step (default 3000)\n"
    "  --json               one JSON object on standard output, failures included\n"
    "  --help               this text\n"
    "\n"
    "Exit codes:\n"
    "  0  success (status: healthy)\n"
    "  1  status: not healthy; other commands: a request failed or a reply was malformed\n"
    "  2  usage error\n"
    "  3  the server cannot be reached over TCP (rooms, room, ping), or its metrics\n"
    "     listener not at all (top, health, admin commands)\n"
    "  4  the server refused the hello (rooms, room, ping)\n"
    "  5  admin commands: not authorised (a wrong token)\n";

struct ctl_options {
    std::string host = "127.0.0.1";
    uint16_t port = CTL_DEFAULT_PORT;
    int timeout_ms = CTL_DEFAULT_TIMEOUT_MS;
    bool json = false;
    bool help = false;
    std::string command;
    std::vector<std::string> args;
};

// ---------------------------------------------------------------- text and JSON

// Every byte from the server (names, attribute values, error texts) is
// outside input: it reaches the operator's terminal or a script only through
// these helpers, never raw.

std::string hex_bytes(const uint8_t* p, size_t n) {
    static const char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        out += HEX[p[i] >> 4];
        out += HEX[p[i] & 15];
    }
    return out;
}

size_t utf8_sequence(const uint8_t* p, size_t n, uint32_t& cp) {
    return wire_utf8_decode(p, n, cp);
}

bool is_printable_utf8(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n;) {
        uint32_t cp = 0;
        size_t len = utf8_sequence(p + i, n - i, cp);
        if (len == 0 || wire_is_hidden_code_point(cp)) return false;
        i += len;
    }
    return true;
}

// Text for the terminal, escaped exactly as the server's console escapes it,
// and the backslash doubled, so what is shown can always be read back to the
// bytes.
std::string display_text(const uint8_t* p, size_t n) {
    std::string out(n * 8 + 1, '\0');
    size_t len =
        wire_escape_text(reinterpret_cast<const char*>(p), n, out.data(), out.size(), WIRE_ESCAPE_BACKSLASH);
    out.resize(len);
    return out;
}

std::string display_text(const std::string& s) {
    return display_text(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Terminal columns of one code point: combining marks and joiners take
// none, East Asian wide and emoji characters two, the rest one.
int code_point_columns(uint32_t cp) {
    struct range {
        uint32_t first, last;
    };
    static const range ZERO[] = {{0x0300, 0x036f}, {0x0483, 0x0489}, {0x0591, 0x05bd}, {0x0610, 0x061a},
                                 {0x064b, 0x065f}, {0x1ab0, 0x1aff}, {0x1dc0, 0x1dff}, {0x200b, 0x200d},
                                 {0x20d0, 0x20ff}, {0xfe00, 0xfe0f}, {0xfe20, 0xfe2f}, {0xe0100, 0xe01ef}};
    static const range WIDE[] = {
        {0x1100, 0x115f}, {0x2e80, 0x303e},   {0x3041, 0x33ff},   {0x3400, 0x4dbf},   {0x4e00, 0x9fff},
        {0xa000, 0xa4cf}, {0xac00, 0xd7a3},   {0xf900, 0xfaff},   {0xfe30, 0xfe4f},   {0xff00, 0xff60},
        {0xffe0, 0xffe6}, {0x1f300, 0x1f64f}, {0x1f900, 0x1f9ff}, {0x20000, 0x2fffd}, {0x30000, 0x3fffd}};
    for (const range& r : ZERO)
        if (cp >= r.first && cp <= r.last) return 0;
    for (const range& r : WIDE)
        if (cp >= r.first && cp <= r.last) return 2;
    return 1;
}

// Columns that shown text (display_text's output, valid UTF-8) takes.
size_t display_columns(const std::string& shown) {
    const auto* p = reinterpret_cast<const uint8_t*>(shown.data());
    size_t columns = 0;
    for (size_t i = 0; i < shown.size();) {
        uint32_t cp = 0;
        size_t len = utf8_sequence(p + i, shown.size() - i, cp);
        if (len == 0) len = 1;  // not reached: display_text escapes such bytes
        columns += static_cast<size_t>(code_point_columns(cp));
        i += len;
    }
    return columns;
}

// Shown text padded with spaces to `width` columns, as %-Ns would pad ASCII.
std::string pad_columns(const std::string& shown, size_t width) {
    size_t columns = display_columns(shown);
    return columns >= width ? shown : shown + std::string(width - columns, ' ');
}

// A JSON string: every character the console escapes is escaped here too
// (wire_escape_json), and a byte that is not UTF-8 becomes U+FFFD (the hex
// field next to a name keeps the exact bytes).
std::string json_string(const uint8_t* p, size_t n) {
    std::string out(n * 6 + 1, '\0');
    out.resize(wire_escape_json(reinterpret_cast<const char*>(p), n, out.data(), out.size()));
    return "\"" + out + "\"";
}

std::string json_string(const std::string& s) {
    return json_string(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// A byte string in JSON: always its hex, and the text too when the bytes are
// printable UTF-8, so the text "0x00ff" and the bytes 00 ff never look alike.
std::string json_bytes(const uint8_t* p, size_t n) {
    std::string out = "{\"hex\":\"" + hex_bytes(p, n) + "\"";
    if (is_printable_utf8(p, n)) out += ",\"text\":" + json_string(p, n);
    return out + "}";
}

// An attribute value on the terminal: quoted text when printable, else hex.
std::string show_value(const uint8_t* p, size_t n) {
    if (!is_printable_utf8(p, n)) return "0x" + hex_bytes(p, n);
    std::string text = display_text(p, n);
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    std::va_list ap;
    va_start(ap, fmt);
    char small[512];
    int n = std::vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    if (n < 0) return {};
    if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
    std::string out(static_cast<size_t>(n), '\0');
    va_start(ap, fmt);
    std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
    va_end(ap);
    return out;
}

// A failure: a line on standard error for people and, with --json, an object
// on standard output for scripts. Returns the exit code, unchanged.
int report_failure(const ctl_options& o, int exit_code, const std::string& reason) {
    std::fprintf(stderr, "matchctl: %s\n", display_text(reason).c_str());
    if (o.json) {
        std::printf("{\"ok\":false,\"command\":%s,\"exit_code\":%d,\"error\":%s}\n",
                    json_string(o.command).c_str(), exit_code, json_string(reason).c_str());
    }
    return exit_code;
}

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

std::string virtual_address_text(uint16_t a) {
    return "10.77." + std::to_string(a >> 8) + "." + std::to_string(a & 0xFF);
}

// A member name from a decoded record, which need not carry its NUL.
std::string member_name(const member_info& m) {
    return std::string(m.name, strnlen(m.name, sizeof m.name));
}

// A name in JSON: its text, and its exact bytes as hex beside it.
std::string json_name_fields(const char* key, const std::string& name) {
    const auto* p = reinterpret_cast<const uint8_t*>(name.data());
    return format("\"%s\":%s,\"%s_hex\":\"%s\"", key, json_string(name).c_str(), key,
                  hex_bytes(p, name.size()).c_str());
}

const member_info* find_owner(const room_info& room) {
    uint16_t count = std::min<uint16_t>(room.member_count, ROOM_MAX_MEMBERS);
    for (uint16_t i = 0; i < count; ++i)
        if (room.members[i].member_id == room.owner_id) return &room.members[i];
    return nullptr;
}

// ---------------------------------------------------------------- argument parsing

bool parse_number(const std::string& text, long long lo, long long hi, long long& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    out = v;
    return true;
}

// Splits "--name=value"; the value stays empty for "--name".
bool split_option(const std::string& arg, std::string& name, std::string& value, bool& has_value) {
    if (arg.rfind("--", 0) != 0) return false;
    size_t eq = arg.find('=');
    has_value = eq != std::string::npos;
    name = has_value ? arg.substr(0, eq) : arg;
    value = has_value ? arg.substr(eq + 1) : "";
    return true;
}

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
    for (size_t i = 0; i < o.args.size(); ++i) {
        const std::string& a = o.args[i];
        if (a.rfind("--", 0) != 0) {
            words.push_back(a);
            continue;
        }
        if (std::find(allowed.begin(), allowed.end(), a) == allowed.end())
            return problem = "unknown option " + a + " for " + o.command, false;
        opts.emplace_back(a, o.args[i + 1]);  // parse_args always stores a value behind it
        ++i;
    }
    return true;
}

// ---------------------------------------------------------------- session

uint64_t random_key() {
    std::random_device rd;
    uint64_t k = (static_cast<uint64_t>(rd()) << 32) ^ rd();
    return k == 0 ? 1 : k;
}

struct session {
    match_client tcp;
    hello_reply hello;
    double hello_ms = 0;
};

double elapsed_ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

// Connects and says hello under a random probe key. Returns an exit code and,
// on failure, the reason in `reason`.
int open_session(const ctl_options& o, session& s, uint16_t game_port, std::string& reason) {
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
    auto start = std::chrono::steady_clock::now();
    r = s.tcp.hello(p, s.hello);
    s.hello_ms = elapsed_ms(start);
    if (r) return EXIT_HEALTHY;
    if (r.status == client_status::server_error) {
        reason = "hello refused: " + client_describe(r);
        return EXIT_HELLO_REFUSED;
    }
    reason = "hello failed: " + client_describe(r);
    return r.status == client_status::bad_reply ? EXIT_FAILED : EXIT_UNREACHABLE;
}

// ---------------------------------------------------------------- room lists

// What the listings show of a room.
struct room_row {
    uint64_t room_id = 0;
    uint32_t world = 0;
    uint32_t members = 0;
    uint32_t slots = 0;
    uint32_t flags = 0;
    bool password = false;
    std::string owner;
};

room_row row_of(const room_info& room) {
    const member_info* owner = find_owner(room);
    return {room.room_id,
            room.world,
            room.member_count,
            room.slots,
            room.flags,
            room.has_password != 0,
            owner ? member_name(*owner) : ""};
}

// One page of the search; halves the page when the server sends nothing,
// since a page of large rooms can be too big for one message.
client_result search_page(session& s, uint32_t world, uint32_t start, room_list_reply& page) {
    room_search q{};
    q.world = world;
    q.start = start;
    client_result r;
    for (uint32_t size = CTL_PAGE_SIZE; size >= 1; size /= 2) {
        q.max_results = size;
        r = s.tcp.search_rooms(q, page);
        if (r.status != client_status::timeout) return r;
    }
    return r;
}

// Every room of a world (0: of every world), page by page.
client_result collect_rooms(session& s, uint32_t world, std::vector<room_row>& rows) {
    uint32_t start = 0;
    for (int pages = 0; pages < CTL_MAX_PAGES; ++pages) {
        room_list_reply page;
        auto r = search_page(s, world, start, page);
        if (!r) return r;
        for (const auto& room : page.rooms)
            rows.push_back(row_of(*room));
        start = page.start + page.count;
        if (page.count == 0 || start >= page.total) break;
    }
    return {};
}

// ---------------------------------------------------------------- status

struct world_count {
    uint32_t world = 0;
    uint32_t rooms = 0;
    uint32_t members = 0;
};

struct status_report {
    bool tcp = false;
    bool udp = false;
    std::string tcp_error;
    std::string udp_error;
    double hello_ms = 0;
    double udp_ms = 0;
    // From the room list, so that every room in use counts, whatever its world.
    std::vector<world_count> worlds;
    world_count total;
};

void count_rooms(const std::vector<room_row>& rows, status_report& st) {
    for (const auto& row : rows) {
        auto it = std::find_if(st.worlds.begin(), st.worlds.end(),
                               [&row](const world_count& w) { return w.world == row.world; });
        if (it == st.worlds.end()) it = st.worlds.insert(st.worlds.end(), world_count{row.world, 0, 0});
        it->rooms++;
        it->members += row.members;
        st.total.rooms++;
        st.total.members += row.members;
    }
    std::sort(st.worlds.begin(), st.worlds.end(),
              [](const world_count& a, const world_count& b) { return a.world < b.world; });
}

void print_status(const ctl_options& o, const session& s, const status_report& st) {
    bool healthy = st.tcp && st.udp;
    if (o.json) {
        std::string out =
            format("{\"ok\":%s,\"host\":%s,\"port\":%u,\"healthy\":%s,\"tcp\":%s,\"udp\":%s",
                   healthy ? "true" : "false", json_string(o.host).c_str(), o.port,
                   healthy ? "true" : "false", st.tcp ? "true" : "false", st.udp ? "true" : "false");
        if (!healthy) out += format(",\"exit_code\":%d", EXIT_FAILED);
        if (!st.tcp_error.empty()) out += ",\"tcp_error\":" + json_string(st.tcp_error);
        if (!st.udp_error.empty()) out += ",\"udp_error\":" + json_string(st.udp_error);
        if (st.tcp) {
            out += "," + json_name_fields("server_name", s.hello.server_name);
            out += format(",\"server_port\":%u,\"hello_ms\":%.3f", s.hello.server_port, st.hello_ms);
        }
        if (st.udp) out += format(",\"udp_echo_ms\":%.3f", st.udp_ms);
        out += ",\"worlds\":[";
        for (size_t i = 0; i < st.worlds.size(); ++i) {
            const auto& w = st.worlds[i];
            // "players" is the same count under its earlier name, kept for
            // the scripts that read it.
            out += format("%s{\"world\":%u,\"rooms\":%u,\"members\":%u,\"players\":%u}", i ? "," : "",
                          w.world, w.rooms, w.members, w.members);
        }
        if (st.tcp)
            out += format("],\"rooms_in_use\":%u,\"room_members\":%u", st.total.rooms, st.total.members);
        else
            out += "]";
        std::printf("%s}\n", out.c_str());
        return;
    }
    std::printf("server  %s:%u", display_text(o.host).c_str(), o.port);
    if (st.tcp) std::printf("  \"%s\"", display_text(s.hello.server_name).c_str());
    std::printf("\n");
    if (st.tcp)
        std::printf("tcp     ok (hello %.3f ms)\n", st.hello_ms);
    else
        std::printf("tcp     FAILED: %s\n", display_text(st.tcp_error).c_str());
    if (st.udp)
        std::printf("udp     ok (echo %.3f ms)\n", st.udp_ms);
    else
        std::printf("udp     FAILED: %s\n", display_text(st.udp_error).c_str());
    if (st.tcp) {
        std::printf("world   rooms  members\n");
        for (const auto& w : st.worlds)
            std::printf("%5u  %6u  %7u\n", w.world, w.rooms, w.members);
        std::printf("total  %6u  %7u   (rooms in use, every world)\n", st.total.rooms, st.total.members);
    }
    std::printf("%s\n", healthy ? "healthy" : "NOT healthy");
}

// TCP is healthy when hello, the world summary and the room list all answer.
void check_tcp(session& s, status_report& st) {
    std::vector<world_entry> summary;
    auto r = s.tcp.world_summary(summary);
    if (!r) {
        st.tcp_error = "world summary: " + client_describe(r);
        return;
    }
    std::vector<room_row> rows;
    r = collect_rooms(s, 0, rows);
    if (!r) {
        st.tcp_error = "room search: " + client_describe(r);
        return;
    }
    count_rooms(rows, st);
    st.tcp = true;
}

int run_status(const ctl_options& o) {
    session s;
    status_report st;
    relay_client udp;
    auto opened = udp.open(o.host, o.port);
    if (!opened) st.udp_error = client_describe(opened);
    int rc = open_session(o, s, udp.local_port(), st.tcp_error);
    if (rc == EXIT_HEALTHY) {
        st.hello_ms = s.hello_ms;
        check_tcp(s, st);
    }
    if (rc == EXIT_HEALTHY && udp.is_open()) {
        auto start = std::chrono::steady_clock::now();
        auto r = udp.register_endpoint(s.hello.virtual_address, s.hello.relay_token, udp.local_port(),
                                       std::nullopt, o.timeout_ms);
        st.udp_ms = elapsed_ms(start);
        st.udp = static_cast<bool>(r);
        if (!r) st.udp_error = "registration echo: " + client_describe(r);
    } else if (st.udp_error.empty()) {
        st.udp_error = "not tried: no relay token without a hello";
    }
    print_status(o, s, st);
    return st.tcp && st.udp ? EXIT_HEALTHY : EXIT_FAILED;
}

// ---------------------------------------------------------------- rooms

std::string room_row_json(const room_row& room) {
    return format(
        "{\"room_id\":%llu,\"world\":%u,\"members\":%u,\"slots\":%u,\"flags\":%u,\"flag_names\":%s,"
        "\"password\":%s,%s}",
        static_cast<unsigned long long>(room.room_id), room.world, room.members, room.slots, room.flags,
        json_string(flag_names(room.flags)).c_str(), room.password ? "true" : "false",
        json_name_fields("owner", room.owner).c_str());
}

void print_room_row(const room_row& room) {
    std::string members = std::to_string(room.members) + "/" + std::to_string(room.slots);
    std::printf("%-10llu %5u  %-7s  %-24s  %-8s  %s\n", static_cast<unsigned long long>(room.room_id),
                room.world, members.c_str(), flag_names(room.flags).c_str(), room.password ? "yes" : "no",
                display_text(room.owner).c_str());
}

int run_rooms(const ctl_options& o) {
    std::vector<std::pair<std::string, std::string>> opts;
    std::vector<std::string> words;
    std::string problem;
    if (!command_options(o, {"--world"}, opts, words, problem) || !words.empty())
        return report_failure(o, EXIT_USAGE,
                              problem.empty() ? "rooms takes no arguments besides --world N" : problem);
    long long world = 0;
    for (const auto& [name, value] : opts) {
        if (!parse_number(value, 0, 0xFFFFFFFFll, world))
            return report_failure(o, EXIT_USAGE, "--world must be a number from 0 to 4294967295");
    }
    session s;
    std::string reason;
    if (int rc = open_session(o, s, 0, reason); rc != EXIT_HEALTHY) return report_failure(o, rc, reason);

    std::vector<room_row> rows;
    auto r = collect_rooms(s, static_cast<uint32_t>(world), rows);
    if (!r) return report_failure(o, EXIT_FAILED, "search failed: " + client_describe(r));
    if (o.json) {
        std::string out = "{\"ok\":true,\"rooms\":[";
        for (size_t i = 0; i < rows.size(); ++i)
            out += (i ? "," : "") + room_row_json(rows[i]);
        std::printf("%s],\"count\":%zu}\n", out.c_str(), rows.size());
        return EXIT_HEALTHY;
    }
    std::printf("%-10s %5s  %-7s  %-24s  %-8s  %s\n", "room", "world", "members", "flags", "password",
                "owner");
    for (const auto& row : rows)
        print_room_row(row);
    std::printf("%zu room%s\n", rows.size(), rows.size() == 1 ? "" : "s");
    return EXIT_HEALTHY;
}

// ---------------------------------------------------------------- room

std::string bin_list_json(const bin_list& list) {
    uint16_t count = std::min<uint16_t>(list.count, LIST_MAX_ENTRIES);
    std::string out = "[";
    for (uint16_t i = 0; i < count; ++i) {
        const auto& e = list.entries[i];
        uint32_t len = std::min<uint32_t>(e.len, ATTR_VALUE_MAX);
        out += format("%s{\"key\":%u,\"value\":%s}", i ? "," : "", e.key,
                      json_bytes(e.value.data(), len).c_str());
    }
    return out + "]";
}

std::string int_list_json(const int_list& list) {
    uint16_t count = std::min<uint16_t>(list.count, LIST_MAX_ENTRIES);
    std::string out = "[";
    for (uint16_t i = 0; i < count; ++i)
        out +=
            format("%s{\"key\":%u,\"value\":%u}", i ? "," : "", list.entries[i].key, list.entries[i].value);
    return out + "]";
}

void print_bin_list(const char* title, const bin_list& list, const char* indent) {
    uint16_t count = std::min<uint16_t>(list.count, LIST_MAX_ENTRIES);
    if (count == 0) return;
    std::printf("%s%s:\n", indent, title);
    for (uint16_t i = 0; i < count; ++i) {
        const auto& e = list.entries[i];
        uint32_t len = std::min<uint32_t>(e.len, ATTR_VALUE_MAX);
        std::printf("%s  %5u = %s\n", indent, e.key, show_value(e.value.data(), len).c_str());
    }
}

void print_int_list(const char* title, const int_list& list) {
    uint16_t count = std::min<uint16_t>(list.count, LIST_MAX_ENTRIES);
    if (count == 0) return;
    std::printf("%s:\n", title);
    for (uint16_t i = 0; i < count; ++i)
        std::printf("  %5u = %u\n", list.entries[i].key, list.entries[i].value);
}

std::string member_json(const member_info& m) {
    bool owner = (m.member_flags & MEMBER_FLAG_OWNER) != 0;
    return format(
        "{\"member_id\":%u,%s,\"address\":\"%s\",\"game_port\":%u,\"team\":%u,\"owner\":%s,"
        "\"member_flags\":%u,\"player_kind\":%u,\"latency\":%u,\"player_key\":%llu,"
        "\"join_time\":%llu,\"attributes\":%s}",
        m.member_id, json_name_fields("name", member_name(m)).c_str(),
        virtual_address_text(m.virtual_address).c_str(), m.game_port, m.team, owner ? "true" : "false",
        m.member_flags, m.player_kind, m.latency, static_cast<unsigned long long>(m.player_key),
        static_cast<unsigned long long>(m.join_time), bin_list_json(m.member_attrs).c_str());
}

void print_member(const member_info& m) {
    bool owner = (m.member_flags & MEMBER_FLAG_OWNER) != 0;
    std::printf("  %5u  %s  %-15s  %5u  %4u  %7u  %s\n", m.member_id,
                pad_columns(display_text(member_name(m)), 16).c_str(),
                virtual_address_text(m.virtual_address).c_str(), m.game_port, m.team, m.latency,
                owner ? "owner" : "");
    print_bin_list("attributes", m.member_attrs, "         ");
}

std::string room_json(const room_info& room) {
    uint16_t count = std::min<uint16_t>(room.member_count, ROOM_MAX_MEMBERS);
    const member_info* owner = find_owner(room);
    std::string out = format(
        "{\"ok\":true,\"room_id\":%llu,\"world\":%u,\"members\":%u,\"slots\":%u,\"flags\":%u,\"flag_names\":%"
        "s,"
        "\"password\":%s,\"owner_id\":%u,%s,\"creator_value\":%llu,\"room_value\":%llu,"
        "\"param1\":%u,\"param2\":%u,\"param3\":%u",
        static_cast<unsigned long long>(room.room_id), room.world, room.member_count, room.slots, room.flags,
        json_string(flag_names(room.flags)).c_str(), room.has_password ? "true" : "false", room.owner_id,
        json_name_fields("owner", owner ? member_name(*owner) : "").c_str(),
        static_cast<unsigned long long>(room.creator_value), static_cast<unsigned long long>(room.room_value),
        room.param1, room.param2, room.param3);
    out += ",\"room_attrs\":" + bin_list_json(room.room_attrs);
    out += ",\"extra_attrs\":" + bin_list_json(room.extra_attrs);
    out += ",\"search_attrs\":" + bin_list_json(room.search_attrs);
    out += ",\"search_ints\":" + int_list_json(room.search_ints);
    out += ",\"member_list\":[";
    for (uint16_t i = 0; i < count; ++i)
        out += (i ? "," : "") + member_json(room.members[i]);
    return out + "]}";
}

void print_room(const room_info& room) {
    uint16_t count = std::min<uint16_t>(room.member_count, ROOM_MAX_MEMBERS);
    const member_info* owner = find_owner(room);
    std::printf("room      %llu\n", static_cast<unsigned long long>(room.room_id));
    std::printf("world     %u\n", room.world);
    std::printf("members   %u/%u\n", room.member_count, room.slots);
    std::printf("flags     %s (%#x)\n", flag_names(room.flags).c_str(), room.flags);
    std::printf("password  %s\n", room.has_password ? "yes" : "no");
    std::printf("owner     %u %s\n", room.owner_id, owner ? display_text(member_name(*owner)).c_str() : "");
    std::printf("values    creator %llu, room %llu\n", static_cast<unsigned long long>(room.creator_value),
                static_cast<unsigned long long>(room.room_value));
    std::printf("params    %u %u %u\n", room.param1, room.param2, room.param3);
    print_bin_list("room attributes", room.room_attrs, "");
    print_bin_list("extra attributes", room.extra_attrs, "");
    print_bin_list("search attributes", room.search_attrs, "");
    print_int_list("search numbers", room.search_ints);
    std::printf("members:\n  %5s  %-16s  %-15s  %5s  %4s  %7s\n", "id", "name", "address", "port", "team",
                "latency");
    for (uint16_t i = 0; i < count; ++i)
        print_member(room.members[i]);
}

int run_room(const ctl_options& o) {
    std::vector<std::pair<std::string, std::string>> opts;
    std::vector<std::string> words;
    std::string problem;
    if (!command_options(o, {}, opts, words, problem) || words.size() != 1)
        return report_failure(o, EXIT_USAGE, problem.empty() ? "room needs exactly one room ID" : problem);
    char* end = nullptr;
    errno = 0;
    unsigned long long id = std::strtoull(words[0].c_str(), &end, 10);
    if (words[0].empty() || words[0][0] == '-' || *end != '\0' || errno != 0)
        return report_failure(o, EXIT_USAGE, "room ID must be a number, not \"" + words[0] + "\"");
    session s;
    std::string reason;
    if (int rc = open_session(o, s, 0, reason); rc != EXIT_HEALTHY) return report_failure(o, rc, reason);
    std::unique_ptr<room_info> room;
    auto r = s.tcp.get_room(id, room);
    if (!r) return report_failure(o, EXIT_FAILED, "room " + std::to_string(id) + ": " + client_describe(r));
    if (o.json)
        std::printf("%s\n", room_json(*room).c_str());
    else
        print_room(*room);
    return EXIT_HEALTHY;
}

// ---------------------------------------------------------------- ping

struct ping_figures {
    double min = 0, p50 = 0, p99 = 0, max = 0;
};

ping_figures summarise(std::vector<double> samples) {
    ping_figures f;
    if (samples.empty()) return f;
    std::sort(samples.begin(), samples.end());
    auto at = [&samples](double q) {
        size_t i = static_cast<size_t>(q * static_cast<double>(samples.size() - 1) + 0.5);
        return samples[std::min(i, samples.size() - 1)];
    };
    f.min = samples.front();
    f.p50 = at(0.50);
    f.p99 = at(0.99);
    f.max = samples.back();
    return f;
}

std::string figures_json(const char* name, const std::vector<double>& samples, long long lost) {
    ping_figures f = summarise(samples);
    return format(
        "\"%s\":{\"count\":%llu,\"lost\":%lld,\"min_ms\":%.3f,\"p50_ms\":%.3f,\"p99_ms\":%.3f,\"max_ms\":%."
        "3f}",
        name, static_cast<unsigned long long>(samples.size()), lost, f.min, f.p50, f.p99, f.max);
}

void print_figures(const char* name, const std::vector<double>& samples, long long lost) {
    ping_figures f = summarise(samples);
    std::printf("%-4s %6zu  %9.3f  %9.3f  %9.3f  %9.3f  %5lld\n", name, samples.size(), f.min, f.p50, f.p99,
                f.max, lost);
}

// The longest a UDP ping waits for its datagram before it counts as lost.
constexpr int CTL_UDP_PING_WAIT_MS = 1000;

// One datagram through the relay to our own virtual address and back: the
// round trip a game's datagram makes, and no registration, so any count
// stays far from the server's registration budget (10 a second). The
// sequence number tells a late answer from the one awaited.
client_result udp_ping(relay_client& udp, uint16_t self, uint64_t sequence, int wait_ms, double& ms) {
    std::vector<uint8_t> payload(8);
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<uint8_t>(sequence >> (8 * i));
    auto start = std::chrono::steady_clock::now();
    if (auto r = udp.send_data(self, self, payload); !r) return r;
    for (;;) {
        int left = wait_ms - static_cast<int>(elapsed_ms(start));
        relay_datagram d;
        auto r = udp.receive(d, std::max(left, 0));
        if (!r) return r;
        if (d.header.kind == RELAY_DATA && d.payload == payload) {
            ms = elapsed_ms(start);
            return {};
        }
    }
}

int run_ping(const ctl_options& o) {
    std::vector<std::pair<std::string, std::string>> opts;
    std::vector<std::string> words;
    std::string problem;
    if (!command_options(o, {"--count"}, opts, words, problem) || !words.empty())
        return report_failure(o, EXIT_USAGE,
                              problem.empty() ? "ping takes no arguments besides --count N" : problem);
    long long count = CTL_DEFAULT_PINGS;
    for (const auto& [name, value] : opts) {
        if (!parse_number(value, 1, CTL_MAX_PINGS, count))
            return report_failure(o, EXIT_USAGE, "--count must be 1 to " + std::to_string(CTL_MAX_PINGS));
    }
    relay_client udp;
    if (auto r = udp.open(o.host, o.port); !r)
        return report_failure(o, EXIT_FAILED, "udp: " + client_describe(r));
    session s;
    std::string reason;
    if (int rc = open_session(o, s, udp.local_port(), reason); rc != EXIT_HEALTHY)
        return report_failure(o, rc, reason);

    std::vector<double> tcp_ms, udp_ms;
    for (long long i = 0; i < count; ++i) {
        auto start = std::chrono::steady_clock::now();
        uint32_t reported = 0;
        // Latency 0 keeps the stored value: the probe changes nothing.
        auto r = s.tcp.latency_update(0, reported);
        if (!r)
            return report_failure(o, EXIT_FAILED,
                                  "tcp ping " + std::to_string(i + 1) + ": " + client_describe(r));
        tcp_ms.push_back(elapsed_ms(start));
    }
    // One registration (game port 0 keeps the stored port), then data.
    auto r =
        udp.register_endpoint(s.hello.virtual_address, s.hello.relay_token, 0, std::nullopt, o.timeout_ms);
    if (!r) return report_failure(o, EXIT_FAILED, "udp registration: " + client_describe(r));
    long long lost = 0;
    int wait_ms = std::min(o.timeout_ms, CTL_UDP_PING_WAIT_MS);
    for (long long i = 0; i < count; ++i) {
        double ms = 0;
        r = udp_ping(udp, s.hello.virtual_address, static_cast<uint64_t>(i), wait_ms, ms);
        if (r)
            udp_ms.push_back(ms);
        else if (r.status == client_status::timeout)
            ++lost;
        else
            return report_failure(o, EXIT_FAILED,
                                  "udp ping " + std::to_string(i + 1) + ": " + client_describe(r));
    }
    if (udp_ms.empty())
        return report_failure(o, EXIT_FAILED, "udp: none of the datagrams came back through the relay");
    if (o.json) {
        std::printf("{\"ok\":true,%s,%s}\n", figures_json("tcp", tcp_ms, 0).c_str(),
                    figures_json("udp", udp_ms, lost).c_str());
    } else {
        std::printf("%-4s %6s  %9s  %9s  %9s  %9s  %5s   (ms)\n", "", "count", "min", "p50", "p99", "max",
                    "lost");
        print_figures("tcp", tcp_ms, 0);
        print_figures("udp", udp_ms, lost);
        std::printf(
            "tcp: latency_update requests; udp: datagrams relayed to our own address after one\n"
            "registration (the server takes 10 registrations a second from a player)\n");
    }
    return EXIT_HEALTHY;
}

// ---------------------------------------------------------------- top

// When a player's line is marked: the same rules as the status page's.
constexpr double TOP_RTT_BAD_MS = 150;
constexpr double TOP_RESENT_BAD_PER_MIN = 6;
constexpr double TOP_DROP_BAD_SHARE = 0.01;
constexpr double TOP_QUEUE_BAD_BYTES = 65536;
constexpr double TOP_SHORTEST_SPAN_S = 60;  // resends per minute: over a minute at least
constexpr double TOP_WINDOW_S = 60;
constexpr const char* TOP_DEFAULT_METRICS = "127.0.0.1:9188";
constexpr long long TOP_DEFAULT_INTERVAL_S = 2;
constexpr long long TOP_MAX_INTERVAL_S = 3600;

// Every name from the server reaches the terminal through here.
std::string top_text(const std::string& name) {
    return display_text(name);
}

struct top_options {
    std::string host;
    uint16_t port = 0;
    int interval_s = TOP_DEFAULT_INTERVAL_S;
    long long count = 0;  // 0: until stopped
};

// A player's counters at one reading. Rates are taken over the readings of
// the last TOP_WINDOW_S, or since the player connected while there is one.
struct top_sample {
    double at_s;
    double sent, received, dropped, resent;
};
using top_history = std::map<uint64_t, std::deque<top_sample>>;

struct top_player {
    uint64_t id = 0;
    std::string name;
    uint64_t room_id = 0;
    bool link = false;
    double rtt_ms = 0, rtt_var_ms = 0, unacked = 0, queue = 0, connected_s = 0;
    double dropped = 0, resent_per_min = 0, drop_share = 0, sent_per_s = 0, received_per_s = 0;
    std::vector<std::string> marks;
};

struct top_reading {
    const json_value* status = nullptr;
    std::vector<top_player> players;
};

bool parse_metrics_address(const std::string& text, std::string& host, uint16_t& port) {
    size_t colon = text.rfind(':');
    long long n = 0;
    if (colon == std::string::npos || colon == 0 || !parse_number(text.substr(colon + 1), 1, 65535, n))
        return false;
    host = text.substr(0, colon);
    port = static_cast<uint16_t>(n);
    return true;
}

// Why the metrics listener did not answer; when nothing listens there, how
// to start one, since the server has none unless asked.
std::string metrics_failure(const top_options& t, const std::string& reason) {
    std::string at = t.host + ":" + std::to_string(t.port);
    std::string out = "metrics at " + at + ": " + reason;
    if (reason.rfind("connect", 0) == 0 || reason.rfind("no connection", 0) == 0)
        out += " (the server serves metrics only when started with --metrics " + at +
               "; or give matchctl the --metrics address it was started with)";
    return out;
}

// Per second since the last reading of the same player, else since it connected.
double per_second(double now, double then, double seconds) {
    return seconds > 0 ? std::max(0.0, now - then) / seconds : 0;
}

top_player judge_player(const json_value& p, top_history& history, double at_s) {
    top_player t;
    t.id = static_cast<uint64_t>(p.number_at("id"));
    t.name = p.text_at("name");
    t.room_id = static_cast<uint64_t>(p.number_at("room_id"));
    t.connected_s = p.number_at("connected_s");
    t.dropped = p.number_at("dropped");
    const json_value* link = p.get("link");
    t.link = link && link->type == json_value::kind::object;
    if (t.link) {
        t.rtt_ms = link->number_at("rtt_ms");
        t.rtt_var_ms = link->number_at("rtt_var_ms", -1);  // null where the platform does not report it
        t.unacked = link->number_at("unacked_bytes");
    }
    t.queue = p.number_at("output_queued_bytes") + (t.link ? link->number_at("unsent_bytes") : 0);
    top_sample now{at_s, p.number_at("sent_datagrams"), p.number_at("received_datagrams"), t.dropped,
                   t.link ? link->number_at("retransmits") : 0};
    std::deque<top_sample>& seen = history[t.id];
    seen.push_back(now);
    while (seen.size() > 2 && at_s - seen.front().at_s > TOP_WINDOW_S)
        seen.pop_front();
    top_sample then = seen.size() > 1 ? seen.front() : top_sample{at_s - t.connected_s, 0, 0, 0, 0};
    double seconds = now.at_s - then.at_s;
    t.sent_per_s = per_second(now.sent, then.sent, seconds);
    t.received_per_s = per_second(now.received, then.received, seconds);
    // A young connection's few resends (a tail-loss probe or two) are no loss rate.
    t.resent_per_min = 60 * per_second(now.resent, then.resent, std::max(seconds, TOP_SHORTEST_SPAN_S));
    double sent = std::max(0.0, now.sent - then.sent), dropped = std::max(0.0, now.dropped - then.dropped);
    if (sent + dropped > 0) t.drop_share = dropped / (sent + dropped);
    if (t.link && t.rtt_ms > TOP_RTT_BAD_MS) t.marks.push_back("rtt");
    if (t.resent_per_min > TOP_RESENT_BAD_PER_MIN) t.marks.push_back("resent");
    if (t.drop_share > TOP_DROP_BAD_SHARE) t.marks.push_back("dropped");
    if (t.queue > TOP_QUEUE_BAD_BYTES) t.marks.push_back("queue");
    return t;
}

double seconds_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// One reading of /status; an exit code, the reason on failure.
int read_status(const ctl_options& o, const top_options& t, json_value& status, std::string& reason) {
    std::string body;
    if (!http_get(t.host, t.port, "/status", o.timeout_ms, body, reason)) {
        reason = metrics_failure(t, reason);
        return EXIT_UNREACHABLE;
    }
    if (!json_read(body, status, reason) || !status.get("players") ||
        status.get("players")->type != json_value::kind::array) {
        reason = "/status is not what a matchserver sends" + (reason.empty() ? "" : ": " + reason);
        return EXIT_FAILED;
    }
    return EXIT_HEALTHY;
}

top_reading judge_all(const json_value& status, top_history& history) {
    top_reading r;
    r.status = &status;
    double at_s = seconds_now();
    top_history kept;
    for (const json_value& p : status.get("players")->items) {
        r.players.push_back(judge_player(p, history, at_s));
        kept[r.players.back().id].swap(history[r.players.back().id]);
    }
    history.swap(kept);  // players who left are forgotten
    return r;
}

std::string bytes_text(double n) {
    if (n < 1024) return format("%.0f B", n);
    if (n < 1048576) return format("%.1f KiB", n / 1024);
    return format("%.1f MiB", n / 1048576);
}

// Two decimals below 10 ms, where a LAN's round trips are.
std::string milliseconds_text(double ms) {
    return format(ms < 10 ? "%.2f" : "%.1f", ms);
}

std::string duration_text(double s) {
    auto whole = static_cast<long long>(s);
    if (whole < 60) return format("%lld s", whole);
    if (whole < 3600) return format("%lld min", whole / 60);
    return format("%lld h %lld min", whole / 3600, (whole % 3600) / 60);
}

double dropped_total(const json_value& status) {
    double total = 0;
    if (const json_value* d = status.get("datagrams_dropped"))
        for (const json_value& n : d->items)
            total += n.number;
    return total;
}

std::string name_of(const top_reading& r, uint64_t id) {
    for (const auto& p : r.players)
        if (p.id == id) return top_text(p.name);
    return "(no connection)";
}

void print_top_rooms(const top_reading& r) {
    const json_value* rooms = r.status->get("rooms");
    std::printf("%-10s %5s  %-7s  %s\n", "room", "world", "members", "who (* owner)");
    if (!rooms || rooms->items.empty()) std::printf("(no rooms)\n");
    for (const json_value& room : rooms ? rooms->items : std::vector<json_value>{}) {
        const json_value* members = room.get("members");
        std::string who;
        size_t count = members ? members->items.size() : 0;
        for (size_t i = 0; i < count; ++i) {
            auto id = static_cast<uint64_t>(members->items[i].number);
            who += (i ? ", " : "") + name_of(r, id) + (id == room.number_at("owner") ? "*" : "");
        }
        std::string filled = std::to_string(count) + format("/%.0f", room.number_at("slots"));
        std::printf("%-10.0f %5.0f  %-7s  %s\n", room.number_at("room_id"), room.number_at("world"),
                    filled.c_str(), who.c_str());
    }
}

void print_top_players(const top_reading& r) {
    std::printf("\n  %-16s %10s %8s %7s %10s %8s %9s %9s %8s %8s %10s  %s\n", "name", "room", "rtt ms",
                "+- ms", "resent/min", "dropped", "unacked", "queue", "sent/s", "recv/s", "connected",
                "marks");
    if (r.players.empty()) std::printf("  (no players)\n");
    for (const auto& p : r.players) {
        std::string room = p.room_id ? std::to_string(p.room_id) : "-";
        std::string rtt = p.link ? milliseconds_text(p.rtt_ms) : "n/a";
        std::string var = p.link && p.rtt_var_ms >= 0 ? milliseconds_text(p.rtt_var_ms) : "n/a";
        std::string marks;
        for (const auto& m : p.marks)
            marks += (marks.empty() ? "" : ",") + m;
        std::printf("%c %s %10s %8s %7s %10.1f %8.0f %9s %9s %8.1f %8.1f %10s  %s\n",
                    marks.empty() ? ' ' : '!', pad_columns(top_text(p.name), 16).c_str(), room.c_str(),
                    rtt.c_str(), var.c_str(), p.resent_per_min, p.dropped,
                    p.link ? bytes_text(p.unacked).c_str() : "n/a", bytes_text(p.queue).c_str(), p.sent_per_s,
                    p.received_per_s, duration_text(p.connected_s).c_str(), marks.c_str());
    }
}

void print_top(const top_options& t, const top_reading& r, double relay_per_s) {
    const json_value& s = *r.status;
    std::time_t now = std::time(nullptr);
    char clock[16] = "";
    std::strftime(clock, sizeof clock, "%H:%M:%S", std::localtime(&now));
    std::printf(
        "matchserver at %s:%u  %s  players %.0f  connections %.0f/%.0f  rooms %.0f/%.0f  members %.0f%s\n",
        top_text(t.host).c_str(), t.port, clock, s.number_at("player_count"), s.number_at("connections"),
        s.number_at("connections_max"), s.number_at("room_count"), s.number_at("rooms_max"),
        s.number_at("room_members"), s.flag_at("draining") ? "  DRAINING" : "");
    std::string rate = relay_per_s >= 0 ? format("%.0f/s", relay_per_s) : "...";
    std::printf("relayed %s (%.0f in all)  dropped %.0f  output queued %s\n\n", rate.c_str(),
                s.number_at("datagrams_relayed"), dropped_total(s),
                bytes_text(s.number_at("output_queue_bytes")).c_str());
    print_top_rooms(r);
    print_top_players(r);
}

std::string top_json(const top_options& t, const top_reading& r) {
    const json_value& s = *r.status;
    std::string out = format(
        "{\"ok\":true,\"command\":\"top\",\"metrics\":%s,\"player_count\":%.0f,\"connections\":%.0f,"
        "\"room_count\":%.0f,\"room_members\":%.0f,\"datagrams_relayed\":%.0f,\"datagrams_dropped\":%.0f,"
        "\"output_queue_bytes\":%.0f,\"draining\":%s,\"rooms\":[",
        json_string(t.host + ":" + std::to_string(t.port)).c_str(), s.number_at("player_count"),
        s.number_at("connections"), s.number_at("room_count"), s.number_at("room_members"),
        s.number_at("datagrams_relayed"), dropped_total(s), s.number_at("output_queue_bytes"),
        s.flag_at("draining") ? "true" : "false");
    const json_value* rooms = s.get("rooms");
    for (size_t i = 0; rooms && i < rooms->items.size(); ++i) {
        const json_value& room = rooms->items[i];
        std::string members;
        if (const json_value* m = room.get("members"))
            for (size_t k = 0; k < m->items.size(); ++k)
                members += format("%s%.0f", k ? "," : "", m->items[k].number);
        out += format("%s{\"room_id\":%.0f,\"world\":%.0f,\"slots\":%.0f,\"owner\":%.0f,\"members\":[%s]}",
                      i ? "," : "", room.number_at("room_id"), room.number_at("world"),
                      room.number_at("slots"), room.number_at("owner"), members.c_str());
    }
    out += "],\"players\":[";
    for (size_t i = 0; i < r.players.size(); ++i) {
        const top_player& p = r.players[i];
        std::string marks;
        for (const auto& m : p.marks)
            marks += (marks.empty() ? "" : ",") + json_string(m);
        std::string rtt = p.link ? format("%.3f", p.rtt_ms) : "null";
        std::string var = p.link && p.rtt_var_ms >= 0 ? format("%.3f", p.rtt_var_ms) : "null";
        std::string unacked = p.link ? format("%.0f", p.unacked) : "null";
        out += format(
            "%s{\"id\":%llu,%s,\"room_id\":%llu,\"rtt_ms\":%s,\"rtt_var_ms\":%s,\"resent_per_min\":%.2f,"
            "\"dropped\":%.0f,\"drop_share\":%.4f,\"unacked_bytes\":%s,\"queue_bytes\":%.0f,\"sent_per_s\":%."
            "2f,"
            "\"received_per_s\":%.2f,\"connected_s\":%.0f,\"marks\":[%s]}",
            i ? "," : "", static_cast<unsigned long long>(p.id), json_name_fields("name", p.name).c_str(),
            static_cast<unsigned long long>(p.room_id), rtt.c_str(), var.c_str(), p.resent_per_min, p.dropped,
            p.drop_share, unacked.c_str(), p.queue, p.sent_per_s, p.received_per_s, p.connected_s,
            marks.c_str());
    }
    return out + "]}";
}

bool stdout_is_terminal() {
#ifdef _WIN32
    return _isatty(_fileno(stdout)) != 0;
#else
    return isatty(fileno(stdout)) != 0;
#endif
}

int parse_top_options(const ctl_options& o, top_options& t, std::string& problem) {
    std::vector<std::pair<std::string, std::string>> opts;
    std::vector<std::string> words;
    if (!command_options(o, {"--metrics", "--interval", "--count"}, opts, words, problem) || !words.empty()) {
        if (problem.empty()) problem = "top takes no arguments besides --metrics, --interval and --count";
        return EXIT_USAGE;
    }
    parse_metrics_address(TOP_DEFAULT_METRICS, t.host, t.port);
    for (const auto& [name, value] : opts) {
        long long n = 0;
        if (name == "--metrics" && !parse_metrics_address(value, t.host, t.port))
            return problem = "--metrics must be HOST:PORT", EXIT_USAGE;
        if (name == "--interval") {
            if (!parse_number(value, 1, TOP_MAX_INTERVAL_S, n))
                return problem = "--interval must be 1 to " + std::to_string(TOP_MAX_INTERVAL_S) + " s",
                       EXIT_USAGE;
            t.interval_s = static_cast<int>(n);
        }
        if (name == "--count") {
            if (!parse_number(value, 1, 1000000000, n))
                return problem = "--count must be 1 or more", EXIT_USAGE;
            t.count = n;
        }
    }
    return EXIT_HEALTHY;
}

int run_top(const ctl_options& o) {
    top_options t;
    std::string problem;
    if (int rc = parse_top_options(o, t, problem); rc != EXIT_HEALTHY) return report_failure(o, rc, problem);
    top_history history;
    json_value status;
    if (int rc = read_status(o, t, status, problem); rc != EXIT_HEALTHY)
        return report_failure(o, rc, problem);
    if (o.json) {
        std::printf("%s\n", top_json(t, judge_all(status, history)).c_str());
        return EXIT_HEALTHY;
    }
    bool terminal = stdout_is_terminal();
    double last_relayed = -1, last_at = 0;
    for (long long n = 1;; ++n) {
        top_reading r = judge_all(status, history);
        double at = seconds_now(), relayed = status.number_at("datagrams_relayed");
        double rate =
            last_relayed >= 0 && at > last_at ? std::max(0.0, relayed - last_relayed) / (at - last_at) : -1;
        last_relayed = relayed;
        last_at = at;
        if (terminal) std::printf("\x1b[H\x1b[2J");
        print_top(t, r, rate);
        if (!terminal) std::printf("\n");
        std::fflush(stdout);
        // A server that went away is reported, and tried again; each try is a
        // reading, and the last one decides the exit code.
        for (int rc = EXIT_HEALTHY;; ++n) {
            if (t.count != 0 && n >= t.count) return rc;
            std::this_thread::sleep_for(std::chrono::seconds(t.interval_s));
            rc = read_status(o, t, status, problem);
            if (rc == EXIT_HEALTHY) break;
            std::fprintf(stderr, "matchctl: %s\n", display_text(problem).c_str());
        }
    }
}

// ---------------------------------------------------------------- health

// One probe of the metrics listener: true for 200; `answer` is the body's
// line, or why there was none.
struct probe_answer {
    bool ok = false;
    bool reached = false;
    std::string text;
};

probe_answer ask_probe(const ctl_options& o, const top_options& t, const char* path) {
    probe_answer a;
    std::string body, reason;
    a.ok = http_get(t.host, t.port, path, o.timeout_ms, body, reason);
    a.reached = a.ok || reason.rfind("HTTP status ", 0) == 0;
    a.text = a.ok ? body.substr(0, body.find('\n')) : reason;
    size_t said = a.text.find(": ");
    if (!a.ok && a.reached && said != std::string::npos) a.text = a.text.substr(said + 2);
    return a;
}

// Liveness (and with --ready readiness) from /healthz and /readyz: no hello,
// so the server's console stays quiet however often a supervisor asks.
int run_health(const ctl_options& o) {
    std::vector<std::pair<std::string, std::string>> opts;
    std::vector<std::string> words;
    std::string problem;
    // --ready is a switch; the other options carry a value.
    ctl_options rest = o;
    auto ready_at = std::remove(rest.args.begin(), rest.args.end(), std::string(CTL_READY_SWITCH));
    bool want_ready = ready_at != rest.args.end();
    rest.args.erase(ready_at, rest.args.end());
    if (!command_options(rest, {"--metrics"}, opts, words, problem) || !words.empty())
        return report_failure(
            o, EXIT_USAGE,
            problem.empty() ? "health takes no arguments besides --metrics and --ready" : problem);
    top_options t;
    parse_metrics_address(TOP_DEFAULT_METRICS, t.host, t.port);
    for (const auto& [name, value] : opts)
        if (!parse_metrics_address(value, t.host, t.port))
            return report_failure(o, EXIT_USAGE, "--metrics must be HOST:PORT");
    probe_answer alive = ask_probe(o, t, "/healthz");
    if (!alive.reached) return report_failure(o, EXIT_UNREACHABLE, metrics_failure(t, alive.text));
    probe_answer ready = ask_probe(o, t, "/readyz");
    bool healthy = alive.ok && (!want_ready || ready.ok);
    if (o.json) {
        std::printf(
            "{\"ok\":%s,\"command\":\"health\",\"metrics\":%s,\"healthy\":%s,\"alive\":%s,"
            "\"alive_text\":%s,\"ready\":%s,\"ready_text\":%s%s}\n",
            healthy ? "true" : "false", json_string(t.host + ":" + std::to_string(t.port)).c_str(),
            healthy ? "true" : "false", alive.ok ? "true" : "false", json_string(alive.text).c_str(),
            ready.ok ? "true" : "false", json_string(ready.text).c_str(),
            healthy ? "" : format(",\"exit_code\":%d", EXIT_FAILED).c_str());
    } else {
        std::printf("alive   %s\n", display_text(alive.text).c_str());
        std::printf("ready   %s\n", display_text(ready.text).c_str());
        std::printf("%s\n", healthy ? "healthy" : "NOT healthy");
    }
    return healthy ? EXIT_HEALTHY : EXIT_FAILED;
}

// ---------------------------------------------------------------- admin commands

// kick, ban, unban, bans, allow, end-room and reload: POSTs to the server's
// admin channel on its metrics listener, with the host's token from a file.

constexpr int EXIT_NOT_AUTHORISED = 5;
constexpr const char* ADMIN_DEFAULT_METRICS = "127.0.0.1:9188";

struct admin_options {
    std::string host;
    uint16_t port = 0;
    std::string token;
    std::string by;
    std::vector<std::pair<std::string, std::string>> opts;
    std::vector<std::string> words;
};

std::string option_value(const admin_options& a, const std::string& name) {
    for (const auto& [n, v] : a.opts)
        if (n == name) return v;
    return {};
}

// The token: --token-file, else MATCHCTL_TOKEN_FILE; the file's first line.
bool read_token(const std::string& path, std::string& token, std::string& problem) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return problem = "cannot read the token file " + path + ": " + std::strerror(errno), false;
    char line[512] = "";
    bool got = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    token = got ? line : "";
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r' || token.back() == ' '))
        token.pop_back();
    if (token.empty()) return problem = "the token file " + path + " is empty", false;
    return true;
}

int parse_admin_options(const ctl_options& o, admin_options& a, std::string& problem) {
    if (!command_options(o, {"--metrics", "--token-file", "--by", "--reason", "--for", "--player"}, a.opts,
                         a.words, problem))
        return EXIT_USAGE;
    parse_metrics_address(ADMIN_DEFAULT_METRICS, a.host, a.port);
    std::string metrics = option_value(a, "--metrics");
    if (!metrics.empty() && !parse_metrics_address(metrics, a.host, a.port))
        return problem = "--metrics must be HOST:PORT", EXIT_USAGE;
    std::string path = option_value(a, "--token-file");
    if (path.empty() && std::getenv("MATCHCTL_TOKEN_FILE")) path = std::getenv("MATCHCTL_TOKEN_FILE");
    if (path.empty()) return problem = "--token-file PATH is needed (or MATCHCTL_TOKEN_FILE)", EXIT_USAGE;
    if (!read_token(path, a.token, problem)) return EXIT_USAGE;
    a.by = option_value(a, "--by");
    if (a.by.empty() && std::getenv("USER")) a.by = std::getenv("USER");
    return EXIT_HEALTHY;
}

std::string admin_body(const admin_options& a, std::vector<std::pair<std::string, std::string>> fields) {
    if (!a.by.empty()) fields.emplace_back("by", json_string(a.by));
    std::string reason = option_value(a, "--reason");
    if (!reason.empty()) fields.emplace_back("reason", json_string(reason));
    std::string out = "{";
    for (const auto& [k, v] : fields)
        out += (out.size() > 1 ? "," : "") + json_string(k) + ":" + v;
    return out + "}";
}

// One admin request; the exit code, with the answer parsed into `reply`.
int admin_call(const ctl_options& o, const admin_options& a, const std::string& path, const std::string& body,
               json_value& reply, std::string& problem) {
    int status = 0;
    std::string text;
    if (!http_post(a.host, a.port, path, "Authorization: Bearer " + a.token + "\r\n", body, o.timeout_ms,
                   status, text, problem)) {
        problem = "server not reachable at " + a.host + ":" + std::to_string(a.port) + ": " + problem;
        return EXIT_UNREACHABLE;
    }
    if (!json_read(text, reply, problem) || reply.type != json_value::kind::object) {
        problem = "the admin channel answered HTTP " + std::to_string(status) + " without JSON";
        return EXIT_FAILED;
    }
    if (status == 401) return problem = "not authorised (check the token file)", EXIT_NOT_AUTHORISED;
    if (status != 200) return problem = reply.text_at("error"), EXIT_FAILED;
    return EXIT_HEALTHY;
}

// The server's answer written again through the escaping of this tool.
std::string json_write(const json_value& v) {
    switch (v.type) {
        case json_value::kind::null:
            return "null";
        case json_value::kind::boolean:
            return v.flag ? "true" : "false";
        case json_value::kind::number:
            return v.number == static_cast<double>(static_cast<long long>(v.number))
                       ? format("%lld", static_cast<long long>(v.number))
                       : format("%.17g", v.number);
        case json_value::kind::string:
            return json_string(v.text);
        case json_value::kind::array: {
            std::string out = "[";
            for (size_t i = 0; i < v.items.size(); ++i)
                out += (i ? "," : "") + json_write(v.items[i]);
            return out + "]";
        }
        case json_value::kind::object: {
            std::string out = "{";
            for (size_t i = 0; i < v.items.size(); ++i)
                out += (i ? "," : "") + json_string(v.keys[i]) + ":" + json_write(v.items[i]);
            return out + "}";
        }
    }
    return "null";
}

void print_kicked(const json_value& reply, const char* key, const char* verb = "kicked") {
    const json_value* kicked = reply.get(key);
    if (!kicked) return;
    for (const json_value& k : kicked->items) {
        uint64_t room = static_cast<uint64_t>(k.number_at("room_id"));
        std::string where = room ? "room " + std::to_string(room) : "the lobby";
        std::printf("%s %s (key %s) %s %s\n", verb, display_text(k.text_at("name")).c_str(),
                    k.text_at("key").c_str(), std::strcmp(verb, "kicked") == 0 ? "from" : "out of",
                    where.c_str());
    }
}

void print_entries(const json_value& reply, const char* key) {
    const json_value* list = reply.get(key);
    if (!list || list->items.empty()) {
        std::printf("(none)\n");
        return;
    }
    std::printf("%-20s %-21s %-12s %s\n", "TARGET", "UNTIL", "BY", "REASON");
    for (const json_value& e : list->items) {
        std::string until = e.text_at("until");
        if (until.empty()) until = "for good";
        if (!e.flag_at("in_force")) until += " (ended)";
        std::printf("%-20s %-21s %-12s %s\n", e.text_at("target").c_str(), until.c_str(),
                    display_text(e.text_at("by")).c_str(), display_text(e.text_at("reason")).c_str());
    }
}

// Checks the words of an admin command: exactly `count` of them.
bool admin_words(const ctl_options& o, const admin_options& a, size_t count, const char* usage,
                 std::string& problem) {
    if (a.words.size() == count) return true;
    problem = std::string("usage: matchctl ") + o.command + " " + usage;
    return false;
}

int run_admin(const ctl_options& o) {
    admin_options a;
    std::string problem;
    if (int rc = parse_admin_options(o, a, problem); rc != EXIT_HEALTHY)
        return report_failure(o, rc, problem);
    std::string path, body;
    const std::string& c = o.command;
    bool ok = true;
    if (c == "kick") {
        ok = admin_words(o, a, 1, "PLAYER [--reason TEXT] (a name, 0xKEY, 10.77.X.Y or id:N)", problem);
        path = "/admin/kick";
        if (ok) body = admin_body(a, {{"player", json_string(a.words[0])}});
    } else if (c == "ban") {
        // A target, or --player: the key of a player on the server now.
        std::string player = option_value(a, "--player");
        ok = admin_words(o, a, player.empty() ? 1 : 0,
                         "0xKEY|A.B.C.D|A.B.C.D/N (or --player NAME) [--for 30m|2h|7d] [--reason TEXT]",
                         problem);
        path = "/admin/ban";
        std::vector<std::pair<std::string, std::string>> fields;
        if (ok)
            fields.emplace_back(player.empty() ? "target" : "player",
                                json_string(player.empty() ? a.words[0] : player));
        std::string duration = option_value(a, "--for");
        if (!duration.empty()) fields.emplace_back("for", json_string(duration));
        if (ok) body = admin_body(a, fields);
    } else if (c == "unban") {
        ok = admin_words(o, a, 1, "0xKEY|A.B.C.D|A.B.C.D/N", problem);
        path = "/admin/unban";
        if (ok) body = admin_body(a, {{"target", json_string(a.words[0])}});
    } else if (c == "bans" || c == "reload") {
        ok = admin_words(o, a, 0, "", problem);
        path = "/admin/" + c;
        body = "{}";
    } else if (c == "end-room") {
        long long id = 0;
        ok = admin_words(o, a, 1, "ROOM_ID [--reason TEXT]", problem) &&
             parse_number(a.words[0], 1, INT64_MAX, id);
        if (!ok && problem.empty()) problem = "the room id must be a number";
        path = "/admin/end-room";
        if (ok) body = admin_body(a, {{"room", std::to_string(id)}});
    } else {  // allow
        std::string sub = a.words.empty() ? "" : a.words[0];
        ok = (sub == "list" && a.words.size() == 1) ||
             ((sub == "add" || sub == "remove") && a.words.size() == 2);
        if (!ok)
            problem = "usage: matchctl allow add|remove 0xKEY|A.B.C.D[/N] [--reason TEXT], or allow list";
        path = "/admin/allow/" + sub;
        if (ok) body = sub == "list" ? "{}" : admin_body(a, {{"target", json_string(a.words[1])}});
    }
    if (!ok) return report_failure(o, EXIT_USAGE, problem);
    json_value reply;
    if (int rc = admin_call(o, a, path, body, reply, problem); rc != EXIT_HEALTHY)
        return report_failure(o, rc, problem);
    if (o.json) {
        std::printf("%s\n", json_write(reply).c_str());
        return EXIT_HEALTHY;
    }
    if (c == "kick") print_kicked(reply, "kicked");
    if (c == "end-room") {
        std::printf("ended room %s\n", a.words[0].c_str());
        print_kicked(reply, "members", "took");
    }
    if (c == "ban" || c == "unban" || (c == "allow" && a.words[0] != "list")) {
        const json_value* e = reply.get("entry");
        std::string what = e ? e->text_at("target") : reply.text_at("removed");
        std::string until = e ? e->text_at("until") : "";
        const char* verb = c == "ban"            ? "banned"
                           : c == "unban"        ? "unbanned"
                           : a.words[0] == "add" ? "allowed"
                                                 : "took off the allow-list";
        std::string when = c != "ban" ? "" : until.empty() ? " for good" : " until " + until;
        std::printf("%s %s%s\n", verb, what.c_str(), when.c_str());
        if (reply.get("saved") && !reply.flag_at("saved"))
            std::printf("(not saved: the server has no --ban-list file)\n");
        print_kicked(reply, "kicked");
    }
    if (c == "bans") print_entries(reply, "bans");
    if (c == "allow" && a.words[0] == "list") print_entries(reply, "allowed");
    if (c == "reload")
        std::printf("read again: %.0f bans, %.0f allowed\n", reply.number_at("bans"),
                    reply.number_at("allowed"));
    return EXIT_HEALTHY;
}

// A --json anywhere on the command line asks for JSON, also when the command
// line itself is wrong.
bool asks_for_json(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--json") == 0) return true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    ctl_options o;
    std::string problem;
    if (!parse_args(argc, argv, o, problem)) {
        o.json = asks_for_json(argc, argv);
        return report_failure(o, EXIT_USAGE, problem + " (see matchctl --help)");
    }
    if (o.help) {
        std::fputs(CTL_USAGE, stdout);
        return EXIT_HEALTHY;
    }
    if (o.command == "status") {
        if (!o.args.empty()) return report_failure(o, EXIT_USAGE, "status takes no arguments");
        return run_status(o);
    }
    if (o.command == "rooms") return run_rooms(o);
    if (o.command == "room") return run_room(o);
    if (o.command == "ping") return run_ping(o);
    if (o.command == "top") return run_top(o);
    if (o.command == "health") return run_health(o);
    for (const char* admin : {"kick", "ban", "unban", "bans", "allow", "end-room", "reload"})
        if (o.command == admin) return run_admin(o);
    return report_failure(o, EXIT_USAGE,
                          o.command.empty() ? "no command given (see matchctl --help)"
                                            : "unknown command \"" + o.command + "\" (see matchctl --help)");
}
