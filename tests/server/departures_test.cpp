// Leaving and kicking through the core: who hears what, in which order, the
// hand-over of ownership or the end of the room, and the refusals.
#include "room_helpers.h"

namespace {

using DeparturesTest = RoomTest;

// The fields stand in the order they have on the wire. previous and next are member ids, not
// slots.
struct owner_changed_event {
    uint64_t room_id = 0;
    uint16_t previous = 0, next = 0;
    uint8_t constant = 0, has_password = 0;
    uint64_t password = 0;
};

// The reads follow the wire order, 8 + 2 + 2 + 1 + 1 + 8 + 4 = 26 bytes, ending with an empty
// blob. Request id 0 marks an event as opposed to a reply. The checks are EXPECT because ASSERT
// needs a function returning void.
owner_changed_event decode_owner_changed(const frame& f) {
    EXPECT_EQ(f.type, MSG_OWNER_CHANGED);
    EXPECT_EQ(f.request_id, 0u);
    owner_changed_event e;
    wire_buf r = f.reader();
    e.room_id = wire_get_u64(r);
    e.previous = wire_get_u16(r);
    e.next = wire_get_u16(r);
    e.constant = wire_get_u8(r);
    e.has_password = wire_get_u8(r);
    e.password = wire_get_u64(r);
    EXPECT_EQ(wire_get_u32(r), 0u);
    EXPECT_EQ(r.err, 0u);
    EXPECT_EQ(r.pos, r.len);
    return e;
}

// Events 258 and 259: room id, u8, empty blob.
void expect_short_event(const frame& f, uint16_t type, uint64_t room_id, uint8_t value) {
    EXPECT_EQ(f.type, type);
    EXPECT_EQ(f.request_id, 0u);
    wire_buf r = f.reader();
    EXPECT_EQ(wire_get_u64(r), room_id);
    EXPECT_EQ(wire_get_u8(r), value);
    EXPECT_EQ(wire_get_u32(r), 0u);
    // Together these two say that the payload is exactly 8 + 1 + 4 = 13 bytes: nothing was missing
    // and nothing is left over.
    EXPECT_EQ(r.err, 0u);
    EXPECT_EQ(r.pos, r.len);
}

// Three connected players who are in no room until a test calls make_room. The room then gives
// alice member id 1, bob 2 and carol 3, numbers the tests rely on.
class ThreeMembers : public DeparturesTest {
  protected:
    void SetUp() override {
        DeparturesTest::SetUp();
        a = player("alice", 1);
        b = player("bob", 2);
        c = player("carol", 3);
    }
    // alice owns the room; bob and carol join in that order.
    uint64_t make_room(uint32_t flags = 0, uint64_t password = 0) {
        create_request req;
        req.flags = flags;
        // A password of 0 stands for none, so this helper cannot make a room whose password is
        // zero.
        req.has_password = password != 0;
        req.password = password;
        // The tests read frames and log lines straight after make_room without clearing anything,
        // so creating and joining must leave none behind.
        uint64_t id = create(a, req);
        join(b, id, 1, password);
        join(c, id, 1, password);
        return id;
    }
    int a = 0, b = 0, c = 0;
};

// The leaver gets just the OK, and each of the others gets one event that still carries the
// leaver's id and name.
TEST_F(ThreeMembers, MemberTwoLeavesAndTheOthersHearOfIt) {
    uint64_t id = make_room();
    send_leave(b, id, 33);
    expect_ok(take_one(b), 33);
    EXPECT_EQ(take_log(), server_lines({"bob left room 1000 (2 left)"}));
    for (int other : {a, c}) {
        member_event e = decode_member_event(take_one(other), MSG_MEMBER_LEFT);
        EXPECT_EQ(e.room_id, id);
        EXPECT_EQ(e.member->member_id, 2);
        EXPECT_STREQ(e.member->name, "bob");
        EXPECT_EQ(e.value, LEAVE_REQUESTED);
    }
    EXPECT_EQ(member_ids(id), (std::vector<uint16_t>{1, 3}));
    // The mask goes by position in the member list, not by member id: two members remain, so bits
    // 0 and 1 are set, although their ids are 1 and 3.
    EXPECT_EQ(stored(id).member_mask, 3u);
    EXPECT_EQ(stored(id).owner_id, 1);
    EXPECT_EQ(slot(b).room_id, 0u);
    EXPECT_EQ(slot(b).member_id, 0);

    // Coming back gives bob id 4, not 2: a member id is not used twice within a room.
    join(b, id);
    EXPECT_EQ(member_ids(id), (std::vector<uint16_t>{1, 3, 4}));
}

// An empty room goes at once, and joining it afterwards fails as if it did not exist. Request ids
// 90 and 80 are what send_leave and send_join use when given none.
TEST_F(DeparturesTest, LastMemberLeavingEndsTheRoom) {
    int a = player("alice", 1);
    int b = player("bob", 2);
    uint64_t id = create(a);
    send_leave(a, id);
    expect_ok(take_one(a), 90);
    EXPECT_EQ(take_log(), server_lines({"alice left room 1000 (0 left)", "room 1000 is empty and gone"}));
    EXPECT_EQ(find_room(id), nullptr);
    send_join(b, id);
    expect_error(take_one(b), 80, ERR_NO_SUCH_ROOM, "no such room");
}

// Without ROOM_FLAG_HANDOVER the room ends with its owner. The others first hear of the leaving
// and then of the end, and their slots no longer name a room.
TEST_F(ThreeMembers, OwnerLeavingARoomWithoutHandOverEndsIt) {
    uint64_t id = make_room();
    send_leave(a, id);
    expect_ok(take_one(a), 90);
    EXPECT_EQ(take_log(), server_lines({"alice left room 1000 (2 left)", "room 1000 destroyed"}));
    for (int other : {b, c}) {
        auto got = take_frames(other);
        ASSERT_EQ(frame_types(got), (std::vector<uint16_t>{MSG_MEMBER_LEFT, MSG_ROOM_DESTROYED}));
        EXPECT_EQ(decode_member_event(got[0], MSG_MEMBER_LEFT).value, LEAVE_REQUESTED);
        expect_short_event(got[1], MSG_ROOM_DESTROYED, id, 1);
        EXPECT_EQ(slot(other).room_id, 0u);
        EXPECT_EQ(slot(other).member_id, 0);
    }
    EXPECT_EQ(find_room(id), nullptr);
    // bob can create a room straight away, and its id is the next number: the id of the ended room
    // is not given out again.
    EXPECT_EQ(create(b), id + 1);
}

TEST_F(ThreeMembers, OwnerLeavingHandsOverToTheEarliestAdded) {
    uint64_t id = make_room(ROOM_FLAG_HANDOVER, 0x0123456789ABCDEF);
    send_leave(a, id);
    expect_ok(take_one(a), 90);
    EXPECT_EQ(take_log(), server_lines({"alice left room 1000 (2 left)", "room 1000: bob is the owner now"}));
    // Both remaining members get the event with the password in it, not just the new owner.
    for (int other : {b, c}) {
        auto got = take_frames(other);
        ASSERT_EQ(frame_types(got), (std::vector<uint16_t>{MSG_MEMBER_LEFT, MSG_OWNER_CHANGED}));
        owner_changed_event e = decode_owner_changed(got[1]);
        EXPECT_EQ(e.room_id, id);
        EXPECT_EQ(e.previous, 1);
        EXPECT_EQ(e.next, 2);
        EXPECT_EQ(e.constant, 1);
        EXPECT_EQ(e.has_password, 1);
        EXPECT_EQ(e.password, 0x0123456789ABCDEFu);
    }
    const room_info& room = stored(id);
    EXPECT_EQ(room.owner_id, 2);
    // The list has closed up after alice left, so index 0 is now bob. The owner flag moves with
    // the ownership, and carol still has none.
    EXPECT_EQ(room.members[0].member_flags, MEMBER_FLAG_OWNER);
    EXPECT_EQ(room.members[1].member_flags, 0u);
}

TEST_F(DeparturesTest, HandOverPicksTheSmallestJoinTimeThenTheLowestIndex) {
    struct {
        // wall_clock is set before each join and so decides the join time. In the second row carol
        // is added last but has 900 against bob's 1000 and becomes owner; with equal times the one
        // added first wins.
        const char* what;
        uint64_t bob_clock, carol_clock;
        const char* new_owner;
        uint16_t new_owner_id;
    } cases[] = {
        {"same second: added first", 1000, 1000, "bob", 2},
        {"later joiner with an earlier clock", 1000, 900, "carol", 3},
        {"in order", 1000, 1001, "bob", 2},
    };
    uint64_t key = 1;
    for (const auto& c : cases) {
        int a = player("alice", key++);
        int b = player("bob", key++);
        int cc = player("carol", key++);
        create_request req;
        req.flags = ROOM_FLAG_HANDOVER;
        // alice has the earliest time of all, but she is the one who leaves and is not considered.
        wall_clock = 500;
        uint64_t id = create(a, req);
        wall_clock = c.bob_clock;
        join(b, id);
        wall_clock = c.carol_clock;
        join(cc, id);
        send_leave(a, id);
        for (int conn : {a, b, cc})
            take_frames(conn);
        auto log = take_log();
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back(),
                  "Server: room " + std::to_string(id) + ": " + c.new_owner + " is the owner now");
        EXPECT_EQ(stored(id).owner_id, c.new_owner_id) << c.what;
        // Exactly one member may carry the owner flag, and it has to be the one that owner_id
        // names.
        for (int i = 0; i < stored(id).member_count; ++i) {
            const member_info& m = stored(id).members[i];
            EXPECT_EQ(m.member_flags, m.member_id == c.new_owner_id ? MEMBER_FLAG_OWNER : 0u) << c.what;
        }
        // alice has left the room but stays connected; bob and carol go, which ends the room. The
        // next row uses new keys, so it does not meet any of these players again.
        for (int conn : {b, cc})
            disconnect(conn);
        drain_all();
    }
}

// The owner's OK comes before the event the kick causes. The kicked member gets
// MSG_REMOVED_FROM_ROOM in place of MSG_MEMBER_LEFT, and the log names the kick before the
// leaving.
TEST_F(ThreeMembers, KickTellsTheKickedAndTheOthers) {
    uint64_t id = make_room();
    send_kick(a, id, 2, 44);
    auto owner = take_frames(a);
    ASSERT_EQ(frame_types(owner), (std::vector<uint16_t>{MSG_OK, MSG_MEMBER_LEFT}));
    EXPECT_EQ(owner[0].request_id, 44u);
    EXPECT_EQ(decode_member_event(owner[1], MSG_MEMBER_LEFT).value, LEAVE_KICKED);
    expect_short_event(take_one(b), MSG_REMOVED_FROM_ROOM, id, LEAVE_KICKED);
    member_event e = decode_member_event(take_one(c), MSG_MEMBER_LEFT);
    EXPECT_EQ(e.member->member_id, 2);
    EXPECT_EQ(e.value, LEAVE_KICKED);
    EXPECT_EQ(take_log(),
              server_lines({"alice kicked member 2 from room 1000", "bob left room 1000 (2 left)"}));
    EXPECT_EQ(slot(b).room_id, 0u);
    EXPECT_EQ(member_ids(id), (std::vector<uint16_t>{1, 3}));
}

// A kick aimed at oneself is allowed. alice hears that she was removed, but gets neither the
// member event nor the change of owner, as she is out of the room by then.
TEST_F(ThreeMembers, OwnerKickingItselfLeavesLikeAnyOwner) {
    uint64_t id = make_room(ROOM_FLAG_HANDOVER);
    send_kick(a, id, 1);
    auto self = take_frames(a);
    ASSERT_EQ(frame_types(self), (std::vector<uint16_t>{MSG_OK, MSG_REMOVED_FROM_ROOM}));
    expect_short_event(self[1], MSG_REMOVED_FROM_ROOM, id, LEAVE_KICKED);
    EXPECT_EQ(frame_types(take_frames(b)), (std::vector<uint16_t>{MSG_MEMBER_LEFT, MSG_OWNER_CHANGED}));
    EXPECT_EQ(stored(id).owner_id, 2);
    EXPECT_EQ(slot(a).room_id, 0u);
}

TEST_F(ThreeMembers, KickRefusalsComeInTheirOrder) {
    uint64_t id = make_room();
    int outsider = player("dave", 4);
    uint64_t other = create(outsider);
    // The checks run in this order: the sender is in the named room, the sender owns it, the
    // member exists. bob naming member 77 is therefore told that he is not the owner. A room that
    // does not exist and one the sender is not in get the same answer.
    struct {
        const char* what;
        int conn;
        uint64_t room_id;
        uint16_t member_id;
        uint32_t code;
        const char* text;
    } cases[] = {
        {"room does not exist", a, 4242, 2, ERR_NOT_IN_ROOM, "not in that room"},
        {"sender in another room", outsider, id, 2, ERR_NOT_IN_ROOM, "not in that room"},
        {"not the owner, member missing", b, id, 77, ERR_NOT_OWNER, "not the owner"},
        {"not the owner of the room it names", b, other, 1, ERR_NOT_IN_ROOM, "not in that room"},
        {"member missing", a, id, 77, ERR_NO_SUCH_MEMBER, "no such member"},
    };
    for (const auto& c : cases) {
        send_kick(c.conn, c.room_id, c.member_id);
        expect_error(take_one(c.conn), 91, c.code, c.text);
    }
    // Without its member id a kick names member 0, which never exists.
    send_request(a, MSG_KICK_MEMBER, 92, [&](wire_buf& w) { wire_put_u64(w, id); });
    expect_error(take_one(a), 92, ERR_NO_SUCH_MEMBER, "no such member");
    // With no payload at all the room id is missing too, so the first check already refuses it.
    send_request(a, MSG_KICK_MEMBER, 93);
    expect_error(take_one(a), 93, ERR_NOT_IN_ROOM, "not in that room");
    // No refusal may have changed the member list or printed a line.
    EXPECT_EQ(member_ids(id), (std::vector<uint16_t>{1, 2, 3}));
    EXPECT_TRUE(take_log().empty());
}

TEST_F(ThreeMembers, LeaveOfARoomTheSenderIsNotInIsRefused) {
    uint64_t id = make_room();
    int outsider = player("dave", 4);
    send_leave(outsider, id, 5);
    expect_error(take_one(outsider), 5, ERR_NOT_IN_ROOM, "not in that room");
    // bob is in a room, but a leave that does not name it is refused; the server does not fall
    // back on the sender's current room.
    send_request(b, MSG_LEAVE_ROOM, 6);
    expect_error(take_one(b), 6, ERR_NOT_IN_ROOM, "not in that room");
    EXPECT_EQ(member_ids(id), (std::vector<uint16_t>{1, 2, 3}));
    EXPECT_TRUE(take_frames(a).empty());
}

// Losing the connection runs the ordinary leaving first, so the room's line comes before the
// disconnect line and the others get the usual event with its own reason.
TEST_F(ThreeMembers, LostConnectionLeavesWithReasonFive) {
    uint64_t id = make_room();
    disconnect(c);
    EXPECT_EQ(take_log(), server_lines({"carol left room 1000 (2 left)", "carol disconnected"}));
    EXPECT_TRUE(closed(c));
    for (int other : {a, b}) {
        member_event e = decode_member_event(take_one(other), MSG_MEMBER_LEFT);
        EXPECT_EQ(e.member->member_id, 3);
        EXPECT_EQ(e.value, LEAVE_CONNECTION_LOST);
    }
    EXPECT_EQ(member_ids(id), (std::vector<uint16_t>{1, 2}));
}

// A lost owner has the same effect as one who leaves: without hand-over the room ends, and the
// others get both events in the same order.
TEST_F(ThreeMembers, LostOwnerEndsTheRoomForTheOthers) {
    uint64_t id = make_room();
    disconnect(a);
    for (int other : {b, c})
        EXPECT_EQ(frame_types(take_frames(other)),
                  (std::vector<uint16_t>{MSG_MEMBER_LEFT, MSG_ROOM_DESTROYED}));
    EXPECT_EQ(find_room(id), nullptr);
    EXPECT_EQ(slot(b).room_id, 0u);
    EXPECT_EQ(slot(c).room_id, 0u);
}

}  // namespace
