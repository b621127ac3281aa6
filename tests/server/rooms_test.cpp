// Room creation and joining through the core: ids, clamping, the sent copy,
// refusals in their order, the join's replies and events, member ids.
#include "room_helpers.h"

namespace {

using RoomsTest = RoomTest;

// Microseconds added to the wall clock to form a join time: a join at second 1700000123 is stored
// as 1700000123000000 + 62135596800000000 = 63835596923000000.
constexpr uint64_t JOIN_TIME_EPOCH = 62135596800000000ull;

TEST_F(RoomsTest, RoomIdsStartAt1000AndAreNeverGivenAgain) {
    int a = player("alice", 1);
    int b = player("bob", 2);
    EXPECT_EQ(create(a), 1000u);
    EXPECT_EQ(create(b), 1001u);
    // Alice is the room's one member and hand-over is off, so her leaving ends the room. Id 1000
    // is then unused, yet the next room gets 1002, and rooms_created counts rooms made, not rooms
    // alive.
    send_leave(a, 1000);
    drain_all();
    EXPECT_EQ(find_room(1000), nullptr);
    EXPECT_EQ(create(a), 1002u);
    EXPECT_EQ(S.rooms_created, 3u);
}

TEST_F(RoomsTest, CreateClampsSlotsAndWorld) {
    // World 0 becomes 1 and the other worlds pass through; slots are brought into the range 2 to
    // 16. The values around each limit are covered: 1 and 2 below, 16 and 17 above.
    struct {
        uint32_t world, slots, want_world, want_slots;
    } cases[] = {{0, 0, 1, 2}, {3, 1, 3, 2}, {7, 2, 7, 2}, {1, 16, 1, 16}, {2, 17, 2, 16}, {9, 1000, 9, 16}};
    uint64_t key = 1;
    for (const auto& c : cases) {
        int conn = player(("p" + std::to_string(key)).c_str(), key);
        ++key;
        create_request req;
        req.world = c.world;
        req.slots = c.slots;
        uint64_t id = create(conn, req);
        EXPECT_EQ(stored(id).world, c.want_world) << "world " << c.world;
        EXPECT_EQ(stored(id).slots, c.want_slots) << "slots " << c.slots;
    }
}

TEST_F(RoomsTest, CreateClearsTheFullBitAndLogsTheStoredFlags) {
    int a = player("alice", 1);
    int b = player("bob", 2);
    create_request req;
    req.slots = 2;
    // The full bit is the server's to set, so it is dropped from the request while the other bits
    // stay. The log shows what was stored: 0x80000000 for hand-over plus 0x5 gives 0x80000005.
    req.flags = ROOM_FLAG_FULL | ROOM_FLAG_HANDOVER | 0x5;
    send_request(a, MSG_CREATE_ROOM, 7, [&](wire_buf& w) { put_create_request(w, req); });
    take_frames(a);
    EXPECT_EQ(take_log(),
              server_lines({"alice created room 1000 (world 1, 2 slots, flags 0x80000005, open)"}));
    EXPECT_EQ(stored(1000).flags, ROOM_FLAG_HANDOVER | 0x5);

    // A value other than 1 still counts as a password being set. Flags of zero are logged as a
    // bare 0, without the 0x prefix.
    req.has_password = 9;
    req.password = 1234;
    req.flags = 0;
    send_request(b, MSG_CREATE_ROOM, 8, [&](wire_buf& w) { put_create_request(w, req); });
    take_frames(b);
    EXPECT_EQ(take_log(), server_lines({"bob created room 1001 (world 1, 2 slots, flags 0, password)"}));
}

// Two fields differ between the reply and the stored room: password goes out as 0, with
// has_password still telling that there is one, and self_id holds the creator's member id. The
// stored room, read at the end, keeps the real password and a self_id of 0.
TEST_F(RoomsTest, CreatorReplyIsTheSentCopyOfTheStoredRoom) {
    wall_clock = 1700000123;
    int a = player("alice", 0xABCDEF);
    create_request req;
    req.world = 5;
    req.slots = 8;
    req.flags = 0x11;
    req.creator_value = 0x1122334455667788;
    req.has_password = 1;
    req.password = 0xFEEDFACECAFEBEEF;
    req.room_value = 77;
    req.param1 = 1;
    req.param2 = 2;
    req.param3 = 0x300;
    req.room_attrs = make_bin_list(2, 10, 'r');
    req.extra_attrs = make_bin_list(1, 3, 'x');
    req.search_attrs = make_bin_list(3, 0);
    req.search_ints = std::make_shared<int_list>();
    wire_int_set(*req.search_ints, 4, 44);
    req.member_attrs = make_bin_list(8, ATTR_VALUE_MAX, 'm');
    send_request(a, MSG_CREATE_ROOM, 42, [&](wire_buf& w) { put_create_request(w, req); });
    frame f = take_one(a);
    EXPECT_EQ(f.request_id, 42u);
    auto room = decode_room_reply(f);

    EXPECT_EQ(room->room_marker, 1);
    EXPECT_EQ(room->owner_id, 1);
    EXPECT_EQ(room->self_id, 1);
    EXPECT_EQ(room->member_count, 1);
    EXPECT_EQ(room->world, 5u);
    EXPECT_EQ(room->slots, 8u);
    EXPECT_EQ(room->flags, 0x11u);
    EXPECT_EQ(room->creator_value, 0x1122334455667788u);
    EXPECT_EQ(room->room_id, 1000u);
    EXPECT_EQ(room->room_value, 77u);
    EXPECT_EQ(room->member_mask, 1u);
    EXPECT_EQ(room->password, 0u);
    EXPECT_EQ(room->has_password, 1);
    EXPECT_EQ(room->param3, 0x300);
    EXPECT_EQ(room->room_attrs.count, 2);
    EXPECT_EQ(room->extra_attrs.count, 1);
    EXPECT_EQ(room->search_attrs.count, 3);
    ASSERT_NE(wire_int_find(room->search_ints, 4), nullptr);
    EXPECT_EQ(wire_int_find(room->search_ints, 4)->value, 44u);

    const member_info& m = room->members[0];
    EXPECT_EQ(m.member_id, 1);
    EXPECT_EQ(m.member_marker, 2);
    EXPECT_EQ(m.member_flags, MEMBER_FLAG_OWNER);
    EXPECT_EQ(m.team, 0);
    EXPECT_EQ(m.player_key, 0xABCDEFu);
    EXPECT_STREQ(m.name, "alice");
    EXPECT_EQ(m.virtual_address, slot(a).virtual_address);
    EXPECT_EQ(m.player_kind, slot(a).player_kind);
    EXPECT_EQ(m.join_time, 1700000123ull * 1000000 + JOIN_TIME_EPOCH);
    EXPECT_EQ(m.member_attrs.count, 8);
    EXPECT_EQ(m.member_attrs.entries[7].len, ATTR_VALUE_MAX);

    // Sending left the stored room alone.
    EXPECT_EQ(stored(1000).password, 0xFEEDFACECAFEBEEFu);
    EXPECT_EQ(stored(1000).self_id, 0);
    EXPECT_EQ(slot(a).room_id, 1000u);
    EXPECT_EQ(slot(a).member_id, 1);
}

TEST_F(RoomsTest, CreateRefusalsComeInTheirOrderAndChangeNothing) {
    int a = player("alice", 1);
    int b = player("bob", 2);
    uint64_t id = create(a);

    // Four bytes are too few for a create request, yet the answer is about the room: the
    // membership check comes before decoding.
    send_request(a, MSG_CREATE_ROOM, 5, [](wire_buf& w) { wire_put_u32(w, 1); });
    expect_error(take_one(a), 5, ERR_ALREADY_IN_ROOM, "already in a room");

    // A malformed request uses up neither a slot nor an id.
    send_request(b, MSG_CREATE_ROOM, 6, [](wire_buf& w) { wire_put_u32(w, 1); });
    expect_error(take_one(b), 6, ERR_BAD_REQUEST, "bad create request");
    create_request bad_list;
    bad_list.member_attrs = make_bin_list(1, 1);
    send_request(b, MSG_CREATE_ROOM, 7, [&](wire_buf& w) {
        put_create_request(w, bad_list);
        // The cut falls inside the one-byte value of the last list, so everything before it is
        // intact. The request has to be refused even when decoding gets that far, with nothing of
        // it stored.
        w.len -= 1;  // cut the last value byte
    });
    expect_error(take_one(b), 7, ERR_BAD_REQUEST, "bad create request");
    EXPECT_EQ(slot(b).room_id, 0u);
    EXPECT_EQ(create(b), id + 1);

    // Every slot in use: "no room left" even for a payload that would not decode.
    core_checks = false;
    // Fills the free slots by hand with rooms that have no members and went through none of the
    // steps of a real create, which is why the core's own checks are off. Ids from 50000 on are
    // distinct and far from the ones given out here.
    for (int i = 0; i < MAX_ROOMS; ++i) {
        if (S.rooms[i].in_use) continue;
        S.rooms[i].in_use = 1;
        S.rooms[i].info.room_id = 50000 + i;
    }
    int c = player("carol", 3);
    send_request(c, MSG_CREATE_ROOM, 8, [](wire_buf& w) { wire_put_u8(w, 1); });
    expect_error(take_one(c), 8, ERR_IN_USE, "no room left");
    // Two creates have succeeded, so the counter stands at id + 2: the refusal for lack of a slot
    // took no id.
    EXPECT_EQ(S.next_room_id, id + 2);
}

TEST_F(RoomsTest, DrainingRefusesNewRoomsButServesJoinsAndHellos) {
    int owner = player("owner", 1);
    uint64_t id = create(owner);
    // Draining turns away new rooms with the same error as a server with no slot left, while the
    // room that exists still takes members.
    S.draining.store(1);

    int late = player("late", 2);  // hellos are still served
    send_request(late, MSG_CREATE_ROOM, 9, [](wire_buf& w) { put_create_request(w, create_request{}); });
    expect_error(take_one(late), 9, ERR_IN_USE, "no room left");
    EXPECT_EQ(S.next_room_id, id + 1) << "a refused create takes no id";
    EXPECT_EQ(S.rooms_created, 1u);
    join(late, id);
    EXPECT_EQ(stored(id).member_count, 2);
}

TEST_F(RoomsTest, JoinRefusalsFollowTheTableOrder) {
    int owner = player("owner", 1);
    int mate = player("mate", 2);
    int guest = player("guest", 3);

    create_request two;
    two.slots = 2;
    uint64_t full = create(owner, two);
    join(mate, full);

    create_request closed;
    // This room has a password as well, and its case gives the right one, so the refusal has to
    // come from the closed flag. Closed and full share an error code and differ in the text.
    closed.flags = ROOM_FLAG_CLOSED;
    closed.has_password = 1;
    closed.password = 99;
    int closer = player("closer", 4);
    uint64_t shut = create(closer, closed);

    create_request locked;
    locked.has_password = 1;
    // The wrong password in the table differs from this one in the top bit alone, a leading 0x92
    // against 0x12, so a comparison that dropped the upper half would let it in.
    locked.password = 0x1234567890ABCDEF;
    int locker = player("locker", 5);
    uint64_t pw = create(locker, locked);

    struct {
        const char* what;
        int conn;
        uint64_t room_id;
        uint8_t given;
        uint64_t password;
        uint32_t code;
        const char* text;
    } cases[] = {
        {"already in a room", mate, pw, 1, 0x1234567890ABCDEF, ERR_ALREADY_IN_ROOM, "already in a room"},
        {"no such room", guest, 4242, 0, 0, ERR_NO_SUCH_ROOM, "no such room"},
        {"full", guest, full, 0, 0, ERR_ROOM_FULL, "room full"},
        {"closed, right password", guest, shut, 1, 99, ERR_ROOM_FULL, "room closed"},
        {"password not given", guest, pw, 0, 0x1234567890ABCDEF, ERR_WRONG_PASSWORD, "wrong password"},
        {"password differs in the top bit", guest, pw, 1, 0x9234567890ABCDEF, ERR_WRONG_PASSWORD,
         "wrong password"},
    };
    for (const auto& c : cases) {
        send_join(c.conn, c.room_id, c.given, c.password);
        expect_error(take_one(c.conn), 80, c.code, c.text);
        EXPECT_TRUE(take_log().empty()) << c.what;
    }
    EXPECT_EQ(slot(guest).room_id, 0u);
    EXPECT_EQ(stored(full).member_count, 2);
    EXPECT_EQ(stored(pw).member_count, 1);

    // A room both full and closed answers "room full".
    stored(full).flags |= ROOM_FLAG_CLOSED;
    send_join(guest, full);
    expect_error(take_one(guest), 80, ERR_ROOM_FULL, "room full");

    // A short payload is refused before anything else is looked at.
    send_request(mate, MSG_JOIN_ROOM, 81, [&](wire_buf& w) { wire_put_u64(w, pw); });
    // mate is already in a room, so the order here is not that of create: join decodes first and
    // answers "bad join request", where a short create from a member gets "already in a room".
    expect_error(take_one(mate), 81, ERR_BAD_REQUEST, "bad join request");

    // With the right password the same guest gets in, so the refusals above left neither the guest
    // nor the room in a state that blocks a join.
    send_join(guest, pw, 1, 0x1234567890ABCDEF);
    EXPECT_EQ(take_frames(guest).front().type, MSG_ROOM_REPLY);
}

TEST_F(RoomsTest, OpenRoomIgnoresThePasswordFields) {
    int a = player("alice", 1);
    int b = player("bob", 2);
    uint64_t id = create(a);
    send_join(b, id, 1, 0xDEAD);
    auto room = decode_room_reply(take_frames(b).front());
    EXPECT_EQ(room->member_count, 2);
    EXPECT_EQ(room->self_id, 2);
}

TEST_F(RoomsTest, JoinIntoTwoMembersSendsRepliesEventsAndIntroductionsInOrder) {
    int a = player("alice", 1);
    int b = player("bob", 2);
    int c = player("carol", 3);
    uint64_t id = create(a);
    join(b, id);

    auto attrs = make_bin_list(2, 5, 'c');
    send_join(c, id, 0, 0, attrs);
    EXPECT_EQ(take_log(), server_lines({"carol joined room 1000 (3 of 4)"}));

    auto joiner = take_frames(c);
    // The reply comes first, so the joiner has the room before it is introduced to anyone in it;
    // one introduction follows for each member already there, in the order of the member list.
    ASSERT_EQ(frame_types(joiner), (std::vector<uint16_t>{MSG_ROOM_REPLY, MSG_SIGNALING, MSG_SIGNALING}));
    EXPECT_EQ(joiner[0].request_id, 80u);
    auto room = decode_room_reply(joiner[0]);
    EXPECT_EQ(room->member_count, 3);
    EXPECT_EQ(room->self_id, 3);
    EXPECT_EQ(room->member_mask, 7u);
    EXPECT_EQ(room->members[2].member_attrs.count, 2);
    uint16_t about[] = {1, 2};
    int about_conn[] = {a, b};
    for (int i = 0; i < 2; ++i) {
        signaling_event s = decode_signaling(joiner[1 + i]);
        EXPECT_EQ(s.room_id, id);
        EXPECT_EQ(s.member_id, about[i]);
        EXPECT_EQ(s.constant, 1);
        EXPECT_EQ(s.virtual_address, slot(about_conn[i]).virtual_address);
        EXPECT_EQ(s.combined_latency, 0u);
    }

    for (int other : {a, b}) {
        auto got = take_frames(other);
        // Each older member gets the joined event with carol's record first and then her
        // introduction. Her member_flags are 0 because alice owns the room.
        ASSERT_EQ(frame_types(got), (std::vector<uint16_t>{MSG_MEMBER_JOINED, MSG_SIGNALING}));
        member_event e = decode_member_event(got[0], MSG_MEMBER_JOINED);
        EXPECT_EQ(e.room_id, id);
        EXPECT_EQ(e.value, 1);
        EXPECT_EQ(e.member->member_id, 3);
        EXPECT_STREQ(e.member->name, "carol");
        EXPECT_EQ(e.member->member_flags, 0u);
        EXPECT_EQ(e.member->member_attrs.count, 2);
        signaling_event s = decode_signaling(got[1]);
        EXPECT_EQ(s.member_id, 3);
        EXPECT_EQ(s.virtual_address, slot(c).virtual_address);
        EXPECT_EQ(s.combined_latency, 0u);
    }
}

TEST_F(RoomsTest, CombinedLatencyAddsBothLiveFiguresAndPortComesFromTheConnection) {
    int a = player("alice", 1, ipv4(127, 0, 0, 1), 0, 5000);
    int b = player("bob", 2, ipv4(127, 0, 0, 1), 0, 6000);
    uint64_t id = create(a);
    auto set_latency = [&](int conn, uint32_t latency) {
        send_request(conn, MSG_LATENCY_UPDATE, 3, [&](wire_buf& w) {
            wire_put_u64(w, 0);
            wire_put_u32(w, latency);
        });
        take_frames(conn);
    };
    set_latency(a, 60);
    set_latency(b, 40);
    // A port change after the member was added: the live one is introduced.
    send_request(a, MSG_SET_GAME_PORT, 4, [](wire_buf& w) { wire_put_u16(w, 5001); });
    take_frames(a);

    send_join(b, id);
    auto joiner = take_frames(b);
    ASSERT_EQ(joiner.size(), 2u);
    // The live figures of both connections are added, 60 + 40 = 100, and both sides get the same
    // sum. The port is read from the connection too: alice is introduced with 5001, while her
    // stored member record keeps 5000 from when the room was made.
    signaling_event about_a = decode_signaling(joiner[1]);
    EXPECT_EQ(about_a.combined_latency, 100u);
    EXPECT_EQ(about_a.game_port, 5001);
    EXPECT_EQ(stored(id).members[0].game_port, 5000);

    auto got = take_frames(a);
    ASSERT_EQ(got.size(), 2u);
    signaling_event about_b = decode_signaling(got[1]);
    EXPECT_EQ(about_b.combined_latency, 100u);
    EXPECT_EQ(about_b.game_port, 6000);
    EXPECT_EQ(stored(id).members[1].latency, 40u);
}

TEST_F(RoomsTest, CombinedLatencyWrapsModulo2To32) {
    int a = player("alice", 1);
    int b = player("bob", 2);
    uint64_t id = create(a);
    // 0xFFFFFFF0 + 0x20 = 0x100000010; the sum is kept in 32 bits, so 0x10 is left. The figures
    // are written straight into the slots, with no request involved.
    slot(a).latency = 0xFFFFFFF0;
    slot(b).latency = 0x20;
    send_join(b, id);
    auto joiner = take_frames(b);
    ASSERT_EQ(joiner.size(), 2u);
    EXPECT_EQ(decode_signaling(joiner[1]).combined_latency, 0x10u);
}

TEST_F(RoomsTest, FullBitAndMemberMaskFollowTheMemberCount) {
    int a = player("alice", 1);
    int b = player("bob", 2);
    int c = player("carol", 3);
    create_request two;
    two.slots = 2;
    uint64_t id = create(a, two);
    EXPECT_EQ(stored(id).flags & ROOM_FLAG_FULL, 0u);
    join(b, id);
    EXPECT_EQ(stored(id).flags & ROOM_FLAG_FULL, ROOM_FLAG_FULL);
    EXPECT_EQ(stored(id).member_mask, 3u);

    send_join(c, id);
    expect_error(take_one(c), 80, ERR_ROOM_FULL, "room full");
    send_leave(b, id);
    drain_all();
    EXPECT_EQ(stored(id).flags & ROOM_FLAG_FULL, 0u);
    EXPECT_EQ(stored(id).member_mask, 1u);
    join(c, id);
    // Bob held 2, so carol gets 3: his id is not reused at once, and her join that was refused as
    // full took none, or she would have 4.
    EXPECT_EQ(member_ids(id), (std::vector<uint16_t>{1, 3}));
}

TEST_F(RoomsTest, JoinerRecordIsFilledFromItsConnection) {
    wall_clock = 1800000000;
    int a = player("alice", 1);
    int b = player("bob", 0x77, ipv4(127, 0, 0, 1), 0, 4321);
    uint64_t id = create(a);
    slot(b).latency = 15;
    // The clock moves on between create and join, so the join time can be told from the time the
    // room was made.
    wall_clock = 1800000009;
    join(b, id);
    const member_info& m = stored(id).members[1];
    EXPECT_EQ(m.member_id, 2);
    EXPECT_EQ(m.virtual_address, slot(b).virtual_address);
    EXPECT_EQ(m.game_port, 4321);
    EXPECT_EQ(m.team, 0);
    EXPECT_EQ(m.member_marker, 2);
    EXPECT_EQ(m.member_flags, 0u);
    EXPECT_EQ(m.player_kind, slot(b).player_kind);
    EXPECT_EQ(m.latency, 15u);
    EXPECT_EQ(m.player_key, 0x77u);
    EXPECT_STREQ(m.name, "bob");
    EXPECT_EQ(m.join_time, 1800000009ull * 1000000 + JOIN_TIME_EPOCH);
    EXPECT_EQ(slot(b).room_id, id);
    EXPECT_EQ(slot(b).member_id, 2);
}

TEST_F(RoomsTest, MemberIdsWrapPastIdsThatPresentMembersHold) {
    int a = player("alice", 1);
    int b = player("bob", 2);
    int c = player("carol", 3);
    int d = player("dave", 4);
    uint64_t id = create(a);
    // Moves the counter to the last 16-bit value to force the wrap. Bob gets 65535; the counter
    // then passes over 0 and over 1, which alice holds, so carol gets 2.
    find_room(id)->next_member_id = 65535;
    join(b, id);
    join(c, id);  // 1 is the creator's: skipped
    EXPECT_EQ(member_ids(id), (std::vector<uint16_t>{1, 65535, 2}));
    send_leave(b, id);
    drain_all();
    find_room(id)->next_member_id = 65535;
    join(d, id);  // 65535 is free again
    join(b, id);  // 1 and 2 held: 3
    // Leaving closes the gap in the list and joiners go to the end: bob's exit leaves 1 and 2,
    // then dave adds 65535 and bob 3.
    EXPECT_EQ(member_ids(id), (std::vector<uint16_t>{1, 2, 65535, 3}));
}

TEST_F(RoomsTest, CreatorGetsNoIntroductionAtCreation) {
    int a = player("alice", 1);
    // The braces stand for a default create_request. The creator is alone, so there is nobody to
    // introduce and the reply is the one frame sent.
    send_request(a, MSG_CREATE_ROOM, 9, [](wire_buf& w) { put_create_request(w, {}); });
    EXPECT_EQ(frame_types(take_frames(a)), std::vector<uint16_t>{MSG_ROOM_REPLY});
}

}  // namespace
