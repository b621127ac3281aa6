// End-to-end tests of the real matchserver binary: its command line and exit
// codes, its console lines, signals, and the protocol over real sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "client/client.h"
#include "e2e/server_process.h"

namespace {

// Upper bound for one wait. Waits return as soon as their condition holds, so a larger value slows
// down failing runs, not passing ones.
constexpr int WAIT_MS = 5000;
constexpr int HELLO_DEADLINE_MS = 10000;  // as documented

// Fields not set here keep the defaults of hello_params. Tests with several players give each one
// its own key.
hello_params player_params(const char* name, uint64_t key) {
    hello_params p;
    p.name = name;
    p.player_key = key;
    return p;
}

// A connected client that said hello.
std::unique_ptr<match_client> join(uint16_t port, const char* name, uint64_t key,
                                   hello_reply* reply = nullptr) {
    // EXPECT is used because ASSERT needs a function returning void. After a failure the client is
    // still returned, and the caller goes on with it. The caller owns the connection: destroying
    // the client ends it, which tests use to make a player leave.
    auto c = std::make_unique<match_client>();
    EXPECT_TRUE(c->connect("127.0.0.1", port, WAIT_MS)) << name;
    hello_reply r;
    client_result res = c->hello(player_params(name, key), r);
    EXPECT_TRUE(res) << client_describe(res);
    if (reply) *reply = r;
    return c;
}

// One command line with the output it must cause. err must match from the first character of
// standard error, while reason may stand anywhere in it; an empty reason matches any text. args
// must not be empty, since args[0] labels a failure.
struct usage_case {
    std::vector<std::string> args;
    std::string err;     // the first line of standard error
    std::string reason;  // what standard error must also say
};

TEST(CommandLine, UsageErrorsAndBadValuesExitWith2NamingWhatIsWrong) {
    const std::string usage = "Usage: " + server_binary() + " [--port N] [--quiet]\n";
    // Rows with two mistakes fix which one is reported: "--port=70000 --what" must complain about
    // the unknown option, not the port. Limits are tried just outside the range, such as 257 for a
    // maximum of 256 and 17 for 16. "8d" is 691200 seconds, above the limit of 604800, which is 7
    // days. The twenty-digit numbers do not fit in 64 bits, so they must be refused without
    // wrapping round.
    const usage_case cases[] = {
        {{"--port"}, usage, "--port needs a value: --port N"},
        {{"--bogus"}, usage, "unknown option \"--bogus\""},
        {{"--port=70000", "--what"}, usage, "unknown option \"--what\""},
        {{"--quiet", "extra"}, usage, "unknown option \"extra\""},
        {{"--metrics"}, usage, "--metrics needs a value"},
        {{"--port", "65536"}, "Port out of range\n", "0 to 65535"},
        {{"--port=-1"}, "Port out of range\n", "0 to 65535"},
        {{"--port", "99999999999999999999"}, "Port out of range\n", "0 to 65535"},
        {{"--max-per-address", "257"},
         "--max-per-address: \"257\" is not a whole number from 0 to 256; 0: no cap\n",
         ""},
        {{"--max-per-address=-1"}, "--max-per-address: \"-1\" is not a whole number from 0 to 256", ""},
        {{"--relay-threads", "0"}, "--relay-threads: \"0\" is not a whole number from 1 to 16\n", ""},
        {{"--relay-threads=17"}, "--relay-threads: \"17\" is not a whole number from 1 to 16", ""},
        {{"--drain-timeout", "-5"}, "--drain-timeout: \"-5\" is not", "from 0 to 604800 seconds; 0: never"},
        // Nothing is read as something else: not a unit it does not know,
        // not text as 0, not a number with anything behind or before it.
        {{"--drain-timeout", "1x"}, "--drain-timeout: \"1x\" is not", "(90s, 15m, 2h, 1d)"},
        {{"--drain-timeout", "1h30m"}, "--drain-timeout: \"1h30m\" is not", ""},
        {{"--drain-timeout", "8d"}, "--drain-timeout: \"8d\" is not", "604800"},
        {{"--drain-timeout", "99999999999999999999h"}, "--drain-timeout: \"99999999999999999999h\"", ""},
        {{"--drain-timeout", "h"}, "--drain-timeout: \"h\" is not", ""},
        {{"--drain-timeout", ""}, "--drain-timeout: \"\" is not", ""},
        {{"--max-per-address", "none"}, "--max-per-address: \"none\" is not", ""},
        {{"--max-per-address", " 5"}, "--max-per-address: \" 5\" is not", ""},
        {{"--max-per-address", "+5"}, "--max-per-address: \"+5\" is not", ""},
        {{"--max-per-address", "5s"}, "--max-per-address: \"5s\" is not", ""},
        {{"--relay-threads", "2.0"}, "--relay-threads: \"2.0\" is not", ""},
        {{"--relay-threads", "0x2"}, "--relay-threads: \"0x2\" is not", ""},
        // The last one given counts, as for the port.
        {{"--relay-threads", "2", "--relay-threads", "two"}, "--relay-threads: \"two\" is not", ""},
        // A bad value is reported only after the scan: an unknown argument first.
        {{"--max-per-address", "none", "--what"}, usage, "unknown option \"--what\""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{server_binary()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        run_result r = run_command(argv, WAIT_MS);
        EXPECT_EQ(r.exit_code, 2) << c.args[0];
        // rfind with position 0 can match at the very start alone, so this is a starts-with test.
        // Where err ends in a newline the whole first line is fixed, otherwise just its beginning.
        EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << "stderr: " << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << "stderr: " << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
}

// Help that was asked for is a success: exit code 0, text on standard output and nothing on
// standard error, the reverse of the usage errors above.
TEST(CommandLine, HelpListsEveryOptionWithItsDefaultOnStandardOutput) {
    for (const char* flag : {"--help", "-h"}) {
        run_result r = run_command({server_binary(), flag}, WAIT_MS);
        EXPECT_EQ(r.exit_code, 0) << flag;
        EXPECT_TRUE(r.err.empty()) << r.err;
        EXPECT_EQ(r.out.rfind("Usage: " + server_binary() + " [--port N] [--quiet]", 0), 0u) << r.out;
        for (const char* expected :
             {"--port N", "default 7788", "--quiet", "--metrics ADDRESS:PORT", "--max-per-address N",
              "default 16", "--drain-timeout SECONDS", "default 3600", "--relay-any-source",
              "--relay-threads N", "default: half the processor cores", "--help", "Exit status"})
            EXPECT_NE(r.out.find(expected), std::string::npos) << expected << " in\n" << r.out;
    }
}

TEST(CommandLine, PortWithoutDigitsMeansTheDefaultPort) {
    // "--port --quiet" takes "--quiet" as the value: no digits, so port 7788,
    // and quiet stays off. 7788 may be taken on this machine; either line
    // proves which port was chosen.
    child_process p;
    std::string error;
    ASSERT_TRUE(p.start({server_binary(), "--port", "--quiet"}, error)) << error;
    // "port 7788" occurs both in the start-up line and in the "cannot listen" line, so a single
    // wait covers both outcomes.
    auto line = p.wait_for_line("port 7788", WAIT_MS);
    ASSERT_TRUE(line.has_value()) << p.text();
    // "cannot listen on" does not contain "listening", so this word tells the two lines apart. A
    // server that did start has to be stopped; one that failed exits by itself with 1.
    if (line->find("listening") != std::string::npos) {
        p.send_signal(SIGTERM);
        EXPECT_EQ(p.wait_exit(WAIT_MS), 0);
    } else {
        EXPECT_EQ(*line, "Server: cannot listen on port 7788");
        EXPECT_EQ(p.wait_exit(WAIT_MS), 1);
    }
}

TEST(CommandLine, LastPortOptionWins) {
    held_port port = held_port::pick();
    ASSERT_TRUE(port);
    std::string number = std::to_string(port.number());
    // The server cannot bind while this test still holds the sockets, so they are given up just
    // before the start. The claim stays, and since port is declared before p, it outlives the
    // child.
    port.hand_over();
    child_process p;
    std::string error;
    // Gives the option in both spellings, as two arguments and with "=". If the first one counted,
    // the line with the picked number would never appear.
    ASSERT_TRUE(p.start({server_binary(), "--port", "1", "--port=" + number}, error)) << error;
    EXPECT_TRUE(p.wait_for_line("Server: listening on TCP and UDP port " + number, WAIT_MS)) << p.text();
    p.send_signal(SIGINT);
    EXPECT_EQ(p.wait_exit(WAIT_MS), 0);
}

TEST(Lifecycle, PortTakenByAnotherProgramFailsWithExit1) {
    held_port port = held_port::pick();
    ASSERT_TRUE(port);
    // There is no hand_over() here: the test keeps the port and listens on it, as another running
    // server would.
    ASSERT_EQ(listen(port.tcp_socket(), 1), 0);
    run_result r = run_command({server_binary(), "--port", std::to_string(port.number())}, WAIT_MS);
    EXPECT_EQ(r.exit_code, 1);
    const std::string p = std::to_string(port.number());
    // Two lines are expected on standard output, first the port and then the protocol that failed
    // with the reason. The reason is matched loosely below because its wording comes from the
    // system.
    EXPECT_EQ(r.out.rfind("Server: cannot listen on port " + p + "\nServer: TCP port " + p + ": ", 0), 0u)
        << r.out;
    EXPECT_NE(r.out.find("in use"), std::string::npos) << "the reason is the system's text: " << r.out;
}

// Fixture that gives every test a server process of its own, so player counts, rooms and virtual
// addresses start afresh. A derived fixture changes the command line by overriding args().
class Running : public ::testing::Test {
  protected:
    // args() is virtual and is called here, not in a constructor, so an override takes effect. A
    // failed ASSERT in SetUp makes googletest skip the test body.
    void SetUp() override { ASSERT_TRUE(server.start(args())) << server.error(); }
    virtual std::vector<std::string> args() { return {}; }
    server_process server;
};

TEST_F(Running, StartUpLinesThenCountLinesAsPlayersAndRoomsChange) {
    EXPECT_TRUE(server.wait_for_line(
        "Players join with this machine's address and port (TCP and UDP). Ctrl+C stops the server.",
        WAIT_MS));
    auto a = join(server.port(), "ann", 1);
    // Each count is awaited before the next change is made, so the expected numbers do not depend
    // on how quickly the server prints. The wording follows the number: "1 player" but "2
    // players", "0 rooms" but "1 room".
    EXPECT_TRUE(server.wait_for_line("Server: 1 player online, 0 rooms", WAIT_MS));
    auto b = join(server.port(), "bob", 2);
    EXPECT_TRUE(server.wait_for_line("Server: 2 players online, 0 rooms", WAIT_MS));
    std::unique_ptr<room_info> room;
    ASSERT_TRUE(a->create_room(create_room_params{}, room));
    EXPECT_TRUE(server.wait_for_line("Server: 2 players online, 1 room", WAIT_MS));
    a.reset();
    EXPECT_TRUE(server.wait_for_line("Server: 1 player online, 0 rooms", WAIT_MS));

    auto out = server.process().lines();
    // Has to stop the test on failure, as the next lines index the first two entries.
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out[0], "Server: listening on TCP and UDP port " + std::to_string(server.port()));
    EXPECT_EQ(out[1],
              "Players join with this machine's address and port (TCP and UDP). Ctrl+C stops the server.");
    EXPECT_EQ(server.stop(), 0);
}

TEST_F(Running, IdleServerPrintsOnlyTheTwoStartUpLines) {
    // Long enough for a count line to show up if the server printed one without a change. The
    // lines are counted before stop(), so shutdown output plays no part.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(server.process().lines().size(), 2u) << server.process().text();
    EXPECT_EQ(server.stop(), 0);
}

TEST_F(Running, SigintAndSigtermBothStopCleanly) {
    auto a = join(server.port(), "ann", 1);
    // The first player gets virtual address 1, printed as 10.77.0.1.
    EXPECT_TRUE(server.wait_for_line("Server: ann connected (address 10.77.0.1)", WAIT_MS));
    server.process().send_signal(SIGINT);
    EXPECT_EQ(server.process().wait_exit(WAIT_MS), 0);
    // ann is still connected when the signal arrives, so the server itself has to report her
    // leaving. The time-out of 0 looks at lines already captured, as the process has ended.
    EXPECT_TRUE(server.wait_for_line("Server: ann disconnected", 0));

    // The first signal ended the fixture's server, so SIGTERM needs a second one.
    server_process second;
    ASSERT_TRUE(second.start()) << second.error();
    EXPECT_EQ(second.stop(WAIT_MS), 0);  // SIGTERM
}

TEST_F(Running, HelloAndWorldSummaryOverARealSocket) {
    hello_reply r;
    auto c = join(server.port(), "ann", 99, &r);
    EXPECT_EQ(r.protocol_version, 1u);
    EXPECT_EQ(r.virtual_address, 1);
    EXPECT_NE(r.relay_token, 0u);
    EXPECT_EQ(r.server_port, server.port());
    EXPECT_EQ(r.server_name, "Vantrel PC match server");
    std::vector<world_entry> worlds;
    ASSERT_TRUE(c->world_summary(worlds));
    ASSERT_EQ(worlds.size(), 16u);
    // Worlds are numbered from 1, so index 15 holds world 16.
    EXPECT_EQ(worlds[15].world, 16u);
}

TEST_F(Running, FrameInPiecesAndFramesInOnePiece) {
    match_client c;
    ASSERT_TRUE(c.connect("127.0.0.1", server.port(), WAIT_MS));
    // The payload is written by hand, field by field, because hello() would send the frame itself
    // and leave no way to cut it up.
    payload_writer hello;
    wire_put_u32(hello.buf(), 1);
    wire_put_u64(hello.buf(), 5);
    wire_put_string(hello.buf(), "ann");
    wire_put_u32(hello.buf(), 0);
    wire_put_u16(hello.buf(), 0);
    wire_put_u16(hello.buf(), 0);
    auto frame = client_build_frame(MSG_HELLO, 71, hello.bytes());
    // Sends one byte per call and pauses 5 ms at bytes 0, 8, 16 and so on. The pauses give the
    // server time to read what is there, so it meets both a partial header, which is 12 bytes
    // long, and a partial payload. Without them the kernel could merge the bytes into one piece.
    for (size_t i = 0; i < frame.size(); ++i) {
        ASSERT_TRUE(c.send_bytes(std::span<const uint8_t>(&frame[i], 1), WAIT_MS));
        std::this_thread::sleep_for(std::chrono::milliseconds(i % 8 == 0 ? 5 : 0));
    }
    client_frame reply;
    ASSERT_TRUE(c.wait_reply(71, WAIT_MS, reply));
    EXPECT_EQ(reply.type, MSG_HELLO_REPLY);

    // The opposite case: ten requests in a single send. The server may receive them all in one
    // read, and has to go on through the buffer after the first frame instead of waiting for more
    // data. Ids 100 to 109 match each reply to its request.
    std::vector<uint8_t> burst;
    for (uint32_t id = 100; id < 110; ++id) {
        auto f = client_build_frame(MSG_WORLD_SUMMARY_REQUEST, id, {});
        burst.insert(burst.end(), f.begin(), f.end());
    }
    ASSERT_TRUE(c.send_bytes(burst, WAIT_MS));
    for (uint32_t id = 100; id < 110; ++id) {
        ASSERT_TRUE(c.wait_reply(id, WAIT_MS, reply)) << id;
        EXPECT_EQ(reply.type, MSG_WORLD_SUMMARY);
    }
}

TEST_F(Running, OversizedFrameDropsOnlyThatConnection) {
    auto other = join(server.port(), "bob", 2);
    match_client c;
    ASSERT_TRUE(c.connect("127.0.0.1", server.port(), WAIT_MS));
    // The first four bytes are the length, lowest byte first: 01 00 04 00 is 0x00040001, one more
    // than 262,144 (256 KiB). No payload follows, so the server has to drop the connection on the
    // header alone.
    uint8_t header[12] = {0x01, 0x00, 0x04, 0x00, 5, 0, 0, 0, 1, 0, 0, 0};  // payload 262,145
    ASSERT_TRUE(c.send_bytes(header, WAIT_MS));
    EXPECT_TRUE(c.wait_closed(WAIT_MS));
    std::vector<world_entry> worlds;
    // bob was connected before the bad frame and must still get answers.
    EXPECT_TRUE(other->world_summary(worlds));
}

// Connects and waits for the "hello first" answer, so the connection is in.
std::unique_ptr<match_client> connect_silent(uint16_t port) {
    auto c = std::make_unique<match_client>();
    EXPECT_TRUE(c->connect("127.0.0.1", port, WAIT_MS));
    uint32_t rid = 0;
    client_frame f;
    // connect() can succeed while the connection still waits in the kernel's queue, so a round
    // trip is needed to know that the server has taken it. The && keeps the wait from running with
    // an unset request id when the send failed.
    EXPECT_TRUE(c->send_request(MSG_WORLD_SUMMARY_REQUEST, {}, rid) && c->wait_reply(rid, WAIT_MS, f));
    EXPECT_EQ(f.type, MSG_ERROR);
    return c;
}

TEST_F(Running, The257thConnectionIsClosedAtOnceWhenAll256SaidHello) {
    std::vector<std::unique_ptr<match_client>> clients;
    // Every client says hello here, so no silent connection is left that could give way to the
    // next one.
    for (int i = 0; i < 256; ++i)
        clients.push_back(join(server.port(), ("p" + std::to_string(i)).c_str(), 100 + i));
    match_client extra;
    // The connect still succeeds, because the kernel completes it before the server decides. The
    // refusal shows as a close right afterwards.
    ASSERT_TRUE(extra.connect("127.0.0.1", server.port(), WAIT_MS));
    EXPECT_TRUE(extra.wait_closed(WAIT_MS));
    // Destroying the client closes its socket. The pause below gives the server time to notice
    // before the next player joins.
    clients.pop_back();
    // The freed slot takes a new connection again.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<world_entry> worlds;
    auto again = join(server.port(), "late", 7);
    EXPECT_TRUE(again->world_summary(worlds));
}

TEST_F(Running, SilentConnectionsGiveWayToPlayersThenCloseAtTheHelloDeadline) {
    std::vector<std::unique_ptr<match_client>> silent;
    for (int i = 0; i < 256; ++i)
        silent.push_back(connect_silent(server.port()));
    std::vector<world_entry> worlds;
    // The server is full again, but with connections that never said hello, so this player must
    // get in where the 257th was closed in the test above.
    auto player = join(server.port(), "late", 7);
    EXPECT_TRUE(player->world_summary(worlds));
    EXPECT_TRUE(silent[0]->wait_closed(WAIT_MS));  // the oldest gave way
    // The newest silent connection was not the one pushed out, so it stays until its own deadline
    // of 10 s; 3 s are added as margin.
    EXPECT_TRUE(silent[255]->wait_closed(HELLO_DEADLINE_MS + 3000));
    // The player said hello and must outlast the deadline that closed the silent connection.
    EXPECT_TRUE(player->world_summary(worlds));
}

TEST_F(Running, StopTellsRemainingMembersWhoLeftBeforeClosing) {
    auto a = join(server.port(), "ann", 1);
    auto b = join(server.port(), "bob", 2);
    create_room_params p;
    p.flags = ROOM_FLAG_HANDOVER;
    std::unique_ptr<room_info> room;
    ASSERT_TRUE(a->create_room(p, room));
    std::unique_ptr<room_info> joined;
    ASSERT_TRUE(b->join_room(room->room_id, std::nullopt, nullptr, joined));
    // Joining may have queued events already. Dropping them makes sure that the one found below
    // arrived after this point.
    b->clear_events();
    // stop() returns once the server has exited, so bob reads the event afterwards from what
    // reached his socket. The server therefore has to send it before it closes the connection.
    EXPECT_EQ(server.stop(), 0);
    client_frame f;
    ASSERT_TRUE(b->wait_event(MSG_MEMBER_LEFT, WAIT_MS, f));
    member_event left;
    ASSERT_TRUE(decode_member_event(f, left));
    // The reason must say that the server stopped, so that clients can tell this from a player who
    // left by choice.
    EXPECT_EQ(left.value, LEAVE_SERVER_STOP);
    EXPECT_STREQ(left.member->name, "ann");
    EXPECT_TRUE(b->wait_closed(WAIT_MS));
}

TEST_F(Running, AClientThatNeverReadsIsDroppedAndOthersAreServed) {
    auto reader = join(server.port(), "reader", 1);
    auto hog = join(server.port(), "hog", 2);
    // Requests whose replies (208 bytes each) the hog never reads: its queue
    // passes its bound and it is dropped, while the server keeps serving.
    auto one = client_build_frame(MSG_WORLD_SUMMARY_REQUEST, 9, {});
    std::vector<uint8_t> burst;
    // A request without payload is a bare 12-byte header, so the loop ends at 5462 requests, or
    // 65,544 bytes. At 208 bytes per reply each burst asks for about 1.1 MB, far more than it
    // sends.
    while (burst.size() < 64 * 1024)
        burst.insert(burst.end(), one.begin(), one.end());
    bool dropped = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!dropped && std::chrono::steady_clock::now() < deadline) {
        // A failed send ends the loop but does not prove that the server dropped the hog; the log
        // line awaited at the end does.
        dropped = !hog->send_bytes(burst, 200);
        std::vector<world_entry> worlds;
        // Asked once per round, so a server that blocked on the hog's full socket would fail here
        // while the flood is still going on.
        ASSERT_TRUE(reader->world_summary(worlds));
    }
    // Its output stops moving once its socket is full: it goes after the
    // 10 s stall limit, not at once.
    EXPECT_TRUE(server.wait_for_line("Server: hog disconnected", 15000));
}

// Same server fixture with --quiet added. The tests written for Running are not run again for it.
class Quiet : public Running {
  protected:
    std::vector<std::string> args() override { return {"--quiet"}; }
};

TEST_F(Quiet, KeepsTheStartUpLinesAndSilencesEventsAndCounts) {
    auto a = join(server.port(), "ann", 1);
    // The same pause as in the idle test, but after a player joined, so a count line would have
    // had time to appear.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    a.reset();
    EXPECT_EQ(server.stop(), 0);
    // Read after stop(), so the exact count of two also covers the disconnect and the shutdown.
    auto out = server.process().lines();
    ASSERT_EQ(out.size(), 2u) << server.process().text();
    EXPECT_EQ(out[0], "Server: listening on TCP and UDP port " + std::to_string(server.port()));
}

}  // namespace

namespace {

TEST_F(Running, AClientThatPausesReadingGetsEveryReplyInOrderAfterwards) {
    auto slow = join(server.port(), "slow", 3);
    // Replies pile up in the kernel and the server while the client does not
    // read; once it reads, every one arrives, whole and in order.
    std::vector<uint8_t> burst;
    constexpr uint32_t FIRST = 1000;
    // 3000 requests of 12 bytes are 36,000 bytes, but their replies of 208 bytes come to 624,000.
    // That is about half of what one burst asks for in the hog test, and this client must not be
    // dropped for it.
    constexpr uint32_t COUNT = 3000;
    for (uint32_t id = FIRST; id < FIRST + COUNT; ++id) {
        auto f = client_build_frame(MSG_WORLD_SUMMARY_REQUEST, id, {});
        burst.insert(burst.end(), f.begin(), f.end());
    }
    ASSERT_TRUE(slow->send_bytes(burst, WAIT_MS));
    // One second without reading lets replies pile up, yet stays far below the 10 s stall limit.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    auto other = join(server.port(), "other", 4);  // the server is not stalled meanwhile
    for (uint32_t id = FIRST; id < FIRST + COUNT; ++id) {
        client_frame f;
        // Waiting for the ids in the order they were sent checks that no reply is lost or damaged
        // on the way.
        ASSERT_TRUE(slow->wait_reply(id, WAIT_MS, f)) << id;
        ASSERT_EQ(f.type, MSG_WORLD_SUMMARY);
        // 4 bytes plus 16 worlds of 12 bytes each make 196; the 12-byte header brings the frame to
        // 208.
        ASSERT_EQ(f.payload.size(), 4u + 16 * 12);
    }
    EXPECT_EQ(slow->queued_events(), 0u);
    // With a time-out of 0 this looks at the lines captured so far and does not delay the test.
    EXPECT_FALSE(server.wait_for_line("Server: slow disconnected", 0));
}

}  // namespace
