// matchctl against the real server (and against small stand-ins for a
// refusing, a garbling and a silent server): output and exit codes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "client/client.h"
#include "server_process.h"

namespace {

// Runs the matchctl binary as a child process and judges it by exit code, standard output and
// standard error. Some tests use a real server that players join through match_client and
// relay_client before matchctl is asked about them; others put a small listener in its place that
// sends one binary frame, one HTTP response or a script of them. Each such listener serves from
// its own thread, which its destructor joins, so matchctl has to run while the object is alive.
// Text that came from players or servers is checked for escaping wherever it is shown.
constexpr int CTL_RUN_TIMEOUT_MS = 15000;
// The codes are spelled out here as numbers, so renumbering them in matchctl fails these tests
// instead of moving along unseen.
constexpr int CTL_EXIT_FAILED = 1;
constexpr int CTL_EXIT_USAGE = 2;
constexpr int CTL_EXIT_UNREACHABLE = 3;
constexpr int CTL_EXIT_HELLO_REFUSED = 4;
constexpr int CTL_EXIT_NOT_AUTHORISED = 5;

// The 15 s limit lies far above the --timeout values the tests pass (300 to 3000 ms), so
// matchctl's own timeout should end a run first.
run_result matchctl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {sibling_binary("matchctl")};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command(argv, CTL_RUN_TIMEOUT_MS);
}

// Whether the text is exactly one JSON object (checked by Python's parser).
bool is_one_json_object(const std::string& text) {
    // The text is passed as one argument without a shell, so quotes in it need no escaping. Empty
    // text, or a second object after the first, makes json.loads throw and Python exit with a
    // non-zero code; an array or a number parses but exits with 1 through the dict check.
    auto r = run_command(
        {"/usr/bin/python3", "-c",
         "import json,sys; sys.exit(0 if isinstance(json.loads(sys.argv[1]), dict) else 1)", text},
        10000);
    return r.exit_code == 0;
}

// printf into a string.
std::string format_json(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format_json(const char* fmt, ...) {
    // vsnprintf cuts the result at 1023 characters, so callers have to stay below that or the JSON
    // ends in the middle.
    char out[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(out, sizeof out, fmt, ap);
    va_end(ap);
    return out;
}

// Takes the arguments by value because it puts the global options in front of the command:
// {"rooms"} at port 4000 becomes --port 4000 --timeout 2000 rooms.
run_result matchctl_at(uint16_t port, std::vector<std::string> args) {
    args.insert(args.begin(), {"--port", std::to_string(port), "--timeout", "2000"});
    return matchctl(args);
}

// A player connected to the server, said hello, optionally in a room.
struct player {
    match_client tcp;
    hello_reply hello;
    // Null until the test creates or joins a room with this player.
    std::unique_ptr<room_info> room;
};

// Returns null without a test failure when the connection or the hello fails, so callers have to
// check the pointer. The connection belongs to the returned object; a test keeps it for as long as
// the player should be online.
std::unique_ptr<player> connect_player(uint16_t port, const std::string& name, uint64_t key) {
    auto p = std::make_unique<player>();
    if (!p->tcp.connect("127.0.0.1", port, 2000)) return nullptr;
    p->tcp.set_timeout(2000);
    if (!p->tcp.hello({.player_key = key, .name = name}, p->hello)) return nullptr;
    return p;
}

// Stores the bytes without a terminating zero, so "red team" takes 8 bytes and its hex form in the
// output has 16 digits.
void set_text(bin_list& list, uint16_t key, const std::string& text) {
    wire_bin_set(list, key, text.data(), static_cast<uint32_t>(text.size()));
}

class MatchctlTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(server_.start({"--quiet"})) << server_.error(); }
    void TearDown() override {
        // The server is stopped here and not left to its destructor, so that its exit code can be
        // checked: a test whose body passed still fails when the shutdown goes wrong.
        auto code = server_.stop();
        EXPECT_EQ(code, 0) << "the server did not stop cleanly on SIGTERM";
    }

    // Creates a player and a room of their own, which ends up in p->room. Null means that either
    // step failed; a refused room also records the reason, a failed connection does not.
    std::unique_ptr<player> add_room_owner(const std::string& name, create_room_params params) {
        auto p = connect_player(server_.port(), name, ++next_key_);
        if (!p) return nullptr;
        auto r = p->tcp.create_room(params, p->room);
        if (!r) {
            ADD_FAILURE() << client_describe(r);
            return nullptr;
        }
        return p;
    }

    server_process server_;
    // Counted up before use, so the first key is 1001. That keeps generated keys apart from the
    // small ones the tests choose themselves, such as 2, 51 or 77.
    uint64_t next_key_ = 1000;
};

TEST_F(MatchctlTest, StatusCountsEveryRoomInUseWhateverItsWorld) {
    // The world summary covers worlds 1 to 16 only; room 17 must still count.
    auto in_three = add_room_owner("alice", {.world = 3, .slots = 4});
    auto in_seventeen = add_room_owner("bob", {.world = 17, .slots = 4});
    ASSERT_TRUE(in_three && in_seventeen);
    auto guest = connect_player(server_.port(), "carol", 77);
    ASSERT_TRUE(guest);
    // Carol joins the room in world 17, which gives the figures below: world 3 has 1 member, world
    // 17 has 2, and the total is 2 rooms with 3 members.
    ASSERT_TRUE(guest->tcp.join_room(in_seventeen->room->room_id, std::nullopt, nullptr, guest->room));

    auto r = matchctl_at(server_.port(), {"status"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("tcp     ok"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("udp     ok"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("world   rooms  members\n"), std::string::npos) << r.out;
    // The blanks are part of the expected text, so these checks pin the column widths as well as
    // the numbers.
    EXPECT_NE(r.out.find("    3       1        1\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("   17       1        2\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("total       2        3"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("players"), std::string::npos) << "room members are not players:\n" << r.out;
    EXPECT_NE(r.out.find("\nhealthy"), std::string::npos) << r.out;

    auto j = matchctl_at(server_.port(), {"status", "--json"});
    EXPECT_EQ(j.exit_code, 0) << j.err;
    EXPECT_TRUE(is_one_json_object(j.out)) << j.out;
    // Each world's count also under its earlier key, for the scripts that read it.
    for (const char* expected :
         {"\"healthy\":true", "{\"world\":3,\"rooms\":1,\"members\":1,\"players\":1}",
          "{\"world\":17,\"rooms\":1,\"members\":2,\"players\":2}", "\"rooms_in_use\":2",
          "\"room_members\":3", "\"server_name\":\"Vantrel PC match server\""})
        EXPECT_NE(j.out.find(expected), std::string::npos) << expected << " in " << j.out;
}

TEST_F(MatchctlTest, RoomsPagesThroughEveryRoomAndDecodesFlags) {
    std::vector<std::unique_ptr<player>> owners;
    // Worlds alternate between 1 and 2, so each gets 20 of the 40 rooms. The extra room in world 7
    // makes 41 in the full list and must not show up in the count for world 2.
    for (int i = 0; i < 40; ++i) {
        auto p = add_room_owner("owner" + std::to_string(i),
                                {.world = static_cast<uint32_t>(1 + i % 2), .slots = 2});
        ASSERT_TRUE(p);
        owners.push_back(std::move(p));
    }
    auto special = add_room_owner("zed", {.world = 7,
                                          .slots = 2,
                                          .flags = ROOM_FLAG_HANDOVER | ROOM_FLAG_CLOSED | 0x5,
                                          .has_password = 1,
                                          .password = 99});
    ASSERT_TRUE(special);

    auto r = matchctl_at(server_.port(), {"rooms"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The line break in front keeps a larger number that ends in 41 from matching.
    EXPECT_NE(r.out.find("\n41 rooms\n"), std::string::npos) << r.out;
    for (const auto& p : owners)
        EXPECT_NE(r.out.find(std::to_string(p->room->room_id) + " "), std::string::npos) << p->room->room_id;
    // Bits that have a name are listed by it, and what remains of the flags follows as one hex
    // number.
    EXPECT_NE(r.out.find("handover,closed,0x5"), std::string::npos) << r.out;
    // Cuts out the row of this one room, from its id to the end of the line, so that the password,
    // owner and slot checks cannot be met by another row. If the id is absent, substr gets npos
    // and throws, which fails the test too.
    std::string zed_row = r.out.substr(r.out.find(std::to_string(special->room->room_id)));
    zed_row = zed_row.substr(0, zed_row.find('\n'));
    EXPECT_NE(zed_row.find(" yes "), std::string::npos) << zed_row;
    EXPECT_NE(zed_row.find("zed"), std::string::npos) << zed_row;
    EXPECT_NE(zed_row.find("1/2"), std::string::npos) << zed_row;

    auto w = matchctl_at(server_.port(), {"rooms", "--world", "2", "--json"});
    ASSERT_EQ(w.exit_code, 0) << w.err;
    // The closing brace ends the number, so 200 would not match; in the next check the comma does
    // the same for world 1 against 10 or 17.
    EXPECT_NE(w.out.find("\"count\":20}"), std::string::npos) << w.out;
    EXPECT_EQ(w.out.find("\"world\":1,"), std::string::npos) << w.out;
}

TEST_F(MatchctlTest, RoomShowsMembersAndAttributesAsTextOrHex) {
    create_room_params params{.world = 2, .slots = 4, .room_value = 77};
    set_text(params.room_attrs, 1, "red team");
    // Starts with a zero byte, so the length has to be passed along; a string function would see
    // an empty value.
    const uint8_t binary[] = {0x00, 0x01, 0xff};
    wire_bin_set(params.room_attrs, 2, binary, sizeof binary);
    // Text that reads like hex must not come out like the bytes 00 ff.
    set_text(params.room_attrs, 3, "0x00ff");
    auto owner = add_room_owner("alice", params);
    ASSERT_TRUE(owner);
    auto guest = connect_player(server_.port(), "bob", 2);
    ASSERT_TRUE(guest);
    bin_list attrs{};
    set_text(attrs, 9, "ready");
    ASSERT_TRUE(guest->tcp.join_room(owner->room->room_id, std::nullopt, &attrs, guest->room));

    auto r = matchctl_at(server_.port(), {"room", std::to_string(owner->room->room_id)});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    for (const char* expected : {"members   2/4", "\"red team\"", "0x0001ff", "alice", "bob", "\"ready\"",
                                 "owner", "10.77.0.1", "10.77.0.2"})
        EXPECT_NE(r.out.find(expected), std::string::npos) << expected << " in\n" << r.out;

    auto j = matchctl_at(server_.port(), {"--json", "room", std::to_string(owner->room->room_id)});
    ASSERT_EQ(j.exit_code, 0) << j.err;
    EXPECT_TRUE(is_one_json_object(j.out)) << j.out;
    // The braces that close right after the hex string show that a value which is not text gets no
    // "text" field.
    EXPECT_NE(j.out.find("{\"key\":2,\"value\":{\"hex\":\"0001ff\"}}"), std::string::npos) << j.out;
    // The six characters of 0x00ff are the bytes 30 78 30 30 66 66. With both fields present, a
    // reader can tell this text from a value made of the two bytes 00 ff.
    EXPECT_NE(j.out.find("{\"key\":3,\"value\":{\"hex\":\"307830306666\",\"text\":\"0x00ff\"}}"),
              std::string::npos)
        << j.out;
    EXPECT_NE(j.out.find("{\"key\":1,\"value\":{\"hex\":\"726564207465616d\""), std::string::npos) << j.out;
    EXPECT_NE(j.out.find("\"room_value\":77"), std::string::npos) << j.out;
}

// Names and values are the players' bytes: terminal controls among them (C0,
// DEL, C1 as UTF-8, bidirectional and invisible format characters, bytes that
// are not UTF-8) must reach the operator escaped, as the console escapes them.
TEST_F(MatchctlTest, ControlBytesInNamesAndValuesAreEscapedInEveryTextOutput) {
    const std::string title = "\x1b]0;pwn\x07";  // sets the terminal title
    // The literal is split because a hex escape takes in as many hex digits as follow: in one
    // piece, \x9b and the 2 would be read as a single escape. The same goes for the e of "evil"
    // further down.
    const std::string c1 =
        "a\xc2\x9b"
        "2Jz\x7f";                              // CSI in its C1 form, then DEL
    // The name holds a real backslash and the letter n, not a line break.
    const std::string plain = "Zo\xc3\xab\\n";  // printable UTF-8 and a backslash
    const std::string bidi =
        "\xe2\x80\xae"
        "evil\xe2\x81\xa6";  // right-to-left override, isolate
    create_room_params params{.world = 5, .slots = 5};
    set_text(params.room_attrs, 1, "x\x1b[2Jy");
    auto owner = add_room_owner(title, params);
    ASSERT_TRUE(owner);
    auto second = connect_player(server_.port(), c1, 51);
    auto third = connect_player(server_.port(), plain, 52);
    ASSERT_TRUE(second && third);
    ASSERT_TRUE(second->tcp.join_room(owner->room->room_id, std::nullopt, nullptr, second->room));
    ASSERT_TRUE(third->tcp.join_room(owner->room->room_id, std::nullopt, nullptr, third->room));
    auto fourth = connect_player(server_.port(), bidi, 53);
    ASSERT_TRUE(fourth);
    ASSERT_TRUE(fourth->tcp.join_room(owner->room->room_id, std::nullopt, nullptr, fourth->room));

    auto rooms = matchctl_at(server_.port(), {"rooms"});
    auto room = matchctl_at(server_.port(), {"room", std::to_string(owner->room->room_id)});
    // The owner's name appears in both outputs, so both have to escape it. The other three names
    // and the attribute are looked for in the room output alone.
    for (const auto* r : {&rooms, &room}) {
        ASSERT_EQ(r->exit_code, 0) << r->err;
        // Bytes from 0x80 up pass this loop because printable UTF-8 needs them. That is why the C1
        // and bidirectional characters are searched for separately as whole sequences.
        for (unsigned char c : r->out)
            ASSERT_TRUE(c == '\n' || (c >= 0x20 && c != 0x7f)) << "raw control byte " << int(c) << " in\n"
                                                               << r->out;
        EXPECT_EQ(r->out.find("\xc2\x9b"), std::string::npos) << "raw C1 control";
        EXPECT_EQ(r->out.find("\xe2\x80\xae"), std::string::npos) << "raw bidirectional control";
        EXPECT_NE(r->out.find("\\x1b]0;pwn\\x07"), std::string::npos) << r->out;
    }
    // The backslash of the third name comes out doubled, so it cannot be taken for an escaped line
    // break, while its accented letter stays as it is. The room attribute contains an escape byte
    // and is therefore shown as hex instead of quoted text.
    for (const char* expected :
         {"a\\u{9b}2Jz\\x7f", "Zo\xc3\xab\\\\n", "0x781b5b324a79", "\\u{202e}evil\\u{2066}"})
        EXPECT_NE(room.out.find(expected), std::string::npos) << expected << " in\n" << room.out;

    auto j = matchctl_at(server_.port(), {"--json", "room", std::to_string(owner->room->room_id)});
    ASSERT_EQ(j.exit_code, 0) << j.err;
    EXPECT_TRUE(is_one_json_object(j.out)) << j.out;
    // The name_hex field gives back the exact bytes of the name (61 c2 9b 32 4a 7a 7f), whatever
    // the escaped form looks like.
    for (const char* expected : {"\"name\":\"\\u001b]0;pwn\\u0007\"", "\"name\":\"a\\u009b2Jz\\u007f\"",
                                 "\"name_hex\":\"61c29b324a7a7f\"", "\"name\":\"Zo\xc3\xab\\\\n\"",
                                 "\"name\":\"\\u202eevil\\u2066\""})
        EXPECT_NE(j.out.find(expected), std::string::npos) << expected << " in " << j.out;
}

TEST_F(MatchctlTest, RoomThatDoesNotExistFailsWithTheServersReason) {
    auto r = matchctl_at(server_.port(), {"room", "999999"});
    // The server was reached and answered, so this is the general failure code 1 and not the 3 for
    // an unreachable server.
    EXPECT_EQ(r.exit_code, CTL_EXIT_FAILED);
    EXPECT_NE(r.err.find("no such room"), std::string::npos) << r.err;
}

TEST_F(MatchctlTest, PingReportsTcpAndUdpRoundTrips) {
    auto r = matchctl_at(server_.port(), {"ping", "--count", "5"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("tcp       5"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("udp       5"), std::string::npos) << r.out;
    // Here the count is attached with an equals sign, where the run above gave it as a separate
    // argument; both forms have to work.
    auto j = matchctl_at(server_.port(), {"ping", "--count=3", "--json"});
    ASSERT_EQ(j.exit_code, 0) << j.err;
    EXPECT_NE(j.out.find("\"tcp\":{\"count\":3,"), std::string::npos) << j.out;
    EXPECT_NE(j.out.find("\"udp\":{\"count\":3,"), std::string::npos) << j.out;
}

// Columns line up by what a terminal shows, not by bytes: names with
// accents, East Asian characters and combining marks.
TEST_F(MatchctlTest, RoomPadsNamesByDisplayWidth) {
    auto owner = add_room_owner("J\xc3\xb6rg", {.world = 1, .slots = 8});
    ASSERT_TRUE(owner);
    std::vector<std::unique_ptr<player>> others;
    // Byte length and width differ on purpose: the second name has 6 bytes and 4 columns, the
    // third has 6 bytes and 2 columns. Padding by bytes would shift their addresses against the
    // row of "plain".
    for (const char* name : {"plain", "\xe5\xbc\xa0\xe4\xbc\x9f",
                             "e\xcc\x81"
                             "e\xcc\x81"}) {
        others.push_back(connect_player(server_.port(), name, ++next_key_));
        ASSERT_TRUE(others.back());
        ASSERT_TRUE(
            others.back()->tcp.join_room(owner->room->room_id, std::nullopt, nullptr, others.back()->room));
    }
    auto r = matchctl_at(server_.port(), {"room", std::to_string(owner->room->room_id)});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The column where each member's address starts, counted in characters
    // a terminal shows (wide ones twice, combining marks not at all).
    std::vector<size_t> starts;
    size_t line_start = 0;
    while (line_start < r.out.size()) {
        size_t end = r.out.find('\n', line_start);
        std::string line = r.out.substr(line_start, end - line_start);
        // A last line without a line break makes find return npos; the start then moves to the end
        // of the text and the loop stops.
        line_start = end == std::string::npos ? r.out.size() : end + 1;
        size_t at = line.find("10.77.");
        // Lines without a member address, such as headings, say nothing about the alignment and
        // are skipped.
        if (at == std::string::npos) continue;
        std::string before = line.substr(0, at);
        size_t columns = 0;
        for (size_t i = 0; i < before.size(); ++i) {
            auto c = static_cast<unsigned char>(before[i]);
            // Bytes of the form 10xxxxxx continue a character whose first byte was already dealt
            // with. The owner's name thus counts 1 + 1 + 0 + 1 + 1 = 4 columns for its 5 bytes.
            if ((c & 0xc0) == 0x80) continue;
            if (c == 0xcc) continue;       // U+0300 to U+033F: a combining mark
            columns += c >= 0xe0 ? 2 : 1;  // the three-byte letters here are wide
        }
        starts.push_back(columns);
    }
    // One row for the owner and three for the others. Without this check, an output with no
    // addresses would pass the comparison below.
    ASSERT_EQ(starts.size(), 4u) << r.out;
    for (size_t s : starts)
        EXPECT_EQ(s, starts[0]) << r.out;
}

// ---------------------------------------------------------------- no server, bad servers, bad usage

// Every failure of a --json command is one JSON object on standard output
// that carries the exit code, which itself is unchanged.
TEST_F(MatchctlTest, JsonFailuresAreJsonObjectsWithTheExitCode) {
    // Bound without listening for the whole test, so it stays refused.
    held_port closed_port = held_port::pick();
    ASSERT_TRUE(closed_port);
    uint16_t closed = closed_port.number();
    struct failure {
        std::vector<std::string> args;
        int exit_code;
    };
    // With nothing listening, status exits with 1, since being unhealthy is its finding, while
    // rooms, room and ping exit with 3. The last three cases fail on their arguments, before a
    // server matters.
    const std::vector<failure> cases = {
        {{"--port", std::to_string(server_.port()), "room", "999999"}, CTL_EXIT_FAILED},
        {{"--port", std::to_string(closed), "rooms"}, CTL_EXIT_UNREACHABLE},
        {{"--port", std::to_string(closed), "room", "1000"}, CTL_EXIT_UNREACHABLE},
        {{"--port", std::to_string(closed), "ping"}, CTL_EXIT_UNREACHABLE},
        {{"--port", std::to_string(closed), "status"}, CTL_EXIT_FAILED},
        {{"ping", "--count", "0"}, CTL_EXIT_USAGE},
        {{"bogus"}, CTL_EXIT_USAGE},
        {{"--port", "70000", "rooms"}, CTL_EXIT_USAGE},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        // The options go in front of whatever the case holds, so --json has been read by the time
        // a later argument turns out to be wrong.
        args.insert(args.begin(), {"--timeout", "1000", "--json"});
        auto r = matchctl(args);
        std::string shown;
        for (const auto& a : args)
            shown += a + " ";
        EXPECT_EQ(r.exit_code, c.exit_code) << shown << r.out << r.err;
        EXPECT_TRUE(is_one_json_object(r.out)) << shown << "\n" << r.out;
        EXPECT_NE(r.out.find("\"ok\":false"), std::string::npos) << shown << r.out;
        EXPECT_NE(r.out.find("\"exit_code\":" + std::to_string(c.exit_code)), std::string::npos)
            << shown << r.out;
    }
}

TEST(MatchctlUnreachable, StatusWithNothingListeningExitsOneQuickly) {
    held_port closed = held_port::pick();
    ASSERT_TRUE(closed);
    auto start = std::chrono::steady_clock::now();
    // No --timeout is given, so a refused connection has to end the run by itself within the 5 s
    // checked below.
    auto r = matchctl({"--port", std::to_string(closed.number()), "status"});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, CTL_EXIT_FAILED) << r.out << r.err;
    EXPECT_NE(r.out.find("NOT healthy"), std::string::npos) << r.out;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// Accepts one connection on 127.0.0.1 and answers the first frame with `reply`
// A socket listening on 127.0.0.1 at a port the system picks (a stand-in
// needs no port of the test range: nothing else is told of it but the test).
int listen_on_loopback(uint16_t& port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port in the zeroed address is 0, which tells the system to pick a free one; getsockname
    // then reads back which one it was.
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // From here on the system queues connections, so matchctl can connect before the serving
    // thread has reached accept.
    listen(fd, 4);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

// (built from the request's id); no reply at all when it returns nothing.
class stand_in_server {
  public:
    explicit stand_in_server(std::function<std::vector<uint8_t>(uint32_t)> reply) {
        // The listener comes first: the port must be known when the constructor returns, because
        // tests build the command line from it, and the thread uses fd_ from its first step.
        fd_ = listen_on_loopback(port_);
        thread_ = std::thread([this, reply] { serve(reply); });
    }
    ~stand_in_server() {
        // Joins before closing, as the thread may still be polling fd_. If nobody connects, this
        // waits until the 10 s poll in serve() runs out.
        thread_.join();
        close(fd_);
    }
    uint16_t port() const { return port_; }

  private:
    // Also true when the peer has closed the connection; the recv that follows then returns 0,
    // which the callers take as the end.
    static bool readable(int fd, int ms) {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, ms) == 1;
    }
    void serve(const std::function<std::vector<uint8_t>(uint32_t)>& reply) {
        if (!readable(fd_, 10000)) return;
        int c = accept(fd_, nullptr, nullptr);
        uint8_t header[12];
        size_t got = 0;
        // TCP may deliver the 12 header bytes in pieces, for example 5 and then 7, so the loop
        // collects them until the header is complete, the peer closes or 5 s pass in silence.
        while (got < sizeof header && readable(c, 5000)) {
            ssize_t n = recv(c, header + got, sizeof header - got, 0);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        if (got == sizeof header) {
            uint32_t id = 0;
            // The request id is the one field needed: it goes into the reply so that the client
            // can match it to its request.
            wire_parse_header(header, nullptr, &id);
            auto bytes = reply(id);
            // MSG_NOSIGNAL keeps a client that has already gone from ending the whole test process
            // with SIGPIPE.
            if (!bytes.empty()) send(c, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        }
        // Hold the connection until the client gives up.
        uint8_t sink[4096];
        // Closing at once would show matchctl an end of stream where the silent case needs a
        // timeout. Reading on also takes in the request's payload, since closing with unread bytes
        // can cause a reset that overtakes the reply.
        while (readable(c, 10000) && recv(c, sink, sizeof sink, 0) > 0) {
        }
        close(c);
    }

    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

TEST(MatchctlStandIn, RefusedHelloHasItsOwnExitCode) {
    // An error payload is the code as a 32-bit number followed by the text, sent under the id of
    // the hello it answers.
    stand_in_server server([](uint32_t id) {
        payload_writer w;
        wire_put_u32(w.buf(), ERR_IN_USE);
        wire_put_string(w.buf(), "name already in use");
        return client_build_frame(MSG_ERROR, id, w.bytes());
    });
    auto r = matchctl({"--port", std::to_string(server.port()), "--timeout", "2000", "rooms"});
    EXPECT_EQ(r.exit_code, CTL_EXIT_HELLO_REFUSED) << r.err;
    EXPECT_NE(r.err.find("name already in use"), std::string::npos) << r.err;
}

TEST(MatchctlStandIn, RefusedHelloUnderJsonIsAJsonObject) {
    stand_in_server server([](uint32_t id) {
        payload_writer w;
        wire_put_u32(w.buf(), ERR_IN_USE);
        wire_put_string(w.buf(), "name \x1b[31min use");
        return client_build_frame(MSG_ERROR, id, w.bytes());
    });
    auto r = matchctl({"--port", std::to_string(server.port()), "--timeout", "2000", "--json", "ping"});
    EXPECT_EQ(r.exit_code, CTL_EXIT_HELLO_REFUSED) << r.err;
    EXPECT_TRUE(is_one_json_object(r.out)) << r.out;
    EXPECT_NE(r.out.find("\\u001b[31min use"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("\\x1b[31min use"), std::string::npos)
        << "the error text is escaped on stderr too: " << r.err;
}

TEST(MatchctlStandIn, MalformedHelloReplyIsReportedNotCrashedOn) {
    stand_in_server server([](uint32_t id) {
        // The frame around these five bytes is well formed, so the reply gets as far as the hello
        // decoder and fails there. Nobody refused the hello, hence exit code 1 and not 4.
        const std::vector<uint8_t> truncated = {1, 0, 0, 0, 5};
        return client_build_frame(MSG_HELLO_REPLY, id, truncated);
    });
    auto r = matchctl({"--port", std::to_string(server.port()), "--timeout", "2000", "room", "1000"});
    EXPECT_EQ(r.exit_code, CTL_EXIT_FAILED) << r.err;
    EXPECT_NE(r.err.find("bad reply"), std::string::npos) << r.err;
}

TEST(MatchctlStandIn, SilentServerMakesStatusFailWithinTheTimeout) {
    // An empty vector makes the listener stay silent while it keeps the connection open.
    stand_in_server server([](uint32_t) { return std::vector<uint8_t>{}; });
    auto start = std::chrono::steady_clock::now();
    auto r = matchctl({"--port", std::to_string(server.port()), "--timeout", "300", "status"});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, CTL_EXIT_FAILED) << r.out << r.err;
    EXPECT_NE(r.out.find("timeout"), std::string::npos) << r.out;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// ---------------------------------------------------------------- top

class MatchctlTopTest : public ::testing::Test {
  protected:
    void SetUp() override {
        held_port hold = held_port::pick();
        ASSERT_TRUE(hold);
        // The number is copied out first, because the server's option and metrics() need it after
        // the holder has been moved away.
        metrics_ = hold.number();
        // Has to come before the server starts, since the server binds this port itself.
        hold.hand_over();
        metrics_hold_ = std::move(hold);
        ASSERT_TRUE(server_.start({"--quiet", "--metrics", "127.0.0.1:" + std::to_string(metrics_)}))
            << server_.error();
    }
    void TearDown() override { EXPECT_EQ(server_.stop(), 0); }

    std::string metrics() const { return "127.0.0.1:" + std::to_string(metrics_); }

    server_process server_;
    uint16_t metrics_ = 0;
    held_port metrics_hold_;
};

TEST_F(MatchctlTopTest, ShowsEachPlayersFiguresWithTheSenderOfBadDatagramsMarked) {
    // The name carries a colour sequence, so that top has a terminal control to escape; its six
    // bytes are the 611b5b33316d expected in name_hex.
    auto alice = connect_player(server_.port(), "a\x1b[31m", 501);
    auto bob = connect_player(server_.port(), "bob", 502);
    ASSERT_TRUE(alice && bob);
    ASSERT_TRUE(alice->tcp.create_room({.world = 2, .slots = 4}, alice->room));
    ASSERT_TRUE(bob->tcp.join_room(alice->room->room_id, std::nullopt, nullptr, bob->room));
    relay_client ua, ub;
    ASSERT_TRUE(ua.open("127.0.0.1", server_.port()));
    ASSERT_TRUE(ub.open("127.0.0.1", server_.port()));
    // Both sides register first: the relay needs alice's endpoint to accept her datagrams and
    // bob's to deliver them.
    ASSERT_TRUE(
        ua.register_endpoint(alice->hello.virtual_address, alice->hello.relay_token, 0, std::nullopt, 2000));
    ASSERT_TRUE(
        ub.register_endpoint(bob->hello.virtual_address, bob->hello.relay_token, 0, std::nullopt, 2000));
    // Three registrations with a wrong token, then five datagrams to bob; the
    // relay takes them in order, so once bob has the five the drops are counted.
    auto wrong = relay_client::build_registration(alice->hello.virtual_address, alice->hello.relay_token + 1,
                                                  0, std::nullopt);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(ua.send_raw(wrong));
    const std::vector<uint8_t> payload(20, 7);
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(ua.send_data(alice->hello.virtual_address, bob->hello.virtual_address, payload));
    std::vector<uint8_t> got;
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(ub.receive_bytes(got, 2000)) << "datagram " << i << " not relayed";

    auto json = matchctl({"--json", "top", "--metrics", metrics()});
    EXPECT_EQ(json.exit_code, 0) << json.out << json.err;
    EXPECT_TRUE(is_one_json_object(json.out)) << json.out;
    // The share is 3 dropped out of 3 + 5 = 8 datagrams, which is 0.3750; alice's valid
    // registration is not part of the sum, or it would be 3 of 9. Bob sent nothing bad and stays
    // at 0.
    for (const std::string& part :
         std::vector<std::string>{"\"player_count\":2,", "\"room_count\":1,",
                                  "\"name\":\"a\\u001b[31m\",\"name_hex\":\"611b5b33316d\",\"room_id\":" +
                                      std::to_string(alice->room->room_id),
                                  "\"dropped\":3,\"drop_share\":0.3750,", "\"marks\":[\"dropped\"]}",
                                  "\"name\":\"bob\"", "\"dropped\":0,\"drop_share\":0.0000,"})
        EXPECT_NE(json.out.find(part), std::string::npos) << part << "\nin\n" << json.out;

    // A count of 1 makes top print a single picture and return.
    auto text = matchctl({"top", "--metrics", metrics(), "--count", "1"});
    EXPECT_EQ(text.exit_code, 0) << text.out << text.err;
    EXPECT_EQ(text.out.find('\x1b'), std::string::npos) << "no raw escape reaches a terminal:\n" << text.out;
    // The exclamation mark in front singles out the player with dropped datagrams; in the room's
    // member list the star after a name stands for the owner.
    EXPECT_NE(text.out.find("! a\\x1b[31m"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("a\\x1b[31m*, bob"), std::string::npos) << "the room with its owner first:\n"
                                                                    << text.out;
    EXPECT_NE(text.out.find("dropped\n"), std::string::npos) << text.out;
}

// A hundred pings stay under the registration budget: one registration, then
// data datagrams through the relay, and the server drops nothing.
TEST_F(MatchctlTopTest, PingOfAHundredSpendsOneRegistration) {
    auto r = matchctl({"--port", std::to_string(server_.port()), "--json", "ping", "--count", "100"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    // Reads a number from the "udp" object. The search starts there because "tcp" comes with the
    // same keys; a missing key gives -1. The 3 skips two quotes and a colon, so for "count" the
    // number starts 8 characters on, and stol stops at the first character that is not a digit.
    auto figure = [&](const std::string& key) {
        size_t at = r.out.find("\"udp\":{");
        at = r.out.find("\"" + key + "\":", at);
        return at == std::string::npos ? -1 : std::stol(r.out.substr(at + key.size() + 3));
    };
    // A datagram may get lost even on loopback, so the sum has to be 100 and at least one ping
    // must have come back, instead of all hundred.
    EXPECT_EQ(figure("count") + figure("lost"), 100) << r.out;
    EXPECT_GE(figure("count"), 1) << r.out;
    auto status = matchctl({"--json", "top", "--metrics", metrics()});
    ASSERT_EQ(status.exit_code, 0) << status.err;
    // The proof is in the server's own counters: a registration for each ping would have run into
    // the rate limit and shown up under registration_rate.
    std::string body = http_get(metrics_, "/metrics");
    EXPECT_NE(body.find("matchserver_datagrams_dropped_total{reason=\"registration_rate\"} 0\n"),
              std::string::npos)
        << body;
    EXPECT_NE(body.find("matchserver_datagrams_dropped_total{reason=\"bad_token\"} 0\n"), std::string::npos);
}

// Not quiet, so that a hello would show: health says none.
TEST(MatchctlHealth, AsksTheProbesAndWritesNothingOnTheConsole) {
    held_port hold = held_port::pick();
    ASSERT_TRUE(hold);
    std::string metrics = "127.0.0.1:" + std::to_string(hold.number());
    hold.hand_over();
    server_process server;
    ASSERT_TRUE(server.start({"--metrics", metrics})) << server.error();
    auto owner = connect_player(server.port(), "owner", 77);
    ASSERT_TRUE(owner);
    ASSERT_TRUE(owner->tcp.create_room({.world = 1, .slots = 4}, owner->room));
    // The line about the player and the room has to be out before the lines are counted; arriving
    // later, it would look like something health had caused.
    ASSERT_TRUE(server.wait_for_line("Server: 1 player online, 1 room", 5000));
    size_t lines = server.process().lines().size();
    for (int i = 0; i < 5; ++i) {
        auto r = matchctl({"health", "--metrics", metrics});
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_EQ(r.out, "alive   ok\nready   ready\nhealthy\n");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a count line would be out by now
    // The same count after five runs and a pause shows that health does not log in as a player,
    // for that would have added a line.
    EXPECT_EQ(server.process().lines().size(), lines) << server.process().text();

    ASSERT_TRUE(server.process().send_signal(SIGUSR1));
    // Waits for the server's own word that draining has begun; asked right after the signal, the
    // probe could still say ready.
    ASSERT_TRUE(server.wait_for_line("Server: draining:", 5000));
    // With --ready the exit code follows readiness, so a draining server gives 1. The same
    // question without it gives 0, because the process is still alive.
    auto ready = matchctl({"--json", "health", "--metrics", metrics, "--ready"});
    EXPECT_EQ(ready.exit_code, CTL_EXIT_FAILED) << ready.out;
    EXPECT_TRUE(is_one_json_object(ready.out)) << ready.out;
    EXPECT_NE(
        ready.out.find("\"alive\":true,\"alive_text\":\"ok\",\"ready\":false,\"ready_text\":\"draining\""),
        std::string::npos)
        << ready.out;
    auto alive = matchctl({"health", "--metrics", metrics});
    EXPECT_EQ(alive.exit_code, 0) << "draining is alive: " << alive.out;
    EXPECT_EQ(alive.out, "alive   ok\nready   draining\nhealthy\n");
    EXPECT_EQ(server.stop(), 0);
}

TEST(MatchctlTop, WithoutAMetricsListenerItFailsAsUnreachable) {
    held_port closed = held_port::pick();  // bound without listening for the whole test
    ASSERT_TRUE(closed);
    uint16_t port = closed.number();
    std::string address = "127.0.0.1:" + std::to_string(port);
    // top and health talk to the metrics address and not to the player port, so a refused
    // connection there counts as unreachable, and the message repeats the address to start the
    // server with.
    auto r = matchctl({"--timeout", "2000", "top", "--metrics", address});
    EXPECT_EQ(r.exit_code, CTL_EXIT_UNREACHABLE) << r.out << r.err;
    EXPECT_NE(r.err.find("the server serves metrics only when started with --metrics " + address),
              std::string::npos)
        << "says how to get a listener: " << r.err;
    auto health = matchctl({"--timeout", "2000", "health", "--metrics", address});
    EXPECT_EQ(health.exit_code, CTL_EXIT_UNREACHABLE) << health.out << health.err;
    EXPECT_NE(health.err.find("started with --metrics"), std::string::npos) << health.err;
    auto j = matchctl({"--timeout", "2000", "--json", "top", "--metrics", address});
    EXPECT_EQ(j.exit_code, CTL_EXIT_UNREACHABLE);
    EXPECT_TRUE(is_one_json_object(j.out)) << j.out;
}

// Accepts one connection on 127.0.0.1, reads a request head and answers with
// `response`, then closes: a metrics listener that may be anything.
class http_stand_in {
  public:
    // The response is sent as it stands, without a check or an added header, so it may be
    // something other than HTTP.
    explicit http_stand_in(std::string response) {
        fd_ = listen_on_loopback(port_);
        thread_ = std::thread([this, response] { serve(response); });
    }
    ~http_stand_in() {
        thread_.join();
        close(fd_);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  private:
    void serve(const std::string& response) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1) return;
        int c = accept(fd_, nullptr, nullptr);
        std::string head;
        char chunk[1024];
        pollfd r{c, POLLIN, 0};
        // Reads up to the blank line that ends a request head, and gives up at 64 KiB, after 5 s
        // of silence or when the peer closes. The answer goes out in each of these cases.
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536 && poll(&r, 1, 5000) == 1) {
            ssize_t n = recv(c, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            head.append(chunk, static_cast<size_t>(n));
        }
        send(c, response.data(), response.size(), MSG_NOSIGNAL);
        close(c);
    }

    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

// No Content-Length is given, so the body ends where the connection closes; the listeners here
// close right after sending.
std::string ok_with(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n" + body;
}

TEST(MatchctlTop, AMetricsListenerThatSendsNonsenseOrHostileTextIsHandled) {
    // A hundred nested arrays are valid JSON, so the depth alone is what matchctl turns down.
    const std::string deep = std::string(100, '[') + std::string(100, ']');
    struct top_case {
        std::string response;
        int exit_code;
        const char* in_output;  // in stdout for 0, else in stderr
    };
    const std::vector<top_case> cases = {
        {"HTTP/1.1 404 Not Found\r\n\r\nnot found\n", CTL_EXIT_UNREACHABLE, "HTTP status 404"},
        {"SSH-2.0-OpenSSH_9.2\r\n", CTL_EXIT_UNREACHABLE, "malformed HTTP response"},
        {ok_with("{\"players\":[1,"), CTL_EXIT_FAILED, "not what a matchserver sends"},
        {ok_with("{\"players\":3}"), CTL_EXIT_FAILED, "not what a matchserver sends"},
        {ok_with(deep), CTL_EXIT_FAILED, "nested too deep"},
        {ok_with("{\"player_count\":1,\"players\":[{\"id\":4,\"name\":\"x\\u001b]0;owned\\u0007\\ud800\"}],"
                 "\"rooms\":[{\"room_id\":1000,\"slots\":4,\"owner\":4,\"members\":[4]}]}"),
         0, "x\\x1b]0;owned\\x07\xef\xbf\xbd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.response.substr(0, 60));
        http_stand_in server(c.response);
        auto r = matchctl({"--timeout", "3000", "top", "--metrics", server.address(), "--count", "1"});
        EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
        EXPECT_NE((c.exit_code == 0 ? r.out : r.err).find(c.in_output), std::string::npos) << r.out << r.err;
        EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << "a raw escape reached the terminal";
        EXPECT_EQ(r.out.find('\x07'), std::string::npos);
    }
}

// ---------------------------------------------------------------- upgrade

// Answers every connection on 127.0.0.1 until it goes: each request by
// `answer` (given its head and how many came before), then closes. Keeps
// the heads, so a test can see what matchctl asked.
class http_script {
  public:
    using answer_fn = std::function<std::string(const std::string& head, int index)>;
    explicit http_script(answer_fn answer) : answer_(std::move(answer)) {
        fd_ = listen_on_loopback(port_);
        thread_ = std::thread([this] { serve(); });
    }
    ~http_script() {
        // The thread looks at this flag between polls of 20 ms, so the join is short unless a
        // request is still being read. The socket is closed after that, when the thread no longer
        // uses it.
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // Returns a copy made under the lock, since the serving thread may add to the list at the same
    // time.
    std::vector<std::string> heads() {
        std::lock_guard<std::mutex> lock(mutex_);
        return heads_;
    }

  private:
    // The head, and the body its Content-Length names (read, so that the
    // close sends no reset ahead of the answer).
    static std::string read_request(int c) {
        std::string got;
        char chunk[1024];
        pollfd r{c, POLLIN, 0};
        size_t want = std::string::npos;
        while (got.size() < 65536 && poll(&r, 1, 5000) == 1) {
            ssize_t n = recv(c, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            got.append(chunk, static_cast<size_t>(n));
            size_t end = got.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            if (want == std::string::npos) {
                size_t at = got.find("Content-Length: ");
                // Worked out once, when the head is complete. With the blank line at offset 100
                // and a 5-byte body the target is 100 + 4 + 5 = 109 bytes. Without the header, at
                // is npos, which is not below end, so the request ends with its head.
                want = end + 4 + (at < end ? std::stoul(got.substr(at + 16)) : 0);
            }
            if (got.size() >= want) break;
        }
        return got;
    }
    void serve() {
        for (int index = 0; !stop_;) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20) != 1) continue;
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            std::string request = read_request(c);
            std::string head = request.substr(0, request.find("\r\n\r\n"));
            {
                // The head is stored before the answer goes out, so once matchctl has its answer
                // and exits, heads() contains that request.
                std::lock_guard<std::mutex> lock(mutex_);
                heads_.push_back(head);
            }
            // Runs on the serving thread, so whatever the answer function shares with the test has
            // to be atomic or locked. An empty string sends nothing, and the client sees the
            // connection close without a byte.
            std::string response = answer_(head, index++);
            send(c, response.data(), response.size(), MSG_NOSIGNAL);
            close(c);
        }
    }

    answer_fn answer_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> heads_;
    std::thread thread_;
};

// A token file for the admin commands, removed at the end of the test.
struct token_file {
    std::string path;
    token_file() {
        // An array and not a pointer to a literal, because mkstemp writes the name it has chosen
        // over the X characters.
        char name[] = "/tmp/matchctl-token-XXXXXX";
        int fd = mkstemp(name);
        // The file ends in a line break, as one written by an editor would; the token has to reach
        // the server without it.
        EXPECT_EQ(write(fd, "s3cret\n", 7), 7);
        close(fd);
        path = name;
    }
    ~token_file() { unlink(path.c_str()); }
};

// A /status of a server with 3 players in 1 room, as the upgrade reads it.
std::string upgrade_status(long long pid, const char* state, const char* failure_at, const char* failure,
                           bool draining = false) {
    // The failure and its time are inserted as raw JSON, so a caller passes null or a string with
    // its quotes. In the parameters the time comes before the text, in the output after it. Pid
    // 100 is the old process with 0 upgrades; another pid reports 1.
    return ok_with(
        format_json("{\"player_count\":3,\"room_count\":1,\"draining\":%s,\"pid\":%lld,"
                    "\"upgrade\":{\"state\":\"%s\",\"upgrades\":%d,\"last_failure\":%s,"
                    "\"last_failure_at\":%s}}",
                    draining ? "true" : "false", pid, state, pid == 100 ? 0 : 1, failure, failure_at));
}

std::string http_json(int status, const char* reason, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n" + body;
}

bool is_post_upgrade(const std::string& head) {
    // rfind with position 0 tries the start of the text alone, so this is a prefix test.
    return head.rfind("POST /admin/upgrade HTTP/1.1", 0) == 0;
}

TEST(MatchctlUpgrade, BadCommandLinesExitTwoBeforeAnythingIsAsked) {
    token_file token;
    held_port closed = held_port::pick();  // nothing listens: a request would fail with 3
    ASSERT_TRUE(closed);
    std::string metrics = "127.0.0.1:" + std::to_string(closed.number());
    // The deadlines 0 and 3601 lie just outside the accepted range, and 5s has a unit where a
    // plain number is expected.
    const std::vector<std::vector<std::string>> cases = {
        {"upgrade", "now"},
        {"upgrade", "--deadline", "0"},
        {"upgrade", "--deadline", "3601"},
        {"upgrade", "--deadline", "5s"},
        {"upgrade", "--reason", "friday"},
        {"upgrade", "--metrics", "127.0.0.1"},
    };
    // Copied and not referenced, because the token file and the metrics address are added to each
    // case.
    for (auto args : cases) {
        std::string shown;
        for (const auto& a : args)
            shown += a + " ";
        args.insert(args.end(), {"--token-file", token.path});
        // The case that tests a bad --metrics keeps its own value; a second one behind it could
        // replace the value under test.
        if (args[1] != "--metrics") args.insert(args.end(), {"--metrics", metrics});
        auto r = matchctl(args);
        EXPECT_EQ(r.exit_code, CTL_EXIT_USAGE) << shown << "\n" << r.out << r.err;
        EXPECT_FALSE(r.err.empty()) << shown;
    }
    // Removes the variable from the environment, since one set on the machine that runs the tests
    // could supply a token file and hide the error.
    auto no_token = run_command({"/usr/bin/env", "-u", "MATCHCTL_TOKEN_FILE", sibling_binary("matchctl"),
                                 "upgrade", "--metrics", metrics},
                                CTL_RUN_TIMEOUT_MS);
    EXPECT_EQ(no_token.exit_code, CTL_EXIT_USAGE) << no_token.err;
    EXPECT_NE(no_token.err.find("--token-file"), std::string::npos) << no_token.err;
}

TEST(MatchctlUpgrade, RefusalsAreReportedWithTheirExitCodeAndNothingIsWaitedFor) {
    token_file token;
    struct refusal_case {
        std::string answer;
        int exit_code;
        const char* in_err;
    };
    // A 401 has an exit code of its own, 5, and the other refusals share 1. That includes the 404,
    // which for top means unreachable: here /status has already answered, so the server is there
    // and just lacks the upgrade.
    const std::vector<refusal_case> cases = {
        {http_json(401, "Unauthorized", "{\"error\":\"not authorised\"}"), CTL_EXIT_NOT_AUTHORISED,
         "not authorised"},
        {http_json(409, "Conflict", "{\"error\":\"an upgrade is under way\"}"), CTL_EXIT_FAILED,
         "refused: an upgrade is under way"},
        {http_json(501, "Not Implemented", "{\"error\":\"live upgrade is not available on this platform\"}"),
         CTL_EXIT_FAILED, "refused: live upgrade is not available on this platform"},
        {"HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\nnot found\n", CTL_EXIT_FAILED,
         "no /admin/upgrade"},
        {http_json(500, "Internal Server Error", "{\"error\":\"no \\u001b[2Jway\"}"), CTL_EXIT_FAILED,
         "HTTP 500: no \\x1b[2Jway"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.substr(0, 40));
        // The baseline reading has to succeed, or matchctl would stop before it sends the POST
        // that the case is about.
        http_script server([&c](const std::string& head, int) {
            return is_post_upgrade(head) ? c.answer : upgrade_status(100, "idle", "null", "null");
        });
        auto r = matchctl({"--timeout", "2000", "upgrade", "--metrics", server.address(), "--token-file",
                           token.path, "--deadline", "2"});
        EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
        EXPECT_NE(r.err.find(c.in_err), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << "a raw escape reached the terminal";
        auto heads = server.heads();
        ASSERT_EQ(heads.size(), 2u) << "the baseline /status and the POST, no polls after a refusal";
        EXPECT_EQ(heads[0].rfind("GET /status", 0), 0u) << heads[0];
        EXPECT_TRUE(is_post_upgrade(heads[1])) << heads[1];
        // Matching the line breaks on both sides pins the whole header line, so a line break
        // carried over from the token file would show.
        EXPECT_NE(heads[1].find("\r\nAuthorization: Bearer s3cret\r\n"), std::string::npos) << heads[1];
    }
    // Under --json a refusal is one object with its exit code.
    http_script server([](const std::string& head, int) {
        return is_post_upgrade(head) ? http_json(409, "Conflict", "{\"error\":\"an upgrade is under way\"}")
                                     : upgrade_status(100, "running", "null", "null");
    });
    auto j = matchctl({"--json", "upgrade", "--metrics", server.address(), "--token-file", token.path});
    EXPECT_EQ(j.exit_code, CTL_EXIT_FAILED);
    EXPECT_TRUE(is_one_json_object(j.out)) << j.out;
    EXPECT_NE(j.out.find("\"exit_code\":1"), std::string::npos) << j.out;
}

TEST(MatchctlUpgrade, FollowsStatusToTheOutcome) {
    token_file token;
    const std::string started = http_json(202, "Accepted", "{\"upgrade\":\"started\",\"pid\":100}");
    const std::string gap = "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\n\r\nbusy\n";
    struct outcome_case {
        const char* name;
        std::string before;              // /status before the request
        std::vector<std::string> polls;  // /status after it, the last one repeated
        int exit_code;
        const char* in_output;  // in stdout for 0, else in stderr
    };
    // Success is a new pid, even after a 503 and a closed connection in between. A failure counts
    // when its time differs from the baseline, 1001 against 1000. The third case keeps the old
    // failure and stays running, so the deadline of 1 s ends it. In the last, the pid stays and
    // draining turns true.
    const std::vector<outcome_case> cases = {
        {"a new pid after a moment without /status",
         upgrade_status(100, "idle", "null", "null"),
         {upgrade_status(100, "running", "null", "null"), gap, "",
          upgrade_status(200, "idle", "null", "null")},
         0,
         "upgrade started: pid 100 hands over to a new process\nupgraded: pid 100 -> 200 (3 players, 1 "
         "room)\n"},
        {"a failure newer than the one before",
         upgrade_status(100, "idle", "1000", "\"an old failure\""),
         {upgrade_status(100, "running", "1000", "\"an old failure\""),
          upgrade_status(100, "idle", "1001", "\"the new process exited with status 1 \\u001b[31m\"")},
         CTL_EXIT_FAILED,
         "upgrade failed: the new process exited with status 1 \\x1b[31m; pid 100 serves on"},
        {"the failure that was there before is not this one's",
         upgrade_status(100, "idle", "1000", "\"an old failure\""),
         {upgrade_status(100, "running", "1000", "\"an old failure\"")},
         CTL_EXIT_FAILED,
         "no hand-over within 1 s; pid 100 still serves (upgrade state: running)"},
        {"a drain in place of the hand-over",
         upgrade_status(100, "idle", "null", "null"),
         {upgrade_status(100, "running", "null", "null"), upgrade_status(100, "idle", "null", "null", true)},
         CTL_EXIT_FAILED,
         "drains instead"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> polls{-1};  // -1: the reading before the request
        http_script server([&](const std::string& head, int) {
            if (is_post_upgrade(head)) return started;
            // The first GET takes -1 and gets the baseline; later ones take 0, 1, 2 and so on,
            // while the POST leaves the count alone. In the first case, poll 0 shows running, 1
            // the 503, 2 an empty answer and 3 the new pid. The min keeps further polls on the
            // last entry.
            int i = polls++;
            if (i < 0) return c.before;
            return c.polls[std::min<size_t>(static_cast<size_t>(i), c.polls.size() - 1)];
        });
        auto start = std::chrono::steady_clock::now();
        auto r = matchctl({"--timeout", "2000", "upgrade", "--metrics", server.address(), "--token-file",
                           token.path, "--deadline", "1"});
        EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
        // On success the whole output is compared, so an extra line, such as a complaint about the
        // gap, would fail the case.
        if (c.exit_code == 0) {
            EXPECT_EQ(r.out, c.in_output);
        } else {
            EXPECT_NE(r.err.find(c.in_output), std::string::npos) << r.err;
        }
        EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << "a raw escape reached the terminal";
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "the deadline holds";
        for (const auto& head : server.heads()) {
            EXPECT_TRUE(is_post_upgrade(head) || head.rfind("GET /status", 0) == 0) << head;
        }
    }
}

TEST(MatchctlUpgrade, JsonReportsBothPidsAndTheCounts) {
    token_file token;
    std::atomic<int> polls{0};
    http_script server([&](const std::string& head, int) {
        if (is_post_upgrade(head)) return http_json(202, "Accepted", "{\"upgrade\":\"started\",\"pid\":100}");
        // The first two readings, the baseline and one poll, show pid 100, and the third shows
        // 200. The expected "upgrades":1 is what upgrade_status reports for a pid other than 100.
        return polls++ < 2 ? upgrade_status(100, "running", "null", "null")
                           : upgrade_status(200, "idle", "null", "null");
    });
    auto r = matchctl({"--json", "upgrade", "--metrics", server.address(), "--token-file", token.path});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out,
              "{\"ok\":true,\"command\":\"upgrade\",\"old_pid\":100,\"new_pid\":200,\"player_count\":3,"
              "\"room_count\":1,\"upgrades\":1}\n");
}

TEST(MatchctlUsage, BadCommandLinesExitTwoWithAReason) {
    // Includes a call with no arguments, ports outside 1 to 65535, switches that were given a
    // value, and an option that top has but health does not. No server runs here: the arguments
    // alone must decide.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"bogus"},
        {"room"},
        {"room", "abc"},
        {"room", "-5"},
        {"--port", "0", "status"},
        {"--port", "70000", "status"},
        {"--timeout"},
        {"ping", "--count", "0"},
        {"rooms", "--world", "x"},
        {"status", "extra"},
        {"--json=yes", "status"},
        {"top", "--interval", "0"},
        {"top", "--metrics", "127.0.0.1"},
        {"top", "--count", "-1"},
        {"top", "extra"},
        {"health", "extra"},
        {"health", "--ready=yes"},
        {"health", "--interval", "2"},
    };
    for (const auto& args : cases) {
        auto r = matchctl(args);
        std::string shown;
        for (const auto& a : args)
            shown += a + " ";
        EXPECT_EQ(r.exit_code, CTL_EXIT_USAGE) << shown << "\n" << r.out << r.err;
        EXPECT_FALSE(r.err.empty()) << shown;
    }
}

TEST(MatchctlUsage, HelpDocumentsTheExitCodes) {
    auto r = matchctl({"--help"});
    // Help that was asked for is a success on standard output, unlike the call without arguments,
    // which exits with 2 and writes to standard error.
    EXPECT_EQ(r.exit_code, 0);
    for (const char* expected : {"status", "rooms", "room ID", "ping", "top", "upgrade [--deadline S]",
                                 "--metrics HOST:PORT", "--timeout", "Exit codes", "usage error"})
        EXPECT_NE(r.out.find(expected), std::string::npos) << expected;
}

}  // namespace
