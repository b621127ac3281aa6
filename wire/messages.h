// Every message of the protocol written down once: each request, reply and
// event, and the UDP registration, is a descriptor in `wire_msg` whose
// `fields` function names its fields in wire order. The same function runs
// over three streams: one writes a payload, one reads it with the sticky
// error rule, one counts its bytes. A descriptor reads and writes any record
// that has fields of those names, so the server decodes into fixed records
// of its own (no allocation), while the client library fills records with
// strings and vectors; the layout is the same text for both.
//
// A request's descriptor is also the record the server decodes it into.
// Replies and events are written from records that refer to the server's
// state, so their descriptors hold the layout alone.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

// No server holds more rooms than this, so no list read carries more.
constexpr uint32_t ROOM_LIST_MAX_ROOMS = 256;

// ---------------------------------------------------------------- streams

// Appends the fields to a writer; the sticky error rule makes a failed put
// end the message.
struct wire_write_stream {
    wire_buf& w;

    void u8(uint8_t v) { wire_put_u8(w, v); }
    void u16(uint16_t v) { wire_put_u16(w, v); }
    void u32(uint32_t v) { wire_put_u32(w, v); }
    void u64(uint64_t v) { wire_put_u64(w, v); }
    // A field whose value the protocol fixes; readers skip it.
    void fixed_u8(uint8_t v) { u8(v); }
    void fixed_u16(uint16_t v) { u16(v); }
    void fixed_u32(uint32_t v) { u32(v); }
    void fixed_u64(uint64_t v) { u64(v); }
    // A u32 that only some senders add at the very end.
    void trailing_u32(const std::optional<uint32_t>& v) {
        if (v) u32(*v);
    }
    void string(const char* text) { wire_put_string(w, text); }
    void string(const std::string& text) { wire_put_string(w, text.c_str()); }
    template <class Bytes>
    void blob(const Bytes& b) {
        wire_put_blob(w, b.data(), static_cast<uint32_t>(b.size()));
    }
    // The empty blob that closes several events.
    void empty_blob() { wire_put_blob(w, nullptr, 0); }
    void list(const bin_list& l) { wire_put_bin_list(w, l); }
    void ints(const int_list& l) { wire_put_int_list(w, l); }
    void member(const member_info& m) { wire_put_member(w, m); }
    void member(const std::unique_ptr<member_info>& m) { member(*m); }
    void room(const room_info& r) { wire_put_room(w, r); }
    void room(const std::unique_ptr<room_info>& r) { room(*r); }
    void room(const wire_room_copy& c) { wire_put_room_copy(w, *c.room, c.self_id); }
    void search(const room_search& q) { wire_put_search(w, q); }
    void relay(const relay_header& h) {
        uint8_t b[RELAY_HEADER_SIZE];
        wire_relay_pack(b, h);
        wire_put_bytes(w, b, sizeof b);
    }
    // A u16 or u32 count, then the items; a sender keeps the count in range.
    template <class Items, class Item>
    void items16(const Items& items, Item item) {
        u16(static_cast<uint16_t>(items.size()));
        for (size_t i = 0; i < items.size(); ++i)
            item(*this, items[i]);
    }
    template <class Items, class Item>
    void items32(const Items& items, uint32_t, Item item) {
        u32(static_cast<uint32_t>(items.size()));
        for (size_t i = 0; i < items.size(); ++i)
            item(*this, items[i]);
    }
};

// Reads the fields from a reader. Once `err` is set every field reads as 0
// or empty, so a record is always filled whole.
struct wire_read_stream {
    wire_buf& r;

    void u8(uint8_t& v) { v = wire_get_u8(r); }
    void u16(uint16_t& v) { v = wire_get_u16(r); }
    void u32(uint32_t& v) { v = wire_get_u32(r); }
    void u64(uint64_t& v) { v = wire_get_u64(r); }
    void fixed_u8(uint8_t) { wire_get_u8(r); }
    void fixed_u16(uint16_t) { wire_get_u16(r); }
    void fixed_u32(uint32_t) { wire_get_u32(r); }
    void fixed_u64(uint64_t) { wire_get_u64(r); }
    void trailing_u32(std::optional<uint32_t>& v) {
        v.reset();
        if (!r.err && r.len - r.pos >= 4) v = wire_get_u32(r);
    }
    // Into a fixed field: what does not fit is cut.
    template <size_t N>
    void string(char (&text)[N]) {
        wire_get_string(r, text, N);
    }
    // Into a std::string: up to the first NUL, as a C string would hold it.
    void string(std::string& text) {
        text.clear();
        uint16_t n = wire_get_u16(r);
        if (r.err) return;
        if (n > r.len - r.pos) {
            r.err = 1;
            return;
        }
        const char* p = reinterpret_cast<const char*>(r.data + r.pos);
        const void* nul = std::memchr(p, 0, n);
        text.assign(p, nul ? static_cast<size_t>(static_cast<const char*>(nul) - p) : n);
        r.pos += n;
    }
    template <size_t N>
    void blob(wire_bytes<N>& b) {
        b.len = wire_get_blob(r, b.bytes.data(), N);
    }
    // Into a vector: as long as the payload can hold.
    void blob(std::vector<uint8_t>& b) {
        b.clear();
        uint32_t n = wire_get_u32(r);
        if (r.err) return;
        if (n > r.len - r.pos) {
            r.err = 1;
            return;
        }
        b.assign(r.data + r.pos, r.data + r.pos + n);
        r.pos += n;
    }
    // Read so that a payload cut short counts as malformed.
    void empty_blob() {
        uint32_t n = wire_get_u32(r);
        if (r.err || n == 0) return;
        if (n > r.len - r.pos) {
            r.err = 1;
            return;
        }
        r.pos += n;
    }
    void list(bin_list& l) { wire_get_bin_list(r, l); }
    void ints(int_list& l) { wire_get_int_list(r, l); }
    void member(member_info& m) { wire_get_member(r, m); }
    void member(std::unique_ptr<member_info>& m) {
        m = std::make_unique<member_info>();
        wire_get_member(r, *m);
    }
    void room(room_info& room) { wire_get_room(r, room); }
    void room(std::unique_ptr<room_info>& room) {
        room = std::make_unique<room_info>();
        wire_get_room(r, *room);
    }
    void search(room_search& q) { wire_get_search(r, q); }
    // Filled whenever the 16 bytes are there; magic and version are the caller's.
    void relay(relay_header& h) {
        if (r.err || r.len - r.pos < RELAY_HEADER_SIZE) {
            r.err = 1;
            return;
        }
        wire_relay_unpack(r.data + r.pos, RELAY_HEADER_SIZE, h);
        r.pos += RELAY_HEADER_SIZE;
    }
    template <class T, size_t N, class Item>
    void items16(wire_kept<T, N>& kept, Item item) {
        uint16_t n = wire_get_u16(r);
        kept.count = 0;
        for (uint32_t i = 0; i < n && !r.err; ++i) {
            T dropped{};
            item(*this, kept.count < N ? kept.items[kept.count] : dropped);
            if (kept.count < N) kept.count++;
        }
    }
    template <class T, class Item>
    void items16(std::vector<T>& items, Item item) {
        read_items(items, wire_get_u16(r), UINT32_MAX, item);
    }
    template <class T, class Item>
    void items32(std::vector<T>& items, uint32_t most, Item item) {
        read_items(items, wire_get_u32(r), most, item);
    }

  private:
    // Every item takes a byte at least: a count beyond what is left, or
    // beyond `most`, is refused before anything is allocated.
    template <class T, class Item>
    void read_items(std::vector<T>& items, uint32_t n, uint32_t most, Item item) {
        items.clear();
        if (r.err) return;
        if (n > most || n > r.len - r.pos) {
            r.err = 1;
            return;
        }
        for (uint32_t i = 0; i < n && !r.err; ++i)
            item(*this, items.emplace_back());
    }
};

// Counts the bytes that wire_write_stream would append.
struct wire_size_stream {
    uint64_t size = 0;

    constexpr void u8(uint8_t) { size += 1; }
    constexpr void u16(uint16_t) { size += 2; }
    constexpr void u32(uint32_t) { size += 4; }
    constexpr void u64(uint64_t) { size += 8; }
    constexpr void fixed_u8(uint8_t) { size += 1; }
    constexpr void fixed_u16(uint16_t) { size += 2; }
    constexpr void fixed_u32(uint32_t) { size += 4; }
    constexpr void fixed_u64(uint64_t) { size += 8; }
    constexpr void trailing_u32(const std::optional<uint32_t>& v) { size += v ? 4u : 0u; }
    void string(const char* text) {
        size_t n = text ? std::strlen(text) : 0;
        size += 2 + (n < WIRE_STRING_MAX ? n : WIRE_STRING_MAX);
    }
    void string(const std::string& text) { string(text.c_str()); }
    template <class Bytes>
    void blob(const Bytes& b) {
        size += 4 + static_cast<uint64_t>(b.size());
    }
    constexpr void empty_blob() { size += 4; }
    void list(const bin_list& l) { size += wire_bin_list_size(l); }
    void ints(const int_list& l) { size += wire_int_list_size(l); }
    void member(const member_info& m) { size += wire_member_size(m); }
    void member(const std::unique_ptr<member_info>& m) { member(*m); }
    void room(const room_info& r) { size += wire_room_size(r); }
    void room(const std::unique_ptr<room_info>& r) { room(*r); }
    void room(const wire_room_copy& c) { size += wire_room_size(*c.room); }
    void search(const room_search& q) { size += wire_search_size(q); }
    constexpr void relay(const relay_header&) { size += RELAY_HEADER_SIZE; }
    template <class Items, class Item>
    constexpr void items16(const Items& items, Item item) {
        size += 2;
        for (size_t i = 0; i < items.size(); ++i)
            item(*this, items[i]);
    }
    template <class Items, class Item>
    constexpr void items32(const Items& items, uint32_t, Item item) {
        size += 4;
        for (size_t i = 0; i < items.size(); ++i)
            item(*this, items[i]);
    }
};

// ---------------------------------------------------------------- using a descriptor

// Msg names the message; Record is whatever holds its fields (Msg itself
// for a request as the server keeps it).
template <class Msg, class Record>
void wire_put_payload(wire_buf& w, const Record& m) {
    wire_write_stream s{w};
    Msg::fields(s, m);
}

template <class Msg, class Record>
void wire_get_payload(wire_buf& r, Record& m) {
    wire_read_stream s{r};
    Msg::fields(s, m);
}

template <class Msg, class Record>
constexpr uint64_t wire_payload_size(const Record& m) {
    wire_size_stream s;
    Msg::fields(s, m);
    return s.size;
}

// A whole frame: header, payload, length. `type` is for the layouts that
// more than one message type shares.
template <class Msg, class Record>
void wire_put_frame(wire_buf& w, uint16_t type, uint32_t request_id, const Record& m) {
    wire_begin(w, type, request_id);
    wire_put_payload<Msg>(w, m);
    wire_finish(w);
}

template <class Msg, class Record>
void wire_put_message(wire_buf& w, uint32_t request_id, const Record& m) {
    wire_put_frame<Msg>(w, Msg::TYPE, request_id, m);
}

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
    uint32_t protocol_version;
    uint64_t player_key;
    char name[NAME_FIELD_SIZE];  // as the server keeps it: longer names are cut
    uint32_t player_kind;
    uint16_t requested_address;
    uint16_t game_port;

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

// A hello as a sender writes it: the name is any C string (cut to the field
// on the wire).
struct hello_text {
    uint32_t protocol_version;
    uint64_t player_key;
    const char* name;
    uint32_t player_kind;
    uint16_t requested_address;
    uint16_t game_port;
};

using world_summary_request = empty<MSG_WORLD_SUMMARY_REQUEST>;

// The room's own fields, then the creator's member attributes.
struct create_room {
    static constexpr uint16_t TYPE = MSG_CREATE_ROOM;
    uint32_t world;
    uint32_t slots;
    uint32_t flags;
    uint64_t creator_value;
    uint8_t has_password;
    uint64_t password;
    uint64_t room_value;
    uint8_t param1;
    uint8_t param2;
    uint16_t param3;
    bin_list room_attrs;
    bin_list extra_attrs;
    bin_list search_attrs;
    int_list search_ints;
    bin_list member_attrs;

    template <class S, class M>
    static constexpr void fields(S& s, M& m) {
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
        s.list(m.member_attrs);
    }
};

struct join_room {
    static constexpr uint16_t TYPE = MSG_JOIN_ROOM;
    uint64_t room_id;
    uint8_t password_given;
    uint64_t password;
    bin_list member_attrs;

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
    uint64_t room_id;

    template <class S, class M>
    static constexpr void fields(S& s, M& m) {
        s.u64(m.room_id);
    }
};

using leave_room = room_request<MSG_LEAVE_ROOM>;
using get_room = room_request<MSG_GET_ROOM>;

struct search_rooms {
    static constexpr uint16_t TYPE = MSG_SEARCH_ROOMS;
    room_search query;

    template <class S, class M>
    static constexpr void fields(S& s, M& m) {
        s.search(m.query);
    }
};

constexpr uint16_t GET_ROOMS_MAX_IDS = 16;  // ids past these are not looked at

struct get_rooms {
    static constexpr uint16_t TYPE = MSG_GET_ROOMS;
    wire_kept<uint64_t, GET_ROOMS_MAX_IDS> room_ids;

    template <class S, class M>
    static constexpr void fields(S& s, M& m) {
        s.items16(m.room_ids, [](auto& in, auto&& id) { in.u64(id); });
    }
};

// The requests that name one member of one room.
template <uint16_t Type>
struct member_request {
    static constexpr uint16_t TYPE = Type;
    uint64_t room_id;
    uint16_t member_id;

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
    uint64_t room_id;
    uint32_t flag_mask;
    uint32_t flag_values;
    bin_list room_attrs;
    uint8_t value_present;
    uint64_t room_value;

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
    uint64_t room_id;
    int_list search_ints;
    bin_list search_attrs;
    bin_list extra_attrs;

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
    uint64_t room_id;
    uint16_t member_id;
    uint8_t team;
    bin_list member_attrs;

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
    uint64_t room_id;
    uint8_t param1;
    uint8_t param2;
    uint16_t param3;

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
    uint64_t room_id;
    uint8_t mode;
    uint8_t tag;
    wire_kept<uint16_t, ROOM_DATA_MAX_TARGETS> targets;
    wire_bytes<ROOM_DATA_MAX> data;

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
    uint32_t latency;

    template <class S, class M>
    static constexpr void fields(S& s, M& m) {
        s.fixed_u64(0);  // ignored by the server
        s.u32(m.latency);
    }
};

struct set_player_attributes {
    static constexpr uint16_t TYPE = MSG_SET_PLAYER_ATTRIBUTES;
    bin_list player_attrs;

    template <class S, class M>
    static constexpr void fields(S& s, M& m) {
        s.list(m.player_attrs);
    }
};

struct set_game_port {
    static constexpr uint16_t TYPE = MSG_SET_GAME_PORT;
    uint16_t game_port;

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
    uint64_t room_id;
    uint16_t member_id;
    uint16_t virtual_address;
    uint16_t game_port;
    uint32_t combined_latency;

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
    relay_header header;
    uint64_t relay_token;
    uint16_t game_port;
    std::optional<uint32_t> latency;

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
constexpr uint64_t RELAY_REGISTER_MIN_SIZE = wire_payload_size<wire_msg::relay_registration>(
    wire_msg::relay_registration{relay_header{}, 0, 0, std::nullopt});
