// Requests about the connection itself rather than a room: hello (identity,
// name, virtual address, relay token), the world summary, the latency update
// and the game port.
#include <array>
#include <bitset>
#include <cstring>

#include "core.h"
#include "moderation.h"
#include "relay_view.h"

namespace {

constexpr uint32_t DEFAULT_PLAYER_KIND = 3;
constexpr uint32_t LATENCY_UNSET_REPORT = 1000;
constexpr uint16_t ADDRESS_NO_WISH = 0xFFFF;
constexpr uint16_t ADDRESS_LAST = 0xFFFE;
constexpr uint32_t WORLD_COUNT = 16;

// An earlier connection of the same player from the same IPv4 address is a
// reconnect and is dropped; from another address the hello is refused.
bool admit_player_key(client_slot& slot, const server_msg::hello& h) {
    for (auto& other : S.clients) {
        if (&other == &slot || !other.in_use || !other.said_hello) continue;
        if (other.player_key != h.player_key) continue;
        if (other.peer_ipv4 == slot.peer_ipv4) {
            logline_repeating("%s connected again; the earlier connection is dropped", other.name);
            drop_client(other, LEAVE_CONNECTION_LOST, DROP_TAKEOVER);
            continue;
        }
        logline_repeating("%s refused: the name is in use", h.name);
        return false;
    }
    return true;
}

// A connection past its address's cap is served when its hello takes over a
// connection of the same player from the same address, or when the address
// has come below its cap meanwhile.
bool may_serve_over_cap(const client_slot& slot, uint64_t player_key) {
    if (connections_within_cap(slot.peer_ipv4, slot) < S.max_per_address) return true;
    for (const auto& other : S.clients)
        if (&other != &slot && other.in_use && other.said_hello && other.player_key == player_key &&
            other.peer_ipv4 == slot.peer_ipv4)
            return true;
    return false;
}

// The reason goes to the client, which shows it where it shows a refused
// hello; then the connection is closed.
void refuse_hello_over_cap(client_slot& slot, uint32_t request_id, const char* text) {
    send_error(slot, request_id, ERR_IN_USE, text);
    refuse_over_cap(slot.peer_ipv4);
    drop_client(slot, LEAVE_CONNECTION_LOST);
}

uint16_t allocate_address(uint16_t wish) {
    static std::bitset<0x10000> taken;
    taken.reset();
    for (const auto& other : S.clients)
        if (other.in_use) taken[other.virtual_address] = true;
    if (wish != 0 && wish != ADDRESS_NO_WISH && !taken[wish]) return wish;
    for (uint32_t v = 1; v <= ADDRESS_LAST; ++v)
        if (!taken[v]) return static_cast<uint16_t>(v);
    return 0;
}

void send_hello_reply(client_slot& slot, uint32_t request_id) {
    struct {
        uint32_t protocol_version;
        uint16_t virtual_address;
        uint64_t relay_token;
        uint16_t server_port;
        const char* server_name;
    } reply{wire_msg::PROTOCOL_VERSION, slot.virtual_address, slot.relay_token, S.port, S.server_name};
    send_record<wire_msg::hello_reply>(slot, request_id, reply);
}

struct world_count {
    uint32_t world;
    uint32_t rooms;
    uint32_t players;
};

}  // namespace

void hello(client_slot& slot, uint32_t request_id, wire_buf& payload) {
    server_msg::hello h;
    wire_get_payload<wire_msg::hello>(payload, h);
    if (payload.err || h.protocol_version != wire_msg::PROTOCOL_VERSION)
        return send_error(slot, request_id, ERR_BAD_REQUEST, "protocol version mismatch");
    // Before the identity check: a banned hello must not drop the player's
    // earlier connection.
    if (const char* refusal = nullptr; !moderation_admit(slot, h.player_key, h.name, &refusal))
        return send_error(slot, request_id, ERR_IN_USE, refusal);
    if (slot.over_cap && !slot.said_hello && !may_serve_over_cap(slot, h.player_key))
        return refuse_hello_over_cap(slot, request_id, "too many connections from your address");
    if (!admit_player_key(slot, h)) {
        if (slot.over_cap) return refuse_hello_over_cap(slot, request_id, "name already in use");
        return send_error(slot, request_id, ERR_IN_USE, "name already in use");
    }
    slot.over_cap = 0;
    // A member keeps its address: its member record and its room-mates'
    // peer lists name it, and a freed address would go to the next newcomer.
    if (slot.room_id == 0) set_virtual_address(slot, allocate_address(h.requested_address));
    slot.relay_token = random64();
    slot.player_key = h.player_key;
    slot.player_kind = h.player_kind ? h.player_kind : DEFAULT_PLAYER_KIND;
    slot.game_port = h.game_port;
    memcpy(slot.name, h.name, sizeof slot.name);
    slot.said_hello = 1;

    // Published before the reply can reach the socket: the player's first
    // registration, sent once it has the reply, finds its token.
    relay_view_changed();
    relay_view_publish();
    send_hello_reply(slot, request_id);
    logline_repeating("%s connected (address 10.77.%u.%u)", slot.name, slot.virtual_address >> 8u,
                      slot.virtual_address & 0xFFu);
}

void world_summary_request(client_slot& slot, uint32_t request_id, wire_buf&) {
    struct {
        std::array<world_count, WORLD_COUNT> worlds;
    } summary{};
    for (uint32_t world = 1; world <= WORLD_COUNT; ++world) {
        world_count& count = summary.worlds[world - 1];
        count.world = world;
        for (const auto& room : S.rooms) {
            if (!room.in_use || room.info.world != world) continue;
            count.rooms++;
            count.players += room.info.member_count;
        }
    }
    send_record<wire_msg::world_summary>(slot, request_id, summary);
}

void latency_update(client_slot& slot, uint32_t request_id, wire_buf& payload) {
    server_msg::latency_update req;
    wire_get_payload<wire_msg::latency_update>(payload, req);
    if (req.latency != 0) slot.latency = req.latency;
    struct {
        uint32_t latency;
    } reply{slot.latency ? slot.latency : LATENCY_UNSET_REPORT};
    send_record<wire_msg::latency_reply>(slot, request_id, reply);
}

void set_game_port(client_slot& slot, uint32_t request_id, wire_buf& payload) {
    server_msg::set_game_port req;
    wire_get_payload<wire_msg::set_game_port>(payload, req);
    slot.game_port = req.game_port;
    send_ok(slot, request_id);
}
