// The I/O-free protocol core: the entry points that the event loop (or a test,
// or a fuzzer) calls, the services that request handlers use, and the request
// handlers themselves. Nothing here calls a socket function: replies and
// events are appended to the connection's output queue, datagrams and closes go
// through S.io. Every function here runs on the lobby's thread with the server
// mutex held, except relay_datagram, which a relay thread calls without it
// (the threads and their values are listed in state.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "state.h"
#include "wire_records.h"

struct relay_context;
struct relay_table;

// ---------------------------------------------------------------- entry points

// A new connection: the lowest free slot; when all are in use, the slot of the
// oldest connection that has not said hello (it is dropped), else null (the
// caller then closes the socket). now_ms is the loop's monotonic clock.
client_slot* accept_client(socket_handle socket, uint32_t peer_ipv4, uint64_t now_ms = 0);
// Bytes received on a connection: buffered, cut into frames, each dispatched.
// The slot may be free when this returns. Frames stop being handled while the
// connection must wait for output to drain (it is then paused, is_paused).
void receive_bytes(client_slot& slot, const uint8_t* bytes, size_t n);
// Handles the frames a pause left in the buffer, once the output that caused
// it has drained; the slot may be paused again or free when this returns.
void resume_frames(client_slot& slot);
// True while the connection's requests must wait: more than TX_PAUSE_BYTES
// wait ahead of where its replies go, or the queue of a room-mate that still
// holds its room (not lagging, the room's hold budget not spent) holds more
// than TX_PAUSE_BYTES, or its requests have spent their budget of events to
// others and not yet earned more.
bool must_wait_for_output(client_slot& slot);
// The events budgets: a connection's requests sent n bytes of events to
// another connection (whole-state events or others); a new connection's
// full credit.
void charge_events(client_slot& sender, size_t n, bool whole_state);
void grant_event_credit(client_slot& slot, uint64_t now_ms);
// Bytes queued ahead of the place the connection's next reply would take.
size_t output_ahead_of_replies(const client_slot& slot);
// After a write: n more bytes reached the socket at now_ms.
void note_output_written(client_slot& slot, size_t n, uint64_t now_ms);
// After a write that left output waiting: charges the room of a member that
// holds it back, and tells why the connection cannot be kept, if it cannot
// (no progress for the stall limit, its peer silent past the limit, or an
// estimated drain time over the limit). `link` may be null where the
// platform tells nothing.
drop_cause judge_output(client_slot& slot, uint64_t now_ms, const net_link_info* link);
// True while a paused connection's room is held back by a member that is
// behind and still has hold budget: the room must go on the moment the
// budget is spent, so the loop then wakes often.
bool rooms_wait_for_members(uint64_t now_ms);
// True while the kernel should hold little of the connection's output
// unsent: it lags, so its replies overtake merged state in the server's
// queue, which they cannot do in the kernel's.
bool keeps_little_unsent(const client_slot& slot);
// True when the peer has acknowledged nothing for TX_PEER_SILENT_LIMIT_MS:
// its host is gone, whatever the connection was doing. The loop asks this of
// every connection now and then, so the time since the peer last answered
// decides, never the kernel's clocks that restart with new output.
bool peer_is_gone(const net_link_info& link);
// What the loop does with a connection after it wrote the connection's queue.
enum write_outcome : uint8_t {
    WRITE_IDLE,     // nothing waits: no need to watch for writability
    WRITE_WAITING,  // output waits for the socket: watch for writability
    WRITE_DROPPED,  // the connection was dropped; its slot is free
};
// After the loop wrote as much of the queue as the socket took (each part
// reported with mark_output_written). `result`: the bytes written, or
// NET_WOULD_BLOCK when the socket took no more, or the failure that ended
// the write. A failure drops the connection; output left waiting is judged
// (judge_output, with the link figures where the platform gives them) and a
// connection too slow to keep is dropped; each drop is counted by its cause.
write_outcome core_after_write(client_slot& slot, long result, uint64_t now_ms, const net_link_info* link);
// A transfer on the connection failed (NET_FAILED, NET_PEER_GONE, or 0 from
// a receive: the peer closed): the connection dropped, and a host that
// stopped answering counted and named as the cause.
void core_transfer_failed(client_slot& slot, long result);
// The connections whose requests waited for output, in the order they are
// served again this turn: each turn starts one slot further on, so no
// waiting connection is always served last.
struct resume_cursor {
    size_t first;
    size_t next;  // MAX_CLIENTS: none left
};
resume_cursor core_resume_order();
// The next of them: its frames are handled when it need no longer wait for
// output; it may still wait, or wait again, afterwards (is_paused). Null
// once all were visited; a connection dropped meanwhile is passed over.
client_slot* core_next_to_resume(resume_cursor& cursor);
// Closes the connections that have not said hello within HELLO_DEADLINE_MS,
// and those past their address's cap within OVER_CAP_HELLO_MS.
void close_silent_connections(uint64_t now_ms);
// Counts (and prints, once in a while) a connection refused at its
// address's cap.
void refuse_over_cap(uint32_t peer_ipv4);
// Connections from the address served within its cap, `except` aside.
uint32_t connections_within_cap(uint32_t peer_ipv4, const client_slot& except);
// One datagram received on a relay socket, handled by a relay thread over
// the table it holds (relay_view.h): its sends go through ctx, what the lobby
// keeps waits in ctx's queue. Reads nothing the lobby owns.
void relay_datagram(relay_context& ctx, const relay_table& t, const uint8_t* bytes, size_t n,
                    const ipv4_endpoint& from);
// On the lobby's thread: what a relay thread's registrations changed (game
// port, latency, the announcement to room-mates).
void apply_relay_effects(relay_context& ctx);
// One datagram through the relay on the lobby's own thread, its effects
// applied at once; sends go through S.io. For tests and fuzzers.
void handle_datagram(const uint8_t* bytes, size_t n, const ipv4_endpoint& from);
// The core's timed work, called by the loop every turn: game ports whose
// announcement was held back (see PORT_ANNOUNCE_INTERVAL_MS), and the
// reports of console lines held back.
void core_tick(uint64_t now_ms);
// Announces the game ports whose PORT_ANNOUNCE_INTERVAL_MS has passed.
void announce_due_ports(uint64_t now_ms);
// Ends a connection: takes the player out of its room, closes, frees the slot.
// A cause other than none says that the server decided it: it is named on
// the console beside the disconnect line and counted.
void drop_client(client_slot& slot, uint8_t reason, drop_cause cause = DROP_CAUSE_NONE);
// The one reset of a slot: buffers freed, every field and the state derived
// from it (address copy, output, drop and pause marks) back to free.
void clear_slot(client_slot& slot);
// The connection's buffers grown by doubling (from 4,096 bytes) to hold
// `needed` bytes; false when memory runs out, or for input when the capacity
// would pass RX_CAPACITY_LIMIT. The output's limit is the caller's to test.
bool reserve_receive_buffer(client_slot& slot, size_t needed);
bool reserve_output_buffer(client_slot& slot, size_t needed);
// The first n queued bytes reached the socket (or the peer, in a test).
void mark_output_written(client_slot& slot, size_t n);
// Drops the connections whose output queue overflowed. Called at safe points:
// after each request and each datagram, never from inside a loop over members.
void drop_overflowed_clients();

// The first broken invariant of the connections and rooms, or null when all
// hold. Valid between requests (at the core's safe points).
const char* core_check();

// ---------------------------------------------------------------- services

// Appends a finished frame to the slot's output queue and frees the writer.
// Nothing is queued when the writer's err is set or the socket is not valid.
void send_message(client_slot& slot, wire_buf& w);
// The same for an event that carries a whole state: to a lagging member it
// replaces a waiting one of the same key (see TX_PAUSE_BYTES).
void send_state_message(client_slot& slot, wire_buf& w, const merge_key& key);
// The events about a room's member (member_id 0: about anything of the
// room) that wait in the slot's queue can no longer be replaced: the member
// left, or the slot did. Their frames stay queued.
void forget_merge_entries(client_slot& slot, uint64_t room_id, uint16_t member_id);
void send_ok(client_slot& slot, uint32_t request_id);
void send_error(client_slot& slot, uint32_t request_id, uint32_t code, const char* text);
// A writer holding the frame of message Msg (wire/messages.h) encoded from
// the fields of `record`. Its exact size is reserved first: a page of rooms
// would otherwise be copied once for every doubling of the writer.
template <class Msg, class Record>
void put_record_frame(wire_buf& w, uint16_t type, uint32_t request_id, const Record& record) {
    wire_writer_init(w);
    wire_detail::try_reserve(w, WIRE_HEADER_SIZE + wire_payload_size<Msg>(record));
    wire_put_frame<Msg>(w, type, request_id, record);
}
// Encodes message Msg from the fields of `record` and hands the frame to
// send_message. `type` for layouts that several types share.
template <class Msg, class Record>
void send_record(client_slot& to, uint32_t request_id, const Record& record, uint16_t type = Msg::TYPE) {
    wire_buf w;
    put_record_frame<Msg>(w, type, request_id, record);
    send_message(to, w);
}
// An event of Msg that carries a whole state, for send_state_message.
template <class Msg, class Record>
void send_state_record(client_slot& to, const Record& record, const merge_key& key) {
    wire_buf w;
    put_record_frame<Msg>(w, Msg::TYPE, 0, record);
    send_state_message(to, w, key);
}

// What a line is to the host: one that matters (a room made, joined, left),
// or one that repeats (searches, port changes, connects), which leaves a
// reserve of each console budget to the first kind.
enum log_kind : uint8_t { LOG_MATTERS, LOG_REPEATING };
// One console event line: "Server: " + the text + a line break; silent when
// quiet. While a request is handled (S.log_source), lines beyond its
// connection's, its address's or the common budget are counted instead of
// written.
void logline(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same for a line of the kind that repeats.
void logline_repeating(const char* format, ...) __attribute__((format(printf, 1, 2)));
// "connections from A refused: N at once is the limit; --max-per-address",
// at most once in LOG_REFUSAL_INTERVAL_MS per address, under the budgets of
// the address and of all players.
void log_refused_connection(uint32_t ipv4, uint32_t cap);
// A connection that goes hands what its budget held back to its address's
// summary (or the common one).
void report_suppressed_lines(client_slot& slot);
// Sums up what each budget held back, at most once a second per budget,
// so a flood that stops is still summed up.
void report_held_back_lines(uint64_t now_ms);
uint64_t random64();  // never 0
// The loop's monotonic clock in milliseconds; 0 where none was installed.
inline uint64_t core_now_ms() {
    return S.io.monotonic_ms ? S.io.monotonic_ms() : 0;
}
// A port as a socket address carries it (network byte order).
inline uint16_t net_order16(uint16_t port) {
    const uint8_t bytes[2] = {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port & 0xFF)};
    uint16_t v;
    memcpy(&v, bytes, sizeof v);
    return v;
}
// 127.0.0.0/8, for an address in network byte order.
inline bool is_loopback(uint32_t ipv4) {
    uint8_t first;
    memcpy(&first, &ipv4, 1);
    return first == 127;
}
// 127.0.0.1: the host itself, or a tunnel or proxy on it that hides who is
// behind it. The limits per source address do not apply to it.
inline bool is_host_itself(uint32_t ipv4) {
    const uint8_t bytes[4] = {127, 0, 0, 1};
    return memcmp(&ipv4, bytes, 4) == 0;
}

// Gives the slot its virtual address (and keeps S.slot_addresses in step).
void set_virtual_address(client_slot& slot, uint16_t address);
// The first slot index at or after `from` whose virtual_address is `address`
// (in use or not), or MAX_CLIENTS when there is none.
int find_address_slot(uint16_t address, int from);
// The in-use connection that holds a virtual address, first in index order.
client_slot* find_address_holder(uint16_t virtual_address);

// Microseconds since 0001-01-01 UTC at a resolution of one second.
uint64_t join_time_now();

// ---------------------------------------------------------------- rooms

room_slot* find_room(uint64_t room_id);
// The first of the room's members with this id, or null.
member_info* find_member(room_info& room, uint16_t member_id);
const member_info* find_member(const room_info& room, uint16_t member_id);
// The live room with this id when the sender is in it, or null.
room_slot* find_senders_room(const client_slot& sender, uint64_t room_id);
client_slot* find_member_connection(const room_slot& room, uint16_t member_id);
void send_room(client_slot& to, uint32_t request_id, const room_slot& room);
void send_member_event(const room_slot& room, uint16_t type, const member_info& member, uint8_t value,
                       const client_slot* except);
void send_signaling(client_slot& to, const room_slot& room, const member_info& member);
// Sends the first `count` rooms, or as many of them as fit in one frame;
// returns how many the list carries.
uint32_t send_room_list(client_slot& to, uint32_t request_id, const room_slot* const* rooms, uint32_t count,
                        uint32_t start, uint32_t total);
// Keeps ROOM_FLAG_FULL equal to (member_count >= slots) and member_mask equal
// to the low member_count bits.
void refresh_room_flags(room_info& room);
void remove_member(room_slot& room, uint16_t member_id, uint8_t reason, bool notify);

// ---------------------------------------------------------------- request handlers

// A handler gets the sender's slot, the request's request_id and a reader over
// exactly the frame's payload.
using request_handler = void (*)(client_slot& slot, uint32_t request_id, wire_buf& payload);
// Hands one request to its handler through the dispatch table, behind the
// hello gate ("hello first", "unknown request").
void dispatch_request(client_slot& slot, uint16_t type, uint32_t request_id, wire_buf& payload);

void hello(client_slot& slot, uint32_t request_id, wire_buf& payload);
void world_summary_request(client_slot& slot, uint32_t request_id, wire_buf& payload);
void latency_update(client_slot& slot, uint32_t request_id, wire_buf& payload);
void set_game_port(client_slot& slot, uint32_t request_id, wire_buf& payload);

void create_room(client_slot& slot, uint32_t request_id, wire_buf& payload);
void join_room(client_slot& slot, uint32_t request_id, wire_buf& payload);

void leave_room(client_slot& slot, uint32_t request_id, wire_buf& payload);
void kick_member(client_slot& slot, uint32_t request_id, wire_buf& payload);

void search_rooms(client_slot& slot, uint32_t request_id, wire_buf& payload);
void get_rooms(client_slot& slot, uint32_t request_id, wire_buf& payload);
void get_room(client_slot& slot, uint32_t request_id, wire_buf& payload);
void get_member(client_slot& slot, uint32_t request_id, wire_buf& payload);
void update_room(client_slot& slot, uint32_t request_id, wire_buf& payload);
void update_room_search(client_slot& slot, uint32_t request_id, wire_buf& payload);
void update_member(client_slot& slot, uint32_t request_id, wire_buf& payload);
void set_room_params(client_slot& slot, uint32_t request_id, wire_buf& payload);
void set_player_attributes(client_slot& slot, uint32_t request_id, wire_buf& payload);

void send_room_data(client_slot& slot, uint32_t request_id, wire_buf& payload);
