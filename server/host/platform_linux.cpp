// The platform layer on Linux: non-blocking BSD sockets with the Linux calls
// the server relies on (epoll, accept4, recvmmsg and sendmmsg, SO_REUSEPORT,
// eventfd, keepalive timers, TCP_USER_TIMEOUT, TCP_RTO_MAX_MS, TCP_NOTSENT_LOWAT, getrandom).
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <new>

#include "platform.h"

namespace {

// A bound on the interface list read, far beyond any host: a kernel that
// kept answering "full" must not make the buffer grow without end.
constexpr size_t LOCAL_ADDRESSES_MAX = 1 << 16;

bool set_nonblocking(int fd) {
    int flags = fcntl(fd, F_GETFL, 0);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

sockaddr_in any_address(uint16_t port) {
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    return a;
}

// The kernel keeps at most this much of a connection's output unsent (it
// would auto-tune to megabytes), so a peer that stops reading is seen as
// stalled within the send time-out and 256 of them pin a bounded total; the
// rest waits in the server's own queue, where the limits apply. Output in
// flight still grows with the link, so fast distant players are not slowed.
constexpr int NOT_SENT_LIMIT = 128 * 1024;
// For a connection that lags: what the kernel holds cannot be overtaken by a
// reply, so little of it is handed over (16 KiB is well above a slow link's
// round trip worth).
constexpr int NOT_SENT_LIMIT_LAGGING = 16 * 1024;

void bound_send_buffer(int fd) {
#ifdef TCP_NOTSENT_LOWAT
    int limit = NOT_SENT_LIMIT;
    setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &limit, sizeof limit);
#else
    int bytes = NOT_SENT_LIMIT * 2;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
#endif
}

sockaddr_in to_sockaddr(const ipv4_endpoint& to) {
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = to.address;
    a.sin_port = to.port;
    return a;
}

long transfer_result(ssize_t n) {
    if (n >= 0) return static_cast<long>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return NET_WOULD_BLOCK;
    // When a connection times out, the kernel reports the last unreachable
    // notice it saw on the way, if any, in place of ETIMEDOUT; on an
    // established stream those come only with the time-out.
    if (errno == ETIMEDOUT || errno == EHOSTUNREACH || errno == ENETUNREACH) return NET_PEER_GONE;
    return NET_FAILED;
}

void set_option(int fd, int level, int name, int value) {
    setsockopt(fd, level, name, &value, sizeof value);
}

// The cap on a socket's retransmission time-out, from Linux 6.15; older
// headers lack the number and older kernels refuse it (their back-off then
// runs up to two minutes between retransmissions).
#ifndef TCP_RTO_MAX_MS
#define TCP_RTO_MAX_MS 44
#endif

// Without it a host that vanished (power, Wi-Fi, a router) leaves a
// connection that is never written to open for good, and one that is
// written to for the kernel's retransmission limit, about a quarter hour.
// With TCP_USER_TIMEOUT set the kernel ends an idle connection by the time
// since the peer last answered, not by the probe count.
void detect_dead_peer(int fd) {
    set_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    set_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, NET_KEEPALIVE_IDLE_S);
    set_option(fd, IPPROTO_TCP, TCP_KEEPINTVL, NET_KEEPALIVE_INTERVAL_S);
    set_option(fd, IPPROTO_TCP, TCP_KEEPCNT, NET_KEEPALIVE_PROBES);
#ifdef TCP_USER_TIMEOUT
    set_option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, NET_USER_TIMEOUT_MS);
#endif
    set_option(fd, IPPROTO_TCP, TCP_RTO_MAX_MS, NET_RTO_MAX_MS);
}

}  // namespace

struct net_poller {
    int epoll_fd;
};

void net_init() {}

socket_handle net_tcp_listen(uint16_t port, int backlog) {
    return net_tcp_listen_at(htonl(INADDR_ANY), port, backlog);
}

namespace {

// A datagram socket on 0.0.0.0:port; `prepare` sets its options before the bind.
template <class Prepare>
int bind_udp(uint16_t port, Prepare prepare) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return INVALID_SOCKET_HANDLE;
    // A room's players send at once; the default buffer holds fewer than a
    // hundred game datagrams. The kernel caps both at net.core.rmem_max and
    // wmem_max.
    set_option(fd, SOL_SOCKET, SO_RCVBUF, NET_UDP_BUFFER_BYTES);
    set_option(fd, SOL_SOCKET, SO_SNDBUF, NET_UDP_BUFFER_BYTES);
    sockaddr_in a = any_address(port);
    if (!prepare(fd) || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        int failure = errno;
        close(fd);
        errno = failure;
        return INVALID_SOCKET_HANDLE;
    }
    return fd;
}

}  // namespace

socket_handle net_udp_bind(uint16_t port) {
    return bind_udp(port, [](int fd) { return set_nonblocking(fd); });
}

// Blocking with a receive time-out, so that one recvmmsg call waits for a
// batch's first datagram (MSG_WAITFORONE) and takes the rest without waiting.
socket_handle net_udp_bind_relay(uint16_t port, bool shared) {
    return bind_udp(port, [shared](int fd) {
        timeval wait{NET_RELAY_WAIT_MS / 1000, (NET_RELAY_WAIT_MS % 1000) * 1000};
        if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0) return false;
        int one = 1;
        return !shared || setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) == 0;
    });
}

// A classic BPF program run by the kernel on the UDP payload of each
// datagram for the port's group of sockets; it returns the socket's index.
// A load past the end ends it with 0: the first socket.
bool net_udp_steer(socket_handle member, int sockets, uint32_t key_at) {
    if (sockets < 1) return false;
    sock_filter code[] = {
        {BPF_LD | BPF_B | BPF_ABS, 0, 0, key_at + 1},  // the high byte: the key is little-endian
        {BPF_ALU | BPF_LSH | BPF_K, 0, 0, 8},
        {BPF_MISC | BPF_TAX, 0, 0, 0},
        {BPF_LD | BPF_B | BPF_ABS, 0, 0, key_at},
        {BPF_ALU | BPF_ADD | BPF_X, 0, 0, 0},
        {BPF_ALU | BPF_MOD | BPF_K, 0, 0, static_cast<uint32_t>(sockets)},
        {BPF_RET | BPF_A, 0, 0, 0},
    };
    sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    return setsockopt(member, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &program, sizeof program) == 0;
}

// FIONREAD tells the size of the next datagram; an empty one reads as none,
// which the relay would drop unread anyway.
bool net_udp_pending(socket_handle s) {
    int n = 0;
    return ioctl(s, FIONREAD, &n) == 0 && n > 0;
}

const char* net_error_text() {
    return strerror(errno);
}

void net_close(socket_handle s) {
    if (s != INVALID_SOCKET_HANDLE) close(s);
}

socket_handle net_accept(socket_handle listener, uint32_t* peer_ipv4) {
    sockaddr_in peer;
    socklen_t len = sizeof peer;
    int fd = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return INVALID_SOCKET_HANDLE;
    set_option(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    detect_dead_peer(fd);
    bound_send_buffer(fd);
    if (peer_ipv4) *peer_ipv4 = peer.sin_family == AF_INET ? peer.sin_addr.s_addr : 0;
    return fd;
}

long net_recv(socket_handle s, uint8_t* buf, size_t cap) {
    return transfer_result(recv(s, buf, cap, 0));
}

long net_send(socket_handle s, const uint8_t* buf, size_t n) {
    return transfer_result(send(s, buf, n, MSG_NOSIGNAL));
}

long net_recvfrom(socket_handle s, uint8_t* buf, size_t cap, ipv4_endpoint* from) {
    sockaddr_in a;
    socklen_t len = sizeof a;
    ssize_t n = recvfrom(s, buf, cap, 0, reinterpret_cast<sockaddr*>(&a), &len);
    if (n >= 0 && from) {
        from->address = a.sin_addr.s_addr;
        from->port = a.sin_port;
    }
    return transfer_result(n);
}

void net_sendto(socket_handle s, const uint8_t* buf, size_t n, const ipv4_endpoint& to) {
    sockaddr_in a = to_sockaddr(to);
    sendto(s, buf, n, MSG_NOSIGNAL | MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

namespace {

constexpr int BATCH_MAX = 64;

int receive_batch(socket_handle s, net_datagram* batch, int max, size_t cap, int flags) {
    mmsghdr msgs[BATCH_MAX];
    iovec iov[BATCH_MAX];
    sockaddr_in from[BATCH_MAX];
    if (max > BATCH_MAX) max = BATCH_MAX;
    memset(msgs, 0, sizeof(mmsghdr) * static_cast<size_t>(max));
    for (int i = 0; i < max; ++i) {
        iov[i] = {batch[i].data, cap};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof from[i];
    }
    int n = recvmmsg(s, msgs, static_cast<unsigned>(max), flags, nullptr);
    if (n <= 0) return 0;
    for (int i = 0; i < n; ++i) {
        batch[i].len = msgs[i].msg_len;
        batch[i].peer.address = from[i].sin_addr.s_addr;
        batch[i].peer.port = from[i].sin_port;
    }
    return n;
}

}  // namespace

int net_recv_batch(socket_handle s, net_datagram* batch, int max, size_t cap) {
    return receive_batch(s, batch, max, cap, MSG_DONTWAIT);
}

int net_recv_batch_wait(socket_handle s, net_datagram* batch, int max, size_t cap) {
    return receive_batch(s, batch, max, cap, MSG_WAITFORONE);
}

void net_send_batch(socket_handle s, const net_datagram* batch, int n) {
    mmsghdr msgs[BATCH_MAX];
    iovec iov[BATCH_MAX];
    sockaddr_in to[BATCH_MAX];
    while (n > 0) {
        int count = n < BATCH_MAX ? n : BATCH_MAX;
        memset(msgs, 0, sizeof(mmsghdr) * static_cast<size_t>(count));
        for (int i = 0; i < count; ++i) {
            iov[i] = {batch[i].data, batch[i].len};
            to[i] = to_sockaddr(batch[i].peer);
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_name = &to[i];
            msgs[i].msg_hdr.msg_namelen = sizeof to[i];
        }
        int sent = sendmmsg(s, msgs, static_cast<unsigned>(count), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && errno == EINTR) continue;
        // The first datagram of the rest failed (a full buffer, an
        // unreachable peer): like a lost datagram, it is skipped.
        int done = sent > 0 ? sent : 1;
        batch += done;
        n -= done;
    }
}

struct net_waker {
    int fd;
};

net_waker* net_waker_create() {
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) return nullptr;
    net_waker* w = new (std::nothrow) net_waker{fd};
    if (!w) close(fd);
    return w;
}

void net_waker_destroy(net_waker* w) {
    if (!w) return;
    close(w->fd);
    delete w;
}

socket_handle net_waker_handle(const net_waker* w) {
    return w->fd;
}

void net_waker_signal(net_waker* w) {
    uint64_t one = 1;
    // Only a counter at its maximum refuses, and that one is readable anyway.
    while (write(w->fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void net_waker_clear(net_waker* w) {
    uint64_t count;
    while (read(w->fd, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

// epoll has no fixed capacity; the capacity is the callers' promise only.
net_poller* net_poller_create(size_t) {
    int fd = epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0) return nullptr;
    return new (std::nothrow) net_poller{fd};
}

void net_poller_destroy(net_poller* p) {
    if (!p) return;
    close(p->epoll_fd);
    delete p;
}

bool net_poller_add(net_poller* p, socket_handle s, uint32_t tag) {
    epoll_event ev;
    memset(&ev, 0, sizeof ev);
    ev.events = EPOLLIN;
    ev.data.u32 = tag;
    return epoll_ctl(p->epoll_fd, EPOLL_CTL_ADD, s, &ev) == 0;
}

void net_poller_remove(net_poller* p, socket_handle s) {
    epoll_ctl(p->epoll_fd, EPOLL_CTL_DEL, s, nullptr);
}

void net_poller_watch(net_poller* p, socket_handle s, uint32_t tag, bool read, bool write) {
    epoll_event ev;
    memset(&ev, 0, sizeof ev);
    ev.events = (read ? EPOLLIN : 0u) | (write ? EPOLLOUT : 0u);
    ev.data.u32 = tag;
    epoll_ctl(p->epoll_fd, EPOLL_CTL_MOD, s, &ev);
}

int net_poller_wait(net_poller* p, net_event* events, int max_events, int timeout_ms) {
    constexpr int BATCH = 512;
    epoll_event raw[BATCH];
    int n = epoll_wait(p->epoll_fd, raw, max_events < BATCH ? max_events : BATCH, timeout_ms);
    if (n < 0) return errno == EINTR ? 0 : -1;
    for (int i = 0; i < n; ++i) {
        events[i].tag = raw[i].data.u32;
        // An error or hang-up shows as readable: the receive then reports it.
        events[i].readable = (raw[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0;
        events[i].writable = (raw[i].events & EPOLLOUT) != 0;
    }
    return n;
}

namespace {

// The kernel's struct tcp_info as far as the fields read here; the kernel
// fills what it has and reports how much, and older kernels have less.
struct kernel_tcp_info {
    uint8_t state, ca_state, retransmits, probes, backoff, options, wscale, flags;
    uint32_t rto, ato, snd_mss, rcv_mss;
    uint32_t unacked, sacked, lost, retrans, fackets;
    uint32_t last_data_sent, last_ack_sent, last_data_recv, last_ack_recv;
    uint32_t pmtu, rcv_ssthresh, rtt, rttvar, snd_ssthresh, snd_cwnd, advmss, reordering;
    uint32_t rcv_rtt, rcv_space;
    uint32_t total_retrans;
    uint64_t pacing_rate, max_pacing_rate;
    uint64_t bytes_acked, bytes_received;
    uint32_t segs_out, segs_in;
    uint32_t notsent_bytes, min_rtt, data_segs_in, data_segs_out;
    uint64_t delivery_rate;
    uint64_t busy_time, rwnd_limited, sndbuf_limited;
    uint32_t delivered, delivered_ce;
    uint64_t bytes_sent;
};

constexpr socklen_t filled_up_to(size_t end) {
    return static_cast<socklen_t>(end);
}

}  // namespace

bool net_read_link_info(socket_handle s, net_link_info& info) {
    info = net_link_info{};
    kernel_tcp_info t;
    memset(&t, 0, sizeof t);
    socklen_t len = sizeof t;
    if (getsockopt(s, IPPROTO_TCP, TCP_INFO, &t, &len) != 0) return false;
    if (len < filled_up_to(offsetof(kernel_tcp_info, bytes_received))) return false;
    info.known = true;
    info.rtt_us = t.rtt;
    info.rtt_var_us = t.rttvar;
    info.rto_ms = t.rto / 1000;
    info.retransmitted = t.total_retrans;
    info.bytes_acked = t.bytes_acked;
    info.ack_age_known = true;
    info.since_ack_ms = t.last_ack_recv;
    if (len >= filled_up_to(offsetof(kernel_tcp_info, min_rtt))) info.unsent_bytes = t.notsent_bytes;
    if (len >= filled_up_to(offsetof(kernel_tcp_info, bytes_sent) + sizeof t.bytes_sent)) {
        info.unacked_bytes = static_cast<uint32_t>(t.bytes_sent - t.bytes_acked);
    } else {
        info.unacked_bytes = t.unacked * t.snd_mss;  // segments in flight, at most this many bytes
    }
    return true;
}

void net_keep_unsent_small(socket_handle s, bool small) {
#ifdef TCP_NOTSENT_LOWAT
    int limit = small ? NOT_SENT_LIMIT_LAGGING : NOT_SENT_LIMIT;
    setsockopt(s, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &limit, sizeof limit);
#else
    (void)s;
    (void)small;
#endif
}

// SIOCGIFCONF over an IPv4 socket, not getifaddrs: it needs no netlink
// socket, which a hardened service may not be allowed to open.
// SIOCGIFCONF fills what fits and says nothing of the rest: a buffer that
// came back full may have been too small, so it is read again twice as large.
std::vector<uint32_t> net_local_addresses() {
    std::vector<uint32_t> out;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return out;
    std::vector<ifreq> requests(64);
    for (; requests.size() <= LOCAL_ADDRESSES_MAX; requests.resize(requests.size() * 2)) {
        ifconf conf;
        conf.ifc_len = static_cast<int>(requests.size() * sizeof(ifreq));
        conf.ifc_req = requests.data();
        if (ioctl(fd, SIOCGIFCONF, &conf) != 0) break;
        size_t count = static_cast<size_t>(conf.ifc_len) / sizeof(ifreq);
        if (count == requests.size()) continue;
        for (size_t i = 0; i < count; ++i) {
            const sockaddr* a = &requests[i].ifr_addr;
            if (a->sa_family == AF_INET)
                out.push_back(reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr);
        }
        break;
    }
    close(fd);
    return out;
}

uint64_t net_monotonic_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

struct net_local_socket {
    int fd;
    sockaddr_un address;
    socklen_t address_len;
};

net_local_socket* net_local_datagram_open(const char* name) {
    size_t n = strlen(name);
    if (n < 2 || n >= sizeof(sockaddr_un::sun_path) || (name[0] != '/' && name[0] != '@')) return nullptr;
    auto* s = new (std::nothrow) net_local_socket{};
    if (!s) return nullptr;
    s->address.sun_family = AF_UNIX;
    memcpy(s->address.sun_path, name, n);
    if (name[0] == '@') s->address.sun_path[0] = '\0';  // abstract: no terminating NUL counts
    s->address_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n + (name[0] == '/' ? 1 : 0));
    s->fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s->fd < 0) {
        delete s;
        return nullptr;
    }
    return s;
}

void net_local_datagram_send(net_local_socket* s, const char* bytes, size_t n) {
    if (!s) return;
    sendto(s->fd, bytes, n, MSG_NOSIGNAL | MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&s->address),
           s->address_len);
}

long platform_process_id() {
    return static_cast<long>(getpid());
}

bool platform_write_stdout(const char* bytes, size_t n) {
    while (n > 0) {
        ssize_t w = write(STDOUT_FILENO, bytes, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        bytes += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

void platform_tune_memory() {
#ifdef __GLIBC__
    // A fixed threshold (the default one rises after the first large free,
    // keeping later large buffers in the heap).
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

void platform_release_memory() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

socket_handle net_tcp_listen_at(uint32_t ipv4, uint16_t port, int backlog) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return INVALID_SOCKET_HANDLE;
    // A restart must not wait for the connections of the last run to leave
    // TIME_WAIT; a port another program listens on is still refused.
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = any_address(port);
    a.sin_addr.s_addr = ipv4;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, backlog) != 0 ||
        !set_nonblocking(fd)) {
        int failure = errno;
        close(fd);
        errno = failure;
        return INVALID_SOCKET_HANDLE;
    }
    return fd;
}

bool platform_fill_random(void* dst, size_t n) {
    uint8_t* p = static_cast<uint8_t*>(dst);
    while (n > 0) {
        ssize_t got = getrandom(p, n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}
