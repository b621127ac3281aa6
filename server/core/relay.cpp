// The UDP relay and room data. relay_datagram learns each player's UDP
// endpoint from token-carrying registrations, echoes them, and forwards game
// datagrams by virtual address; it runs on the relay threads over the
// published view (relay_view.h) and hands what the lobby keeps back through
// a queue, which the lobby applies with apply_relay_effects. handle_datagram
// is the same path on the lobby's thread, for tests and fuzzers.
// send_room_data (request 22) passes up to 8192 bytes from one member to
// others of its room over their TCP connections. Every rejected datagram is
// dropped silently: no reply and no line, only a count per reason for the
// operator's metrics.
#include <algorithm>
#include <array>
#include <cstdint>

#include "address_scan.h"
#include "core.h"
#include "player_stats.h"
#include "relay_view.h"
#include "room_cache.h"

static_assert(PLAYER_STATS_ROWS == MAX_RELAY_THREADS + 1, "a row of counters for each relay reader");

namespace {

// The relay of datagrams handed to the core by the lobby itself.
relay_context lobby_relay;

// The said-hello player that holds this virtual address, first in index
// order, or -1. The scan reads the compact copy of the addresses; only a
// match looks at the entry.
int find_sender(const relay_table& t, uint16_t virtual_address) {
    for (int i = scan_addresses(t.addresses.data(), MAX_CLIENTS, virtual_address, 0); i < MAX_CLIENTS;
         i = scan_addresses(t.addresses.data(), MAX_CLIENTS, virtual_address, i + 1)) {
        const relay_entry& e = t.entries[i];
        if (e.in_use && e.said_hello) return i;
    }
    return -1;
}

// The connection that holds a virtual address, first in index order, or -1.
int find_holder(const relay_table& t, uint16_t virtual_address) {
    for (int i = scan_addresses(t.addresses.data(), MAX_CLIENTS, virtual_address, 0); i < MAX_CLIENTS;
         i = scan_addresses(t.addresses.data(), MAX_CLIENTS, virtual_address, i + 1))
        if (t.entries[i].in_use) return i;
    return -1;
}

// A new game port goes into the player's member record and is announced to
// every other member that has a connection. The console line is charged to
// the player, like the lines of its requests.
void announce_game_port(client_slot& sender) {
    S.port_announcements[static_cast<size_t>(slot_index(sender))] = false;
    room_slot* room = find_room(sender.room_id);
    if (!room || room->info.member_count == 0) return;
    member_info* self = find_member(room->info, sender.member_id);
    if (!self) return;
    uint16_t port = sender.game_port;
    change_room(*room);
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
    logline_repeating("%s plays from port %u", sender.name, static_cast<unsigned>(port));
    S.log_source = was;
}

// A registration storm that alternates ports must not turn every datagram
// into an event for each room-mate: the first change goes out at once, later
// ones wait for PORT_ANNOUNCE_INTERVAL_MS and go out as one, with the latest port.
void schedule_port_announcement(client_slot& sender, uint64_t now_ms) {
    bool due =
        sender.port_announced_ms == 0 || now_ms - sender.port_announced_ms >= PORT_ANNOUNCE_INTERVAL_MS;
    if (due) return announce_game_port(sender);
    S.port_announcements[static_cast<size_t>(slot_index(sender))] = true;
}

// True when a registration is newer than the last one that set a field: the
// relay threads' queues are drained one after the other, not in the order
// the registrations were accepted, and the newest one is what counts.
bool is_newer(bool set, uint32_t last, uint32_t sequence) {
    return !set || static_cast<int32_t>(sequence - last) > 0;
}

// On the lobby thread: what a relay thread accepted, unless the player has
// left meanwhile.
void apply_registration(const relay_effect& e) {
    client_slot& sender = S.clients[e.slot];
    if (!sender.in_use || relay_generation(e.slot) != e.generation) return;
    registration_order& order = sender.registrations;
    bool changed = false;
    if (e.game_port != 0 && is_newer(order.port_set, order.port_sequence, e.sequence)) {
        changed = e.game_port != sender.game_port;
        sender.game_port = e.game_port;
        order.port_sequence = e.sequence;
        order.port_set = true;
    }
    if (e.latency != 0 && is_newer(order.latency_set, order.latency_sequence, e.sequence)) {
        sender.latency = e.latency;
        order.latency_sequence = e.sequence;
        order.latency_set = true;
    }
    sender.udp_known = 1;
    if (changed && sender.room_id != 0) schedule_port_announcement(sender, core_now_ms());
}

// A drop once the sender is known counts against it too: against the
// connection that held the slot in the table the datagram was judged by.
void count_drop(relay_context& ctx, relay_drop_reason reason, const relay_table* t = nullptr,
                int named_sender = -1) {
    relay_count(ctx.counters.dropped[reason]);
    if (t && named_sender >= 0)
        player_stats_count_drop(ctx.reader, named_sender, t->entries[named_sender].generation, reason);
}

// True for a datagram that the server itself sent: from one of its own
// addresses and its own port. Handling it would echo or relay it back to
// the server, and round it goes.
bool is_own_datagram(const relay_table& t, const ipv4_endpoint& from) {
    if (from.port != net_order16(t.port)) return false;
    if (is_loopback(from.address) || from.address == 0) return true;
    const std::vector<uint32_t>* own = t.own_addresses.get();
    return own && std::binary_search(own->begin(), own->end(), from.address);
}

// The sender's IP must be the one its TCP connection comes from: a NAT maps
// both through the same public address, and nobody can point a player's
// endpoint at a third party (or at another server) with a spoofed source.
bool may_register_from(const relay_table& t, const relay_entry& sender, const ipv4_endpoint& from) {
    return t.any_source || from.address == sender.peer_ipv4;
}

// The endpoint takes effect at once, for this thread and every other; what
// the lobby keeps (port, latency, the announcement) follows through the queue.
// The sender's own datagrams come to this thread, after this one.
void register_endpoint(relay_context& ctx, const relay_table& t, int sender, const uint8_t* bytes, size_t n,
                       const ipv4_endpoint& from) {
    if (n < RELAY_REGISTER_MIN_SIZE) return count_drop(ctx, RELAY_DROP_SHORT_REGISTRATION, &t, sender);
    wire_buf r;
    wire_reader_init(r, bytes, n);
    server_msg::relay_registration reg;
    wire_get_payload<wire_msg::relay_registration>(r, reg);
    const relay_entry& e = t.entries[sender];
    if (r.err || reg.relay_token != e.relay_token) return count_drop(ctx, RELAY_DROP_BAD_TOKEN, &t, sender);
    if (!may_register_from(t, e, from)) return count_drop(ctx, RELAY_DROP_FOREIGN_REGISTRATION, &t, sender);
    if (ctx.effects.full()) return count_drop(ctx, RELAY_DROP_REGISTRATION_RATE, &t, sender);
    // Charged only after the token: nobody else can spend a player's budget.
    // The endpoint is stored before the echo leaves: a player that has its
    // echo is registered, on every thread. A room-mate's datagram relayed by
    // another thread may then reach it just before the echo, as the protocol
    // reference tells clients.
    uint32_t sequence = 0;
    switch (relay_accept_registration(sender, e.generation, from, core_now_ms(), sequence)) {
        case RELAY_BUDGET_SPENT:
        case RELAY_BUDGET_BUSY:
            return count_drop(ctx, RELAY_DROP_REGISTRATION_RATE, &t, sender);
        case RELAY_BUDGET_STALE:
            return count_drop(ctx, RELAY_DROP_UNKNOWN_SENDER);  // the player has left meanwhile
        case RELAY_BUDGET_TAKEN:
            break;
    }
    ctx.effects.push(relay_effect{from, reg.latency.value_or(0), e.generation, sequence,
                                  static_cast<uint16_t>(sender), reg.game_port});
    // Before the echo leaves: a client that has its echo and asks the lobby
    // something finds the registration applied.
    if (ctx.wake_lobby) ctx.wake_lobby(ctx);
    ctx.send_at_once(ctx, from, bytes, n);
    player_stats_count_registration(ctx.reader, sender, e.generation);
}

// Forwarded unchanged, and only from the endpoint registered for src_address.
void relay_data(relay_context& ctx, const relay_table& t, int sender, const relay_header& h,
                const uint8_t* bytes, size_t n, const ipv4_endpoint& from) {
    ipv4_endpoint registered;
    if (!relay_registered_endpoint(t, sender, registered))
        return count_drop(ctx, RELAY_DROP_UNREGISTERED_SENDER, &t, sender);
    if (!(from == registered)) return count_drop(ctx, RELAY_DROP_WRONG_ENDPOINT, &t, sender);
    int receiver = find_holder(t, h.dst_address);
    if (receiver < 0) return count_drop(ctx, RELAY_DROP_UNKNOWN_RECEIVER, &t, sender);
    ipv4_endpoint to;
    if (!relay_registered_endpoint(t, receiver, to))
        return count_drop(ctx, RELAY_DROP_UNREGISTERED_RECEIVER, &t, sender);
    ctx.send(ctx, to, bytes, n);
    relay_count(ctx.counters.relayed);
    player_stats_count_relayed(ctx.reader, player_stats_key{sender, t.entries[sender].generation},
                               player_stats_key{receiver, t.entries[receiver].generation}, n);
}

void send_for_lobby(relay_context&, const ipv4_endpoint& to, const uint8_t* bytes, size_t n) {
    if (S.io.send_datagram) S.io.send_datagram(to, bytes, n);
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

void relay_datagram(relay_context& ctx, const relay_table& t, const uint8_t* bytes, size_t n,
                    const ipv4_endpoint& from) {
    relay_header h;
    if (is_own_datagram(t, from)) return count_drop(ctx, RELAY_DROP_OWN_ADDRESS);
    if (n < RELAY_HEADER_SIZE) return count_drop(ctx, RELAY_DROP_SHORT);
    if (!wire_relay_unpack(bytes, n, h)) return count_drop(ctx, RELAY_DROP_BAD_HEADER);
    int sender = find_sender(t, h.src_address);
    if (sender < 0) return count_drop(ctx, RELAY_DROP_UNKNOWN_SENDER);
    if (h.kind == RELAY_REGISTER) return register_endpoint(ctx, t, sender, bytes, n, from);
    if (h.kind == RELAY_DATA) return relay_data(ctx, t, sender, h, bytes, n, from);
    count_drop(ctx, RELAY_DROP_BAD_KIND, &t, sender);
}

void apply_relay_effects(relay_context& ctx) {
    relay_effect e;
    while (ctx.effects.pop(e))
        apply_registration(e);
}

// The whole path on the lobby's thread, as one relay thread takes it, with
// its effects and counts taken at once. The caller may have changed what
// the relay reads just before, so the view is published afresh.
void handle_datagram(const uint8_t* bytes, size_t n, const ipv4_endpoint& from) {
    lobby_relay.send = lobby_relay.send_at_once = send_for_lobby;
    relay_view_changed();
    relay_view_publish();
    relay_datagram(lobby_relay, relay_view_enter(lobby_relay), bytes, n, from);
    relay_view_leave(lobby_relay);
    apply_relay_effects(lobby_relay);
    for (int r = 0; r < RELAY_DROP_REASONS; ++r)
        S.datagrams_dropped[r] += lobby_relay.counters.dropped[r].exchange(0);
    S.datagrams_relayed += lobby_relay.counters.relayed.exchange(0);
}

void send_room_data(client_slot& slot, uint32_t request_id, wire_buf& payload) {
    // Fixed room for the data: nothing to allocate, so no allocation failure to answer.
    server_msg::send_room_data req;
    wire_get_payload<wire_msg::send_room_data>(payload, req);
    room_slot* room = find_senders_room(slot, req.room_id);
    if (!room || payload.err) return send_error(slot, request_id, ERR_NOT_IN_ROOM, "not in that room");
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
