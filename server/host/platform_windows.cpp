// The platform layer on Windows: non-blocking Winsock 2.2 sockets and a
// WSAPoll readiness wait over every watched socket. Same contract as the
// POSIX layer; only the calls differ.
// winsock2.h must come first.
#include <winsock2.h>

#include <bcrypt.h>
#include <mstcpip.h>
#include <mswsock.h>
#include <ws2tcpip.h>

#include <array>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include <malloc.h>

#include "platform.h"

namespace {

constexpr int SEND_BUFFER_BYTES = 256 * 1024;

std::atomic<bool> winsock_started{false};

SOCKET native(socket_handle s) {
    return static_cast<SOCKET>(s);
}
socket_handle portable(SOCKET s) {
    return s == INVALID_SOCKET ? INVALID_SOCKET_HANDLE : static_cast<socket_handle>(s);
}

bool set_nonblocking(SOCKET s) {
    u_long on = 1;
    return ioctlsocket(s, FIONBIO, &on) == 0;
}

// A port that another program holds stays refused to us, and ours to it.
void claim_port_exclusively(SOCKET s) {
    BOOL on = TRUE;
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
}

// Without this a UDP socket reports WSAECONNRESET on its next receive after
// an ICMP port-unreachable for an earlier send: one gone player would then
// cost a datagram of everyone else.
void ignore_udp_resets(SOCKET s) {
    BOOL off = FALSE;
    DWORD returned = 0;
    WSAIoctl(s, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &returned, nullptr, nullptr);
}

sockaddr_in any_address(uint16_t port) {
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    return a;
}

int clamp_length(size_t n) {
    return n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
}

bool is_transient(int error) {
    return error == WSAEWOULDBLOCK || error == WSAEINTR || error == WSAEINPROGRESS;
}

// Winsock reports a connection ended by failed keepalive probes as
// WSAENETRESET and one ended by unacknowledged output as WSAETIMEDOUT.
bool is_peer_gone(int error) {
    return error == WSAETIMEDOUT || error == WSAENETRESET;
}

long transfer_result(int n) {
    if (n != SOCKET_ERROR) return n;
    int error = WSAGetLastError();
    if (is_transient(error)) return NET_WOULD_BLOCK;
    return is_peer_gone(error) ? NET_PEER_GONE : NET_FAILED;
}

// Option numbers of newer Windows versions that the cross headers may lack;
// an older system refuses them and keeps its own defaults.
#ifndef TCP_MAXRT
#define TCP_MAXRT 5
#endif
#ifndef TCP_KEEPCNT
#define TCP_KEEPCNT 16
#endif

// Without it a host that vanished leaves a connection that is never written
// to open for good. The probe count can be set from Windows 10 1703 on;
// before, the system sends ten.
void detect_dead_peer(SOCKET s) {
    tcp_keepalive values;
    values.onoff = 1;
    values.keepalivetime = NET_KEEPALIVE_IDLE_S * 1000u;
    values.keepaliveinterval = NET_KEEPALIVE_INTERVAL_S * 1000u;
    DWORD returned = 0;
    WSAIoctl(s, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr, nullptr);
    DWORD probes = NET_KEEPALIVE_PROBES;
    setsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, reinterpret_cast<const char*>(&probes), sizeof probes);
    DWORD retransmit_seconds = NET_USER_TIMEOUT_MS / 1000;
    setsockopt(s, IPPROTO_TCP, TCP_MAXRT, reinterpret_cast<const char*>(&retransmit_seconds),
               sizeof retransmit_seconds);
}

}  // namespace

struct net_poller {
    std::vector<WSAPOLLFD> fds;  // capacity entries, the first `count` in use
    std::vector<uint32_t> tags;
    size_t count;
};

void net_init() {
    if (winsock_started.load()) return;
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) == 0) winsock_started.store(true);
}

socket_handle net_tcp_listen(uint16_t port, int backlog) {
    return net_tcp_listen_at(htonl(INADDR_ANY), port, backlog);
}

socket_handle net_udp_bind(uint16_t port) {
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) return INVALID_SOCKET_HANDLE;
    claim_port_exclusively(s);
    ignore_udp_resets(s);
    // A room's players send at once; the default buffer holds few datagrams.
    int bytes = NET_UDP_BUFFER_BYTES;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes);
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes);
    sockaddr_in a = any_address(port);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || !set_nonblocking(s)) {
        int failure = WSAGetLastError();
        closesocket(s);
        WSASetLastError(failure);
        return INVALID_SOCKET_HANDLE;
    }
    return portable(s);
}

// One socket a port here (NET_UDP_SHARED_SOCKETS_MAX), non-blocking; the
// wait is a WSAPoll in net_recv_batch_wait.
socket_handle net_udp_bind_relay(uint16_t port, bool) {
    return net_udp_bind(port);
}

bool net_udp_steer(socket_handle, int, uint32_t) {
    return false;
}

bool net_udp_pending(socket_handle s) {
    u_long n = 0;
    return ioctlsocket(native(s), FIONREAD, &n) == 0 && n > 0;
}

const char* net_error_text() {
    static thread_local char text[256];
    int code = WSAGetLastError();
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == '.'))
        text[--n] = 0;
    if (n == 0) snprintf(text, sizeof text, "error %d", code);
    return text;
}

void net_close(socket_handle s) {
    if (s != INVALID_SOCKET_HANDLE) closesocket(native(s));
}

socket_handle net_accept(socket_handle listener, uint32_t* peer_ipv4) {
    sockaddr_in peer;
    int len = sizeof peer;
    SOCKET s = accept(native(listener), reinterpret_cast<sockaddr*>(&peer), &len);
    if (s == INVALID_SOCKET) return INVALID_SOCKET_HANDLE;
    if (!set_nonblocking(s)) {
        closesocket(s);
        return INVALID_SOCKET_HANDLE;
    }
    BOOL on = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    // The kernel's share of a connection's output stays small, so a peer
    // that stops reading is seen as stalled within the send time-out.
    int send_buffer = SEND_BUFFER_BYTES;
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&send_buffer), sizeof send_buffer);
    detect_dead_peer(s);
    if (peer_ipv4) *peer_ipv4 = peer.sin_family == AF_INET ? peer.sin_addr.s_addr : 0;
    return portable(s);
}

long net_recv(socket_handle s, uint8_t* buf, size_t cap) {
    return transfer_result(recv(native(s), reinterpret_cast<char*>(buf), clamp_length(cap), 0));
}

long net_send(socket_handle s, const uint8_t* buf, size_t n) {
    return transfer_result(send(native(s), reinterpret_cast<const char*>(buf), clamp_length(n), 0));
}

long net_recvfrom(socket_handle s, uint8_t* buf, size_t cap, ipv4_endpoint* from) {
    sockaddr_in a;
    int len = sizeof a;
    int n = recvfrom(native(s), reinterpret_cast<char*>(buf), clamp_length(cap), 0,
                     reinterpret_cast<sockaddr*>(&a), &len);
    if (n == SOCKET_ERROR) {
        // A reset on a datagram socket belongs to an earlier send, not to
        // this socket; there is simply nothing to read now.
        int error = WSAGetLastError();
        return is_transient(error) || error == WSAECONNRESET || error == WSAENETRESET ? NET_WOULD_BLOCK
                                                                                      : NET_FAILED;
    }
    if (from) {
        from->address = a.sin_addr.s_addr;
        from->port = a.sin_port;
    }
    return n;
}

void net_sendto(socket_handle s, const uint8_t* buf, size_t n, const ipv4_endpoint& to) {
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = to.address;
    a.sin_port = to.port;
    sendto(native(s), reinterpret_cast<const char*>(buf), clamp_length(n), 0, reinterpret_cast<sockaddr*>(&a),
           sizeof a);
}

// No batch call for datagrams here: one call per datagram, in a bounded loop.
int net_recv_batch(socket_handle s, net_datagram* batch, int max, size_t cap) {
    int n = 0;
    while (n < max) {
        long got = net_recvfrom(s, batch[n].data, cap, &batch[n].peer);
        if (got < 0) break;
        batch[n].len = static_cast<size_t>(got);
        ++n;
    }
    return n;
}

void net_send_batch(socket_handle s, const net_datagram* batch, int n) {
    for (int i = 0; i < n; ++i)
        net_sendto(s, batch[i].data, batch[i].len, batch[i].peer);
}

int net_recv_batch_wait(socket_handle s, net_datagram* batch, int max, size_t cap) {
    WSAPOLLFD fd{native(s), POLLRDNORM, 0};
    if (WSAPoll(&fd, 1, NET_RELAY_WAIT_MS) <= 0) return 0;
    return net_recv_batch(s, batch, max, cap);
}

struct net_waker {
    SOCKET socket;
};

// A datagram socket on loopback connected to itself: it takes datagrams only
// from itself, and WSAPoll watches it like any socket.
net_waker* net_waker_create() {
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) return nullptr;
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
              getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0 &&
              connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && set_nonblocking(s);
    net_waker* w = ok ? new (std::nothrow) net_waker{s} : nullptr;
    if (!w) closesocket(s);
    return w;
}

void net_waker_destroy(net_waker* w) {
    if (!w) return;
    closesocket(w->socket);
    delete w;
}

socket_handle net_waker_handle(const net_waker* w) {
    return portable(w->socket);
}

void net_waker_signal(net_waker* w) {
    char one = 1;
    send(w->socket, &one, 1, 0);
}

void net_waker_clear(net_waker* w) {
    char buf[64];
    while (recv(w->socket, buf, sizeof buf, 0) > 0) {
    }
}

net_poller* net_poller_create(size_t capacity) {
    net_poller* p = new (std::nothrow) net_poller;
    if (!p) return nullptr;
    try {
        p->fds.resize(capacity);
        p->tags.resize(capacity);
    } catch (...) {
        delete p;
        return nullptr;
    }
    p->count = 0;
    return p;
}

void net_poller_destroy(net_poller* p) {
    delete p;
}

bool net_poller_add(net_poller* p, socket_handle s, uint32_t tag) {
    if (p->count == p->fds.size()) return false;
    WSAPOLLFD& fd = p->fds[p->count];
    fd.fd = native(s);
    fd.events = POLLRDNORM;
    fd.revents = 0;
    p->tags[p->count] = tag;
    ++p->count;
    return true;
}

void net_poller_remove(net_poller* p, socket_handle s) {
    for (size_t i = 0; i < p->count; ++i) {
        if (p->fds[i].fd != native(s)) continue;
        // Order in the set does not matter: the loop serves by slot.
        --p->count;
        p->fds[i] = p->fds[p->count];
        p->tags[i] = p->tags[p->count];
        return;
    }
}

void net_poller_watch(net_poller* p, socket_handle s, uint32_t tag, bool read, bool write) {
    for (size_t i = 0; i < p->count; ++i) {
        if (p->fds[i].fd != native(s)) continue;
        p->fds[i].events = static_cast<SHORT>((read ? POLLRDNORM : 0) | (write ? POLLWRNORM : 0));
        p->tags[i] = tag;
        return;
    }
}

int net_poller_wait(net_poller* p, net_event* events, int max_events, int timeout_ms) {
    int ready = WSAPoll(p->fds.data(), static_cast<ULONG>(p->count), timeout_ms);
    if (ready == SOCKET_ERROR) return WSAGetLastError() == WSAEINTR ? 0 : -1;
    int n = 0;
    for (size_t i = 0; i < p->count && n < max_events; ++i) {
        const SHORT revents = p->fds[i].revents;
        if (revents == 0) continue;
        events[n].tag = p->tags[i];
        // An error, hang-up or dead handle shows as readable: the receive
        // then reports it.
        events[n].readable = (revents & (POLLRDNORM | POLLERR | POLLHUP | POLLNVAL)) != 0;
        events[n].writable = (revents & POLLWRNORM) != 0;
        ++n;
    }
    return n;
}

#ifndef SIO_TCP_INFO
#define SIO_TCP_INFO _WSAIORW(IOC_VENDOR, 39)
#endif

namespace {

// TCP_INFO_v0 as Windows 10 1703 and later fill it in, declared here so the
// build does not depend on the SDK's target version.
struct windows_tcp_info_v0 {
    int state;
    ULONG mss;
    ULONG64 connection_time_ms;
    BOOLEAN timestamps_enabled;
    ULONG rtt_us;
    ULONG min_rtt_us;
    ULONG bytes_in_flight;
    ULONG cwnd;
    ULONG snd_wnd;
    ULONG rcv_wnd;
    ULONG rcv_buf;
    ULONG64 bytes_out;
    ULONG64 bytes_in;
    ULONG bytes_reordered;
    ULONG bytes_retrans;
    ULONG fast_retrans;
    ULONG dup_acks_in;
    ULONG timeout_episodes;
    UCHAR syn_retrans;
};

}  // namespace

// Older systems refuse the request; then nothing is known. Windows reports
// no retransmission time-out and counts resent bytes, not segments.
bool net_read_link_info(socket_handle s, net_link_info& info) {
    info = net_link_info{};
    DWORD version = 0;
    windows_tcp_info_v0 t;
    memset(&t, 0, sizeof t);
    DWORD returned = 0;
    if (WSAIoctl(static_cast<SOCKET>(s), SIO_TCP_INFO, &version, sizeof version, &t, sizeof t, &returned,
                 nullptr, nullptr) != 0)
        return false;
    info.known = true;
    info.rtt_us = t.rtt_us;
    info.retransmitted = t.bytes_retrans;
    info.unacked_bytes = t.bytes_in_flight;
    info.bytes_acked = t.bytes_out >= t.bytes_in_flight ? t.bytes_out - t.bytes_in_flight : 0;
    return true;
}

// Winsock has no limit on unsent bytes apart from the send buffer.
void net_keep_unsent_small(socket_handle, bool) {}

// No service manager speaks this protocol on Windows.
struct net_local_socket {};

net_local_socket* net_local_datagram_open(const char*) {
    return nullptr;
}

void net_local_datagram_send(net_local_socket*, const char*, size_t) {}

long platform_process_id() {
    return static_cast<long>(GetCurrentProcessId());
}

// A buffer too small fails with WSAEFAULT and the size it needs; the list
// may grow in between, so that is tried a few times.
std::vector<uint32_t> net_local_addresses() {
    std::vector<uint32_t> out;
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) return out;
    std::vector<SOCKET_ADDRESS_LIST> buffer(4096 / sizeof(SOCKET_ADDRESS_LIST) + 1);
    for (int attempt = 0; attempt < 4; ++attempt) {
        DWORD size = static_cast<DWORD>(buffer.size() * sizeof(SOCKET_ADDRESS_LIST));
        DWORD returned = 0;
        if (WSAIoctl(s, SIO_ADDRESS_LIST_QUERY, nullptr, 0, buffer.data(), size, &returned, nullptr,
                     nullptr) != 0) {
            if (WSAGetLastError() != WSAEFAULT || returned <= size) break;
            buffer.resize(returned / sizeof(SOCKET_ADDRESS_LIST) + 2);
            continue;
        }
        const SOCKET_ADDRESS_LIST* list = buffer.data();
        for (INT i = 0; i < list->iAddressCount; ++i) {
            const SOCKADDR* a = list->Address[i].lpSockaddr;
            if (a && a->sa_family == AF_INET)
                out.push_back(reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr);
        }
        break;
    }
    closesocket(s);
    return out;
}

uint64_t net_monotonic_ms() {
    return GetTickCount64();
}

namespace {
bool write_all(HANDLE out, const char* bytes, size_t n) {
    while (n > 0) {
        DWORD chunk = n > 65536 ? 65536 : static_cast<DWORD>(n);
        DWORD written = 0;
        if (!WriteFile(out, bytes, chunk, &written, nullptr) || written == 0) return false;
        bytes += written;
        n -= written;
    }
    return true;
}
}  // namespace

// Line breaks become CR LF, as the C runtime's text mode writes them.
bool platform_write_stdout(const char* bytes, size_t n) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    while (n > 0) {
        const char* nl = static_cast<const char*>(memchr(bytes, '\n', n));
        size_t line = nl ? static_cast<size_t>(nl - bytes) : n;
        if (!write_all(out, bytes, line)) return false;
        if (!nl) break;
        if (!write_all(out, "\r\n", 2)) return false;
        bytes += line + 1;
        n -= line + 1;
    }
    return true;
}

void platform_tune_memory() {}

void platform_release_memory() {
    _heapmin();
}

socket_handle net_tcp_listen_at(uint32_t ipv4, uint16_t port, int backlog) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return INVALID_SOCKET_HANDLE;
    claim_port_exclusively(s);
    sockaddr_in a = any_address(port);
    a.sin_addr.s_addr = ipv4;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, backlog) != 0 ||
        !set_nonblocking(s)) {
        int failure = WSAGetLastError();
        closesocket(s);
        WSASetLastError(failure);
        return INVALID_SOCKET_HANDLE;
    }
    return portable(s);
}

bool platform_fill_random(void* dst, size_t n) {
    return BCryptGenRandom(nullptr, static_cast<PUCHAR>(dst), static_cast<ULONG>(n),
                           BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0;
}
