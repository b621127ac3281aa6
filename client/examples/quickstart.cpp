// A complete round with the client library, as two players on one machine:
// hello, a room with a password, a join, an update and its event, room data,
// UDP registration and a datagram each way through the relay, and leaving.
// Prints each step; exits 0 when every step did what the protocol says.
//
//     quickstart [--host 127.0.0.1] [--port 7788]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "client/client.h"
#include "example_options.h"

namespace {

// The limit for each single wait, not for the whole round.
constexpr int WAIT_MS = match_client::CLIENT_DEFAULT_TIMEOUT_MS;

// Reports a failed step and passes the outcome on as a bool, so callers can write `if
// (!check(...)) return`.
bool check(const client_result& r, const char* what) {
    if (r) return true;
    std::printf("FAILED: %s: %s\n", what, client_describe(r).c_str());
    return false;
}

bool expect(bool ok, const char* what) {
    if (!ok) std::printf("FAILED: %s\n", what);
    return ok;
}

// Connects, then introduces the player. The reply must be kept by the caller: its virtual address
// and relay token are needed later for the UDP registration.
bool say_hello(match_client& c, const char* host, uint16_t port, const char* name, uint64_t key,
               hello_reply& reply) {
    if (!check(c.connect(host, port, WAIT_MS), "connect")) return false;
    hello_params p;
    p.name = name;
    p.player_key = key;
    if (!check(c.hello(p, reply), "hello")) return false;
    std::printf("%s: hello, address %s, server \"%s\"\n", name,
                virtual_address_text(reply.virtual_address).c_str(), reply.server_name.c_str());
    return true;
}

// One datagram from `from` to `to` through the relay, checked byte for byte.
bool relay_one(relay_client& from, const hello_reply& a, relay_client& to, const hello_reply& b,
               const char* text) {
    // strlen leaves the terminator out, so "ping" travels as 4 bytes.
    auto payload = std::span(reinterpret_cast<const uint8_t*>(text), std::strlen(text));
    if (!check(from.send_data(a.virtual_address, b.virtual_address, payload), "send datagram")) return false;
    relay_datagram got;
    if (!check(to.receive(got, WAIT_MS), "receive datagram")) return false;
    // Built from the whole payload range, so the comparison below also notices a wrong length.
    std::string body(got.payload.begin(), got.payload.end());
    std::printf("relay: %s -> %s \"%s\"\n", virtual_address_text(got.header.src_address).c_str(),
                virtual_address_text(got.header.dst_address).c_str(), body.c_str());
    return expect(body == text, "the datagram arrives unchanged");
}

// The next event of `type`, decoded; null (and a FAILED line) when none came.
template <class T>
const T* wait_for(match_client& c, uint16_t type, client_event& ev, const char* what) {
    // The returned pointer points into `ev`, so the next wait with the same event object
    // invalidates it. It is also null, without a FAILED line, if `T` is not the record that
    // belongs to `type`.
    if (!check(c.wait_event(type, WAIT_MS, ev), what)) return nullptr;
    return ev.as<T>();
}

// Plays both sides in one thread, which works because events wait in each client's queue until
// asked for. The first step that fails ends the round with 1.
int play(const char* host, uint16_t port) {
    match_client ann, bob;
    hello_reply ha, hb;
    // Bob connects only if ann's hello succeeded.
    if (!say_hello(ann, host, port, "ann", 0xA11CE, ha) || !say_hello(bob, host, port, "bob", 0xB0B, hb))
        return 1;

    create_room_params create;
    create.world = 1;
    create.slots = 4;
    create.has_password = 1;
    create.password = 0x5EC2E7;
    std::unique_ptr<room_info> room;
    if (!check(ann.create_room(create, room), "create_room")) return 1;
    std::printf("ann: created room %llu (password set)\n", static_cast<unsigned long long>(room->room_id));

    std::unique_ptr<room_info> joined;
    // The password must be the one ann set above; the null pointer means that bob brings no member
    // attributes.
    if (!check(bob.join_room(room->room_id, create.password, nullptr, joined), "join_room")) return 1;
    std::printf("bob: joined room %llu as member %u of %u\n",
                static_cast<unsigned long long>(joined->room_id), joined->self_id, joined->member_count);
    // One event object serves all the waits below. Each record pointer is therefore used before
    // the next wait_for overwrites it.
    client_event ev;
    auto joined_ev = wait_for<member_event>(ann, MSG_MEMBER_JOINED, ev, "member_joined");
    if (!joined_ev) return 1;
    std::printf("ann: event member_joined (%s)\n", joined_ev->member->name);

    update_room_params update;
    update.room_id = room->room_id;
    const char map[] = "harbour";
    // The size drops the terminator: "harbour" is stored as 7 bytes.
    wire_bin_set(update.room_attrs, 1, map, sizeof map - 1);
    if (!check(ann.update_room(update), "update_room")) return 1;
    auto updated = wait_for<room_updated_event>(bob, MSG_ROOM_UPDATED, ev, "room_updated");
    if (!updated) return 1;
    // The entry lies inside the room owned by `ev`, and it is null when attribute 1 is absent,
    // hence the test of `e` before its bytes are read.
    const bin_entry* e = wire_bin_find(updated->room->room_attrs, 1);
    if (!expect(e && std::string(reinterpret_cast<const char*>(e->value.data()), e->len) == map,
                "room_updated carries the new attribute"))
        return 1;
    std::printf("bob: event room_updated, attribute 1 = \"%s\"\n", map);

    const char hello_text[] = "ready?";
    auto data = std::span(reinterpret_cast<const uint8_t*>(hello_text), sizeof hello_text - 1);
    // The target list stays empty because the mode addresses everyone.
    if (!check(ann.send_room_data(room->room_id, ROOM_DATA_TO_ALL, 0, {}, data), "send_room_data")) return 1;
    auto rd = wait_for<room_data_event>(bob, MSG_ROOM_DATA, ev, "room_data");
    if (!rd) return 1;
    // The data has no terminator, so the precision limits printing to the bytes received.
    std::printf("bob: room data from member %u: \"%.*s\"\n", rd->from_member_id,
                static_cast<int>(rd->data.size()), reinterpret_cast<const char*>(rd->data.data()));

    // Without a local port argument each socket gets any free port, so both players can run on one
    // machine. The server's port number is the same for TCP and UDP.
    relay_client ua, ub;
    if (!check(ua.open(host, port), "udp open") || !check(ub.open(host, port), "udp open")) return 1;
    // Registration needs the address and token from each player's own hello, and both must be
    // registered before datagrams are exchanged. The nullopt leaves the latency out.
    if (!check(
            ua.register_endpoint(ha.virtual_address, ha.relay_token, ua.local_port(), std::nullopt, WAIT_MS),
            "register ann") ||
        !check(
            ub.register_endpoint(hb.virtual_address, hb.relay_token, ub.local_port(), std::nullopt, WAIT_MS),
            "register bob"))
        return 1;
    std::printf("udp: both registered (echo received)\n");
    if (!relay_one(ua, ha, ub, hb, "ping") || !relay_one(ub, hb, ua, ha, "pong")) return 1;

    // Bob leaves first so that ann, still in the room, can receive his member_left event.
    if (!check(bob.leave_room(room->room_id), "bob leave_room")) return 1;
    auto left = wait_for<member_event>(ann, MSG_MEMBER_LEFT, ev, "member_left");
    if (!left) return 1;
    // For member_left `value` holds the reason; in the earlier member_joined event the same field
    // was 1.
    std::printf("ann: event member_left (%s, reason %u)\n", left->member->name, left->value);
    if (!check(ann.leave_room(room->room_id), "ann leave_room")) return 1;
    std::printf("ann: left; the room is gone\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    example_options o;
    // The table must be filled before parse(), which rejects names that are not in it and reads
    // --port from it at the end.
    o.numbers = {{"--port", 7788}};
    // Exit code 2 marks a bad command line, as distinct from the 1 of a failed round.
    if (!o.parse(argc, argv, "[--host HOST] [--port PORT]")) return 2;
    int rc = play(o.host.c_str(), o.port());
    std::printf(rc == 0 ? "round complete\n" : "round failed\n");
    return rc;
}
