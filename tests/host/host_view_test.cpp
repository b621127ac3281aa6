// In-process tests of the host's view: the per-player relay counters against
// datagrams of known kinds, their reset when a slot takes a new connection,
// the players and rooms of /status, the histograms over the players in
// /metrics, and link figures that a replaced connection must not pass on.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host_view.h"
#include "metrics.h"
#include "relay_helpers.h"
#include "room_helpers.h"

namespace {

// Checks the figures a host sees of each player, from the relay's counters up to the rendered
// text. The fixture tests push datagrams through the in-process server and read the counters back,
// directly or by way of a filled snapshot and its JSON. The histogram and link rendering tests
// write the snapshot by hand, so their numbers depend on no server state. A player has to be
// registered over UDP before its datagrams are relayed, and the order of registrations and sends
// decides which drop reason is counted.
bool has_line(const std::string& text, const std::string& line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// Takes a length and not just a pointer, so a text with a NUL byte in it reaches the escaper
// whole. The result includes the surrounding quotes.
std::string json_of(const char* text, size_t n) {
    std::string out;
    append_json_string(out, text, n);
    return out;
}

// Has static storage because the clock function put into S.io.monotonic_ms is a lambda that
// captures nothing and could not reach a local variable.
uint64_t test_clock_ms = 0;

class HostViewTest : public RoomTest {
  protected:
    // Takes the echo out of the outgoing datagrams, so a later take_datagrams() counts only what
    // the test itself caused. A failed ASSERT here leaves only this helper; the test goes on.
    void register_udp(int conn, uint16_t port) {
        datagram(udp_from(port), registration(slot(conn).virtual_address, slot(conn).relay_token, 0));
        ASSERT_EQ(take_datagrams().size(), 1u) << "registration not echoed";
    }

    // The counters belong to a slot, not to a connection number, so the slot's index has to be
    // looked up first.
    player_relay_figures figures(int conn) {
        return player_stats_read(static_cast<size_t>(slot_index(slot(conn))));
    }

    // Sends `count` copies of a datagram from `port`.
    void send_times(int count, uint16_t port, const std::vector<uint8_t>& bytes) {
        for (int i = 0; i < count; ++i)
            datagram(udp_from(port), bytes);
    }
};

TEST_F(HostViewTest, EachDatagramASenderGotWrongCountsAgainstItByReason) {
    // The sends below run in three phases: nobody registered, only alice registered, both
    // registered. Moving a line across a register_udp call changes the reason it is counted under.
    int a = player("alice", 1);
    int b = player("bob", 2);
    uint16_t va = slot(a).virtual_address, vb = slot(b).virtual_address;
    uint64_t token = slot(a).relay_token;
    const uint16_t A_PORT = 40001, B_PORT = 40002, OTHER_PORT = 40003;

    send_times(3, A_PORT, registration(va, token + 1, 0));       // bad_token
    // Has a valid kind and both addresses exist, so the missing registration is the only fault.
    // The same bytes sent after alice registers are counted as unregistered_receiver instead.
    send_times(2, A_PORT, relay_bytes(va, vb, RELAY_DATA, 40));  // unregistered_sender
    // The token is the right one, so only the length can be the cause of this drop.
    send_times(1, A_PORT, registration(va, token, 0, 0, 20));    // short_registration
    // Alice is still unregistered here, yet this must count as bad_kind and not raise
    // unregistered_sender above 2: the kind is judged first.
    send_times(1, A_PORT, relay_bytes(va, vb, 7, 40));           // bad_kind
    register_udp(a, A_PORT);
    send_times(2, A_PORT, relay_bytes(va, vb, RELAY_DATA, 40));  // unregistered_receiver
    register_udp(b, B_PORT);
    send_times(4, A_PORT, relay_bytes(va, 0x7777, RELAY_DATA, 40));  // unknown_receiver
    send_times(5, OTHER_PORT, relay_bytes(va, vb, RELAY_DATA, 40));  // wrong_endpoint
    // 6 datagrams of 50 bytes make the 300 expected both as alice's bytes_from and as bob's
    // bytes_to.
    send_times(6, A_PORT, relay_bytes(va, vb, RELAY_DATA, 50));      // relayed
    // Nobody is named by these; they count only in the server's totals.
    send_times(1, A_PORT, std::vector<uint8_t>(5, 0));               // short
    // Bob is the addressee here, but a receiver is never charged for what it is sent: his drop
    // counters must all stay at zero.
    send_times(1, A_PORT, relay_bytes(0x7777, vb, RELAY_DATA, 40));  // unknown_sender
    EXPECT_EQ(take_datagrams().size(), 6u) << "only the six good data datagrams go out";

    player_relay_figures fa = figures(a);
    // Starts at zero for all reasons, so the loop also proves that no reason outside this list was
    // charged to alice.
    std::array<uint64_t, RELAY_DROP_REASONS> expected{};
    expected[RELAY_DROP_BAD_TOKEN] = 3;
    expected[RELAY_DROP_UNREGISTERED_SENDER] = 2;
    expected[RELAY_DROP_SHORT_REGISTRATION] = 1;
    expected[RELAY_DROP_BAD_KIND] = 1;
    expected[RELAY_DROP_UNREGISTERED_RECEIVER] = 2;
    expected[RELAY_DROP_UNKNOWN_RECEIVER] = 4;
    expected[RELAY_DROP_WRONG_ENDPOINT] = 5;
    for (int r = 0; r < RELAY_DROP_REASONS; ++r)
        EXPECT_EQ(fa.dropped[r], expected[r]) << relay_drop_reason_name(static_cast<relay_drop_reason>(r));
    EXPECT_EQ(fa.datagrams_from, 6u);
    EXPECT_EQ(fa.bytes_from, 300u);
    EXPECT_EQ(fa.datagrams_to, 0u);
    // Only the accepted registration counts; the three with a wrong token and the short one before
    // it do not.
    EXPECT_EQ(fa.registrations, 1u);

    player_relay_figures fb = figures(b);
    EXPECT_EQ(fb.datagrams_to, 6u);
    EXPECT_EQ(fb.bytes_to, 300u);
    EXPECT_EQ(fb.datagrams_from, 0u);
    EXPECT_EQ(fb.registrations, 1u);
    for (int r = 0; r < RELAY_DROP_REASONS; ++r)
        EXPECT_EQ(fb.dropped[r], 0u) << "bob sent nothing wrong";
    // An exact 1 needs the server's totals to stand at zero when the test begins.
    EXPECT_EQ(S.datagrams_dropped[RELAY_DROP_SHORT], 1u);
    EXPECT_EQ(S.datagrams_dropped[RELAY_DROP_UNKNOWN_SENDER], 1u);
}

TEST_F(HostViewTest, ADatagramThatNamesAPlayerFromElsewhereCountsAgainstThatPlayer) {
    // The header's sender is all the relay has: a forger's datagrams show up
    // at the player it names, which is what tells the host it is targeted.
    int a = player("alice", 1);
    int b = player("bob", 2);
    register_udp(a, 40001);
    register_udp(b, 40002);
    // Names bob as sender and alice as receiver, but comes from port 40009, where neither of them
    // registered.
    send_times(3, 40009, relay_bytes(slot(b).virtual_address, slot(a).virtual_address, RELAY_DATA, 30));
    EXPECT_EQ(figures(b).dropped[RELAY_DROP_WRONG_ENDPOINT], 3u);
    EXPECT_EQ(figures(a).dropped[RELAY_DROP_WRONG_ENDPOINT], 0u);
}

TEST_F(HostViewTest, ANewConnectionInAReusedSlotStartsFromZero) {
    int a = player("alice", 1);
    int b = player("bob", 2);
    register_udp(a, 40001);
    register_udp(b, 40002);
    send_times(4, 40001, relay_bytes(slot(a).virtual_address, slot(b).virtual_address, RELAY_DATA, 30));
    // Gives alice a bad_token count as well, so that each zero checked for carol was nonzero for
    // alice before the slot changed hands.
    send_times(2, 40001, registration(slot(a).virtual_address, 99, 0));
    // The slot index and the id are copied while alice is still connected, because afterwards the
    // slot describes someone else.
    int slot_of_a = slot_index(slot(a));
    uint64_t id_of_a = slot(a).accept_seq;
    disconnect(a);
    take_log();
    int c = player("carol", 3);
    ASSERT_EQ(slot_index(slot(c)), slot_of_a) << "carol takes alice's slot";

    player_relay_figures fc = figures(c);
    EXPECT_EQ(fc.datagrams_from, 0u);
    EXPECT_EQ(fc.bytes_from, 0u);
    EXPECT_EQ(fc.registrations, 0u);
    EXPECT_EQ(fc.dropped[RELAY_DROP_BAD_TOKEN], 0u);
    metrics_snapshot s;
    metrics_fill_snapshot(s);
    ASSERT_EQ(s.view.player_count, 2u);
    EXPECT_NE(s.view.players[0].id, id_of_a) << "a connection id is never given twice";
}

TEST_F(HostViewTest, StatusListsPlayersWithTheirFiguresAndRoomsWithMembersById) {
    int a = player("<img src=x>", 1);
    int b = player("b\"\\&", 2);
    // Carol joins no room, which /status has to show as room_id 0 and member_id 0.
    int c = player("carol", 3);
    uint64_t room = create(a);
    join(b, room);
    register_udp(a, 40001);
    register_udp(b, 40002);
    send_times(2, 40001, relay_bytes(slot(a).virtual_address, slot(b).virtual_address, RELAY_DATA, 30));
    send_times(1, 40001, relay_bytes(slot(a).virtual_address, 0x7777, RELAY_DATA, 30));
    // With the clock below at 61500 ms, an accept time of 1000 ms gives 60500 ms, written as
    // "connected_s":60.500.
    slot(a).accepted_ms = 1000;
    test_clock_ms = 61'500;
    S.io.monotonic_ms = [] { return test_clock_ms; };
    uint64_t ida = slot(a).accept_seq, idb = slot(b).accept_seq, idc = slot(c).accept_seq;

    metrics_snapshot s;
    metrics_fill_snapshot(s);
    std::string json = metrics_status_json(s);
    // Two relayed datagrams of 30 bytes give 60 sent bytes; the third, to an unknown address,
    // appears only as a drop. In name_shown bob's backslash is doubled before the JSON escaping
    // doubles it again, so one backslash becomes four there and two in name.
    for (const std::string& part : std::vector<std::string>{
             "\"player_count\":3,",
             "\"room_count\":1,",
             "\"players\":[{\"id\":" + std::to_string(ida) +
                 ",\"slot\":0,\"name\":\"\\u003cimg src=x\\u003e\",\"name_shown\":\"\\u003cimg "
                 "src=x\\u003e\"," +
                 "\"address\":\"10.77.0.1\",\"room_id\":" + std::to_string(room) +
                 ",\"member_id\":1,\"connected_s\":60.500,",
             "\"udp_registered\":true,",
             "\"sent_datagrams\":2,\"sent_bytes\":60,\"received_datagrams\":0,\"received_bytes\":0,"
             "\"registrations\":1,\"dropped\":1,\"dropped_by_reason\":{\"unknown_receiver\":1},\"link\":"
             "null}",
             "\"name\":\"b\\\"\\\\\\u0026\",\"name_shown\":\"b\\\"\\\\\\\\\\u0026\"",
             "\"received_datagrams\":2,\"received_bytes\":60,",
             "\"name\":\"carol\",\"name_shown\":\"carol\",\"address\":\"10.77.0.3\",\"room_id\":0,\"member_"
             "id\":0,",
             "\"rooms\":[{\"room_id\":" + std::to_string(room) + ",\"world\":1,\"slots\":4,\"flags\":0," +
                 "\"password\":false,\"owner\":" + std::to_string(ida) + ",\"members\":[" +
                 std::to_string(ida) + "," + std::to_string(idb) + "]}]}\n",
         })
        EXPECT_NE(json.find(part), std::string::npos) << part << "\nin\n" << json;
    EXPECT_NE(json.find("\"id\":" + std::to_string(idc)), std::string::npos);
    EXPECT_EQ(json.find('<'), std::string::npos) << "no markup character leaves the server raw";
}

TEST(JsonString, EscapesWhatCouldEndTheStringOrReadAsMarkupAndReplacesBrokenUtf8) {
    // The input is a std::string because it may hold NUL bytes; the expected output never does,
    // since a NUL is escaped.
    struct text_case {
        std::string in;
        const char* out;
    };
    const std::vector<text_case> cases = {
        {"plain", "\"plain\""},
        {"q\"b\\", "\"q\\\"b\\\\\""},
        {"</script><b>&amp;", "\"\\u003c/script\\u003e\\u003cb\\u003e\\u0026amp;\""},
        {std::string("nul\0x\x1f\x7f", 7), "\"nul\\u0000x\\u001f\\u007f\""},
        {"gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x8e\xae",
         "\"gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x8e\xae\""},
        {"\xff\xc0\xaf", "\"\\ufffd\\ufffd\\ufffd\""},  // not UTF-8, and an overlong '/'
        {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // a surrogate
        {"cut \xe2\x82", "\"cut \\ufffd\\ufffd\""},     // a sequence cut short
        // What the console escapes: reversal, zero width, C1, a hidden tag above the first plane.
        {"\xe2\x80\xae"
         "exe.txt a\xe2\x80\x8b"
         "b \xc2\x85 \xf3\xa0\x80\x81",
         "\"\\u202eexe.txt a\\u200bb \\u0085 \\udb40\\udc01\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(json_of(c.in.data(), c.in.size()), c.out);
    }
}

TEST(PlayerHistograms, AreSnapshotsOverThePlayersWithTheLinkKnown) {
    // The braces matter: player_count is used as the next free index and has to start at zero.
    metrics_snapshot s{};
    const uint32_t rtts_us[] = {3'000, 120'000, 700'000};
    for (uint32_t i = 0; i < 3; ++i) {
        player_row& p = s.view.players[s.view.player_count++];
        p.link.known = true;
        // 3, 120 and 700 ms: one is within 0.1 s, two are within 0.15 s and all three within 1 s,
        // and the sum is 0.823 s.
        p.link.rtt_us = rtts_us[i];
        p.link.unacked_bytes = 1000 * i;
        p.queued_output = i == 2 ? 70'000 : 0;
    }
    // This fourth player is missing from the round-trip counts, which stop at 3, but its 5 queued
    // bytes count: two queues are empty, three are within 1024 bytes, and all four within 262144.
    s.view.players[s.view.player_count++].queued_output = 5;  // its link unknown
    std::string text = metrics_prometheus_text(s, process_figures{});
    for (const char* line : {
             "# TYPE matchserver_player_rtt_seconds histogram",
             "matchserver_player_rtt_seconds_bucket{le=\"0.005\"} 1",
             "matchserver_player_rtt_seconds_bucket{le=\"0.1\"} 1",
             "matchserver_player_rtt_seconds_bucket{le=\"0.15\"} 2",
             "matchserver_player_rtt_seconds_bucket{le=\"0.5\"} 2",
             "matchserver_player_rtt_seconds_bucket{le=\"1\"} 3",
             "matchserver_player_rtt_seconds_bucket{le=\"+Inf\"} 3",
             "matchserver_player_rtt_seconds_sum 0.823",
             "matchserver_player_rtt_seconds_count 3",
             "matchserver_player_unacked_bytes_bucket{le=\"0\"} 1",
             "matchserver_player_unacked_bytes_bucket{le=\"1024\"} 2",
             "matchserver_player_unacked_bytes_bucket{le=\"4096\"} 3",
             "matchserver_player_output_queue_bytes_bucket{le=\"0\"} 2",
             "matchserver_player_output_queue_bytes_bucket{le=\"1024\"} 3",
             "matchserver_player_output_queue_bytes_bucket{le=\"65536\"} 3",
             "matchserver_player_output_queue_bytes_bucket{le=\"262144\"} 4",
             "matchserver_player_output_queue_bytes_bucket{le=\"1048576\"} 4",
             "matchserver_player_output_queue_bytes_count 4",
         })
        EXPECT_TRUE(has_line(text, line)) << line << " in\n" << text;
    EXPECT_EQ(text.find("name="), std::string::npos) << "no series per player";
}

TEST(PlayerLink, AppearsInStatusAsTheKernelGaveIt) {
    metrics_snapshot s{};
    player_row& p = s.view.players[s.view.player_count++];
    // The values are given by position, so a field added in the middle of net_link_info shifts the
    // rest. The times of 101500 and 2250 are microseconds and come out as 101.500 and 2.250 ms;
    // 304 is written unchanged.
    p.link = net_link_info{true, 101'500, 2'250, 304, 7, 123'456, 2896, 512, false, 0};
    std::string json = metrics_status_json(s);
    // The second closing brace ends the player's object, which pins link as its last member.
    const std::string link =
        "\"link\":{\"rtt_ms\":101.500,\"retransmits\":7,\"unacked_bytes\":2896,\"acked_bytes\":123456,"
        "\"rtt_var_ms\":2.250,\"rto_ms\":304,\"unsent_bytes\":512}}";
    EXPECT_NE(json.find(link), std::string::npos) << json;
}

// A connected TCP socket of this process on loopback, and its peer.
struct socket_pair {
    // -1 marks a descriptor that was never opened. The constructor returns early on failure and
    // leaves mine at -1, which the test checks before using it.
    int mine = -1, peer = -1, listener = -1;
    socket_pair() {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // The port is left at 0, so the system picks a free one; getsockname writes it back into
        // the address that connect uses below.
        if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 1) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        peer = socket(AF_INET, SOCK_STREAM, 0);
        // Connecting before accepting works on one thread, because the kernel completes the
        // handshake into the listen backlog.
        if (connect(peer, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
        mine = accept(listener, nullptr, nullptr);
    }
    ~socket_pair() {
        for (int fd : {mine, peer, listener})
            if (fd >= 0) close(fd);
    }
};

TEST_F(HostViewTest, LinkFiguresOfAConnectionThatWasReplacedMeanwhileAreThrownAway) {
    socket_pair real;
    ASSERT_GE(real.mine, 0);
    int a = player("alice", 1);
    // The copy under the mutex sees alice on a real socket...
    client_slot& alice = slot(a);
    alice.socket = real.mine;
    // Both copies are taken from the same state, so the only difference between them is whether
    // the slot changes hands before the links are read.
    host_view kept, replaced;
    host_view_fill(kept, 0);
    host_view_fill(replaced, 0);
    // Put back before disconnect(a), which has to find the connection under its own number; the
    // real socket stays owned by socket_pair.
    alice.socket = a;

    host_view_read_links(kept);
    EXPECT_TRUE(kept.players[0].link.known) << "the slot still holds alice: her figures stand";

    // ...and before the reads, alice is gone and carol holds the slot.
    disconnect(a);
    int c = player("carol", 3);
    ASSERT_EQ(slot_index(slot(c)), replaced.players[0].slot);
    // The real socket is still open at this point, so an unknown link can't be blamed on a closed
    // descriptor.
    host_view_read_links(replaced);
    EXPECT_FALSE(replaced.players[0].link.known)
        << "a socket read after its slot changed hands tells nothing";
}

}  // namespace
