// The few network types that the I/O-free core and the host share: the
// socket handle a slot carries, the results of a transfer, an IPv4 endpoint,
// and the link figures the host reads from the kernel for the core's
// judgement. No socket header and no platform call comes with them.
#pragma once

#include <cstdint>

// Result of a non-blocking transfer call, which the core judges after a write.
constexpr long NET_WOULD_BLOCK = -2;  // nothing moved, try again when ready
constexpr long NET_FAILED = -1;       // the socket failed or the peer reset it
// The peer's host stopped answering: keepalive probes or unacknowledged
// output ran out of time. A failure like NET_FAILED, told apart for counting.
constexpr long NET_PEER_GONE = -3;

#ifdef _WIN32
using socket_handle = uintptr_t;
constexpr socket_handle INVALID_SOCKET_HANDLE = ~static_cast<uintptr_t>(0);
#else
using socket_handle = int;
constexpr socket_handle INVALID_SOCKET_HANDLE = -1;
#endif

// An IPv4 socket address as the receive call reported it; both fields in
// network byte order.
struct ipv4_endpoint {
    uint32_t address;
    uint16_t port;
};

inline bool operator==(const ipv4_endpoint& a, const ipv4_endpoint& b) {
    return a.address == b.address && a.port == b.port;
}

// What the kernel knows of a connection's link, for judging whether a peer
// keeps up and for showing the host each player's link. `known` is false
// where the platform cannot tell; then every figure is 0.
struct net_link_info {
    bool known;
    uint32_t rtt_us;         // smoothed round-trip time
    uint32_t rtt_var_us;     // its variation (0 where not reported)
    uint32_t rto_ms;         // current retransmission time-out (with back-off)
    uint64_t retransmitted;  // segments sent again, since the start
    uint64_t bytes_acked;    // output the peer acknowledged, since the start
    uint32_t unacked_bytes;  // sent, not yet acknowledged
    uint32_t unsent_bytes;   // taken from the server, not yet sent
    bool ack_age_known;      // since_ack_ms is the kernel's figure
    uint32_t since_ack_ms;   // since the peer last acknowledged anything
};
