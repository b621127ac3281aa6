// The small platform layer: sockets and the readiness wait, the only place that
// calls the operating system's socket functions. The event loop uses it; the
// protocol core sees nothing of it but the socket_handle type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "net_types.h"

// A silent peer is probed after 5 s and then every 2 s; on Linux it is gone
// once it has answered nothing (no probe, no output) for 56 s
// (TCP_USER_TIMEOUT), elsewhere after 25 unanswered probes. A live silent
// player's last answer is at most one idle time old when its link goes
// down, so any outage under 45 s passes with room for the probe interval
// and a round trip, whatever it was doing before; a vanished one is gone
// within a minute. The server's own silence limit for a peer whose output
// waits (TX_PEER_SILENT_LIMIT_MS) comes first; the kernel's is the backstop.
// Retransmissions back off to at most NET_RTO_MAX_MS where the kernel lets
// a socket cap them (Linux 6.15 and later), so output flows again within
// that of a link's return; elsewhere the system's own back-off decides.
constexpr int NET_KEEPALIVE_IDLE_S = 5;
constexpr int NET_KEEPALIVE_INTERVAL_S = 2;
constexpr int NET_KEEPALIVE_PROBES = 25;
constexpr int NET_USER_TIMEOUT_MS = 56000;
constexpr int NET_RTO_MAX_MS = 1500;
static_assert(NET_USER_TIMEOUT_MS >=
              (NET_KEEPALIVE_IDLE_S + NET_KEEPALIVE_INTERVAL_S * NET_KEEPALIVE_PROBES) * 1000);
// Receive and send buffer asked for the UDP socket (the system may give less).
constexpr int NET_UDP_BUFFER_BYTES = 4 << 20;
// UDP sockets that can share one port, each drained by a thread of its own.
// On Linux the kernel picks the socket by the sender's address and port, so
// each sender's datagrams always reach the same one, in order; elsewhere a
// port has one socket.
#ifdef _WIN32
constexpr int NET_UDP_SHARED_SOCKETS_MAX = 1;
#else
constexpr int NET_UDP_SHARED_SOCKETS_MAX = 64;
#endif
// A relay socket's receive waits at most this long, so that its thread sees
// a stop.
constexpr int NET_RELAY_WAIT_MS = 200;

void net_init();
// Listening TCP socket and UDP socket on 0.0.0.0:port, both non-blocking; the
// UDP socket with buffers of NET_UDP_BUFFER_BYTES.
// INVALID_SOCKET_HANDLE on failure.
socket_handle net_tcp_listen(uint16_t port, int backlog);
socket_handle net_udp_bind(uint16_t port);
// A UDP socket on 0.0.0.0:port for one relay thread, with buffers of
// NET_UDP_BUFFER_BYTES, received from with net_recv_batch_wait. `shared`: one
// of up to NET_UDP_SHARED_SOCKETS_MAX on the same port (only sockets of this
// user can join them). INVALID_SOCKET_HANDLE on failure.
socket_handle net_udp_bind_relay(uint16_t port, bool shared);
// Spreads the datagrams that reach the shared sockets of `member`'s port by
// a key in their payload, the little-endian u16 at offset `key_at`: a
// datagram goes to socket (key mod `sockets`), in the order the sockets were
// bound. Datagrams too short for the key go to the first socket. False where
// the platform cannot steer (the system's own spreading then stays).
bool net_udp_steer(socket_handle member, int sockets, uint32_t key_at);
// True while a datagram waits in the socket.
bool net_udp_pending(socket_handle s);
// A non-blocking listening TCP socket on one IPv4 address (network byte order).
socket_handle net_tcp_listen_at(uint32_t ipv4, uint16_t port, int backlog);
void net_close(socket_handle s);
// The system's text for the last failed socket call of this thread.
const char* net_error_text();

// One pending connection, made non-blocking with TCP no-delay set; its peer's
// IPv4 address in network byte order. INVALID_SOCKET_HANDLE when none or failure.
// A peer whose host vanishes without closing is found by TCP keepalive (first
// probe after NET_KEEPALIVE_IDLE_S of silence, then every NET_KEEPALIVE_INTERVAL_S)
// and, where the platform can bound it, by NET_USER_TIMEOUT_MS without an
// answer; the transfer calls then report NET_PEER_GONE. A live but silent
// peer answers the probes from its kernel and stays.
socket_handle net_accept(socket_handle listener, uint32_t* peer_ipv4);

// Bytes received (0: the peer closed), NET_WOULD_BLOCK, NET_FAILED or NET_PEER_GONE.
long net_recv(socket_handle s, uint8_t* buf, size_t cap);
// Bytes taken by the kernel (may be fewer than n), NET_WOULD_BLOCK, NET_FAILED
// or NET_PEER_GONE.
long net_send(socket_handle s, const uint8_t* buf, size_t n);
long net_recvfrom(socket_handle s, uint8_t* buf, size_t cap, ipv4_endpoint* from);
void net_sendto(socket_handle s, const uint8_t* buf, size_t n, const ipv4_endpoint& to);

// One datagram of a batch: its buffer (of capacity `cap` when receiving),
// its length, and its peer.
struct net_datagram {
    uint8_t* data;
    size_t len;
    ipv4_endpoint peer;
};
// Receives up to max waiting datagrams into the caller's buffers, each of
// capacity cap; returns how many (0 when none is waiting).
int net_recv_batch(socket_handle s, net_datagram* batch, int max, size_t cap);
// Sends the datagrams in order, never blocking; a datagram the kernel refuses
// is skipped.
void net_send_batch(socket_handle s, const net_datagram* batch, int n);
// On a relay socket: waits up to NET_RELAY_WAIT_MS for a datagram, then takes
// it and as many more as are waiting, up to max; 0 when none came.
int net_recv_batch_wait(socket_handle s, net_datagram* batch, int max, size_t cap);

// Wakes a readiness wait from another thread: its handle is watched for
// readability like a socket. An eventfd on Linux, a loopback datagram
// socket connected to itself on Windows.
struct net_waker;
net_waker* net_waker_create();
void net_waker_destroy(net_waker* w);
socket_handle net_waker_handle(const net_waker* w);
// Any thread; cheap, and signals given before a clear are all cleared by it.
void net_waker_signal(net_waker* w);
// The waiting thread, once the wait reported the handle readable.
void net_waker_clear(net_waker* w);

// The readiness wait. Every watched socket carries a tag that comes back with
// its events. On Linux (epoll) the cost of a wait does not grow with idle
// sockets; on Windows (WSAPoll) it grows with every watched socket.
struct net_event {
    uint32_t tag;
    bool readable;
    bool writable;
};

struct net_poller;
// A poller for at most `capacity` sockets at a time.
net_poller* net_poller_create(size_t capacity);
void net_poller_destroy(net_poller* p);
bool net_poller_add(net_poller* p, socket_handle s, uint32_t tag);
void net_poller_remove(net_poller* p, socket_handle s);
// What to watch the socket for: readability (off while its requests wait for
// output to drain) and writability (while output waits for the socket). An
// error or hang-up is reported as readable either way.
void net_poller_watch(net_poller* p, socket_handle s, uint32_t tag, bool read, bool write);
// Events ready within timeout_ms; -1 when the wait itself failed.
int net_poller_wait(net_poller* p, net_event* events, int max_events, int timeout_ms);

uint64_t net_monotonic_ms();
// The IPv4 addresses of this host's interfaces (network byte order), all of
// them however many there are; empty when they cannot be read.
std::vector<uint32_t> net_local_addresses();

// Fills `info` for a connected TCP socket; false (and info.known false) when
// the platform has no such figures or the call failed.
bool net_read_link_info(socket_handle s, net_link_info& info);

// Keeps little of a connection's output unsent in the kernel (while it lags,
// so that its replies can go ahead of what waits in the server's queue), or
// the usual amount again.
void net_keep_unsent_small(socket_handle s, bool small);

// A datagram socket aimed at a local address: a path, or an abstract name
// after '@' (service manager notifications). Null where the platform has
// none or the name is not one.
struct net_local_socket;
net_local_socket* net_local_datagram_open(const char* name);
// Sends one datagram without blocking; a full receiver costs this one.
void net_local_datagram_send(net_local_socket* s, const char* bytes, size_t n);
// This process's id, as the service manager names it.
long platform_process_id();

// Writes all of the bytes to standard output, blocking; false on failure.
bool platform_write_stdout(const char* bytes, size_t n);
// Large buffers come from and go back to the system directly, so memory
// taken by an attack is returned once it ends.
void platform_tune_memory();
// Hands freed memory back to the system.
void platform_release_memory();
// n bytes from the operating system's cryptographic random source.
bool platform_fill_random(void* dst, size_t n);
