// Member and room records: their encoders (including the sent-copy form of a
// stored room, written without copying the record) and their decoders, which
// fill a cleared record and leave no partly decoded list or member visible.
#include <cstring>

#include "wire/sink.h"
#include "wire/wire.h"

using namespace wire_detail;

namespace {

// A stored name always has its NUL within the field; bounding the scan keeps a
// record without one from being read past its end.
uint16_t name_length(const char (&name)[NAME_FIELD_SIZE]) {
    const void* nul = std::memchr(name, 0, NAME_FIELD_SIZE - 1);
    if (!nul) return NAME_FIELD_SIZE - 1;
    return static_cast<uint16_t>(static_cast<const char*>(nul) - name);
}

uint16_t member_count_sent(const room_info& room) {
    return room.member_count < ROOM_MAX_MEMBERS ? room.member_count : static_cast<uint16_t>(ROOM_MAX_MEMBERS);
}

template <class Sink>
void encode_member(Sink& s, const member_info& m) {
    s.u16(m.member_id);
    s.u16(m.virtual_address);
    s.u16(m.game_port);
    s.u8(m.team);
    s.u8(m.member_marker);
    s.u32(m.member_flags);
    s.u32(m.player_kind);
    s.u32(m.latency);
    s.u64(m.player_key);
    s.u64(m.join_time);
    s.string(m.name, name_length(m.name));
    encode_bin_list(s, m.member_attrs);
}

template <class Sink>
void encode_room(Sink& s, const room_info& room, uint16_t self_id, uint64_t password) {
    s.u16(room.room_marker);
    s.u16(room.owner_id);
    s.u16(self_id);
    s.u32(room.world);
    s.u32(room.slots);
    s.u32(room.flags);
    s.u64(room.creator_value);
    s.u64(room.room_id);
    s.u64(room.room_value);
    s.u64(room.member_mask);
    s.u64(password);
    s.u8(room.has_password);
    s.u8(room.param1);
    s.u8(room.param2);
    s.u16(room.param3);
    encode_bin_list(s, room.room_attrs);
    encode_bin_list(s, room.extra_attrs);
    encode_bin_list(s, room.search_attrs);
    encode_int_list(s, room.search_ints);
    uint16_t n = member_count_sent(room);
    s.u16(n);
    for (uint16_t i = 0; i < n; ++i)
        encode_member(s, room.members[i]);
}

uint64_t member_size(const member_info& m) {
    return measure([&](auto& sink) { encode_member(sink, m); });
}

void put_room_as(wire_buf& w, const room_info& room, uint16_t self_id, uint64_t password) {
    put_sized(w, wire_room_size(room), [&](auto& sink) { encode_room(sink, room, self_id, password); });
}

// A failed room shows no list at all, not only those after the failure, so no
// caller can mistake a half-decoded room for a smaller one.
void hide_lists(room_info& room) {
    room.room_attrs.count = 0;
    room.extra_attrs.count = 0;
    room.search_attrs.count = 0;
    room.search_ints.count = 0;
}

}  // namespace

uint64_t wire_member_size(const member_info& m) {
    return member_size(m);
}

uint64_t wire_room_size(const room_info& room) {
    return measure([&](auto& sink) { encode_room(sink, room, room.self_id, room.password); });
}

void wire_put_member(wire_buf& w, const member_info& m) {
    put_sized(w, member_size(m), [&](auto& sink) { encode_member(sink, m); });
}

void wire_put_room(wire_buf& w, const room_info& room) {
    put_room_as(w, room, room.self_id, room.password);
}

void wire_put_room_copy(wire_buf& w, const room_info& room, uint16_t self_id) {
    put_room_as(w, room, self_id, 0);
}

void wire_get_member(wire_buf& r, member_info& m) {
    std::memset(&m, 0, sizeof m);
    m.member_id = wire_get_u16(r);
    m.virtual_address = wire_get_u16(r);
    m.game_port = wire_get_u16(r);
    m.team = wire_get_u8(r);
    m.member_marker = wire_get_u8(r);
    m.member_flags = wire_get_u32(r);
    m.player_kind = wire_get_u32(r);
    m.latency = wire_get_u32(r);
    m.player_key = wire_get_u64(r);
    m.join_time = wire_get_u64(r);
    wire_get_string(r, m.name, sizeof m.name);
    wire_get_bin_list(r, m.member_attrs);
}

void wire_get_room(wire_buf& r, room_info& room) {
    std::memset(&room, 0, sizeof room);
    room.room_marker = wire_get_u16(r);
    room.owner_id = wire_get_u16(r);
    room.self_id = wire_get_u16(r);
    room.world = wire_get_u32(r);
    room.slots = wire_get_u32(r);
    room.flags = wire_get_u32(r);
    room.creator_value = wire_get_u64(r);
    room.room_id = wire_get_u64(r);
    room.room_value = wire_get_u64(r);
    room.member_mask = wire_get_u64(r);
    room.password = wire_get_u64(r);
    room.has_password = wire_get_u8(r);
    room.param1 = wire_get_u8(r);
    room.param2 = wire_get_u8(r);
    room.param3 = wire_get_u16(r);
    wire_get_bin_list(r, room.room_attrs);
    wire_get_bin_list(r, room.extra_attrs);
    wire_get_bin_list(r, room.search_attrs);
    wire_get_int_list(r, room.search_ints);
    uint16_t n = wire_get_u16(r);
    if (n > ROOM_MAX_MEMBERS) r.err = 1;
    for (uint16_t i = 0; i < n && !r.err; ++i)
        wire_get_member(r, room.members[i]);
    if (r.err) {
        hide_lists(room);
        return;
    }
    room.member_count = n;
}
