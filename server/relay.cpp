// The UDP relay and room data. handle_datagram learns each player's UDP
// endpoint from token-carrying registrations, echoes them, and forwards game
// datagrams by virtual address; send_room_data (request 22) passes up to 8192
// bytes from one member to others of its room over their TCP connections.
// Every rejected datagram is dropped silently: no reply and no line, only a
// count per reason for the operator's metrics.
#include <array>
#include <cstdint>

#include "core.h"
#include "player_stats.h"

namespace {

constexpr uint8_t ROOM_DATA_TO_ALL = 1;
constexpr uint8_t ROOM_DATA_TO_LISTED = 2;
constexpr uint8_t ROOM_DATA_TO_LISTED_TOO = 3;
constexpr uint8_t ROOM_DATA_TO_TEAM = 4;

// The said-hello player that holds this virtual address, first in index order.
// The scan reads the compact copy of the addresses; only a match looks at the slot.
client_slot* find_sender(uint16_t virtual_address) {
    for (int i = find_address_slot(virtual_address, 0); i < MAX_CLIENTS;
         i = find_address_slot(virtual_address, i + 1)) {
        client_slot& c = S.clients[i];
        if (c.in_use && c.said_hello) return &c;
    }
    return nullptr;
}

// A new game port of a player in a room goes into its member record and is
// announced to every other member that has a connection.
void announce_game_port(client_slot& sender, uint16_t port) {
    room_slot* room = find_room(sender.room_id);
    if (!room || room->info.member_count == 0) return;
    member_info* self = find_member(room->info, sender.member_id);
    if (!self) return;
    self->game_port = port;
    for (uint16_t i = 0; i < room->info.member_count && i < ROOM_MAX_MEMBERS; ++i) {
        const member_info& m = room->info.members[i];
        if (m.member_id == sender.member_id) continue;
        client_slot* to = find_member_connection(*room, m.member_id);
        if (to) send_signaling(*to, *room, *self);
    }
    logline("%s plays from port %u", sender.name, static_cast<unsigned>(port));
}

// The player that the datagram in hand names as its sender, once found: its
// drops count against it too.
const client_slot* named_sender = nullptr;

void count_drop(relay_drop_reason reason) {
    ++S.datagrams_dropped[reason];
    if (named_sender) player_stats_count_drop(*named_sender, reason);
}

void register_endpoint(client_slot& sender, const uint8_t* bytes, size_t n, const ipv4_endpoint& from) {
    if (n < RELAY_REGISTER_MIN_SIZE) return count_drop(RELAY_DROP_SHORT_REGISTRATION);
    wire_buf r;
    wire_reader_init(r, bytes, n);
    wire_msg::relay_registration reg;
    wire_get_payload<wire_msg::relay_registration>(r, reg);
    if (r.err || reg.relay_token != sender.relay_token) return count_drop(RELAY_DROP_BAD_TOKEN);
    uint16_t port = reg.game_port;
    uint32_t latency = reg.latency.value_or(0);

    bool changed = port != 0 && port != sender.game_port;
    if (port != 0) sender.game_port = port;
    if (latency != 0) sender.latency = latency;
    sender.udp_endpoint = from;
    sender.udp_known = 1;
    player_stats_count_registration(sender);
    S.io.send_datagram(from, bytes, n);

    if (changed && sender.room_id != 0) announce_game_port(sender, port);
}

// Forwarded unchanged, and only from the endpoint registered for src_address.
void relay_data(const client_slot& sender, const relay_header& h, const uint8_t* bytes, size_t n,
                const ipv4_endpoint& from) {
    if (!sender.udp_known) return count_drop(RELAY_DROP_UNREGISTERED_SENDER);
    if (!(from == sender.udp_endpoint)) return count_drop(RELAY_DROP_WRONG_ENDPOINT);
    const client_slot* receiver = find_address_holder(h.dst_address);
    if (!receiver) return count_drop(RELAY_DROP_UNKNOWN_RECEIVER);
    if (!receiver->udp_known) return count_drop(RELAY_DROP_UNREGISTERED_RECEIVER);
    S.io.send_datagram(receiver->udp_endpoint, bytes, n);
    ++S.datagrams_relayed;
    player_stats_count_relayed(sender, *receiver, n);
}

bool is_listed(const wire_msg::send_room_data& req, uint16_t member_id) {
    for (uint16_t i = 0; i < req.targets.count; ++i)
        if (req.targets.items[i] == member_id) return true;
    return false;
}

bool receives_room_data(const wire_msg::send_room_data& req, const member_info& m) {
    switch (req.mode) {
        case ROOM_DATA_TO_ALL:
            return true;
        case ROOM_DATA_TO_LISTED:
        case ROOM_DATA_TO_LISTED_TOO:
            return is_listed(req, m.member_id);
        case ROOM_DATA_TO_TEAM:
            return req.targets.count > 0 && m.team == static_cast<uint8_t>(req.targets.items[0]);
        default:
            return false;
    }
}

void send_room_data_event(client_slot& to, const wire_msg::send_room_data& req, uint16_t from_member) {
    struct {
        uint64_t room_id;
        uint16_t from_member_id;
        uint8_t mode;
        uint8_t tag;
        const wire_bytes<wire_msg::ROOM_DATA_MAX>& data;
    } event{req.room_id, from_member, req.mode, req.tag, req.data};
    send_record<wire_msg::room_data>(to, 0, event);
}

}  // namespace

void handle_datagram(const uint8_t* bytes, size_t n, const ipv4_endpoint& from) {
    relay_header h;
    named_sender = nullptr;
    if (n < RELAY_HEADER_SIZE) return count_drop(RELAY_DROP_SHORT);
    if (!wire_relay_unpack(bytes, n, h)) return count_drop(RELAY_DROP_BAD_HEADER);
    client_slot* sender = find_sender(h.src_address);
    if (!sender) return count_drop(RELAY_DROP_UNKNOWN_SENDER);
    named_sender = sender;
    if (h.kind == RELAY_REGISTER) return register_endpoint(*sender, bytes, n, from);
    if (h.kind == RELAY_DATA) return relay_data(*sender, h, bytes, n, from);
    count_drop(RELAY_DROP_BAD_KIND);
}

void send_room_data(client_slot& slot, uint32_t request_id, wire_buf& payload) {
    // Fixed room for the data: nothing to allocate, so no allocation failure to answer.
    wire_msg::send_room_data req;
    wire_get_payload<wire_msg::send_room_data>(payload, req);
    room_slot* room = find_senders_room(slot, req.room_id);
    if (!room || payload.err) {
        send_error(slot, request_id, ERR_NOT_IN_ROOM, "not in that room");
        return;
    }
    send_ok(slot, request_id);
    for (uint16_t i = 0; i < room->info.member_count && i < ROOM_MAX_MEMBERS; ++i) {
        const member_info& m = room->info.members[i];
        if (m.member_id == slot.member_id || !receives_room_data(req, m)) continue;
        client_slot* to = find_member_connection(*room, m.member_id);
        if (to) send_room_data_event(*to, req, slot.member_id);
    }
}
