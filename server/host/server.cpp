// The server API that the console host calls: start, stop, stats, quiet. It
// opens the sockets, starts the console writer, the lobby's network thread
// and the relay threads, and at the stop takes every player out and closes
// everything again.
#include <cstdio>
#include <thread>

#include "console.h"
#include "core.h"
#include "heartbeat.h"
#include "loop.h"
#include "platform.h"
#include "relay_threads.h"
#include "relay_view.h"
#include "upgrade.h"

namespace {

// Lines still queued at the stop get this long to reach a console that reads.
constexpr int CONSOLE_STOP_WAIT_MS = 2000;
// Room for a burst of players at a match start (the kernel may clamp it).
constexpr int LISTEN_BACKLOG = 128;

// With the sockets in S and in the relay threads' places: the console
// writer, the heartbeat, the lobby and the relay threads. On failure
// everything is closed again.
bool start_threads(std::unique_lock<std::mutex>& lock, int relay_active) {
    S.running.store(1);
    console_start();
    heartbeat_start(relay_threads_count());
    bool looping = loop_start();
    if (looping && relay_threads_start(relay_active)) return true;
    S.running.store(0);
    heartbeat_stop();
    lock.unlock();
    if (looping) loop_join();
    relay_threads_stop();
    net_close(S.tcp_socket);
    S.tcp_socket = INVALID_SOCKET_HANDLE;
    return false;
}

}  // namespace

int runtime_matchserver_start(uint16_t port) {
    if (S.running.load()) return 0;
    if (port == 0) port = DEFAULT_PORT;
    net_init();

    socket_handle tcp = net_tcp_listen(port, LISTEN_BACKLOG);
    int threads =
        S.relay_threads > 0 ? S.relay_threads : relay_threads_for_cores(std::thread::hardware_concurrency());
    bool udp = tcp != INVALID_SOCKET_HANDLE && relay_threads_open(port, threads);
    if (tcp == INVALID_SOCKET_HANDLE || !udp) {
        // The reason, taken before the close below can change it.
        char reason[320];
        snprintf(reason, sizeof reason, "Server: %s port %u: %s\n",
                 tcp == INVALID_SOCKET_HANDLE ? "TCP" : "UDP", port, net_error_text());
        if (tcp != INVALID_SOCKET_HANDLE) net_close(tcp);
        // Through the console's queue like every other line, so it can never
        // come out before lines still queued from an earlier run.
        console_print("Server: cannot listen on port %u\n%s", port, reason);
        return -1;
    }

    std::unique_lock<std::mutex> lock(S.mutex);
    S.tcp_socket = tcp;
    S.port = port;
    for (auto& slot : S.clients)
        slot.socket = INVALID_SOCKET_HANDLE;
    snprintf(S.server_name, sizeof S.server_name, "%s", SERVER_NAME);
    S.io = loop_io();
    S.started_ms = S.io.monotonic_ms();
    if (!start_threads(lock, 1)) return -1;
    console_print("Server: listening on TCP and UDP port %u\n", port);
    return 0;
}

int runtime_matchserver_take_over(uint32_t format, socket_handle& metrics_listener) {
    net_init();
    std::unique_lock<std::mutex> lock(S.mutex);
    core_reset(loop_io());
    snprintf(S.server_name, sizeof S.server_name, "%s", SERVER_NAME);
    taken_over t;
    if (!upgrade_receive(format, t)) return -1;
    S.tcp_socket = t.listener;
    S.port = t.port;
    metrics_listener = t.metrics_listener;
    if (!start_threads(lock, t.relay_active)) {
        console_print("Server: cannot take over: no threads\n");
        return -1;
    }
    uint32_t players = 0, rooms = 0;
    for (const auto& slot : S.clients)
        players += slot.in_use && slot.said_hello;
    for (const auto& room : S.rooms)
        rooms += room.in_use != 0;
    console_print("Server: took over from pid %d: %u player%s, %u room%s on TCP and UDP port %u\n", t.old_pid,
                  players, players == 1 ? "" : "s", rooms, rooms == 1 ? "" : "s", t.port);
    return 0;
}

void runtime_matchserver_stop() {
    if (!S.running.load()) return;
    S.running.store(0);
    heartbeat_stop();
    loop_join();

    std::lock_guard<std::mutex> lock(S.mutex);
    // Under the mutex: a metrics snapshot may be summing the threads' counts.
    relay_threads_stop();
    loop_drain_outputs();
    for (auto& slot : S.clients)
        if (slot.in_use) drop_client(slot, LEAVE_SERVER_STOP);
    net_close(S.tcp_socket);
    S.tcp_socket = INVALID_SOCKET_HANDLE;
    loop_release();
    console_stop(CONSOLE_STOP_WAIT_MS);
}

void runtime_matchserver_stats(uint64_t* accepted, uint64_t* created, uint64_t* relayed, uint32_t* players,
                               uint32_t* rooms) {
    std::lock_guard<std::mutex> lock(S.mutex);
    if (accepted) *accepted = S.connections_accepted;
    if (created) *created = S.rooms_created;
    if (relayed) {
        std::array<uint64_t, RELAY_DROP_REASONS> dropped;
        relay_view_sum_counters(*relayed, dropped);
    }
    if (players) {
        uint32_t n = 0;
        for (const auto& slot : S.clients)
            n += slot.in_use && slot.said_hello;
        *players = n;
    }
    if (rooms) {
        uint32_t n = 0;
        for (const auto& room : S.rooms)
            n += room.in_use != 0;
        *rooms = n;
    }
}
