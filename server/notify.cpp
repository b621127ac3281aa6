// Service manager notifications over the documented datagram protocol: one
// AF_UNIX datagram per notification, "KEY=value" lines, to the socket named by
// NOTIFY_SOCKET. No library is needed, so the server builds and runs the same
// where there is no service manager.
#include "notify.h"

#ifdef _WIN32

bool notify_init() {
    return false;
}
void notify_send(const char*) {}
void notify_watchdog_tick() {}

#else
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "platform.h"

namespace {

int notify_fd = -1;
sockaddr_un notify_address;
socklen_t notify_address_len = 0;
uint64_t watchdog_half_ms = 0;  // 0: no watchdog
std::atomic<uint64_t> next_watchdog_ms{0};

bool read_address(const char* name) {
    size_t n = strlen(name);
    if (n < 2 || n >= sizeof notify_address.sun_path || (name[0] != '/' && name[0] != '@')) return false;
    memset(&notify_address, 0, sizeof notify_address);
    notify_address.sun_family = AF_UNIX;
    memcpy(notify_address.sun_path, name, n);
    if (name[0] == '@') notify_address.sun_path[0] = '\0';  // abstract: no terminating NUL counts
    notify_address_len =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n + (name[0] == '/' ? 1 : 0));
    return true;
}

// WATCHDOG_USEC, unless WATCHDOG_PID names another process.
uint64_t read_watchdog_usec() {
    const char* pid = getenv("WATCHDOG_PID");
    if (pid && strtoll(pid, nullptr, 10) != static_cast<long long>(getpid())) return 0;
    const char* usec = getenv("WATCHDOG_USEC");
    if (!usec) return 0;
    char* end = nullptr;
    unsigned long long v = strtoull(usec, &end, 10);
    return end != usec && *end == '\0' ? v : 0;
}

}  // namespace

bool notify_init() {
    if (notify_fd >= 0) return true;
    const char* name = getenv("NOTIFY_SOCKET");
    if (!name || !read_address(name)) return false;
    notify_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (notify_fd < 0) return false;
    watchdog_half_ms = read_watchdog_usec() / 2000;
    if (watchdog_half_ms == 0 && read_watchdog_usec() > 0) watchdog_half_ms = 1;
    return true;
}

void notify_send(const char* text) {
    if (notify_fd < 0) return;
    // Never blocks: a full manager queue costs one notification, not the loop.
    sendto(notify_fd, text, strlen(text), MSG_NOSIGNAL | MSG_DONTWAIT,
           reinterpret_cast<const sockaddr*>(&notify_address), notify_address_len);
}

void notify_watchdog_tick() {
    if (watchdog_half_ms == 0) return;
    uint64_t now = net_monotonic_ms();
    if (now < next_watchdog_ms.load(std::memory_order_relaxed)) return;
    next_watchdog_ms.store(now + watchdog_half_ms, std::memory_order_relaxed);
    notify_send("WATCHDOG=1");
}

#endif
