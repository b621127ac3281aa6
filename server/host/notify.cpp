// Service manager notifications over the documented datagram protocol: one
// datagram per notification, "KEY=value" lines, to the local socket named by
// NOTIFY_SOCKET. No library is needed, so the server builds and runs the same
// where there is no service manager (the platform then opens nothing).
#include "notify.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "heartbeat.h"
#include "platform.h"

namespace {

net_local_socket* manager = nullptr;
uint64_t watchdog_half_ms = 0;  // 0: no watchdog
std::atomic<uint64_t> next_watchdog_ms{0};

// WATCHDOG_USEC, unless WATCHDOG_PID names another process.
uint64_t read_watchdog_usec() {
    const char* pid = getenv("WATCHDOG_PID");
    if (pid && strtoll(pid, nullptr, 10) != platform_process_id()) return 0;
    const char* usec = getenv("WATCHDOG_USEC");
    if (!usec) return 0;
    char* end = nullptr;
    unsigned long long v = strtoull(usec, &end, 10);
    return end != usec && *end == '\0' ? v : 0;
}

}  // namespace

bool notify_init() {
    if (manager) return true;
    const char* name = getenv("NOTIFY_SOCKET");
    if (!name || !(manager = net_local_datagram_open(name))) return false;
    watchdog_half_ms = read_watchdog_usec() / 2000;
    if (watchdog_half_ms == 0 && read_watchdog_usec() > 0) watchdog_half_ms = 1;
    return true;
}

void notify_send(const char* text) {
    // Never blocks: a full manager queue costs one notification, not the loop.
    net_local_datagram_send(manager, text, strlen(text));
}

void notify_watchdog_tick() {
    if (watchdog_half_ms == 0) return;
    uint64_t now = net_monotonic_ms();
    if (now < next_watchdog_ms.load(std::memory_order_relaxed)) return;
    // The lobby's turn is not enough: a relay thread that hangs stops the
    // pings too, and the manager restarts the server.
    if (!heartbeat_all_alive(now)) return;
    next_watchdog_ms.store(now + watchdog_half_ms, std::memory_order_relaxed);
    notify_send("WATCHDOG=1");
}
