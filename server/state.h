// The state record S: the whole match server in one statically allocated
// record (sockets, 256 connection slots, 256 room slots, the server mutex, the
// server name and the running totals), and the server API that the console
// host calls. Rooms and members live by value inside S; nothing is allocated
// per room or member.
#pragma once

#include <array>
#include <atomic>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "budget.h"
#include "platform.h"
#include "wire/wire.h"

constexpr int MAX_CLIENTS = 256;
constexpr int MAX_ROOMS = 256;
constexpr uint16_t DEFAULT_PORT = 7788;
constexpr uint64_t FIRST_ROOM_ID = 1000;
constexpr const char* SERVER_NAME = "Vantrel PC match server";

// Output limits. Queued output past TX_WRITE_MARK is handed to the socket at
// once, not only at the end of the turn. While a connection holds more than
// TX_PAUSE_BYTES that its socket would not take, its own requests and those of
// its room-mates wait unread (backpressure), so a burst a reader can take never
// costs it the connection. A queue stays below the pause mark plus the output
// of one request (two frames of at most 262,156 bytes) plus a few departure
// events; TX_QUEUE_LIMIT is the hard stop above that. A connection is dropped
// as too slow when its output makes no progress for SEND_TIMEOUT_MS, or stays
// above the pause mark for as long.
constexpr size_t TX_WRITE_MARK = 64 * 1024;
// Received bytes not yet handled: a capacity above this is refused. Doubling
// from 4,096 passes from one largest frame straight above it, so in fact no
// more than WIRE_MAX_PAYLOAD bytes are ever buffered.
constexpr size_t RX_CAPACITY_LIMIT = WIRE_HEADER_SIZE + WIRE_MAX_PAYLOAD + 0x10000;
static_assert(RX_CAPACITY_LIMIT == 0x5000c);
constexpr size_t TX_PAUSE_BYTES = 256 * 1024;
constexpr size_t TX_QUEUE_LIMIT = 2 << 20;
constexpr uint64_t SEND_TIMEOUT_MS = 3000;
// No game client waits to say hello: a connection silent this long is closed,
// and when every slot is taken the oldest such connection gives way.
constexpr uint64_t HELLO_DEADLINE_MS = 10000;
// Connections at once from one IP address unless the host sets another cap:
// a household or a small LAN behind one NAT stays below it.
constexpr uint32_t DEFAULT_MAX_PER_ADDRESS = 16;
// Console lines caused by one connection's requests: a burst, then a rate.
constexpr uint32_t LOG_BURST_LINES = 40;
constexpr uint32_t LOG_LINES_PER_SECOND = 20;
// Accepted relay registrations of one player: a client resends about four a
// second until it sees the echo, and a game may refresh its NAT mapping
// with one every few seconds. The rest are dropped and counted.
constexpr uint32_t RELAY_REGISTER_BURST = 20;
constexpr uint32_t RELAY_REGISTERS_PER_SECOND = 10;
// A player's new game port reaches its room-mates at most this often; the
// latest port wins.
constexpr uint64_t PORT_ANNOUNCE_INTERVAL_MS = 1000;
// The server's own IPv4 addresses that the relay recognises as sources.
constexpr int MAX_OWN_ADDRESSES = 32;

struct client_slot {
    uint32_t in_use;
    socket_handle socket;
    uint16_t virtual_address;  // 10.77.x.y as x*256 + y; 0 before hello
    uint16_t game_port;
    uint16_t member_id;  // valid while room_id is not 0
    uint64_t relay_token;
    uint64_t player_key;
    uint64_t room_id;  // 0: in no room
    uint32_t player_kind;
    uint32_t latency;  // 0: never set
    char name[NAME_FIELD_SIZE];
    // The lobby's record of the last registration it applied; the relay
    // threads keep their own (relay_view.h).
    ipv4_endpoint udp_endpoint;
    uint32_t udp_known;
    uint8_t* rx_data;  // front is always the start of a frame
    size_t rx_len;
    size_t rx_cap;
    uint32_t said_hello;
    uint32_t peer_ipv4;  // network byte order

    // Output waiting for the socket: bytes [tx_head, tx_len) of tx_data, in order.
    uint8_t* tx_data;
    size_t tx_head;
    size_t tx_len;
    size_t tx_cap;
    uint64_t tx_stalled_since_ms;  // loop-owned: when output last stopped moving
    uint64_t tx_backlog_since_ms;  // loop-owned: when output passed the pause mark

    uint64_t accepted_ms;  // clock of S.io.monotonic_ms at accept
    uint64_t accept_seq;   // order of acceptance: the oldest has the smallest
    // The console budget of this connection's requests (see logline).
    rate_budget log_budget;
    uint64_t log_suppressed;

    // The last announcement of a new game port to the room.
    uint64_t port_announced_ms;
};

// Why the relay dropped a datagram; one counter each.
enum relay_drop_reason : uint8_t {
    RELAY_DROP_SHORT,                  // fewer bytes than a relay header
    RELAY_DROP_BAD_HEADER,             // wrong magic or version
    RELAY_DROP_UNKNOWN_SENDER,         // src_address names no player
    RELAY_DROP_BAD_KIND,               // neither data nor registration
    RELAY_DROP_SHORT_REGISTRATION,     // registration without token and port
    RELAY_DROP_BAD_TOKEN,              // registration with another token
    RELAY_DROP_UNREGISTERED_SENDER,    // data before the sender registered
    RELAY_DROP_WRONG_ENDPOINT,         // data from another address or port
    RELAY_DROP_UNKNOWN_RECEIVER,       // dst_address names no connection
    RELAY_DROP_UNREGISTERED_RECEIVER,  // the receiver has not registered
    RELAY_DROP_OWN_ADDRESS,            // from the server's own address and port: a loop
    RELAY_DROP_FOREIGN_REGISTRATION,   // registration from another IP than the player's connection
    RELAY_DROP_REGISTRATION_RATE,      // registrations beyond the player's budget
    RELAY_DROP_REASONS
};

// Why a new connection was closed at once; one counter each.
enum connection_refusal : uint8_t {
    REFUSED_FULL,         // every slot holds a player
    REFUSED_PER_ADDRESS,  // its IP address holds max_per_address connections
    REFUSED_REASONS
};

struct room_slot {
    uint32_t in_use;
    room_info info;
    uint16_t next_member_id;
    // The connection slot of each member, in the order of info.members.
    std::array<uint16_t, ROOM_MAX_MEMBERS> member_slots;
};

// What the core needs from the outside world. The event loop installs the
// real ones; tests and fuzzers install recorders.
struct server_io {
    // Writes what is queued for the slot as far as the socket takes it without
    // blocking, then closes the socket. Called by drop_client.
    void (*close_connection)(client_slot& slot);
    // The sends of handle_datagram, the relay on the lobby's own thread;
    // the relay threads send from their sockets. Optional.
    void (*send_datagram)(const ipv4_endpoint& to, const uint8_t* bytes, size_t n);
    // One finished console line, line break included.
    void (*write_line)(const char* text, size_t n);
    uint64_t (*wall_seconds)();
    // Optional. Writes queued output as far as the socket takes it now,
    // without blocking or closing; the core calls it when a queue grows.
    void (*write_output)(client_slot& slot);
    // Optional monotonic clock in milliseconds; without it the console
    // budget of a connection is not enforced.
    uint64_t (*monotonic_ms)();
};

struct server_state {
    std::atomic<uint32_t> running;
    std::atomic<uint32_t> quiet;
    socket_handle tcp_socket;
    uint16_t port;
    std::array<client_slot, MAX_CLIENTS> clients;
    std::array<room_slot, MAX_ROOMS> rooms;
    uint64_t next_room_id = FIRST_ROOM_ID;
    std::thread thread;
    std::mutex mutex;
    char server_name[128];
    uint64_t connections_accepted;
    uint64_t rooms_created;
    // With the drops below: the relay's counts folded in from the lobby's own
    // relay and from relay threads that have ended; relay_view_sum_counters
    // adds those still running.
    uint64_t datagrams_relayed;

    server_io io;
    // The virtual_address of every slot, in slot order, kept in step with
    // the slots: the relay's linear scans read 512 bytes instead of touching
    // every slot.
    std::array<uint16_t, MAX_CLIENTS> slot_addresses;
    // Per slot, written only by the connection layer (dispatch.cpp):
    std::bitset<MAX_CLIENTS> tx_pending;    // output queued
    std::bitset<MAX_CLIENTS> drop_marks;    // queue overflowed; dropped at the next safe point
    std::bitset<MAX_CLIENTS> paused_slots;  // frames wait in rx_data until output drains
    uint64_t next_accept_seq;
    client_slot* log_source;  // the connection whose request is being handled

    // Totals for operators; like the three above, they only grow.
    uint64_t dead_peer_drops;    // connections whose peer's host stopped answering
    uint64_t slow_client_drops;  // output queue over its limit, or no progress
    std::array<uint64_t, RELAY_DROP_REASONS> datagrams_dropped;

    // The relay's view of the host: the server's own IPv4 addresses (network
    // byte order, loopback included), refreshed by the loop. A datagram from
    // one of them on S.port is the server's own and is never handled.
    std::array<uint32_t, MAX_OWN_ADDRESSES> own_addresses;
    int own_address_count;
    // Opt-in: registrations from any address, not only the IP of the
    // player's connection.
    bool relay_any_source;
    // Relay threads, set by the host before the start; 0: as many as
    // relay_threads_for_cores gives for this machine.
    int relay_threads;
    // Players whose new game port waits for its announcement.
    std::bitset<MAX_CLIENTS> port_announcements;
    // Connections at once from one IP address, loopback aside; 0: no cap.
    uint32_t max_per_address;
    std::array<uint64_t, REFUSED_REASONS> connections_refused;
    // Set once by a drain request: no new rooms; the host stops when the last
    // room has ended.
    std::atomic<uint32_t> draining;
    // When a drain gives up waiting (net_monotonic_ms); 0: it waits for the
    // last room however long it takes.
    std::atomic<uint64_t> drain_deadline_ms;
    // Set by the network thread when it gave up; the host then stops.
    std::atomic<uint32_t> loop_failed;
};

extern server_state S;

inline int slot_index(const client_slot& slot) {
    return static_cast<int>(&slot - S.clients.data());
}

// True while the connection's frames wait for output to drain.
inline bool is_paused(const client_slot& slot) {
    return S.paused_slots[static_cast<size_t>(slot_index(slot))];
}

uint64_t system_wall_seconds();

// Server API (0 success, -1 failure).
int runtime_matchserver_start(uint16_t port);
void runtime_matchserver_stop();
void runtime_matchserver_stats(uint64_t* accepted, uint64_t* created, uint64_t* relayed, uint32_t* players,
                               uint32_t* rooms);
void runtime_matchserver_set_quiet(int quiet);

// Puts the core back to its state at program start (slots free, buffers
// released, next room id 1000, totals 0) with the given io. For tests and
// fuzzers, which drive the core without the network thread.
void core_reset(const server_io& io);
