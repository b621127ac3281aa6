// The kept records of the rooms and the search's compact keys (see
// room_cache.h). A record lives in fixed room of its slot, as large as the
// largest room the encoder can write, so keeping it can never fail; only the
// pages a room's record has used are ever touched.
#include "room_cache.h"

#include <bitset>
#include <cstring>

#include "core.h"

namespace {

// The fixed fields ahead of a room's first list and of a member's name.
constexpr uint64_t ROOM_HEAD_BYTES = 63;
constexpr uint64_t MEMBER_HEAD_BYTES = 36;
// Where self_id sits in a room's record.
constexpr uint64_t ROOM_SELF_ID_AT = 4;
constexpr uint64_t LIST_RECORD_MAX = 2 + LIST_MAX_ENTRIES * (2 + 4 + ATTR_VALUE_MAX);
constexpr uint64_t INT_LIST_RECORD_MAX = 2 + LIST_MAX_ENTRIES * (2 + 4);
constexpr uint64_t MEMBER_RECORD_MAX = MEMBER_HEAD_BYTES + 2 + (NAME_FIELD_SIZE - 1) + LIST_RECORD_MAX;
// A room whose lists are all full, with 16 members whose names and lists are.
constexpr uint64_t ROOM_RECORD_MAX =
    ROOM_HEAD_BYTES + 3 * LIST_RECORD_MAX + INT_LIST_RECORD_MAX + 2 + ROOM_MAX_MEMBERS * MEMBER_RECORD_MAX;
static_assert(ROOM_RECORD_MAX == 157577);

struct room_record {
    uint32_t size;  // 0: the room could not be kept (never expected); it is encoded at each send
    // Where each member's bytes begin, and where the last one's end.
    std::array<uint32_t, ROOM_MAX_MEMBERS + 1> member_at;
    std::array<uint8_t, ROOM_RECORD_MAX> bytes;
};

// Owner: the lobby's thread, like the rooms.
std::array<room_record, MAX_ROOMS> records;
std::bitset<MAX_ROOMS> record_stale;
std::array<room_search_key, MAX_ROOMS> keys;
std::bitset<MAX_ROOMS> key_stale;

size_t index_of(const room_slot& room) {
    return static_cast<size_t>(&room - S.rooms.data());
}

uint16_t members_sent(const room_info& info) {
    return info.member_count < ROOM_MAX_MEMBERS ? info.member_count : static_cast<uint16_t>(ROOM_MAX_MEMBERS);
}

// Encodes into borrowed bytes: a writer that cannot grow fails instead.
uint64_t encode_into(uint8_t* bytes, uint64_t cap, const room_info& info) {
    wire_buf w{};
    w.data = bytes;
    w.cap = cap;
    wire_put_room_copy(w, info, 0);
    return w.err ? 0 : w.len;
}

// The members are the record's tail, so their offsets follow from their sizes.
void locate_members(room_record& r, const room_info& info) {
    uint16_t n = members_sent(info);
    uint64_t at = r.size;
    for (uint16_t i = 0; i < n; ++i)
        at -= wire_member_size(info.members[i]);
    for (uint16_t i = 0; i < n; ++i) {
        r.member_at[i] = static_cast<uint32_t>(at);
        at += wire_member_size(info.members[i]);
    }
    r.member_at[n] = static_cast<uint32_t>(at);
}

const room_record& fresh_record(const room_slot& room) {
    size_t i = index_of(room);
    room_record& r = records[i];
    if (!record_stale[i]) return r;
    r.size = static_cast<uint32_t>(encode_into(r.bytes.data(), r.bytes.size(), room.info));
    if (r.size) locate_members(r, room.info);
    record_stale.reset(i);
    return r;
}

}  // namespace

room_info& change_room(room_slot& room) {
    size_t i = index_of(room);
    record_stale.set(i);
    key_stale.set(i);
    return room.info;
}

const std::array<room_search_key, MAX_ROOMS>& room_search_keys() {
    if (key_stale.none()) return keys;
    for (size_t i = 0; i < MAX_ROOMS; ++i) {
        if (!key_stale[i]) continue;
        const room_slot& room = S.rooms[i];
        keys[i] = room_search_key{room.info.world, room.info.flags, room.in_use};
    }
    key_stale.reset();
    return keys;
}

void wire_room(wire_write_stream& s, const cached_room& c) {
    const room_record& r = fresh_record(*c.room);
    if (r.size == 0) return wire_put_room_copy(s.w, c.room->info, c.self_id);
    wire_put_bytes(s.w, r.bytes.data(), r.size);
    if (s.w.err) return;
    wire_detail::store_u16(s.w.data + s.w.len - r.size + ROOM_SELF_ID_AT, c.self_id);
}

void wire_room(wire_size_stream& s, const cached_room& c) {
    s.size += cached_room_size(*c.room);
}

void wire_member(wire_write_stream& s, const cached_member& c) {
    const room_record& r = fresh_record(*c.room);
    const member_info& m = c.room->info.members[static_cast<size_t>(c.index)];
    if (r.size == 0) return wire_put_member(s.w, m);
    size_t i = static_cast<size_t>(c.index);
    wire_put_bytes(s.w, r.bytes.data() + r.member_at[i], r.member_at[i + 1] - r.member_at[i]);
}

void wire_member(wire_size_stream& s, const cached_member& c) {
    const room_record& r = fresh_record(*c.room);
    size_t i = static_cast<size_t>(c.index);
    s.size += r.size ? r.member_at[i + 1] - r.member_at[i] : wire_member_size(c.room->info.members[i]);
}

uint64_t cached_room_size(const room_slot& room) {
    const room_record& r = fresh_record(room);
    return r.size ? r.size : wire_room_size(room.info);
}

void room_cache_reset() {
    record_stale.set();
    key_stale.set();
}

const char* room_cache_check() {
    const char* fault = nullptr;
    wire_buf w;
    wire_writer_init(w);
    for (size_t i = 0; i < MAX_ROOMS && !fault; ++i) {
        const room_slot& room = S.rooms[i];
        const room_search_key& k = keys[i];
        if (!key_stale[i] && k.live != room.in_use) fault = "a room's search key is stale";
        if (!room.in_use) continue;
        if (!key_stale[i] && (k.world != room.info.world || k.flags != room.info.flags))
            fault = "a room's search key is stale";
        if (record_stale[i] || fault) continue;
        w.len = 0;
        wire_put_room_copy(w, room.info, 0);
        const room_record& r = records[i];
        if (w.err || r.size != w.len || std::memcmp(r.bytes.data(), w.data, w.len) != 0)
            fault = "a room's kept record differs from its encoding";
    }
    wire_free(w);
    if (fault) return fault;
    for (const auto& room : S.rooms)
        if (room.in_use) fresh_record(room);
    room_search_keys();
    return nullptr;
}
