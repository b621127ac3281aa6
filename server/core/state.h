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
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "budget.h"
#include "net_types.h"
#include "wire/wire.h"

constexpr int MAX_CLIENTS = 256;
constexpr int MAX_ROOMS = 256;
constexpr uint16_t DEFAULT_PORT = 7788;
constexpr uint64_t FIRST_ROOM_ID = 1000;
constexpr const char* SERVER_NAME = "Vantrel PC match server";

// Output. Queued output past TX_WRITE_MARK is handed to the socket at once,
// not only at the end of the turn. A connection with more than
// TX_PAUSE_BYTES queued that its socket would not take is behind: its own
// requests wait unread (backpressure on itself), and so, for a short while,
// do those of its room-mates, so that a burst a reader can take reaches it
// whole. All the members of a room that are behind together may hold it
// back for at most ROOM_HOLD_BURST_MS at once and ROOM_HOLD_MS_PER_SECOND
// on average (the budget is the room's, not each member's); past that they
// are lagging: the room goes on without them, and an event that carries a
// whole state (a room or member update, an introduction) replaces the older
// one of the same room or member that still waits in the queue, so a
// queue is bounded by the room's size, not by the room's activity. A
// lagging member's replies go ahead of the merged state that waits for it
// (each merged event is the latest state of its room or member, so the
// view stays whole), and its own requests wait only while more than
// TX_PAUSE_BYTES wait ahead of where its replies go. A connection is
// dropped when it cannot keep up: no progress (neither the socket taking
// output nor the peer acknowledging any) for max(TX_STALL_MS, 3 x its
// retransmission time-out) while its peer still answers; nothing heard
// from the peer for TX_PEER_SILENT_LIMIT_MS (an outage that long is a
// vanished host); an estimated TX_DRAIN_LIMIT_MS or more to deliver what
// waits, for TX_SLOW_CONFIRM_MS on end; or TX_QUEUE_LIMIT queued.
constexpr size_t TX_WRITE_MARK = 64 * 1024;
// Received bytes not yet handled: a capacity above this is refused. Doubling
// from 4,096 passes from one largest frame straight above it, so in fact no
// more than WIRE_MAX_PAYLOAD bytes are ever buffered.
constexpr size_t RX_CAPACITY_LIMIT = WIRE_HEADER_SIZE + WIRE_MAX_PAYLOAD + 0x10000;
static_assert(RX_CAPACITY_LIMIT == 0x5000c);
constexpr size_t TX_PAUSE_BYTES = 256 * 1024;
constexpr size_t TX_QUEUE_LIMIT = 2 << 20;
constexpr uint32_t ROOM_HOLD_BURST_MS = 100;
constexpr uint32_t ROOM_HOLD_MS_PER_SECOND = 20;
constexpr uint64_t TX_STALL_MS = 10000;
constexpr uint64_t TX_DRAIN_LIMIT_MS = 30000;
constexpr uint64_t TX_SLOW_CONFIRM_MS = 10000;
// A lagging member has caught up once its queue has drained and it has not
// been behind for this long: a slow link drains now and then between bursts,
// and must not go back to holding its room and to unmerged events each time.
constexpr uint64_t TX_CATCH_UP_MS = 10000;
// A peer that acknowledged nothing for this long (and for two of its
// retransmission time-outs) is in an outage, not a reader that stopped:
// the stall limit waits, the silence limit decides. A live player's outage
// of up to 45 s stays under the silence limit with the keepalive's idle and
// interval (platform.h) and a round trip on top; a vanished one is gone
// within a minute.
constexpr uint64_t TX_PEER_QUIET_MS = 3000;
constexpr uint64_t TX_PEER_SILENT_LIMIT_MS = 54000;
// Lagging members' pending events that a newer one can replace.
constexpr int TX_MERGEABLE_MAX = 40;
// Events that no newer one replaces (room data, joins, leaves) that one
// connection's requests may cause to others: a burst, then a rate. Past it
// its requests wait, so one player cannot bury its room-mates' queues in
// events they would all have to read: at 15 room-mates the rate is some
// 17 KB/s each, which a 256 kbit/s link takes.
constexpr int64_t EVENT_BURST_BYTES = 1 << 20;
constexpr int64_t EVENT_BYTES_PER_SECOND = 256 * 1024;
// Events that carry a whole state (room and member updates, introductions)
// that one connection's requests may cause to others, counted once for each
// receiver: a busy member of a full room of large records sends some 1 MB/s
// of them, a flood at most this, so one member cannot make its room-mates'
// queues or the lobby carry more (about 140 KB/s to each of 15 room-mates).
constexpr int64_t STATE_EVENT_BURST_BYTES = 4 << 20;
constexpr int64_t STATE_EVENT_BYTES_PER_SECOND = 2 << 20;
// No game client waits to say hello: a connection silent this long is closed,
// and when every slot is taken the oldest such connection gives way.
constexpr uint64_t HELLO_DEADLINE_MS = 10000;
// Connections at once from one IP address unless the host sets another cap:
// a household or a small LAN behind one NAT stays below it.
constexpr uint32_t DEFAULT_MAX_PER_ADDRESS = 16;
// A connection past its address's cap is kept this long for one hello that
// takes over a connection of the same player from the same address (a
// reconnect after the router dropped its connections), and closed otherwise.
// At most as many wait as the address holds, so the cap is passed by a
// takeover only, never by a new player.
constexpr uint64_t OVER_CAP_HELLO_MS = 3000;
// Console lines caused by one connection's requests: a burst, then a rate.
// All connections from one address (but 127.0.0.1) share a second budget,
// so reconnecting does not renew it, and all lines caused by players share
// a third, so neither a crowd of addresses nor a crowd of connections can
// bury the console. The third stays below what a journal keeps: journald
// drops lines past 10,000 in 30 s by default, and 800 + 30 x 300 leaves room
// for the host's own lines.
constexpr uint32_t LOG_BURST_LINES = 40;
constexpr uint32_t LOG_LINES_PER_SECOND = 20;
constexpr uint32_t LOG_ADDRESS_BURST_LINES = 60;
constexpr uint32_t LOG_ADDRESS_LINES_PER_SECOND = 20;
constexpr uint32_t LOG_ALL_BURST_LINES = 800;
constexpr uint32_t LOG_ALL_LINES_PER_SECOND = 300;
// The line that says an address's connections were refused at its cap: at
// most once in this time per address.
constexpr uint64_t LOG_REFUSAL_INTERVAL_MS = 60000;
// Accepted relay registrations of one player: a client resends about four a
// second until it sees the echo, and a game may refresh its NAT mapping
// with one every few seconds. The rest are dropped and counted.
constexpr uint32_t RELAY_REGISTER_BURST = 20;
constexpr uint32_t RELAY_REGISTERS_PER_SECOND = 10;
// A player's new game port reaches its room-mates at most this often; the
// latest port wins.
constexpr uint64_t PORT_ANNOUNCE_INTERVAL_MS = 1000;

// An event in a connection's output queue that carries a whole state: a
// newer one with the same type, room and member makes it stale.
struct merge_key {
    uint16_t type;  // 0: not mergeable
    uint16_t member_id;
    uint64_t room_id;
};

inline bool operator==(const merge_key& a, const merge_key& b) {
    return a.type == b.type && a.member_id == b.member_id && a.room_id == b.room_id;
}

struct mergeable_frame {
    merge_key key;
    size_t at;  // offset of its first byte in tx_data
    size_t size;
};

// Bytes of events a connection's requests may still cause to others.
struct event_budget {
    int64_t credit;
    uint64_t earned_ms;  // when the credit was last earned
};

// Why the server itself ended a connection (not the peer closing or
// resetting it); named on the console beside the disconnect line and counted.
enum drop_cause : uint8_t {
    DROP_CAUSE_NONE,      // the peer closed, or its socket failed
    DROP_NO_PROGRESS,     // its output made no progress while its peer answered
    DROP_TOO_SLOW,        // it would take too long to take what waits
    DROP_DEAD_PEER,       // its host stopped answering
    DROP_QUEUE_LIMIT,     // its output queue overflowed
    DROP_HELLO_DEADLINE,  // no hello in time
    DROP_TAKEOVER,        // the same player connected again
    DROP_BAD_FRAME,       // a frame or unhandled input over the limit
    DROP_CAUSES
};

// A connection the server ended, kept for the status page.
constexpr int RECENT_DROPS = 8;
struct recent_drop {
    char name[NAME_FIELD_SIZE];  // empty for a connection without hello
    drop_cause cause;
    uint64_t wall_seconds;
};

// How a connection takes its output, judged by the core (pacing.cpp) from
// what the loop reports after each write.
struct output_pace {
    uint64_t progress_ms;     // output last moved, or the peer acknowledged some
    uint64_t acked;           // the peer's acknowledged total then (link figures)
    uint32_t rto_ms;          // its latest retransmission time-out; 0 unknown
    uint64_t written;         // bytes the socket has taken, ever
    uint64_t window_ms;       // start of the current delivery-rate window
    uint64_t window_written;  // `written` at that start
    uint64_t rate;            // bytes a second, smoothed; 0 unknown
    uint8_t windows;          // rate windows measured since output began to wait
    uint64_t slow_since_ms;   // the estimate has said too slow since; 0 not
    uint64_t behind_ms;       // last judged behind; 0 never
    bool lagging;             // its room no longer waits for it
    // What its requests may still send to others: events that no newer one
    // replaces (EVENT_BURST_BYTES), and whole-state events
    // (STATE_EVENT_BURST_BYTES). Below zero its requests wait.
    event_budget events;
    event_budget state_events;
};

// What the loop watches a connection's socket for, and its latest link
// figures; written only by the loop (loop.cpp).
struct readiness_interest {
    bool read;              // off while its requests wait for output
    bool write;             // on while output waits for the socket
    uint64_t link_read_ms;  // when `link` was last read from the kernel
    net_link_info link;
    bool unsent_small;  // the kernel keeps little unsent: the connection lags
};

// The sequence numbers of the newest registrations whose game port and
// latency the lobby applied (relay_view.h).
struct registration_order {
    uint32_t port_sequence;
    uint32_t latency_sequence;
    bool port_set;
    bool latency_set;
};

// A connection slot's state, read off the fields the protocol names:
//   free          in_use 0
//   before_hello  in_use 1, said_hello 0: only hello is served
//   player        said_hello 1, room_id 0
//   member        said_hello 1, room_id of a live room
// Beside the state, each slot carries marks, each with one writer, all on
// the lobby's thread:
//   mark                        where                       written only by
//   paused (frames wait)        S.paused_slots              handle_frames, clear_slot (connection.cpp)
//   marked for drop             S.drop_marks                mark_for_drop, clear_slot (connection.cpp)
//   output pending              S.tx_pending                enqueue_output, mark_output_written, clear_slot
//   replaceable events          tx_mergeable                enqueue_output and its helpers (connection.cpp)
//   stalled since               pace.progress_ms            note_output_written, judge_output (pacing.cpp)
//   lagging                     pace.lagging                judge_output, note_output_written (pacing.cpp)
//   event budgets               pace.events, state_events   must_wait_for_output, charge_events,
//                                                           grant_event_credit (pacing.cpp)
//   a registration applied      udp_known                   apply_registration (relay.cpp), clear_slot
//   newest registration applied registrations               apply_registration (relay.cpp), clear_slot
//   port announcement due       S.port_announcements        schedule/announce (relay.cpp), clear_slot
//   readiness interest          watch                       the loop (loop.cpp), clear_slot
//   past its address's cap      over_cap                    accept_client, hello (player.cpp), clear_slot
// The bitsets in S are the index of their marks, so the loop's scans skip
// idle slots. core_check() tests that they agree.
//
// Values that more than one thread touches, each with its one writer. The
// lobby is the network thread of loop.cpp, which holds S.mutex for each
// turn; the relay threads are those of relay_threads.cpp; the metrics thread
// is the listener of metrics_http.cpp; the host is the console host's main
// thread (main.cpp, server.cpp).
//   value                          written by                      read by, and how
//   S.running                      host (start, stop)              lobby: atomic load each turn
//   S.quiet                        host, before the start          lobby (logline): atomic load
//   S.draining, drain_deadline_ms  host (a drain request)          lobby (create_room), metrics: atomic
//   S.loop_failed                  lobby, when its wait fails      host: atomic load
//   every other field of S and of  lobby, under S.mutex; the host  host (stats), metrics thread (snapshot,
//   its slots and rooms, and the   once the lobby has ended; the   host view): under S.mutex
//   relay view's lobby side        relay contexts attached and
//   (generations, attached         detached by the host's start
//   contexts)                      and stop under S.mutex
//   relay table in use             lobby (relay_view_publish)      relay threads: immutable, swapped by
//                                                                  pointer (relay_view.h)
//   a reader's table               that relay thread (cleared at   lobby, to find a free table: atomic
//                                  detach, once it has ended)
//   endpoint word of a slot        lobby opens it for each new     relay threads and lobby: atomic load;
//                                  generation; within one, only    tagged with the generation
//                                  the relay thread that holds
//                                  the slot's registration claim,
//                                  by a compare-and-swap that
//                                  checks the generation
//   registration budget and claim  lobby opens it for each new     relay threads: compare-and-swap that
//   of a slot                      generation; within one, the     checks the generation
//                                  relay threads by compare-and-swap
//   registration sequence of a     the relay thread that holds     lobby, in each effect
//   slot                           the slot's claim
//   effects queue of a thread      tail: that relay thread;        the other side: acquire loads
//                                  head: lobby
//   relay counters of a thread     that relay thread               metrics thread, stats: relaxed loads;
//                                                                  lobby adds them to S's totals after
//                                                                  the thread has ended
//   per-player counters, row r     relay reader r; core_reset      host view under S.mutex: the entries of
//                                  with no relay thread running    the holder's generation (player_stats.h)
//   turn histogram                 lobby (metrics_observe_turn)    metrics thread: relaxed loads
//   console queue                  any thread, under its mutex     the console's writer thread
//   relay threads' running flag    host (start, stop)              relay threads: relaxed load
//   threads in use: steer and      the first relay thread (the one other relay threads: acquire loads
//   release generations, spreading that steers, relay_threads.cpp)
//   a relay thread's received      that relay thread               the first relay thread: relaxed and
//   count, drained generation, busy                                acquire loads
//   heartbeat word of a thread     that thread (lobby, each relay  metrics thread (/healthz): relaxed load
//                                  thread; heartbeat.cpp)
//   admin jobs, answers, lobby     each side of its queue, under   the other side, under the same mutex
//   queue (admin_state.h)          the admin mutex
//   admin counters                 listener, worker, lobby: each   metrics thread: relaxed loads
//                                  a fetch_add
//   admin reload request           SIGHUP handler (store 1)        admin worker: exchange(0)
//   upgrade request                SIGUSR2 handler, admin worker   host: exchange(0) (upgrade.cpp)
//                                  (exchange(1))
//   upgrade under way, upgrades    host                            admin worker, metrics thread: atomic
//   last upgrade failure           host, under its mutex           metrics thread, under the same mutex
//   lobby's pause                  host (a live upgrade)           lobby: atomic load each turn
//   metrics listener's hand-over   host (a live upgrade)           metrics thread: atomic load each turn
//   lists in force, their          lobby (admin actions, under     host (a live upgrade): under S.mutex
//   generation (moderation.cpp)    S.mutex); the host before the
//                                  start
//   every relay word of a slot,    host, before any relay thread   nobody reads them meanwhile
//   restored by a take-over        starts (handover.cpp)
//   a relay thread's end           that relay thread, last         host, while it pauses them: acquire
// Request handlers and every function of core.h run on the lobby with
// S.mutex held, except relay_datagram, which runs on a relay thread without
// it and reads only its table and the words above.
enum class slot_state : uint8_t { free, before_hello, player, member };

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
    // A registration of this connection was applied; where its datagrams go
    // is the relay's endpoint word (relay_view.h), not a copy here.
    uint32_t udp_known;
    registration_order registrations;
    uint8_t* rx_data;  // front is always the start of a frame
    size_t rx_len;
    size_t rx_cap;
    uint32_t said_hello;
    uint32_t peer_ipv4;  // network byte order
    // Accepted past its address's cap: served only when its hello takes
    // over (OVER_CAP_HELLO_MS); cleared when it is served.
    uint8_t over_cap;

    // Output waiting for the socket: bytes [tx_head, tx_len) of tx_data, in order.
    uint8_t* tx_data;
    size_t tx_head;
    size_t tx_len;
    size_t tx_cap;
    // The queued events that a newer one of the same key may replace.
    std::array<mergeable_frame, TX_MERGEABLE_MAX> tx_mergeable;
    uint8_t tx_mergeable_count;
    output_pace pace;
    readiness_interest watch;

    uint64_t accepted_ms;  // clock of S.io.monotonic_ms at accept
    uint64_t accept_seq;   // order of acceptance: the oldest has the smallest
    // The console budget of this connection's requests (see logline).
    rate_budget log_budget;
    uint64_t log_suppressed;
    uint64_t log_summary_ms;  // when its held-back lines were last summed up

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

// The console budgets a line can be refused by.
enum log_budget_kind : uint8_t { LOG_BUDGET_CONNECTION, LOG_BUDGET_ADDRESS, LOG_BUDGET_ALL, LOG_BUDGETS };

// The console budget of one source address, kept while it is spent or its
// held-back lines are not yet reported.
struct address_log_budget {
    uint32_t ipv4;  // 0: a free entry
    rate_budget budget;
    uint64_t suppressed;
    uint64_t summary_ms;              // when its held-back lines were last summed up
    uint64_t refusal_quiet_until_ms;  // its refusal at the cap is not printed again before this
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
    // Milliseconds its members that are behind may still hold it back
    // (ROOM_HOLD_BURST_MS), charged by judge_output (pacing.cpp).
    rate_budget hold;
    uint64_t hold_checked_ms;  // when `hold` was last charged; 0 nobody holds it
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
    // n unpredictable bytes (relay tokens); false when the source failed.
    bool (*fill_random)(void* dst, size_t n);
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
    // Per slot, written only by the connection layer (connection.cpp):
    std::bitset<MAX_CLIENTS> tx_pending;    // output queued
    std::bitset<MAX_CLIENTS> drop_marks;    // queue overflowed; dropped at the next safe point
    std::bitset<MAX_CLIENTS> paused_slots;  // frames wait in rx_data until output drains
    uint64_t next_accept_seq;
    size_t resume_first;      // where this turn's resuming of paused connections began
    client_slot* log_source;  // the connection whose request is being handled
    std::array<address_log_budget, MAX_CLIENTS> log_by_address;
    rate_budget log_all;
    uint64_t log_suppressed_all;
    uint64_t log_summaries_ms;  // when the common budget's held-back lines were last summed up
    uint64_t log_checked_ms;    // when the budgets were last looked over for summaries

    // Totals for operators; like the three above, they only grow.
    uint64_t dead_peer_drops;    // connections whose peer's host stopped answering
    uint64_t slow_client_drops;  // output queue over its limit, or no progress
    std::array<uint64_t, DROP_CAUSES> drops_by_cause;
    // The latest connections the server ended, oldest overwritten first.
    std::array<recent_drop, RECENT_DROPS> recent_drops;
    uint64_t recent_drop_count;
    uint64_t events_merged;  // stale state events a lagging member was spared
    // Console lines held back, by the budget that refused them.
    std::array<uint64_t, LOG_BUDGETS> log_lines_held_back;
    std::array<uint64_t, RELAY_DROP_REASONS> datagrams_dropped;

    // The relay's view of the host: the server's own IPv4 addresses (network
    // byte order, sorted, loopback included), as many as the interfaces have,
    // refreshed by the loop through relay_set_own_addresses. A datagram from
    // one of them on S.port is the server's own and is never handled. The
    // list is never changed once made: a new one replaces it, and the relay's
    // tables share it.
    std::shared_ptr<const std::vector<uint32_t>> own_addresses;
    // Opt-in: registrations from any address, not only the IP of the
    // player's connection.
    bool relay_any_source;
    // Relay threads, set by the host before the start; 0: as many as
    // relay_threads_for_cores gives for this machine.
    int relay_threads;
    // Players whose new game port waits for its announcement.
    std::bitset<MAX_CLIENTS> port_announcements;
    // Connections at once from one IP address but 127.0.0.1; 0: no cap.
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
    // When the server started (io.monotonic_ms), set by the start under the
    // mutex: the clock of /status, so readers take rates from the server's
    // own time.
    uint64_t started_ms;
};

extern server_state S;

inline int slot_index(const client_slot& slot) {
    return static_cast<int>(&slot - S.clients.data());
}

inline slot_state state_of(const client_slot& slot) {
    if (!slot.in_use) return slot_state::free;
    if (!slot.said_hello) return slot_state::before_hello;
    return slot.room_id == 0 ? slot_state::player : slot_state::member;
}

// Bytes queued for the connection that its socket has not taken yet.
inline size_t queued_output(const client_slot& slot) {
    return slot.tx_len - slot.tx_head;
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
