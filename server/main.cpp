// The console host of matchserver: reads the command line, installs the stop
// handlers, starts the server and prints the player and room counts whenever
// they change, until Ctrl+C or a termination signal asks it to stop. For
// operators, when asked: the metrics listener (--metrics), a drain on SIGUSR1
// (no new rooms, stop once the last one has ended), and readiness, status and
// watchdog notifications to a service manager that passes NOTIFY_SOCKET.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>

#include "console.h"
#include "metrics_http.h"
#include "notify.h"
#include "state.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

constexpr int EXIT_START_FAILED = 1;
constexpr int EXIT_LOOP_FAILED = 1;  // the network thread gave up
constexpr int EXIT_USAGE = 2;
constexpr int STOP_POLL_MS = 50;
constexpr int COUNT_INTERVAL_MS = 1000;

std::atomic<int> stop_requested{0};
std::atomic<int> drain_requested{0};

extern "C" void on_signal(int) {
    stop_requested.store(1);
}

#ifdef SIGUSR1
extern "C" void on_drain_signal(int) {
    drain_requested.store(1);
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
    int64_t port = 0;
    const char* metrics = nullptr;  // ADDRESS:PORT of the metrics listener
};

// Returns false on a usage error.
bool scan_arguments(int argc, char** argv, options& opt) {
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (strcmp(a, "--port") == 0 && i + 1 < argc) {
            opt.port = parse_decimal(argv[++i]);
        } else if (strncmp(a, "--port=", 7) == 0) {
            opt.port = parse_decimal(a + 7);
        } else if (strcmp(a, "--quiet") == 0) {
            opt.quiet = true;
        } else if (strcmp(a, "--metrics") == 0 && i + 1 < argc) {
            opt.metrics = argv[++i];
        } else if (strncmp(a, "--metrics=", 10) == 0) {
            opt.metrics = a + 10;
        } else {
            return false;
        }
    }
    return true;
}

bool port_in_range(int64_t port) {
    return port >= 0 && port < 65536;
}

// Sleeps in short steps; false as soon as a stop is asked for. A drain
// request ends the sleep early (true) so that it is taken up at once.
bool sleep_unless_stopped(int ms, bool draining) {
    for (int waited = 0; waited < ms; waited += STOP_POLL_MS) {
        if (stop_requested.load() || S.loop_failed.load()) return false;
        if (!draining && drain_requested.load()) return true;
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

// The first drain request: no new rooms from now on. Later ones change nothing.
void begin_drain() {
    S.draining.store(1);
    console_print("Server: draining: no new rooms; stopping once the last room has ended\n");
}

void run_host_loop(bool quiet) {
    uint32_t last_players = 0;
    uint32_t last_rooms = 0;
    bool draining = false;
    while (sleep_unless_stopped(COUNT_INTERVAL_MS, draining)) {
        if (!draining && drain_requested.load()) {
            begin_drain();
            draining = true;
        }
        uint32_t players = 0;
        uint32_t rooms = 0;
        runtime_matchserver_stats(nullptr, nullptr, nullptr, &players, &rooms);
        notify_counts(players, rooms, draining);
        if (draining && rooms == 0) return;  // the same stop as after a signal
        if (quiet || (players == last_players && rooms == last_rooms)) continue;
        print_counts(players, rooms);
        last_players = players;
        last_rooms = rooms;
    }
}

}  // namespace

int main(int argc, char** argv) {
    options opt;
    if (argc > 1 && !scan_arguments(argc, argv, opt)) {
        fprintf(stderr, "Usage: %s [--port N] [--quiet]\n", argv[0]);
        return EXIT_USAGE;
    }
    if (!port_in_range(opt.port)) {
        fprintf(stderr, "Port out of range\n");
        return EXIT_USAGE;
    }
    uint32_t metrics_ipv4 = 0;
    uint16_t metrics_port = 0;
    if (opt.metrics && !parse_listen_address(opt.metrics, metrics_ipv4, metrics_port)) {
        fprintf(stderr, "Metrics address must be IPV4ADDRESS:PORT, not \"%s\"\n", opt.metrics);
        return EXIT_USAGE;
    }
    install_stop_handlers();
    runtime_matchserver_set_quiet(opt.quiet ? 1 : 0);
    bool notifying = notify_init();
    if (runtime_matchserver_start(static_cast<uint16_t>(opt.port)) != 0) return EXIT_START_FAILED;
    if (opt.metrics && !metrics_http_start(metrics_ipv4, metrics_port)) {
        console_print("Server: cannot serve metrics on %s\n", opt.metrics);
        runtime_matchserver_stop();
        return EXIT_START_FAILED;
    }
    if (opt.metrics) {
        console_print("Server: metrics on http://%s/metrics\n", opt.metrics);
        console_print("Server: status page on http://%s/\n", opt.metrics);
    }

    console_print(
        "Players join with this machine's address and port (TCP and UDP). Ctrl+C stops the server.\n");
    if (notifying) notify_send("READY=1");
    if (!stop_requested.load()) run_host_loop(opt.quiet);

    if (notifying) notify_send("STOPPING=1");
    metrics_http_stop();
    bool failed = S.loop_failed.load() != 0;
    runtime_matchserver_stop();
#ifdef _WIN32
    host_finished.store(1);
#endif
    return failed ? EXIT_LOOP_FAILED : 0;
}
