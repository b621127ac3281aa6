// Room queries and updates through the core: search paging and order, room
// lists and their frame limit, reading rooms and members, every update with
// its events and refusals.
#include "room_helpers.h"

namespace {

using QueriesTest = RoomTest;

// Zeroing the struct first leaves the filters this helper does not set, such as flags_mask, at 0,
// so only the world and the paging fields narrow the search. World 0 matches rooms of any world:
// FiftyRooms finds 54 rooms with it, 50 with world 1 and 4 with world 2.
void put_search(wire_buf& w, uint32_t world, uint32_t start, uint32_t max_results) {
    room_search q;
    std::memset(&q, 0, sizeof q);
    q.world = world;
    q.start = start;
    q.max_results = max_results;
    wire_put_search(w, q);
}

void put_get_rooms(wire_buf& w, const std::vector<uint64_t>& ids) {
    // The count goes ahead of the ids as 16 bits, so the list must stay below 65536 entries or the
    // count wraps and no longer agrees with what follows. Nothing is sorted or made unique here,
    // because the tests depend on the order and on repeated ids reaching the server as given.
    wire_put_u16(w, static_cast<uint16_t>(ids.size()));
    for (uint64_t id : ids)
        wire_put_u64(w, id);
}

// Fifty rooms of world 1 and, between them, a few of world 2.
class FiftyRooms : public QueriesTest {
  protected:
    void SetUp() override {
        QueriesTest::SetUp();
        // No room is freed while these are made, so creation order is also slot order and world1
        // can serve as the expected order of a search. Player numbers start at 100 to stay clear
        // of the searcher's 1.
        for (int i = 0; i < 54; ++i) {
            int conn = player(("p" + std::to_string(i)).c_str(), 100 + i);
            create_request req;
            // The remainder is 12 for i = 12, 25, 38 and 51, so 4 of the 54 rooms land in world 2
            // and 50 in world 1. They sit between the others, so a page of world 1 has to step
            // over slots that do not match.
            req.world = i % 13 == 12 ? 2 : 1;
            uint64_t id = create(conn, req);
            if (req.world == 1) world1.push_back(id);
        }
        searcher = player("seeker", 1);
    }
    room_list_reply search(uint32_t world, uint32_t start, uint32_t max_results) {
        send_request(searcher, MSG_SEARCH_ROOMS, 11,
                     [&](wire_buf& w) { put_search(w, world, start, max_results); });
        frame f = take_one(searcher);
        EXPECT_EQ(f.request_id, 11u);
        return decode_room_list(f);
    }
    std::vector<uint64_t> world1;
    int searcher = 0;
};

TEST_F(FiftyRooms, SearchPagesBySlotOrder) {
    ASSERT_EQ(world1.size(), 50u);
    // What a client asks for is start and max_results; the want fields are what the reply must
    // say. A maximum of 0 means the default page of 20, and 100 is cut to 32. From 45 only 5 of
    // the 50 rooms are left. A start of 60 lies past the end and comes back as 50 with an empty
    // page.
    struct {
        uint32_t start, max_results, want_start, want_count;
    } cases[] = {
        {0, 0, 0, 20},  {0, 100, 0, 32}, {0, 7, 0, 7},     {45, 0, 45, 5},
        {50, 0, 50, 0}, {60, 0, 50, 0},  {10, 32, 10, 32},
    };
    for (const auto& c : cases) {
        room_list_reply got = search(1, c.start, c.max_results);
        EXPECT_EQ(got.start, c.want_start) << "start " << c.start << " max " << c.max_results;
        EXPECT_EQ(got.total, 50u);
        EXPECT_EQ(got.count, c.want_count) << "start " << c.start << " max " << c.max_results;
        // The slice uses the corrected start, not the requested one. For the request that starts
        // at 60, want_start is 50, which gives an empty range at the end of world1; an iterator
        // built from 60 would point outside the vector.
        std::vector<uint64_t> want(world1.begin() + c.want_start,
                                   world1.begin() + c.want_start + c.want_count);
        EXPECT_EQ(got.ids, want);
        for (size_t i = 0; i < got.ids.size(); ++i) {
            EXPECT_EQ(got.self_ids[i], 0);
            EXPECT_EQ(got.passwords[i], 0u);
        }
    }
    // The total counts the matching rooms, not those on the page: 54 are reported here although a
    // page holds at most 32.
    EXPECT_EQ(search(0, 0, 100).total, 54u);
    EXPECT_EQ(search(2, 0, 0).total, 4u);
}

TEST_F(FiftyRooms, SearchLogNamesReturnedThenMatched) {
    // Starting at 45 with the default page size leaves 5 rooms to return out of 50 matches, so the
    // two numbers in the log line differ and cannot be swapped unnoticed.
    search(1, 45, 0);
    EXPECT_EQ(take_log(), server_lines({"seeker searched: 5 of 50 rooms"}));
}

TEST_F(QueriesTest, ReusedSlotZeroComesFirstThoughItsIdIsHighest) {
    int a = player("alice", 1);
    int b = player("bob", 2);
    int c = player("carol", 3);
    uint64_t first = create(a);
    uint64_t second = create(b);
    // Alice is the only member, so her leaving ends the room and frees slot 0, while Bob's room
    // stays in slot 1. Draining afterwards clears the frames caused by the leave, so that the next
    // frame taken from her connection is the search reply.
    send_leave(a, first);
    drain_all();
    uint64_t third = create(c);
    // Comparing addresses proves that the third room really took over slot 0. Without that the
    // search below would say nothing about order, since slot order and id order would agree.
    ASSERT_EQ(&find_room(third)->info, &S.rooms[0].info);
    send_request(a, MSG_SEARCH_ROOMS, 1, [](wire_buf& w) { put_search(w, 0, 0, 0); });
    EXPECT_EQ(decode_room_list(take_one(a)).ids, (std::vector<uint64_t>{third, second}));
}

TEST_F(QueriesTest, SearchAppliesItsFiltersAndRefusesABadQuery) {
    int a = player("alice", 1);
    int b = player("bob", 2);
    create_request closed;
    closed.flags = ROOM_FLAG_CLOSED;
    create(a, closed);
    uint64_t open = create(b);
    send_request(a, MSG_SEARCH_ROOMS, 2, [](wire_buf& w) {
        room_search q;
        std::memset(&q, 0, sizeof q);
        // The mask selects the closed bit while the wanted flag values stay 0 from the memset, so
        // the query asks for rooms whose closed bit is clear. Alice's closed room is filtered out
        // and Bob's remains.
        q.flags_mask = ROOM_FLAG_CLOSED;
        wire_put_search(w, q);
    });
    EXPECT_EQ(decode_room_list(take_one(a)).ids, std::vector<uint64_t>{open});
    // This throws away the log line of the successful search, so that the empty log checked at the
    // end speaks for the refused query alone.
    take_log();

    send_request(a, MSG_SEARCH_ROOMS, 3, [](wire_buf& w) {
        put_search(w, 0, 0, 0);
        // Shortening the written length by one byte leaves the last field of the query incomplete.
        // The server must refuse the query as a whole instead of searching with the part it could
        // read.
        w.len -= 1;
    });
    expect_error(take_one(a), 3, ERR_BAD_REQUEST, "bad search");
    EXPECT_TRUE(take_log().empty());
}

TEST_F(QueriesTest, GetRoomsListsFoundIdsInRequestOrderUpToSixteen) {
    std::vector<uint64_t> ids;
    for (int i = 0; i < 20; ++i)
        ids.push_back(create(player(("p" + std::to_string(i)).c_str(), 10 + i)));
    int asker = player("asker", 1);

    // Twenty existing rooms are asked for, so it is the limit of sixteen that ends the list and
    // not a missing room. The reply must hold the first sixteen in the order of the request.
    send_request(asker, MSG_GET_ROOMS, 4, [&](wire_buf& w) { put_get_rooms(w, ids); });
    room_list_reply got = decode_room_list(take_one(asker));
    EXPECT_EQ(got.count, 16u);
    EXPECT_EQ(got.ids, std::vector<uint64_t>(ids.begin(), ids.begin() + 16));

    // Room 1000 exists and 777 does not. A repeated id is answered each time it is asked for,
    // while an unknown one is passed over without an error, so both total and count are 2 for the
    // three ids sent.
    send_request(asker, MSG_GET_ROOMS, 5, [&](wire_buf& w) { put_get_rooms(w, {1000, 1000, 777}); });
    got = decode_room_list(take_one(asker));
    EXPECT_EQ(got.start, 0u);
    EXPECT_EQ(got.total, 2u);
    EXPECT_EQ(got.count, 2u);
    EXPECT_EQ(got.ids, (std::vector<uint64_t>{1000, 1000}));

    // Claims 3 ids, carries one and a half: never an error.
    send_request(asker, MSG_GET_ROOMS, 6, [&](wire_buf& w) {
        wire_put_u16(w, 3);
        wire_put_u64(w, 1001);
        wire_put_u32(w, 0);
    });
    EXPECT_EQ(decode_room_list(take_one(asker)).ids, std::vector<uint64_t>{1001});
}

// Nine rooms with every list full pass the frame limit together: the page
// carries those that fit, and the client pages on from there.
TEST_F(QueriesTest, PagesThatDoNotFitCarryTheRoomsThatFit) {
    // Four attribute lists, each with 8 entries of the greatest value size, make one room so large
    // that nine cannot share a frame. The page limit of 32 rooms is then never what cuts the reply
    // short.
    create_request big;
    big.room_attrs = make_bin_list(8, ATTR_VALUE_MAX, 'r');
    big.extra_attrs = make_bin_list(8, ATTR_VALUE_MAX, 'x');
    big.search_attrs = make_bin_list(8, ATTR_VALUE_MAX, 's');
    big.member_attrs = make_bin_list(8, ATTR_VALUE_MAX, 'm');
    std::vector<uint64_t> ids;
    for (int i = 0; i < 9; ++i)
        ids.push_back(create(player(("p" + std::to_string(i)).c_str(), 10 + i), big));
    int asker = player("asker", 1);

    // One room's size can stand for the others because the nine are built from the same request by
    // players whose names, p0 to p8, are equally long. The division rounds down, since a room that
    // fits only in part must be left out of the page.
    uint64_t one = wire_room_size(stored(ids[0]));
    uint32_t fit = static_cast<uint32_t>((WIRE_MAX_MESSAGE - 24) / one);
    // If the limits changed so that nine rooms fitted in one frame, the checks below would no
    // longer show a shortened page. The test stops here in that case.
    ASSERT_LT(fit, 9u) << "rooms too small to show the limit";

    send_request(asker, MSG_SEARCH_ROOMS, 7, [](wire_buf& w) { put_search(w, 0, 0, 32); });
    frame f = take_one(asker);
    EXPECT_LE(f.payload.size() + WIRE_HEADER_SIZE, WIRE_MAX_MESSAGE);
    room_list_reply got = decode_room_list(f);
    EXPECT_EQ(got.total, 9u);
    EXPECT_EQ(got.count, fit);
    EXPECT_EQ(got.ids, std::vector<uint64_t>(ids.begin(), ids.begin() + fit));
    EXPECT_EQ(take_log(), server_lines({"asker searched: " + std::to_string(fit) + " of 9 rooms"}));

    // A client goes on from start plus the count it received, so the second request begins at fit.
    // The rooms still due, 9 minus fit, are expected in this one reply, which holds only while a
    // frame takes at least half of the nine.
    send_request(asker, MSG_SEARCH_ROOMS, 8, [&](wire_buf& w) { put_search(w, 0, fit, 32); });
    got = decode_room_list(take_one(asker));
    EXPECT_EQ(got.start, fit);
    EXPECT_EQ(got.ids, std::vector<uint64_t>(ids.begin() + fit, ids.end()));

    // The same limit applies to rooms asked for by id. Here total still reports the nine rooms
    // found while count reports how many were sent, which is how a client can tell that some are
    // missing from the reply.
    send_request(asker, MSG_GET_ROOMS, 9, [&](wire_buf& w) { put_get_rooms(w, ids); });
    got = decode_room_list(take_one(asker));
    EXPECT_EQ(got.start, 0u);
    EXPECT_EQ(got.total, 9u);
    EXPECT_EQ(got.count, fit);
}

TEST_F(QueriesTest, GetRoomSendsTheCopyWithTheAskersOwnMemberId) {
    create_request locked;
    locked.has_password = 1;
    locked.password = 555;
    int a = player("alice", 1);
    int b = player("bob", 2);
    int c = player("carol", 3);
    int outsider = player("dave", 4);
    int elsewhere = player("erin", 5);
    uint64_t id = create(a, locked);
    join(b, id, 1, 555);
    join(c, id, 1, 555);
    // Erin's case shows where self_id comes from: it is the asker's member id in whatever room the
    // asker is in, not a statement of membership in the room asked for. She gets 1 although she is
    // not in Alice's room, and Dave, who is in no room, gets 0.
    create(elsewhere);  // member 1 of another room

    struct {
        int conn;
        uint16_t self_id;
    } cases[] = {{outsider, 0}, {c, 3}, {elsewhere, 1}};
    for (const auto& k : cases) {
        send_request(k.conn, MSG_GET_ROOM, 14, [&](wire_buf& w) { wire_put_u64(w, id); });
        frame f = take_one(k.conn);
        EXPECT_EQ(f.request_id, 14u);
        auto room = decode_room_reply(f);
        EXPECT_EQ(room->self_id, k.self_id);
        // The password is blanked in the copy that is sent, while has_password still tells the
        // client that one is needed. Carol gets the same blank although she joined with the right
        // password.
        EXPECT_EQ(room->password, 0u);
        EXPECT_EQ(room->has_password, 1);
        EXPECT_EQ(room->member_count, 3);
    }
    send_request(outsider, MSG_GET_ROOM, 15, [](wire_buf& w) { wire_put_u64(w, 4242); });
    expect_error(take_one(outsider), 15, ERR_NO_SUCH_ROOM, "no such room");
}

TEST_F(QueriesTest, GetMemberAnswersNoSuchMemberForAMissingRoomOrMember) {
    int a = player("alice", 1);
    int b = player("bob", 2);
    uint64_t id = create(a);
    join(b, id);
    // Alice asks each time under request id 16, so the three questions differ only in the room and
    // the member they name.
    auto ask = [&](uint64_t room_id, uint16_t member_id) {
        send_request(a, MSG_GET_MEMBER, 16, [&](wire_buf& w) {
            wire_put_u64(w, room_id);
            wire_put_u16(w, member_id);
        });
        return take_one(a);
    };
    frame f = ask(id, 2);
    ASSERT_EQ(f.type, MSG_MEMBER_REPLY);
    EXPECT_EQ(f.request_id, 16u);
    wire_buf r = f.reader();
    auto m = std::make_unique<member_info>();
    wire_get_member(r, *m);
    EXPECT_EQ(r.err, 0u);
    EXPECT_EQ(m->member_id, 2);
    EXPECT_STREQ(m->name, "bob");
    // Bob joined second, so his record is at index 1 while his member id is 2. Comparing the join
    // time with the stored one shows that the reply was filled from that very record.
    EXPECT_EQ(m->join_time, stored(id).members[1].join_time);

    // A room that does not exist and a member id that is not in an existing room give the same
    // code and text, so a client cannot tell the two apart from the answer.
    expect_error(ask(4242, 1), 16, ERR_NO_SUCH_MEMBER, "no such member");
    expect_error(ask(id, 3), 16, ERR_NO_SUCH_MEMBER, "no such member");
}

// conns[i] holds member i + 1, and conns[0] is the owner because it created the room. With 8 slots
// for 4 members the room has space left, so a join that is refused in these tests is not refused
// for lack of room. The outsider is connected but belongs to no room.
class RoomOfFour : public QueriesTest {
  protected:
    void SetUp() override {
        QueriesTest::SetUp();
        for (int i = 0; i < 4; ++i)
            conns[i] = player(("m" + std::to_string(i + 1)).c_str(), i + 1);
        outsider = player("outsider", 99);
        create_request req;
        req.slots = 8;
        req.password = 0xABC;
        req.has_password = 1;
        req.room_value = 5;
        id = create(conns[0], req);
        for (int i = 1; i < 4; ++i)
            join(conns[i], id, 1, 0xABC);
    }
    // The payload is written in the order the server reads it: room, mask, flag values, attribute
    // list, value_present and value. A null attrs goes out as an empty list, since the list itself
    // cannot be left out without shifting the fields behind it. Replies are expected under request
    // id 17.
    void send_update_room(int conn, uint32_t mask, uint32_t values, uint8_t value_present, uint64_t value,
                          const std::shared_ptr<bin_list>& attrs = {}) {
        send_request(conn, MSG_UPDATE_ROOM, 17, [&](wire_buf& w) {
            wire_put_u64(w, id);
            wire_put_u32(w, mask);
            wire_put_u32(w, values);
            wire_put_bin_list(w, list_or_empty(attrs));
            wire_put_u8(w, value_present);
            wire_put_u64(w, value);
        });
    }
    // The room id is a parameter here, unlike in send_update_room, so that a test can name a
    // missing room. One attribute always goes along, which is why an accepted update leaves
    // member_attrs with a count of 1.
    void send_update_member(int conn, uint64_t room_id, uint16_t member_id, uint8_t team) {
        send_request(conn, MSG_UPDATE_MEMBER, 19, [&](wire_buf& w) {
            wire_put_u64(w, room_id);
            wire_put_u16(w, member_id);
            wire_put_u8(w, team);
            wire_put_bin_list(w, *make_bin_list(1, 2, 't'));
        });
    }
    int conns[4] = {};
    int outsider = 0;
    uint64_t id = 0;
};

TEST_F(RoomOfFour, UpdateRoomByAnyMemberClosesTheRoomAndTellsEveryone) {
    uint32_t before = stored(id).flags;
    // Member 3, who is not the owner, sends a mask with both the closed and the full bit, and a
    // value of 999 marked as not present. Only the closed bit and the attribute list may take
    // effect.
    send_update_room(conns[2], ROOM_FLAG_CLOSED | ROOM_FLAG_FULL, ROOM_FLAG_CLOSED | ROOM_FLAG_FULL, 0, 999,
                     make_bin_list(1, 4, 'u'));
    for (int i = 0; i < 4; ++i) {
        auto got = take_frames(conns[i]);
        // The sender finds its ok at index 0 and the event behind it; the other three find only
        // the event. So the answer to a request comes ahead of the event that the request causes.
        size_t at = i == 2 ? 1 : 0;
        ASSERT_EQ(got.size(), at + 1) << "member " << i + 1;
        if (i == 2) expect_ok(got[0], 17);
        const frame& f = got[at];
        EXPECT_EQ(f.type, MSG_ROOM_UPDATED);
        EXPECT_EQ(f.request_id, 0u);
        wire_buf r = f.reader();
        EXPECT_EQ(wire_get_u64(r), id);
        // The flags from before the update travel in front of the room, so a client can see what
        // changed without having kept its own copy.
        EXPECT_EQ(wire_get_u32(r), before);
        auto room = decode_room(r);
        EXPECT_EQ(r.err, 0u);
        EXPECT_EQ(room->self_id, i + 1);
        EXPECT_EQ(room->password, 0u);
        EXPECT_EQ(room->flags, ROOM_FLAG_CLOSED) << "the full bit is the server's";
        EXPECT_EQ(room->room_value, 5u) << "value_present 0 keeps the value";
        EXPECT_EQ(room->room_attrs.count, 1);
    }
    // The events showed a password of 0, yet the stored one is untouched: it was blanked in the
    // copies only. The outsider's join below therefore carries the right password and can fail
    // only because the room is closed.
    EXPECT_EQ(stored(id).password, 0xABCu);
    send_join(outsider, id, 1, 0xABC);
    expect_error(take_one(outsider), 80, ERR_ROOM_FULL, "room closed");

    // The closed bit is in the mask with a value of 0, which clears it; a bit outside the mask
    // would be left alone. This time value_present is 1, so 1234 replaces the 5.
    send_update_room(conns[0], ROOM_FLAG_CLOSED, 0, 1, 1234);
    take_frames(conns[0]);
    EXPECT_EQ(stored(id).flags, 0u);
    EXPECT_EQ(stored(id).room_value, 1234u);
}

TEST_F(RoomOfFour, UpdateRefusalsReadNotInThatRoom) {
    send_update_room(outsider, ROOM_FLAG_CLOSED, ROOM_FLAG_CLOSED, 0, 0);
    expect_error(take_one(outsider), 17, ERR_NOT_IN_ROOM, "not in that room");
    // This request comes from a real member but ends after the mask, without the flag values. It
    // gets the same refusal as an outsider, and the closed bit it named must not be set. The
    // search update below is likewise a member's and stops after the room id.
    send_request(conns[1], MSG_UPDATE_ROOM, 18, [&](wire_buf& w) {
        wire_put_u64(w, id);
        wire_put_u32(w, ROOM_FLAG_CLOSED);
    });
    expect_error(take_one(conns[1]), 18, ERR_NOT_IN_ROOM, "not in that room");
    send_request(conns[1], MSG_UPDATE_ROOM_SEARCH, 19, [&](wire_buf& w) { wire_put_u64(w, id); });
    expect_error(take_one(conns[1]), 19, ERR_NOT_IN_ROOM, "not in that room");
    // An outsider sends this one on purpose: for a member, missing parameters count as 0 and are
    // accepted, so a short request from a member would not be refused.
    send_request(outsider, MSG_SET_ROOM_PARAMS, 20, [&](wire_buf& w) { wire_put_u64(w, id); });
    expect_error(take_one(outsider), 20, ERR_NOT_IN_ROOM, "not in that room");
    EXPECT_EQ(stored(id).flags & ROOM_FLAG_CLOSED, 0u);
    for (int conn : conns)
        EXPECT_TRUE(take_frames(conn).empty());
}

TEST_F(RoomOfFour, UpdateRoomSearchByANonOwnerSetsEntriesWithoutEvents) {
    // The list must be zeroed before wire_int_set adds to it, since a local struct starts with
    // undefined contents.
    int_list ints;
    std::memset(&ints, 0, sizeof ints);
    wire_int_set(ints, 7, 70);
    send_request(conns[3], MSG_UPDATE_ROOM_SEARCH, 21, [&](wire_buf& w) {
        wire_put_u64(w, id);
        wire_put_int_list(w, ints);
        wire_put_bin_list(w, *make_bin_list(2, 3, 's'));
        wire_put_bin_list(w, *make_bin_list(1, 5, 'e'));
    });
    expect_ok(take_one(conns[3]), 21);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(take_frames(conns[i]).empty());
    const room_info& room = stored(id);
    ASSERT_NE(wire_int_find(room.search_ints, 7), nullptr);
    EXPECT_EQ(wire_int_find(room.search_ints, 7)->value, 70u);
    EXPECT_EQ(room.search_attrs.count, 2);
    EXPECT_EQ(room.extra_attrs.count, 1);
    EXPECT_EQ(room.extra_attrs.entries[0].len, 5u);

    // Set, never removed: a second update replaces values and keeps the rest.
    wire_int_set(ints, 7, 71);
    send_request(conns[3], MSG_UPDATE_ROOM_SEARCH, 22, [&](wire_buf& w) {
        wire_put_u64(w, id);
        wire_put_int_list(w, ints);
        // The two zeros are the counts of empty search and extra lists. An empty list removes
        // nothing, so the two search attributes set by the first request must still be there,
        // while the integer under key 7 goes from 70 to 71.
        wire_put_u16(w, 0);
        wire_put_u16(w, 0);
    });
    expect_ok(take_one(conns[3]), 22);
    EXPECT_EQ(wire_int_find(stored(id).search_ints, 7)->value, 71u);
    EXPECT_EQ(stored(id).search_attrs.count, 2);
}

TEST_F(RoomOfFour, UpdateMemberIsForItselfOrTheOwner) {
    // A sender of -1 stands for the outsider, and other values index conns, so 2 is member 3. A
    // room of 0 is replaced by the fixture's room. A code of 0 means the update is accepted and
    // must reach the four members.
    struct {
        const char* what;
        int sender;
        uint64_t room;
        uint16_t member;
        uint32_t code;  // 0: accepted
        const char* text;
    } cases[] = {
        {"member 3 for member 4", 2, 0, 4, ERR_NOT_OWNER, "not the owner"},
        {"outsider for an existing member", -1, 0, 2, ERR_NO_SUCH_MEMBER, "no such member"},
        {"missing room", 0, 4242, 1, ERR_NO_SUCH_MEMBER, "no such member"},
        {"missing member", 0, 0, 9, ERR_NO_SUCH_MEMBER, "no such member"},
        {"member 3 for itself", 2, 0, 3, 0, ""},
        {"owner for member 4", 0, 0, 4, 0, ""},
    };
    for (const auto& c : cases) {
        int sender = c.sender < 0 ? outsider : conns[c.sender];
        send_update_member(sender, c.room ? c.room : id, c.member, 6);
        if (c.code) {
            expect_error(take_one(sender), 19, c.code, c.text);
            for (int conn : conns)
                EXPECT_TRUE(take_frames(conn).empty()) << c.what;
            continue;
        }
        for (int i = 0; i < 4; ++i) {
            auto got = take_frames(conns[i]);
            bool is_sender = conns[i] == sender;
            ASSERT_EQ(got.size(), is_sender ? 2u : 1u) << c.what;
            if (is_sender) expect_ok(got[0], 19);
            const frame& f = got.back();
            EXPECT_EQ(f.type, MSG_MEMBER_UPDATED);
            wire_buf r = f.reader();
            EXPECT_EQ(wire_get_u64(r), id);
            auto m = std::make_unique<member_info>();
            wire_get_member(r, *m);
            EXPECT_EQ(r.err, 0u);
            EXPECT_EQ(m->member_id, c.member) << c.what;
            EXPECT_EQ(m->team, 6);
            EXPECT_EQ(m->member_attrs.count, 1);
        }
    }
    // Member 2 is checked because it was named only in a refused case. Member 4 would prove
    // nothing, since the owner's accepted update later gave it team 6 as well.
    EXPECT_EQ(stored(id).members[1].team, 0) << "refused updates change nothing";
    EXPECT_EQ(stored(id).members[2].team, 6);
}

TEST_F(RoomOfFour, UpdateMemberWithABadListIsNoSuchMember) {
    // Member 2 names itself, so room, member and right to update are all in order. Only the
    // unreadable list is left to cause the refusal, and it is reported with the same code as a
    // missing member.
    send_request(conns[1], MSG_UPDATE_MEMBER, 23, [&](wire_buf& w) {
        wire_put_u64(w, id);
        wire_put_u16(w, 2);
        wire_put_u8(w, 1);
        wire_put_u16(w, 9);  // more entries than a list holds
    });
    expect_error(take_one(conns[1]), 23, ERR_NO_SUCH_MEMBER, "no such member");
}

TEST_F(RoomOfFour, SetRoomParamsStoresTheThreeValuesWithoutEvents) {
    // Member 2 is not the owner, so the accepted request also shows that any member may set these.
    // The widths are 8, 8 and 16 bits, and 0x909 fills both bytes of the last one, so a value cut
    // to 8 bits would show.
    send_request(conns[1], MSG_SET_ROOM_PARAMS, 24, [&](wire_buf& w) {
        wire_put_u64(w, id);
        wire_put_u8(w, 7);
        wire_put_u8(w, 8);
        wire_put_u16(w, 0x909);
    });
    expect_ok(take_one(conns[1]), 24);
    EXPECT_EQ(stored(id).param1, 7);
    EXPECT_EQ(stored(id).param2, 8);
    EXPECT_EQ(stored(id).param3, 0x909);
    for (int conn : conns)
        EXPECT_TRUE(take_frames(conn).empty());

    // Missing fields read as 0 and are stored.
    send_request(conns[1], MSG_SET_ROOM_PARAMS, 25, [&](wire_buf& w) {
        wire_put_u64(w, id);
        wire_put_u8(w, 3);
    });
    expect_ok(take_one(conns[1]), 25);
    EXPECT_EQ(stored(id).param1, 3);
    EXPECT_EQ(stored(id).param3, 0);
}

TEST_F(QueriesTest, SetPlayerAttributesIsOkEvenWhenMalformed) {
    int a = player("alice", 1);
    send_request(a, MSG_SET_PLAYER_ATTRIBUTES, 26,
                 [](wire_buf& w) { wire_put_bin_list(w, *make_bin_list(2, 9)); });
    expect_ok(take_one(a), 26);
    // The count claims 40 entries and none follow. The answer is still ok, so a client cannot
    // learn from the reply whether its list was readable.
    send_request(a, MSG_SET_PLAYER_ATTRIBUTES, 27, [](wire_buf& w) { wire_put_u16(w, 40); });
    expect_ok(take_one(a), 27);
}

// Every prefix of every room request is answered exactly once and leaves the
// room's invariants standing.
TEST_F(RoomOfFour, EveryTruncatedRequestIsAnsweredOnce) {
    struct request {
        uint16_t type;
        payload_writer payload;
    };
    const std::vector<request> requests = {
        {MSG_CREATE_ROOM, [](wire_buf& w) { put_create_request(w, {}); }},
        {MSG_JOIN_ROOM,
         [&](wire_buf& w) {
             wire_put_u64(w, id);
             wire_put_u8(w, 1);
             wire_put_u64(w, 0xABC);
             wire_put_bin_list(w, *make_bin_list(1, 3));
         }},
        {MSG_LEAVE_ROOM, [&](wire_buf& w) { wire_put_u64(w, id); }},
        {MSG_SEARCH_ROOMS, [](wire_buf& w) { put_search(w, 0, 0, 0); }},
        {MSG_GET_ROOMS,
         [&](wire_buf& w) {
             put_get_rooms(w, {id, id});
         }},
        {MSG_GET_ROOM, [&](wire_buf& w) { wire_put_u64(w, id); }},
        {MSG_GET_MEMBER,
         [&](wire_buf& w) {
             wire_put_u64(w, id);
             wire_put_u16(w, 2);
         }},
        {MSG_UPDATE_ROOM,
         [&](wire_buf& w) {
             wire_put_u64(w, id);
             wire_put_u32(w, 0);
             wire_put_u32(w, 0);
             wire_put_bin_list(w, *make_bin_list(1, 2));
             wire_put_u8(w, 0);
             wire_put_u64(w, 0);
         }},
        {MSG_UPDATE_ROOM_SEARCH,
         [&](wire_buf& w) {
             wire_put_u64(w, id);
             wire_put_u16(w, 0);
             wire_put_bin_list(w, *make_bin_list(1, 2));
             wire_put_u16(w, 0);
         }},
        {MSG_UPDATE_MEMBER,
         [&](wire_buf& w) {
             wire_put_u64(w, id);
             wire_put_u16(w, 3);
             wire_put_u8(w, 1);
             wire_put_bin_list(w, *make_bin_list(1, 2));
         }},
        {MSG_SET_ROOM_PARAMS, [&](wire_buf& w) { wire_put_u64(w, id); }},
        {MSG_KICK_MEMBER,
         [&](wire_buf& w) {
             wire_put_u64(w, id);
             wire_put_u16(w, 4);
         }},
        {MSG_SET_PLAYER_ATTRIBUTES, [](wire_buf& w) { wire_put_bin_list(w, *make_bin_list(1, 2)); }},
    };
    // Member 3 sends: not the owner, so a kick of member 4 is refused and the room stays whole,
    // except for full-length leave, handled last.
    for (const auto& req : requests) {
        // The frame is built once at full length and each shorter request is cut from it. The loop
        // starts at 0 bytes of payload and includes the full length, so complete requests are
        // covered too, except for leave.
        std::vector<uint8_t> whole = make_frame(req.type, 5, req.payload);
        size_t payload_len = whole.size() - WIRE_HEADER_SIZE;
        for (size_t n = 0; n <= payload_len; ++n) {
            // A complete leave would take member 3 out of the room, and the checks for four
            // members would then fail for this and the following requests.
            if (req.type == MSG_LEAVE_ROOM && n == payload_len) continue;
            std::vector<uint8_t> cut(whole.begin(), whole.begin() + WIRE_HEADER_SIZE + n);
            uint32_t len = static_cast<uint32_t>(n);
            // The first four header bytes hold the payload length. They must be rewritten to match
            // the cut, or the server would see an unfinished frame and wait for the rest instead
            // of answering.
            std::memcpy(cut.data(), &len, 4);
            send_raw(conns[2], cut);
            auto got = take_frames(conns[2]);
            ASSERT_FALSE(got.empty()) << "type " << req.type << " cut to " << n;
            // Only the first frame is checked for the request id, because an accepted update also
            // sends the sender an event behind the answer. Draining then empties the connections,
            // so that frames of this cut are not taken for an answer to the next.
            EXPECT_EQ(got[0].request_id, 5u) << "type " << req.type << " cut to " << n;
            drain_all();
            const room_info& room = stored(id);
            ASSERT_EQ(room.member_count, 4);
            // Members 1 to 4 occupy bits 0 to 3 of the mask, which makes 15. Checking it beside
            // the count catches a member who was dropped from one and not from the other.
            EXPECT_EQ(room.member_mask, 15u);
        }
    }
}

}  // namespace
