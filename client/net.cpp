// Socket calls for the client, POSIX and Winsock.
#include "client/net.h"

#include <cstring>

#ifdef _WIN32
#include <mutex>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>
#include <cerrno>
#endif

#ifdef _WIN32
bool cnet_startup() {
    // WSAStartup runs once even when threads race here. Its outcome stays in started, so after a
    // failed start later calls return false without a retry.
    static std::once_flag once;
    static bool started = false;
    std::call_once(once, [] {
        WSADATA data;
        started = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    });
    return started;
}

void cnet_close(client_socket s) {
    closesocket(static_cast<SOCKET>(s));
}

bool cnet_set_nonblocking(client_socket s) {
    u_long on = 1;
    return ioctlsocket(static_cast<SOCKET>(s), FIONBIO, &on) == 0;
}

// A negative time-out becomes 0, because the poll call would take it as "wait without end". The
// result 1 also covers an error or hang-up on the socket; the send or receive that follows then
// reports it.
int cnet_wait(client_socket s, bool for_write, int timeout_ms) {
    WSAPOLLFD p{};
    p.fd = static_cast<SOCKET>(s);
    p.events = for_write ? POLLWRNORM : POLLRDNORM;
    int n = WSAPoll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms);
    if (n < 0) return -1;
    return n > 0 ? 1 : 0;
}

int cnet_last_error() {
    return WSAGetLastError();
}

std::string cnet_error_text(int code) {
    return "socket error " + std::to_string(code);
}

bool cnet_would_block(int code) {
    return code == WSAEWOULDBLOCK || code == WSAEINPROGRESS;
}

// Winsock takes the length as an int, so one call passes at most 0x10000 bytes: of 100000 bytes,
// no more than 65536 go out. Callers must compare the result with n.
long cnet_send(client_socket s, const uint8_t* bytes, size_t n) {
    int len = n > 0x10000 ? 0x10000 : static_cast<int>(n);
    return send(static_cast<SOCKET>(s), reinterpret_cast<const char*>(bytes), len, 0);
}

long cnet_recv(client_socket s, uint8_t* bytes, size_t n) {
    int len = n > 0x10000 ? 0x10000 : static_cast<int>(n);
    return recv(static_cast<SOCKET>(s), reinterpret_cast<char*>(bytes), len, 0);
}
#else
bool cnet_startup() {
    return true;
}

void cnet_close(client_socket s) {
    ::close(s);
}

bool cnet_set_nonblocking(client_socket s) {
    // The current flags are read first, so that adding O_NONBLOCK keeps the others.
    int flags = fcntl(s, F_GETFL, 0);
    return flags >= 0 && fcntl(s, F_SETFL, flags | O_NONBLOCK) == 0;
}

int cnet_wait(client_socket s, bool for_write, int timeout_ms) {
    pollfd p{};
    p.fd = s;
    p.events = for_write ? POLLOUT : POLLIN;
    for (;;) {
        int n = poll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms);
        if (n < 0 && errno == EINTR) continue;  // a signal is no reason to give up the wait
        if (n < 0) return -1;
        return n > 0 ? 1 : 0;
    }
}

// Read it right after the failed call, before another call can overwrite errno.
int cnet_last_error() {
    return errno;
}

std::string cnet_error_text(int code) {
    return std::strerror(code);
}

// EINPROGRESS is what a non-blocking connect reports while it is under way; POSIX lets EAGAIN and
// EWOULDBLOCK differ, so both are tested.
bool cnet_would_block(int code) {
    return code == EAGAIN || code == EWOULDBLOCK || code == EINPROGRESS;
}

long cnet_send(client_socket s, const uint8_t* bytes, size_t n) {
    // MSG_NOSIGNAL: a closed peer must show up as an error, not kill the process.
    return ::send(s, bytes, n, MSG_NOSIGNAL);
}

long cnet_recv(client_socket s, uint8_t* bytes, size_t n) {
    return ::recv(s, bytes, n, 0);
}
#endif

// Tries the text as a dotted address first, which needs no name lookup, and falls back to
// getaddrinfo. The first address found wins, and reason is written only on failure.
bool cnet_resolve_ipv4(const std::string& host, uint16_t port, sockaddr_in& out, std::string& reason) {
    std::memset(&out, 0, sizeof out);
    out.sin_family = AF_INET;
    out.sin_port = htons(port);
    if (inet_pton(AF_INET, host.c_str(), &out.sin_addr) == 1) return true;
    addrinfo hints{};
    // Asking for IPv4 results alone is what makes the cast to sockaddr_in below valid.
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0 || found == nullptr) {
        reason = "cannot resolve host " + host;
        return false;
    }
    // Copied out before freeaddrinfo releases the list that holds it.
    out.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return true;
}
