// The room table: lookups of rooms and of members' connections, the room reply,
// the member and signaling events, and the two requests that bring rooms and
// members into being (create_room, join_room).
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "core.h"
#include "room_cache.h"

namespace {

// MEMBER_MARKER and ROOM_MARKER are stamped by the server whenever it fills a member or creates a
// room, so these fields do not depend on what the request carried.
constexpr uint16_t MEMBER_MARKER = 2;
constexpr uint16_t ROOM_MARKER = 1;
constexpr uint32_t ROOM_SLOTS_MIN = 2;
constexpr uint32_t ROOM_SLOTS_MAX = ROOM_MAX_MEMBERS;
constexpr uint16_t MEMBER_ID_FIRST = 1;
constexpr uint16_t MEMBER_ID_LAST = 65535;

// The join request is decoded before the room is known; kept out of the stack
// because its attribute list is 8 KB. Handlers run one at a time under the mutex.
server_msg::join_room join_scratch;

// Ids wrap after 65535; an id still held by a present member (the creator of a
// long-lived room, say) is skipped so that no two members ever share one.
uint16_t take_member_id(room_slot& room) {
    // This ends because at most ROOM_MAX_MEMBERS ids are held at once. The counter moves on before
    // the test, so a skipped id is not tried again until the next wrap: 65535 is followed by 1,
    // and 0 is passed over.
    for (;;) {
        uint16_t id = room.next_member_id;
        room.next_member_id = id >= MEMBER_ID_LAST ? MEMBER_ID_FIRST : static_cast<uint16_t>(id + 1);
        if (id != 0 && !find_member(room.info, id)) return id;
    }
}

// Fills a cleared member record from the player's connection; the attribute
// list is the caller's.
void fill_member(member_info& m, room_slot& room, const client_slot& player, uint32_t member_flags) {
    // The id is drawn from the room's counter, so this must run before member_count takes in the
    // new record; the search for held ids then covers only members already present.
    m.member_id = take_member_id(room);
    m.virtual_address = player.virtual_address;
    m.game_port = player.game_port;
    m.team = 0;
    m.member_marker = MEMBER_MARKER;
    m.member_flags = member_flags;
    m.player_kind = player.player_kind;
    m.latency = player.latency;
    m.player_key = player.player_key;
    m.join_time = join_time_now();
    std::memcpy(m.name, player.name, sizeof m.name);
    m.name[NAME_FIELD_SIZE - 1] = '\0';
}

// Clears a member record but its attribute list, which comes last and is
// overwritten whole by the caller.
void clear_member_except_attrs(member_info& m) {
    // Records are reused, so this wipes what an earlier member left behind. fill_member sets only
    // some of the fields and relies on the rest being zero.
    std::memset(&m, 0, offsetof(member_info, member_attrs));
}

room_slot* take_free_room_slot() {
    // The slot is found but not claimed: it stays free until create_room sets in_use, so a request
    // that fails in between needs no undoing.
    for (auto& room : S.rooms)
        if (!room.in_use) return &room;
    return nullptr;
}

// The requested size is corrected rather than refused: 0 becomes 2, and 40 becomes ROOM_SLOTS_MAX.
uint32_t clamp_slots(uint32_t slots) {
    if (slots < ROOM_SLOTS_MIN) return ROOM_SLOTS_MIN;
    if (slots > ROOM_SLOTS_MAX) return ROOM_SLOTS_MAX;
    return slots;
}

// The create request's room fields go straight into the slot, the creator's
// attribute list into its member record, with no copy on the way.
void read_create_request(wire_buf& r, room_info& room) {
    // A decoding failure is reported only through the buffer's err, which the caller must test
    // before it uses the room.
    wire_read_stream s{r};
    wire_msg::create_room::fields(s, room, room.members[0].member_attrs);
}

// Introductions go both ways: with three members after the join, the joiner is sent two and each
// of the others one. A member without a live connection is still described to the joiner but is
// sent nothing itself.
void introduce_joiner(client_slot& joiner, const room_slot& room, const member_info& joined) {
    for (int i = 0; i < room.info.member_count; ++i) {
        const member_info& other = room.info.members[i];
        if (other.member_id == joined.member_id) continue;
        client_slot* other_conn = find_member_connection(room, other.member_id);
        send_signaling(joiner, room, other);
        if (other_conn) send_signaling(*other_conn, room, joined);
    }
}

}  // namespace

// in_use must be tested as well as the id, because a freed slot can still hold the id of its
// former room.
room_slot* find_room(uint64_t room_id) {
    for (auto& room : S.rooms)
        if (room.in_use && room.info.room_id == room_id) return &room;
    return nullptr;
}

const member_info* find_member(const room_info& room, uint16_t member_id) {
    int n = std::min<int>(room.member_count, ROOM_MAX_MEMBERS);
    for (int i = 0; i < n; ++i)
        if (room.members[i].member_id == member_id) return &room.members[i];
    return nullptr;
}

member_info* find_member(room_info& room, uint16_t member_id) {
    return const_cast<member_info*>(find_member(static_cast<const room_info&>(room), member_id));
}

// Null means either that no such room exists or that the sender is not in it; the caller cannot
// tell which.
room_slot* find_senders_room(const client_slot& sender, uint64_t room_id) {
    room_slot* room = find_room(room_id);
    if (!room || sender.room_id != room->info.room_id) return nullptr;
    return room;
}

client_slot* find_member_connection(const room_slot& room, uint16_t member_id) {
    int n = std::min<int>(room.info.member_count, ROOM_MAX_MEMBERS);
    for (int i = 0; i < n; ++i) {
        if (room.info.members[i].member_id != member_id) continue;
        client_slot& c = S.clients[room.member_slots[static_cast<size_t>(i)]];
        // Connection slots are reused, so the stored index alone proves nothing. The slot must
        // still name this room and this member id, or the member counts as having no connection.
        return c.in_use && c.room_id == room.info.room_id && c.member_id == member_id ? &c : nullptr;
    }
    return nullptr;
}

// Call this after each change of member_count or slots, on a room obtained through change_room,
// since flags is also part of the search key.
void refresh_room_flags(room_info& room) {
    if (room.member_count >= room.slots)
        room.flags |= ROOM_FLAG_FULL;
    else
        room.flags &= ~ROOM_FLAG_FULL;
    // One low bit is set per member: 3 members give (1 << 3) - 1 = 7. A shift by 64 would be
    // undefined, hence the separate case.
    room.member_mask = room.member_count >= 64 ? ~uint64_t{0} : (uint64_t{1} << room.member_count) - 1;
}

// The recipient's member_id becomes the record's self_id, so it must be set on the slot before
// this call.
void send_room(client_slot& to, uint32_t request_id, const room_slot& room) {
    struct {
        cached_room room;
    } reply{{&room, to.member_id}};
    send_record<wire_msg::room_reply>(to, request_id, reply);
}

// Goes to each member with a live connection apart from `except`; a null `except` leaves nobody
// out.
void send_member_event(const room_slot& room, uint16_t type, const member_info& member, uint8_t value,
                       const client_slot* except) {
    struct {
        uint64_t room_id;
        const member_info& member;
        uint8_t value;
    } event{room.info.room_id, member, value};
    for (int i = 0; i < room.info.member_count; ++i) {
        client_slot* to = find_member_connection(room, room.info.members[i].member_id);
        if (!to || to == except) continue;
        send_record<wire_msg::member_event>(*to, 0, event, type);
    }
}

void send_signaling(client_slot& to, const room_slot& room, const member_info& member) {
    // The port and latency of the connection now holding the address win over the member record.
    // Without a holder the recorded port is used and only the receiver's latency counts; with 30
    // and 45 the sum is 75.
    const client_slot* holder = find_address_holder(member.virtual_address);
    uint16_t game_port = holder ? holder->game_port : member.game_port;
    uint32_t holder_latency = holder ? holder->latency : 0;
    struct {
        uint64_t room_id;
        uint16_t member_id, virtual_address, game_port;
        uint32_t combined_latency;
    } event{room.info.room_id, member.member_id, member.virtual_address, game_port,
            holder_latency + to.latency};  // unsigned: wraps modulo 2^32
    send_state_record<wire_msg::signaling>(to, event,
                                           merge_key{MSG_SIGNALING, member.member_id, room.info.room_id});
}

void create_room(client_slot& slot, uint32_t request_id, wire_buf& payload) {
    if (slot.room_id != 0) return send_error(slot, request_id, ERR_ALREADY_IN_ROOM, "already in a room");
    // A draining server ends by itself once its rooms have; it starts no more.
    room_slot* room = S.draining.load(std::memory_order_relaxed) ? nullptr : take_free_room_slot();
    if (!room) return send_error(slot, request_id, ERR_IN_USE, "no room left");

    std::memset(static_cast<void*>(room), 0, sizeof *room);
    room_info& info = change_room(*room);
    read_create_request(payload, info);
    // in_use is still 0 and no room id has been spent, so the half-filled slot simply stays free.
    if (payload.err) return send_error(slot, request_id, ERR_BAD_REQUEST, "bad create request");

    info.slots = clamp_slots(info.slots);
    if (info.world == 0) info.world = 1;
    info.room_marker = ROOM_MARKER;
    info.room_id = S.next_room_id++;
    room->in_use = 1;
    room->next_member_id = MEMBER_ID_FIRST;
    budget_fill(room->hold, ROOM_HOLD_BURST_MS, core_now_ms());

    member_info& creator = info.members[0];
    // The creator's attributes were already decoded into this record, so it must not be cleared
    // here.
    fill_member(creator, *room, slot, MEMBER_FLAG_OWNER);
    info.member_count = 1;
    room->member_slots[0] = static_cast<uint16_t>(slot_index(slot));
    info.owner_id = creator.member_id;
    slot.room_id = info.room_id;
    slot.member_id = creator.member_id;
    refresh_room_flags(info);
    S.rooms_created++;

    logline("%s created room %llu (world %u, %u slots, flags %#x, %s)", slot.name,
            static_cast<unsigned long long>(info.room_id), info.world, info.slots, info.flags,
            info.has_password ? "password" : "open");
    // This makes the kept record fresh again, so any later write to the room needs another
    // change_room first.
    send_room(slot, request_id, *room);
}

void join_room(client_slot& slot, uint32_t request_id, wire_buf& payload) {
    const server_msg::join_room& req = join_scratch;
    wire_get_payload<wire_msg::join_room>(payload, join_scratch);
    if (payload.err) return send_error(slot, request_id, ERR_BAD_REQUEST, "bad join request");
    if (slot.room_id != 0) return send_error(slot, request_id, ERR_ALREADY_IN_ROOM, "already in a room");

    room_slot* room = find_room(req.room_id);
    if (!room) return send_error(slot, request_id, ERR_NO_SUCH_ROOM, "no such room");
    // The checks read through a const view; change_room waits until the join is certain, so a
    // refused join leaves the kept record valid.
    const room_info& seen = room->info;
    // The first test also keeps member_count a valid index for the new record below.
    if (seen.member_count >= ROOM_MAX_MEMBERS || seen.member_count >= seen.slots)
        return send_error(slot, request_id, ERR_ROOM_FULL, "room full");
    if (seen.flags & ROOM_FLAG_CLOSED) return send_error(slot, request_id, ERR_ROOM_FULL, "room closed");
    if (seen.has_password && (!req.password_given || req.password != seen.password))
        return send_error(slot, request_id, ERR_WRONG_PASSWORD, "wrong password");

    room_info& info = change_room(*room);
    // The count before the increment is the index of the first unused record, and member_slots
    // must use the same index to stay in step.
    member_info& joined = info.members[info.member_count];
    clear_member_except_attrs(joined);
    joined.member_attrs = req.member_attrs;
    fill_member(joined, *room, slot, 0);
    room->member_slots[info.member_count] = static_cast<uint16_t>(slot_index(slot));
    info.member_count++;
    slot.room_id = info.room_id;
    slot.member_id = joined.member_id;
    refresh_room_flags(info);

    logline("%s joined room %llu (%u of %u)", slot.name, static_cast<unsigned long long>(info.room_id),
            static_cast<unsigned>(info.member_count), info.slots);
    // The joiner gets the whole room, itself included, before any introductions, and is therefore
    // left out of the join event.
    send_room(slot, request_id, *room);
    send_member_event(*room, MSG_MEMBER_JOINED, joined, 1, &slot);
    introduce_joiner(slot, *room, joined);
}
