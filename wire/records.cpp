// Member and room records: one field function each, in wire order, serves the
// encoders (including the sent-copy form of a stored room, written without
// copying the record), the sizes and the decoders, which fill a cleared record
// and leave no partly decoded list or member visible.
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

// The messages' read stream reads what the sinks write: the same field
// functions below serve both, with the sticky error rule standing in for the
// sinks' bounds.
using read_sink = wire_read_stream;

template <class Sink>
void name_field(Sink& s, const char (&name)[NAME_FIELD_SIZE]) {
    s.string(name, name_length(name));
}

void name_field(read_sink& s, char (&name)[NAME_FIELD_SIZE]) {
    wire_get_string(s.r, name, NAME_FIELD_SIZE);
}

template <class Sink>
void list_field(Sink& s, const bin_list& list) {
    encode_bin_list(s, list);
}

void list_field(read_sink& s, bin_list& list) {
    wire_get_bin_list(s.r, list);
}

template <class Sink>
void ints_field(Sink& s, const int_list& list) {
    encode_int_list(s, list);
}

void ints_field(read_sink& s, int_list& list) {
    wire_get_int_list(s.r, list);
}

// The member record, in wire order; Member is const when written.
template <class Sink, class Member>
void member_fields(Sink& s, Member& m) {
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
    list_field(s, m.member_attrs);
}

template <class Sink>
void members_field(Sink& s, const room_info& room) {
    uint16_t n = member_count_sent(room);
    s.u16(n);
    for (uint16_t i = 0; i < n; ++i)
        member_fields(s, room.members[i]);
}

// member_count is set only once every member has decoded.
void members_field(read_sink& s, room_info& room) {
    uint16_t n = wire_get_u16(s.r);
    if (n > ROOM_MAX_MEMBERS) s.r.err = 1;
    for (uint16_t i = 0; i < n && !s.r.err; ++i)
        wire_get_member(s.r, room.members[i]);
    if (!s.r.err) room.member_count = n;
}

// The room record, in wire order. self_id and password are apart because the
// sent-copy form writes other values in their place.
template <class Sink, class Room, class Id, class Password>
void room_fields(Sink& s, Room& room, Id& self_id, Password& password) {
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
    list_field(s, room.room_attrs);
    list_field(s, room.extra_attrs);
    list_field(s, room.search_attrs);
    ints_field(s, room.search_ints);
    members_field(s, room);
}

template <class Sink>
void encode_member(Sink& s, const member_info& m) {
    member_fields(s, m);
}

template <class Sink>
void encode_room(Sink& s, const room_info& room, uint16_t self_id, uint64_t password) {
    room_fields(s, room, self_id, password);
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
    read_sink s{r};
    member_fields(s, m);
}

void wire_get_room(wire_buf& r, room_info& room) {
    std::memset(&room, 0, sizeof room);
    read_sink s{r};
    room_fields(s, room, room.self_id, room.password);
    if (r.err) hide_lists(room);
}
