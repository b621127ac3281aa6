// Client library against a loopback fake server: frame reassembly, replies
// matched by request_id, the event queue, error replies, closes and time-outs,
// and the UDP registration echo.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "client/client.h"
#include "client/wire_fields.h"
#include "fake_server.h"
#include "port_range.h"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// Limit for waits that should succeed. A passing test normally ends long before it; a broken one
// fails instead of hanging.
constexpr int TEST_WAIT_MS = 3000;

// Builds the error reply by hand, code first and then the text, so the client's decoder is checked
// against bytes the test controls.
std::vector<uint8_t> error_frame(uint32_t request_id, uint32_t code, const char* text) {
    payload_writer w;
    wire_put_u32(w.buf(), code);
    wire_put_string(w.buf(), text);
    return make_frame(MSG_ERROR, request_id, w);
}

std::vector<uint8_t> latency_frame(uint32_t request_id, uint32_t value) {
    payload_writer w;
    wire_put_u32(w.buf(), value);
    return make_frame(MSG_LATENCY_REPLY, request_id, w);
}

// One payload serves two event types: room id, a byte of 1 and a zero u32. A removed-from-room
// event reads the byte as its reason, while a room-destroyed event needs the id alone, so its
// decoder has to accept the bytes left over. Request id 0 sets events apart from replies.
std::vector<uint8_t> event_frame(uint16_t type, uint64_t room_id) {
    payload_writer w;
    wire_put_u64(w.buf(), room_id);
    wire_put_u8(w.buf(), 1);
    wire_put_u32(w.buf(), 0);
    return make_frame(type, 0, w);
}

// An event frame written through the message's own layout.
template <class Msg, class Record>
std::vector<uint8_t> layout_frame(uint16_t type, const Record& record) {
    // Going through the message layout keeps these frames in step with the wire definition, unlike
    // event_frame, which spells out its fields.
    payload_writer w;
    wire_put_payload<Msg>(w.buf(), record);
    return make_frame(type, 0, w);
}

void connect_to(match_client& c, const fake_server& s) {
    auto r = c.connect("127.0.0.1", s.port(), TEST_WAIT_MS);
    // A failed ASSERT leaves this helper, not the test that called it, so the test runs on with an
    // unconnected client and fails at its own checks.
    ASSERT_TRUE(r) << client_describe(r);
    c.set_timeout(TEST_WAIT_MS);
}

// ---------------------------------------------------------------- reassembly

std::vector<uint8_t> three_frames() {
    // Three latency replies of 16 bytes (12 of header, 4 of payload) with ids 1 to 3 and values
    // 100, 200 and 300, then an OK frame without payload: four frames and 60 bytes in all.
    std::vector<uint8_t> all;
    for (uint32_t id = 1; id <= 3; ++id) {
        auto f = latency_frame(id, id * 100);
        all.insert(all.end(), f.begin(), f.end());
    }
    auto empty = client_build_frame(MSG_OK, 4, {});
    all.insert(all.end(), empty.begin(), empty.end());
    return all;
}

TEST(FrameReader, ReassemblesFramesFedInPiecesOfAnySize) {
    const auto bytes = three_frames();
    // The sizes aim at the frame borders: 1 splits every field, 5 drifts across headers and
    // payloads, 12 is exactly one header, 13 a header and one payload byte, 16 one whole latency
    // frame, and the last feeds everything at once.
    for (size_t piece : {size_t{1}, size_t{5}, size_t{12}, size_t{13}, size_t{16}, bytes.size()}) {
        frame_reader reader;
        std::vector<client_frame> got;
        for (size_t at = 0; at < bytes.size(); at += piece) {
            // The last piece is usually shorter, for example 8 bytes at a piece size of 13, since
            // 60 = 4 * 13 + 8.
            reader.feed(bytes.data() + at, std::min(piece, bytes.size() - at));
            client_frame f;
            // One feed can complete several frames, four when all 60 bytes come at once, so the
            // reader is emptied before the next feed.
            while (reader.next(f) == 1)
                got.push_back(f);
        }
        ASSERT_EQ(got.size(), 4u) << "piece size " << piece;
        for (uint32_t i = 0; i < 3; ++i) {
            EXPECT_EQ(got[i].type, MSG_LATENCY_REPLY);
            EXPECT_EQ(got[i].request_id, i + 1);
            ASSERT_EQ(got[i].payload.size(), 4u);
            // The low two bytes are enough for these values: 300 arrives as 0x2C, 0x01 and is put
            // together as 44 + 256.
            EXPECT_EQ(got[i].payload[0] | (got[i].payload[1] << 8), static_cast<int>((i + 1) * 100));
        }
        EXPECT_EQ(got[3].type, MSG_OK);
        EXPECT_TRUE(got[3].payload.empty());
        // No byte may stay behind after the last frame, or a later frame would start at the wrong
        // place.
        EXPECT_EQ(reader.buffered(), 0u);
    }
}

TEST(FrameReader, WaitsForTheWholeLargestPayloadAndRejectsALargerOne) {
    // The first four bytes are the length, low byte first. With the header alone present, next
    // must answer 0, meaning more bytes are needed, and must not treat the largest allowed length
    // as an error.
    uint8_t largest[12] = {0x00, 0x00, 0x04, 0x00, 3, 0, 0, 0, 1, 0, 0, 0};  // length 0x40000
    frame_reader ok;
    ok.feed(largest, sizeof largest);
    client_frame f;
    EXPECT_EQ(ok.next(f), 0);
    EXPECT_FALSE(ok.failed());

    // One byte above the limit. The header alone has to condemn the stream, before any payload
    // arrives.
    uint8_t larger[12] = {0x01, 0x00, 0x04, 0x00, 3, 0, 0, 0, 1, 0, 0, 0};  // 0x40001
    frame_reader bad;
    bad.feed(larger, sizeof larger);
    EXPECT_EQ(bad.next(f), -1);
    EXPECT_TRUE(bad.failed());
    // The failure sticks: after a bad length there is no known start of a next frame, so asking
    // again gives the same answer.
    EXPECT_EQ(bad.next(f), -1);
}

// ---------------------------------------------------------------- replies and events

TEST(MatchClient, MatchesRepliesByIdAndQueuesEventsThatArriveFirst) {
    // The script reads both requests before it answers, so both are outstanding at once and their
    // replies can come back in swapped order.
    fake_server server([](int fd) {
        auto first = read_frame(fd, TEST_WAIT_MS);
        auto second = read_frame(fd, TEST_WAIT_MS);
        if (!first || !second) return;
        // Events, then the later request's reply before the earlier one's.
        write_all(fd, event_frame(MSG_ROOM_DESTROYED, 1001));
        write_all(fd, latency_frame(second->request_id, 222));
        write_all(fd, event_frame(MSG_REMOVED_FROM_ROOM, 1002));
        write_all(fd, latency_frame(first->request_id, 111));
        // Keeps the connection open until the client is done, so that no close mixes with what the
        // test measures.
        wait_peer_close(fd, TEST_WAIT_MS);
    });
    match_client c;
    connect_to(c, server);
    // Both requests carry the same payload and the fake server ignores it, so the request id is
    // all that tells them apart.
    payload_writer w;
    wire_put_u64(w.buf(), 0);
    wire_put_u32(w.buf(), 5);
    uint32_t id1 = 0, id2 = 0;
    ASSERT_TRUE(c.send_request(MSG_LATENCY_UPDATE, w.bytes(), id1));
    ASSERT_TRUE(c.send_request(MSG_LATENCY_UPDATE, w.bytes(), id2));
    EXPECT_NE(id1, 0u);
    EXPECT_NE(id1, id2);

    client_frame reply;
    // Reaching this reply means reading the whole script: event 1001, reply 222, event 1002, reply
    // 111. The wait has to put the first three aside, not drop them.
    auto r = c.wait_reply(id1, TEST_WAIT_MS, reply);
    ASSERT_TRUE(r) << client_describe(r);
    EXPECT_EQ(reply.request_id, id1);
    EXPECT_EQ(reply.payload[0], 111);
    // Both events stood before the awaited reply in the stream, so both must be queued by now.
    EXPECT_EQ(c.queued_events(), 2u);

    // This reply was read during the first wait, so it has to come from what the client kept.
    ASSERT_TRUE(c.wait_reply(id2, TEST_WAIT_MS, reply));
    EXPECT_EQ(reply.payload[0], 222);

    client_frame ev;
    ASSERT_TRUE(c.next_event(TEST_WAIT_MS, ev));
    uint64_t room = 0;
    ASSERT_TRUE(decode_room_destroyed(ev, room));
    EXPECT_EQ(room, 1001u);
    ASSERT_TRUE(c.next_event(TEST_WAIT_MS, ev));
    uint8_t reason = 0;
    ASSERT_TRUE(decode_removed_from_room(ev, room, reason));
    EXPECT_EQ(room, 1002u);
    // The 1 is the byte that event_frame writes after the room id.
    EXPECT_EQ(reason, 1);
    EXPECT_EQ(c.queued_events(), 0u);
}

TEST(MatchClient, WaitEventSkipsOtherTypesAndLeavesThemQueued) {
    fake_server server([](int fd) {
        write_all(fd, event_frame(MSG_ROOM_DESTROYED, 7));
        write_all(fd, event_frame(MSG_REMOVED_FROM_ROOM, 8));
        wait_peer_close(fd, TEST_WAIT_MS);
    });
    match_client c;
    connect_to(c, server);
    client_frame ev;
    // The awaited event is second in the stream. The first is passed over but keeps its place, so
    // next_event below still returns it.
    ASSERT_TRUE(c.wait_event(MSG_REMOVED_FROM_ROOM, TEST_WAIT_MS, ev));
    EXPECT_EQ(ev.type, MSG_REMOVED_FROM_ROOM);
    ASSERT_TRUE(c.next_event(TEST_WAIT_MS, ev));
    EXPECT_EQ(ev.type, MSG_ROOM_DESTROYED);
}

TEST(MatchClient, DecodesEveryEventKindIntoItsRecord) {
    member_info ann{};
    ann.member_id = 3;
    std::strcpy(ann.name, "ann");
    room_info room{};
    room.room_id = 1000;
    room.member_count = 1;
    room.members[0] = ann;
    // The local structs name their fields as the wire layouts expect them. The reference members
    // avoid copying the large records, which is fine here because the frames below are encoded
    // while ann and room are still alive.
    struct {
        uint64_t room_id;
        const member_info& member;
        uint8_t value;
    } left{1000, ann, LEAVE_KICKED};
    struct {
        uint64_t room_id;
        uint8_t reason;
    } removed{1001, LEAVE_KICKED};
    struct {
        uint64_t room_id;
    } destroyed{1002};
    owner_changed_event owner{1003, 1, 3, 1, 0x5EC2E7};
    struct {
        uint64_t room_id;
        uint32_t previous_flags;
        const room_info& room;
    } updated{1000, ROOM_FLAG_CLOSED, room};
    struct {
        uint64_t room_id;
        const member_info& member;
    } member_changed{1000, ann};
    // The list of bytes at the end is the data, and the 9 before it is the tag checked further
    // down.
    room_data_event data{1000, 3, ROOM_DATA_TO_ALL, 9, {1, 2, 3}};
    signaling_event sig{1000, 3, 0x0102, 5000, 40};
    // The order here must match the order of the next calls below. The last two frames come from
    // raw bytes: type 300 stands for an event the client does not know, and the two-byte signaling
    // payload is too short for its record.
    std::vector<std::vector<uint8_t>> frames = {
        layout_frame<wire_msg::member_event>(MSG_MEMBER_LEFT, left),
        layout_frame<wire_msg::removed_from_room>(MSG_REMOVED_FROM_ROOM, removed),
        layout_frame<wire_msg::room_destroyed>(MSG_ROOM_DESTROYED, destroyed),
        layout_frame<wire_msg::owner_changed>(MSG_OWNER_CHANGED, owner),
        layout_frame<wire_msg::room_updated>(MSG_ROOM_UPDATED, updated),
        layout_frame<wire_msg::member_updated>(MSG_MEMBER_UPDATED, member_changed),
        layout_frame<wire_msg::room_data>(MSG_ROOM_DATA, data),
        layout_frame<wire_msg::signaling>(MSG_SIGNALING, sig),
        client_build_frame(300, 0, std::vector<uint8_t>{7, 7}),
        client_build_frame(MSG_SIGNALING, 0, std::vector<uint8_t>{1, 2}),
    };
    // The handler refers to frames, so frames is declared first and destroyed after the server.
    fake_server server([&frames](int fd) {
        for (const auto& f : frames)
            write_all(fd, f);
        wait_peer_close(fd, TEST_WAIT_MS);
    });
    match_client c;
    connect_to(c, server);
    client_event ev;
    // Takes one event into the shared ev and checks its type. Each call overwrites the previous
    // event, so its fields must be checked before the next call.
    auto next = [&](uint16_t type) {
        auto r = c.next_event(TEST_WAIT_MS, ev);
        EXPECT_TRUE(r) << client_describe(r);
        EXPECT_EQ(ev.type, type);
    };
    next(MSG_MEMBER_LEFT);
    // as gives null when the event holds another record, so this assert guards the dereferences
    // that follow. The same pattern repeats for each kind.
    ASSERT_TRUE(ev.as<member_event>());
    EXPECT_EQ(ev.as<member_event>()->value, LEAVE_KICKED);
    // The member inside the event is a record of its own, reached through a second pointer, so
    // this also checks that the nested part was decoded.
    EXPECT_STREQ(ev.as<member_event>()->member->name, "ann");
    next(MSG_REMOVED_FROM_ROOM);
    ASSERT_TRUE(ev.as<removed_from_room_event>());
    EXPECT_EQ(ev.as<removed_from_room_event>()->room_id, 1001u);
    EXPECT_EQ(ev.as<removed_from_room_event>()->reason, LEAVE_KICKED);
    next(MSG_ROOM_DESTROYED);
    ASSERT_TRUE(ev.as<room_destroyed_event>());
    EXPECT_EQ(ev.as<room_destroyed_event>()->room_id, 1002u);
    next(MSG_OWNER_CHANGED);
    ASSERT_TRUE(ev.as<owner_changed_event>());
    EXPECT_EQ(ev.as<owner_changed_event>()->new_owner, 3);
    // The password is the last field of the record, so a slip in any earlier field width would
    // show here.
    EXPECT_EQ(ev.as<owner_changed_event>()->password, 0x5EC2E7u);
    next(MSG_ROOM_UPDATED);
    ASSERT_TRUE(ev.as<room_updated_event>());
    EXPECT_EQ(ev.as<room_updated_event>()->previous_flags, ROOM_FLAG_CLOSED);
    EXPECT_EQ(ev.as<room_updated_event>()->room->members[0].member_id, 3);
    next(MSG_MEMBER_UPDATED);
    ASSERT_TRUE(ev.as<member_updated_event>());
    EXPECT_EQ(ev.as<member_updated_event>()->member->member_id, 3);
    next(MSG_ROOM_DATA);
    ASSERT_TRUE(ev.as<room_data_event>());
    EXPECT_EQ(ev.as<room_data_event>()->tag, 9);
    EXPECT_EQ(ev.as<room_data_event>()->data, (std::vector<uint8_t>{1, 2, 3}));
    next(MSG_SIGNALING);
    ASSERT_TRUE(ev.as<signaling_event>());
    EXPECT_EQ(ev.as<signaling_event>()->virtual_address, 0x0102);
    EXPECT_EQ(ev.as<signaling_event>()->combined_latency, 40u);
    // The event still holds signaling, so asking for another kind must give null and not a misread
    // record.
    EXPECT_EQ(ev.as<room_data_event>(), nullptr);
    next(300);
    ASSERT_TRUE(ev.as<unknown_event>());
    // An unknown type is not an error: its payload comes through untouched, so a client can meet
    // newer events without losing the connection.
    EXPECT_EQ(ev.as<unknown_event>()->payload, (std::vector<uint8_t>{7, 7}));
    // A known type whose payload is cut short.
    EXPECT_EQ(c.next_event(TEST_WAIT_MS, ev).status, client_status::bad_reply);
}

TEST(MatchClient, SetPlayerAttributesSendsTheList) {
    // Lives outside the block because the handler writes to it. The checks below run after the
    // client and then the server have been destroyed.
    std::optional<client_frame> seen;
    {
        fake_server server([&seen](int fd) {
            seen = read_frame(fd, TEST_WAIT_MS);
            // The OK repeats the request's id, without which the client could not match it and the
            // call would time out.
            if (seen) write_all(fd, client_build_frame(MSG_OK, seen->request_id, {}));
            wait_peer_close(fd, TEST_WAIT_MS);
        });
        match_client c;
        connect_to(c, server);
        bin_list attrs{};
        wire_bin_set(attrs, 7, "hi", 2);
        auto r = c.set_player_attributes(attrs);
        EXPECT_TRUE(r) << client_describe(r);
    }
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->type, MSG_SET_PLAYER_ATTRIBUTES);
    // In order: the count 1 and the key 7 in two bytes each, the length 2 in four bytes, then the
    // two bytes of the value, all low byte first.
    EXPECT_EQ(seen->payload, (std::vector<uint8_t>{1, 0, 7, 0, 2, 0, 0, 0, 'h', 'i'}));
}

// A list whose count is above what a list holds is not sent in another form:
// the call fails before anything reaches the server.
TEST(MatchClient, AListCountAboveItsMaximumIsRefusedUnsent) {
    std::optional<client_frame> seen;
    {
        fake_server server([&seen](int fd) {
            // Stays empty when no frame arrives before the client closes, which is the outcome the
            // test wants.
            seen = read_frame(fd, TEST_WAIT_MS);
            wait_peer_close(fd, TEST_WAIT_MS);
        });
        match_client c;
        connect_to(c, server);
        bin_list attrs{};
        // The entries stay zeroed, so the count is the only thing wrong with the list.
        attrs.count = LIST_MAX_ENTRIES + 1;
        auto r = c.set_player_attributes(attrs);
        EXPECT_FALSE(r);
        // The status is bad_reply although no reply was involved: the client reports a request it
        // cannot encode the same way.
        EXPECT_EQ(r.status, client_status::bad_reply) << client_describe(r);
        auto room = std::make_unique<create_room_params>();
        // The same rule for a list of another type inside a larger request, so the check cannot
        // belong to set_player_attributes alone.
        room->search_ints.count = LIST_MAX_ENTRIES + 1;
        std::unique_ptr<room_info> out;
        EXPECT_FALSE(c.create_room(*room, out));
    }
    EXPECT_FALSE(seen) << "a request went out";
}

TEST(MatchClient, ReassemblesAReplyThatArrivesInPieces) {
    fake_server server([](int fd) {
        auto req = read_frame(fd, TEST_WAIT_MS);
        if (!req) return;
        payload_writer w;
        // The fields follow the order of the hello reply: version, virtual address, token and port
        // are checked below, the next two values are not, and the name closes the payload.
        wire_put_u32(w.buf(), 1);
        wire_put_u16(w.buf(), 0x0105);
        wire_put_u64(w.buf(), 0x1122334455667788ull);
        wire_put_u16(w.buf(), 7788);
        wire_put_u16(w.buf(), 1);
        wire_put_u32(w.buf(), 1);
        wire_put_string(w.buf(), "test server");
        auto frame = make_frame(MSG_HELLO_REPLY, req->request_id, w);
        // Steps of three bytes cut through the header and through most fields, and min keeps the
        // last step inside the frame.
        for (size_t at = 0; at < frame.size(); at += 3) {
            write_all(fd, std::span(frame).subspan(at, std::min<size_t>(3, frame.size() - at)));
            // Gives each piece time to arrive alone; written back to back, TCP could join them and
            // the test would prove little.
            std::this_thread::sleep_for(1ms);
        }
        wait_peer_close(fd, TEST_WAIT_MS);
    });
    match_client c;
    connect_to(c, server);
    hello_reply hr;
    auto r = c.hello({.player_key = 42, .name = "alice", .game_port = 5000}, hr);
    ASSERT_TRUE(r) << client_describe(r);
    EXPECT_EQ(hr.protocol_version, 1u);
    EXPECT_EQ(hr.virtual_address, 0x0105);
    EXPECT_EQ(hr.relay_token, 0x1122334455667788ull);
    EXPECT_EQ(hr.server_port, 7788);
    EXPECT_EQ(hr.server_name, "test server");
}

TEST(MatchClient, EncodesHelloFieldsInOrder) {
    std::optional<client_frame> seen;
    {
        fake_server server([&seen](int fd) {
            seen = read_frame(fd, TEST_WAIT_MS);
            if (seen)
                write_all(fd, error_frame(seen->request_id, ERR_BAD_REQUEST, "protocol version mismatch"));
            wait_peer_close(fd, TEST_WAIT_MS);
        });
        match_client c;
        connect_to(c, server);
        hello_reply hr;
        // The result is ignored on purpose: the error reply just ends the call early, and what
        // counts is the request the server saw. Each byte of the key differs, so a wrong byte
        // order would show.
        c.hello({.protocol_version = 1,
                 .player_key = 0x0102030405060708ull,
                 .name = "bob",
                 .player_kind = 9,
                 .requested_address = 0x0203,
                 .game_port = 0x1234},
                hr);
    }
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->type, MSG_HELLO);
    // Version 1 in four bytes, the key in eight from 8 down to 1, the name as a two-byte length 3
    // and its letters, kind 9 in four bytes, then 0x0203 and 0x1234 with the low byte first: 25
    // bytes.
    const std::vector<uint8_t> expected = {1, 0,   0,   0,   8, 7, 6, 5, 4, 3, 2,    1,   3,
                                           0, 'b', 'o', 'b', 9, 0, 0, 0, 3, 2, 0x34, 0x12};
    EXPECT_EQ(seen->payload, expected);
}

TEST(MatchClient, ErrorReplyBecomesServerErrorWithCodeAndText) {
    fake_server server([](int fd) {
        auto req = read_frame(fd, TEST_WAIT_MS);
        if (req) write_all(fd, error_frame(req->request_id, ERR_NO_SUCH_ROOM, "no such room"));
        wait_peer_close(fd, TEST_WAIT_MS);
    });
    match_client c;
    connect_to(c, server);
    std::unique_ptr<room_info> room;
    auto r = c.get_room(1234, room);
    EXPECT_EQ(r.status, client_status::server_error);
    EXPECT_TRUE(r.is_server_error(ERR_NO_SUCH_ROOM));
    EXPECT_EQ(r.text, "no such room");
    // An error reply must leave the result pointer null, so a caller cannot mistake it for a room.
    EXPECT_EQ(room, nullptr);
    // The description joins the code, as eight hex digits, with the server's text.
    EXPECT_EQ(client_describe(r), "server error 0x80550d0c: no such room");
}

TEST(MatchClient, MalformedRepliesAreReportedAsBadReply) {
    struct bad_case {
        const char* name;
        uint16_t type;
        std::vector<uint8_t> payload;
    };
    // Each case breaks a different rule: a payload of two bytes where four are needed, a
    // well-formed reply of a type that does not answer this request, and an error code with its
    // text cut away.
    const std::vector<bad_case> cases = {
        {"latency reply too short", MSG_LATENCY_REPLY, {1, 2}},
        {"wrong reply type", MSG_OK, {}},
        {"error reply without text", MSG_ERROR, {3, 0x0c, 0x55, 0x80}},
    };
    // Each case gets its own server and client, so the state left by one bad reply cannot colour
    // the next.
    for (const auto& bc : cases) {
        fake_server server([&bc](int fd) {
            auto req = read_frame(fd, TEST_WAIT_MS);
            if (req) write_all(fd, client_build_frame(bc.type, req->request_id, bc.payload));
            wait_peer_close(fd, TEST_WAIT_MS);
        });
        match_client c;
        connect_to(c, server);
        uint32_t reported = 0;
        auto r = c.latency_update(1, reported);
        EXPECT_EQ(r.status, client_status::bad_reply) << bc.name << ": " << client_describe(r);
    }
}

TEST(MatchClient, OversizedFrameHeaderFailsTheWait) {
    fake_server server([](int fd) {
        auto req = read_frame(fd, TEST_WAIT_MS);
        // The length is 0x40001, one above the limit, and no payload follows. A client that waited
        // for the rest would report a time-out instead of bad_reply.
        const uint8_t header[12] = {0x01, 0x00, 0x04, 0x00, 24, 0, 0, 0, 1, 0, 0, 0};
        if (req) write_all(fd, header);
        wait_peer_close(fd, TEST_WAIT_MS);
    });
    match_client c;
    connect_to(c, server);
    uint32_t reported = 0;
    EXPECT_EQ(c.latency_update(1, reported).status, client_status::bad_reply);
}

// ---------------------------------------------------------------- closes and time-outs

TEST(MatchClient, SilentServerMakesTheCallTimeOutWithinItsTimeout) {
    fake_server server([](int fd) { wait_peer_close(fd, TEST_WAIT_MS); });
    match_client c;
    connect_to(c, server);
    c.set_timeout(200);
    auto start = steady::now();
    std::vector<world_entry> worlds;
    auto r = c.world_summary(worlds);
    auto took = steady::now() - start;
    EXPECT_EQ(r.status, client_status::timeout) << client_describe(r);
    // The limit is 200 ms; the 10 ms of slack allow for clock rounding, while a call that gave up
    // early would still be caught.
    EXPECT_GE(took, 190ms);
    EXPECT_LT(took, 2000ms);  // bounded: the call gave up instead of hanging

    client_frame ev;
    // Waits for events and for a close have to time out as well, since the server is silent but
    // still connected.
    EXPECT_EQ(c.next_event(50, ev).status, client_status::timeout);
    EXPECT_EQ(c.wait_closed(50).status, client_status::timeout);
}

TEST(MatchClient, ServerCloseIsSeenByWaitClosedAndFailsAPendingCall) {
    // The handler returns without replying, and its end closes the connection. The pending call
    // must therefore end with closed well before its time-out.
    fake_server server([](int fd) {
        read_frame(fd, TEST_WAIT_MS);
        write_all(fd, event_frame(MSG_ROOM_DESTROYED, 5));
    });
    match_client c;
    connect_to(c, server);
    std::vector<world_entry> worlds;
    EXPECT_EQ(c.world_summary(worlds).status, client_status::closed);
    EXPECT_TRUE(c.wait_closed(TEST_WAIT_MS));
    // The event that came before the close is still delivered.
    client_frame ev;
    // A wait of 0 is enough because the event was read, and queued, while the call above waited
    // for its reply.
    ASSERT_TRUE(c.next_event(0, ev));
    EXPECT_EQ(ev.type, MSG_ROOM_DESTROYED);
    // With the queue empty the answer is closed, not timeout: no further event can come over this
    // connection.
    EXPECT_EQ(c.next_event(TEST_WAIT_MS, ev).status, client_status::closed);
}

TEST(MatchClient, AResetIsTheServerGoingAwayLikeAClose) {
    // The first round ends with an ordinary close, the second with a reset. On the socket these
    // are different results, and the client has to report both as closed.
    for (bool reset : {false, true}) {
        fake_server server([reset](int fd) {
            read_frame(fd, TEST_WAIT_MS);
            if (reset) {
                linger abort{1, 0};  // close with RST instead of FIN
                // Lingering switched on with a time of zero makes the coming close drop unsent
                // data and send a reset.
                setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            }
        });
        match_client c;
        connect_to(c, server);
        EXPECT_TRUE(c.connected());
        std::vector<world_entry> worlds;
        auto r = c.world_summary(worlds);
        EXPECT_EQ(r.status, client_status::closed) << (reset ? "reset: " : "close: ") << client_describe(r);
        EXPECT_FALSE(c.connected()) << (reset ? "reset" : "close");
        // The closed state lasts: later calls and plain sends fail with the same status instead of
        // trying the dead socket.
        EXPECT_EQ(c.world_summary(worlds).status, client_status::closed);
        uint32_t id = 0;
        EXPECT_EQ(c.send_request(MSG_WORLD_SUMMARY_REQUEST, {}, id).status, client_status::closed);
        // Closing on the client's side changes the answer to not_connected, so callers can tell a
        // lost server from a connection they ended themselves.
        c.close();
        EXPECT_EQ(c.world_summary(worlds).status, client_status::not_connected);
    }
}

TEST(MatchClient, ATimeOutLeavesTheConnectionUsable) {
    fake_server server([](int fd) {
        // Nothing is answered until the second request is in, so the first call is sure to run out
        // its 100 ms.
        auto first = read_frame(fd, TEST_WAIT_MS);
        auto second = read_frame(fd, TEST_WAIT_MS);
        if (!first || !second) return;
        // The first reply comes after its caller gave up, just before the second.
        write_all(fd, latency_frame(first->request_id, 111));
        write_all(fd, latency_frame(second->request_id, 222));
        wait_peer_close(fd, TEST_WAIT_MS);
    });
    match_client c;
    connect_to(c, server);
    c.set_timeout(100);
    uint32_t reported = 0;
    EXPECT_EQ(c.latency_update(1, reported).status, client_status::timeout);
    EXPECT_TRUE(c.connected());
    c.set_timeout(TEST_WAIT_MS);
    // The late 111 is read first but carries the id of the abandoned request. The call has to pass
    // it over and wait for its own 222; matching by arrival order would return 111.
    auto r = c.latency_update(2, reported);
    ASSERT_TRUE(r) << client_describe(r);
    EXPECT_EQ(reported, 222u);
}

TEST(MatchClient, ConnectToAPortWithoutListenerFailsQuickly) {
    // Holding the port bound keeps other programs from taking it during the test, so the refusal
    // does not depend on luck.
    held_port closed = held_port::pick();  // bound without listening for the whole test
    ASSERT_TRUE(closed);
    match_client c;
    auto start = steady::now();
    auto r = c.connect("127.0.0.1", closed.number(), TEST_WAIT_MS);
    EXPECT_EQ(r.status, client_status::io_error) << client_describe(r);
    // The text must name the address and port tried, so that a user can see which server did not
    // answer.
    EXPECT_NE(r.text.find("127.0.0.1:" + std::to_string(closed.number())), std::string::npos) << r.text;
    // The connect limit is 3000 ms, so ending below 2000 shows that the refusal itself was noticed
    // and not the time-out.
    EXPECT_LT(steady::now() - start, 2000ms);
    EXPECT_FALSE(c.connected());
    std::vector<world_entry> worlds;
    EXPECT_EQ(c.world_summary(worlds).status, client_status::not_connected);
}

TEST(MatchClient, SendBytesDeliversRawBytesUnchanged) {
    std::vector<uint8_t> got;
    {
        // The handler ends after one frame, which closes the connection and lets wait_closed below
        // succeed.
        fake_server server([&got](int fd) {
            auto f = read_frame(fd, TEST_WAIT_MS);
            if (f) got = f->payload;
        });
        match_client c;
        connect_to(c, server);
        auto frame = client_build_frame(MSG_GET_ROOM, 77, std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8});
        // The frame has 20 bytes, 12 of header and 8 of payload. Five bytes end inside the header,
        // so the server can read the frame only if the second call continues exactly where this
        // one stopped.
        ASSERT_TRUE(c.send_bytes(std::span(frame).first(5), TEST_WAIT_MS));
        std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(c.send_bytes(std::span(frame).subspan(5), TEST_WAIT_MS));
        EXPECT_TRUE(c.wait_closed(TEST_WAIT_MS));
    }
    EXPECT_EQ(got, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

// ---------------------------------------------------------------- UDP

TEST(RelayClient, RegistrationCarriesTokenPortAndOptionalLatency) {
    auto d = relay_client::build_registration(0x0102, 0x1122334455667788ull, 0x3344, std::nullopt);
    // 16 bytes of header, 8 of token and 2 of port; without a latency the field is left out, not
    // sent as zero.
    ASSERT_EQ(d.size(), 26u);
    relay_header h{};
    ASSERT_EQ(wire_relay_unpack(d.data(), d.size(), h), 1);
    EXPECT_EQ(h.kind, RELAY_REGISTER);
    EXPECT_EQ(h.src_address, 0x0102);
    // Token and port, low byte first: 0x3344 becomes 0x44, 0x33.
    const std::vector<uint8_t> tail = {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x44, 0x33};
    EXPECT_EQ(std::vector<uint8_t>(d.begin() + 16, d.end()), tail);

    // A latency adds four bytes, 26 to 29. The value 250 fits in the first of them, so the last
    // must be zero.
    auto with_latency = relay_client::build_registration(1, 2, 3, 250u);
    ASSERT_EQ(with_latency.size(), 30u);
    EXPECT_EQ(with_latency[26], 250);
    EXPECT_EQ(with_latency[29], 0);
}

TEST(RelayClient, RegistrationWaitsForItsEchoAndKeepsOtherDatagrams) {
    fake_udp server;
    std::thread t([&server] {
        auto reg = server.receive(TEST_WAIT_MS);
        if (!reg) return;
        // A datagram of 17 bytes, the header size plus one payload byte, sent ahead of the echo.
        // The registration must neither accept it as the echo nor throw it away.
        const std::vector<uint8_t> other = {0x56, 0x52, 9, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 'x'};
        server.reply(other);
        server.reply(*reg);
    });
    relay_client c;
    ASSERT_TRUE(c.open("127.0.0.1", server.port()));
    EXPECT_NE(c.local_port(), 0);
    auto r = c.register_endpoint(1, 99, 4000, std::nullopt, TEST_WAIT_MS);
    // Joined before the result is asserted: a return from the test with the thread still joinable
    // would end the whole process.
    t.join();
    ASSERT_TRUE(r) << client_describe(r);
    std::vector<uint8_t> got;
    ASSERT_TRUE(c.receive_bytes(got, TEST_WAIT_MS));
    ASSERT_EQ(got.size(), 17u);
    EXPECT_EQ(got[16], 'x');
    // The echo was used up by the registration, so after the kept datagram there is nothing more
    // to receive.
    EXPECT_EQ(c.receive_bytes(got, 50).status, client_status::timeout);
}

TEST(RelayClient, RegistrationIsResentUntilItsEchoArrives) {
    fake_udp server;
    int seen = 0;
    std::thread t([&server, &seen] {
        // The first two registrations are "lost"; the third is echoed.
        while (auto reg = server.receive(TEST_WAIT_MS)) {
            // After the third datagram the thread returns, so seen stays at 3 even if the client
            // were to send again.
            if (++seen == 3) {
                server.reply(*reg);
                return;
            }
        }
    });
    relay_client c;
    ASSERT_TRUE(c.open("127.0.0.1", server.port()));
    // The extra 50 shortens the pause between tries, so the third one goes out after about 100 ms,
    // far inside the overall limit.
    auto r = c.register_endpoint(1, 99, 4000, std::nullopt, TEST_WAIT_MS, 50);
    t.join();
    EXPECT_TRUE(r) << client_describe(r);
    // Read after the join, which makes the thread's writes visible here without a lock.
    EXPECT_EQ(seen, 3);
}

TEST(RelayClient, ReceiveDecodesTheHeaderAndRefusesBadOnes) {
    fake_udp server;
    relay_client c;
    ASSERT_TRUE(c.open("127.0.0.1", server.port()));
    ASSERT_TRUE(c.send_raw(std::vector<uint8_t>{0}));  // lets the server learn our address
    // Has to come before the first reply, since the fake server knows no address to send to until
    // it has received something.
    ASSERT_TRUE(server.receive(TEST_WAIT_MS));
    // Each field has a value of its own, so two fields swapped in packing or unpacking would show.
    relay_header h{RELAY_MAGIC, 0x0102, 0x0304, 0x1111, 0x22222222, 0x3333, RELAY_DATA, RELAY_VERSION};
    std::vector<uint8_t> good(RELAY_HEADER_SIZE + 2);
    wire_relay_pack(good.data(), h);
    good[16] = 'o';
    good[17] = 'k';
    server.reply(good);
    relay_datagram d;
    ASSERT_TRUE(c.receive(d, TEST_WAIT_MS));
    EXPECT_EQ(d.header.src_address, 0x0102);
    EXPECT_EQ(d.header.dst_address, 0x0304);
    EXPECT_EQ(d.header.aux1, 0x1111);
    EXPECT_EQ(d.header.aux2, 0x22222222u);
    EXPECT_EQ(d.header.aux3, 0x3333);
    EXPECT_EQ(d.payload, (std::vector<uint8_t>{'o', 'k'}));

    auto wrong_magic = good;
    // Flipping all bits of the first byte makes sure that it differs from the right one, whatever
    // that is.
    wrong_magic[0] ^= 0xFF;
    // The short datagram has 15 bytes, one less than a header; the other has its full 18 bytes but
    // the wrong start. Both must give an error at once rather than be skipped until the time-out.
    for (const auto& bad : {std::vector<uint8_t>(good.begin(), good.begin() + 15), wrong_magic}) {
        server.reply(bad);
        EXPECT_EQ(c.receive(d, TEST_WAIT_MS).status, client_status::bad_reply) << bad.size() << " bytes";
    }
}

TEST(RelayClient, MissingEchoTimesOut) {
    fake_udp server;
    relay_client c;
    ASSERT_TRUE(c.open("127.0.0.1", server.port()));
    auto start = steady::now();
    // Nobody reads on the server side during this call, so no echo can come and the 200 ms have to
    // run out.
    auto r = c.register_endpoint(1, 99, 4000, std::nullopt, 200);
    EXPECT_EQ(r.status, client_status::timeout) << client_describe(r);
    EXPECT_LT(steady::now() - start, 2000ms);
    // The datagram has been waiting in the server's socket, which shows that the time-out came
    // from the missing echo and not from a failed send.
    EXPECT_TRUE(server.receive(TEST_WAIT_MS));  // it was sent all the same
}

TEST(RelayClient, DataDatagramCarriesHeaderAndPayload) {
    fake_udp server;
    relay_client c;
    ASSERT_TRUE(c.open("127.0.0.1", server.port()));
    const std::vector<uint8_t> payload = {'h', 'i'};
    // The three values after the payload are optional header fields; the checks below show that
    // they land in aux1, aux2 and aux3 in this order.
    ASSERT_TRUE(c.send_data(0x0001, 0x0203, payload, 0x0405, 0x06070809, 0x0A0B));
    auto got = server.receive(TEST_WAIT_MS);
    ASSERT_TRUE(got);
    // 16 bytes of header and the two of the payload, with nothing added between or after them.
    ASSERT_EQ(got->size(), 18u);
    relay_header h{};
    ASSERT_EQ(wire_relay_unpack(got->data(), got->size(), h), 1);
    EXPECT_EQ(h.kind, RELAY_DATA);
    EXPECT_EQ(h.src_address, 0x0001);
    EXPECT_EQ(h.dst_address, 0x0203);
    EXPECT_EQ(h.aux1, 0x0405);
    EXPECT_EQ(h.aux2, 0x06070809u);
    EXPECT_EQ(h.aux3, 0x0A0B);
    EXPECT_EQ((*got)[16], 'h');
}

}  // namespace
