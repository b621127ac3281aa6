// Every message of the protocol written down once: each request, reply and
// event, and the UDP registration, is a descriptor in `wire_msg` whose
// `fields` function names its fields in wire order. The same function runs
// over the streams of wire/stream.h: one writes a payload, one reads it with
// the sticky error rule, one counts its bytes. A descriptor holds the layout
// alone: it reads and writes any record that has fields of those names, so
// the server decodes into fixed records of its own (no allocation, see
// server/core/wire_records.h), while the client library fills records with
// strings and vectors (client/wire_fields.h); the layout is the same text
// for both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "wire/stream.h"
#include "wire/wire.h"

// No server holds more rooms than this, so no list read carries more.
constexpr uint32_t ROOM_LIST_MAX_ROOMS = 256;

// ---------------------------------------------------------------- messages

namespace wire_msg {

// A message without payload fields.
template <uint16_t Type>
struct empty {
    static constexpr uint16_t TYPE = Type;
    template <class S, class M>
    static constexpr void fields(S&, M&) {}
};

constexpr uint32_t PROTOCOL_VERSION = 1;

// ------------------------------------------------ requests

struct hello {
    static constexpr uint16_t TYPE = MSG_HELLO;

    template <class S, class M>
    static constexpr void fields(S& s, M& m) {
        s.u32(m.protocol_version);
        s.u64(m.player_key);
        s.string(m.name);
        s.u32(m.player_kind);
        s.u16(m.requested_address);
        s.u16(m.game_port);
    }
};

using world_summary_request = empty<MSG_WORLD_SUMMARY_REQUEST>;

// The room's own fields, then the creator's member attributes: from a
// create_room_params, or straight into a room_info (its fields have the same
// names) and its first member's attributes.
struct create_room {
    static constexpr uint16_t TYPE = MSG_CREATE_ROOM;

    template <class S, class M>
    static constexpr void fields(S& s, M& m) {
        fields(s, m, m.member_attrs);
    }

    template <class S, class Room, class Attrs>
    static constexpr void fields(S& s, Room& m, Attrs& member_attrs) {
        s.u32(m.world);
        s.u32(m.slots);
        s.u32(m.flags);
        s.u64(m.creator_value);
        s.u8(m.has_password);
        s.u64(m.password);
        s.u64(m.room_value);
        s.u8(m.param1);
        s.u8(m.param2);
        s.u16(m.param3);
        s.list(m.room_attrs);
        s.list(m.extra_attrs);
        s.list(m.search_attrs);
        s.ints(m.search_ints);
        s.list(member_attrs);
    }
};

struct join_room {
    static constexpr uint16_t TYPE = MSG_JOIN_ROOM;

    template <class S, class M>
    static constexpr void fields(S& s, M& m) {
        s.u64(m.room_id);
        s.u8(m.password_given);
        s.u64(m.password);
        s.list(m.member_attrs);
    }
};

// The requests that name one room and nothing else.
template <uint16_t Type>
struct room_request {
    static constexpr uint16_t TYPE = Type;

    template <class S, class M>
    static constexpr void fields(S& s, M& m) {
        s.u64(m.room_id);
    }
};

using leave_room = room_request<MSG_LEAVE_ROOM>;
using get_room = room_request<MSG_GET_ROOM>;

struct search_rooms {
    static constexpr uint16_t TYPE = MSG_SEARCH_ROOMS;

    template <class S, class M>
    static constexpr void fields(S& s, M& m) {
        s.search(m.query);
    }
};

constexpr uint16_t GET_ROOMS_MAX_IDS = 16;  // ids past these are not looked at

struct get_rooms {
    static constexpr uint16_t TYPE = MSG_GET_ROOMS;

    template <class S, class M>
    static constexpr void fields(S& s, M& m) {
        s.items16(m.room_ids, [](auto& in, auto&& id) { in.u64(id); });
    }
};

// The requests that name one member of one room.
template <uint16_t Type>
struct member_request {
    static constexpr uint16_t TYPE = Type;

    template <class S, class M>
    static constexpr void fields(S& s, M& m) {
        s.u64(m.room_id);
        s.u16(m.member_id);
    }
};

using get_member = member_request<MSG_GET_MEMBER>;
using kick_member = member_request<MSG_KICK_MEMBER>;

struct update_room {
    static constexpr uint16_t TYPE = MSG_UPDATE_ROOM;

    template <class S, class M>
    static constexpr void fields(S& s, M& m) {
        s.u64(m.room_id);
        s.u32(m.flag_mask);
        s.u32(m.flag_values);
        s.list(m.room_attrs);
        s.u8(m.value_present);
        s.u64(m.room_value);
    }
};

struct update_room_search {
    static constexpr uint16_t TYPE = MSG_UPDATE_ROOM_SEARCH;

    template <class S, class M>
    static constexpr void fields(S& s, M& m) {
        s.u64(m.room_id);
        s.ints(m.search_ints);
        s.list(m.search_attrs);
        s.list(m.extra_attrs);
    }
};

struct update_member {
    static constexpr uint16_t TYPE = MSG_UPDATE_MEMBER;

    template <class S, class M>
    static constexpr void fields(S& s, M& m) {
        s.u64(m.room_id);
        s.u16(m.member_id);
        s.u8(m.team);
        s.list(m.member_attrs);
    }
};

struct set_room_params {
    static constexpr uint16_t TYPE = MSG_SET_ROOM_PARAMS;

    template <class S, class M>
    static constexpr void fields(S& s, M& m) {
        s.u64(m.room_id);
        s.u8(m.param1);
        s.u8(m.param2);
        s.u16(m.param3);
    }
};

constexpr uint32_t ROOM_DATA_MAX = 8192;
constexpr uint16_t ROOM_DATA_MAX_TARGETS = 16;

struct send_room_data {
    static constexpr uint16_t TYPE = MSG_SEND_ROOM_DATA;

    template <class S, class M>
    static constexpr void fields(S& s, M& m) {
        s.u64(m.room_id);
        s.u8(m.mode);
        s.u8(m.tag);
        s.items16(m.targets, [](auto& in, auto&& id) { in.u16(id); });
        s.blob(m.data);
    }
};

struct latency_update {
    static constexpr uint16_t TYPE = MSG_LATENCY_UPDATE;

    template <class S, class M>
    static constexpr void fields(S& s, M& m) {
        s.fixed_u64(0);  // ignored by the server
        s.u32(m.latency);
    }
};

struct set_player_attributes {
    static constexpr uint16_t TYPE = MSG_SET_PLAYER_ATTRIBUTES;

    template <class S, class M>
    static constexpr void fields(S& s, M& m) {
        s.list(m.player_attrs);
    }
};

struct set_game_port {
    static constexpr uint16_t TYPE = MSG_SET_GAME_PORT;

    template <class S, class M>
    static constexpr void fields(S& s, M& m) {
        s.u16(m.game_port);
    }
};

// ------------------------------------------------ replies

struct hello_reply {
    static constexpr uint16_t TYPE = MSG_HELLO_REPLY;

    template <class S, class M>
    static constexpr void fields(S& s, M& m) {
        s.u32(m.protocol_version);
        s.u16(m.virtual_address);
        s.u64(m.relay_token);
        s.u16(m.server_port);
        s.fixed_u16(1);
        s.fixed_u32(1);
        s.string(m.server_name);
    }
};

using ok = empty<MSG_OK>;

struct error {
    static constexpr uint16_t TYPE = MSG_ERROR;

    template <class S, class M>
    static constexpr void fields(S& s, M& m) {
        s.u32(m.code);
        s.string(m.text);
    }
};

// Items with the fields world, rooms and players.
struct world_summary {
    static constexpr uint16_t TYPE = MSG_WORLD_SUMMARY;

    template <class S, class M>
    static constexpr void fields(S& s, M& m) {
        s.items32(m.worlds, UINT32_MAX, [](auto& in, auto&& e) {
            in.u32(e.world);
            in.u32(e.rooms);
            in.u32(e.players);
        });
    }
};

struct room_reply {
    static constexpr uint16_t TYPE = MSG_ROOM_REPLY;

    template <class S, class M>
    static constexpr void fields(S& s, M& m) {
        s.room(m.room);
    }
};

struct room_list {
    static constexpr uint16_t TYPE = MSG_ROOM_LIST;

    template <class S, class M>
    static constexpr void fields(S& s, M& m) {
        s.u32(m.start);
        s.u32(m.total);
        s.items32(m.rooms, ROOM_LIST_MAX_ROOMS, [](auto& in, auto&& room) { in.room(room); });
    }
};

struct member_reply {
    static constexpr uint16_t TYPE = MSG_MEMBER_REPLY;

    template <class S, class M>
    static constexpr void fields(S& s, M& m) {
        s.member(m.member);
    }
};

struct latency_reply {
    static constexpr uint16_t TYPE = MSG_LATENCY_REPLY;

    template <class S, class M>
    static constexpr void fields(S& s, M& m) {
        s.u32(m.latency);
    }
};

// ------------------------------------------------ events

// member_joined (value 1) and member_left (value: the reason).
struct member_event {
    template <class S, class M>
    static constexpr void fields(S& s, M& m) {
        s.u64(m.room_id);
        s.member(m.member);
        s.u8(m.value);
        s.empty_blob();
    }
};

struct removed_from_room {
    static constexpr uint16_t TYPE = MSG_REMOVED_FROM_ROOM;

    template <class S, class M>
    static constexpr void fields(S& s, M& m) {
        s.u64(m.room_id);
        s.u8(m.reason);
        s.empty_blob();
    }
};

struct room_destroyed {
    static constexpr uint16_t TYPE = MSG_ROOM_DESTROYED;

    template <class S, class M>
    static constexpr void fields(S& s, M& m) {
        s.u64(m.room_id);
        s.fixed_u8(1);
        s.empty_blob();
    }
};

struct owner_changed {
    static constexpr uint16_t TYPE = MSG_OWNER_CHANGED;

    template <class S, class M>
    static constexpr void fields(S& s, M& m) {
        s.u64(m.room_id);
        s.u16(m.previous_owner);
        s.u16(m.new_owner);
        s.fixed_u8(1);
        s.u8(m.has_password);
        s.u64(m.password);
        s.empty_blob();
    }
};

struct room_updated {
    static constexpr uint16_t TYPE = MSG_ROOM_UPDATED;

    template <class S, class M>
    static constexpr void fields(S& s, M& m) {
        s.u64(m.room_id);
        s.u32(m.previous_flags);
        s.room(m.room);
    }
};

struct member_updated {
    static constexpr uint16_t TYPE = MSG_MEMBER_UPDATED;

    template <class S, class M>
    static constexpr void fields(S& s, M& m) {
        s.u64(m.room_id);
        s.member(m.member);
    }
};

struct room_data {
    static constexpr uint16_t TYPE = MSG_ROOM_DATA;

    template <class S, class M>
    static constexpr void fields(S& s, M& m) {
        s.u64(m.room_id);
        s.u16(m.from_member_id);
        s.u8(m.mode);
        s.u8(m.tag);
        s.blob(m.data);
    }
};

struct signaling {
    static constexpr uint16_t TYPE = MSG_SIGNALING;

    template <class S, class M>
    static constexpr void fields(S& s, M& m) {
        s.u64(m.room_id);
        s.u16(m.member_id);
        s.fixed_u8(1);
        s.u16(m.virtual_address);
        s.u16(m.game_port);
        s.u32(m.combined_latency);
    }
};

// ------------------------------------------------ UDP

// A whole registration datagram: the relay header (kind RELAY_REGISTER), the
// player's relay token, its game port (0: keep the stored one) and, from
// senders that know it, its latency.
struct relay_registration {
    template <class S, class M>
    static constexpr void fields(S& s, M& m) {
        s.relay(m.header);
        s.u64(m.relay_token);
        s.u16(m.game_port);
        s.trailing_u32(m.latency);
    }
};

}  // namespace wire_msg

// The shortest registration the server reads: one without latency.
constexpr uint64_t RELAY_REGISTER_MIN_SIZE = [] {
    struct {
        relay_header header;
        uint64_t relay_token;
        uint16_t game_port;
        std::optional<uint32_t> latency;
    } shortest{};
    return wire_payload_size<wire_msg::relay_registration>(shortest);
}();
