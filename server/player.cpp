// Requests about the connection itself rather than a room: hello (identity,
// name, virtual address, relay token), the world summary, the latency update
// and the game port.
#include <bitset>
#include <cstring>

#include "core.h"

namespace {

// Answers the requests a client makes about its own connection, working on its slot in S.clients.
// A hello is decoded, checked against the other slots for the same player key, given a virtual
// address and a fresh relay token, and only then answered from the slot. The other handlers count
// rooms and players per world, or store one reported value and reply.
constexpr uint32_t PROTOCOL_VERSION = 1;
constexpr uint32_t DEFAULT_PLAYER_KIND = 3;
constexpr uint32_t LATENCY_UNSET_REPORT = 1000;
constexpr uint16_t ADDRESS_NO_WISH = 0xFFFF;
constexpr uint16_t ADDRESS_LAST = 0xFFFE;
constexpr uint32_t WORLD_COUNT = 16;

struct hello_request {
    uint32_t protocol_version;
    uint64_t player_key;
    char name[NAME_FIELD_SIZE];
    uint32_t player_kind;
    uint16_t requested_address;
    uint16_t game_port;
};

// Reads the fields in wire order and checks the error flag once at the end, so h may be partly
// filled when this returns false. A truncated payload and a wrong version give the same result.
bool read_hello(wire_buf& r, hello_request& h) {
    h.protocol_version = wire_get_u32(r);
    h.player_key = wire_get_u64(r);
    wire_get_string(r, h.name, sizeof h.name);
    h.player_kind = wire_get_u32(r);
    h.requested_address = wire_get_u16(r);
    h.game_port = wire_get_u16(r);
    return !r.err && h.protocol_version == PROTOCOL_VERSION;
}

// An earlier connection of the same player from the same IPv4 address is a
// reconnect and is dropped; from another address the hello is refused.
bool admit_player_key(client_slot& slot, const hello_request& h) {
    for (auto& other : S.clients) {
        // Slots that have not said hello hold no player key to compare yet, and skipping the
        // sender's own slot lets a client repeat its hello.
        if (&other == &slot || !other.in_use || !other.said_hello) continue;
        if (other.player_key != h.player_key) continue;
        if (other.peer_ipv4 == slot.peer_ipv4) {
            logline("%s connected again; the earlier connection is dropped", other.name);
            drop_client(other, LEAVE_CONNECTION_LOST);
            continue;
        }
        logline("%s refused: the name is in use", h.name);
        return false;
    }
    return true;
}

// Grants the wish if it is free, otherwise the lowest free address: with 1, 2 and 4 taken, a wish
// for 2 yields 3. Returns 0 when 1 to 0xFFFE are all in use.
uint16_t allocate_address(uint16_t wish) {
    // Static to keep 8 KB off the stack, so it must be cleared on each call and relies on handlers
    // running one at a time.
    static std::bitset<0x10000> taken;
    taken.reset();
    for (const auto& other : S.clients)
        if (other.in_use) taken.set(other.virtual_address);
    if (wish != 0 && wish != ADDRESS_NO_WISH && !taken.test(wish)) return wish;
    for (uint32_t v = 1; v <= ADDRESS_LAST; ++v)
        if (!taken.test(v)) return static_cast<uint16_t>(v);
    return 0;
}

void send_hello_reply(client_slot& slot, uint32_t request_id) {
    wire_buf w;
    wire_writer_init(w);
    wire_begin(w, MSG_HELLO_REPLY, request_id);
    wire_put_u32(w, PROTOCOL_VERSION);
    wire_put_u16(w, slot.virtual_address);
    wire_put_u64(w, slot.relay_token);
    wire_put_u16(w, S.port);
    wire_put_u16(w, 1);
    wire_put_u32(w, 1);
    wire_put_string(w, S.server_name);
    wire_finish(w);
    send_message(slot, w);
}

}  // namespace

void hello(client_slot& slot, uint32_t request_id, wire_buf& payload) {
    hello_request h;
    if (!read_hello(payload, h)) {
        send_error(slot, request_id, ERR_BAD_REQUEST, "protocol version mismatch");
        return;
    }
    // Both checks come before the first write to the slot, so a refused hello leaves its fields as
    // they were.
    if (!admit_player_key(slot, h)) {
        send_error(slot, request_id, ERR_IN_USE, "name already in use");
        return;
    }
    // A member keeps its address: its member record and its room-mates'
    // peer lists name it, and a freed address would go to the next newcomer.
    if (slot.room_id == 0) set_virtual_address(slot, allocate_address(h.requested_address));
    slot.relay_token = random64();
    slot.player_key = h.player_key;
    slot.player_kind = h.player_kind ? h.player_kind : DEFAULT_PLAYER_KIND;
    slot.game_port = h.game_port;
    memcpy(slot.name, h.name, sizeof slot.name);
    slot.said_hello = 1;

    send_hello_reply(slot, request_id);
    // The 16-bit address fills the last two octets: 258 is logged as 10.77.1.2.
    logline("%s connected (address 10.77.%u.%u)", slot.name, slot.virtual_address >> 8u,
            slot.virtual_address & 0xFFu);
}

void world_summary_request(client_slot& slot, uint32_t request_id, wire_buf&) {
    wire_buf w;
    wire_writer_init(w);
    wire_begin(w, MSG_WORLD_SUMMARY, request_id);
    wire_put_u32(w, WORLD_COUNT);
    // Each world gets a row even with no rooms; a room whose world is outside 1 to 16 is counted
    // nowhere.
    for (uint32_t world = 1; world <= WORLD_COUNT; ++world) {
        uint32_t rooms = 0;
        uint32_t players = 0;
        for (const auto& room : S.rooms) {
            if (!room.in_use || room.info.world != world) continue;
            rooms++;
            players += room.info.member_count;
        }
        wire_put_u32(w, world);
        wire_put_u32(w, rooms);
        wire_put_u32(w, players);
    }
    wire_finish(w);
    send_message(slot, w);
}

void latency_update(client_slot& slot, uint32_t request_id, wire_buf& payload) {
    // Read only to move past the field ahead of the latency.
    wire_get_u64(payload);
    uint32_t latency = wire_get_u32(payload);
    // A report of 0 keeps the last stored latency; while none is stored, the reply says 1000.
    if (latency != 0) slot.latency = latency;

    wire_buf w;
    wire_writer_init(w);
    wire_begin(w, MSG_LATENCY_REPLY, request_id);
    wire_put_u32(w, slot.latency ? slot.latency : LATENCY_UNSET_REPORT);
    wire_finish(w);
    send_message(slot, w);
}

void set_game_port(client_slot& slot, uint32_t request_id, wire_buf& payload) {
    slot.game_port = wire_get_u16(payload);
    send_ok(slot, request_id);
}
