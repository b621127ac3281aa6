// The hand-over record of a live upgrade: a server with players, rooms,
// queued and half-read output, half-received requests, paused connections,
// registered relay endpoints and lists in force is written, the core reset
// and the record read back; the state must be what it was and go on as if
// nothing happened. Any damaged, cut or inconsistent record is refused and
// leaves the core reset.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "handover.h"
#include "moderation.h"
#include "player_stats.h"
#include "relay_helpers.h"
#include "relay_view.h"
#include "room_helpers.h"

namespace {

// A clock the tests move by hand. SetUp puts it at 1,000,000 and installs it in S.io, so a
// deadline passes when a test adds to clock_ms and not because the machine is slow.
uint64_t clock_ms = 0;
uint64_t test_clock() {
    return clock_ms;
}

// Checks with EXPECT and not ASSERT, because ASSERT needs a function that returns void. After a
// failed parse the failure is reported and the test goes on with whatever the parser left in the
// list.
std::shared_ptr<const mod_list> parsed_list(const char* text) {
    auto list = std::make_shared<mod_list>();
    std::string fault;
    EXPECT_TRUE(mod_list_parse(text, *list, fault)) << fault;
    return list;
}

// A slot as the players see it: every field but where its buffers and
// queue happen to sit in memory.
struct slot_view {
    client_slot fields;
    std::vector<uint8_t> input;
    std::vector<uint8_t> output;
    // The replaceable events still waiting: key and bytes.
    std::vector<std::pair<merge_key, std::vector<uint8_t>>> mergeable;
};

// Makes two slots comparable although their buffers lie elsewhere: the waiting bytes are copied
// out into vectors, then the pointers, capacities and offsets in the copied fields are blanked.
slot_view view_of(const client_slot& s) {
    slot_view v;
    // A raw byte copy, so that expect_same_slot can compare the whole struct with memcmp. Until
    // they are cleared below, the pointers in the copy still refer to the live slot's buffers,
    // which the view must not keep.
    memcpy(static_cast<void*>(&v.fields), &s, sizeof s);
    if (s.rx_len) v.input.assign(s.rx_data, s.rx_data + s.rx_len);
    // Bytes before tx_head have already gone to the socket and are not part of the state. With
    // tx_head 100 and tx_len 350 the view holds 250 bytes.
    if (s.tx_len > s.tx_head) v.output.assign(s.tx_data + s.tx_head, s.tx_data + s.tx_len);
    for (size_t k = 0; k < s.tx_mergeable_count; ++k) {
        const mergeable_frame& m = s.tx_mergeable[k];
        // An event that starts before tx_head has begun to leave, so it can no longer be replaced
        // and does not count as waiting.
        if (m.at < s.tx_head) continue;
        // Keeps the event's bytes instead of its offset, as the queue may be moved to the front
        // when it is read back: an event at 300 with the head at 100 equals one at 200 with the
        // head at 0.
        v.mergeable.push_back({m.key, std::vector<uint8_t>(s.tx_data + m.at, s.tx_data + m.at + m.size)});
    }
    client_slot& f = v.fields;
    f.rx_data = f.tx_data = nullptr;
    f.rx_cap = f.tx_cap = f.tx_head = f.tx_len = 0;
    f.tx_mergeable = {};
    f.tx_mergeable_count = 0;
    return v;
}

// Reports the scalar fields, the input, the output and the events apart, so a failure tells which
// part of the slot differs. The sizes are asserted before the loop because it indexes both event
// lists with one counter.
void expect_same_slot(const slot_view& a, const slot_view& b, int i) {
    EXPECT_EQ(memcmp(&a.fields, &b.fields, sizeof a.fields), 0) << "slot " << i << " fields";
    EXPECT_EQ(a.input, b.input) << "slot " << i << " unread input";
    EXPECT_EQ(a.output, b.output) << "slot " << i << " unsent output";
    ASSERT_EQ(a.mergeable.size(), b.mergeable.size()) << "slot " << i;
    for (size_t k = 0; k < a.mergeable.size(); ++k) {
        EXPECT_TRUE(a.mergeable[k].first == b.mergeable[k].first) << "slot " << i << " event " << k;
        EXPECT_EQ(a.mergeable[k].second, b.mergeable[k].second) << "slot " << i << " event " << k;
    }
}

// S's own fields that the record carries.
// clang-format off
#define TOTALS(X)                                                                                \
    X(next_room_id) X(connections_accepted) X(rooms_created) X(datagrams_relayed)                \
    X(dead_peer_drops) X(slow_client_drops) X(drops_by_cause) X(recent_drop_count)               \
    X(events_merged) X(log_lines_held_back) X(datagrams_dropped) X(connections_refused)          \
    X(slot_addresses) X(tx_pending) X(drop_marks) X(paused_slots) X(port_announcements)          \
    X(next_accept_seq) X(resume_first) X(log_suppressed_all) X(log_summaries_ms)                 \
    X(log_checked_ms) X(started_ms)
// clang-format on

struct totals_view {
// Takes the type of the same field in server_state, so a name added to TOTALS is declared here,
// copied in totals_of and compared in expect_same_totals without further edits.
#define DECLARE(f) decltype(server_state::f) f;
    TOTALS(DECLARE)
#undef DECLARE
    std::array<recent_drop, RECENT_DROPS> recent_drops;
    // The two arrays and the budget stay out of TOTALS because they are not compared with a plain
    // ==: expect_same_totals compares the arrays as bytes and the budget by its two fields.
    std::array<address_log_budget, MAX_CLIENTS> log_by_address;
    rate_budget log_all;
    // Plain values for what the server holds in atomics. An atomic cannot be copied, so declaring
    // these through TOTALS would make the view itself impossible to copy.
    uint32_t draining;
    uint64_t drain_deadline_ms;
    uint64_t refused_banned, refused_not_allowed;
};

totals_view totals_of() {
    totals_view t{};
#define COPY(f) t.f = S.f;
    TOTALS(COPY)
#undef COPY
    t.recent_drops = S.recent_drops;
    t.log_by_address = S.log_by_address;
    t.log_all = S.log_all;
    t.draining = S.draining.load();
    t.drain_deadline_ms = S.drain_deadline_ms.load();
    t.refused_banned = MOD_COUNTERS.refused_banned.load();
    t.refused_not_allowed = MOD_COUNTERS.refused_not_allowed.load();
    return t;
}

void expect_same_totals(const totals_view& a, const totals_view& b) {
// The field's name goes into the message, since a bare EXPECT_TRUE inside the macro would not tell
// which of the many fields differs.
#define COMPARE(f) EXPECT_TRUE(a.f == b.f) << #f;
    TOTALS(COMPARE)
#undef COMPARE
    EXPECT_EQ(memcmp(&a.recent_drops, &b.recent_drops, sizeof a.recent_drops), 0) << "recent_drops";
    EXPECT_EQ(memcmp(&a.log_by_address, &b.log_by_address, sizeof a.log_by_address), 0) << "log_by_address";
    EXPECT_TRUE(a.log_all.tokens == b.log_all.tokens && a.log_all.refill_ms == b.log_all.refill_ms);
    EXPECT_EQ(a.draining, b.draining);
    EXPECT_EQ(a.drain_deadline_ms, b.drain_deadline_ms);
    EXPECT_EQ(a.refused_banned, b.refused_banned);
    EXPECT_EQ(a.refused_not_allowed, b.refused_not_allowed);
}

// Compares lists by content: the list read back is another object than the one written, so its
// pointer proves nothing. A missing list becomes a text of its own instead of being dereferenced.
std::string list_text(const std::shared_ptr<const mod_list>& list) {
    return list ? mod_list_format(*list, "") : std::string("(none)");
}

// Everything the record carries, as it stands.
struct server_view {
    std::vector<slot_view> slots;
    std::vector<std::vector<uint8_t>> rooms;  // in-use rooms' bytes; empty for free slots
    totals_view totals;
    std::unique_ptr<relay_view_words> words = std::make_unique<relay_view_words>();
    std::vector<player_relay_figures> figures;
    std::string bans, allow;
    bool allow_mode = false;
};

// Takes a copy of all the compared state, so one view can be kept across core_reset and set
// against a second one taken after the record is read.
server_view view_of_server() {
    server_view v;
    for (const auto& s : S.clients) {
        v.slots.push_back(view_of(s));
        v.figures.push_back(player_stats_read(static_cast<size_t>(slot_index(s))));
    }
    for (const auto& r : S.rooms) {
        const auto* b = reinterpret_cast<const uint8_t*>(&r);
        // A free room slot gives an empty vector, so bytes left in it are not compared. A room in
        // use on one side and free on the other still differs, as one vector is empty and the
        // other is not.
        v.rooms.push_back(r.in_use ? std::vector<uint8_t>(b, b + sizeof r) : std::vector<uint8_t>());
    }
    v.totals = totals_of();
    relay_view_export(*v.words);
    v.bans = list_text(moderation_bans());
    v.allow = list_text(moderation_allow());
    v.allow_mode = moderation_allow_mode();
    return v;
}

bool same_figures(const player_relay_figures& a, const player_relay_figures& b) {
    return a.datagrams_from == b.datagrams_from && a.bytes_from == b.bytes_from &&
           a.datagrams_to == b.datagrams_to && a.bytes_to == b.bytes_to &&
           a.registrations == b.registrations && a.dropped == b.dropped;
}

// Walks slots and rooms by index, which also checks that players and rooms come back in the same
// places. The relay words and the lists are compared apart, so a failure names the part that was
// lost.
void expect_same_server(const server_view& a, const server_view& b) {
    for (int i = 0; i < MAX_CLIENTS; ++i) {
        expect_same_slot(a.slots[i], b.slots[i], i);
        EXPECT_TRUE(same_figures(a.figures[i], b.figures[i])) << "relay figures of slot " << i;
    }
    for (int i = 0; i < MAX_ROOMS; ++i)
        EXPECT_TRUE(a.rooms[i] == b.rooms[i]) << "room slot " << i;
    expect_same_totals(a.totals, b.totals);
    EXPECT_EQ(a.words->generations, b.words->generations);
    EXPECT_EQ(a.words->endpoints, b.words->endpoints);
    EXPECT_EQ(a.words->budgets, b.words->budgets);
    EXPECT_EQ(a.words->sequences, b.words->sequences);
    EXPECT_EQ(a.bans, b.bans);
    EXPECT_EQ(a.allow, b.allow);
    EXPECT_EQ(a.allow_mode, b.allow_mode);
}

// What a refused record must leave: the core as core_reset leaves it, with
// the host's settings as they were.
void expect_reset(const char* what) {
    SCOPED_TRACE(what);
    // Counts the filled slots and rooms instead of checking them one at a time, which gives a
    // single failure for a core left half filled. A slot that is free but still owns a buffer
    // counts as busy too.
    int busy = 0;
    for (const auto& s : S.clients)
        busy += s.in_use || s.rx_data || s.tx_data;
    for (const auto& r : S.rooms)
        busy += r.in_use != 0;
    EXPECT_EQ(busy, 0) << "slots or rooms left filled";
    EXPECT_EQ(S.next_room_id, FIRST_ROOM_ID);
    EXPECT_EQ(S.connections_accepted, 0u);
    EXPECT_EQ(S.next_accept_seq, 0u);
    EXPECT_TRUE(S.paused_slots.none() && S.tx_pending.none());
    EXPECT_EQ(MOD_COUNTERS.refused_banned.load(), 0u);
    uint32_t generations = 0;
    for (int i = 0; i < MAX_CLIENTS; ++i)
        generations |= relay_generation(i);
    // The generations were joined with OR, so the result is zero only when the generation of every
    // slot is zero.
    EXPECT_EQ(generations, 0u) << "relay words left";
    EXPECT_EQ(moderation_bans(), nullptr);
    EXPECT_EQ(moderation_allow(), nullptr);
    // The port belongs to the host and must outlive a refusal. A test that calls this has to set
    // S.port to 4242 after its own core_reset, as the refusal fixture does.
    EXPECT_EQ(S.port, 4242) << "the host's port was lost";
    EXPECT_EQ(core_check(), nullptr);
}

// Builds one server that holds each kind of state the record carries, and hands it over within one
// process: encode, reset, decode. The tests differ in what they check afterwards.
class HandoverTest : public RoomTest {
  protected:
    void SetUp() override {
        RoomTest::SetUp();
        clock_ms = 1'000'000;
        // Comes after the base set-up. hand_over later passes this same S.io to core_reset, so the
        // test clock goes with it.
        S.io.monotonic_ms = test_clock;
        // These counters live outside S and are global to the process, so they are cleared here
        // and again in TearDown; otherwise one test's refusals would show in the next.
        MOD_COUNTERS.refused_banned.store(0);
        MOD_COUNTERS.refused_not_allowed.store(0);
    }
    void TearDown() override {
        MOD_COUNTERS.refused_banned.store(0);
        MOD_COUNTERS.refused_not_allowed.store(0);
        RoomTest::TearDown();
    }

    void send_get_room(int conn, uint32_t request_id) {
        send_request(conn, MSG_GET_ROOM, request_id, [&](wire_buf& w) { wire_put_u64(w, room); });
    }

    void send_update_room(int conn, uint32_t request_id) {
        send_request(conn, MSG_UPDATE_ROOM, request_id, [&](wire_buf& w) {
            wire_put_u64(w, room);
            wire_put_u32(w, 0);
            wire_put_u32(w, 0);
            wire_put_bin_list(w, list_or_empty({}));
            wire_put_u8(w, 0);
            wire_put_u64(w, 0);
        });
    }

    // The request id is fixed at 1, which is the id the tests look for in the error replies to a
    // hello.
    void send_hello(int conn, uint64_t key, const char* name) {
        send_request(conn, MSG_HELLO, 1, [&](wire_buf& w) {
            wire_put_u32(w, 1);
            wire_put_u64(w, key);
            wire_put_string(w, name);
            wire_put_u32(w, 0);
            wire_put_u16(w, 0);
            wire_put_u16(w, 0);
        });
    }

    // Registers with the address and token the server gave this connection. Taking the echo here
    // also empties the list of sent datagrams, so a later count sees just what was relayed after
    // it.
    void register_udp(int conn, uint16_t port) {
        datagram(udp_from(port), registration(slot(conn).virtual_address, slot(conn).relay_token, 0));
        ASSERT_EQ(take_datagrams().size(), 1u) << "registration not echoed";
    }

    // Players in the lobby and in a room, one that has not said hello, a
    // member whose output waits (part of a frame already taken by its
    // socket, state events to merge) and whose request waits behind it, a
    // half-received request, relay endpoints and figures, lists in force,
    // a drop remembered, a drain under way.
    void build_busy_server() {
        // The silent connection comes first and the clock is moved before anyone else connects. In
        // the other order the players and the early connection would have used up part of their
        // own hello deadline too.
        silent = connect(ipv4(192, 168, 1, 9));
        clock_ms += HELLO_DEADLINE_MS;
        close_silent_connections(clock_ms);
        ASSERT_TRUE(closed(silent));

        create_request req;
        req.slots = 4;
        // Room and member lists are as full as they may be, so the room's image and the events
        // about it carry long attribute data through the record.
        req.member_attrs = make_bin_list(LIST_MAX_ENTRIES, ATTR_VALUE_MAX, 'm');
        req.room_attrs = make_bin_list(LIST_MAX_ENTRIES, ATTR_VALUE_MAX, 'r');
        owner = player("own", 1);
        mate = player("mate", 2, ipv4(127, 0, 0, 1), 0, 5002);
        slow = player("slow", 3);
        loner = player("loner", 4);
        early = connect();
        room = create(owner, req);
        // Draining after each join takes the answers and notices off the queues, so what waits
        // later on the slow member comes from the updates below and not from the joins.
        for (int c : {mate, slow}) {
            send_join(c, room, 0, 0, req.member_attrs);
            drain_all();
        }
        register_udp(owner, 6001);
        register_udp(mate, 6002);
        // One relayed datagram makes the relay figures differ from zero. Without it, figures lost
        // in the hand-over would compare equal to figures kept.
        datagram(udp_from(6001),
                 relay_bytes(slot(owner).virtual_address, slot(mate).virtual_address, RELAY_DATA, 100));
        ASSERT_EQ(take_datagrams().size(), 1u);

        set_reading(slow, false);
        // The slow member's socket takes nothing, so the owner's updates pile up as events until
        // the unsent bytes exceed TX_PAUSE_BYTES. The limit of 100 rounds ends the loop should the
        // queue stop growing; the pause assertion below then fails. The owner's own frames are
        // taken each round to keep its queue short.
        for (uint32_t i = 0; slot(slow).tx_len - slot(slow).tx_head <= TX_PAUSE_BYTES && i < 100; ++i) {
            send_update_room(owner, 100 + i);
            take_frames(owner);
        }
        send_get_room(slow, 77);
        ASSERT_TRUE(is_paused(slot(slow))) << "its request waits behind its output";
        // Copied before read_bytes moves tx_head. It is the full stream the slow member must
        // receive in the end: the 100 bytes taken now plus all that crosses the hand-over.
        sent_to_slow.assign(slot(slow).tx_data + slot(slow).tx_head, slot(slow).tx_data + slot(slow).tx_len);
        read_bytes(slow, 100);
        // Both assertions guard the scenario itself: the hand-over is to happen with the queue
        // partly sent and with replaceable events waiting in it. If the sizes changed so that
        // either no longer held, the tests would pass without covering it.
        ASSERT_GT(slot(slow).tx_head, 0u);
        ASSERT_GT(slot(slow).tx_mergeable_count, 0u);

        std::vector<uint8_t> request =
            make_frame(MSG_GET_ROOM, 55, [&](wire_buf& w) { wire_put_u64(w, room); });
        mate_rest.assign(request.begin() + 7, request.end());
        // Seven bytes do not make a whole frame, so the server must keep them in its input buffer.
        // The rest stays in mate_rest and is sent after the hand-over to complete request 55.
        send_raw(mate, std::vector<uint8_t>(request.begin(), request.begin() + 7));
        ASSERT_EQ(slot(mate).rx_len, 7u);

        // Set after the players are in, since keys 2, 3 and 4 are not on the allow-list. Key 0x63
        // is there to be refused later as banned, and key 5 to be let in as a newcomer.
        moderation_set_bans(parsed_list("key 0x0000000000000063 by=ops # cheating\naddress 10.1.0.0/16\n"));
        moderation_set_allow(parsed_list("key 0x0000000000000001\nkey 0x0000000000000005\n"), true);
        // The drain starts last because a draining server refuses new rooms, and the room above
        // had to be created first.
        S.draining.store(1);
        S.drain_deadline_ms.store(clock_ms + 60000);
        // A start time unlike the test clock's million, so one set afresh by the reading side
        // would not match.
        S.started_ms = 4321;
        drain_all();
        ASSERT_EQ(core_check(), nullptr);
    }

    // The hand-over: the record written, the core reset as a new process
    // starts, the record read with the same sockets.
    bool hand_over(const std::vector<uint8_t>& host, std::vector<uint8_t>& host_out, std::string& fault) {
        // The sockets are collected before core_reset empties the slots. They travel beside the
        // record and not in it, and their order ties them to the carried slots, so the list goes
        // to handover_decode as it was taken.
        std::vector<socket_handle> sockets = handover_sockets();
        record = handover_encode(HANDOVER_FORMAT, host);
        core_reset(S.io);
        // Cleared by hand because the counter is not part of S. After this, the value found must
        // come from the record.
        MOD_COUNTERS.refused_banned.store(0);
        return handover_decode(record.data(), record.size(), HANDOVER_FORMAT, sockets, host_out, fault);
    }

    int silent = 0, owner = 0, mate = 0, slow = 0, loner = 0, early = 0;
    uint64_t room = 0;
    std::vector<uint8_t> sent_to_slow, mate_rest, record;
};

}  // namespace

TEST_F(HandoverTest, ABusyServerReadsBackFieldByField) {
    build_busy_server();
    server_view before = view_of_server();
    // The host's bytes are opaque to the core. A zero and a 255 among them would show a reader
    // that treats them as text or stops early.
    std::vector<uint8_t> host = {1, 2, 3, 0, 255}, host_out;
    std::string fault;
    ASSERT_TRUE(hand_over(host, host_out, fault)) << fault;
    EXPECT_EQ(host_out, host);
    EXPECT_EQ(core_check(), nullptr);
    server_view after = view_of_server();
    expect_same_server(before, after);
    // Makes sure the comparison had something to compare: two views with all figures at zero would
    // be equal as well.
    EXPECT_GT(before.figures[static_cast<size_t>(slot_index(slot(owner)))].datagrams_from, 0u);
}

TEST_F(HandoverTest, TheServerGoesOnAfterTheHandOverAsIfNothingHappened) {
    build_busy_server();
    // Noted before the hand-over because core_reset puts the counter back to zero; the first
    // connection afterwards must follow on from this number.
    uint64_t seq = S.next_accept_seq;
    std::vector<uint8_t> host_out;
    std::string fault;
    ASSERT_TRUE(hand_over({}, host_out, fault)) << fault;

    // The output that waited comes out whole, the part the socket had taken
    // before included, and then the request that waited behind it is answered.
    set_reading(slow, true);
    auto frames = take_frames(slow);
    size_t used = 0;
    // The expected frames are cut from the bytes saved before the hand-over. All of them must be
    // used up: the saved queue starts and ends on a frame boundary, although the socket had
    // stopped in the middle of a frame when the record was written.
    auto expected = cut_frames(sent_to_slow, used);
    ASSERT_EQ(used, sent_to_slow.size()) << "the queue ends inside a frame";
    ASSERT_EQ(frames.size(), expected.size());
    for (size_t k = 0; k < frames.size(); ++k) {
        EXPECT_EQ(frames[k].type, expected[k].type) << "frame " << k;
        EXPECT_EQ(frames[k].payload, expected[k].payload) << "frame " << k;
    }
    resume_cursor cursor = core_resume_order();
    // The body is empty because the call in the condition does the work. Reading the output does
    // not by itself answer the waiting request; the paused connection has to be taken up again,
    // and the loop runs until none is left to resume.
    while (core_next_to_resume(cursor)) {
    }
    frame reply = take_one(slow);
    EXPECT_EQ(reply.type, MSG_ROOM_REPLY);
    EXPECT_EQ(reply.request_id, 77u);

    // The half-received request is completed and answered.
    send_raw(mate, mate_rest);
    frame mate_reply = take_one(mate);
    EXPECT_EQ(mate_reply.type, MSG_ROOM_REPLY);
    EXPECT_EQ(mate_reply.request_id, 55u);

    // The relay still knows where its players play.
    datagram(udp_from(6001),
             relay_bytes(slot(owner).virtual_address, slot(mate).virtual_address, RELAY_DATA, 64));
    // Neither side has registered again since the reset, so one datagram arriving at port 6002
    // shows that both endpoints came from the record.
    auto sent = take_datagrams();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].to == udp_from(6002));

    // The lists are in force, and new connections follow on from the old.
    int banned = connect();
    // The counter is raised before it is given out: with 6 at the hand-over, the next connection
    // gets 7. Had it restarted from zero, new connections would seem older than the ones carried
    // over.
    EXPECT_EQ(slot(banned).accept_seq, seq + 1);
    send_hello(banned, 0x63, "cheat");
    expect_error(take_one(banned), 1, ERR_IN_USE, "banned from this server");
    int stranger = connect();
    // 77 is decimal and on neither list; the banned key 0x63 is 99. So this refusal must come from
    // the allow-list and carry its own message.
    send_hello(stranger, 77, "stranger");
    expect_error(take_one(stranger), 1, ERR_IN_USE, "not on this server's allow-list");
    int allowed = connect();
    send_hello(allowed, 5, "friend");
    EXPECT_EQ(take_one(allowed).type, MSG_HELLO_REPLY);
    // One hello was refused by the ban list. The stranger's refusal by the allow-list must not be
    // added to this counter.
    EXPECT_EQ(MOD_COUNTERS.refused_banned.load(), 1u);

    // The drain goes on: no new room.
    send_request(loner, MSG_CREATE_ROOM, 70, [&](wire_buf& w) { put_create_request(w, create_request{}); });
    // The loner is in no room and room slots are free, so it is the carried drain flag that makes
    // the server refuse.
    expect_error(take_one(loner), 70, ERR_IN_USE, "no room left");
    EXPECT_EQ(core_check(), nullptr);
}

TEST_F(HandoverTest, ARecordReadBackIsWrittenAgainByteForByte) {
    build_busy_server();
    std::vector<socket_handle> sockets = handover_sockets();
    std::vector<uint8_t> host = {9, 9}, host_out;
    std::string fault;
    ASSERT_TRUE(hand_over(host, host_out, fault)) << fault;
    EXPECT_EQ(handover_sockets(), sockets);
    // Stricter than comparing views: a field the record carries but server_view leaves out would
    // still show here. It needs the encoder to write equal state as equal bytes, so nothing that
    // depends on memory addresses may enter the record.
    EXPECT_TRUE(handover_encode(HANDOVER_FORMAT, host) == record) << "what was read is what was written";
}

// The lists travel ahead of the record, and the record names them while
// they are still the ones in force; a change in between goes in the record.
TEST_F(HandoverTest, ListsSentAheadAreNamedByTheRecordUnlessTheyChanged) {
    build_busy_server();
    std::vector<socket_handle> sockets = handover_sockets();
    handover_lists taken = handover_lists_in_force();
    std::vector<uint8_t> lists_bytes = handover_encode_lists(taken);
    // Passing the generation tells the encoder which lists the other side already has. While it is
    // still the current one, the record refers to the lists; without it, as in the next line,
    // their text is written out.
    std::vector<uint8_t> named = handover_encode(HANDOVER_FORMAT, {}, taken.generation);
    std::vector<uint8_t> whole = handover_encode(HANDOVER_FORMAT, {});
    // The margin of 64 bytes shows that whole lines of list text are gone, not merely a few bytes
    // of framing.
    EXPECT_LT(named.size() + 64, whole.size()) << "the record that names the lists leaves their text out";

    // Replacing the bans makes the generation sent earlier out of date, so the next encode gets
    // the same argument as before but must carry the text.
    moderation_set_bans(parsed_list("key 0x0000000000000077 # after the lists went\n"));
    std::vector<uint8_t> changed = handover_encode(HANDOVER_FORMAT, {}, taken.generation);

    struct reading {
        const char* what;
        const std::vector<uint8_t>* record;
        bool with_lists;
        uint64_t generation_off;  // the lists sent are of another generation
        bool ok;
        uint64_t banned_key;  // a key the bans in force must hold
    };
    // The fourth row matters most: the old lists are sent along as well, yet key 0x77 must be
    // found, so the lists inside the record win over those sent ahead.
    const reading readings[] = {
        {"named, with the lists sent", &named, true, 0, true, 0x63},
        {"named, without them", &named, false, 0, false, 0},
        {"named, with lists of another generation", &named, true, 1, false, 0},
        {"changed since: the record carries the new lists", &changed, true, 0, true, 0x77},
        {"carried whole, without lists sent", &whole, false, 0, true, 0x63},
    };
    for (const auto& r : readings) {
        SCOPED_TRACE(r.what);
        handover_lists sent;
        std::string fault;
        // Decoded afresh for each row, because the row may shift the generation of its copy.
        ASSERT_TRUE(handover_decode_lists(lists_bytes.data(), lists_bytes.size(), sent, fault)) << fault;
        EXPECT_EQ(sent.generation, taken.generation);
        sent.generation += r.generation_off;
        // Clears the lists in force, so those found after a successful read came from that read
        // and not from the row before.
        core_reset(S.io);
        std::vector<uint8_t> host;
        bool ok = handover_decode(r.record->data(), r.record->size(), HANDOVER_FORMAT, sockets, host, fault,
                                  r.with_lists ? &sent : nullptr);
        EXPECT_EQ(ok, r.ok) << fault;
        if (!ok) {
            EXPECT_NE(fault.find("not sent ahead"), std::string::npos) << fault;
            continue;
        }
        ASSERT_NE(moderation_bans(), nullptr);
        EXPECT_NE(moderation_bans()->match(r.banned_key, 0, 0), nullptr);
        ASSERT_NE(moderation_allow(), nullptr);
        EXPECT_TRUE(moderation_allow_mode());
        // The two entries are keys 1 and 5. The change made in between touched the bans alone, so
        // the allow-list is the same whichever way it travelled.
        EXPECT_EQ(moderation_allow()->entries().size(), 2u);
    }
}

TEST(HandoverLists, DamagedListsAreRefused) {
    handover_lists lists;
    lists.bans = parsed_list("key 0x0000000000000063 by=ops # cheating\n");
    lists.generation = 9;
    std::vector<uint8_t> bytes = handover_encode_lists(lists);
    handover_lists out;
    std::string fault;
    ASSERT_TRUE(handover_decode_lists(bytes.data(), bytes.size(), out, fault)) << fault;
    EXPECT_EQ(out.generation, 9u);
    ASSERT_NE(out.bans, nullptr);
    EXPECT_EQ(out.bans->entries().size(), 1u);
    // A list that was not set must come back as null and not as an empty list: for an allow-list
    // those two can mean very different things.
    EXPECT_EQ(out.allow, nullptr);
    // Tries each length from nothing to one byte short of the whole, so no field may be read
    // before its bytes are known to be there.
    for (size_t cut = 0; cut < bytes.size(); ++cut)
        EXPECT_FALSE(handover_decode_lists(bytes.data(), cut, out, fault)) << "cut at " << cut;
    std::vector<uint8_t> longer = bytes;
    longer.push_back(0);
    EXPECT_FALSE(handover_decode_lists(longer.data(), longer.size(), out, fault));
    std::vector<uint8_t> bad_text = bytes;
    // The text starts at 8 + 1 + 8 = 17. The lengths still fit, so the refusal has to come from
    // parsing the text, and the reason must name which of the two lists failed.
    bad_text[8 + 1 + 8] = '!';  // the ban list's first byte
    EXPECT_FALSE(handover_decode_lists(bad_text.data(), bad_text.size(), out, fault));
    EXPECT_NE(fault.find("the ban list"), std::string::npos) << fault;
}

TEST_F(HandoverTest, PeekReadsTheHeaderOnly) {
    player("a", 1);
    // A format this build does not read. Peek still succeeds and reports it, which lets a caller
    // look at the format and fingerprint before deciding whether to decode.
    std::vector<uint8_t> rec = handover_encode(HANDOVER_FORMAT + 3, {});
    handover_header_info info{};
    ASSERT_TRUE(handover_peek(rec.data(), rec.size(), info));
    EXPECT_EQ(info.format, HANDOVER_FORMAT + 3);
    EXPECT_EQ(info.fingerprint, handover_fingerprint());
    EXPECT_EQ(info.body_length, rec.size() - HANDOVER_HEADER_SIZE);
    EXPECT_FALSE(handover_peek(rec.data(), HANDOVER_HEADER_SIZE - 1, info));
    // Damages a byte at the start of the header, so peek does refuse what does not look like a
    // record, even though it accepts a foreign format.
    rec[3] ^= 0x20;
    EXPECT_FALSE(handover_peek(rec.data(), rec.size(), info));
}

// ---------------------------------------------------------------- refusals

namespace {

// Walks the sections behind the header: a 4-byte tag, an 8-byte length, then the body. It returns
// where the body starts, so the length sits 8 bytes before the result. A section with a 100-byte
// body is followed by the next one 112 bytes on.
size_t section_at(const std::vector<uint8_t>& rec, uint32_t tag) {
    size_t at = HANDOVER_HEADER_SIZE;
    while (at + 12 <= rec.size()) {
        uint32_t t = 0;
        uint64_t n = 0;
        // Copied with memcpy since sections start at any offset, where reading through a cast
        // pointer could be misaligned.
        memcpy(&t, rec.data() + at, 4);
        memcpy(&n, rec.data() + at + 4, 8);
        if (t == tag) return at + 12;
        at += 12 + n;
    }
    ADD_FAILURE() << "no section " << tag;
    return 0;
}

// Overwrites in place and never grows the record. The type sets how many bytes are written, which
// is why callers name it: a plain MAX_CLIENTS where a narrower or wider field is meant would spoil
// the neighbouring bytes.
template <class T>
void put_at(std::vector<uint8_t>& rec, size_t at, T v) {
    memcpy(rec.data() + at, &v, sizeof v);
}

// The record with its one room's image changed: read from its runs, changed,
// and written back as one run over the whole image, a form the reader takes
// like any other.
void change_room_image(std::vector<uint8_t>& rec, size_t rooms, void (*change)(room_slot&)) {
    // Bytes that no run covers keep what a fresh room_slot holds. Offsets and lengths are used
    // unchecked below, so this must be given a record as the encoder wrote it, not one already
    // damaged.
    auto room = std::make_unique<room_slot>();
    auto* bytes = reinterpret_cast<uint8_t*>(room.get());
    size_t at = rooms + 8;  // past the count and the room's index
    uint32_t runs = 0;
    memcpy(&runs, rec.data() + at, 4);
    size_t p = at + 4;
    for (uint32_t k = 0; k < runs; ++k) {
        uint32_t offset = 0, length = 0;
        memcpy(&offset, rec.data() + p, 4);
        memcpy(&length, rec.data() + p + 4, 4);
        memcpy(bytes + offset, rec.data() + p + 8, length);
        p += 8 + length;
    }
    change(*room);
    // Twelve bytes of framing, then the image: a run count of 1, offset 0 and the full length.
    std::vector<uint8_t> image(12 + sizeof(room_slot));
    uint32_t one = 1, whole = sizeof(room_slot), zero = 0;
    memcpy(image.data(), &one, 4);
    memcpy(image.data() + 4, &zero, 4);
    memcpy(image.data() + 8, &whole, 4);
    memcpy(image.data() + 12, bytes, sizeof(room_slot));
    uint64_t length = 0;
    memcpy(&length, rec.data() + rooms - 8, 8);
    // The section's length must follow the new size, or the reader would stop at the framing
    // before it looks at the room. With a length of 1000, old runs of 300 bytes and a new form of
    // 2012, it becomes 2712.
    length = length - (p - at) + image.size();
    rec.erase(rec.begin() + static_cast<long>(at), rec.begin() + static_cast<long>(p));
    rec.insert(rec.begin() + static_cast<long>(at), image.begin(), image.end());
    // The rooms offset stays good, as the change lies behind it, but later sections have moved and
    // must be looked up again with section_at. The header no longer fits the body until
    // handover_seal is called.
    put_at<uint64_t>(rec, rooms - 8, length);
}

// The members are public because the damage functions in the case table are plain lambdas outside
// the class that need the offsets kept here.
class HandoverRefusalTest : public RoomTest {
  public:
    // Two players in a room, both read out, and a ban list: a small record.
    void SetUp() override {
        RoomTest::SetUp();
        first = player("one", 1);
        second = player("two", 2);
        room = create(first);
        join(second, room);
        moderation_set_bans(parsed_list("key 0x0000000000000063\n"));
        sockets = handover_sockets();
        record = handover_encode(HANDOVER_FORMAT, {7});
        slots = section_at(record, HANDOVER_SLOTS);
        rooms = section_at(record, HANDOVER_ROOMS);
        first_image = slots + 8;
        // Each image is preceded by its 4-byte slot index. The second follows straight behind the
        // first because neither player has bytes waiting; unread output in the first slot would
        // shift this offset.
        second_image = first_image + sizeof(client_slot) + 4;
        // The record is taken first, then the core is emptied, so the tests read it into a reset
        // core. The port is set afterwards because expect_reset looks for it.
        core_reset(S.io);
        S.port = 4242;
    }

    bool decode(const std::vector<uint8_t>& rec, std::string& fault, uint32_t format = HANDOVER_FORMAT) {
        std::vector<uint8_t> host;
        bool ok = handover_decode(rec.data(), rec.size(), format, sockets, host, fault);
        if (!ok) {
            // A refused record must not pass on the host's bytes either, even when the damage lies
            // in a later section than theirs.
            EXPECT_TRUE(host.empty());
        }
        return ok;
    }

    int first = 0, second = 0;
    uint64_t room = 0;
    std::vector<socket_handle> sockets;
    std::vector<uint8_t> record;
    size_t slots = 0, rooms = 0, first_image = 0, second_image = 0;
};

struct refusal_case {
    const char* what;
    const char* fault;  // part of the reason
    bool reseal;        // the header made to fit the changed body
    // A plain function pointer, so the lambdas cannot capture; they reach the section offsets
    // through the fixture passed in.
    void (*change)(HandoverRefusalTest& t, std::vector<uint8_t>& rec);
};

}  // namespace

TEST_F(HandoverRefusalTest, AnIntactRecordIsRead) {
    std::string fault;
    // The control for the cases below: the undamaged record is accepted, so a refusal there is due
    // to the change made.
    ASSERT_TRUE(decode(record, fault)) << fault;
    EXPECT_EQ(S.port, 4242) << "the port is the caller's";
    EXPECT_EQ(handover_sockets(), sockets);
    EXPECT_NE(moderation_bans(), nullptr);
}

TEST_F(HandoverRefusalTest, EachDamageIsRefusedAndLeavesTheCoreReset) {
    // Rows with reseal false must be stopped by the header checks. In the others the header is
    // made to fit again, so the checksum passes and the check named by the reason has to find the
    // damage itself.
    const refusal_case cases[] = {
        {"wrong magic", "not a hand-over record", false, [](auto&, auto& r) { r[0] ^= 1; }},
        {"other fingerprint", "another layout", false, [](auto&, auto& r) { r[16] ^= 1; }},
        {"body byte flipped", "checksum", false, [](auto&, auto& r) { r[HANDOVER_HEADER_SIZE + 200] ^= 1; }},
        {"checksum flipped", "checksum", false, [](auto&, auto& r) { r[33] ^= 0x80; }},
        {"a byte too many", "holds", false, [](auto&, auto& r) { r.push_back(0); }},
        {"a section too many", "after the last section", true,
         [](auto&, auto& r) { r.insert(r.end(), 12, 0); }},
        {"a section of another tag", "where TOTL belongs", true,
         [](auto&, auto& r) { r[HANDOVER_HEADER_SIZE] ^= 1; }},
        {"duplicate slot index", "carried twice", true,
         [](auto& t, auto& r) { put_at<uint32_t>(r, t.second_image - 4, r[t.first_image - 4]); }},
        {"slot index out of range", "slot index out of range", true,
         [](auto& t, auto& r) { put_at<uint32_t>(r, t.second_image - 4, MAX_CLIENTS); }},
        {"a carried slot not in use", "not in use", true,
         [](auto& t, auto& r) { put_at<uint32_t>(r, t.first_image + offsetof(client_slot, in_use), 0); }},
        {"a bool that is neither 0 nor 1", "flag out of range", true,
         [](auto& t, auto& r) {
             // A bool holding 2 is undefined behaviour once it is read as a bool, so the reader
             // has to look at the byte before the slot is used.
             r[t.first_image + offsetof(client_slot, pace) + offsetof(output_pace, lagging)] = 2;
         }},
        {"a name without its end", "name without its end", true,
         [](auto& t, auto& r) {
             memset(r.data() + t.first_image + offsetof(client_slot, name), 'x', NAME_FIELD_SIZE);
         }},
        {"a replaceable event past the output", "replaceable event", true,
         [](auto& t, auto& r) {
             // Chosen so that the end of the event wraps round: SIZE_MAX - 8 plus 64 gives 55. A
             // check that merely adds offset and size would see a small number; the count is set
             // to 1 so that the entry is looked at.
             size_t m = t.first_image + offsetof(client_slot, tx_mergeable);
             put_at<size_t>(r, m + offsetof(mergeable_frame, at), SIZE_MAX - 8);
             put_at<size_t>(r, m + offsetof(mergeable_frame, size), 64);
             r[t.first_image + offsetof(client_slot, tx_mergeable_count)] = 1;
         }},
        {"output over its limit", "output over its limit", true,
         [](auto& t, auto& r) {
             put_at<size_t>(r, t.first_image + offsetof(client_slot, tx_len), TX_QUEUE_LIMIT + 1);
         }},
        {"an event budget that would overflow", "event budget out of range", true,
         [](auto& t, auto& r) {
             size_t credit = t.first_image + offsetof(client_slot, pace) + offsetof(output_pace, events) +
                             offsetof(event_budget, credit);
             // Any credit added to this value later would overflow a signed integer, so the range
             // must be checked when the record is read.
             put_at<int64_t>(r, credit, INT64_MAX);
         }},
        {"a member's slot out of range", "member's slot out of range", true,
         [](auto& t, auto& r) {
             change_room_image(r, t.rooms, [](room_slot& room) { room.member_slots[1] = 300; });
         }},
        {"a room id not given yet", "not given yet", true,
         [](auto& t, auto& r) {
             // With one room created, the id counter is far below this. Accepting the room would
             // let the counter reach its id later and give it out a second time.
             change_room_image(r, t.rooms, [](room_slot& room) { room.info.room_id = FIRST_ROOM_ID + 50; });
         }},
        {"an attribute list too long", "attribute list", true,
         [](auto& t, auto& r) {
             change_room_image(r, t.rooms,
                               [](room_slot& room) { room.info.room_attrs.count = LIST_MAX_ENTRIES + 1; });
         }},
        {"a member mask out of step", "breaks an invariant: member mask", true,
         [](auto& t, auto& r) {
             // Flips one bit and leaves the member entries as they are. Each field is in range by
             // itself, so this is found by the invariant check over the whole room.
             change_room_image(r, t.rooms, [](room_slot& room) { room.info.member_mask ^= 4; });
         }},
        {"two owners", "breaks an invariant", true,
         [](auto& t, auto& r) {
             change_room_image(
                 r, t.rooms, [](room_slot& room) { room.info.members[1].member_flags |= MEMBER_FLAG_OWNER; });
         }},
        {"a room's image run past its end", "room's image", true,
         [](auto& t, auto& r) { put_at<uint32_t>(r, t.rooms + 8 + 4, sizeof(room_slot)); }},
        {"a room's image runs out of order", "room's image", true,
         [](auto& t, auto& r) {
             // Changes nothing in the room; it is called to bring the image into its one-run form,
             // whose size is known, so that the place for the extra run can be worked out.
             change_room_image(r, t.rooms, [](room_slot&) {});
             // One more run, at offset 0 again, behind the whole image.
             put_at<uint32_t>(r, t.rooms + 8, 2);
             std::vector<uint8_t> run(8 + 4, 0);
             // The run is offset 0, length 4 and four zero bytes, 12 in all. It lies within the
             // image, so its place after a run that already covered offset 0 is what must be
             // refused.
             run[4] = 4;
             r.insert(r.begin() + static_cast<long>(t.rooms + 8 + 12 + sizeof(room_slot)), run.begin(),
                      run.end());
             uint64_t length = 0;
             memcpy(&length, r.data() + t.rooms - 8, 8);
             put_at<uint64_t>(r, t.rooms - 8, length + run.size());
         }},
        {"a registration claim held", "claim", true,
         [](auto&, auto& r) {
             // The budgets lie behind two arrays that take 4 and 8 bytes for each client slot.
             size_t budgets = section_at(r, HANDOVER_RELAY) + MAX_CLIENTS * (4 + 8);
             r[budgets] |= 0x80;
         }},
        {"figures of a slot not carried", "not carried", true,
         [](auto&, auto& r) { put_at<uint32_t>(r, section_at(r, HANDOVER_FIGURES) + 4, 200); }},
        {"a ban list that does not read", "the ban list: line 1", true,
         [](auto&, auto& r) { r[section_at(r, HANDOVER_LISTS) + 9] = 'x'; }},
        {"unknown list flags", "flags", true,
         [](auto&, auto& r) { r[section_at(r, HANDOVER_LISTS)] |= 0x40; }},
    };
    // Each case damages its own copy of the record. The core is not reset between cases, so each
    // one also starts from what the refusal before it left behind.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> rec = record;
        c.change(*this, rec);
        if (c.reseal) handover_seal(rec);
        std::string fault;
        EXPECT_FALSE(decode(rec, fault));
        EXPECT_NE(fault.find(c.fault), std::string::npos) << fault;
        expect_reset(c.what);
    }
}

TEST_F(HandoverRefusalTest, AnotherFormatIsRefused) {
    std::string fault;
    EXPECT_FALSE(decode(record, fault, HANDOVER_FORMAT + 1));
    EXPECT_NE(fault.find("format"), std::string::npos) << fault;
    expect_reset("other format");
}

TEST_F(HandoverRefusalTest, TheSocketsMustMatchTheSlots) {
    std::string fault;
    std::vector<uint8_t> host;
    // One socket too few and one too many for the two carried slots; either way the sockets could
    // not be matched to their players.
    for (auto given :
         {std::vector<socket_handle>{sockets[0]}, std::vector<socket_handle>{sockets[0], sockets[1], 999}}) {
        EXPECT_FALSE(handover_decode(record.data(), record.size(), HANDOVER_FORMAT, given, host, fault));
        EXPECT_NE(fault.find("sockets came with it"), std::string::npos) << fault;
        expect_reset("socket count");
    }
    // The right number this time, so the count check passes and the handle itself must be refused.
    std::vector<socket_handle> bad = {sockets[0], INVALID_SOCKET_HANDLE};
    EXPECT_FALSE(handover_decode(record.data(), record.size(), HANDOVER_FORMAT, bad, host, fault));
    expect_reset("invalid socket");
}

TEST_F(HandoverRefusalTest, EveryCutIsRefused) {
    // One player and a ban list, no room: a record of some 20 KB. Cut as it
    // arrives, and cut with a header that fits what is left, so that every
    // section meets its end at every byte.
    player("solo", 9);
    moderation_set_bans(parsed_list("key 0x0000000000000063\n"));
    sockets = handover_sockets();
    record = handover_encode(HANDOVER_FORMAT, {7});
    core_reset(S.io);
    S.port = 4242;
    int accepted = 0, left_filled = 0;
    for (size_t n = 0; n < record.size(); ++n) {
        // A copy of exactly n bytes, so a reader that goes past the end leaves the buffer instead
        // of finding the record's next bytes there.
        std::vector<uint8_t> cut(record.begin(), record.begin() + static_cast<std::ptrdiff_t>(n));
        std::string fault;
        std::vector<uint8_t> host;
        // Adds the bool as 0 or 1. Counting and checking once at the end keeps a fault that shows
        // at thousands of cuts from printing thousands of failures.
        accepted += handover_decode(cut.data(), cut.size(), HANDOVER_FORMAT, sockets, host, fault);
        // Sealing rewrites the header, so it needs a whole one. At n equal to HANDOVER_HEADER_SIZE
        // the body is empty and the header says so.
        if (n >= HANDOVER_HEADER_SIZE) {
            handover_seal(cut);
            accepted += handover_decode(cut.data(), cut.size(), HANDOVER_FORMAT, sockets, host, fault);
        }
        // A quick look at the places where the solo player and the ban list would land; the full
        // expect_reset runs once, after the last cut.
        left_filled += S.clients[0].in_use || S.rooms[0].in_use || relay_generation(0) || moderation_bans();
    }
    EXPECT_EQ(accepted, 0);
    EXPECT_EQ(left_filled, 0);
    expect_reset("cuts");
}
