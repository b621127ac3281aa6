// The connection core: framing and the receive buffer, the hello gate and the
// dispatch table, drop_client, the output queue and its bounds, console lines.
#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "harness.h"
#include "moderation.h"
#include "room_helpers.h"

namespace {

// Writes the hello fields in wire order: version, key, name, then kind, wish and port. The last
// three default to 0, so a test that cares about the gate or the log passes just a version, a key
// and a name.
void put_hello(wire_buf& w, uint32_t version, uint64_t key, const char* name, uint32_t kind = 0,
               uint16_t wish = 0, uint16_t port = 0) {
    wire_put_u32(w, version);
    wire_put_u64(w, key);
    wire_put_string(w, name);
    wire_put_u32(w, kind);
    wire_put_u16(w, wish);
    wire_put_u16(w, port);
}

// Builds a bare 12-byte header: payload length at offset 0, type at 4, request id at 8, with bytes
// 6 and 7 left at zero. The length is written as given, not derived from a payload, so a test can
// announce more bytes than it sends.
std::vector<uint8_t> header(uint32_t payload_len, uint16_t type, uint32_t request_id) {
    std::vector<uint8_t> h(12, 0);
    memcpy(h.data(), &payload_len, 4);
    memcpy(h.data() + 4, &type, 2);
    memcpy(h.data() + 8, &request_id, 4);
    return h;
}

using CoreFraming = CoreTest;
using CoreDispatch = CoreTest;
using CoreOutput = CoreTest;
using CoreLog = CoreTest;

// Feeds a hello one byte at a time, so each cut point inside the header and inside the payload is
// tried once. No reply may appear until the frame is complete, and then exactly one does.
TEST_F(CoreFraming, FrameInPiecesIsHandledOnceItsLastByteArrives) {
    int c = connect();
    auto bytes = make_frame(MSG_HELLO, 9, [](wire_buf& w) { put_hello(w, 1, 5, "ann"); });
    // Writing i + 1 < size() holds back the last byte and, unlike i < size() - 1, cannot wrap
    // around on an empty vector.
    for (size_t i = 0; i + 1 < bytes.size(); ++i) {
        send_raw(c, {bytes[i]});
        EXPECT_TRUE(take_frames(c).empty()) << "after byte " << i;
    }
    send_raw(c, {bytes.back()});
    auto f = take_one(c);
    EXPECT_EQ(f.type, MSG_HELLO_REPLY);
    EXPECT_EQ(f.request_id, 9u);
}

// Three latency updates travel in one send. The ids 1, 2, 3 and the echoed values 10, 20, 30 both
// have to match, so a parser that lost its offset after the first frame, or answered out of order,
// would show up here.
TEST_F(CoreFraming, SeveralFramesInOnePieceAreAllHandledInOrder) {
    int c = player("ann", 5);
    std::vector<uint8_t> bytes;
    for (uint32_t id = 1; id <= 3; ++id) {
        auto f = make_frame(MSG_LATENCY_UPDATE, id, [&](wire_buf& w) {
            wire_put_u64(w, 0);
            wire_put_u32(w, id * 10);
        });
        bytes.insert(bytes.end(), f.begin(), f.end());
    }
    send_raw(c, bytes);
    auto frames = take_frames(c);
    // ASSERT rather than EXPECT, because the loop below indexes frames[0] to frames[2].
    ASSERT_EQ(frames.size(), 3u);
    for (uint32_t id = 1; id <= 3; ++id) {
        EXPECT_EQ(frames[id - 1].request_id, id);
        wire_buf r = frames[id - 1].reader();
        EXPECT_EQ(wire_get_u32(r), id * 10);
    }
}

// A payload length of 0 means the 12 header bytes are the whole frame; the parser must answer at
// once and not wait for another byte.
TEST_F(CoreFraming, HeaderAloneIsACompleteFrame) {
    int c = player("ann", 5);
    send_raw(c, header(0, MSG_WORLD_SUMMARY_REQUEST, 4));
    EXPECT_EQ(take_one(c).type, MSG_WORLD_SUMMARY);
}

TEST_F(CoreFraming, OversizedHeaderDropsTheConnectionAtOnce) {
    int c = player("ann", 5);
    // The announced payload is one byte over 262144, and just the 12 header bytes are sent. The
    // drop therefore has to come from reading the length, before any payload is buffered.
    send_raw(c, header(262145, MSG_WORLD_SUMMARY_REQUEST, 4));
    EXPECT_TRUE(closed(c));
    EXPECT_TRUE(take_frames(c).empty());
    // Two lines are expected in this order: the cause of the drop, then the ordinary disconnect.
    // No reply frame goes out first.
    EXPECT_EQ(take_log(),
              (std::vector<std::string>{"Server: ann dropped by the server: a frame over the size limit",
                                        "Server: ann disconnected"}));
    EXPECT_EQ(S.drops_by_cause[DROP_BAD_FRAME], 1u);
}

// The limit counts header and payload together: 262132 + 12 = 262144 bytes pass, while 262133 + 12
// = 262145 do not.
TEST_F(CoreFraming, LargestFrameIsReceivedAndOneByteMoreDrops) {
    int c = player("ann", 5);
    std::vector<uint8_t> big = header(262132, MSG_SET_PLAYER_ATTRIBUTES, 2);
    // Padding with zeros gives the request an all-zero payload, which is still answered with
    // MSG_OK, so the reply proves that the whole frame was received and dispatched.
    big.resize(262144, 0);
    // 262144 / 16384 is exactly 16 pieces; std::min matters for sizes that don't divide evenly,
    // such as the 262145 bytes further down, where it keeps the last slice inside the vector.
    for (size_t at = 0; at < big.size(); at += 16384)
        send_raw(c, std::vector<uint8_t>(big.begin() + at, big.begin() + std::min(big.size(), at + 16384)));
    EXPECT_FALSE(closed(c));
    EXPECT_EQ(take_one(c).type, MSG_OK);

    std::vector<uint8_t> bigger = header(262133, MSG_SET_PLAYER_ATTRIBUTES, 3);
    bigger.resize(262145, 0);
    // Sending stops as soon as the connection is closed, since the announced length may get it
    // dropped after the first piece.
    for (size_t at = 0; at < bigger.size() && !closed(c); at += 16384)
        send_raw(c, std::vector<uint8_t>(bigger.begin() + at,
                                         bigger.begin() + std::min(bigger.size(), at + 16384)));
    EXPECT_TRUE(closed(c));
}

// A frame many times the first receive buffer, in pieces of every size: what
// was buffered survives each growth, so the room comes back byte for byte.
TEST_F(CoreFraming, LargeFrameInPiecesArrivesIntactAcrossBufferGrowth) {
    int c = player("ann", 5);
    auto attrs = std::make_shared<bin_list>();
    std::memset(attrs.get(), 0, sizeof *attrs);
    std::vector<uint8_t> value(ATTR_VALUE_MAX);
    for (int key = 1; key <= LIST_MAX_ENTRIES; ++key) {
        // Byte i of key k is (i * 31 + k) mod 256, so key 1 starts 1, 32, 63 and key 2 starts 2,
        // 33, 64. Neighbouring keys differ in every byte, and as 31 is odd the pattern runs
        // through all 256 values before it repeats, which exposes shifted or swapped data.
        for (size_t i = 0; i < value.size(); ++i)
            value[i] = static_cast<uint8_t>(i * 31 + static_cast<size_t>(key));
        wire_bin_set(*attrs, static_cast<uint16_t>(key), value.data(), ATTR_VALUE_MAX);
    }
    create_request req;
    // The three lists point at the same full list, so the frame carries its contents three times
    // and grows well past the pieces sent below.
    req.room_attrs = req.extra_attrs = req.search_attrs = attrs;
    auto bytes = make_frame(MSG_CREATE_ROOM, 6, [&](wire_buf& w) { put_create_request(w, req); });
    size_t at = 0;
    // 1 + 4 + 7 = 12 bytes complete the header, with cuts inside the length and inside the type.
    // The other pieces bring the total to 12013 bytes. The frame has to stay longer than that, or
    // these slices would run past its end and the check for no reply would fail.
    for (size_t piece : {size_t{1}, size_t{4}, size_t{7}, size_t{3000}, size_t{1}, size_t{9000}}) {
        send_raw(c, std::vector<uint8_t>(bytes.begin() + at, bytes.begin() + at + piece));
        at += piece;
        ASSERT_TRUE(take_frames(c).empty()) << "after " << at << " bytes";
    }
    send_raw(c, std::vector<uint8_t>(bytes.begin() + at, bytes.end()));
    auto room = decode_room_reply(take_one(c));
    for (const bin_list* got : {&room->room_attrs, &room->extra_attrs, &room->search_attrs}) {
        ASSERT_EQ(got->count, attrs->count);
        // Each of the LIST_MAX_ENTRIES entries was filled above, so the loop can cover the whole
        // array without looking at count again.
        for (int i = 0; i < LIST_MAX_ENTRIES; ++i) {
            const bin_entry &want = attrs->entries[i], &have = got->entries[i];
            EXPECT_EQ(have.key, want.key);
            // The length must match before the bytes are compared, because std::equal below reads
            // want.len bytes from both sides. What lies beyond len is not compared.
            ASSERT_EQ(have.len, want.len);
            EXPECT_TRUE(std::equal(want.value.begin(), want.value.begin() + want.len, have.value.begin()))
                << "value of key " << want.key;
        }
    }
}

// Unknown types get the same answer as known ones here, so the gate stands before the dispatch
// table. A refused request does not cost the connection.
TEST_F(CoreDispatch, BeforeHelloEveryTypeButHelloIsAnsweredHelloFirst) {
    int c = connect();
    for (uint16_t type : {0, 2, 5, 7, 9, 28, 29, 300}) {
        // The id is derived from the type, for example 1300 for type 300, so a reply left over
        // from an earlier round cannot pass for the current one.
        send_request(c, type, 1000u + type);
        expect_error(take_one(c), 1000u + type, ERR_BAD_REQUEST, "hello first");
    }
    EXPECT_FALSE(closed(c));
}

// The error code equals the one given before hello, so the text is what tells the two refusals
// apart. 65535 is the largest value the 16-bit type field can hold.
TEST_F(CoreDispatch, AfterHelloTypesWithoutHandlerAreUnknown) {
    int c = player("ann", 5);
    for (uint16_t type : {0, 2, 3, 4, 6, 9, 12, 16, 24, 26, 27, 29, 256, 264, 65535}) {
        send_request(c, type, 77);
        expect_error(take_one(c), 77, ERR_BAD_REQUEST, "unknown request");
    }
    EXPECT_FALSE(closed(c));
}

// Every slot belongs to a connection that has said hello, so none can be pushed out. The extra one
// is closed and the accepted counter stays at 256.
TEST_F(CoreDispatch, ConnectionsBeyond256PlayersAreRefusedAndNotCounted) {
    for (int i = 0; i < MAX_CLIENTS; ++i)
        player(("p" + std::to_string(i)).c_str(), 1000 + i);
    EXPECT_EQ(S.connections_accepted, 256u);
    int extra = connect();
    EXPECT_TRUE(closed(extra));
    EXPECT_EQ(S.connections_accepted, 256u);
}

TEST_F(CoreDispatch, WhenFullTheOldestConnectionWithoutHelloGivesWay) {
    std::vector<int> silent;
    for (int i = 0; i < MAX_CLIENTS; ++i) {
        // Leaves i = 5, 69, 133 and 197 without hello, four silent connections spread among the
        // players. They are stored in order of arrival, so silent[0] is the oldest.
        if (i % 64 == 5) {
            silent.push_back(connect());
        } else {
            player(("p" + std::to_string(i)).c_str(), 1000 + i);
        }
    }
    // Discards the lines of the players' hellos; the empty log at the end then proves that pushing
    // out a silent connection prints nothing.
    take_log();
    // The index has to be read while silent[0] still holds its slot. The newcomer is then expected
    // in that same slot.
    int silent_index = slot_index(slot(silent[0]));
    int first = connect();
    EXPECT_TRUE(closed(silent[0]));
    EXPECT_FALSE(closed(first));
    EXPECT_EQ(slot_index(slot(first)), silent_index);
    EXPECT_EQ(S.connections_accepted, 257u);
    // The newcomer is now the youngest: the next in line is the second oldest.
    int second = connect();
    EXPECT_TRUE(closed(silent[1]));
    EXPECT_FALSE(closed(first));
    EXPECT_FALSE(closed(second));
    EXPECT_TRUE(take_log().empty());
}

// One source must not take the slots of everyone else, with hellos or
// without: past its cap a connection waits only for a hello that takes
// over one of its own; at most as many wait as it holds, the rest are
// closed at once and counted, and nobody else is touched.
TEST_F(CoreDispatch, OneAddressHoldsAtMostItsCapOfSlots) {
    const uint32_t squatter = ipv4(198, 51, 100, 7);
    std::vector<int> held;
    // Even i are players and odd i stay silent, so the held slots are a mix and both kinds are
    // shown to count towards the cap.
    for (uint32_t i = 0; i < DEFAULT_MAX_PER_ADDRESS; ++i)
        held.push_back(i % 2 ? connect(squatter)
                             : player(("s" + std::to_string(i)).c_str(), 100 + i, squatter));
    take_log();
    std::vector<int> waiting;
    // These connections are past the cap but not refused yet: as many may wait as the address
    // holds. With the cap at 16 that makes 32 open connections, and the next one is closed on
    // arrival.
    for (uint32_t i = 0; i < DEFAULT_MAX_PER_ADDRESS; ++i)
        waiting.push_back(connect(squatter));
    for (int c : waiting)
        EXPECT_FALSE(closed(c)) << "one may wait for each connection the address holds";
    EXPECT_TRUE(closed(connect(squatter))) << "and no more";
    EXPECT_EQ(S.connections_refused[REFUSED_PER_ADDRESS], 1u);
    for (int c : held)
        EXPECT_FALSE(closed(c)) << "a refusal never costs the source a slot it holds";
    EXPECT_FALSE(closed(connect(ipv4(198, 51, 100, 8)))) << "another address is not capped";
    EXPECT_FALSE(closed(connect(ipv4(127, 0, 0, 1)))) << "the host itself is not capped";

    // Connections past the cap have a time limit of their own to say hello. Each one that runs out
    // of it is counted as refused, which takes the counter from 1 to 1 + DEFAULT_MAX_PER_ADDRESS.
    close_silent_connections(OVER_CAP_HELLO_MS);
    for (int c : waiting)
        EXPECT_TRUE(closed(c)) << "no hello within its time";
    EXPECT_EQ(S.connections_refused[REFUSED_PER_ADDRESS], 1u + DEFAULT_MAX_PER_ADDRESS);
    disconnect(held[1]);
    EXPECT_FALSE(closed(connect(squatter))) << "a freed slot can be taken again";

    S.max_per_address = 0;
    EXPECT_FALSE(closed(connect(squatter))) << "0 means no cap";
}

// What a hello past the cap gets: a takeover of the same player from the
// same address is served, anything else is refused with a reason and closed.
TEST_F(CoreDispatch, AHelloPastTheCapIsServedOnlyWhenItTakesOver) {
    const uint32_t home = ipv4(198, 51, 100, 7);
    const uint32_t elsewhere = ipv4(198, 51, 100, 9);
    // One row per outcome of a late hello. refusal is null in the rows that are served, where it
    // is not read.
    struct over_cap_case {
        const char* what;
        uint64_t key;
        bool free_one_first;  // an earlier connection of the address goes meanwhile
        bool served;
        const char* refusal;
    };
    // The address holds keys 100 to 115, another address holds 7000, and nobody holds 999. Key 100
    // is thus a takeover, 7000 a player held elsewhere, and 999 a new player, tried once at the
    // cap and once just below it.
    const over_cap_case cases[] = {
        {"the same player from the same address", 100, false, true, nullptr},
        {"a new player", 999, false, false, "too many connections from your address"},
        {"a player held from another address", 7000, false, false, "too many connections from your address"},
        {"a new player once the address is below its cap", 999, true, true, nullptr},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        // Each row needs an empty server and fresh counters: two rows are refused, and both expect
        // the refusal counter to read 1.
        core_reset(S.io);
        std::vector<int> held;
        for (uint32_t i = 0; i < DEFAULT_MAX_PER_ADDRESS; ++i)
            held.push_back(player(("h" + std::to_string(i)).c_str(), 100 + i, home));
        int other = player("other", 7000, elsewhere);
        take_log();
        int late = connect(home);
        ASSERT_FALSE(closed(late));
        // The slot is given up after the late connection was accepted but before its hello. Being
        // served then shows that the cap is judged again when the hello arrives.
        if (tc.free_one_first) disconnect(held[5]);
        send_request(late, MSG_HELLO, 9, [&](wire_buf& w) { put_hello(w, 1, tc.key, "late"); });
        // The frames are read before closed() is checked, and a refused connection has a frame
        // too: the error is delivered before the close.
        auto frames = take_frames(late);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(closed(late), !tc.served);
        if (tc.served) {
            EXPECT_EQ(frames[0].type, MSG_HELLO_REPLY);
            EXPECT_EQ(closed(held[0]), tc.key == 100) << "only the player's own connection is taken over";
        } else {
            expect_error(frames[0], 9, ERR_IN_USE, tc.refusal);
            EXPECT_EQ(S.connections_refused[REFUSED_PER_ADDRESS], 1u);
            auto log = take_log();
            ASSERT_EQ(log.size(), 1u);
            EXPECT_EQ(log[0],
                      "Server: connections from 198.51.100.7 refused: 16 at once is the limit; "
                      "--max-per-address");
        }
        // Starts at 1 because held[0], the holder of key 100, is the one a takeover may close. Of
        // the others, held[5] may be closed, and that by the disconnect above.
        for (size_t i = 1; i < held.size(); ++i)
            EXPECT_EQ(closed(held[i]), tc.free_one_first && i == 5);
        EXPECT_FALSE(closed(other));
    }
}

// On a full server a connection past its address's cap pushes out nobody
// but another such; a newcomer within its cap pushes out the oldest
// connection without hello as before, one past the cap first.
TEST_F(CoreDispatch, PastTheCapAConnectionTakesNoSlotFromOthers) {
    const uint32_t home = ipv4(198, 51, 100, 7);
    for (uint32_t i = 0; i < DEFAULT_MAX_PER_ADDRESS; ++i)
        player(("h" + std::to_string(i)).c_str(), 100 + i, home);
    for (int i = 0; i < MAX_CLIENTS - static_cast<int>(DEFAULT_MAX_PER_ADDRESS) - 1; ++i)
        player(("p" + std::to_string(i)).c_str(), 1000 + static_cast<uint64_t>(i),
               ipv4(10, 0, static_cast<uint8_t>(i / 200), static_cast<uint8_t>(1 + i % 200)));
    // Takes the last free slot without a hello, which makes it the one connection on the server
    // that could be pushed out.
    int waiting = connect(ipv4(203, 0, 113, 1));
    ASSERT_FALSE(closed(waiting));
    EXPECT_TRUE(closed(connect(home))) << "a full server: past the cap, no one else's slot";
    EXPECT_FALSE(closed(waiting));
    // Counted under REFUSED_FULL, not REFUSED_PER_ADDRESS: past its cap the address could still
    // have waited, had there been a free slot.
    EXPECT_EQ(S.connections_refused[REFUSED_FULL], 1u);
    int newcomer = connect(ipv4(203, 0, 113, 2));
    EXPECT_FALSE(closed(newcomer));
    EXPECT_TRUE(closed(waiting)) << "within its cap a newcomer pushes out the oldest without hello";
}

// When every slot is taken by players, the refusal is counted too.
TEST_F(CoreDispatch, AFullServerCountsTheConnectionsItCloses) {
    for (int i = 0; i < MAX_CLIENTS; ++i)
        player(("p" + std::to_string(i)).c_str(), 1000 + i);
    take_log();
    EXPECT_TRUE(closed(connect()));
    EXPECT_EQ(S.connections_refused[REFUSED_FULL], 1u);
    EXPECT_EQ(S.connections_accepted, 256u);
}

TEST_F(CoreDispatch, ConnectionsWithoutHelloCloseAtTheDeadline) {
    // accept_client is called directly because the third argument, the time of acceptance, has to
    // be chosen. The two connections are 4000 ms apart, so their deadlines are too.
    client_slot* early = accept_client(900, ipv4(127, 0, 0, 1), 1000);
    client_slot* late = accept_client(901, ipv4(127, 0, 0, 1), 5000);
    int named = player("ann", 1);
    take_log();
    // The deadline is inclusive: one millisecond before it the connection stays, exactly on it the
    // connection goes. The pointers remain readable afterwards because they refer to slots, which
    // are marked free and not destroyed.
    close_silent_connections(1000 + HELLO_DEADLINE_MS - 1);
    EXPECT_TRUE(early->in_use);
    close_silent_connections(1000 + HELLO_DEADLINE_MS);
    EXPECT_FALSE(early->in_use);
    EXPECT_TRUE(late->in_use);
    // Far beyond both deadlines, so that the player still being connected shows that a hello ends
    // the time limit.
    close_silent_connections(5000 + HELLO_DEADLINE_MS + 60000);
    EXPECT_FALSE(late->in_use);
    EXPECT_FALSE(closed(named));
    EXPECT_TRUE(take_log().empty());
}

// Neither the arrival nor the departure is logged for a connection that has not given a name; with
// a hello both would print a line.
TEST_F(CoreDispatch, ConnectionWithoutHelloLeavesNoLine) {
    int c = connect();
    disconnect(c);
    EXPECT_TRUE(take_log().empty());
}

// A freed slot has in_use at 0, no socket and no receive buffer. Nobody else is connected, so the
// next connection landing on the same index shows that the slot is truly available again.
TEST_F(CoreDispatch, DropFreesTheSlotForTheNextConnection) {
    int a = player("ann", 1);
    int index = slot_index(slot(a));
    disconnect(a);
    EXPECT_EQ(S.clients[index].in_use, 0u);
    EXPECT_EQ(S.clients[index].socket, INVALID_SOCKET_HANDLE);
    EXPECT_EQ(S.clients[index].rx_data, nullptr);
    int b = connect();
    EXPECT_EQ(slot_index(slot(b)), index);
}

TEST_F(CoreOutput, QueuePastItsBoundDropsTheConnectionAfterTheRequest) {
    int c = player("ann", 5);
    // Never taken out: the peer does not read. Each summary reply is 208 bytes.
    std::vector<uint8_t> burst;
    auto one = make_frame(MSG_WORLD_SUMMARY_REQUEST, 1);
    // Only whole frames are appended, so each burst ends on a frame boundary and can be sent again
    // unchanged.
    while (burst.size() < 16384)
        burst.insert(burst.end(), one.begin(), one.end());
    size_t sent = 0;
    // TX_QUEUE_LIMIT / 208 replies are enough to fill the queue. The loop gives up at eight times
    // that number, so a queue without a bound fails the test instead of running forever.
    while (!closed(c) && sent < 8 * TX_QUEUE_LIMIT / 208) {
        client_slot& s = slot(c);
        receive_bytes(s, burst.data(), burst.size());
        sent += burst.size() / one.size();
    }
    EXPECT_TRUE(closed(c));
    // The drop is marked while a request is being handled and carried out afterwards; once
    // receive_bytes has returned, no mark may be left pending.
    EXPECT_TRUE(S.drop_marks.none());
}

// Requests from two connections alternate; each connection gets its own replies, in the order it
// asked, with ids 11 and 13 for ann and 12 for bob.
TEST_F(CoreOutput, RepliesKeepRequestOrderAcrossConnections) {
    int a = player("ann", 1);
    int b = player("bob", 2);
    send_request(a, MSG_SET_GAME_PORT, 11, [](wire_buf& w) { wire_put_u16(w, 4000); });
    // Sent without a payload: the request is still answered with OK, and bob's port is 0 at the
    // end.
    send_request(b, MSG_SET_GAME_PORT, 12);
    send_request(a, MSG_LATENCY_UPDATE, 13);
    auto fa = take_frames(a);
    ASSERT_EQ(fa.size(), 2u);
    expect_ok(fa[0], 11);
    EXPECT_EQ(fa[1].request_id, 13u);
    expect_ok(take_one(b), 12);
    EXPECT_EQ(slot(a).game_port, 4000);
    EXPECT_EQ(slot(b).game_port, 0);
}

// name holds the bytes sent in the hello, shown the exact text expected on the console.
struct escape_case {
    const char* name;
    const char* shown;
};

TEST_F(CoreLog, ControlBytesInNamesAreEscaped) {
    const escape_case cases[] = {
        {"plain", "plain"},
        {"new\nline", "new\\x0aline"},
        {"\x1b[2Jclear", "\\x1b[2Jclear"},
        {"del\x7f", "del\\x7f"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"100%s", "100%s"},
        // C1 controls, encoded and raw; bidirectional controls; invalid UTF-8.
        {"a\xc2\x9b"
         "31m",
         "a\\u{9b}31m"},
        {"nel\xc2\x85", "nel\\u{85}"},
        {"raw\x9b", "raw\\x9b"},
        {"\xe2\x80\xae"
         "evil",
         "\\u{202e}evil"},
        {"\xe2\x81\xa6x", "\\u{2066}x"},
        {"\xe2\x80\x8fx", "\\u{200f}x"},
        {"\xc0\xaf", "\\xc0\\xaf"},
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"cut\xe2\x82", "cut\\xe2\\x82"},
        {"\xf0\x9f\x8e\xae", "\xf0\x9f\x8e\xae"},
        {"\xc2\xa0nbsp", "\xc2\xa0nbsp"},
        // Invisible format characters and separators that hide or break a line.
        {"a\xe2\x80\xa8"
         "b",
         "a\\u{2028}b"},
        {"a\xe2\x80\xa9"
         "b",
         "a\\u{2029}b"},
        {"zw\xe2\x80\x8bsp", "zw\\u{200b}sp"},
        {"zw\xe2\x80\x8dj", "zw\\u{200d}j"},
        {"\xef\xbb\xbf"
         "bom",
         "\\u{feff}bom"},
        {"soft\xc2\xadhyphen", "soft\\u{ad}hyphen"},
        {"tag\xf3\xa0\x81\x81", "tag\\u{e0041}"},
    };
    uint64_t key = 1;
    for (const auto& c : cases) {
        int conn = connect();
        // The connections stay open through the loop, so each hello needs a new key; a repeated
        // one would name a player who is already connected.
        send_request(conn, MSG_HELLO, 1, [&](wire_buf& w) { put_hello(w, 1, key++, c.name); });
        take_frames(conn);
        auto log = take_log();
        ASSERT_EQ(log.size(), 1u);
        std::string expected = std::string("Server: ") + c.shown + " connected (address 10.77.0.";
        // Compares the beginning of the line alone, since the last part of the address differs
        // from one connection to the next.
        EXPECT_EQ(log[0].substr(0, expected.size()), expected) << c.shown;
    }
}

// The value-initialised query does not filter out the plain rooms made here: the test below
// expects "1 of 1 rooms" from it.
void put_empty_search(wire_buf& w) {
    room_search query{};
    wire_put_search(w, query);
}

// The clock of the line budgets in these tests. It moves when a test moves it and is not reset in
// between, so each user sets its own starting value first.
uint64_t fake_monotonic_now = 0;
uint64_t fake_monotonic_ms() {
    return fake_monotonic_now;
}

TEST_F(CoreLog, OneConnectionsLinesAreCappedAndTheRestCounted) {
    // The budget has two parts: repeating lines such as searches may use three quarters of it, and
    // the last quarter is kept for lines such as a created room. Nothing is refilled until the
    // fake clock moves.
    int a = player("ann", 1);
    int b = player("bob", 2);
    take_log();
    S.io.monotonic_ms = fake_monotonic_ms;
    fake_monotonic_now = 50000;
    // Searches log one line each; ann sends far more than her budget at once.
    std::vector<uint8_t> burst;
    for (int i = 0; i < 500; ++i) {
        auto f = make_frame(MSG_SEARCH_ROOMS, 1, put_empty_search);
        burst.insert(burst.end(), f.begin(), f.end());
    }
    send_raw(a, burst);
    // Searches repeat: they leave a quarter of the budget to lines that matter.
    const size_t shown = LOG_BURST_LINES - LOG_BURST_LINES / 4;
    EXPECT_EQ(take_log().size(), shown);
    EXPECT_EQ(take_frames(a).size(), 500u);  // every request is still answered
    send_request(b, MSG_SEARCH_ROOMS, 2, put_empty_search);
    EXPECT_EQ(take_log().size(), 1u);  // bob's budget is his own
    // What matters still gets through her flood.
    send_request(a, MSG_CREATE_ROOM, 4, [](wire_buf& w) { put_create_request(w, create_request{}); });
    EXPECT_EQ(take_log().size(), 1u) << "the room she made is shown";
    // A second later ann may log again; the first line says what was held back.
    fake_monotonic_now += 1000;
    send_request(a, MSG_SEARCH_ROOMS, 3, put_empty_search);
    auto log = take_log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], "Server: " + std::to_string(500 - shown) +
                          " lines about ann not shown (more than 20 a second)");
    EXPECT_EQ(log[1], "Server: ann searched: 1 of 1 rooms");
    // These 101 searches come at the same moment as the summary and use up what the second
    // refilled. At 500 ms after that summary lines are being held back again, but it is too early
    // for another one.
    send_request(a, MSG_SEARCH_ROOMS, 5, put_empty_search);
    for (int i = 0; i < 100; ++i)
        send_request(a, MSG_SEARCH_ROOMS, 5, put_empty_search);
    fake_monotonic_now += 500;
    send_request(a, MSG_SEARCH_ROOMS, 6, put_empty_search);
    log = take_log();
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string& l) { return l.find("not shown") != l.npos; }),
              0)
        << "one summary a second at most";
}

// Fixture for the budgets that connections share: one per address and one for all. It runs on the
// fake clock and starts with the common budget full.
class CoreLogShared : public CoreTest {
  protected:
    void SetUp() override {
        CoreTest::SetUp();
        S.io.monotonic_ms = fake_monotonic_ms;
        fake_monotonic_now = 50000;
        // Has to follow the two lines above, because the budget is filled as of the fake time.
        budget_fill(S.log_all, LOG_ALL_BURST_LINES, fake_monotonic_now);
    }

    // Says hello from `from`, makes `searches` lines, and goes; what it
    // printed is added to `seen`.
    void hit_and_run(uint32_t from, uint64_t key, int searches) {
        // Prints searches + 2 lines if nothing is held back: one for the hello, one for each
        // search and one for the disconnect. Ten searches make 12 lines.
        int c = connect(from);
        std::string name = "r" + std::to_string(key);
        send_request(c, MSG_HELLO, 1, [&](wire_buf& w) { put_hello(w, 1, key, name.c_str()); });
        std::vector<uint8_t> burst;
        for (int i = 0; i < searches; ++i) {
            auto f = make_frame(MSG_SEARCH_ROOMS, 1, put_empty_search);
            burst.insert(burst.end(), f.begin(), f.end());
        }
        if (!burst.empty()) send_raw(c, burst);
        take_frames(c);
        disconnect(c);
        auto log = take_log();
        seen.insert(seen.end(), log.begin(), log.end());
    }

    // Hands over the collected lines and leaves the list empty, so each look sees just what came
    // since the last.
    std::vector<std::string> take_seen() { return std::exchange(seen, {}); }
    std::vector<std::string> seen;

    // Counts the lines that contain the text, each once, however often the text occurs in it.
    size_t lines_about(const std::vector<std::string>& log, const std::string& text) {
        return static_cast<size_t>(std::count_if(
            log.begin(), log.end(), [&](const std::string& l) { return l.find(text) != l.npos; }));
    }
};

TEST_F(CoreLogShared, ReconnectingDoesNotRenewTheBudgetOfAnAddress) {
    const uint32_t flooder = ipv4(198, 51, 100, 7);
    take_log();
    // Each round uses a new key and a new connection, so the address is all the rounds have in
    // common. They try to print 50 * 12 = 600 lines.
    for (uint64_t k = 0; k < 50; ++k)
        hit_and_run(flooder, 100 + k, 10);
    auto log = take_seen();
    // Connects, searches and disconnects all repeat: a quarter of the budget stays for what matters.
    const size_t shown = LOG_ADDRESS_BURST_LINES - LOG_ADDRESS_BURST_LINES / 4;
    EXPECT_EQ(log.size(), shown) << "50 connections of 12 lines each share one budget";

    hit_and_run(ipv4(198, 51, 100, 8), 2, 0);
    EXPECT_EQ(take_seen().size(), 2u) << "another address has a budget of its own";

    fake_monotonic_now += 1000;
    // Every connection of the address is gone, so no further line from it would bring out the
    // summary; this call prints it instead. The second call a second later has nothing left to
    // report.
    report_held_back_lines(fake_monotonic_now);
    log = take_log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], "Server: " + std::to_string(50 * 12 - shown) +
                          " lines about 198.51.100.7 not shown (more than 20 a second)");
    report_held_back_lines(fake_monotonic_now + 1000);
    EXPECT_TRUE(take_log().empty()) << "reported once";
}

TEST_F(CoreLogShared, ACrowdOfAddressesSharesOneBudgetAndTheHostItselfHasNoAddressBudget) {
    take_log();
    for (uint64_t k = 0; k < 200; ++k)
        hit_and_run(ipv4(10, 9, static_cast<uint8_t>(k / 250), static_cast<uint8_t>(1 + k % 250)), 100 + k,
                    28);
    auto log = take_seen();
    const size_t shown = LOG_ALL_BURST_LINES - LOG_ALL_BURST_LINES / 4;
    EXPECT_EQ(log.size(), shown) << "200 addresses of 30 lines each share the common budget";
    EXPECT_EQ(lines_about(log, "not shown"), 0u);
    int real = player("real", 5000, ipv4(192, 0, 2, 1));
    send_request(real, MSG_CREATE_ROOM, 2, [](wire_buf& w) { put_create_request(w, create_request{}); });
    EXPECT_EQ(lines_about(take_log(), "real created room"), 1u) << "a real player's room passes the flood";

    fake_monotonic_now += 1000;
    report_held_back_lines(fake_monotonic_now);
    log = take_log();
    ASSERT_FALSE(log.empty());
    // The extra 1 is the line for the hello of "real": it is of the repeating kind and came when
    // that share was used up. The line for the room drew on the reserve and was shown.
    EXPECT_EQ(log.front(), "Server: " + std::to_string(200 * 30 - shown + 1) +
                               " lines about players not shown (more than 300 a second in all)");
    // After the common summary come those of the addresses. They draw on the same refilled budget,
    // so one second's worth of lines bounds them.
    EXPECT_LE(log.size(), 1 + LOG_ALL_LINES_PER_SECOND) << "the summaries are charged too";

    // Ten seconds refill the common budget and the remaining summaries are thrown away, so the 5 *
    // 22 = 110 lines counted below come from the rounds alone.
    fake_monotonic_now += 10000;
    report_held_back_lines(fake_monotonic_now);
    take_log();
    for (uint64_t k = 0; k < 5; ++k)
        hit_and_run(ipv4(127, 0, 0, 1), 1000 + k, 20);
    EXPECT_EQ(take_seen().size(), 5u * 22)
        << "the host itself has only the budgets per connection and in all";
}

// Hellos the lists refuse are asked for by whoever connects, as often as
// it likes: they repeat, and a crowd of them must leave the common budget's
// reserve to the room lines of real players.
TEST_F(CoreLogShared, RefusedHellosOfACrowdLeaveTheRoomLinesOfRealPlayers) {
    struct refusal_case {
        const char* name;
        const char* bans;   // null: no ban list
        const char* allow;  // null: anyone may say hello
    } cases[] = {
        {"banned", "key 0xbad\n", nullptr},
        {"not on the allow-list", nullptr, "key 5000\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the list set by the previous row; otherwise the ban list would still apply while
        // the allow-list is tried.
        moderation_reset();
        std::string fault;
        if (c.bans) {
            auto bans = std::make_shared<mod_list>();
            ASSERT_TRUE(mod_list_parse(c.bans, *bans, fault)) << fault;
            moderation_set_bans(bans);
        }
        if (c.allow) {
            auto allow = std::make_shared<mod_list>();
            ASSERT_TRUE(mod_list_parse(c.allow, *allow, fault)) << fault;
            moderation_set_allow(allow, true);
        }
        // Lets the previous row's summaries come out, then fills the common budget again, so both
        // rows start from the same state and the exact count below holds for each.
        fake_monotonic_now += 100000;
        report_held_back_lines(fake_monotonic_now);
        budget_fill(S.log_all, LOG_ALL_BURST_LINES, fake_monotonic_now);
        take_log();
        std::vector<uint8_t> burst;
        // Thirty hellos on one connection, all refused. With 200 connections that makes 6000
        // attempts, far more than the common budget may show.
        for (int i = 0; i < 30; ++i) {
            auto f = make_frame(MSG_HELLO, 1, [](wire_buf& w) { put_hello(w, 1, 0xbad, "crowd"); });
            burst.insert(burst.end(), f.begin(), f.end());
        }
        for (uint8_t k = 0; k < 200; ++k) {
            int conn = connect(ipv4(10, 8, 0, static_cast<uint8_t>(1 + k)));
            send_raw(conn, burst);
            take_frames(conn);
            disconnect(conn);
        }
        auto log = take_log();
        EXPECT_EQ(lines_about(log, "refused"), LOG_ALL_BURST_LINES - LOG_ALL_BURST_LINES / 4);
        // Key 5000 is not banned in the first row and is the one key on the allow-list in the
        // second, so this player gets in both times.
        int real = player("real", 5000, ipv4(192, 0, 2, 1));
        send_request(real, MSG_CREATE_ROOM, 2, [](wire_buf& w) { put_create_request(w, create_request{}); });
        EXPECT_EQ(lines_about(take_log(), "real created room"), 1u)
            << "a real player's room passes the flood";
        // The next row says hello with key 5000 again, so this connection must be gone by then.
        disconnect(real);
    }
}

// Both kinds of line are silenced: the one the core prints for a hello and one passed to logline
// directly. Quiet is switched off at the end so that the setting does not outlast the test.
TEST_F(CoreLog, QuietSilencesEventLines) {
    runtime_matchserver_set_quiet(1);
    player("ann", 1);
    logline("anything");
    EXPECT_TRUE(take_log().empty());
    runtime_matchserver_set_quiet(0);
}

}  // namespace

namespace {

TEST_F(CoreTest, AddressScanFindsTheFirstMatchFromAnyStart) {
    // A fixed seed and plain 32-bit wrap-around arithmetic give the same numbers on every run, so
    // a failing round can be repeated.
    uint32_t seed = 12345;
    auto next = [&] { return seed = seed * 1103515245u + 12345u; };
    for (int round = 0; round < 200; ++round) {
        for (auto& a : S.slot_addresses)
            a = static_cast<uint16_t>(next() % 6);            // many repeats
        uint16_t wanted = static_cast<uint16_t>(next() % 7);  // 6: absent
        // The start may be MAX_CLIENTS itself, one past the last slot; the search then covers
        // nothing.
        int from = static_cast<int>(next() % (MAX_CLIENTS + 1));
        // The expected result comes from a plain loop: the first match at or after the start, or
        // MAX_CLIENTS if there is none.
        int expected = from;
        while (expected < MAX_CLIENTS && S.slot_addresses[expected] != wanted)
            ++expected;
        EXPECT_EQ(find_address_slot(wanted, from), expected) << "round " << round;
    }
    // The edges: a match in the very last slot is found from the beginning and from that slot
    // itself, but not from one past it.
    S.slot_addresses.fill(0);
    S.slot_addresses[MAX_CLIENTS - 1] = 9;
    EXPECT_EQ(find_address_slot(9, 0), MAX_CLIENTS - 1);
    EXPECT_EQ(find_address_slot(9, MAX_CLIENTS - 1), MAX_CLIENTS - 1);
    EXPECT_EQ(find_address_slot(9, MAX_CLIENTS), MAX_CLIENTS);
}

}  // namespace
