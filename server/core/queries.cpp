// Room queries and updates: the search and the room list reply, reading rooms
// and members, and the requests that change room flags, attributes and
// parameters and member data, with the events 261 and 262 they cause.
#include <algorithm>

#include "core.h"
#include "room_cache.h"

namespace {

constexpr uint32_t SEARCH_DEFAULT_RESULTS = 20;
constexpr uint32_t SEARCH_MAX_RESULTS = 32;

// Rooms of a room list as the server sends them: sent-copy form, self_id 0.
struct listed_rooms {
    const room_slot* const* rooms;
    uint32_t count;
    constexpr size_t size() const { return count; }
    cached_room operator[](size_t i) const { return {rooms[i], 0}; }
};

struct room_list_record {
    uint32_t start;
    uint32_t total;
    listed_rooms rooms;
};

// The fields ahead of the rooms of a room list.
constexpr uint64_t ROOM_LIST_HEAD =
    wire_payload_size<wire_msg::room_list>(room_list_record{0, 0, {nullptr, 0}});

// Decoded requests are several KB each; they live here rather than on the
// stack. Handlers run one at a time under the mutex.
server_msg::search_rooms search_scratch;
server_msg::update_room update_room_scratch;
server_msg::update_room_search update_search_scratch;
server_msg::update_member update_member_scratch;
server_msg::set_player_attributes player_attrs_scratch;
const room_slot* found_scratch[MAX_ROOMS];

// How many of the first `count` rooms fit into one room list frame. A page
// that would pass the frame limit carries the rooms that fit, so the client
// can page on from there instead of getting no answer.
uint32_t count_rooms_that_fit(const room_slot* const* rooms, uint32_t count) {
    uint64_t used = WIRE_HEADER_SIZE + ROOM_LIST_HEAD;
    for (uint32_t i = 0; i < count; ++i) {
        used += cached_room_size(*rooms[i]);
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

void send_room_updated(client_slot& to, const room_slot& room, uint32_t previous_flags) {
    struct {
        uint64_t room_id;
        uint32_t previous_flags;
        cached_room room;
    } event{room.info.room_id, previous_flags, {&room, to.member_id}};
    send_state_record<wire_msg::room_updated>(to, event, merge_key{MSG_ROOM_UPDATED, 0, room.info.room_id});
}

// A member of a stored room with the id of its room, as member_updated
// carries it (member_reply ignores the id).
struct room_member {
    uint64_t room_id;
    cached_member member;
};

room_member member_of(const room_slot& room, const member_info& member) {
    return {room.info.room_id, {&room, static_cast<int>(&member - room.info.members.data())}};
}

void send_member_updated(client_slot& to, const room_slot& room, const member_info& member) {
    send_state_record<wire_msg::member_updated>(
        to, member_of(room, member), merge_key{MSG_MEMBER_UPDATED, member.member_id, room.info.room_id});
}

void send_member_reply(client_slot& to, uint32_t request_id, const room_slot& room,
                       const member_info& member) {
    send_record<wire_msg::member_reply>(to, request_id, member_of(room, member));
}

// The world and the flags are tested on the compact keys first; only the
// rooms that pass them are read for the full test.
uint32_t collect_matches(const room_search& query) {
    const auto& keys = room_search_keys();
    uint32_t total = 0;
    for (size_t i = 0; i < MAX_ROOMS; ++i) {
        const room_search_key& k = keys[i];
        if (!k.live || (query.world != 0 && query.world != k.world)) continue;
        if (((k.flags ^ query.flags_value) & query.flags_mask) != 0) continue;
        const room_slot& room = S.rooms[i];
        if (wire_room_matches(room.info, query)) found_scratch[total++] = &room;
    }
    return total;
}

}  // namespace

uint32_t send_room_list(client_slot& to, uint32_t request_id, const room_slot* const* rooms, uint32_t count,
                        uint32_t start, uint32_t total) {
    count = count_rooms_that_fit(rooms, count);
    send_record<wire_msg::room_list>(to, request_id, room_list_record{start, total, {rooms, count}});
    return count;
}

void search_rooms(client_slot& slot, uint32_t request_id, wire_buf& payload) {
    const room_search& query = search_scratch.query;
    wire_get_payload<wire_msg::search_rooms>(payload, search_scratch);
    if (payload.err) return send_error(slot, request_id, ERR_BAD_REQUEST, "bad search");

    uint32_t total = collect_matches(query);
    uint32_t start = std::min(query.start, total);
    uint32_t limit = query.max_results ? query.max_results : SEARCH_DEFAULT_RESULTS;
    uint32_t count = std::min({total - start, limit, SEARCH_MAX_RESULTS});
    // The line names the rooms the reply carries; it reaches the console in
    // the same turn as the reply, before the reply reaches the client.
    uint32_t sent = send_room_list(slot, request_id, found_scratch + start, count, start, total);
    logline_repeating("%s searched: %u of %u rooms", slot.name, sent, total);
}

void get_rooms(client_slot& slot, uint32_t request_id, wire_buf& payload) {
    // A short payload reads ids of 0, which name no room; no error is answered.
    server_msg::get_rooms req;
    wire_get_payload<wire_msg::get_rooms>(payload, req);
    uint32_t found = 0;
    for (uint16_t i = 0; i < req.room_ids.count; ++i) {
        room_slot* room = find_room(req.room_ids.items[i]);
        if (room) found_scratch[found++] = room;
    }
    send_room_list(slot, request_id, found_scratch, found, 0, found);
}

void get_room(client_slot& slot, uint32_t request_id, wire_buf& payload) {
    server_msg::get_room req;
    wire_get_payload<wire_msg::get_room>(payload, req);
    room_slot* room = find_room(req.room_id);
    if (!room) return send_error(slot, request_id, ERR_NO_SUCH_ROOM, "no such room");
    send_room(slot, request_id, *room);
}

void get_member(client_slot& slot, uint32_t request_id, wire_buf& payload) {
    server_msg::get_member req;
    wire_get_payload<wire_msg::get_member>(payload, req);
    room_slot* room = find_room(req.room_id);
    member_info* member = room ? find_member(room->info, req.member_id) : nullptr;
    if (!member) return send_error(slot, request_id, ERR_NO_SUCH_MEMBER, "no such member");
    send_member_reply(slot, request_id, *room, *member);
}

void update_room(client_slot& slot, uint32_t request_id, wire_buf& payload) {
    const server_msg::update_room& req = update_room_scratch;
    wire_get_payload<wire_msg::update_room>(payload, update_room_scratch);
    room_slot* room = find_senders_room(slot, req.room_id);
    if (!room || payload.err) return send_error(slot, request_id, ERR_NOT_IN_ROOM, "not in that room");

    room_info& info = change_room(*room);
    uint32_t previous_flags = info.flags;
    info.flags = (info.flags & ~req.flag_mask) | (req.flag_values & req.flag_mask);
    apply_bin_entries(info.room_attrs, req.room_attrs);
    if (req.value_present) info.room_value = req.room_value;
    refresh_room_flags(info);  // the full bit is the server's, whatever was asked
    send_ok(slot, request_id);

    for (int i = 0; i < info.member_count; ++i) {
        client_slot* to = find_member_connection(*room, info.members[i].member_id);
        if (to) send_room_updated(*to, *room, previous_flags);
    }
}

void update_room_search(client_slot& slot, uint32_t request_id, wire_buf& payload) {
    const server_msg::update_room_search& req = update_search_scratch;
    wire_get_payload<wire_msg::update_room_search>(payload, update_search_scratch);
    room_slot* room = find_senders_room(slot, req.room_id);
    if (!room || payload.err) return send_error(slot, request_id, ERR_NOT_IN_ROOM, "not in that room");

    room_info& info = change_room(*room);
    apply_int_entries(info.search_ints, req.search_ints);
    apply_bin_entries(info.search_attrs, req.search_attrs);
    apply_bin_entries(info.extra_attrs, req.extra_attrs);
    send_ok(slot, request_id);
}

void update_member(client_slot& slot, uint32_t request_id, wire_buf& payload) {
    const server_msg::update_member& req = update_member_scratch;
    wire_get_payload<wire_msg::update_member>(payload, update_member_scratch);

    // A missing room, a missing member, a bad payload and a sender from
    // elsewhere all read the same to the client.
    room_slot* room = find_room(req.room_id);
    member_info* member = room ? find_member(room->info, req.member_id) : nullptr;
    if (!member || payload.err || slot.room_id != room->info.room_id)
        return send_error(slot, request_id, ERR_NO_SUCH_MEMBER, "no such member");
    if (req.member_id != slot.member_id && room->info.owner_id != slot.member_id)
        return send_error(slot, request_id, ERR_NOT_OWNER, "not the owner");

    change_room(*room);
    member->team = req.team;
    apply_bin_entries(member->member_attrs, req.member_attrs);
    send_ok(slot, request_id);

    const room_info& info = room->info;
    for (int i = 0; i < info.member_count; ++i) {
        client_slot* to = find_member_connection(*room, info.members[i].member_id);
        if (to) send_member_updated(*to, *room, *member);
    }
}

void set_room_params(client_slot& slot, uint32_t request_id, wire_buf& payload) {
    // Missing fields read as 0 and are stored; only the room and membership count.
    server_msg::set_room_params req;
    wire_get_payload<wire_msg::set_room_params>(payload, req);
    room_slot* room = find_senders_room(slot, req.room_id);
    if (!room) return send_error(slot, request_id, ERR_NOT_IN_ROOM, "not in that room");
    room_info& info = change_room(*room);
    info.param1 = req.param1;
    info.param2 = req.param2;
    info.param3 = req.param3;
    send_ok(slot, request_id);
}

void set_player_attributes(client_slot& slot, uint32_t request_id, wire_buf& payload) {
    // Decoded for form's sake: nothing reads the list, and a bad one is still ok.
    wire_get_payload<wire_msg::set_player_attributes>(payload, player_attrs_scratch);
    send_ok(slot, request_id);
}
