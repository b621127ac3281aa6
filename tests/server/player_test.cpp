// Hello and the player requests: identity and reconnects, virtual addresses,
// the reply's fields, the world summary, latency and game port.
#include <cstring>

#include "harness.h"

namespace {

// The defaults form a hello that is accepted, so a test changes just the fields it is about. Tests
// with several players must also give each one its own key: the key, not the name, identifies a
// player, and a repeated key leads to a replacement or a refusal.
struct hello_fields {
    uint32_t version = 1;
    uint64_t key = 1;
    std::string name = "ann";
    uint32_t kind = 0;
    uint16_t wish = 0;
    uint16_t port = 0;
};

payload_writer hello_payload(const hello_fields& h) {
    // Captures h by value because the writer is returned and may run after the caller's object is
    // gone. The put order is the wire layout of a hello and must match what the server reads.
    return [h](wire_buf& w) {
        wire_put_u32(w, h.version);
        wire_put_u64(w, h.key);
        wire_put_string(w, h.name.c_str());
        wire_put_u32(w, h.kind);
        wire_put_u16(w, h.wish);
        wire_put_u16(w, h.port);
    };
}

struct hello_reply {
    uint32_t version;
    uint16_t address;
    uint64_t token;
    uint16_t port;
    uint16_t fixed16;
    uint32_t fixed32;
    std::string server_name;
};

// Reads the fields in wire order, so a field added to the reply has to be added here at the same
// position. The type is checked first, which makes an error frame show up as a wrong type and not
// just as odd field values.
hello_reply decode_reply(const frame& f) {
    EXPECT_EQ(f.type, MSG_HELLO_REPLY);
    wire_buf r = f.reader();
    hello_reply h;
    h.version = wire_get_u32(r);
    h.address = wire_get_u16(r);
    h.token = wire_get_u64(r);
    h.port = wire_get_u16(r);
    h.fixed16 = wire_get_u16(r);
    h.fixed32 = wire_get_u32(r);
    char name[128];
    wire_get_string(r, name, sizeof name);
    h.server_name = name;
    // One check after all reads is enough for a short payload, and pos equal to len rules out
    // extra bytes after the name.
    EXPECT_EQ(r.err, 0u);
    EXPECT_EQ(r.pos, r.len);
    return h;
}

class Hello : public CoreTest {
  protected:
    frame say_hello(int conn, const hello_fields& h, uint32_t request_id = 1) {
        send_request(conn, MSG_HELLO, request_id, hello_payload(h));
        return take_one(conn);
    }
    // Goes through decode_reply, so a refused hello fails the test here as well as giving a wrong
    // address.
    uint16_t address_of(int conn, const hello_fields& h) { return decode_reply(say_hello(conn, h)).address; }
};

TEST_F(Hello, ReplyCarriesAddressTokenPortAndServerName) {
    int c = connect();
    hello_fields h;
    h.port = 5000;
    h.kind = 7;
    hello_reply r = decode_reply(say_hello(c, h, 42));
    EXPECT_EQ(r.version, 1u);
    EXPECT_EQ(r.address, 1);
    EXPECT_NE(r.token, 0u);
    // The token sent to the client has to be the one kept in the slot, not merely some non-zero
    // number.
    EXPECT_EQ(r.token, slot(c).relay_token);
    EXPECT_EQ(r.port, S.port);
    EXPECT_EQ(r.fixed16, 1);
    EXPECT_EQ(r.fixed32, 1u);
    EXPECT_EQ(r.server_name, "Vantrel PC match server");
    EXPECT_EQ(slot(c).game_port, 5000);
    EXPECT_EQ(slot(c).player_kind, 7u);
    EXPECT_EQ(take_log(), std::vector<std::string>{"Server: ann connected (address 10.77.0.1)"});
}

TEST_F(Hello, BadVersionOrShortPayloadIsAVersionMismatchAndKeepsTheConnection) {
    int c = connect();
    hello_fields h;
    h.version = 2;
    expect_error(say_hello(c, h, 3), 3, ERR_BAD_REQUEST, "protocol version mismatch");
    // The version is right this time, but kind, wish and port are absent. A truncated hello gets
    // the same error as a wrong version.
    send_request(c, MSG_HELLO, 4, [](wire_buf& w) {
        wire_put_u32(w, 1);
        wire_put_u64(w, 1);
        wire_put_string(w, "ann");
    });
    expect_error(take_one(c), 4, ERR_BAD_REQUEST, "protocol version mismatch");
    EXPECT_EQ(slot(c).said_hello, 0u);
    EXPECT_TRUE(take_log().empty());
    // A valid hello on the same connection still works, and getting address 1 shows that the two
    // refused ones used up no address.
    EXPECT_EQ(decode_reply(say_hello(c, hello_fields{})).address, 1);
}

TEST_F(Hello, LongNameIsCutTo16BytesAndZeroKindBecomes3) {
    int c = connect();
    hello_fields h;
    // Twenty letters go in and the sixteen up to "p" are kept. The log line uses the cut name too.
    h.name = "abcdefghijklmnopqrst";
    say_hello(c, h);
    EXPECT_STREQ(slot(c).name, "abcdefghijklmnop");
    EXPECT_EQ(slot(c).player_kind, 3u);
    EXPECT_EQ(take_log(), std::vector<std::string>{"Server: abcdefghijklmnop connected (address 10.77.0.1)"});
}

TEST_F(Hello, AddressesAreTheSmallestFreeOnesAndWishesAreHonouredWhenFree) {
    int a = connect();
    hello_fields h;
    h.key = 1;
    EXPECT_EQ(address_of(a, h), 1);
    int b = connect();
    h.key = 2;
    EXPECT_EQ(address_of(b, h), 2);
    disconnect(a);
    // Address 1 was freed by a and 2 is still held by b, so c gets 1 and not 3.
    int c = connect();
    h.key = 3;
    EXPECT_EQ(address_of(c, h), 1);

    int d = connect();
    h.key = 4;
    h.wish = 0x0105;
    EXPECT_EQ(address_of(d, h), 0x0105);
    // Drops the earlier log lines so that the size check below sees e's hello alone.
    take_log();
    int e = connect();
    h.key = 5;
    // h still carries the wish 0x0105. With 1 held by c and 2 by b, the fallback is 3, and the
    // hello succeeds without an error.
    EXPECT_EQ(address_of(e, h), 3);  // held by d
    auto log = take_log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], "Server: ann connected (address 10.77.0.3)");

    for (uint16_t no_wish : {uint16_t(0), uint16_t(0xFFFF)}) {
        int f = connect();
        // Gives keys 100 and 65635, apart from 1 to 5 used above, so neither hello counts as a
        // reconnect.
        h.key = 100 + no_wish;
        h.wish = no_wish;
        EXPECT_NE(address_of(f, h), no_wish);
    }
}

TEST_F(Hello, AConnectionThatHasNotSaidHelloStillHoldsItsAddress) {
    int a = connect();
    hello_fields h;
    h.key = 1;
    h.wish = 9;
    EXPECT_EQ(address_of(a, h), 9);
    EXPECT_EQ(slot(a).virtual_address, 9);
    // The wish for 9 is still set but a holds it. The fallback starts from the lowest address,
    // giving 1 and not 10.
    h.key = 2;
    int b = connect();
    EXPECT_EQ(address_of(b, h), 1);
}

TEST_F(Hello, SameKeyFromSameAddressReplacesTheEarlierConnection) {
    int first = player("ann", 77, ipv4(10, 0, 0, 5));
    int second = connect(ipv4(10, 0, 0, 5));
    hello_fields h;
    h.key = 77;
    h.name = "ann2";
    decode_reply(say_hello(second, h));
    EXPECT_TRUE(closed(first));
    EXPECT_EQ(take_log(), (std::vector<std::string>{
                              "Server: ann connected again; the earlier connection is dropped",
                              "Server: ann disconnected", "Server: ann2 connected (address 10.77.0.1)"}));
}

TEST_F(Hello, SameKeyFromAnotherAddressIsRefusedAndTheFirstStays) {
    int first = player("ann", 77, ipv4(10, 0, 0, 5));
    int second = connect(ipv4(10, 0, 0, 6));
    hello_fields h;
    h.key = 77;
    h.name = "mallory";
    // The names differ, so it is the shared key 77 that causes the refusal, despite the wording of
    // the error.
    expect_error(say_hello(second, h, 8), 8, ERR_IN_USE, "name already in use");
    EXPECT_FALSE(closed(first));
    EXPECT_EQ(slot(second).said_hello, 0u);
    EXPECT_EQ(take_log(), std::vector<std::string>{"Server: mallory refused: the name is in use"});
}

TEST_F(Hello, SameNameWithDifferentKeysIsFine) {
    player("ann", 1);
    int b = connect();
    hello_fields h;
    h.key = 2;
    EXPECT_EQ(say_hello(b, h).type, MSG_HELLO_REPLY);
}

// Repeating the key on the same connection is answered like a first hello, not refused. The
// earlier address and token are replaced, so the latest reply is the one that counts.
TEST_F(Hello, SecondHelloOutsideARoomMovesAddressAndDrawsANewToken) {
    int c = connect();
    hello_fields h;
    hello_reply first = decode_reply(say_hello(c, h));
    hello_reply again = decode_reply(say_hello(c, h));
    EXPECT_EQ(first.address, 1);
    EXPECT_EQ(again.address, 2);  // its own address counts as taken
    EXPECT_NE(first.token, again.token);
}

TEST_F(CoreTest, WorldSummaryOnAnEmptyServerListsSixteenEmptyWorlds) {
    int c = player("ann", 1);
    // The 99 in the payload has no effect: the reply still lists worlds 1 to 16 in order.
    send_request(c, MSG_WORLD_SUMMARY_REQUEST, 6, [](wire_buf& w) { wire_put_u32(w, 99); });
    frame f = take_one(c);
    EXPECT_EQ(f.type, MSG_WORLD_SUMMARY);
    EXPECT_EQ(f.request_id, 6u);
    wire_buf r = f.reader();
    EXPECT_EQ(wire_get_u32(r), 16u);
    for (uint32_t w = 1; w <= 16; ++w) {
        EXPECT_EQ(wire_get_u32(r), w);
        EXPECT_EQ(wire_get_u32(r), 0u);
        EXPECT_EQ(wire_get_u32(r), 0u);
    }
    EXPECT_EQ(r.err, 0u);
    EXPECT_EQ(r.pos, r.len);
}

TEST_F(CoreTest, WorldSummaryCountsRoomsAndTheirMembersPerWorld) {
    int c = player("ann", 1);
    // Cleared before rooms are written straight into S.rooms with member counts that no connection
    // backs.
    core_checks = false;
    auto put_room = [](int i, uint32_t world, uint16_t members) {
        S.rooms[i].in_use = 1;
        S.rooms[i].info.world = world;
        S.rooms[i].info.member_count = members;
    };
    put_room(0, 3, 2);
    put_room(5, 3, 4);
    put_room(9, 16, 1);
    put_room(10, 17, 5);  // outside 1..16: in no entry
    send_request(c, MSG_WORLD_SUMMARY_REQUEST, 1);
    frame f = take_one(c);
    wire_buf r = f.reader();
    wire_get_u32(r);
    for (uint32_t w = 1; w <= 16; ++w) {
        EXPECT_EQ(wire_get_u32(r), w);
        uint32_t rooms = wire_get_u32(r);
        uint32_t players = wire_get_u32(r);
        // World 3 has rooms 0 and 5, so 2 rooms and 2 + 4 = 6 players. World 16 checks the upper
        // end of the range.
        uint32_t want_rooms = w == 3 ? 2 : w == 16 ? 1 : 0;
        uint32_t want_players = w == 3 ? 6 : w == 16 ? 1 : 0;
        EXPECT_EQ(rooms, want_rooms) << "world " << w;
        EXPECT_EQ(players, want_players) << "world " << w;
    }
}

TEST_F(CoreTest, LatencyReportsThousandUntilSetAndKeepsTheLastNonZeroValue) {
    int c = player("ann", 1);
    // Sends one update and returns the latency reported back. With full false the value is left
    // out, leaving just the leading 64-bit field.
    auto latency = [&](uint32_t value, bool full) {
        send_request(c, MSG_LATENCY_UPDATE, 2, [&](wire_buf& w) {
            wire_put_u64(w, 0);
            if (full) wire_put_u32(w, value);
        });
        frame f = take_one(c);
        EXPECT_EQ(f.type, MSG_LATENCY_REPLY);
        wire_buf r = f.reader();
        return wire_get_u32(r);
    };
    EXPECT_EQ(latency(0, true), 1000u);
    EXPECT_EQ(latency(40, true), 40u);
    EXPECT_EQ(latency(0, true), 40u);
    EXPECT_EQ(latency(0, false), 40u);  // short payload reads 0: no change, no error
    // A smaller value replaces 40, so the server keeps the latest non-zero value and not the
    // highest.
    EXPECT_EQ(latency(7, true), 7u);
}

TEST_F(CoreTest, SetGamePortStoresTheValueAndAnEmptyPayloadStoresZero) {
    int c = player("ann", 1, ipv4(127, 0, 0, 1), 0, 5000);
    send_request(c, MSG_SET_GAME_PORT, 3, [](wire_buf& w) { wire_put_u16(w, 6000); });
    expect_ok(take_one(c), 3);
    EXPECT_EQ(slot(c).game_port, 6000);
    // Unlike a latency update, a missing value here is stored as 0 and overwrites the 6000 set
    // above, and the reply is still ok.
    send_request(c, MSG_SET_GAME_PORT, 4);
    expect_ok(take_one(c), 4);
    EXPECT_EQ(slot(c).game_port, 0);
}

}  // namespace
