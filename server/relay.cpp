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

// A new game port goes into the player's member record and is announced to
// every other member that has a connection. The console line is charged to
// the player, like the lines of its requests.
void announce_game_port(client_slot& sender) {
    S.port_announcements.reset(static_cast<size_t>(slot_index(sender)));
    room_slot* room = find_room(sender.room_id);
    if (!room || room->info.member_count == 0) return;
    member_info* self = find_member(room->info, sender.member_id);
    if (!self) return;
    uint16_t port = sender.game_port;
    self->game_port = port;
    sender.port_announced_ms = core_now_ms();
    for (uint16_t i = 0; i < room->info.member_count && i < ROOM_MAX_MEMBERS; ++i) {
        const member_info& m = room->info.members[i];
        if (m.member_id == sender.member_id) continue;
        client_slot* to = find_member_connection(*room, m.member_id);
        if (to) send_signaling(*to, *room, *self);
    }
    client_slot* was = S.log_source;
    S.log_source = &sender;
    logline("%s plays from port %u", sender.name, static_cast<unsigned>(port));
    S.log_source = was;
}

// A registration storm that alternates ports must not turn every datagram
// into an event for each room-mate: the first change goes out at once, later
// ones wait for PORT_ANNOUNCE_INTERVAL_MS and go out as one, with the latest port.
void schedule_port_announcement(client_slot& sender, uint64_t now_ms) {
    bool due =
        sender.port_announced_ms == 0 || now_ms - sender.port_announced_ms >= PORT_ANNOUNCE_INTERVAL_MS;
    if (due) return announce_game_port(sender);
    S.port_announcements.set(static_cast<size_t>(slot_index(sender)));
}

// The player that the datagram in hand names as its sender, once found: its
// drops count against it too.
const client_slot* named_sender = nullptr;

void count_drop(relay_drop_reason reason) {
    ++S.datagrams_dropped[reason];
    if (named_sender) player_stats_count_drop(*named_sender, reason);
}

// True for a datagram that the server itself sent: from one of its own
// addresses and its own port. Handling it would echo or relay it back to
// the server, and round it goes.
bool is_own_datagram(const ipv4_endpoint& from) {
    if (from.port != net_order16(S.port)) return false;
    for (int i = 0; i < S.own_address_count; ++i)
        if (S.own_addresses[i] == from.address) return true;
    return is_loopback(from.address) || from.address == 0;
}

// The sender's IP must be the one its TCP connection comes from: a NAT maps
// both through the same public address, and nobody can point a player's
// endpoint at a third party (or at another server) with a spoofed source.
bool may_register_from(const client_slot& sender, const ipv4_endpoint& from) {
    return S.relay_any_source || from.address == sender.peer_ipv4;
}

void register_endpoint(client_slot& sender, const uint8_t* bytes, size_t n, const ipv4_endpoint& from) {
    if (n < RELAY_REGISTER_MIN_SIZE) return count_drop(RELAY_DROP_SHORT_REGISTRATION);
    wire_buf r;
    wire_reader_init(r, bytes, n);
    server_msg::relay_registration reg;
    wire_get_payload<wire_msg::relay_registration>(r, reg);
    if (r.err || reg.relay_token != sender.relay_token) return count_drop(RELAY_DROP_BAD_TOKEN);
    if (!may_register_from(sender, from)) return count_drop(RELAY_DROP_FOREIGN_REGISTRATION);
    // Charged only after the token: nobody else can spend a player's budget.
    uint64_t now = core_now_ms();
    if (!budget_take(sender.register_budget, RELAY_REGISTER_BURST, RELAY_REGISTERS_PER_SECOND, now))
        return count_drop(RELAY_DROP_REGISTRATION_RATE);
    uint16_t port = reg.game_port;
    uint32_t latency = reg.latency.value_or(0);

    bool changed = port != 0 && port != sender.game_port;
    if (port != 0) sender.game_port = port;
    if (latency != 0) sender.latency = latency;
    sender.udp_endpoint = from;
    sender.udp_known = 1;
    player_stats_count_registration(sender);
    S.io.send_datagram(from, bytes, n);

    if (changed && sender.room_id != 0) schedule_port_announcement(sender, now);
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

bool is_listed(const server_msg::send_room_data& req, uint16_t member_id) {
    for (uint16_t i = 0; i < req.targets.count; ++i)
        if (req.targets.items[i] == member_id) return true;
    return false;
}

bool receives_room_data(const server_msg::send_room_data& req, const member_info& m) {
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

void send_room_data_event(client_slot& to, const server_msg::send_room_data& req, uint16_t from_member) {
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
    if (is_own_datagram(from)) return count_drop(RELAY_DROP_OWN_ADDRESS);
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
    server_msg::send_room_data req;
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

void announce_due_ports(uint64_t now_ms) {
    if (S.port_announcements.none()) return;
    for (size_t i = 0; i < MAX_CLIENTS; ++i) {
        if (!S.port_announcements[i]) continue;
        client_slot& slot = S.clients[i];
        if (now_ms - slot.port_announced_ms >= PORT_ANNOUNCE_INTERVAL_MS) announce_game_port(slot);
    }
}
