// Member and room records: one field function each, in wire order, serves the
// encoders (including the sent-copy form of a stored room, written without
// copying the record), the sizes and the decoders, which fill a cleared record
// and leave no partly decoded list or member visible.
#include <cstring>

#include "wire/stream.h"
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

template <class Stream>
void name_field(Stream& s, const char (&name)[NAME_FIELD_SIZE]) {
    s.string(name, name_length(name));
}

void name_field(wire_read_stream& s, char (&name)[NAME_FIELD_SIZE]) {
    wire_get_string(s.r, name, NAME_FIELD_SIZE);
}

// The member record, in wire order; Member is const when written.
template <class Stream, class Member>
void member_fields(Stream& s, Member& m) {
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
    name_field(s, m.name);
    s.list(m.member_attrs);
}

// The room record, in wire order. self_id and password are apart because the
// sent-copy form writes other values in their place.
template <class Stream, class Room, class Id, class Password>
void room_fields(Stream& s, Room& room, Id& self_id, Password& password) {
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
    s.list(room.room_attrs);
    s.list(room.extra_attrs);
    s.list(room.search_attrs);
    s.ints(room.search_ints);
    // member_count travels here, right before the members it counts.
    s.counted(room.member_count, room.members, [](auto& in, auto& m) { member_fields(in, m); });
}

void put_room_as(wire_buf& w, const room_info& room, uint16_t self_id, uint64_t password) {
    put_measured(w, [&](auto& s) { room_fields(s, room, self_id, password); });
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
    return measure([&](auto& s) { member_fields(s, m); });
}

uint64_t wire_room_size(const room_info& room) {
    return measure([&](auto& s) { room_fields(s, room, room.self_id, room.password); });
}

void wire_put_member(wire_buf& w, const member_info& m) {
    put_measured(w, [&](auto& s) { member_fields(s, m); });
}

void wire_put_room(wire_buf& w, const room_info& room) {
    put_room_as(w, room, room.self_id, room.password);
}

void wire_put_room_copy(wire_buf& w, const room_info& room, uint16_t self_id) {
    put_room_as(w, room, self_id, 0);
}

void wire_get_member(wire_buf& r, member_info& m) {
    std::memset(&m, 0, sizeof m);
    wire_read_stream s{r};
    member_fields(s, m);
}

void wire_get_room(wire_buf& r, room_info& room) {
    std::memset(&room, 0, sizeof room);
    wire_read_stream s{r};
    room_fields(s, room, room.self_id, room.password);
    if (r.err) hide_lists(room);
}
