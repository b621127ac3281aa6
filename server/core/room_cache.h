// Each room's record as the server sends it (the sent-copy form: self_id 0,
// password 0), encoded once per change and reused by room lists, room
// replies and events until the room or one of its members changes; and the
// fields the search tests first, in one compact array over the room slots.
//
// Every change to a room goes through change_room, which marks what is kept
// here stale; the record and the search fields are made again on their next
// read. The invariant check (core_check) compares every kept record with a
// fresh encoding, so a change that bypassed change_room shows at the next
// check.
#pragma once

#include <array>
#include <cstdint>

#include "state.h"
#include "wire/stream.h"

// The one way to a room for writing: marks its kept record and search fields
// stale and returns the room's record. Call it before the writes of each
// step; a read of the room's record in between (a reply, an event) makes
// them fresh again.
room_info& change_room(room_slot& room);

// What the search tests before the full matcher, per room slot.
struct room_search_key {
    uint32_t world;
    uint32_t flags;
    uint32_t live;  // the slot's in_use
};

// Every slot's key, each refreshed first if its room changed.
const std::array<room_search_key, MAX_ROOMS>& room_search_keys();

// A stored room in sent-copy form with this self_id, written from its kept record.
struct cached_room {
    const room_slot* room;
    uint16_t self_id;
};

// The member at `index` of a stored room, written from its room's kept record.
struct cached_member {
    const room_slot* room;
    int index;
};

void wire_room(wire_write_stream& s, const cached_room& c);
void wire_room(wire_size_stream& s, const cached_room& c);
void wire_member(wire_write_stream& s, const cached_member& c);
void wire_member(wire_size_stream& s, const cached_member& c);

// Bytes the room's record takes in a message.
uint64_t cached_room_size(const room_slot& room);

// Forgets every kept record (the core's reset).
void room_cache_reset();
// The first kept record that differs from a fresh encoding of its room, as a
// fault text, or null. Then makes every record fresh, so that the next check
// sees any change made without change_room.
const char* room_cache_check();
