// In-process tests of the UDP relay (registration, echo, forwarding) and of
// room data (request 22), driven through the core with fake connections.
#include <array>
#include <atomic>
#include <barrier>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "player_stats.h"
#include "relay_helpers.h"
#include "relay_view.h"
#include "room_cache.h"

namespace {

// The largest block of data one room data request may carry: 8192 bytes are forwarded whole and
// 8193 are refused. It also sets the size of the buffer into which read_room_data reads an event.
constexpr uint32_t ROOM_DATA_LIMIT = 8192;

struct signaling_event {
    uint64_t room_id;
    uint16_t member_id;
    uint8_t one;
    uint16_t virtual_address;
    uint16_t game_port;
    uint32_t combined_latency;
};

signaling_event read_signaling(const frame& f) {
    EXPECT_EQ(f.type, MSG_SIGNALING);
    EXPECT_EQ(f.request_id, 0u);
    // The fields read below add up to this size: 8 for the room, 2 for the member, 1, 2 for the
    // virtual address, 2 for the port and 4 for the latency make 19. A field added to the event
    // would fail here even if the reads still succeeded.
    EXPECT_EQ(f.payload.size(), 19u);
    wire_buf r = f.reader();
    signaling_event e{};
    e.room_id = wire_get_u64(r);
    e.member_id = wire_get_u16(r);
    e.one = wire_get_u8(r);
    e.virtual_address = wire_get_u16(r);
    e.game_port = wire_get_u16(r);
    e.combined_latency = wire_get_u32(r);
    EXPECT_EQ(r.err, 0u);
    return e;
}

struct room_data_event {
    uint64_t room_id;
    uint16_t from_member_id;
    uint8_t mode;
    uint8_t tag;
    std::vector<uint8_t> data;
};

room_data_event read_room_data(const frame& f) {
    EXPECT_EQ(f.type, MSG_ROOM_DATA);
    EXPECT_EQ(f.request_id, 0u);
    wire_buf r = f.reader();
    room_data_event e{};
    e.room_id = wire_get_u64(r);
    e.from_member_id = wire_get_u16(r);
    e.mode = wire_get_u8(r);
    e.tag = wire_get_u8(r);
    // The buffer must have its full size before the read, because the blob is copied into it and
    // the limit passed along is its capacity. Afterwards it is cut to the bytes received, so that
    // it can be compared with the data that was sent.
    e.data.resize(ROOM_DATA_LIMIT);
    uint32_t n = wire_get_blob(r, e.data.data(), ROOM_DATA_LIMIT);
    e.data.resize(n);
    EXPECT_EQ(r.err, 0u);
    EXPECT_EQ(r.pos, r.len) << "room_data event has trailing bytes";
    return e;
}

// Exactly the counter of `reason` went up by one since `before`.
void expect_one_drop(const std::array<uint64_t, RELAY_DROP_REASONS>& before, relay_drop_reason reason) {
    // Every counter is compared, not just the expected one, so a datagram that is counted under
    // two reasons, or under the wrong one, fails as well. The caller must copy the counters right
    // before sending, since probe traffic or earlier cases may have changed them.
    for (int r = 0; r < RELAY_DROP_REASONS; ++r)
        EXPECT_EQ(S.datagrams_dropped[r], before[r] + (r == reason ? 1 : 0)) << "drop reason " << r;
}

class RelayTest : public CoreTest {
  protected:
    // A fresh core for the next case of a table.
    void restart() {
        // The io callbacks are copied out first because they are part of the state being reset.
        // The probe belongs to the old core, so its connection number is forgotten and
        // delivered_to makes a new one when it is next called.
        server_io io = S.io;
        core_reset(io);
        probe_ = -1;
    }

    // The room id is taken from the connection's slot instead of being decoded from the reply,
    // which is checked only for its type. The request has no password, no flags and empty lists,
    // so nothing but the slot count can get in the way of later joins.
    uint64_t create_room(int conn, uint32_t slots = 16) {
        send_request(conn, MSG_CREATE_ROOM, 70, [&](wire_buf& w) {
            wire_put_u32(w, 1);      // world
            wire_put_u32(w, slots);  // slots
            wire_put_u32(w, 0);      // flags
            wire_put_u64(w, 0);      // creator_value
            wire_put_u8(w, 0);       // has_password
            wire_put_u64(w, 0);      // password
            wire_put_u64(w, 0);      // room_value
            wire_put_u8(w, 0);
            wire_put_u8(w, 0);
            wire_put_u16(w, 0);
            for (int list = 0; list < 5; ++list)
                wire_put_u16(w, 0);  // four bin_lists, one int_list
        });
        frame reply = take_one(conn);
        EXPECT_EQ(reply.type, MSG_ROOM_REPLY);
        return slot(conn).room_id;
    }

    void join(int conn, uint64_t room_id) {
        send_request(conn, MSG_JOIN_ROOM, 80, [&](wire_buf& w) {
            wire_put_u64(w, room_id);
            wire_put_u8(w, 0);
            wire_put_u64(w, 0);
            wire_put_u16(w, 0);  // member_attrs
        });
        // The room reply must come first; frames behind it are thrown away with it. Members
        // already in the room may hold frames about the newcomer, which is why tests call
        // forget_output before they check for silence. A failed ASSERT leaves only this helper,
        // and the calling test runs on.
        auto frames = take_frames(conn);
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames[0].type, MSG_ROOM_REPLY);
        ASSERT_NE(slot(conn).room_id, 0u) << "join refused";
    }

    // Registers the player's endpoint from `port` and forgets the echo.
    void register_udp(int conn, uint16_t port) {
        // A game port of 0 in the registration leaves the player's port as it was, so calling this
        // in a room announces nothing to the others. The echo is taken out of the queue, and a
        // later take_datagrams shows only what the test itself causes.
        datagram(udp_from(port), registration(slot(conn).virtual_address, slot(conn).relay_token, 0));
        ASSERT_EQ(take_datagrams().size(), 1u) << "registration not echoed";
        ASSERT_EQ(slot(conn).udp_known, 1u);
    }

    // Where the relay sends a datagram addressed to the player, as a
    // registered probe's data shows; nothing when it is not reachable.
    std::optional<ipv4_endpoint> delivered_to(int conn) {
        constexpr uint16_t PROBE_PORT = 59999;
        // The probe is created on the first call and from then on holds a client slot and a
        // virtual address. A test that frees a slot for a particular newcomer must call this
        // beforehand, or the probe may take that slot. Its endpoint has to be registered because
        // data from an unregistered sender is dropped.
        if (probe_ < 0) {
            probe_ = player("probe", 999);
            register_udp(probe_, PROBE_PORT);
        }
        datagram(udp_from(PROBE_PORT),
                 relay_bytes(slot(probe_).virtual_address, slot(conn).virtual_address, RELAY_DATA));
        // The output queue is emptied here, so datagrams the test still wants to see must be taken
        // before the call. A delivered probe datagram also raises datagrams_relayed, so checks on
        // that counter have to come first.
        auto out = take_datagrams();
        if (out.size() != 1) return std::nullopt;
        return out[0].to;
    }

    void forget_output(const std::vector<int>& conns) {
        for (int c : conns)
            take_frames(c);
        take_datagrams();
        take_log();
    }

    member_info& member_of(int conn) {
        room_slot* room = find_room(slot(conn).room_id);
        // The function returns a reference, so even the failure paths need an object that outlives
        // the call. The failure is already recorded by then, and the shared dummy only keeps the
        // test from crashing.
        static member_info none;
        if (!room) {
            ADD_FAILURE() << "connection " << conn << " is in no room";
            return none;
        }
        room_info& info = change_room(*room);  // tests may write through it
        // The record is looked up by member id and not by position, so the helper does not depend
        // on ids and positions keeping step after someone leaves.
        for (uint16_t i = 0; i < info.member_count; ++i)
            if (info.members[i].member_id == slot(conn).member_id) return info.members[i];
        ADD_FAILURE() << "no member record for connection " << conn;
        return none;
    }

    int probe_ = -1;
};

}  // namespace

// ---------------------------------------------------------------- registration

TEST_F(RelayTest, RegistrationStoresEndpointAndEchoesWholeDatagram) {
    int a = player("alice", 1);
    // The datagram has 40 bytes while the fields of a registration end at byte 30, so an echo
    // rebuilt from the parsed fields would lose the last ten.
    std::vector<uint8_t> reg = registration(slot(a).virtual_address, slot(a).relay_token, 0, 0, 40);
    datagram(udp_from(50000), reg);

    auto out = take_datagrams();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].to, udp_from(50000));
    EXPECT_EQ(out[0].bytes, reg) << "the echo must be the datagram as received, trailing bytes included";
    EXPECT_EQ(slot(a).udp_known, 1u);
    EXPECT_TRUE(take_frames(a).empty());
    EXPECT_TRUE(take_log().empty());
    // An echo does not count as relayed. This has to be checked before delivered_to, whose probe
    // sends a datagram that does count.
    EXPECT_EQ(S.datagrams_relayed, 0u);
    EXPECT_EQ(delivered_to(a), udp_from(50000));
}

TEST_F(RelayTest, LaterRegistrationFromAnotherPortReplacesEndpoint) {
    int a = player("alice", 1);
    register_udp(a, 50000);
    datagram(udp_from(50001), registration(slot(a).virtual_address, slot(a).relay_token, 0));
    EXPECT_EQ(take_datagrams().size(), 1u);
    EXPECT_EQ(delivered_to(a), udp_from(50001));
}

TEST_F(RelayTest, RegistrationFromAnotherIpIsRefusedUnlessAnySourceIsAllowed) {
    // The player's connection has an address of its own here, so the source of a registration can
    // be compared with it. The first registration has the right token and is refused for its
    // source alone; the same bytes from the connection's address are then accepted.
    int a = player("alice", 1, ipv4(198, 51, 100, 7));
    auto reg = registration(slot(a).virtual_address, slot(a).relay_token, 0);
    auto before = S.datagrams_dropped;
    datagram(udp_from(50001, ipv4(203, 0, 113, 9)), reg);
    expect_one_drop(before, RELAY_DROP_FOREIGN_REGISTRATION);
    EXPECT_TRUE(take_datagrams().empty()) << "nothing may be reflected to a third party";
    EXPECT_EQ(slot(a).udp_known, 0u);

    datagram(udp_from(50001, ipv4(198, 51, 100, 7)), reg);
    EXPECT_EQ(take_datagrams().size(), 1u) << "the connection's own IP registers";

    S.relay_any_source = true;
    datagram(udp_from(50002, ipv4(203, 0, 113, 9)), reg);
    ASSERT_EQ(take_datagrams().size(), 1u) << "the opt-in accepts any source";
    EXPECT_EQ(delivered_to(a), udp_from(50002, ipv4(203, 0, 113, 9)));
}

// One spoofed datagram from the server's own address and port would be
// echoed or relayed to the server itself, which would take it again.
TEST_F(RelayTest, DatagramsFromTheServersOwnAddressAndPortAreNeverHandled) {
    int a = player("alice", 1);
    int b = player("bob", 2);
    register_udp(a, 50000);
    register_udp(b, 50001);
    // Loopback is not in this list, yet the loopback cases below are refused too, so it counts as
    // the server's own without being named.
    relay_set_own_addresses({ipv4(198, 51, 100, 1), ipv4(192, 0, 2, 10)});
    const uint16_t va = slot(a).virtual_address, vb = slot(b).virtual_address;
    struct own_case {
        const char* what;
        ipv4_endpoint from;
        std::vector<uint8_t> bytes;
    };
    const own_case cases[] = {
        {"registration from loopback", udp_from(S.port), registration(va, slot(a).relay_token, 0)},
        {"registration from an interface", udp_from(S.port, ipv4(192, 0, 2, 10)),
         registration(va, slot(a).relay_token, 0)},
        {"data from loopback", udp_from(S.port), relay_bytes(va, vb, RELAY_DATA)},
        {"data from an interface", udp_from(S.port, ipv4(192, 0, 2, 10)), relay_bytes(va, vb, RELAY_DATA)},
        {"garbage from loopback", udp_from(S.port), std::vector<uint8_t>(3, 0)},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        auto before = S.datagrams_dropped;
        datagram(tc.from, tc.bytes);
        expect_one_drop(before, RELAY_DROP_OWN_ADDRESS);
        EXPECT_TRUE(take_datagrams().empty());
        // Alice stays reachable where she registered. Had one of the forged registrations been
        // accepted, her endpoint would now be the server's own port.
        EXPECT_EQ(delivered_to(a), udp_from(50000));
    }
    // The port is the server's but the address is not in the list, so the own-address counter
    // stays at the 5 from the table. Address and port must both match for a datagram to be refused
    // on this ground.
    datagram(udp_from(S.port, ipv4(192, 0, 2, 11)), relay_bytes(vb, va, RELAY_DATA));
    EXPECT_EQ(S.datagrams_dropped[RELAY_DROP_OWN_ADDRESS], 5u) << "another host on the same port is no loop";

    // A host with hundreds of addresses: the last of them is as much its own as the first.
    std::vector<uint32_t> many;
    // With 300 addresses the counter no longer fits in one byte, so it is split over the last two:
    // 299 becomes 1 and 43. All 300 therefore differ, and the last one is found only if the whole
    // list is kept and searched.
    for (uint32_t i = 0; i < 300; ++i)
        many.push_back(ipv4(10, 1, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)));
    relay_set_own_addresses(many);
    relay_view_publish();
    auto before = S.datagrams_dropped;
    datagram(udp_from(S.port, many.back()), relay_bytes(va, vb, RELAY_DATA));
    expect_one_drop(before, RELAY_DROP_OWN_ADDRESS);
    EXPECT_TRUE(take_datagrams().empty());
}

// The io table takes a plain function without a context, so the time has to live in a global that
// tests move by hand. It keeps its value from one test to the next, which is why each test that
// installs the clock sets its own starting time.
uint64_t storm_clock_ms = 0;
uint64_t storm_clock() {
    return storm_clock_ms;
}

// A member that floods registrations with alternating ports: it gets its
// budget's worth of echoes, and its room-mates hear of its port about once
// a second, with the latest port, never once per datagram.
TEST_F(RelayTest, RegistrationStormIsBudgetedAndItsPortChangesCoalesced) {
    S.io.monotonic_ms = storm_clock;
    // Time stands still during the flood, so the budget gets nothing back while it lasts and the
    // number of echoes is exactly the burst.
    storm_clock_ms = 100000;
    int a = player("alice", 1, ipv4(127, 0, 0, 1), 0, 4000);
    int b = player("bob", 2);
    int c = player("carol", 3);
    uint64_t room = create_room(a);
    join(b, room);
    join(c, room);
    forget_output({a, b, c});

    constexpr int SENT = 100;
    // The game port alternates between 4100 for even i and 4101 for odd i, while the source port
    // stays the same. Only the first RELAY_REGISTER_BURST registrations are accepted. With an even
    // burst the last accepted one carries 4101, the port expected after the interval.
    for (int i = 0; i < SENT; ++i)
        datagram(udp_from(50000), registration(slot(a).virtual_address, slot(a).relay_token,
                                               static_cast<uint16_t>(4100 + i % 2)));
    // Accepted and dropped registrations together must make up the 100 that were sent, so none
    // disappears without an echo or a counted drop.
    EXPECT_EQ(take_datagrams().size(), RELAY_REGISTER_BURST);
    EXPECT_EQ(S.datagrams_dropped[RELAY_DROP_REGISTRATION_RATE], SENT - RELAY_REGISTER_BURST);
    // The port returned comes from alice's member record and not from the frame, and only if
    // exactly one signaling frame arrived; otherwise it is 0. It shows that the record holds the
    // announced port: after the flood it still reads 4100, although 4101 was accepted behind it.
    auto signaled_port = [&](int conn) {
        auto frames = take_frames(conn);
        EXPECT_EQ(frames.size(), 1u);
        return frames.empty() ? 0 : frames[0].type == MSG_SIGNALING ? member_of(a).game_port : 0;
    };
    EXPECT_EQ(signaled_port(b), 4100) << "the first change goes out at once";
    EXPECT_EQ(signaled_port(c), 4100);
    EXPECT_EQ(take_log(), std::vector<std::string>{"Server: alice plays from port 4100"});

    // The two ticks lie on either side of the limit. One millisecond before the interval ends
    // nothing may be sent, and exactly at its end the waiting port goes out.
    storm_clock_ms += PORT_ANNOUNCE_INTERVAL_MS - 1;
    core_tick(storm_clock_ms);
    EXPECT_TRUE(take_frames(b).empty()) << "held back for the interval";
    storm_clock_ms += 1;
    core_tick(storm_clock_ms);
    EXPECT_EQ(signaled_port(b), 4101) << "then the latest port, once";
    EXPECT_EQ(signaled_port(c), 4101);
    EXPECT_EQ(take_log(), std::vector<std::string>{"Server: alice plays from port 4101"});

    // After the 4101 was announced nothing is waiting, so even a tick five intervals later sends
    // nothing. The same pause refills the budget and ends the hold on announcements, so the 4102
    // below is accepted and announced without another tick.
    storm_clock_ms += 5 * PORT_ANNOUNCE_INTERVAL_MS;
    core_tick(storm_clock_ms);
    EXPECT_TRUE(take_frames(b).empty()) << "nothing new, nothing sent";
    datagram(udp_from(50000), registration(slot(a).virtual_address, slot(a).relay_token, 4102));
    EXPECT_EQ(take_datagrams().size(), 1u) << "the budget refills";
    EXPECT_EQ(signaled_port(b), 4102) << "a change after a quiet interval goes out at once";
}

TEST_F(RelayTest, UnchangedPortIsEchoedWithoutSignalingOrLog) {
    // The last argument is the game port given at hello, 4000. The registration below names the
    // same port, so it stores the endpoint and is echoed but has no change to announce.
    int a = player("alice", 1, ipv4(127, 0, 0, 1), 0, 4000);
    int b = player("bob", 2, ipv4(127, 0, 0, 1), 0, 4001);
    uint64_t room = create_room(a);
    join(b, room);
    forget_output({a, b});

    datagram(udp_from(50000), registration(slot(a).virtual_address, slot(a).relay_token, 4000));
    EXPECT_EQ(take_datagrams().size(), 1u);
    EXPECT_EQ(slot(a).udp_known, 1u);
    EXPECT_TRUE(take_frames(b).empty());
    EXPECT_TRUE(take_frames(a).empty());
    EXPECT_TRUE(take_log().empty());
}

// With no room there is nobody to tell, so the slot takes the new port at once and neither a frame
// nor a log line follows. The port still matters later, since a room joined afterwards starts from
// what the slot holds.
TEST_F(RelayTest, NewPortOutsideRoomChangesPortSilently) {
    int a = player("alice", 1, ipv4(127, 0, 0, 1), 0, 4000);
    datagram(udp_from(50000), registration(slot(a).virtual_address, slot(a).relay_token, 4100));
    EXPECT_EQ(take_datagrams().size(), 1u);
    EXPECT_EQ(slot(a).game_port, 4100);
    EXPECT_TRUE(take_frames(a).empty());
    EXPECT_TRUE(take_log().empty());
}

TEST_F(RelayTest, NewPortInRoomIsAnnouncedToEachRoomMate) {
    int a = player("alice", 1, ipv4(127, 0, 0, 1), 0, 4000);
    int b = player("bob", 2, ipv4(127, 0, 0, 1), 0, 4001);
    int c = player("carol", 3, ipv4(127, 0, 0, 1), 0, 4002);
    int outsider = player("dave", 4);
    uint64_t room = create_room(a);
    join(b, room);
    join(c, room);
    // The latencies are written straight into the slots so that the sums are known. The
    // registration brings 7 for alice, so bob must be told 7 + 40 = 47 and carol 7 + 0 = 7. If the
    // port were announced before the latency was stored, they would see 40 and 0.
    slot(b).latency = 40;
    slot(c).latency = 0;  // never set: counts as 0
    slot(a).latency = 0;
    forget_output({a, b, c, outsider});

    // The registration also sets alice's latency, which the introductions add.
    datagram(udp_from(50000), registration(slot(a).virtual_address, slot(a).relay_token, 4100, 7));

    EXPECT_EQ(take_datagrams().size(), 1u);
    // The member record must change along with the frames, because a client that reads the room
    // later gets the port from there and not from the announcement.
    EXPECT_EQ(member_of(a).game_port, 4100);
    for (int mate : {b, c}) {
        auto frames = take_frames(mate);
        ASSERT_EQ(frames.size(), 1u) << "connection " << mate;
        signaling_event e = read_signaling(frames[0]);
        EXPECT_EQ(e.room_id, room);
        EXPECT_EQ(e.member_id, slot(a).member_id);
        EXPECT_EQ(e.one, 1);
        EXPECT_EQ(e.virtual_address, slot(a).virtual_address);
        EXPECT_EQ(e.game_port, 4100);
        EXPECT_EQ(e.combined_latency, 7 + slot(mate).latency);
    }
    EXPECT_TRUE(take_frames(a).empty()) << "the sender is not told about itself";
    EXPECT_TRUE(take_frames(outsider).empty());
    EXPECT_EQ(take_log(), std::vector<std::string>{"Server: alice plays from port 4100"});
}

TEST_F(RelayTest, LatencyIsTakenOnlyFromThirtyBytesAndNonZero) {
    struct latency_case {
        const char* what;
        size_t total;
        uint32_t value;
        uint32_t expected;
    };
    // The latency takes up bytes 26 to 29, so a datagram of 29 bytes ends one byte too early and
    // the field is ignored. The registration as such is still accepted and echoed, since token and
    // port end at byte 26.
    const latency_case cases[] = {
        {"29 bytes: the field is not there", 29, 250, 0},
        {"30 bytes with 0: kept", 30, 0, 0},
        {"30 bytes with 250: stored", 30, 250, 250},
        {"longer datagram with 99: stored", 64, 99, 99},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        // Each case needs a player whose latency is still 0. Without the fresh core, a value
        // stored by one case could hide that the next one stored nothing.
        restart();
        int a = player("alice", 1);
        datagram(udp_from(50000),
                 registration(slot(a).virtual_address, slot(a).relay_token, 0, tc.value, tc.total));
        auto out = take_datagrams();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].bytes.size(), tc.total);
        EXPECT_EQ(slot(a).latency, tc.expected);
    }
}

TEST_F(RelayTest, LatencyFromRegistrationIsReportedByLatencyUpdate) {
    int a = player("alice", 1);
    datagram(udp_from(50000), registration(slot(a).virtual_address, slot(a).relay_token, 0, 250));
    // The request itself carries only zeros, so the 250 in the reply can come from nowhere but the
    // registration.
    send_request(a, MSG_LATENCY_UPDATE, 9, [](wire_buf& w) {
        wire_put_u64(w, 0);
        wire_put_u32(w, 0);
    });
    frame reply = take_one(a);
    ASSERT_EQ(reply.type, MSG_LATENCY_REPLY);
    wire_buf r = reply.reader();
    EXPECT_EQ(wire_get_u32(r), 250u);
}

TEST_F(RelayTest, PortZeroKeepsPortButStoresEndpoint) {
    int a = player("alice", 1, ipv4(127, 0, 0, 1), 0, 4000);
    datagram(udp_from(50000), registration(slot(a).virtual_address, slot(a).relay_token, 0));
    EXPECT_EQ(take_datagrams().size(), 1u);
    EXPECT_EQ(slot(a).game_port, 4000);
    EXPECT_EQ(slot(a).udp_known, 1u);
}

TEST_F(RelayTest, RejectedRegistrationsAreDroppedWithoutTrace) {
    // The address and token of a case are known only once its player exists, so the table holds
    // functions that build the datagram instead of finished bytes. The lambdas capture nothing,
    // which is what lets them convert to plain function pointers.
    struct drop_case {
        const char* what;
        std::vector<uint8_t> (*make)(uint16_t address, uint64_t token);
        relay_drop_reason reason;
    };
    const drop_case cases[] = {
        {"wrong token", [](uint16_t a, uint64_t t) { return registration(a, t ^ 1, 4100, 250); },
         RELAY_DROP_BAD_TOKEN},
        {"token zero", [](uint16_t a, uint64_t) { return registration(a, 0, 4100, 250); },
         RELAY_DROP_BAD_TOKEN},
        {"25 bytes", [](uint16_t a, uint64_t t) { return registration(a, t, 4100, 0, 25); },
         RELAY_DROP_SHORT_REGISTRATION},
        {"15 bytes", [](uint16_t a, uint64_t t) { return registration(a, t, 4100, 0, 15); },
         RELAY_DROP_SHORT},
        {"address nobody holds",
         [](uint16_t a, uint64_t t) { return registration(static_cast<uint16_t>(a + 100), t, 4100, 250); },
         RELAY_DROP_UNKNOWN_SENDER},
        {"bad magic",
         [](uint16_t a, uint64_t t) {
             auto b = registration(a, t, 4100, 250);
             b[0] = 0;
             b[1] = 0;
             return b;
         },
         RELAY_DROP_BAD_HEADER},
        {"version 2",
         [](uint16_t a, uint64_t t) {
             auto b = registration(a, t, 4100, 250);
             b[15] = 2;
             return b;
         },
         RELAY_DROP_BAD_HEADER},
        {"kind 2",
         [](uint16_t a, uint64_t t) {
             auto b = registration(a, t, 4100, 250);
             b[14] = 2;
             return b;
         },
         RELAY_DROP_BAD_KIND},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        restart();
        int a = player("alice", 1, ipv4(127, 0, 0, 1), 0, 4000);
        int b = player("bob", 2);
        uint64_t room = create_room(a);
        join(b, room);
        // Alice gets a valid endpoint, a known port and a room-mate before the bad registration
        // arrives. An accepted one would therefore show in several places: the endpoint would
        // move, her port would become 4100 and bob would be told.
        register_udp(a, 50000);
        forget_output({a, b});
        auto before = S.datagrams_dropped;

        // The source port is 50999 and not the registered 50000, so an endpoint that was stored by
        // mistake can be told from the old one.
        datagram(udp_from(50999), tc.make(slot(a).virtual_address, slot(a).relay_token));
        expect_one_drop(before, tc.reason);

        EXPECT_TRUE(take_datagrams().empty());
        EXPECT_EQ(delivered_to(a), udp_from(50000)) << "the endpoint must not move";
        EXPECT_EQ(slot(a).game_port, 4000);
        EXPECT_EQ(slot(a).latency, 0u);
        EXPECT_TRUE(take_frames(b).empty());
        EXPECT_TRUE(take_log().empty());
    }
}

TEST_F(RelayTest, RegistrationForConnectionWithoutHelloIsDropped) {
    // A connection that has not said hello has virtual address 0 but already owns a relay token.
    // The registration uses both correctly and must still be dropped, since address 0 does not
    // identify a player.
    int stranger = connect();
    ASSERT_EQ(slot(stranger).virtual_address, 0);
    datagram(udp_from(50000), registration(0, slot(stranger).relay_token, 4100));
    EXPECT_TRUE(take_datagrams().empty());
    EXPECT_EQ(slot(stranger).udp_known, 0u);
}

// ---------------------------------------------------------------- relay

TEST_F(RelayTest, DataIsForwardedUnchangedToRegisteredReceiver) {
    int a = player("alice", 1);
    int b = player("bob", 2);
    register_udp(a, 50000);
    register_udp(b, 50001);

    // Sixteen bytes are a header without payload and must pass like the rest; 17 is the smallest
    // datagram with a payload. The bytes are compared whole, so the relay may not change the
    // header on the way.
    for (size_t size : {size_t{16}, size_t{17}, size_t{1200}, size_t{65536}}) {
        SCOPED_TRACE(size);
        uint64_t before = S.datagrams_relayed;
        auto bytes = relay_bytes(slot(a).virtual_address, slot(b).virtual_address, RELAY_DATA, size);
        datagram(udp_from(50000), bytes);
        auto out = take_datagrams();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].to, udp_from(50001));
        EXPECT_EQ(out[0].bytes, bytes);
        EXPECT_EQ(S.datagrams_relayed, before + 1);
    }
    EXPECT_TRUE(take_frames(a).empty());
    EXPECT_TRUE(take_log().empty());
    // The counters are compared with an array of zeros from the start of the test, so the two
    // registrations are shown to have caused no drop either.
    EXPECT_EQ(S.datagrams_dropped, (std::array<uint64_t, RELAY_DROP_REASONS>{})) << "nothing was dropped";
}

// Nothing treats the sender as a special receiver, so data addressed to oneself comes back to the
// registered endpoint and counts as one relayed datagram.
TEST_F(RelayTest, SelfAddressedDataGoesBackToSenderAndCounts) {
    int a = player("alice", 1);
    register_udp(a, 50000);
    auto bytes = relay_bytes(slot(a).virtual_address, slot(a).virtual_address, RELAY_DATA, 20);
    datagram(udp_from(50000), bytes);
    auto out = take_datagrams();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].to, udp_from(50000));
    EXPECT_EQ(S.datagrams_relayed, 1u);
}

TEST_F(RelayTest, DataNeedsNoCommonRoom) {
    int a = player("alice", 1);
    int b = player("bob", 2);
    // Alice is in a room and bob in none. The datagram is still delivered, so the relay asks only
    // for registered endpoints and not for a shared room.
    create_room(a);
    register_udp(a, 50000);
    register_udp(b, 50001);
    datagram(udp_from(50000), relay_bytes(slot(a).virtual_address, slot(b).virtual_address, RELAY_DATA));
    EXPECT_EQ(take_datagrams().size(), 1u);
}

TEST_F(RelayTest, RejectedDataIsDroppedUnrelayedAndCountedByReason) {
    int a = player("alice", 1);
    int b = player("bob", 2);
    // Three kinds of players are needed: alice and bob are registered, quinn has an address but no
    // endpoint, and the last connection has not even an address. Each refusal below then has a
    // sender or receiver for which only that one reason applies.
    int quiet = player("quinn", 3);  // said hello, never registered
    connect();                       // holds address 0 without hello
    register_udp(a, 50000);
    register_udp(b, 50001);
    uint16_t va = slot(a).virtual_address, vb = slot(b).virtual_address, vq = slot(quiet).virtual_address;

    // Both datagrams are valid except for a single byte: byte 15 holds the version and byte 0
    // belongs to the magic number.
    auto bad_version = relay_bytes(va, vb, RELAY_DATA);
    bad_version[15] = 2;
    auto bad_magic = relay_bytes(va, vb, RELAY_DATA);
    bad_magic[0] = 0x57;
    struct drop_case {
        const char* what;
        ipv4_endpoint from;
        std::vector<uint8_t> bytes;
        relay_drop_reason reason;
    };
    const drop_case cases[] = {
        {"15 bytes", udp_from(50000), relay_bytes(va, vb, RELAY_DATA, 15), RELAY_DROP_SHORT},
        {"version 2", udp_from(50000), bad_version, RELAY_DROP_BAD_HEADER},
        {"bad magic", udp_from(50000), bad_magic, RELAY_DROP_BAD_HEADER},
        {"sender never registered", udp_from(50002), relay_bytes(vq, vb, RELAY_DATA),
         RELAY_DROP_UNREGISTERED_SENDER},
        {"sender without hello", udp_from(50000), relay_bytes(0, vb, RELAY_DATA), RELAY_DROP_UNKNOWN_SENDER},
        {"receiver without hello", udp_from(50000), relay_bytes(va, 0, RELAY_DATA),
         RELAY_DROP_UNREGISTERED_RECEIVER},
        {"another source port", udp_from(50009), relay_bytes(va, vb, RELAY_DATA), RELAY_DROP_WRONG_ENDPOINT},
        {"another source address", udp_from(50000, ipv4(127, 0, 0, 2)), relay_bytes(va, vb, RELAY_DATA),
         RELAY_DROP_WRONG_ENDPOINT},
        {"claims another player's address", udp_from(50000), relay_bytes(vb, va, RELAY_DATA),
         RELAY_DROP_WRONG_ENDPOINT},
        {"receiver never registered", udp_from(50000), relay_bytes(va, vq, RELAY_DATA),
         RELAY_DROP_UNREGISTERED_RECEIVER},
        {"nobody holds the address", udp_from(50000), relay_bytes(va, 0x4242, RELAY_DATA),
         RELAY_DROP_UNKNOWN_RECEIVER},
        {"kind 7", udp_from(50000), relay_bytes(va, vb, 7), RELAY_DROP_BAD_KIND},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        auto before = S.datagrams_dropped;
        datagram(tc.from, tc.bytes);
        EXPECT_TRUE(take_datagrams().empty());
        expect_one_drop(before, tc.reason);
    }

    // The registrations made during the setup do not count as relayed, so 0 covers the whole test
    // and not only the table.
    EXPECT_EQ(S.datagrams_relayed, 0u);
    EXPECT_TRUE(take_log().empty());
    for (int c : {a, b, quiet})
        EXPECT_TRUE(take_frames(c).empty());
}

TEST_F(RelayTest, NewNatPortIsDroppedUntilRegisteredAgain) {
    int a = player("alice", 1);
    int b = player("bob", 2);
    register_udp(a, 50000);
    register_udp(b, 50001);
    auto bytes = relay_bytes(slot(a).virtual_address, slot(b).virtual_address, RELAY_DATA, 32);

    // Data from a new port does not move the endpoint, however valid its header is. Only a
    // registration, which carries the token, may do that; otherwise anyone who knows a virtual
    // address could redirect the player's traffic.
    datagram(udp_from(50100), bytes);
    EXPECT_TRUE(take_datagrams().empty());

    register_udp(a, 50100);
    datagram(udp_from(50100), bytes);
    EXPECT_EQ(take_datagrams().size(), 1u);
    datagram(udp_from(50000), bytes);
    EXPECT_TRUE(take_datagrams().empty()) << "the old mapping no longer counts";
    EXPECT_EQ(S.datagrams_relayed, 1u);
}

TEST_F(RelayTest, EndpointIsForgottenWhenConnectionEnds) {
    int a = player("alice", 1);
    int b = player("bob", 2);
    register_udp(a, 50000);
    register_udp(b, 50001);
    // The address is read before the disconnect, because afterwards the slot no longer belongs to
    // bob. The datagram then names an address that was valid a moment ago.
    uint16_t vb = slot(b).virtual_address;
    disconnect(b);
    datagram(udp_from(50000), relay_bytes(slot(a).virtual_address, vb, RELAY_DATA));
    EXPECT_TRUE(take_datagrams().empty());
}

// ---------------------------------------------------------------- room data

namespace {

struct room_data_args {
    uint64_t room_id;
    uint8_t mode;
    uint8_t tag;
    std::vector<uint16_t> targets;
    std::vector<uint8_t> data;
};

payload_writer room_data_payload(const room_data_args& a) {
    // The arguments are captured by value because callers pass temporaries, which are gone by the
    // time the writer runs. A reference here would leave it reading destroyed vectors.
    return [a](wire_buf& w) {
        wire_put_u64(w, a.room_id);
        wire_put_u8(w, a.mode);
        wire_put_u8(w, a.tag);
        // The number of targets is written in full even when it is above the sixteen that count,
        // so a test can send more than the server uses. The blob behind them carries its own
        // 32-bit length.
        wire_put_u16(w, static_cast<uint16_t>(a.targets.size()));
        for (uint16_t t : a.targets)
            wire_put_u16(w, t);
        wire_put_blob(w, a.data.data(), static_cast<uint32_t>(a.data.size()));
    };
}

}  // namespace

class RoomDataTest : public RelayTest {
  protected:
    // A room of four: conns_[0] created it (member 1), the others joined as 2, 3, 4.
    void SetUp() override {
        RelayTest::SetUp();
        const char* names[] = {"m1", "m2", "m3", "m4"};
        for (int i = 0; i < 4; ++i)
            conns_.push_back(player(names[i], 10 + i));
        room_ = create_room(conns_[0]);
        for (int i = 1; i < 4; ++i)
            join(conns_[i], room_);
        forget_output(conns_);
        // The tests name receivers by member id and senders by index, and rely on member i + 1
        // being at conns_[i]. If ids were given out differently, the expected sets would be wrong
        // without saying why, so the setup stops here.
        for (int i = 0; i < 4; ++i)
            ASSERT_EQ(slot(conns_[i]).member_id, i + 1);
    }

    // Member ids that received a room_data event, each checked for content.
    std::multiset<uint16_t> receivers(const room_data_args& sent) {
        // A multiset keeps repeats, so a member who receives the same data twice appears twice and
        // the comparison fails. The sender's connection is read as well, which is how a copy sent
        // back to it is noticed; its ok must be taken beforehand, or it would be read as an event.
        std::multiset<uint16_t> got;
        for (int c : conns_) {
            for (const frame& f : take_frames(c)) {
                room_data_event e = read_room_data(f);
                EXPECT_EQ(e.room_id, sent.room_id);
                // The sender is expected to be member 1, so tests that use this helper must send
                // from conns_[0].
                EXPECT_EQ(e.from_member_id, 1);
                EXPECT_EQ(e.mode, sent.mode);
                EXPECT_EQ(e.tag, sent.tag);
                EXPECT_EQ(e.data, sent.data);
                got.insert(slot(c).member_id);
            }
        }
        return got;
    }

    // The index counts connections from 0, so 1 means member 2. The team is written straight into
    // the room record, without a request, and so leaves no events behind that receivers would have
    // to skip.
    void set_team(int member_index, uint8_t team) { member_of(conns_[member_index]).team = team; }

    std::vector<int> conns_;
    uint64_t room_ = 0;
};

TEST_F(RoomDataTest, ModesChooseReceiversAndNeverTheSender) {
    set_team(1, 3);  // member 2
    set_team(3, 3);  // member 4
    set_team(0, 3);  // the sender, in the same team
    struct mode_case {
        const char* what;
        uint8_t mode;
        std::vector<uint16_t> targets;
        std::multiset<uint16_t> expected;
    };
    // Members 1, 2 and 4 are in team 3 and member 3 is in team 0. Mode 4 with 3 as its first entry
    // therefore reaches 2 and 4, since the sender is left out, and its second entry is ignored.
    // The entry 0x0103 is cut to its low byte, 3, and selects the same team.
    const mode_case cases[] = {
        {"mode 1: every other member", 1, {}, {2, 3, 4}},
        {"mode 1 ignores targets", 1, {2}, {2, 3, 4}},
        {"mode 2: listed, duplicates once", 2, {3, 3, 4}, {3, 4}},
        {"mode 3: listed; the sender listing itself gets nothing", 3, {1, 2}, {2}},
        {"mode 2 without targets: nobody", 2, {}, {}},
        {"mode 2 with unknown ids: nobody", 2, {9, 77}, {}},
        {"mode 4: team of the first entry", 4, {3, 1}, {2, 4}},
        {"mode 4: low 8 bits of the first entry", 4, {0x0103}, {2, 4}},
        {"mode 4: team 0", 4, {0}, {3}},
        {"mode 4 without targets: nobody", 4, {}, {}},
        {"mode 0: nobody", 0, {2, 3}, {}},
        {"mode 5: nobody", 5, {2, 3}, {}},
    };
    uint32_t id = 100;
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        room_data_args args{room_, tc.mode, 0x5a, tc.targets, {1, 2, 3, 4, 5}};
        send_request(conns_[0], MSG_SEND_ROOM_DATA, ++id, room_data_payload(args));
        // The sender gets exactly one frame, the ok, in every mode, also when nobody receives the
        // data. It has to be taken before receivers reads the same connection.
        auto sender_frames = take_frames(conns_[0]);
        ASSERT_EQ(sender_frames.size(), 1u);
        expect_ok(sender_frames[0], id);
        EXPECT_EQ(receivers(args), tc.expected);
    }
    EXPECT_TRUE(take_log().empty());
}

TEST_F(RoomDataTest, OnlyFirstSixteenTargetsCount) {
    // Sixteen entries that match nobody come first, and the ids of real members follow from the
    // seventeenth on. All twenty are on the wire, so the server must step over the last four to
    // find the data, even though it does not use them as targets.
    std::vector<uint16_t> targets(16, 99);
    targets.insert(targets.end(), {2, 3, 4, 2});
    room_data_args args{room_, 2, 1, targets, {9, 8, 7}};
    send_request(conns_[0], MSG_SEND_ROOM_DATA, 5, room_data_payload(args));
    expect_ok(take_one(conns_[0]), 5);
    EXPECT_TRUE(receivers(args).empty());

    targets[15] = 3;  // the sixteenth entry still counts
    args.targets = targets;
    send_request(conns_[0], MSG_SEND_ROOM_DATA, 6, room_data_payload(args));
    expect_ok(take_one(conns_[0]), 6);
    EXPECT_EQ(receivers(args), (std::multiset<uint16_t>{3}));
}

TEST_F(RoomDataTest, DataUpToLimitIsForwardedWhole) {
    // Zero bytes are allowed and still cause an event, with an empty blob. The largest size is the
    // limit itself, so together with the refusal of one byte more it fixes the exact boundary.
    for (size_t size : {size_t{0}, size_t{1}, size_t{ROOM_DATA_LIMIT}}) {
        SCOPED_TRACE(size);
        std::vector<uint8_t> data(size);
        for (size_t i = 0; i < size; ++i)
            data[i] = static_cast<uint8_t>(i * 31 + 1);
        room_data_args args{room_, 2, 7, {4}, data};
        send_request(conns_[0], MSG_SEND_ROOM_DATA, 11, room_data_payload(args));
        expect_ok(take_one(conns_[0]), 11);
        EXPECT_EQ(receivers(args), (std::multiset<uint16_t>{4}));
    }
}

TEST_F(RoomDataTest, RefusalsSendNothingToAnyone) {
    int outsider = player("out", 50);
    int other_owner = player("other", 51);
    uint64_t other_room = create_room(other_owner);
    forget_output({outsider, other_owner});

    // Each case holds a finished frame instead of arguments, because the malformed ones cannot be
    // written by room_data_payload. Every frame has a request id of its own, from 21 to 27, so an
    // answer can be tied to its case.
    struct refusal_case {
        const char* what;
        int sender;
        std::vector<uint8_t> payload_frame;
    };
    auto request = [](uint32_t id, const payload_writer& p) { return make_frame(MSG_SEND_ROOM_DATA, id, p); };
    const refusal_case cases[] = {
        {"data one byte over the limit", conns_[0],
         request(21, room_data_payload({room_, 1, 0, {}, std::vector<uint8_t>(ROOM_DATA_LIMIT + 1, 1)}))},
        {"room that does not exist", conns_[0], request(22, room_data_payload({4242, 1, 0, {}, {1}}))},
        {"room the sender is not in", conns_[0], request(23, room_data_payload({other_room, 1, 0, {}, {1}}))},
        {"sender in no room", outsider, request(24, room_data_payload({room_, 1, 0, {}, {1}}))},
        {"payload ends inside the targets", conns_[0],
         request(25,
                 [&](wire_buf& w) {
                     wire_put_u64(w, room_);
                     wire_put_u8(w, 1);
                     wire_put_u8(w, 0);
                     // Three targets are announced and one follows, so the payload ends where the
                     // second should be. Member 2 was read correctly by then, yet nothing may be
                     // sent to it.
                     wire_put_u16(w, 3);
                     wire_put_u16(w, 2);
                 })},
        {"payload without the blob", conns_[0],
         request(26,
                 [&](wire_buf& w) {
                     wire_put_u64(w, room_);
                     wire_put_u8(w, 1);
                     wire_put_u8(w, 0);
                     wire_put_u16(w, 0);
                 })},
        {"blob shorter than its prefix", conns_[0],
         request(27,
                 [&](wire_buf& w) {
                     wire_put_u64(w, room_);
                     wire_put_u8(w, 1);
                     wire_put_u8(w, 0);
                     wire_put_u16(w, 0);
                     // The length prefix says 10 and a single byte follows. Passing on the part
                     // that is there would hand the others data that differs from what the sender
                     // meant, so the request is refused.
                     wire_put_u32(w, 10);
                     wire_put_u8(w, 1);
                 })},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        uint32_t id = 0;
        // The id is read back from the frame, so the table does not need to store it a second
        // time.
        wire_parse_header(tc.payload_frame.data(), nullptr, &id);
        send_raw(tc.sender, tc.payload_frame);
        expect_error(take_one(tc.sender), id, ERR_NOT_IN_ROOM, "not in that room");
        for (int c : conns_)
            EXPECT_TRUE(take_frames(c).empty());
        EXPECT_TRUE(take_frames(other_owner).empty());
        // A malformed room data request costs the sender only that request. The connection has to
        // stay open, since the refusal is an ordinary reply.
        EXPECT_FALSE(closed(tc.sender));
    }
}

// ---------------------------------------------------------------- second hello

TEST_F(RelayTest, MemberSayingHelloAgainKeepsItsAddressForRoomMatesAndRelay) {
    int a = player("alice", 1);
    int b = player("bob", 2);
    join(b, create_room(a));
    register_udp(a, 50000);
    register_udp(b, 50001);
    forget_output({a, b});
    // Address and token are noted before the second hello, because the point is what it changes:
    // the address must stay, since room-mates hold it in their copy of the member record, and the
    // token must be replaced.
    const uint16_t address = slot(b).virtual_address;
    const uint64_t old_token = slot(b).relay_token;

    send_request(b, MSG_HELLO, 5, [](wire_buf& w) {
        wire_put_u32(w, 1);
        wire_put_u64(w, 2);
        wire_put_string(w, "bob");
        wire_put_u32(w, 0);
        wire_put_u16(w, 0x0105);  // a free wish does not move a member either
        wire_put_u16(w, 0);
    });
    frame reply = take_one(b);
    ASSERT_EQ(reply.type, MSG_HELLO_REPLY);
    wire_buf r = reply.reader();
    // This steps over the first field of the reply; the address and the new token follow it in
    // this order.
    wire_get_u32(r);
    EXPECT_EQ(wire_get_u16(r), address) << "the hello reply must give the address the member keeps";
    const uint64_t new_token = wire_get_u64(r);
    EXPECT_NE(new_token, old_token);
    EXPECT_EQ(slot(b).virtual_address, address);
    // The address is held in two places, the connection's slot and the member record in the room.
    // Both must agree, or room-mates would send to an address that the relay no longer ties to
    // bob.
    EXPECT_EQ(member_of(b).virtual_address, address);

    // The address stays taken: a newcomer gets another one.
    int c = player("carol", 3);
    register_udp(c, 50002);
    EXPECT_NE(slot(c).virtual_address, address);

    // A room-mate addressing the member record reaches the member, whose
    // registered endpoint still holds.
    datagram(udp_from(50000), relay_bytes(slot(a).virtual_address, member_of(b).virtual_address, RELAY_DATA));
    auto out = take_datagrams();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].to, udp_from(50001));
    datagram(udp_from(50001), relay_bytes(address, slot(a).virtual_address, RELAY_DATA));
    EXPECT_EQ(take_datagrams().size(), 1u) << "data from the registered endpoint is still carried";

    // Registrations must carry the new token from now on.
    datagram(udp_from(50003), registration(address, old_token, 0));
    EXPECT_TRUE(take_datagrams().empty()) << "a registration with the old token must be dropped";
    EXPECT_EQ(delivered_to(b), udp_from(50001));
    datagram(udp_from(50003), registration(address, new_token, 0));
    EXPECT_EQ(take_datagrams().size(), 1u);
    EXPECT_EQ(delivered_to(b), udp_from(50003));
}

// ---------------------------------------------------------------- relay threads

namespace {

// A relay thread's context driven from the test: its sends are recorded, its
// effects wait until the test hands them to the lobby.
struct thread_relay {
    relay_context ctx;
    std::vector<sent_datagram> sent;
    // Runs where the thread tells the lobby that effects wait: the lobby's
    // work that may fall between two steps of a registration.
    std::function<void()> on_wake;

    thread_relay() {
        // The callbacks receive only the context, so it points back to this object. The object
        // must therefore stay where it was constructed; a copy would record its datagrams in the
        // original.
        ctx.host = this;
        ctx.send =
            ctx.send_at_once = [](relay_context& c, const ipv4_endpoint& to, const uint8_t* b, size_t n) {
                static_cast<thread_relay*>(c.host)->sent.push_back({to, std::vector<uint8_t>(b, b + n)});
            };
        ctx.wake_lobby = [](relay_context& c) {
            auto* t = static_cast<thread_relay*>(c.host);
            // An empty std::function throws when it is called, and most tests here install no
            // hook.
            if (t->on_wake) t->on_wake();
        };
        // Attaching makes the context known as a reader of the published tables, and the
        // destructor undoes it. A thread_relay that went away while still attached would leave a
        // dangling reader behind.
        relay_view_attach(ctx);
    }
    ~thread_relay() { relay_view_detach(ctx); }

    // One datagram as a batch of its own, over the table current now.
    void handle(const ipv4_endpoint& from, const std::vector<uint8_t>& bytes) {
        // Publishing first brings the lobby's latest changes into the table, so a player who
        // connected a moment ago is found. The table may be used only between enter and leave; a
        // test that needs an outdated one enters by itself and does not call this.
        relay_view_publish();
        relay_datagram(ctx, relay_view_enter(ctx), bytes.data(), bytes.size(), from);
        relay_view_leave(ctx);
    }
    uint64_t dropped(relay_drop_reason r) const { return ctx.counters.dropped[r].load(); }
};

bool endpoint_in(const relay_table& t, int slot, ipv4_endpoint& out) {
    return relay_registered_endpoint(t, slot, out);
}

}  // namespace

// A relay thread may still hold the table from before a slot changed hands:
// through it, neither the player who left nor the one who took the slot
// is reachable until the new one registers, and then only through a table
// that knows the new one.
TEST_F(RelayTest, AStaleTableNeverLeadsToTheLastHoldersEndpointOrToTheNextOnes) {
    int a = player("alice", 1);
    register_udp(a, 50000);
    const int index = slot_index(slot(a));
    const uint16_t address = slot(a).virtual_address;
    thread_relay stale;
    // The table is entered and not left until the end of the test, which keeps it in use while the
    // slot goes from alice to bob.
    const relay_table& old = relay_view_enter(stale.ctx);
    ipv4_endpoint e{};
    ASSERT_TRUE(endpoint_in(old, index, e));
    EXPECT_EQ(e, udp_from(50000));

    disconnect(a);
    // Bob asks for alice's old address and must get both it and her slot. Only then does the old
    // table's entry point at a place that now belongs to someone else; the two asserts make sure
    // of it.
    int b = player("bob", 2, ipv4(127, 0, 0, 1), address);
    ASSERT_EQ(slot_index(slot(b)), index);
    ASSERT_EQ(slot(b).virtual_address, address);
    // The held table itself does not change, so this answer has to come from outside it: the
    // endpoint is kept per slot together with the holder it belongs to, and alice's holding has
    // ended.
    EXPECT_FALSE(endpoint_in(old, index, e)) << "the player who left is reachable through the old table";
    thread_relay fresh;
    const relay_table& now = relay_view_enter(fresh.ctx);
    EXPECT_NE(&now, &old);
    EXPECT_FALSE(endpoint_in(now, index, e)) << "the new holder is reachable before it registered";
    relay_view_leave(fresh.ctx);

    register_udp(b, 50001);
    // Bob's endpoint now stands in the slot, but the old table still means alice by it. Handing it
    // out would send data meant for her to him.
    EXPECT_FALSE(endpoint_in(old, index, e)) << "the new holder's endpoint is given for the one who left";
    // The fresh context has to enter again, since the table it held before was given up and need
    // not be the current one.
    const relay_table& later = relay_view_enter(fresh.ctx);
    ASSERT_TRUE(endpoint_in(later, index, e));
    EXPECT_EQ(e, udp_from(50001));
    relay_view_leave(fresh.ctx);
    relay_view_leave(stale.ctx);
}

TEST_F(RelayTest, ATableHeldByAReaderIsNeverRewrittenWhileTheLobbyPublishes) {
    int a = player("alice", 1);
    thread_relay reader;
    const relay_table& held = relay_view_enter(reader.ctx);
    // The table's raw bytes are copied, so any write into it while it is held shows up, whichever
    // field it touches.
    std::vector<uint8_t> before(reinterpret_cast<const uint8_t*>(&held),
                                reinterpret_cast<const uint8_t*>(&held) + sizeof held);
    // Each round takes a slot and gives it up again, and both change what the lobby has to
    // publish. A hundred rounds give it many chances to reuse the one table that is still being
    // read.
    for (int i = 0; i < 100; ++i) {
        int p = player("churn", 100 + static_cast<uint64_t>(i));
        disconnect(p);
    }
    disconnect(a);
    std::vector<uint8_t> after(reinterpret_cast<const uint8_t*>(&held),
                               reinterpret_cast<const uint8_t*>(&held) + sizeof held);
    // The vectors are compared outside the macro's own equality check, so a failure does not print
    // the whole table.
    EXPECT_TRUE(before == after);
    relay_view_leave(reader.ctx);
}

// A player that registers from two source ports lands on two relay threads:
// the budget is still one.
TEST_F(RelayTest, TheRegistrationBudgetIsOnePlayersOnEveryRelayThread) {
    S.io.monotonic_ms = storm_clock;
    storm_clock_ms = 200000;
    int a = player("alice", 1);
    thread_relay first, second;
    // Twice the burst is sent, taking turns between the two threads, while the clock stands still.
    // If each thread kept a budget of its own, both would echo their full share and nothing would
    // be dropped; with a shared one exactly half gets through.
    for (int i = 0; i < 2 * static_cast<int>(RELAY_REGISTER_BURST); ++i) {
        thread_relay& t = i % 2 ? second : first;
        t.handle(udp_from(static_cast<uint16_t>(50000 + i % 2)),
                 registration(slot(a).virtual_address, slot(a).relay_token, 0));
    }
    EXPECT_EQ(first.sent.size() + second.sent.size(), RELAY_REGISTER_BURST);
    EXPECT_EQ(first.dropped(RELAY_DROP_REGISTRATION_RATE) + second.dropped(RELAY_DROP_REGISTRATION_RATE),
              RELAY_REGISTER_BURST);
    // The thread has echoed already, but udp_known belongs to the lobby's state and changes only
    // when the lobby applies the waiting effects.
    EXPECT_EQ(slot(a).udp_known, 0u) << "applied before the lobby took the effects";
    apply_relay_effects(first.ctx);
    apply_relay_effects(second.ctx);
    EXPECT_EQ(slot(a).udp_known, 1u);
}

// The lobby's part of a registration must fit in the queue, or the
// registration is refused as over budget (the client sends it again), and
// costs nothing of the budget.
TEST_F(RelayTest, AFullEffectQueueRefusesRegistrationsUntilTheLobbyTakesIt) {
    int a = player("alice", 1, ipv4(127, 0, 0, 1), 0, 4000);
    thread_relay t;
    // Filler entries use up the queue's whole capacity, so there is no place for what alice's
    // registration would need to leave for the lobby.
    for (uint32_t i = 0; i < RELAY_EFFECT_QUEUE; ++i)
        t.ctx.effects.push(relay_effect{udp_from(1), 0, 0, 0, static_cast<uint16_t>(MAX_CLIENTS - 1), 0});
    auto reg = registration(slot(a).virtual_address, slot(a).relay_token, 4100);
    t.handle(udp_from(50000), reg);
    EXPECT_TRUE(t.sent.empty()) << "echoed without room for its effects";
    EXPECT_EQ(t.dropped(RELAY_DROP_REGISTRATION_RATE), 1u);

    // The lobby empties the queue, and then a full burst must be accepted. Had the refused
    // registration been charged, the last of these would go without an echo.
    apply_relay_effects(t.ctx);
    for (uint32_t i = 0; i < RELAY_REGISTER_BURST; ++i)
        t.handle(udp_from(50000), reg);
    EXPECT_EQ(t.sent.size(), RELAY_REGISTER_BURST) << "the refused one was charged to the budget";
    apply_relay_effects(t.ctx);
    EXPECT_EQ(slot(a).game_port, 4100);
}

TEST_F(RelayTest, EffectsOfAPlayerWhoLeftReachNobody) {
    int a = player("alice", 1, ipv4(127, 0, 0, 1), 0, 4000);
    int b = player("bob", 2);
    join(a, create_room(b));
    forget_output({a, b});
    thread_relay t;
    // The registration is accepted and echoed while alice is still connected, but its effects,
    // port 4100 and latency 77, stay in the queue of t until the lobby takes them.
    t.handle(udp_from(50000), registration(slot(a).virtual_address, slot(a).relay_token, 4100, 77));
    ASSERT_EQ(t.sent.size(), 1u);
    const uint16_t address = slot(a).virtual_address;
    disconnect(a);
    // Carol asks for alice's address and then joins the same room as bob. If the effects were
    // applied by slot or address alone, they would change her port from 5000 to 4100 and bob would
    // be told about it.
    int c = player("carol", 3, ipv4(127, 0, 0, 1), address, 5000);
    join(c, slot(b).room_id);
    forget_output({b, c});

    apply_relay_effects(t.ctx);
    EXPECT_EQ(slot(c).game_port, 5000);
    EXPECT_EQ(slot(c).latency, 0u);
    EXPECT_EQ(slot(c).udp_known, 0u);
    EXPECT_TRUE(take_frames(b).empty()) << "a room-mate heard of the port of a player who had left";
    EXPECT_TRUE(take_log().empty());
}

// A registration of a slot's last holder, still in the hands of a thread
// that took its table before she left, must not turn the next holder's
// registration back to none: his datagrams would be dropped until he
// registered again.
TEST_F(RelayTest, ALateRegistrationOfTheLastHolderLeavesTheNextOnesEndpoint) {
    int a = player("alice", 1);
    delivered_to(a);  // the probe takes its slot now, not alice's later
    const int index = slot_index(slot(a));
    const uint16_t address = slot(a).virtual_address;
    // The datagram is built while alice still holds her token, because bob gets another one and
    // hers can no longer be read from the slot after she leaves.
    auto late = registration(address, slot(a).relay_token, 0);
    thread_relay stale, fresh;
    int b = -1;
    // The hook runs inside stale.handle, after alice's registration has been checked and before
    // the call is over. In that gap she leaves, bob takes her slot, and his registration is
    // carried out completely on the other thread.
    stale.on_wake = [&] {
        disconnect(a);
        b = player("bob", 2, ipv4(127, 0, 0, 1), address);
        fresh.handle(udp_from(50001), registration(address, slot(b).relay_token, 0));
    };
    stale.handle(udp_from(50000), late);
    // A b of -1 means that the hook never ran, in which case the test would not have produced the
    // order it is about.
    ASSERT_GE(b, 0);
    ASSERT_EQ(slot_index(slot(b)), index);
    ASSERT_EQ(fresh.sent.size(), 1u) << "bob's registration echoed";
    EXPECT_EQ(delivered_to(b), udp_from(50001));
}

// The same at the word itself: a store for an earlier holder of the slot
// is refused.
TEST_F(RelayTest, AnEndpointStoredForTheLastHolderIsRefusedOnceTheSlotChangedHands) {
    int a = player("alice", 1);
    delivered_to(a);
    const int index = slot_index(slot(a));
    const uint16_t address = slot(a).virtual_address;
    // The generation is read while alice holds the slot, and it names her holding of it. After bob
    // takes over, the slot has another one, so the store below carries an outdated generation and
    // must leave his endpoint at 50001.
    const auto alices = relay_generation(index);
    disconnect(a);
    int b = player("bob", 2, ipv4(127, 0, 0, 1), address);
    ASSERT_EQ(slot_index(slot(b)), index);
    register_udp(b, 50001);
    relay_store_endpoint(index, alices, udp_from(50000));
    EXPECT_EQ(delivered_to(b), udp_from(50001));
}

// One player registering from two source ports lands on two relay threads,
// whose queues the lobby drains in thread order: the registration accepted
// last decides the game port its room-mates hear, as it decides where the
// relay sends.
TEST_F(RelayTest, RegistrationsOnTwoThreadsAreAppliedInTheOrderTheyWereAccepted) {
    S.io.monotonic_ms = storm_clock;
    storm_clock_ms = 300000;
    int a = player("alice", 1, ipv4(127, 0, 0, 1), 0, 4000);
    int b = player("bob", 2);
    join(b, create_room(a));
    delivered_to(a);
    forget_output({a, b});
    thread_relay later_drained, first_drained;
    // The registration for 4100 is accepted first and the one for 4200 second, but the lobby
    // drains them the other way round. Applying them simply as they come would leave 4100 as the
    // final port.
    later_drained.handle(udp_from(50000), registration(slot(a).virtual_address, slot(a).relay_token, 4100));
    first_drained.handle(udp_from(50001), registration(slot(a).virtual_address, slot(a).relay_token, 4200));
    apply_relay_effects(first_drained.ctx);
    apply_relay_effects(later_drained.ctx);
    // Announcements of port changes are held back for an interval. Moving the clock on by one and
    // ticking releases a change that is still waiting, so the last frame bob holds is the final
    // word.
    storm_clock_ms += PORT_ANNOUNCE_INTERVAL_MS;
    core_tick(storm_clock_ms);

    EXPECT_EQ(delivered_to(a), udp_from(50001));
    EXPECT_EQ(slot(a).game_port, 4200);
    EXPECT_EQ(member_of(a).game_port, 4200);
    auto frames = take_frames(b);
    ASSERT_FALSE(frames.empty());
    // Only the last frame counts, because bob may rightly have received an earlier announcement as
    // well.
    EXPECT_EQ(read_signaling(frames.back()).game_port, 4200) << "the room-mate was told the older port last";
}

// A thread that still holds the table from before a slot changed hands
// counts what it handles against the player who left, never against the one
// who took the slot.
TEST_F(RelayTest, DatagramsHandledOverATableFromBeforeASlotChangedHandsAreNotTheNewPlayers) {
    int a = player("alice", 1);
    int c = player("carol", 3);
    register_udp(a, 50000);
    register_udp(c, 50002);
    const int index = slot_index(slot(a));
    const uint16_t address = slot(a).virtual_address;
    const uint64_t token = slot(a).relay_token;
    thread_relay stale;
    // The old table is entered by hand and the datagrams go straight to relay_datagram. The handle
    // method would publish and enter the current table, in which the slot is already bob's.
    const relay_table& old = relay_view_enter(stale.ctx);
    disconnect(a);
    int b = player("bob", 2, ipv4(127, 0, 0, 1), address);
    ASSERT_EQ(slot_index(slot(b)), index);

    // Alice's datagrams still on their way, handled over the old table.
    const std::vector<uint8_t> in_flight[] = {
        relay_bytes(address, slot(c).virtual_address, RELAY_DATA),
        relay_bytes(address, slot(c).virtual_address, 9),
        registration(address, token, 0),
    };
    for (const auto& bytes : in_flight)
        relay_datagram(stale.ctx, old, bytes.data(), bytes.size(), udp_from(50000));
    relay_view_leave(stale.ctx);

    player_relay_figures f = player_stats_read(static_cast<size_t>(index));
    uint64_t dropped = 0;
    for (uint64_t n : f.dropped)
        dropped += n;
    // Adding everything up is enough because the expected value of each figure is 0. Bob has sent
    // and received nothing, so any count in his slot came from alice's datagrams.
    EXPECT_EQ(f.datagrams_from + f.datagrams_to + f.registrations + dropped, 0u)
        << "bob inherited " << dropped << " drops and " << f.registrations << " registrations";
}

// Two relay threads registering one player from two ports, in step so that
// they race every time: after each round the endpoint that stands is the
// one of the registration with the highest sequence number, the one whose
// game port the lobby keeps.
TEST_F(RelayTest, RegistrationsRacingOnTwoThreadsLeaveTheEndpointOfTheNewestSequence) {
    int a = player("alice", 1);
    const int index = slot_index(slot(a));
    // Nobody connects or leaves during the race, so this generation and the table entered below
    // stay valid for all rounds.
    const uint32_t generation = relay_generation(index);
    thread_relay observer;
    const relay_table& table = relay_view_enter(observer.ctx);
    constexpr int ROUNDS = 3000;
    std::atomic<uint64_t> clock{1000};
    std::barrier<> step(2);
    struct accepted_registration {
        uint32_t sequence;
        ipv4_endpoint from;
    };
    std::vector<accepted_registration> taken[2];
    std::set<uint32_t> sequences;
    accepted_registration newest{0, {}};
    int mismatches = 0;
    // Each round passes the barrier twice. The first pass releases both threads together, so that
    // their registrations collide; the second makes sure both are done. Thread 1 then waits at the
    // next round's first pass while thread 0 evaluates, so taken can be read and cleared without a
    // lock.
    auto run = [&](int t) {
        const ipv4_endpoint from = udp_from(static_cast<uint16_t>(51000 + t));
        for (int i = 0; i < ROUNDS; ++i) {
            step.arrive_and_wait();
            uint32_t sequence = 0;
            // A clock that refills the budget as fast as it is spent.
            uint64_t now = clock.fetch_add(1000 / RELAY_REGISTERS_PER_SECOND);
            if (relay_accept_registration(index, generation, from, now, sequence) == RELAY_BUDGET_TAKEN)
                taken[t].push_back({sequence, from});
            step.arrive_and_wait();
            if (t != 0) continue;
            for (auto& list : taken) {
                for (const auto& r : list) {
                    // A sequence number that was handed out twice is counted as a mismatch too,
                    // since with two equal numbers nobody could say which registration is the
                    // newest.
                    if (!sequences.insert(r.sequence).second) ++mismatches;
                    if (r.sequence > newest.sequence) newest = r;
                }
                list.clear();
            }
            ipv4_endpoint standing{};
            // A sequence of 0 means that no registration has been accepted yet, and then there is
            // no endpoint to compare. Since newest carries over between rounds, a round in which
            // neither thread succeeds must leave the earlier endpoint standing.
            if (newest.sequence != 0 &&
                (!relay_registered_endpoint(table, index, standing) || !(standing == newest.from)))
                ++mismatches;
        }
    };
    std::thread second(run, 1);
    run(0);
    second.join();
    relay_view_leave(observer.ctx);
    // Two threads can have at most 6000 registrations accepted in 3000 rounds. More than 3000
    // proves that in some rounds both got through, without which there would have been no race to
    // check.
    EXPECT_GT(sequences.size(), static_cast<size_t>(ROUNDS)) << "the threads hardly ever both registered";
    EXPECT_EQ(mismatches, 0) << "rounds whose standing endpoint was not the newest registration's";
}
