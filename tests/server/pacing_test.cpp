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

    // The member stops reading; updates pile up in its queue until it is behind.
    void put_behind(int conn) {
        set_reading(conn, false);
        for (uint32_t i = 0; queued(conn) <= TX_PAUSE_BYTES && i < 100; ++i) {
            send_update_room(owner, 0, 100 + i);
            take_frames(owner);
        }
        ASSERT_GT(queued(conn), TX_PAUSE_BYTES);
        drain_all();
    }
    void put_slow_member_behind() { put_behind(slow); }

    // Behind past the room's budget: its room goes on, its state merges.
    void make_slow_member_lag() {
        put_slow_member_behind();
        judge(slow);
        clock_ms += ROOM_HOLD_BURST_MS;
        judge(slow);
        ASSERT_TRUE(slot(slow).pace.lagging);
    }

    void send_update_member(int conn, uint16_t member_id, uint8_t team, uint32_t request_id = 19) {
        send_request(conn, MSG_UPDATE_MEMBER, request_id, [&](wire_buf& w) {
            wire_put_u64(w, room);
            wire_put_u16(w, member_id);
            wire_put_u8(w, team);
            wire_put_bin_list(w, *make_bin_list(LIST_MAX_ENTRIES, ATTR_VALUE_MAX, 'u'));
        });
    }

    void send_get_room(int conn, uint32_t request_id) {
        send_request(conn, MSG_GET_ROOM, request_id, [&](wire_buf& w) { wire_put_u64(w, room); });
    }

    // What the core judges after a write that left output waiting, without
    // acting on it.
    drop_cause judge(int conn, const net_link_info* link = nullptr) {
        return judge_output(slot(conn), clock_ms, link);
    }

    // The loop's path after a write that the socket took no more of: true
    // when the core dropped the connection.
    bool after_write(int conn, const net_link_info* link = nullptr, uint64_t now_ms = 0) {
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
    EXPECT_FALSE(is_paused(slot(slow))) << "only merged state waits for it: its own requests are served";
}

// The budget is the room's: members behind in turn share it, so a coalition
// of dribbling readers holds the room no longer than one of them could.
TEST_F(PacingTest, MembersBehindInTurnShareTheRoomsHoldBudget) {
    put_slow_member_behind();
    judge(slow);
    clock_ms += ROOM_HOLD_BURST_MS * 3 / 4;
    judge(slow);
    ASSERT_FALSE(slot(slow).pace.lagging);
    set_reading(slow, true);
    take_frames(slow);  // caught up before its budget would have run out

    put_behind(mate);
    judge(mate);
    clock_ms += ROOM_HOLD_BURST_MS / 2;
    judge(mate);
    EXPECT_TRUE(slot(mate).pace.lagging) << "the second member spent what the first had left";
    send_request(owner, MSG_LATENCY_UPDATE, 7);
    EXPECT_EQ(take_frames(owner).size(), 1u) << "and the room goes on";
}

// Once it has caught up, the member's budget is what it saved since: a
// dribbling reader cannot hold its room back again and again.
TEST_F(PacingTest, TheHoldBudgetDoesNotRestartWhenTheBacklogDips) {
    put_slow_member_behind();
    judge(slow);
    clock_ms += ROOM_HOLD_BURST_MS;
    judge(slow);
    ASSERT_TRUE(slot(slow).pace.lagging);
    clock_ms += TX_CATCH_UP_MS;
    set_reading(slow, true);
    take_frames(slow);
    EXPECT_FALSE(slot(slow).pace.lagging) << "caught up";
    room_slot* r = find_room(room);
    ASSERT_NE(r, nullptr);
    r->hold = rate_budget{0, clock_ms};  // what it earned meanwhile is spent again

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
        ASSERT_FALSE(after_write(m, &link));
        uint64_t drops_before = S.slow_client_drops;
        bool dropped = false;
        for (uint64_t t = 0; t < c.silent_ms && !dropped; t += 250) {
            clock_ms += std::min<uint64_t>(250, c.silent_ms - t);
            if (c.acks_progress) link.bytes_acked += 1000;
            dropped = after_write(m, &link);
        }
        EXPECT_EQ(dropped, c.dropped);
        EXPECT_EQ(closed(m), c.dropped);
        EXPECT_EQ(S.slow_client_drops, drops_before + (c.dropped ? 1 : 0)) << "counted once, as slow";
        if (!dropped) disconnect(m);
        drain_all();
    }
}

TEST_F(PacingTest, ALaggingMemberThatWouldTakeTooLongToCatchUpIsDroppedAfterTheConfirmTime) {
    put_slow_member_behind();
    // It takes 2 KB a second: everything waiting would take minutes.
    drop_cause cause = DROP_CAUSE_NONE;
    uint64_t started = clock_ms;
    for (int step = 0; step < 120 && cause == DROP_CAUSE_NONE; ++step) {
        clock_ms += 250;
        read_bytes(slow, 500);
        cause = judge(slow);
    }
    EXPECT_TRUE(slot(slow).pace.lagging);
    EXPECT_EQ(cause, DROP_TOO_SLOW) << "estimated "
                                    << queued(slow) * 1000 / std::max<uint64_t>(1, slot(slow).pace.rate)
                                    << " ms to drain";
    EXPECT_GE(clock_ms - started, TX_SLOW_CONFIRM_MS) << "a slow link is judged over the confirm time";
}

// A reader that pauses (just after joining, or with a tiny receive buffer)
// moves a few kilobytes a second for a moment; that is no slow link.
TEST_F(PacingTest, AReaderThatPausesTwoSecondsIsNotDroppedAsSlow) {
    make_slow_member_lag();
    for (int step = 0; step < 8; ++step) {  // 2 s at 2 KB a second
        clock_ms += 250;
        read_bytes(slow, 500);
        ASSERT_EQ(judge(slow), DROP_CAUSE_NONE) << "paused for " << (step + 1) * 250 << " ms";
    }
    for (int step = 0; step < 40 && queued(slow) > 0; ++step) {  // then it reads at 1 MB/s
        clock_ms += 250;
        read_bytes(slow, 250'000);
        ASSERT_EQ(judge(slow), DROP_CAUSE_NONE) << "reading again, step " << step;
    }
    EXPECT_EQ(queued(slow), 0u);
}

struct outage_case {
    const char* what;
    uint64_t silent_ms;   // nothing moves for this long
    bool peer_answers;    // acknowledgements (window probes) keep coming
    drop_cause expected;  // at the end of the silence
};

// An outage (the peer acknowledges nothing) is not a stalled reader: the
// stall limit waits for it, the silence limit decides; a peer that answers
// but takes nothing is a stalled reader.
TEST_F(PacingTest, AnOutageIsJudgedByThePeersSilenceAndAStallByProgress) {
    const outage_case cases[] = {
        {"an outage of 44 s", 44'000, false, DROP_CAUSE_NONE},
        {"an outage just under the silence limit", TX_PEER_SILENT_LIMIT_MS - 1, false, DROP_CAUSE_NONE},
        {"silent past the limit: a vanished host", TX_PEER_SILENT_LIMIT_MS, false, DROP_DEAD_PEER},
        {"answering, taking nothing: a stall", TX_STALL_MS + 250, true, DROP_NO_PROGRESS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        set_reading(mate, false);
        send_update_room(owner, 0);
        take_frames(owner);
        net_link_info link{};
        link.known = link.ack_age_known = true;
        link.rto_ms = 1500;
        ASSERT_EQ(judge(mate, &link), DROP_CAUSE_NONE);
        drop_cause cause = DROP_CAUSE_NONE;
        for (uint64_t t = 0; t < c.silent_ms && cause == DROP_CAUSE_NONE;) {
            uint64_t step = std::min<uint64_t>(250, c.silent_ms - t);
            t += step;
            clock_ms += step;
            link.since_ack_ms = c.peer_answers ? 100 : static_cast<uint32_t>(t);
            cause = judge(mate, &link);
        }
        EXPECT_EQ(cause, c.expected);
        if (cause == DROP_CAUSE_NONE && !c.peer_answers) {
            // The link is back: the stall clock starts then, not at the cut.
            link.since_ack_ms = 50;
            clock_ms += 250;
            EXPECT_EQ(judge(mate, &link), DROP_CAUSE_NONE) << "just after the link came back";
        }
        set_reading(mate, true);
        take_frames(mate);
    }
}

struct flood_case {
    const char* what;
    uint16_t request;
};

// Whole-state events count against their sender too, once for every room-mate
// they reach: a member flooding updates waits, its room-mates do not.
TEST_F(PacingTest, AMemberFloodingStateUpdatesWaitsOnItsOwnBudget) {
    const flood_case cases[] = {{"update_room", MSG_UPDATE_ROOM}, {"update_member", MSG_UPDATE_MEMBER}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        grant_event_credit(slot(owner), clock_ms);
        size_t caused = 0;
        uint32_t answered = 0;
        for (uint32_t i = 0; i < 5000 && !is_paused(slot(owner)); ++i) {
            if (c.request == MSG_UPDATE_ROOM)
                send_update_room(owner, 0, 1000 + i);
            else
                send_update_member(owner, 1, static_cast<uint8_t>(i), 1000 + i);
            answered += static_cast<uint32_t>(take_frames(owner).size());
            for (int mate_conn : {mate, slow})
                for (const auto& f : take_frames(mate_conn))
                    caused += WIRE_HEADER_SIZE + f.payload.size();
        }
        EXPECT_TRUE(is_paused(slot(owner))) << answered << " answered";
        EXPECT_GE(caused, static_cast<size_t>(STATE_EVENT_BURST_BYTES));
        EXPECT_LT(caused, static_cast<size_t>(STATE_EVENT_BURST_BYTES) + 2 * 64 * 1024)
            << "the burst and one request that overdrew it";
        send_request(mate, MSG_LATENCY_UPDATE, 9);
        EXPECT_EQ(take_frames(mate).size(), 1u) << "its room-mates are served meanwhile";
        clock_ms += 10'000;  // the budget is full again
        resume_frames(slot(owner));
        EXPECT_FALSE(is_paused(slot(owner)));
        drain_all();
    }
}

// An outsider joining and leaving beside a lagging member adds entries for
// members that never come back; the room's state keeps its entry.
TEST_F(PacingTest, JoinChurnBesideALaggingMemberKeepsItsQueueBounded) {
    make_slow_member_lag();
    int outsider = player("churn", 9);
    size_t most = 0;
    for (uint32_t i = 0; i < 60; ++i) {
        send_join(outsider, room);
        send_leave(outsider, room);
        send_update_room(owner, 0, 2000 + i);
        drain_all();
        most = std::max(most, queued(slow));
    }
    EXPECT_LT(slot(slow).tx_mergeable_count, TX_MERGEABLE_MAX) << "departed members' entries are forgotten";
    set_reading(slow, true);
    auto types = frame_types(take_frames(slow));
    EXPECT_EQ(std::count(types.begin(), types.end(), MSG_ROOM_UPDATED), 1) << "every room update merged";
    EXPECT_EQ(std::count(types.begin(), types.end(), MSG_MEMBER_JOINED), 60) << "joins are never merged";
    EXPECT_LT(most, 2 * TX_PAUSE_BYTES) << "bounded by the room's size and the joins, not by its activity";
}

// A lagging member's replies go ahead of the merged state that waits for it,
// never ahead of anything else, and its view matches what get_room says.
TEST_F(PacingTest, ALaggingMembersRepliesGoAheadOfMergedStateOnly) {
    make_slow_member_lag();
    int late = player("late", 4);
    send_join(late, room);  // a join waits for it: never overtaken
    for (uint32_t i = 0; i < 5; ++i)
        send_update_room(owner, i % 2 ? ROOM_FLAG_CLOSED : 0, 300 + i);
    drain_all();
    send_get_room(slow, 77);
    EXPECT_FALSE(is_paused(slot(slow)));

    set_reading(slow, true);
    auto frames = take_frames(slow);
    auto at = [&](auto pred) { return std::find_if(frames.begin(), frames.end(), pred) - frames.begin(); };
    auto reply = at([](const frame& f) { return f.type == MSG_ROOM_REPLY && f.request_id == 77; });
    auto joined = at([](const frame& f) { return f.type == MSG_MEMBER_JOINED; });
    auto updated = at([](const frame& f) { return f.type == MSG_ROOM_UPDATED; });
    ASSERT_LT(reply, static_cast<long>(frames.size()));
    ASSERT_LT(updated, static_cast<long>(frames.size()));
    EXPECT_LT(joined, reply) << "the join it was sent after comes first";
    EXPECT_LT(reply, updated) << "the reply goes ahead of the merged room update";
    auto shown = decode_room_reply(frames[static_cast<size_t>(reply)]);
    wire_buf r = frames[static_cast<size_t>(updated)].reader();
    wire_get_u64(r);
    wire_get_u32(r);
    auto then = decode_room(r);
    EXPECT_EQ(shown->flags, then->flags) << "the event after the reply shows what the reply showed";
    EXPECT_EQ(shown->member_count, then->member_count);
}

// What waits ahead of its replies still pauses a lagging member's requests.
TEST_F(PacingTest, ALaggingMembersOwnRepliesStillPauseIt) {
    make_slow_member_lag();
    for (uint32_t i = 0; i < 100 && !is_paused(slot(slow)); ++i)
        send_get_room(slow, 400 + i);
    EXPECT_TRUE(is_paused(slot(slow)));
    EXPECT_GT(output_ahead_of_replies(slot(slow)), TX_PAUSE_BYTES);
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
    EXPECT_FALSE(after_write(mate, nullptr, loop_now));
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
    EXPECT_FALSE(after_write(mate)) << "output has waited for no time at all";
    clock_ms += TX_STALL_MS + 1;
    EXPECT_TRUE(after_write(mate)) << "and is a stall once it has waited past the limit";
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

struct cause_case {
    drop_cause cause;
    const char* line;  // null: no line of its own
};

// When the server ends a connection, a line names the cause before the
// disconnect line; a reconnect names itself, and the cause is counted.
TEST_F(PacingTest, ADropByTheServerNamesItsCauseBesideTheDisconnectLine) {
    const cause_case cases[] = {
        {DROP_NO_PROGRESS, "Server: p dropped by the server: no progress on its output"},
        {DROP_TOO_SLOW, "Server: p dropped by the server: too slow to take its output"},
        {DROP_DEAD_PEER, "Server: p dropped by the server: its host stopped answering"},
        {DROP_QUEUE_LIMIT, "Server: p dropped by the server: its output queue overflowed"},
        {DROP_TAKEOVER, nullptr},
        {DROP_CAUSE_NONE, nullptr},
    };
    uint64_t key = 50;
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.cause));
        int p = player("p", ++key);
        take_log();
        uint64_t before = S.drops_by_cause[c.cause];
        drop_client(slot(p), LEAVE_CONNECTION_LOST, c.cause);
        std::vector<std::string> want;
        if (c.line) want.push_back(c.line);
        want.push_back("Server: p disconnected");
        EXPECT_EQ(take_log(), want);
        EXPECT_EQ(S.drops_by_cause[c.cause], before + (c.cause != DROP_CAUSE_NONE)) << "the peer's doing";
    }
    int silent = connect();
    drop_client(slot(silent), LEAVE_CONNECTION_LOST, DROP_HELLO_DEADLINE);
    EXPECT_TRUE(take_log().empty()) << "a connection without hello has no name and buys no line";
    EXPECT_EQ(S.drops_by_cause[DROP_HELLO_DEADLINE], 1u);
}

// A slow link drains its queue now and then between bursts: it stays lagging
// (merged state, its replies ahead, no hold on its room) until it has not
// been behind for the catch-up time.
TEST_F(PacingTest, ALaggingMemberThatDrainsBetweenBurstsStaysLaggingUntilItHasCaughtUp) {
    make_slow_member_lag();
    read_bytes(slow, queued(slow));
    EXPECT_TRUE(slot(slow).pace.lagging) << "drained right after being behind";
    clock_ms += TX_CATCH_UP_MS;
    send_update_room(owner, 0, 900);
    take_frames(owner);
    read_bytes(slow, queued(slow));
    EXPECT_FALSE(slot(slow).pace.lagging) << "not behind for the catch-up time, then drained";
}

// The loop wakes often only while a room is held back: a member behind with
// budget left, a room-mate's request waiting on it.
TEST_F(PacingTest, TheLoopIsToldWhileARoomIsHeldBack) {
    put_slow_member_behind();
    judge(slow);
    EXPECT_FALSE(rooms_wait_for_members(clock_ms)) << "nobody waits yet";
    send_request(mate, MSG_LATENCY_UPDATE, 7);
    ASSERT_TRUE(is_paused(slot(mate)));
    EXPECT_TRUE(rooms_wait_for_members(clock_ms));
    clock_ms += ROOM_HOLD_BURST_MS;
    judge(slow);
    EXPECT_FALSE(rooms_wait_for_members(clock_ms)) << "the budget is spent: the room goes on";
}
