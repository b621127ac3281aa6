// Output fairness in the core: a member whose output waits may hold its room
// back only briefly, then lags; a lagging member's stale state events give
// way to newer ones; a member that cannot keep up is dropped by its progress
// and its estimated drain time, never by a clock that restarts.
#include <algorithm>

#include "room_helpers.h"

namespace {

uint64_t clock_ms = 0;
uint64_t test_clock() {
    return clock_ms;
}

class PacingTest : public RoomTest {
  protected:
    void SetUp() override {
        RoomTest::SetUp();
        clock_ms = 1'000'000;
        S.io.monotonic_ms = test_clock;
        // Every member carries 8 x 1 KiB, so each room event is tens of kilobytes.
        create_request req;
        req.slots = 4;
        req.flags = 0;
        req.member_attrs = make_bin_list(LIST_MAX_ENTRIES, ATTR_VALUE_MAX, 'm');
        req.room_attrs = make_bin_list(LIST_MAX_ENTRIES, ATTR_VALUE_MAX, 'r');
        owner = player("own", 1);
        mate = player("mate", 2);
        slow = player("slow", 3);
        room = create(owner, req);
        for (int c : {mate, slow}) {
            send_join(c, room, 0, 0, req.member_attrs);
            drain_all();
        }
    }

    // Sets the room's closed flag to `closed`; an update without a mask changes no flag.
    void send_update_room(int conn, uint32_t mask, uint32_t request_id = 17) {
        send_request(conn, MSG_UPDATE_ROOM, request_id, [&](wire_buf& w) {
            wire_put_u64(w, room);
            wire_put_u32(w, mask);
            wire_put_u32(w, mask);
            wire_put_bin_list(w, list_or_empty({}));
            wire_put_u8(w, 0);
            wire_put_u64(w, 0);
        });
    }

    // The slow member stops reading; updates pile up in its queue until it is behind.
    void put_slow_member_behind() {
        set_reading(slow, false);
        for (uint32_t i = 0; queued(slow) <= TX_PAUSE_BYTES && i < 100; ++i) {
            send_update_room(owner, 0, 100 + i);
            take_frames(owner);
        }
        ASSERT_GT(queued(slow), TX_PAUSE_BYTES);
        drain_all();
    }

    // The loop's path after a write that the socket took no more of: true
    // when the core dropped the connection.
    bool judge(int conn, const net_link_info* link = nullptr, uint64_t now_ms = 0) {
        write_outcome o = core_after_write(slot(conn), NET_WOULD_BLOCK, now_ms ? now_ms : clock_ms, link);
        return o == WRITE_DROPPED;
    }

    // The loop's resuming of connections whose requests waited, as at the
    // end of a turn.
    void resume_turn() {
        resume_cursor cursor = core_resume_order();
        while (core_next_to_resume(cursor)) {
        }
    }

    // A member of its own for one case of a table, in the room.
    int fresh_member(uint64_t key) {
        int c = player("case", key);
        send_join(c, room, 0, 0, make_bin_list(LIST_MAX_ENTRIES, ATTR_VALUE_MAX, 'm'));
        drain_all();
        return c;
    }

    size_t queued(int conn) { return slot(conn).tx_len - slot(conn).tx_head; }

    int owner = 0, mate = 0, slow = 0;
    uint64_t room = 0;
};

uint32_t previous_flags_of(const frame& f) {
    wire_buf r = f.reader();
    wire_get_u64(r);
    return wire_get_u32(r);
}

}  // namespace

TEST_F(PacingTest, ABehindMemberHoldsItsRoomAtMostItsBudgetThenTheRoomGoesOn) {
    put_slow_member_behind();
    EXPECT_FALSE(judge(slow));
    send_request(mate, MSG_LATENCY_UPDATE, 7);
    EXPECT_TRUE(take_frames(mate).empty()) << "a burst the member may yet take holds its room back";

    clock_ms += ROOM_HOLD_BURST_MS - 1;
    EXPECT_FALSE(judge(slow));
    EXPECT_FALSE(slot(slow).pace.lagging);
    clock_ms += 1;
    EXPECT_FALSE(judge(slow)) << "a lagging member is not dropped for lagging";
    EXPECT_TRUE(slot(slow).pace.lagging);
    resume_turn();
    auto frames = take_frames(mate);
    ASSERT_EQ(frames.size(), 1u) << "the room goes on without the lagging member";
    EXPECT_EQ(frames[0].request_id, 7u);

    send_request(mate, MSG_LATENCY_UPDATE, 8);
    EXPECT_EQ(take_frames(mate).size(), 1u) << "and no longer waits for it";
    send_request(slow, MSG_LATENCY_UPDATE, 9);
    EXPECT_TRUE(is_paused(slot(slow))) << "its own requests still wait on its own output";
}

// Once it has caught up, the member's budget is what it saved since: a
// dribbling reader cannot hold its room back again and again.
TEST_F(PacingTest, TheHoldBudgetDoesNotRestartWhenTheBacklogDips) {
    put_slow_member_behind();
    judge(slow);
    clock_ms += ROOM_HOLD_BURST_MS;
    judge(slow);
    ASSERT_TRUE(slot(slow).pace.lagging);
    set_reading(slow, true);
    take_frames(slow);
    EXPECT_FALSE(slot(slow).pace.lagging) << "caught up";

    clock_ms += 2000;  // earns 2 x ROOM_HOLD_MS_PER_SECOND
    put_slow_member_behind();
    judge(slow);
    clock_ms += 2 * ROOM_HOLD_MS_PER_SECOND;
    judge(slow);
    EXPECT_TRUE(slot(slow).pace.lagging) << "held its room only for what it had saved";
}

TEST_F(PacingTest, ALaggingMembersStaleStateEventsGiveWayAndNothingIsOvertaken) {
    put_slow_member_behind();
    judge(slow);
    clock_ms += ROOM_HOLD_BURST_MS;
    judge(slow);
    ASSERT_TRUE(slot(slow).pace.lagging);
    size_t before = queued(slow);

    int late = player("late", 4);
    send_join(late, room);
    drain_all();
    for (uint32_t i = 0; i < 20; ++i) {
        send_update_room(owner, ROOM_FLAG_CLOSED, 300 + i);
        drain_all();
    }
    EXPECT_LT(queued(slow), before) << "its queue is bounded by the room's size, not its activity";

    set_reading(slow, true);
    auto frames = take_frames(slow);
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(frames.back().type, MSG_ROOM_UPDATED) << "the newest state comes last";
    auto types = frame_types(frames);
    EXPECT_EQ(std::count(types.begin(), types.end(), MSG_ROOM_UPDATED), 1)
        << "every waiting room update gave way to the newest";
    EXPECT_EQ(std::count(types.begin(), types.end(), MSG_MEMBER_JOINED), 1) << "a join is never merged";
    wire_buf r = frames.back().reader();
    wire_get_u64(r);
    wire_get_u32(r);
    auto state = decode_room(r);
    EXPECT_EQ(state->member_count, 4u) << "it carries the latest state";
    EXPECT_EQ(previous_flags_of(frames.back()), 0u) << "and the flags from before the first it replaced";
}

struct keep_case {
    const char* what;
    uint64_t silent_ms;  // time without the socket taking anything
    uint32_t rto_ms;     // the link's retransmission time-out
    bool acks_progress;  // the peer acknowledges in-flight bytes meanwhile
    bool dropped;
};

TEST_F(PacingTest, AMemberIsDroppedOnlyWhenItMakesNoProgressForTheStallLimit) {
    const keep_case cases[] = {
        {"silent just under the limit", TX_STALL_MS, 200, false, false},
        {"silent past the limit", TX_STALL_MS + 1, 200, false, true},
        {"a long back-off scales the limit", 3 * 5000, 5000, false, false},
        {"past three back-offs", 3 * 5000 + 1, 5000, false, true},
        {"acknowledgements count as progress", 5 * TX_STALL_MS, 200, true, false},
    };
    uint64_t key = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int m = fresh_member(++key);
        set_reading(m, false);
        send_update_room(owner, 0);
        take_frames(owner);
        net_link_info link{};
        link.known = true;
        link.rto_ms = c.rto_ms;
        ASSERT_FALSE(judge(m, &link));
        uint64_t drops_before = S.slow_client_drops;
        bool dropped = false;
        for (uint64_t t = 0; t < c.silent_ms && !dropped; t += 250) {
            clock_ms += std::min<uint64_t>(250, c.silent_ms - t);
            if (c.acks_progress) link.bytes_acked += 1000;
            dropped = judge(m, &link);
        }
        EXPECT_EQ(dropped, c.dropped);
        EXPECT_EQ(closed(m), c.dropped);
        EXPECT_EQ(S.slow_client_drops, drops_before + (c.dropped ? 1 : 0)) << "counted once, as slow";
        if (!dropped) disconnect(m);
        drain_all();
    }
}

TEST_F(PacingTest, ALaggingMemberThatWouldTakeTooLongToCatchUpIsDropped) {
    put_slow_member_behind();
    // It takes 2 KB a second: everything waiting would take minutes.
    bool dropped = false;
    uint64_t drain_ms = 0, waited_ms = 0;
    for (int step = 0; step < 40 && !dropped; ++step) {
        clock_ms += 250;
        waited_ms += 250;
        read_bytes(slow, 500);
        drain_ms = queued(slow) * 1000 / std::max<uint64_t>(1, slot(slow).pace.rate);
        dropped = judge(slow);
    }
    EXPECT_TRUE(dropped) << "estimated " << drain_ms << " ms to drain";
    EXPECT_GE(waited_ms, ROOM_HOLD_BURST_MS) << "dropped before it lagged: a burst it may yet take";
    EXPECT_TRUE(closed(slow));
    EXPECT_EQ(S.slow_client_drops, 1u);
}

TEST_F(PacingTest, ALaggingMemberThatDrainsInTimeIsKept) {
    put_slow_member_behind();
    // About 125 KB a second: the waiting updates take a few seconds.
    for (int step = 0; step < 40; ++step) {
        clock_ms += 250;
        read_bytes(slow, 31'000);
        ASSERT_FALSE(judge(slow)) << "step " << step;
        if (queued(slow) == 0) break;
    }
}

// The loop reads its clock once per flush; a write in between notes its
// progress a moment later than that reading.
TEST_F(PacingTest, ProgressNotedAfterTheLoopsClockIsNoStall) {
    set_reading(mate, false);
    send_update_room(owner, 0);
    take_frames(owner);
    uint64_t loop_now = clock_ms;
    clock_ms += 5;
    read_bytes(mate, 100);
    EXPECT_FALSE(judge(mate, nullptr, loop_now));
    EXPECT_FALSE(closed(mate));
}

// Room data is never merged: one member may send its room-mates only so much
// of it, then its own requests wait until it has earned more.
TEST_F(PacingTest, RoomDataToOthersIsBudgetedAndTheSenderWaits) {
    auto room_data = [&](uint32_t request_id) {
        send_request(owner, MSG_SEND_ROOM_DATA, request_id, [&](wire_buf& w) {
            wire_put_u64(w, room);
            wire_put_u8(w, 1);  // to every other member
            wire_put_u8(w, 0);
            wire_put_u16(w, 0);
            std::vector<uint8_t> data(8192, 'd');
            wire_put_blob(w, data.data(), static_cast<uint32_t>(data.size()));
        });
    };
    uint32_t answered = 0;
    // The loop stops reading a connection whose requests wait.
    for (uint32_t i = 0; i < 200 && !is_paused(slot(owner)); ++i) {
        room_data(500 + i);
        answered += static_cast<uint32_t>(take_frames(owner).size());
        drain_all();
    }
    // Two room-mates, 8 KiB plus a header each: the burst, and one more
    // that overdraws it.
    EXPECT_EQ(answered, EVENT_BURST_BYTES / (2 * (8192 + 28)) + 1);
    EXPECT_TRUE(is_paused(slot(owner)));
    send_request(mate, MSG_LATENCY_UPDATE, 9);
    EXPECT_EQ(take_frames(mate).size(), 1u) << "its room-mates are served meanwhile";

    clock_ms += 1000;  // earns EVENT_BYTES_PER_SECOND
    resume_turn();
    size_t more = take_frames(owner).size();
    EXPECT_GE(more, 1u);
    EXPECT_LE(more, static_cast<size_t>(EVENT_BYTES_PER_SECOND / (2 * (8192 + 28)) + 2));
}

// The stall clock runs while output waits, not from the last write before an
// idle spell.
TEST_F(PacingTest, AnIdleSpellIsNoStallWhenOutputWaitsAgain) {
    set_reading(mate, false);
    send_update_room(owner, 0);
    take_frames(owner);
    read_bytes(mate, queued(mate));  // all taken: the member is idle
    clock_ms += 5 * TX_STALL_MS;
    send_update_room(owner, 0);
    take_frames(owner);
    EXPECT_FALSE(judge(mate)) << "output has waited for no time at all";
    clock_ms += TX_STALL_MS + 1;
    EXPECT_TRUE(judge(mate)) << "and is a stall once it has waited past the limit";
    EXPECT_TRUE(closed(mate));
}

// A lagging member whose link backs off for a while (nothing moves) is
// judged by the stall limit, not taken for a slow reader by its drain time.
TEST_F(PacingTest, ABackOffIsNoSlowReader) {
    put_slow_member_behind();
    for (int step = 0; step < 8; ++step) {  // about 125 KB a second: it keeps up
        clock_ms += 250;
        read_bytes(slow, 31'000);
        ASSERT_FALSE(judge(slow));
    }
    put_slow_member_behind();  // and more waits, while its link backs off
    for (int step = 0; step < 30; ++step) {
        clock_ms += 250;
        ASSERT_FALSE(judge(slow)) << "after " << (step + 1) * 250 << " ms without progress";
    }
}

// What the core makes of each result of a write: a failure drops the
// connection and is counted by its cause, once; what the socket took in
// full leaves nothing to watch for.
TEST_F(PacingTest, AfterAWriteTheCoreDropsOnFailureAndCountsEachCauseOnce) {
    struct write_case {
        const char* what;
        long result;
        bool output_waits;
        write_outcome expected;
        uint64_t dead_peers;
    };
    const write_case cases[] = {
        {"all written", 120, false, WRITE_IDLE, 0},
        {"the socket took no more", NET_WOULD_BLOCK, true, WRITE_WAITING, 0},
        {"the socket failed", NET_FAILED, true, WRITE_DROPPED, 0},
        {"the peer's host stopped answering", NET_PEER_GONE, true, WRITE_DROPPED, 1},
    };
    uint64_t key = 200;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int m = fresh_member(++key);
        set_reading(m, !c.output_waits);
        send_update_room(owner, 0);
        take_frames(owner);
        take_frames(m);
        S.dead_peer_drops = 0;
        uint64_t slow_before = S.slow_client_drops;
        EXPECT_EQ(core_after_write(slot(m), c.result, clock_ms, nullptr), c.expected);
        EXPECT_EQ(closed(m), c.expected == WRITE_DROPPED);
        EXPECT_EQ(S.dead_peer_drops, c.dead_peers);
        EXPECT_EQ(S.slow_client_drops, slow_before) << "a failure is no slow reader";
        if (!closed(m)) disconnect(m);
        drain_all();
    }
}

// Connections whose requests wait are served again in an order that starts
// one slot further on each turn, so none is always served last.
TEST_F(PacingTest, PausedConnectionsResumeFromAnotherSlotEachTurn) {
    put_slow_member_behind();
    send_request(owner, MSG_LATENCY_UPDATE, 7);
    send_request(mate, MSG_LATENCY_UPDATE, 8);
    ASSERT_TRUE(is_paused(slot(owner)));
    ASSERT_TRUE(is_paused(slot(mate)));
    std::vector<std::vector<int>> orders;
    for (int turn = 0; turn < MAX_CLIENTS; ++turn) {
        std::vector<int> order;
        resume_cursor cursor = core_resume_order();
        while (client_slot* c = core_next_to_resume(cursor))
            order.push_back(slot_index(*c));
        orders.push_back(order);
    }
    const int a = slot_index(slot(owner)), b = slot_index(slot(mate));
    int a_first = 0;
    for (const auto& order : orders) {
        ASSERT_EQ(order.size(), 2u) << "both still wait while the slow member holds the room";
        a_first += order[0] == a;
    }
    EXPECT_GT(a_first, 0);
    EXPECT_LT(a_first, MAX_CLIENTS) << "slot " << b << " is always served last";
}
