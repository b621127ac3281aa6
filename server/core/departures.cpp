// Departures from rooms: the leave and kick requests and remove_member, the one
// path every departure takes (also a lost connection and the server's stop),
// with the hand-over of ownership or the end of the room that follows.
#include <cstring>

#include "core.h"
#include "room_cache.h"

namespace {

// The departed member as it was, for the log line and event 257; static
// because it is 8 KB. remove_member never runs twice at once (the mutex).
member_info departed;

void send_removed_from_room(client_slot& to, uint64_t room_id, uint8_t reason) {
    struct {
        uint64_t room_id;
        uint8_t reason;
    } event{room_id, reason};
    send_record<wire_msg::removed_from_room>(to, 0, event);
}

void send_room_destroyed(client_slot& to, uint64_t room_id) {
    struct {
        uint64_t room_id;
    } event{room_id};
    send_record<wire_msg::room_destroyed>(to, 0, event);
}

void send_owner_changed(client_slot& to, const room_info& room, uint16_t previous_owner) {
    struct {
        uint64_t room_id;
        uint16_t previous_owner;
        uint16_t new_owner;
        uint8_t has_password;
        uint64_t password;
    } event{room.room_id, previous_owner, room.owner_id, room.has_password, room.password};
    send_record<wire_msg::owner_changed>(to, 0, event);
}

// The members behind `index` move up one place, their connections with them.
void close_gap(room_slot& room, int index) {
    room_info& info = change_room(room);
    int later = info.member_count - 1 - index;
    if (later > 0) {
        std::memmove(static_cast<void*>(&info.members[index]), &info.members[index + 1],
                     sizeof(member_info) * static_cast<size_t>(later));
        std::memmove(&room.member_slots[static_cast<size_t>(index)],
                     &room.member_slots[static_cast<size_t>(index) + 1],
                     sizeof(uint16_t) * static_cast<size_t>(later));
    }
    info.member_count--;
}

// The owner left a room that does not pass on: everybody still in it is told
// and is in no room afterwards.
void end_room(room_slot& room) {
    const room_info& info = change_room(room);
    logline("room %llu destroyed", static_cast<unsigned long long>(info.room_id));
    for (int i = 0; i < info.member_count; ++i) {
        client_slot* conn = find_member_connection(room, info.members[i].member_id);
        if (!conn) continue;
        send_room_destroyed(*conn, info.room_id);
        forget_merge_entries(*conn, info.room_id, 0);
        conn->room_id = 0;
        conn->member_id = 0;
    }
    room.in_use = 0;
}

// The longest-present member: smallest join_time, the earliest added on a tie.
int choose_new_owner(const room_info& room) {
    int best = 0;
    for (int i = 1; i < room.member_count; ++i)
        if (room.members[i].join_time < room.members[best].join_time) best = i;
    return best;
}

void hand_over(room_slot& room, uint16_t previous_owner) {
    room_info& info = change_room(room);
    int owner = choose_new_owner(info);
    info.owner_id = info.members[owner].member_id;
    for (int i = 0; i < info.member_count; ++i)
        info.members[i].member_flags = i == owner ? MEMBER_FLAG_OWNER : 0;
    for (int i = 0; i < info.member_count; ++i) {
        client_slot* conn = find_member_connection(room, info.members[i].member_id);
        if (conn) send_owner_changed(*conn, info, previous_owner);
    }
    logline("room %llu: %s is the owner now", static_cast<unsigned long long>(info.room_id),
            info.members[owner].name);
}

}  // namespace

void remove_member(room_slot& room, uint16_t member_id, uint8_t reason, bool notify) {
    const member_info* member = find_member(room.info, member_id);
    if (!member) return;
    room_info& info = change_room(room);
    departed = *member;
    int index = static_cast<int>(member - info.members.data());

    client_slot* conn = find_member_connection(room, member_id);
    if (conn) {
        if (notify) send_removed_from_room(*conn, info.room_id, reason);
        forget_merge_entries(*conn, info.room_id, 0);
        conn->room_id = 0;
        conn->member_id = 0;
    }
    close_gap(room, index);
    logline("%s left room %llu (%u left)", departed.name, static_cast<unsigned long long>(info.room_id),
            static_cast<unsigned>(info.member_count));
    if (info.member_count == 0) {
        room.in_use = 0;
        logline("room %llu is empty and gone", static_cast<unsigned long long>(info.room_id));
        return;
    }
    refresh_room_flags(info);
    // The member's id never comes back, so nothing of it will be replaced.
    for (int i = 0; i < info.member_count; ++i)
        if (client_slot* mate = find_member_connection(room, info.members[i].member_id))
            forget_merge_entries(*mate, info.room_id, member_id);
    send_member_event(room, MSG_MEMBER_LEFT, departed, reason, nullptr);
    if (member_id != info.owner_id) return;
    if (!(info.flags & ROOM_FLAG_HANDOVER)) return end_room(room);
    hand_over(room, member_id);
}

void leave_room(client_slot& slot, uint32_t request_id, wire_buf& payload) {
    server_msg::leave_room req;
    wire_get_payload<wire_msg::leave_room>(payload, req);  // a short payload names room 0, which never exists
    room_slot* room = find_senders_room(slot, req.room_id);
    if (!room) return send_error(slot, request_id, ERR_NOT_IN_ROOM, "not in that room");
    send_ok(slot, request_id);
    remove_member(*room, slot.member_id, LEAVE_REQUESTED, false);
}

void kick_member(client_slot& slot, uint32_t request_id, wire_buf& payload) {
    server_msg::kick_member req;
    wire_get_payload<wire_msg::kick_member>(payload, req);
    room_slot* room = find_senders_room(slot, req.room_id);
    if (!room) return send_error(slot, request_id, ERR_NOT_IN_ROOM, "not in that room");
    if (room->info.owner_id != slot.member_id)
        return send_error(slot, request_id, ERR_NOT_OWNER, "not the owner");
    if (!find_member(room->info, req.member_id))
        return send_error(slot, request_id, ERR_NO_SUCH_MEMBER, "no such member");
    send_ok(slot, request_id);
    logline("%s kicked member %u from room %llu", slot.name, static_cast<unsigned>(req.member_id),
            static_cast<unsigned long long>(req.room_id));
    remove_member(*room, req.member_id, LEAVE_KICKED, true);
}
