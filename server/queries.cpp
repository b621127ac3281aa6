// Room queries and updates: the search and the room list reply, reading rooms
// and members, and the requests that change room flags, attributes and
// parameters and member data, with the events 261 and 262 they cause.
#include <algorithm>

#include "core.h"

namespace {

constexpr uint32_t SEARCH_DEFAULT_RESULTS = 20;
constexpr uint32_t SEARCH_MAX_RESULTS = 32;
constexpr uint16_t GET_ROOMS_MAX_IDS = 16;
// u32 start, u32 total, u32 count ahead of the rooms of a room list.
constexpr uint64_t ROOM_LIST_HEAD = 12;

// Decoded request lists and the search query are several KB each; they live
// here rather than on the stack. Handlers run one at a time under the mutex.
bin_list list_scratch;
bin_list second_list_scratch;
int_list int_scratch;
room_search query_scratch;
const room_slot* found_scratch[MAX_ROOMS];

// How many of the first `count` rooms fit into one room list frame. A page
// that would pass the frame limit carries the rooms that fit, so the client
// can page on from there instead of getting no answer.
uint32_t count_rooms_that_fit(const room_slot* const* rooms, uint32_t count) {
    uint64_t used = WIRE_HEADER_SIZE + ROOM_LIST_HEAD;
    for (uint32_t i = 0; i < count; ++i) {
        used += wire_room_size(rooms[i]->info);
        if (used > WIRE_MAX_MESSAGE) return i;
    }
    return count;
}

void apply_bin_entries(bin_list& target, const bin_list& entries) {
    int n = std::min<int>(entries.count, LIST_MAX_ENTRIES);
    for (int i = 0; i < n; ++i) {
        const bin_entry& e = entries.entries[i];
        wire_bin_set(target, e.key, e.value.data(), e.len);
    }
}

void apply_int_entries(int_list& target, const int_list& entries) {
    int n = std::min<int>(entries.count, LIST_MAX_ENTRIES);
    for (int i = 0; i < n; ++i)
        wire_int_set(target, entries.entries[i].key, entries.entries[i].value);
}

void send_room_updated(client_slot& to, const room_info& room, uint32_t previous_flags) {
    wire_buf w;
    wire_writer_init(w);
    wire_begin(w, MSG_ROOM_UPDATED, 0);
    wire_put_u64(w, room.room_id);
    wire_put_u32(w, previous_flags);
    wire_put_room_copy(w, room, to.member_id);
    wire_finish(w);
    send_message(to, w);
}

void send_member_updated(client_slot& to, const room_info& room, const member_info& member) {
    wire_buf w;
    wire_writer_init(w);
    wire_begin(w, MSG_MEMBER_UPDATED, 0);
    wire_put_u64(w, room.room_id);
    wire_put_member(w, member);
    wire_finish(w);
    send_message(to, w);
}

void send_member_reply(client_slot& to, uint32_t request_id, const member_info& member) {
    wire_buf w;
    wire_writer_init(w);
    wire_begin(w, MSG_MEMBER_REPLY, request_id);
    wire_put_member(w, member);
    wire_finish(w);
    send_message(to, w);
}

uint32_t collect_matches(const room_search& query) {
    uint32_t total = 0;
    for (const auto& room : S.rooms)
        if (room.in_use && wire_room_matches(room.info, query)) found_scratch[total++] = &room;
    return total;
}

}  // namespace

uint32_t send_room_list(client_slot& to, uint32_t request_id, const room_slot* const* rooms, uint32_t count,
                        uint32_t start, uint32_t total) {
    count = count_rooms_that_fit(rooms, count);
    wire_buf w;
    wire_writer_init(w);
    wire_begin(w, MSG_ROOM_LIST, request_id);
    wire_put_u32(w, start);
    wire_put_u32(w, total);
    wire_put_u32(w, count);
    for (uint32_t i = 0; i < count; ++i)
        wire_put_room_copy(w, rooms[i]->info, 0);
    wire_finish(w);
    send_message(to, w);
    return count;
}

void search_rooms(client_slot& slot, uint32_t request_id, wire_buf& payload) {
    room_search& query = query_scratch;
    wire_get_search(payload, query);
    if (payload.err) return send_error(slot, request_id, ERR_BAD_REQUEST, "bad search");

    uint32_t total = collect_matches(query);
    uint32_t start = std::min(query.start, total);
    uint32_t limit = query.max_results ? query.max_results : SEARCH_DEFAULT_RESULTS;
    uint32_t count = std::min({total - start, limit, SEARCH_MAX_RESULTS});
    // The line names the rooms the reply carries; it reaches the console in
    // the same turn as the reply, before the reply reaches the client.
    uint32_t sent = send_room_list(slot, request_id, found_scratch + start, count, start, total);
    logline("%s searched: %u of %u rooms", slot.name, sent, total);
}

void get_rooms(client_slot& slot, uint32_t request_id, wire_buf& payload) {
    // A short payload reads ids of 0, which name no room; no error is answered.
    uint16_t n = std::min(wire_get_u16(payload), GET_ROOMS_MAX_IDS);
    uint32_t found = 0;
    for (uint16_t i = 0; i < n; ++i) {
        room_slot* room = find_room(wire_get_u64(payload));
        if (room) found_scratch[found++] = room;
    }
    send_room_list(slot, request_id, found_scratch, found, 0, found);
}

void get_room(client_slot& slot, uint32_t request_id, wire_buf& payload) {
    room_slot* room = find_room(wire_get_u64(payload));
    if (!room) return send_error(slot, request_id, ERR_NO_SUCH_ROOM, "no such room");
    send_room(slot, request_id, *room);
}

void get_member(client_slot& slot, uint32_t request_id, wire_buf& payload) {
    uint64_t room_id = wire_get_u64(payload);
    uint16_t member_id = wire_get_u16(payload);
    room_slot* room = find_room(room_id);
    member_info* member = room ? find_member(room->info, member_id) : nullptr;
    if (!member) return send_error(slot, request_id, ERR_NO_SUCH_MEMBER, "no such member");
    send_member_reply(slot, request_id, *member);
}

void update_room(client_slot& slot, uint32_t request_id, wire_buf& payload) {
    uint64_t room_id = wire_get_u64(payload);
    uint32_t flag_mask = wire_get_u32(payload);
    uint32_t flag_values = wire_get_u32(payload);
    wire_get_bin_list(payload, list_scratch);
    uint8_t value_present = wire_get_u8(payload);
    uint64_t room_value = wire_get_u64(payload);
    room_slot* room = find_senders_room(slot, room_id);
    if (!room || payload.err) return send_error(slot, request_id, ERR_NOT_IN_ROOM, "not in that room");

    room_info& info = room->info;
    uint32_t previous_flags = info.flags;
    info.flags = (info.flags & ~flag_mask) | (flag_values & flag_mask);
    apply_bin_entries(info.room_attrs, list_scratch);
    if (value_present) info.room_value = room_value;
    refresh_room_flags(info);  // the full bit is the server's, whatever was asked
    send_ok(slot, request_id);

    for (int i = 0; i < info.member_count; ++i) {
        client_slot* to = find_member_connection(*room, info.members[i].member_id);
        if (to) send_room_updated(*to, info, previous_flags);
    }
}

void update_room_search(client_slot& slot, uint32_t request_id, wire_buf& payload) {
    uint64_t room_id = wire_get_u64(payload);
    wire_get_int_list(payload, int_scratch);
    wire_get_bin_list(payload, list_scratch);
    wire_get_bin_list(payload, second_list_scratch);
    room_slot* room = find_senders_room(slot, room_id);
    if (!room || payload.err) return send_error(slot, request_id, ERR_NOT_IN_ROOM, "not in that room");

    apply_int_entries(room->info.search_ints, int_scratch);
    apply_bin_entries(room->info.search_attrs, list_scratch);
    apply_bin_entries(room->info.extra_attrs, second_list_scratch);
    send_ok(slot, request_id);
}

void update_member(client_slot& slot, uint32_t request_id, wire_buf& payload) {
    uint64_t room_id = wire_get_u64(payload);
    uint16_t member_id = wire_get_u16(payload);
    uint8_t team = wire_get_u8(payload);
    wire_get_bin_list(payload, list_scratch);

    // A missing room, a missing member, a bad payload and a sender from
    // elsewhere all read the same to the client.
    room_slot* room = find_room(room_id);
    member_info* member = room ? find_member(room->info, member_id) : nullptr;
    if (!member || payload.err || slot.room_id != room->info.room_id)
        return send_error(slot, request_id, ERR_NO_SUCH_MEMBER, "no such member");
    if (member_id != slot.member_id && room->info.owner_id != slot.member_id)
        return send_error(slot, request_id, ERR_NOT_OWNER, "not the owner");

    member->team = team;
    apply_bin_entries(member->member_attrs, list_scratch);
    send_ok(slot, request_id);

    const room_info& info = room->info;
    for (int i = 0; i < info.member_count; ++i) {
        client_slot* to = find_member_connection(*room, info.members[i].member_id);
        if (to) send_member_updated(*to, info, *member);
    }
}

void set_room_params(client_slot& slot, uint32_t request_id, wire_buf& payload) {
    // Missing fields read as 0 and are stored; only the room and membership count.
    uint64_t room_id = wire_get_u64(payload);
    uint8_t param1 = wire_get_u8(payload);
    uint8_t param2 = wire_get_u8(payload);
    uint16_t param3 = wire_get_u16(payload);
    room_slot* room = find_senders_room(slot, room_id);
    if (!room) return send_error(slot, request_id, ERR_NOT_IN_ROOM, "not in that room");
    room->info.param1 = param1;
    room->info.param2 = param2;
    room->info.param3 = param3;
    send_ok(slot, request_id);
}

void set_player_attributes(client_slot& slot, uint32_t request_id, wire_buf& payload) {
    // Decoded for form's sake: nothing reads the list, and a bad one is still ok.
    wire_get_bin_list(payload, list_scratch);
    send_ok(slot, request_id);
}
