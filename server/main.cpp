// The console host of matchserver: reads the command line, installs the stop
// handlers, starts the server and prints the player and room counts whenever
// they change, until Ctrl+C or a termination signal asks it to stop.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>

#include "console.h"
#include "state.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

constexpr int EXIT_START_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr int STOP_POLL_MS = 50;
constexpr int COUNT_INTERVAL_MS = 1000;

std::atomic<int> stop_requested{0};

extern "C" void on_signal(int) {
    stop_requested.store(1);
}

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
        } else {
            return false;
        }
    }
    return true;
}

bool port_in_range(int64_t port) {
    return port >= 0 && port < 65536;
}

bool sleep_unless_stopped(int ms) {
    for (int waited = 0; waited < ms; waited += STOP_POLL_MS) {
        if (stop_requested.load()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(STOP_POLL_MS));
    }
    return !stop_requested.load();
}

void print_counts(uint32_t players, uint32_t rooms) {
    console_print("Server: %u player%s online, %u room%s\n", players, players == 1 ? "" : "s", rooms,
                  rooms == 1 ? "" : "s");
}

void run_host_loop(bool quiet) {
    uint32_t last_players = 0;
    uint32_t last_rooms = 0;
    while (sleep_unless_stopped(COUNT_INTERVAL_MS)) {
        uint32_t players = 0;
        uint32_t rooms = 0;
        runtime_matchserver_stats(nullptr, nullptr, nullptr, &players, &rooms);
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
    install_stop_handlers();
    runtime_matchserver_set_quiet(opt.quiet ? 1 : 0);
    if (runtime_matchserver_start(static_cast<uint16_t>(opt.port)) != 0) return EXIT_START_FAILED;

    console_print(
        "Players join with this machine's address and port (TCP and UDP). Ctrl+C stops the server.\n");
    if (!stop_requested.load()) run_host_loop(opt.quiet);

    runtime_matchserver_stop();
#ifdef _WIN32
    host_finished.store(1);
#endif
    return 0;
}
