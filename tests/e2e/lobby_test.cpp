// End-to-end rounds over real sockets against the real server: a lobby round
// (create, join, search, update, leave) and the UDP relay (registration,
// datagrams between two players, room data).
#include <gtest/gtest.h>

#include <cstring>

#include "client/client.h"
#include "e2e/server_process.h"

namespace {

// Both tests play one long scenario with ann and bob against a server process that the fixture
// starts anew, so expected ids such as room 1000 and members 1 and 2 can be written as plain
// numbers. A request returns its own reply, while news the server pushes to members is fetched
// with wait_event and then decoded. Steps build on earlier ones, so their order matters.
constexpr int WAIT_MS = 5000;

class Round : public ::testing::Test {
  protected:
    // A fatal failure in SetUp makes gtest skip the test body, so no test talks to a server that
    // did not start.
    void SetUp() override { ASSERT_TRUE(server.start()) << server.error(); }

    // Uses EXPECT because ASSERT needs a void function and this one returns the client; after a
    // failed hello the caller still gets a non-null pointer. The virtual address and relay token
    // come back through reply.
    std::unique_ptr<match_client> player(const char* name, uint64_t key, hello_reply& reply,
                                         uint16_t game_port = 0) {
        auto c = std::make_unique<match_client>();
        EXPECT_TRUE(c->connect("127.0.0.1", server.port(), WAIT_MS));
        hello_params p;
        p.name = name;
        p.player_key = key;
        p.game_port = game_port;
        client_result r = c->hello(p, reply);
        EXPECT_TRUE(r) << client_describe(r);
        return c;
    }

    server_process server;
};

TEST_F(Round, CreateJoinSearchUpdateLeave) {
    hello_reply ha, hb;
    auto ann = player("ann", 1, ha);
    auto bob = player("bob", 2, hb);

    create_room_params p;
    p.world = 3;
    // Two slots, so that bob's join fills the room and the check for ROOM_FLAG_FULL holds.
    p.slots = 2;
    p.flags = ROOM_FLAG_HANDOVER | 0x5;
    p.has_password = 1;
    p.password = 4242;
    wire_int_set(p.search_ints, 7, 11);
    std::unique_ptr<room_info> room;
    ASSERT_TRUE(ann->create_room(p, room));
    EXPECT_EQ(room->room_id, 1000u);
    EXPECT_EQ(room->self_id, 1);
    // The reply holds back the password that was just set (4242 reads as 0); has_password alone
    // tells that one is needed.
    EXPECT_EQ(room->password, 0u);
    EXPECT_EQ(room->has_password, 1);

    std::unique_ptr<room_info> joined;
    // The refused attempt must leave no trace: the right password still gets the last of the two
    // slots, and bob becomes member 2.
    client_result wrong = bob->join_room(room->room_id, 1, nullptr, joined);
    EXPECT_TRUE(wrong.is_server_error(ERR_WRONG_PASSWORD)) << client_describe(wrong);
    ASSERT_TRUE(bob->join_room(room->room_id, 4242, nullptr, joined));
    EXPECT_EQ(joined->member_count, 2);
    EXPECT_EQ(joined->self_id, 2);
    EXPECT_TRUE(joined->flags & ROOM_FLAG_FULL);

    client_frame f;
    ASSERT_TRUE(ann->wait_event(MSG_MEMBER_JOINED, WAIT_MS, f));
    ASSERT_TRUE(ann->wait_event(MSG_SIGNALING, WAIT_MS, f));
    signaling_event sig;
    ASSERT_TRUE(decode_signaling(f, sig));
    EXPECT_EQ(sig.member_id, 2);
    EXPECT_EQ(sig.virtual_address, hb.virtual_address);

    room_search q{};
    q.world = 3;
    q.int_filter_count = 1;
    q.int_filters[0] = {SEARCH_OP_EQ, 7, 11};
    room_list_reply list;
    ASSERT_TRUE(bob->search_rooms(q, list));
    ASSERT_EQ(list.count, 1u);
    EXPECT_EQ(list.total, 1u);
    EXPECT_EQ(list.rooms[0]->room_id, room->room_id);
    // Bob is member 2 of this room, yet a search result gives 0 as self_id.
    EXPECT_EQ(list.rooms[0]->self_id, 0);
    // Just the wanted value changes, from 11 to 12, so the empty result is due to the integer
    // filter and not to the world.
    q.int_filters[0].value = 12;
    ASSERT_TRUE(bob->search_rooms(q, list));
    EXPECT_EQ(list.count, 0u);

    update_room_params u;
    u.room_id = room->room_id;
    u.flag_mask = ROOM_FLAG_CLOSED;
    u.flag_values = ROOM_FLAG_CLOSED;
    ASSERT_TRUE(bob->update_room(u));
    // The member who made the change is told as well as the other one, with the flags from before
    // and after it.
    for (auto* c : {ann.get(), bob.get()}) {
        ASSERT_TRUE(c->wait_event(MSG_ROOM_UPDATED, WAIT_MS, f));
        room_updated_event e;
        ASSERT_TRUE(decode_room_updated(f, e));
        EXPECT_EQ(e.previous_flags & ROOM_FLAG_CLOSED, 0u);
        EXPECT_TRUE(e.room->flags & ROOM_FLAG_CLOSED);
    }

    // The owner leaves a room created with ROOM_FLAG_HANDOVER, so bob gets two events: the
    // departure, then the change of owner from 1 to 2.
    ASSERT_TRUE(ann->leave_room(room->room_id));
    ASSERT_TRUE(bob->wait_event(MSG_MEMBER_LEFT, WAIT_MS, f));
    member_event left;
    ASSERT_TRUE(decode_member_event(f, left));
    EXPECT_EQ(left.value, LEAVE_REQUESTED);
    ASSERT_TRUE(bob->wait_event(MSG_OWNER_CHANGED, WAIT_MS, f));
    owner_changed_event owner;
    ASSERT_TRUE(decode_owner_changed(f, owner));
    EXPECT_EQ(owner.previous_owner, 1);
    EXPECT_EQ(owner.new_owner, 2);

    std::unique_ptr<room_info> now;
    ASSERT_TRUE(ann->get_room(room->room_id, now));
    EXPECT_EQ(now->member_count, 1);
    EXPECT_EQ(now->owner_id, 2);
    EXPECT_EQ(now->self_id, 0);
    EXPECT_TRUE(server.wait_for_line("Server: room 1000: bob is the owner now", WAIT_MS));
}

TEST_F(Round, RegistrationRelayAndRoomData) {
    hello_reply ha, hb;
    auto ann = player("ann", 1, ha, 5000);
    auto bob = player("bob", 2, hb, 5001);
    relay_client ua, ub;
    ASSERT_TRUE(ua.open("127.0.0.1", server.port()));
    ASSERT_TRUE(ub.open("127.0.0.1", server.port()));

    // A wrong token gets no echo and stores no endpoint.
    client_result bad = ua.register_endpoint(ha.virtual_address, ha.relay_token ^ 1, 0, std::nullopt, 300);
    // Silence is the expected result, so the wait is 300 ms instead of the full WAIT_MS.
    EXPECT_EQ(bad.status, client_status::timeout);
    ASSERT_TRUE(ua.register_endpoint(ha.virtual_address, ha.relay_token, 0, std::nullopt, WAIT_MS));
    ASSERT_TRUE(ub.register_endpoint(hb.virtual_address, hb.relay_token, 0, std::nullopt, WAIT_MS));

    // The zero byte in the middle would cut the payload to four bytes if it were handled as a
    // string.
    const uint8_t payload[] = {'p', 'i', 'n', 'g', 0, 1, 2, 3};
    ASSERT_TRUE(ua.send_data(ha.virtual_address, hb.virtual_address, payload, 0x0102, 0x03040506, 0x0708));
    relay_datagram got;
    ASSERT_TRUE(ub.receive(got, WAIT_MS));
    EXPECT_EQ(got.header.kind, RELAY_DATA);
    EXPECT_EQ(got.header.src_address, ha.virtual_address);
    EXPECT_EQ(got.header.dst_address, hb.virtual_address);
    // The aux fields are the peers' own: forwarded unchanged.
    EXPECT_EQ(got.header.aux1, 0x0102);
    EXPECT_EQ(got.header.aux2, 0x03040506u);
    EXPECT_EQ(got.header.aux3, 0x0708);
    EXPECT_EQ(got.payload, std::vector<uint8_t>(payload, payload + sizeof payload));
    ASSERT_TRUE(ub.send_data(hb.virtual_address, ha.virtual_address, payload));
    ASSERT_TRUE(ua.receive(got, WAIT_MS));

    // A datagram forged with ann's address from bob's socket goes nowhere.
    ASSERT_TRUE(ub.send_data(ha.virtual_address, hb.virtual_address, payload));
    // The forged datagram is addressed to bob himself, so had the relay taken it, it would arrive
    // on this socket.
    EXPECT_EQ(ub.receive(got, 300).status, client_status::timeout);

    // Room data and a port change announced to the room.
    std::unique_ptr<room_info> room, joined;
    ASSERT_TRUE(ann->create_room(create_room_params{}, room));
    ASSERT_TRUE(bob->join_room(room->room_id, std::nullopt, nullptr, joined));
    ann->clear_events();
    const uint16_t targets[] = {1};
    const uint8_t data[] = {9, 8, 7};
    ASSERT_TRUE(bob->send_room_data(room->room_id, 2, 42, targets, data));
    client_frame f;
    ASSERT_TRUE(ann->wait_event(MSG_ROOM_DATA, WAIT_MS, f));
    room_data_event rd;
    ASSERT_TRUE(decode_room_data(f, rd));
    EXPECT_EQ(rd.from_member_id, 2);
    EXPECT_EQ(rd.tag, 42);
    EXPECT_EQ(rd.data, std::vector<uint8_t>(data, data + 3));

    ASSERT_TRUE(ub.register_endpoint(hb.virtual_address, hb.relay_token, 6001, 25, WAIT_MS));
    // The introduction at the join may still be on its way; the announcement follows it.
    signaling_event sig;
    // Two rounds are enough: if the first event is the introduction with another port, the second
    // is the announcement with 6001.
    for (int i = 0; i < 2 && sig.game_port != 6001; ++i) {
        ASSERT_TRUE(ann->wait_event(MSG_SIGNALING, WAIT_MS, f));
        ASSERT_TRUE(decode_signaling(f, sig));
    }
    EXPECT_EQ(sig.game_port, 6001);
    EXPECT_EQ(sig.member_id, 2);
    EXPECT_TRUE(server.wait_for_line("Server: bob plays from port 6001", WAIT_MS));
    uint32_t latency = 0;
    // The 25 was reported over UDP with the registration above; here it is read back over TCP, and
    // the 0 passed does not replace it.
    ASSERT_TRUE(bob->latency_update(0, latency));
    EXPECT_EQ(latency, 25u);
}

}  // namespace
