// Connections as the core sees them: accepting into a slot (or into the slot
// of a connection that never said hello), buffering received bytes and cutting
// them into frames, backpressure, the dispatch table, the output queue behind
// send_message, and drop_client.
#include <cstdlib>
#include <cstring>

#include "address_scan.h"
#include "core.h"
#include "relay_view.h"

namespace {

constexpr size_t RX_FIRST_CAPACITY = 4096;
constexpr size_t TX_FIRST_CAPACITY = 4096;
constexpr size_t TX_KEEP_CAPACITY = 64 * 1024;

constexpr std::array<request_handler, MSG_REQUEST_LAST + 1> make_dispatch_table() {
    std::array<request_handler, MSG_REQUEST_LAST + 1> t{};
    t[MSG_HELLO] = hello;
    t[MSG_WORLD_SUMMARY_REQUEST] = world_summary_request;
    t[MSG_CREATE_ROOM] = create_room;
    t[MSG_JOIN_ROOM] = join_room;
    t[MSG_LEAVE_ROOM] = leave_room;
    t[MSG_SEARCH_ROOMS] = search_rooms;
    t[MSG_GET_ROOMS] = get_rooms;
    t[MSG_GET_ROOM] = get_room;
    t[MSG_GET_MEMBER] = get_member;
    t[MSG_UPDATE_ROOM] = update_room;
    t[MSG_UPDATE_ROOM_SEARCH] = update_room_search;
    t[MSG_UPDATE_MEMBER] = update_member;
    t[MSG_SET_ROOM_PARAMS] = set_room_params;
    t[MSG_KICK_MEMBER] = kick_member;
    t[MSG_SEND_ROOM_DATA] = send_room_data;
    t[MSG_LATENCY_UPDATE] = latency_update;
    t[MSG_SET_PLAYER_ATTRIBUTES] = set_player_attributes;
    t[MSG_SET_GAME_PORT] = set_game_port;
    return t;
}

// Indexed by message type; an empty entry answers "unknown request".
const std::array<request_handler, MSG_REQUEST_LAST + 1> DISPATCH = make_dispatch_table();

void dispatch_request(client_slot& slot, uint16_t type, uint32_t request_id, wire_buf& payload) {
    if (type != MSG_HELLO && !slot.said_hello) {
        send_error(slot, request_id, ERR_BAD_REQUEST, "hello first");
        return;
    }
    request_handler handler = type < DISPATCH.size() ? DISPATCH[type] : nullptr;
    if (!handler) {
        send_error(slot, request_id, ERR_BAD_REQUEST, "unknown request");
        return;
    }
    handler(slot, request_id, payload);
}

// Grows the receive buffer by doubling; false when the cap would be passed
// or memory runs out.
bool reserve_receive_buffer(client_slot& slot, size_t needed) {
    if (needed <= slot.rx_cap) return true;
    size_t cap = slot.rx_cap ? slot.rx_cap * 2 : RX_FIRST_CAPACITY;
    while (cap < needed)
        cap *= 2;
    if (cap > RX_CAPACITY_LIMIT) return false;
    auto* grown = static_cast<uint8_t*>(realloc(slot.rx_data, cap));
    if (!grown) return false;
    slot.rx_data = grown;
    slot.rx_cap = cap;
    return true;
}

size_t index_of(const client_slot& slot) {
    return static_cast<size_t>(slot_index(slot));
}

void set_paused(client_slot& slot, bool paused) {
    S.paused_slots.set(index_of(slot), paused);
}

size_t queued_output(const client_slot& slot) {
    return slot.tx_len - slot.tx_head;
}

// Handles every complete frame at the front of the buffer, until the
// connection must wait for output to drain. False when the slot was dropped
// meanwhile (its buffer is gone then).
bool handle_frames(client_slot& slot) {
    size_t at = 0;
    bool paused = false;
    for (;;) {
        wire_frame frame;
        int cut = wire_cut_frame(slot.rx_data + at, slot.rx_len - at, frame);
        if (cut < 0) {
            drop_client(slot, LEAVE_CONNECTION_LOST);
            return false;
        }
        if (cut == 0) break;
        if (must_wait_for_output(slot)) {
            paused = true;
            break;
        }

        wire_buf payload;
        wire_reader_init(payload, frame.payload, frame.payload_len);
        S.log_source = &slot;
        dispatch_request(slot, frame.type, frame.request_id, payload);
        S.log_source = nullptr;
        drop_overflowed_clients();
        if (!slot.in_use) return false;
        at += frame.size;
    }
    set_paused(slot, paused);
    if (at > 0) {
        memmove(slot.rx_data, slot.rx_data + at, slot.rx_len - at);
        slot.rx_len -= at;
    }
    return true;
}

void mark_for_drop(client_slot& slot) {
    S.drop_marks.set(index_of(slot));
}

void enqueue_output(client_slot& slot, const uint8_t* bytes, size_t n) {
    // Only what the socket will not take counts against the limit.
    if (queued_output(slot) + n > TX_QUEUE_LIMIT && S.io.write_output) S.io.write_output(slot);
    size_t queued = queued_output(slot);
    if (queued + n > TX_QUEUE_LIMIT) {
        mark_for_drop(slot);
        return;
    }
    if (slot.tx_head > 0 && (queued == 0 || slot.tx_len + n > slot.tx_cap)) {
        memmove(slot.tx_data, slot.tx_data + slot.tx_head, queued);
        slot.tx_head = 0;
        slot.tx_len = queued;
    }
    if (slot.tx_len + n > slot.tx_cap) {
        size_t cap = slot.tx_cap ? slot.tx_cap * 2 : TX_FIRST_CAPACITY;
        while (cap < slot.tx_len + n)
            cap *= 2;
        auto* grown = static_cast<uint8_t*>(realloc(slot.tx_data, cap));
        if (!grown) {
            mark_for_drop(slot);
            return;
        }
        slot.tx_data = grown;
        slot.tx_cap = cap;
    }
    memcpy(slot.tx_data + slot.tx_len, bytes, n);
    slot.tx_len += n;
    S.tx_pending.set(index_of(slot));
    if (queued + n >= TX_WRITE_MARK && S.io.write_output) S.io.write_output(slot);
}

// A cleared slot takes a new connection.
void open_slot(client_slot& slot, socket_handle socket, uint32_t peer_ipv4, uint64_t now_ms) {
    clear_slot(slot);
    slot.in_use = 1;
    slot.socket = socket;
    slot.peer_ipv4 = peer_ipv4;
    slot.accepted_ms = now_ms;
    slot.accept_seq = ++S.next_accept_seq;
    budget_fill(slot.log_budget, LOG_BURST_LINES, now_ms);
    relay_view_take_slot(slot_index(slot), now_ms);
    S.connections_accepted++;
}

// The connection that has waited longest without saying hello, or null.
client_slot* oldest_without_hello() {
    client_slot* oldest = nullptr;
    for (auto& slot : S.clients)
        if (slot.in_use && !slot.said_hello && (!oldest || slot.accept_seq < oldest->accept_seq))
            oldest = &slot;
    return oldest;
}

// One source may hold max_per_address slots, so it cannot take the slots of
// everyone else; loopback is the host itself, or a tunnel that hides who is
// behind it.
bool source_is_at_cap(uint32_t peer_ipv4) {
    if (S.max_per_address == 0 || is_loopback(peer_ipv4)) return false;
    uint32_t held = 0;
    for (const auto& slot : S.clients)
        held += slot.in_use && slot.peer_ipv4 == peer_ipv4;
    return held >= S.max_per_address;
}

}  // namespace

client_slot* accept_client(socket_handle socket, uint32_t peer_ipv4, uint64_t now_ms) {
    if (source_is_at_cap(peer_ipv4)) {
        ++S.connections_refused[REFUSED_PER_ADDRESS];
        return nullptr;
    }
    for (auto& slot : S.clients) {
        if (slot.in_use) continue;
        open_slot(slot, socket, peer_ipv4, now_ms);
        return &slot;
    }
    // All taken: a connection that never said hello gives way to a new one,
    // so a crowd of silent connections cannot lock the players out.
    client_slot* oldest = oldest_without_hello();
    if (!oldest) {
        ++S.connections_refused[REFUSED_FULL];
        return nullptr;
    }
    drop_client(*oldest, LEAVE_CONNECTION_LOST);
    open_slot(*oldest, socket, peer_ipv4, now_ms);
    return oldest;
}

void receive_bytes(client_slot& slot, const uint8_t* bytes, size_t n) {
    if (!reserve_receive_buffer(slot, slot.rx_len + n)) {
        drop_client(slot, LEAVE_CONNECTION_LOST);
        return;
    }
    memcpy(slot.rx_data + slot.rx_len, bytes, n);
    slot.rx_len += n;
    if (!is_paused(slot)) handle_frames(slot);
}

void resume_frames(client_slot& slot) {
    handle_frames(slot);
}

bool must_wait_for_output(const client_slot& slot) {
    if (S.tx_pending.none()) return false;
    if (queued_output(slot) > TX_PAUSE_BYTES) return true;
    if (slot.room_id == 0) return false;
    for (size_t i = 0; i < MAX_CLIENTS; ++i) {
        if (!S.tx_pending[i]) continue;
        const client_slot& c = S.clients[i];
        if (c.room_id == slot.room_id && queued_output(c) > TX_PAUSE_BYTES) return true;
    }
    return false;
}

void close_silent_connections(uint64_t now_ms) {
    for (auto& slot : S.clients)
        if (slot.in_use && !slot.said_hello && now_ms - slot.accepted_ms >= HELLO_DEADLINE_MS)
            drop_client(slot, LEAVE_CONNECTION_LOST);
}

void drop_client(client_slot& slot, uint8_t reason) {
    if (slot.room_id != 0) {
        room_slot* room = find_room(slot.room_id);
        if (room) remove_member(*room, slot.member_id, reason, false);
    }
    if (slot.socket != INVALID_SOCKET_HANDLE && S.io.close_connection) S.io.close_connection(slot);
    if (slot.said_hello) logline("%s disconnected", slot.name);
    if (slot.log_suppressed > 0) report_suppressed_lines(slot, slot.log_suppressed);
    if (S.log_source == &slot) S.log_source = nullptr;
    clear_slot(slot);
    // The relay threads stop seeing the player now, not at the end of the turn.
    relay_view_publish();
}

void clear_slot(client_slot& slot) {
    free(slot.rx_data);
    free(slot.tx_data);
    memset(&slot, 0, sizeof slot);
    slot.socket = INVALID_SOCKET_HANDLE;
    size_t i = index_of(slot);
    S.slot_addresses[i] = 0;
    S.tx_pending.reset(i);
    S.drop_marks.reset(i);
    S.paused_slots.reset(i);
    S.port_announcements.reset(i);
    relay_view_changed();
}

void mark_output_written(client_slot& slot, size_t n) {
    slot.tx_head += n;
    if (slot.tx_head < slot.tx_len) return;
    slot.tx_head = slot.tx_len = 0;
    S.tx_pending.reset(index_of(slot));
    // A burst (a page of large rooms, say) must not pin its memory for the
    // rest of a connection that may last for days.
    if (slot.tx_cap > TX_KEEP_CAPACITY) {
        free(slot.tx_data);
        slot.tx_data = nullptr;
        slot.tx_cap = 0;
    }
}

int find_address_slot(uint16_t address, int from) {
    return scan_addresses(S.slot_addresses.data(), MAX_CLIENTS, address, from);
}

// The connection that holds a virtual address: its port and latency are the
// live figures, newer than those copied into the member record.
client_slot* find_address_holder(uint16_t virtual_address) {
    for (int i = find_address_slot(virtual_address, 0); i < MAX_CLIENTS;
         i = find_address_slot(virtual_address, i + 1))
        if (S.clients[i].in_use) return &S.clients[i];
    return nullptr;
}

void set_virtual_address(client_slot& slot, uint16_t address) {
    slot.virtual_address = address;
    S.slot_addresses[index_of(slot)] = address;
    relay_view_changed();
}

void drop_overflowed_clients() {
    // A drop sends departure events, which may overflow further queues; each
    // pass frees at least one slot, so the passes end.
    while (S.drop_marks.any()) {
        for (size_t i = 0; i < MAX_CLIENTS; ++i) {
            if (!S.drop_marks[i]) continue;
            ++S.slow_client_drops;
            drop_client(S.clients[i], LEAVE_CONNECTION_LOST);
        }
    }
}

void send_message(client_slot& slot, wire_buf& w) {
    if (!w.err && slot.in_use && slot.socket != INVALID_SOCKET_HANDLE && !S.drop_marks[index_of(slot)])
        enqueue_output(slot, w.data, w.len);
    wire_free(w);
}

void send_ok(client_slot& slot, uint32_t request_id) {
    send_record<wire_msg::ok>(slot, request_id, wire_msg::ok{});
}

void send_error(client_slot& slot, uint32_t request_id, uint32_t code, const char* text) {
    struct {
        uint32_t code;
        const char* text;
    } error{code, text};
    send_record<wire_msg::error>(slot, request_id, error);
}
