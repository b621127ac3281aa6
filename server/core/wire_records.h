// The server's side of the message layouts (wire/messages.h): the fixed
// records it decodes requests and registrations into, and the fixed field
// types they use on the streams. Nothing here allocates, so no request can
// fail for want of memory; the records of several KB live in static scratch
// of the handler that reads them. Replies and events are written from
// records that refer to the server's state, defined where they are sent.
//
// The in-tree tools and load generators write requests from these records
// too. create_room has none here: its senders fill create_room_params
// (wire/wire.h), and the server reads that request straight into the new
// room.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "wire/messages.h"
#include "wire/wire.h"

// ---------------------------------------------------------------- field types

// A blob read into fixed room: the first `len` bytes of `bytes`.
template <size_t N>
struct wire_bytes {
    uint32_t len;
    std::array<uint8_t, N> bytes;
    const uint8_t* data() const { return bytes.data(); }
    size_t size() const { return len; }
};

// A counted sequence of which the first N items are kept; the others are read
// and dropped, so what follows them still decodes.
template <class T, size_t N>
struct wire_kept {
    uint16_t count;
    std::array<T, N> items;
    size_t size() const { return count; }
    const T& operator[](size_t i) const { return items[i]; }
};

// A stored room as the server sends it (see wire_put_room_copy).
struct wire_room_copy {
    const room_info* room;
    uint16_t self_id;
};

// ---------------------------------------------------------------- the field types on the streams

// Into a fixed field: what does not fit is cut.
template <size_t N>
void wire_string(wire_read_stream& s, char (&text)[N]) {
    wire_get_string(s.r, text, N);
}

template <size_t N>
void wire_blob(wire_read_stream& s, wire_bytes<N>& b) {
    b.len = wire_get_blob(s.r, b.bytes.data(), N);
}

template <class T, size_t N, class Item>
void wire_items(wire_read_stream& s, wire_kept<T, N>& kept, uint32_t n, Item item) {
    kept.count = 0;
    for (uint32_t i = 0; i < n && !s.r.err; ++i) {
        T dropped{};
        item(s, kept.count < N ? kept.items[kept.count] : dropped);
        if (kept.count < N) kept.count++;
    }
}

inline void wire_room(wire_write_stream& s, const wire_room_copy& c) {
    wire_put_room_copy(s.w, *c.room, c.self_id);
}

inline void wire_room(wire_size_stream& s, const wire_room_copy& c) {
    s.size += wire_room_size(*c.room);
}

// ---------------------------------------------------------------- requests

// One record per request, named as its layout in wire_msg.
namespace server_msg {

struct hello {
    uint32_t protocol_version;
    uint64_t player_key;
    char name[NAME_FIELD_SIZE];  // as the server keeps it: longer names are cut
    uint32_t player_kind;
    uint16_t requested_address;
    uint16_t game_port;
};

struct join_room {
    uint64_t room_id;
    uint8_t password_given;
    uint64_t password;
    bin_list member_attrs;
};

struct room_request {
    uint64_t room_id;
};

using leave_room = room_request;
using get_room = room_request;

struct search_rooms {
    room_search query;
};

struct get_rooms {
    wire_kept<uint64_t, wire_msg::GET_ROOMS_MAX_IDS> room_ids;
};

struct member_request {
    uint64_t room_id;
    uint16_t member_id;
};

using get_member = member_request;
using kick_member = member_request;

struct update_room {
    uint64_t room_id;
    uint32_t flag_mask;
    uint32_t flag_values;
    bin_list room_attrs;
    uint8_t value_present;
    uint64_t room_value;
};

struct update_room_search {
    uint64_t room_id;
    int_list search_ints;
    bin_list search_attrs;
    bin_list extra_attrs;
};

struct update_member {
    uint64_t room_id;
    uint16_t member_id;
    uint8_t team;
    bin_list member_attrs;
};

struct set_room_params {
    uint64_t room_id;
    uint8_t param1;
    uint8_t param2;
    uint16_t param3;
};

struct send_room_data {
    uint64_t room_id;
    uint8_t mode;
    uint8_t tag;
    wire_kept<uint16_t, wire_msg::ROOM_DATA_MAX_TARGETS> targets;
    wire_bytes<wire_msg::ROOM_DATA_MAX> data;
};

struct latency_update {
    uint32_t latency;
};

struct set_player_attributes {
    bin_list player_attrs;
};

struct set_game_port {
    uint16_t game_port;
};

struct relay_registration {
    relay_header header;
    uint64_t relay_token;
    uint16_t game_port;
    std::optional<uint32_t> latency;
};

}  // namespace server_msg
