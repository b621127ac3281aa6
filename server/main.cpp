// The console host of matchserver: reads the command line, installs the stop
// handlers, starts the server and prints the player and room counts whenever
// they change, until Ctrl+C or a termination signal asks it to stop. For
// operators, when asked: the metrics listener (--metrics), a drain on SIGUSR1
// (no new rooms, stop once the last one has ended), a live upgrade on SIGUSR2
// (upgrade.h), and readiness, status and watchdog notifications to a service
// manager that passes NOTIFY_SOCKET.
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>

#include "admin.h"
#include "console.h"
#include "handover.h"
#include "handover_channel.h"
#include "metrics_http.h"
#include "notify.h"
#include "option_values.h"
#include "platform.h"
#include "relay_view.h"
#include "state.h"
#include "upgrade.h"

#ifdef _WIN32
#include <windows.h>
#endif

// A build for the tests of a format change reads the next format.
#ifndef MATCHSERVER_FORMAT_OFFSET
#define MATCHSERVER_FORMAT_OFFSET 0
#endif

namespace {

constexpr uint32_t FORMAT_READ = HANDOVER_FORMAT + MATCHSERVER_FORMAT_OFFSET;
constexpr int EXIT_START_FAILED = 1;
constexpr int EXIT_LOOP_FAILED = 1;  // the network thread gave up
constexpr int EXIT_USAGE = 2;
constexpr int STOP_POLL_MS = 50;
constexpr int COUNT_INTERVAL_MS = 1000;
// A long match ends well within it; a host who needs longer says so.
constexpr int64_t DEFAULT_DRAIN_TIMEOUT_S = 3600;
constexpr int64_t MAX_DRAIN_TIMEOUT_S = 7 * 24 * 3600;

std::atomic<int> stop_requested{0};
std::atomic<int> drain_requested{0};

extern "C" void on_signal(int) {
    stop_requested.store(1);
}

#ifdef SIGUSR1
extern "C" void on_drain_signal(int) {
    drain_requested.store(1);
}

extern "C" void on_reload_signal(int) {
    admin_request_reload();
}

extern "C" void on_upgrade_signal(int) {
    upgrade_request_from_signal();
}
#endif

#ifdef _WIN32
std::atomic<int> host_finished{0};

// Closing the console window or logging off ends the process once this
// returns, so give the normal stop a few seconds to finish first.
BOOL WINAPI on_console_event(DWORD event) {
    stop_requested.store(1);
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        for (int i = 0; i < 100 && !host_finished.load(); ++i)
            Sleep(50);
    }
    return TRUE;
}
#endif

void install_stop_handlers() {
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
#ifdef _WIN32
    SetConsoleCtrlHandler(on_console_event, TRUE);
#else
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGUSR1, on_drain_signal);
    std::signal(SIGUSR2, on_upgrade_signal);
#endif
}

// Only with lists to read: without them SIGHUP keeps its usual meaning.
void install_reload_handler(const admin_config& admin) {
#ifdef SIGHUP
    if (admin.ban_file || admin.allow_file) std::signal(SIGHUP, on_reload_signal);
#else
    (void)admin;
#endif
}

// Decimal parse as the C runtime does it (leading blanks and a sign accepted,
// stops at the first non-digit, no digits gives 0), saturating instead of
// overflowing so a huge value still reads as out of range.
int64_t parse_decimal(const char* text) {
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    int64_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (value < (int64_t(1) << 40)) value = value * 10 + (*p - '0');
    }
    return negative ? -value : value;
}

struct options {
    bool quiet = false;
    bool help = false;
    int64_t port = 0;
    const char* metrics = nullptr;  // ADDRESS:PORT of the metrics listener
    int64_t max_per_address = DEFAULT_MAX_PER_ADDRESS;
    int64_t drain_timeout_s = DEFAULT_DRAIN_TIMEOUT_S;
    bool relay_any_source = false;
    int64_t relay_threads = -1;  // not given: from the machine's cores
    admin_config admin;
    const char* upgrade_binary = nullptr;  // not given: this program's own path
};

// One command-line option. Options with a value take the next argument
// whatever it looks like (`--port --quiet` reads "--quiet" as the port).
// A strict option names where its value goes and the rule it must meet; its
// text is checked after the whole scan, as the port is, and the last one
// given counts.
struct option_spec {
    const char* name;
    const char* value;  // shown in the help; null: a switch
    const char* help;
    void (*set)(options& opt, const char* value);  // null for a strict option
    int64_t options::*strict_value = nullptr;
    option_rule rule{};
};

constexpr option_rule RULE_MAX_PER_ADDRESS{option_value_kind::whole, 0, MAX_CLIENTS, "0: no cap"};
constexpr option_rule RULE_DRAIN_TIMEOUT{option_value_kind::seconds, 0, MAX_DRAIN_TIMEOUT_S, "0: never"};
constexpr option_rule RULE_RELAY_THREADS{option_value_kind::whole, 1, MAX_RELAY_THREADS, nullptr};

const option_spec OPTIONS[] = {
    {"--port", "N", "the TCP and UDP port (default 7788; 0 also means 7788)",
     [](options& o, const char* v) { o.port = parse_decimal(v); }},
    {"--quiet", nullptr, "no event or count lines, only the start-up lines and errors",
     [](options& o, const char*) { o.quiet = true; }},
    {"--metrics", "ADDRESS:PORT",
     "serve /metrics, /status, /healthz and /readyz over HTTP there (default: off)",
     [](options& o, const char* v) { o.metrics = v; }},
    {"--max-per-address", "N",
     "connections at once from one IP address, 0 to 256, 0: no cap (default 16; none for 127.0.0.1)", nullptr,
     &options::max_per_address, RULE_MAX_PER_ADDRESS},
    {"--drain-timeout", "SECONDS",
     "a drain ends the remaining rooms after this long (90, 90s, 15m, 2h or 1d; at most 7d), 0: never "
     "(default 3600)",
     nullptr, &options::drain_timeout_s, RULE_DRAIN_TIMEOUT},
    {"--relay-any-source", nullptr,
     "take relay registrations from any IP, not only the player's (default: off)",
     [](options& o, const char*) { o.relay_any_source = true; }},
    {"--relay-threads", "N",
     "UDP relay threads, 1 to 16 (default: half the processor cores, 1 to 4; Windows: 1)", nullptr,
     &options::relay_threads, RULE_RELAY_THREADS},
    {"--admin-token-file", "PATH",
     "the admin channel on the metrics listener, behind the token in PATH (made 0600 when missing)",
     [](options& o, const char* v) { o.admin.token_file = v; }},
    {"--ban-list", "PATH", "the ban list, one entry a line; read again on SIGHUP (default: none)",
     [](options& o, const char* v) { o.admin.ban_file = v; }},
    {"--allow-list", "PATH", "only the keys and addresses in PATH may say hello (default: anyone)",
     [](options& o, const char* v) { o.admin.allow_file = v; }},
    {"--upgrade-binary", "PATH",
     "the binary a live upgrade starts (SIGUSR2, matchctl upgrade; Linux); default: this program's path",
     [](options& o, const char* v) { o.upgrade_binary = v; }},
    {"--help", nullptr, "print this help and exit", [](options& o, const char*) { o.help = true; }},
};

constexpr size_t OPTION_COUNT = std::size(OPTIONS);

// The text each strict option was last given, by its place in OPTIONS.
using strict_texts = std::array<const char*, OPTION_COUNT>;

const option_spec* find_option(const char* arg, const char** inline_value) {
    *inline_value = nullptr;
    if (strcmp(arg, "-h") == 0) return &OPTIONS[OPTION_COUNT - 1];
    for (const auto& o : OPTIONS) {
        size_t n = strlen(o.name);
        if (strncmp(arg, o.name, n) != 0) continue;
        if (arg[n] == 0) return &o;
        if (arg[n] == '=' && o.value) {
            *inline_value = arg + n + 1;
            return &o;
        }
    }
    return nullptr;
}

// Returns false on a usage error, with `bad` naming the argument.
bool scan_arguments(int argc, char** argv, options& opt, strict_texts& texts, const char** bad) {
    for (int i = 1; i < argc; ++i) {
        const char* value = nullptr;
        const option_spec* o = find_option(argv[i], &value);
        if (o && o->value && !value) {
            if (i + 1 >= argc) {
                *bad = argv[i];
                return false;
            }
            value = argv[++i];
        }
        if (!o) {
            *bad = argv[i];
            return false;
        }
        if (o->set)
            o->set(opt, value);
        else
            texts[static_cast<size_t>(o - OPTIONS)] = value;
    }
    return true;
}

void print_help(const char* program) {
    printf("Usage: %s [--port N] [--quiet] [option...]\n\n", program);
    printf("The match server: the lobby over TCP and the game relay over UDP, on one port.\n\nOptions:\n");
    for (const auto& o : OPTIONS) {
        char left[48];
        snprintf(left, sizeof left, "%s%s%s", o.name, o.value ? " " : "", o.value ? o.value : "");
        printf("  %-28s %s\n", left, o.help);
    }
    printf("  %-28s %s\n", "-h", "the same as --help");
    printf(
        "\nExit status: 0 after a stop by signal or a finished drain, 1 when the server cannot start,\n"
        "2 for a command-line error.\n");
    fflush(stdout);
}

bool port_in_range(int64_t port) {
    return port >= 0 && port < 65536;
}

// Every value is checked after the whole scan, as the port is; the first
// bad one is named with what it must be.
bool check_values(options& opt, const strict_texts& texts) {
    if (!port_in_range(opt.port)) {
        fprintf(stderr, "Port out of range\n--port must be 0 to 65535 (0: the default port 7788)\n");
        return false;
    }
    for (size_t i = 0; i < OPTION_COUNT; ++i) {
        const option_spec& o = OPTIONS[i];
        if (!texts[i] || option_parse_value(texts[i], o.rule, opt.*o.strict_value)) continue;
        char refusal[256];
        option_describe_refusal(refusal, sizeof refusal, o.name, texts[i], o.rule);
        fprintf(stderr, "%s\n", refusal);
        return false;
    }
    return true;
}

// What an upgrade under way must leave to this process to take up: a drain
// already begun travels in the record instead.
bool stop_or_drain_asked() {
    return stop_requested.load() || (drain_requested.load() && !S.draining.load());
}

// Sleeps in short steps; false as soon as a stop is asked for. A drain
// request ends the sleep early (true) so that it is taken up at once.
bool sleep_unless_stopped(int ms, bool draining) {
    for (int waited = 0; waited < ms; waited += STOP_POLL_MS) {
        if (stop_requested.load() || S.loop_failed.load()) return false;
        if (!draining && drain_requested.load()) return true;
        if (upgrade_take_request()) {
            // Returns only when this process serves on.
            if (upgrade_run(stop_or_drain_asked) == upgrade_outcome::other_format) drain_requested.store(1);
            continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(STOP_POLL_MS));
    }
    return !stop_requested.load() && !S.loop_failed.load();
}

void print_counts(uint32_t players, uint32_t rooms) {
    console_print("Server: %u player%s online, %u room%s\n", players, players == 1 ? "" : "s", rooms,
                  rooms == 1 ? "" : "s");
}

// The counts for the service manager's status line, when they changed.
void notify_counts(uint32_t players, uint32_t rooms, bool draining) {
    static uint32_t last_players = 0, last_rooms = 0;
    static bool last_draining = false, sent = false;
    if (sent && players == last_players && rooms == last_rooms && draining == last_draining) return;
    char text[128];
    snprintf(text, sizeof text, "STATUS=%u player%s online, %u room%s%s", players, players == 1 ? "" : "s",
             rooms, rooms == 1 ? "" : "s", draining ? "; draining" : "");
    notify_send(text);
    last_players = players;
    last_rooms = rooms;
    last_draining = draining;
    sent = true;
}

// The first drain request: no new rooms from now on, and a deadline, so a
// room that never ends (or that outsiders keep joining) cannot hold the
// server for good. Later requests change nothing.
void begin_drain(int64_t timeout_s) {
    if (timeout_s > 0)
        S.drain_deadline_ms.store(net_monotonic_ms() + static_cast<uint64_t>(timeout_s) * 1000);
    S.draining.store(1);
    console_print("Server: draining: no new rooms; stopping once the last room has ended\n");
}

bool drain_deadline_passed() {
    uint64_t deadline = S.drain_deadline_ms.load();
    return deadline != 0 && net_monotonic_ms() >= deadline;
}

void run_host_loop(bool quiet, int64_t drain_timeout_s) {
    uint32_t last_players = 0;
    uint32_t last_rooms = 0;
    // A server taken over goes on from the counts it printed, and with its drain.
    runtime_matchserver_stats(nullptr, nullptr, nullptr, &last_players, &last_rooms);
    bool draining = S.draining.load() != 0;
    while (sleep_unless_stopped(COUNT_INTERVAL_MS, draining)) {
        if (!draining && drain_requested.load()) {
            begin_drain(drain_timeout_s);
            draining = true;
        }
        uint32_t players = 0;
        uint32_t rooms = 0;
        runtime_matchserver_stats(nullptr, nullptr, nullptr, &players, &rooms);
        notify_counts(players, rooms, draining);
        if (draining && rooms == 0) return;  // the same stop as after a signal
        if (draining && drain_deadline_passed()) {
            console_print("Server: the drain took too long; ending the remaining rooms\n");
            return;
        }
        if (quiet || (players == last_players && rooms == last_rooms)) continue;
        print_counts(players, rooms);
        last_players = players;
        last_rooms = rooms;
    }
}

}  // namespace

int main(int argc, char** argv) {
    options opt;
    strict_texts texts{};
    const char* bad = nullptr;
    if (argc > 1 && !scan_arguments(argc, argv, opt, texts, &bad)) {
        fprintf(stderr, "Usage: %s [--port N] [--quiet]\n", argv[0]);
        const char* value = nullptr;
        const option_spec* o = find_option(bad, &value);
        if (o && o->value) {
            fprintf(stderr, "%s needs a value: %s %s (--help lists every option)\n", o->name, o->name,
                    o->value);
        } else {
            fprintf(stderr, "unknown option \"%s\" (--help lists every option)\n", bad);
        }
        return EXIT_USAGE;
    }
    if (opt.help) {
        print_help(argv[0]);
        return 0;
    }
    if (!check_values(opt, texts)) return EXIT_USAGE;
    uint32_t metrics_ipv4 = 0;
    uint16_t metrics_port = 0;
    if (opt.metrics && !parse_listen_address(opt.metrics, metrics_ipv4, metrics_port)) {
        fprintf(stderr,
                "--metrics: \"%s\" is not IPV4ADDRESS:PORT (a dotted IPv4 address, a port from 1 to 65535)\n",
                opt.metrics);
        return EXIT_USAGE;
    }
    if (opt.admin.token_file && !opt.metrics) {
        fprintf(stderr,
                "--admin-token-file needs --metrics ADDRESS:PORT: the admin channel is served there\n");
        return EXIT_USAGE;
    }
    install_stop_handlers();
    runtime_matchserver_set_quiet(opt.quiet ? 1 : 0);
    std::string fault;
    if (!admin_load(opt.admin, fault)) {
        console_print("Server: cannot start: %s\n", fault.c_str());
        return EXIT_START_FAILED;
    }
    install_reload_handler(opt.admin);
    S.max_per_address = static_cast<uint32_t>(opt.max_per_address);
    S.relay_any_source = opt.relay_any_source;
    S.relay_threads = opt.relay_threads > 0 ? static_cast<int>(opt.relay_threads) : 0;
    upgrade_configure(opt.upgrade_binary ? opt.upgrade_binary : platform_program_path(),
                      std::vector<std::string>(argv, argv + argc));
    bool taking_over = upgrade_is_taking_over();
    if (taking_over) upgrade_adopt_environment();
    bool notifying = notify_init();
    socket_handle metrics_listener = INVALID_SOCKET_HANDLE;
    if (taking_over) {
        if (runtime_matchserver_take_over(FORMAT_READ, metrics_listener) != 0) return EXIT_START_FAILED;
        admin_adopt_lists();
    } else if (runtime_matchserver_start(static_cast<uint16_t>(opt.port)) != 0) {
        return EXIT_START_FAILED;
    }
    std::string metrics_failure;
    bool metrics_up = !opt.metrics;
    if (opt.metrics && metrics_listener != INVALID_SOCKET_HANDLE)
        metrics_up = metrics_http_adopt(metrics_listener, &metrics_failure);
    else if (opt.metrics)
        metrics_up = metrics_http_start(metrics_ipv4, metrics_port, &metrics_failure);
    else
        net_close(metrics_listener);
    if (!metrics_up) {
        console_print("Server: cannot serve metrics on %s: %s\n", opt.metrics, metrics_failure.c_str());
        runtime_matchserver_stop();
        return EXIT_START_FAILED;
    }
    if (opt.metrics && !taking_over) {
        console_print("Server: metrics on http://%s/metrics\n", opt.metrics);
        console_print("Server: status page on http://%s/\n", opt.metrics);
    }
    if (opt.admin.token_file && !taking_over)
        console_print("Server: admin channel on http://%s/admin/, token in %s\n", opt.metrics,
                      opt.admin.token_file);
    if (!admin_start()) {
        console_print("Server: cannot start the admin channel\n");
        metrics_http_stop();
        runtime_matchserver_stop();
        return EXIT_START_FAILED;
    }

    if (!taking_over)
        console_print(
            "Players join with this machine's address and port (TCP and UDP). Ctrl+C stops the server.\n");
    if (notifying && taking_over) {
        char text[64];
        snprintf(text, sizeof text, "MAINPID=%ld\nREADY=1", platform_process_id());
        notify_send(text);
    } else if (notifying) {
        notify_send("READY=1");
    }
    if (!stop_requested.load()) run_host_loop(opt.quiet, opt.drain_timeout_s);

    if (notifying) notify_send("STOPPING=1");
    metrics_http_stop();
    admin_stop();
    bool failed = S.loop_failed.load() != 0;
    runtime_matchserver_stop();
#ifdef _WIN32
    host_finished.store(1);
#endif
    return failed ? EXIT_LOOP_FAILED : 0;
}
