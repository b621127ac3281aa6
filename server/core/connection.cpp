// The connection layer of the core: accepting into a slot (or into the slot of
// a connection that never said hello), buffering received bytes and cutting
// them into frames, handing each to dispatch_request, the output queue behind
// send_message with its merging of stale events, the one reset of a slot, and
// drop_client. A slot's state and marks, with the writer of each, are listed
// in state.h.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "address_scan.h"
#include "core.h"
#include "relay_view.h"

namespace {

constexpr size_t RX_FIRST_CAPACITY = 4096;
constexpr size_t TX_FIRST_CAPACITY = 4096;
constexpr size_t TX_KEEP_CAPACITY = 64 * 1024;

size_t index_of(const client_slot& slot) {
    return static_cast<size_t>(slot_index(slot));
}

void set_paused(client_slot& slot, bool paused) {
    S.paused_slots[index_of(slot)] = paused;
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
            drop_client(slot, LEAVE_CONNECTION_LOST, DROP_BAD_FRAME);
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
    S.drop_marks[index_of(slot)] = true;
}

// Frames the socket has started on can no longer be replaced or moved.
void forget_started_frames(client_slot& slot) {
    size_t kept = 0;
    for (size_t i = 0; i < slot.tx_mergeable_count; ++i)
        if (slot.tx_mergeable[i].at >= slot.tx_head) slot.tx_mergeable[kept++] = slot.tx_mergeable[i];
    slot.tx_mergeable_count = static_cast<uint8_t>(kept);
}

// Moves what waits to the front of the buffer.
void compact_output(client_slot& slot) {
    forget_started_frames(slot);
    size_t queued = queued_output(slot);
    memmove(slot.tx_data, slot.tx_data + slot.tx_head, queued);
    for (size_t i = 0; i < slot.tx_mergeable_count; ++i)
        slot.tx_mergeable[i].at -= slot.tx_head;
    slot.tx_head = 0;
    slot.tx_len = queued;
}

// Takes a waiting frame out of the queue; the frames behind it move up.
void remove_waiting_frame(client_slot& slot, size_t entry) {
    mergeable_frame gone = slot.tx_mergeable[entry];
    size_t end = gone.at + gone.size;
    memmove(slot.tx_data + gone.at, slot.tx_data + end, slot.tx_len - end);
    slot.tx_len -= gone.size;
    for (size_t i = entry + 1; i < slot.tx_mergeable_count; ++i) {
        slot.tx_mergeable[i - 1] = slot.tx_mergeable[i];
        slot.tx_mergeable[i - 1].at -= gone.size;
    }
    --slot.tx_mergeable_count;
}

// Where the previous flags sit in a room_updated frame: after the header and
// the room id.
constexpr size_t ROOM_UPDATED_PREVIOUS_FLAGS_AT = WIRE_HEADER_SIZE + 8;

// A lagging member's older events of the same key give way to the new one,
// which goes to the end of the queue so no later event is overtaken. A room
// update keeps the flags from before the oldest of them: they are the last
// the member saw.
void merge_stale_events(client_slot& slot, const merge_key& key, uint8_t* frame) {
    forget_started_frames(slot);
    bool first = true;
    for (size_t i = 0; i < slot.tx_mergeable_count;) {
        const mergeable_frame& m = slot.tx_mergeable[i];
        if (!(m.key == key)) {
            ++i;
            continue;
        }
        if (first && key.type == MSG_ROOM_UPDATED)
            memcpy(frame + ROOM_UPDATED_PREVIOUS_FLAGS_AT,
                   slot.tx_data + m.at + ROOM_UPDATED_PREVIOUS_FLAGS_AT, 4);
        first = false;
        remove_waiting_frame(slot, i);
        ++S.events_merged;
    }
}

// Entries are kept per room and per member that is still in it (departures
// forget theirs), so a full list is rare: then the oldest entry that is not
// a room's state gives way (its frame stays queued, no longer replaceable),
// so churn never costs the room's state its entry.
void remember_mergeable(client_slot& slot, const merge_key& key, size_t at, size_t n) {
    if (slot.tx_mergeable_count == TX_MERGEABLE_MAX) {
        auto begin = slot.tx_mergeable.begin();
        auto end = begin + slot.tx_mergeable_count;
        auto gone =
            std::find_if(begin, end, [](const mergeable_frame& m) { return m.key.type != MSG_ROOM_UPDATED; });
        if (gone == end) gone = begin;
        std::copy(gone + 1, end, gone);
        --slot.tx_mergeable_count;
    }
    slot.tx_mergeable[slot.tx_mergeable_count++] = mergeable_frame{key, at, n};
}

bool has_later_entry(const client_slot& slot, size_t entry) {
    for (size_t i = entry + 1; i < slot.tx_mergeable_count; ++i)
        if (slot.tx_mergeable[i].key == slot.tx_mergeable[entry].key) return true;
    return false;
}

// Where a reply to a lagging member goes: ahead of the run of merged state
// events that ends its queue, as far as each is the latest of its room or
// member (merging keeps it so), so the events after the reply show what the
// reply shows; never ahead of any other frame.
size_t reply_position(const client_slot& slot) {
    size_t end = slot.tx_len;
    if (!slot.pace.lagging) return end;
    for (size_t i = slot.tx_mergeable_count; i-- > 0;) {
        const mergeable_frame& m = slot.tx_mergeable[i];
        if (m.at < slot.tx_head || m.at + m.size != end || has_later_entry(slot, i)) break;
        end = m.at;
    }
    return end;
}

uint16_t frame_type(const uint8_t* frame) {
    return static_cast<uint16_t>(frame[4] | frame[5] << 8);
}

// A reply to the request being handled, as opposed to an event.
bool is_own_reply(const client_slot& slot, const uint8_t* frame) {
    return S.log_source == &slot && frame_type(frame) < MSG_MEMBER_JOINED;
}

// Puts a frame at `at`, a frame boundary at or after tx_head; the frames
// from there on move back.
void insert_frame(client_slot& slot, size_t at, const uint8_t* bytes, size_t n) {
    memmove(slot.tx_data + at + n, slot.tx_data + at, slot.tx_len - at);
    memcpy(slot.tx_data + at, bytes, n);
    slot.tx_len += n;
    for (size_t i = 0; i < slot.tx_mergeable_count; ++i)
        if (slot.tx_mergeable[i].at >= at) slot.tx_mergeable[i].at += n;
}

void enqueue_output(client_slot& slot, uint8_t* bytes, size_t n, const merge_key& key) {
    if (key.type != 0 && slot.pace.lagging) merge_stale_events(slot, key, bytes);
    if (S.log_source && S.log_source != &slot) charge_events(*S.log_source, n, key.type != 0);
    // Only what the socket will not take counts against the limit.
    if (queued_output(slot) + n > TX_QUEUE_LIMIT && S.io.write_output) S.io.write_output(slot);
    size_t queued = queued_output(slot);
    if (queued + n > TX_QUEUE_LIMIT) {
        mark_for_drop(slot);
        return;
    }
    // Past the capacity a queue keeps, what the socket takes now needs no
    // larger buffer: a burst of large replies goes out as it is made instead
    // of growing the queue, and freeing it once drained, for every burst.
    if (queued > 0 && slot.tx_len + n > std::max(slot.tx_cap, TX_KEEP_CAPACITY) && S.io.write_output) {
        S.io.write_output(slot);
        queued = queued_output(slot);
    }
    if (slot.tx_head > 0 && (queued == 0 || slot.tx_len + n > slot.tx_cap)) compact_output(slot);
    if (!reserve_output_buffer(slot, slot.tx_len + n)) {
        mark_for_drop(slot);
        return;
    }
    size_t at = key.type == 0 && is_own_reply(slot, bytes) ? reply_position(slot) : slot.tx_len;
    if (at < slot.tx_len) {
        insert_frame(slot, at, bytes, n);
    } else {
        if (key.type != 0) remember_mergeable(slot, key, slot.tx_len, n);
        memcpy(slot.tx_data + slot.tx_len, bytes, n);
        slot.tx_len += n;
    }
    S.tx_pending[index_of(slot)] = true;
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
    grant_event_credit(slot, now_ms);
    S.connections_accepted++;
}

// The connection that has waited longest without saying hello, or null;
// one past its address's cap before any other. With `over_cap_only`, only
// such a one.
client_slot* oldest_without_hello(bool over_cap_only) {
    client_slot* oldest = nullptr;
    for (auto& slot : S.clients) {
        if (!slot.in_use || slot.said_hello || (over_cap_only && !slot.over_cap)) continue;
        if (!oldest || slot.over_cap > oldest->over_cap ||
            (slot.over_cap == oldest->over_cap && slot.accept_seq < oldest->accept_seq))
            oldest = &slot;
    }
    return oldest;
}

enum class admission : uint8_t { within_cap, over_cap, refused };

// One source may hold max_per_address slots, so it cannot take the slots of
// everyone else. Past that, each connection it holds may be matched by one
// that waits to take it over.
admission admission_of(uint32_t peer_ipv4) {
    if (S.max_per_address == 0 || is_host_itself(peer_ipv4)) return admission::within_cap;
    uint32_t held = 0, over = 0;
    for (const auto& slot : S.clients) {
        if (!slot.in_use || slot.peer_ipv4 != peer_ipv4) continue;
        ++held;
        over += slot.over_cap;
    }
    if (held < S.max_per_address) return admission::within_cap;
    return over < held - over ? admission::over_cap : admission::refused;
}

const char* const DROP_CAUSE_TEXTS[DROP_CAUSES] = {
    "",
    "no progress on its output",
    "too slow to take its output",
    "its host stopped answering",
    "its output queue overflowed",
    "no hello in time",
    "the same player connected again",
    "a frame over the size limit",
};

// The line that says the server ended the connection, and why, beside the
// disconnect line. A connection without hello has neither: it has no name,
// and a crowd of them must not buy lines on the console; it is counted.
void count_and_tell_cause(const client_slot& slot, drop_cause cause) {
    ++S.drops_by_cause[cause];
    recent_drop& r = S.recent_drops[S.recent_drop_count++ % RECENT_DROPS];
    memcpy(r.name, slot.name, sizeof r.name);
    r.cause = cause;
    r.wall_seconds = S.io.wall_seconds ? S.io.wall_seconds() : 0;
    if (cause == DROP_DEAD_PEER) ++S.dead_peer_drops;
    if (cause == DROP_NO_PROGRESS || cause == DROP_TOO_SLOW || cause == DROP_QUEUE_LIMIT)
        ++S.slow_client_drops;
    if (cause == DROP_TAKEOVER) return;  // the hello's own line has named it
    if (slot.said_hello)
        logline_repeating("%s dropped by the server: %s", slot.name, DROP_CAUSE_TEXTS[cause]);
}

// All taken: a connection that never said hello gives way to a new one,
// so a crowd of silent connections cannot lock the players out. One past
// its address's cap only pushes out another such, so the cap's leeway
// costs nobody else a slot.
client_slot* take_slot(socket_handle socket, uint32_t peer_ipv4, uint64_t now_ms, bool over_cap) {
    for (auto& slot : S.clients) {
        if (slot.in_use) continue;
        open_slot(slot, socket, peer_ipv4, now_ms);
        return &slot;
    }
    client_slot* oldest = oldest_without_hello(over_cap);
    if (!oldest) {
        ++S.connections_refused[REFUSED_FULL];
        return nullptr;
    }
    drop_client(*oldest, LEAVE_CONNECTION_LOST, DROP_HELLO_DEADLINE);
    open_slot(*oldest, socket, peer_ipv4, now_ms);
    return oldest;
}

}  // namespace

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

bool reserve_output_buffer(client_slot& slot, size_t needed) {
    if (needed <= slot.tx_cap) return true;
    size_t cap = slot.tx_cap ? slot.tx_cap * 2 : TX_FIRST_CAPACITY;
    while (cap < needed)
        cap *= 2;
    auto* grown = static_cast<uint8_t*>(realloc(slot.tx_data, cap));
    if (!grown) return false;
    slot.tx_data = grown;
    slot.tx_cap = cap;
    return true;
}

size_t output_ahead_of_replies(const client_slot& slot) {
    return reply_position(slot) - slot.tx_head;
}

client_slot* accept_client(socket_handle socket, uint32_t peer_ipv4, uint64_t now_ms) {
    admission a = admission_of(peer_ipv4);
    if (a == admission::refused) {
        refuse_over_cap(peer_ipv4);
        return nullptr;
    }
    client_slot* slot = take_slot(socket, peer_ipv4, now_ms, a == admission::over_cap);
    if (slot) slot->over_cap = a == admission::over_cap;
    return slot;
}

void refuse_over_cap(uint32_t peer_ipv4) {
    ++S.connections_refused[REFUSED_PER_ADDRESS];
    log_refused_connection(peer_ipv4, S.max_per_address);
}

uint32_t connections_within_cap(uint32_t peer_ipv4, const client_slot& except) {
    uint32_t held = 0;
    for (const auto& slot : S.clients)
        held += &slot != &except && slot.in_use && !slot.over_cap && slot.peer_ipv4 == peer_ipv4;
    return held;
}

void receive_bytes(client_slot& slot, const uint8_t* bytes, size_t n) {
    if (!reserve_receive_buffer(slot, slot.rx_len + n)) {
        drop_client(slot, LEAVE_CONNECTION_LOST, DROP_BAD_FRAME);
        return;
    }
    memcpy(slot.rx_data + slot.rx_len, bytes, n);
    slot.rx_len += n;
    if (!is_paused(slot)) handle_frames(slot);
}

void resume_frames(client_slot& slot) {
    handle_frames(slot);
}

void close_silent_connections(uint64_t now_ms) {
    for (auto& slot : S.clients) {
        if (!slot.in_use || slot.said_hello) continue;
        uint64_t waited = now_ms - slot.accepted_ms;
        if (slot.over_cap && waited >= OVER_CAP_HELLO_MS) {
            refuse_over_cap(slot.peer_ipv4);
            drop_client(slot, LEAVE_CONNECTION_LOST);
        } else if (waited >= HELLO_DEADLINE_MS) {
            drop_client(slot, LEAVE_CONNECTION_LOST, DROP_HELLO_DEADLINE);
        }
    }
}

void drop_client(client_slot& slot, uint8_t reason, drop_cause cause) {
    // What a departure prints is charged to the one who leaves; the stop's
    // own lines are the server's.
    client_slot* was = S.log_source;
    if (reason != LEAVE_SERVER_STOP) S.log_source = &slot;
    if (slot.room_id != 0) {
        room_slot* room = find_room(slot.room_id);
        if (room) remove_member(*room, slot.member_id, reason, false);
    }
    if (slot.socket != INVALID_SOCKET_HANDLE && S.io.close_connection) S.io.close_connection(slot);
    if (cause != DROP_CAUSE_NONE) count_and_tell_cause(slot, cause);
    if (slot.said_hello) logline_repeating("%s disconnected", slot.name);
    report_suppressed_lines(slot);
    S.log_source = was == &slot ? nullptr : was;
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
    S.tx_pending[i] = false;
    S.drop_marks[i] = false;
    S.paused_slots[i] = false;
    S.port_announcements[i] = false;
    relay_view_changed();
}

void mark_output_written(client_slot& slot, size_t n) {
    slot.tx_head += n;
    note_output_written(slot, n, core_now_ms());
    if (slot.tx_head < slot.tx_len) return;
    slot.tx_head = slot.tx_len = 0;
    slot.tx_mergeable_count = 0;
    S.tx_pending[index_of(slot)] = false;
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

void core_tick(uint64_t now_ms) {
    report_held_back_lines(now_ms);
    announce_due_ports(now_ms);
}

void drop_overflowed_clients() {
    // A drop sends departure events, which may overflow further queues; each
    // pass frees at least one slot, so the passes end.
    while (S.drop_marks.any()) {
        for (size_t i = 0; i < MAX_CLIENTS; ++i) {
            if (!S.drop_marks[i]) continue;
            drop_client(S.clients[i], LEAVE_CONNECTION_LOST, DROP_QUEUE_LIMIT);
        }
    }
}

void send_message(client_slot& slot, wire_buf& w) {
    send_state_message(slot, w, merge_key{});
}

void send_state_message(client_slot& slot, wire_buf& w, const merge_key& key) {
    if (!w.err && slot.in_use && slot.socket != INVALID_SOCKET_HANDLE && !S.drop_marks[index_of(slot)])
        enqueue_output(slot, w.data, w.len, key);
    wire_free(w);
}

void forget_merge_entries(client_slot& slot, uint64_t room_id, uint16_t member_id) {
    size_t kept = 0;
    for (size_t i = 0; i < slot.tx_mergeable_count; ++i) {
        const merge_key& k = slot.tx_mergeable[i].key;
        if (k.room_id == room_id && (member_id == 0 || k.member_id == member_id)) continue;
        slot.tx_mergeable[kept++] = slot.tx_mergeable[i];
    }
    slot.tx_mergeable_count = static_cast<uint8_t>(kept);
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
