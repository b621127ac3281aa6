// The invariants that hold the connection slots, the rooms and the relay's
// published table together, checked as a whole: by the in-process tests
// after each step, by the fuzzers after each operation, and by debug builds
// of the server after every turn.
#include <bitset>

#include "core.h"
#include "relay_view.h"
#include "room_cache.h"

namespace {

// The replaceable events are whole frames of the queue, in queue order.
const char* check_mergeable(const client_slot& s) {
    // End of the previous entry's frame. Gaps are allowed, as ordinary frames may sit between
    // entries, but overlap is not: after a frame at 0 of size 40, the next may start at 40 but not
    // at 30. Entries before tx_head pass too, since forget_started_frames removes them only later.
    size_t end = 0;
    for (size_t k = 0; k < s.tx_mergeable_count; ++k) {
        const mergeable_frame& m = s.tx_mergeable[k];
        if (m.at < end || m.at + m.size > s.tx_len) return "a replaceable event outside the queue";
        if (wire_parse_header(s.tx_data + m.at, nullptr, nullptr) + WIRE_HEADER_SIZE !=
            static_cast<int64_t>(m.size))
            return "a replaceable event that is not a whole frame";
        end = m.at + m.size;
    }
    return nullptr;
}

// The marks each state allows (the table in state.h).
const char* check_state(const client_slot& s, size_t i) {
    switch (state_of(s)) {
        case slot_state::free:
            return nullptr;
        case slot_state::before_hello:
            if (s.room_id != 0) return "a connection without hello in a room";
            if (s.udp_known) return "a connection without hello has a UDP endpoint";
            if (S.port_announcements[i]) return "a connection without hello has a port to announce";
            return nullptr;
        case slot_state::player:
            return nullptr;  // a port announcement may still be due from its last room: it lapses
        case slot_state::member: {
            // This checks the link from connection to room; check_room follows it back from member
            // to connection.
            const room_slot* room = find_room(s.room_id);
            if (!room) return "a connection's room does not exist";
            if (!find_member(room->info, s.member_id)) return "a connection's member does not exist";
            return nullptr;
        }
    }
    // Reached only when state_of yields a value outside the enumeration.
    return "a slot in no state";
}

// Returns the first fault found, or null. It holds only between operations: halfway through a
// request, a queue may rightly be marked for dropping.
const char* check_connections() {
    // One bit for each possible 16-bit address, so a single pass over the slots finds duplicates.
    std::bitset<65536> addresses;
    for (size_t i = 0; i < MAX_CLIENTS; ++i) {
        const client_slot& s = S.clients[i];
        // Free slots are compared as well, because clear_slot zeroes both the address and its
        // copy.
        if (S.slot_addresses[i] != s.virtual_address) return "address copy out of step";
        if (S.tx_pending[i] != (s.tx_len > s.tx_head)) return "output mark out of step with the queue";
        // enqueue_output only sets the mark; drop_overflowed_clients must have run before this
        // check.
        if (S.drop_marks[i]) return "overflowed connection not dropped at the safe point";
        if (!s.in_use) {
            if (s.socket != INVALID_SOCKET_HANDLE || s.rx_data || s.tx_data || s.room_id || s.said_hello ||
                s.udp_known || S.paused_slots[i] || S.port_announcements[i])
                return "free slot not clear";
            continue;
        }
        // Zero means no address yet, so many connections may share it.
        if (s.virtual_address != 0) {
            if (addresses[s.virtual_address]) return "two connections share a virtual address";
            addresses[s.virtual_address] = true;
        }
        if (s.rx_len > s.rx_cap || s.rx_cap > RX_CAPACITY_LIMIT) return "receive buffer out of bounds";
        // A paused slot may hold whole frames until resume_frames handles them. Otherwise
        // handle_frames leaves at most a partial one: with a 100-byte payload announced, fewer
        // than the header plus 100 bytes.
        if (s.rx_len >= WIRE_HEADER_SIZE && !S.paused_slots[i]) {
            int64_t len = wire_parse_header(s.rx_data, nullptr, nullptr);
            if (len < 0 || s.rx_len >= WIRE_HEADER_SIZE + static_cast<uint64_t>(len))
                return "a complete frame left unhandled";
        }
        if (s.tx_head > s.tx_len || s.tx_len > s.tx_cap) return "output queue out of bounds";
        // The limit covers unsent bytes only; tx_len may be larger while written bytes still lie
        // before tx_head.
        if (queued_output(s) > TX_QUEUE_LIMIT) return "output queue over its limit";
        if (const char* fault = check_mergeable(s)) return fault;
        if (const char* fault = check_state(s, i)) return fault;
    }
    return nullptr;
}

const char* check_room(const room_slot& room) {
    const room_info& r = room.info;
    // A room in use has at least one member. This comes first because the mask and the member loop
    // below rely on the count being in range.
    if (r.slots < 2 || r.slots > ROOM_MAX_MEMBERS || r.member_count < 1 || r.member_count > r.slots)
        return "member count out of bounds";
    if (((r.flags & ROOM_FLAG_FULL) != 0) != (r.member_count >= r.slots)) return "full flag out of step";
    // The mask has the lowest member_count bits set: three members give binary 111, which is 7.
    if (r.member_mask != (uint64_t{1} << r.member_count) - 1) return "member mask out of step";
    int owners = 0;
    std::bitset<65536> ids;
    for (size_t i = 0; i < r.member_count; ++i) {
        const member_info& m = r.members[i];
        if (m.member_id == 0 || ids[m.member_id]) return "member ids not distinct";
        ids[m.member_id] = true;
        if (m.member_flags & MEMBER_FLAG_OWNER) {
            ++owners;
            // As ids are distinct, a second flagged member cannot also match owner_id and fails
            // here, so the final count catches a room with no owner.
            if (m.member_id != r.owner_id) return "owner flag and owner id disagree";
        }
        const client_slot& c = S.clients[room.member_slots[i]];
        if (!c.in_use || c.room_id != r.room_id || c.member_id != m.member_id)
            return "a member's connection index is wrong";
    }
    return owners == 1 ? nullptr : "not exactly one owner";
}

}  // namespace

// Null when everything holds, otherwise the text of the first fault. Connections are checked
// before the rooms that point back at them.
const char* core_check() {
    if (const char* fault = check_connections()) return fault;
    if (const char* fault = relay_view_check()) return fault;
    for (size_t i = 0; i < MAX_ROOMS; ++i) {
        const room_slot& room = S.rooms[i];
        if (!room.in_use) continue;
        // Comparing with earlier rooms only still covers each pair once.
        for (size_t j = 0; j < i; ++j)
            if (S.rooms[j].in_use && S.rooms[j].info.room_id == room.info.room_id)
                return "room ids not unique";
        if (const char* fault = check_room(room)) return fault;
    }
    return room_cache_check();
}
